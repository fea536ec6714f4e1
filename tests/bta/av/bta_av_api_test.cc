// ctest: WRAP=bta_sys_sendmsg
// The A/V layer's requests: the message each posts to the stack task, field
// by field; the one request that answers at once; and that none posts
// anything or keeps a buffer when the pools are empty.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bta_av_ci.h"
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"

namespace {

// Runs the A/V requests against real buffer pools but without a stack task: a replacement for
// bta_sys_sendmsg queues what they post in g_posted, where the tests read it. A table pairs most
// requests with the event, field and contents their message must show, and two tests walk it, once
// with buffers to be had and once with none. The queue owns the messages, so a test has to empty
// it with drop() before the pools are compared with their baseline. Pools, trace level, module
// registration and published stream states are global, so the fixture sets and restores them
// around each test.
std::deque<BT_HDR *> g_posted;

}  // namespace

// The linker's wrap option sends calls of bta_sys_sendmsg here, by the exact symbol name, hence
// the C linkage and the place outside the unnamed namespace. The message is neither handled nor
// freed here: it stays readable until drop() gives it back.
extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }

namespace {

using Bytes = std::vector<uint8_t>;

constexpr BD_ADDR kPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0C};

// Used for its address, which the enable case finds again in the message; nothing in these tests
// delivers an event to it.
void av_cback(tBTA_AV_EVT, tBTA_AV *) {}
void data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}

// A null pointer gives an empty vector, so a missing pointer shows up as a failed comparison and
// not as a crash of the whole test program.
Bytes bytes(const uint8_t *p, size_t n) { return p == nullptr ? Bytes{} : Bytes(p, p + n); }

// Whether `p` points into the message `p_msg` of `size` bytes.
bool inside(const void *p, const BT_HDR *p_msg, size_t size) {
  // The range is half open: for a message of 40 bytes, offset 39 is inside and offset 40 is not.
  // Just the start of the data is tested, so callers compare the contents as well.
  const auto *b = reinterpret_cast<const uint8_t *>(p_msg);
  const auto *q = static_cast<const uint8_t *>(p);
  return q >= b && q < b + size;
}

class AvApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pools must exist before anything counts or takes buffers; the assertion ends the set-up
    // if they don't.
    ASSERT_EQ(GKI_init(), 0);
    bta_sys_cb = tBTA_SYS_CB{};
    saved_level_ = appl_trace_level;
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    // The published states are what BTA_AvReqOpen answers from, and they are not part of the
    // fixture, so each test starts with no stream block whatever ran before it.
    for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
    // Taken last, so that whatever the set-up itself holds counts as part of the baseline.
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // Messages a test left in the queue, or left there by a failed assertion, go back first;
    // otherwise they would count as a leak below.
    drop();
    appl_trace_level = saved_level_;
    // Enabling registers the module, and with no stack task to handle the disable message it stays
    // registered, so it is taken out by hand.
    bta_sys_deregister(BTA_ID_AV);
    for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
    // Has to come before GKI_shutdown, while there are still pools to count.
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    GKI_shutdown();
  }
  // Frees the messages themselves. A packet that a message merely points to, as the metadata
  // messages do, is not freed here.
  static void drop() {
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
  }
  // The one message posted since the last look; its event and field checked.
  template <typename T>
  static const T *only_posted(uint16_t event, uint16_t layer_specific) {
    // Zero messages and two are both failures, and both return null, so callers test the result
    // before reading it. A wrong event or field is reported too, but the message is still
    // returned.
    if (g_posted.size() != 1) {
      ADD_FAILURE() << g_posted.size() << " messages posted";
      return nullptr;
    }
    EXPECT_EQ(g_posted.front()->event, event);
    EXPECT_EQ(g_posted.front()->layer_specific, layer_specific);
    // The cast relies on the message struct beginning with its BT_HDR. The pointer is good until
    // the next drop().
    return reinterpret_cast<const T *>(g_posted.front());
  }

  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

// One request and what its message must hold past the header.
struct RequestCase {
  // Shown with a failure through SCOPED_TRACE, to tell which row of the table went wrong.
  const char *name;
  std::function<void()> request;
  uint16_t event;
  uint16_t layer_specific;
  std::function<void(const BT_HDR *)> check;  // null: nothing after the header
};

// Longer than the name field of the register message. The first 34 characters, which the message
// is expected to keep, are "Advanced Audio Sink of the car, 40".
const std::string k40 = "Advanced Audio Sink of the car, 40 chars";

