// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300 WRAP=sdp_disc_connected
// SDP's connections between two whole stacks on btvirt: searches from A
// open PSM 1 to B and configure both ways, B's answers end them,
// four blocks are all there is, a search cancelled before its link is up
// opens nothing, an absent peer is paged three times, and B's Device ID
// records from bt_did.conf read back field for field and byte for byte.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <optional>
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

namespace {

int g_connected;  // calls of the search's connected handler, in a stack's process

}  // namespace

extern "C" void __real_sdp_disc_connected(tSDP_CONN *p_ccb);
extern "C" void __wrap_sdp_disc_connected(tSDP_CONN *p_ccb) {
  ++g_connected;
  __real_sdp_disc_connected(p_ccb);
}

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// ---- Calls on a stack's task ----------------------------------------------

constexpr int kSlots = 6;
struct SearchSlot {
  alignas(8) uint8_t mem[1024];
  std::vector<uint16_t> statuses;
};
SearchSlot g_slots[kSlots];

template <int N>
void slot_done(tSDP_STATUS status) {
  g_slots[N].statuses.push_back(status);
}
constexpr tSDP_DISC_DONE_CBACK *kSlotDone[kSlots] = {slot_done<0>, slot_done<1>, slot_done<2>,
                                                     slot_done<3>, slot_done<4>, slot_done<5>};
void slot_done_ud(tSDP_STATUS status, uint32_t slot) { g_slots[slot % kSlots].statuses.push_back(status); }

tSDP_DISC_DB *slot_db(int slot) { return reinterpret_cast<tSDP_DISC_DB *>(g_slots[slot].mem); }

// addr(6) form(1: 0 ServiceSearch, 1 ServiceSearchAttribute) slot(1) -> started(1)
QXTEST_STACK_CALL(sdp_search) {
  if (args.size() != 8 || args[7] >= kSlots) return Bytes{0};
  const int slot = args[7];
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
  if (!SDP_InitDiscoveryDb(slot_db(slot), sizeof(g_slots[slot].mem), 1, &uuid, 0, nullptr)) return Bytes{0};
  g_slots[slot].statuses.clear();
  const bool started = args[6] == 0 ? SDP_ServiceSearchRequest(args.data(), slot_db(slot), kSlotDone[slot])
                                    : SDP_ServiceSearchAttributeRequest2(args.data(), slot_db(slot), slot_done_ud,
                                                                         static_cast<uint32_t>(slot));
  return Bytes{static_cast<uint8_t>(started)};
}

// addr(6) -> started(1) for each of five searches started at once, slots 0
// to 4, ServiceSearch in the even slots.
QXTEST_STACK_CALL(sdp_search_five) {
  Bytes out;
  if (args.size() != 6) return out;
  for (uint8_t slot = 0; slot < 5; ++slot) {
    Bytes one = args;
    one.push_back(slot % 2);
    one.push_back(slot);
    const Bytes started = sdp_search(one);
    out.push_back(started.empty() ? 0 : started[0]);
  }
  return out;
}

// addr(6) slot(1) -> started(1) cancelled(1): a search cancelled at once,
// while its link is still being paged.
QXTEST_STACK_CALL(sdp_search_and_cancel) {
  if (args.size() != 7 || args[6] >= kSlots) return Bytes{0, 0};
  const int slot = args[6];
  if (!SDP_InitDiscoveryDb(slot_db(slot), sizeof(g_slots[slot].mem), 0, nullptr, 0, nullptr)) return Bytes{0, 0};
  g_slots[slot].statuses.clear();
  const bool started = SDP_ServiceSearchRequest(args.data(), slot_db(slot), kSlotDone[slot]);
  const bool cancelled = SDP_CancelServiceSearch(slot_db(slot));
  return Bytes{static_cast<uint8_t>(started), static_cast<uint8_t>(cancelled)};
}

// slot(1) -> the completions' statuses, 2 bytes each (little-endian)
QXTEST_STACK_CALL(sdp_done) {
  Bytes out;
  if (args.size() != 1 || args[0] >= kSlots) return out;
  for (uint16_t s : g_slots[args[0]].statuses) {
    out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(s >> 8));
  }
  return out;
}

