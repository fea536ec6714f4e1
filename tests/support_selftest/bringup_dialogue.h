// The stack side of the chip bring-up, played by the rig's own tests over an
// H4Client: each command waits for its answer, and the host UART follows the
// chip's speed as the stack's vendor library does.
#pragma once

#include <chrono>
#include <vector>

#include "h4_client.h"
#include "h4_stream.h"
#include "hcd_file.h"

namespace qxtest {

constexpr std::chrono::milliseconds kAnswerWait{5000};

inline Bytes update_baudrate_3m() { return from_hex("01 18 fc 06 00 00 c0 c6 2d 00"); }

// Commands of a bring-up with a patch: Reset, Update Baudrate, Read Local
// Name, Download Minidriver, the records, Reset, Update Baudrate, Read BD_ADDR.
inline std::vector<Bytes> bringup_commands(const std::vector<HcdRecord> &patch) {
  std::vector<Bytes> out = {from_hex("01 03 0c 00"), update_baudrate_3m(), from_hex("01 14 0c 00"),
                            from_hex("01 2e fc 00")};
  for (const auto &r : patch) out.push_back(hcd_record_packet(r));
  out.push_back(from_hex("01 03 0c 00"));
  out.push_back(update_baudrate_3m());
  out.push_back(from_hex("01 09 10 00"));
  return out;
}

struct HostSpeeds {
  // When false the host skips the speed change at this command's answer.
  bool follow_update_baudrate = true;
  bool follow_launch_ram = true;
};

// Sends the commands in order; returns the answers (an empty packet where
// none came).
inline std::vector<Bytes> play_bringup(H4Client &host, const std::vector<Bytes> &commands,
                                       HostSpeeds speeds = HostSpeeds()) {
  std::vector<Bytes> answers;
  for (const auto &cmd : commands) {
    uint16_t opcode = *h4::command_opcode(cmd);
    host.send(cmd);
    auto answer = host.wait_packet([&](const Bytes &p) { return h4::answered_opcode(p) == opcode; }, kAnswerWait);
    answers.push_back(answer ? *answer : Bytes{});
    if (!answer) break;
    if (opcode == 0xFC18 && speeds.follow_update_baudrate) host.set_speed(3000000);
    if (opcode == 0xFC4E && speeds.follow_launch_ram) host.set_speed(115200);
  }
  return answers;
}

}  // namespace qxtest
