// ctest: LABELS=tsan
// The HCI event decoder: every decoded event code fed as bytes reaches its
// receivers in order with the stack's forms of its fields; every command
// completion reaches its owner; short and inconsistent events are dropped
// without reading past them (run under the address sanitizer) and still
// count as signs of life.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_inq_owner.h"
#include "btm_int.h"
#include "btm_sco_owner.h"
#include "btu.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "l2c_int.h"
#include "l2c_link_kit.h"
#include "log_capture.h"
#include "sec_upcall_recorder.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

const char kAddr[] = "55 44 33 22 11 00";  // 00:11:22:33:44:55 on the wire
const char kA[] = "00:11:22:33:44:55";
const BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

Bytes ev(uint8_t code, const std::string &params) { return hci_event(code, from_hex(params)); }

std::string call(const std::string &name, const std::string &args) { return name + "(" + args + ")"; }

std::string seq(uint8_t first, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return hex(b);
}

std::string fill(uint8_t v, size_t n) { return hex(Bytes(n, v)); }

struct DecodeCase {
  const char *name;
  Bytes event;
  std::vector<std::string> calls;
  bool fixed = true;  // every byte is a field: any cut is too short
  std::function<void()> before = nullptr;
  // For receivers that are built: puts the receiver's owner in the state
  // where the event shows (on the stack task), and describes what the event
  // did there; those lines follow the stand-ins' calls.
  std::function<void()> setup = nullptr;
  std::function<std::vector<std::string>(StackRig &)> effects = nullptr;
};

// ---- Owners of the link manager's built receivers ----

// What a stored-key operation's caller is told.
void stored_key_report(void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  switch (b[0]) {
    case BTM_CB_EVT_RETURN_LINK_KEYS:
      hcif_standin_record("stored keys returned(%s)", hex(b, 2 + b[1] * (BD_ADDR_LEN + LINK_KEY_LEN)).c_str());
      break;
    case BTM_CB_EVT_READ_STORED_LINK_KEYS: {
      const auto *r = static_cast<const tBTM_READ_STORED_LINK_KEY_COMPLETE *>(p);
      hcif_standin_record("stored keys read(0x%02x, max %u, read %u)", r->status, r->max_keys, r->read_keys);
      break;
    }
    case BTM_CB_EVT_WRITE_STORED_LINK_KEYS: {
      const auto *r = static_cast<const tBTM_WRITE_STORED_LINK_KEY_COMPLETE *>(p);
      hcif_standin_record("stored keys written(0x%02x, %u)", r->status, r->num_keys);
      break;
    }
    case BTM_CB_EVT_DELETE_STORED_LINK_KEYS: {
      const auto *r = static_cast<const tBTM_DELETE_STORED_LINK_KEY_COMPLETE *>(p);
      hcif_standin_record("stored keys deleted(0x%02x, %u)", r->status, r->num_keys);
      break;
    }
  }
}
// A stored-key operation of kind `Op` (its report's event) is pending.
template <uint8_t Op = BTM_CB_EVT_READ_STORED_LINK_KEYS>
void await_stored_key_report() {
  btm_cb.devcb.p_stored_link_key_cmpl_cb = stored_key_report;
  btm_cb.devcb.stored_link_key_op = Op;
}

void local_name(void *p) {
  if (p == nullptr) {
    hcif_standin_record("local name(null)");
    return;
  }
  const std::string name(static_cast<const char *>(p));
  hcif_standin_record("local name(%zu chars of 0x%02x)", name.size(), name.empty() ? 0 : name[0]);
}
void await_local_name() { btm_cb.devcb.p_rln_cmpl_cb = local_name; }

void vendor_event(uint8_t len, uint8_t *p) { hcif_standin_record("vendor event(%s)", hex(p, len).c_str()); }
void vendor_complete(tBTM_VENDOR_CMD_RESULT *r) {
  hcif_standin_record("vendor complete(0x%04x, %s)", r->opcode, hex(r->p_param_buf, r->param_len).c_str());
}

// The bring-up at the point where the event is its next answer.
void bringup_running(uint8_t host_support_steps = 0) {
  btm_cb.devcb.state = BTM_DEV_STATE_WAIT_AFTER_RESET;
  btm_cb.devcb.bringup_abandoned = 0;
  btm_cb.devcb.lmp_features_host_may_support = host_support_steps;
}

// What the bring-up did with an answer: the commands it sent next, and
// whether the device became ready.
std::vector<std::string> bringup_effects(StackRig &rig) {
  std::vector<std::string> out;
  for (uint16_t op : rig.sent_opcodes()) {
    char line[32];
    snprintf(line, sizeof(line), "sent 0x%04x", op);
    out.push_back(line);
  }
  uint8_t up = 0;
  rig.run([&] { up = BTM_IsDeviceUp(); });
  if (up) out.push_back("device ready");
  return out;
}

// ---- The ACL link records ----

constexpr BD_ADDR kBda = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Nothing of the commands the setup sent stays queued or pending.
void drop_setup_commands() {
  btu_hcif_flush_cmd_queue();
  btu_cb.hci_cmd_cb.cmd_window = 1;
}

// An ACL link of handle 0x0042 whose peer is being read.
void acl_link_being_read() {
  btm_acl_created(kBda, nullptr, nullptr, 0x0042, 1, BT_TRANSPORT_BR_EDR);
  drop_setup_commands();
}

// L2CAP starts again from nothing; no timer of its old records stays queued.
void l2cap_fresh() {
  for (tL2C_LCB &lcb : l2cb.links) {
    btu_stop_timer(&lcb.timer);
    btu_stop_timer(&lcb.info_timer);
  }
  for (tL2C_CCB &ccb : l2cb.channels) btu_stop_timer(&ccb.timer);
  l2c_init();
}

// The same link as L2CAP accepted it.
void l2cap_link_up() {
  l2cap_fresh();
  l2c_link_hci_conn_req(kBda);
  l2c_link_hci_conn_comp(0x00, 0x0042, kBda);
  drop_setup_commands();
  hcif_standin_reset();
}

// L2CAP's record of the link, as its link control leaves it once up, as
// master, with 2 of the controller's 8 buffers outstanding.
tL2C_LCB *l2cap_record_up() {
  l2cap_fresh();
  tL2C_LCB *p_lcb = l2cu_allocate_lcb(kBda, false, BT_TRANSPORT_BR_EDR);
  p_lcb->link_state = LST_CONNECTED;
  p_lcb->handle = 0x0042;
  p_lcb->link_role = 0;
  l2cb.ctrl_acl_bufs = 8;
  l2cb.ctrl_tx_window = 6;
  p_lcb->sent_unacked = 2;
  return p_lcb;
}

