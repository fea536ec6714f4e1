// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// A HID device on one whole stack and a HID host on another, each in a
// process of its own on btvirt, registered as the application modules
// would: the host opens the device with Simple Pairing and encryption,
// the host reads the device's SDP record, input reports reach the host, a
// long output report leaves as DATA and
// DATC (whose answer is HANDSHAKE 3), the idle and protocol requests get the
// device's answers, and a virtual cable unplug by the host ends with event
// 6 on the device. Both HCI logs pass the tshark check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

#include <string>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "gki.h"
#include "hidd_api.h"
#include "hid_host_notes.h"
#include "hidh_api.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "stack_pair.h"
#include "stack_notes.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSecLevel =
    BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;

// The events either role reported in this process, as text lines.

std::string hex(const uint8_t *p, size_t n) { return hid_compact_hex(p, n); }


void dev_event(const BD_ADDR, uint8_t event, uint32_t data, BT_HDR *p_buf) {
  std::string line = "dev " + std::to_string(event) + " " + std::to_string(data);
  if (p_buf != nullptr) {
    line += " " + hex(p_buf->data + p_buf->offset, p_buf->len);
    GKI_freebuf(p_buf);
  }
  note(line);
}


void answer_pairing(uint8_t confirm) {
  tBTA_DM_SEC_STANDIN_REPLIES replies{};
  replies.confirm = confirm;
  bta_dm_sec_standin_set_replies(&replies);
}

void accept_pairing() {
  BTM_SecRegister(&test_sec_upcalls);
  answer_pairing(BTA_DM_SEC_STANDIN_ACCEPT);
}

// The device's report descriptor: a keyboard with report id 3.
constexpr uint8_t kDesc[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x03, 0xC0};

// -> registered(1)
QXTEST_STACK_CALL(hid_device_up) {
  accept_pairing();
  HID_DevInit();
  bool ok = HID_DevSetSecurityLevel(kSecLevel) == HID_SUCCESS && HID_DevRegister(dev_event) == HID_SUCCESS;
  const uint32_t handle = SDP_CreateRecord();
  ok = ok && handle != 0 &&
       HID_DevAddRecord(handle, "Head unit keys", "Keyboard", "Maker", 0x40, sizeof(kDesc), kDesc) == HID_SUCCESS;
  HID_DevSetIncomingPolicy(true);
  return Bytes{ok};
}

// args: device addr(6) -> status(1)
QXTEST_STACK_CALL(hid_host_open) {
  accept_pairing();
  uint8_t handle = 0xFF;
  if (HID_HostRegister(hid_host_note) != HID_SUCCESS || HID_HostSetSecurityLevel("", kSecLevel) != HID_SUCCESS ||
      HID_HostAddDev(args.data(), HID_SEC_REQUIRED | HID_VIRTUAL_CABLE | HID_RECONN_INIT, &handle) != HID_SUCCESS) {
    return Bytes{0xFF};
  }
  return Bytes{HID_HostOpenDev(handle)};
}

// The host's discovery database for record reads.
alignas(8) uint8_t g_sdp_db[8192];

// The read's end as one event line: "sdp" and every field of the record.
void host_sdp_done(uint16_t result, uint16_t attr_mask, const tHID_HOST_SDP_RECORD *p) {
  char line[256];
  snprintf(line, sizeof(line),
           "sdp result=0x%04x mask=0x%04x subclass=0x%02x country=0x%02x release=0x%04x parser=0x%04x "
           "ssr=0x%04x,0x%04x texts=%s|%s|%s descriptor=",
           result, attr_mask, p->subclass, p->country_code, p->release_num, p->parser_version, p->ssr_max_latency,
           p->ssr_min_tout, p->service_name, p->service_description, p->provider_name);
  note(line + hex(p->p_descriptor, p->descriptor_len));
}

// args: device addr(6) -> status(1)
QXTEST_STACK_CALL(hid_host_read_sdp) {
  return Bytes{HID_HostGetSDPRecord(args.data(), reinterpret_cast<tSDP_DISC_DB *>(g_sdp_db), sizeof(g_sdp_db),
                                    host_sdp_done)};
}

// args: event line -> seen(1)
QXTEST_STACK_CALL(hid_seen) {
  return Bytes{notes_matching(std::string(args.begin(), args.end()), false) != 0};
}

