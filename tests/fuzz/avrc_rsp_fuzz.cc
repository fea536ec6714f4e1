// AVRCP responses from the phone, parsed as the controller HAL parses them:
// vendor-dependent, pass-through and browsing messages into caller buffers
// of any size.
//
//   kind(1) buffer length(2, big-endian) code(1) message
//   kind % 3: 0 a vendor-dependent PDU with response code `code`; 1 a
//   pass-through whose first message byte is the operation id and the rest
//   (at most 255 bytes) its data; 2 a browsing PDU.
//
// The message and the caller buffer each lie in a block of exactly their
// size, so AddressSanitizer stops any read or write outside them. The record
// must keep its promises: every count within its array, every entry stored
// inside the caller buffer, every text there and taken from the message. A
// vendor-dependent record parsed whole is then built back into an answer,
// which must fit its buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
  if (size < 4 || size > 0xFFFF + 4) return -1;
  const uint8_t kind = data[0] % 3;
  const uint16_t buf_len = static_cast<uint16_t>((data[1] << 8) | data[2]);
  const uint8_t code = data[3];
  Bytes bytes(data + 4, data + size);
  if (kind == 1 && bytes.size() > 256) bytes.resize(256);

  tAVRC_MSG_REC msg{};
  Exact message(kind == 1 && !bytes.empty() ? Bytes(bytes.begin() + 1, bytes.end()) : bytes);
  switch (kind) {
    case 0:
      msg = vendor_msg(code, message);
      break;
    case 1:
      msg = pass_msg(code, bytes.empty() ? 0 : bytes[0] & 0x7F, message);
      break;
    default:
      msg = browse_msg(message);
      break;
  }
  Exact buf = caller_buf(buf_len);
  tAVRC_RSP_REC rec{};
  const tAVRC_STS status = AVRC_ParsResponse(&msg, &rec, buf.data(), buf_len);
  fuzz_check(rec.rsp.status == status, "the record's status differs from the one returned");
  fuzz_check(rec.rsp.opcode == msg.hdr.opcode, "the record's opcode is not the message's");
  const std::string problem = RecordCheck(buf.data(), buf.size(), message.data(), message.size()).response(rec);
  fuzz_check(problem.empty(), problem.c_str());

  // What the phone sent, answered back: the target's builder takes any
  // record the parser gives, within its buffer.
  if (status == AVRC_STS_NO_ERROR && kind == 0) {
    tAVRC_RSP_REC answer = rec;
    BT_HDR *p_pkt = nullptr;
    if (AVRC_BldResponse(0, &answer, &p_pkt) == AVRC_STS_NO_ERROR) {
      fuzz_check(p_pkt != nullptr && p_pkt->offset + p_pkt->len + sizeof(BT_HDR) <= GKI_get_buf_size(p_pkt),
                 "an answer longer than its buffer");
      GKI_freebuf(p_pkt);
    } else {
      fuzz_check(p_pkt == nullptr, "a failed answer's buffer kept");
    }
  }
  return 0;
}
