// fuzz: WRAP=L2CA_Register,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,btu_start_timer,btu_stop_timer,btu_stop_quick_timer
// The SDP client's response handler: a search waiting for a ServiceSearch,
// ServiceAttribute or ServiceSearchAttribute response gets the input's
// responses, parses what it collects into a database of the input's size,
// and the database is then read with every lookup.
//
//   state(1) room(2) raw(1) handles(1) { len(2) bytes(len) }...
//   state % 3: 0 ServiceSearch, 1 ServiceAttribute (the search holds
//   1 + handles % 21 handles), 2 ServiceSearchAttribute; room (big-endian)
//   % 8192 + 1 is the database's bytes past its header; raw % 2: a raw response
//   buffer of 1024 bytes.
//
// Every response sits in a buffer of exactly its size and the database in
// memory of exactly its size, so AddressSanitizer stops any read or write
// past them. The socket service layer's discovery then walks the database
// for the search's UUID and for each record's own, shortened as it
// shortens them. Each request the client writes must be well formed, and a
// continuation it sends must be bytes of the response before it, which
// must have brought new handles or bytes. The search completes exactly
// once, and every buffer is back afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bta_hf_client_int.h"
#include "bta_jv_int.h"
#include "btu.h"
#include "fuzz_input.h"
#include "gki.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace {

using qxfuzz::fuzz_check;
using Bytes = std::vector<uint8_t>;

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kCid = 0x0040;

const tL2CAP_APP_CBACKS *g_cb;
std::vector<Bytes> g_sent;
Bytes g_last_rsp;
int g_done;

void done_cb(tSDP_STATUS) { ++g_done; }

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A request: its parameter length matches, and it ends with a continuation
// state of at most 16 bytes that, when not empty, is bytes of the last
// response.
void check_request(const Bytes &req) {
  fuzz_check(req.size() >= 6, "a request shorter than its header and state");
  fuzz_check(be16(&req[3]) + 5u == req.size(), "a request's parameter length is wrong");
  // The state is the request's tail: find its length byte by trying each.
  bool found = false;
  for (size_t n = 0; n <= 16 && n + 1 <= req.size() - 5; ++n) {
    if (req[req.size() - 1 - n] != n) continue;
    if (n == 0) {
      found = true;
      break;
    }
    const auto tail = req.end() - static_cast<std::ptrdiff_t>(n + 1);
    if (std::search(g_last_rsp.begin(), g_last_rsp.end(), tail, req.end()) != g_last_rsp.end()) {
      found = true;
      break;
    }
  }
  fuzz_check(found, "a request's continuation state is not from the response");
}

// Every element in the database lies inside its memory.
void walk_attrs(const tSDP_DB_ATTR *p, const uint8_t *lo, const uint8_t *hi, int depth) {
  fuzz_check(depth <= 6, "elements nested deeper than the limit");
  for (; p != nullptr; p = p->p_next_attr) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
    fuzz_check(b >= lo && b + sizeof(*p) <= hi, "an element outside the database");
    const uint8_t type = SDP_DISC_ATTR_TYPE(p->attr_len_type);
    const uint16_t len = SDP_DISC_ATTR_LEN(p->attr_len_type);
    if (type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE) {
      walk_attrs(p->attr_value.p_sub_attr, lo, hi, depth + 1);
    } else if (len > 4) {
      const uint8_t *v = reinterpret_cast<const uint8_t *>(&p->attr_value);
      fuzz_check(v + len <= hi, "a value runs past the database");
    }
  }
}

// The socket service layer's walk for an RFCOMM channel: a channel, or no
// record with nothing reported.
void walk_for(const tSDP_DISC_DB *p_db, tSDP_UUID_VAL uuid) {
  bta_jv_shorten_uuid(&uuid);
  int32_t scn = -1;
  const tBTA_JV_STATUS status = bta_jv_find_rfc_channel(p_db, &uuid, kPeer, &scn);
  fuzz_check(status == BTA_JV_SUCCESS || status == BTA_JV_NO_RECORD, "the walk gave another status");
  fuzz_check(status == BTA_JV_SUCCESS || scn == 0, "no record, yet a channel");
}

void walk_for_channels(const tSDP_DISC_DB *p_db) {
  for (uint16_t i = 0; i < p_db->num_uuid_filters; ++i) walk_for(p_db, p_db->uuid_filters[i]);
  for (const tSDP_DB_REC *p_rec = p_db->p_first_rec; p_rec != nullptr; p_rec = p_rec->p_next_rec) {
    tSDP_UUID_VAL u{};
    if (SDP_FindServiceUUIDInRec(p_rec, &u) && (u.len == 2 || u.len == 4 || u.len == 16)) walk_for(p_db, u);
  }
}

