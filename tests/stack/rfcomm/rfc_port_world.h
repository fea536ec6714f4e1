// A world for direct tests of RFCOMM's data links and ports: the
// multiplexer world (L2CAP answered in its place), the security manager's
// check of each link held until the test answers it, and every management
// and event callback of the ports recorded. Include it in one test file per
// executable; that file's ctest lines wrap what rfc_world.h lists and
// btm_sec_mx_access_request and btm_sec_abort_access_req.
#pragma once

#include <utility>

#include "rfc_world.h"

namespace rfctest {

// The security checks asked for and withdrawn.
struct SecSeams {
  std::vector<std::string> calls;  // "check orig|term chan N", "abort"
  tBTM_SEC_DONE_CB *p_callback = nullptr;
  void *p_ref = nullptr;
};
inline SecSeams g_sec;

// What the ports' users were told, as (code or events, handle).
inline std::vector<std::pair<uint32_t, uint16_t>> g_mgmt;
inline std::vector<std::pair<uint32_t, uint16_t>> g_events;

inline void record_mgmt(uint32_t code, uint16_t handle) { g_mgmt.emplace_back(code, handle); }
inline void record_events(uint32_t events, uint16_t handle) { g_events.emplace_back(events, handle); }

}  // namespace rfctest

extern "C" {

tBTM_RESULT __wrap_btm_sec_mx_access_request(const BD_ADDR, uint16_t psm, bool is_originator, uint32_t mx_proto_id,
                                             uint32_t mx_chan_id, tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  rfctest::g_sec.calls.push_back(rfctest::fmt("check %s psm %u proto %u chan %u", is_originator ? "orig" : "term", psm,
                                              mx_proto_id, mx_chan_id));
  rfctest::g_sec.p_callback = p_callback;
  rfctest::g_sec.p_ref = p_ref_data;
  return 1;  // started: the answer comes later
}

void __wrap_btm_sec_abort_access_req(const BD_ADDR) { rfctest::g_sec.calls.push_back("abort"); }

}  // extern "C"

namespace rfctest {

using Codes = std::vector<std::pair<uint32_t, uint16_t>>;

class RfcPortWorld : public RfcWorld {
 public:
  // Open to the steps a table of cases hands in.
  using RfcWorld::advance;
  using RfcWorld::run;
  using RfcWorld::sent;

 protected:
  void SetUp() override {
    RfcWorld::SetUp();
    g_sec = SecSeams{};
    g_mgmt.clear();
    g_events.clear();
  }

  // This side's role on the multiplexer the test set up.
  bool ini_ = true;
  // The multiplexer the peer's frames, up() and create() are for: its peer
  // and L2CAP channel (a second phone has others).
  const uint8_t *peer_ = kPeer;
  uint16_t lcid_ = kLcid;

 public:
  // Frames this side sends, as hex.
  std::string our_cmd(uint8_t dlci, uint8_t control) const { return hex(ctrl_frame(dlci, ini_, control)); }
  std::string our_rsp(uint8_t dlci, uint8_t control) const { return hex(ctrl_frame(dlci, !ini_, control)); }
  std::string our_mx(uint8_t type, bool is_command, const Bytes &value) const {
    return hex(uih_frame(0, ini_, mx(type, is_command, value)));
  }
  // Frames the peer sends.
  void peer_cmd(uint8_t dlci, uint8_t control) { receive(ctrl_frame(dlci, !ini_, control), lcid_); }
  void peer_rsp(uint8_t dlci, uint8_t control) { receive(ctrl_frame(dlci, ini_, control), lcid_); }
  void peer_mx(uint8_t type, bool is_command, const Bytes &value) {
    receive(uih_frame(0, !ini_, mx(type, is_command, value)), lcid_);
  }

 protected:
  // A connected multiplexer with this side in `initiator`'s role.
  tRFC_MUX_CB *up(bool initiator) {
    ini_ = initiator;
    return mux_in(RFC_MX_STATE_CONNECTED, initiator, peer_, lcid_);
  }

