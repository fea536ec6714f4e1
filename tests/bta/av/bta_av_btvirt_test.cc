// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The A/V layer's registration seen over the air, between two whole stacks
// on btvirt started as the product starts them (through the top HAL table):
// A, the head unit, enables the layer and registers two sink streams as the
// A2DP HAL does; B, the phone, reads A's records over SDP, connects AVDTP
// (pairing both ways) and discovers A's end points and their capabilities.
// A's log shows the extended inquiry response and the class of device it
// wrote. Deregistering the streams and disabling leave A's pools at their
// baseline; every log passes tshark.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "av_btvirt_pair.h"
#include "avdt_api.h"
#include "bluetooth.h"
#include "bt_adapter.h"
#include "bta_av_api.h"
#include "btif_dm.h"
#include "btsnoop_check.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "l2cap_test_user.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"
#include "top_table_calls.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---- The head unit (A): the A/V layer as the A2DP HAL drives it ----------------

void av_cback(tBTA_AV_EVT event, tBTA_AV *p_data) {
  char line[96];
  switch (event) {
    case BTA_AV_ENABLE_EVT:
      snprintf(line, sizeof line, "av enable feat 0x%04x", p_data->enable.features);
      break;
    case BTA_AV_REGISTER_EVT:
      snprintf(line, sizeof line, "av register chnl 0x%02x h 0x%02x app %d st %d", p_data->registr.chnl,
               p_data->registr.hndl, p_data->registr.app_id, p_data->registr.status);
      break;
    default:
      snprintf(line, sizeof line, "av event %d", event);
      break;
  }
  note(line);
}
void av_data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(av_pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(av_pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }

QXTEST_STACK_CALL(av_enable) {
  BTA_AvEnable(0x12, 0x824A, av_cback);
  return Bytes{1};
}
QXTEST_STACK_CALL(av_register) {
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, av_data_cback, 0x110B);
  return Bytes{1};
}
QXTEST_STACK_CALL(av_deregister) {
  BTA_AvDeregister(args.at(0));
  return Bytes{1};
}
QXTEST_STACK_CALL(av_disable) {
  BTA_AvDisable();
  return Bytes{1};
}

// ---- The phone (B): SDP reads and AVDTP as a source would -----------------------

alignas(8) uint8_t g_sdp_mem[8192];
void sdp_done(tSDP_STATUS status) { note("sdp " + std::to_string(status)); }

// addr(6) uuid(2) -> started(1): every attribute of the records of that class
QXTEST_STACK_CALL(phone_sdp) {
  auto *db = reinterpret_cast<tSDP_DISC_DB *>(g_sdp_mem);
  tSDP_UUID_VAL u{};
  u.len = 2;
  u.uu.uuid16 = static_cast<uint16_t>(args.at(6) | (args.at(7) << 8));
  if (!SDP_InitDiscoveryDb(db, sizeof(g_sdp_mem), 1, &u, 0, nullptr)) return Bytes{0};
  return Bytes{SDP_ServiceSearchAttributeRequest(args.data(), db, sdp_done)};
}

