// ctest: WRAP=PORT_FlowControl,L2CA_FlowControl,PORT_CheckConnection
// What the OBEX client and server share: the verify tables of opcodes and
// response codes, single response mode, a reliable session's time-out and
// object offset, the prefix in front of a packet, packet copies, a link's
// buffers and flow, the peer's address and MTU, and the hex dump.
#include <string>

#include "obx_world.h"
#include "port_api.h"

namespace {

// One flow control call as a wrapper below saw it; `id` is a port handle when `rfcomm` is true and
// an L2CAP channel otherwise. The defaulted comparison lets a test check the whole list, order
// included, at once.
struct FlowCall {
  bool rfcomm;
  uint16_t id;
  bool enable;
  bool operator==(const FlowCall &) const = default;
};
// Filled by both flow control wrappers in call order, and emptied by SetUp since it outlives a
// single test.
std::vector<FlowCall> g_flow;

// The port's peer as RFCOMM tells it, or its result when not connected.
int g_check_result = PORT_SUCCESS;
// Differs in every byte from the address the tests store in control blocks, so it is clear which
// of the two was reported.
const BD_ADDR kPortPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
constexpr uint16_t kPortLcid = 0x0042;

}  // namespace

// With the linker's --wrap option, calls to PORT_FlowControl land here instead. C linkage is
// required, because a mangled name would not match the __wrap_ symbol the linker looks for.
extern "C" int __wrap_PORT_FlowControl(uint16_t handle, bool enable) {
  g_flow.push_back({true, handle, enable});
  return PORT_SUCCESS;
}
extern "C" bool __wrap_L2CA_FlowControl(uint16_t cid, bool enable) {
  g_flow.push_back({false, cid, enable});
  return true;
}
// On failure neither output is written, so an address the caller reports then must come from its
// own storage. The channel pointer may be null.
extern "C" int __wrap_PORT_CheckConnection(uint16_t, BD_ADDR bd_addr, uint16_t *p_lcid) {
  if (g_check_result != PORT_SUCCESS) return g_check_result;
  memcpy(bd_addr, kPortPeer, BD_ADDR_LEN);
  if (p_lcid != nullptr) *p_lcid = kPortLcid;
  return PORT_SUCCESS;
}