// The arrays are static because the lambdas use them without a capture and run after this function
// has returned; as plain locals they would be gone by then.
std::vector<RequestCase> request_cases() {
  // Entries after the seven given are zero, and the reconfigure case compares the full
  // AVDT_CODEC_SIZE bytes, so the tail must be copied too.
  static const uint8_t kCodec[AVDT_CODEC_SIZE] = {6, 0, 0, 0x21, 0x15, 2, 53};
  static const uint8_t kProtect[] = {2, 0x02, 0x00};
  static const uint8_t kData[] = {0x31, 0x00, 0x00, 0x05, 0x0D, 0x00, 0x00, 0x00, 0x00};
  static const uint8_t kSeids[] = {1, 3};
  return {
      {"enable", [] { BTA_AvEnable(0x12, 0x824A, av_cback); }, BTA_AV_API_ENABLE_EVT, 0,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_ENABLE *>(p);
         EXPECT_EQ(m->p_cback, av_cback);
         EXPECT_EQ(m->features, 0x824A);
         EXPECT_EQ(m->sec_mask, 0x12);
       }},
      {"register", [] { BTA_AvRegister(0x40, "Advanced Audio Sink", 0, data_cback, 0x110B); },
       BTA_AV_API_REGISTER_EVT, 0x40,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_REG *>(p);
         EXPECT_STREQ(m->p_service_name, "Advanced Audio Sink");
         EXPECT_EQ(m->app_id, 0);
         EXPECT_EQ(m->p_app_data_cback, data_cback);
         EXPECT_EQ(m->service_uuid, 0x110B);
       }},
      {"register with a 40-character name", [] { BTA_AvRegister(0x40, k40.c_str(), 7, nullptr, 0x110A); },
       BTA_AV_API_REGISTER_EVT, 0x40,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_REG *>(p);
         // Building a std::string from the field reads up to its terminator, so this checks both
         // the cut at 34 characters and that a terminator follows them.
         EXPECT_EQ(std::string(m->p_service_name), k40.substr(0, 34));
         EXPECT_EQ(m->app_id, 7);
         EXPECT_EQ(m->service_uuid, 0x110A);
       }},
      {"register without a name", [] { BTA_AvRegister(0x40, nullptr, 0, data_cback, 0x110B); },
       BTA_AV_API_REGISTER_EVT, 0x40,
       [](const BT_HDR *p) { EXPECT_STREQ(reinterpret_cast<const tBTA_AV_API_REG *>(p)->p_service_name, ""); }},
      {"deregister", [] { BTA_AvDeregister(0x42); }, BTA_AV_API_DEREGISTER_EVT, 0x42, nullptr},
      {"open", [] { BTA_AvOpen(kPeer, 0x41, true, 0x12, 0x110B); }, BTA_AV_API_OPEN_EVT, 0x41,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_OPEN *>(p);
         EXPECT_EQ(bytes(m->bd_addr, 6), bytes(kPeer, 6));
         EXPECT_TRUE(m->use_rc);
         EXPECT_EQ(m->sec_mask, 0x12);
         EXPECT_EQ(m->switch_res, 0);
         EXPECT_EQ(m->uuid, 0x110B);
       }},
      {"close", [] { BTA_AvClose(0x42); }, BTA_AV_API_CLOSE_EVT, 0x42, nullptr},
      {"disconnect", [] { BTA_AvDisconnect(kPeer); }, BTA_AV_API_DISCONNECT_EVT, 0,
       [](const BT_HDR *p) {
         EXPECT_EQ(bytes(reinterpret_cast<const tBTA_AV_API_DISCNT *>(p)->bd_addr, 6), bytes(kPeer, 6));
       }},
      {"start", [] { BTA_AvStart(); }, BTA_AV_API_START_EVT, 0, nullptr},
      {"stop with suspend", [] { BTA_AvStop(true); }, BTA_AV_API_STOP_EVT, 0,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_STOP *>(p);
         EXPECT_TRUE(m->suspend);
         // The request takes no flush argument; the message asks for a flush with suspend and
         // without it.
         EXPECT_TRUE(m->flush);
       }},
      {"stop without suspend", [] { BTA_AvStop(false); }, BTA_AV_API_STOP_EVT, 0,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_STOP *>(p);
         EXPECT_FALSE(m->suspend);
         EXPECT_TRUE(m->flush);
       }},
      {"focus", [] { BTA_AvFocus(kPeer); }, BTA_AV_API_FOCUS_EVT, 0,
       [](const BT_HDR *p) {
         EXPECT_EQ(bytes(reinterpret_cast<const tBTA_AV_API_DISCNT *>(p)->bd_addr, 6), bytes(kPeer, 6));
       }},
      {"sink enable", [] { BTA_AvEnable_Sink(1); }, BTA_AV_SINK_ENABLE_EVT, 1, nullptr},
      {"reconfigure", [] { BTA_AvReconfig(0x41, true, 2, kCodec, sizeof kProtect, kProtect); },
       BTA_AV_API_RECONFIG_EVT, 0x41,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_RCFG *>(p);
         EXPECT_EQ(bytes(m->codec_info, AVDT_CODEC_SIZE), bytes(kCodec, AVDT_CODEC_SIZE));
         EXPECT_EQ(m->num_protect, sizeof kProtect);
         EXPECT_TRUE(m->suspend);
         EXPECT_EQ(m->sep_info_idx, 2);
         // The protection bytes sit directly behind the struct in the same buffer, so the receiver
         // frees both with one call and the caller's array need not outlive the request.
         EXPECT_EQ(static_cast<const void *>(m->p_protect_info), static_cast<const void *>(m + 1));
         EXPECT_EQ(bytes(m->p_protect_info, m->num_protect), bytes(kProtect, sizeof kProtect));
       }},
      {"protection request", [] { BTA_AvProtectReq(0x41, kProtect, sizeof kProtect); },
       BTA_AV_API_PROTECT_REQ_EVT, 0x41,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_PROTECT_REQ *>(p);
         EXPECT_EQ(m->len, sizeof kProtect);
         EXPECT_TRUE(inside(m->p_data, p, sizeof(*m) + sizeof kProtect));
         EXPECT_EQ(bytes(m->p_data, m->len), bytes(kProtect, sizeof kProtect));
       }},
      {"protection request without data", [] { BTA_AvProtectReq(0x41, nullptr, 9); }, BTA_AV_API_PROTECT_REQ_EVT,
       0x41,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_PROTECT_REQ *>(p);
         EXPECT_EQ(m->p_data, nullptr);
         // The request passed a length of 9 with a null pointer. The length in the message must
         // drop to 0, or a reader trusting it would follow the null pointer.
         EXPECT_EQ(m->len, 0);
       }},
      {"protection response", [] { BTA_AvProtectRsp(0x42, 0xC1, kProtect, sizeof kProtect); },
       BTA_AV_API_PROTECT_RSP_EVT, 0x42,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_PROTECT_RSP *>(p);
         EXPECT_EQ(m->error_code, 0xC1);
         EXPECT_TRUE(inside(m->p_data, p, sizeof(*m) + sizeof kProtect));
         EXPECT_EQ(bytes(m->p_data, m->len), bytes(kProtect, sizeof kProtect));
       }},
      {"open remote control", [] { BTA_AvOpenRc(0x41); }, BTA_AV_API_RC_OPEN_EVT, 0x41, nullptr},
      {"close remote control", [] { BTA_AvCloseRc(2); }, BTA_AV_API_RC_CLOSE_EVT, 2, nullptr},
      {"remote command", [] { BTA_AvRemoteCmd(1, 5, 0x44, 1, kPeer); }, BTA_AV_API_REMOTE_CMD_EVT, 1,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_REMOTE_CMD *>(p);
         EXPECT_EQ(bytes(m->bd_addr, 6), bytes(kPeer, 6));
         EXPECT_EQ(m->msg.op_id, 0x44);
         EXPECT_EQ(m->msg.state, 1);
         EXPECT_EQ(m->msg.pass_len, 0);
         EXPECT_EQ(m->msg.p_pass_data, nullptr);
         EXPECT_EQ(m->label, 5);
       }},
      {"vendor remote command", [] { BTA_CT_AvVendorRemoteCmd(3, 9, 0x05, 0); }, BTA_AV_API_REMOTE_CMD_EVT, 3,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_REMOTE_CMD *>(p);
         EXPECT_EQ(bytes(m->bd_addr, 6), Bytes(6, 0)) << "not filled";
         EXPECT_EQ(m->msg.op_id, 0x7E);
         EXPECT_EQ(m->msg.state, 0);
         // An ASSERT leaves just this lambda, which is enough to keep the lines below from reading
         // five bytes that aren't there.
         ASSERT_EQ(m->msg.pass_len, 5);
         EXPECT_TRUE(inside(m->msg.p_pass_data, p, sizeof(*m) + 5));
         // The first three bytes spell 0x001958, the company id that metadata commands carry, high
         // byte first; the last two hold the 0x05 given to the request.
         EXPECT_EQ(bytes(m->msg.p_pass_data, 5), (Bytes{0x00, 0x19, 0x58, 0x00, 0x05}));
         EXPECT_EQ(m->label, 9);
       }},
      {"vendor response with company id 0", [] { BTA_AvVendorRsp(1, 4, 0x0C, kData, sizeof kData, 0); },
       BTA_AV_API_VENDOR_RSP_EVT, 1,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_VENDOR *>(p);
         EXPECT_EQ(m->msg.hdr.ctype, 0x0C);
         // Company id 0 stands for the default, 0x001018, the same id BTA_AvVendorCmd uses; the
         // next case shows that a nonzero id is kept as given.
         EXPECT_EQ(m->msg.company_id, 0x001018u);
         EXPECT_EQ(bytes(m->msg.p_vendor_data, m->msg.vendor_len), bytes(kData, sizeof kData));
         EXPECT_EQ(m->label, 4);
       }},
      {"vendor response with its own company id", [] { BTA_AvVendorRsp(1, 4, 0x0C, kData, sizeof kData, 0xABCDEF); },
       BTA_AV_API_VENDOR_RSP_EVT, 1,
       [](const BT_HDR *p) {
         EXPECT_EQ(reinterpret_cast<const tBTA_AV_API_VENDOR *>(p)->msg.company_id, 0xABCDEFu);
       }},
      {"metadata command without data", [] { BTA_CT_AvMetaCmd(0, 2, 0x01, nullptr, 4); }, BTA_AV_API_VENDOR_CMD_EVT,
       0,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_API_VENDOR *>(p);
         EXPECT_EQ(m->msg.p_vendor_data, nullptr);
         // As with the protection request, a length without data, here 4, becomes 0.
         EXPECT_EQ(m->msg.vendor_len, 0);
         EXPECT_EQ(m->msg.company_id, 0x001958u);
       }},
      {"source data ready", [] { bta_av_ci_src_data_ready(0x40); }, BTA_AV_CI_SRC_DATA_READY_EVT, 0x40, nullptr},
      {"configuration accepted", [] { bta_av_ci_setconfig(0x41, 0, 0, 2, kSeids, true, 7); },
       BTA_AV_CI_SETCONFIG_OK_EVT, 0x41,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_CI_SETCONFIG *>(p);
         EXPECT_EQ(m->avdt_handle, 7);
         // The error code picks the event: 0 posts the OK event, while the 0x0D of the refused
         // case posts the FAIL event.
         EXPECT_EQ(m->err_code, 0);
         EXPECT_EQ(m->category, 0);
         ASSERT_EQ(m->num_seid, 2);
         EXPECT_TRUE(inside(m->p_seid, p, sizeof(*m) + 2));
         EXPECT_EQ(bytes(m->p_seid, 2), bytes(kSeids, 2));
         EXPECT_TRUE(m->recfg_needed);
       }},
      {"configuration refused, a count of 3 without a list", [] { bta_av_ci_setconfig(0x42, 0x0D, 7, 3, nullptr, false, 2); },
       BTA_AV_CI_SETCONFIG_FAIL_EVT, 0x42,
       [](const BT_HDR *p) {
         const auto *m = reinterpret_cast<const tBTA_AV_CI_SETCONFIG *>(p);
         EXPECT_EQ(m->avdt_handle, 2);
         EXPECT_EQ(m->err_code, 0x0D);
         EXPECT_EQ(m->category, 7);
         // The count of 3 came with a null list, so the message must claim no entries.
         EXPECT_EQ(m->num_seid, 0);
         EXPECT_EQ(m->p_seid, nullptr);
         EXPECT_FALSE(m->recfg_needed);
       }},
      {"disable", [] { BTA_AvDisable(); }, BTA_AV_API_DISABLE_EVT, 0, nullptr},
  };
}

