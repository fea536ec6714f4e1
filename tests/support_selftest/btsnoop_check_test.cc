// The tshark log check: a clean log passes, a malformed frame or an expert
// warning fails it, a file tshark cannot read fails it, and the field query
// returns one row per matching frame.
#include <gtest/gtest.h>

#include "btsnoop_check.h"
#include "h4_stream.h"
#include "l2cap_frames.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

struct Record {
  bool received;  // controller to host
  Bytes h4;       // type byte first
  uint32_t after_ms = 1;  // since the record before
};

// header: "btsnoop\0" version(4) datalink(4), big-endian; each record:
// original len(4) included len(4) flags(4) drops(4) timestamp(8) data
Bytes btsnoop(const std::vector<Record> &records) {
  Bytes out = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
  auto be32 = [&out](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  uint64_t stamp = 0x00E03AB44A676000ull;
  for (const Record &r : records) {
    stamp += 1000ull * r.after_ms;
    const bool command_or_event = r.h4[0] == h4::kCommand || r.h4[0] == h4::kEvent;
    be32(static_cast<uint32_t>(r.h4.size()));
    be32(static_cast<uint32_t>(r.h4.size()));
    be32((r.received ? 1u : 0u) | (command_or_event ? 2u : 0u));
    be32(0);
    be32(static_cast<uint32_t>(stamp >> 32));
    be32(static_cast<uint32_t>(stamp));
    out.insert(out.end(), r.h4.begin(), r.h4.end());
  }
  return out;
}

// A Reset, its completion, a link up on handle 1, and an L2CAP Information
// Request on it.
std::vector<Record> clean_records() {
  return {
      {false, h4::command(0x0C03)},
      {true, h4::command_complete(0x0C03, {0x00})},
      {true, h4::event(0x03, {0x00, 0x01, 0x00, 0x42, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x01, 0x00})},
      {false, h4::acl(0x0001, 2, h4::l2cap_frame(0x0001, {0x0A, 0x01, 0x02, 0x00, 0x02, 0x00}))},
  };
}

TEST(BtsnoopCheck, ACleanLogPassesAndItsFramesAnswerQueries) {
  TempDir dir;
  const std::string path = dir.write_file("clean.log", btsnoop(clean_records()));
  EXPECT_EQ(tshark_problems(path), std::vector<std::string>{});
  EXPECT_EQ(tshark_frame_count(path), 4);
  // Frames tshark wrongly calls malformed: No Operation's Command Complete
  // (no return parameters), and Echo Request and Response without data.
  std::vector<Record> also_clean = clean_records();
  also_clean.push_back({true, {0x04, 0x0E, 0x03, 0x01, 0x00, 0x00}});
  also_clean.push_back({false, h4::acl(0x0001, 2, h4::l2cap_frame(0x0001, {0x08, 0x02, 0x00, 0x00}))});
  also_clean.push_back({true, h4::acl(0x0001, 2, h4::l2cap_frame(0x0001, {0x09, 0x02, 0x00, 0x00}))});
  EXPECT_EQ(tshark_problems(dir.write_file("false_alarms.log", btsnoop(also_clean))), std::vector<std::string>{});
  std::string error;
  EXPECT_EQ(tshark_fields(path, "btl2cap", {"btl2cap.cid", "btl2cap.cmd_code", "btl2cap.info_type"}, {}, &error),
            (std::vector<std::vector<std::string>>{{"0x0001", "0x0a", "0x0002"}}))
      << error;
  EXPECT_EQ(tshark_fields(path, "", {"frame.number"}).size(), 4u);
  EXPECT_TRUE(tshark_fields(path, "bthci_evt.code == 0x05", {"frame.number"}).empty());
  // A filter tshark rejects is an error, not an empty answer.
  EXPECT_TRUE(tshark_fields(path, "no.such.field == 1", {"frame.number"}, {}, &error).empty());
  EXPECT_FALSE(error.empty());
}

TEST(BtsnoopCheck, MalformedFramesAndUnreadableLogsFail) {
  struct Case {
    const char *name;
    Record bad;
  };
  const Case cases[] = {
      // An event whose length byte promises more than it carries.
      {"truncated event", {true, {0x04, 0x0E, 0x04, 0x01, 0x03}}},
      // A Connection Complete cut short.
      {"short connection complete", {true, h4::event(0x03, {0x00, 0x01})}},
      // A signalling command longer than its frame.
      {"signalling command past its frame", {true, h4::acl(0x0001, 2, h4::l2cap_frame(0x0001, {0x02, 0x01, 0x08, 0x00, 0x01}))}},
      // An Echo Request whose length promises data it does not carry.
      {"echo past its frame", {true, h4::acl(0x0001, 2, h4::l2cap_frame(0x0001, {0x08, 0x01, 0x02, 0x00}))}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records = clean_records();
    records.push_back(c.bad);
    const std::string path = dir.write_file("bad.log", btsnoop(records));
    const std::vector<std::string> problems = tshark_problems(path);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("[Malformed Packet]"), std::string::npos) << problems[0];
  }
  const std::string junk = dir.write("junk.log", "not a capture file at all");
  EXPECT_EQ(tshark_problems(junk), std::vector<std::string>{"tshark cannot read " + junk});
  EXPECT_EQ(tshark_problems(dir.file("missing.log")), std::vector<std::string>{"tshark cannot read " + dir.file("missing.log")});
  EXPECT_EQ(tshark_frame_count(junk), -1);
}

// A frame we sent on a link the peer had just ended raced the end: it is
// not counted. After our own disconnection, long after the end, on a link
// never up, or coming from the controller, it still is.
TEST(BtsnoopCheck, OnlyAFrameThatRacedThePeersEndOfTheLinkIsExcepted) {
  const Bytes info_request = h4::acl(0x0001, 2, h4::l2cap_frame(0x0001, {0x0A, 0x02, 0x02, 0x00, 0x02, 0x00}));
  // status(1) handle(2) reason(1)
  auto link_end = [](uint8_t reason) { return h4::event(0x05, {0x00, 0x01, 0x00, reason}); };
  struct Case {
    const char *name;
    std::vector<Record> after_link_up;
    size_t problems;
  };
  const Case cases[] = {
      {"sent just after the peer ended the link", {{true, link_end(0x13)}, {false, info_request, 2}}, 0},
      {"sent just after an authentication failure ended it", {{true, link_end(0x05)}, {false, info_request, 400}}, 0},
      {"sent after our own disconnection", {{true, link_end(0x16)}, {false, info_request, 2}}, 1},
      {"sent long after the peer ended the link", {{true, link_end(0x13)}, {false, info_request, 2000}}, 1},
      {"received after the link ended", {{true, link_end(0x13)}, {true, info_request, 2}}, 1},
      {"sent on a link never up",
       {{false, h4::acl(0x0002, 2, h4::l2cap_frame(0x0001, {0x0A, 0x02, 0x02, 0x00, 0x02, 0x00}))}}, 1},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records = clean_records();
    records.insert(records.end(), c.after_link_up.begin(), c.after_link_up.end());
    const std::vector<std::string> problems = tshark_problems(dir.write_file("raced.log", btsnoop(records)));
    EXPECT_EQ(problems.size(), c.problems) << (problems.empty() ? "" : problems[0]);
  }
}

// An OBEX channel on an L2CAP PSM in enhanced retransmission mode: our
// CONNECT and its answer, then a PUT of two segments (which tshark does not
// decode as OBEX) and its answer. With the same channel id both ways tshark
// pairs the PUT's answer with the CONNECT; with different ids it pairs the
// CONNECT's answer with nothing; either way it reads the answer as a
// CONNECT response and marks it malformed. Those marks are excepted; a
// CONNECT answer cut short is not.
TEST(BtsnoopCheck, OnlyObexResponsesTsharkMispairsOnAnL2capChannelAreExcepted) {
  using namespace qxtest::l2cap;
  constexpr uint16_t kPsm = 0x1001;
  const Bytes ertm = fcr_option(3, 20, 20, 0, 0, 1010);
  auto sig = [](bool received, const Bytes &cmd) { return Record{received, h4::acl(0x0001, 2, signalling({cmd}))}; };
  const Bytes connect = {0x80, 0x00, 0x07, 0x10, 0x00, 0x1F, 0x83};
  const Bytes connect_ok = {0xA0, 0x00, 0x07, 0x10, 0x00, 0x1F, 0x83};
  const Bytes cut_short = {0xA0, 0x00, 0x05, 0x10, 0x00};
  Bytes put = {0x02, 0x00, 0x28, 0x48, 0x00, 0x25};
  put.resize(0x28, 0x5A);
  const Bytes put_start = sdu_start(static_cast<uint16_t>(put.size()), Bytes(put.begin(), put.begin() + 20));
  const Bytes put_end(put.begin() + 20, put.end());
  const Bytes put_continue = {0x90, 0x00, 0x05, 0x97, 0x01};
  // ours: our channel id (the peer sends to it); theirs: the peer's.
  auto channel = [&](uint16_t ours, uint16_t theirs, const Bytes &connect_answer, bool put_too) {
    auto out = [&](uint16_t ctrl, const Bytes &info) { return Record{false, h4::acl(0x0001, 2, fcr_frame(theirs, ctrl, info))}; };
    auto in = [&](uint16_t ctrl, const Bytes &info) { return Record{true, h4::acl(0x0001, 2, fcr_frame(ours, ctrl, info))}; };
    std::vector<Record> r = clean_records();
    r.push_back(sig(false, connection_request(1, kPsm, ours)));
    r.push_back(sig(true, connection_response(1, theirs, ours, 0)));
    r.push_back(sig(false, configuration_request(2, theirs, 0, ertm)));
    r.push_back(sig(true, configuration_request(3, ours, 0, ertm)));
    r.push_back(sig(false, configuration_response(3, theirs, 0, 0, ertm)));
    r.push_back(sig(true, configuration_response(2, ours, 0, 0, ertm)));
    r.push_back(out(i_control(0, 0, kUnsegmented), connect));
    r.push_back(in(i_control(0, 1, kUnsegmented), connect_answer));
    if (put_too) {
      r.push_back(out(i_control(1, 1, kStart), put_start));
      r.push_back(out(i_control(2, 1, kEnd), put_end));
      r.push_back(in(i_control(1, 3, kUnsegmented), put_continue));
    }
    return r;
  };
  struct Case {
    const char *name;
    uint16_t ours, theirs;
    Bytes connect_answer;
    bool put_too;
    size_t problems;
  };
  const Case cases[] = {
      {"same ids: the PUT's answer paired with the answered CONNECT", 0x0040, 0x0040, connect_ok, true, 0},
      {"same ids: the CONNECT's answer cut short", 0x0040, 0x0040, cut_short, false, 1},
      {"other ids: the CONNECT's answer paired with nothing", 0x0040, 0x0041, connect_ok, true, 0},
      {"other ids: the CONNECT's answer cut short", 0x0040, 0x0041, cut_short, false, 1},
  };
  TempDir dir;
  const std::vector<std::string> decode = {"btl2cap.psm==0x1001,obex"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write_file("obex.log", btsnoop(channel(c.ours, c.theirs, c.connect_answer, c.put_too)));
    ASSERT_FALSE(tshark_fields(path, "obex.opcode == 0x00", {"frame.number"}, decode).empty())
        << "the CONNECT is read as OBEX";
    const std::vector<std::string> problems = tshark_problems(path, decode);
    EXPECT_EQ(problems.size(), c.problems) << (problems.empty() ? "" : problems[0]);
  }
}

// tshark's AVRCP dissector marks the parameters of a start or continue
// fragment "Unexpected data"; that lone mark is excepted, while the same
// mark on a single PDU with bytes past its parameters still fails.
TEST(BtsnoopCheck, OnlyTheLoneMarkOnAvrcpFragmentsIsExcepted) {
  std::vector<Record> records = clean_records();
  // An AVCTP channel: our Connection Request on PSM 0x17 from CID 0x0040,
  // accepted as CID 0x0041.
  records.push_back({false, h4::acl(0x0001, 2, h4::l2cap_frame(0x0001, {0x02, 0x02, 0x04, 0x00, 0x17, 0x00, 0x40, 0x00}))});
  records.push_back({true, h4::acl(0x0001, 2,
                                   h4::l2cap_frame(0x0001, {0x03, 0x02, 0x08, 0x00, 0x41, 0x00, 0x40, 0x00, 0x00,
                                                            0x00, 0x00, 0x00}))});
  auto avrcp = [](uint8_t pkt_type, uint16_t param_len, size_t params) {
    Bytes f = {0x52, 0x11, 0x0E, 0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, pkt_type,
               static_cast<uint8_t>(param_len >> 8), static_cast<uint8_t>(param_len)};
    for (size_t i = 0; i < params; ++i) f.push_back(static_cast<uint8_t>(i));
    return Record{false, h4::acl(0x0001, 2, h4::l2cap_frame(0x0041, f))};
  };
  TempDir dir;
  std::vector<Record> fragments = records;
  fragments.push_back(avrcp(1, 502, 502));
  fragments.push_back(avrcp(2, 502, 502));
  const std::string clean = dir.write_file("fragments.log", btsnoop(fragments));
  EXPECT_EQ(tshark_fields(clean, "btavrcp.packet_type == 1", {"frame.number"}).size(), 1u) << "AVRCP not decoded";
  EXPECT_EQ(tshark_problems(clean), std::vector<std::string>{});
  std::vector<Record> single = records;
  single.push_back(avrcp(0, 1, 3));
  EXPECT_EQ(tshark_problems(dir.write_file("single.log", btsnoop(single))).size(), 1u);
}

}  // namespace
}  // namespace qxtest
