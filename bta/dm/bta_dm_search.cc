// The device search (module 2): an inquiry followed, for every device found
// without its name in the EIR, by a remote-name request and the services
// asked for (the EIR's list first, then SDP); service discovery on one known
// device; Device ID discovery. A state table on the stack task; results go
// to the callback the request carried.
#include <string.h>

#include <algorithm>
#include <array>

#include "bta_dm_search_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_inq_api.h"
#include "btm_sec_api.h"

extern "C" {
uint8_t g_disc_raw_data_buf[BTA_DM_RAW_DATA_SIZE];
}

namespace {

constexpr int32_t kWaitLinkDownMs = 7000;  // the discovery's own link is expected to drop first
constexpr int32_t kNextDeviceMs = 200;
constexpr uint16_t kUuidHeadsetHs = 0x1131;  // answers for the headset 0x1108 in an EIR
constexpr uint16_t kUuidHeadset = 0x1108;
constexpr uint16_t kAttrPnpPrimary = 0x8001;  // a PnP record counts only with it
constexpr uint8_t kTransportBrEdr = 1;
constexpr uint8_t kServiceIndexStop = 33;  // a query failed to start: no more

// The 128-bit form of a UUID, most significant byte first.
void uuid_to_uuid128(const tSDP_UUID_VAL &uuid, uint8_t out[LEN_UUID_128]) {
  static constexpr uint8_t kBase[LEN_UUID_128] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  if (uuid.len == LEN_UUID_128) {
    memcpy(out, uuid.uu.uuid128, LEN_UUID_128);
    return;
  }
  memcpy(out, kBase, LEN_UUID_128);
  const uint32_t v = uuid.len == LEN_UUID_32 ? uuid.uu.uuid32 : uuid.uu.uuid16;
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

tSDP_UUID_VAL uuid16(uint16_t v) {
  tSDP_UUID_VAL u{};
  u.len = LEN_UUID_16;
  u.uu.uuid16 = v;
  return u;
}

// The bit of a service index in the request masks. The caller's UUID
// (index 31) is asked for with bit 30; index 30 (a second HID entry) is
// never queried, since its bit is taken. Found services set bit `index`,
// so bit 30 reports only the RFCOMM channel of the caller's UUID.
tBTA_SERVICE_MASK service_bit(uint8_t index) {
  return index == BTA_USER_SERVICE_ID ? BTA_USER_SERVICE_MASK : (1u << index);
}
bool service_index_queried(uint8_t index) { return index != BTA_HIDD_SERVICE_ID; }

bool is_all_services() { return bta_dm_search_cb.services == BTA_ALL_SERVICE_MASK; }
bool is_user_service() { return (bta_dm_search_cb.services & BTA_USER_SERVICE_MASK) != 0; }

void send(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data) {
  if (bta_dm_search_cb.p_search_cback != nullptr) bta_dm_search_cb.p_search_cback(event, p_data);
}

template <typename T>
T *new_msg(uint16_t event) {
  auto *p_msg = static_cast<T *>(GKI_getbuf(sizeof(T)));
  if (p_msg == nullptr) return nullptr;
  memset(p_msg, 0, sizeof(T));
  reinterpret_cast<tBTA_DM_HDR *>(p_msg)->event = event;
  return p_msg;
}

void post_search_cmpl(uint16_t layer_specific, uint16_t di_result = 0) {
  auto *p_msg = new_msg<tBTA_DM_HDR>(BTA_DM_SEARCH_CMPL_EVT);
  if (p_msg == nullptr) return;
  p_msg->layer_specific = layer_specific;
  p_msg->offset = di_result;
  bta_sys_sendmsg(p_msg);
}

void post_inq_cmpl(uint8_t num, uint16_t layer_specific) {
  auto *p_msg = new_msg<tBTA_DM_INQUIRY_CMPL>(BTA_DM_INQUIRY_CMPL_EVT);
  if (p_msg == nullptr) return;
  p_msg->hdr.layer_specific = layer_specific;
  p_msg->num = num;
  bta_sys_sendmsg(p_msg);
}

void post_rem_name(const BD_ADDR bd_addr, const uint8_t *name, uint16_t layer_specific) {
  auto *p_msg = new_msg<tBTA_DM_REM_NAME>(BTA_DM_REMT_NAME_EVT);
  if (p_msg == nullptr) return;
  p_msg->hdr.layer_specific = layer_specific;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  if (name != nullptr) memcpy(p_msg->bd_name, name, strnlen(reinterpret_cast<const char *>(name), BD_NAME_LEN));
  bta_sys_sendmsg(p_msg);
}

// A discovery result for the peer with what was found so far; the name is
// the peer's, else the one the security manager knows.
tBTA_DM_DISC_RESULT *new_disc_result(uint16_t result) {
  auto *p_msg = new_msg<tBTA_DM_DISC_RESULT>(BTA_DM_DISCOVERY_RESULT_EVT);
  if (p_msg == nullptr) return nullptr;
  tBTA_DM_DISC_RES &res = p_msg->result.disc_res;
  res.result = result;
  res.services = bta_dm_search_cb.services_found;
  memcpy(res.bd_addr, bta_dm_search_cb.peer_bdaddr, BD_ADDR_LEN);
  const char *name = reinterpret_cast<const char *>(bta_dm_search_cb.peer_name);
  if (name[0] == 0) name = BTM_SecReadDevName(bta_dm_search_cb.peer_bdaddr);
  if (name != nullptr) memcpy(res.bd_name, name, strnlen(name, BD_NAME_LEN));
  return p_msg;
}

void post_disc_result(uint16_t result) {
  if (tBTA_DM_DISC_RESULT *p_msg = new_disc_result(result); p_msg != nullptr) bta_sys_sendmsg(p_msg);
}

void free_sdp_db() {
  if (bta_dm_search_cb.p_sdp_db == nullptr) return;
  GKI_freebuf(bta_dm_search_cb.p_sdp_db);
  bta_dm_search_cb.p_sdp_db = nullptr;
}

void add_uuid128(const uint8_t uuid[LEN_UUID_128]) {
  if (bta_dm_search_cb.num_uuids >= BTA_DM_MAX_DISC_UUIDS) return;
  memcpy(bta_dm_search_cb.uuid_list[bta_dm_search_cb.num_uuids++], uuid, LEN_UUID_128);
}

// A copy in a GKI buffer, or NULL.
uint8_t *copy_buf(const void *p, uint32_t len) {
  auto *p_copy = static_cast<uint8_t *>(GKI_getbuf(static_cast<uint16_t>(len)));
  if (p_copy != nullptr) memcpy(p_copy, p, len);
  return p_copy;
}

/* ---- Finding services ---- */

// The next service to query from the service index on, or the result when
// none is left or a query failed to start.
void bta_dm_find_services() {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  for (; cb.service_index < BTA_MAX_SERVICE_ID; ++cb.service_index) {
    const uint8_t index = cb.service_index;
    if (!service_index_queried(index) || (cb.services_to_search & service_bit(index)) == 0) continue;
    cb.p_sdp_db = static_cast<tSDP_DISC_DB *>(GKI_getbuf(BTA_DM_SDP_DB_SIZE));
    if (cb.p_sdp_db == nullptr) {
      // The service is skipped: its bit goes, so that the result of the
      // others still carries what they found.
      APPL_TRACE_ERROR("#### Failed to allocate SDP DB buffer! ####");
      cb.services_to_search &= ~service_bit(index);
      continue;
    }
    APPL_TRACE_DEBUG("bta_dm_search_cb.services = %04x***********", cb.services);
    tSDP_UUID_VAL uuid{};
    if (index == BTA_USER_SERVICE_ID) {
      uuid = cb.uuid;
      cb.services_to_search &= ~service_bit(index);
    } else if (is_all_services()) {
      APPL_TRACE_DEBUG("services_to_search = %08x", cb.services_to_search);
      if (cb.services_to_search & service_bit(BTA_RES_SERVICE_ID)) {
        uuid = uuid16(UUID_SERVCLASS_PNP_INFORMATION);
        cb.services_to_search &= ~service_bit(BTA_RES_SERVICE_ID);
      } else {
        // Every record that uses L2CAP.
        uuid = uuid16(UUID_PROTOCOL_L2CAP);
        cb.services_to_search = 0;
      }
    } else {
      uuid = uuid16(bta_service_id_to_uuid_lkup_tbl[index]);
      cb.services_to_search &= ~service_bit(index);
    }
    if (uuid.len == 0) uuid.len = LEN_UUID_16;
    APPL_TRACE_DEBUG("****************search UUID = %04x***********", uuid.uu.uuid16);
    // A caller's UUID of a length SDP does not know fails like a refused start.
    const bool uuid_ok = uuid.len == LEN_UUID_16 || uuid.len == LEN_UUID_32 || uuid.len == LEN_UUID_128;
    if (uuid_ok && SDP_InitDiscoveryDb(cb.p_sdp_db, BTA_DM_SDP_DB_SIZE, 1, &uuid, 0, nullptr)) {
      memset(g_disc_raw_data_buf, 0, sizeof(g_disc_raw_data_buf));
      cb.p_sdp_db->raw_data = g_disc_raw_data_buf;
      cb.p_sdp_db->raw_size = sizeof(g_disc_raw_data_buf);
      if (SDP_ServiceSearchAttributeRequest(cb.peer_bdaddr, cb.p_sdp_db, bta_dm_sdp_callback)) {
        ++cb.service_index;
        return;
      }
    }
    free_sdp_db();
    cb.service_index = kServiceIndexStop;
    break;
  }
  post_disc_result(BTA_SUCCESS);
}

// What the inquiry EIR says of each requested service: found ones are
// taken (PnP only through SDP), missing ones dropped, an incomplete list
// leaves them to SDP.
void bta_dm_eir_search_services(const tBTM_INQ_RESULTS *p_inq) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  const uint8_t *a = cb.peer_bdaddr;
  APPL_TRACE_DEBUG("BTA searching services in EIR of BDA:0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4],
                   a[5]);
  APPL_TRACE_DEBUG("    with services_to_search=0x%08X", cb.services_to_search);
  for (uint8_t i = 0; i < BTA_MAX_SERVICE_ID; ++i) {
    if ((cb.services_to_search & (1u << i)) == 0) continue;
    const uint16_t uuid = bta_service_id_to_uuid_lkup_tbl[i];
    uint8_t found = BTM_HasInquiryEirService(p_inq, uuid);
    if (uuid == kUuidHeadset && found != BTM_EIR_FOUND) found = BTM_HasInquiryEirService(p_inq, kUuidHeadsetHs);
    if (found == BTM_EIR_FOUND) {
      if (uuid != UUID_SERVCLASS_PNP_INFORMATION) {
        cb.services_found |= 1u << i;
        cb.services_to_search &= ~(1u << i);
      }
    } else if (found == BTM_EIR_NOT_FOUND) {
      cb.services_to_search &= ~(1u << i);
    }
  }
  APPL_TRACE_EVENT("BTA EIR search result, services_to_search=0x%08X, services_found=0x%08X",
                   cb.services_to_search, cb.services_found);
}

/* ---- Names ---- */

// True when the name request started or waits for the name notification.
bool bta_dm_read_remote_device_name(const BD_ADDR bd_addr) {
  APPL_TRACE_DEBUG("bta_dm_read_remote_device_name");
  memset(bta_dm_search_cb.peer_name, 0, sizeof(bta_dm_search_cb.peer_name));
  const tBTM_RESULT result = BTM_ReadRemoteDeviceName(bd_addr, bta_dm_remname_cback, kTransportBrEdr);
  if (result == BTM_CMD_STARTED) {
    APPL_TRACE_DEBUG("bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName is started");
    return true;
  }
  if (result == BTM_BUSY) {
    APPL_TRACE_DEBUG("bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName is busy");
    // The request of the security manager answers through its notification.
    BTM_SecAddRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
    return true;
  }
  APPL_TRACE_WARNING("bta_dm_read_remote_device_name: BTM_ReadRemoteDeviceName returns 0x%02X", result);
  return false;
}

// True while an A2DP stream is busy on a listed peer: no name requests then.
bool bta_dm_av_streaming() {
  if (bta_dm_cb.cur_av_count == 0) return false;
  bool busy = false;
  for (uint8_t i = 0; i < bta_dm_cb.device_list.count; ++i) {
    const tBTA_DM_PEER_DEVICE &peer = bta_dm_cb.device_list.peer_device[i];
    APPL_TRACE_WARNING("%dth peer conn_state:%d , info:%d ", i, peer.conn_state, peer.info);
    if (peer.info & BTA_DM_DI_AV_ACTIVE) busy = true;
  }
  return busy;
}

/* ---- One device ---- */

void bta_dm_discover_device(const BD_ADDR remote_bd_addr) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  const uint8_t *a = remote_bd_addr;
  APPL_TRACE_DEBUG("bta_dm_discover_device, BDA:0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  memcpy(cb.peer_bdaddr, remote_bd_addr, BD_ADDR_LEN);
  APPL_TRACE_DEBUG("bta_dm_discover_device name_discover_done = %d p_btm_inq_info 0x%x ", cb.name_discover_done,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(cb.p_btm_inq_info)));
  if (cb.p_btm_inq_info != nullptr)
    APPL_TRACE_DEBUG("bta_dm_discover_device appl_knows_rem_name %d", cb.p_btm_inq_info->appl_knows_rem_name);

