// AVRCP commands from the phone, parsed as the target HAL parses them:
// vendor-dependent PDUs of any command type and pass-throughs, with a
// caller buffer for SetPlayerApplicationSettingValue pairs of any size.
//
//   kind(1) buffer length(1) ctype(1) message
//   kind % 2: 0 a vendor-dependent PDU; 1 a pass-through whose first message
//   byte is the operation id and the rest (at most 255 bytes) its data.
//
// The message and the caller buffer each lie in a block of exactly their
// size, so AddressSanitizer stops any read or write outside them; every
// count must be within its array and every stored pair inside the buffer.
#include <cstdint>
#include <string>

#include "avrc_api.h"
#include "avrc_msgs.h"
#include "avrc_record_check.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

using qxfuzz::fuzz_check;
using namespace qxtest::avrc;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  AVRC_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 || size > 0xFFFF + 3) return -1;
  const bool pass = data[0] % 2 == 1;
  const uint8_t buf_len = data[1];
  const uint8_t ctype = data[2] & 0x0F;
  Bytes bytes(data + 3, data + size);
  if (pass && bytes.size() > 256) bytes.resize(256);

  Exact message(pass && !bytes.empty() ? Bytes(bytes.begin() + 1, bytes.end()) : bytes);
  const tAVRC_MSG_REC msg = pass ? pass_msg(ctype, bytes.empty() ? 0 : bytes[0] & 0x7F, message)
                                 : vendor_msg(ctype, message);
  Exact buf = caller_buf(buf_len);
  tAVRC_CMD_REC rec{};
  const tAVRC_STS status = AVRC_ParsCommand(&msg, &rec, buf_len != 0 ? buf.data() : nullptr, buf_len);
  fuzz_check(rec.cmd.status == status, "the record's status differs from the one returned");
  fuzz_check(rec.cmd.opcode == msg.hdr.opcode, "the record's opcode is not the message's");
  const std::string problem = RecordCheck(buf.data(), buf.size()).command(rec);
  fuzz_check(problem.empty(), problem.c_str());
  return 0;
}
