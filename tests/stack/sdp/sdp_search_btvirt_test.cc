// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// SDP searches between two whole stacks on btvirt: B serves 30 records (its
// Device ID records from bt_did.conf among them), A reads them with a
// ServiceSearch and one ServiceAttribute request per handle, and with
// ServiceSearchAttribute requests over several continuations, with and
// without attribute filters. What A collects is byte for byte what B's
// own SDP_ReadRecord gives, the lookups answer as B's records say, and the
// Device ID records read back field for field.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "bte_conf.h"
#include "btsnoop_check.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "sdp_pair_world.h"
#include "stack_pair.h"
#include "temp_dir.h"
#include "text_format.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr int kRecords = 30;
constexpr int kDidRecords = 3;
constexpr uint16_t kPatternUuid = UUID_SERVCLASS_PNP_INFORMATION;  // in every record B serves
constexpr uint16_t kAttrMatch = 0x0300;    // the helper records' copy of the pattern UUID
constexpr uint16_t kAttrVariety = 0x0301;  // one element type per record
constexpr uint16_t kAttrLong = 0x0302;     // a text or sequence above 255 bytes
constexpr int kBigFirst = 5, kBigSecond = 9;  // records above 656 bytes, among the first 21

// ---- The records B serves beyond its Device ID ones ----------------------------

// What helper record `i` (counted over all 30, so from 3) holds, as the
// lookups read it back.
struct Recipe {
  int uuid_len;         // of its service class: 2, 4 or 16
  uint32_t uuid;        // 16- or 32-bit value; a 128-bit one is this value off the Base UUID's last bytes
  uint8_t rfcomm;       // its RFCOMM channel (0: L2CAP only)
  uint16_t psm;         // its L2CAP PSM
  uint16_t version;     // of profile uuid16 0x1100 + i
  uint16_t add_psm;     // the Additional Protocol Descriptor List's PSM (0: none)
};
Recipe recipe(int i) {
  Recipe r{};
  r.uuid_len = i % 3 == 0 ? 2 : i % 3 == 1 ? 4 : 16;
  r.uuid = r.uuid_len == 2 ? 0x1100u + static_cast<uint32_t>(i) : 0x00120000u + static_cast<uint32_t>(i);
  r.rfcomm = i % 2 == 0 ? static_cast<uint8_t>(i) : 0;
  r.psm = static_cast<uint16_t>(0x1001 + 2 * i);
  r.version = static_cast<uint16_t>(0x0100 + i);
  r.add_psm = i % 4 == 0 ? static_cast<uint16_t>(0x2001 + 2 * i) : 0;
  return r;
}
Bytes uuid128_of(uint32_t v) {
  Bytes b = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xF0};
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
  b[15] = static_cast<uint8_t>(0xF0 | (v & 0x07));  // never the Base UUID's 0xFB
  return b;
}

