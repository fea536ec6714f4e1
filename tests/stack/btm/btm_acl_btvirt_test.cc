// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// ACL links between two whole stacks on two emulated controllers of one
// btvirt, each stack in its own process and root directory: this test's
// process is one side (stack_host.h); the other is this binary run again as
// the peer, driven through calls on its stack task (stack_pair.h). A link in
// either direction is read (clock offset, version, feature pages), reported
// up and counted in the busy level on both sides, and reported down after a
// disconnection (btvirt reports no link loss, so a side disconnects). Both
// HCI logs pass the tshark check.
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt_trace.h"
#include "btm_int.h"
#include "btvirt_server.h"
#include "btsnoop_check.h"
#include "l2c_link_kit.h"
#include "stack_host.h"
#include "stack_pair.h"
#include "controller_front.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace qxtest;

// btvirt numbers its controllers in connection order.
constexpr BD_ADDR kFirst = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
constexpr BD_ADDR kSecond = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

// Lines that arrive from any thread, waited for by the test.
class Lines {
 public:
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // Waits for a line starting with `prefix` at or after the mark.
  bool wait_for(const std::string &prefix, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin() + static_cast<long>(mark_), lines_.end(),
                         [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    });
  }
  // The lines since the mark, and a new mark after them.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out(lines_.begin() + static_cast<long>(mark_), lines_.end());
    mark_ = lines_.size();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t mark_ = 0;
};

Lines *g_link_lines = nullptr;

// L2CAP's own Create Connection, as the link manager starts a bonding link.
bool create_link(const BD_ADDR peer) { return qxtest::l2c_create_link(peer); }

// The link events, as lines; a link coming up tells what was read of its
// peer and how many links are counted.
void link_event(const tBTM_LINK_EVENT *p) {
  char line[160];
  switch (p->event) {
    case BTM_BL_CONN_EVT: {
      const tBTM_ACL_LINK *acl = btm_bda_to_acl(p->conn.p_bda, BT_TRANSPORT_BR_EDR);
      snprintf(line, sizeof line, "up %s version %u manufacturer 0x%04x pages %u", addr_text(p->conn.p_bda).c_str(),
               acl ? acl->lmp_version : 0, acl ? acl->manufacturer : 0, acl ? acl->num_read_pages : 0);
      break;
    }
    case BTM_BL_DISCN_EVT:
      snprintf(line, sizeof line, "down %s", addr_text(p->discn.p_bda).c_str());
      break;
    case BTM_BL_UPDATE_EVT:
      snprintf(line, sizeof line, "busy %u 0x%02x links %u", p->update.busy_level, p->update.busy_level_flags,
               BTM_GetNumAclLinks());
      break;
    default:
      snprintf(line, sizeof line, "event %u", p->event);
      break;
  }
  if (g_link_lines != nullptr) g_link_lines->add(line);
}

// One whole stack (stack_host.h) with its link events reported as lines.
// The link events come to this test instead of the device manager, which
// took them when the controller came up.
void take_link_events() {
  BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
  BTM_RegBusyLevelNotif(link_event, nullptr, BTM_BL_UPDATE_MASK);
}

class LinkHost {
 public:
  bool start(const std::string &socket, Lines *link_lines, std::string *error) {
    if (!host_.start(socket, root_.path(), error)) return false;
    g_link_lines = link_lines;
    return run_on_stack(take_link_events);
  }
  void stop() {
    host_.stop();
    g_link_lines = nullptr;
  }
  ~LinkHost() { stop(); }
  std::string local_addr() { return host_.local_addr(); }
  ControllerFront &front() { return host_.front(); }
  std::string btsnoop_path() const { return host_.btsnoop_path(); }

 private:
  TempDir root_;
  StackHost host_;
};

// ---- The peer: this binary run again with its own stack (stack_pair.h) ----

// The peer's link events, kept in its process until fetched.
Lines g_peer_lines;

// -> nothing; the peer's link events are recorded from now on.
QXTEST_STACK_CALL(watch_links) {
  g_link_lines = &g_peer_lines;
  take_link_events();
  return {};
}