// -> blocks in use(1), searches whose channel came up(1)
QXTEST_STACK_CALL(sdp_state) {
  uint8_t in_use = 0;
  for (const tSDP_CONN &ccb : sdp_cb.ccb) in_use += ccb.con_state != SDP_STATE_IDLE;
  return Bytes{in_use, static_cast<uint8_t>(g_connected)};
}

// path text -> records in the database(1)
QXTEST_STACK_CALL(did_load) {
  const std::string path(args.begin(), args.end());
  bte_load_did_conf(path.c_str());
  return Bytes{static_cast<uint8_t>(sdp_cb.server_db.num_records)};
}

// index(1) -> handle(4) then the record as SDP_GetLocalDiRecord gives it,
// then as SDP_ReadRecord gives it; empty when there is no such record.
QXTEST_STACK_CALL(did_read) {
  if (args.size() != 1 || args[0] >= sdp_cb.server_db.num_records) return {};
  uint32_t handle = sdp_cb.server_db.record[args[0]].record_handle;
  tSDP_DEV_ID_RESULT result;
  memset(&result, 0xEE, sizeof(result));
  if (SDP_GetLocalDiRecord(&result, &handle) != SDP_SUCCESS) return {};
  Bytes out(reinterpret_cast<const uint8_t *>(&handle), reinterpret_cast<const uint8_t *>(&handle) + 4);
  out.insert(out.end(), reinterpret_cast<const uint8_t *>(&result),
             reinterpret_cast<const uint8_t *>(&result) + sizeof(result));
  uint8_t buf[1024];
  int32_t len = sizeof(buf);
  const int32_t at = SDP_ReadRecord(handle, buf, &len);
  if (at < 0) return {};
  out.insert(out.end(), buf + at, buf + at + len);
  return out;
}

// ---- The test's side ---------------------------------------------------------

Bytes search_args(const uint8_t *addr, uint8_t form, uint8_t slot) {
  Bytes b = addr_bytes(addr);
  b.push_back(form);
  b.push_back(slot);
  return b;
}

using Rows = std::vector<std::vector<std::string>>;

// Signalling of PSM 1 in a log: Connection Requests.
size_t sdp_connection_requests(const std::string &log) {
  return tshark_fields(log, "btl2cap.cmd_code == 0x02 && btl2cap.psm == 0x0001", {"frame.number"}).size();
}

class SdpConnBtvirt : public SdpPairWorld {};

