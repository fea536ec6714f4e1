// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The HID device role through its "hiddev" interface between whole stacks
// on btvirt, each in a process of its own and started as the product starts
// them (through the top HAL table, pairings answered with ssp_reply):
// stack A is the device, driven through the interface's slots with a
// recording callback table whose calls are kept as note lines; B (and C)
// play the host through the HID host protocol's own calls on their stack
// tasks. Each case ends with A's interface cleaned up, no link left and
// every pool back at the baseline it began with; every log passes tshark.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bluetooth.h"
#include "bt_adapter.h"
#include "bt_hd.h"
#include "btif_dm.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hid_host_notes.h"
#include "hidh_api.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"
#include "top_table_calls.h"
#include "top_table_fixture.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSecLevel =
    BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;

// A keyboard with an input report of id 3 and a feature report of id 5
// (neither a boot report's id).
constexpr uint8_t kDesc[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,                    // Generic Desktop, Keyboard, Application
    0x85, 0x03, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,        // Report ID 3, Keyboard page, modifiers
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  // 8 bits, Input
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  // 6 keys
    0x85, 0x05, 0x06, 0x00, 0xFF, 0x09, 0x01, 0x75, 0x08, 0x95, 0x04, 0xB1, 0x02,  // Report ID 5, Feature
    0xC0};
constexpr const char *kName = "Head unit keys";
constexpr const char *kDescription = "Keyboard";
constexpr const char *kProvider = "Maker";
constexpr uint8_t kSubclass = 0x40;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---- The device (A): its interface and the recording table ----------------

const bt_hid_device_interface_t *hd() {
  return static_cast<const bt_hid_device_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("hiddev"));
}

void rec_app(int state) { note("app " + std::to_string(state)); }
void rec_conn(const uint8_t *addr, int state) { note("conn " + addr_text(addr) + " " + std::to_string(state)); }
void rec_get(uint8_t type, uint8_t id, uint16_t size) {
  note("get " + std::to_string(type) + " " + std::to_string(id) + " " + std::to_string(size));
}
void rec_set(uint8_t type, uint8_t id, uint16_t len, const uint8_t *p) {
  note("set " + std::to_string(type) + " " + std::to_string(id) + " " + std::to_string(len) + " " + hex(p, len));
}
void rec_protocol(uint8_t protocol) { note("protocol " + std::to_string(protocol)); }
void rec_intr(uint8_t id, uint16_t len, const uint8_t *p) {
  note("intr " + std::to_string(id) + " " + std::to_string(len) + " " + hex(p, len));
}
void rec_unplug() { note("unplug"); }

const bt_hid_device_callbacks_t kRecorder = {
    sizeof(bt_hid_device_callbacks_t), rec_app, rec_conn, rec_get, rec_set, rec_protocol, rec_intr, rec_unplug,
};

// -> status(1)
QXTEST_PRODUCT_CALL(hd_init) { return Bytes{static_cast<uint8_t>(hd()->init(&kRecorder))}; }

QXTEST_PRODUCT_CALL(hd_cleanup) {
  hd()->cleanup();
  return Bytes{1};
}