// What changed in L2CAP's record of the link since l2cap_record_up() or
// since L2CAP started creating it.
std::vector<std::string> l2cap_effects(StackRig &rig) {
  std::vector<std::string> out;
  rig.run([&] {
    tL2C_LCB *p = l2cu_find_lcb_by_bd_addr(kBda, BT_TRANSPORT_BR_EDR);
    if (p == nullptr) {
      out.push_back("l2cap link gone");
      return;
    }
    char line[64];
    if (p->link_state == LST_CONNECTED && p->sent_unacked == 0) {
      snprintf(line, sizeof line, "l2cap link up, handle 0x%04x, window %u", p->handle, l2cb.ctrl_tx_window);
      out.push_back(line);
    }
    if (p->link_role != 0) {
      snprintf(line, sizeof line, "l2cap link role %u", p->link_role);
      out.push_back(line);
    }
    if (p->link_state == LST_CONNECTED && p->timer.in_use && btu_remaining_time(&p->timer) == 120)
      out.push_back("l2cap link timer 120 s");
  });
  return out;
}

// What `effects` shows, then what changed in L2CAP's record.
std::function<std::vector<std::string>(StackRig &)> then_l2cap(
    std::function<std::vector<std::string>(StackRig &)> effects) {
  return [effects](StackRig &rig) {
    std::vector<std::string> out = effects(rig);
    for (const std::string &e : l2cap_effects(rig)) out.push_back(e);
    return out;
  };
}

// An open channel on L2CAP's record of the link whose user hears of QoS
// violations.
void l2cap_channel_open() {
  static const tL2CAP_APP_CBACKS kUser = {
      nullptr,
      nullptr,
      nullptr,
      [](uint16_t, tL2CAP_CHNL_CFG *) {},
      [](uint16_t, tL2CAP_CHNL_CFG *) {},
      [](uint16_t, bool) {},
      nullptr,
      [](const BD_ADDR bda) { hcif_standin_record("qos violation(%s)", hcif_standin_addr(bda).c_str()); },
      [](uint16_t, BT_HDR *p_buf) { GKI_freebuf(p_buf); },
      nullptr,
      nullptr};
  tL2C_LCB *p_lcb = l2cap_record_up();
  const uint16_t psm = L2CA_Register(0x1001, &kUser);  // outgoing only: a virtual PSM
  tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  p_ccb->p_rcb = l2cu_find_rcb_by_psm(psm);
  p_ccb->chnl_state = CST_OPEN;
}

// A packet of the link's that waits in its queue.
void l2cap_packet_held() {
  l2cap_link_up();
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kBda, BT_TRANSPORT_BR_EDR);
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(2));
  p_buf->offset = 8;
  p_buf->len = 8;
  uint8_t *p = reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset;
  const uint8_t pkt[8] = {0x42, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00};  // empty signalling packet
  memcpy(p, pkt, sizeof pkt);
  l2cb.ctrl_acl_bufs = l2cb.ctrl_tx_window = 8;
  l2c_link_adjust_allocation();
  GKI_enqueue(&p_lcb->tx_q, p_buf);
}

// The ACL packets that reached the transport.
std::vector<std::string> acl_sent(StackRig &rig) {
  std::vector<std::string> out;
  for (const Bytes &b : rig.sent_acl())
    if (hex(b) == "42 20 04 00 00 00 01 00") out.push_back("acl " + hex(b));
  return out;
}

// ---- Owners of the link policy and power-mode receivers ----

std::string bda_text(const uint8_t *a) { return hcif_standin_addr(a); }

void role_report(void *p) {
  const auto *r = static_cast<const tBTM_ROLE_SWITCH_RESULT *>(p);
  hcif_standin_record("role switch(0x%02x, %u, %s)", r->hci_status, r->new_role, bda_text(r->remote_bd_addr).c_str());
}
void key_report(void *p) {
  const auto *r = static_cast<const tBTM_CHG_KEY_RESULT *>(p);
  hcif_standin_record("key changed(0x%02x, %s)", r->hci_status, bda_text(r->remote_bd_addr).c_str());
}
void qos_report(void *p) {
  const auto *r = static_cast<const tBTM_QOS_SETUP_RESULT *>(p);
  hcif_standin_record("qos(0x%02x, 0x%04x, flags 0x%02x dir %u type %u rate %u bucket %u peak %u latency %u var %u)",
                      r->status, r->handle, r->flow.qos_flags, r->flow.flow_direction, r->flow.service_type,
                      r->flow.token_rate, r->flow.token_bucket_size, r->flow.peak_bandwidth, r->flow.latency,
                      r->flow.delay_variation);
}
void policy_report(void *p) {
  const auto *r = static_cast<const tBTM_LINK_POLICY_RESULT *>(p);
  hcif_standin_record("link policy(%u, 0x%02x, %s, 0x%04x)", r->status, r->hci_status, bda_text(r->rem_bda).c_str(),
                      r->settings);
}
void reading_report(void *p) {
  const auto *r = static_cast<const tBTM_LINK_READING *>(p);
  hcif_standin_record("reading(%u, 0x%02x, %u, %s)", r->status, r->hci_status, r->value, bda_text(r->rem_bda).c_str());
}
void lsto_report(const BD_ADDR a, uint16_t timeout) {
  hcif_standin_record("supervision timeout(%s, 0x%04x)", bda_text(a).c_str(), timeout);
}
void pm_report(const BD_ADDR a, uint8_t status, uint16_t value, uint8_t hci_status) {
  hcif_standin_record("power mode(%s, %u, %u, 0x%02x)", bda_text(a).c_str(), status, value, hci_status);
}

void acl_link_being_read();

