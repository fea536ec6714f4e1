// H4 framing over the UART: sending with ACL fragmentation, receiving with
// L2CAP reassembly, command credits and the transport's internal commands.
// Everything here runs on the HCI library's worker thread.
#include "hci.h"

#include <array>
#include <cstring>

#include "bt_hci_bdroid.h"
#include "btsnoop.h"
#include "byte_cursor.h"
#include "qx_log.h"
#include "userial.h"
#include "utils.h"

#define H4_LOG(priority, format, ...) QX_LOGF(priority, "bt_h4", format, ##__VA_ARGS__)

namespace {

constexpr uint8_t HCI_COMMAND_COMPLETE_EVT = 0x0E;
constexpr uint8_t HCI_COMMAND_STATUS_EVT = 0x0F;
constexpr uint16_t HCI_READ_BUFFER_SIZE = 0x1005;
constexpr uint16_t HCI_LE_READ_BUFFER_SIZE = 0x2002;

constexpr uint16_t HCI_ACL_DEFAULT_SIZE = 1021;
constexpr uint16_t HCI_BLE_ACL_DEFAULT_SIZE = 27;
constexpr uint16_t HCI_ACL_PREAMBLE_SIZE = 4;
constexpr uint16_t L2CAP_HEADER_SIZE = 4;
constexpr uint8_t ACL_RX_PKT_START = 2;
constexpr uint16_t ACL_CONTINUATION_FLAG = 0x1000;
constexpr uint32_t H4_MAX_BAD_BYTES = 2048;
// A received packet's buffer size must fit BT_HDR's 16-bit fields and the
// 16-bit size of the pool allocator.
constexpr uint32_t H4_MAX_RX_BUFFER = 0xFFFF;

// Preamble length and the event code given to the received packet, by H4 type.
constexpr std::array<uint8_t, 5> hci_preamble_table = {0, 3, 4, 3, 2};
constexpr std::array<uint16_t, 5> msg_evt_table = {0, 0, BT_EVT_TO_BTU_HCI_ACL, BT_EVT_TO_BTU_HCI_SCO,
                                                   BT_EVT_TO_BTU_HCI_EVT};

enum : uint8_t {
  H4_RX_MSGTYPE_ST = 0,  // wait for a packet type
  H4_RX_LEN_ST = 1,      // read the preamble
  H4_RX_DATA_ST = 2,     // read the payload
  H4_RX_IGNORE_ST = 3,   // skip the payload
};

struct tINT_CMD_Q {
  uint16_t opcode;
  tINT_CMD_CBACK cback;
};

struct tHCI_H4_CB {
  BT_HDR *p_rcv_msg;
  uint16_t rcv_len;  // bytes still to read for the current part
  uint8_t rcv_msg_type;
  uint8_t rcv_state;
  uint16_t hc_acl_data_size;
  uint16_t hc_ble_acl_data_size;
  BUFFER_Q acl_rx_q;  // base buffers of frames waiting for continuations
  uint8_t preload_count;
  std::array<uint8_t, 6> preload_buffer;
  int32_t int_cmd_rsp_pending;
  uint8_t int_cmd_rd_idx;
  uint8_t int_cmd_wrt_idx;
  std::array<tINT_CMD_Q, INT_CMD_PKT_MAX_COUNT> int_cmd;
  uint32_t bad_byte_count;
  // Room left in p_rcv_msg's data area, and bytes of the current packet to
  // skip once what fits has been read (a peer-given length beyond the frame).
  uint32_t rcv_room;
  uint16_t rcv_excess;
};

tHCI_H4_CB h4_cb;

// handle|pb|bc(2) len(2)
void h4_write_acl_header(uint8_t *p, uint16_t handle, uint16_t len) {
  qx::ByteWriter w(p, HCI_ACL_PREAMBLE_SIZE);
  w.write_le16(handle);
  w.write_le16(len);
}

void h4_free(BT_HDR *p) {
  if (p != nullptr && bt_hc_cbacks != nullptr) bt_hc_cbacks->dealloc(p);
}

BT_HDR *h4_alloc(uint32_t size) {
  if (size > H4_MAX_RX_BUFFER || bt_hc_cbacks == nullptr) return nullptr;
  return static_cast<BT_HDR *>(bt_hc_cbacks->alloc(static_cast<int>(size)));
}

/* ---- Sending ---- */

// Writes `count` bytes starting with the H4 type byte; a short write leaves
// the controller out of step, so it is reported as a transport failure.
void h4_write(uint16_t event, const uint8_t *p, uint32_t count) {
  uint16_t sent = userial_write(event, p, static_cast<uint16_t>(count));
  if (sent != count) {
    H4_LOG(LOG_ERR, "userial_write sent %d, ret %d\n", static_cast<int>(count), sent);
    bthc_transport_failed(nullptr);
  }
}

void h4_tx_done(BT_HDR *p_msg, int result) {
  if (bt_hc_cbacks != nullptr) bt_hc_cbacks->tx_result(p_msg, reinterpret_cast<char *>(p_msg->data), result);
}

// The byte in front of the packet receives the H4 type: the room every
// outgoing buffer keeps (offset >= BT_HDR_TX_HEADROOM), or, for a later ACL
// fragment, the last byte of the fragment already sent.
uint8_t *h4_type_slot(BT_HDR *p_msg) { return p_msg->data + p_msg->offset - 1; }

// A packet the stack built without that room is not sent.
bool h4_has_headroom(const BT_HDR *p_msg) {
  if (p_msg->offset >= BT_HDR_TX_HEADROOM) return true;
  H4_LOG(LOG_ERR, "H4: no room for the packet type in front of the packet (offset %d < %d), not sent\n",
         p_msg->offset, BT_HDR_TX_HEADROOM);
  return false;
}

/* ---- Receiving ---- */

// Finds the queued base buffer of an incomplete frame on `handle`.
BT_HDR *h4_find_acl_base(uint16_t handle) {
  // The worker alone changes the queue, so it looks without the lock.
  for (void *p = h4_cb.acl_rx_q.p_first; p != nullptr; p = utils_getnext_unlocked(p)) {
    const BT_HDR *base = static_cast<BT_HDR *>(p);
    qx::ByteReader r(base->data, base->len);
    uint16_t word = 0;
    if (r.read_le16(&word) && (word & 0x0FFF) == handle) return static_cast<BT_HDR *>(p);
  }
  return nullptr;
}

// Skips `count` more bytes of the current packet.
void h4_skip(uint16_t count) {
  h4_cb.p_rcv_msg = nullptr;
  h4_cb.rcv_len = count;
  h4_cb.rcv_state = count != 0 ? H4_RX_IGNORE_ST : H4_RX_MSGTYPE_ST;
}

// Reads the next `wanted` bytes of the packet into p_rcv_msg, as far as they
// fit; `beyond` more bytes of the packet follow and are skipped.
void h4_expect_payload(uint32_t wanted, uint32_t beyond) {
  uint32_t fits = wanted < h4_cb.rcv_room ? wanted : h4_cb.rcv_room;
  h4_cb.rcv_len = static_cast<uint16_t>(fits);
  h4_cb.rcv_excess = static_cast<uint16_t>(beyond + (wanted - fits));
}

// One record per received ACL fragment: a continuation is logged under a
// temporary header of its own, written over the 4 bytes in front of it.
void h4_snoop_acl_fragment(BT_HDR *p_buf) {
  if (!btsnoop_is_open()) return;
  if (p_buf->offset == 0) {
    btsnoop_capture(p_buf, true);
    return;
  }
  uint8_t *front = p_buf->data + p_buf->offset - HCI_ACL_PREAMBLE_SIZE;
  std::array<uint8_t, HCI_ACL_PREAMBLE_SIZE> saved;
  memcpy(saved.data(), front, saved.size());
  uint16_t saved_offset = p_buf->offset;
  uint16_t saved_len = p_buf->len;
  qx::ByteReader r(p_buf->data, p_buf->len);
  uint16_t word = 0;
  r.read_le16(&word);
  uint16_t handle = static_cast<uint16_t>((word & 0x0FFF) | ACL_CONTINUATION_FLAG);
  uint16_t fragment_len = static_cast<uint16_t>(saved_len - saved_offset);
  h4_write_acl_header(front, handle, fragment_len);
  p_buf->offset = static_cast<uint16_t>(saved_offset - HCI_ACL_PREAMBLE_SIZE);
  p_buf->len = static_cast<uint16_t>(fragment_len + HCI_ACL_PREAMBLE_SIZE);
  btsnoop_capture(p_buf, true);
  memcpy(front, saved.data(), saved.size());
  p_buf->offset = saved_offset;
  p_buf->len = saved_len;
}

// Whether the frame in p_buf is whole; logs the fragment just completed and
// unlinks a whole frame from the reassembly queue.
bool h4_acl_rx_frame_end_chk(BT_HDR *p_buf) {
  // handle(2) hci_len(2) [l2cap_len(2)]
  qx::ByteReader r(p_buf->data, p_buf->len);
  uint16_t hci_len = 0;
  r.skip(2);
  r.read_le16(&hci_len);
  bool whole;
  if (hci_len == 0) {
    whole = true;
  } else {
    uint16_t l2cap_len = 0;
    whole = r.read_le16(&l2cap_len) && p_buf->len >= l2cap_len + HCI_ACL_PREAMBLE_SIZE + L2CAP_HEADER_SIZE;
  }
  if (whole && h4_cb.acl_rx_q.count != 0) utils_remove_from_queue(&h4_cb.acl_rx_q, p_buf);
  h4_snoop_acl_fragment(p_buf);
  p_buf->offset = whole ? 0 : p_buf->len;
  return whole;
}

// Command Complete and Command Status update the credits; the Command
// Complete of the oldest internal command (or its failing Command Status)
// goes to that command's callback instead of the stack. Returns true when
// the event was consumed.
bool h4_intercept_event(BT_HDR *p_msg) {
  qx::ByteReader r(p_msg->data, p_msg->len);
  uint8_t code = 0, plen = 0;
  r.read_u8(&code);
  r.read_u8(&plen);
  uint8_t status = 0, ncmd = 0;
  uint16_t opcode = 0;
  if (code == HCI_COMMAND_COMPLETE_EVT) {
    // event(1) len(1) num_cmd(1) opcode(2) return parameters
    if (!r.read_u8(&ncmd) || !r.read_le16(&opcode)) {
      H4_LOG(LOG_WARNING, "short Command Complete: %d < %d, dropped\n", p_msg->len, 5);
      h4_free(p_msg);
      return true;
    }
    num_hci_cmd_pkts = ncmd;
  } else if (code == HCI_COMMAND_STATUS_EVT) {
    // event(1) len(1) status(1) num_cmd(1) opcode(2)
    if (!r.read_u8(&status) || !r.read_u8(&ncmd) || !r.read_le16(&opcode)) {
      H4_LOG(LOG_WARNING, "short Command Status: %d < %d, dropped\n", p_msg->len, 6);
      h4_free(p_msg);
      return true;
    }
    num_hci_cmd_pkts = ncmd;
    if (status == 0) return false;
  } else {
    return false;
  }

  if (h4_cb.int_cmd_rsp_pending <= 0 || opcode != h4_cb.int_cmd[h4_cb.int_cmd_rd_idx].opcode) return false;

  if (code == HCI_COMMAND_STATUS_EVT) {
    // The command failed before it ran: its callback gets a Command Complete
    // carrying the status where a Command Complete holds it.
    // event(1) len(1) num_cmd(1) opcode(2) status(1)
    qx::ByteWriter w(p_msg->data, p_msg->len);
    w.write_u8(HCI_COMMAND_COMPLETE_EVT);
    w.write_u8(4);
    w.write_u8(ncmd);
    w.write_le16(opcode);
    w.write_u8(status);
    p_msg->len = 6;
  }
  tINT_CMD_CBACK cback = h4_cb.int_cmd[h4_cb.int_cmd_rd_idx].cback;
  h4_cb.int_cmd_rd_idx = static_cast<uint8_t>((h4_cb.int_cmd_rd_idx + 1) % INT_CMD_PKT_MAX_COUNT);
  --h4_cb.int_cmd_rsp_pending;
  if (cback != nullptr)
    cback(p_msg);
  else
    h4_free(p_msg);
  return true;
}

// A whole packet: logged, intercepted or handed to the stack.
void h4_rx_complete(BT_HDR *p_msg) {
  h4_cb.rcv_state = H4_RX_MSGTYPE_ST;
  h4_cb.p_rcv_msg = nullptr;
  if (h4_cb.rcv_msg_type != H4_TYPE_ACL_DATA) btsnoop_capture(p_msg, true);
  if (h4_cb.rcv_msg_type == H4_TYPE_EVENT && h4_intercept_event(p_msg)) return;
  if (bt_hc_cbacks != nullptr)
    bt_hc_cbacks->data_ind(p_msg, reinterpret_cast<char *>(p_msg->data), p_msg->len + static_cast<int>(sizeof(BT_HDR)));
}

// The ACL payload of the current fragment has been read (or there was none).
void h4_acl_fragment_done(BT_HDR *p_buf) {
  uint16_t excess = h4_cb.rcv_excess;
  h4_cb.rcv_excess = 0;
  if (h4_acl_rx_frame_end_chk(p_buf)) {
    h4_rx_complete(p_buf);
  } else {
    h4_cb.rcv_state = H4_RX_MSGTYPE_ST;
    h4_cb.p_rcv_msg = nullptr;
  }
  if (excess != 0) h4_skip(excess);
}

void h4_rx_payload_done() {
  BT_HDR *p_msg = h4_cb.p_rcv_msg;
  if (h4_cb.rcv_msg_type == H4_TYPE_ACL_DATA) {
    h4_acl_fragment_done(p_msg);
  } else {
    h4_rx_complete(p_msg);
  }
}

// The reassembly step for a complete ACL preamble.
void h4_acl_preamble_done() {
  const auto &pb = h4_cb.preload_buffer;
  // handle|pb|bc(2) acl_len(2) [l2cap_len(2), of a start fragment]
  qx::ByteReader preamble(pb.data(), h4_cb.preload_count);
  uint16_t word = 0, acl_len = 0;
  preamble.read_le16(&word);
  preamble.read_le16(&acl_len);
  uint16_t handle = word & 0x0FFF;
  uint8_t boundary = static_cast<uint8_t>((word >> 12) & 0x03);

  if (boundary == ACL_RX_PKT_START) {
    BT_HDR *stale = h4_find_acl_base(handle);
    if (stale != nullptr) {
      H4_LOG(LOG_WARNING, "H4 - dropping incomplete ACL frame\n");
      utils_remove_from_queue(&h4_cb.acl_rx_q, stale);
      h4_free(stale);
    }
    if (acl_len == 1) {
      // Half an L2CAP length: no frame can start here.
      H4_LOG(LOG_WARNING, "H4 - ACL start fragment too short: 1 < 2, dropped\n");
      h4_skip(1);
      return;
    }
    uint16_t l2cap_len = 0;
    if (acl_len != 0) preamble.read_le16(&l2cap_len);
    uint32_t body_left = acl_len != 0 ? acl_len - 2u : 0;
    // BT_HDR(8) acl_hdr(4) l2cap_hdr(4) payload(l2cap_len)
    BT_HDR *p_buf = h4_alloc(l2cap_len + sizeof(BT_HDR) + HCI_ACL_PREAMBLE_SIZE + L2CAP_HEADER_SIZE);
    if (p_buf == nullptr) {
      H4_LOG(LOG_ERR, "H4: Unable to acquire buffer for incoming HCI message.\n");
      h4_skip(static_cast<uint16_t>(body_left));
      return;
    }
    p_buf->event = BT_EVT_TO_BTU_HCI_ACL;
    p_buf->len = h4_cb.preload_count;
    p_buf->offset = 0;
    p_buf->layer_specific = 0;
    // The whole preamble array at a constant size (inline): the buffer holds
    // at least the ACL and L2CAP headers, 8 bytes.
    static_assert(sizeof(pb) <= HCI_ACL_PREAMBLE_SIZE + L2CAP_HEADER_SIZE);
    memcpy(p_buf->data, pb.data(), sizeof(pb));
    h4_cb.p_rcv_msg = p_buf;
    h4_cb.rcv_room = l2cap_len + HCI_ACL_PREAMBLE_SIZE + L2CAP_HEADER_SIZE - h4_cb.preload_count;
    if (acl_len != 0 && l2cap_len + L2CAP_HEADER_SIZE > acl_len) utils_enqueue(&h4_cb.acl_rx_q, p_buf);
    h4_expect_payload(body_left, 0);
    if (h4_cb.rcv_excess != 0) {
      // More than one frame's worth, or a corrupt length: keep the frame and
      // make the header say what the buffer holds.
      H4_LOG(LOG_WARNING, "ACL length %d beyond L2CAP frame %d, %d bytes skipped\n", acl_len,
             static_cast<int>(l2cap_len), h4_cb.rcv_excess);
      qx::ByteWriter w(p_buf->data + 2, 2);
      w.write_le16(static_cast<uint16_t>(l2cap_len + L2CAP_HEADER_SIZE));
    }
  } else {
    BT_HDR *p_buf = h4_find_acl_base(handle);
    if (p_buf == nullptr) {
      H4_LOG(LOG_ERR, "H4: Unable to acquire buffer for incoming HCI message.\n");
      h4_skip(acl_len);
      return;
    }
    // handle(2) total(2) l2cap_len(2): a queued base holds its start fragment's
    // preamble and L2CAP length.
    qx::ByteReader base(p_buf->data, p_buf->len);
    uint16_t total16 = 0, l2cap_len16 = 0;
    base.skip(2);
    base.read_le16(&total16);
    base.read_le16(&l2cap_len16);
    uint32_t total = total16;
    uint32_t l2cap_len = l2cap_len16;
    uint32_t counted = acl_len;
    if (total + acl_len > l2cap_len + L2CAP_HEADER_SIZE) {
      H4_LOG(LOG_WARNING, "ACL frag error total_len %d, hci_len %d, l2cap_len %d\n", static_cast<int>(total), acl_len,
             static_cast<int>(l2cap_len));
      counted = l2cap_len + L2CAP_HEADER_SIZE - total;
      H4_LOG(LOG_WARNING, "ACL frag Adjust total_len %d, hci_len %d, l2cap_len %d\n", static_cast<int>(total),
             static_cast<int>(counted), static_cast<int>(l2cap_len));
    }
    qx::ByteWriter w(p_buf->data + 2, 2);
    w.write_le16(static_cast<uint16_t>(total + counted));
    h4_cb.p_rcv_msg = p_buf;
    h4_cb.rcv_room = l2cap_len + HCI_ACL_PREAMBLE_SIZE + L2CAP_HEADER_SIZE - p_buf->len;
    h4_expect_payload(counted, acl_len - counted);
  }

  if (h4_cb.rcv_len != 0) {
    h4_cb.rcv_state = H4_RX_DATA_ST;
  } else {
    h4_acl_fragment_done(h4_cb.p_rcv_msg);
  }
}

void h4_preamble_done() {
  if (h4_cb.rcv_msg_type == H4_TYPE_ACL_DATA) {
    qx::ByteReader preamble(h4_cb.preload_buffer.data(), h4_cb.preload_count);
    uint16_t word = 0, acl_len = 0;
    preamble.read_le16(&word);
    preamble.read_le16(&acl_len);
    uint8_t boundary = static_cast<uint8_t>((word >> 12) & 0x03);
    if (boundary == ACL_RX_PKT_START && acl_len >= 2 && h4_cb.preload_count == HCI_ACL_PREAMBLE_SIZE) {
      h4_cb.rcv_len = 2;  // the L2CAP length comes with the preamble
      return;
    }
    h4_acl_preamble_done();
    return;
  }

  uint8_t payload = h4_cb.preload_buffer[h4_cb.preload_count - 1];
  BT_HDR *p_msg = h4_alloc(payload + h4_cb.preload_count + sizeof(BT_HDR));
  if (p_msg == nullptr) {
    H4_LOG(LOG_ERR, "H4: Unable to acquire buffer for incoming HCI message.\n");
    h4_skip(payload);
    return;
  }
  p_msg->event = msg_evt_table[h4_cb.rcv_msg_type];
  p_msg->len = h4_cb.preload_count;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  memcpy(p_msg->data, h4_cb.preload_buffer.data(), h4_cb.preload_count);
  h4_cb.p_rcv_msg = p_msg;
  h4_cb.rcv_room = payload;
  h4_expect_payload(payload, 0);
  if (payload == 0)
    h4_rx_complete(p_msg);
  else
    h4_cb.rcv_state = H4_RX_DATA_ST;
}

// Starts a packet of H4 `type` at its preamble.
void h4_start_packet(uint8_t type) {
  h4_cb.rcv_msg_type = type;
  h4_cb.preload_buffer.fill(0);
  h4_cb.preload_count = 0;
  h4_cb.bad_byte_count = 0;
  h4_cb.rcv_len = hci_preamble_table[type];
  h4_cb.rcv_excess = 0;
  h4_cb.rcv_state = H4_RX_LEN_ST;
}

// Takes the whole preamble of the ACL packet just started in one step when
// the `left` bytes at `p` hold it (with the L2CAP length of a start
// fragment), as the preamble state would byte by byte. Returns the bytes
// taken, 0 when they do not hold it.
uint16_t h4_take_acl_preamble(const uint8_t *p, uint16_t left) {
  // handle|pb|bc(2) acl_len(2) [l2cap_len(2)]
  qx::ByteReader r(p, left);
  uint16_t word = 0, acl_len = 0;
  if (!r.read_le16(&word) || !r.read_le16(&acl_len)) return 0;
  const bool start = ((word >> 12) & 0x03) == ACL_RX_PKT_START && acl_len >= 2;
  const uint16_t whole = start ? HCI_ACL_PREAMBLE_SIZE + 2 : HCI_ACL_PREAMBLE_SIZE;
  if (left < whole) return 0;
  // Copies of a constant size, made inline.
  if (start)
    memcpy(h4_cb.preload_buffer.data(), p, HCI_ACL_PREAMBLE_SIZE + 2);
  else
    memcpy(h4_cb.preload_buffer.data(), p, HCI_ACL_PREAMBLE_SIZE);
  h4_cb.preload_count = static_cast<uint8_t>(whole);
  h4_cb.rcv_len = 0;
  h4_acl_preamble_done();
  return whole;
}

// A byte that begins no packet is dropped; too many in a row fail the
// transport (reported once per session and never while shutting down; the
// bytes after the junk are read on in the same pass).
void h4_drop_byte(uint8_t byte) {
  H4_LOG(LOG_ERR, "[h4] Unknown message drop 0x%x\n", byte);
  if (++h4_cb.bad_byte_count > H4_MAX_BAD_BYTES) {
    h4_cb.bad_byte_count = 0;
    bthc_transport_failed(h4_cb.p_rcv_msg);
  }
}

// Runs the receive states over `n` received bytes at `p`, reading preambles
// and payloads in pieces as large as the bytes allow. Returns the bytes used:
// all of them, or fewer when a packet was finished (handed to the stack,
// skipped or dropped), after which upcalls may have run.
uint16_t h4_rx_bytes(const uint8_t *p, uint16_t n) {
  uint16_t used = 0;
  while (used < n) {
    const uint16_t left = static_cast<uint16_t>(n - used);
    const uint16_t take = h4_cb.rcv_len < left ? h4_cb.rcv_len : left;
    switch (h4_cb.rcv_state) {
      case H4_RX_MSGTYPE_ST: {
        const uint8_t byte = p[used++];
        if (byte == H4_TYPE_ACL_DATA || byte == H4_TYPE_SCO_DATA || byte == H4_TYPE_EVENT) {
          h4_start_packet(byte);
          if (byte == H4_TYPE_ACL_DATA) {
            const uint16_t taken = h4_take_acl_preamble(p + used, static_cast<uint16_t>(n - used));
            used = static_cast<uint16_t>(used + taken);
            if (taken != 0 && h4_cb.rcv_state == H4_RX_MSGTYPE_ST) return used;
          }
        } else {
          h4_drop_byte(byte);
          if (h4_cb.bad_byte_count == 0) return used;
        }
        break;
      }

      case H4_RX_LEN_ST: {
        // The preamble never outgrows its 6 bytes; anything beyond is counted off.
        const size_t room = h4_cb.preload_buffer.size() - h4_cb.preload_count;
        const size_t kept = take < room ? take : room;
        memcpy(h4_cb.preload_buffer.data() + h4_cb.preload_count, p + used, kept);
        h4_cb.preload_count = static_cast<uint8_t>(h4_cb.preload_count + kept);
        h4_cb.rcv_len = static_cast<uint16_t>(h4_cb.rcv_len - take);
        used = static_cast<uint16_t>(used + take);
        if (h4_cb.rcv_len == 0) {
          h4_preamble_done();
          if (h4_cb.rcv_state == H4_RX_MSGTYPE_ST) return used;
        }
        break;
      }

      case H4_RX_DATA_ST: {
        BT_HDR *p_msg = h4_cb.p_rcv_msg;
        memcpy(p_msg->data + p_msg->len, p + used, take);
        p_msg->len = static_cast<uint16_t>(p_msg->len + take);
        h4_cb.rcv_room -= take;
        h4_cb.rcv_len = static_cast<uint16_t>(h4_cb.rcv_len - take);
        used = static_cast<uint16_t>(used + take);
        if (h4_cb.rcv_len == 0) {
          h4_rx_payload_done();
          if (h4_cb.rcv_state == H4_RX_MSGTYPE_ST) return used;
        }
        break;
      }

      case H4_RX_IGNORE_ST:
        h4_cb.rcv_len = static_cast<uint16_t>(h4_cb.rcv_len - take);
        used = static_cast<uint16_t>(used + take);
        if (h4_cb.rcv_len == 0) {
          h4_cb.rcv_state = H4_RX_MSGTYPE_ST;
          return used;
        }
        break;

      default:
        h4_cb.rcv_state = H4_RX_MSGTYPE_ST;
        break;
    }
  }
  return used;
}

/* ---- Internal commands ---- */

void h4_get_acl_data_length_cback(void *p_mem);

// Rebuilds `p_buf` as a parameterless command and sends it internally. The
// buffer holds at least BT_HDR_TX_HEADROOM + 3 bytes of data (a fresh one, or
// a Command Complete of at least 5).
// opcode(2) len(1)
bool h4_send_query(BT_HDR *p_buf, uint16_t opcode) {
  p_buf->event = BT_EVT_TO_LM_HCI_CMD;
  p_buf->offset = BT_HDR_TX_HEADROOM;
  p_buf->layer_specific = 0;
  p_buf->len = 3;
  qx::ByteWriter w(p_buf->data + p_buf->offset, 3);
  w.write_le16(opcode);
  w.write_u8(0);
  return hci_h4_send_int_cmd(opcode, p_buf, h4_get_acl_data_length_cback) != 0;
}

void h4_postload_done(int result) {
  if (bt_hc_cbacks != nullptr) bt_hc_cbacks->postload_cb(nullptr, result);
}

// Reads a buffer size from the Command Complete of a buffer-size query.
// event(1) len(1) num_cmd(1) opcode(2) status(1) acl_len(2) ...
bool h4_read_buffer_size(BT_HDR *p_buf, uint16_t *size) {
  qx::ByteReader r(p_buf->data, p_buf->len);
  uint8_t status = 0xFF;
  r.skip(5);
  return r.read_u8(&status) && status == 0 && r.read_le16(size);
}

void h4_get_acl_data_length_cback(void *p_mem) {
  BT_HDR *p_buf = static_cast<BT_HDR *>(p_mem);
  // event(1) len(1) num_cmd(1) opcode(2)
  qx::ByteReader r(p_buf->data, p_buf->len);
  uint16_t opcode = 0;
  r.skip(3);
  r.read_le16(&opcode);
  uint16_t size = 0;
  if (opcode == HCI_READ_BUFFER_SIZE) {
    if (h4_read_buffer_size(p_buf, &size)) {
      if (size != 0) {
        h4_cb.hc_acl_data_size = size;
        H4_LOG(LOG_INFO, "HC ACL write mix data size %d\n", size);
      } else {
        H4_LOG(LOG_WARNING, "controller ACL data size 0 ignored, keeping %d\n", h4_cb.hc_acl_data_size);
      }
    }
    if (!h4_send_query(p_buf, HCI_LE_READ_BUFFER_SIZE)) {
      h4_free(p_buf);
      h4_postload_done(0);
    }
    return;
  }
  if (opcode == HCI_LE_READ_BUFFER_SIZE) {
    if (h4_read_buffer_size(p_buf, &size)) {
      h4_cb.hc_ble_acl_data_size = size != 0 ? size : h4_cb.hc_acl_data_size;
      H4_LOG(LOG_INFO, "BLE ACL write mix data size %d\n", h4_cb.hc_ble_acl_data_size);
    }
    h4_free(p_buf);
    H4_LOG(LOG_INFO, "vendor lib postload completed\n");
    h4_postload_done(0);
    return;
  }
  h4_free(p_buf);
}

}  // namespace

