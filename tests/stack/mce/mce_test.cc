// ctest: WRAP=OBX_HdrInit,OBX_AddUtf8NameHdr,OBX_AddTypeHdr,OBX_AddByteStrHdr,OBX_AddBodyHdr,OBX_AddTargetHdr,OBX_GetReq,OBX_PutReq,OBX_SetPathReq,OBX_DisconnectReq,OBX_AllocSession,OBX_CreateSession,OBX_ConnectRsp,OBX_DisconnectRsp,OBX_PutRsp,OBX_StartServer,OBX_GetPeerAddr,BTM_SetSecurityLevel,L2CA_AllocatePSM
// The message access client core against scripted OBEX results: the bytes
// of every request's headers and application parameters, requests whose
// packet or headers cannot be had, the CONNECT and its security, the
// notification server's start, record and answers (only the MAS session's
// phone may connect to it), and both OBEX callbacks' dispatch with every
// packet freed or handed on.
#include <cstring>
#include <string>
#include <vector>

#include "btm_api.h"
#include "l2c_api.h"
#include "mce_api.h"
#include "../sdp/sdp_world.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One request as it reached the OBEX boundary. The bytes are copied out of the packet, so the
// record outlives it. A missing packet and an empty one both give an empty obex, which is why
// has_pkt is kept apart.
struct Sent {
  std::string op;  // "GET", "PUT", "SETPATH", "DISCONNECT", "CREATE"
  uint16_t handle;
  uint8_t arg;  // final flag or SETPATH flags
  bool has_pkt;
  Bytes obex;
};
// The fields follow the argument order of BTM_SetSecurityLevel, less its return value, because the
// wrapper fills them by position. Reordering them would shift values silently between the integer
// fields.
struct SecCall {
  bool orig;
  std::string name;
  uint8_t service_id;
  uint16_t level, psm;
  uint32_t proto, chan;
};
// Answers are stored with OBX_FINAL already set, so a scripted or expected code reads as the byte
// with that bit: 0x20 becomes 0xA0 and 0x43 becomes 0xC3.
struct Rsp {
  std::string op;
  uint16_t handle;
  uint8_t code;
};

// Scripted results.
bool g_no_packet = false;
// Names the one header whose adding is to fail; an empty string matches none, so the real builders
// run.
std::string g_fail_hdr;  // "name", "type", "params", "body", "target"
obx_status_t g_alloc_status = OBX_STATUS_OK;
obx_status_t g_create_status = OBX_STATUS_OK;
obx_status_t g_rsp_status = OBX_STATUS_OK;
obx_handle_t g_alloc_handle = 0x81;
uint16_t g_alloc_psm_out = 0;  // non-zero: written back by the allocation
BD_ADDR g_peer = {};
uint16_t g_peer_result = 0;
uint16_t g_psm = 0x1005;

// What was seen.
std::vector<uint16_t> g_init_sizes;
std::vector<Sent> g_sent;
std::vector<SecCall> g_sec;
std::vector<Rsp> g_rsps;
obx_start_params_t g_start = {};
// Kept apart from g_start because that copy holds only the caller's pointer to the target, which
// need not stay valid after the start call returns. SetUp clears g_starts but neither of these
// two, so check the count before reading them.
obx_target_t g_start_target = {};
int g_starts = 0;

Bytes obex_of(const obx_packet_t *p) {
  return p != nullptr ? Bytes(p->data + p->offset, p->data + p->offset + p->len) : Bytes{};
}

// Stands in for OBEX taking over the packet. The bytes must be copied before GKI_freebuf, and the
// free is what lets the tests compare pool use with baseline_: a request that was sent leaves
// nothing behind, so whatever remains was leaked by the client code.
void take(const std::string &op, uint16_t handle, uint8_t arg, obx_packet_t *p_pkt) {
  g_sent.push_back({op, handle, arg, p_pkt != nullptr, obex_of(p_pkt)});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

}  // namespace

