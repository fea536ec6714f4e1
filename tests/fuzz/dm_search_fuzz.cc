// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer,bta_sys_sendmsg,bta_sys_start_timer,bta_sys_stop_timer,BTM_ReadRemoteDeviceName
// The device search reading a peer's SDP records: a discovery of all
// services, of a set of services or of a caller's UUID, or a Device ID
// discovery, run through the search's state machine and the real SDP
// client, whose every query the peer answers with the input's records. The
// search then walks what SDP collected: the services found, the 128-bit
// UUIDs, the RFCOMM channel of the caller's UUID, the Device ID records.
//
//   kind(1) mask(4) uuid_len(1) uuid(16) chunk(1) room(2) name_len(1) name(name_len)
//   { len(2) record(len) }...
//   kind % 4: 0 all services, 1 the services of mask, 2 the caller's UUID
//   (uuid_len % 5: 2, 4 or 16 bytes of uuid, or a length SDP does not know),
//   3 Device ID into a database of 1 + room % 8192 bytes past its header.
//   chunk: the attribute bytes of each response, 8 to 1023; the peer's name
//   (at most 248 bytes) answers the search's name request.
//
// Each query is answered with every record (a ServiceSearchAttribute
// response, or the handles and then each record), cut into chunks with a
// continuation state. The Device ID database sits in memory of exactly its
// size, so AddressSanitizer stops any read or write past it. The discovery
// reports exactly once and then completes; its result carries at most 32
// UUIDs, a raw copy of at most 4096 bytes, services it was asked for, and a
// channel only with the caller's UUID; every Device ID text ends inside its
// field; every buffer is back afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "bta_dm_search_int.h"
#include "fuzz_input.h"
#include "gki.h"
#include "hid_lower_fake.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace {

using hidtest::g_lower;
using qxfuzz::fuzz_check;
using Bytes = std::vector<uint8_t>;

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
constexpr size_t kHeaderLen = 1 + 4 + 1 + 16 + 1 + 2 + 1;
constexpr size_t kMaxRecordLen = 4200;
constexpr int kMaxQueries = 40;
constexpr int kMaxRounds = 64;  // requests served on one connection

std::deque<BT_HDR *> g_posted;
tBTM_REPLY_CB *g_name_cb = nullptr;

struct Seen {
  int results = 0;
  int completions = 0;
  int di_completions = 0;
  tBTA_DM_DISC_RES res{};
  tBTA_DM_DI_DISC_CMPL di{};
} g_seen;
tBTA_SERVICE_MASK g_asked = 0;

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

void search_cback(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data) {
  switch (event) {
    case BTA_DM_DISC_RES_EVT: {
      ++g_seen.results;
      const tBTA_DM_DISC_RES &r = p_data->disc_res;
      fuzz_check(r.num_uuids <= BTA_DM_MAX_DISC_UUIDS, "more than 32 UUIDs");
      fuzz_check((r.num_uuids == 0) == (r.p_uuid_list == nullptr), "a UUID count without its list");
      if (r.p_uuid_list != nullptr)
        fuzz_check(GKI_get_buf_size(r.p_uuid_list) >= r.num_uuids * LEN_UUID_128, "a UUID list shorter than its count");
      fuzz_check(r.raw_data_size <= BTA_DM_RAW_DATA_SIZE, "a raw copy past the raw buffer");
      fuzz_check((r.raw_data_size == 0) == (r.p_raw_data == nullptr), "a raw size without its copy");
      if (r.p_raw_data != nullptr)
        fuzz_check(GKI_get_buf_size(r.p_raw_data) >= r.raw_data_size, "a raw copy shorter than its size");
      fuzz_check(memchr(r.bd_name, 0, sizeof(r.bd_name)) != nullptr, "a name without its end");
      const bool caller = (g_asked & BTA_USER_SERVICE_MASK) != 0;
      if (r.result >= BTA_DM_DISC_SCN_RESULT) {
        fuzz_check(caller && (r.services & BTA_USER_SERVICE_MASK) != 0, "a channel without the caller's UUID");
      } else {
        fuzz_check(r.result == BTA_SUCCESS || r.result == BTA_FAILURE, "an unknown result");
      }
      // Found services set their own bit (the caller's UUID bit 31).
      const tBTA_SERVICE_MASK allowed = caller ? (BTA_USER_SERVICE_MASK | 0x80000000u) : g_asked;
      fuzz_check((r.services & ~allowed) == 0, "a service found that was not asked for");
      g_seen.res = r;
      g_seen.res.p_raw_data = nullptr;
      g_seen.res.p_uuid_list = nullptr;
      break;
    }
    case BTA_DM_DISC_CMPL_EVT:
      ++g_seen.completions;
      break;
    case BTA_DM_DI_DISC_CMPL_EVT:
      ++g_seen.di_completions;
      g_seen.di = p_data->di_disc;
      break;
    default:
      fuzz_check(false, "an event a discovery does not send");
  }
}