// Off while the stacks' first ACL packet on a new link can stay counted as
// sent without reaching the controller: the channels then never open.
TEST_F(SdpConnBtvirt, SearchesConfigureBothWaysAndEachEndsOnceWithTheServersAnswer) {
  // A search cancelled while its link is paged opens nothing.
  EXPECT_EQ(a().call("sdp_search_and_cancel", [&] {
    Bytes args = addr_bytes(b().address());
    args.push_back(5);
    return args;
  }()),
            (Bytes{1, 1}));
  EXPECT_EQ(a().call("sdp_done", {5}), statuses({SDP_CANCEL}));

  // Four searches at once, both forms; a fifth does not start.
  EXPECT_EQ(a().call("sdp_search_five", addr_bytes(b().address())), (Bytes{1, 1, 1, 1, 0}));

  // B holds no Device ID record: a ServiceSearch finds no match, a
  // ServiceSearchAttribute an empty list. Each search completes once, after
  // its channel came up, and A ends every channel.
  for (uint8_t slot = 0; slot < 4; ++slot)
    EXPECT_TRUE(a().wait_for("sdp_done", {slot}, statuses({static_cast<uint16_t>(slot % 2 == 0 ? SDP_NO_RECS_MATCH : SDP_SUCCESS)}), 20s))
        << int(slot);
  EXPECT_TRUE(a().wait_for("sdp_state", {}, Bytes{0, 4}, 5s));
  EXPECT_TRUE(b().wait_for("sdp_state", {}, Bytes{0, 0}, 5s));
  std::this_thread::sleep_for(500ms);
  for (uint8_t slot = 0; slot < 4; ++slot)
    EXPECT_EQ(a().call("sdp_done", {slot}), statuses({static_cast<uint16_t>(slot % 2 == 0 ? SDP_NO_RECS_MATCH : SDP_SUCCESS)})) << int(slot);
  EXPECT_EQ(a().call("sdp_done", {5}), statuses({SDP_CANCEL}));

  finish();
  const std::string log_a = a().btsnoop_path();
  const std::string log_b = b().btsnoop_path();

  // Only the four searches opened channels, A to B.
  EXPECT_EQ(sdp_connection_requests(log_a), 4u);
  EXPECT_EQ(sdp_connection_requests(log_b), 4u);
  EXPECT_EQ(tshark_fields(log_a, "btl2cap.cmd_code == 0x02 && hci_h4.direction == 0x01", {"frame.number"}).size(),
            0u);
  // Configuration: MTU 672 in every request, the infinite flush timeout left
  // out; neither MTU nor flush timeout in any response.
  for (const std::string &log : {log_a, log_b}) {
    SCOPED_TRACE(log);
    const Rows reqs = tshark_fields(log, "btl2cap.cmd_code == 0x04", {"btl2cap.option_mtu", "btl2cap.option_flushto"});
    EXPECT_EQ(reqs, Rows(8, {"672", ""}));
    const Rows rsps =
        tshark_fields(log, "btl2cap.cmd_code == 0x05", {"btl2cap.option_mtu", "btl2cap.option_flushto", "btl2cap.conf_result"});
    EXPECT_EQ(rsps.size(), 8u);
    for (const auto &r : rsps) EXPECT_EQ(r, (std::vector<std::string>{"", "", "0x0000"}));
  }
  // A ends each channel: four Disconnection Requests from A, none from B.
  EXPECT_EQ(tshark_fields(log_a, "btl2cap.cmd_code == 0x06 && hci_h4.direction == 0x00", {"frame.number"}).size(), 4u);
  EXPECT_EQ(tshark_fields(log_b, "btl2cap.cmd_code == 0x06 && hci_h4.direction == 0x00", {"frame.number"}).size(), 0u);
  // One request and one answer per search, as tshark reads them.
  const Rows pdus = tshark_fields(log_a, "btsdp", {"btsdp.pdu"});
  std::vector<std::string> ids;
  for (const auto &r : pdus) ids.push_back(r[0]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0x02", "0x02", "0x03", "0x03", "0x06", "0x06", "0x07", "0x07"}));
}

TEST_F(SdpConnBtvirt, ASearchCancelledBeforeItsLinkIsUpOpensNoChannel) {
  Bytes args = addr_bytes(b().address());
  args.push_back(5);
  EXPECT_EQ(a().call("sdp_search_and_cancel", args), (Bytes{1, 1}));
  EXPECT_EQ(a().call("sdp_done", {5}), statuses({SDP_CANCEL}));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(a().call("sdp_done", {5}), statuses({SDP_CANCEL}));
  EXPECT_EQ(a().call("sdp_state", {}), (Bytes{0, 0}));
  EXPECT_EQ(b().call("sdp_state", {}), (Bytes{0, 0}));
  finish();
  EXPECT_EQ(sdp_connection_requests(a().btsnoop_path()), 0u);
  EXPECT_EQ(sdp_connection_requests(b().btsnoop_path()), 0u);
}

TEST_F(SdpConnBtvirt, AnAbsentPeerIsPagedThreeTimesThenTheSearchReportsPageTimeout) {
  const BD_ADDR absent = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};
  ASSERT_EQ(a().call("sdp_search", search_args(absent, 1, 0)), Bytes{1});
  EXPECT_TRUE(a().wait_for("sdp_done", {0}, statuses({SDP_PAGE_TIMEOUT}), 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a().call("sdp_done", {0}), statuses({SDP_PAGE_TIMEOUT}));
  EXPECT_EQ(a().call("sdp_state", {}), (Bytes{0, 0}));

  finish();
  const std::string log_a = a().btsnoop_path();
  const Rows pages = tshark_fields(log_a, "bthci_cmd.opcode == 0x0405", {"frame.time_relative", "bthci_cmd.bd_addr"});
  const Rows fails = tshark_fields(log_a, "bthci_evt.code == 0x03", {"frame.time_relative", "bthci_evt.status"});
  ASSERT_EQ(pages.size(), 3u);
  ASSERT_EQ(fails.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i][1], "00:aa:01:09:00:42");
    EXPECT_EQ(fails[i][1], "0x04");  // Page Timeout
    // 300 ms on the quick list, whose units count whole GKI ticks (10 ms),
    // the first of them partial; a tick thread that fell behind on a loaded
    // machine catches up in a burst, so allow a few ticks less.
    if (i > 0) {
      EXPECT_GE(std::stod(pages[i][0]) - std::stod(fails[i - 1][0]), 0.25);
    }
  }
}