TEST_F(AvApiTest, EachRequestPostsItsMessage) {
  for (const RequestCase &c : request_cases()) {
    SCOPED_TRACE(c.name);
    c.request();
    // The cast to BT_HDR is enough here, because each check casts on to its own message type.
    const BT_HDR *p = only_posted<BT_HDR>(c.event, c.layer_specific);
    // A row with a null check gives an empty std::function, and calling that would throw.
    if (p != nullptr && c.check) c.check(p);
    // Emptied after each row, as only_posted() insists on a single message in the queue.
    drop();
  }
}

// The module leaves the system manager only once the stack task has handled
// the disable (the manager's tests): removed here, the message would be dropped.
TEST_F(AvApiTest, EnableRegistersTheModuleAndDisableKeepsItForItsMessage) {
  BTA_AvEnable(0x12, 0x824A, av_cback);
  EXPECT_TRUE(bta_sys_is_register(BTA_ID_AV));
  ASSERT_NE(bta_sys_cb.reg[BTA_ID_AV], nullptr);
  EXPECT_EQ(bta_sys_cb.reg[BTA_ID_AV]->evt_hdlr, bta_av_hdl_event);
  EXPECT_EQ(bta_sys_cb.reg[BTA_ID_AV]->disable, BTA_AvDisable);
  BTA_AvDisable();
  EXPECT_TRUE(bta_sys_is_register(BTA_ID_AV)) << "the disable message must still reach the module";
  // The queue holds the enable message at index 0 and the disable message at index 1.
  ASSERT_EQ(g_posted.size(), 2u);
  EXPECT_EQ(g_posted[1]->event, BTA_AV_API_DISABLE_EVT);
}

