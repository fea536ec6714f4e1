/*
 * Acts as an L2CAP application inside the stack and lets a test drive it through named calls that
 * carry their arguments and results as bytes. A PSM is added first; channels then open through
 * connect() or an incoming indication, get configured, and exchange SDUs whose content the
 * receiver can compute and check. The stack's callbacks are static functions that reach the single
 * instance, where they log events, update the per-channel state and resume writing when congestion
 * ends. Nothing here takes a lock, so the calls and the callbacks must not run at the same time.
 */
#include "l2cap_test_user.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "btm_api.h"
#include "gki.h"
#include "l2c_link_api.h"
#include "l2cap_frames.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

// Reads past the end give 0 instead of failing, so a call handler sees missing trailing arguments
// as zeros. The bytes 34 12 read as 0x1234.
uint16_t le16(const Bytes &b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
uint32_t le32(const Bytes &b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16) : 0;
}
using l2cap::put_le16;
using l2cap::put_le32;

}  // namespace

L2capTestUser &L2capTestUser::instance() {
  static L2capTestUser user;
  return user;
}

// Sender and receiver compute the same byte from sequence number and position, so no payload has
// to be kept for comparison. The index * 7 term repeats after 256 bytes; adding index >> 8 makes
// the next block differ, so data shifted by 256 bytes is noticed. For seq 2 and index 256 the sum
// is 262 + 1792 + 1 = 2055, which gives 7.
uint8_t L2capTestUser::pattern(uint32_t seq, size_t index) {
  return static_cast<uint8_t>((seq * 131u + index * 7u + (index >> 8)) & 0xFF);
}

uint16_t L2capTestUser::sdu_size(uint32_t seq, uint16_t max_sdu) {
  // Four bytes is the minimum because each SDU starts with its sequence number.
  if (max_sdu <= 4) return 4;
  // Every size from 4 to max_sdu comes up, small and large ones mixed.
  return static_cast<uint16_t>(4 + (seq * 7919u) % (max_sdu - 3u));
}

