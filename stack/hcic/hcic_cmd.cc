// The command buffer every builder fills, and the builders of the common
// shapes (no parameters, one value, a handle, an address).
#include "bt_types.h"
#include "btu_hcif.h"
#include "gki.h"
#include "hcic_int.h"
#include "hcidefs.h"

namespace hcic {

// Takes one buffer for header, transmit headroom and command; taker and line tell GKI who asked.
// With param_len 4 the command is 3 + 4 = 7 bytes. If allocation fails, the writer keeps its null,
// zero-length default.
Command::Command(uint16_t opcode, uint8_t param_len, const char *taker, uint32_t line) {
  const uint16_t cmd_len = static_cast<uint16_t>(HCI_CMD_PREAMBLE_SIZE + param_len);
  buf_ = static_cast<BT_HDR *>(
      GKI_getbuf_debug(static_cast<uint16_t>(sizeof(BT_HDR) + BT_HDR_TX_HEADROOM + cmd_len), taker, line));
  if (buf_ == nullptr) return;
  buf_->event = 0;
  buf_->len = cmd_len;
  // The command starts behind the headroom, leaving space in front of it for lower layers.
  buf_->offset = BT_HDR_TX_HEADROOM;
  buf_->layer_specific = 0;
  uint8_t *cmd = buf_->data + buf_->offset;
  qx::ByteWriter head(cmd, HCI_CMD_PREAMBLE_SIZE);
  head.write_le16(opcode);
  head.write_u8(param_len);
  // The writer spans the parameters alone, so param_len must match what the builder writes.
  w_ = qx::ByteWriter(cmd + HCI_CMD_PREAMBLE_SIZE, param_len);
}

// Covers commands abandoned before sending; after release there is nothing left to free.
Command::~Command() {
  if (buf_ != nullptr) GKI_freebuf(buf_);
}

uint8_t Command::send(uint8_t controller_id) {
  // Releasing first keeps the destructor from freeing a queued buffer, and makes a second send
  // return 0.
  BT_HDR *buf = release();
  if (buf == nullptr) return 0;
  btu_hcif_send_cmd(controller_id, buf);
  return 1;
}

BT_HDR *Command::release() {
  BT_HDR *buf = buf_;
  buf_ = nullptr;
  return buf;
}

uint8_t send_no_params(uint16_t opcode, const char *taker, uint32_t line, uint8_t controller_id) {
  Command c(opcode, 0, taker, line);
  // No buffer test is needed, as nothing is written and send handles a missing buffer.
  return c.send(controller_id);
}

uint8_t send_u8(uint16_t opcode, uint8_t value, const char *taker, uint32_t line) {
  Command c(opcode, 1, taker, line);
  if (!c) return 0;
  c.params().write_u8(value);
  return c.send();
}

uint8_t send_le16(uint16_t opcode, uint16_t value, const char *taker, uint32_t line, uint8_t controller_id) {
  Command c(opcode, 2, taker, line);
  if (!c) return 0;
  c.params().write_le16(value);
  return c.send(controller_id);
}

uint8_t send_bd_addr(uint16_t opcode, const uint8_t *bd_addr, const char *taker, uint32_t line) {
  Command c(opcode, BD_ADDR_LEN, taker, line);
  if (!c) return 0;
  // HCI sends addresses lowest byte first: 11:22:33:44:55:66 goes out as 66 55 44 33 22 11.
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  return c.send();
}

uint8_t send_bd_addr_u8(uint16_t opcode, const uint8_t *bd_addr, uint8_t value, const char *taker, uint32_t line) {
  Command c(opcode, BD_ADDR_LEN + 1, taker, line);
  if (!c) return 0;
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  c.params().write_u8(value);
  return c.send();
}

uint8_t send_handle_u8(uint16_t opcode, uint16_t handle, uint8_t value, const char *taker, uint32_t line) {
  Command c(opcode, 3, taker, line);
  if (!c) return 0;
  c.params().write_le16(handle);
  c.params().write_u8(value);
  return c.send();
}

uint8_t send_le16_pair(uint16_t opcode, uint16_t handle, uint16_t value, const char *taker, uint32_t line,
                         uint8_t controller_id) {
  Command c(opcode, 4, taker, line);
  if (!c) return 0;
  // Both values go out low byte first: handle 0x002A becomes 2A 00.
  c.params().write_le16(handle);
  c.params().write_le16(value);
  return c.send(controller_id);
}

}  // namespace hcic
