// ctest: LABELS=tsan
// The HCI command builders: the bytes each family puts on the wire, the
// paging hand-over of Create Connection and Remote Name Request, and the
// lengths they refuse.
#include "hcimsgs.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "gki.h"
#include "hcif_standin_log.h"
#include "log_capture.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

// Each builder runs inside the rig, and the test then compares what reached the transport, as hex
// text, with the expected bytes. One table drives the commands that must go out, another the calls
// that must return 0, send nothing and leave the buffer count unchanged. Separate tests cover
// behaviour that takes several steps or a look inside a buffer: paging order, a reset in between,
// truncation, caller-built buffers, exhausted pools and ACL data. Where one command must follow
// another, the test plays the controller and feeds in the status or complete event between them.
const BD_ADDR kAddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// HCI sends multi-byte values least significant byte first, while BD_ADDR holds the most
// significant byte first, so the address appears reversed.
const char kAddrWire[] = "55 44 33 22 11 00";
// The general inquiry access code, 0x9E8B33, which goes out as 33 8b 9e.
const LAP kGiac = {0x9E, 0x8B, 0x33};

// Each byte brings its own leading space, so the result can be appended straight to a prefix; zero
// bytes give an empty string.
std::string zeros(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += " 00";
  return out;
}

// Consecutive byte values as hex, rising or falling: seq_hex(0x10, 3, true) gives " 12 11 10". The
// cast keeps each value to two digits, so b has room for the space, the digits and the terminator.
std::string seq_hex(uint8_t first, size_t n, bool reversed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char b[4];
    snprintf(b, sizeof(b), " %02x", static_cast<uint8_t>(reversed ? first + n - 1 - i : first + i));
    out += b;
  }
  return out;
}

// Sums total minus free over the pools. Equal results before and after a call show that the call
// kept no buffer.
size_t buffers_in_use() {
  size_t used = 0;
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) used += GKI_poolcount(i) - GKI_poolfreecount(i);
  return used;
}

struct GoldenCase {
  const char *name;
  std::function<uint8_t()> build;
  std::string wire;  // opcode, parameter length, parameters
};

class HcicTest : public ::testing::Test {
 protected:
  // Starting from 0xFF, which is neither success (1) nor refusal (0), a builder that never ran
  // cannot pass. fn writes a local by reference, so this relies on run returning only after fn has
  // finished.
  uint8_t build(const std::function<uint8_t()> &fn) {
    uint8_t rc = 0xFF;
    rig_.run([&] { rc = fn(); });
    return rc;
  }
  LogCapture log_;  // before the tasks start: it turns the log switch on
  // Declared last and so destroyed first: the log capture outlives the rig.
  StackRig rig_;
};