// Formats into a fixed buffer, so a line longer than 199 characters is cut.
void L2capTestUser::record(const char *fmt, ...) {
  char line[200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  events_.emplace_back(line);
}

// Goes from channel to PSM entry and returns null when either is unknown; the callers then fall
// back to defaults.
const L2capTestUser::Psm *L2capTestUser::psm_of(uint16_t lcid) const {
  auto c = channels_.find(lcid);
  if (c == channels_.end()) return nullptr;
  auto p = psms_.find(c->second.psm);
  return p == psms_.end() ? nullptr : &p->second;
}

uint16_t L2capTestUser::add(const Psm &psm) {
  // Security is set for both the outgoing and the incoming direction before the PSM is registered,
  // so no connection can arrive on it without a level.
  for (bool originator : {true, false})
    if (!BTM_SetSecurityLevel(originator, "qxtest", psm.service_id, psm.sec_level, psm.psm, BTM_SEC_PROTO_L2CAP, 0))
      return 0;
  const uint16_t registered = L2CA_Register(psm.psm, callbacks());
  if (registered == 0) return 0;
  Psm kept = psm;
  // Stored under the number L2CA_Register returned, which is also what the caller gets and must
  // pass to connect().
  kept.psm = registered;
  psms_[registered] = kept;
  return registered;
}

namespace {

tL2CAP_ERTM_SETUP setup_of(const L2capTestUser::Psm &p) {
  return tL2CAP_ERTM_SETUP{p.mode, p.allowed_modes, L2CAP_DEFAULT_ERM_POOL_ID, L2CAP_DEFAULT_ERM_POOL_ID,
                           L2CAP_DEFAULT_ERM_POOL_ID, L2CAP_DEFAULT_ERM_POOL_ID};
}

}  // namespace

uint16_t L2capTestUser::connect(uint16_t psm, const BD_ADDR peer) {
  auto p = psms_.find(psm);
  const tL2CAP_ERTM_SETUP setup = p != psms_.end() ? setup_of(p->second) : tL2CAP_ERTM_SETUP{};
  // A PSM that was not added, or has no ERTM setup, takes the plain request. An lcid of 0 means
  // the request failed: no channel entry is made, but the attempt is still logged.
  const uint16_t lcid = p != psms_.end() && p->second.ertm_setup() ? L2CA_ErtmConnectReq(psm, peer, &setup)
                                                                   : L2CA_ConnectReq(psm, peer);
  if (lcid != 0) {
    Channel &c = channels_[lcid];
    c.psm = psm;
    memcpy(c.peer, peer, BD_ADDR_LEN);
  }
  record("connect_req psm 0x%04x lcid 0x%04x", psm, lcid);
  return lcid;
}

// Needs the peer address and identifier that on_connect_ind() stored. It runs from that callback,
// or later from the test when the PSM's answer is kPending. Configuration starts only after an
// accepted response.
bool L2capTestUser::answer(uint16_t lcid, uint16_t result) {
  auto it = channels_.find(lcid);
  if (it == channels_.end()) return false;
  const Psm *p = psm_of(lcid);
  const tL2CAP_ERTM_SETUP setup = p != nullptr ? setup_of(*p) : tL2CAP_ERTM_SETUP{};
  const bool ok = p != nullptr && p->ertm_setup()
                      ? L2CA_ErtmConnectRsp(it->second.peer, it->second.id, lcid, result, 0, &setup)
                      : L2CA_ConnectRsp(it->second.peer, it->second.id, lcid, result, 0);
  if (ok && result == L2CAP_CONN_OK) configure(lcid);
  return ok;
}

bool L2capTestUser::disconnect(uint16_t lcid) { return L2CA_DisconnectReq(lcid); }

// Our Configuration Request: the PSM's MTU, and its flush timeout, QoS and
// mode when it has them.
void L2capTestUser::configure(uint16_t lcid) {
  const Psm *p = psm_of(lcid);
  tL2CAP_CHNL_CFG cfg{};
  cfg.mtu_present = true;
  cfg.mtu = p != nullptr ? p->mtu : L2CAP_MTU_SIZE;
  if (p != nullptr) {
    // A flush timeout of 0 stands for none, so the option is then marked as absent.
    cfg.flush_tout_present = p->flush_tout != 0;
    cfg.flush_tout = p->flush_tout;
    cfg.qos_present = p->qos;
    if (p->qos) cfg.qos = kQos;
    cfg.fcr_present = p->ertm_setup();
    cfg.fcr = tL2CAP_FCR_PARAMS{p->mode, p->tx_win, p->max_transmit, 0, 0, p->mps};
  }
  if (!L2CA_ConfigReq(lcid, &cfg)) record("config_req lcid 0x%04x refused", lcid);
}

bool L2capTestUser::write(uint16_t lcid, uint32_t total, uint16_t max_sdu) {
  auto it = channels_.find(lcid);
  if (it == channels_.end() || max_sdu < 4) return false;
  // Totals add up over calls, while the newest max_sdu applies to whatever is still unsent. The
  // result is true even if the channel is congested and nothing goes out yet; on_congestion()
  // resumes the pump later.
  it->second.stats.tx_left += total;
  it->second.max_sdu = max_sdu;
  pump(lcid);
  return true;
}

// Writes SDUs until the channel congests or nothing is left. A congestion
// callback inside a write does not start a second pump.
void L2capTestUser::pump(uint16_t lcid) {
  if (pumping_) return;
  pumping_ = true;
  for (;;) {
    auto it = channels_.find(lcid);
    if (it == channels_.end()) break;
    Channel &c = it->second;
    if (c.congested || c.stats.tx_left == 0) break;
    uint16_t size = sdu_size(c.tx_next, c.max_sdu);
    // The last SDU shrinks to what is left, but not below the 4 bytes of its sequence number: with
    // 2 bytes left, 4 are sent.
    if (size > c.stats.tx_left) size = static_cast<uint16_t>(c.stats.tx_left < 4 ? 4 : c.stats.tx_left);
    BT_HDR *p = make_sdu(c.tx_next, size);
    if (p == nullptr) {
      ++c.stats.write_failures;
      break;
    }
    const uint8_t rc = L2CA_DataWrite(lcid, p);
    // Callbacks can run inside the write and change channels_, so the entry is looked up again and
    // the earlier reference is not used past this point.
    auto again = channels_.find(lcid);
    if (again == channels_.end()) break;
    Channel &after = again->second;
    // tx_next and tx_left stay as they are on a failure, so a later pump builds the same sequence
    // number again and the receiver sees no gap.
    if (rc == L2CAP_DW_FAILED) {
      ++after.stats.write_failures;
      break;
    }
    ++after.tx_next;
    ++after.stats.tx_sdus;
    after.stats.tx_bytes += size;
    // Capped, because the 4-byte minimum can exceed the remainder: 2 left minus 4 sent must end at
    // 0, not wrap around.
    after.stats.tx_left -= std::min<uint32_t>(size, after.stats.tx_left);
    if (rc == L2CAP_DW_CONGESTED) after.congested = true;
  }
  pumping_ = false;
}

// seq(4) then pattern(seq, i), behind the room L2CAP needs in front.
BT_HDR *L2capTestUser::make_sdu(uint32_t seq, uint16_t size) {
  if (size < 4) size = 4;
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + size)));
  if (p == nullptr) return nullptr;
  p->offset = L2CAP_MIN_OFFSET;
  p->len = size;
  p->event = 0;
  p->layer_specific = 0;
  uint8_t *d = reinterpret_cast<uint8_t *>(p + 1) + p->offset;
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(seq >> (8 * i));
  // The pattern index counts from the first byte after the sequence number, as receive() does.
  for (size_t i = 4; i < size; ++i) d[i] = pattern(seq, i - 4);
  return p;
}

