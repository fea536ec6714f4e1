// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// A2DP's service records between two whole stacks on btvirt: A, the head
// unit, adds its sink record, which B, the phone, reads over SDP attribute
// by attribute; B serves source records, which A searches with
// A2D_FindService: what is found, what a search without a record or
// without a peer gives, one search at a time. Both logs pass the frame
// check, and tshark decodes the sink record.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "a2d_api.h"
#include "btsnoop_check.h"
#include "sdp_api.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSource = UUID_SERVCLASS_AUDIO_SOURCE;
constexpr uint16_t kSink = UUID_SERVCLASS_AUDIO_SINK;

void put16(Bytes *b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes *b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t get32(const Bytes &b, size_t at) { return get16(b, at) | (static_cast<uint32_t>(get16(b, at + 2)) << 16); }
// A text argument: its length (0xFF: none) and bytes.
void put_text(Bytes *b, const char *text) {
  if (text == nullptr) {
    b->push_back(0xFF);
    return;
  }
  b->push_back(static_cast<uint8_t>(strlen(text)));
  b->insert(b->end(), text, text + strlen(text));
}

// ---- Calls on either stack ----------------------------------------------------

// uuid(2) features(2) service name(text) provider name(text) -> status(1)
// handle(4): a new record with the A2DP attributes.
QXTEST_STACK_CALL(add_record) {
  std::string texts[2];
  const char *names[2] = {nullptr, nullptr};
  size_t at = 4;
  for (int i = 0; i < 2; ++i) {
    const uint8_t len = args.at(at++);
    if (len == 0xFF) continue;
    texts[i].assign(args.begin() + static_cast<long>(at), args.begin() + static_cast<long>(at + len));
    names[i] = texts[i].c_str();
    at += len;
  }
  const uint32_t handle = SDP_CreateRecord();
  const tA2D_STATUS status = A2D_AddRecord(get16(args, 0), names[0], names[1], get16(args, 2), handle);
  Bytes out{status};
  put32(&out, handle);
  return out;
}

// handle(4) attribute(2) type(1) value -> ok(1): the attribute replaced
// (a text without a terminating NUL, as some phones send their names, or an
// element of another type).
QXTEST_STACK_CALL(set_attr) {
  const Bytes value(args.begin() + 7, args.end());
  return Bytes{SDP_AddAttribute(get32(args, 0), get16(args, 4), args.at(6), static_cast<uint32_t>(value.size()),
                                value.data())};
}

// handle(4) -> ok(1)
QXTEST_STACK_CALL(delete_record) { return Bytes{SDP_DeleteRecord(get32(args, 0))}; }

// -> handle(4): a record that names the audio source only in its profile
// list; its class is another one.
QXTEST_STACK_CALL(add_decoy) {
  const uint32_t handle = SDP_CreateRecord();
  const uint16_t cls = 0x1234;
  SDP_AddServiceClassIdList(handle, 1, &cls);
  SDP_AddProfileDescriptorList(handle, kSource, 0x0100);
  Bytes out;
  put32(&out, handle);
  return out;
}

// ---- A2D_FindService and its result -------------------------------------------

alignas(8) uint8_t g_db_mem[4096];
tSDP_DISC_DB *g_db = reinterpret_cast<tSDP_DISC_DB *>(g_db_mem);
uint16_t g_attrs[SDP_MAX_ATTR_FILTERS + 1];

struct FindResult {
  int calls = 0;
  bool found = false;
  bool has_record = false;
  tA2D_SERVICE_INFO info{};
  Bytes service, provider;
  bool names_in_db = true;
};
FindResult g_result;
// A search the callback starts, and its status.
bool g_chain = false;
Bytes g_chain_args;
int g_chain_status = -1;
tA2D_STATUS start_find(const Bytes &args);

bool in_db(const char *p, uint16_t len) {
  const auto *u = reinterpret_cast<const uint8_t *>(p);
  return u >= g_db_mem && u + len <= g_db_mem + sizeof(g_db_mem);
}

void find_done(bool found, tA2D_SERVICE_INFO *p_service) {
  if (g_chain) {
    // From within the callback: the search that ends is no longer running.
    g_chain = false;
    g_chain_status = start_find(g_chain_args);
    return;
  }
  ++g_result.calls;
  g_result.found = found;
  g_result.has_record = p_service != nullptr;
  if (p_service == nullptr) return;
  g_result.info = *p_service;
  const auto *s = reinterpret_cast<const uint8_t *>(p_service->p_service_name);
  const auto *p = reinterpret_cast<const uint8_t *>(p_service->p_provider_name);
  if (s != nullptr) g_result.service.assign(s, s + p_service->service_len);
  if (p != nullptr) g_result.provider.assign(p, p + p_service->provider_len);
  g_result.names_in_db = (s == nullptr || in_db(p_service->p_service_name, p_service->service_len)) &&
                         (p == nullptr || in_db(p_service->p_provider_name, p_service->provider_len));
}

tA2D_STATUS start_find(const Bytes &args) {
  g_result = FindResult{};
  const uint8_t count = args.at(8);
  for (uint8_t i = 0; i < count; ++i) g_attrs[i] = get16(args, 9 + 2u * i);
  tA2D_SDP_DB_PARAMS params{};
  params.db_len = sizeof(g_db_mem);
  params.num_attr = count;
  params.p_db = g_db;
  params.p_attrs = count != 0 ? g_attrs : nullptr;
  return A2D_FindService(get16(args, 0), args.data() + 2, &params, find_done);
}

// uuid(2) addr(6) count(1) attribute ids(2 each) -> status(1), then the
// attribute ids the database was prepared for: count(1) ids(2 each)
QXTEST_STACK_CALL(find) {
  Bytes out{start_find(args)};
  out.push_back(static_cast<uint8_t>(g_db->num_attr_filters));
  for (uint16_t i = 0; i < g_db->num_attr_filters; ++i) put16(&out, g_db->attr_filters[i]);
  return out;
}

// -> callbacks(1)
QXTEST_STACK_CALL(find_calls) { return Bytes{static_cast<uint8_t>(g_result.calls)}; }

// -> found(1) has_record(1) service_len(2) provider_len(2) features(2)
// avdt_version(2) names_in_db(1) name(service_len) provider(provider_len)
QXTEST_STACK_CALL(find_result) {
  Bytes out{g_result.found, g_result.has_record};
  put16(&out, g_result.info.service_len);
  put16(&out, g_result.info.provider_len);
  put16(&out, g_result.info.features);
  put16(&out, g_result.info.avdt_version);
  out.push_back(g_result.names_in_db);
  out.insert(out.end(), g_result.service.begin(), g_result.service.end());
  out.insert(out.end(), g_result.provider.begin(), g_result.provider.end());
  return out;
}

// uuid(2) addr(6) count(1) -> the first search's status(1), the second's
// (1) while the first runs
QXTEST_STACK_CALL(find_twice) {
  const tA2D_STATUS first = start_find(args);
  tA2D_SDP_DB_PARAMS params{};
  alignas(8) static uint8_t other[1024];
  params.db_len = sizeof(other);
  params.p_db = reinterpret_cast<tSDP_DISC_DB *>(other);
  const tA2D_STATUS second = A2D_FindService(kSource, args.data() + 2, &params, find_done);
  return Bytes{first, second};
}

// uuid(2) addr(6) count(1) -> status(1): a search whose callback starts the
// same search again
QXTEST_STACK_CALL(find_chained) {
  const tA2D_STATUS status = start_find(args);
  g_chain = true;
  g_chain_args = args;
  g_chain_status = -1;
  return Bytes{status};
}

// -> the status of the search the callback started (0xFF: none yet)
QXTEST_STACK_CALL(chain_status) { return Bytes{static_cast<uint8_t>(g_chain_status)}; }

// uuid(2) addr(6) count(1) -> status(1) cancelled(1): a search cancelled
// at once
QXTEST_STACK_CALL(find_cancel) {
  const tA2D_STATUS status = start_find(args);
  return Bytes{status, SDP_CancelServiceSearch(g_db)};
}

// addr(6) -> the statuses of the refused calls, in order
QXTEST_STACK_CALL(find_refused) {
  g_result = FindResult{};
  tA2D_SDP_DB_PARAMS good{};
  good.db_len = sizeof(g_db_mem);
  good.p_db = g_db;
  tA2D_SDP_DB_PARAMS no_db = good;
  no_db.p_db = nullptr;
  tA2D_SDP_DB_PARAMS small = good;
  small.db_len = sizeof(tSDP_DISC_DB);  // no room for a record
  tA2D_SDP_DB_PARAMS many = good;
  uint16_t ids[SDP_MAX_ATTR_FILTERS + 1] = {};
  for (uint16_t i = 0; i <= SDP_MAX_ATTR_FILTERS; ++i) ids[i] = i;
  many.num_attr = SDP_MAX_ATTR_FILTERS + 1;
  many.p_attrs = ids;
  const uint8_t *addr = args.data();
  return Bytes{
      A2D_FindService(0x110C, addr, &good, find_done),   A2D_FindService(kSource, addr, &good, nullptr),
      A2D_FindService(kSource, addr, nullptr, find_done), A2D_FindService(kSink, addr, &no_db, find_done),
      A2D_FindService(kSource, addr, &small, find_done), A2D_FindService(kSource, addr, &many, find_done),
      A2D_FindService(kSource, nullptr, &good, find_done),
      // None of the failures left a search marked as running.
      A2D_FindService(0x110C, addr, &good, find_done),
  };
}

// ---- A plain SDP read of a peer's records -------------------------------------

alignas(8) uint8_t g_read_mem[8192];
uint8_t g_raw[4096];
std::vector<uint16_t> g_read_status;
void read_done(tSDP_STATUS status) { g_read_status.push_back(status); }

// uuid(2) addr(6) -> started(1): every attribute of the records of the class
QXTEST_STACK_CALL(sdp_read) {
  g_read_status.clear();
  auto *db = reinterpret_cast<tSDP_DISC_DB *>(g_read_mem);
  tSDP_UUID_VAL u{};
  u.len = 2;
  u.uu.uuid16 = get16(args, 0);
  if (!SDP_InitDiscoveryDb(db, sizeof(g_read_mem), 1, &u, 0, nullptr)) return Bytes{0};
  db->raw_data = g_raw;
  db->raw_size = sizeof(g_raw);
  return Bytes{SDP_ServiceSearchAttributeRequest(args.data() + 2, db, read_done)};
}

// -> nothing while it runs, else status(2) raw bytes
QXTEST_STACK_CALL(sdp_read_result) {
  if (g_read_status.empty()) return {};
  Bytes out;
  put16(&out, g_read_status[0]);
  const auto *db = reinterpret_cast<tSDP_DISC_DB *>(g_read_mem);
  out.insert(out.end(), g_raw, g_raw + db->raw_used);
  return out;
}

// ---- The test's side -------------------------------------------------------------

// The element at `at`: its whole length (header and data).
size_t element_size(const Bytes &b, size_t at) {
  const uint8_t type = b.at(at) >> 3, size = b.at(at) & 7;
  if (type == 0) return 1;
  if (size < 5) return 1 + (size_t{1} << size);
  if (size == 5) return 2 + b.at(at + 1);
  if (size == 6) return 3 + ((b.at(at + 1) << 8) | b.at(at + 2));
  return 5 + ((static_cast<size_t>(b.at(at + 3)) << 8) | b.at(at + 4));
}

// The attributes of one attribute list (a sequence of id, value pairs):
// each value as its whole element.
std::map<uint16_t, Bytes> attributes_of(const Bytes &list) {
  std::map<uint16_t, Bytes> out;
  const size_t header = list.at(0) == 0x36 ? 3 : 2;
  const size_t end = element_size(list, 0);
  for (size_t at = header; at < end;) {
    EXPECT_EQ(list.at(at), 0x09) << "attribute id at " << at;
    const uint16_t id = static_cast<uint16_t>((list.at(at + 1) << 8) | list.at(at + 2));
    at += 3;
    const size_t n = element_size(list, at);
    out[id] = Bytes(list.begin() + static_cast<long>(at), list.begin() + static_cast<long>(at + n));
    at += n;
  }
  return out;
}

Bytes text_element(const std::string &text_with_nul) {
  Bytes b{0x25, static_cast<uint8_t>(text_with_nul.size())};
  b.insert(b.end(), text_with_nul.begin(), text_with_nul.end());
  return b;
}

struct Found {
  bool found = false, has_record = false;
  uint16_t service_len = 0, provider_len = 0, features = 0, version = 0;
  bool names_in_db = false;
  std::string service, provider;
};

class A2dSdpBtvirt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new StackPair;
    std::string error;
    started_ = pair_->start(&error);
    if (!started_) ADD_FAILURE() << error;
  }
  static void TearDownTestSuite() {
    std::string report;
    EXPECT_TRUE(pair_->finish(&report)) << report;
    for (RemoteStack *s : {&pair_->a(), &pair_->b()})
      EXPECT_EQ(tshark_problems(s->btsnoop_path()), std::vector<std::string>{}) << s->btsnoop_path();
    // B's log holds A's sink record as tshark reads it.
    if (sink_record_read_) {
      const auto rows = tshark_fields(pair_->b().btsnoop_path(), "btsdp.pdu == 0x07 && btsdp.service_name",
                                      {"btsdp.service.attribute", "btsdp.data_element.value.uuid_16",
                                       "btsdp.service_name", "btsdp.protocol.psm", "btsdp.protocol.version",
                                       "btsdp.service.a2dp.sink.supported_features.headphone"});
      ASSERT_FALSE(rows.empty()) << "tshark shows no named record";
      EXPECT_EQ(rows[0], (std::vector<std::string>{"0x0000,0x0001,0x0004,0x0005,0x0009,0x0100,0x0311",
                                                   "0x110b,0x0100,0x0019,0x1002,0x110d", "Advanced Audio Sink", "25",
                                                   "0x0102,0x0102", "1"}));
    }
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_); }

  static RemoteStack &a() { return pair_->a(); }
  static RemoteStack &b() { return pair_->b(); }

  // B's new A2DP record; its handle.
  static uint32_t add_on(RemoteStack &s, uint16_t uuid, uint16_t features, const char *service,
                         const char *provider) {
    Bytes args;
    put16(&args, uuid);
    put16(&args, features);
    put_text(&args, service);
    put_text(&args, provider);
    const std::optional<Bytes> r = s.call("add_record", args);
    EXPECT_TRUE(r && r->size() == 5 && (*r)[0] == A2D_SUCCESS);
    return r && r->size() == 5 ? get32(*r, 1) : 0;
  }
  static Bytes handle_bytes(uint32_t handle) {
    Bytes b;
    put32(&b, handle);
    return b;
  }
  static bool set_attr(uint32_t handle, uint16_t id, uint8_t type, const Bytes &value) {
    Bytes args = handle_bytes(handle);
    put16(&args, id);
    args.push_back(type);
    args.insert(args.end(), value.begin(), value.end());
    return b().call("set_attr", args) == Bytes{1};
  }
  static Bytes find_args(uint16_t uuid, const uint8_t *addr, const std::vector<uint16_t> &attrs = {}) {
    Bytes args;
    put16(&args, uuid);
    args.insert(args.end(), addr, addr + BD_ADDR_LEN);
    args.push_back(static_cast<uint8_t>(attrs.size()));
    for (uint16_t id : attrs) put16(&args, id);
    return args;
  }
  // A's search of B (or `from`'s of `addr`); its result once the callback
  // ran (exactly once).
  static Found find(uint16_t uuid, const std::vector<uint16_t> &attrs = {}, const uint8_t *addr = nullptr,
                    RemoteStack *from = nullptr) {
    RemoteStack &s = from != nullptr ? *from : a();
    const std::optional<Bytes> started = s.call("find", find_args(uuid, addr ? addr : b().address(), attrs));
    EXPECT_TRUE(started && !started->empty() && (*started)[0] == A2D_SUCCESS);
    return result(&s);
  }
  static Found result(RemoteStack *from = nullptr) {
    RemoteStack &s = from != nullptr ? *from : a();
    Found f;
    EXPECT_TRUE(s.wait_for("find_calls", {}, Bytes{1}, 30s)) << "the search did not end once";
    const std::optional<Bytes> r = s.call("find_result");
    if (!r || r->size() < 11) {
      ADD_FAILURE() << "no result";
      return f;
    }
    f.found = (*r)[0];
    f.has_record = (*r)[1];
    f.service_len = get16(*r, 2);
    f.provider_len = get16(*r, 4);
    f.features = get16(*r, 6);
    f.version = get16(*r, 8);
    f.names_in_db = (*r)[10];
    f.service.assign(r->begin() + 11, r->begin() + 11 + f.service_len);
    f.provider.assign(r->begin() + 11 + f.service_len, r->end());
    return f;
  }

  static StackPair *pair_;
  static bool started_;
  static bool sink_record_read_;
};