// The arrays are static because the lambdas use them without capturing, long after this function
// has returned.
std::vector<GoldenCase> golden_cases() {
  static BT_LINK_KEY key;
  static uint8_t oob_c[16], oob_r[16], afh_map[10];
  // Comma operators make the three assignments one loop body. key and oob_c hold 00 to 0f and
  // oob_r 10 to 1f, so a swap of C and R or a missed reversal shows on the wire.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i), oob_c[i] = static_cast<uint8_t>(i),
                               oob_r[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 10; ++i) afh_map[i] = static_cast<uint8_t>(i);
  // Most significant byte first; the two zero bytes at the front must come out last.
  static const uint8_t mask[8] = {0x00, 0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The two LAPs differ only in their last byte, which goes out first, so the order of entries and
  // the order of bytes are both visible.
  static const LAP laps[2] = {{0x9E, 0x8B, 0x33}, {0x9E, 0x8B, 0x00}};
  // Three bytes of class, three of mask and one closing byte. Each group is reversed on its own,
  // giving 04 04 20, ff ff ff, 02; the closing byte stays at the end. The address condition below
  // likewise reverses six bytes and keeps the seventh in place.
  static const uint8_t class_cond[7] = {0x20, 0x04, 0x04, 0xFF, 0xFF, 0xFF, 0x02};
  static const uint8_t addr_cond[7] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01};
  // Handles and counts come in as separate arrays but go out in pairs: 01 00 03 00, then 02 00 04
  // 00.
  static const uint16_t handles[2] = {0x0001, 0x0002};
  static const uint16_t counts[2] = {3, 4};
  static const BT_DEVICE_CLASS cod = {0x20, 0x04, 0x08};
  // Opcodes are little-endian too: "06 04" is 0x0406, group 1 shifted left by 10 plus command 6.
  // In the same way 8000 (0x1F40) becomes 40 1f 00 00. The AFH map has one bit for each channel, 0
  // to 78, so its last byte is 7f. Clearing channels 10 to 20 clears bits 2 to 7 of the second
  // byte, leaving 03, and bits 0 to 4 of the third, leaving e0.
  return {
      // Link control
      {"Disconnect", [] { return btsnd_hcic_disconnect(0x0042, 0x13); }, "06 04 03 42 00 13"},
      {"Inquiry", [] { return btsnd_hcic_inquiry(kGiac, 8, 0); }, "01 04 05 33 8b 9e 08 00"},
      {"PeriodicInquiry", [] { return btsnd_hcic_per_inq_mode(0x0030, 0x0020, kGiac, 8, 5); },
       "03 04 09 30 00 20 00 33 8b 9e 08 05"},
      {"CreateConnection", [] { return btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0x1234, 1); },
       std::string("05 04 0d ") + kAddrWire + " 18 cc 01 00 34 12 01"},
      {"RemoteNameRequest", [] { return btsnd_hcic_rmt_name_req(kAddr, 1, 0, 0x8000); },
       std::string("19 04 0a ") + kAddrWire + " 01 00 00 80"},
      {"AcceptConnection", [] { return btsnd_hcic_accept_conn(kAddr, 0x01); },
       std::string("09 04 07 ") + kAddrWire + " 01"},
      {"LinkKeyReplyReversesTheKey", [] { return btsnd_hcic_link_key_req_reply(kAddr, key); },
       std::string("0b 04 16 ") + kAddrWire + seq_hex(0, 16, true)},
      {"PinReplyZeroFilled", [] { return btsnd_hcic_pin_code_req_reply(kAddr, 4, (const uint8_t *)"1234"); },
       std::string("0d 04 17 ") + kAddrWire + " 04 31 32 33 34" + zeros(12)},
      {"PinReplyOfSixteen",
       [] { return btsnd_hcic_pin_code_req_reply(kAddr, 16, (const uint8_t *)"0123456789abcdef"); },
       std::string("0d 04 17 ") + kAddrWire + " 10" + seq_hex('0', 10, false) + seq_hex('a', 6, false)},
      {"SetupEsco", [] { return btsnd_hcic_setup_esco_conn(0x0101, 8000, 8000, 12, 0x0060, 2, 0x003F); },
       "28 04 11 01 01 40 1f 00 00 40 1f 00 00 0c 00 60 00 02 3f 00"},
      {"UserConfirmAccept", [] { return btsnd_hcic_user_conf_reply(kAddr, 1); },
       std::string("2c 04 06 ") + kAddrWire},
      {"UserConfirmRefuse", [] { return btsnd_hcic_user_conf_reply(kAddr, 0); },
       std::string("2d 04 06 ") + kAddrWire},
      {"PasskeyReply", [] { return btsnd_hcic_user_passkey_reply(kAddr, 123456); },
       std::string("2e 04 0a ") + kAddrWire + " 40 e2 01 00"},
      {"IoCapabilityReply", [] { return btsnd_hcic_io_cap_req_reply(kAddr, 3, 0, 4); },
       std::string("2b 04 09 ") + kAddrWire + " 03 00 04"},
      {"RemoteOobReplyReversesCAndR", [] { return btsnd_hcic_rem_oob_reply(kAddr, oob_c, oob_r); },
       std::string("30 04 26 ") + kAddrWire + seq_hex(0, 16, true) + seq_hex(0x10, 16, true)},
      // Link policy
      {"SniffMode", [] { return btsnd_hcic_sniff_mode(0x0042, 800, 400, 4, 1); },
       "03 08 0a 42 00 20 03 90 01 04 00 01 00"},
      {"QosSetup", [] { return btsnd_hcic_qos_setup(0x0042, 0, 1, 1, 2, 3, 0xFFFFFFFF); },
       "07 08 14 42 00 00 01 01 00 00 00 02 00 00 00 03 00 00 00 ff ff ff ff"},
      {"FlowSpecification", [] { return btsnd_hcic_flow_specification(0x0042, 0, 1, 2, 44000, 1008, 80000, 10000); },
       "10 08 15 42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 10 27 00 00"},
      {"SwitchRole", [] { return btsnd_hcic_switch_role(kAddr, 0); }, std::string("0b 08 07 ") + kAddrWire + " 00"},
      {"WritePolicy", [] { return btsnd_hcic_write_policy_set(0x0042, 0x0005); }, "0d 08 04 42 00 05 00"},
      // Controller and baseband
      {"SetEventMaskReversed", [] { return btsnd_hcic_set_event_mask(0, mask); },
       "01 0c 08 ff ff ff ff ff 1f 00 00"},
      {"Reset", [] { return btsnd_hcic_reset(0); }, "03 0c 00"},
      {"EventFilterClearAll", [] { return btsnd_hcic_set_event_filter(0, 0, nullptr, 0); }, "05 0c 01 00"},
      {"EventFilterByClass", [] { return btsnd_hcic_set_event_filter(1, 1, class_cond, 7); },
       "05 0c 09 01 01 04 04 20 ff ff ff 02"},
      {"EventFilterByAddress", [] { return btsnd_hcic_set_event_filter(2, 2, addr_cond, 7); },
       std::string("05 0c 09 02 02 ") + kAddrWire + " 01"},
      {"EventFilterAllDevices", [] { return btsnd_hcic_set_event_filter(1, 0, nullptr, 0); }, "05 0c 02 01 00"},
      {"ChangeNameZeroFilled", [] { return btsnd_hcic_change_name((const uint8_t *)"Car"); },
       "13 0c f8 43 61 72" + zeros(245)},
      {"WriteClassReversed", [] { return btsnd_hcic_write_dev_class(cod); }, "24 0c 03 08 04 20"},
      {"HostNumCompletedPackets", [] { return btsnd_hcic_host_num_xmitted_pkts(2, handles, counts); },
       "35 0c 09 02 01 00 03 00 02 00 04 00"},
      {"IacLapsReversed", [] { return btsnd_hcic_write_cur_iac_lap(2, laps); }, "3a 0c 07 02 33 8b 9e 00 8b 9e"},
      {"HostBufferSize", [] { return btsnd_hcic_set_host_buf_size(1021, 64, 8, 10); },
       "33 0c 07 fd 03 40 08 00 0a 00"},
      {"LinkSupervisionTimeout", [] { return btsnd_hcic_write_link_super_tout(0, 0x0042, 0x7D00); },
       "37 0c 04 42 00 00 7d"},
      {"InquiryTxPowerSigned", [] { return btsnd_hcic_write_inq_tx_power(-4); }, "59 0c 01 fc"},
      {"ReadTxPower", [] { return btsnd_hcic_read_tx_power(0x0042, 1); }, "2d 0c 03 42 00 01"},
      {"SimplePairingMode", [] { return btsnd_hcic_write_simple_pairing_mode(1); }, "56 0c 01 01"},
      {"AfhRangeCleared", [] { return btsnd_hcic_set_afh_channels(10, 20); }, "3f 0c 0a ff 03 e0 ff ff ff ff ff ff 7f"},
      {"AfhReversedRangeIgnored", [] { return btsnd_hcic_set_afh_channels(20, 10); },
       "3f 0c 0a ff ff ff ff ff ff ff ff ff 7f"},
      {"AfhRangePastLastChannelIgnored", [] { return btsnd_hcic_set_afh_channels(0, 79); },
       "3f 0c 0a ff ff ff ff ff ff ff ff ff 7f"},
      {"AfhAllChannelsCleared", [] { return btsnd_hcic_set_afh_channels(0, 78); }, "3f 0c 0a" + zeros(10)},
      {"AfhCallersMapReversed", [] { return btsnd_hcic_set_afh_host_channel_class(afh_map); },
       "3f 0c 0a" + seq_hex(0, 10, true)},
      // Informational, status, testing, probe
      {"ReadLocalVersion", [] { return btsnd_hcic_read_local_ver(0); }, "01 10 00"},
      {"ReadLocalExtFeatures", [] { return btsnd_hcic_read_local_ext_features(1); }, "04 10 01 01"},
      {"ReadRssi", [] { return btsnd_hcic_read_rssi(0x0042); }, "05 14 02 42 00"},
      {"GetLinkQuality", [] { return btsnd_hcic_get_link_quality(0x0042); }, "03 14 02 42 00"},
      {"ReadClock", [] { return btsnd_hcic_read_clock(0x0042, 1); }, "07 14 03 42 00 01"},
      {"DeviceUnderTest", [] { return btsnd_hcic_enable_test_mode(); }, "03 18 00"},
      {"LivenessProbe", [] { return btsnd_hcic_nop(); }, "00 00 00"},
  };
}