L2capTestUser::Stats L2capTestUser::stats(uint16_t lcid) const {
  auto it = channels_.find(lcid);
  return it == channels_.end() ? Stats{} : it->second.stats;
}

void L2capTestUser::reset() {
  // Both loops read psms_, so the maps are cleared after them.
  for (const auto &[psm, p] : psms_) L2CA_Deregister(psm);
  for (const auto &[psm, p] : psms_) BTM_SecClrService(p.service_id);
  psms_.clear();
  channels_.clear();
  events_.clear();
  pumping_ = false;
}

void L2capTestUser::on_connect_ind(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  L2capTestUser &u = instance();
  Channel &c = u.channels_[lcid];
  // Channel entries outlive a disconnect, so an lcid that is used again must start from fresh
  // counters and sequence numbers.
  c = Channel{};
  c.psm = psm;
  c.id = id;
  memcpy(c.peer, bd_addr, BD_ADDR_LEN);
  u.record("connect_ind psm 0x%04x lcid 0x%04x id %u", psm, lcid, id);
  auto p = u.psms_.find(psm);
  const uint16_t answer = p == u.psms_.end() ? L2CAP_CONN_NO_PSM : p->second.answer;
  // The channel entry has to be complete here, since answer() reads the peer and identifier from
  // it. A PSM without an entry is refused with L2CAP_CONN_NO_PSM.
  if (answer != kPending) u.answer(lcid, answer);
}

void L2capTestUser::on_connect_cfm(uint16_t lcid, uint16_t result) {
  L2capTestUser &u = instance();
  u.record("connect_cfm lcid 0x%04x result 0x%04x", lcid, result);
  if (result == L2CAP_CONN_OK) u.configure(lcid);
}

// The peer's configuration is taken as it stands.
void L2capTestUser::on_config_ind(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  L2capTestUser &u = instance();
  // A minus sign before a value marks an option the peer did not send: "mtu 672" is present, "mtu
  // -0" is absent with a zero field.
  u.record("config_ind lcid 0x%04x mtu %s%u flush %s0x%04x qos %s%u mode %s%u", lcid, p_cfg->mtu_present ? "" : "-",
           p_cfg->mtu, p_cfg->flush_tout_present ? "" : "-", p_cfg->flush_tout, p_cfg->qos_present ? "" : "-",
           p_cfg->qos.service_type, p_cfg->fcr_present ? "" : "-", p_cfg->fcr.mode);
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, p_cfg);
}

void L2capTestUser::on_config_cfm(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  instance().record("config_cfm lcid 0x%04x result %u", lcid, p_cfg->result);
}

