// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The device search between two whole stacks on btvirt, with a third
// device the test drives over its own socket: A's search finds B and the
// third device, reads B's name and not the one the third device's EIR
// carries (A's HCI log shows no name request and no link to it); a cancel
// during the inquiry and a new search; A's service discovery of B's
// records (all services, a caller's UUID with and without RFCOMM) and its
// Device ID discovery of B's bt_did.conf records. Every pool of A ends at
// its baseline and both logs pass the tshark check.
#include <gtest/gtest.h>

#include "hcimsgs.h"
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "bta_api.h"
#include "bte_conf.h"
#include "btm_api.h"
#include "btm_inq_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "sdp_api.h"
#include "sdp_test_records.h"
#include "../../stack/sdp/sdp_pair_world.h"
#include "stack_pair.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kScn = 5;
// B's record with a 128-bit service class and no RFCOMM.
constexpr uint8_t kUuid128[16] = {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93,
                                  0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
const std::string kEirPeerName = "Eir Peer";
const std::string kBName = "Stack B";

// ---- In A's process: the search callback's events as text lines ----------

std::vector<std::string> g_lines;
bool g_done = false;  // BTA_DM_DISC_CMPL_EVT or BTA_DM_DI_DISC_CMPL_EVT

std::string hex_bytes(const uint8_t *p, size_t n) {
  std::string out;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(t, sizeof t, "%02x", p[i]);
    out += t;
  }
  return out;
}

void a_cb(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p) {
  std::ostringstream line;
  switch (event) {
    case BTA_DM_INQ_RES_EVT:
      line << "inq " << addr_text(p->inq_res.bd_addr);
      break;
    case BTA_DM_INQ_CMPL_EVT:
      line << "inq_cmpl";
      break;
    case BTA_DM_DISC_RES_EVT: {
      const tBTA_DM_DISC_RES &r = p->disc_res;
      line << "res " << addr_text(r.bd_addr) << " result=" << r.result << " services=" << std::hex << r.services
           << std::dec << " raw=" << (r.p_raw_data != nullptr ? r.raw_data_size : 0) << " name="
           << reinterpret_cast<const char *>(r.bd_name) << " uuids=";
      for (uint32_t i = 0; i < r.num_uuids && r.p_uuid_list != nullptr; ++i)
        line << hex_bytes(r.p_uuid_list + i * 16, 16) << ",";
      break;
    }
    case BTA_DM_DISC_CMPL_EVT:
      line << "cmpl";
      g_done = true;
      break;
    case BTA_DM_DI_DISC_CMPL_EVT:
      line << "di " << addr_text(p->di_disc.bd_addr) << " records=" << int{p->di_disc.num_record}
           << " result=" << int{p->di_disc.result};
      g_done = true;
      break;
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT:
      line << "cancelled";
      break;
    default:
      line << "event " << int{event};
  }
  g_lines.push_back(line.str());
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

QXTEST_STACK_CALL(a_lines) {
  std::string all;
  for (const std::string &l : g_lines) all += l + "\n";
  return text(all);
}
QXTEST_STACK_CALL(a_done) { return Bytes{g_done}; }
QXTEST_STACK_CALL(a_pools) {
  Bytes out;
  for (uint16_t v : pools_in_use()) out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8));
  return out;
}

tBTA_DM_INQ inquiry() {
  tBTA_DM_INQ inq{};
  inq.mode = BTM_GENERAL_INQUIRY;
  inq.duration = 3;  // 3.84 s
  return inq;
}

