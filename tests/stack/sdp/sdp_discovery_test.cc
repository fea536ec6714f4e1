// ctest: WRAP=L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite
// The SDP client against L2CAP's calls: the requests it writes, how it
// follows continuations, what it stores in the discovery database (UUIDs in
// their shortest form), and the lookups and Device ID reads over it.
#include <algorithm>
#include <cstring>

#include "sdp_conn_world.h"
#include "sdp_elements.h"

namespace sdpconntest {
namespace {

using namespace sdpwire;
using Strings = std::vector<std::string>;

// The channel id the L2CAP side hands out; finish() expects the same number, as text, in the
// disconnect request.
constexpr uint16_t kCid = 0x0040;

class SdpDiscoveryTest : public SdpConnWorld {
 protected:
  // A search into db(0) with the filters, its channel configured; returns
  // its first request.
  Bytes start(bool search_attr, std::vector<tSDP_UUID_VAL> uuids, std::vector<uint16_t> ids = {}) {
    // The id has to be queued before the search starts, because starting it opens the channel.
    g_l2.cids.push_back(kCid);
    bool ok = false;
    run([&] {
      ok = SDP_InitDiscoveryDb(disc(), sizeof(big_), static_cast<uint16_t>(uuids.size()), uuids.data(),
                               static_cast<uint16_t>(ids.size()), ids.data());
      // The raw buffer is attached between initialising the database and starting the search, so
      // that it is in place when the first response arrives. If initialising fails, neither this
      // nor the search runs.
      if (ok) disc()->raw_data = raw_, disc()->raw_size = sizeof(raw_);
      ok = ok && (search_attr ? SDP_ServiceSearchAttributeRequest(kPeer, disc(), done_plain)
                              : SDP_ServiceSearchRequest(kPeer, disc(), done_plain));
    });
    EXPECT_TRUE(ok);
    // The first request goes out once the channel is open and configured in both directions, which
    // takes the peer's configuration request as well as the confirmation of our own.
    connect_cfm(kCid, L2CAP_CONN_OK);
    config_ind(kCid);
    config_cfm(kCid);
    // Drops the calls logged while connecting, so that finish() can compare the whole log with a
    // single disconnect request.
    l2();
    return next_sent();
  }
  // Takes the one request written since the last look. The function returns a value, so it cannot
  // use a fatal assertion; it records the failure and returns empty bytes, which then fail the
  // caller's comparison.
  Bytes next_sent() {
    std::vector<Bytes> s = sent();
    if (s.size() != 1) {
      ADD_FAILURE() << s.size() << " requests written";
      return {};
    }
    return s[0];
  }
  // The peer's answer; returns the request it led to (empty for none).
  Bytes answer(const Bytes &rsp) {
    // The client handles the response within this call, so a follow-up request has already been
    // written when sent() is read.
    data_ind(kCid, rsp);
    std::vector<Bytes> s = sent();
    return s.empty() ? Bytes{} : s.back();
  }
  // The search's end, confirmed by L2CAP: its status.
  Strings finish() {
    // The order matters: the client asks for the disconnect, L2CAP confirms it, and then the
    // completion callback's status is collected.
    EXPECT_EQ(l2(), Strings{"disconnect_req 0x0040"});
    disconnect_cfm(kCid);
    return done();
  }

  static tSDP_UUID_VAL uuid16v(uint16_t v) {
    tSDP_UUID_VAL u{};
    u.len = 2;
    u.uu.uuid16 = v;
    return u;
  }

  tSDP_DISC_DB *disc() { return reinterpret_cast<tSDP_DISC_DB *>(big_); }

