// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer
// The HID host reading a device's SDP record: HID_HostGetSDPRecord's search
// gets one handle per record of the input, each ServiceAttribute request is
// answered with that record's bytes, and the host reads the database.
//
//   room(2) { len(2) bytes(len) }...
//   room (big-endian) % 8192 + 1 is the database's bytes past its header;
//   at most 21 records of at most 4200 bytes.
//
// The database sits in memory of exactly its size, so AddressSanitizer
// stops any read past it. The read ends exactly once; on success the
// descriptor and the record lie inside the database and every text ends
// inside its field; every buffer is back afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "gki.h"
#include "hid_lower_fake.h"
#include "hidh_api.h"
#include "hidh_int.h"
#include "sdp_int.h"

namespace {

using hidtest::g_lower;
using qxfuzz::fuzz_check;
using Bytes = std::vector<uint8_t>;

const BD_ADDR kDevice = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
// Past the 4096 bytes SDP collects of one record.
constexpr size_t kMaxRecordLen = 4200;

int g_calls;
uint16_t g_result;
uint16_t g_mask;
tHID_HOST_SDP_RECORD g_rec;

void sdp_done(uint16_t result, uint16_t attr_mask, const tHID_HOST_SDP_RECORD *p_rec) {
  ++g_calls;
  g_result = result;
  g_mask = attr_mask;
  g_rec = *p_rec;
}

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

void put_be16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// rsp(1) tid(2) len(2) count(2) [handles(4)... cont(1)] or [bytes cont(1)]
BT_HDR *response(uint8_t pdu, const Bytes &params) {
  Bytes b(5 + params.size());
  b[0] = pdu;
  put_be16(b, 3, static_cast<uint16_t>(params.size()));
  std::copy(params.begin(), params.end(), b.begin() + 5);
  return hidtest::make_sdu(b);
}

bool inside(const void *p, size_t n, const uint8_t *mem, size_t mem_len) {
  const auto *q = static_cast<const uint8_t *>(p);
  return q >= mem && q + n <= mem + mem_len;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return -1;
  const std::vector<Bytes> records =
      qxfuzz::fuzz_length_prefixed(data, size, 2, SDP_MAX_RECORDS_PER_SEARCH, kMaxRecordLen);

  const uint32_t baseline = buffers_in_use();
  g_lower = hidtest::Lower{};
  g_calls = 0;
  sdp_init();
  HID_HostInit();
  const tL2CAP_APP_CBACKS &sdp = *g_lower.registered.at(SDP_PSM);

  const size_t db_len = sizeof(tSDP_DISC_DB) + 1 + ((data[0] << 8) | data[1]) % 8192;
  std::unique_ptr<uint64_t[]> mem(new uint64_t[(db_len + 7) / 8]);
  auto *db_mem = reinterpret_cast<uint8_t *>(mem.get());
  const uint16_t cid = g_lower.next_cid;
  fuzz_check(HID_HostGetSDPRecord(kDevice, reinterpret_cast<tSDP_DISC_DB *>(db_mem), static_cast<uint32_t>(db_len),
                                  sdp_done) == HID_SUCCESS,
             "the read did not start");
  hidtest::channel_up(sdp, cid, SDP_MTU_SIZE);

  Bytes handles(2 + 2 + 4 * records.size() + 1);
  put_be16(handles, 0, static_cast<uint16_t>(records.size()));
  put_be16(handles, 2, static_cast<uint16_t>(records.size()));
  for (size_t i = 0; i < records.size(); i++) handles[4 + 4 * i + 1] = static_cast<uint8_t>(i + 1);
  sdp.data_ind(cid, response(0x03, handles));
  for (const Bytes &r : records) {
    if (g_lower.disconnect_reqs.size() > 0) break;
    Bytes params(2 + r.size() + 1);
    put_be16(params, 0, static_cast<uint16_t>(r.size()));
    std::copy(r.begin(), r.end(), params.begin() + 2);
    sdp.data_ind(cid, response(0x05, params));
  }
  // A search that is not done yet ends as the device hangs up.
  if (g_lower.disconnect_reqs.empty()) {
    sdp.disconnect_ind(cid, true);
  } else {
    sdp.disconnect_cfm(cid, 0);
  }

  fuzz_check(g_calls == 1, "the read did not end exactly once");
  if (g_result == 0) {
    fuzz_check(inside(g_rec.p_descriptor, g_rec.descriptor_len, db_mem, db_len), "the descriptor is outside the database");
    fuzz_check(inside(g_rec.p_sdp_rec, sizeof(tSDP_DB_REC), db_mem, db_len), "the record is outside the database");
    for (const char *t : {g_rec.service_name, g_rec.service_description, g_rec.provider_name})
      fuzz_check(memchr(t, 0, HID_SDP_TEXT_SIZE) != nullptr, "a text runs past its field");
  } else {
    fuzz_check(g_mask == 0 && g_rec.p_descriptor == nullptr, "a failed read reports a record");
  }
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