// The value of a text attribute, "-" without it.
std::string text_attr(const tSDP_DB_REC *p_rec, uint16_t id) {
  const tSDP_DB_ATTR *p = SDP_FindAttributeInRec(p_rec, id);
  if (p == nullptr || SDP_DISC_ATTR_TYPE(p->attr_len_type) != TEXT_STR_DESC_TYPE) return "-";
  std::string s(reinterpret_cast<const char *>(p->attr_value.array), SDP_DISC_ATTR_LEN(p->attr_len_type));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The 16-bit UUIDs of a sequence attribute.
std::string uuids_attr(const tSDP_DB_REC *p_rec, uint16_t id) {
  const tSDP_DB_ATTR *p = SDP_FindAttributeInRec(p_rec, id);
  if (p == nullptr) return "-";
  std::string out;
  char b[8];
  for (const tSDP_DB_ATTR *q = p->attr_value.p_sub_attr; q != nullptr; q = q->p_next_attr) {
    if (SDP_DISC_ATTR_TYPE(q->attr_len_type) != UUID_DESC_TYPE || SDP_DISC_ATTR_LEN(q->attr_len_type) != 2) continue;
    snprintf(b, sizeof b, "%s%04x", out.empty() ? "" : ",", q->attr_value.u16);
    out += b;
  }
  return out;
}

// uuid(2) -> one line per record found: "classes=<uuids> name=<text> features=<n>"
QXTEST_STACK_CALL(phone_sdp_records) {
  const auto *db = reinterpret_cast<const tSDP_DISC_DB *>(g_sdp_mem);
  const uint16_t uuid = static_cast<uint16_t>(args.at(0) | (args.at(1) << 8));
  std::string out;
  for (const tSDP_DB_REC *p = SDP_FindServiceInDb(db, uuid, nullptr); p != nullptr;
       p = SDP_FindServiceInDb(db, uuid, p)) {
    const tSDP_DB_ATTR *f = SDP_FindAttributeInRec(p, 0x0311);
    out += "classes=" + uuids_attr(p, 0x0001) + " name=" + text_attr(p, 0x0100) +
           " features=" + (f != nullptr ? std::to_string(f->attr_value.u16) : std::string("-")) + "\n";
  }
  return text(out);
}

// -> status(1): an inquiry through the phone's own top table.
QXTEST_PRODUCT_CALL(phone_inquire) {
  return Bytes{static_cast<uint8_t>(bluetooth__get_bluetooth_interface()->start_discovery())};
}

tAVDT_SEP_INFO g_seps[8];
tAVDT_CFG g_caps;

void phone_avdt_cback(uint8_t, const uint8_t *, uint8_t event, tAVDT_CTRL *p_data) {
  if (event == AVDT_DISCOVER_CFM_EVT) {
    std::string line = "disc err " + std::to_string(p_data->hdr.err_code);
    for (uint8_t i = 0; i < p_data->discover_cfm.num_seps; ++i) {
      const tAVDT_SEP_INFO &s = p_data->discover_cfm.p_sep_info[i];
      line += " " + std::to_string(s.seid) + ":" + std::to_string(s.tsep) + ":" + std::to_string(s.media_type) +
              (s.in_use ? ":used" : "");
    }
    note(line);
  } else if (event == AVDT_GETCAP_CFM_EVT) {
    const tAVDT_CFG &c = *p_data->getcap_cfm.p_cfg;
    char line[128];
    snprintf(line, sizeof line, "cap err %d psc 0x%04x codec %s", p_data->hdr.err_code, c.psc_mask,
             hex_of(c.codec_info, c.codec_info[0] + 1u).c_str());
    note(line);
  } else if (event == AVDT_CONNECT_IND_EVT) {
    note("avdt connected");
  } else if (event == AVDT_DISCONNECT_IND_EVT) {
    note("avdt disconnected");
  }
}

QXTEST_STACK_CALL(phone_avdt_up) {
  const tAVDT_REG reg{672, 15, 4, 10, 0};
  AVDT_Register(&reg, phone_avdt_cback);
  return Bytes{1};
}
QXTEST_STACK_CALL(phone_avdt_connect) {
  return Bytes{static_cast<uint8_t>(AVDT_ConnectReq(args.data(), 0, phone_avdt_cback))};
}
QXTEST_STACK_CALL(phone_avdt_discover) {
  return Bytes{static_cast<uint8_t>(AVDT_DiscoverReq(args.data(), g_seps, 8, phone_avdt_cback))};
}
// addr(6) seid(1) -> result(1)
QXTEST_STACK_CALL(phone_avdt_getcap) {
  return Bytes{static_cast<uint8_t>(AVDT_GetAllCapReq(args.data(), args.at(6), &g_caps, phone_avdt_cback))};
}
QXTEST_STACK_CALL(phone_avdt_disconnect) {
  return Bytes{static_cast<uint8_t>(AVDT_DisconnectReq(args.data(), phone_avdt_cback))};
}
QXTEST_STACK_CALL(phone_avdt_down) {
  AVDT_Deregister();
  return Bytes{1};
}

// ---- The test's side -------------------------------------------------------------

StackHost::Options av_options() {
  StackHost::Options o = av_btvirt_options();
  o.through_top_table = true;
  return o;
}

class AvRegistrationOverBtvirt : public AvBtvirtPair {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error, av_options())) << error;
    ta_ = std::make_unique<TopTable>(a());
    tb_ = std::make_unique<TopTable>(b());
    ASSERT_EQ(a().call("av_pools_mark"), Bytes{1});
  }
  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }

  // B's SDP read of A's records of `uuid`: one line per record.
  std::string records_of(uint16_t uuid) {
    const int before = sdp_reads_++;
    Bytes args = addr_bytes(a().address());
    args.push_back(static_cast<uint8_t>(uuid));
    args.push_back(static_cast<uint8_t>(uuid >> 8));
    if (b().call("phone_sdp", args) != Bytes{1}) return "<not started>";
    if (!noted_prefix(b(), "sdp ", before + 1)) return "<no end>\n" + notes(b());
    const std::optional<Bytes> r = b().call("phone_sdp_records", Bytes{args[6], args[7]});
    return r ? std::string(r->begin(), r->end()) : "<no answer>";
  }
  // Both stacks confirm the Simple Pairing.
  void pair_both() {
    for (auto [top, peer] : {std::tuple{ta_.get(), &b()}, std::tuple{tb_.get(), &a()}}) {
      const std::optional<HalEvent> ask = top->wait_event("ssp_request_cb", peer->address());
      ASSERT_TRUE(ask.has_value()) << "no pairing request";
      ASSERT_EQ(top->ssp_reply(peer->address(), ask->values[1], true, static_cast<uint32_t>(ask->values[2])), 0);
    }
  }
  std::vector<std::vector<std::string>> a_frames(const std::string &filter, const std::vector<std::string> &fields) {
    return tshark_fields(a().btsnoop_path(), filter, fields);
  }

  std::unique_ptr<TopTable> ta_, tb_;
  int sdp_reads_ = 0;
};

