// What an HCI log shows of RFCOMM's credit flow, read through tshark.
//
//   const std::map<std::string, int> sent = check_rfc_credits(whole_log(pair.a()));
#pragma once

#include <map>
#include <string>

namespace qxtest {

// In one log, for each data DLCI and each direction (frame.p2p_dir), within
// each connection on it (from its PN on): at every frame, the data frames
// sent so far never exceed the initial credits of the other side's PN plus
// the credit octets the other side sent so far; a gtest failure names the
// first frame beyond. Returns the data frames seen per "dlci/direction",
// over all connections.
std::map<std::string, int> check_rfc_credits(const std::string &log);

}  // namespace qxtest