StackPair *A2dSdpBtvirt::pair_ = nullptr;
bool A2dSdpBtvirt::started_ = false;
bool A2dSdpBtvirt::sink_record_read_ = false;

TEST_F(A2dSdpBtvirt, TheSinkRecordReadsBackAttributeByAttribute) {
  const uint32_t handle = add_on(a(), kSink, 0x0001, "Advanced Audio Sink", nullptr);
  ASSERT_NE(handle, 0u);

  Bytes args;
  put16(&args, kSink);
  args.insert(args.end(), a().address(), a().address() + BD_ADDR_LEN);
  ASSERT_EQ(b().call("sdp_read", args), Bytes{1});
  std::optional<Bytes> r;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    r = b().call("sdp_read_result");
    if (r && !r->empty()) break;
  }
  ASSERT_TRUE(r && r->size() > 2) << "no answer";
  sink_record_read_ = true;
  EXPECT_EQ(get16(*r, 0), SDP_SUCCESS);
  const std::map<uint16_t, Bytes> attrs = attributes_of(Bytes(r->begin() + 2, r->end()));
  std::vector<uint16_t> ids;
  for (const auto &[id, value] : attrs) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0100, 0x0311}));
  const struct {
    uint16_t id;
    const char *what;
    Bytes value;
  } want[] = {
      {0x0001, "class list: audio sink", {0x35, 0x03, 0x19, 0x11, 0x0B}},
      {0x0004, "L2CAP PSM 0x0019, AVDTP 0x0102",
       {0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19, 0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02}},
      {0x0005, "public browse group", {0x35, 0x03, 0x19, 0x10, 0x02}},
      {0x0009, "profile 0x110D version 0x0102", {0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x02}},
      {0x0100, "service name with its NUL", text_element(std::string("Advanced Audio Sink", 20))},
      {0x0311, "supported features", {0x09, 0x00, 0x01}},
  };
  for (const auto &w : want) {
    SCOPED_TRACE(w.what);
    ASSERT_TRUE(attrs.count(w.id));
    EXPECT_EQ(attrs.at(w.id), w.value);
  }

  // The phone's own A2D_FindService reads the same record.
  const Found f = find(kSink, {}, a().address(), &b());
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.service, std::string("Advanced Audio Sink", 20));
  EXPECT_EQ(f.provider_len, 0);
  EXPECT_EQ(f.features, 0x0001);
  EXPECT_EQ(f.version, 0x0102);
}

