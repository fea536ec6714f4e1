// HCI command builders: informational, status and testing commands, the
// vendor-specific command, the ACL data header and the liveness probe.
#include <string.h>

#include "bte_main.h"
#include "btu_hcif.h"
#include "gki.h"
#include "hcic_int.h"
#include "hcidefs.h"
#include "hcimsgs.h"

using hcic::Command;

// ---- Informational ----

extern "C" uint8_t btsnd_hcic_read_local_ver(uint8_t local_controller_id) {
  return hcic::send_no_params(HCI_READ_LOCAL_VERSION_INFO, HCIC_HERE, local_controller_id);
}

extern "C" uint8_t btsnd_hcic_read_local_supported_cmds(uint8_t local_controller_id) {
  return hcic::send_no_params(HCI_READ_LOCAL_SUPPORTED_CMDS, HCIC_HERE, local_controller_id);
}

extern "C" uint8_t btsnd_hcic_read_local_features(void) {
  return hcic::send_no_params(HCI_READ_LOCAL_FEATURES, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_local_ext_features(uint8_t page_num) {
  return hcic::send_u8(HCI_READ_LOCAL_EXT_FEATURES, page_num, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_buffer_size(void) {
  return hcic::send_no_params(HCI_READ_BUFFER_SIZE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_country_code(void) {
  return hcic::send_no_params(HCI_READ_COUNTRY_CODE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_bd_addr(void) { return hcic::send_no_params(HCI_READ_BD_ADDR, HCIC_HERE); }

// ---- Status parameters ----

extern "C" uint8_t btsnd_hcic_read_fail_contact_count(uint8_t local_controller_id, uint16_t handle) {
  return hcic::send_le16(HCI_READ_FAILED_CONTACT_COUNT, handle, HCIC_HERE, local_controller_id);
}

extern "C" uint8_t btsnd_hcic_reset_fail_contact_count(uint8_t local_controller_id, uint16_t handle) {
  return hcic::send_le16(HCI_RESET_FAILED_CONTACT_COUNT, handle, HCIC_HERE, local_controller_id);
}

extern "C" uint8_t btsnd_hcic_get_link_quality(uint16_t handle) {
  return hcic::send_le16(HCI_GET_LINK_QUALITY, handle, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_rssi(uint16_t handle) { return hcic::send_le16(HCI_READ_RSSI, handle, HCIC_HERE); }

extern "C" uint8_t btsnd_hcic_read_afh_channel_map(uint16_t handle) {
  return hcic::send_le16(HCI_READ_AFH_CH_MAP, handle, HCIC_HERE);
}

// handle(2) which_clock(1)
extern "C" uint8_t btsnd_hcic_read_clock(uint16_t handle, uint8_t which_clock) {
  // The handle goes out low byte first, followed by the clock selector as a single byte.
  return hcic::send_handle_u8(HCI_READ_CLOCK, handle, which_clock, HCIC_HERE);
}

// ---- Testing ----

extern "C" uint8_t btsnd_hcic_read_loopback_mode(void) {
  return hcic::send_no_params(HCI_READ_LOOPBACK_MODE, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_loopback_mode(uint8_t mode) {
  return hcic::send_u8(HCI_WRITE_LOOPBACK_MODE, mode, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_enable_test_mode(void) {
  return hcic::send_no_params(HCI_ENABLE_DEV_UNDER_TEST_MODE, HCIC_HERE);
}

// ---- Vendor-specific, data, probe ----

// callback(pointer) | opcode(2) len(1) params, in the caller's buffer
extern "C" uint8_t btsnd_hcic_vendor_spec_cmd(void *buffer, uint16_t ocf, uint16_t len, const uint8_t *p_data,
                                              tBTM_VSC_CMPL_CB p_cmd_cplt_cback) {
  if (buffer == nullptr) return 0;
  // Length, data and buffer size are all checked before the buffer is written. Once the buffer is
  // non-null this function owns it, so each refusal frees it. With len 0, p_data may be null.
  if (len > HCI_MAX_PARAM_LEN || (len > 0 && p_data == nullptr) ||
      GKI_get_buf_size(buffer) < HCIC_VSC_BUF_SIZE(len)) {
    GKI_freebuf(buffer);
    return 0;
  }
  BT_HDR *p = static_cast<BT_HDR *>(buffer);
  p->event = 0;
  p->layer_specific = 0;
  // The callback slot lies at the start of data, then the headroom, then the command. The offset
  // skips the first two, so the callback is not part of the bytes described by offset and len.
  p->offset = HCIC_VSC_CB_SLOT_SIZE + BT_HDR_TX_HEADROOM;
  // Three preamble bytes plus the parameters: len 5 gives 8. The callback slot is not counted.
  p->len = static_cast<uint16_t>(HCI_CMD_PREAMBLE_SIZE + len);
  // The slot is pointer-sized, so the callback survives on 64-bit hosts.
  memcpy(p->data, &p_cmd_cplt_cback, HCIC_VSC_CB_SLOT_SIZE);
  qx::ByteWriter w(p->data + p->offset, p->len);
  // The group bits are OR-ed on top of ocf, so ocf must stay within the low ten bits. An ocf of
  // 0x0001 becomes opcode 0xFC01.
  w.write_le16(static_cast<uint16_t>(ocf | HCI_GRP_VENDOR_SPECIFIC));
  w.write_u8(static_cast<uint8_t>(len));
  w.write_bytes(p_data, len);
  // The buffer is handed on here and must not be used again, by this function or by its caller.
  btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
  return 1;
}

// handle|pb|bc(2) len(2), in front of the buffer's data
extern "C" uint8_t btsnd_hcic_data(BT_HDR *p_buf, uint16_t len, uint16_t handle, uint8_t boundary,
                                   uint8_t broadcast) {
  if (p_buf == nullptr) return 0;
  // The header is written into the space in front of the payload, so the offset must hold the 4
  // header bytes and still leave the transmit headroom. Otherwise the buffer is freed and the
  // caller loses the packet.
  if (p_buf->offset < HCI_DATA_PREAMBLE_SIZE + BT_HDR_TX_HEADROOM) {
    GKI_freebuf(p_buf);
    return 0;
  }
  // Moving the offset back by 4 and growing the length by 4 puts the header directly before the
  // payload, which is not copied.
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - HCI_DATA_PREAMBLE_SIZE);
  p_buf->len = static_cast<uint16_t>(p_buf->len + HCI_DATA_PREAMBLE_SIZE);
  qx::ByteWriter w(p_buf->data + p_buf->offset, HCI_DATA_PREAMBLE_SIZE);
  // The handle fills the low 12 bits, boundary bits 12 and 13, and broadcast bits 14 and 15.
  // Handle 0x0042 with boundary 2 and broadcast 0 gives 0x2042, sent as 42 20. The masks keep
  // oversized arguments out of neighbouring fields.
  w.write_le16(static_cast<uint16_t>((handle & HCI_HANDLE_MASK) | ((boundary & 0x3) << 12) |
                                     ((broadcast & 0x3) << 14)));
  // This is the caller's len, not p_buf->len, which already includes the 4 header bytes.
  w.write_le16(len);
  bte_main_hci_send(p_buf, BT_EVT_TO_LM_HCI_ACL);
  return 1;
}

extern "C" uint8_t btsnd_hcic_nop(void) { return hcic::send_no_params(HCI_COMMAND_NONE, HCIC_HERE); }