// -> the link events since the last fetch, '\n' after each.
QXTEST_STACK_CALL(take_link_lines) {
  std::string text;
  for (const std::string &l : g_peer_lines.take()) text += l + "\n";
  return Bytes(text.begin(), text.end());
}

// addr(6) -> paging started(1)
QXTEST_STACK_CALL(connect) { return Bytes{static_cast<uint8_t>(args.size() == 6 && create_link(args.data()))}; }

// addr(6) -> the device record deleted(1)
QXTEST_STACK_CALL(forget) { return Bytes{static_cast<uint8_t>(args.size() == 6 && BTM_SecDeleteDevice(args.data()))}; }

// addr(6) -> tBTM_RESULT(1)
QXTEST_STACK_CALL(disconnect) {
  return Bytes{args.size() == 6 ? static_cast<uint8_t>(btm_remove_acl(args.data(), BT_TRANSPORT_BR_EDR)) : uint8_t{0xFF}};
}

// The peer's link events as lines here, fetched while waiting.
class PeerLinks {
 public:
  explicit PeerLinks(RemoteStack &peer) : peer_(peer) {}
  bool wait_for(const std::string &prefix, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      pull();
      if (lines_.wait_for(prefix, 0ms)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<std::string> take() {
    pull();
    return lines_.take();
  }

 private:
  void pull() {
    const std::optional<Bytes> got = peer_.call("take_link_lines");
    if (!got) return;
    std::string text(got->begin(), got->end());
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines_.add(text.substr(at, nl - at));
  }
  RemoteStack &peer_;
  Lines lines_;
};

std::vector<std::string> starting_with(const std::vector<std::string> &lines, const std::vector<std::string> &keys) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    for (const std::string &k : keys)
      if (l.rfind(k, 0) == 0) out.push_back(l);
  return out;
}

// The commands this side sent from `from` on, among `wanted`.
std::vector<uint16_t> sent_since(ControllerFront &front, size_t from, const std::vector<uint16_t> &wanted) {
  std::vector<uint16_t> out;
  const auto all = front.host_opcodes();
  for (size_t i = from; i < all.size(); ++i)
    if (std::find(wanted.begin(), wanted.end(), all[i]) != wanted.end()) out.push_back(all[i]);
  return out;
}

// The link-reading commands: Create Connection, Accept Connection Request,
// Read Clock Offset, Read Remote Version, Read Remote Supported Features,
// Read Remote Extended Features, Disconnect.
const std::vector<uint16_t> kLinkCommands = {0x0405, 0x0409, 0x041F, 0x041D, 0x041B, 0x041C, 0x0406};

TEST(AclOverBtvirt, LinksInBothDirectionsAreReadReportedCountedAndDropped) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;

  Lines local_lines;
  LinkHost local;
  ASSERT_TRUE(local.start(btvirt.socket_path(), &local_lines, &error)) << error;
  const std::string me = local.local_addr();
  ASSERT_EQ(me, addr_text(kFirst));

  RemoteStack peer;
  ASSERT_TRUE(peer.spawn(btvirt.socket_path(), StackHost::Options{}, &error)) << error;
  ASSERT_EQ(peer.address_text(), addr_text(kSecond));
  ASSERT_TRUE(peer.call("watch_links"));
  PeerLinks peer_links(peer);
  const std::string other = addr_text(kSecond);

  // The emulated controllers have EDR-less features with page 1, and report
  // HCI and LMP version 5 and the manufacturer 0x05f1.
  const std::string up_other = "up " + other + " version ";
  const std::string up_me = "up " + me + " version ";