extern "C" {
// The linker's wrap option sends calls for OBX_HdrInit to the __wrap_ function and binds the
// __real_ name to the library's own. Both are matched by exact symbol name, so these declarations
// must stay inside extern "C", and a new wrapper also needs its name in the WRAP list at the top.
obx_packet_t *__real_OBX_HdrInit(obx_handle_t handle, uint16_t req_size);
obx_packet_t *__wrap_OBX_HdrInit(obx_handle_t /*handle*/, uint16_t req_size) {
  // Recorded before the scripted failure is looked at, so a refused packet still leaves its
  // requested size here.
  g_init_sizes.push_back(req_size);
  if (g_no_packet) return nullptr;
  // The handles in these tests are scripted and have no real OBEX session behind them, so the real
  // function is given the null handle whatever the caller passed.
  return __real_OBX_HdrInit(OBX_HANDLE_NULL, req_size);
}
bool __real_OBX_AddUtf8NameHdr(obx_packet_t *p_pkt, const char *p_name);
bool __wrap_OBX_AddUtf8NameHdr(obx_packet_t *p_pkt, const char *p_name) {
  // On a scripted failure the real builder is not called, so the packet stays as the previous
  // header left it and the caller just sees false.
  return g_fail_hdr != "name" && __real_OBX_AddUtf8NameHdr(p_pkt, p_name);
}
bool __real_OBX_AddTypeHdr(obx_packet_t *p_pkt, const char *p_type);
bool __wrap_OBX_AddTypeHdr(obx_packet_t *p_pkt, const char *p_type) {
  return g_fail_hdr != "type" && __real_OBX_AddTypeHdr(p_pkt, p_type);
}
bool __real_OBX_AddByteStrHdr(obx_packet_t *p_pkt, uint8_t id, const uint8_t *p_data, uint16_t len);
bool __wrap_OBX_AddByteStrHdr(obx_packet_t *p_pkt, uint8_t id, const uint8_t *p_data, uint16_t len) {
  // This builder serves any byte-string header, so the failure is tied to the application
  // parameters' identifier and other headers still go through.
  if (id == OBX_HI_APP_PARMS && g_fail_hdr == "params") return false;
  return __real_OBX_AddByteStrHdr(p_pkt, id, p_data, len);
}
bool __real_OBX_AddBodyHdr(obx_packet_t *p_pkt, const uint8_t *p_body, uint16_t len, bool end);
bool __wrap_OBX_AddBodyHdr(obx_packet_t *p_pkt, const uint8_t *p_body, uint16_t len, bool end) {
  return g_fail_hdr != "body" && __real_OBX_AddBodyHdr(p_pkt, p_body, len, end);
}
bool __real_OBX_AddTargetHdr(obx_packet_t *p_pkt, const uint8_t *p_target, uint16_t len);
bool __wrap_OBX_AddTargetHdr(obx_packet_t *p_pkt, const uint8_t *p_target, uint16_t len) {
  return __real_OBX_AddTargetHdr(p_pkt, p_target, len);
}
obx_status_t __wrap_OBX_GetReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt) {
  // The bool lands in arg as 0 or 1, which is what the tests compare with for the final flag.
  take("GET", handle, final, p_pkt);
  return OBX_STATUS_OK;
}
obx_status_t __wrap_OBX_PutReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt) {
  take("PUT", handle, final, p_pkt);
  return OBX_STATUS_OK;
}
obx_status_t __wrap_OBX_SetPathReq(obx_handle_t handle, uint8_t flags, obx_packet_t *p_pkt) {
  take("SETPATH", handle, flags, p_pkt);
  return OBX_STATUS_OK;
}
obx_status_t __wrap_OBX_DisconnectReq(obx_handle_t handle, obx_packet_t *p_pkt) {
  take("DISCONNECT", handle, 0, p_pkt);
  return OBX_STATUS_OK;
}
obx_status_t __wrap_OBX_AllocSession(const obx_sess_info_t * /*p_sess_info*/, uint8_t /*scn*/, uint16_t *p_psm,
                                     obx_client_cback_t *p_cback, obx_handle_t *p_handle) {
  EXPECT_EQ(p_cback, mce_obx_cback);
  // The PSM is written back whatever status is scripted, while the handle below is written only on
  // success. A caller may pass no PSM at all, as the connects over an RFCOMM channel do.
  if (g_alloc_psm_out != 0 && p_psm != nullptr) *p_psm = g_alloc_psm_out;
  if (g_alloc_status == OBX_STATUS_OK) *p_handle = g_alloc_handle;
  return g_alloc_status;
}
obx_status_t __wrap_OBX_CreateSession(const BD_ADDR /*bd_addr*/, uint16_t mtu, bool srm, uint32_t nonce,
                                      obx_handle_t handle, obx_packet_t *p_pkt) {
  EXPECT_EQ(mtu, 8067);
  EXPECT_FALSE(srm);
  EXPECT_EQ(nonce, 0u);
  // The packet is recorded and freed even when g_create_status is a failure, so from this call on
  // the client must not free it itself.
  take("CREATE", handle, 0, p_pkt);
  return g_create_status;
}
obx_status_t __wrap_OBX_ConnectRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  EXPECT_EQ(p_pkt, nullptr);
  g_rsps.push_back({"CONNECT", handle, static_cast<uint8_t>(rsp_code | OBX_FINAL)});
  return g_rsp_status;
}
obx_status_t __wrap_OBX_DisconnectRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  EXPECT_EQ(p_pkt, nullptr);
  g_rsps.push_back({"DISCONNECT", handle, static_cast<uint8_t>(rsp_code | OBX_FINAL)});
  return g_rsp_status;
}
obx_status_t __wrap_OBX_PutRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  EXPECT_EQ(p_pkt, nullptr);
  g_rsps.push_back({"PUT", handle, static_cast<uint8_t>(rsp_code | OBX_FINAL)});
  return g_rsp_status;
}
obx_status_t __wrap_OBX_StartServer(const obx_start_params_t *p_start, obx_handle_t *p_handle) {
  ++g_starts;
  // A shallow copy: p_target inside it still points at the caller's data, hence the separate copy
  // on the next line.
  g_start = *p_start;
  if (p_start->p_target != nullptr) g_start_target = *p_start->p_target;
  *p_handle = 0x0101;
  return OBX_STATUS_OK;
}
uint16_t __wrap_OBX_GetPeerAddr(obx_handle_t /*handle*/, BD_ADDR bd_addr) {
  // The address is written even when the result is 0, so a test for a missing peer has to rely on
  // the result and not on the bytes.
  memcpy(bd_addr, g_peer, BD_ADDR_LEN);
  return g_peer_result;
}
bool __wrap_BTM_SetSecurityLevel(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level,
                                 uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id) {
  g_sec.push_back({is_originator, p_name, service_id, sec_level, psm, mx_proto_id, mx_chan_id});
  return true;
}
uint16_t __wrap_L2CA_AllocatePSM(void) { return g_psm; }
}