extern "C" void hci_h4_init(void) {
  h4_cb = tHCI_H4_CB{};
  utils_queue_init(&h4_cb.acl_rx_q);
  h4_cb.hc_acl_data_size = HCI_ACL_DEFAULT_SIZE;
  h4_cb.hc_ble_acl_data_size = HCI_BLE_ACL_DEFAULT_SIZE;
  num_hci_cmd_pkts = 1;
}

// Frees the frames still being assembled (the receive side is stopped).
extern "C" void hci_h4_cleanup(void) {
  BT_HDR *partial = h4_cb.p_rcv_msg;
  h4_cb.p_rcv_msg = nullptr;
  if (partial != nullptr) {
    utils_remove_from_queue(&h4_cb.acl_rx_q, partial);
    h4_free(partial);
  }
  while (void *p = utils_dequeue(&h4_cb.acl_rx_q)) h4_free(static_cast<BT_HDR *>(p));
  h4_cb.rcv_state = H4_RX_MSGTYPE_ST;
}

extern "C" uint16_t hci_h4_send_msg(BT_HDR *p_msg) {
  uint16_t event = p_msg->event & BT_EVT_MASK;
  uint8_t type = 0;
  if (event == BT_EVT_TO_LM_HCI_CMD)
    type = H4_TYPE_COMMAND;
  else if (event == BT_EVT_TO_LM_HCI_ACL)
    type = H4_TYPE_ACL_DATA;
  else if (event == BT_EVT_TO_LM_HCI_SCO)
    type = H4_TYPE_SCO_DATA;

  if (!h4_has_headroom(p_msg)) {
    h4_tx_done(p_msg, BT_HC_TX_FAIL);
    return 0;
  }

  uint32_t acl_data_size = (p_msg->event & BT_SUB_EVT_MASK) == 0 ? h4_cb.hc_acl_data_size : h4_cb.hc_ble_acl_data_size;
  uint32_t max_hci_len = acl_data_size + HCI_ACL_PREAMBLE_SIZE;

  if (type == H4_TYPE_ACL_DATA && p_msg->len > max_hci_len) {
    qx::ByteReader r(p_msg->data + p_msg->offset, p_msg->len);
    uint16_t word = 0;
    r.read_le16(&word);
    uint16_t handle = static_cast<uint16_t>((word & 0xCFFF) | ACL_CONTINUATION_FLAG);
    while (p_msg->len > max_hci_len) {
      uint8_t *slot = h4_type_slot(p_msg);
      *slot = type;
      h4_write(event, slot, max_hci_len + 1);
      btsnoop_capture(p_msg, false);

      p_msg->offset = static_cast<uint16_t>(p_msg->offset + acl_data_size);
      p_msg->len = static_cast<uint16_t>(p_msg->len - acl_data_size);
      // handle(2) len(2) in front of the remainder
      h4_write_acl_header(p_msg->data + p_msg->offset, handle,
                          static_cast<uint16_t>(p_msg->len > max_hci_len ? acl_data_size
                                                                          : p_msg->len - HCI_ACL_PREAMBLE_SIZE));
      if (p_msg->layer_specific != 0 && --p_msg->layer_specific == 0) {
        p_msg->event = BT_EVT_TO_BTU_L2C_SEG_XMIT;
        h4_tx_done(p_msg, BT_HC_TX_FRAGMENT);
        return 0;
      }
    }
  }

  uint8_t *slot = h4_type_slot(p_msg);
  *slot = type;
  h4_write(event, slot, p_msg->len + 1u);

  if (event == BT_EVT_TO_LM_HCI_CMD) {
    --num_hci_cmd_pkts;
    qx::ByteReader r(p_msg->data + p_msg->offset, p_msg->len);
    uint16_t opcode = 0;
    r.read_le16(&opcode);
    btsnoop_capture(p_msg, false);
    if (h4_cb.int_cmd_rsp_pending > 0 && p_msg->layer_specific == opcode) {
      h4_free(p_msg);  // an internal command: its callback waits for the answer
    } else {
      h4_tx_done(p_msg, BT_HC_TX_SUCCESS);
    }
    return 1;
  }

  btsnoop_capture(p_msg, false);
  h4_tx_done(p_msg, BT_HC_TX_SUCCESS);
  return 1;
}