class HcicGoldenTest : public HcicTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(HcicGoldenTest, PutsTheCommandOnTheWire) {
  const GoldenCase &c = GetParam();
  EXPECT_EQ(build(c.build), 1);
  auto sent = rig_.sent();
  // Asserted rather than expected, because the checks below index the first command.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hex(sent[0]), c.wire);
  // BT_HDR length = 3 + the parameter length byte.
  EXPECT_EQ(sent[0].size(), 3u + sent[0][2]);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Families, HcicGoldenTest, ::testing::ValuesIn(golden_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HcicTest, CreateConnectionAndNameRequestGoThroughThePagingQueue) {
  static constexpr BD_ADDR kOther = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  build([] { return btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0, 1); });
  // A status of 0 tells the stack that the page has started. It also answers the command, so what
  // delays a later one is the paging rule and not an unanswered command.
  rig_.event(hci_command_status(0x0405, 0));
  // The same peer may be paged again; another waits for the running page.
  build([] { return btsnd_hcic_rmt_name_req(kAddr, 1, 0, 0); });
  rig_.event(hci_command_status(0x0419, 0));
  build([] { return btsnd_hcic_create_conn(kOther, 0xCC18, 1, 0, 0, 1); });
  // The request to kOther returned to its caller but is held, so only two opcodes have gone out.
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0405, 0x0419}));
  // Stands in for the moment when the running page ends and the next held one may go.
  rig_.run([] { btm_acl_resubmit_page(); });
  ASSERT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0405, 0x0419, 0x0405}));
  // The address follows two opcode bytes and one length byte, so it occupies bytes 3 to 8. It
  // proves that the released command is the one for kOther.
  const Bytes held = rig_.sent()[2];
  EXPECT_EQ(hex(Bytes(held.begin() + 3, held.begin() + 9)), "66 44 33 22 11 00");
}

