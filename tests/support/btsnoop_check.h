// tshark over a btsnoop log (datalink 1002, H4): the frame check every log a
// test writes must pass, and questions about its frames.
//
//   EXPECT_EQ(tshark_problems(path), std::vector<std::string>{});   // malformed or expert warnings
//   auto rows = tshark_fields(path, "btl2cap.cmd_code == 0x03", {"btl2cap.cmd_ident", "btl2cap.result"});
//   // rows[i][j]: field j of the i-th matching frame, as tshark prints it
//   // ("" when absent; repeated fields comma-joined)
#pragma once

#include <string>
#include <vector>

namespace qxtest {

// The frames tshark finds malformed or marks with an expert warning or
// worse, one summary line each; a log tshark cannot read gives one line
// saying so. tshark's false alarms are excepted: the AVRCP dissector's "No
// response" and its lone mark on the parameters of a start or continue
// fragment of a vendor-dependent PDU, and the malformed marks on a Command
// Complete of No Operation and on an L2CAP Echo Request or Response without
// data, and on the HIDP
// frames that are only a header: GET_PROTOCOL, GET_IDLE and an empty DATC;
// and the HFP dissector's lone mark on a dial command, on a response-and-
// hold value of 1 or 2 and on a call-hold command with a call's index.
// So is tshark's "out of any connection handle session" mark on an ACL frame
// the host sent within half a second after the peer (or the controller)
// ended its link: the frame was on its way when the link went. After this
// host's own disconnection, or later, it still counts.
// So is the malformed mark tshark's OBEX dissector puts on an OBEX
// response on an L2CAP channel that it pairs with the wrong request (or
// with none) and reads as a CONNECT response, where that mark is the
// frame's one and the response is whole (see btsnoop_check.cc).
// So is the XML dissector's lone "Closing an unopened tag" on an OBEX
// response whose body is a later piece of an XML object (a listing over
// several packets, each read by tshark as a document of its own).
// `decode_as` adds tshark "-d" rules, for protocols on dynamic PSMs (e.g.
// "btl2cap.psm==0x1001,btmcap"). `among`, when given, is a display filter
// that limits the check to the frames it matches (e.g. those the stack
// sent, "hci_h4.direction == 0x00", in a log that also holds a peer's
// deliberately malformed frames).
std::vector<std::string> tshark_problems(const std::string &btsnoop_path,
                                         const std::vector<std::string> &decode_as = {},
                                         const std::string &among = "");

// For every frame matching `display_filter` (all frames when empty), the
// values of `fields` in order. `decode_as` adds tshark "-d" rules (e.g.
// "btrfcomm.dlci==2,bthfp"). A log tshark cannot read gives no rows and sets
// `*error` when given.
std::vector<std::vector<std::string>> tshark_fields(const std::string &btsnoop_path, const std::string &display_filter,
                                                    const std::vector<std::string> &fields,
                                                    const std::vector<std::string> &decode_as = {},
                                                    std::string *error = nullptr);

// The number of frames in the log (-1 when tshark cannot read it).
int tshark_frame_count(const std::string &btsnoop_path);

}  // namespace qxtest