TEST_F(AvApiTest, VendorAndMetadataCommandsDifferOnlyInTheCompanyId) {
  const uint8_t data[] = {0x10, 0x00, 0x00, 0x01, 0x03};
  BTA_AvVendorCmd(2, 6, 0x01, data, sizeof data);
  BTA_CT_AvMetaCmd(2, 6, 0x01, data, sizeof data);
  ASSERT_EQ(g_posted.size(), 2u);
  const auto *v = reinterpret_cast<const tBTA_AV_API_VENDOR *>(g_posted[0]);
  const auto *m = reinterpret_cast<const tBTA_AV_API_VENDOR *>(g_posted[1]);
  EXPECT_EQ(v->msg.company_id, 0x001018u);
  EXPECT_EQ(m->msg.company_id, 0x001958u);
  for (const tBTA_AV_API_VENDOR *p : {v, m}) {
    EXPECT_EQ(p->hdr.event, BTA_AV_API_VENDOR_CMD_EVT);
    EXPECT_EQ(p->hdr.layer_specific, 2);
    EXPECT_EQ(p->msg.hdr.ctype, 0x01);
    // The subunit type and id are not arguments of either request; the module fills them in
    // itself, the same for both.
    EXPECT_EQ(p->msg.hdr.subunit_type, 9);
    EXPECT_EQ(p->msg.hdr.subunit_id, 0);
    EXPECT_EQ(p->label, 6);
    EXPECT_TRUE(inside(p->msg.p_vendor_data, reinterpret_cast<const BT_HDR *>(p), sizeof(*p) + sizeof data))
        << "the data travel in the message";
    EXPECT_EQ(bytes(p->msg.p_vendor_data, p->msg.vendor_len), bytes(data, sizeof data));
  }
}