// args: report id(1) bytes -> status(1)
QXTEST_STACK_CALL(hid_dev_report) {
  return Bytes{HID_DevSendReport(HID_CHANNEL_INTR, HID_PAR_REP_TYPE_INPUT, args[0],
                                 static_cast<uint16_t>(args.size() - 1), args.data() + 1)};
}

// args: type(1) param(1) data(2, little-endian) len(2, little-endian) -> status(1); a report of len
// bytes counting up when len is not 0.
QXTEST_STACK_CALL(hid_host_write) {
  const uint16_t data = static_cast<uint16_t>(args[2] | (args[3] << 8));
  const uint16_t len = static_cast<uint16_t>(args[4] | (args[5] << 8));
  BT_HDR *p_buf = nullptr;
  if (len != 0) {
    p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len)));
    p_buf->offset = 0;
    p_buf->len = len;
    p_buf->event = 0;
    p_buf->layer_specific = 0;
    for (uint16_t i = 0; i < len; i++) p_buf->data[i] = static_cast<uint8_t>(i);
  }
  return Bytes{HID_HostWriteDev(0, args[0], args[1], data, 0, p_buf)};
}



// args: the user's answer to a pairing, BTA_DM_SEC_STANDIN_*(1) -> nothing
QXTEST_STACK_CALL(hid_answer_pairing) {
  answer_pairing(args[0]);
  return Bytes{};
}

// -> status(1) plugged host's address(6, when 0)
QXTEST_STACK_CALL(hid_dev_host) {
  BD_ADDR addr{};
  const uint8_t status = HID_DevGetDevice(addr);
  if (status != HID_SUCCESS) return Bytes{status};
  Bytes out(1 + BD_ADDR_LEN);
  out[0] = status;
  std::copy(addr, addr + BD_ADDR_LEN, out.begin() + 1);
  return out;
}

// -> status(1)
QXTEST_STACK_CALL(hid_host_reopen) { return Bytes{HID_HostOpenDev(0)}; }

// -> status(1)
QXTEST_STACK_CALL(hid_dev_disconnect) { return Bytes{HID_DevDisconnect()}; }

// -> status(1)
QXTEST_STACK_CALL(hid_dev_unplug) { return Bytes{HID_DevVirtualCableUnplug()}; }


Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A device stack and a host stack on btvirt.
class HidPairOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
  }

  // Registers both roles and has the host open the device; on failure, both
  // sides' events and both logs' frames are printed.
  void open_device() {
    ASSERT_EQ(dev.call("hid_device_up"), Bytes{1});
    ASSERT_EQ(host.call("hid_host_open", addr_bytes(dev.address())), Bytes{HID_SUCCESS});
    wait_for_open();
  }

  void wait_for_open(int opens = 1) {
    if (!dev.wait_for("notes_count", text("dev 0 0"), Bytes{static_cast<uint8_t>(opens)}, 30s)) {
      auto d = dev.call("notes_all");
      auto h = host.call("notes_all");
      ADD_FAILURE() << "device: " << std::string(d->begin(), d->end()) << " host: " << std::string(h->begin(), h->end());
      pair_.finish();
      for (RemoteStack *side : {&dev, &host}) {
        for (const auto &row : tshark_fields(side->btsnoop_path(), "frame.number > 0", {"frame.number", "_ws.col.Info"})) {
          std::string line;
          for (const auto &f : row) line += f + " ";
          printf("%s: %s\n", side->address_text().c_str(), line.c_str());
        }
      }
      FAIL() << "no open event on the device";
    }
    ASSERT_TRUE(host.wait_for("notes_count", text("host 0 0"), Bytes{static_cast<uint8_t>(opens)}, 30s))
        << "no open event on the host";
  }

  // Ends both stacks; both logs pass the tshark check.
  void finish_and_check_logs() {
    std::string report;
    EXPECT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&dev, &host}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
    }
  }

  StackPair pair_;
  RemoteStack &dev = pair_.a();
  RemoteStack &host = pair_.b();
};