// The channel entry is kept, so stats() still answers for the lcid after the disconnect.
void L2capTestUser::on_disconnect_ind(uint16_t lcid, bool ack_needed) {
  L2capTestUser &u = instance();
  u.record("disconnect_ind lcid 0x%04x ack %d", lcid, ack_needed ? 1 : 0);
  if (ack_needed) L2CA_DisconnectRsp(lcid);
}

void L2capTestUser::on_disconnect_cfm(uint16_t lcid, uint16_t result) {
  instance().record("disconnect_cfm lcid 0x%04x result 0x%04x", lcid, result);
}

// seq(4) pattern bytes; the receiver owns the buffer.
void L2capTestUser::on_data_ind(uint16_t lcid, BT_HDR *p_buf) { instance().receive(lcid, p_buf); }

void L2capTestUser::receive(uint16_t lcid, BT_HDR *p_buf) {
  L2capTestUser &u = *this;
  Channel &c = u.channels_[lcid];
  const uint8_t *d = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
  const uint16_t len = p_buf->len;
  // An SDU counts as good when it holds a sequence number, that number is the expected one and
  // each following byte matches the pattern. The comparison loop stops at the first mismatch.
  bool good = len >= 4;
  const uint32_t seq = good ? static_cast<uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16)) | (static_cast<uint32_t>(d[3]) << 24) : 0;
  good = good && seq == c.rx_next;
  for (size_t i = 4; good && i < len; ++i) good = d[i] == pattern(seq, i - 4);
  if (!good) {
    ++c.stats.rx_errors;
    // The log gets the first five errors of a channel; the counter goes on.
    if (c.stats.rx_errors <= 5) u.record("data_ind lcid 0x%04x bad SDU: len %u seq %u, expected seq %u", lcid, len, seq, c.rx_next);
  }
  // Picks up from the number received, so one gap counts as one error: expecting 5 and getting 7
  // adds an error and then expects 8. An SDU too short for a number is taken to fill the expected
  // place.
  c.rx_next = (len >= 4 ? seq : c.rx_next) + 1;
  ++c.stats.rx_sdus;
  c.stats.rx_bytes += len;
  GKI_freebuf(p_buf);
}

void L2capTestUser::on_congestion(uint16_t lcid, bool congested) {
  L2capTestUser &u = instance();
  u.record("congestion lcid 0x%04x %s", lcid, congested ? "on" : "off");
  auto it = u.channels_.find(lcid);
  if (it == u.channels_.end()) return;
  it->second.congested = congested;
  if (congested) {
    ++it->second.stats.congestions;
  } else {
    // During a running pump this returns at once, and the outer loop reads the cleared flag on its
    // next round.
    u.pump(lcid);
  }
}

const tL2CAP_APP_CBACKS *L2capTestUser::callbacks() {
  // Built once and static, so the pointer given to L2CA_Register stays valid after add() returns.
  static const tL2CAP_APP_CBACKS cb = [] {
    tL2CAP_APP_CBACKS c{};
    c.connect_ind = on_connect_ind;
    c.connect_cfm = on_connect_cfm;
    c.config_ind = on_config_ind;
    c.config_cfm = on_config_cfm;
    c.disconnect_ind = on_disconnect_ind;
    c.disconnect_cfm = on_disconnect_cfm;
    c.data_ind = on_data_ind;
    c.congestion_status = on_congestion;
    return c;
  }();
  return &cb;
}