  if (!cb.name_discover_done && (cb.p_btm_inq_info == nullptr || !cb.p_btm_inq_info->appl_knows_rem_name)) {
    if (!bta_dm_av_streaming() && bta_dm_read_remote_device_name(cb.peer_bdaddr)) return;
    // Handled without a name.
    cb.name_discover_done = true;
  }

  if (cb.services != 0) {
    cb.services_to_search = cb.services;
    cb.service_index = 0;
    cb.services_found = 0;
    cb.num_uuids = 0;
    cb.peer_scn = 0;
    if (!is_user_service() && cb.p_btm_inq_info != nullptr && !cb.sdp_search)
      bta_dm_eir_search_services(cb.p_btm_inq_info);
    if (cb.services_to_search != 0) {
      cb.wait_disc = !BTM_IsAclConnectionUp(cb.peer_bdaddr, BT_TRANSPORT_BR_EDR);
      cb.sdp_results = false;
      bta_dm_find_services();
      return;
    }
  }
  post_disc_result(BTA_SUCCESS);
}

// The first entry from `p` on whose name the EIR did not carry: those get
// neither a name request nor service discovery.
tBTM_INQ_RESULTS *bta_dm_next_unnamed(tBTM_INQ_RESULTS *p) {
  while (p != nullptr && p->name_in_eir) p = BTM_InqDbNext(p);
  return p;
}