// -> status(1): the keyboard's texts, subclass and descriptor.
QXTEST_PRODUCT_CALL(hd_register) {
  const bthd_app_param_t app = {kName, kDescription, kProvider, kSubclass, kDesc, static_cast<int>(sizeof(kDesc))};
  const bthd_qos_param_t qos = {1, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
  return Bytes{static_cast<uint8_t>(hd()->register_app(&app, &qos, &qos))};
}

// args: addr(6) -> status(1)
QXTEST_PRODUCT_CALL(hd_connect) { return Bytes{static_cast<uint8_t>(hd()->connect(args.data()))}; }

QXTEST_PRODUCT_CALL(hd_disconnect) { return Bytes{static_cast<uint8_t>(hd()->disconnect())}; }

// args: type(1) id(1) length(2, little-endian) -> status(1); the report's
// bytes count up from 0x10.
QXTEST_PRODUCT_CALL(hd_send_report) {
  uint8_t data[128];
  const uint16_t len = static_cast<uint16_t>(args[2] | args[3] << 8);
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(0x10 + i);
  return Bytes{static_cast<uint8_t>(hd()->send_report(args[0], args[1], len, data))};
}

QXTEST_PRODUCT_CALL(hd_unplug) { return Bytes{static_cast<uint8_t>(hd()->virtual_cable_unplug())}; }

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(hd_pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(hd_pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }

// ---- The host (B, C): the HID host protocol's calls --------------------

uint8_t g_host_handle = 0xFF;

// args: device addr(6) -> status(1): registered, the device added and
// opened.
QXTEST_STACK_CALL(host_open) {
  if (g_host_handle == 0xFF) {
    if (HID_HostRegister(hid_host_note) != HID_SUCCESS || HID_HostSetSecurityLevel("", kSecLevel) != HID_SUCCESS ||
        HID_HostAddDev(args.data(), HID_SEC_REQUIRED | HID_VIRTUAL_CABLE | HID_RECONN_INIT, &g_host_handle) !=
            HID_SUCCESS) {
      return Bytes{0xFF};
    }
  }
  return Bytes{HID_HostOpenDev(g_host_handle)};
}

QXTEST_STACK_CALL(host_close) { return Bytes{HID_HostCloseDev(g_host_handle)}; }

// The host lets go of the device altogether.
QXTEST_STACK_CALL(host_remove) {
  if (g_host_handle == 0xFF) return Bytes{HID_SUCCESS};
  const uint8_t status = HID_HostRemoveDev(g_host_handle);
  HID_HostDeregister();
  g_host_handle = 0xFF;
  return Bytes{status};
}

// args: type(1) param(1) data(2, little-endian) report id(1) bytes -> status(1)
QXTEST_STACK_CALL(host_write) {
  const uint16_t data = static_cast<uint16_t>(args[2] | args[3] << 8);
  const uint16_t len = static_cast<uint16_t>(args.size() - 5);
  BT_HDR *p_buf = nullptr;
  if (len != 0) {
    p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len)));
    p_buf->offset = 0;
    p_buf->len = len;
    p_buf->event = 0;
    p_buf->layer_specific = 0;
    memcpy(p_buf->data, args.data() + 5, len);
  }
  return Bytes{HID_HostWriteDev(g_host_handle, args[0], args[1], data, args[4], p_buf)};
}

alignas(8) uint8_t g_sdp_db[8192];

void host_sdp_done(uint16_t result, uint16_t, const tHID_HOST_SDP_RECORD *p) {
  char line[256];
  snprintf(line, sizeof(line), "sdp %u subclass=0x%02x country=0x%02x texts=%s|%s|%s descriptor=", result,
           p->subclass, p->country_code, p->service_name, p->service_description, p->provider_name);
  note(line + hex(p->p_descriptor, p->descriptor_len));
}

// args: device addr(6) -> status(1)
QXTEST_STACK_CALL(host_read_sdp) {
  return Bytes{HID_HostGetSDPRecord(args.data(), reinterpret_cast<tSDP_DISC_DB *>(g_sdp_db), sizeof(g_sdp_db),
                                    host_sdp_done)};
}

// ---- The test's side ---------------------------------------------------

StackHost::Options hd_options() {
  StackHost::Options o;
  o.through_top_table = true;
  // Sniff Mode and Switch Role, which btvirt refuses: the links stay as
  // they are.
  o.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  return o;
}

