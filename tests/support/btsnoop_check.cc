#include "btsnoop_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace qxtest {
namespace {

// tshark's own false alarms are left out: the AVRCP dissector's "No
// response", and the malformed marks it puts on two well-formed frames, a
// Command Complete of No Operation (which has no return parameters) and an
// L2CAP Echo Request or Response without data alone in its frame. Its HID
// dissector also reads a byte past three HIDP frames that are only their
// header: a GET_PROTOCOL or GET_IDLE request (the answer carries the value,
// the request nothing), and the empty DATC that ends a report of exactly one
// MTU's payload. And its L2CAP dissector copies a whole SDU's length out of
// the start frame of a segmented SDU in the retransmission and streaming
// modes, and marks as malformed every start frame that, as it should,
// carries less than that.
// Its AVRCP dissector does not put fragmented vendor-dependent PDUs
// together: the parameters of every start and continue fragment are marked
// "Unexpected data", excepted where that is the frame's one mark.
// Its HFP dissector marks three well-formed commands or answers of a
// hands-free unit and its phone, each excepted only where that mark is the
// frame's one expert entry: a dial command ("ATD123;", "ATD>5;"), which it
// calls "Non mandatory type or command in this role" though the unit must
// send it; "AT+BTRH=" and "+BTRH:" with the values 1 and 2, marked "Only 0-2
// is valid"; and "AT+CHLD=" with a call's index after the 1 or the 2
// ("AT+CHLD=12"), marked "Invalid value for HFP".
#define QX_ONLY_HFP_MARK(cond, msg) \
  " && !(bthfp && !_ws.malformed && " cond " && _ws.expert.message == \"" msg "\" && !(_ws.expert.message ~= \"" msg "\"))"
constexpr const char *kProblemFilter =
    "(_ws.malformed || _ws.expert.severity >= warning) && !(_ws.expert.message == \"No response\")"
    " && !(bthci_evt.code == 0x0e && bthci_evt.param_length == 3 && bthci_evt.opcode == 0x0000)"
    " && !(btl2cap.length == 4 && btl2cap.cmd_length == 0 && (btl2cap.cmd_code == 0x08 || btl2cap.cmd_code == 0x09))"
    " && !(btl2cap.length == 1 && (bthid.transaction_type == 0x6 || bthid.transaction_type == 0x8 ||"
    " bthid.transaction_type == 0xb))"
    " && !(btl2cap.control_sar == 1 && btl2cap.sdulength > btl2cap.length - 6)"
    " && !(btavrcp.packet_type in {1, 2} && !_ws.malformed && _ws.expert.message == \"Unexpected data\" &&"
    " !(_ws.expert.message ~= \"Unexpected data\"))"
    QX_ONLY_HFP_MARK("bthfp.at_cmd == \"D\"", "Non mandatory type or command in this role")
    QX_ONLY_HFP_MARK("bthfp.at_cmd == \"+BTRH\" && bthfp.btrh <= 2", "Only 0-2 is valid")
    QX_ONLY_HFP_MARK("bthfp.at_cmd == \"+CHLD\" && bthfp.chld.mode_value in {1, 2}", "Invalid value for HFP")
    // An OBEX response whose body is a later piece of an XML object that
    // spans packets: tshark reads each piece as a whole document.
    " && !(obex.resp_code && xml && _ws.expert.message == \"Closing an unopened tag\" &&"
    " !(_ws.expert.message ~= \"Closing an unopened tag\"))";
#undef QX_ONLY_HFP_MARK

// Single-quoted for sh: a ' inside becomes '\''.
std::string quoted(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `cmd`; its standard output, and whether it exited 0.
bool run(const std::string &cmd, std::string *out) {
  out->clear();
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string tshark(const std::string &path) { return "tshark -n -r " + quoted(path); }

// A frame the host handed to the transport just before the controller
// reported its link gone (the peer ended it, and the frame was on its way)
// is written to the log after that Disconnection Complete, and tshark marks
// it as outside any connection-handle session. Such a frame is excepted
// when it is the frame's only mark, it went out at most this long after
// the link's end, and the link was not ended by this host (reason 0x16):
// a frame sent after our own disconnection, or long after the link went,
// still fails.
constexpr const char *kOutOfSession = "Frame is out of any \"connection handle\" session";
constexpr double kRaceSeconds = 0.5;
constexpr long kLocalHostTerminated = 0x16;

// " && !(frame.number in {...})" for the frames that raced their link's
// end, or "" when there are none.
std::string raced_frames_excepted(const std::string &path, const std::vector<std::string> &decode_as) {
  const auto marked = tshark_fields(path,
                                    std::string("(") + kProblemFilter +
                                        ") && !_ws.malformed && hci_h4.direction == 0x00 && hci_h4.type == 0x02",
                                    {"frame.number", "frame.time_relative", "bthci_acl.chandle", "_ws.expert.message"},
                                    decode_as);
  std::vector<std::vector<std::string>> candidates;
  for (const auto &row : marked)
    if (row[3] == kOutOfSession) candidates.push_back(row);
  if (candidates.empty()) return "";
  // status 0: frame, time, handle, reason
  const auto ends = tshark_fields(path, "bthci_evt.code == 0x05 && bthci_evt.status == 0x00",
                                  {"frame.number", "frame.time_relative", "bthci_evt.connection_handle",
                                   "bthci_evt.reason"});
  std::string numbers;
  for (const auto &c : candidates) {
    const long frame = strtol(c[0].c_str(), nullptr, 10);
    const long handle = strtol(c[2].c_str(), nullptr, 0);
    const std::vector<std::string> *last_end = nullptr;
    for (const auto &e : ends)
      if (strtol(e[0].c_str(), nullptr, 10) < frame && strtol(e[2].c_str(), nullptr, 0) == handle) last_end = &e;
    if (last_end == nullptr || strtol((*last_end)[3].c_str(), nullptr, 0) == kLocalHostTerminated) continue;
    if (strtod(c[1].c_str(), nullptr) - strtod((*last_end)[1].c_str(), nullptr) > kRaceSeconds) continue;
    numbers += (numbers.empty() ? "" : ", ") + c[0];
  }
  return numbers.empty() ? "" : " && !(frame.number in {" + numbers + "})";
}

// tshark's OBEX dissector pairs a response with a request on an L2CAP
// channel wrongly in two ways, and then reads the response's first header
// as a CONNECT response's version, flags and packet length and marks it
// malformed: (a) when both sides use the same channel id, a request of
// several segments in the retransmission modes is not decoded as OBEX, and
// the response to it is paired with the CONNECT before; (b) when they use
// different ids, the answer to the CONNECT is not paired with it at all.
// Either is excepted only where the malformed mark is the frame's one
// expert entry, on an L2CAP channel (not RFCOMM), in an unsegmented I-frame
// whose OBEX length is the frame's (so the bytes are whole): for (a) the
// CONNECT it is paired with was answered by an earlier response; for (b)
// it is the first response after a CONNECT and at least as long as a
// CONNECT response's fixed part. Any other mark, or a CONNECT answer cut
// short, still fails.
constexpr const char *kMalformedMark = "Malformed Packet (Exception occurred)";

std::string mispaired_obex_responses_excepted(const std::string &path, const std::vector<std::string> &decode_as) {
  // OBEX on a PSM is decoded only by a rule of the caller's; without one
  // there is nothing to look for (and no extra pass over the log).
  bool obex_on_psm = false;
  for (const std::string &d : decode_as)
    obex_on_psm = obex_on_psm || (d.rfind("btl2cap.psm", 0) == 0 && d.find(",obex") != std::string::npos);
  if (!obex_on_psm) return "";
  const auto marked = tshark_fields(
      path, std::string("(") + kProblemFilter + ") && _ws.malformed && obex.resp_code && btl2cap && !btrfcomm",
      {"frame.number", "obex.request_in_frame", "_ws.expert.message", "obex.pkt_len", "btl2cap.length",
       "btl2cap.control_sar"},
      decode_as);
  if (marked.empty()) return "";
  const auto connects = tshark_fields(path, "obex.opcode == 0x00 && !obex.resp_code", {"frame.number"}, decode_as);
  const auto responses =
      tshark_fields(path, "obex.resp_code && btl2cap && !btrfcomm", {"frame.number", "obex.request_in_frame"}, decode_as);
  auto num = [](const std::string &v) { return strtol(v.c_str(), nullptr, 0); };
  std::string numbers;
  for (const auto &m : marked) {
    const long frame = num(m[0]);
    const long obex_len = num(m[3]);
    // control(2) OBEX packet FCS(2)
    if (m[2] != kMalformedMark || m[5].empty() || num(m[5]) != 0 || obex_len + 4 != num(m[4])) continue;
    bool excepted = false;
    if (!m[1].empty()) {
      bool to_connect = false, answered_before = false;
      for (const auto &c : connects) to_connect = to_connect || c[0] == m[1];
      for (const auto &r : responses) answered_before = answered_before || (r[1] == m[1] && num(r[0]) < frame);
      excepted = to_connect && answered_before;
    } else if (obex_len >= 7) {
      long connect = -1;
      for (const auto &c : connects)
        if (num(c[0]) < frame) connect = num(c[0]);
      bool between = false;
      for (const auto &r : responses) between = between || (num(r[0]) > connect && num(r[0]) < frame);
      excepted = connect > 0 && !between;
    }
    if (excepted) numbers += (numbers.empty() ? "" : ", ") + m[0];
  }
  return numbers.empty() ? "" : " && !(frame.number in {" + numbers + "})";
}

}  // namespace

std::vector<std::string> tshark_problems(const std::string &btsnoop_path, const std::vector<std::string> &decode_as,
                                         const std::string &among) {
  std::string out;
  std::string rules;
  for (const std::string &d : decode_as) rules += " -d " + quoted(d);
  // Read once without a filter first: a log tshark cannot read fails here
  // rather than passing as "nothing found".
  if (!run(tshark(btsnoop_path) + " -c 1 >/dev/null 2>&1", &out))
    return {"tshark cannot read " + btsnoop_path};
  // (stderr carries only tshark's own notes, such as running as root)
  std::string filter = std::string("(") + kProblemFilter + ")" + raced_frames_excepted(btsnoop_path, decode_as) +
                       mispaired_obex_responses_excepted(btsnoop_path, decode_as);
  if (!among.empty()) filter = "(" + among + ") && " + filter;
  // On a failure tshark's own words go into the report, so a failure that
  // does not come back when run again still says what it was.
  const std::string notes = btsnoop_path + ".tshark-notes";
  const bool ok = run(tshark(btsnoop_path) + rules + " -Y " + quoted(filter) + " 2>" + quoted(notes), &out);
  std::string said;
  if (!ok) {
    if (FILE *f = fopen(notes.c_str(), "r")) {
      char buf[512];
      size_t n;
      while (said.size() < 2000 && (n = fread(buf, 1, sizeof buf, f)) > 0) said.append(buf, n);
      fclose(f);
    }
  }
  remove(notes.c_str());
  if (!ok) return {"tshark failed on " + btsnoop_path + ": " + said};
  return lines_of(out);
}

std::vector<std::vector<std::string>> tshark_fields(const std::string &btsnoop_path, const std::string &display_filter,
                                                    const std::vector<std::string> &fields,
                                                    const std::vector<std::string> &decode_as, std::string *error) {
  std::string cmd = tshark(btsnoop_path) + " -T fields -E separator=/t -E aggregator=,";
  for (const std::string &d : decode_as) cmd += " -d " + quoted(d);
  if (!display_filter.empty()) cmd += " -Y " + quoted(display_filter);
  for (const std::string &f : fields) cmd += " -e " + quoted(f);
  std::string out;
  if (!run(cmd + " 2>/dev/null", &out)) {
    if (error != nullptr) *error = "tshark failed: " + cmd;
    return {};
  }
  std::vector<std::vector<std::string>> rows;
  for (const std::string &line : lines_of(out)) {
    std::vector<std::string> row;
    size_t at = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      const size_t tab = line.find('\t', at);
      row.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      at = tab == std::string::npos ? line.size() : tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int tshark_frame_count(const std::string &btsnoop_path) {
  std::string out;
  if (!run(tshark(btsnoop_path) + " -T fields -e frame.number 2>/dev/null", &out)) return -1;
  return static_cast<int>(lines_of(out).size());
}

}  // namespace qxtest