// services(4, little-endian) -> nothing; a search with the callback above.
QXTEST_STACK_CALL(a_search) {
  g_lines.clear();
  g_done = false;
  tBTA_DM_INQ inq = inquiry();
  uint32_t services = 0;
  memcpy(&services, args.data(), sizeof services);
  BTA_DmSearch(&inq, services, a_cb);
  return {};
}
// -> found(1): an inquiry result came.
QXTEST_STACK_CALL(a_found_one) {
  for (const std::string &l : g_lines)
    if (l.rfind("inq ", 0) == 0) return Bytes{1};
  return Bytes{0};
}
// A cancel of the search running, and a second search right after it.
QXTEST_STACK_CALL(a_cancel_search) {
  tBTA_DM_INQ inq = inquiry();
  BTA_DmSearchCancel();
  BTA_DmSearch(&inq, 0, a_cb);
  return {};
}
// addr(6) services(4) [uuid(2 or 16)] -> nothing; a discovery of B.
QXTEST_STACK_CALL(a_discover) {
  g_lines.clear();
  g_done = false;
  uint32_t services = 0;
  memcpy(&services, args.data() + 6, sizeof services);
  if (args.size() == 10) {
    BTA_DmDiscover(args.data(), services, a_cb, true);
    return {};
  }
  tBT_UUID uuid{};
  uuid.len = static_cast<uint16_t>(args.size() - 10);
  if (uuid.len == LEN_UUID_16)
    uuid.uu.uuid16 = static_cast<uint16_t>(args[10] << 8 | args[11]);
  else
    memcpy(uuid.uu.uuid128, args.data() + 10, LEN_UUID_128);
  BTA_DmDiscoverUUID(args.data(), &uuid, a_cb, true);
  return {};
}

alignas(8) uint8_t g_di_db[8000];
// addr(6) -> nothing; a Device ID discovery of B into g_di_db.
QXTEST_STACK_CALL(a_di_discover) {
  g_lines.clear();
  g_done = false;
  BTA_DmDiDiscover(args.data(), reinterpret_cast<tSDP_DISC_DB *>(g_di_db), sizeof g_di_db, a_cb);
  return {};
}
// index(1) -> status(1) vendor(2) product(2) version(2) primary(1)
QXTEST_STACK_CALL(a_di_record) {
  tSDP_DEV_ID_RESULT r{};
  const tBTA_STATUS st = BTA_DmGetDiRecord(args[0], &r, reinterpret_cast<tSDP_DISC_DB *>(g_di_db));
  return Bytes{st,
               static_cast<uint8_t>(r.rec.vendor), static_cast<uint8_t>(r.rec.vendor >> 8),
               static_cast<uint8_t>(r.rec.product), static_cast<uint8_t>(r.rec.product >> 8),
               static_cast<uint8_t>(r.rec.version), static_cast<uint8_t>(r.rec.version >> 8),
               r.rec.primary_record};
}

// ---- In B's process ---------------------------------------------------------

// -> ok(1): discoverable, and its name in the controller (not in an EIR:
// the EIR the enable wrote with the local name is emptied).
QXTEST_STACK_CALL(b_visible) {
  auto *p_eir = static_cast<BT_HDR *>(GKI_getpoolbuf(2));
  if (p_eir == nullptr) return Bytes{0};
  memset(p_eir->data + HCIC_EIR_DATA_OFFSET, 0, BTM_EIR_DATA_LEN);
  return Bytes{BTM_WriteEIR(p_eir) == BTM_SUCCESS && BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, 0, 0) == BTM_SUCCESS &&
               BTM_SetConnectability(BTM_CONNECTABLE, 0, 0) == BTM_SUCCESS &&
               BTM_SetLocalDeviceName(kBName.c_str()) != BTM_NO_RESOURCES};
}

// did path text -> ok(1): bt_did.conf's records, an SPP record on RFCOMM
// channel 5 and a record of a 128-bit service class on L2CAP only.
QXTEST_STACK_CALL(b_records) {
  bte_load_did_conf(std::string(args.begin(), args.end()).c_str());
  const bool ok = add_rfcomm_record(0x1101, kScn) && add_record_128(kUuid128, 0, 0x1001);
  return Bytes{ok};
}

// ---- The test's side ----------------------------------------------------------

