// ctest: WRAP=L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite
// SDP's server answering a client on a configured connection, its answers
// taken from what it hands L2CAP: the attribute list encodings (outer and
// record headers, records with nothing selected, the whole id range, a list
// too long for any header), continuations that no longer apply, that come
// with another request than their own or that are not two bytes, the
// inactivity timer, long entries split across responses and put together
// again, entries too long to split, and a split whose attribute or record
// changed before the peer asked for the rest.
#include <algorithm>

#include "sdp_conn_world.h"
#include "sdp_requests.h"

namespace {
// Every answer SDP handed to L2CAP, as PDU bytes, with its channel.
struct Written {
  uint16_t cid;
  sdpreq::Bytes pdu;
};
std::vector<Written> g_written;
}  // namespace

namespace sdpservertest {
namespace {

using namespace sdpreq;
using sdpconntest::peer_cfg;

constexpr uint16_t kCid = 0x0060;
constexpr uint16_t kUuidSerial = 0x1101;
constexpr uint16_t kUuidOther = 0x1108;

class SdpServerTest : public sdpconntest::SdpConnWorld {
 protected:
  void SetUp() override {
    SdpConnWorld::SetUp();
    g_written.clear();
  }
  void TearDown() override {
    disconnect_ind(kCid, false);
    SdpConnWorld::TearDown();
  }

  // A server connection whose peer configured `mtu`.
  void open(uint16_t mtu = 672) {
    connect_ind(kCid);
    config_ind(kCid, peer_cfg(true, mtu));
    config_cfm(kCid);
    ASSERT_EQ(state_of(kCid), SDP_STATE_CONNECTED);
    l2();
  }

  // The request as received; the one answer it got (a failed Rsp when it
  // got none or several).
  Rsp ask(const Bytes &request) {
    g_written.clear();
    auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + request.size())));
    p_buf->offset = 0;
    p_buf->len = static_cast<uint16_t>(request.size());
    p_buf->event = 0;
    p_buf->layer_specific = 0;
    std::copy(request.begin(), request.end(), reinterpret_cast<uint8_t *>(p_buf + 1));
    sent();
    run([&] { sdp_cb.reg_info.data_ind(kCid, p_buf); });
    std::vector<uint16_t> cids;
    const std::vector<Bytes> sdus = sent(&cids);
    for (size_t i = 0; i < sdus.size(); ++i) g_written.push_back({cids[i], sdus[i]});
    EXPECT_EQ(g_written.size(), 1u) << "answers to one request";
    if (g_written.size() != 1) return {};
    EXPECT_EQ(g_written[0].cid, kCid);
    return parse(g_written[0].pdu);
  }

  // A record with the service class and, for each (id, type, value), an
  // attribute; its handle.
  struct Attr {
    uint16_t id;
    uint8_t type;
    Bytes value;
  };
  uint32_t record(uint16_t service, std::initializer_list<Attr> attrs) {
    uint32_t handle = 0;
    std::vector<Attr> list(attrs);
    run([&] {
      handle = SDP_CreateRecord();
      ASSERT_NE(handle, 0u);
      ASSERT_TRUE(SDP_AddServiceClassIdList(handle, 1, &service));
      for (const Attr &a : list)
        ASSERT_TRUE(SDP_AddAttribute(handle, a.id, a.type, static_cast<uint32_t>(a.value.size()), a.value.data()));
    });
    return handle;
  }
  static Bytes text(size_t n, uint8_t first = 'a') {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i % 26);
    return b;
  }
  // The record as the database reads it out (one sequence, header included).
  Bytes read_record(uint32_t handle) {
    Bytes out;
    run([&] {
      Bytes buf(2048);
      int32_t len = static_cast<int32_t>(buf.size());
      const int32_t at = SDP_ReadRecord(handle, buf.data(), &len);
      ASSERT_GE(at, 0);
      out.assign(buf.begin() + at, buf.begin() + at + len);
    });
    return out;
  }
  // The attribute entry `id` of a record as it goes out: 0x09 id value
  Bytes entry(uint32_t handle, uint16_t attr_id) {
    Bytes out;
    run([&] {
      const tSDP_LOCAL_ATTR *p = sdp_db_find_attr_in_rec(sdp_db_find_record(handle), attr_id, attr_id);
      ASSERT_NE(p, nullptr);
      Bytes buf(1024);
      out.assign(buf.begin(), buf.begin() + sdpu_build_attrib_entry(buf.data(), buf.size(), p));
    });
    return out;
  }
};