  // The bytes are used as a tSDP_DISC_DB, which holds pointers, so they need its alignment. The
  // records found are stored behind that header in the same block.
  alignas(8) uint8_t big_[16384] = {};
  uint8_t raw_[4096] = {};
};

// ---- Requests ---------------------------------------------------------------

TEST_F(SdpDiscoveryTest, RequestsCarryThePatternTheLimitsTheSortedFiltersAndNoContinuation) {
  tSDP_UUID_VAL u32{}, u128{};
  u32.len = 4;
  u32.uu.uuid32 = 0x12345678;
  u128.len = 16;
  const Bytes v128 = base128(0xABCD0001);
  std::copy(v128.begin(), v128.end(), u128.uu.uuid128);
  // The pattern keeps each UUID in the size the caller gave. The 128-bit one is built on the base
  // UUID and would fit in 32 bits, but it is still sent with 16 bytes.
  const Bytes pattern = seq({uuid16(0x1200), uuid32(0x12345678), uuid128(v128)});

  struct Case {
    const char *name;
    bool search_attr;
    std::vector<uint16_t> ids;
    Bytes want;
  };
  // The wanted transaction id is 0 in all three cases, since numbering begins anew with each
  // search. With no filter the attribute list is a single 32-bit range, 0x0000 in the upper half
  // and 0xFFFF in the lower.
  const Case cases[] = {
      {"ServiceSearch: 21 records at most", false, {}, pdu(0x02, 0, cat({pattern, be16(21), {0x00}}))},
      {"ServiceSearchAttribute: the whole range", true, {},
       pdu(0x06, 0, cat({pattern, be16(656), {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF}, {0x00}}))},
      {"ServiceSearchAttribute: filters ascending", true, {0x0100, 0x0004, 0x0001},
       pdu(0x06, 0, cat({pattern, be16(656), seq({u16(0x0001), u16(0x0004), u16(0x0100)}), {0x00}}))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.search_attr, {uuid16v(0x1200), u32, u128}, c.ids), c.want);
    // The request is all this test needs, so the search is cancelled and not answered. The channel
    // must still be closed before the next round can open it again.
    EXPECT_TRUE(cancel(disc()));
    disconnect_cfm(kCid);
    EXPECT_EQ(done(), Strings{"done 0xfff8"});
    l2();
  }
}

// The ServiceSearch handles are read one by one; a continuation is sent
// back as received, with the pattern or the handle and the filters again.
// No response's transaction id is compared with its request's.
TEST_F(SdpDiscoveryTest, ServiceSearchThenOneServiceAttributeRequestPerHandleFollowingContinuations) {
  const Bytes pattern = seq({uuid16(0x1101)});
  EXPECT_EQ(start(false, {uuid16v(0x1101)}, {0x0001, 0x0004}), pdu(0x02, 0, cat({pattern, be16(21), {0x00}})));

  const Bytes state1 = {0x01, 0x02, 0x03};
  // The continuation request is a new request with the next transaction id, 1, but the same
  // pattern and limit; just the state at its end differs.
  EXPECT_EQ(answer(search_rsp(0x7777, {0x00010000}, state1)), pdu(0x02, 1, cat({pattern, be16(21), cont(state1)})));
  const Bytes ids = seq({u16(0x0001), u16(0x0004)});
  // Handles from both search responses are collected before any record is read. The first,
  // 0x00010000, is asked for now, and 0x00010005 waits until that record is complete.
  EXPECT_EQ(answer(search_rsp(0x0000, {0x00010005}, {})), pdu(0x04, 2, cat({be32(0x00010000), be16(656), ids, {0x00}})));

  const Bytes rec1 = seq({attr(0x0001, seq({uuid16(0x1101)})), attr(0x0004, seq({seq({uuid16(0x0100)})}))});
  const Bytes rec2 = seq({attr(0x0001, seq({uuid16(0x1101)}))});
  // Sixteen bytes is the longest continuation state the protocol allows.
  const Bytes state2(16, 0x5A);
  // The cut falls after the list's 2-byte header and the 3-byte id of its first attribute. Neither
  // part is a complete list, so the client has to join them before parsing.
  const Bytes part1(rec1.begin(), rec1.begin() + 5), part2(rec1.begin() + 5, rec1.end());
  EXPECT_EQ(answer(attr_rsp(0x1234, part1, state2)), pdu(0x04, 3, cat({be32(0x00010000), be16(656), ids, cont(state2)})));
  // The last part carries no continuation state, which ends the first record and moves the client
  // on to the second handle, while the transaction ids run on from 3 to 4.
  EXPECT_EQ(answer(attr_rsp(0x1234, part2, {})), pdu(0x04, 4, cat({be32(0x00010005), be16(656), ids, {0x00}})));
  // No handle is left, so the answer leads to no further request and the client disconnects.
  EXPECT_EQ(answer(attr_rsp(0xFFFF, rec2, {})), Bytes{});
  EXPECT_EQ(finish(), Strings{"done 0x0000"});

  const tSDP_DISC_DB &d = *disc();
  ASSERT_NE(d.p_first_rec, nullptr);
  ASSERT_NE(d.p_first_rec->p_next_rec, nullptr);
  // One database record for each handle, in the order the handles were received.
  EXPECT_EQ(d.p_first_rec->p_next_rec->p_next_rec, nullptr);
  EXPECT_EQ(memcmp(d.p_first_rec->remote_bd_addr, kPeer, 6), 0);
  // The raw copy holds both lists as received.
  EXPECT_EQ(Bytes(raw_, raw_ + d.raw_used), cat({rec1, rec2}));
}

TEST_F(SdpDiscoveryTest, AServiceSearchAttributeInThreeFragmentsIsParsedOnceAfterTheThird) {
  const Bytes pattern = seq({uuid16(0x110B)});
  const Bytes ids = seq({u16(0x0001), u16(0x0009)});
  EXPECT_EQ(start(true, {uuid16v(0x110B)}, {0x0009, 0x0001}), pdu(0x06, 0, cat({pattern, be16(656), ids, {0x00}})));
  const Bytes recs = seq({seq({attr(0x0001, seq({uuid16(0x110B)})), attr(0x0009, seq({seq({uuid16(0x110D), u16(0x0103)})}))}),
                          seq({attr(0x0001, seq({uuid16(0x110B)}))})});
  // The 35 bytes are cut into 11, 11 and 13. The first cut falls inside a UUID: 0x11 ends the
  // first fragment and 0x0B starts the second, so no fragment can be parsed by itself.
  const size_t third = recs.size() / 3;
  const Bytes a(recs.begin(), recs.begin() + third), b(recs.begin() + third, recs.begin() + 2 * third),
      c(recs.begin() + 2 * third, recs.end());
  // The two continuation states differ in length, two bytes and then one, so the client must echo
  // the latest state with its own length.
  EXPECT_EQ(answer(search_attr_rsp(9, a, {0xAA, 0xBB})), pdu(0x06, 1, cat({pattern, be16(656), ids, cont({0xAA, 0xBB})})));
  run([&] { EXPECT_EQ(disc()->p_first_rec, nullptr) << "parsed before the last fragment"; });
  EXPECT_EQ(answer(search_attr_rsp(9, b, {0x01})), pdu(0x06, 2, cat({pattern, be16(656), ids, cont({0x01})})));
  EXPECT_EQ(answer(search_attr_rsp(9, c, {})), Bytes{});
  EXPECT_EQ(finish(), Strings{"done 0x0000"});
  int records = 0;
  for (const tSDP_DB_REC *p = disc()->p_first_rec; p != nullptr; p = p->p_next_rec) ++records;
  EXPECT_EQ(records, 2);
  // The raw copy is the outer sequence's content.
  EXPECT_EQ(Bytes(raw_, raw_ + disc()->raw_used), Bytes(recs.begin() + 2, recs.end()));
}

// ---- What the database holds, and the lookups over it ----------------------

class SdpLookupTest : public SdpDiscoveryTest {
 protected:
  // The records parsed from one complete ServiceSearchAttribute answer.
  void parse(const std::vector<Bytes> &records) {
    // The records are joined first and wrapped once, which gives the outer sequence that a
    // ServiceSearchAttribute response carries.
    Bytes lists;
    for (const Bytes &r : records) append(lists, r);
    // The UUID searched for has no effect on the result, because the answer is supplied here and
    // the client stores whatever records it contains.
    start(true, {uuid16v(0x0100)});
    answer(search_attr_rsp(0, seq(lists), {}));
    ASSERT_EQ(finish(), Strings{"done 0x0000"});
  }
  // Counts from 0 in the order received and gives null past the last record.
  const tSDP_DB_REC *rec(int i) {
    const tSDP_DB_REC *p = disc()->p_first_rec;
    while (p != nullptr && i-- > 0) p = p->p_next_rec;
    return p;
  }
  // The first element of the record's attribute `id` (a sequence's first
  // child).
  static const tSDP_DB_ATTR *first_child(const tSDP_DB_REC *p_rec, uint16_t id) {
    // Use this for attributes that hold a sequence: the value is then a pointer to the first
    // child, while for a number the same storage holds the number itself.
    const tSDP_DB_ATTR *p = SDP_FindAttributeInRec(p_rec, id);
    return p != nullptr ? p->attr_value.p_sub_attr : nullptr;
  }
};

TEST_F(SdpLookupTest, BaseUuidsAndSmall32BitUuidsAreStoredAndMatchedAs16Bit) {
  // Differs from the base UUID's tail in its last byte, 0xFC where the base has 0xFB. It therefore
  // has no shorter form and must stay at 16 bytes, although its first four bytes look like a
  // 32-bit value.
  const Bytes other128 = {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFC};
  parse({seq({attr(0x0001, seq({uuid128(base128(0x110B))}))}), seq({attr(0x0001, seq({uuid32(0x0000111E)}))}),
         seq({attr(0x0001, seq({uuid128(base128(0x12345678))}))}), seq({attr(0x0001, seq({uuid32(0x00012345)}))}),
         seq({attr(0x0001, seq({uuid128(other128)})), attr(0x0003, uuid128(other128))})});
  // The length and type share 16 bits: the type is in the upper four and the length in bytes in
  // the lower twelve.
  struct Case {
    int record;
    uint16_t len_type;
    uint32_t value;  // of a 16- or 32-bit one
  };
  // Both long and short inputs shrink as far as their value allows. 0x0000111E arrives with 32
  // bits and is stored with 16, but 0x00012345 needs more than 16 bits and stays at 32.
  const Case cases[] = {
      {0, (UUID_DESC_TYPE << 12) | 2, 0x110B},
      {1, (UUID_DESC_TYPE << 12) | 2, 0x111E},
      {2, (UUID_DESC_TYPE << 12) | 4, 0x12345678},
      {3, (UUID_DESC_TYPE << 12) | 4, 0x00012345},
      {4, (UUID_DESC_TYPE << 12) | 16, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record);
    const tSDP_DB_ATTR *p = first_child(rec(c.record), ATTR_ID_SERVICE_CLASS_ID_LIST);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->attr_len_type, c.len_type);
    if ((c.len_type & 0xFFF) == 2) {
      EXPECT_EQ(p->attr_value.u16, c.value);
    } else if ((c.len_type & 0xFFF) == 4) {
      EXPECT_EQ(p->attr_value.u32, c.value);
    }
  }
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x110B, nullptr), rec(0));
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x111E, nullptr), rec(1));
  // The search starts behind the record passed in, so a caller can walk through the matches by
  // passing the last one found; null starts at the first record.
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x110B, rec(0)), nullptr);
  // Any service: every record with a Service Class ID List, in order.
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0, rec(1)), rec(2));
  tSDP_UUID_VAL u = uuid16v(0x111E);
  EXPECT_EQ(SDP_FindServiceUUIDInDb(disc(), &u, nullptr), rec(1));
  u.len = 4;
  u.uu.uuid32 = 0x12345678;
  EXPECT_EQ(SDP_FindServiceUUIDInDb(disc(), &u, nullptr), rec(2));
  // Record 1 arrived with this very 32-bit UUID but was stored as 16 bits. The lookup compares
  // sizes too, so a caller has to ask with the shortest form.
  u.uu.uuid32 = 0x0000111E;
  EXPECT_EQ(SDP_FindServiceUUIDInDb(disc(), &u, nullptr), nullptr) << "no promotion between sizes";

  // 128-bit UUIDs come back least significant byte first.
  EXPECT_EQ(SDP_FindServiceInDb_128bit(disc(), nullptr), rec(4));
  tSDP_UUID_VAL out{};
  ASSERT_TRUE(SDP_FindServiceUUIDInRec_128bit(rec(4), &out));
  EXPECT_EQ(out.len, 16);
  EXPECT_EQ(Bytes(out.uu.uuid128, out.uu.uuid128 + 16), Bytes(other128.rbegin(), other128.rend()));
  // Cleared so that the length of 16 from the previous call cannot hide that nothing is copied. A
  // caller must check the length as well as the return value.
  out = {};
  EXPECT_TRUE(SDP_FindServiceUUIDInRec_128bit(rec(0), &out)) << "true for a shorter first UUID";
  EXPECT_EQ(out.len, 0) << "nothing copied";
  ASSERT_TRUE(SDP_FindServiceUUIDInRec(rec(0), &out));
  EXPECT_EQ(out.len, 2);
  EXPECT_EQ(out.uu.uuid16, 0x110B);
  ASSERT_TRUE(SDP_FindServiceUUIDInRec(rec(2), &out));
  EXPECT_EQ(out.len, 4);
  EXPECT_EQ(out.uu.uuid32, 0x12345678u);
  // This lookup takes the 16 bytes in the order they were received, the reverse of what
  // SDP_FindServiceUUIDInRec_128bit returned above.
  tSDP_UUID_VAL stored = uuid16v(0);
  stored.len = 16;
  std::copy(other128.begin(), other128.end(), stored.uu.uuid128);
  EXPECT_EQ(SDP_FindServiceUUIDInDb(disc(), &stored, nullptr), rec(4));
}