TEST_F(AvRegistrationOverBtvirt, TwoSinkStreamsAreSeenByThePhoneAndGoWithTheirDeregistration) {
  ASSERT_EQ(a().call("av_enable"), Bytes{1});
  ASSERT_TRUE(noted(a(), "av enable feat 0x824a")) << notes(a());
  ASSERT_EQ(a().call("av_register"), Bytes{1});
  ASSERT_EQ(a().call("av_register"), Bytes{1});
  ASSERT_TRUE(noted(a(), "av register chnl 0x40 h 0x42 app 0 st 0")) << notes(a());
  EXPECT_EQ(notes(a()), "av enable feat 0x824a\n"
                        "av register chnl 0x40 h 0x41 app 0 st 0\n"
                        "av register chnl 0x40 h 0x42 app 0 st 0\n");

  // The records: one sink, one controller (both controller classes), no target.
  EXPECT_EQ(records_of(0x110B), "classes=110b name=Advanced Audio Sink features=1\n");
  EXPECT_EQ(records_of(0x110E), "classes=110e,110f name=- features=67\n");
  EXPECT_EQ(records_of(0x110C), "");

  // The phone's inquiry finds both UUIDs in A's extended inquiry response.
  const std::vector<uint8_t> discoverable{BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE, 0, 0, 0};
  ASSERT_EQ(ta_->set_adapter_property(BT_PROPERTY_ADAPTER_SCAN_MODE, discoverable), 0);
  ASSERT_EQ(b().call("phone_inquire"), Bytes{0});
  std::vector<std::vector<std::string>> found;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
    found = tshark_fields(b().btsnoop_path(), "bthci_evt.code == 0x2f", {"btcommon.eir_ad.entry.uuid_16"});
    if (!found.empty()) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(found.empty()) << "no extended inquiry result";
  EXPECT_NE(found.back()[0].find("0x110b"), std::string::npos) << found.back()[0];
  EXPECT_NE(found.back()[0].find("0x110e"), std::string::npos) << found.back()[0];
  bool stopped = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; !stopped && std::chrono::steady_clock::now() < until;) {
    for (const HalEvent &e : tb_->events())
      stopped |= e.slot == "discovery_state_changed_cb" && e.values == std::vector<int>{BT_DISCOVERY_STOPPED};
    if (!stopped) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(stopped) << "the inquiry did not end";

  // The end points, as the phone discovers them: sinks with media transport
  // only, the first block's SBC and AAC sinks first.
  ASSERT_EQ(b().call("phone_avdt_up"), Bytes{1});
  ASSERT_EQ(b().call("phone_avdt_connect", addr_bytes(a().address())), Bytes{AVDT_SUCCESS});
  ASSERT_NO_FATAL_FAILURE(pair_both());
  ASSERT_TRUE(noted(b(), "avdt connected")) << notes(b());
  ASSERT_EQ(b().call("phone_avdt_discover", addr_bytes(a().address())), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted_prefix(b(), "disc ")) << notes(b());
  // The phone's link is AVDTP's first, which shows the end points 1 and 2.
  EXPECT_TRUE(noted(b(), "disc err 0 1:1:0 2:1:0", 1, 1s)) << notes(b());
  const std::vector<std::string> caps = {
      "cap err 0 psc 0x0002 codec 0600003fff0235",
      "cap err 0 psc 0x0002 codec 08000280018c84e200",
  };
  for (uint8_t seid = 1; seid <= 2; ++seid) {
    Bytes args = addr_bytes(a().address());
    args.push_back(seid);
    ASSERT_EQ(b().call("phone_avdt_getcap", args), Bytes{AVDT_SUCCESS});
    ASSERT_TRUE(noted_prefix(b(), "cap ", seid)) << notes(b());
  }
  const std::string phone = notes(b());
  for (const std::string &c : caps) EXPECT_NE(phone.find(c + "\n"), std::string::npos) << c << "\n" << phone;
  ASSERT_EQ(b().call("phone_avdt_disconnect", addr_bytes(a().address())), Bytes{AVDT_SUCCESS});

  // A wrote both UUIDs into its extended inquiry response and the rendering
  // service into its class of device.
  const auto eirs = a_frames("bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"});
  ASSERT_FALSE(eirs.empty());
  EXPECT_NE(eirs.back()[0].find("0x110b"), std::string::npos) << eirs.back()[0];
  EXPECT_NE(eirs.back()[0].find("0x110e"), std::string::npos) << eirs.back()[0];
  const auto cods = a_frames("bthci_cmd.opcode == 0x0c24", {"btcommon.cod.class_of_device"});
  ASSERT_FALSE(cods.empty());
  EXPECT_NE(std::stoul(cods.back()[0], nullptr, 16) & 0x040000, 0u) << cods.back()[0];

  // A third registration finds no stream block.
  ASSERT_EQ(a().call("av_register"), Bytes{1});
  ASSERT_TRUE(noted(a(), "av register chnl 0x40 h 0x00 app 0 st 4")) << notes(a());
  EXPECT_EQ(records_of(0x110B), "classes=110b name=Advanced Audio Sink features=1\n");

  // The first stream goes: the records stay. The second: they go, and AVDTP
  // and AVCTP refuse the phone.
  ASSERT_EQ(a().call("av_deregister", Bytes{0x41}), Bytes{1});
  EXPECT_EQ(records_of(0x110B), "classes=110b name=Advanced Audio Sink features=1\n");
  ASSERT_EQ(a().call("av_deregister", Bytes{0x42}), Bytes{1});
  EXPECT_EQ(records_of(0x110B), "");
  EXPECT_EQ(records_of(0x110E), "");
  const auto eirs_after = a_frames("bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"});
  ASSERT_FALSE(eirs_after.empty());
  EXPECT_EQ(eirs_after.back()[0].find("0x110b"), std::string::npos) << eirs_after.back()[0];
  EXPECT_EQ(eirs_after.back()[0].find("0x110e"), std::string::npos) << eirs_after.back()[0];
  // The phone's connects go through the test L2CAP user, AVDTP gone from it.
  ASSERT_EQ(b().call("phone_avdt_down"), Bytes{1});
  for (uint16_t psm : {uint16_t{0x19}, uint16_t{0x17}}) {
    SCOPED_TRACE(psm);
    const Bytes add{static_cast<uint8_t>(psm), static_cast<uint8_t>(psm >> 8), 0, 0, 0x40, 0, 0, 0xA0, 0x02};
    ASSERT_EQ(b().call("l2u_add", add), (Bytes{add[0], add[1]}));
    Bytes args{static_cast<uint8_t>(psm), static_cast<uint8_t>(psm >> 8)};
    const Bytes addr = addr_bytes(a().address());
    args.insert(args.end(), addr.begin(), addr.end());
    const std::optional<Bytes> lcid = b().call("l2u_connect", args);
    ASSERT_TRUE(lcid.has_value() && lcid->size() == 2 && (*lcid != Bytes{0, 0})) << "no channel asked for";
    char want[64];
    snprintf(want, sizeof want, "connect_cfm lcid 0x%04x result 0x0002", (*lcid)[0] | ((*lcid)[1] << 8));
    bool refused = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !refused && std::chrono::steady_clock::now() < until;) {
      const std::optional<Bytes> ev = b().call("l2u_events");
      refused = ev && std::string(ev->begin(), ev->end()).find(want) != std::string::npos;
      if (!refused) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(refused) << want;
  }

  ASSERT_EQ(a().call("av_disable"), Bytes{1});
  b().call("l2u_reset");
  for (auto [x, y] : {std::tuple{ta_.get(), &b()}, std::tuple{tb_.get(), &a()}}) x->remove_bond(y->address());
  a().call("l2u_drop_idle", addr_bytes(b().address()));
  b().call("l2u_drop_idle", addr_bytes(a().address()));
  EXPECT_TRUE(a().wait_for("av_pools_back", {}, Bytes{1}, 30s)) << "a pool of A is not back at its baseline";
}

}  // namespace
}  // namespace qxtest