// ---- Encodings ----

// 240 bytes of entries in one record: 3 + 3 + 240 = 246 in all, below 256,
// so the answer starts at the outer header's second byte.
TEST_F(SdpServerTest, A240ByteRecordGoesOutAs0x35F3With0x3600F0AndNothingElse) {
  open();
  const uint32_t h = record(kUuidSerial, {{0x0100, TEXT_STR_DESC_TYPE, text(115)},
                                          {0x0101, TEXT_STR_DESC_TYPE, text(115, 'A')}});
  const Rsp r = ask(service_search_attr(0x1234, pattern({kUuidSerial}), 656, ids({range(0x0100, 0x01FF)})));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.pdu, 0x07);
  EXPECT_EQ(r.tid, 0x1234);
  const Bytes expected = join({{0x35, 0xF3, 0x36, 0x00, 0xF0}, entry(h, 0x0100), entry(h, 0x0101)});
  EXPECT_EQ(r.list().size(), 245u);
  EXPECT_EQ(r.list(), expected);
  EXPECT_EQ(r.cont_state(), Bytes{});
}

// Records whose attributes all lie outside the ranges add no header; when
// no record has any, the answer is the empty outer sequence.
TEST_F(SdpServerTest, ARecordWithNothingInRangeContributesNothingNotEvenAHeader) {
  open();
  const uint32_t empty1 = record(kUuidSerial, {{0x0300, UINT_DESC_TYPE, {0x01, 0x02}}});
  const uint32_t full = record(kUuidSerial, {{0x0200, UINT_DESC_TYPE, {0xAB, 0xCD}}});
  record(kUuidSerial, {{0x0300, UINT_DESC_TYPE, {0x03, 0x04}}});
  (void)empty1;
  const Bytes e = entry(full, 0x0200);
  struct Case {
    const char *name;
    Bytes list;
    Bytes answer;
  } const cases[] = {
      {"one record has it", ids({id(0x0200)}), join({{0x35, static_cast<uint8_t>(3 + e.size()), 0x36, 0x00,
                                                      static_cast<uint8_t>(e.size())}, e})},
      {"none has it", ids({range(0x0400, 0x0500)}), {0x35, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Rsp r = ask(service_search_attr(7, pattern({kUuidSerial}), 656, c.list));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.list(), c.answer);
    EXPECT_EQ(r.cont_state(), Bytes{});
  }
}

// Attributes added in any order come out by ascending id for the whole
// range, exactly as the database reads the record out; so does each record
// of a search over all ids.
TEST_F(SdpServerTest, TheWholeRangeReturnsEveryAttributeInAscendingIdOrder) {
  open();
  const uint32_t h = record(kUuidSerial, {{0x0204, BOOLEAN_DESC_TYPE, {0x01}},
                                          {0x0005, UUID_DESC_TYPE, {0x10, 0x02}},
                                          {0x0100, TEXT_STR_DESC_TYPE, text(20)},
                                          {0x0002, UINT_DESC_TYPE, {0, 0, 0, 9}},
                                          {0xFFFF, UINT_DESC_TYPE, {0x77}},
                                          {0x0009, DATA_ELE_SEQ_DESC_TYPE, {0x35, 0x03, 0x19, 0x11, 0x01}}});
  const Bytes whole = read_record(h);
  const Rsp r = ask(service_attr(1, h, 656, all_ids()));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.pdu, 0x05);
  EXPECT_EQ(r.list(), whole);
  // The ids as they appear: 0x09 id, then the value.
  std::vector<uint16_t> order;
  run([&] {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(h);
    for (uint16_t i = 0; i < p_rec->num_attributes; ++i) order.push_back(p_rec->attribute[i].id);
  });
  EXPECT_EQ(order, (std::vector<uint16_t>{0x0000, 0x0001, 0x0002, 0x0005, 0x0009, 0x0100, 0x0204, 0xFFFF}));

  const Rsp s = ask(service_search_attr(2, pattern({kUuidSerial}), 656, all_ids()));
  ASSERT_TRUE(s.ok);
  const Bytes inner = join({{0x36, 0x00, static_cast<uint8_t>(whole.size() - 2)}, Bytes(whole.begin() + 2, whole.end())});
  EXPECT_EQ(s.list(), join({{0x35, static_cast<uint8_t>(inner.size())}, inner}));
}