class HdOverBtvirt : public TopTableFixture {
 protected:
  HdOverBtvirt() : TopTableFixture(3) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_group(hd_options(), "hd_pools_mark"));
    ASSERT_EQ(a().call("hd_init"), Bytes{0});
    ASSERT_TRUE(noted(a(), "app 0", 1)) << "the service was not enabled";
    ASSERT_EQ(a().call("hd_register"), Bytes{0});
    ASSERT_TRUE(noted(a(), "app 2", 1)) << notes(a());
  }

  void TearDown() override {
    if (!HasFatalFailure() && tops_.size() == group_.size()) {
      // The device's interface goes first, then the hosts, the bonds and
      // the links; every pool is back where the case began.
      const int disabled = count(a(), "app 3");
      a().call("hd_cleanup");
      EXPECT_TRUE(noted(a(), "app 3", disabled + 1)) << notes(a());
      for (size_t i = 1; i < group_.size(); ++i) at(i).call("host_remove");
    }
    end_group("hd_pools_back");
  }

  std::string conn(size_t host, int state) { return "conn " + at(host).address_text() + " " + std::to_string(state); }

  // Stacks x and y are asked to confirm their Simple Pairing: both users
  // accept.
  void pair(size_t x, size_t y) {
    for (auto [s, peer] : {std::tuple{x, y}, std::tuple{y, x}}) {
      SCOPED_TRACE(at(s).address_text());
      const uint8_t *addr = at(peer).address();
      std::vector<HalEvent> asks;
      for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        asks = top(s).events_of("ssp_request_cb", addr);
        if (!asks.empty()) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_FALSE(asks.empty()) << "no pairing request\n" << notes(a());
      const HalEvent &ask = asks.back();
      ASSERT_EQ(top(s).ssp_reply(addr, ask.values[1], true, static_cast<uint32_t>(ask.values[2])), 0);
    }
    bonded_.push_back({x, y});
  }

  // Host i opens the device, pairing first: both sides report it open.
  void host_opens(size_t i, bool pairs = true) {
    const int before = count(a(), conn(i, 0));
    ASSERT_EQ(at(i).call("host_open", addr_bytes(a().address())), Bytes{HID_SUCCESS});
    if (pairs) {
      ASSERT_NO_FATAL_FAILURE(pair(i, 0));
    }
    ASSERT_TRUE(noted(a(), conn(i, 0), before + 1)) << notes(a());
    ASSERT_TRUE(at(i).wait_for("notes_count_prefix", text("host 0 "), Bytes{static_cast<uint8_t>(opens_[i] + 1)}))
        << notes(at(i));
    ++opens_[i];
  }

  // Frames of A's log that `filter` selects, each as `fields`.
  std::vector<std::vector<std::string>> a_frames(const std::string &filter, const std::vector<std::string> &fields) {
    return tshark_fields(a().btsnoop_path(), filter, fields);
  }

  std::map<size_t, int> opens_;
};

// B reads A's record: the texts, subclass, country code and descriptor as
// registered; A's extended inquiry response names the HID service.
TEST_F(HdOverBtvirt, TheHostReadsTheRecordAsRegisteredAndTheServiceIsInTheInquiryResponse) {
  ASSERT_EQ(b().call("host_read_sdp", addr_bytes(a().address())), Bytes{HID_SUCCESS});
  ASSERT_TRUE(b().wait_for("notes_count_prefix", text("sdp "), Bytes{1}, 30s)) << "the read did not end";
  EXPECT_EQ(notes(b()), std::string("sdp 0 subclass=0x40 country=0x21 texts=Head unit keys|Keyboard|Maker descriptor=") +
                            hex(kDesc, sizeof kDesc) + "\n");
  const auto eirs = a_frames("bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"});
  ASSERT_FALSE(eirs.empty());
  EXPECT_NE(eirs.back()[0].find("0x1124"), std::string::npos) << "the response last written: " << eirs.back()[0];
}