void read_database(const tSDP_DISC_DB *p_db, const uint8_t *lo, const uint8_t *hi) {
  for (const tSDP_DB_REC *p_rec = p_db->p_first_rec; p_rec != nullptr; p_rec = p_rec->p_next_rec) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(p_rec);
    fuzz_check(b >= lo && b + sizeof(*p_rec) <= hi, "a record outside the database");
    walk_attrs(p_rec->p_first_attr, lo, hi, 0);
    tSDP_UUID_VAL u{};
    tSDP_PROTO_ENTRY e{};
    uint16_t version = 0;
    SDP_FindServiceUUIDInRec(p_rec, &u);
    SDP_FindServiceUUIDInRec_128bit(p_rec, &u);
    SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_L2CAP, &e);
    SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &e);
    SDP_FindAddProtoListsElemInRec(p_rec, UUID_PROTOCOL_L2CAP, &e);
    SDP_FindProfileVersionInRec(p_rec, 0x110D, &version);
  }
  for (uint16_t uuid : {0x0000, 0x1200, 0x1400, 0x110B}) {
    for (const tSDP_DB_REC *p = SDP_FindServiceInDb(p_db, uuid, nullptr); p != nullptr;
         p = SDP_FindServiceInDb(p_db, uuid, p)) {
    }
  }
  SDP_FindServiceInDb_128bit(p_db, nullptr);
  SDP_FindAttributeInDb(p_db, 0x0004, nullptr);
  walk_for_channels(p_db);
  const uint8_t n = SDP_GetNumDiRecords(p_db);
  for (uint8_t i = 1; i <= n; ++i) {
    tSDP_DEV_ID_RESULT r;
    memset(&r, 0xEE, sizeof(r));
    SDP_GetDiRecord(i, &r, p_db);
    for (const char *t : {r.rec.client_executable_url, r.rec.service_description, r.rec.documentation_url})
      fuzz_check(memchr(t, 0, SDP_DI_TEXT_SIZE) != nullptr, "a Device ID text without its NUL");
  }
}

// The hands-free unit reads the database for a phone's gateway record in
// both roles: a record is used only with what that role needs, and nothing
// of the database is kept or changed.
void read_gateway_record(tSDP_DISC_DB *p_db, size_t db_len) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(p_db);
  const Bytes before(bytes, bytes + db_len);
  for (uint8_t role : {BTA_HF_CLIENT_INT, BTA_HF_CLIENT_ACP}) {
    tBTA_HF_CLIENT_CB cb;
    memset(&cb, 0, sizeof cb);
    cb.role = role;
    cb.p_disc_db = p_db;
    const bool found = bta_hf_client_sdp_find_attr(&cb);
    fuzz_check(cb.p_disc_db == p_db, "the unit let go of the database");
    fuzz_check(found || cb.peer_features == 0, "features read from no record");
    fuzz_check(found || cb.peer_version == 0x0101, "a version read from no record");
    fuzz_check(role == BTA_HF_CLIENT_INT || cb.peer_scn == 0, "an acceptor read a channel");
    fuzz_check(!found || role == BTA_HF_CLIENT_ACP ||
                   SDP_FindServiceInDb(p_db, 0x111F, nullptr) != nullptr,
               "a record used that is not a gateway's");
  }
  fuzz_check(memcmp(before.data(), bytes, db_len) == 0, "the unit changed the database");
}

}  // namespace