// Fifteen copies of the whole range over twelve records make a list of
// more than 65535 bytes, which no sequence header can announce: the answer
// is ErrorResponse 6, not a list with a wrapped length.
TEST_F(SdpServerTest, AListTooLongForItsHeaderGetsError6) {
  open();
  for (int i = 0; i < 12; ++i) record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, text(350)}});
  Bytes fifteen;
  for (int i = 0; i < 15; ++i) fifteen = join({fifteen, range(0x0000, 0xFFFF)});
  const Rsp r = ask(service_search_attr(5, pattern({kUuidOther}), 656, seq(fifteen)));
  EXPECT_EQ(r.tid, 5);
  EXPECT_EQ(r.error(), SDP_NO_RESOURCES);
  // One copy of the range is served.
  const Rsp one = ask(service_search_attr(6, pattern({kUuidOther}), 656, all_ids()));
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.pdu, 0x07);
}

// ---- Continuation and the connection ----

// A ServiceSearch continuation must carry the offset issued last, and that
// offset must still lie within the records that match: after records go,
// the rest of the answer no longer exists.
TEST_F(SdpServerTest, AServiceSearchContinuationBeyondTheMatchingRecordsGetsError5) {
  open(48);
  std::vector<uint32_t> handles;
  for (int i = 0; i < 12; ++i) handles.push_back(record(kUuidSerial, {}));
  const Rsp first = ask(service_search(1, pattern({kUuidSerial}), 30));
  ASSERT_EQ(first.handles().size(), 9u);
  ASSERT_EQ(first.cont_state(), u16(9));
  const Rsp wrong = ask(service_search(2, pattern({kUuidSerial}), 30, cont(8)));
  EXPECT_EQ(wrong.error(), SDP_INVALID_CONT_STATE);
  run([&] {
    for (int i = 0; i < 4; ++i) SDP_DeleteRecord(handles[static_cast<size_t>(i)]);
  });
  const Rsp gone = ask(service_search(3, pattern({kUuidSerial}), 30, cont(9)));
  EXPECT_EQ(gone.tid, 3);
  EXPECT_EQ(gone.error(), SDP_INVALID_CONT_STATE);
  // A fresh search starts over.
  const Rsp again = ask(service_search(4, pattern({kUuidSerial}), 30));
  EXPECT_EQ(again.total(), 8u);
  EXPECT_EQ(again.cont_state(), Bytes{});
}