TEST_F(SdpConnBtvirt, DeviceIdRecordsFromTheFileReadBackExactly) {
  TempDir dir;
  dir.write("bt_did.conf", kThreeDidRecords);
  const std::string path = dir.file("bt_did.conf");
  ASSERT_EQ(b().call("did_load", Bytes(path.begin(), path.end())), Bytes{3});

  struct Want {
    uint16_t vendor, source, product, version;
    bool primary;
    std::string url, description, doc;
  };
  const Want wants[] = {
      {0x0A12, 1, 0x4321, 0x0102, true, "http://example.com/app", "Head unit", "http://example.com/doc"},
      {0x1234, 2, 0x0001, 0x0200, false, "", "Second", ""},
      {0xFFFF, 1, 0xFFFF, 0xFFFF, false, "", "", ""},
  };
  for (uint8_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(int(i));
    const Want &w = wants[i];
    const std::optional<Bytes> got = b().call("did_read", {i});
    ASSERT_TRUE(got);
    ASSERT_GT(got->size(), 4 + sizeof(tSDP_DEV_ID_RESULT));
    uint32_t handle;
    memcpy(&handle, got->data(), 4);
    EXPECT_EQ(handle, 0x00010000u + i);
    tSDP_DEV_ID_RESULT r;
    memcpy(&r, got->data() + 4, sizeof(r));
    EXPECT_EQ(r.spec_id, 0x0103);
    EXPECT_EQ(r.rec.vendor, w.vendor);
    EXPECT_EQ(r.rec.vendor_id_source, w.source);
    EXPECT_EQ(r.rec.product, w.product);
    EXPECT_EQ(r.rec.version, w.version);
    EXPECT_EQ(r.rec.primary_record, w.primary ? 1 : 0);
    EXPECT_EQ(std::string(r.rec.client_executable_url), w.url);
    EXPECT_EQ(std::string(r.rec.service_description), w.description);
    EXPECT_EQ(std::string(r.rec.documentation_url), w.doc);

    // The record as a peer reads it: attributes in ascending id order, texts
    // with their NUL.
    Bytes entries;
    auto attr = [&](uint16_t id, const Bytes &element) {
      entries.insert(entries.end(), {0x09, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
      entries.insert(entries.end(), element.begin(), element.end());
    };
    auto u16 = [](uint16_t v) { return Bytes{0x09, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; };
    auto text = [](uint8_t type, const std::string &s) {
      Bytes e{static_cast<uint8_t>((type << 3) | SIZE_IN_NEXT_BYTE), static_cast<uint8_t>(s.size() + 1)};
      e.insert(e.end(), s.begin(), s.end());
      e.push_back(0);
      return e;
    };
    attr(0x0000, {0x0A, 0x00, 0x01, 0x00, i});
    attr(0x0001, {0x35, 0x03, 0x19, 0x12, 0x00});
    if (!w.doc.empty()) attr(0x000A, text(URL_DESC_TYPE, w.doc));
    if (!w.url.empty()) attr(0x000B, text(URL_DESC_TYPE, w.url));
    if (!w.description.empty()) attr(0x0101, text(TEXT_STR_DESC_TYPE, w.description));
    attr(0x0200, u16(0x0103));
    attr(0x0201, u16(w.vendor));
    attr(0x0202, u16(w.product));
    attr(0x0203, u16(w.version));
    attr(0x0204, {0x28, static_cast<uint8_t>(w.primary)});
    attr(0x0205, u16(w.source));
    Bytes want{0x35, static_cast<uint8_t>(entries.size())};
    want.insert(want.end(), entries.begin(), entries.end());
    EXPECT_EQ(Bytes(got->begin() + 4 + sizeof(tSDP_DEV_ID_RESULT), got->end()), want);
  }
}

}  // namespace
}  // namespace qxtest