// What HID_DevAddRecord wrote is what the host reads: virtual cable,
// reconnect initiate, normally connectable and battery power (remote wake
// is false), the values, the texts and the descriptor's bytes.
TEST_F(HidPairOverBtvirt, HostReadsTheDevicesRecordAsTheDeviceAddedIt) {
  ASSERT_EQ(dev.call("hid_device_up"), Bytes{1});
  ASSERT_EQ(host.call("hid_host_read_sdp", addr_bytes(dev.address())), Bytes{HID_SUCCESS});
  ASSERT_TRUE(host.wait_for("notes_count_prefix", text("sdp "), Bytes{1}, 30s)) << "the read did not end";

  const Bytes all = *host.call("notes_all");
  const std::string events(all.begin(), all.end());
  const std::string want = "sdp result=0x0000 mask=0x0017 subclass=0x40 country=0x21 release=0x0100 parser=0x0111 "
                           "ssr=0xffff,0xffff texts=Head unit keys|Keyboard|Maker descriptor=" +
                           hex(kDesc, sizeof(kDesc)) + "\n";
  EXPECT_EQ(events, want);
  // The host is free for the next read.
  ASSERT_EQ(host.call("hid_host_read_sdp", addr_bytes(dev.address())), Bytes{HID_SUCCESS});
  EXPECT_TRUE(host.wait_for("notes_count_prefix", text("sdp "), Bytes{2}, 30s)) << "the second read did not end";

  finish_and_check_logs();
  // One record, read by a ServiceSearch for 0x1124 and its attribute request.
  EXPECT_EQ(tshark_fields(host.btsnoop_path(), "btsdp.pdu == 0x02", {"btsdp.data_element.value.uuid_16"}),
            (std::vector<std::vector<std::string>>{{"0x1124"}, {"0x1124"}}));
}

TEST_F(HidPairOverBtvirt, HostOpensTheDeviceWithSecurityAndTheyExchangeReports) {
  ASSERT_NO_FATAL_FAILURE(open_device());

  // An input report (id 3: neither boot shape) reaches the host as event 3.
  EXPECT_EQ(dev.call("hid_dev_report", {0x03, 0x11, 0x22, 0x33}), Bytes{HID_SUCCESS});
  EXPECT_TRUE(host.wait_for("hid_seen", text("host 3 1 03112233"), Bytes{1}));

  // 63 output bytes at the device's MTU 64: DATA, then an empty DATC, which
  // the device answers with HANDSHAKE 3.
  EXPECT_EQ(host.call("hid_host_write", {HID_TRANS_DATA, HID_PAR_REP_TYPE_OUTPUT, 0, 0, 63, 0}), Bytes{HID_SUCCESS});
  std::string first63;
  for (int i = 0; i < 63; i++) first63 += hex(reinterpret_cast<const uint8_t *>(&i), 1);
  EXPECT_TRUE(dev.wait_for("hid_seen", text("dev 5 0 " + first63), Bytes{1}));
  EXPECT_TRUE(host.wait_for("hid_seen", text("host 7 3"), Bytes{1}));

  // Idle and protocol requests.
  EXPECT_EQ(host.call("hid_host_write", {HID_TRANS_SET_IDLE, 0, 0, 0, 0, 0}), Bytes{HID_SUCCESS});
  EXPECT_TRUE(host.wait_for("hid_seen", text("host 7 0"), Bytes{1}));
  EXPECT_EQ(host.call("hid_host_write", {HID_TRANS_GET_IDLE, 0, 0, 0, 0, 0}), Bytes{HID_SUCCESS});
  EXPECT_TRUE(host.wait_for("hid_seen", text("host 5 0 00"), Bytes{1}));
  EXPECT_EQ(host.call("hid_host_write", {HID_TRANS_SET_PROTOCOL, 0, 0, 0, 0, 0}), Bytes{HID_SUCCESS});
  EXPECT_TRUE(dev.wait_for("hid_seen", text("dev 4 0"), Bytes{1}));
  // Boot protocol now: the answer is 0, the second such DATA after the idle rate's.
  EXPECT_EQ(host.call("hid_host_write", {HID_TRANS_GET_PROTOCOL, 0, 0, 0, 0, 0}), Bytes{HID_SUCCESS});
  EXPECT_TRUE(host.wait_for("notes_count", text("host 5 0 00"), Bytes{2}));

  // The host unplugs the virtual cable: event 6 on the device.
  EXPECT_EQ(host.call("hid_host_write", {HID_TRANS_CONTROL, HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG, 0, 0, 0, 0}),
            Bytes{HID_SUCCESS});
  EXPECT_TRUE(dev.wait_for("hid_seen", text("dev 6 0"), Bytes{1}, 30s));

  finish_and_check_logs();
  // The output report went as DATA of 63 bytes and an empty DATC.
  const std::vector<std::vector<std::string>> output_frames = {{"0x0a", "64"}, {"0x0b", "1"}};
  EXPECT_EQ(tshark_fields(host.btsnoop_path(), "btl2cap.psm == 0x13 && bthid.parameter.report_type == 2",
                          {"bthid.transaction_type", "btl2cap.length"}),
            output_frames);
}