void bta_dm_walk_from(tBTM_INQ_RESULTS *p) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  cb.p_btm_inq_info = bta_dm_next_unnamed(p);
  if (cb.p_btm_inq_info == nullptr) {
    cb.services = 0;
    post_search_cmpl(BTA_DM_SEARCH_CMPL_DISC);
    return;
  }
  cb.name_discover_done = false;
  memset(cb.peer_name, 0, sizeof(cb.peer_name));
  bta_dm_discover_device(cb.p_btm_inq_info->remote_bd_addr);
}

/* ---- Actions ---- */

using Msg = tBTA_DM_SEARCH_MSG;

void bta_dm_search_start(Msg *p_data) {
  const tBTA_DM_API_SEARCH &req = p_data->search;
  APPL_TRACE_DEBUG("bta_dm_search_start avoid_scatter=%d", p_bta_dm_cfg->avoid_scatter);
  if (p_bta_dm_cfg->avoid_scatter && req.rs_res == 0) {
    APPL_TRACE_EVENT("bta_dm_check_av:%d", bta_dm_cb.cur_av_count);
    for (uint8_t i = 0; i < bta_dm_cb.device_list.count; ++i) {
      const tBTA_DM_PEER_DEVICE &peer = bta_dm_cb.device_list.peer_device[i];
      APPL_TRACE_WARNING("[%d]: state:%d, info:x%x, avoid_rs %d", i, peer.conn_state, peer.info, 0);
    }
  }
  BTM_ClearInqDb(nullptr);
  bta_dm_search_cb.p_search_cback = req.p_cback;
  bta_dm_search_cb.services = req.services;
  tBTM_INQ_PARMS parms{};
  parms.mode = req.inq_params.mode;
  parms.duration = req.inq_params.duration;
  parms.max_resps = req.inq_params.max_resps;
  parms.report_dup = req.inq_params.report_dup;
  parms.filter_cond_type = req.inq_params.filter_type;
  memcpy(parms.filter_cond, req.inq_params.filter_cond, sizeof(parms.filter_cond));
  const tBTM_RESULT status = BTM_StartInquiry(&parms, bta_dm_inq_results_cb, bta_dm_inq_cmpl_cb);
  APPL_TRACE_EVENT("bta_dm_search_start status=%d", status);
  if (status != BTM_CMD_STARTED) {
    tBTM_INQUIRY_CMPL none{};
    bta_dm_inq_cmpl_cb(&none);
  }
}