namespace obxtest {
namespace {

class ObxUtilsTest : public ObxWorld {
 protected:
  void SetUp() override {
    ObxWorld::SetUp();
    g_flow.clear();
    g_check_result = PORT_SUCCESS;
  }
  // Builds a packet by hand: the bytes go in at `offset`, `len` grows by their count and
  // `layer_specific`, the room left for headers, shrinks by it. Nothing here checks that they fit.
  // The caller owns the buffer and must free it or hand it on.
  static obx_packet_t *built(const Bytes &headers) {
    obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
    if (!headers.empty()) memcpy(p->data + p->offset, headers.data(), headers.size());
    p->len = static_cast<uint16_t>(headers.size());
    p->layer_specific = static_cast<uint16_t>(p->layer_specific - headers.size());
    return p;
  }
};

// A packet of `code`, a length field and these headers.
RxPacket packet_of(uint16_t event, uint8_t code, const Bytes &headers) {
  // The length covers the code and the two length bytes as well, high byte first: headers {0x97,
  // 1} make 5, sent as 00 05.
  const auto len = static_cast<uint16_t>(3 + headers.size());
  return RxPacket(event, cat({{code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, headers}));
}

// ---- Verification ----

TEST_F(ObxUtilsTest, ResponseCodesForTheClient) {
  // Codes without the final bit 0x80. The loop masks that bit off before looking a code up, then
  // requires it separately, so 0x20 is listed but still invalid as it stands.
  const std::vector<uint8_t> listed = {0x10, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x30, 0x31, 0x32, 0x33,
                                       0x34, 0x35, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
                                       0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55,
                                       0x60, 0x61};
  const struct {
    uint8_t code;
    uint8_t event;
  } named[] = {
      {0x20, OBX_BAD_SM_EVT}, {0x90, OBX_CEVT_CONT_C}, {0xA0, OBX_CEVT_OK_C},  {0xA6, OBX_CEVT_OK_C},
      {0xC4, OBX_CEVT_FAIL_C}, {0xA7, OBX_BAD_SM_EVT}, {0xE1, OBX_CEVT_FAIL_C}, {0xE2, OBX_BAD_SM_EVT},
      {0xD5, OBX_CEVT_FAIL_C}, {0xD6, OBX_BAD_SM_EVT}, {0x80, OBX_BAD_SM_EVT}, {0xFF, OBX_BAD_SM_EVT},
  };
  // A null header record is accepted; the event is then only returned.
  for (const auto &n : named) EXPECT_EQ(obx_verify_response(n.code, nullptr), n.event) << std::hex << int(n.code);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<uint8_t>(code);
    const bool in_list = std::find(listed.begin(), listed.end(), c & 0x7F) != listed.end();
    uint8_t event = OBX_BAD_SM_EVT;
    // Valid codes fall into three groups: 0x90 continues, 0xA0 to 0xA6 succeed, and the rest fail.
    // 0xB0 masks to 0x30, which is listed, so it is a failure; 0xA7 masks to 0x27, which is not,
    // so it is a bad event.
    if ((c & 0x80) && in_list) event = c == 0x90 ? OBX_CEVT_CONT_C : (c >= 0xA0 && c <= 0xA6) ? OBX_CEVT_OK_C : OBX_CEVT_FAIL_C;
    // The packet length is preset to 0x1234 to prove that verification leaves it alone while it
    // fills in the event and code.
    obx_rx_hdr_t rxh{0x1234, 0, 0};
    EXPECT_EQ(obx_verify_response(c, &rxh), event) << std::hex << code;
    EXPECT_EQ(rxh.sm_evt, event);
    EXPECT_EQ(rxh.code, event == OBX_BAD_SM_EVT ? 0 : c) << "only a valid code is kept";
    EXPECT_EQ(rxh.pkt_len, 0x1234);
  }
}

TEST_F(ObxUtilsTest, RequestOpcodesForTheServer) {
  // Only PUT and GET are valid with and without the final bit: 0x02 and 0x82 give the same event.
  // The other operations need it, so 0x01 and 0x7F are bad while 0x81 and 0xFF are not.
  const struct {
    uint8_t opcode;
    uint8_t event;
  } cases[] = {
      {0x00, OBX_BAD_SM_EVT},      {0x80, OBX_SEVT_CONN_R},   {0x01, OBX_BAD_SM_EVT},    {0x81, OBX_SEVT_DISCNT_R},
      {0x02, OBX_SEVT_PUT_R},      {0x82, OBX_SEVT_PUT_R},    {0x03, OBX_SEVT_GET_R},    {0x83, OBX_SEVT_GET_R},
      {0x04, OBX_BAD_SM_EVT},      {0x84, OBX_BAD_SM_EVT},    {0x05, OBX_BAD_SM_EVT},    {0x85, OBX_SEVT_SETPATH_R},
      {0x06, OBX_BAD_SM_EVT},      {0x86, OBX_SEVT_ACT_R},    {0x07, OBX_BAD_SM_EVT},    {0x87, OBX_SEVT_SESS_R},
      {0x7F, OBX_BAD_SM_EVT},      {0xFF, OBX_SEVT_ABORT_R},  {0x08, OBX_BAD_SM_EVT},    {0xA0, OBX_BAD_SM_EVT},
  };
  for (const auto &c : cases) {
    obx_rx_hdr_t rxh{};
    EXPECT_EQ(obx_verify_request(c.opcode, &rxh), c.event) << std::hex << int(c.opcode);
    EXPECT_EQ(rxh.sm_evt, c.event);
    EXPECT_EQ(rxh.code, c.event == OBX_BAD_SM_EVT ? 0 : c.opcode);
  }
}

// ---- Single response mode ----

TEST_F(ObxUtilsTest, SingleResponseModeHeaders) {
  const Bytes srm = {0x97, 1}, srmp = {0x98, 1};
  // Each row gives the flags before and after one packet. When a client that asked (0x05) reads
  // the SRM header, bit 0x04 gives way to 0x10, making 0x11; a wait header in the same response
  // adds 0x02, making 0x13. The result is 0x40 in exactly the rows whose flags end up with bit
  // 0x02 set.
  const struct {
    const char *name;
    bool client;
    uint8_t srm_in;
    Bytes headers;
    uint8_t srm_out;
    uint8_t result;
  } cases[] = {
      {"client: not allowed, nothing done", true, 0x00, cat({srm, srmp}), 0x00, 0},
      {"client: engaged as its request asked", true, 0x05, srm, 0x11, 0},
      {"client: not engaged when it did not ask", true, 0x01, srm, 0x01, 0},
      {"client: a wait with the engaging response", true, 0x05, cat({srm, srmp}), 0x13, 0x40},
      {"client: a wait without SRM and none in effect is ignored", true, 0x11, srmp, 0x11, 0},
      {"client: a wait in effect goes on", true, 0x13, srmp, 0x13, 0x40},
      {"client: a wait ends without the header", true, 0x13, {0x93, 1}, 0x11, 0},
      {"client: a wait ends with value 0", true, 0x13, {0x98, 0}, 0x11, 0},
      {"client: no engaging, no wait", true, 0x01, cat({srm, srmp}), 0x01, 0},
      {"server: srm 0, nothing done", false, 0x00, cat({srm, srmp}), 0x00, 0},
      {"server: the client requests SRM", false, 0x01, srm, 0x05, 0},
      {"server: a request with a wait", false, 0x01, cat({srm, srmp}), 0x07, 0x40},
      {"server: a wait without SRM and none in effect is ignored", false, 0x11, srmp, 0x11, 0},
      {"server: a wait in effect goes on", false, 0x13, srmp, 0x13, 0x40},
      {"server: the request flag is cleared", false, 0x05, {0x93, 1}, 0x01, 0},
      {"server: SRM of value 2 requests nothing", false, 0x01, cat({{0x97, 2}, srmp}), 0x01, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The client side reads a response (0x90) and the server side a PUT request without its final
    // bit (0x02), each under the matching event.
    RxPacket rx = packet_of(c.client ? OBX_PUT_RSP_EVT : OBX_PUT_REQ_EVT, c.client ? 0x90 : 0x02, c.headers);
    // The flags are updated in place, so each row works on its own copy.
    uint8_t srm_flags = c.srm_in;
    EXPECT_EQ(obx_read_srm(&srm_flags, c.client, rx.pkt()), c.result);
    EXPECT_EQ(srm_flags, c.srm_out);
  }
}

// ---- Reliable sessions ----

Bytes be32_bytes(uint32_t v) {
  // Big-endian, as the session parameters carry it: 600 becomes 00 00 02 58.
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

TEST_F(ObxUtilsTest, TheTimeoutAgreed) {
  // Tag 0 marks the row that has no time-out item at all. In the others the smaller value wins,
  // where a time-out of 0 first takes the session's 600: 300 against an offered 200 gives 200, and
  // against 500 it stays 300.
  const struct {
    const char *name;
    uint32_t timeout;
    uint8_t tag, len;
    uint32_t offered;  // its value in the item
    uint32_t agreed;
  } cases[] = {
      {"0 takes the session's", 0, 0x00, 0, 0, 600},
      {"a smaller item wins", 0, 4, 4, 100, 100},
      {"infinite never lowers 600", 0, 4, 4, 0xFFFFFFFF, 600},
      {"a given time-out stands against a larger item", 300, 4, 4, 500, 300},
      {"a given time-out against a smaller item", 300, 4, 4, 200, 200},
      {"an item of length 3 is ignored", 0, 4, 3, 1, 600},
      {"another tag is ignored", 0, 5, 4, 1, 600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes value = be32_bytes(c.offered);
    // The first item has another tag, so the time-out has to be found by tag and not by position.
    // Both items point into `value`, which must outlive the call. With tag 0 only the first item
    // is passed.
    obx_triplet_t items[2] = {{OBX_TAG_SESS_PARAM_SESS_OP, 1, value.data()}, {c.tag, c.len, value.data()}};
    obx_sess_info_t info{};
    memcpy(info.timeout, be32_bytes(600).data(), 4);
    uint32_t timeout = c.timeout;
    obx_read_timeout(items, c.tag == 0 ? 1 : 2, &timeout, info.timeout);
    EXPECT_EQ(timeout, c.agreed);
    // The agreed time-out is also written back into the session info, so both places must end up
    // equal.
    EXPECT_EQ(bytes_of(info.timeout, 4), be32_bytes(c.agreed));
  }
}

TEST_F(ObxUtilsTest, ATimeoutItemUnlessInfinite) {
  // The filler values in the item and its buffer reveal any write. An infinite time-out reaches
  // the event parameter but adds no item; a finite one sets the tag and length and stores its
  // bytes through the item's existing pointer.
  uint8_t value[4] = {9, 9, 9, 9};
  obx_triplet_t item{0xEE, 0xEE, value};
  obx_evt_param_t param{};
  EXPECT_FALSE(obx_add_timeout(&item, OBX_TIMEOUT_INFINITE, &param));
  EXPECT_EQ(param.sess.timeout, OBX_TIMEOUT_INFINITE);
  EXPECT_EQ(item.tag, 0xEE);
  EXPECT_TRUE(obx_add_timeout(&item, 600, &param));
  EXPECT_EQ(param.sess.timeout, 600u);
  EXPECT_EQ(item.tag, OBX_TAG_SESS_PARAM_TOUT);
  EXPECT_EQ(item.len, 4);
  EXPECT_EQ(bytes_of(value, 4), (Bytes{0x00, 0x00, 0x02, 0x58}));
}

TEST_F(ObxUtilsTest, TheObjectOffset) {
  // An offset may take four or six bytes but must fit in 32 bits. 00 01 00 00 12 34 has a bit set
  // above them, so it gives 0 rather than the 0x1234 that dropping the top two bytes would leave.
  const struct {
    const char *name;
    Bytes value;
    uint32_t offset;
  } cases[] = {
      {"four bytes", {0x00, 0x00, 0x12, 0x34}, 0x1234},
      {"six bytes, leading zeros", {0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, 0x1234},
      {"six bytes, too large", {0x00, 0x01, 0x00, 0x00, 0x12, 0x34}, 0},
      {"three bytes", {0x00, 0x12, 0x34}, 0},
  };
  for (const auto &c : cases) {
    Bytes value = c.value;
    obx_triplet_t items[2] = {{OBX_TAG_SESS_PARAM_NSEQNUM, 1, value.data()},
                              {OBX_TAG_SESS_PARAM_OBJ_OFF, static_cast<uint8_t>(value.size()), value.data()}};
    EXPECT_EQ(obx_read_obj_offset(items, 2), c.offset) << c.name;
    // obx_read_triplet returns the index of the match, here the second item.
    EXPECT_EQ(obx_read_triplet(items, 2, OBX_TAG_SESS_PARAM_OBJ_OFF), 1);
  }
  uint8_t one = 1;
  // Absence is reported as the item count, so a caller must compare the index with the count
  // before using it. An absent offset reads as 0, the same as an offset of 0.
  obx_triplet_t none{OBX_TAG_SESS_PARAM_NSEQNUM, 1, &one};
  EXPECT_EQ(obx_read_obj_offset(&none, 1), 0u) << "absent";
  EXPECT_EQ(obx_read_triplet(&none, 1, OBX_TAG_SESS_PARAM_OBJ_OFF), 1) << "the count when absent";
}

// ---- Packets ----

TEST_F(ObxUtilsTest, APrefixGoesInFrontAndTakesTheLength) {
  obx_packet_t *p = built({0x93, 1, 0x48, 0, 4, 0xAA});
  // Saved first, because the prefix uses up header room as well as the space in front of the
  // packet.
  const uint16_t room = p->layer_specific;
  const uint8_t put[] = {0x82, 0, 0};
  ASSERT_EQ(obx_sr_prepend_msg(p, put, 3), p);
  // The packet began at offset 31, so three bytes in front move it to 28 and the length grows from
  // 6 to 9. The zero length bytes of the prefix are replaced with that total.
  EXPECT_EQ(p->offset, 28);
  EXPECT_EQ(p->len, 9);
  EXPECT_EQ(p->layer_specific, room - 3);
  EXPECT_EQ(obex_bytes(p), (Bytes{0x82, 0, 9, 0x93, 1, 0x48, 0, 4, 0xAA}));
  GKI_freebuf(p);

  obx_client_cb_t *p_cb = nullptr;
  // Client control blocks are taken on the stack task.
  on_stack([&] { p_cb = obx_cl_alloc_cb(); });
  // The 0xEE bytes hold the place of the length and must come out as 0 and 7.
  const uint8_t connect[] = {0x80, 0xEE, 0xEE, 0x10, 0x00, 0x1F, 0x83};
  p = obx_cl_prepend_msg(p_cb, nullptr, connect, 7);
  ASSERT_NE(p, nullptr) << "a packet is made for a prefix alone";
  EXPECT_EQ(obex_bytes(p), (Bytes{0x80, 0, 7, 0x10, 0x00, 0x1F, 0x83}));
  GKI_freebuf(p);

  // A prefix that does not fit in front is refused, the packet untouched.
  p = built({0x93, 1});
  const Bytes before = obex_bytes(p);
  // One byte more than the 31 in front of the packet, the smallest prefix that cannot fit. After
  // the refusal the test still owns the packet and goes on using it.
  const Bytes big(32, 0x80);
  EXPECT_EQ(obx_cl_prepend_msg(p_cb, p, big.data(), 32), nullptr);
  EXPECT_EQ(p->offset, 31);
  EXPECT_EQ(obex_bytes(p), before);
  // No room left for headers stays no room.
  p->layer_specific = 1;
  // Taking 3 from a room of 1 in an unsigned 16-bit field would wrap to 65534, so the room has to
  // stop at 0.
  ASSERT_EQ(obx_sr_prepend_msg(p, put, 3), p);
  EXPECT_EQ(p->layer_specific, 0);
  GKI_freebuf(p);
}

TEST_F(ObxUtilsTest, TheResponseCodeAndLengthBytes) {
  obx_packet_t *p = built({0x90, 0, 0, 0x93, 1});
  uint8_t code = 0;
  // The same call reads or writes depending on the code passed in: 0 fetches the packet's code,
  // while any other value, such as 0xC4 below, replaces it.
  obx_access_rsp_code(p, &code);
  EXPECT_EQ(code, 0x90);
  code = 0xC4;
  obx_access_rsp_code(p, &code);
  // Writes `len`, here 5, into the two bytes after the code, which were built as zeros.
  obx_adjust_packet_len(p);
  EXPECT_EQ(obex_bytes(p), (Bytes{0xC4, 0, 5, 0x93, 1}));
  GKI_freebuf(p);
}

TEST_F(ObxUtilsTest, ACopyOfAPacket) {
  obx_packet_t *p = built({0x82, 0, 5, 0x93, 1});
  p->event = OBX_PUT_REQ_EVT;
  obx_packet_t *copy = obx_dup_pkt(p);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(GKI_get_buf_size(copy), 4160);
  // The buffer header is compared along with the offset space and the data, so the event and the
  // other header fields must be copied too.
  EXPECT_EQ(memcmp(copy, p, sizeof(BT_HDR) + p->offset + p->len), 0);
  GKI_freebuf(copy);

  // Longer than 4159 bytes: the large pool.
  p->len = static_cast<uint16_t>(4160 - sizeof(BT_HDR) - p->offset);
  // Buffers in use are the pool's total less its free ones; one more afterwards shows that the
  // copy came from pool 4. The total copied here is exactly 4160 bytes, header and offset
  // included.
  const uint16_t large_before = static_cast<uint16_t>(GKI_poolcount(4) - GKI_poolfreecount(4));
  copy = obx_dup_pkt(p);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(GKI_poolcount(4) - GKI_poolfreecount(4), large_before + 1);
  EXPECT_EQ(GKI_get_buf_size(copy), GKI_get_pool_bufsize(4));
  GKI_freebuf(copy);
  // One byte less, 4159 in total, is the largest copy that stays out of the large pool.
  p->len = static_cast<uint16_t>(4159 - sizeof(BT_HDR) - p->offset);
  copy = obx_dup_pkt(p);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(GKI_get_buf_size(copy), 4160) << "4159 bytes still fit a 4160-byte buffer";
  GKI_freebuf(copy);
  GKI_freebuf(p);
  EXPECT_EQ(obx_dup_pkt(nullptr), nullptr);
}

// ---- Links ----

TEST_F(ObxUtilsTest, FreeingALinksBuffers) {
  // The link owns the packets in all three places, so nothing here frees them after obx_free_buf
  // has run.
  obx_link_cb_t link{};
  link.p_rxmsg = built({});
  GKI_enqueue(&link.rx_q, built({}));
  GKI_enqueue(&link.rx_q, built({}));
  link.p_txmsg = built({});
  OBX_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  log_.clear();
  obx_free_buf(&link);
  EXPECT_EQ(link.p_rxmsg, nullptr);
  EXPECT_EQ(link.p_txmsg, nullptr);
  EXPECT_EQ(link.rx_q.count, 0);
  EXPECT_EQ(log_.count("obx_free_buf release p_rxmsg"), 1u);
  EXPECT_EQ(log_.count("obx_free_buf release rx_q"), 2u);
  EXPECT_EQ(log_.count("obx_free_buf release p_txmsg"), 1u);
  log_.clear();
  // The first call cleared both pointers and emptied the queue, so repeating it frees nothing
  // twice.
  obx_free_buf(&link);
  EXPECT_TRUE(log_.lines().empty()) << "nothing to free, nothing said";
}

TEST_F(ObxUtilsTest, FlowIsSwitchedOnOnlyForAStoppedLink) {
  // The send function tells the two kinds of link apart: obx_rfc_snd_msg means RFCOMM, where `id`
  // is passed as the port, and otherwise `id` is passed as the L2CAP channel.
  obx_link_cb_t rfc{};
  rfc.p_send_fn = obx_rfc_snd_msg;
  rfc.id = 12;
  obx_link_cb_t l2c{};
  l2c.id = 0x44;
  obx_flow_control(&rfc);
  obx_flow_control(&l2c);
  EXPECT_TRUE(g_flow.empty());
  rfc.stopped = true;
  l2c.stopped = true;
  obx_flow_control(&rfc);
  obx_flow_control(&l2c);
  EXPECT_EQ(g_flow, (std::vector<FlowCall>{{true, 12, true}, {false, 0x44, true}}));
  EXPECT_FALSE(rfc.stopped);
  EXPECT_FALSE(l2c.stopped);
  // Switching the flow on cleared `stopped`, so this call does nothing and the list stays at two
  // entries.
  obx_flow_control(&rfc);
  EXPECT_EQ(g_flow.size(), 2u);
}

TEST_F(ObxUtilsTest, ContinuingAPutOrGet) {
  obx_server_sess_cb_t scb{};
  // The final bit does not matter here: 0x02 and 0x82 both continue a PUT, and 0xFF and 0x7F both
  // pass, in the idle connected state as well. Otherwise opcode and state must belong together:
  // 0x03 continues GET and GET_S, but not GET_I or a PUT state.
  const struct {
    uint8_t state;
    uint8_t code;
    bool cont;
  } cases[] = {
      {OBX_SS_CONN, 0xFF, true},     {OBX_SS_PUT_I, 0x7F, true},   {OBX_SS_PUT, 0x02, true},
      {OBX_SS_PUT_S, 0x82, true},    {OBX_SS_GET, 0x02, false},    {OBX_SS_CONN, 0x02, false},
      {OBX_SS_GET, 0x83, true},      {OBX_SS_GET_S, 0x03, true},   {OBX_SS_PUT_S, 0x03, false},
      {OBX_SS_GET_I, 0x03, false},   {OBX_SS_PUT, 0x85, false},    {OBX_SS_GET, 0x81, false},
  };
  for (const auto &c : cases) {
    scb.state = c.state;
    EXPECT_EQ(obx_is_get_or_put_cont(&scb, c.code), c.cont) << obx_sr_get_state_name(c.state) << " " << int(c.code);
  }
}

// ---- The peer ----

TEST_F(ObxUtilsTest, ThePeersAddressAndMtu) {
  const BD_ADDR stored = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  obx_client_cb_t *p_rfc = nullptr, *p_l2c = nullptr;
  on_stack([&] {
    p_rfc = obx_cl_alloc_cb();
    p_l2c = obx_cl_alloc_cb();
  });
  memcpy(p_rfc->peer_addr, stored, BD_ADDR_LEN);
  memcpy(p_l2c->peer_addr, stored, BD_ADDR_LEN);
  // Marks this client as running on RFCOMM; the other is left as allocated and counts as L2CAP.
  p_rfc->ll.p_send_fn = obx_rfc_snd_msg;
  p_rfc->ll.id = 5;
  p_l2c->ll.id = 0x41;
  BD_ADDR got{};
  EXPECT_EQ(OBX_GetPeerAddr(p_rfc->ll.handle, got), 5) << "a client on RFCOMM: its port";
  EXPECT_EQ(bytes_of(got, 6), bytes_of(kPortPeer, 6));
  EXPECT_EQ(bytes_of(p_rfc->peer_addr, 6), bytes_of(kPortPeer, 6)) << "refreshed from the port";
  EXPECT_EQ(OBX_GetPeerAddr(p_l2c->ll.handle, got), 0x41) << "a client on L2CAP: its channel";
  EXPECT_EQ(bytes_of(got, 6), bytes_of(stored, 6));
  // With the port's check failing, the result is 0 but the address stored earlier is still handed
  // out, so a caller has to look at the result to know whether the peer is connected.
  g_check_result = PORT_NOT_OPENED;
  memcpy(p_rfc->peer_addr, stored, BD_ADDR_LEN);
  EXPECT_EQ(OBX_GetPeerAddr(p_rfc->ll.handle, got), 0) << "a port not connected";
  EXPECT_EQ(bytes_of(got, 6), bytes_of(stored, 6));
  g_check_result = PORT_SUCCESS;
  p_l2c->ll.id = 0;
  EXPECT_EQ(OBX_GetPeerAddr(p_l2c->ll.handle, got), 0) << "no channel";
  EXPECT_EQ(OBX_GetPeerAddr(0x85, got), 0) << "no client";

  obx_start_params_t params{};
  params.scn = 2;
  on_stack([&] { ASSERT_EQ(obx_sr_alloc_cb(&params), 1); });
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(0x0001);
  p_scb->ll.p_send_fn = obx_rfc_snd_msg;
  p_scb->ll.id = 9;
  // A server session returns the channel reported by the port, 0x42, and not its own id 9, whereas
  // the RFCOMM client above returned its port, 5.
  EXPECT_EQ(OBX_GetPeerAddr(0x0001, got), kPortLcid) << "a server session on RFCOMM: what the port gives";
  EXPECT_EQ(bytes_of(p_scb->peer_addr, 6), bytes_of(kPortPeer, 6));

  // The connect parameter of a CONNECT.
  const struct {
    const char *name;
    Bytes obex;
    uint16_t mtu;
  } cases[] = {
      {"its maximum packet length", {0xA0, 0, 7, 0x10, 0x00, 0x01, 0x00}, 256},
      {"0 gives 255", {0xA0, 0, 7, 0x10, 0x00, 0x00, 0x00}, 255},
      {"above 8067 gives 8067", {0xA0, 0, 7, 0x10, 0x00, 0x1F, 0xA4}, 8067},
      {"a CONNECT too short to hold it", {0xA0, 0, 5, 0x10, 0x00}, 255},
      {"a CONNECT whose length field leaves it out", {0xA0, 0, 5, 0x10, 0x00, 0x12, 0x34}, 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RxPacket rx(OBX_CONNECT_RSP_EVT, c.obex);
    obx_evt_param_t param{};
    // This client's channel id was set to 0 above, yet its stored address is still reported.
    obx_read_mtu(rx.pkt(), p_l2c->ll.handle, &param);
    EXPECT_EQ(param.conn.mtu, c.mtu);
    EXPECT_EQ(bytes_of(param.conn.peer_addr, 6), bytes_of(stored, 6));
  }
}

// ---- Dump ----

TEST_F(ObxUtilsTest, AHexDumpAtDebugLevelOnly) {
  Bytes data;
  // Sixteen characters fill the first row exactly; the four after them and the byte 0x01 make 21
  // in all, so a short second row tests the padding.
  for (char c : std::string("ABCDEFGHIJKLMNOPxyz{")) data.push_back(static_cast<uint8_t>(c));
  data.push_back(0x01);
  log_.clear();
  obxu_dump_hex(data.data(), "rsp evt", static_cast<uint16_t>(data.size()));
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u) << log_.dump();
  EXPECT_NE(lines[0].text.find("rsp evt:"), std::string::npos);
  EXPECT_NE(lines[1].text.find("    0000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP"),
            std::string::npos)
      << lines[1].text;
  const std::string second = "    0010: 78 79 7a 7b 01 ";
  // After the indent, the offset takes 6 columns and sixteen bytes take 48, hence 54. The second
  // row uses 21 of them, so 33 spaces keep the text column aligned. Both `{` and 0x01 show as
  // dots.
  EXPECT_NE(lines[2].text.find(second + std::string(54 - (second.size() - 4), ' ') + "  xyz.."), std::string::npos)
      << lines[2].text;
  OBX_SetTraceLevel(BT_TRACE_LEVEL_EVENT);
  log_.clear();
  obxu_dump_hex(data.data(), "rsp evt", static_cast<uint16_t>(data.size()));
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace obxtest