extern "C" {
uint16_t __wrap_L2CA_Register(uint16_t, const tL2CAP_APP_CBACKS *p_cb_info) {
  g_cb = p_cb_info;
  return SDP_PSM;
}
uint16_t __wrap_L2CA_ConnectReq(uint16_t, const BD_ADDR) { return kCid; }
bool __wrap_L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t, uint16_t, uint16_t) { return true; }
bool __wrap_L2CA_ConfigReq(uint16_t, tL2CAP_CHNL_CFG *) { return true; }
bool __wrap_L2CA_ConfigRsp(uint16_t, tL2CAP_CHNL_CFG *) { return true; }
bool __wrap_L2CA_DisconnectReq(uint16_t) { return true; }
bool __wrap_L2CA_DisconnectRsp(uint16_t) { return true; }
uint8_t __wrap_L2CA_DataWrite(uint16_t, BT_HDR *p_data) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_data + 1) + p_data->offset;
  g_sent.emplace_back(p, p + p_data->len);
  GKI_freebuf(p_data);
  return L2CAP_DW_SUCCESS;
}
void __wrap_btu_start_timer(GKI_TIMER_ENTRY *, uint16_t, uint32_t) {}
void __wrap_btu_stop_timer(GKI_TIMER_ENTRY *) {}
void __wrap_btu_stop_quick_timer(GKI_TIMER_ENTRY *) {}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return -1;
  const uint32_t baseline = buffers_in_use();
  sdp_init();
  g_sent.clear();
  g_last_rsp.clear();
  g_done = 0;

  const uint8_t state = data[0] % 3;
  const size_t room = 1 + be16(data + 1) % 8192;
  const bool raw = data[3] % 2 == 1;
  const uint16_t handles = static_cast<uint16_t>(1 + data[4] % SDP_MAX_RECORDS_PER_SEARCH);
  const size_t db_len = sizeof(tSDP_DISC_DB) + room;
  std::unique_ptr<uint64_t[]> mem(new uint64_t[(db_len + 7) / 8]);
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(mem.get());
  std::unique_ptr<uint8_t[]> raw_buf(new uint8_t[1024]);
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1200;
  fuzz_check(SDP_InitDiscoveryDb(p_db, static_cast<uint32_t>(db_len), 1, &uuid, 0, nullptr), "no database");
  if (raw) {
    p_db->raw_data = raw_buf.get();
    p_db->raw_size = 1024;
  }
  const bool started = state == 2 ? SDP_ServiceSearchAttributeRequest(kPeer, p_db, done_cb)
                                  : SDP_ServiceSearchRequest(kPeer, p_db, done_cb);
  fuzz_check(started, "the search did not start");
  tL2CAP_CHNL_CFG peer{}, ok{};
  peer.mtu_present = true;
  peer.mtu = SDP_MTU_SIZE;
  g_cb->connect_cfm(kCid, L2CAP_CONN_OK);
  g_cb->config_ind(kCid, &peer);
  g_cb->config_cfm(kCid, &ok);
  tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(kCid);
  fuzz_check(p_ccb != nullptr && g_sent.size() == 1, "the search sent no first request");
  if (state == 1) {
    p_ccb->disc_state = SDP_DISC_WAIT_ATTR;
    p_ccb->num_handles = handles;
    for (uint16_t i = 0; i < handles; ++i) p_ccb->handles[i] = 0x00010000u + i;
  }

  size_t at = 5;
  while (at + 2 <= size) {
    const size_t len = be16(data + at);
    at += 2;
    const size_t n = std::min(len, size - at);
    auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + n)));
    if (p_buf == nullptr) break;
    p_buf->event = 0;
    p_buf->offset = 0;
    p_buf->len = static_cast<uint16_t>(n);
    p_buf->layer_specific = 0;
    if (n != 0) memcpy(p_buf + 1, data + at, n);
    g_last_rsp.assign(data + at, data + at + n);
    at += n;
    const size_t sent_before = g_sent.size();
    const uint8_t state_before = p_ccb->disc_state;
    const uint16_t handle_before = p_ccb->cur_handle;
    const uint16_t held_before = p_ccb->num_handles;
    const uint16_t collected_before = p_ccb->list_len;
    g_cb->data_ind(kCid, p_buf);
    for (size_t i = sent_before; i < g_sent.size(); ++i) check_request(g_sent[i]);
    // A request for the same handles or the same record is a continuation.
    if (g_sent.size() > sent_before && p_ccb->disc_state == state_before && p_ccb->cur_handle == handle_before)
      fuzz_check(p_ccb->num_handles > held_before || p_ccb->list_len > collected_before,
                 "a continuation followed after a response that brought nothing");
  }
  // The channel goes: the search completes once, whatever it reached.
  g_cb->disconnect_ind(kCid, false);
  g_cb->disconnect_cfm(kCid, 0);
  fuzz_check(g_done == 1, "the search did not complete exactly once");
  fuzz_check(p_db->raw_used <= p_db->raw_size, "the raw copy ran past its buffer");

  const uint8_t *lo = reinterpret_cast<const uint8_t *>(p_db + 1);
  read_database(p_db, lo, reinterpret_cast<const uint8_t *>(p_db) + db_len);
  read_gateway_record(p_db, db_len);
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