// Runs the search's posted messages as the system manager does.
void pump() {
  while (!g_posted.empty()) {
    BT_HDR *p_msg = g_posted.front();
    g_posted.pop_front();
    fuzz_check((p_msg->event >> 8) == BTA_ID_DM_SEARCH, "a message for another module");
    if (bta_dm_search_sm_execute(p_msg)) GKI_freebuf(p_msg);
  }
}

void put_be16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put_be32(Bytes &b, uint32_t v) {
  put_be16(b, static_cast<uint16_t>(v >> 16));
  put_be16(b, static_cast<uint16_t>(v));
}

// A data element sequence of `body` with a 16-bit length.
Bytes sequence(const Bytes &body) {
  Bytes b{0x36};
  put_be16(b, static_cast<uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// pdu(1) tid(2) len(2) params
BT_HDR *response(uint8_t pdu, uint16_t tid, const Bytes &params) {
  Bytes b{pdu};
  put_be16(b, tid);
  put_be16(b, static_cast<uint16_t>(params.size()));
  b.insert(b.end(), params.begin(), params.end());
  return hidtest::make_sdu(b);
}

// One peer's SDP server for one connection of the client.
class Server {
 public:
  Server(const std::vector<Bytes> &records, size_t chunk) : records_(records), chunk_(chunk) {
    Bytes all;
    for (const Bytes &r : records) all.insert(all.end(), r.begin(), r.end());
    lists_ = sequence(all);
  }

  // Serves the client's connection `cid` until it lets it go.
  void serve(const tL2CAP_APP_CBACKS &sdp, uint16_t cid) {
    hidtest::channel_up(sdp, cid, SDP_MTU_SIZE);
    const size_t disconnects = g_lower.disconnect_reqs.size();
    for (int round = 0; round < kMaxRounds && g_lower.disconnect_reqs.size() == disconnects; ++round) {
      if (served_ >= g_lower.writes.size()) break;
      const hidtest::Written w = g_lower.writes[served_++];
      if (w.cid != cid || w.sdu.size() < 5) continue;
      answer(sdp, cid, w.sdu);
    }
    if (g_lower.disconnect_reqs.size() == disconnects)
      sdp.disconnect_ind(cid, true);  // the peer hangs up on a search that does not end
    else
      sdp.disconnect_cfm(cid, 0);
  }

 private:
  // The next chunk of `whole` after what this request's continuation asked
  // for: count(2) bytes cont_len(1) [index(1)].
  Bytes next_chunk(const Bytes &whole, bool continued) {
    if (!continued) offset_ = 0;
    const size_t n = std::min(chunk_, whole.size() - std::min(offset_, whole.size()));
    Bytes p;
    put_be16(p, static_cast<uint16_t>(n));
    p.insert(p.end(), whole.begin() + static_cast<long>(offset_), whole.begin() + static_cast<long>(offset_ + n));
    offset_ += n;
    if (offset_ < whole.size()) {
      p.push_back(1);
      // Never 0, which the request's last byte would read as no state.
      p.push_back(static_cast<uint8_t>(++chunks_ % 255 + 1));
    } else {
      p.push_back(0);
    }
    return p;
  }
  void answer(const tL2CAP_APP_CBACKS &sdp, uint16_t cid, const Bytes &req) {
    const uint16_t tid = static_cast<uint16_t>(req[1] << 8 | req[2]);
    const bool continued = req.back() != 0;
    switch (req[0]) {
      case 0x02: {  // ServiceSearch: total(2) current(2) handles(4 each) cont(1)
        Bytes p;
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(records_.size(), SDP_MAX_RECORDS_PER_SEARCH));
        put_be16(p, n);
        put_be16(p, n);
        for (uint16_t i = 0; i < n; ++i) put_be32(p, 0x00010000u + i);
        p.push_back(0);
        sdp.data_ind(cid, response(0x03, tid, p));
        break;
      }
      case 0x04: {  // ServiceAttribute for handle(4) at params 0
        if (req.size() < 9) return;
        const uint32_t handle = static_cast<uint32_t>(req[5]) << 24 | static_cast<uint32_t>(req[6]) << 16 |
                                static_cast<uint32_t>(req[7]) << 8 | req[8];
        const size_t i = handle - 0x00010000u;
        const Bytes record = i < records_.size() ? records_[i] : Bytes{};
        sdp.data_ind(cid, response(0x05, tid, next_chunk(record, continued)));
        break;
      }
      case 0x06:  // ServiceSearchAttribute
        sdp.data_ind(cid, response(0x07, tid, next_chunk(lists_, continued)));
        break;
      default:
        break;
    }
  }

  const std::vector<Bytes> &records_;
  const size_t chunk_;
  Bytes lists_;
  size_t offset_ = 0;
  size_t served_ = 0;
  int chunks_ = 0;
};

// Answers every query the search makes until none is left.
void serve_queries(Server &server) {
  const tL2CAP_APP_CBACKS &sdp = *g_lower.registered.at(SDP_PSM);
  for (int q = 0; q < kMaxQueries; ++q) {
    pump();
    if (g_lower.connect_reqs.empty()) return;
    g_lower.connect_reqs.clear();
    server.serve(sdp, static_cast<uint16_t>(g_lower.next_cid - 1));
  }
  fuzz_check(false, "more queries than services");
}

}  // namespace