// B opens A with pairing and encryption; after a close, A's connect goes
// through the queue: connecting, then connected.
TEST_F(HdOverBtvirt, TheHostOpensTheDeviceAndAfterACloseTheDeviceConnectsBack) {
  ASSERT_NO_FATAL_FAILURE(host_opens(1));
  EXPECT_EQ(count(a(), conn(1, 1)), 0) << "an incoming open is not connecting";
  EXPECT_EQ(a().call("hd_connect", addr_bytes(b().address())), Bytes{BT_STATUS_DONE}) << "already connected";

  ASSERT_EQ(a().call("hd_disconnect"), Bytes{0});
  ASSERT_TRUE(noted(a(), conn(1, 2), 1)) << notes(a());
  ASSERT_TRUE(b().wait_for("notes_count_prefix", text("host 1 "), Bytes{1}, 30s)) << notes(b());

  ASSERT_EQ(a().call("hd_connect", addr_bytes(b().address())), Bytes{0});
  ASSERT_TRUE(noted(a(), conn(1, 0), 2)) << notes(a());
  const std::string all = notes(a());
  const size_t connecting = all.find(conn(1, 1) + "\n");
  EXPECT_NE(connecting, std::string::npos) << all;
  EXPECT_LT(connecting, all.rfind(conn(1, 0) + "\n")) << all;
  EXPECT_TRUE(b().wait_for("notes_count_prefix", text("host 0 "), Bytes{2}, 30s)) << notes(b());
  // Encrypted links only.
  EXPECT_FALSE(a_frames("bthci_evt.code == 0x08 && bthci_evt.encryption_enable == 1", {"frame.number"}).empty());
}

// Reports both ways: the device's input report on the interrupt channel
// with its id first, a long one refused; the host's GET_REPORT answered on
// the control channel, its SET_REPORT's bytes intact, SET_PROTOCOL to boot
// and interrupt data with its first byte as the id.
TEST_F(HdOverBtvirt, ReportsAndRequestsPassBothWays) {
  ASSERT_NO_FATAL_FAILURE(host_opens(1));

  EXPECT_EQ(a().call("hd_send_report", {BTHD_REPORT_TYPE_INTRDATA, 3, 8, 0}), Bytes{0});
  EXPECT_TRUE(noted(b(), "host 3 1 031011121314151617", 1)) << notes(b());
  EXPECT_EQ(a().call("hd_send_report", {BTHD_REPORT_TYPE_INTRDATA, 3, 65, 0}), Bytes{BT_STATUS_PARM_INVALID});

  // A feature report with the buffer size; A answers on the control channel.
  ASSERT_EQ(b().call("host_write", {HID_TRANS_GET_REPORT, HID_PAR_REP_TYPE_FEATURE | HID_PAR_GET_REP_BUFSIZE_FOLLOWS,
                                    0x20, 0x00, 5}),
            Bytes{HID_SUCCESS});
  ASSERT_TRUE(noted(a(), "get 3 5 32", 1)) << notes(a());
  EXPECT_EQ(a().call("hd_send_report", {HID_PAR_REP_TYPE_FEATURE, 5, 4, 0}), Bytes{0});
  EXPECT_TRUE(noted(b(), "host 5 3 0510111213", 1)) << notes(b());

  ASSERT_EQ(b().call("host_write", {HID_TRANS_SET_REPORT, HID_PAR_REP_TYPE_OUTPUT, 0, 0, 0, 5, 0xA1, 0xB2, 0xC3}),
            Bytes{HID_SUCCESS});
  EXPECT_TRUE(noted(a(), "set 2 5 3 a1 b2 c3", 1)) << notes(a());

  ASSERT_EQ(b().call("host_write", {HID_TRANS_SET_PROTOCOL, HID_PAR_PROTOCOL_BOOT_MODE, 0, 0, 0}), Bytes{HID_SUCCESS});
  ASSERT_TRUE(noted(a(), "protocol 0", 1)) << notes(a());
  ASSERT_EQ(b().call("host_write", {HID_TRANS_DATA, HID_PAR_REP_TYPE_OUTPUT, 0, 0, 0, 5, 0x07, 0x08}),
            Bytes{HID_SUCCESS});
  EXPECT_TRUE(noted(a(), "intr 5 2 07 08", 1)) << notes(a());

  // Nothing of the refused report went on the air: one input report on
  // the interrupt channel, one answer on the control channel.
  EXPECT_EQ(a_frames("btl2cap.psm == 0x13 && hci_h4.direction == 0x00 && bthid.transaction_type == 0x0a",
                     {"btl2cap.length"}),
            (std::vector<std::vector<std::string>>{{"10"}}));
  EXPECT_EQ(a_frames("btl2cap.psm == 0x11 && hci_h4.direction == 0x00 && bthid.transaction_type == 0x0a",
                     {"btl2cap.length"}),
            (std::vector<std::vector<std::string>>{{"6"}}));
}