TEST_F(HcicTest, ResetDropsHeldPagesBeforeItGoes) {
  static constexpr BD_ADDR kOther = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  build([] { return btsnd_hcic_create_conn(kAddr, 0xCC18, 1, 0, 0, 1); });
  rig_.event(hci_command_status(0x0405, 0));
  build([] { return btsnd_hcic_create_conn(kOther, 0xCC18, 1, 0, 0, 1); });  // held
  build([] { return btsnd_hcic_reset(0); });
  // Answers the reset so that the next command can go out.
  rig_.event(hci_command_complete(0x0C03, {0x00}));
  // No page runs any more, and the held one is gone.
  build([] { return btsnd_hcic_create_conn(kOther, 0xCC18, 1, 0, 0, 1); });
  rig_.event(hci_command_status(0x0405, 0));
  // Had the held page survived the reset, this call would send it and a fourth opcode would appear
  // below.
  rig_.run([] { btm_acl_resubmit_page(); });
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0405, 0x0C03, 0x0405}));
}

TEST_F(HcicTest, WriteStoredKeyCutsToElevenKeys) {
  BD_ADDR addrs[12];
  BT_LINK_KEY keys[12];
  // Key i starts with the byte i. Keys go out reversed, so the last byte of a record names its
  // key: 10 for the eleventh. The 0xA0 at the front of each address likewise has to end the
  // address on the wire.
  for (uint8_t i = 0; i < 12; ++i) {
    memset(addrs[i], i, BD_ADDR_LEN);
    addrs[i][0] = 0xA0;
    for (uint8_t k = 0; k < LINK_KEY_LEN; ++k) keys[i][k] = static_cast<uint8_t>(k + i);
  }
  EXPECT_EQ(build([&] { return btsnd_hcic_write_stored_key(12, addrs, keys); }), 1);
  auto sent = rig_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // A record is 6 + 16 = 22 bytes, and one count byte precedes them: 1 + 11 * 22 = 243. Twelve
  // records would need 265, more than the one-byte parameter length can state.
  ASSERT_EQ(sent[0].size(), 3u + 243u);
  // Opcode 0x0C11, 243 parameter bytes, 11 keys.
  EXPECT_EQ(hex(Bytes(sent[0].begin(), sent[0].begin() + 4)), "11 0c f3 0b");
  // The first record: address then key, each reversed.
  EXPECT_EQ(hex(Bytes(sent[0].begin() + 4, sent[0].begin() + 4 + 22)),
            "00 00 00 00 00 a0 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00");
  // The eleventh ends the command; the twelfth is not there.
  EXPECT_EQ(sent[0].back(), 10);
}