  // ---- This side connects ----
  size_t mark = local.front().host_opcodes().size();
  bool started = false;
  ASSERT_TRUE(run_on_stack([&] { started = create_link(kSecond); }));
  ASSERT_TRUE(started);
  ASSERT_TRUE(local_lines.wait_for(up_other, 20s)) << ::testing::PrintToString(local_lines.take());
  ASSERT_TRUE(local_lines.wait_for("busy 1 ", 5s)) << ::testing::PrintToString(local_lines.take());
  ASSERT_TRUE(peer_links.wait_for("busy 1 ", 20s)) << ::testing::PrintToString(peer_links.take());
  // Paged, connected, read (clock offset, version, page 0, page 1), then up.
  EXPECT_EQ(sent_since(local.front(), mark, kLinkCommands),
            (std::vector<uint16_t>{0x0405, 0x041F, 0x041D, 0x041B, 0x041C}));
  EXPECT_EQ(local_lines.take(),
            (std::vector<std::string>{"busy 10 0x14 links 0", "busy 0 0x15 links 0",
                                      up_other + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));
  EXPECT_EQ(starting_with(peer_links.take(), {"up ", "busy ", "down "}),
            (std::vector<std::string>{up_me + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));
  uint16_t links = 0;
  run_on_stack([&] { links = BTM_GetNumAclLinks(); });
  EXPECT_EQ(links, 1u);

  // ---- This side disconnects ----
  tBTM_RESULT result = 0xFF;
  run_on_stack([&] { result = btm_remove_acl(kSecond, BT_TRANSPORT_BR_EDR); });
  EXPECT_EQ(result, BTM_SUCCESS);
  ASSERT_TRUE(local_lines.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(local_lines.take());
  ASSERT_TRUE(peer_links.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(peer_links.take());
  EXPECT_EQ(local_lines.take(), (std::vector<std::string>{"down " + other, "busy 0 0x00 links 0"}));
  EXPECT_EQ(starting_with(peer_links.take(), {"up ", "busy ", "down "}),
            (std::vector<std::string>{"down " + me, "busy 0 0x00 links 0"}));

  // ---- Both forget each other: the next link is read again ----
  bool deleted = false;
  run_on_stack([&] { deleted = BTM_SecDeleteDevice(kSecond); });
  EXPECT_TRUE(deleted);
  EXPECT_EQ(peer.call("forget", addr_bytes(kFirst)), Bytes{1});

  // ---- The peer connects ----
  mark = local.front().host_opcodes().size();
  EXPECT_EQ(peer.call("connect", addr_bytes(kFirst)), Bytes{1});
  ASSERT_TRUE(peer_links.wait_for("busy 1 ", 20s)) << ::testing::PrintToString(peer_links.take());
  ASSERT_TRUE(local_lines.wait_for("busy 1 ", 20s)) << ::testing::PrintToString(local_lines.take());
  // Accepted, then read as an outgoing link is.
  EXPECT_EQ(sent_since(local.front(), mark, kLinkCommands),
            (std::vector<uint16_t>{0x0409, 0x041F, 0x041D, 0x041B, 0x041C}));
  EXPECT_EQ(local_lines.take(),
            (std::vector<std::string>{up_other + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));
  const std::vector<std::string> peer_up = peer_links.take();
  EXPECT_EQ(starting_with(peer_up, {"up ", "busy ", "down "}),
            (std::vector<std::string>{"busy 10 0x14 links 0", "busy 0 0x15 links 0",
                                      up_me + "5 manufacturer 0x05f1 pages 2", "busy 1 0x00 links 1"}));

  // ---- The peer disconnects ----
  EXPECT_EQ(peer.call("disconnect", addr_bytes(kFirst)), Bytes{BTM_SUCCESS});
  ASSERT_TRUE(peer_links.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(peer_links.take());
  ASSERT_TRUE(local_lines.wait_for("busy 0 ", 20s)) << ::testing::PrintToString(local_lines.take());
  EXPECT_EQ(local_lines.take(), (std::vector<std::string>{"down " + other, "busy 0 0x00 links 0"}));
  const std::vector<std::string> peer_down = peer_links.take();
  EXPECT_EQ(starting_with(peer_down, {"up ", "busy ", "down "}),
            (std::vector<std::string>{"down " + me, "busy 0 0x00 links 0"}));

  std::string report;
  EXPECT_TRUE(peer.finish(&report)) << report;
  EXPECT_EQ(tshark_problems(peer.btsnoop_path()), std::vector<std::string>{});
  EXPECT_EQ(local.front().violations(), std::vector<std::string>{});
  local.stop();
  EXPECT_EQ(tshark_problems(local.btsnoop_path()), std::vector<std::string>{});
}

}  // namespace