TEST_F(AvApiTest, MetadataMessagesCarryThePacket) {
  BT_HDR *p_rsp = qxtest::make_msg(0, 20);
  BT_HDR *p_cmd = qxtest::make_msg(0, 20);
  BTA_AvMetaRsp(1, 3, 0x0C, p_rsp);
  BTA_AvMetaCmd(1, 4, 0x03, p_cmd);
  ASSERT_EQ(g_posted.size(), 2u);
  const auto *r = reinterpret_cast<const tBTA_AV_API_META_RSP *>(g_posted[0]);
  const auto *c = reinterpret_cast<const tBTA_AV_API_META_RSP *>(g_posted[1]);
  for (const auto *m : {r, c}) {
    // Command and response travel under the same event, so is_rsp is what tells them apart for the
    // receiver.
    EXPECT_EQ(m->hdr.event, BTA_AV_API_META_RSP_EVT);
    EXPECT_EQ(m->hdr.layer_specific, 1);
  }
  EXPECT_TRUE(r->is_rsp);
  EXPECT_EQ(r->label, 3);
  EXPECT_EQ(r->rsp_code, 0x0C);
  // The packet is handed over by pointer and not copied. Once posted it belongs to whoever handles
  // the message.
  EXPECT_EQ(r->p_pkt, p_rsp);
  EXPECT_FALSE(c->is_rsp);
  EXPECT_EQ(c->label, 4);
  EXPECT_EQ(c->rsp_code, 0x03);
  EXPECT_EQ(c->p_pkt, p_cmd);
  // No stack task takes the packets over here and drop() frees only the messages, so the test has
  // to return both packets for the pools to reach their baseline.
  GKI_freebuf(p_rsp);
  GKI_freebuf(p_cmd);
}