TEST_F(A2dSdpBtvirt, TheHeadUnitFindsThePhonesSourceRecord) {
  const uint32_t handle = add_on(b(), kSource, 0x0001, "Audio Source", "Phone maker");
  ASSERT_NE(handle, 0u);
  // The phone names its service without a terminating NUL.
  const std::string name = "Audio Source";
  ASSERT_TRUE(set_attr(handle, 0x0100, TEXT_STR_DESC_TYPE, Bytes(name.begin(), name.end())));

  const Found f = find(kSource);
  EXPECT_TRUE(f.found);
  EXPECT_TRUE(f.has_record);
  EXPECT_EQ(f.service_len, 12) << "the length as sent, no NUL added";
  EXPECT_EQ(f.service, "Audio Source");
  EXPECT_EQ(f.provider_len, 12);
  EXPECT_EQ(f.provider, std::string("Phone maker", 12));
  EXPECT_TRUE(f.names_in_db) << "the names point into the caller's database";
  EXPECT_EQ(f.features, 0x0001);
  EXPECT_EQ(f.version, 0x0102);

  // A list of attributes of the caller's own: only those are read.
  const Found only_features = find(kSource, {0x0001, 0x0311});
  EXPECT_TRUE(only_features.found);
  EXPECT_EQ(only_features.features, 0x0001);
  EXPECT_EQ(only_features.service_len, 0);
  EXPECT_EQ(only_features.version, 0) << "the protocol list was not asked for";

  ASSERT_EQ(b().call("delete_record", handle_bytes(handle)), Bytes{1});
}