// Adds helper record `i` to B's database (stack task); false on a failure.
bool add_helper_record(int i) {
  const Recipe r = recipe(i);
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) return false;
  bool ok = true;
  // The service class in its size.
  Bytes cls;
  if (r.uuid_len == 2) {
    cls = {0x19, static_cast<uint8_t>(r.uuid >> 8), static_cast<uint8_t>(r.uuid)};
  } else if (r.uuid_len == 4) {
    cls = {0x1A, static_cast<uint8_t>(r.uuid >> 24), static_cast<uint8_t>(r.uuid >> 16),
           static_cast<uint8_t>(r.uuid >> 8), static_cast<uint8_t>(r.uuid)};
  } else {
    cls = {0x1C};
    const Bytes u = uuid128_of(r.uuid);
    cls.resize(17);
    std::copy(u.begin(), u.end(), cls.begin() + 1);
  }
  ok = ok && SDP_AddAttribute(h, ATTR_ID_SERVICE_CLASS_ID_LIST, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(cls.size()),
                              cls.data());
  tSDP_PROTO_ENTRY proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 1;
  proto[0].params[0] = r.psm;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = r.rfcomm;
  ok = ok && SDP_AddProtocolList(h, r.rfcomm != 0 ? 2 : 1, proto);
  ok = ok && SDP_AddProfileDescriptorList(h, static_cast<uint16_t>(0x1100 + i), r.version);
  if (r.add_psm != 0) {
    tSDP_PROTO_LIST lists[1] = {};
    lists[0].num_elems = 1;
    lists[0].list_elem[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
    lists[0].list_elem[0].num_params = 1;
    lists[0].list_elem[0].params[0] = r.add_psm;
    ok = ok && SDP_AddAdditionProtoLists(h, 1, lists);
  }
  const uint8_t match[2] = {static_cast<uint8_t>(kPatternUuid >> 8), static_cast<uint8_t>(kPatternUuid)};
  ok = ok && SDP_AddAttribute(h, kAttrMatch, UUID_DESC_TYPE, 2, match);
  // One more element type per record, in turn.
  static const uint8_t k128[16] = {0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,
                                   0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
  static const uint8_t kNested[] = {0x35, 0x09, 0x35, 0x07, 0x35, 0x05, 0x09, 0x12, 0x34, 0x08, 0x01};
  static const uint8_t kAlt[] = {0x09, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x02};
  static const uint8_t kInt[2] = {0xFF, 0xFE}, kU32[4] = {0xDE, 0xAD, 0xBE, 0xEF}, kU64[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const uint8_t kTrue = 1;
  static const char kUrl[] = "http://example.com/record";
  switch (i % 8) {
    case 0: ok = ok && SDP_AddAttribute(h, kAttrVariety, TWO_COMP_INT_DESC_TYPE, 2, kInt); break;
    case 1: ok = ok && SDP_AddAttribute(h, kAttrVariety, UINT_DESC_TYPE, 4, kU32); break;
    case 2: ok = ok && SDP_AddAttribute(h, kAttrVariety, BOOLEAN_DESC_TYPE, 1, &kTrue); break;
    case 3: ok = ok && SDP_AddAttribute(h, kAttrVariety, UUID_DESC_TYPE, 16, k128); break;
    case 4:
      ok = ok && SDP_AddAttribute(h, kAttrVariety, URL_DESC_TYPE, sizeof(kUrl) - 1,
                                  reinterpret_cast<const uint8_t *>(kUrl));
      break;
    case 5: ok = ok && SDP_AddAttribute(h, kAttrVariety, DATA_ELE_SEQ_DESC_TYPE, sizeof(kNested), kNested); break;
    case 6: ok = ok && SDP_AddAttribute(h, kAttrVariety, DATA_ELE_ALT_DESC_TYPE, sizeof(kAlt), kAlt); break;
    default: ok = ok && SDP_AddAttribute(h, kAttrVariety, UINT_DESC_TYPE, 8, kU64); break;
  }
  // The two big records: a text and a sequence above 255 bytes each, and
  // 14 one-byte numbers, to pass 656 bytes in all.
  if (i == kBigFirst || i == kBigSecond) {
    std::string text(260, static_cast<char>('a' + i));
    ok = ok && SDP_AddAttribute(h, kAttrLong, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(text.size()),
                                reinterpret_cast<const uint8_t *>(text.data()));
    Bytes seq(258);
    for (size_t k = 0; k < seq.size(); k += 3) {
      seq[k] = 0x09;
      seq[k + 1] = static_cast<uint8_t>(k);
      seq[k + 2] = static_cast<uint8_t>(i);
    }
    ok = ok && SDP_AddAttribute(h, kAttrLong + 1, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(seq.size()), seq.data());
    for (uint8_t k = 0; k < 14; ++k) ok = ok && SDP_AddAttribute(h, static_cast<uint16_t>(0x0320 + k), UINT_DESC_TYPE, 1, &k);
  }
  return ok;
}

// ---- Calls on B ----------------------------------------------------------------

// did path text -> records(1): the Device ID records from the file, then
// the helper records up to 30; 0 and the index of one that failed.
QXTEST_STACK_CALL(b_serve) {
  bte_load_did_conf(std::string(args.begin(), args.end()).c_str());
  for (int i = sdp_cb.server_db.num_records; i < kRecords; ++i)
    if (!add_helper_record(i)) return Bytes{0, static_cast<uint8_t>(i)};
  return Bytes{static_cast<uint8_t>(sdp_cb.server_db.num_records)};
}

// index(1) -> the record as SDP_ReadRecord gives it
QXTEST_STACK_CALL(b_read) {
  if (args.size() != 1 || args[0] >= sdp_cb.server_db.num_records) return {};
  uint8_t buf[1024];
  int32_t len = sizeof(buf);
  const int32_t at = SDP_ReadRecord(sdp_cb.server_db.record[args[0]].record_handle, buf, &len);
  if (at < 0) return {};
  return Bytes(buf + at, buf + at + len);
}

// -> ok(1): four small records get 380 bytes of text each (an entry B can
// still split across responses), so that all records together pass 4096
// bytes.
QXTEST_STACK_CALL(b_grow) {
  const std::string text(380, 'g');
  bool ok = true;
  for (int i : {12, 13, 14, 15})
    ok = ok && SDP_AddAttribute(sdp_cb.server_db.record[i].record_handle, 0x0310, TEXT_STR_DESC_TYPE,
                                static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t *>(text.data()));
  return Bytes{ok};
}

// ---- Calls on A ----------------------------------------------------------------

alignas(8) uint8_t g_db_mem[32768];
uint8_t g_raw[8192];
std::vector<uint16_t> g_statuses;
tSDP_DISC_DB *a_db() { return reinterpret_cast<tSDP_DISC_DB *>(g_db_mem); }
void a_done(tSDP_STATUS status) { g_statuses.push_back(status); }

// addr(6) form(1: 0 ServiceSearch, 1 ServiceSearchAttribute, 2 Device ID)
// ids(2 each, little-endian) -> started(1)
QXTEST_STACK_CALL(a_search) {
  if (args.size() < 7) return Bytes{0};
  g_statuses.clear();
  if (args[6] == 2) return Bytes{SDP_DiDiscover(args.data(), a_db(), sizeof(g_db_mem), a_done) == SDP_SUCCESS};
  std::vector<uint16_t> ids;
  for (size_t k = 7; k + 1 < args.size(); k += 2) ids.push_back(static_cast<uint16_t>(args[k] | (args[k + 1] << 8)));
  tSDP_UUID_VAL u{};
  u.len = 2;
  u.uu.uuid16 = kPatternUuid;
  if (!SDP_InitDiscoveryDb(a_db(), sizeof(g_db_mem), 1, &u, static_cast<uint16_t>(ids.size()), ids.data()))
    return Bytes{0};
  a_db()->raw_data = g_raw;
  a_db()->raw_size = sizeof(g_raw);
  const bool started = args[6] == 0 ? SDP_ServiceSearchRequest(args.data(), a_db(), a_done)
                                    : SDP_ServiceSearchAttributeRequest(args.data(), a_db(), a_done);
  return Bytes{started};
}

// -> the completions' statuses, 2 bytes each (little-endian)
QXTEST_STACK_CALL(a_statuses) {
  Bytes out;
  for (uint16_t s : g_statuses) {
    out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(s >> 8));
  }
  return out;
}

// -> the raw copy
QXTEST_STACK_CALL(a_raw) { return Bytes(g_raw, g_raw + a_db()->raw_used); }

// -> one text line per record: its top-level attribute ids, then what the
// lookups find in it.
QXTEST_STACK_CALL(a_lookups) {
  std::string out;
  for (const tSDP_DB_REC *p_rec = a_db()->p_first_rec; p_rec != nullptr; p_rec = p_rec->p_next_rec) {
    std::string line = "ids";
    for (const tSDP_DB_ATTR *p = p_rec->p_first_attr; p != nullptr; p = p->p_next_attr) line += fmt(" %04x", p->attr_id);
    tSDP_UUID_VAL u{};
    if (SDP_FindServiceUUIDInRec(p_rec, &u)) {
      if (u.len == 16) {
        line += fmt(" class16:%02x%02x%02x%02x", u.uu.uuid128[15], u.uu.uuid128[14], u.uu.uuid128[13], u.uu.uuid128[12]);
      } else {
        line += fmt(" class%u:%x", u.len, u.len == 2 ? u.uu.uuid16 : u.uu.uuid32);
      }
    }
    tSDP_PROTO_ENTRY e{};
    if (SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_L2CAP, &e)) line += fmt(" psm:%x/%u", e.params[0], e.num_params);
    if (SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &e)) line += fmt(" rfcomm:%u/%u", e.params[0], e.num_params);
    if (SDP_FindAddProtoListsElemInRec(p_rec, UUID_PROTOCOL_L2CAP, &e)) line += fmt(" add:%x", e.params[0]);
    out += line + "\n";
  }
  return Bytes(out.begin(), out.end());
}