// The link's role switch (or key change) waits for this event.
void role_switch_in_state(uint8_t rs_st) {
  acl_link_being_read();
  btm_bda_to_acl(kBda, BT_TRANSPORT_BR_EDR)->rs_st = rs_st;
  tBTM_ROLE_SWITCH_RESULT &r = btm_cb.devcb.switch_role_ref_data;
  memcpy(r.remote_bd_addr, kBda, BD_ADDR_LEN);
  r.new_role = 1;
  r.hci_status = 0x00;
  btm_cb.devcb.p_switch_role_cb = role_report;
}
void key_change_running() {
  acl_link_being_read();
  btm_bda_to_acl(kBda, BT_TRANSPORT_BR_EDR)->change_key_state = 5;
  memcpy(btm_cb.devcb.chg_link_key_ref_data.remote_bd_addr, kBda, BD_ADDR_LEN);
  btm_cb.devcb.p_chg_link_key_cb = key_report;
}
void qos_pending() {
  acl_link_being_read();
  btm_cb.devcb.p_qossu_cmpl_cb = qos_report;
}
void lsto_registered() {
  acl_link_being_read();
  BTM_RegForLstoEvt(lsto_report);
}
void pm_registered() {
  l2cap_link_up();
  uint8_t id = 0;
  BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &id, pm_report);
}
template <tBTM_REPLY_CB *tBTM_DEVCB::*slot, tBTM_REPLY_CB *cb>
void query_pending() {
  acl_link_being_read();
  btm_cb.devcb.*slot = cb;
}

// What the link's record learnt, and the commands that followed.
std::vector<std::string> acl_effects(StackRig &rig) {
  std::vector<std::string> out;
  for (uint16_t op : rig.sent_opcodes()) {
    char line[32];
    snprintf(line, sizeof(line), "sent 0x%04x", op);
    out.push_back(line);
  }
  rig.run([&] {
    const tBTM_ACL_LINK *p = btm_bda_to_acl(kBda, BT_TRANSPORT_BR_EDR);
    if (p == nullptr) {
      out.push_back("no link");
      return;
    }
    char line[64];
    if (p->link_up_issued) {
      snprintf(line, sizeof(line), "link up with %u pages", p->num_read_pages);
      out.push_back(line);
    }
    for (int page = 0; page < BTM_MAX_FEATURE_PAGES; ++page) {
      if (hex(p->peer_lmp_features[page], 8) != fill(0, 8))
        out.push_back("page " + std::to_string(page) + ": " + hex(p->peer_lmp_features[page], 8));
    }
    if (p->lmp_version != 0) {
      snprintf(line, sizeof(line), "version %u mfr 0x%04x sub 0x%04x", p->lmp_version, p->manufacturer,
               p->lmp_subversion);
      out.push_back(line);
    }
    if (p->clock_offset != 0) {
      snprintf(line, sizeof(line), "clock offset 0x%04x", p->clock_offset);
      out.push_back(line);
    }
  });
  return out;
}

// ---- The security manager ----

// A known peer (name "Phone", Simple Pairing) on the link of handle 0x0042,
// in `sec_state`, with the recording upcalls registered.
void sec_peer(uint8_t sec_state = BTM_SEC_STATE_IDLE, uint8_t sm4 = BTM_SM4_TRUE) {
  sec_recorder_register();
  static const uint8_t kClass[3] = {0x5A, 0x02, 0x0C};
  static const uint8_t kName[] = "Phone";
  const uint32_t trusted[3] = {};
  BTM_SecAddDevice(kBda, kClass, kName, nullptr, trusted, nullptr, 0, 0);
  tBTM_SEC_DEV *p = btm_find_dev(kBda);
  p->hci_handle = 0x0042;
  p->sec_state = sec_state;
  p->sm4 = sm4;
  drop_setup_commands();
}

// The same while the peer's Simple Pairing runs, in pairing state `state`.
void sec_peer_pairing(uint8_t state) {
  sec_peer();
  memcpy(btm_cb.sec_cb.pairing_bda, kBda, BD_ADDR_LEN);
  btm_cb.sec_cb.pairing_state = state;
  drop_setup_commands();
}

// Commands the security manager sent (opcode and parameters), and what
// its device record of the peer shows.
std::vector<std::string> sec_effects(StackRig &rig) {
  std::vector<std::string> out;
  for (const Bytes &c : rig.sent()) {
    char line[32];
    snprintf(line, sizeof(line), "sent 0x%04x", cmd_opcode(c));
    out.push_back(std::string(line) + (c.size() > 3 ? " " + hex(Bytes(c.begin() + 3, c.end())) : ""));
  }
  return out;
}

// ---- The SCO slots ----

// The slots with a link; nothing when the event did not reach them.
std::vector<std::string> sco_effects(StackRig &rig) {
  std::vector<std::string> out;
  rig.run([&] { out = sco_owner_links(); });
  return out;
}

