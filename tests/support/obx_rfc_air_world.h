// The RFCOMM air scene with a profile client's OBEX session on one link:
// the stack's requests read back whole from that link, the phone's answers
// sent in RFCOMM frames, and at the end no frame met elsewhere and the
// requests decoded as OBEX in the log.
#pragma once

#include <string>
#include <vector>

#include "obx_answer_poison.h"
#include "obx_packets.h"
#include "rfc_air_world.h"

namespace rfcair {

class ObxRfcAirWorld : public RfcAirWorld {
 protected:
  // The session's link; the log's rules decode OBEX on it.
  void obex_on(uint8_t dlci) {
    obex_dlci_ = dlci;
    log_rules_ = {"btl2cap.cid==" + std::to_string(kPeerCid) + ",btrfcomm",
                  "btrfcomm.dlci==" + std::to_string(dlci) + ",obex"};
    log_among_ = "hci_h4.direction == 0x00";
  }
  void TearDown() override {
    EXPECT_EQ(other_frames_, std::vector<std::string>{}) << "frames met while a link's data was awaited";
    RfcAirWorld::TearDown();
    const auto requests = qxtest::tshark_fields(log_, "hci_h4.direction == 0x00 && obex", {"obex.opcode"}, log_rules_);
    EXPECT_FALSE(requests.empty()) << "the client's requests do not decode as OBEX";
  }
  // The stack's next OBEX request on the link, whole.
  Bytes request() {
    const Bytes got = data_sent(obex_dlci_, [](const Bytes &b) {
      return b.size() >= 3 && b.size() >= static_cast<size_t>(b[1] << 8 | b[2]);
    });
    const auto p = qxtest::obex::packets_of(got);
    EXPECT_EQ(p.size(), 1u) << hex(got);
    return p.empty() ? Bytes{} : p[0];
  }
  // The phone's answer, in frames of 400 bytes.
  void answer(const Bytes &packet) {
    send_in_frames_of(obex_dlci_, packet, 400);
    flush();
  }

  uint8_t obex_dlci_ = 0;
};

}  // namespace rfcair