// A continuation belongs to the request it was issued for. Sent with
// another record, pattern, id list or kind of request it is refused with 5,
// although the other request's answer has a part at that offset; the
// request it belongs to still resumes afterwards.
TEST_F(SdpServerTest, AContinuationSentWithAnotherRequestGetsError5) {
  open(48);  // attribute parts of 38 bytes, 9 handles per response
  constexpr uint16_t kServiceId = 0x1234;
  for (int i = 0; i < 12; ++i) record(kUuidSerial, {{0x0003, UUID_DESC_TYPE, u16(kServiceId)}});
  const uint32_t a = record(kUuidOther, {{0x0003, UUID_DESC_TYPE, u16(kServiceId + 1)},
                                         {0x0100, TEXT_STR_DESC_TYPE, text(294)},
                                         {0x0200, TEXT_STR_DESC_TYPE, text(150)}});
  const uint32_t b = record(kUuidOther, {{0x0003, UUID_DESC_TYPE, u16(kServiceId + 1)},
                                         {0x0100, TEXT_STR_DESC_TYPE, text(294, 'A')},
                                         {0x0200, TEXT_STR_DESC_TYPE, text(150)}});
  const Bytes one = ids({id(0x0100)});
  const Bytes other = pattern({static_cast<uint16_t>(kServiceId + 1)});
  using Req = std::function<Bytes(uint16_t tid, const Bytes &cs)>;
  const Req attr_a = [&](uint16_t t, const Bytes &cs) { return service_attr(t, a, 656, one, cs); };
  const Req search_attr = [&](uint16_t t, const Bytes &cs) {
    return service_search_attr(t, pattern({kUuidOther}), 656, one, cs);
  };
  const Req search = [&](uint16_t t, const Bytes &cs) { return service_search(t, pattern({kUuidSerial}), 30, cs); };
  struct Case {
    const char *name;
    Req first;  // issues the continuation
    Req another;
  } const cases[] = {
      {"attr: another record", attr_a, [&](uint16_t t, const Bytes &cs) { return service_attr(t, b, 656, one, cs); }},
      {"attr: another id list", attr_a,
       [&](uint16_t t, const Bytes &cs) { return service_attr(t, a, 656, ids({id(0x0200)}), cs); }},
      {"search attr: another pattern", search_attr,
       [&](uint16_t t, const Bytes &cs) { return service_search_attr(t, other, 656, one, cs); }},
      {"search attr: another id list", search_attr,
       [&](uint16_t t, const Bytes &cs) { return service_search_attr(t, pattern({kUuidOther}), 656, ids({id(0x0200)}), cs); }},
      {"search: another pattern", search,
       [&](uint16_t t, const Bytes &cs) { return service_search(t, pattern({kServiceId}), 30, cs); }},
      {"a search attr's continuation in an attr request", search_attr, attr_a},
      {"an attr's continuation in a search attr request", attr_a, search_attr},
      {"a search's continuation in an attr request", search, attr_a},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Rsp first = ask(c.first(1, no_cont()));
    ASSERT_TRUE(first.ok);
    ASSERT_NE(first.pdu, 0x01) << "error " << first.error();
    ASSERT_EQ(first.cont_state().size(), 2u);
    const Bytes cs = join({{0x02}, first.cont_state()});
    const Rsp refused = ask(c.another(2, cs));
    EXPECT_EQ(refused.tid, 2);
    EXPECT_EQ(refused.error(), SDP_INVALID_CONT_STATE);
    const Rsp resumed = ask(c.first(3, cs));
    ASSERT_TRUE(resumed.ok);
    EXPECT_EQ(resumed.pdu, first.pdu) << "error " << resumed.error();
  }
}

// A continuation state is a length byte of 2 and the offset issued. One
// with too many bytes or too few is refused with 5 even where its bytes
// start with that offset, and so is a length byte with no bytes after it
// where the offset issued is 0 (a ServiceSearch answered whole).
TEST_F(SdpServerTest, AContinuationWithNoOrTooManyBytesGetsError5) {
  open(48);
  for (int i = 0; i < 12; ++i) record(kUuidSerial, {});
  const uint32_t h = record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, text(294)}});
  const Bytes one = ids({id(0x0100)});
  struct Case {
    const char *name;
    std::function<Bytes(uint16_t tid, const Bytes &cs)> req;
    Bytes bad;  // the state sent after the first answer
  } const cases[] = {
      {"attr: three bytes, the offset first", [&](uint16_t t, const Bytes &cs) { return service_attr(t, h, 656, one, cs); },
       {0x03, 0x00, 38, 0x00}},
      {"attr: one byte, the offset after it", [&](uint16_t t, const Bytes &cs) { return service_attr(t, h, 656, one, cs); },
       {0x01, 0x00, 38}},
      {"search attr: three bytes, the offset first",
       [&](uint16_t t, const Bytes &cs) { return service_search_attr(t, pattern({kUuidOther}), 656, one, cs); },
       {0x03, 0x00, 38, 0xFF}},
      {"search: three bytes, the offset first",
       [&](uint16_t t, const Bytes &cs) { return service_search(t, pattern({kUuidSerial}), 30, cs); },
       {0x03, 0x00, 9, 0x00}},
      {"search: no bytes, the offset issued 0",
       [&](uint16_t t, const Bytes &cs) { return service_search(t, pattern({kUuidOther}), 30, cs); }, {0x02}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Rsp first = ask(c.req(1, no_cont()));
    ASSERT_TRUE(first.ok);
    ASSERT_NE(first.pdu, 0x01) << "error " << first.error();
    const Rsp refused = ask(c.req(2, c.bad));
    EXPECT_EQ(refused.tid, 2);
    EXPECT_EQ(refused.error(), SDP_INVALID_CONT_STATE);
  }
}

