// ctest: LABELS=tsan
// The HCI event decoder: every decoded event code fed as bytes reaches its
// receivers in order with the stack's forms of its fields; every command
// completion reaches its owner; short and inconsistent events are dropped
// without reading past them (run under the address sanitizer) and still
// count as signs of life.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hci_rig.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "log_capture.h"

namespace qxtest {
namespace {

const char kAddr[] = "55 44 33 22 11 00";  // 00:11:22:33:44:55 on the wire
const char kA[] = "00:11:22:33:44:55";

Bytes ev(uint8_t code, const std::string &params) { return hci_event(code, from_hex(params)); }

std::string call(const std::string &name, const std::string &args) { return name + "(" + args + ")"; }

std::string seq(uint8_t first, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return hex(b);
}

std::string fill(uint8_t v, size_t n) { return hex(Bytes(n, v)); }

struct DecodeCase {
  const char *name;
  Bytes event;
  std::vector<std::string> calls;
  bool fixed = true;  // every byte is a field: any cut is too short
  std::function<void()> before = nullptr;
};

std::vector<DecodeCase> decode_cases() {
  const std::string a = kAddr;
  const std::string inq = a + " 01 00 00 0c 02 5a 34 12";
  const std::string inq_rssi = a + " 01 00 0c 02 5a 34 12 c4";
  std::vector<DecodeCase> cases = {
      {"InquiryComplete", ev(0x01, "00"), {"btm_process_inq_complete(0x00, 3)"}},
      {"InquiryResult", ev(0x02, "01 " + inq), {"btm_process_inq_results(01 " + inq + ", 0)"}, false},
      {"InquiryResultWithRssi", ev(0x22, "01 " + inq_rssi), {"btm_process_inq_results(01 " + inq_rssi + ", 1)"}, false},
      {"ExtendedInquiryResult", ev(0x2F, "01 " + inq_rssi + " " + fill(1, 240)),
       {"btm_process_inq_results(01 " + inq_rssi + ", eir sum 0xf0, 2)"}},
      {"AclConnectionComplete", ev(0x03, "00 42 20 " + a + " 01 00"),
       {"btm_sec_connected(" + std::string(kA) + ", 0x0042, 0x00, 0)",
        "l2c_link_hci_conn_comp(0x00, 0x0042, " + std::string(kA) + ")"}},
      {"ScoConnectionComplete", ev(0x03, "00 01 01 " + a + " 00 00"),
       {"btm_sco_connected(0x00, " + std::string(kA) + ", 0x0101, {" + kA + " type 0 int 0 win 0 rx 0 tx 0 air 0})"}},
      {"AclConnectionRequest", ev(0x04, a + " 0c 02 5a 01"), {call("btm_sec_conn_req", std::string(kA) + ", 5a 02 0c")}},
      {"ScoConnectionRequest", ev(0x04, a + " 0c 02 5a 02"),
       {call("btm_sco_conn_req", std::string(kA) + ", 5a 02 0c, 2")}},
      {"AclDisconnected", ev(0x05, "00 42 20 13"),
       {"l2c_link_hci_disc_comp(0x0042, 0x13)", "btm_sec_disconnected(0x0042, 0x13)"}},
      {"ScoDisconnected", ev(0x05, "00 01 01 13"),
       {"l2c_link_hci_disc_comp(0x0101, 0x13)", "btm_sco_removed(0x0101, 0x13)", "btm_sec_disconnected(0x0101, 0x13)"},
       true, [] { hcif_standin_set_l2c_knows_handle(false); }},
      {"AuthenticationComplete", ev(0x06, "05 42 00"), {"btm_sec_auth_complete(0x0042, 0x05)"}},
      {"RemoteName", ev(0x07, "00 " + a + " 50 68 6f 6e 65 00"),
       {call("btm_process_remote_name", std::string(kA) + ", \"Phone\", 6, 0x00"),
        call("btm_sec_rmt_name_request_complete", std::string(kA) + ", \"Phone\", 0x00")},
       false},
      {"RemoteNameFillingItsField", ev(0x07, "00 " + a + " " + fill('A', 248)),
       {call("btm_process_remote_name", std::string(kA) + ", \"" + std::string(248, 'A') + "\", 248, 0x00"),
        call("btm_sec_rmt_name_request_complete", std::string(kA) + ", \"" + std::string(248, 'A') + "\", 0x00")},
       false},
      {"EncryptionChange", ev(0x08, "00 42 00 01"),
       {"btm_acl_encrypt_change(0x0042, 0x00, 1)", "btm_sec_encrypt_change(0x0042, 0x00, 1)"}},
      {"ChangeLinkKeyComplete", ev(0x09, "00 42 00"), {"btm_acl_link_key_change(0x0042, 0x00)"}},
      {"MasterLinkKeyComplete", ev(0x0A, "00 42 00 01"), {"btm_sec_mkey_comp_event(0x0042, 0x00, 1)"}},
      {"RemoteFeatures", ev(0x0B, "00 42 00 " + seq(1, 8)),
       {"btm_read_remote_features_complete(00 42 00 " + seq(1, 8) + ")"}},
      {"RemoteVersion", ev(0x0C, "00 42 00 06 0f 00 06 41"),
       {"btm_read_remote_version_complete(00 42 00 06 0f 00 06 41)"}},
      {"QosSetupComplete", ev(0x0D, "00 42 00 00 01 40 1f 00 00 80 3e 00 00 10 27 00 00 ff ff ff ff"),
       {"btm_qos_setup_complete(0x00, 0x0042, flags 0x00 dir 0 type 1 rate 8000 bucket 0 peak 16000 latency 10000 "
        "var 4294967295)"}},
      {"RoleChange", ev(0x12, "00 " + a + " 01"),
       {call("l2c_link_role_changed", std::string(kA) + ", 0x01, 0x00"),
        call("btm_acl_role_changed", "0x00, " + std::string(kA) + ", 0x01")}},
      {"CompletedPackets", ev(0x13, "01 42 00 02 00"), {"l2c_link_process_num_completed_pkts(01 42 00 02 00)"}, false},
      {"ModeChange", ev(0x14, "00 42 00 02 20 03"),
       {"btm_sco_chk_pend_unpark(0x00, 0x0042)", "btm_pm_proc_mode_change(0x00, 0x0042, 2, 800)"}},
      {"ReturnLinkKeys", ev(0x15, "01 " + a + " " + seq(0, 16)),
       {"btm_return_link_keys_evt(01 01 " + a + " " + seq(0, 16) + ")"}, false},
      {"ReturnNoLinkKeys", ev(0x15, "00"), {}, false},
      {"PinCodeRequest", ev(0x16, a),
       {call("l2c_pin_code_request", kA), call("btm_sec_pin_code_request", kA)}},
      {"LinkKeyRequest", ev(0x17, a), {call("btm_sec_link_key_request", kA)}},
      {"LinkKeyNotificationKeyReversed", ev(0x18, a + " " + seq(0, 16) + " 05"),
       {call("btm_sec_link_key_notification",
             std::string(kA) + ", 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00, 5")}},
      {"ClockOffset", ev(0x1C, "00 42 30 34 12"),
       {"btm_process_clk_off_comp_evt(0x0042, 0x1234)", "btm_sec_update_clock_offset(0x0042, 0x1234)"}},
      {"ClockOffsetFailed", ev(0x1C, "02 42 30 34 12"), {}},
      {"QosViolation", ev(0x1E, "42 30"), {"l2c_link_hci_qos_violation(0x0042)"}},
      {"FlowSpecificationComplete", ev(0x21, "00 42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 10 27 00 00"),
       {"btm_qos_setup_complete(0x00, 0x0042, flags 0x00 dir 1 type 2 rate 44000 bucket 1008 peak 80000 latency "
        "10000 var 0)"}},
      {"RemoteExtFeatures", ev(0x23, "00 42 00 01 02 " + seq(1, 8)),
       {"btm_read_remote_ext_features_complete(00 42 00 01 02 " + seq(1, 8) + ")"}},
      {"RemoteExtFeaturesFailed", ev(0x23, "02 42 00 01 02 " + seq(1, 8)),
       {"btm_read_remote_ext_features_failed(0x02, 0x0042)"}},
      {"SyncConnectionComplete", ev(0x2C, "00 01 01 " + a + " 02 0c 06 3c 00 3c 00 02"),
       {"btm_sco_connected(0x00, " + std::string(kA) + ", 0x0101, {" + kA + " type 2 int 12 win 6 rx 60 tx 60 air 2})"}},
      {"SyncConnectionChanged", ev(0x2D, "00 01 01 0c 06 3c 00 3c 00"),
       {"btm_esco_proc_conn_chg(0x00, 0x0101, 12, 6, 60, 60)"}},
      {"IoCapabilityRequest", ev(0x31, a), {"btm_io_capabilities_req(" + a + ")"}},
      {"IoCapabilityResponse", ev(0x32, a + " 03 00 04"), {"btm_io_capabilities_rsp(" + a + " 03 00 04)"}},
      {"UserConfirmation", ev(0x33, a + " 40 e2 01 00"), {"btm_proc_sp_req_evt(2, " + a + " 40 e2 01 00)"}},
      {"UserPasskeyRequest", ev(0x34, a), {"btm_proc_sp_req_evt(4, " + a + ")"}},
      {"SimplePairingComplete", ev(0x36, "00 " + a), {"btm_simple_pair_complete(00 " + a + ")"}},
      {"SupervisionTimeoutChanged", ev(0x38, "42 00 00 7d"), {"btm_proc_lsto_evt(0x0042, 0x7d00)"}},
      {"UserPasskeyNotification", ev(0x3B, a + " 40 e2 01 00"), {"btm_proc_sp_req_evt(3, " + a + " 40 e2 01 00)"}},
      {"KeypressNotification", ev(0x3C, a + " 01"), {"btm_keypress_notif_evt(" + a + " 01)"}},
      {"RemoteHostFeatures", ev(0x3D, a + " 01 00 00 00 00 00 00 00"),
       {"btm_sec_rmt_host_support_feat_evt(" + a + " 01 00 00 00 00 00 00 00)"}},
      {"VendorSpecific", ev(0xFF, "01 02 03"), {"btm_vendor_specific_evt(01 02 03)"}, false},
  };
  // Completions without a pending command reach their receivers all the same.
  struct Cc {
    const char *name;
    uint16_t opcode;
    std::string ret;
    std::string call;
  };
  const Cc ccs[] = {
      {"InquiryCancel", 0x0402, "00", "btm_process_cancel_complete(0x00, 3)"},
      {"CreateConnectionCancel", 0x0408, "00 " + a, "btm_create_conn_cancel_complete(00 " + a + ")"},
      {"ReadLinkPolicy", 0x080C, "00 42 00 05 00", "btm_read_link_policy_complete(00 42 00 05 00)"},
      {"Reset", 0x0C03, "00", "btm_reset_complete()"},
      {"SetEventFilter", 0x0C05, "00", "btm_event_filter_complete(00)"},
      {"ReadStoredKey", 0x0C0D, "00 0b 00 00 00", "btm_read_stored_link_key_complete(00 0b 00 00 00)"},
      {"WriteStoredKey", 0x0C11, "00 01", "btm_write_stored_link_key_complete(00 01)"},
      {"DeleteStoredKey", 0x0C12, "00 01 00", "btm_delete_stored_link_key_complete(00 01 00)"},
      {"ReadLocalName", 0x0C14, "00 " + fill(1, 248), "btm_read_local_name_complete(249 bytes, sum 0xf8)"},
      {"ReadTxPower", 0x0C2D, "00 42 00 04", "btm_read_tx_power_complete(00 42 00 04)"},
      {"WriteSimplePairingMode", 0x0C56, "00", "btm_write_simple_paring_mode_complete(00)"},
      {"ReadInquiryTxPower", 0x0C58, "00 04", "btm_read_linq_tx_power_complete(00 04)"},
      {"WriteLeHostSupported", 0x0C6D, "00", "btm_write_le_host_supported_complete(00)"},
      {"ReadLocalVersion", 0x1001, "00 06 00 10 06 0f 00 06 41",
       "btm_read_local_version_complete(00 06 00 10 06 0f 00 06 41)"},
      {"ReadLocalCommands", 0x1002, "00 " + fill(0xFF, 64), "btm_read_local_supported_cmds_complete(65 bytes, sum 0x3fc0)"},
      {"ReadLocalFeatures", 0x1003, "00 " + seq(1, 8), "btm_read_local_features_complete(00 " + seq(1, 8) + ")"},
      {"ReadLocalExtFeatures", 0x1004, "00 01 01 " + seq(1, 8),
       "btm_read_local_ext_features_complete(00 01 01 " + seq(1, 8) + ")"},
      {"ReadBufferSize", 0x1005, "00 fd 03 40 08 00 0a 00", "btm_read_hci_buf_size_complete(00 fd 03 40 08 00 0a 00)"},
      {"ReadBdAddr", 0x1009, "00 " + a, "btm_read_local_addr_complete(00 " + a + ")"},
      {"ReadLinkQuality", 0x1403, "00 42 00 ff", "btm_read_link_quality_complete(00 42 00 ff)"},
      {"ReadRssi", 0x1405, "00 42 00 c4", "btm_read_rssi_complete(00 42 00 c4)"},
      {"Vendor", 0xFC4E, "00 07", "btm_vsc_complete(0xfc4e, 00 07, no callback)"},
  };
  for (const Cc &c : ccs) {
    DecodeCase d{c.name, hci_command_complete(c.opcode, from_hex(c.ret)), {c.call}, false};
    cases.push_back(d);
  }
  cases.push_back({"CompleteWithoutReceiver", hci_command_complete(0x0C1A, from_hex("00")), {}, false});
  return cases;
}

class EventDecodeTest : public ::testing::TestWithParam<DecodeCase> {
 protected:
  LogCapture log_;  // before the tasks start: it turns the log switch on
  HciRig rig_;
};

TEST_P(EventDecodeTest, ReachesItsReceiversWithConvertedFields) {
  const DecodeCase &c = GetParam();
  if (c.before) c.before();
  rig_.event(c.event);
  EXPECT_EQ(hcif_standin_calls(), c.calls);
}

// Each event cut short at every field, with its length byte telling the cut
// length, then with the length byte still telling the full length.
TEST_P(EventDecodeTest, CutEventsAreDroppedWithoutReadingPastThem) {
  const DecodeCase &c = GetParam();
  if (c.before) c.before();
  const size_t full = c.event.size() - 2;
  for (size_t cut = 0; cut < full; ++cut) {
    Bytes honest(c.event.begin(), c.event.begin() + 2 + cut);
    honest[1] = static_cast<uint8_t>(cut);
    rig_.event(honest);
    if (c.fixed) {
      EXPECT_TRUE(hcif_standin_calls().empty()) << c.name << " cut at " << cut;
    }
    hcif_standin_reset();
    if (c.before) c.before();
    Bytes lying(c.event.begin(), c.event.begin() + 2 + cut);
    rig_.event(lying);
    EXPECT_TRUE(hcif_standin_calls().empty()) << c.name << " claiming " << full << " with " << cut << ": "
                                              << (hcif_standin_calls().empty() ? "" : hcif_standin_calls()[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, EventDecodeTest, ::testing::ValuesIn(decode_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct MalformedCase {
  const char *name;
  Bytes event;
};

class MalformedEventTest : public ::testing::TestWithParam<MalformedCase> {
 protected:
  LogCapture log_;  // before the tasks start: it turns the log switch on
  HciRig rig_;
};

TEST_P(MalformedEventTest, IsDroppedAndStillCountsAsASignOfLife) {
  // Two command timeouts in a row...
  rig_.run([] { btsnd_hcic_read_local_ver(0); });
  rig_.advance_main_list(8);
  rig_.advance_main_list(8);
  hcif_standin_reset();
  const auto sent_before = rig_.sent().size();
  rig_.event(GetParam().event);
  EXPECT_TRUE(hcif_standin_calls().empty());
  EXPECT_TRUE(log_.contains("dropped")) << log_.dump();
  // ...a dropped Command Complete or Status gives no credit...
  rig_.run([] { btsnd_hcic_read_bd_addr(); });
  EXPECT_EQ(rig_.sent().size(), sent_before);
  // ...and the malformed event restarted the count: two more are no restart.
  rig_.advance_main_list(8);
  rig_.advance_main_list(8);
  EXPECT_TRUE(rig_.hal_events().empty());
}

std::string key_records(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + kAddr + " " + seq(0, 16);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, MalformedEventTest,
    ::testing::Values(
        MalformedCase{"CommandCompleteOfNoBytes", ev(0x0E, "")},
        MalformedCase{"CommandCompleteOfOneByte", ev(0x0E, "01")},
        MalformedCase{"CommandCompleteOfTwoBytes", ev(0x0E, "01 09")},
        MalformedCase{"CommandStatusOfThreeBytes", ev(0x0F, "00 01 09")},
        MalformedCase{"RemoteNameOfSixBytes", ev(0x07, "00 55 44 33 22 11")},
        MalformedCase{"InquiryResultClaimingFiveWithRoomForOne",
                      ev(0x02, std::string("05 ") + kAddr + " 01 00 00 0c 02 5a 34 12")},
        MalformedCase{"RssiResultClaimingTwoWithRoomForOne",
                      ev(0x22, std::string("02 ") + kAddr + " 01 00 0c 02 5a 34 12 c4")},
        MalformedCase{"ExtendedInquiryResultOfTwentyBytes", ev(0x2F, "01 " + fill(0, 19))},
        MalformedCase{"ExtendedInquiryResultWithTwoResponses", ev(0x2F, "02 " + fill(0, 254))},
        MalformedCase{"ReturnLinkKeysClaimingTwelveIn45Bytes", ev(0x15, "0c " + key_records(2))},
        MalformedCase{"LinkKeyNotificationOf22Bytes", ev(0x18, std::string(kAddr) + " " + seq(0, 16))},
        MalformedCase{"CompletedPacketsClaimingThreeHandlesInFiveBytes", ev(0x13, "03 42 00 02 00")},
        MalformedCase{"LengthByteBeyondTheBuffer", Bytes{0x03, 0x0B, 0x00, 0x42}},
        MalformedCase{"NoLengthByte", Bytes{0x05}}),
    [](const auto &info) { return std::string(info.param.name); });

class EventTest : public ::testing::Test {
 protected:
  LogCapture log_;  // before the tasks start: it turns the log switch on
  HciRig rig_;
};

TEST_F(EventTest, FailedDisconnectionKeepsTheLink) {
  // The emulated controller answers a Disconnect on a dead handle this way;
  // real controllers hand out handle 0 too, so a live link could be hit.
  rig_.event(ev(0x05, "02 00 00 16"));
  rig_.event(ev(0x05, "0c 42 00 13"));
  EXPECT_EQ(hcif_standin_calls(),
            (std::vector<std::string>{"btm_sco_disconnect_failed(0x0000, 0x02)", "btm_sec_disconnect_failed(0x0000, 0x02)",
                                      "btm_sco_disconnect_failed(0x0042, 0x0c)",
                                      "btm_sec_disconnect_failed(0x0042, 0x0c)"}));
}

TEST_F(EventTest, HardwareErrorReportsTheDeviceDownToTheHalTask) {
  rig_.event(ev(0x10, "07"));
  EXPECT_EQ(HciRig::device_statuses(), (std::vector<uint8_t>{1}));
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{0x0400}));
  EXPECT_TRUE(log_.contains("Ctlr H/w error event - code:0x7")) << log_.dump();
}

TEST_F(EventTest, IgnoredEventCodesCallNothing) {
  for (uint8_t code : {0x11, 0x19, 0x1A, 0x1B, 0x1D, 0x1F, 0x20, 0x2E, 0x30, 0x35, 0x39, 0x3E, 0x57})
    rig_.event(ev(code, "00 01 02 03"));
  EXPECT_TRUE(hcif_standin_calls().empty());
}

TEST_F(EventTest, ReturnLinkKeysRecordLivesInTheEventBuffer) {
  // Two keys: the record the link manager gets starts at the length byte,
  // now the event id 1.
  rig_.event(ev(0x15, "02 " + key_records(2)));
  EXPECT_EQ(hcif_standin_calls(),
            (std::vector<std::string>{"btm_return_link_keys_evt(01 02 " + key_records(2) + ")"}));
}

}  // namespace
}  // namespace qxtest
