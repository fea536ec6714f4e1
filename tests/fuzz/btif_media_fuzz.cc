// The media task's receive path: each input is a codec choice byte (even
// SBC, odd AAC) and then a run of media payloads (fuzz_media.h), queued as
// the stack task queues them and decoded by the running media task; the
// stream then stops, which empties the queue.
//
// What is checked: the queue never reports more than 54 packets; the copy
// of each payload reads nothing past it (AddressSanitizer), and neither do
// the decoders on the media task.
#include <cstdint>
#include <cstring>

#include "btif_media.h"
#include "btif_trace.h"
#include "fuzz_input.h"
#include "fuzz_media.h"
#include "gki.h"

namespace {

using qxfuzz::fuzz_check;

// SBC 44.1 kHz joint stereo; MPEG-2 AAC LC 48 kHz stereo.
const uint8_t kSbc[A2DP_CODEC_INFO_SIZE] = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
const uint8_t kAac[A2DP_CODEC_INFO_SIZE] = {0x08, 0x00, 0x02, 0x80, 0x00, 0x84, 0x03, 0xE8, 0x00};

bool start_once() {
  btif_trace_level = 0;
  GKI_init();
  return btif_a2dp_start_media_task() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = start_once();
  fuzz_check(started, "the media task did not start");
  if (size == 0) return 0;
  btif_a2dp_set_peer_sep(0);
  btif_reset_decoder((data[0] & 1) != 0 ? kAac : kSbc);
  // The reset lifts receive flush on the media task; queue once it has.
  btif_a2dp_set_rx_flush(false);
  qxfuzz::for_each_media_payload(data + 1, size - 1, [](BT_HDR *p_buf, const uint8_t *) {
    fuzz_check(btif_media_sink_enque_buf(p_buf) <= MAX_A2DP_SNK_DELAYED_PACKETS, "more than 54 packets queued");
  });
  btif_a2dp_on_stopped(nullptr);
  return 0;
}