// index(1) profile(2, little-endian) -> found(1) version(2, little-endian),
// and which records the service lookups find: 16-, 32- and 128-bit classes.
QXTEST_STACK_CALL(a_version) {
  if (args.size() != 3) return {};
  const tSDP_DB_REC *p_rec = a_db()->p_first_rec;
  for (int k = 0; p_rec != nullptr && k < args[0]; ++k) p_rec = p_rec->p_next_rec;
  uint16_t v = 0;
  const bool found = SDP_FindProfileVersionInRec(p_rec, static_cast<uint16_t>(args[1] | (args[2] << 8)), &v);
  return Bytes{found, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// uuid len(1) value(4, little-endian) -> the index of the record found by
// SDP_FindServiceUUIDInDb (SDP_FindServiceInDb for a 16-bit one), 0xFF none
QXTEST_STACK_CALL(a_find) {
  if (args.size() != 5) return {};
  const uint32_t v = static_cast<uint32_t>(args[1] | (args[2] << 8) | (args[3] << 16) | (args[4] << 24));
  tSDP_UUID_VAL u{};
  u.len = args[0];
  if (u.len == 2) u.uu.uuid16 = static_cast<uint16_t>(v);
  if (u.len == 4) u.uu.uuid32 = v;
  if (u.len == 16) {
    const Bytes b = uuid128_of(v);
    std::copy(b.begin(), b.end(), u.uu.uuid128);
  }
  const tSDP_DB_REC *p_found = u.len == 2 ? SDP_FindServiceInDb(a_db(), u.uu.uuid16, nullptr)
                                          : SDP_FindServiceUUIDInDb(a_db(), &u, nullptr);
  uint8_t index = 0;
  for (const tSDP_DB_REC *p = a_db()->p_first_rec; p != nullptr && p != p_found; p = p->p_next_rec) ++index;
  return Bytes{p_found != nullptr ? index : static_cast<uint8_t>(0xFF)};
}

// -> the number of Device ID records, then each as SDP_GetDiRecord reads
// it: status(1) and the result
QXTEST_STACK_CALL(a_di) {
  const uint8_t n = SDP_GetNumDiRecords(a_db());
  Bytes out{n};
  for (uint8_t i = 1; i <= n; ++i) {
    tSDP_DEV_ID_RESULT r;
    memset(&r, 0xEE, sizeof(r));
    out.push_back(static_cast<uint8_t>(SDP_GetDiRecord(i, &r, a_db())));
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
    out.insert(out.end(), p, p + sizeof(r));
  }
  return out;
}

// ---- The test's side -----------------------------------------------------------

using Rows = std::vector<std::vector<std::string>>;


// A record list's entries: after its 0x35 or 0x36 header.
Bytes entries_of(const Bytes &list) {
  if (list.size() < 2) return {};
  const size_t header = list[0] == 0x36 ? 3 : 2;
  return Bytes(list.begin() + static_cast<std::ptrdiff_t>(header), list.end());
}

// The record lists one after another in `raw`.
std::vector<Bytes> split_lists(const Bytes &raw) {
  std::vector<Bytes> out;
  for (size_t at = 0; at + 2 <= raw.size();) {
    size_t len = raw[at] == 0x36 ? 3u + ((raw[at + 1] << 8) | raw[at + 2]) : 2u + raw[at + 1];
    if (at + len > raw.size()) len = raw.size() - at;
    out.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return out;
}

class SdpSearchBtvirt : public SdpPairWorld {
 protected:
  void SetUp() override {
    SdpPairWorld::SetUp();
    if (HasFatalFailure()) return;
    dir_.write("bt_did.conf", kThreeDidRecords);
    const std::string path = dir_.file("bt_did.conf");
    ASSERT_EQ(b().call("b_serve", Bytes(path.begin(), path.end())), Bytes{kRecords});
    for (uint8_t i = 0; i < kRecords; ++i) {
      const std::optional<Bytes> r = b().call("b_read", {i});
      ASSERT_TRUE(r && !r->empty());
      records_.push_back(*r);
    }
  }
  // A search from A to B; its one status.
  Bytes search(uint8_t form, const std::vector<uint16_t> &ids = {}) {
    Bytes args = addr_bytes(b().address());
    args.push_back(form);
    for (uint16_t id : ids) {
      args.push_back(static_cast<uint8_t>(id));
      args.push_back(static_cast<uint8_t>(id >> 8));
    }
    EXPECT_EQ(a().call("a_search", args), Bytes{1});
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const std::optional<Bytes> s = a().call("a_statuses");
      if (s && !s->empty()) {
        std::this_thread::sleep_for(300ms);
        return *a().call("a_statuses");
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  TempDir dir_;
  std::vector<Bytes> records_;  // B's records as SDP_ReadRecord gives them
};

TEST_F(SdpSearchBtvirt, AReadsBsThirtyRecordsByEveryFormOfSearchExactlyAsBHoldsThem) {
  size_t total = 0;
  int big = 0;
  for (const Bytes &r : records_) {
    total += r.size();
    big += r.size() > 656;
  }
  ASSERT_EQ(big, 2) << "two records above 656 bytes";
  ASSERT_LT(total + 3, 4096u) << "all records fit one search";
  ASSERT_GT(records_[kBigFirst].size(), 656u);
  ASSERT_GT(records_[kBigSecond].size(), 656u);

  // ServiceSearch: 21 handles, then one ServiceAttribute request each; the
  // lists are B's records byte for byte.
  EXPECT_EQ(search(0), statuses({SDP_SUCCESS}));
  const std::optional<Bytes> raw_ss = a().call("a_raw");
  ASSERT_TRUE(raw_ss);
  const std::vector<Bytes> ss_lists = split_lists(*raw_ss);
  ASSERT_EQ(ss_lists.size(), 21u);
  for (size_t i = 0; i < ss_lists.size(); ++i) EXPECT_EQ(ss_lists[i], records_[i]) << "record " << i;

  // ServiceSearchAttribute over all 30: each record's entries are B's.
  EXPECT_EQ(search(1), statuses({SDP_SUCCESS}));
  const std::optional<Bytes> raw_ssa = a().call("a_raw");
  ASSERT_TRUE(raw_ssa);
  const std::vector<Bytes> ssa_lists = split_lists(*raw_ssa);
  ASSERT_EQ(ssa_lists.size(), static_cast<size_t>(kRecords));
  for (size_t i = 0; i < ssa_lists.size(); ++i) EXPECT_EQ(entries_of(ssa_lists[i]), entries_of(records_[i])) << "record " << i;

  // The lookups over the parsed records.
  const std::optional<Bytes> lookups = a().call("a_lookups");
  ASSERT_TRUE(lookups);
  const std::string text(lookups->begin(), lookups->end());
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(lines[0], "ids 0000 0001 000a 000b 0101 0200 0201 0202 0203 0204 0205 class2:1200");
  for (int i = kDidRecords; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    const Recipe r = recipe(i);
    std::string want = "ids 0000 0001 0004 0009";
    if (r.add_psm != 0) want += " 000d";
    want += " 0300 0301";
    if (i == kBigFirst || i == kBigSecond) {
      want += " 0302 0303";
      for (int k = 0; k < 14; ++k) want += fmt(" %04x", 0x0320 + k);
    }
    want += r.uuid_len == 16 ? fmt(" class16:%08x", r.uuid) : fmt(" class%d:%x", r.uuid_len, r.uuid);
    want += fmt(" psm:%x/1", r.psm);
    if (r.rfcomm != 0) want += fmt(" rfcomm:%u/1", r.rfcomm);
    if (r.add_psm != 0) want += fmt(" add:%x", r.add_psm);
    EXPECT_EQ(lines[static_cast<size_t>(i)], want);
    const uint16_t profile = static_cast<uint16_t>(0x1100 + i);
    EXPECT_EQ(a().call("a_version", {static_cast<uint8_t>(i), static_cast<uint8_t>(profile), static_cast<uint8_t>(profile >> 8)}),
              (Bytes{1, static_cast<uint8_t>(r.version), static_cast<uint8_t>(r.version >> 8)}));
    const uint32_t v = r.uuid;
    EXPECT_EQ(a().call("a_find", {static_cast<uint8_t>(r.uuid_len), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}),
              Bytes{static_cast<uint8_t>(i)});
  }

  // Attribute filters: only the filtered ids come.
  EXPECT_EQ(search(1, {0x0009, 0x0001, 0x0004}), statuses({SDP_SUCCESS}));
  const std::optional<Bytes> filtered = a().call("a_lookups");
  ASSERT_TRUE(filtered);
  const std::string ftext(filtered->begin(), filtered->end());
  EXPECT_EQ(ftext.find("ids 0000"), std::string::npos);
  EXPECT_NE(ftext.find("\nids 0001 0004 0009 class4:120007 psm:100f/1\n"), std::string::npos) << ftext;
  EXPECT_NE(ftext.find("ids 0001 class2:1200\n"), std::string::npos) << ftext;

  // Device ID: B's bt_did.conf field for field.
  EXPECT_EQ(search(2), statuses({SDP_SUCCESS}));
  const std::optional<Bytes> di = a().call("a_di");
  ASSERT_TRUE(di);
  ASSERT_EQ(di->size(), 1 + 3 * (1 + sizeof(tSDP_DEV_ID_RESULT)));
  EXPECT_EQ((*di)[0], kDidRecords);
  struct Want {
    uint16_t vendor, source, product, version;
    uint8_t primary;
    const char *url, *description, *doc;
  };
  const Want wants[] = {
      {0x0A12, 1, 0x4321, 0x0102, 1, "http://example.com/app", "Head unit", "http://example.com/doc"},
      {0x1234, 2, 0x0001, 0x0200, 0, "", "Second", ""},
      {0xFFFF, 1, 0xFFFF, 0xFFFF, 0, "", "", ""},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t at = 1 + i * (1 + sizeof(tSDP_DEV_ID_RESULT));
    EXPECT_EQ((*di)[at], SDP_SUCCESS);
    tSDP_DEV_ID_RESULT r;
    memcpy(&r, di->data() + at + 1, sizeof(r));
    EXPECT_EQ(r.spec_id, 0x0103);
    EXPECT_EQ(r.rec.vendor, wants[i].vendor);
    EXPECT_EQ(r.rec.vendor_id_source, wants[i].source);
    EXPECT_EQ(r.rec.product, wants[i].product);
    EXPECT_EQ(r.rec.version, wants[i].version);
    EXPECT_EQ(r.rec.primary_record, wants[i].primary);
    EXPECT_STREQ(r.rec.client_executable_url, wants[i].url);
    EXPECT_STREQ(r.rec.service_description, wants[i].description);
    EXPECT_STREQ(r.rec.documentation_url, wants[i].doc);
  }

  // B's records grow past 4096 bytes in all: the same search ends with 4.
  ASSERT_EQ(b().call("b_grow"), Bytes{1});
  EXPECT_EQ(search(1), statuses({SDP_INVALID_PDU_SIZE}));

  finish();
  const std::string log_a = a().btsnoop_path();
  // Requests: the first ServiceSearch (one, 21 handles asked and got), a
  // ServiceAttribute request per handle and one more for each of the two big
  // records, several ServiceSearchAttribute requests per search.
  const Rows ssr = tshark_fields(log_a, "btsdp.pdu == 0x03", {"btsdp.ssr.total_count", "btsdp.ssr.current_count"});
  ASSERT_GE(ssr.size(), 1u);
  EXPECT_EQ(ssr[0], (std::vector<std::string>{"21", "21"}));
  const Rows sar = tshark_fields(log_a, "btsdp.pdu == 0x04", {"btsdp.continuation_state.length"});
  EXPECT_EQ(sar.size(), 2 * (21u + 2u)) << "the Device ID search reads all 21 again";
  // The first ServiceSearchAttribute search: each follow-up repeats the
  // pattern, the byte limit and the range, with a continuation state as
  // long as the answer before it carried (tshark shows no state's bytes).
  const Rows ssa = tshark_fields(log_a, "btsdp.pdu == 0x06 || btsdp.pdu == 0x07",
                                 {"btsdp.pdu", "btsdp.continuation_state.length", "btsdp.data_element.value.uuid_16",
                                  "btsdp.attribute_range.from", "btsdp.attribute_range.to",
                                  "btsdp.maximum_attribute_byte_count"});
  auto length_of = [](const std::string &s) { return s.empty() ? std::string("0") : s; };
  std::string carried = "0";
  size_t requests = 0, follow_ups = 0;
  for (const auto &row : ssa) {
    if (row[0] == "0x07") {
      carried = length_of(row[1]);
      if (carried == "0") break;  // the search's last answer
      continue;
    }
    SCOPED_TRACE(requests);
    ++requests;
    follow_ups += carried != "0";
    EXPECT_EQ(length_of(row[1]), carried);
    EXPECT_EQ((std::vector<std::string>(row.begin() + 2, row.end())),
              (std::vector<std::string>{"0x1200", "0x0000", "0xffff", "656"}));
  }
  EXPECT_GE(follow_ups, 3u) << "several continuations";
}

}  // namespace
}  // namespace qxtest
