// HCI command builders: controller and baseband commands.
#include <string.h>

#include "btm_int.h"
#include "btu_hcif.h"
#include "gki.h"
#include "hcic_int.h"
#include "hcidefs.h"
#include "hcimsgs.h"

using hcic::Command;

namespace {

// event_mask(8), reversed on the wire
uint8_t send_event_mask(uint16_t opcode, uint8_t controller_id, const uint8_t *mask, const char *taker,
                        uint32_t line) {
  // HCIC_HERE supplies both taker and line. It is expanded in the public builder and passed down,
  // so the pair describes that builder and not this shared helper.
  Command c(opcode, HCI_EVENT_MASK_LEN, taker, line);
  // A command that could not be set up tests false. The builders that use Command directly stop
  // here with 0, before they write a parameter.
  if (!c) return 0;
  // The caller's mask has its most significant byte first and HCI wants the least significant
  // first, so mask[7] leaves first and mask[0] last.
  c.params().write_reversed(mask, HCI_EVENT_MASK_LEN);
  return c.send(controller_id);
}

}  // namespace

// Both mask commands carry the same eight bytes and differ only in opcode, so a change to the
// layout belongs in send_event_mask. event_mask must point to eight readable bytes.
extern "C" uint8_t btsnd_hcic_set_event_mask(uint8_t local_controller_id, const uint8_t event_mask[8]) {
  return send_event_mask(HCI_SET_EVENT_MASK, local_controller_id, event_mask, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_set_event_mask_page_2(uint8_t local_controller_id, const uint8_t event_mask[8]) {
  return send_event_mask(HCI_SET_EVENT_MASK_PAGE_2, local_controller_id, event_mask, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_reset(uint8_t local_controller_id) {
  // A reset drops every page the link manager holds back and any
  // disconnection it waits for.
  btm_acl_reset_paging();
  // Both pieces of link bookkeeping are cleared before the command is sent and whatever the send
  // returns. A 0 from this function therefore means that no reset went out, not that the local
  // state is unchanged.
  btm_acl_set_discing(0);
  return hcic::send_no_params(HCI_RESET, HCIC_HERE, local_controller_id);
}

// filter_type(1) [cond_type(1) condition(cond_len)]
//   class condition: class(3) mask(3) rest;  address condition: bd_addr(6) rest
extern "C" uint8_t btsnd_hcic_set_event_filter(uint8_t filt_type, uint8_t filt_cond_type, const uint8_t *filt_cond,
                                               uint8_t filt_cond_len) {
  // Clearing all filters takes the filter type as its single parameter. The condition arguments
  // are ignored here, so they may be zero and null.
  if (filt_type == HCI_FILTER_TYPE_CLEAR_ALL) return hcic::send_u8(HCI_SET_EVENT_FILTER, filt_type, HCIC_HERE);
  // These two condition types begin with multi-byte values that the caller holds most significant
  // byte first. Other condition types have no such head and are copied unchanged.
  const bool reversed_head =
      filt_cond_type == HCI_FILTER_COND_DEVICE_CLASS || filt_cond_type == HCI_FILTER_COND_BD_ADDR;
  // The two 3-byte or one 6-byte head must be there, and the whole must fit
  // the one-byte parameter length.
  if ((reversed_head && filt_cond_len < 6) || filt_cond_len > HCI_MAX_PARAM_LEN - 2) return 0;
  // A null condition is accepted only with length 0, which sends just the two type bytes.
  if (filt_cond_len > 0 && filt_cond == nullptr) return 0;
  // The 2 covers the filter type and condition type. An address condition of 7 bytes, six of
  // address and one after it, gives 9. The limit checked above keeps the cast from cutting the
  // sum.
  Command c(HCI_SET_EVENT_FILTER, static_cast<uint8_t>(filt_cond_len + 2), HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_u8(filt_type);
  w.write_u8(filt_cond_type);
  // Counts the condition bytes already written in reversed order. It stays 0 for the types without
  // a head, so the final copy then takes the whole condition.
  size_t done = 0;
  if (filt_cond_type == HCI_FILTER_COND_DEVICE_CLASS) {
    // Class and mask are reversed one by one, not as a block of six, so the class still precedes
    // its mask: c0 c1 c2 m0 m1 m2 goes out as c2 c1 c0 m2 m1 m0.
    w.write_reversed(filt_cond, DEV_CLASS_LEN);
    w.write_reversed(filt_cond + DEV_CLASS_LEN, DEV_CLASS_LEN);
    done = 2 * DEV_CLASS_LEN;
  } else if (filt_cond_type == HCI_FILTER_COND_BD_ADDR) {
    w.write_reversed(filt_cond, BD_ADDR_LEN);
    done = BD_ADDR_LEN;
  }
  // Whatever follows the head goes out in the caller's order. A 7-byte address condition leaves 7
  // - 6 = 1 byte, and a 6-byte one leaves nothing. The length check above means the subtraction
  // cannot go below zero.
  if (filt_cond_len > done) w.write_bytes(filt_cond + done, filt_cond_len - done);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_flush(uint8_t local_controller_id, uint16_t handle) {
  return hcic::send_le16(HCI_FLUSH, handle, HCIC_HERE, local_controller_id);
}

// Builders without a controller argument leave out the helper's last parameter and take the
// controller it supplies. Those with local_controller_id pass it there, after HCIC_HERE.
extern "C" uint8_t btsnd_hcic_read_pin_type(void) { return hcic::send_no_params(HCI_READ_PIN_TYPE, HCIC_HERE); }

extern "C" uint8_t btsnd_hcic_write_pin_type(uint8_t type) {
  return hcic::send_u8(HCI_WRITE_PIN_TYPE, type, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_new_unit_key(void) {
  return hcic::send_no_params(HCI_CREATE_NEW_UNIT_KEY, HCIC_HERE);
}

// bd_addr(6) read_all(1)
extern "C" uint8_t btsnd_hcic_read_stored_key(const BD_ADDR bd_addr, uint8_t read_all_flag) {
  return hcic::send_bd_addr_u8(HCI_READ_STORED_LINK_KEY, bd_addr, read_all_flag, HCIC_HERE);
}

// num_keys(1) {bd_addr(6) link_key(16)} x num_keys
extern "C" uint8_t btsnd_hcic_write_stored_key(uint8_t num_keys, const BD_ADDR *bd_addr,
                                               const BT_LINK_KEY *link_key) {
  // A longer list is cut, not refused: the first HCI_MAX_STORED_KEYS pairs are sent and the return
  // value does not show the cut. The clamp must come first, because the length, the count byte and
  // the loop all use the reduced number.
  if (num_keys > HCI_MAX_STORED_KEYS) num_keys = HCI_MAX_STORED_KEYS;
  // With no keys the arrays are not read, so they may be null. The command then holds only the
  // count byte.
  if (num_keys > 0 && (bd_addr == nullptr || link_key == nullptr)) return 0;
  // Each pair takes 6 + 16 = 22 bytes, so two keys give 1 + 44 = 45. Eleven pairs give 243, while
  // twelve would give 265 and no longer fit the one-byte length, which bounds how far
  // HCI_MAX_STORED_KEYS can be raised.
  Command c(HCI_WRITE_STORED_LINK_KEY, static_cast<uint8_t>(1 + num_keys * (BD_ADDR_LEN + LINK_KEY_LEN)),
            HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_u8(num_keys);
  // The caller passes two parallel arrays, but the wire wants them interleaved: bd_addr[i] is
  // followed at once by link_key[i]. Both arrays need at least num_keys entries in the same order.
  for (uint8_t i = 0; i < num_keys; ++i) {
    w.write_reversed(bd_addr[i], BD_ADDR_LEN);
    w.write_reversed(link_key[i], LINK_KEY_LEN);
  }
  return c.send();
}

// bd_addr(6) delete_all(1)
extern "C" uint8_t btsnd_hcic_delete_stored_key(const BD_ADDR bd_addr, uint8_t delete_all_flag) {
  return hcic::send_bd_addr_u8(HCI_DELETE_STORED_LINK_KEY, bd_addr, delete_all_flag, HCIC_HERE);
}

// name(248), zero-filled after the name
extern "C" uint8_t btsnd_hcic_change_name(const uint8_t *name) {
  // The parameter length is the full field whatever the length of the name, so the controller gets
  // a fixed-size block.
  Command c(HCI_CHANGE_LOCAL_NAME, BD_NAME_LEN, HCIC_HERE);
  if (!c) return 0;
  // Zeroing the whole field first provides the padding and keeps stack contents out of the
  // command. A 3-byte name is followed by 245 zero bytes.
  uint8_t field[BD_NAME_LEN] = {};
  // A null name is not an error: the field stays all zero and is sent as an empty name.
  if (name != nullptr) {
    // strnlen stops at the field size, so an unterminated or longer name is cut to BD_NAME_LEN
    // bytes and the copy cannot overrun. A name that fills the field goes out without a
    // terminating zero.
    const size_t len = strnlen(reinterpret_cast<const char *>(name), BD_NAME_LEN);
    memcpy(field, name, len);
  }
  // Text keeps its order on the wire, so this uses write_bytes where addresses, keys and classes
  // use write_reversed.
  c.params().write_bytes(field, sizeof(field));
  return c.send();
}

extern "C" uint8_t btsnd_hcic_read_name(void) { return hcic::send_no_params(HCI_READ_LOCAL_NAME, HCIC_HERE); }

extern "C" uint8_t btsnd_hcic_read_conn_acc_tout(uint8_t local_controller_id) {
  return hcic::send_no_params(HCI_READ_CONN_ACCEPT_TOUT, HCIC_HERE, local_controller_id);
}

extern "C" uint8_t btsnd_hcic_write_conn_acc_tout(uint8_t local_controller_id, uint16_t timeout) {
  // The 16-bit value is sent low byte first: 0x1F40 goes out as 40 1F. Callers pass it in host
  // order and must not swap it themselves.
  return hcic::send_le16(HCI_WRITE_CONN_ACCEPT_TOUT, timeout, HCIC_HERE, local_controller_id);
}

extern "C" uint8_t btsnd_hcic_read_page_tout(void) { return hcic::send_no_params(HCI_READ_PAGE_TOUT, HCIC_HERE); }

extern "C" uint8_t btsnd_hcic_write_page_tout(uint16_t timeout) {
  return hcic::send_le16(HCI_WRITE_PAGE_TOUT, timeout, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_scan_enable(void) {
  return hcic::send_no_params(HCI_READ_SCAN_ENABLE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_scan_enable(uint8_t flag) {
  return hcic::send_u8(HCI_WRITE_SCAN_ENABLE, flag, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_pagescan_cfg(void) {
  return hcic::send_no_params(HCI_READ_PAGESCAN_CFG, HCIC_HERE);
}

// interval(2) window(2)
extern "C" uint8_t btsnd_hcic_write_pagescan_cfg(uint16_t interval, uint16_t window) {
  // The helper writes its two values in argument order. Both are uint16_t, so swapping interval
  // and window would compile and send a wrong configuration.
  return hcic::send_le16_pair(HCI_WRITE_PAGESCAN_CFG, interval, window, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_inqscan_cfg(void) {
  return hcic::send_no_params(HCI_READ_INQUIRYSCAN_CFG, HCIC_HERE);
}

// interval(2) window(2)
extern "C" uint8_t btsnd_hcic_write_inqscan_cfg(uint16_t interval, uint16_t window) {
  // Same layout as the page scan configuration, with only the opcode different, so interval must
  // again come first.
  return hcic::send_le16_pair(HCI_WRITE_INQUIRYSCAN_CFG, interval, window, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_auth_enable(void) {
  return hcic::send_no_params(HCI_READ_AUTHENTICATION_ENABLE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_auth_enable(uint8_t flag) {
  return hcic::send_u8(HCI_WRITE_AUTHENTICATION_ENABLE, flag, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_encr_mode(void) {
  return hcic::send_no_params(HCI_READ_ENCRYPTION_MODE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_encr_mode(uint8_t mode) {
  return hcic::send_u8(HCI_WRITE_ENCRYPTION_MODE, mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_dev_class(void) {
  return hcic::send_no_params(HCI_READ_CLASS_OF_DEVICE, HCIC_HERE);
}

// class_of_device(3), reversed on the wire
extern "C" uint8_t btsnd_hcic_write_dev_class(const BT_DEVICE_CLASS dev_class) {
  Command c(HCI_WRITE_CLASS_OF_DEVICE, DEV_CLASS_LEN, HCIC_HERE);
  if (!c) return 0;
  // dev_class[2] goes out first. dev_class must point to DEV_CLASS_LEN readable bytes.
  c.params().write_reversed(dev_class, DEV_CLASS_LEN);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_read_voice_settings(void) {
  return hcic::send_no_params(HCI_READ_VOICE_SETTINGS, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_voice_settings(uint16_t flags) {
  return hcic::send_le16(HCI_WRITE_VOICE_SETTINGS, flags, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_auto_flush_tout(uint16_t handle) {
  return hcic::send_le16(HCI_READ_AUTO_FLUSH_TOUT, handle, HCIC_HERE);
}

// handle(2) timeout(2)
extern "C" uint8_t btsnd_hcic_write_auto_flush_tout(uint16_t handle, uint16_t timeout) {
  // The handle has to be the first of the pair, since it names the link that the timeout applies
  // to.
  return hcic::send_le16_pair(HCI_WRITE_AUTO_FLUSH_TOUT, handle, timeout, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_num_bcast_xmit(void) {
  return hcic::send_no_params(HCI_READ_NUM_BCAST_REXMITS, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_num_bcast_xmit(uint8_t num) {
  return hcic::send_u8(HCI_WRITE_NUM_BCAST_REXMITS, num, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_hold_mode_act(void) {
  return hcic::send_no_params(HCI_READ_HOLD_MODE_ACTIVITY, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_hold_mode_act(uint8_t flags) {
  return hcic::send_u8(HCI_WRITE_HOLD_MODE_ACTIVITY, flags, HCIC_HERE);
}

// handle(2) type(1)
extern "C" uint8_t btsnd_hcic_read_tx_power(uint16_t handle, uint8_t type) {
  return hcic::send_handle_u8(HCI_READ_TRANSMIT_POWER_LEVEL, handle, type, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_sco_flow_enable(void) {
  return hcic::send_no_params(HCI_READ_SCO_FLOW_CTRL_ENABLE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_sco_flow_enable(uint8_t flag) {
  return hcic::send_u8(HCI_WRITE_SCO_FLOW_CTRL_ENABLE, flag, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_set_host_flow_ctrl(uint8_t value) {
  return hcic::send_u8(HCI_SET_HC_TO_HOST_FLOW_CTRL, value, HCIC_HERE);
}

// acl_len(2) sco_len(1) acl_num(2) sco_num(2)
extern "C" uint8_t btsnd_hcic_set_host_buf_size(uint16_t acl_len, uint8_t sco_len, uint16_t acl_num,
                                                uint16_t sco_num) {
  // The length 7 is 2 + 1 + 2 + 2 for the writes below. Adding a field or changing its width means
  // changing this number as well.
  Command c(HCI_HOST_BUFFER_SIZE, 7, HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_le16(acl_len);
  // The SCO length is the only one-byte field, so the two counts after it start at odd offsets.
  // Writing field by field avoids the padding that a copied struct could bring in.
  w.write_u8(sco_len);
  w.write_le16(acl_num);
  w.write_le16(sco_num);
  return c.send();
}

// num_handles(1) {handle(2) completed(2)} x num_handles
extern "C" uint8_t btsnd_hcic_host_num_xmitted_pkts(uint8_t num_handles, const uint16_t *handle,
                                                    const uint16_t *num_pkts) {
  // Too many handles refuse the whole command, unlike the stored-key builder, which cuts its list.
  // A 0 from here means that none of the completed counts were reported.
  if (num_handles > HCI_MAX_NUM_HANDLES) return 0;
  if (num_handles > 0 && (handle == nullptr || num_pkts == nullptr)) return 0;
  // Each entry takes a 2-byte handle and a 2-byte count, so three handles give 1 + 12 = 13 bytes.
  // The byte-sized length has room for 63 entries at most (253).
  Command c(HCI_HOST_NUM_PACKETS_DONE, static_cast<uint8_t>(1 + 4 * num_handles), HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_u8(num_handles);
  // The two parallel arrays are interleaved, so handle[i] and num_pkts[i] must describe the same
  // link. With zero handles the loop does not run and only the count byte is sent.
  for (uint8_t i = 0; i < num_handles; ++i) {
    w.write_le16(handle[i]);
    w.write_le16(num_pkts[i]);
  }
  return c.send();
}

extern "C" uint8_t btsnd_hcic_read_link_super_tout(uint8_t local_controller_id, uint16_t handle) {
  return hcic::send_le16(HCI_READ_LINK_SUPER_TOUT, handle, HCIC_HERE, local_controller_id);
}

// handle(2) timeout(2)
extern "C" uint8_t btsnd_hcic_write_link_super_tout(uint8_t local_controller_id, uint16_t handle,
                                                    uint16_t timeout) {
  // The controller id comes first in this signature but last in the helper call. The pair itself
  // is written as handle, then timeout.
  return hcic::send_le16_pair(HCI_WRITE_LINK_SUPER_TOUT, handle, timeout, HCIC_HERE, local_controller_id);
}

extern "C" uint8_t btsnd_hcic_read_max_iac(void) {
  return hcic::send_no_params(HCI_READ_NUM_SUPPORTED_IAC, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_cur_iac_lap(void) {
  return hcic::send_no_params(HCI_READ_CURRENT_IAC_LAP, HCIC_HERE);
}

// num_iac(1) {lap(3)} x num_iac, each reversed
extern "C" uint8_t btsnd_hcic_write_cur_iac_lap(uint8_t num_cur_iac, const LAP *iac_lap) {
  // An over-long list is refused before any command is set up, so the controller keeps the codes
  // it has.
  if (num_cur_iac > HCI_MAX_NUM_IAC_LAPS) return 0;
  if (num_cur_iac > 0 && iac_lap == nullptr) return 0;
  // One count byte plus three bytes per code: two codes give 7.
  Command c(HCI_WRITE_CURRENT_IAC_LAP, static_cast<uint8_t>(1 + LAP_LEN * num_cur_iac), HCIC_HERE);
  if (!c) return 0;
  c.params().write_u8(num_cur_iac);
  // Each code is reversed on its own, so the order of the list is kept. A LAP stored as 9E 8B 33
  // goes out as 33 8B 9E.
  for (uint8_t i = 0; i < num_cur_iac; ++i) c.params().write_reversed(iac_lap[i], LAP_LEN);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_read_page_scan_per(void) {
  return hcic::send_no_params(HCI_READ_PAGESCAN_PERIOD_MODE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_page_scan_per(uint8_t mode) {
  return hcic::send_u8(HCI_WRITE_PAGESCAN_PERIOD_MODE, mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_page_scan_mode(void) {
  return hcic::send_no_params(HCI_READ_PAGESCAN_MODE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_page_scan_mode(uint8_t mode) {
  return hcic::send_u8(HCI_WRITE_PAGESCAN_MODE, mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_ext_inquiry_response(void) {
  return hcic::send_no_params(HCI_READ_EXT_INQ_RESPONSE, HCIC_HERE);
}

// opcode(2) len(1)=241 fec(1) eir(240), in the caller's buffer
extern "C" uint8_t btsnd_hcic_write_ext_inquiry_response(void *buffer, uint8_t fec_req) {
  // The buffer belongs to this function from the call on: it is either freed below or passed on
  // for sending. The caller must not touch it afterwards, even when 0 comes back. Null is the one
  // case with nothing to free.
  if (buffer == nullptr) return 0;
  BT_HDR *p = static_cast<BT_HDR *>(buffer);
  // The size is checked before any header field is written, so a buffer that is too small is freed
  // without a write beyond its end.
  if (GKI_get_buf_size(buffer) < HCIC_EIR_BUF_SIZE) {
    GKI_freebuf(buffer);
    return 0;
  }
  p->event = 0;
  p->layer_specific = 0;
  p->offset = BT_HDR_TX_HEADROOM;
  // The length counts from the opcode on: 3 bytes of preamble, 1 of FEC and 240 of response data,
  // 244 in all. The headroom in front is not part of it.
  p->len = HCI_CMD_PREAMBLE_SIZE + 1 + HCI_EXT_INQ_RESPONSE_LEN;
  // The writer is limited to the gap between the headroom and HCIC_EIR_DATA_OFFSET. The caller
  // must have put the 240 response bytes at that offset already, and the header written here
  // cannot run into them.
  qx::ByteWriter w(p->data + p->offset, HCIC_EIR_DATA_OFFSET - BT_HDR_TX_HEADROOM);
  w.write_le16(HCI_WRITE_EXT_INQ_RESPONSE);
  w.write_u8(1 + HCI_EXT_INQ_RESPONSE_LEN);
  w.write_u8(fec_req);
  btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
  // 1 says only that the buffer was handed on, not that the controller accepted the command.
  return 1;
}

extern "C" uint8_t btsnd_hcic_read_simple_pairing_mode(void) {
  return hcic::send_no_params(HCI_READ_SIMPLE_PAIRING_MODE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_simple_pairing_mode(uint8_t mode) {
  return hcic::send_u8(HCI_WRITE_SIMPLE_PAIRING_MODE, mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_simp_pair_debug_mode(uint8_t debug_mode) {
  return hcic::send_u8(HCI_WRITE_SIMP_PAIR_DEBUG_MODE, debug_mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_local_oob_data(void) {
  return hcic::send_no_params(HCI_READ_LOCAL_OOB_DATA, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_inq_tx_power(void) {
  return hcic::send_no_params(HCI_READ_INQ_TX_POWER_LEVEL, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_inq_tx_power(int8_t level) {
  // The cast keeps the bit pattern, so a negative level travels in two's complement: -4 is sent as
  // 0xFC.
  return hcic::send_u8(HCI_WRITE_INQ_TX_POWER_LEVEL, static_cast<uint8_t>(level), HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_default_erroneous_data_rpt(uint8_t flag) {
  return hcic::send_u8(HCI_WRITE_ERRONEOUS_DATA_RPT, flag, HCIC_HERE);
}

// bd_addr(6) notification_type(1)
extern "C" uint8_t btsnd_hcic_send_keypress_notif(const BD_ADDR bd_addr, uint8_t notif) {
  return hcic::send_bd_addr_u8(HCI_SEND_KEYPRESS_NOTIF, bd_addr, notif, HCIC_HERE);
}

// handle(2) packet_type(1)
extern "C" uint8_t btsnd_hcic_enhanced_flush(uint16_t handle, uint8_t packet_type) {
  return hcic::send_handle_u8(HCI_ENHANCED_FLUSH, handle, packet_type, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_refresh_encryption_key(uint16_t handle) {
  return hcic::send_le16(HCI_REFRESH_ENCRYPTION_KEY, handle, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_afh_channel_assessment_mode(uint8_t mode) {
  return hcic::send_u8(HCI_WRITE_AFH_ASSESSMENT_MODE, mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_afh_channel_assessment_mode(void) {
  return hcic::send_no_params(HCI_READ_AFH_ASSESSMENT_MODE, HCIC_HERE);
}

// channel_map(10): bit n of byte k is channel 8k + n; channel 79 reserved
extern "C" uint8_t btsnd_hcic_set_afh_channels(uint8_t first, uint8_t last) {
  uint8_t map[HCI_AFH_CHANNEL_MAP_LEN];
  memset(map, 0xFF, sizeof(map));
  // Channel 79 would be bit 7 of byte 9, so 0x7F leaves it clear while channels 72 to 78 stay set.
  map[HCI_AFH_CHANNEL_MAP_LEN - 1] = 0x7F;
  // first and last are both part of the range to switch off. A reversed range, or one that reaches
  // past the last channel, clears nothing, and the command still goes out with every usable
  // channel enabled.
  if (first <= last && last < HCI_NUM_AFH_CHANNELS) {
    // A cleared bit takes the channel out of use. For 6 to 9, channels 6 and 7 turn byte 0 from
    // 0xFF into 0x3F, and channels 8 and 9 turn byte 1 into 0xFC.
    for (unsigned ch = first; ch <= last; ++ch) map[ch / 8] &= static_cast<uint8_t>(~(1u << (ch % 8)));
  }
  Command c(HCI_SET_AFH_CHANNELS, HCI_AFH_CHANNEL_MAP_LEN, HCIC_HERE);
  if (!c) return 0;
  // The map was built in wire order, with channels 0 to 7 in its first byte, so it is not
  // reversed.
  c.params().write_bytes(map, sizeof(map));
  return c.send();
}

// channel_map(10), the caller's map reversed
extern "C" uint8_t btsnd_hcic_set_afh_host_channel_class(const uint8_t *p_afhchannelmap) {
  // This sends the same opcode as btsnd_hcic_set_afh_channels, so whichever of the two is sent
  // later carries the newer map. Here the caller decides every bit, including that of the reserved
  // channel.
  Command c(HCI_SET_AFH_CHANNELS, HCI_AFH_CHANNEL_MAP_LEN, HCIC_HERE);
  if (!c) return 0;
  // The caller's byte order is the opposite of the map above: channels 0 to 7 sit in
  // p_afhchannelmap[9], which goes out first. The pointer must cover all ten bytes.
  c.params().write_reversed(p_afhchannelmap, HCI_AFH_CHANNEL_MAP_LEN);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_read_inqscan_type(void) {
  return hcic::send_no_params(HCI_READ_INQSCAN_TYPE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_inqscan_type(uint8_t type) {
  return hcic::send_u8(HCI_WRITE_INQSCAN_TYPE, type, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_inquiry_mode(void) {
  return hcic::send_no_params(HCI_READ_INQUIRY_MODE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_inquiry_mode(uint8_t mode) {
  return hcic::send_u8(HCI_WRITE_INQUIRY_MODE, mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_pagescan_type(void) {
  return hcic::send_no_params(HCI_READ_PAGESCAN_TYPE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_pagescan_type(uint8_t type) {
  return hcic::send_u8(HCI_WRITE_PAGESCAN_TYPE, type, HCIC_HERE);
}
