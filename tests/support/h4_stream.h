// H4 framing for the test rig: a stream parser that survives partial reads,
// builders for the packets a controller sends, and a hex formatter for
// failure messages. Packets are kept with their H4 type byte in front.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace qxtest {

using Bytes = std::vector<uint8_t>;

// BD_ADDR most significant byte first (as written 00:AA:01:00:00:42); the
// wire carries it least significant byte first.
using BdAddr = std::array<uint8_t, 6>;

namespace h4 {

constexpr uint8_t kCommand = 1;
constexpr uint8_t kAcl = 2;
constexpr uint8_t kSco = 3;
constexpr uint8_t kEvent = 4;

constexpr uint8_t kEventCommandComplete = 0x0E;
constexpr uint8_t kEventCommandStatus = 0x0F;
constexpr uint8_t kEventHardwareError = 0x10;

constexpr uint8_t kStatusUnknownCommand = 0x01;
constexpr uint8_t kStatusInvalidParameters = 0x12;

// True for opcodes of the vendor-specific group (top six bits all set).
constexpr bool is_vendor_opcode(uint16_t opcode) { return (opcode & 0xFC00) == 0xFC00; }

// Views over one whole H4 packet (type byte first). Each returns nothing when
// the packet is too short or of another kind.
std::optional<uint16_t> command_opcode(const Bytes &packet);
// The parameters of a command, after its 3-byte header.
Bytes command_params(const Bytes &packet);
std::optional<uint8_t> event_code(const Bytes &packet);
// The parameters of an event, after its 2-byte header.
Bytes event_params(const Bytes &packet);
// Opcode a Command Complete or Command Status answers.
std::optional<uint16_t> answered_opcode(const Bytes &packet);
// Status of a Command Complete (first return parameter) or Command Status.
std::optional<uint8_t> answer_status(const Bytes &packet);
// Handle (12 bits) of an ACL packet.
std::optional<uint16_t> acl_handle(const Bytes &packet);

// Builders. `num` is Num_HCI_Command_Packets.
// type(1) opcode(2) len(1) params
Bytes command(uint16_t opcode, const Bytes &params = {});
// type(1) code(1) len(1) params
Bytes event(uint8_t code, const Bytes &params);
// event 0x0E: num(1) opcode(2) return parameters (status first)
Bytes command_complete(uint16_t opcode, const Bytes &return_params, uint8_t num = 1);
// event 0x0F: status(1) num(1) opcode(2)
Bytes command_status(uint16_t opcode, uint8_t status, uint8_t num = 1);
// Command Complete of Read BD_ADDR: status(1) bd_addr(6)
Bytes read_bd_addr_complete(const BdAddr &address);
// Command Complete of Read Local Name: status(1) name(248), NUL-padded (a
// name of 248 bytes or more fills the field without a NUL)
Bytes read_local_name_complete(std::string_view name);
// event 0x10: hardware code(1)
Bytes hardware_error(uint8_t code);
// type(1) handle|pb|bc (2) len(2) payload; `length_field` overrides the
// header's length to make malformed packets.
Bytes acl(uint16_t handle, uint8_t pb_flag, const Bytes &payload,
          std::optional<uint16_t> length_field = std::nullopt);
// L2CAP basic frame: len(2) cid(2) payload, the length overridable.
Bytes l2cap_frame(uint16_t cid, const Bytes &payload, std::optional<uint16_t> length_field = std::nullopt);
// `count` bytes that start no packet.
Bytes junk(size_t count, uint8_t fill = 0x00);

}  // namespace h4

// "01 03 0c 00" style text.
std::string hex(const Bytes &bytes);
std::string hex(const uint8_t *data, size_t len);
// Parses "01 03 0C 00" (spaces optional) into bytes; stops at the first
// character that is neither a hex digit nor a blank.
Bytes from_hex(const std::string &text);

// One unit cut from a byte stream: a whole packet, or a run of bytes that
// began no packet.
struct H4Item {
  bool junk = false;
  Bytes bytes;
};

// Cuts an H4 byte stream into packets. Bytes may arrive in any split; a
// packet is emitted once its header and its payload are complete.
class H4Parser {
 public:
  // Appends the items completed by these bytes to `out`. Junk bytes are
  // grouped up to the next type byte or the end of the call.
  void feed(const uint8_t *data, size_t len, std::vector<H4Item> &out);
  // True when no packet is half received.
  bool idle() const { return partial_.empty(); }
  size_t partial_size() const { return partial_.size(); }
  void reset() { partial_.clear(); }

 private:
  // Whole packet length for the bytes of `partial_` so far, or 0 while the
  // header is still incomplete.
  size_t wanted_length() const;
  Bytes partial_;
};

}  // namespace qxtest
