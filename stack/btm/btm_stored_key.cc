// The link keys the controller itself stores: read, write and delete, one
// operation at a time, and the keys the controller returns for a read.
#include <string.h>

#include "btm_int.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"

namespace {

constexpr BD_ADDR kNoAddr = {};
constexpr size_t kReturnedKeyLen = BD_ADDR_LEN + LINK_KEY_LEN;

tBTM_REPLY_CB *&pending_cb() { return btm_cb.devcb.p_stored_link_key_cmpl_cb; }
uint8_t &pending_op() { return btm_cb.devcb.stored_link_key_op; }

// One operation at a time: its callback and the event of its report.
bool start_operation(uint8_t event, tBTM_REPLY_CB *p_cb) {
  if (pending_op() != 0) return false;
  pending_op() = event;
  pending_cb() = p_cb;
  return true;
}

// The operation is stored before the command goes; it is forgotten again
// when the command could not be sent, as no completion would clear it.
tBTM_RESULT keep_cb_if_sent(bool sent_ok) {
  if (!sent_ok) {
    pending_cb() = nullptr;
    pending_op() = 0;
    return BTM_NO_RESOURCES;
  }
  return BTM_SUCCESS;
}

tBTM_REPLY_CB *take_pending_cb() {
  tBTM_REPLY_CB *p_cb = pending_cb();
  pending_cb() = nullptr;
  pending_op() = 0;
  return p_cb;
}

void reverse(uint8_t *p, size_t len) {
  for (size_t i = 0, j = len - 1; i < j; ++i, --j) {
    const uint8_t t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

// Takes the pending callback and gives it the operation's report: the event,
// the status, and (on success) the fields `fill` reads from the rest. A
// failure may hold the status alone.
template <typename Report, typename Fill>
void complete_operation(uint8_t event, const uint8_t *p, Fill fill) {
  // A completion answers only the operation of its own kind.
  if (pending_op() != event) return;
  tBTM_REPLY_CB *p_cb = take_pending_cb();
  Report report{};
  report.event = event;
  report.status = p[0];
  if (report.status == HCI_SUCCESS) fill(report, p + 1);
  if (p_cb != nullptr) p_cb(&report);
}

}  // namespace

extern "C" tBTM_RESULT BTM_ReadStoredLinkKey(const uint8_t *bd_addr, tBTM_REPLY_CB *p_cb) {
  if (!start_operation(BTM_CB_EVT_READ_STORED_LINK_KEYS, p_cb)) return BTM_BUSY;
  BTM_TRACE_API("BTM: BTM_ReadStoredLinkKey: Read_All: %s", bd_addr == nullptr ? "TRUE" : "FALSE");
  return keep_cb_if_sent(btsnd_hcic_read_stored_key(bd_addr != nullptr ? bd_addr : kNoAddr, bd_addr == nullptr));
}

extern "C" tBTM_RESULT BTM_WriteStoredLinkKey(uint8_t num_keys, const BD_ADDR *bd_addr, const BT_LINK_KEY *link_key,
                                              tBTM_REPLY_CB *p_cb) {
  if (!start_operation(BTM_CB_EVT_WRITE_STORED_LINK_KEYS, p_cb)) return BTM_BUSY;
  BTM_TRACE_API("BTM: BTM_WriteStoredLinkKey: num_keys: %d", num_keys);
  if (num_keys > BTM_MAX_WRITE_STORED_KEYS) num_keys = BTM_MAX_WRITE_STORED_KEYS;
  return keep_cb_if_sent(btsnd_hcic_write_stored_key(num_keys, bd_addr, link_key));
}

extern "C" tBTM_RESULT BTM_DeleteStoredLinkKey(const uint8_t *bd_addr, tBTM_REPLY_CB *p_cb) {
  if (!start_operation(BTM_CB_EVT_DELETE_STORED_LINK_KEYS, p_cb)) return BTM_BUSY;
  BTM_TRACE_API("BTM: BTM_DeleteStoredLinkKey: delete_all_flag: %s", bd_addr == nullptr ? "TRUE" : "FALSE");
  return keep_cb_if_sent(btsnd_hcic_delete_stored_key(bd_addr != nullptr ? bd_addr : kNoAddr, bd_addr == nullptr));
}


// status max_keys(2) num_keys_read(2)
extern "C" void btm_read_stored_link_key_complete(uint8_t *p) {
  if (p[0] != HCI_SUCCESS) BTM_TRACE_WARNING("Read stored link key status %d", p[0]);
  complete_operation<tBTM_READ_STORED_LINK_KEY_COMPLETE>(
      BTM_CB_EVT_READ_STORED_LINK_KEYS, p, [](tBTM_READ_STORED_LINK_KEY_COMPLETE &r, const uint8_t *rest) {
        qx::ByteReader fields(rest, 4);
        fields.read_le16(&r.max_keys);
        fields.read_le16(&r.read_keys);
      });
}

// status num_keys_written(1)
extern "C" void btm_write_stored_link_key_complete(uint8_t *p) {
  complete_operation<tBTM_WRITE_STORED_LINK_KEY_COMPLETE>(
      BTM_CB_EVT_WRITE_STORED_LINK_KEYS, p,
      [](tBTM_WRITE_STORED_LINK_KEY_COMPLETE &r, const uint8_t *rest) { r.num_keys = rest[0]; });
}

// status num_keys_deleted(2)
extern "C" void btm_delete_stored_link_key_complete(uint8_t *p) {
  complete_operation<tBTM_DELETE_STORED_LINK_KEY_COMPLETE>(
      BTM_CB_EVT_DELETE_STORED_LINK_KEYS, p, [](tBTM_DELETE_STORED_LINK_KEY_COMPLETE &r, const uint8_t *rest) {
        qx::ByteReader(rest, 2).read_le16(&r.num_keys);
      });
}

// event(1) num_keys(1) {bd_addr(6) link_key(16)} in wire order; the HCI
// layer has checked the count against the event. The callback stays pending
// for the read's completion.
extern "C" void btm_return_link_keys_evt(uint8_t *p_record) {
  tBTM_REPLY_CB *p_cb = pending_cb();
  if (p_cb == nullptr || pending_op() != BTM_CB_EVT_READ_STORED_LINK_KEYS) return;
  const uint8_t num_keys = p_record[1];
  uint8_t *p = p_record + sizeof(tBTM_RETURN_LINK_KEYS_EVT);
  for (uint8_t i = 0; i < num_keys; ++i, p += kReturnedKeyLen) {
    reverse(p, BD_ADDR_LEN);
    reverse(p + BD_ADDR_LEN, LINK_KEY_LEN);
  }
  p_cb(p_record);
}

extern "C" void btm_stored_key_reset(void) {
  const uint8_t op = pending_op();
  tBTM_REPLY_CB *p_cb = take_pending_cb();
  if (p_cb == nullptr) return;
  // Each report starts with its event and status.
  switch (op) {
    case BTM_CB_EVT_READ_STORED_LINK_KEYS: {
      tBTM_READ_STORED_LINK_KEY_COMPLETE r{op, BTM_DEV_RESET, 0, 0};
      p_cb(&r);
      break;
    }
    case BTM_CB_EVT_WRITE_STORED_LINK_KEYS: {
      tBTM_WRITE_STORED_LINK_KEY_COMPLETE r{op, BTM_DEV_RESET, 0};
      p_cb(&r);
      break;
    }
    case BTM_CB_EVT_DELETE_STORED_LINK_KEYS: {
      tBTM_DELETE_STORED_LINK_KEY_COMPLETE r{op, BTM_DEV_RESET, 0};
      p_cb(&r);
      break;
    }
    default:
      break;
  }
}