void bta_dm_search_cancel_notify(Msg *) {
  send(BTA_DM_SEARCH_CANCEL_CMPL_EVT, nullptr);
  if (!bta_dm_search_cb.name_discover_done) BTM_CancelRemoteDeviceName();
}

void bta_dm_search_cancel_action(Msg *) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  // The wait between two devices ends with the search: neither its timer
  // nor the peer's link going down may walk on.
  bta_sys_stop_timer(&cb.search_timer);
  cb.wait_disc = false;
  cb.sdp_results = false;
  if (BTM_IsInquiryActive()) {
    if (BTM_CancelInquiry() == BTM_CMD_STARTED) return;  // the inquiry's completion ends the cancel
    // The search complete notifies on its way through search cancelling;
    // a notification here too would report the cancel twice.
    post_search_cmpl(BTA_DM_SEARCH_CMPL_DISC);
  } else if (cb.name_discover_done) {
    post_inq_cmpl(0, BTA_DM_SEARCH_CMPL_DISC);
  } else {
    BTM_CancelRemoteDeviceName();
    post_rem_name(cb.peer_bdaddr, nullptr, BTA_DM_SEARCH_CMPL_DISC);
  }
}

void bta_dm_discover(Msg *p_data) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  const tBTA_DM_API_DISCOVER &req = p_data->discover;
  APPL_TRACE_EVENT("bta_dm_discover services_to_search=0x%04X, sdp_search=%d", req.services, req.sdp_search);
  cb.p_search_cback = req.p_cback;
  cb.services = req.services;
  cb.services_to_search = req.services;
  cb.sdp_search = req.sdp_search;
  cb.uuid.len = req.uuid.len;
  memcpy(&cb.uuid.uu, &req.uuid.uu, sizeof(cb.uuid.uu));
  cb.service_index = 0;
  cb.services_found = 0;
  memset(cb.peer_name, 0, sizeof(cb.peer_name));
  cb.name_discover_done = false;
  cb.p_btm_inq_info = BTM_InqDbRead(req.bd_addr);
  bta_dm_discover_device(req.bd_addr);
}

void bta_dm_inq_cmpl(Msg *p_data) {
  APPL_TRACE_DEBUG("bta_dm_inq_cmpl");
  tBTA_DM_SEARCH data{};
  data.inq_cmpl.num_resps = p_data->inq_cmpl.num;
  send(BTA_DM_INQ_CMPL_EVT, &data);
  bta_dm_walk_from(BTM_InqDbFirst());
}

void bta_dm_rmt_name(Msg *p_data) {
  if (p_data->rem_name.bd_name[0] != 0 && bta_dm_search_cb.p_btm_inq_info != nullptr)
    bta_dm_search_cb.p_btm_inq_info->appl_knows_rem_name = true;
  bta_dm_discover_device(bta_dm_search_cb.peer_bdaddr);
}

void bta_dm_disc_rmt_name(Msg *p_data) {
  tBTM_INQ_RESULTS *p_inq = BTM_InqDbRead(bta_dm_search_cb.peer_bdaddr);
  if (p_data->rem_name.bd_name[0] != 0 && p_inq != nullptr) p_inq->appl_knows_rem_name = true;
  bta_dm_discover_device(bta_dm_search_cb.peer_bdaddr);
}

// The record of the caller's service. A 128-bit UUID on the Base UUID names
// the same service as its short form, which is how records usually list it
// (the HAL always asks in 128 bits), and the database's lookup compares
// equal lengths only.
const tSDP_DB_REC *bta_dm_find_caller_service(const tSDP_DISC_DB *p_db, const tSDP_UUID_VAL &uuid) {
  const tSDP_DB_REC *p_rec = SDP_FindServiceUUIDInDb(p_db, &uuid, nullptr);
  if (p_rec != nullptr || uuid.len != LEN_UUID_128) return p_rec;
  const uint8_t *u = uuid.uu.uuid128;
  if (memcmp(u + 4, sdp_base_uuid + 4, LEN_UUID_128 - 4) != 0) return nullptr;
  tSDP_UUID_VAL short_form{};
  if (u[0] == 0 && u[1] == 0) {
    short_form.len = LEN_UUID_16;
    short_form.uu.uuid16 = static_cast<uint16_t>(u[2] << 8 | u[3]);
  } else {
    short_form.len = LEN_UUID_32;
    short_form.uu.uuid32 = static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
                           static_cast<uint32_t>(u[2]) << 8 | u[3];
  }
  return SDP_FindServiceUUIDInDb(p_db, &short_form, nullptr);
}

// Whether the query just answered found its service (index `index`).
void bta_dm_sdp_take_service(uint8_t index, tSDP_STATUS status) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  const tSDP_DB_REC *p_rec = nullptr;
  uint16_t service = 0;
  if (index == BTA_USER_SERVICE_ID) {
    p_rec = bta_dm_find_caller_service(cb.p_sdp_db, cb.uuid);
    tSDP_PROTO_ENTRY pe{};
    if (p_rec != nullptr && SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe))
      cb.peer_scn = static_cast<uint8_t>(pe.params[0]);
  } else {
    service = bta_service_id_to_uuid_lkup_tbl[index];
    p_rec = SDP_FindServiceInDb(cb.p_sdp_db, service, nullptr);
  }
  if (p_rec == nullptr && !(status == SDP_DB_FULL && !is_all_services())) return;
  if (service == UUID_SERVCLASS_PNP_INFORMATION &&
      (p_rec == nullptr || SDP_FindAttributeInRec(p_rec, kAttrPnpPrimary) == nullptr))
    return;
  cb.services_found |= 1u << index;
  uint8_t uuid128[LEN_UUID_128];
  uuid_to_uuid128(index == BTA_USER_SERVICE_ID ? cb.uuid : uuid16(service), uuid128);
  add_uuid128(uuid128);
}