std::vector<DecodeCase> decode_cases() {
  const std::string a = kAddr;
  const std::string inq = a + " 01 00 00 0c 02 5a 34 12";
  const std::string inq_rssi = a + " 01 00 0c 02 5a 34 12 c4";
  std::vector<DecodeCase> cases = {
      {"InquiryComplete", ev(0x01, "00"), {"inquiry done(0x00, 0)"}, true, nullptr, [] { inq_owner_inquiry_running(); }},
      // Address, repetition mode, class and clock offset (valid) in the
      // stack's forms; a standard result has no RSSI.
      {"InquiryResult", ev(0x02, "01 " + inq),
       {"inquiry result(" + std::string(kA) + ", rep 1, class 5a020c, clock 0x9234, rssi 127, eir none)"}, false,
       nullptr, [] { inq_owner_inquiry_running(); }},
      {"InquiryResultWithRssi", ev(0x22, "01 " + inq_rssi),
       {"inquiry result(" + std::string(kA) + ", rep 1, class 5a020c, clock 0x9234, rssi -60, eir none)"}, false,
       nullptr, [] { inq_owner_inquiry_running(); }},
      {"ExtendedInquiryResult", ev(0x2F, "01 " + inq_rssi + " " + fill(1, 240)),
       {"inquiry result(" + std::string(kA) + ", rep 1, class 5a020c, clock 0x9234, rssi -60, eir sum 0xf0)"}, true,
       nullptr, [] { inq_owner_inquiry_running(); }},
      // The new device's name is asked for.
      // L2CAP's link comes up on it.
      {"AclConnectionComplete", ev(0x03, "00 42 20 " + a + " 01 00"),
       {"l2cap link up, handle 0x0042, window 0", "handle 0x0042 reading the name"}, true,
       nullptr,
       [] {
         sec_recorder_register();
         l2cap_fresh();
         l2c_create_link(kBda);
         drop_setup_commands();
       },
       [](StackRig &rig) {
         std::vector<std::string> out = l2cap_effects(rig);
         rig.run([&] {
           const tBTM_SEC_DEV *p = btm_find_dev(kBda);
           if (p == nullptr || p->hci_handle == 0xFFFF) return;  // no link on the record
           char line[64];
           snprintf(line, sizeof line, "handle 0x%04x%s", p->hci_handle,
                    p->sec_state == BTM_SEC_STATE_GETTING_NAME ? " reading the name" : "");
           out.push_back(line);
         });
         return out;
       }},
      // The slot listening for the peer is connected, with the address alone.
      {"ScoConnectionComplete", ev(0x03, "00 01 01 " + a + " 00 00"),
       {"sco connected(0)", "sco 0: handle 0x0101 " + std::string(kA) + " type 0 int 0 win 0 rx 0 tx 0 air 0"}, true,
       nullptr, [] { sco_owner_fresh(); sco_owner_listen(kPeer); }, sco_effects},
      // L2CAP accepts, staying slave.
      {"AclConnectionRequest", ev(0x04, a + " 0c 02 5a 01"), {"sent 0x0409 " + a + " 01"}, true, nullptr,
       [] { sec_recorder_register(); }, sec_effects},
      // Shown to the owner of the slot listening for the peer.
      {"ScoConnectionRequest", ev(0x04, a + " 0c 02 5a 02"),
       {"esco request(0, " + std::string(kA) + ", class 5a020c, type 2)"}, true, nullptr,
       [] { sco_owner_fresh(); sco_owner_listen(kPeer, true); }},
      // L2CAP drops its link, and with it the link manager's record.
      {"AclDisconnected", ev(0x05, "00 42 20 13"),
       {"l2cap link gone", "no link"}, true, nullptr,
       l2cap_link_up, [](StackRig &rig) {
         std::vector<std::string> out;
         rig.run([&] {
           if (l2cu_find_lcb_by_bd_addr(kBda, BT_TRANSPORT_BR_EDR) == nullptr) out.push_back("l2cap link gone");
         });
         for (const std::string &e : acl_effects(rig)) out.push_back(e);
         return out;
       }},
      {"ScoDisconnected", ev(0x05, "00 01 01 13"),
       {"sco disconnected(0)"}, true,
       nullptr, [] { sco_owner_fresh(); sco_owner_connected_slot(kPeer, 0x0101); }},
      // The security state of the peer's link ends: its waiting check fails.
      {"AclDisconnectedEndsTheCheck", ev(0x05, "00 42 00 13"),
       {"check_done(" + std::string(kA) + ", 1, 10)"},
       true, nullptr,
       [] {
         sec_peer(BTM_SEC_STATE_AUTHENTICATING);
         btm_find_dev(kBda)->p_callback = sec_rec_done;
       }},
      // A known peer no longer takes our key.
      {"AuthenticationComplete", ev(0x06, "05 42 00"), {"auth_complete(" + std::string(kA) + ", 0x05)"}, true,
       nullptr, [] { sec_peer(BTM_SEC_STATE_AUTHENTICATING); }},
      {"RemoteName", ev(0x07, "00 " + a + " 50 68 6f 6e 65 00"),
       // Without a device record the listeners get the address alone.
       {"remote name(0, " + std::string(kA) + ", 6, \"Phone\")", "name(" + std::string(kA) + ", \"\")"},
       false, nullptr, [] {
         inq_owner_name_pending(kPeer);
         sec_recorder_register();
       }},
      {"RemoteNameFillingItsField", ev(0x07, "00 " + a + " " + fill('A', 248)),
       {"remote name(0, " + std::string(kA) + ", 248, \"" + std::string(248, 'A') + "\")",
        "name(" + std::string(kA) + ", \"" + std::string(248, 'A') + "\")"},
       false, nullptr, [] {
         inq_owner_name_pending(kPeer);
         sec_peer();
       }},
      {"EncryptionChange", ev(0x08, "00 42 00 01"),
       {"role switch(0x00, 1, " + std::string(kA) + ")"}, true, nullptr,
       [] { role_switch_in_state(4); }},
      // The same event also ends a waiting security check.
      {"EncryptionChangeEndsTheCheck", ev(0x08, "00 42 00 01"),
       {"check_done(" + std::string(kA) + ", 1, 0)"}, true, nullptr, [] {
         sec_peer(BTM_SEC_STATE_ENCRYPTING);
         btm_find_dev(kBda)->p_callback = sec_rec_done;
       }},
      {"ChangeLinkKeyComplete", ev(0x09, "00 42 00"), {"key changed(0x00, " + std::string(kA) + ")"}, true, nullptr,
       key_change_running},
      {"MasterLinkKeyComplete", ev(0x0A, "00 42 00 01"), {"master_key(" + std::string(kA) + ", 0x00, 1)"}, true,
       nullptr, [] { sec_peer(); }},
      // Page 0 without extended features: the link is reported up.
      {"RemoteFeatures", ev(0x0B, "00 42 00 " + seq(1, 8)),
       {"sent 0x040f", "link up with 1 pages", "page 0: " + seq(1, 8)}, true, nullptr, acl_link_being_read,
       acl_effects},
      {"RemoteVersion", ev(0x0C, "00 42 00 06 0f 00 06 41"), {"version 6 mfr 0x000f sub 0x4106"}, true, nullptr,
       acl_link_being_read, acl_effects},
      {"QosSetupComplete", ev(0x0D, "00 42 00 00 01 40 1f 00 00 80 3e 00 00 10 27 00 00 ff ff ff ff"),
       {"qos(0x00, 0x0042, flags 0x00 dir 0 type 1 rate 8000 bucket 0 peak 16000 latency 10000 var 4294967295)"}, true,
       nullptr, qos_pending},
      // L2CAP's link takes the new role.
      {"RoleChange", ev(0x12, "00 " + a + " 01"),
       {"role switch(0x00, 1, " + std::string(kA) + ")", "l2cap link role 1"},
       true, nullptr,
       [] {
         role_switch_in_state(5);
         l2cap_record_up();
       },
       l2cap_effects},
      // Both outstanding packets of the link are given back.
      {"CompletedPackets", ev(0x13, "01 42 00 02 00"), {"l2cap link up, handle 0x0042, window 8"}, false, nullptr,
       [] { l2cap_record_up(); }, l2cap_effects},
      // The power manager lets L2CAP send what the link held back.
      {"ModeChange", ev(0x14, "00 42 00 02 20 03"),
       {"power mode(" + std::string(kA) + ", 2, 800, 0x00)", "acl 42 20 04 00 00 00 01 00"},
       true, nullptr,
       [] {
         pm_registered();
         l2cap_packet_held();
       },
       acl_sent},
      // The caller gets the address and key most significant byte first.
      {"ReturnLinkKeys", ev(0x15, "01 " + a + " " + seq(0, 16)),
       {"stored keys returned(01 01 00 11 22 33 44 55 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00)"}, false,
       nullptr, await_stored_key_report<>},
      {"ReturnNoLinkKeys", ev(0x15, "00"), {}, false},
      {"PinCodeRequest", ev(0x16, a),
       {call("pin_request", kA), "l2cap link timer 120 s"}, true, nullptr,
       [] {
         sec_peer();
         l2cap_record_up();
       },
       l2cap_effects},
      // No key: the device manager is asked, then the controller is told.
      {"LinkKeyRequest", ev(0x17, a),
       {call("link_key_request", kA), call("key_missing", kA), "sent 0x040c " + a, "l2cap link timer 120 s"},
       true, nullptr,
       [] {
         sec_peer();
         l2cap_record_up();
       },
       then_l2cap(sec_effects)},
      {"LinkKeyNotificationKeyReversed", ev(0x18, a + " " + seq(0, 16) + " 05"),
       {"auth_complete(" + std::string(kA) + ", 0x00)",
        call("link_key_notify", std::string(kA) + ", 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00, 5")},
       true, nullptr, [] { sec_peer(); }},
      {"ClockOffset", ev(0x1C, "00 42 30 34 12"),
       {"clock offset 0x1234"}, true, nullptr, acl_link_being_read,
       acl_effects},
      {"ClockOffsetFailed", ev(0x1C, "02 42 30 34 12"), {}},
      // The users of the link's channels are told.
      {"QosViolation", ev(0x1E, "42 30"), {"qos violation(" + std::string(kA) + ")"}, true, nullptr,
       l2cap_channel_open},
      {"FlowSpecificationComplete", ev(0x21, "00 42 00 00 01 02 e0 ab 00 00 f0 03 00 00 80 38 01 00 10 27 00 00"),
       // Flow direction and token bucket size are not passed on.
       {"qos(0x00, 0x0042, flags 0x00 dir 0 type 2 rate 44000 bucket 0 peak 80000 latency 10000 var 0)"}, true, nullptr,
       qos_pending},
      // Page 1 of 2: page 2 is read next.
      {"RemoteExtFeatures", ev(0x23, "00 42 00 01 02 " + seq(1, 8)), {"sent 0x041c", "page 1: " + seq(1, 8)}, true,
       nullptr, acl_link_being_read, acl_effects},
      // A failed read: the link goes up with what it has.
      {"RemoteExtFeaturesFailed", ev(0x23, "02 42 00 01 02 " + seq(1, 8)), {"sent 0x040f", "link up with 1 pages"},
       true, nullptr, acl_link_being_read, acl_effects},
      {"SyncConnectionComplete", ev(0x2C, "00 01 01 " + a + " 02 0c 06 3c 00 3c 00 02"),
       {"sco connected(0)", "sco 0: handle 0x0101 " + std::string(kA) + " type 2 int 12 win 6 rx 60 tx 60 air 2"},
       true, nullptr, [] { sco_owner_fresh(); sco_owner_listen(kPeer); }, sco_effects},
      {"SyncConnectionChanged", ev(0x2D, "00 01 01 0c 06 3c 00 3c 00"),
       {"esco changed(0, " + std::string(kA) + ", status 0x00, int 12 win 6 rx 60 tx 60)"}, true, nullptr,
       [] { sco_owner_fresh(); sco_owner_connected_slot(kPeer, 0x0101, true); }},
      {"IoCapabilityRequest", ev(0x31, a),
       {"sp_event(io_req " + std::string(kA) + ", io 0, auth 1, orig 1)", "sent 0x042b " + a + " 00 00 01",
        "l2cap link timer 120 s"},
       true, nullptr,
       [] {
         sec_peer();
         l2cap_record_up();
       },
       then_l2cap(sec_effects)},
      {"IoCapabilityResponse", ev(0x32, a + " 03 00 04"),
       {"sp_event(io_rsp " + std::string(kA) + ", io 3, oob 0, auth 4)", "l2cap link timer 120 s"}, true, nullptr,
       [] {
         sec_peer();
         l2cap_record_up();
       },
       l2cap_effects},
      {"UserConfirmation", ev(0x33, a + " 40 e2 01 00"),
       {"sp_event(confirm " + std::string(kA) + ", 123456, just_works 1)"}, true, nullptr,
       [] { sec_peer_pairing(BTM_PAIR_STATE_WAIT_IO_CAPS); }},
      {"UserPasskeyRequest", ev(0x34, a), {"sp_event(key_req " + std::string(kA) + ")"}, true, nullptr,
       [] { sec_peer_pairing(BTM_PAIR_STATE_WAIT_IO_CAPS); }},
      {"SimplePairingComplete", ev(0x36, "00 " + a), {"sp_event(done " + std::string(kA) + ", 0)"}, true, nullptr,
       [] { sec_peer_pairing(BTM_PAIR_STATE_WAIT_AUTH_DONE); }},
      {"SupervisionTimeoutChanged", ev(0x38, "42 00 00 7d"), {"supervision timeout(" + std::string(kA) + ", 0x7d00)"},
       true, nullptr, lsto_registered},
      {"UserPasskeyNotification", ev(0x3B, a + " 40 e2 01 00"),
       {"sp_event(key_notif " + std::string(kA) + ", 123456)"}, true, nullptr,
       [] { sec_peer_pairing(BTM_PAIR_STATE_WAIT_IO_CAPS); }},
      {"KeypressNotification", ev(0x3C, a + " 01"), {"sp_event(keypress " + std::string(kA) + ", 1)"}, true, nullptr,
       [] { sec_peer(); }},
      // The peer's host supports Simple Pairing: a following check asks for
      // authentication and encryption.
      {"RemoteHostFeatures", ev(0x3D, a + " 01 00 00 00 00 00 00 00"), {"sm4 0x11"}, true, nullptr,
       [] { sec_peer(BTM_SEC_STATE_IDLE, 0); },
       [](StackRig &rig) {
         std::vector<std::string> out;
         rig.run([&] {
           const uint8_t sm4 = btm_find_dev(kBda)->sm4;
           if (sm4 != 0) out.push_back("sm4 0x" + hex(Bytes{sm4}));
         });
         return out;
       }},
      {"VendorSpecific", ev(0xFF, "01 02 03"), {"vendor event(01 02 03)"}, false, nullptr,
       [] { btm_cb.devcb.p_vend_spec_cb[0] = vendor_event; }},
  };
  // Completions without a pending command reach their receivers all the same.
  struct Cc {
    const char *name;
    uint16_t opcode;
    std::string ret;
    std::string call;
    std::function<void()> setup = nullptr;
    std::function<std::vector<std::string>(StackRig &)> effects = nullptr;
    std::vector<std::string> more = {};  // effects after `call`
  };
  const auto sent_only = [](StackRig &rig) {
    std::vector<std::string> out;
    for (uint16_t op : rig.sent_opcodes()) {
      char line[32];
      snprintf(line, sizeof(line), "sent 0x%04x", op);
      out.push_back(line);
    }
    return out;
  };
  const auto local_address = [](StackRig &rig) {
    BD_ADDR addr = {};
    rig.run([&] { BTM_GetLocalDeviceAddr(addr); });
    std::vector<std::string> out;
    if (Bytes(addr, addr + BD_ADDR_LEN) != Bytes(BD_ADDR_LEN, 0)) out.push_back("local address " + hex(addr, BD_ADDR_LEN));
    return out;
  };
  const auto with_version = [](StackRig &rig) {
    tBTM_LOCAL_VERSION v{};
    rig.run([&] {
      const uint8_t state = btm_cb.devcb.state;
      btm_cb.devcb.state = BTM_DEV_STATE_READY;
      BTM_ReadLocalVersion(&v);
      btm_cb.devcb.state = state;
    });
    std::vector<std::string> out;
    if (v.hci_version != 0) {
      char line[96];
      snprintf(line, sizeof(line), "version %u rev 0x%04x lmp %u manufacturer 0x%04x sub 0x%04x", v.hci_version,
               v.hci_revision, v.lmp_version, v.manufacturer, v.lmp_subversion);
      out.push_back(line);
    }
    for (const std::string &e : bringup_effects(rig)) out.push_back(e);
    return out;
  };
  const auto with_page = [](uint8_t page) {
    return [page](StackRig &rig) {
      Bytes features;
      rig.run([&] {
        const uint8_t *p = BTM_ReadLocalExtendedFeatures(page);
        features.assign(p, p + 8);
      });
      std::vector<std::string> out;
      if (features != Bytes(8, 0)) out.push_back("features page " + std::to_string(page) + ": " + hex(features));
      for (const std::string &e : bringup_effects(rig)) out.push_back(e);
      return out;
    };
  };
  const auto with_commands = [](StackRig &rig) {
    unsigned sum = 0;
    rig.run([&] {
      for (uint8_t b : btm_cb.devcb.supported_cmds) sum += b;
    });
    std::vector<std::string> out;
    if (sum != 0) out.push_back("supported commands sum " + std::to_string(sum));
    for (const std::string &e : bringup_effects(rig)) out.push_back(e);
    return out;
  };
  const auto with_acl_size = [](StackRig &rig) {
    std::vector<std::string> out;
    if (BTU_AclPktSize() != BTU_DEFAULT_ACL_PKT_SIZE) out.push_back("acl packet size " + std::to_string(BTU_AclPktSize()));
    for (const std::string &e : bringup_effects(rig)) out.push_back(e);
    return out;
  };
  const auto vendor_pending = [] {
    // A vendor command with its callback waits for this completion.
    void *buf = GKI_getbuf(static_cast<uint16_t>(HCIC_VSC_BUF_SIZE(0)));
    btsnd_hcic_vendor_spec_cmd(buf, 0x004E, 0, nullptr, vendor_complete);
  };
  const Cc ccs[] = {
      {"InquiryCancel", 0x0402, "00", "inquiry done(0x00, 0)", [] { inq_owner_inquiry_running(); }},
      {"CreateConnectionCancel", 0x0408, "01 " + a, "bond_cancel_done(10)", [] { sec_peer(); }},
      {"ReadLinkPolicy", 0x080C, "00 42 00 05 00", "link policy(0, 0x00, " + std::string(kA) + ", 0x0005)",
       query_pending<&tBTM_DEVCB::p_rlinkp_cmpl_cb, policy_report>},
      // Waiting for its Reset, the bring-up goes on with Read Buffer Size.
      {"Reset", 0x0C03, "00", "sent 0x1005", [] { btm_cb.devcb.state = BTM_DEV_STATE_WAIT_RESET_CMPLT; },
       bringup_effects},
      // The filter is set: the inquiry itself goes out.
      {"SetEventFilter", 0x0C05, "00", "sent 0x0401", [] { inq_owner_inquiry_running(BTM_INQ_SET_FILT_STATE); },
       sent_only},
      {"ReadStoredKey", 0x0C0D, "00 0b 00 00 00", "stored keys read(0x00, max 11, read 0)", await_stored_key_report<>},
      {"WriteStoredKey", 0x0C11, "00 01", "stored keys written(0x00, 1)",
       await_stored_key_report<BTM_CB_EVT_WRITE_STORED_LINK_KEYS>},
      {"DeleteStoredKey", 0x0C12, "00 01 00", "stored keys deleted(0x00, 1)",
       await_stored_key_report<BTM_CB_EVT_DELETE_STORED_LINK_KEYS>},
      {"ReadLocalName", 0x0C14, "00 " + fill(1, 248), "local name(248 chars of 0x01)", await_local_name},
      {"ReadTxPower", 0x0C2D, "00 42 00 04", "reading(0, 0x00, 4, " + std::string(kA) + ")",
       query_pending<&tBTM_DEVCB::p_tx_power_cmpl_cb, reading_report>},
      // The last host-support step of the bring-up: the device is ready.
      {"WriteSimplePairingMode", 0x0C56, "00", "device ready", [] { bringup_running(BTM_HOST_MAY_SUPP_SSP); },
       bringup_effects},
      {"ReadInquiryTxPower", 0x0C58, "00 04", "inquiry tx power(0, 0x00, 4)", [] { inq_owner_tx_power_pending(); }},
      {"WriteLeHostSupported", 0x0C6D, "00", "device ready", [] { bringup_running(BTM_HOST_MAY_SUPP_LE); },
       bringup_effects},
      // HCI 4.0: the bring-up reads the supported commands next.
      {"ReadLocalVersion", 0x1001, "00 06 00 10 06 0f 00 06 41",
       "version 6 rev 0x1000 lmp 6 manufacturer 0x000f sub 0x4106", [] { bringup_running(); }, with_version,
       {"sent 0x1002"}},
      {"ReadLocalCommands", 0x1002, "00 " + fill(0xFF, 64), "supported commands sum 16320", [] { bringup_running(); },
       with_commands, {"sent 0x1003"}},
      // No extended features, no Simple Pairing: ready.
      {"ReadLocalFeatures", 0x1003, "00 " + seq(1, 8), "features page 0: " + seq(1, 8), [] { bringup_running(); },
       with_page(0), {"device ready"}},
      {"ReadLocalExtFeatures", 0x1004, "00 01 01 " + seq(1, 8), "features page 1: " + seq(1, 8),
       [] { bringup_running(); }, with_page(1), {"device ready"}},
      // ACL 1021 bytes: Host Buffer Size goes next.
      {"ReadBufferSize", 0x1005, "00 fd 03 40 08 00 0a 00", "acl packet size 1025", [] { bringup_running(); },
       with_acl_size, {"sent 0x0c33"}},
      // Most significant byte first.
      {"ReadBdAddr", 0x1009, "00 " + a, "local address 00 11 22 33 44 55", nullptr, local_address},
      {"ReadLinkQuality", 0x1403, "00 42 00 ff", "reading(0, 0x00, 255, " + std::string(kA) + ")",
       query_pending<&tBTM_DEVCB::p_lnk_qual_cmpl_cb, reading_report>},
      {"ReadRssi", 0x1405, "00 42 00 c4", "reading(0, 0x00, 196, " + std::string(kA) + ")",
       query_pending<&tBTM_DEVCB::p_rssi_cmpl_cb, reading_report>},
      {"Vendor", 0xFC4E, "00 07", "vendor complete(0xfc4e, 00 07)", vendor_pending},
  };
  for (const Cc &c : ccs) {
    std::vector<std::string> calls = {c.call};
    calls.insert(calls.end(), c.more.begin(), c.more.end());
    DecodeCase d{c.name, hci_command_complete(c.opcode, from_hex(c.ret)), calls, false, nullptr, c.setup, c.effects};
    cases.push_back(d);
  }
  cases.push_back({"CompleteWithoutReceiver", hci_command_complete(0x0C1A, from_hex("00")), {}, false});
  return cases;
}