extern "C" {
void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *, uint16_t, int32_t) {}
void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *) {}
tBTM_RESULT __wrap_BTM_ReadRemoteDeviceName(const uint8_t *, tBTM_REPLY_CB *p_cb, uint8_t) {
  g_name_cb = p_cb;
  return BTM_CMD_STARTED;
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeaderLen) return -1;
  const uint8_t kind = data[0] % 4;
  const uint32_t mask = (static_cast<uint32_t>(data[1]) << 24 | static_cast<uint32_t>(data[2]) << 16 |
                         static_cast<uint32_t>(data[3]) << 8 | data[4]) &
                        BTA_ALL_SERVICE_MASK;
  static constexpr uint16_t kUuidLens[] = {LEN_UUID_16, LEN_UUID_32, LEN_UUID_128, 0, 5};
  tBT_UUID uuid{};
  uuid.len = kUuidLens[data[5] % 5];
  if (uuid.len == LEN_UUID_16)
    uuid.uu.uuid16 = static_cast<uint16_t>(data[6] << 8 | data[7]);
  else if (uuid.len == LEN_UUID_32)
    uuid.uu.uuid32 = static_cast<uint32_t>(data[6]) << 24 | static_cast<uint32_t>(data[7]) << 16 |
                     static_cast<uint32_t>(data[8]) << 8 | data[9];
  else
    memcpy(uuid.uu.uuid128, data + 6, LEN_UUID_128);
  const size_t chunk = 8 + data[22] * 4u;
  const size_t room = 1 + ((data[23] << 8) | data[24]) % 8192;
  size_t at = kHeaderLen;
  const size_t name_len = std::min<size_t>(data[25], size - at);
  tBTM_REMOTE_DEV_NAME name{};
  name.status = BTM_SUCCESS;
  name.length = static_cast<uint16_t>(std::min<size_t>(name_len, BD_NAME_LEN));
  memcpy(name.remote_bd_name, data + at, name.length);
  memcpy(name.bd_addr, kPeer, BD_ADDR_LEN);
  at += name_len;
  const std::vector<Bytes> records =
      qxfuzz::fuzz_length_prefixed(data, size, at, SDP_MAX_RECORDS_PER_SEARCH, kMaxRecordLen);

  const uint32_t baseline = buffers_in_use();
  g_lower = hidtest::Lower{};
  g_lower.acl_up = false;
  g_seen = Seen{};
  g_name_cb = nullptr;
  memset(&bta_dm_search_cb, 0, sizeof(bta_dm_search_cb));
  sdp_init();

  Server server(records, chunk);
  std::unique_ptr<uint64_t[]> di_mem;
  tSDP_DISC_DB *di_db = nullptr;
  const size_t di_len = sizeof(tSDP_DISC_DB) + room;
  switch (kind) {
    case 0:
      g_asked = BTA_ALL_SERVICE_MASK;
      BTA_DmDiscover(kPeer, g_asked, search_cback, true);
      break;
    case 1:
      g_asked = mask;
      BTA_DmDiscover(kPeer, g_asked, search_cback, true);
      break;
    case 2:
      g_asked = BTA_USER_SERVICE_MASK;
      BTA_DmDiscoverUUID(kPeer, &uuid, search_cback, true);
      break;
    default:
      g_asked = 0;
      di_mem.reset(new uint64_t[(di_len + 7) / 8]);
      di_db = reinterpret_cast<tSDP_DISC_DB *>(di_mem.get());
      BTA_DmDiDiscover(kPeer, di_db, static_cast<uint32_t>(di_len), search_cback);
      break;
  }
  pump();
  if (g_name_cb != nullptr) {
    tBTM_REPLY_CB *cb = g_name_cb;
    g_name_cb = nullptr;
    cb(&name);
  }
  serve_queries(server);
  pump();

  if (kind == 3) {
    fuzz_check(g_seen.di_completions == 1, "the Device ID discovery did not end exactly once");
    if (g_seen.di.result == BTA_SUCCESS) {
      for (uint8_t i = 1; i <= g_seen.di.num_record + 1; ++i) {
        tSDP_DEV_ID_RESULT info;
        memset(&info, 0x5A, sizeof(info));
        const tBTA_STATUS st = BTA_DmGetDiRecord(i, &info, di_db);
        fuzz_check(i <= g_seen.di.num_record || st != BTA_SUCCESS, "a record past the count");
        if (i > g_seen.di.num_record) continue;
        for (const char *t : {info.rec.client_executable_url, info.rec.service_description,
                              info.rec.documentation_url})
          fuzz_check(memchr(t, 0, SDP_DI_TEXT_SIZE) != nullptr, "a Device ID text runs past its field");
      }
    }
  } else {
    fuzz_check(g_seen.results == 1, "the discovery did not report exactly once");
    fuzz_check(g_seen.completions == 1, "the discovery did not complete exactly once");
    if (g_seen.res.result == BTA_SUCCESS || g_seen.res.result >= BTA_DM_DISC_SCN_RESULT)
      fuzz_check(memcmp(g_seen.res.bd_addr, kPeer, BD_ADDR_LEN) == 0, "a result for another device");
  }
  fuzz_check(bta_dm_search_cb.state == 0, "the search did not go back to idle");
  fuzz_check(bta_dm_search_cb.p_sdp_db == nullptr, "the search kept its database");
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