// The low part of the handle counts stream blocks from 1: 0x41 is block 0 and 0x42 is block 1.
// 0x40 therefore names no block, and 0x43 lies past the last one. The open is granted only if the
// named block is published as INIT.
TEST_F(AvApiTest, RequestOpenAnswersFromTheStreamBlocksState) {
  qxtest::LogCapture log;
  const struct {
    const char *name;
    uint8_t state0;
    uint8_t handle;
    uint8_t want;
  } cases[] = {
      {"no block", BTA_AV_SCB_NONE, 0x41, BTA_AV_FAIL_RESOURCES},
      {"block 0 in INIT", BTA_AV_SCB_INIT_ST, 0x41, BTA_AV_SUCCESS},
      {"block 0 opening", 1, 0x41, BTA_AV_FAIL_RESOURCES},
      {"handle of block 1, which has none", BTA_AV_SCB_INIT_ST, 0x42, BTA_AV_FAIL_RESOURCES},
      {"handle past the blocks", BTA_AV_SCB_INIT_ST, 0x43, BTA_AV_FAIL_RESOURCES},
      {"handle of no block at all", BTA_AV_SCB_INIT_ST, 0x40, BTA_AV_FAIL_RESOURCES},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the refusal logged by an earlier row would satisfy or break the log checks of
    // a later one.
    log.clear();
    // Just block 0 changes from row to row; block 1 keeps the "none" state from the set-up, which
    // is why handle 0x42 is refused although block 0 is ready.
    bta_av_publish_scb_state(0, c.state0);
    EXPECT_EQ(BTA_AvReqOpen(kPeer, c.handle, false, 0x12, 0x110B), c.want);
    if (c.want == BTA_AV_SUCCESS) {
      const auto *m = only_posted<tBTA_AV_API_OPEN>(BTA_AV_API_OPEN_EVT, c.handle);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(bytes(m->bd_addr, 6), bytes(kPeer, 6));
      EXPECT_FALSE(m->use_rc);
      EXPECT_EQ(m->sec_mask, 0x12);
      EXPECT_EQ(m->uuid, 0x110B);
      EXPECT_FALSE(log.contains("could not allocate handle"));
    } else {
      EXPECT_TRUE(g_posted.empty()) << "a refused open posts nothing";
      EXPECT_TRUE(log.contains("BTA_AvReqOpen: could not allocate handle"));
    }
    drop();
  }
}

TEST_F(AvApiTest, WithNoBufferLeftEveryRequestIsDropped) {
  // Must be taken before the pools are drained, since nothing could be allocated afterwards.
  BT_HDR *p_pkt = qxtest::make_msg(0, 20);
  // With block 0 ready, the state check passes, so the refusal expected from BTA_AvReqOpen below
  // can be put down to the lack of a buffer.
  bta_av_publish_scb_state(0, BTA_AV_SCB_INIT_ST);
  std::vector<void *> hoard;
  while (void *p = GKI_getbuf(1)) hoard.push_back(p);
  // If the very first allocation had failed, the loop would have drained nothing and the rest
  // would prove little.
  ASSERT_FALSE(hoard.empty());
  // Only the requests run, not the checks, as there should be no message to look at. A request
  // that wrote to its buffer without testing it for null would crash here.
  for (const RequestCase &c : request_cases()) c.request();
  EXPECT_EQ(BTA_AvReqOpen(kPeer, 0x41, false, 0x12, 0x110B), BTA_AV_FAIL_RESOURCES);
  BTA_AvMetaRsp(1, 3, 0x0C, p_pkt);  // the packet is freed at once
  EXPECT_TRUE(g_posted.empty());
  // The hoard still holds the rest, so a buffer can be had now only if one was given back, and
  // p_pkt is the one that should have been.
  void *p_again = GKI_getbuf(1);
  EXPECT_NE(p_again, nullptr) << "the packet's buffer came back";
  if (p_again != nullptr) GKI_freebuf(p_again);
  // Returned before the tear-down, whose baseline check would otherwise report them as lost.
  for (void *p : hoard) GKI_freebuf(p);
}

}  // namespace