extern "C" uint8_t hci_h4_send_int_cmd(uint16_t opcode, BT_HDR *p_buf, tINT_CMD_CBACK p_cback) {
  if (h4_cb.int_cmd_rsp_pending >= INT_CMD_PKT_MAX_COUNT) {
    H4_LOG(LOG_ERR, "Allow only %d outstanding internal commands at a time [Reject 0x%04X]\n",
           INT_CMD_PKT_MAX_COUNT, opcode);
    return 0;
  }
  if (p_buf == nullptr || !h4_has_headroom(p_buf)) return 0;
  uint8_t idx = h4_cb.int_cmd_wrt_idx;
  h4_cb.int_cmd[idx] = {opcode, p_cback};
  h4_cb.int_cmd_wrt_idx = static_cast<uint8_t>((idx + 1) % INT_CMD_PKT_MAX_COUNT);
  ++h4_cb.int_cmd_rsp_pending;
  p_buf->layer_specific = opcode;
  if (!bthc_tx(p_buf)) {
    // No worker to send it: the command never started.
    h4_cb.int_cmd_wrt_idx = idx;
    --h4_cb.int_cmd_rsp_pending;
    p_buf->layer_specific = 0;
    return 0;
  }
  return 1;
}

extern "C" void hci_h4_get_acl_data_length(void) {
  BT_HDR *p_buf = h4_alloc(sizeof(BT_HDR) + BT_HDR_TX_HEADROOM + 3);
  if (p_buf != nullptr) {
    if (h4_send_query(p_buf, HCI_READ_BUFFER_SIZE)) return;
    h4_free(p_buf);
  }
  H4_LOG(LOG_ERR, "vendor lib postload aborted\n");
  h4_postload_done(BT_HC_POSTLOAD_FAIL);
}

extern "C" uint16_t hci_h4_receive_msg(void) {
  // The packets of one pass reach the stack's mailbox together, under one
  // lock and with one wake-up, in the order they were received.
  struct SendBatch {
    SendBatch() { GKI_send_batch_begin(); }
    ~SendBatch() { GKI_send_batch_end(); }
  } batch;
  // The bytes are parsed where the UART queue holds them; each piece is
  // marked read before the next is looked at.
  uint16_t bytes_read = 0;
  for (;;) {
    const uint8_t *bytes;
    const uint16_t held = userial_peek(&bytes);
    if (held == USERIAL_READER_GONE) {
      bthc_transport_failed(h4_cb.p_rcv_msg);
      break;
    }
    if (held == 0) break;
    const uint16_t used = h4_rx_bytes(bytes, held);
    userial_consume(used);
    bytes_read = static_cast<uint16_t>(bytes_read + used);
  }
  return bytes_read;
}

const HciTransportInterface hci_h4_func_table = {
    hci_h4_init,        hci_h4_cleanup, hci_h4_send_msg, hci_h4_send_int_cmd, hci_h4_get_acl_data_length,
    hci_h4_receive_msg,
};