// Every request, well formed or not, restarts the 20-second inactivity
// timer; 20 seconds after the last one the server closes the channel.
TEST_F(SdpServerTest, EachRequestRestartsTheInactivityTimer) {
  open();
  record(kUuidSerial, {});
  rig_.advance_main_list(19);
  EXPECT_EQ(ask(service_search(1, pattern({kUuidSerial}), 30)).pdu, 0x03);
  rig_.advance_main_list(19);
  EXPECT_EQ(ask({0x02, 0x00}).error(), SDP_INVALID_PDU_SIZE);
  rig_.advance_main_list(19);
  EXPECT_TRUE(l2().empty());
  EXPECT_EQ(state_of(kCid), SDP_STATE_CONNECTED);
  rig_.advance_main_list(1);
  EXPECT_EQ(l2(), std::vector<std::string>{"disconnect_req 0x0060"});
  EXPECT_EQ(blocks_in_use(), 0);
}

// ---- Splitting ----

// A 300-byte entry (0x09 id 0x26 len(2) and 294 bytes of text) with a byte
// limit of 200: the list (303 bytes with its 0x36 header) comes in two
// parts that join byte for byte, continuation offset 200 between them.
TEST_F(SdpServerTest, A300ByteEntrySplitAcrossTwoResponsesJoinsByteExact) {
  open();
  const uint32_t h = record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, text(294)}});
  const Bytes e = entry(h, 0x0100);
  ASSERT_EQ(e.size(), 300u);
  for (uint8_t pdu_id : {uint8_t{0x04}, uint8_t{0x06}}) {
    SCOPED_TRACE(pdu_id == 0x04 ? "ServiceAttribute" : "ServiceSearchAttribute");
    auto req = [&](uint16_t tid, const Bytes &cs) {
      return pdu_id == 0x04 ? service_attr(tid, h, 200, ids({id(0x0100)}), cs)
                            : service_search_attr(tid, pattern({kUuidOther}), 200, ids({id(0x0100)}), cs);
    };
    const Bytes expected = pdu_id == 0x04 ? join({{0x36, 0x01, 0x2C}, e}) : join({{0x36, 0x01, 0x2F, 0x36, 0x01, 0x2C}, e});
    const Rsp first = ask(req(1, no_cont()));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.list().size(), 200u);
    ASSERT_EQ(first.cont_state(), (Bytes{0x00, 0xC8}));
    const Rsp second = ask(req(2, cont(200)));
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.cont_state(), Bytes{});
    EXPECT_EQ(join({first.list(), second.list()}), expected);
  }
}