TEST_F(A2dSdpBtvirt, ASearchWithoutAnAttributeListAsksForTheSixDefaults) {
  const uint32_t handle = add_on(b(), kSource, 0x0002, "Audio Source", nullptr);
  const std::optional<Bytes> r = a().call("find", find_args(kSource, b().address()));
  ASSERT_TRUE(r && r->size() == 2 + 2 * 6);
  EXPECT_EQ((*r)[0], A2D_SUCCESS);
  std::vector<uint16_t> ids;
  for (size_t at = 2; at < r->size(); at += 2) ids.push_back(get16(*r, at));
  EXPECT_EQ(ids, (std::vector<uint16_t>{0x0001, 0x0004, 0x0009, 0x0100, 0x0102, 0x0311}));
  const Found f = result();
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.features, 0x0002);
  ASSERT_EQ(b().call("delete_record", handle_bytes(handle)), Bytes{1});
}

TEST_F(A2dSdpBtvirt, ARecordWithoutFeaturesOrNamesGivesZerosAndNoNames) {
  const uint32_t handle = add_on(b(), kSource, 0, nullptr, nullptr);
  const Found f = find(kSource);
  EXPECT_TRUE(f.found);
  EXPECT_TRUE(f.has_record);
  EXPECT_EQ(f.features, 0);
  EXPECT_EQ(f.service_len, 0);
  EXPECT_EQ(f.provider_len, 0);
  EXPECT_EQ(f.version, 0x0102);
  const std::optional<Bytes> r = a().call("find_result");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 11u) << "no name bytes";
  ASSERT_EQ(b().call("delete_record", handle_bytes(handle)), Bytes{1});
}