TEST_F(SdpLookupTest, ServiceClassProtocolAndProfileLookupsFollowTheRecords) {
  parse({
      // 0: HDP sink, and a Service ID that the class list hides
      seq({attr(0x0001, seq({uuid16(0x1402)})), attr(0x0003, uuid16(0x1108))}),
      // 1: RFCOMM channel 5 on L2CAP, profile 0x111E 1.6
      seq({attr(0x0001, seq({uuid16(0x111E), uuid16(0x1203)})),
           attr(0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(5)})})),
           attr(0x0009, seq({seq({uuid16(0x111E), u16(0x0106)})}))}),
      // 2: AVDTP on PSM 0x0019, version as one byte, extra lists on PSM 0x001B
      seq({attr(0x0001, seq({seq({uuid16(0x110A)})})),
           attr(0x0004, seq({seq({uuid16(0x0100), u16(0x0019)}), seq({uuid16(0x0019), u16(0x0103), u8(7), u8(9)})})),
           attr(0x0009, seq({seq({uuid16(0x110D), u8(0x03)})})),
           attr(0x000D, seq({seq({seq({uuid16(0x0100), u16(0x001B)}), seq({uuid16(0x0017), u16(0x0103)})})}))}),
      // 3: only a Service ID; a profile list whose first entry is no sequence
      seq({attr(0x0003, uuid16(0x1108)), attr(0x0009, seq({uuid16(0x1108), seq({uuid16(0x1108), u16(0x0100)})}))}),
  });
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x1400, nullptr), rec(0)) << "HDP finds its source and sink";
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x1402, nullptr), rec(0));
  // Record 0 also has 0x1108 as its Service ID, but its class list is present and does not contain
  // it, so the Service ID is not consulted. Record 3 has no class list and is matched by its
  // Service ID.
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x1108, nullptr), rec(3)) << "a class list that does not match decides";
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x1203, nullptr), rec(1));
  EXPECT_EQ(SDP_FindServiceInDb(disc(), 0x110A, nullptr), rec(2)) << "one sequence level inside the class list";
  EXPECT_EQ(SDP_FindAttributeInDb(disc(), 0x000D, nullptr), rec(2));
  // Record 0 has this attribute too but is where the search starts from, and records 1 and 2 lack
  // it.
  EXPECT_EQ(SDP_FindAttributeInDb(disc(), 0x0003, rec(0)), rec(3));
  EXPECT_EQ(SDP_FindAttributeInRec(rec(1), 0x0003), nullptr);

  // One lookup of a protocol layer: in the record's main protocol list, or in its additional lists
  // if the flag is set.
  struct Proto {
    int record;
    bool additional;
    uint16_t layer;
    bool found;
    std::vector<uint16_t> params;
  };
  // Parameters are widened to 16 bits, so the one-byte channel 5 compares as 5. An entry keeps two
  // of them: layer 0x0019 of record 2 was sent with 0x0103, 7 and 9, and the 9 is dropped. The
  // same record gives PSM 0x0019 or 0x001B for L2CAP, depending on which list is asked.
  const Proto protos[] = {
      {1, false, 0x0003, true, {5}},        {1, false, 0x0100, true, {}},
      {2, false, 0x0100, true, {0x0019}},   {2, false, 0x0019, true, {0x0103, 7}},
      {2, true, 0x0100, true, {0x001B}},    {2, true, 0x0017, true, {0x0103}},
      {1, true, 0x0100, false, {}},         {0, false, 0x0100, false, {}},
  };
  for (const Proto &p : protos) {
    SCOPED_TRACE(testing::Message() << "record " << p.record << " layer " << p.layer << " additional " << p.additional);
    tSDP_PROTO_ENTRY e{};
    const bool found = p.additional ? SDP_FindAddProtoListsElemInRec(rec(p.record), p.layer, &e)
                                    : SDP_FindProtocolListElemInRec(rec(p.record), p.layer, &e);
    ASSERT_EQ(found, p.found);
    // The entry is meaningful after a successful lookup, so the fields are left unchecked
    // otherwise.
    if (!found) continue;
    EXPECT_EQ(e.protocol_uuid, p.layer);
    EXPECT_EQ(std::vector<uint16_t>(e.params, e.params + e.num_params), p.params);
  }

  // The version must be a 2-byte unsigned integer after the UUID.
  uint16_t version = 0;
  EXPECT_TRUE(SDP_FindProfileVersionInRec(rec(1), 0x111E, &version));
  EXPECT_EQ(version, 0x0106);
  // The profile is there, but its version has one byte, so the lookup reports failure and does not
  // widen the value.
  EXPECT_FALSE(SDP_FindProfileVersionInRec(rec(2), 0x110D, &version));
  EXPECT_FALSE(SDP_FindProfileVersionInRec(rec(3), 0x1108, &version)) << "a non-sequence entry ends the walk";
  // Record 1 has a well-formed profile list that names another profile, so the walk reaches its
  // end without a match.
  EXPECT_FALSE(SDP_FindProfileVersionInRec(rec(1), 0x110D, &version));

  // A record without a class list gives its 16-bit Service ID.
  tSDP_UUID_VAL out{};
  ASSERT_TRUE(SDP_FindServiceUUIDInRec(rec(3), &out));
  EXPECT_EQ(out.uu.uuid16, 0x1108);
  // A sequence met first in the class list is searched for a 16-bit UUID.
  ASSERT_TRUE(SDP_FindServiceUUIDInRec(rec(2), &out));
  EXPECT_EQ(out.uu.uuid16, 0x110A);

  // Nothing to walk gives nothing.
  EXPECT_EQ(SDP_FindServiceInDb(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(SDP_FindAttributeInRec(nullptr, 1), nullptr);
  tSDP_PROTO_ENTRY none{};
  EXPECT_FALSE(SDP_FindProtocolListElemInRec(nullptr, 0x0100, &none));
}

TEST_F(SdpLookupTest, ValuesKeepTheirTypeAndSizeAndTextsTheirBytes) {
  // Too long for a one-byte length on the wire, yet within the 12 bits that the database has for a
  // length.
  const std::string long_text(300, 'x');
  parse({seq({attr(0x0100, text(long_text)), attr(0x0101, u8(0x12)), attr(0x0102, u32(0xA1B2C3D4)),
              attr(0x0103, s16(0xFFFE)), attr(0x0104, cat({{0x0B}, Bytes(8, 0x77)})), attr(0x0105, boolean(true)),
              attr(0x0106, nil()), attr(0x0107, url("http://x")), attr(0x0108, alt({u16(1), u16(2)}))})});
  const tSDP_DB_REC *r = rec(0);
  ASSERT_NE(r, nullptr);
  // A missing attribute gives 0xFFFF, which equals none of the values expected below and so fails
  // the comparison.
  auto type_len = [&](uint16_t id) {
    const tSDP_DB_ATTR *p = SDP_FindAttributeInRec(r, id);
    return p != nullptr ? p->attr_len_type : 0xFFFF;
  };
  // Copies as many bytes as the stored length says, starting at the value itself. Long texts run
  // on past the declared size of the value, which is why they are read through a byte pointer. The
  // attribute must exist.
  auto bytes = [&](uint16_t id) {
    const tSDP_DB_ATTR *p = SDP_FindAttributeInRec(r, id);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&p->attr_value);
    return std::string(b, b + SDP_DISC_ATTR_LEN(p->attr_len_type));
  };
  EXPECT_EQ(type_len(0x0100), (TEXT_STR_DESC_TYPE << 12) | 300);
  EXPECT_EQ(bytes(0x0100), long_text);
  EXPECT_EQ(SDP_FindAttributeInRec(r, 0x0101)->attr_value.u8, 0x12);
  EXPECT_EQ(SDP_FindAttributeInRec(r, 0x0102)->attr_value.u32, 0xA1B2C3D4u);
  EXPECT_EQ(type_len(0x0103), (TWO_COMP_INT_DESC_TYPE << 12) | 2);
  // A signed number keeps its bit pattern: -2 in two bytes reads back as 0xFFFE through the
  // unsigned field.
  EXPECT_EQ(SDP_FindAttributeInRec(r, 0x0103)->attr_value.u16, 0xFFFE);
  EXPECT_EQ(type_len(0x0104), (UINT_DESC_TYPE << 12) | 8);
  // Integers of 8 bytes are kept as plain bytes; equal bytes are used here, so this check does not
  // depend on their order.
  EXPECT_EQ(bytes(0x0104), std::string(8, 0x77));
  EXPECT_EQ(type_len(0x0105), (BOOLEAN_DESC_TYPE << 12) | 1);
  EXPECT_EQ(type_len(0x0106), NULL_DESC_TYPE << 12);
  EXPECT_EQ(bytes(0x0107), "http://x");
  // The length of an alternative is that of its encoded content: two 16-bit numbers of 3 bytes
  // each, header included, make 6.
  EXPECT_EQ(type_len(0x0108), (DATA_ELE_ALT_DESC_TYPE << 12) | 6);
  const tSDP_DB_ATTR *p_alt = SDP_FindAttributeInRec(r, 0x0108)->attr_value.p_sub_attr;
  ASSERT_NE(p_alt, nullptr);
  EXPECT_EQ(p_alt->attr_value.u16, 1);
  ASSERT_NE(p_alt->p_next_attr, nullptr);
  EXPECT_EQ(p_alt->p_next_attr->attr_value.u16, 2);
  // Elements inside a sequence or alternative have no attribute id of their own, so they carry 0.
  EXPECT_EQ(p_alt->p_next_attr->attr_id, 0);
}

