// ctest: RESOURCE_LOCK=btvirt TIMEOUT=120
// Discovery on the emulated controllers: three peers (one with EIR, one
// page-scan only) are set up by a small H4 client each; the stack finds the
// discoverable ones once each with their RSSI and EIR services, reads their
// names, and a peer that is not connectable fails the page with 0x04.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btvirt_peer.h"
#include "btvirt_server.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

std::mutex g_mu;
std::vector<std::string> g_found;
std::vector<std::string> g_names;
bool g_done = false;
uint8_t g_done_count = 0;

void on_result(tBTM_INQ_RESULTS *r, uint8_t *p_eir) {
  std::lock_guard<std::mutex> lock(g_mu);
  char line[96];
  snprintf(line, sizeof(line), "%02x rssi %d eir %d a2dp-sink %d", r->remote_bd_addr[3], r->rssi, p_eir != nullptr,
           BTM_HasEirService(r->eir_uuid, 0x110B) ? 1 : 0);
  g_found.push_back(line);
}
void on_done(void *p) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_done = true;
  g_done_count = static_cast<const tBTM_INQUIRY_CMPL *>(p)->num_resp;
}
void on_name(void *p) {
  const auto *n = static_cast<const tBTM_REMOTE_DEV_NAME *>(p);
  std::lock_guard<std::mutex> lock(g_mu);
  g_names.push_back(std::to_string(n->status) + " " + reinterpret_cast<const char *>(n->remote_bd_name));
}

Bytes name_param(const std::string &name) {
  Bytes b(248, 0);
  memcpy(b.data(), name.data(), name.size());
  return b;
}

// For a failure's message: the commands the stack sent, in order.
std::string opcode_list(const std::vector<uint16_t> &ops) {
  std::string out;
  char hex[8];
  for (uint16_t op : ops) {
    snprintf(hex, sizeof(hex), " %04x", op);
    out += hex;
  }
  return out;
}

class BtvirtInquiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    link_ = std::make_unique<BtvirtLink>(server_.socket_path());
    link_->allow_unknown(0x0000);
    link_->allow_unknown(0x0C43);  // Write Inquiry Scan Type
    ASSERT_TRUE(rig_.attach(*link_, &error)) << error;
    rig_.run([] { btm_init(); });
    ASSERT_TRUE(wait_until([] { return BTM_IsDeviceUp() == 1; })) << "bring-up";
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_found.clear();
      g_names.clear();
      g_done = false;
    }
  }
  void TearDown() override { rig_.detach(); }
  bool wait_until(const std::function<bool()> &pred) { return rig_.wait_until(pred); }
  BtvirtServer server_;
  std::unique_ptr<BtvirtLink> link_;
  StackRig rig_;
};

TEST_F(BtvirtInquiryTest, FindsEachDiscoverablePeerOnceAndReadsItsName) {
  // Peers 00:AA:01:01:00:42 (with EIR naming A2DP sink), :02: (plain) and
  // :03: (page scan only).
  BtvirtPeer peers[3];
  const char *names[3] = {"Phone One", "Phone Two", "Phone Three"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peers[i].open(server_.socket_path()));
    ASSERT_TRUE(peers[i].command(0x0C03, {}));
    ASSERT_TRUE(peers[i].command(0x0C13, name_param(names[i])));
    ASSERT_TRUE(peers[i].command(0x0C1A, {static_cast<uint8_t>(i == 2 ? 0x02 : 0x03)}));
  }
  // EIR: fec(1), then a complete 16-bit list with 0x110B.
  Bytes eir = {0x01, 0x03, 0x03, 0x0B, 0x11};
  eir.resize(241, 0);
  ASSERT_TRUE(peers[0].command(0x0C52, eir));

  tBTM_INQ_PARMS p = {};
  p.mode = BTM_GENERAL_INQUIRY;
  p.duration = 2;
  ASSERT_EQ(BTM_CMD_STARTED, [&] {
    tBTM_RESULT r = 0;
    rig_.run([&] { r = BTM_StartInquiry(&p, on_result, on_done); });
    return r;
  }());
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_done;
  }));
  std::vector<std::string> found;
  uint8_t count = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    found = g_found;
    count = g_done_count;
  }
  std::sort(found.begin(), found.end());
  // btvirt also finds page-scan-only devices; each is reported once.
  EXPECT_EQ(found, (std::vector<std::string>{"01 rssi -60 eir 1 a2dp-sink 1", "02 rssi -60 eir 0 a2dp-sink 0",
                                             "03 rssi -60 eir 0 a2dp-sink 0"}));
  EXPECT_EQ(count, 3);

  const BD_ADDR first = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  tBTM_RESULT r = 0, again = 0;
  // Both on one turn of the stack task, before any answer can arrive.
  rig_.run([&] {
    r = BTM_ReadRemoteDeviceName(first, on_name, 0);
    again = BTM_ReadRemoteDeviceName(first, on_name, 0);
  });
  ASSERT_EQ(r, BTM_CMD_STARTED);
  EXPECT_EQ(again, BTM_BUSY);
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(g_mu);
    return !g_names.empty();
  })) << "commands sent: " << opcode_list(rig_.sent_opcodes());
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_EQ(g_names, (std::vector<std::string>{"0 Phone One"}));
}

TEST_F(BtvirtInquiryTest, NotConnectableShowsAsAPageTimeoutAtThePeer) {
  BtvirtPeer peer;
  ASSERT_TRUE(peer.open(server_.socket_path()));
  ASSERT_TRUE(peer.command(0x0C03, {}));
  // Create Connection: bd_addr(6) packet_types(2) rep_mode(1) reserved(1)
  // clock_offset(2) allow_switch(1), to the stack's own controller.
  const Bytes page = {0x42, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00};

  // Connectable: the page reaches the stack as a connection request.
  hcif_standin_reset();
  tBTM_RESULT r = 0;
  rig_.run([&] { r = BTM_SetConnectability(BTM_CONNECTABLE, 0, 0); });
  ASSERT_EQ(r, BTM_SUCCESS);
  ASSERT_TRUE(rig_.wait_commands_answered()) << "page scan on";
  ASSERT_TRUE(peer.send_command(0x0405, page));
  // It reaches the stack as a connection request, which the security
  // manager hands to L2CAP: accepted.
  EXPECT_TRUE(wait_until([this] {
    for (uint16_t op : rig_.sent_opcodes())
      if (op == 0x0409) return true;
    return false;
  }));

  // Not connectable: a second peer's page times out.
  rig_.take_sent();
  rig_.run([&] { r = BTM_SetConnectability(BTM_NON_CONNECTABLE, 0, 0); });
  ASSERT_EQ(r, BTM_SUCCESS);
  // The scan change reaches the controller behind the commands the first
  // page caused: wait until the controller has answered them all.
  ASSERT_TRUE(rig_.wait_commands_answered()) << "page scan off";
  const std::vector<uint16_t> ops = rig_.sent_opcodes();
  EXPECT_NE(std::find(ops.begin(), ops.end(), 0x0C1A), ops.end()) << "Write Scan Enable";
  BtvirtPeer other;
  ASSERT_TRUE(other.open(server_.socket_path()));
  ASSERT_TRUE(other.command(0x0C03, {}));
  ASSERT_TRUE(other.send_command(0x0405, page));
  Bytes evt;
  ASSERT_TRUE(other.wait_event(0x03, &evt, 10s));
  ASSERT_GE(evt.size(), 3u);
  EXPECT_EQ(evt[2], 0x04);  // page timeout
}

}  // namespace
}  // namespace qxtest