namespace sdptest {
namespace {

// What the registered callbacks were told.
struct Call {
  // One callback as the registered client saw it. The member a holds the connection state or the
  // response code, and 0 for callbacks that carry neither.
  std::string what;
  uint16_t handle;
  uint8_t a;
  bool has_pkt;
};
std::vector<Call> g_calls;
obx_evt_param_t g_mns_param = {};

void rec_conn(uint16_t h, uint8_t s) { g_calls.push_back({"conn", h, s, false}); }
void rec_mns_conn(uint16_t h, uint8_t s, obx_evt_param_t p) {
  g_calls.push_back({"mns_conn", h, s, false});
  g_mns_param = p;
}
void rec_setpath(uint16_t h, uint8_t c) { g_calls.push_back({"setpath", h, c, false}); }
// The callback owns the packet it is given, so it notes its presence and then frees it. Without
// the free, the pool checks after GET events would fail.
void rec_get(uint16_t h, uint8_t c, obx_packet_t *p) {
  g_calls.push_back({"get", h, c, p != nullptr});
  if (p != nullptr) GKI_freebuf(p);
}
void rec_put(uint16_t h, uint8_t c) { g_calls.push_back({"put", h, c, false}); }
void rec_timeout(uint16_t h) { g_calls.push_back({"timeout", h, 0, false}); }
void rec_report(uint16_t h, obx_packet_t *p) {
  g_calls.push_back({"report", h, 0, p != nullptr});
  if (p != nullptr) GKI_freebuf(p);
}
void rec_abort(uint16_t h) { g_calls.push_back({"abort", h, 0, false}); }
void rec_mns_disc(uint16_t h) { g_calls.push_back({"mns_disc", h, 0, false}); }

// Filled by position. rec_conn, rec_setpath and rec_put share one signature, and so do
// rec_timeout, rec_abort and rec_mns_disc, so swapped entries would still compile and show up only
// as wrong names in g_calls.
const tMCE_REGISTER kReg = {rec_conn, rec_mns_conn, rec_setpath, rec_get, rec_put,
                            rec_timeout, rec_report, rec_abort, rec_mns_disc};

// Builds a Name header: identifier, two-byte big-endian length that counts the whole header, then
// two bytes per character and a two-byte terminator. "inbox" gives 3 + 2 * 6 = 15, so it starts 01
// 00 0F. The high byte is always zero, so this suits ASCII names only.
Bytes name_hdr(const std::string &s) {
  const uint16_t len = static_cast<uint16_t>(3 + 2 * (s.size() + 1));
  Bytes b = {0x01, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  for (char c : s) {
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(c));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
// Type headers hold single-byte text with one terminating zero, counted in the length:
// "x-bt/message" has 12 characters, so 3 + 12 + 1 = 16 and the header starts 42 00 10.
Bytes type_hdr(const std::string &s) {
  const uint16_t len = static_cast<uint16_t>(3 + s.size() + 1);
  Bytes b = {0x42, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  for (char c : s) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  return b;
}
// No terminator here, unlike the text headers: the three bytes 14 01 01 give the length 6, so 4C
// 00 06 14 01 01.
Bytes params_hdr(const Bytes &v) {
  const uint16_t len = static_cast<uint16_t>(3 + v.size());
  Bytes b = {0x4C, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
// The End of Body form. A single '0' gives 49 00 04 30, and an empty vector gives the bare three
// bytes 49 00 03.
Bytes body_end(const Bytes &v) {
  const uint16_t len = static_cast<uint16_t>(3 + v.size());
  Bytes b = {0x49, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kMasTarget = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                          0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
// Differs from kMasTarget in the fourth byte alone, 0x41 against 0x40, so a mix-up of the two is
// easy to miss by eye.
const Bytes kMnsTarget = {0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                          0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
// The array includes the string's terminating zero, so callers pass sizeof(kBmsg) - 1 to keep it
// out of the body.
const uint8_t kBmsg[] = "BEGIN:BMSG\r\nVERSION:1.0\r\nEND:BMSG\r\n";
constexpr uint16_t kH = 0x81;

// Puts the scripts and records back to their defaults before each test and registers kReg, so a
// test starts with live callbacks and no requests seen. The globals outlive a test, so a new
// script variable must be reset in SetUp too.
class MceTest : public SdpWorld {
 protected:
  void SetUp() override {
    SdpWorld::SetUp();
    g_no_packet = false;
    g_fail_hdr.clear();
    g_alloc_status = g_create_status = g_rsp_status = OBX_STATUS_OK;
    g_alloc_handle = kH;
    g_alloc_psm_out = 0;
    memset(g_peer, 0, sizeof(g_peer));
    g_peer_result = 0;
    g_init_sizes.clear();
    g_sent.clear();
    g_sec.clear();
    g_rsps.clear();
    g_calls.clear();
    g_starts = 0;
    // A non-null registration is answered with 1; a null one gives 0, as the RegisterNull test
    // shows.
    ASSERT_EQ(MCE_Register(&kReg), 1);
  }
  // A received packet from the pools, as OBEX hands one up.
  static obx_packet_t *rx_pkt() {
    obx_packet_t *p = static_cast<obx_packet_t *>(GKI_getbuf(64));
    p->offset = 0;
    p->len = 0;
    p->event = 0;
    p->layer_specific = 0;
    return p;
  }
  // Opens a MAS session with the given peer, its CONNECT answered OK.
  void open_session(const BD_ADDR peer) {
    // A failed ASSERT leaves this helper only, not the calling test, which would then go on
    // without a session.
    ASSERT_EQ(MCE_ConnectReq(peer, 0, 5, nullptr, nullptr), MCE_SUCCESS);
    // The scripted peer is in place before the CONNECT answer is delivered, so a lookup made while
    // that event is handled already finds this address.
    memcpy(g_peer, peer, BD_ADDR_LEN);
    g_peer_result = 1;
    mce_obx_cback(kH, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, obx_evt_param_t{}, rx_pkt());
    // Drops the records of the setup itself so the caller counts from zero. g_sec and g_rsps are
    // left alone, so a test that counts answers clears those itself.
    g_sent.clear();
    g_calls.clear();
  }
};

struct BuilderCase {
  const char *what;
  std::function<uint8_t()> call;
  const char *op;
  Bytes obex;
};

TEST_F(MceTest, EachRequestCarriesItsHeadersAndParametersInOrder) {
  // The expected bytes are compared whole, so header order matters: the messages listing puts its
  // type before the name, the message requests the name first. Parameters are tag, length,
  // big-endian value; a maximum of 500 is 0x01F4 and appears as 01 02 01 F4.
  const BuilderCase cases[] = {
      {"instance information", [] { return MCE_GetMasInstanceInformationReq(kH, 2); }, "GET",
       cat({type_hdr("x-bt/MASInstanceInformation"), params_hdr({0x0F, 0x01, 0x02})})},
      {"folder listing", [] { return MCE_GetFolderListingReq(kH); }, "GET", type_hdr("x-obex/folder-listing")},
      {"messages listing", [] { return MCE_GetMsgListingReq(kH, "inbox", 500); }, "GET",
       cat({type_hdr("x-bt/MAP-msg-listing"), name_hdr("inbox"),
            params_hdr({0x01, 0x02, 0x01, 0xF4, 0x13, 0x01, 0x20, 0x10, 0x04, 0x00, 0x00, 0x10, 0x6F, 0x03, 0x01,
                        0x0C})})},
      {"get message", [] { return MCE_GetMsgReq(kH, "20000100001"); }, "GET",
       cat({name_hdr("20000100001"), type_hdr("x-bt/message"), params_hdr({0x0A, 0x01, 0x00, 0x14, 0x01, 0x01})})},
      {"push", [] { return MCE_PushMsgReq(kH, kBmsg, sizeof(kBmsg) - 1, "outbox"); }, "PUT",
       cat({name_hdr("outbox"), type_hdr("x-bt/message"), params_hdr({0x14, 0x01, 0x01}),
            body_end(Bytes(kBmsg, kBmsg + sizeof(kBmsg) - 1))})},
      {"push without a message: an empty End of Body, whatever the length",
       [] { return MCE_PushMsgReq(kH, nullptr, 500, "outbox"); }, "PUT",
       cat({name_hdr("outbox"), type_hdr("x-bt/message"), params_hdr({0x14, 0x01, 0x01}), body_end({})})},
      {"delete", [] { return MCE_SetMsgStatusReq(kH, "42", MCE_STATUS_DELETED, 1); }, "PUT",
       cat({name_hdr("42"), type_hdr("x-bt/messageStatus"), params_hdr({0x17, 0x01, 0x01, 0x18, 0x01, 0x01}),
            body_end({'0'})})},
      {"read status, any non-zero value", [] { return MCE_SetMsgStatusReq(kH, "42", MCE_STATUS_READ, 7); }, "PUT",
       cat({name_hdr("42"), type_hdr("x-bt/messageStatus"), params_hdr({0x17, 0x01, 0x00, 0x18, 0x01, 0x01}),
            body_end({'0'})})},
      {"unread status", [] { return MCE_SetMsgStatusReq(kH, "42", MCE_STATUS_READ, 0); }, "PUT",
       cat({name_hdr("42"), type_hdr("x-bt/messageStatus"), params_hdr({0x17, 0x01, 0x00, 0x18, 0x01, 0x00}),
            body_end({'0'})})},
      {"notifications on", [] { return MCE_SetNotificationRegistrationReq(kH, 1); }, "PUT",
       cat({type_hdr("x-bt/MAP-NotificationRegistration"), params_hdr({0x0E, 0x01, 0x01}), body_end({'0'})})},
      {"notifications off", [] { return MCE_SetNotificationRegistrationReq(kH, 0); }, "PUT",
       cat({type_hdr("x-bt/MAP-NotificationRegistration"), params_hdr({0x0E, 0x01, 0x00}), body_end({'0'})})},
  };
  for (const BuilderCase &c : cases) {
    SCOPED_TRACE(c.what);
    g_sent.clear();
    g_init_sizes.clear();
    EXPECT_EQ(c.call(), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].op, c.op);
    EXPECT_EQ(g_sent[0].handle, kH);
    EXPECT_EQ(g_sent[0].arg, 1) << "final";
    EXPECT_EQ(g_sent[0].obex, c.obex);
    // A vector with one element checks two things at once: the size asked for and that just one
    // packet was taken per request.
    EXPECT_EQ(g_init_sizes, std::vector<uint16_t>{2176});
  }
}

TEST_F(MceTest, SetFolderGoesDownWithoutCreatingAndToTheRootWithAnEmptyName) {
  EXPECT_EQ(MCE_SetFolderReq(kH, "telecom"), 0);
  EXPECT_EQ(MCE_SetFolderReq(kH, nullptr), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].op, "SETPATH");
  // In the SETPATH flags bit 0 means going up a level and bit 1 means not creating a missing
  // folder, so 2 has the second set and the first clear.
  EXPECT_EQ(g_sent[0].arg, 2);
  EXPECT_EQ(g_sent[0].obex, name_hdr("telecom"));
  EXPECT_EQ(g_sent[1].arg, 2);
  // Written out because an empty name is the bare header, length 3 with no terminator;
  // name_hdr("") would give 01 00 05 00 00 instead.
  EXPECT_EQ(g_sent[1].obex, (Bytes{0x01, 0x00, 0x03}));
  EXPECT_EQ(MCE_DisconnReq(kH), 0);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[2].op, "DISCONNECT");
  EXPECT_FALSE(g_sent[2].has_pkt);
}

TEST_F(MceTest, ARequestWhoseHeaderFailsIsNotSentAndItsPacketIsFreed) {
  struct Case {
    const char *hdr;
    std::function<uint8_t()> call;
  };
  // One row for each header a request builds, so a failure is tried at each step, including after
  // earlier headers are already in the packet. A header added to a request needs a row here.
  const Case cases[] = {
      {"type", [] { return MCE_GetMasInstanceInformationReq(kH, 0); }},
      {"params", [] { return MCE_GetMasInstanceInformationReq(kH, 0); }},
      {"type", [] { return MCE_GetFolderListingReq(kH); }},
      {"type", [] { return MCE_GetMsgListingReq(kH, "inbox", 10); }},
      {"name", [] { return MCE_GetMsgListingReq(kH, "inbox", 10); }},
      {"params", [] { return MCE_GetMsgListingReq(kH, "inbox", 10); }},
      {"name", [] { return MCE_GetMsgReq(kH, "1"); }},
      {"type", [] { return MCE_GetMsgReq(kH, "1"); }},
      {"params", [] { return MCE_GetMsgReq(kH, "1"); }},
      {"name", [] { return MCE_PushMsgReq(kH, kBmsg, 4, "outbox"); }},
      {"type", [] { return MCE_PushMsgReq(kH, kBmsg, 4, "outbox"); }},
      {"params", [] { return MCE_PushMsgReq(kH, kBmsg, 4, "outbox"); }},
      {"body", [] { return MCE_PushMsgReq(kH, kBmsg, 4, "outbox"); }},
      {"name", [] { return MCE_SetMsgStatusReq(kH, "1", 1, 1); }},
      {"type", [] { return MCE_SetMsgStatusReq(kH, "1", 1, 1); }},
      {"params", [] { return MCE_SetMsgStatusReq(kH, "1", 1, 1); }},
      {"body", [] { return MCE_SetMsgStatusReq(kH, "1", 1, 1); }},
      {"type", [] { return MCE_SetNotificationRegistrationReq(kH, 1); }},
      {"params", [] { return MCE_SetNotificationRegistrationReq(kH, 1); }},
      {"body", [] { return MCE_SetNotificationRegistrationReq(kH, 1); }},
      {"name", [] { return MCE_SetFolderReq(kH, "msg"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hdr);
    g_fail_hdr = c.hdr;
    g_sent.clear();
    EXPECT_EQ(c.call(), 1);
    EXPECT_TRUE(g_sent.empty());
    // Nothing was sent, so take() freed nothing; the pool count can only match if the client
    // released the packet itself.
    EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  }
}

TEST_F(MceTest, WithoutAnyPacketTheBareRequestGoesButSetFolderGivesTwo) {
  g_no_packet = true;
  EXPECT_EQ(MCE_GetMsgListingReq(kH, "inbox", 10), 0);
  EXPECT_EQ(MCE_SetNotificationRegistrationReq(kH, 1), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].op, "GET");
  EXPECT_FALSE(g_sent[0].has_pkt);
  EXPECT_EQ(g_sent[1].op, "PUT");
  EXPECT_FALSE(g_sent[1].has_pkt);
  // SetFolder treats a missing packet as an error of its own, 2, distinct from the 1 given for a
  // failed header, and the unchanged count below shows that no bare SETPATH went out.
  EXPECT_EQ(MCE_SetFolderReq(kH, "msg"), 2);
  EXPECT_EQ(g_sent.size(), 2u);
}

TEST_F(MceTest, AnUnknownStatusIndicatorSendsNothing) {
  // The two known indicators go out as 0 for read and 1 for deleted, so 2 is the first value
  // outside them. The result is the same 1 as for a failed header.
  EXPECT_EQ(MCE_SetMsgStatusReq(kH, "1", 2, 1), 1);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
}

TEST_F(MceTest, ConnectSendsTheMasTargetAndRegistersTheClientsSecurity) {
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  uint16_t handle = 0;
  EXPECT_EQ(MCE_ConnectReq(peer, 0x12, 5, nullptr, &handle), 0);
  EXPECT_EQ(handle, kH);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].op, "CREATE");
  // The Target header's length is 3 + 16 = 19, hence 00 13 before the sixteen target bytes.
  EXPECT_EQ(g_sent[0].obex, cat({{0x46, 0x00, 0x13}, kMasTarget}));
  EXPECT_EQ(g_init_sizes, std::vector<uint16_t>{8067});
  ASSERT_EQ(g_sec.size(), 1u);
  EXPECT_TRUE(g_sec[0].orig);
  EXPECT_EQ(g_sec[0].name, "MCE_OBX");
  EXPECT_EQ(g_sec[0].service_id, 6);
  EXPECT_EQ(g_sec[0].level, 0x12);
  // Over an RFCOMM channel the security record sits on RFCOMM's own PSM, 3, and the channel number
  // tells the services apart.
  EXPECT_EQ(g_sec[0].psm, 3);
  EXPECT_EQ(g_sec[0].proto, 3u);
  EXPECT_EQ(g_sec[0].chan, 5u);

  // Over L2CAP: the record goes on the PSM the allocation wrote back.
  g_sec.clear();
  g_alloc_psm_out = 0x1007;
  // The offered PSM differs from the scripted 0x1007, so a record made from the caller's original
  // value would be caught.
  uint16_t psm = 0x1005;
  EXPECT_EQ(MCE_ConnectReq(peer, 0x12, 0, &psm, &handle), 0);
  ASSERT_EQ(g_sec.size(), 1u);
  EXPECT_EQ(g_sec[0].psm, 0x1007);
  EXPECT_EQ(g_sec[0].proto, 0u);
  EXPECT_EQ(g_sec[0].chan, 0u);
}

TEST_F(MceTest, ConnectFailuresGiveTheirResultsAndLeaveNoPacket) {
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  g_no_packet = true;
  EXPECT_EQ(MCE_ConnectReq(peer, 0, 5, nullptr, nullptr), 2);
  EXPECT_TRUE(g_sent.empty());
  g_no_packet = false;
  g_alloc_status = OBX_STATUS_NO_RESOURCES;
  // The allocation's own status comes back unchanged. CreateSession was never reached, so no one
  // but the client could have freed a packet taken by then.
  EXPECT_EQ(MCE_ConnectReq(peer, 0, 5, nullptr, nullptr), OBX_STATUS_NO_RESOURCES);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  g_alloc_status = OBX_STATUS_OK;
  g_create_status = OBX_STATUS_BAD_PARAMS;
  EXPECT_EQ(MCE_ConnectReq(peer, 0, 5, nullptr, nullptr), 1);
}

TEST_F(MceTest, RegisterNullDropsTheEarlierCallbacks) {
  EXPECT_EQ(MCE_Register(nullptr), 0);
  mce_obx_cback(kH, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, obx_evt_param_t{}, rx_pkt());
  mce_obx_cback(kH, OBX_GET_RSP_EVT, OBX_RSP_OK, obx_evt_param_t{}, rx_pkt());
  mns_obx_cback(0x0101, OBX_PUT_REQ_EVT, obx_evt_param_t{}, rx_pkt());
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(MceTest, ClientEventsReachTheirCallbacksWithEveryPacketFreedOrHandedOn) {
  struct Case {
    uint8_t event, rsp;
    const char *what;  // "" for none
    uint8_t a;
    bool has_pkt;
  };
  // State 3 means connected and 0 closed: a refused CONNECT gives 0, while a refused DISCONNECT
  // leaves the session up and gives 3. The response codes are without the final bit. GET alone
  // hands its packet on; for the other rows the client has to free it, even where no callback is
  // made.
  const Case cases[] = {
      {OBX_CONNECT_RSP_EVT, 0x20, "conn", 3, false},
      {OBX_CONNECT_RSP_EVT, 0x43, "conn", 0, false},
      {OBX_DISCONNECT_RSP_EVT, 0x20, "conn", 0, false},
      {OBX_DISCONNECT_RSP_EVT, 0x50, "conn", 3, false},
      {OBX_PUT_RSP_EVT, 0x20, "put", 0x20, false},
      {OBX_PUT_RSP_EVT, 0x44, "put", 0x44, false},
      {OBX_GET_RSP_EVT, 0x10, "get", 0x10, true},
      {OBX_GET_RSP_EVT, 0x20, "get", 0x20, true},
      {OBX_SETPATH_RSP_EVT, 0x44, "setpath", 0x44, false},
      {OBX_ABORT_RSP_EVT, 0x20, "abort", 0, false},
      {OBX_CLOSE_IND_EVT, 0x00, "conn", 0, false},
      {OBX_CLOSE_IND_EVT, 0x20, "conn", 0, false},
      {OBX_CLOSE_IND_EVT, 0x50, "", 0, false},
      {OBX_TIMEOUT_EVT, 0, "timeout", 0, false},
      {OBX_SESSION_RSP_EVT, 0x20, "", 0, false},
      {OBX_ACTION_RSP_EVT, 0x20, "", 0, false},
      {OBX_SESSION_INFO_EVT, 0x20, "", 0, false},
      {OBX_PASSWORD_EVT, 0x20, "", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "event " << int(c.event) << " rsp " << int(c.rsp));
    g_calls.clear();
    mce_obx_cback(kH, c.event, c.rsp, obx_evt_param_t{}, rx_pkt());
    if (c.what[0] == '\0') {
      EXPECT_TRUE(g_calls.empty());
    } else {
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_EQ(g_calls[0].what, c.what);
      EXPECT_EQ(g_calls[0].handle, kH);
      EXPECT_EQ(g_calls[0].a, c.a);
      EXPECT_EQ(g_calls[0].has_pkt, c.has_pkt);
    }
    EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  }
}

TEST_F(MceTest, TheNotificationServerStartsOnItsChannelAndAnAllocatedPsm) {
  EXPECT_EQ(MNS_Register(0, "MAP MNS", 0x0033, 9), 0);
  // Two records are expected in this order: RFCOMM with channel 9, then the allocated PSM with
  // protocol and channel 0.
  ASSERT_EQ(g_sec.size(), 2u);
  for (const SecCall &s : g_sec) {
    EXPECT_FALSE(s.orig);
    EXPECT_EQ(s.name, "MAP MNS");
    EXPECT_EQ(s.service_id, 45);
    EXPECT_EQ(s.level, 0x0033);
  }
  EXPECT_EQ(g_sec[0].psm, 3);
  EXPECT_EQ(g_sec[0].proto, 3u);
  EXPECT_EQ(g_sec[0].chan, 9u);
  EXPECT_EQ(g_sec[1].psm, g_psm);
  EXPECT_EQ(g_sec[1].proto, 0u);
  EXPECT_EQ(g_sec[1].chan, 0u);
  ASSERT_EQ(g_starts, 1);
  EXPECT_EQ(g_start.scn, 9);
  EXPECT_EQ(g_start.psm, g_psm);
  EXPECT_EQ(g_start.mtu, 8067);
  EXPECT_EQ(g_start.p_cback, mns_obx_cback);
  EXPECT_EQ(g_start.authenticate, 0);
  ASSERT_EQ(g_start_target.len, 16);
  EXPECT_EQ(Bytes(g_start_target.target, g_start_target.target + 16), kMnsTarget);
  EXPECT_EQ(MNS_Unregister(), 0);
}

TEST_F(MceTest, TheNotificationRecordHoldsTheChannelNameProfileAndBrowseGroupButNoPsm) {
  const uint32_t rec = SDP_CreateRecord();
  ASSERT_NE(rec, 0u);
  EXPECT_EQ(MCE_AddRecord(0x1133, "MAP MNS", 9, 0, rec), 0);
  EXPECT_EQ(value(rec, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x33}));
  // Three inner sequences without the outer header: L2CAP (0x0100) with no parameter, RFCOMM
  // (0x0003) with the one-byte channel 9, and OBEX (0x0008).
  EXPECT_EQ(value(rec, ATTR_ID_PROTOCOL_DESC_LIST),
            (Bytes{0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x09, 0x35, 0x03, 0x19, 0x00,
                   0x08}));
  EXPECT_EQ(value(rec, 0x0100), (Bytes{'M', 'A', 'P', ' ', 'M', 'N', 'S', 0}));
  // The profile is 0x1134 at version 0x0100, while the service class above is 0x1133; the two
  // identifiers are not interchangeable.
  EXPECT_EQ(value(rec, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x34, 0x09, 0x01, 0x00}));
  EXPECT_EQ(value(rec, 0x0005), (Bytes{0x19, 0x10, 0x02}));
  EXPECT_FALSE(has_attr(rec, 0x0200));

  const uint32_t other = SDP_CreateRecord();
  const std::vector<uint16_t> fresh = ids(other);
  EXPECT_EQ(MCE_AddRecord(0x1132, "MAP MNS", 9, 0, other), 1);
  // A wrong service class is turned down before anything is written, so the record keeps just the
  // attributes it had when created.
  EXPECT_EQ(ids(other), fresh);
  EXPECT_EQ(MCE_AddRecord(0x1133, "MAP MNS", 9, 0, 0), 1);
  // A record handle SDP does not know fails its attributes.
  EXPECT_EQ(MCE_AddRecord(0x1133, "MAP MNS", 9, 0, 0xDEAD), 5);
}

TEST_F(MceTest, OnlyThePhoneOfTheOpenMasSessionMayConnectToTheNotificationServer) {
  const BD_ADDR phone = {1, 2, 3, 4, 5, 6};
  const BD_ADDR stranger = {9, 9, 9, 9, 9, 9};
  obx_evt_param_t from_phone = {};
  memcpy(from_phone.conn.peer_addr, phone, BD_ADDR_LEN);
  obx_evt_param_t from_stranger = {};
  memcpy(from_stranger.conn.peer_addr, stranger, BD_ADDR_LEN);

  // No MAS session: even the phone is refused.
  mns_obx_cback(0x0101, OBX_CONNECT_REQ_EVT, from_phone, rx_pkt());
  ASSERT_EQ(g_rsps.size(), 1u);
  EXPECT_EQ(g_rsps[0].code, 0xC3);
  EXPECT_TRUE(g_calls.empty());

  open_session(phone);
  g_rsps.clear();
  mns_obx_cback(0x0101, OBX_CONNECT_REQ_EVT, from_stranger, rx_pkt());
  ASSERT_EQ(g_rsps.size(), 1u);
  EXPECT_EQ(g_rsps[0].code, 0xC3);
  EXPECT_TRUE(g_calls.empty());

  g_rsps.clear();
  mns_obx_cback(0x0101, OBX_CONNECT_REQ_EVT, from_phone, rx_pkt());
  ASSERT_EQ(g_rsps.size(), 1u);
  EXPECT_EQ(g_rsps[0].code, 0xA0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].what, "mns_conn");
  EXPECT_EQ(g_calls[0].a, 4);
  // The event parameter is handed on with the peer's address, so the application can tell who
  // connected.
  EXPECT_EQ(Bytes(g_mns_param.conn.peer_addr, g_mns_param.conn.peer_addr + 6), Bytes(phone, phone + 6));

  // A failed answer reports state 3.
  g_calls.clear();
  g_rsp_status = OBX_STATUS_NO_RESOURCES;
  mns_obx_cback(0x0101, OBX_CONNECT_REQ_EVT, from_phone, rx_pkt());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].a, 3);

  // Once the MAS session is closed the phone is refused again.
  g_rsp_status = OBX_STATUS_OK;
  // g_peer and g_peer_result still describe the phone after this event, so the refusal that
  // follows has to come from the client having noted the close, not from the address lookup.
  mce_obx_cback(kH, OBX_CLOSE_IND_EVT, 0x00, obx_evt_param_t{}, rx_pkt());
  g_calls.clear();
  g_rsps.clear();
  mns_obx_cback(0x0101, OBX_CONNECT_REQ_EVT, from_phone, rx_pkt());
  ASSERT_EQ(g_rsps.size(), 1u);
  EXPECT_EQ(g_rsps[0].code, 0xC3);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
}

TEST_F(MceTest, ServerEventsAnswerDisconnectsAndHandOnReports) {
  mns_obx_cback(0x0101, OBX_PUT_REQ_EVT, obx_evt_param_t{}, rx_pkt());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].what, "report");
  EXPECT_TRUE(g_calls[0].has_pkt);