// An all-services query: the 128-bit service class of every record.
void bta_dm_sdp_take_uuid128s() {
  for (const tSDP_DB_REC *p_rec = SDP_FindServiceInDb_128bit(bta_dm_search_cb.p_sdp_db, nullptr); p_rec != nullptr;
       p_rec = SDP_FindServiceInDb_128bit(bta_dm_search_cb.p_sdp_db, p_rec)) {
    tSDP_UUID_VAL u{};
    if (!SDP_FindServiceUUIDInRec_128bit(p_rec, &u) || u.len != LEN_UUID_128) continue;
    // The lookup gives it least significant byte first.
    uint8_t uuid128[LEN_UUID_128];
    std::reverse_copy(u.uu.uuid128, u.uu.uuid128 + LEN_UUID_128, uuid128);
    add_uuid128(uuid128);
  }
}

void bta_dm_sdp_result(Msg *p_data) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  const tSDP_STATUS s = p_data->sdp_event.sdp_result;
  if (s == SDP_SUCCESS || s == SDP_NO_RECS_MATCH || s == SDP_DB_FULL) {
    APPL_TRACE_DEBUG("sdp_result::0x%x", s);
    if (cb.p_sdp_db != nullptr && cb.service_index >= 1 && cb.service_index <= BTA_MAX_SERVICE_ID) {
      // The service just queried; after an all-services query of every
      // record, each of the services after it as well.
      uint8_t last = cb.service_index - 1;
      if (is_all_services() && cb.services_to_search == 0) last = BTA_MAX_SERVICE_ID - 1;
      for (uint8_t index = cb.service_index - 1; index <= last; ++index) {
        if (service_index_queried(index) && (cb.services & service_bit(index)) != 0) bta_dm_sdp_take_service(index, s);
      }
      if (last != cb.service_index - 1) cb.service_index = BTA_MAX_SERVICE_ID;
      APPL_TRACE_DEBUG("bta_dm_sdp_result services_found = %04x", cb.services_found);
      if (is_all_services()) bta_dm_sdp_take_uuid128s();
    }
    if (cb.services_to_search != 0) {
      free_sdp_db();
      bta_dm_find_services();
      return;
    }
    BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
    tBTA_DM_DISC_RESULT *p_msg = new_disc_result(BTA_SUCCESS);
    if (p_msg != nullptr) {
      tBTA_DM_DISC_RES &res = p_msg->result.disc_res;
      if (cb.num_uuids != 0) {
        res.p_uuid_list = copy_buf(cb.uuid_list, cb.num_uuids * LEN_UUID_128);
        if (res.p_uuid_list != nullptr)
          res.num_uuids = cb.num_uuids;
        else
          APPL_TRACE_ERROR("%s: Unable to allocate memory for uuid_list", "bta_dm_sdp_result");
      }
      const tSDP_DISC_DB *p_db = cb.p_sdp_db;
      if (p_db != nullptr && p_db->raw_data != nullptr && p_db->raw_used != 0) {
        const uint32_t used = std::min<uint32_t>(p_db->raw_used, BTA_DM_RAW_DATA_SIZE);
        APPL_TRACE_DEBUG("bta_dm_sdp_result (raw_data used = 0x%x raw_data_ptr = 0x%x)\r\n", used,
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_db->raw_data)));
        res.p_raw_data = copy_buf(p_db->raw_data, used);
        if (res.p_raw_data != nullptr)
          res.raw_data_size = used;
        else
          APPL_TRACE_ERROR("bta_dm_sdp_result GKI Alloc failed to allocate %d bytes !!\r\n", used);
      } else {
        APPL_TRACE_DEBUG("bta_dm_sdp_result raw data size is 0 or raw_data is null!!\r\n");
      }
      if (cb.peer_scn != 0) {
        res.result = static_cast<uint16_t>(BTA_DM_DISC_SCN_RESULT + cb.peer_scn);
        res.services |= BTA_USER_SERVICE_MASK;
        APPL_TRACE_EVENT(" Piggy back the SCN over result field  SCN=%d", cb.peer_scn);
      }
    }
    if (cb.p_sdp_db != nullptr) cb.p_sdp_db->raw_data = nullptr;
    free_sdp_db();
    if (p_msg != nullptr) bta_sys_sendmsg(p_msg);
    return;
  }
  // No link to wait for after these.
  if (s == SDP_PAGE_TIMEOUT || s == SDP_CONN_FAILED || s == SDP_SECURITY_ERR || s == SDP_CONN_REJECTED)
    cb.wait_disc = false;
  free_sdp_db();
  BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
  post_disc_result(BTA_FAILURE);
}

void bta_dm_di_disc_cmpl(Msg *p_data) {
  tBTA_DM_SEARCH data{};
  memcpy(data.di_disc.bd_addr, bta_dm_search_cb.peer_bdaddr, BD_ADDR_LEN);
  const uint16_t result = p_data->hdr.offset;
  if (result == SDP_SUCCESS || result == SDP_DB_FULL) {
    data.di_disc.num_record = SDP_GetNumDiRecords(bta_dm_di_cb.p_di_db);
    data.di_disc.result = BTA_SUCCESS;
  } else {
    data.di_disc.result = BTA_FAILURE;
  }
  bta_dm_di_cb.p_di_db = nullptr;
  free_sdp_db();
  send(BTA_DM_DI_DISC_CMPL_EVT, &data);
}

