/*
 * Replays the RFCOMM frames tshark lists for a log, keeping credits granted and frames spent under
 * a "dlci/direction" key. Rows on DLCI 0 open an account, and rows on other DLCIs pay into the
 * opposite direction's account and draw on their own.
 */
#include "rfc_credit_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "btsnoop_check.h"

namespace qxtest {

std::map<std::string, int> check_rfc_credits(const std::string &log) {
  const std::vector<std::vector<std::string>> rows =
      tshark_fields(log, "btrfcomm",
                    {"frame.p2p_dir", "btrfcomm.dlci", "btrfcomm.frame_type", "btrfcomm.len", "btrfcomm.credits",
                     "btrfcomm.mcc.cmd", "btrfcomm.error_recovery_mode", "btrfcomm.mcc.dlci"});
  std::map<std::string, int> allowed, used, total;
  for (const auto &r : rows) {
    const std::string &dir = r[0];
    const std::string other = dir == "0" ? "1" : "0";
    const int dlci = std::stoi(r[1], nullptr, 0);
    if (dlci == 0) {
      // A PN from this direction gives the other direction its first
      // credits on the connection it opens.
      if (r[5] == "0x20" && !r[6].empty() && !r[7].empty()) {
        const std::string key = std::to_string(std::stoi(r[7], nullptr, 0)) + "/" + other;
        allowed[key] = std::stoi(r[6], nullptr, 0);
        used[key] = 0;
      }
      continue;
    }
    const std::string key = std::to_string(dlci) + "/" + dir;
    // Credits belong to the receiver of the frame: direction 0 sending 5 on DLCI 4 adds 5 to
    // "4/1".
    if (!r[4].empty()) allowed[std::to_string(dlci) + "/" + other] += std::stoi(r[4], nullptr, 0);
    // A UIH frame with no payload, such as one that carries credits alone, costs nothing.
    if (std::stoi(r[2], nullptr, 0) == 0xEF && !r[3].empty() && std::stoi(r[3], nullptr, 0) > 0) {
      ++used[key];
      ++total[key];
      EXPECT_LE(used[key], allowed[key]) << log << ": DLCI/direction " << key << " sent beyond its credits";
      // Stops at the first overrun, so the totals returned then end with that frame.
      if (used[key] > allowed[key]) break;
    }
  }
  return total;
}

}  // namespace qxtest