class EventDecodeTest : public ::testing::TestWithParam<DecodeCase> {
 protected:
  LogCapture log_;  // before the tasks start: it turns the log switch on
  StackRig rig_;
};

// The stand-ins' calls, then what the built receivers did.
std::vector<std::string> observed(const DecodeCase &c, StackRig &rig) {
  std::vector<std::string> out = hcif_standin_calls();
  if (c.effects) {
    for (const std::string &e : c.effects(rig)) out.push_back(e);
  }
  return out;
}

// The owner waits for the event, and nothing it sends is left from before.
void prepare(const DecodeCase &c, StackRig &rig) {
  hcif_standin_reset();
  if (c.before) c.before();
  if (c.setup) rig.run(c.setup);
  rig.take_sent();
}

TEST_P(EventDecodeTest, ReachesItsReceiversWithConvertedFields) {
  const DecodeCase &c = GetParam();
  prepare(c, rig_);
  rig_.event(c.event);
  EXPECT_EQ(observed(c, rig_), c.calls);
}

// Each event cut short at every field, with its length byte telling the cut
// length, then with the length byte still telling the full length.
TEST_P(EventDecodeTest, CutEventsAreDroppedWithoutReadingPastThem) {
  const DecodeCase &c = GetParam();
  const size_t full = c.event.size() - 2;
  for (size_t cut = 0; cut < full; ++cut) {
    prepare(c, rig_);
    Bytes honest(c.event.begin(), c.event.begin() + 2 + cut);
    honest[1] = static_cast<uint8_t>(cut);
    rig_.event(honest);
    if (c.fixed) {
      EXPECT_TRUE(observed(c, rig_).empty()) << c.name << " cut at " << cut;
    }
    prepare(c, rig_);
    Bytes lying(c.event.begin(), c.event.begin() + 2 + cut);
    rig_.event(lying);
    const std::vector<std::string> seen = observed(c, rig_);
    EXPECT_TRUE(seen.empty()) << c.name << " claiming " << full << " with " << cut << ": "
                              << (seen.empty() ? "" : seen[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, EventDecodeTest, ::testing::ValuesIn(decode_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct MalformedCase {
  const char *name;
  Bytes event;
};

class MalformedEventTest : public ::testing::TestWithParam<MalformedCase> {
 protected:
  LogCapture log_;  // before the tasks start: it turns the log switch on
  StackRig rig_;
};

TEST_P(MalformedEventTest, IsDroppedAndStillCountsAsASignOfLife) {
  // Two command timeouts in a row...
  rig_.run([] { btsnd_hcic_read_local_ver(0); });
  rig_.advance_main_list(8);
  rig_.advance_main_list(8);
  hcif_standin_reset();
  const auto sent_before = rig_.sent().size();
  rig_.event(GetParam().event);
  EXPECT_TRUE(hcif_standin_calls().empty());
  EXPECT_TRUE(log_.contains("dropped")) << log_.dump();
  // ...a dropped Command Complete or Status gives no credit...
  rig_.run([] { btsnd_hcic_read_bd_addr(); });
  EXPECT_EQ(rig_.sent().size(), sent_before);
  // ...and the malformed event restarted the count: two more are no restart.
  rig_.advance_main_list(8);
  rig_.advance_main_list(8);
  EXPECT_TRUE(rig_.hal_events().empty());
}

std::string key_records(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + kAddr + " " + seq(0, 16);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, MalformedEventTest,
    ::testing::Values(
        MalformedCase{"CommandCompleteOfNoBytes", ev(0x0E, "")},
        MalformedCase{"CommandCompleteOfOneByte", ev(0x0E, "01")},
        MalformedCase{"CommandCompleteOfTwoBytes", ev(0x0E, "01 09")},
        MalformedCase{"CommandStatusOfThreeBytes", ev(0x0F, "00 01 09")},
        MalformedCase{"RemoteNameOfSixBytes", ev(0x07, "00 55 44 33 22 11")},
        MalformedCase{"InquiryResultClaimingFiveWithRoomForOne",
                      ev(0x02, std::string("05 ") + kAddr + " 01 00 00 0c 02 5a 34 12")},
        MalformedCase{"RssiResultClaimingTwoWithRoomForOne",
                      ev(0x22, std::string("02 ") + kAddr + " 01 00 0c 02 5a 34 12 c4")},
        MalformedCase{"ExtendedInquiryResultOfTwentyBytes", ev(0x2F, "01 " + fill(0, 19))},
        MalformedCase{"ExtendedInquiryResultWithTwoResponses", ev(0x2F, "02 " + fill(0, 254))},
        MalformedCase{"ReturnLinkKeysClaimingTwelveIn45Bytes", ev(0x15, "0c " + key_records(2))},
        MalformedCase{"LinkKeyNotificationOf22Bytes", ev(0x18, std::string(kAddr) + " " + seq(0, 16))},
        MalformedCase{"CompletedPacketsClaimingThreeHandlesInFiveBytes", ev(0x13, "03 42 00 02 00")},
        MalformedCase{"LengthByteBeyondTheBuffer", Bytes{0x03, 0x0B, 0x00, 0x42}},
        MalformedCase{"NoLengthByte", Bytes{0x05}}),
    [](const auto &info) { return std::string(info.param.name); });

class EventTest : public ::testing::Test {
 protected:
  LogCapture log_;  // before the tasks start: it turns the log switch on
  StackRig rig_;
};

TEST_F(EventTest, FailedDisconnectionKeepsTheLink) {
  // A voice link on handle 0x0042 being disconnected.
  rig_.run([] {
    sco_owner_connected_slot(kPeer, 0x0042);
    ASSERT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED);
  });
  // The emulated controller answers a Disconnect on a dead handle this way;
  // real controllers hand out handle 0 too, so a live link could be hit.
  rig_.run([] { sec_peer(BTM_SEC_STATE_DISCONNECTING); });
  rig_.event(ev(0x05, "02 00 00 16"));
  rig_.event(ev(0x05, "0c 42 00 13"));
  EXPECT_EQ(hcif_standin_calls(), std::vector<std::string>{});
  // The security manager may disconnect the link again later.
  rig_.run([] {
    const tBTM_SEC_DEV *p = btm_find_dev(kBda);
    EXPECT_EQ(p->hci_handle, 0x0042);
    EXPECT_EQ(p->sec_state, BTM_SEC_STATE_IDLE);
  });
  // The voice link is up again: it can be removed once more.
  rig_.run([] {
    EXPECT_EQ(BTM_ReadScoHandle(0), 0x0042);
    EXPECT_EQ(BTM_GetNumScoLinks(), 1);
    EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED);
  });
}

// A Disconnect the controller refuses in its Command Status, or never
// answers, leaves the link as a failed Disconnection Complete does.
struct DisconnectFailCase {
  const char *name;
  std::function<void(StackRig &)> answer;
};

class DisconnectFailTest : public EventTest, public ::testing::WithParamInterface<DisconnectFailCase> {};

TEST_P(DisconnectFailTest, LinkStaysUpAndCanBeDroppedAgain) {
  rig_.run([] {
    sec_peer();
    sco_owner_connected_slot(kPeer, 0x0042);
    btm_find_dev(kBda)->sec_state = BTM_SEC_STATE_DISCONNECTING;
    ASSERT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED);
  });
  ASSERT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0406}));
  hcif_standin_reset();
  GetParam().answer(rig_);
  EXPECT_EQ(hcif_standin_calls(), std::vector<std::string>{});
  rig_.run([] {
    EXPECT_EQ(btm_find_dev(kBda)->sec_state, BTM_SEC_STATE_IDLE);
    EXPECT_EQ(BTM_ReadScoHandle(0), 0x0042);
    EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DisconnectFailTest,
    ::testing::Values(
        DisconnectFailCase{"NoConnection", [](StackRig &r) { r.event(hci_command_status(0x0406, 0x02)); }},
        DisconnectFailCase{"CommandDisallowed", [](StackRig &r) { r.event(hci_command_status(0x0406, 0x0C)); }},
        DisconnectFailCase{"InvalidParameters", [](StackRig &r) { r.event(hci_command_status(0x0406, 0x12)); }},
        DisconnectFailCase{"FailedCompletion", [](StackRig &r) {
                             r.event(hci_command_status(0x0406, 0x00));
                             r.event(ev(0x05, "0c 42 00 13"));
                           }},
        DisconnectFailCase{"TimedOut", [](StackRig &r) { r.advance_main_list(8); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EventTest, HardwareErrorReportsTheDeviceDownToTheHalTask) {
  rig_.event(ev(0x10, "07"));
  EXPECT_EQ(StackRig::device_statuses(), (std::vector<uint8_t>{1}));
  EXPECT_EQ(rig_.hal_events(), (std::vector<uint16_t>{0x0400}));
  EXPECT_TRUE(log_.contains("Ctlr H/w error event - code:0x7")) << log_.dump();
}

TEST_F(EventTest, IgnoredEventCodesCallNothing) {
  for (uint8_t code : {0x11, 0x19, 0x1A, 0x1B, 0x1D, 0x1F, 0x20, 0x2E, 0x30, 0x35, 0x39, 0x3E, 0x57})
    rig_.event(ev(code, "00 01 02 03"));
  EXPECT_TRUE(hcif_standin_calls().empty());
}

TEST_F(EventTest, ReturnLinkKeysRecordLivesInTheEventBuffer) {
  // Two keys: the record the link manager gets starts at the length byte,
  // now the event id 1; both keys come out most significant byte first.
  rig_.run(await_stored_key_report<>);
  rig_.event(ev(0x15, "02 " + key_records(2)));
  const std::string key = "00 11 22 33 44 55 0f 0e 0d 0c 0b 0a 09 08 07 06 05 04 03 02 01 00";
  EXPECT_EQ(hcif_standin_calls(), (std::vector<std::string>{"stored keys returned(01 02 " + key + " " + key + ")"}));
}

}  // namespace
}  // namespace qxtest
