// What the HCI command builders share: one command buffer under
// construction, written through a bounds-checked writer sized up front.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "byte_cursor.h"
#include "hcimsgs.h"

namespace hcic {

// A command being built: opcode(2) param_len(1) params. Taking it reserves a
// buffer of exactly the header and `param_len` parameter bytes; `send`
// queues it, and a command never sent gives its buffer back.
class Command {
 public:
  Command(uint16_t opcode, uint8_t param_len, const char *taker, uint32_t line);
  ~Command();
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;

  explicit operator bool() const { return buf_ != nullptr; }
  // The parameter area (valid only when a buffer was had).
  qx::ByteWriter &params() { return w_; }
  // Queues the command for `controller_id`; 1 when queued, 0 when there was
  // no buffer.
  uint8_t send(uint8_t controller_id = LOCAL_BR_EDR_CONTROLLER_ID);
  // Hands the buffer over (for the paging queue); NULL when none.
  BT_HDR *release();

 private:
  BT_HDR *buf_ = nullptr;
  qx::ByteWriter w_{nullptr, 0};
};

// Commands with no parameters, one byte, or a connection handle only.
uint8_t send_no_params(uint16_t opcode, const char *taker, uint32_t line,
                       uint8_t controller_id = LOCAL_BR_EDR_CONTROLLER_ID);
uint8_t send_u8(uint16_t opcode, uint8_t value, const char *taker, uint32_t line);
uint8_t send_le16(uint16_t opcode, uint16_t value, const char *taker, uint32_t line,
                  uint8_t controller_id = LOCAL_BR_EDR_CONTROLLER_ID);
// bd_addr(6), reversed on the wire
uint8_t send_bd_addr(uint16_t opcode, const uint8_t *bd_addr, const char *taker, uint32_t line);
// bd_addr(6) value(1)
uint8_t send_bd_addr_u8(uint16_t opcode, const uint8_t *bd_addr, uint8_t value, const char *taker, uint32_t line);
// handle(2) value(1)
uint8_t send_handle_u8(uint16_t opcode, uint16_t handle, uint8_t value, const char *taker, uint32_t line);
// value(2) value(2), e.g. handle and setting
uint8_t send_le16_pair(uint16_t opcode, uint16_t handle, uint16_t value, const char *taker, uint32_t line,
                         uint8_t controller_id = LOCAL_BR_EDR_CONTROLLER_ID);

}  // namespace hcic

#define HCIC_HERE __func__, __LINE__