// A caller-built command: the vendor callback slot first, the command after it.
void vsc_cb(tBTM_VENDOR_CMD_RESULT *) {}

TEST_F(HcicTest, VendorCommandStartsAfterAPointerSizedCallbackSlot) {
  uint8_t params[2] = {0x01, 0x02};
  BT_HDR *seen = nullptr;
  uint16_t offset = 0;
  tBTM_VSC_CMPL_CB slot = nullptr;
  rig_.run([&] {
    // The builder takes this buffer over, so the test does not free it.
    seen = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(HCIC_VSC_BUF_SIZE(2))));
    // Look at the buffer as queued: the window is shut, so it waits in the
    // transmit queue.
    btu_cb.hci_cmd_cb.cmd_window = 0;
    EXPECT_EQ(btsnd_hcic_vendor_spec_cmd(seen, 0x001A, 2, params, vsc_cb), 1);
    // Read inside the same run, while the buffer is still queued; once the command has been sent,
    // the pointer may no longer be used.
    offset = seen->offset;
    memcpy(&slot, seen->data, sizeof(slot));
  });
  // Measured with sizeof because a pointer takes 4 or 8 bytes depending on the platform.
  EXPECT_EQ(offset, sizeof(void *) + BT_HDR_TX_HEADROOM);
  EXPECT_EQ(slot, &vsc_cb);
  rig_.event(hci_command_complete(0x0000, {}));  // reopens the window
  auto sent = rig_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The vendor group 0x3F adds 0xFC00 to command 0x001A, giving 0xFC1A.
  EXPECT_EQ(hex(sent[0]), "1a fc 02 01 02");
}

TEST_F(HcicTest, WriteExtInquiryResponseFillsTheHeaderOfTheCallersBuffer) {
  rig_.run([] {
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(HCIC_EIR_BUF_SIZE));
    // The caller fills in only the response data; the builder writes the rest, including the
    // offset and length that p is not given here.
    memset(p->data + HCIC_EIR_DATA_OFFSET, 0x11, 240);
    EXPECT_EQ(btsnd_hcic_write_ext_inquiry_response(p, 1), 1);
  });
  auto sent = rig_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Three header bytes, one for the FEC flag and 240 of data. The length byte f1 is 241, the flag
  // plus the data.
  ASSERT_EQ(sent[0].size(), 244u);
  EXPECT_EQ(hex(Bytes(sent[0].begin(), sent[0].begin() + 5)), "52 0c f1 01 11");
  EXPECT_EQ(sent[0].back(), 0x11);
}

struct RefusalCase {
  const char *name;
  std::function<uint8_t()> build;
};

class HcicRefusalTest : public HcicTest, public ::testing::WithParamInterface<RefusalCase> {};