// An entry of 450 bytes cannot be split (the temporary holds 399): with a
// limit below it the answer is ErrorResponse 6; with room for it, it goes
// out whole.
TEST_F(SdpServerTest, A450ByteEntryThatDoesNotFitGetsError6AndOneThatFitsIsSentWhole) {
  open();
  const uint32_t h = record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, text(444)}});
  const Bytes e = entry(h, 0x0100);
  ASSERT_EQ(e.size(), 450u);
  const Rsp refused = ask(service_attr(1, h, 400, ids({id(0x0100)})));
  EXPECT_EQ(refused.tid, 1);
  EXPECT_EQ(refused.error(), SDP_NO_RESOURCES);
  EXPECT_TRUE(log_.contains("SDP attr too big: max_list_len=397,attr_len=450"));
  const Rsp whole = ask(service_attr(2, h, 656, ids({id(0x0100)})));
  ASSERT_TRUE(whole.ok);
  EXPECT_EQ(whole.list(), join({{0x36, 0x01, 0xC2}, e}));
  EXPECT_EQ(whole.cont_state(), Bytes{});
}

// The database changes between the first part of a split entry and the
// peer's request for the rest: the rest no longer exists as begun, and the
// continuation is refused with 5 (nothing is rebuilt past the temporary or
// copied from past an entry's end). The list goes on after the split entry
// (another attribute, another record), so the changed answer would still
// fit the length announced at first.
TEST_F(SdpServerTest, ASplitResumedAfterItsAttributeOrRecordChangedGetsError5) {
  auto replace = [](uint32_t h, size_t n) {
    const Bytes t = text(n, 'K');
    SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(t.size()), t.data());
  };
  struct Case {
    const char *name;
    uint8_t pdu_id;
    std::function<void(uint32_t)> change;
  } const cases[] = {
      {"attr: replaced by a longer one (449 bytes)", 0x04, [&](uint32_t h) { replace(h, 444); }},
      {"attr: replaced by one shorter than the part sent", 0x04, [&](uint32_t h) { replace(h, 100); }},
      {"attr: deleted", 0x04, [](uint32_t h) { SDP_DeleteAttribute(h, 0x0100); }},
      {"search attr: replaced by a longer one", 0x06, [&](uint32_t h) { replace(h, 444); }},
      {"search attr: replaced by one shorter than the part sent", 0x06, [&](uint32_t h) { replace(h, 100); }},
      {"search attr: its record deleted", 0x06, [](uint32_t h) { SDP_DeleteRecord(h); }},
  };
  open();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run([] { SDP_DeleteRecord(0); });
    record(kUuidSerial, {});
    const uint32_t h = record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, text(294)},
                                           {0x0200, TEXT_STR_DESC_TYPE, text(150)}});
    record(kUuidOther, {{0x0200, TEXT_STR_DESC_TYPE, text(150)}});
    const Bytes list = ids({id(0x0100), id(0x0200)});
    auto req = [&](uint16_t tid, const Bytes &cs) {
      return c.pdu_id == 0x04 ? service_attr(tid, h, 200, list, cs)
                              : service_search_attr(tid, pattern({kUuidOther}), 200, list, cs);
    };
    const Rsp first = ask(req(1, no_cont()));
    ASSERT_EQ(first.cont_state(), (Bytes{0x00, 0xC8}));
    run([&] { c.change(h); });
    const Rsp rest = ask(req(2, cont(200)));
    EXPECT_EQ(rest.tid, 2);
    EXPECT_EQ(rest.error(), SDP_INVALID_CONT_STATE);
  }
}