// The host stays the device's plugged host across a disconnection: a report
// sent meanwhile is held, the device pages the host again, and the report
// leaves once the channels are open. A virtual cable unplug by the device
// ends with event 8 on the host.
TEST_F(HidPairOverBtvirt, DeviceReconnectsToItsPluggedHostWithTheHeldReportThenUnplugs) {
  ASSERT_NO_FATAL_FAILURE(open_device());

  ASSERT_EQ(dev.call("hid_dev_disconnect"), Bytes{HID_SUCCESS});
  ASSERT_TRUE(dev.wait_for("notes_count_prefix", text("dev 1 "), Bytes{1}, 30s)) << "no close event on the device";
  ASSERT_TRUE(host.wait_for("notes_count_prefix", text("host 1 "), Bytes{1}, 30s)) << "no close event on the host";

  EXPECT_EQ(dev.call("hid_dev_report", {0x03, 0xAA, 0xBB, 0xCC}), Bytes{HID_SUCCESS});
  ASSERT_NO_FATAL_FAILURE(wait_for_open(2));
  EXPECT_TRUE(host.wait_for("hid_seen", text("host 3 1 03aabbcc"), Bytes{1}, 30s)) << "the held report did not arrive";
  // Only once, after the host's second open event.
  const Bytes all = *host.call("notes_all");
  const std::string events(all.begin(), all.end());
  const size_t second_open = events.find("host 0 0\n", events.find("host 0 0\n") + 1);
  const size_t held = events.find("host 3 1 03aabbcc\n");
  EXPECT_NE(second_open, std::string::npos);
  EXPECT_GT(held, second_open) << events;
  EXPECT_EQ(events.find("host 3 1 03aabbcc\n", held + 1), std::string::npos) << events;

  EXPECT_EQ(dev.call("hid_dev_unplug"), Bytes{HID_SUCCESS});
  EXPECT_TRUE(host.wait_for("notes_count_prefix", text("host 8 "), Bytes{1}, 30s)) << "no unplug event on the host";

  finish_and_check_logs();
}

// The host pairs before it asks for the control channel. When the device's
// user rejects that pairing, the host closes with 0x0100 | 5 (its channel's
// security failed) without a Connection Request, and it does not become the
// device's plugged host. Once the user accepts, the host connects and is
// plugged.
TEST_F(HidPairOverBtvirt, AHostWhosePairingIsRejectedIsNotPluggedAndConnectsOnceAccepted) {
  ASSERT_EQ(dev.call("hid_device_up"), Bytes{1});
  dev.call("hid_answer_pairing", {BTA_DM_SEC_STANDIN_REJECT});
  ASSERT_EQ(host.call("hid_host_open", addr_bytes(dev.address())), Bytes{HID_SUCCESS});
  ASSERT_TRUE(host.wait_for("hid_seen", text("host 1 " + std::to_string(0x0100 | L2CAP_CONN_AUTH_FAILED)), Bytes{1}, 30s))
      << "the host was not closed";
  EXPECT_EQ(dev.call("hid_dev_host"), Bytes{HID_ERR_NOT_REGISTERED});
  EXPECT_EQ(dev.call("notes_count_prefix", text("dev 0 ")), Bytes{0});

  dev.call("hid_answer_pairing", {BTA_DM_SEC_STANDIN_ACCEPT});
  ASSERT_EQ(host.call("hid_host_reopen"), Bytes{HID_SUCCESS});
  ASSERT_NO_FATAL_FAILURE(wait_for_open());
  Bytes plugged{HID_SUCCESS};
  const Bytes host_addr = addr_bytes(host.address());
  plugged.insert(plugged.end(), host_addr.begin(), host_addr.end());
  EXPECT_EQ(dev.call("hid_dev_host"), plugged);

  finish_and_check_logs();
  // One control channel request, from the second attempt, and it succeeded.
  EXPECT_EQ(tshark_fields(host.btsnoop_path(), "btl2cap.cmd_code == 0x02 && btl2cap.psm == 0x11", {"btl2cap.scid"}).size(),
            1u);
  EXPECT_EQ(tshark_fields(host.btsnoop_path(), "btl2cap.cmd_code == 0x03", {"btl2cap.result"}),
            (std::vector<std::vector<std::string>>{{"0x0000"}, {"0x0000"}}));
}

}  // namespace
}  // namespace qxtest