TEST_F(A2dSdpBtvirt, NamesThatAreNoTextAndFeaturesOfAnotherSizeAreNotTaken) {
  const uint32_t handle = add_on(b(), kSource, 0x0001, "Audio Source", "Phone maker");
  // A name that is a sequence of 40 bytes, a provider that is a number, and
  // features of one byte.
  Bytes seq;
  for (uint8_t i = 0; i < 20; ++i) seq.insert(seq.end(), {0x08, i});
  ASSERT_TRUE(set_attr(handle, 0x0100, DATA_ELE_SEQ_DESC_TYPE, seq));
  ASSERT_TRUE(set_attr(handle, 0x0102, UINT_DESC_TYPE, {0x12, 0x34}));
  ASSERT_TRUE(set_attr(handle, 0x0311, UINT_DESC_TYPE, {0x05}));
  const Found f = find(kSource);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.service_len, 0);
  EXPECT_EQ(f.provider_len, 0);
  EXPECT_EQ(f.features, 0);
  EXPECT_EQ(f.version, 0x0102);
  ASSERT_EQ(b().call("delete_record", handle_bytes(handle)), Bytes{1});
}

TEST_F(A2dSdpBtvirt, APeerWithoutTheClassGivesNotFound) {
  // Only a record that mentions the source class outside its class list:
  // SDP finds it, A2DP does not take it.
  const std::optional<Bytes> decoy = b().call("add_decoy");
  ASSERT_TRUE(decoy && decoy->size() == 4);
  Found f = find(kSource);
  EXPECT_FALSE(f.found);
  EXPECT_TRUE(f.has_record);
  EXPECT_EQ(f.features, 0);
  EXPECT_EQ(f.service_len, 0);
  EXPECT_EQ(f.version, 0);
  ASSERT_EQ(b().call("delete_record", *decoy), Bytes{1});
  // And no record at all.
  f = find(kSink);
  EXPECT_FALSE(f.found);
  EXPECT_TRUE(f.has_record);
}