void bta_dm_search_cmpl(Msg *p_data) {
  APPL_TRACE_DEBUG("bta_dm_search_cmpl");
  if (p_data->hdr.layer_specific == BTA_DM_SEARCH_CMPL_DI) {
    bta_dm_di_disc_cmpl(p_data);
    return;
  }
  send(BTA_DM_DISC_CMPL_EVT, nullptr);
}

void bta_dm_free_sdp_db(Msg *) { free_sdp_db(); }

void bta_dm_disc_result(Msg *p_data) {
  APPL_TRACE_DEBUG("bta_dm_disc_result");
  // The completion is posted before the result goes out: a caller that asks
  // for the next discovery as soon as it hears the result (from its own
  // thread) then finds the search idle instead of being ignored as a request
  // during this discovery. The caller still hears the result first.
  post_search_cmpl(BTA_DM_SEARCH_CMPL_DISC);
  send(BTA_DM_DISC_RES_EVT, &p_data->disc_result.result);
}

void bta_dm_search_result(Msg *p_data) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  const tBTA_DM_DISC_RES &res = p_data->disc_result.result.disc_res;
  APPL_TRACE_DEBUG("bta_dm_search_result searching:0x%04x, result:0x%04x", cb.services, res.services);
  if (cb.services == 0 || res.services != 0) send(BTA_DM_DISC_RES_EVT, &p_data->disc_result.result);
  cb.search_timer.p_cback = bta_dm_search_timer_cback;
  cb.sdp_results = true;
  bta_sys_start_timer(&cb.search_timer, 0, cb.wait_disc ? kWaitLinkDownMs : kNextDeviceMs);
}

// A copy of the request, kept for the way back to idle.
void bta_dm_queue(const BT_HDR *p_msg, uint16_t size) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  if (cb.p_search_queue != nullptr) GKI_freebuf(cb.p_search_queue);
  cb.p_search_queue = static_cast<BT_HDR *>(GKI_getbuf(size));
  if (cb.p_search_queue != nullptr) memcpy(cb.p_search_queue, p_msg, size);
}

void bta_dm_queue_search(Msg *p_data) { bta_dm_queue(reinterpret_cast<BT_HDR *>(p_data), sizeof(tBTA_DM_API_SEARCH)); }

void bta_dm_queue_disc(Msg *p_data) {
  const uint8_t num_uuid = p_data->discover.p_uuid != nullptr ? p_data->discover.num_uuid : 0;
  const uint16_t size = static_cast<uint16_t>(sizeof(tBTA_DM_API_DISCOVER) + num_uuid * sizeof(tBT_UUID));
  bta_dm_queue(reinterpret_cast<BT_HDR *>(p_data), size);
  // The UUIDs travel behind the record.
  auto *p_copy = reinterpret_cast<tBTA_DM_API_DISCOVER *>(bta_dm_search_cb.p_search_queue);
  if (p_copy != nullptr) {
    p_copy->num_uuid = num_uuid;
    p_copy->p_uuid = num_uuid != 0 ? reinterpret_cast<tBT_UUID *>(p_copy + 1) : nullptr;
  }
}

void bta_dm_search_clear_queue(Msg *) {
  if (bta_dm_search_cb.p_search_queue == nullptr) return;
  GKI_freebuf(bta_dm_search_cb.p_search_queue);
  bta_dm_search_cb.p_search_queue = nullptr;
}

void bta_dm_search_cancel_cmpl(Msg *) {
  if (bta_dm_search_cb.p_search_queue == nullptr) return;
  bta_sys_sendmsg(bta_dm_search_cb.p_search_queue);
  bta_dm_search_cb.p_search_queue = nullptr;
}

void bta_dm_search_cancel_transac_cmpl(Msg *) {
  free_sdp_db();
  bta_dm_search_cancel_notify(nullptr);
}

void bta_dm_di_disc(Msg *p_data) {
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  const tBTA_DM_API_DI_DISC &req = p_data->di_disc;
  cb.p_search_cback = req.p_cback;
  memcpy(cb.peer_bdaddr, req.bd_addr, BD_ADDR_LEN);
  bta_dm_di_cb.p_di_db = req.p_sdp_db;
  // No name step: a cancel meanwhile ends through the remote-name path.
  cb.name_discover_done = false;
  cb.p_sdp_db = static_cast<tSDP_DISC_DB *>(GKI_getbuf(BTA_DM_SDP_DB_SIZE));
  if (cb.p_sdp_db == nullptr) {
    APPL_TRACE_WARNING("No buffer to start DI discovery");
  } else if (SDP_DiDiscover(req.bd_addr, req.p_sdp_db, req.len, bta_dm_di_disc_callback) == SDP_SUCCESS) {
    return;
  }
  free_sdp_db();
  post_search_cmpl(BTA_DM_SEARCH_CMPL_DI, BTA_FAILURE);
}

/* ---- The state table ---- */

enum Action : uint8_t {
  kSearchStart,
  kSearchCancel,
  kDiscover,
  kInqCmpl,
  kRmtName,
  kSdpResult,
  kSearchCmpl,
  kFreeSdpDb,
  kDiscResult,
  kSearchResult,
  kQueueSearch,
  kQueueDisc,
  kSearchClearQueue,
  kSearchCancelCmpl,
  kSearchCancelNotify,
  kSearchCancelTransacCmpl,
  kDiscRmtName,
  kDiDisc,
  kNone,  // 18: no action
};