  uint16_t create(bool is_server, uint8_t scn, uint16_t mtu = 667, uint16_t uuid = 0, int *p_result = nullptr) {
    uint16_t handle = 0;
    int result = -1;
    run([&] { result = RFCOMM_CreateConnection(uuid, scn, is_server, mtu, peer_, &handle, record_mgmt); });
    if (p_result != nullptr) {
      *p_result = result;
    } else {
      EXPECT_EQ(result, PORT_SUCCESS);
    }
    if (handle != 0 && result == PORT_SUCCESS) {
      run([&] {
        PORT_SetEventCallback(handle, record_events);
        PORT_SetEventMask(handle, 0x3FFFF);
      });
    }
    return handle;
  }

  tPORT_RECORD *port(uint16_t handle) { return &rfc_cb.port.port[handle - 1]; }

 public:
  // Answers the security check asked for last.
  void sec_done(uint8_t result) {
    ASSERT_NE(g_sec.p_callback, nullptr);
    run([&] { g_sec.p_callback(peer_, 0, g_sec.p_ref, result); });
  }
 protected:
  static std::vector<std::string> sec() {
    std::vector<std::string> out;
    out.swap(g_sec.calls);
    return out;
  }
  static Codes mgmt() {
    Codes out;
    out.swap(g_mgmt);
    return out;
  }
  static Codes events() {
    Codes out;
    out.swap(g_events);
    return out;
  }

  // A client port on a connected multiplexer, brought to an open link the
  // way the peer answers: PN (credits unless `cl` is 0; `k` of them),
  // security, SABME/UA. Our MSC is out.
  uint16_t open_client(tRFC_MUX_CB *p_mcb, uint8_t scn, uint8_t cl = 0xE0, uint8_t k = 7) {
    const bool offer = p_mcb->flow != PORT_FC_TS710;
    const uint16_t h = create(false, scn);
    const uint8_t dlci = port(h)->dlci;
    EXPECT_EQ(sent(), (S{our_mx(kPn, true, pn_value(dlci, offer ? 0xF0 : 0, 667, offer ? 7 : 0))}));
    peer_mx(kPn, false, pn_value(dlci, cl, 667, k));
    EXPECT_EQ(sec(), S{fmt("check orig psm 3 proto 3 chan %u", scn)});
    sec_done(0);
    EXPECT_EQ(sent(), S{our_cmd(dlci, kSabme)});
    peer_rsp(dlci, kUa);
    EXPECT_EQ(sent(), (S{our_mx(kMsc, true, {dlci_octet(dlci), 0x8D})}));
    EXPECT_EQ(mgmt(), (Codes{{0, h}}));
    EXPECT_EQ(port(h)->rfc_state, RFC_STATE_OPENED);
    EXPECT_EQ(p_mcb->port_inx[dlci], h);
    events();
    return h;
  }

  // A server port accepting the peer's link: PN, SABME, security, UA. A
  // new server unless `h` names one waiting.
  uint16_t open_server(uint8_t scn, uint16_t h = 0) {
    if (h == 0) h = create(true, scn);
    const uint8_t dlci = static_cast<uint8_t>(scn * 2 + (ini_ ? 1 : 0));  // the odd DLCI from the acceptor
    peer_mx(kPn, true, pn_value(dlci, 0xF0, 667, 7));
    EXPECT_EQ(sent(), (S{our_mx(kPn, false, pn_value(dlci, 0xE0, 667, 7))}));
    peer_cmd(dlci, kSabme);
    EXPECT_EQ(sec(), S{fmt("check term psm 3 proto 3 chan %u", scn)});
    sec_done(0);
    EXPECT_EQ(sent(), S{our_rsp(dlci, kUa)});
    EXPECT_EQ(mgmt(), (Codes{{0, h}}));
    events();
    return h;
  }

  using S = std::vector<std::string>;
};

}  // namespace rfctest