// ---- Device ID records read from the database ------------------------------

TEST_F(SdpLookupTest, DeviceIdRecordsReadBackWithTheirTextsAndMissingAttributes) {
  const std::string long_desc(450, 'd');
  // A record of service class 0x1200, which is what marks it as a Device ID record, followed by
  // the attributes given.
  auto did = [](std::initializer_list<Bytes> more) {
    Bytes out = attr(0x0001, seq({uuid16(0x1200)}));
    for (const Bytes &m : more) append(out, m);
    return seq(out);
  };
  // The four plain numbers joined as one block: specification id, vendor, product and version. The
  // records below add or omit the rest.
  const Bytes numbers = cat({attr(0x0200, u16(0x0103)), attr(0x0201, u16(0x0A12)), attr(0x0202, u16(0x4321)),
                             attr(0x0203, u16(0x0102))});
  parse({did({attr(0x000A, url("http://doc")), attr(0x000B, url("http://app")), attr(0x0101, text(long_desc)),
              numbers, attr(0x0204, boolean(true)), attr(0x0205, u16(0x0002))}),
         seq({attr(0x0001, seq({uuid16(0x110B)}))}),
         did({attr(0x000B, seq({text("hidden"), text("more")})), numbers, attr(0x0205, u16(1)),
              attr(0x0204, boolean(false))}),
         did({numbers, attr(0x0205, u16(1))}),
         did({attr(0x0201, u16(0x0A12)), attr(0x0204, boolean(false))})});
  // Five records were parsed, but the second has class 0x110B and is not counted.
  EXPECT_EQ(SDP_GetNumDiRecords(disc()), 4);

  tSDP_DEV_ID_RESULT r;
  memset(&r, 0xEE, sizeof(r));
  // Indexes start at 1 and count Device ID records alone, so index 2 below is the third record
  // parsed.
  ASSERT_EQ(SDP_GetDiRecord(1, &r, disc()), SDP_SUCCESS);
  EXPECT_EQ(r.spec_id, 0x0103);
  EXPECT_EQ(r.rec.vendor, 0x0A12);
  EXPECT_EQ(r.rec.product, 0x4321);
  EXPECT_EQ(r.rec.version, 0x0102);
  EXPECT_EQ(r.rec.vendor_id_source, 2);
  EXPECT_EQ(r.rec.primary_record, 1);
  EXPECT_STREQ(r.rec.documentation_url, "http://doc");
  EXPECT_STREQ(r.rec.client_executable_url, "http://app");
  EXPECT_EQ(std::string(r.rec.service_description), std::string(399, 'd')) << "cut to 399 and terminated";

  // A sequence holds no text: its first child is not copied as one.
  memset(&r, 0xEE, sizeof(r));
  ASSERT_EQ(SDP_GetDiRecord(2, &r, disc()), SDP_SUCCESS);
  EXPECT_STREQ(r.rec.client_executable_url, "");
  // A text that is absent reads as empty and leaves the status at success, whereas a missing
  // number or flag changes it.
  EXPECT_STREQ(r.rec.service_description, "");
  EXPECT_EQ(r.rec.primary_record, 0);

  EXPECT_EQ(SDP_GetDiRecord(3, &r, disc()), SDP_ERR_ATTR_NOT_PRESENT) << "no 0x0204";
  EXPECT_EQ(r.rec.vendor_id_source, 1) << "the others are still read";
  // Filled again so that the vendor checked below must come from this call and not from an earlier
  // record.
  memset(&r, 0xEE, sizeof(r));
  EXPECT_EQ(SDP_GetDiRecord(4, &r, disc()), SDP_ERR_ATTR_NOT_PRESENT) << "numbers missing";
  EXPECT_EQ(r.rec.vendor, 0x0A12);
  // The valid indexes are 1 to 4, so the one above and the zero below are both refused.
  EXPECT_EQ(SDP_GetDiRecord(5, &r, disc()), SDP_NO_DI_RECORD_FOUND);
  EXPECT_EQ(SDP_GetDiRecord(0, &r, disc()), SDP_NO_DI_RECORD_FOUND);
}

