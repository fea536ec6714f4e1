// Payloads, SDU buffers and the table of broken SAR sequences that the direct tests of
// the retransmission and streaming receive path and the scenes against the
// scripted peer share.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "gki.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_frames.h"

namespace l2cfcr {

using qxtest::Bytes;

// Counting bytes from `seed`.
inline Bytes payload(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}
// sdu_len(2) data: the information of a start frame.
inline Bytes with_sdu_len(uint16_t sdu_len, const Bytes &data) { return qxtest::l2cap::sdu_start(sdu_len, data); }

// An SDU of `len` counting bytes from `seed` in a buffer with the room in
// front that L2CAP needs and room behind (stack task); null when no buffer
// is free.
inline BT_HDR *sdu_buffer(size_t len, uint8_t seed = 0) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + len + 4)));
  if (p == nullptr) return nullptr;
  p->offset = L2CAP_MIN_OFFSET;
  p->len = static_cast<uint16_t>(len);
  p->event = 0;
  p->layer_specific = 0;
  const Bytes data = payload(len, seed);
  memcpy(reinterpret_cast<uint8_t *>(p + 1) + p->offset, data.data(), len);
  return p;
}

// Each row breaks the SAR sequence after the frames that lead up to it.
struct SarRow {
  const char *name;
  std::vector<std::pair<uint8_t, Bytes>> frames;  // SAR, info; TxSeq counts from 0
};

// `too_long`: an SDU length above the channel's receive limit.
inline std::vector<SarRow> sar_rows(uint16_t too_long) {
  const Bytes part(100, 0x5A);
  return {
      {"a start while reassembling",
       {{L2CAP_FCR_START_SDU, with_sdu_len(300, part)}, {L2CAP_FCR_START_SDU, with_sdu_len(300, part)}}},
      {"an unsegmented frame while reassembling",
       {{L2CAP_FCR_START_SDU, with_sdu_len(300, part)}, {L2CAP_FCR_UNSEG_SDU, part}}},
      {"a continuation without a start", {{L2CAP_FCR_CONT_SDU, part}}},
      {"an end without a start", {{L2CAP_FCR_END_SDU, part}}},
      {"a start too short for its SDU length", {{L2CAP_FCR_START_SDU, Bytes{0x01}}}},
      {"an SDU length above the receive limit", {{L2CAP_FCR_START_SDU, with_sdu_len(too_long, part)}}},
      {"an end that falls short",
       {{L2CAP_FCR_START_SDU, with_sdu_len(300, part)}, {L2CAP_FCR_END_SDU, part}}},
      {"an end that overshoots",
       {{L2CAP_FCR_START_SDU, with_sdu_len(150, part)}, {L2CAP_FCR_END_SDU, part}}},
      {"a continuation that overshoots",
       {{L2CAP_FCR_START_SDU, with_sdu_len(150, part)}, {L2CAP_FCR_CONT_SDU, part}}},
  };
}

}  // namespace l2cfcr