std::vector<std::string> lines_of(RemoteStack &s) {
  std::vector<std::string> out;
  auto r = s.call("a_lines");
  if (!r) return out;
  std::istringstream in(std::string(r->begin(), r->end()));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
std::vector<std::string> starting(const std::vector<std::string> &lines, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
std::string field(const std::string &line, const std::string &key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  const size_t to = key == "name" ? line.find(" uuids=", from) : line.find(' ', from);
  return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

class SearchOnBtvirt : public SdpPairWorld {
 protected:
  void SetUp() override {
    SdpPairWorld::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(b().call("b_visible"), Bytes{1});
    auto pools = a().call("a_pools");
    ASSERT_TRUE(pools.has_value());
    a_pools_ = *pools;
  }
  void TearDown() override {
    if (!finished_) check_pools();
    SdpPairWorld::TearDown();
  }
  void check_pools() {
    EXPECT_TRUE(a().wait_for("a_pools", {}, a_pools_, 10s)) << "a pool of A is not back at its baseline";
  }
  std::vector<std::string> run_until_done(const std::string &call, const Bytes &args,
                                          std::chrono::milliseconds limit = 60s) {
    EXPECT_TRUE(a().call(call, args).has_value());
    EXPECT_TRUE(a().wait_for("a_done", {}, Bytes{1}, limit)) << call << " did not complete";
    return lines_of(a());
  }
  Bytes b_addr_then(const Bytes &rest) {
    Bytes args = addr_bytes(b().address());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  Bytes a_pools_;
  TempDir dir_;
};

TEST_F(SearchOnBtvirt, ASearchReadsTheNamesTheEirLacksAndACancelledOneGivesWayToTheNext) {
  // The third device: discoverable, its name in its EIR.
  BtvirtPeer peer;
  ASSERT_TRUE(peer.open(pair_.btvirt().socket_path()));
  ASSERT_TRUE(peer.command(0x0C03, {}));
  Bytes eir(1 + BTM_EIR_DATA_LEN, 0);  // FEC required(1) then the EIR
  eir[1] = static_cast<uint8_t>(kEirPeerName.size() + 1);
  eir[2] = BTM_EIR_COMPLETE_LOCAL_NAME_TYPE;
  memcpy(&eir[3], kEirPeerName.data(), kEirPeerName.size());
  ASSERT_TRUE(peer.command(0x0C52, eir));       // Write Extended Inquiry Response
  ASSERT_TRUE(peer.command(0x0C1A, {0x03}));    // inquiry and page scan
  const std::string peer_addr = "00:aa:01:02:00:42";

  auto lines = run_until_done("a_search", le32(0));
  EXPECT_EQ(starting(lines, "inq " + b().address_text()).size(), 1u);
  EXPECT_EQ(starting(lines, "inq " + peer_addr).size(), 1u);
  EXPECT_EQ(starting(lines, "inq_cmpl").size(), 1u);
  // B's name was read; the third device got no request at all.
  auto res = starting(lines, "res ");
  ASSERT_EQ(res.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(res[0].substr(4, 17), b().address_text());
  EXPECT_EQ(field(res[0], "name"), kBName);
  EXPECT_EQ(field(res[0], "result"), "0");
  EXPECT_EQ(lines.back(), "cmpl");

  // A cancel during the inquiry (once it found a device): the second
  // search starts right after.
  ASSERT_TRUE(a().call("a_search", le32(0)).has_value());
  ASSERT_TRUE(a().wait_for("a_found_one", {}, Bytes{1}));
  lines = run_until_done("a_cancel_search", {});
  EXPECT_EQ(starting(lines, "cancelled").size(), 1u);
  EXPECT_EQ(starting(lines, "inq_cmpl").size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(starting(lines, "res " + b().address_text()).size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "cmpl");

  check_pools();
  finish();
  // Two name requests, to B, none to the device that had its name in the
  // EIR, and no link to it either.
  const auto names = tshark_fields(a().btsnoop_path(), "bthci_cmd.opcode == 0x0419", {"bthci_cmd.bd_addr"});
  ASSERT_EQ(names.size(), 2u);
  for (const auto &row : names) EXPECT_EQ(row[0], b().address_text());
  const auto pages = tshark_fields(a().btsnoop_path(), "bthci_cmd.opcode == 0x0405", {"bthci_cmd.bd_addr"});
  for (const auto &row : pages) EXPECT_NE(row[0], peer_addr);
  // Inquiry, its cancel, and the next inquiry.
  const auto inq = tshark_fields(a().btsnoop_path(), "bthci_cmd.opcode == 0x0401 || bthci_cmd.opcode == 0x0402",
                                 {"bthci_cmd.opcode"});
  std::vector<std::string> ops;
  for (const auto &row : inq) ops.push_back(row[0]);
  EXPECT_EQ(ops, (std::vector<std::string>{"0x0401", "0x0401", "0x0402", "0x0401"}));
}

TEST_F(SearchOnBtvirt, DiscoveriesReportTheOtherStacksRecordsAndDeviceIds) {
  dir_.write("bt_did.conf", kThreeDidRecords);
  const std::string path = dir_.file("bt_did.conf");
  ASSERT_EQ(b().call("b_records", Bytes(path.begin(), path.end())), Bytes{1});

  // All services: the table's service class and the 128-bit one, with the
  // raw data of the query.
  auto lines = run_until_done("a_discover", b_addr_then(le32(BTA_ALL_SERVICE_MASK)));
  auto res = starting(lines, "res ");
  ASSERT_EQ(res.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(field(res[0], "result"), "0");
  const uint32_t services = static_cast<uint32_t>(std::stoul(field(res[0], "services"), nullptr, 16));
  EXPECT_NE(services & (1u << BTA_SPP_SERVICE_ID), 0u);
  EXPECT_EQ(services & BTA_USER_SERVICE_MASK, 0u);
  EXPECT_NE(field(res[0], "raw"), "0");
  const std::string uuids = field(res[0], "uuids");
  EXPECT_NE(uuids.find("0000110100001000800000805f9b34fb,"), std::string::npos) << uuids;
  EXPECT_NE(uuids.find(hex_bytes(kUuid128, sizeof kUuid128) + ","), std::string::npos) << uuids;
  EXPECT_EQ(lines.back(), "cmpl");

  // The caller's UUID on RFCOMM: 3 + the channel, and the bit.
  lines = run_until_done("a_discover", b_addr_then({0, 0, 0, 0x40, 0x11, 0x01}));
  res = starting(lines, "res ");
  ASSERT_EQ(res.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(field(res[0], "result"), std::to_string(BTA_DM_DISC_SCN_RESULT + kScn));
  EXPECT_NE(std::stoul(field(res[0], "services"), nullptr, 16) & BTA_USER_SERVICE_MASK, 0u);

  // The same service asked for in its 128-bit form, as the HAL asks: the
  // record lists it in 16 bits, and it is found all the same.
  Bytes spp128 = {0, 0, 0, 0x40, 0x00, 0x00, 0x11, 0x01};
  spp128.insert(spp128.end(), sdp_base_uuid + 4, sdp_base_uuid + LEN_UUID_128);
  lines = run_until_done("a_discover", b_addr_then(spp128));
  res = starting(lines, "res ");
  ASSERT_EQ(res.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(field(res[0], "result"), std::to_string(BTA_DM_DISC_SCN_RESULT + kScn));
  EXPECT_NE(std::stoul(field(res[0], "services"), nullptr, 16) & BTA_USER_SERVICE_MASK, 0u);

  // The 128-bit one without RFCOMM: result 0 without the bit.
  Bytes custom = {0, 0, 0, 0x40};
  custom.insert(custom.end(), kUuid128, kUuid128 + sizeof kUuid128);
  lines = run_until_done("a_discover", b_addr_then(custom));
  res = starting(lines, "res ");
  ASSERT_EQ(res.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(field(res[0], "result"), "0");
  EXPECT_EQ(std::stoul(field(res[0], "services"), nullptr, 16) & BTA_USER_SERVICE_MASK, 0u);

  // Device ID: B's three records, read back.
  lines = run_until_done("a_di_discover", addr_bytes(b().address()));
  ASSERT_EQ(lines, std::vector<std::string>{"di " + b().address_text() + " records=3 result=0"});
  EXPECT_EQ(a().call("a_di_record", {1}), (Bytes{BTA_SUCCESS, 0x12, 0x0A, 0x21, 0x43, 0x02, 0x01, 1}));
  EXPECT_EQ(a().call("a_di_record", {2}), (Bytes{BTA_SUCCESS, 0x34, 0x12, 0x01, 0x00, 0x00, 0x02, 0}));
  EXPECT_EQ(a().call("a_di_record", {3}), (Bytes{BTA_SUCCESS, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
  auto missing = a().call("a_di_record", {4});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)[0], BTA_FAILURE);
}

}  // namespace
}  // namespace qxtest