TEST_F(SdpDiscoveryTest, DiDiscoverSearchesForDeviceIdRecordsWithEveryAttribute) {
  g_l2.cids.push_back(kCid);
  // A start value other than success, so the check shows that the call returned its status.
  tSDP_STATUS status = 0xFF;
  run([&] { status = SDP_DiDiscover(kPeer, db(), sizeof(db_mem_[0]), done_plain); });
  EXPECT_EQ(status, SDP_SUCCESS);
  connect_cfm(kCid, L2CAP_CONN_OK);
  config_ind(kCid);
  config_cfm(kCid);
  // The discovery is an ordinary ServiceSearch for class 0x1200 with no filter, so the request for
  // the record then asks for the whole attribute range.
  EXPECT_EQ(next_sent(), pdu(0x02, 0, cat({seq({uuid16(0x1200)}), be16(21), {0x00}})));
  EXPECT_EQ(answer(search_rsp(0, {0x00010000}, {})),
            pdu(0x04, 1, cat({be32(0x00010000), be16(656), {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF}, {0x00}})));
  EXPECT_TRUE(cancel());
  l2();
  disconnect_cfm(kCid);
  EXPECT_EQ(done(), Strings{"done 0xfff8"});

  // A block the size of the database header leaves nothing for records, so the call fails at once
  // through its return value.
  run([&] { status = SDP_DiDiscover(kPeer, db(), sizeof(tSDP_DISC_DB), done_plain); });
  EXPECT_EQ(status, SDP_DI_DISC_FAILED) << "no room";
}

}  // namespace
}  // namespace sdpconntest