// The host unplugs: disconnected, then the unplug. The device unplugs: the
// host's unplug event.
TEST_F(HdOverBtvirt, AVirtualCableUnplugFromEitherSideEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(host_opens(1));
  ASSERT_EQ(b().call("host_write", {HID_TRANS_CONTROL, HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG, 0, 0, 0}),
            Bytes{HID_SUCCESS});
  ASSERT_TRUE(noted(a(), "unplug", 1, 30s)) << notes(a());
  std::string all = notes(a());
  EXPECT_LT(all.find(conn(1, 2) + "\n"), all.find("unplug\n")) << all;

  // B opens again, and this time A unplugs.
  ASSERT_NO_FATAL_FAILURE(host_opens(1, false));
  ASSERT_EQ(a().call("hd_unplug"), Bytes{0});
  EXPECT_TRUE(b().wait_for("notes_count_prefix", text("host 8 "), Bytes{1}, 30s)) << notes(b());
  EXPECT_TRUE(noted(a(), "unplug", 2, 30s)) << notes(a());
}

// cleanup while B is connected: closed, unregistered, disabled, in that
// order.
TEST_F(HdOverBtvirt, CleanupWhileConnectedClosesUnregistersAndDisablesInOrder) {
  ASSERT_NO_FATAL_FAILURE(host_opens(1));
  ASSERT_EQ(a().call("notes_clear"), Bytes{1});
  a().call("hd_cleanup");
  ASSERT_TRUE(noted(a(), "app 3", 1)) << notes(a());
  EXPECT_EQ(notes(a()), conn(1, 2) + "\napp 1\napp 3\n");
  EXPECT_TRUE(b().wait_for("notes_count_prefix", text("host 1 "), Bytes{1}, 30s)) << notes(b());
  // Enabled again for the case's end.
  ASSERT_EQ(a().call("hd_init"), Bytes{0});
  ASSERT_TRUE(noted(a(), "app 0", 1)) << notes(a());
}

// Removing B's bond unplugs B: a report sent afterwards pages nobody, and
// C may then connect as the host.
TEST_F(HdOverBtvirt, RemovingTheHostsBondUnplugsItAndAnotherHostMayConnect) {
  ASSERT_NO_FATAL_FAILURE(host_opens(1));
  ASSERT_EQ(b().call("host_close"), Bytes{HID_SUCCESS});
  ASSERT_TRUE(noted(a(), conn(1, 2), 1)) << notes(a());
  ASSERT_EQ(top(0).remove_bond(b().address()), 0);
  b().call("host_remove");
  b().call("l2u_drop_idle", addr_bytes(a().address()));
  a().call("l2u_drop_idle", addr_bytes(b().address()));
  wait_no_links(0);
  const size_t pages = a_frames("bthci_cmd.opcode == 0x0405", {"frame.number"}).size();

  EXPECT_EQ(a().call("hd_send_report", {BTHD_REPORT_TYPE_INTRDATA, 3, 2, 0}), Bytes{0});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a_frames("bthci_cmd.opcode == 0x0405", {"frame.number"}).size(), pages) << "the report paged someone";

  ASSERT_NO_FATAL_FAILURE(host_opens(2));
}

}  // namespace
}  // namespace qxtest