using tBTA_DM_SEARCH_ACTION = void (*)(Msg *);
constexpr std::array<tBTA_DM_SEARCH_ACTION, kNone> bta_dm_search_action = {
    bta_dm_search_start,       bta_dm_search_cancel_action, bta_dm_discover,
    bta_dm_inq_cmpl,           bta_dm_rmt_name,             bta_dm_sdp_result,
    bta_dm_search_cmpl,        bta_dm_free_sdp_db,          bta_dm_disc_result,
    bta_dm_search_result,      bta_dm_queue_search,         bta_dm_queue_disc,
    bta_dm_search_clear_queue, bta_dm_search_cancel_cmpl,   bta_dm_search_cancel_notify,
    bta_dm_search_cancel_transac_cmpl, bta_dm_disc_rmt_name, bta_dm_di_disc,
};

struct Cell {
  Action first;
  Action second;
  uint8_t next;
};

constexpr uint8_t kIdle = BTA_DM_SEARCH_IDLE;
constexpr uint8_t kActive = BTA_DM_SEARCH_ACTIVE;
constexpr uint8_t kCancelling = BTA_DM_SEARCH_CANCELLING;
constexpr uint8_t kDiscActive = BTA_DM_DISCOVER_ACTIVE;
constexpr size_t kStates = 4;
constexpr size_t kEvents = 9;

// bta_dm_search_st_tbl: by state, then by the event's low byte.
constexpr Cell bta_dm_search_st_tbl[kStates][kEvents] = {
    // idle
    {
        /* search request    */ {kSearchStart, kNone, kActive},
        /* search cancel     */ {kSearchCancelNotify, kNone, kIdle},
        /* discover request  */ {kDiscover, kNone, kDiscActive},
        /* inquiry complete  */ {kNone, kNone, kIdle},
        /* remote name       */ {kNone, kNone, kIdle},
        /* SDP result        */ {kFreeSdpDb, kNone, kIdle},
        /* search complete   */ {kNone, kNone, kIdle},
        /* discovery result  */ {kNone, kNone, kIdle},
        /* Device ID request */ {kDiDisc, kNone, kActive},
    },
    // search active
    {
        /* search request    */ {kNone, kNone, kActive},
        /* search cancel     */ {kSearchCancel, kNone, kCancelling},
        /* discover request  */ {kNone, kNone, kActive},
        /* inquiry complete  */ {kInqCmpl, kNone, kActive},
        /* remote name       */ {kRmtName, kNone, kActive},
        /* SDP result        */ {kSdpResult, kNone, kActive},
        /* search complete   */ {kSearchCmpl, kNone, kIdle},
        /* discovery result  */ {kSearchResult, kNone, kActive},
        /* Device ID request */ {kNone, kNone, kActive},
    },
    // search cancelling
    {
        /* search request    */ {kQueueSearch, kNone, kCancelling},
        /* search cancel     */ {kSearchClearQueue, kSearchCancelNotify, kCancelling},
        /* discover request  */ {kQueueDisc, kNone, kCancelling},
        /* inquiry complete  */ {kSearchCancelCmpl, kNone, kIdle},
        /* remote name       */ {kSearchCancelTransacCmpl, kSearchCancelCmpl, kIdle},
        /* SDP result        */ {kSearchCancelTransacCmpl, kSearchCancelCmpl, kIdle},
        /* search complete   */ {kSearchCancelTransacCmpl, kSearchCancelCmpl, kIdle},
        /* discovery result  */ {kSearchCancelTransacCmpl, kSearchCancelCmpl, kIdle},
        /* Device ID request */ {kNone, kNone, kCancelling},
    },
    // discover active
    {
        /* search request    */ {kNone, kNone, kDiscActive},
        /* search cancel     */ {kSearchCancelNotify, kNone, kCancelling},
        /* discover request  */ {kNone, kNone, kDiscActive},
        /* inquiry complete  */ {kNone, kNone, kDiscActive},
        /* remote name       */ {kDiscRmtName, kNone, kDiscActive},
        /* SDP result        */ {kSdpResult, kNone, kDiscActive},
        /* search complete   */ {kSearchCmpl, kNone, kIdle},
        /* discovery result  */ {kDiscResult, kNone, kDiscActive},
        /* Device ID request */ {kNone, kNone, kDiscActive},
    },
};

void run(Msg *p_msg) {
  const uint8_t row = p_msg->hdr.event & 0x00FF;
  const uint16_t state = bta_dm_search_cb.state;
  APPL_TRACE_EVENT("bta_dm_search_sm_execute state:%d, event:0x%x", state, p_msg->hdr.event);
  if (row >= kEvents || state >= kStates) return;
  const Cell &cell = bta_dm_search_st_tbl[state][row];
  bta_dm_search_cb.state = cell.next;
  if (cell.first != kNone) bta_dm_search_action[cell.first](p_msg);
  if (cell.second != kNone) bta_dm_search_action[cell.second](p_msg);
}

}  // namespace