// ---- The StackPair calls ----
namespace {

Bytes flag(bool ok) { return Bytes{static_cast<uint8_t>(ok ? 1 : 0)}; }

// Layout: psm(2) security level(2) service(1) answer(2) mtu(2), then optionally flush timeout(2)
// qos(1) mode(1) allowed modes(1) transmit window(1) max transmit(1) mps(2). The optional part is
// taken only when complete, at 18 bytes or more; otherwise its fields keep the defaults of Psm.
// The reply is the registered PSM, or 0.
Bytes call_add(const Bytes &args) {
  L2capTestUser::Psm p;
  p.psm = le16(args, 0);
  p.sec_level = le16(args, 2);
  p.service_id = args.size() > 4 ? args[4] : p.service_id;
  p.answer = le16(args, 5);
  p.mtu = args.size() >= 9 ? le16(args, 7) : p.mtu;
  if (args.size() >= 18) {
    p.flush_tout = le16(args, 9);
    p.qos = args[11] != 0;
    p.mode = args[12];
    p.allowed_modes = args[13];
    p.tx_win = args[14];
    p.max_transmit = args[15];
    p.mps = le16(args, 16);
  }
  Bytes out;
  put_le16(out, L2capTestUser::instance().add(p));
  return out;
}

// Arguments are psm(2) and the peer address(6), which is passed on in the order given. Shorter
// input yields lcid 0, the same as a failed request.
Bytes call_connect(const Bytes &args) {
  Bytes out;
  put_le16(out, args.size() >= 8 ? L2capTestUser::instance().connect(le16(args, 0), args.data() + 2) : 0);
  return out;
}

Bytes call_answer(const Bytes &args) { return flag(L2capTestUser::instance().answer(le16(args, 0), le16(args, 2))); }
Bytes call_disconnect(const Bytes &args) { return flag(L2capTestUser::instance().disconnect(le16(args, 0))); }
// Arguments are the address(6) and a flag(1) that allows a link to be created. The reply is true
// once the timeout could be set on a link; a call that merely starts a connection replies false,
// so the caller repeats it until it succeeds.
Bytes call_hold_link(const Bytes &args) {
  if (args.size() != BD_ADDR_LEN + 1) return flag(false);
  // Kept up once up: never an idle timeout.
  if (L2CA_SetIdleTimeoutByBdAddr(args.data(), 0xFFFF, BT_TRANSPORT_BR_EDR)) return flag(true);
  // The lookup keeps a repeated call from allocating a second control block while the first
  // connection is still being set up. If the connection cannot be started, the new block is
  // released again.
  if (args[BD_ADDR_LEN] != 0 && l2cu_find_lcb_by_bd_addr(args.data(), BT_TRANSPORT_BR_EDR) == nullptr) {
    tL2C_LCB *lcb = l2cu_allocate_lcb(args.data(), false, BT_TRANSPORT_BR_EDR);
    if (lcb != nullptr && !l2cu_create_conn(lcb, BT_TRANSPORT_BR_EDR)) l2cu_release_lcb(lcb);
  }
  return flag(false);
}
Bytes call_drop_idle(const Bytes &args) {
  return flag(args.size() == BD_ADDR_LEN && L2CA_SetIdleTimeoutByBdAddr(args.data(), 0, BT_TRANSPORT_BR_EDR));
}
// Arguments are lcid(2), total(4) and max_sdu(2). Missing bytes give a max_sdu of 0, which write()
// refuses.
Bytes call_write(const Bytes &args) {
  return flag(L2capTestUser::instance().write(le16(args, 0), le32(args, 2), le16(args, 6)));
}

// One line per event, oldest first; reading does not clear the log.
Bytes call_events(const Bytes &) {
  std::string text;
  for (const std::string &e : L2capTestUser::instance().events()) text += e + "\n";
  return Bytes(text.begin(), text.end());
}

Bytes call_stats(const Bytes &args) {
  const L2capTestUser::Stats s = L2capTestUser::instance().stats(le16(args, 0));
  Bytes out;
  // The reply is eight 32-bit values, lowest byte first, and their order is the format the caller
  // decodes: tx_left, for example, sits at byte 20. An unknown lcid gives 32 zero bytes.
  for (uint32_t v : {s.rx_sdus, s.rx_bytes, s.rx_errors, s.tx_sdus, s.tx_bytes, s.tx_left, s.congestions,
                     s.write_failures})
    put_le32(out, v);
  return out;
}

Bytes call_reset(const Bytes &) {
  L2capTestUser::instance().reset();
  return {};
}

}  // namespace

void register_l2cap_test_user_calls() {
  register_stack_call("l2u_add", call_add);
  register_stack_call("l2u_connect", call_connect);
  register_stack_call("l2u_answer", call_answer);
  register_stack_call("l2u_disconnect", call_disconnect);
  register_stack_call("l2u_hold_link", call_hold_link);
  register_stack_call("l2u_drop_idle", call_drop_idle);
  register_stack_call("l2u_write", call_write);
  register_stack_call("l2u_events", call_events);
  register_stack_call("l2u_stats", call_stats);
  register_stack_call("l2u_reset", call_reset);
}

}  // namespace qxtest