// Some cases allocate a buffer inside build, after the first count. Equal counts therefore show
// that the builder frees a buffer it was handed even when it refuses the call.
TEST_P(HcicRefusalTest, RefusesQueuesNothingAndKeepsNoBuffer) {
  size_t before = 0, after = 0;
  uint8_t rc = 0xFF;
  rig_.run([&] {
    before = buffers_in_use();
    rc = GetParam().build();
    after = buffers_in_use();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(rig_.sent().empty());
  EXPECT_EQ(after, before);
}

// The buffer is not freed here, since the builder owns it whatever it returns. params has 300
// bytes so that a length of 256 still lies within the array.
uint8_t vendor_with(uint16_t len, uint16_t buf_size) {
  static uint8_t params[300];
  void *buf = GKI_getbuf(buf_size);
  return btsnd_hcic_vendor_spec_cmd(buf, 0x001A, len, params, nullptr);
}

// Several cases sit just past the 255 parameter bytes that HCI allows: 64 handles need 1 + 64 * 4
// = 257, 85 LAPs need 1 + 85 * 3 = 256, and a 254-byte condition behind two type bytes also makes
// 256. The others break a fixed size or offer a buffer that is too small.
INSTANTIATE_TEST_SUITE_P(
    Lengths, HcicRefusalTest,
    ::testing::Values(
        RefusalCase{"PinOfSeventeen",
                    [] { return btsnd_hcic_pin_code_req_reply(kAddr, 17, (const uint8_t *)"0123456789abcdefg"); }},
        RefusalCase{"SixtyFourHandles",
                    [] {
                      static uint16_t h[64] = {}, n[64] = {};
                      return btsnd_hcic_host_num_xmitted_pkts(64, h, n);
                    }},
        RefusalCase{"EightyFiveLaps",
                    [] {
                      static LAP laps[85] = {};
                      return btsnd_hcic_write_cur_iac_lap(85, laps);
                    }},
        RefusalCase{"ClassConditionOfThree",
                    [] {
                      // A class condition takes 7 bytes, as in the accepted case above; 3 would
                      // leave the mask and the closing byte missing.
                      static uint8_t cond[3] = {};
                      return btsnd_hcic_set_event_filter(1, 1, cond, 3);
                    }},
        RefusalCase{"AddressConditionOfFive",
                    [] {
                      static uint8_t cond[5] = {};
                      return btsnd_hcic_set_event_filter(2, 2, cond, 5);
                    }},
        RefusalCase{"ConditionPastTheParameterLimit",
                    [] {
                      static uint8_t cond[254] = {};
                      return btsnd_hcic_set_event_filter(1, 0, cond, 254);
                    }},
        RefusalCase{"VendorParametersOver255", [] { return vendor_with(256, HCIC_VSC_BUF_SIZE(256)); }},
        RefusalCase{"VendorBufferTooSmall", [] { return vendor_with(200, HCIC_VSC_BUF_SIZE(10)); }},
        RefusalCase{"EirBufferTooSmall",
                    [] { return btsnd_hcic_write_ext_inquiry_response(GKI_getbuf(64), 0); }},
        RefusalCase{"AclHeaderWithoutRoom",
                    [] {
                      auto *p = static_cast<BT_HDR *>(GKI_getbuf(64));
                      // The ACL header takes 4 bytes in front of the payload, and an offset of 2
                      // leaves only 2.
                      p->offset = 2;
                      p->len = 4;
                      return btsnd_hcic_data(p, 4, 0x0042, 2, 0);
                    }},
        // Room for the ACL header but none left for the transport's type byte.
        RefusalCase{"AclHeaderWithoutTransportRoom",
                    [] {
                      auto *p = static_cast<BT_HDR *>(GKI_getbuf(64));
                      p->offset = 4;
                      p->len = 4;
                      return btsnd_hcic_data(p, 4, 0x0042, 2, 0);
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HcicTest, NoBufferMeansZeroAndNothingSent) {
  rig_.run([] {
    // Takes buffers until GKI returns null, so the builders below find nothing to allocate.
    std::vector<void *> taken;
    while (void *p = GKI_getbuf(8)) taken.push_back(p);
    EXPECT_EQ(btsnd_hcic_read_bd_addr(), 0);
    EXPECT_EQ(btsnd_hcic_disconnect(0x0042, 0x13), 0);
    // Given back within the same run, so that the rig has buffers again when it continues.
    for (void *p : taken) GKI_freebuf(p);
  });
  EXPECT_TRUE(rig_.sent().empty());
}

TEST_F(HcicTest, UnknownControllerIdIsDiscarded) {
  // The builder still returns 1: that value says the command was built and handed on, and the
  // unknown id is noticed only later, on the way out.
  EXPECT_EQ(build([] { return btsnd_hcic_read_local_ver(1); }), 1);
  EXPECT_TRUE(rig_.sent().empty());
  EXPECT_TRUE(log_.contains("BTU HCI(ctrl id=1) controller ID not recognized")) << log_.dump();
}

TEST_F(HcicTest, AclDataHeaderGoesInFrontOfThePayload) {
  rig_.run([] {
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(64));
    // Eight bytes in front leave room for the 4-byte header and the transport's type byte.
    p->offset = 8;
    p->len = 2;
    p->data[8] = 0xAB;
    p->data[9] = 0xCD;
    EXPECT_EQ(btsnd_hcic_data(p, 2, 0x0042, 2, 0), 1);
  });
  // ACL data is not a command: it reaches the transport as 0x2100.
  EXPECT_TRUE(rig_.sent().empty());
  auto acl = rig_.sent_acl();
  ASSERT_EQ(acl.size(), 1u);
  // The flag value 2 sits above the 12-bit handle: 0x0042 | 2 << 12 = 0x2042, sent as 42 20. The
  // payload length 2 follows as 02 00.
  EXPECT_EQ(hex(acl[0]), "42 20 02 00 ab cd");
}

}  // namespace
}  // namespace qxtest