// A continuation resumes only where its answer stopped: in the split
// attribute (by its id) and in the record whose header went out (by its
// handle). With either gone, the answer is 5, not another attribute's or
// another record's bytes as the rest: the split attribute deleted while its
// range holds another as long; the record deleted (or one before it, so
// that the records behind move down) while the next has the same
// attribute; the record deleted where the answer stopped between two of
// its entries.
TEST_F(SdpServerTest, AContinuationResumesOnlyInTheAttributeAndRecordItStoppedIn) {
  struct Case {
    const char *name;
    uint8_t pdu_id;
    uint16_t limit;
    std::vector<Attr> first_attrs;  // of the record the answer stops in
    bool sent_before;               // a record whose answer goes out whole before it
    Bytes list;
    std::function<void(uint32_t before, uint32_t stopped)> change;
  };
  const Bytes range1 = ids({range(0x0100, 0x01FF)});
  const std::vector<Attr> two_long = {{0x0100, TEXT_STR_DESC_TYPE, text(294)}, {0x0101, TEXT_STR_DESC_TYPE, text(294, 'A')}};
  const std::vector<Attr> two_short = {{0x0100, TEXT_STR_DESC_TYPE, text(100)}, {0x0101, TEXT_STR_DESC_TYPE, text(100, 'A')}};
  auto drop_attr = [](uint32_t, uint32_t h) { SDP_DeleteAttribute(h, 0x0100); };
  auto drop_record = [](uint32_t, uint32_t h) { SDP_DeleteRecord(h); };
  auto drop_before = [](uint32_t before, uint32_t) { SDP_DeleteRecord(before); };
  const Case cases[] = {
      {"attr: the split attribute deleted", 0x04, 200, two_long, false, range1, drop_attr},
      {"search attr: the split attribute deleted", 0x06, 200, two_long, false, range1, drop_attr},
      {"search attr: the split record deleted", 0x06, 200, two_long, false, ids({id(0x0100)}), drop_record},
      {"search attr: a record before the split one deleted", 0x06, 200, two_long, true, ids({id(0x0100)}), drop_before},
      // 3 + 3 + 106: full just after the first entry.
      {"search attr: the record stopped between entries deleted", 0x06, 112, two_short, false, ids({id(0x0100), id(0x0101)}),
       drop_record},
  };
  open();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run([] { SDP_DeleteRecord(0); });
    record(kUuidSerial, {});
    const uint32_t before = c.sent_before ? record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, text(20)}}) : 0;
    uint32_t stopped = 0;
    run([&] {
      stopped = SDP_CreateRecord();
      const uint16_t service = kUuidOther;
      SDP_AddServiceClassIdList(stopped, 1, &service);
      for (const Attr &a : c.first_attrs)
        SDP_AddAttribute(stopped, a.id, a.type, static_cast<uint32_t>(a.value.size()), a.value.data());
    });
    // The next record looks the same.
    record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, c.first_attrs[0].value},
                        {0x0101, TEXT_STR_DESC_TYPE, c.first_attrs[1].value}});
    auto req = [&](uint16_t tid, const Bytes &cs) {
      return c.pdu_id == 0x04 ? service_attr(tid, stopped, c.limit, c.list, cs)
                              : service_search_attr(tid, pattern({kUuidOther}), c.limit, c.list, cs);
    };
    const Rsp first = ask(req(1, no_cont()));
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.cont_state(), u16(c.limit));
    run([&] { c.change(before, stopped); });
    const Rsp rest = ask(req(2, cont(c.limit)));
    EXPECT_EQ(rest.tid, 2);
    EXPECT_EQ(rest.error(), SDP_INVALID_CONT_STATE);
  }
}

// A split entry resumes at the right place when the list goes on past it:
// one more entry after it, both in a range.
TEST_F(SdpServerTest, ASplitInsideARangeResumesAndTheRangeGoesOn) {
  open();
  const uint32_t h = record(kUuidOther, {{0x0100, TEXT_STR_DESC_TYPE, text(294)},
                                         {0x0101, UINT_DESC_TYPE, {0x12, 0x34}}});
  const Bytes expected = join({{0x36, 0x01, 0x32}, entry(h, 0x0100), entry(h, 0x0101)});
  Bytes got;
  uint16_t offset = 0;
  for (int part = 0; part < 4; ++part) {
    const Rsp r = ask(service_attr(static_cast<uint16_t>(part), h, 120, ids({range(0x0100, 0x01FF)}),
                                   part == 0 ? no_cont() : cont(offset)));
    ASSERT_TRUE(r.ok) << part;
    got = join({got, r.list()});
    offset = static_cast<uint16_t>(offset + r.list().size());
    if (r.cont_state().empty()) break;
    ASSERT_EQ(r.cont_state(), u16(offset)) << part;
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace sdpservertest