  g_calls.clear();
  mns_obx_cback(0x0101, OBX_DISCONNECT_REQ_EVT, obx_evt_param_t{}, rx_pkt());
  // g_rsps has not been cleared since the PUT, so a count of one also shows that the report was
  // not answered by the callback. The application answers it later through Mce_PutRsp.
  ASSERT_EQ(g_rsps.size(), 1u);
  EXPECT_EQ(g_rsps[0].op, "DISCONNECT");
  EXPECT_EQ(g_rsps[0].code, 0xA0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].what, "mns_disc");

  g_calls.clear();
  // If the answer to a disconnect fails there is no callback at all, unlike a failed connect
  // answer, which is still reported with state 3.
  g_rsp_status = OBX_STATUS_BAD_HANDLE;
  mns_obx_cback(0x0101, OBX_DISCONNECT_REQ_EVT, obx_evt_param_t{}, rx_pkt());
  EXPECT_TRUE(g_calls.empty());

  for (uint8_t ev : {OBX_GET_REQ_EVT, OBX_SETPATH_REQ_EVT, OBX_ABORT_REQ_EVT, OBX_SESSION_REQ_EVT, OBX_CLOSE_IND_EVT}) {
    // These events reach no callback, yet each brings a packet that must be freed; the pool check
    // at the end of the test covers them.
    mns_obx_cback(0x0101, ev, obx_evt_param_t{}, rx_pkt());
  }
  EXPECT_TRUE(g_calls.empty());

  g_rsps.clear();
  g_rsp_status = OBX_STATUS_OK;
  EXPECT_EQ(Mce_PutRsp(0x0101, 1), 0);
  // A zero second argument answers 0x90, Continue with the final bit, where a non-zero one answers
  // 0xA0, OK.
  EXPECT_EQ(Mce_PutRsp(0x0101, 0), 0);
  g_rsp_status = OBX_STATUS_BAD_HANDLE;
  // The OBEX status is not passed back: the result stays 0 although the response failed. The
  // wrapper records before returning, so this attempt counts as the third answer.
  EXPECT_EQ(Mce_PutRsp(0x0101, 1), 0);
  ASSERT_EQ(g_rsps.size(), 3u);
  EXPECT_EQ(g_rsps[0].code, 0xA0);
  EXPECT_EQ(g_rsps[1].code, 0x90);
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
}

}  // namespace
}  // namespace sdptest