TEST_F(A2dSdpBtvirt, OneSearchAtATime) {
  const uint32_t handle = add_on(b(), kSource, 0x0001, "Audio Source", nullptr);
  const std::optional<Bytes> r = a().call("find_twice", find_args(kSource, b().address()));
  EXPECT_EQ(r, (Bytes{A2D_SUCCESS, A2D_BUSY}));
  EXPECT_TRUE(result().found);
  // Accepted again once the callback ran.
  EXPECT_TRUE(find(kSource).found);
  // And from within the callback.
  EXPECT_EQ(a().call("find_chained", find_args(kSource, b().address())), Bytes{A2D_SUCCESS});
  EXPECT_TRUE(a().wait_for("chain_status", {}, Bytes{A2D_SUCCESS}, 30s));
  EXPECT_TRUE(result().found) << "the search the callback started ends";
  ASSERT_EQ(b().call("delete_record", handle_bytes(handle)), Bytes{1});
}

TEST_F(A2dSdpBtvirt, RefusedSearchesStartNothing) {
  const std::optional<Bytes> r = a().call("find_refused", addr_bytes(b().address()));
  EXPECT_EQ(r, (Bytes{A2D_INVALID_PARAMS, A2D_INVALID_PARAMS, A2D_INVALID_PARAMS, A2D_INVALID_PARAMS, A2D_FAIL, A2D_FAIL,
                      A2D_FAIL, A2D_INVALID_PARAMS}));
  EXPECT_EQ(a().call("find_calls"), Bytes{0});
}

TEST_F(A2dSdpBtvirt, APeerThatCannotBePagedGivesNoRecord) {
  const uint8_t absent[BD_ADDR_LEN] = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};
  const Found f = find(kSource, {}, absent);
  EXPECT_FALSE(f.found);
  EXPECT_FALSE(f.has_record) << "SDP status 0xFFE0 gives no record";
}

TEST_F(A2dSdpBtvirt, ACancelledSearchEndsNotFoundWithARecord) {
  const std::optional<Bytes> r = a().call("find_cancel", find_args(kSource, b().address()));
  EXPECT_EQ(r, (Bytes{A2D_SUCCESS, 1}));
  const Found f = result();
  EXPECT_FALSE(f.found);
  EXPECT_TRUE(f.has_record);
}

}  // namespace
}  // namespace qxtest