extern "C" {

bool bta_dm_search_sm_execute(BT_HDR *p_msg) {
  auto *p = reinterpret_cast<Msg *>(p_msg);
  run(p);
  // The copies a discovery result carried were the callback's to read.
  if (p->hdr.event == BTA_DM_DISCOVERY_RESULT_EVT) {
    tBTA_DM_DISC_RES &res = p->disc_result.result.disc_res;
    if (res.p_raw_data != nullptr) GKI_freebuf(res.p_raw_data);
    if (res.p_uuid_list != nullptr) GKI_freebuf(res.p_uuid_list);
    res.p_raw_data = nullptr;
    res.p_uuid_list = nullptr;
  }
  return true;
}

void bta_dm_search_sm_disable(void) { bta_sys_deregister(BTA_ID_DM_SEARCH); }

void bta_dm_search_cancel(tBTA_DM_MSG *p_data) {
  if (p_data != nullptr) {
    bta_dm_search_cancel_action(reinterpret_cast<Msg *>(p_data));
    return;
  }
  tBTA_DM_HDR cancel{};
  cancel.event = BTA_DM_API_SEARCH_CANCEL_EVT;
  run(reinterpret_cast<Msg *>(&cancel));
}

void bta_dm_discover_next_device(void) {
  APPL_TRACE_DEBUG("bta_dm_discover_next_device");
  if (bta_dm_search_cb.p_btm_inq_info == nullptr) return;
  bta_dm_walk_from(BTM_InqDbNext(bta_dm_search_cb.p_btm_inq_info));
}

void bta_dm_search_timer_cback(GKI_TIMER_ENTRY *) {
  APPL_TRACE_EVENT(" bta_dm_search_timer_cback  ");
  bta_dm_search_cb.wait_disc = false;
  bta_dm_discover_next_device();
}

void bta_dm_inq_results_cb(tBTM_INQ_RESULTS *p_inq, uint8_t *p_eir) {
  tBTA_DM_SEARCH result{};
  tBTA_DM_INQ_RES &res = result.inq_res;
  memcpy(res.bd_addr, p_inq->remote_bd_addr, BD_ADDR_LEN);
  memcpy(res.dev_class, p_inq->dev_class, DEV_CLASS_LEN);
  res.is_limited = (p_inq->dev_class[1] & 0x20) != 0;
  res.rssi = p_inq->rssi;
  res.p_eir = p_eir;
  send(BTA_DM_INQ_RES_EVT, &result);
  if (res.remt_name_not_required) {
    if (tBTM_INQ_RESULTS *p_entry = BTM_InqDbRead(p_inq->remote_bd_addr); p_entry != nullptr)
      p_entry->appl_knows_rem_name = true;
  }
}

void bta_dm_inq_cmpl_cb(void *p_result) {
  APPL_TRACE_DEBUG("bta_dm_inq_cmpl_cb");
  post_inq_cmpl(static_cast<const tBTM_INQUIRY_CMPL *>(p_result)->num_resp, 0);
}

void bta_dm_remname_cback(void *p_remote_name) {
  const auto *p = static_cast<const tBTM_REMOTE_DEV_NAME *>(p_remote_name);
  APPL_TRACE_DEBUG("bta_dm_remname_cback len = %d name=<%s>", p->length, p->remote_bd_name);
  tBTA_DM_SEARCH_CB &cb = bta_dm_search_cb;
  cb.name_discover_done = true;
  memset(cb.peer_name, 0, sizeof(cb.peer_name));
  memcpy(cb.peer_name, p->remote_bd_name,
         strnlen(reinterpret_cast<const char *>(p->remote_bd_name), BD_NAME_LEN));
  BTM_SecDeleteRmtNameNotifyCallback(bta_dm_service_search_remname_cback);
  post_rem_name(cb.peer_bdaddr, cb.peer_name, 0);
}

void bta_dm_service_search_remname_cback(const BD_ADDR bd_addr, const uint8_t *, const uint8_t *bd_name) {
  APPL_TRACE_DEBUG("bta_dm_service_search_remname_cback name=<%s>", bd_name != nullptr ? (const char *)bd_name : "");
  tBTM_REMOTE_DEV_NAME rem{};
  if (memcmp(bd_addr, bta_dm_search_cb.peer_bdaddr, BD_ADDR_LEN) == 0) {
    rem.status = BTM_SUCCESS;
    if (bd_name != nullptr) {
      rem.length = static_cast<uint16_t>(strnlen(reinterpret_cast<const char *>(bd_name), BD_NAME_LEN - 1));
      memcpy(rem.remote_bd_name, bd_name, rem.length);
    }
    memcpy(rem.bd_addr, bd_addr, BD_ADDR_LEN);
    bta_dm_remname_cback(&rem);
    return;
  }
  // Another device's name came: ask for the peer's own now.
  const tBTM_RESULT result =
      BTM_ReadRemoteDeviceName(bta_dm_search_cb.peer_bdaddr, bta_dm_remname_cback, kTransportBrEdr);
  if (result == BTM_BUSY) {
    APPL_TRACE_DEBUG("bta_dm_service_search_remname_cback: BTM_ReadRemoteDeviceName is busy");
    return;
  }
  if (result == BTM_CMD_STARTED) return;
  APPL_TRACE_WARNING("bta_dm_service_search_remname_cback: BTM_ReadRemoteDeviceName returns 0x%02X", result);
  rem.status = BTM_ERR_PROCESSING;
  memcpy(rem.bd_addr, bta_dm_search_cb.peer_bdaddr, BD_ADDR_LEN);
  bta_dm_remname_cback(&rem);
}

void bta_dm_sdp_callback(tSDP_STATUS sdp_status) {
  auto *p_msg = new_msg<tBTA_DM_SDP_RESULT>(BTA_DM_SDP_RESULT_EVT);
  if (p_msg == nullptr) return;
  p_msg->sdp_result = sdp_status;
  bta_sys_sendmsg(p_msg);
}

void bta_dm_di_disc_callback(tSDP_STATUS result) { post_search_cmpl(BTA_DM_SEARCH_CMPL_DI, result); }

/* ---- Device ID records of a discovery ---- */

tBTA_STATUS BTA_DmGetDiRecord(uint8_t get_record_index, tSDP_DEV_ID_RESULT *p_device_info, tSDP_DISC_DB *p_db) {
  return SDP_GetDiRecord(get_record_index, p_device_info, p_db) == SDP_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
}

}  // extern "C"
