// The message access client module's actions: enable and registration,
// discovery of the phone's server instances, the instance choice and open,
// the requests on the connection, the folder walk and the core's callbacks.
#include <stdio.h>
#include <string.h>

#include "btm_api.h"
#include "bta_mce_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "mce_api.h"

namespace {

constexpr uint16_t kMasUuid = 0x1132;
constexpr uint16_t kMnsUuid = 0x1133;
// The search callback needs the name, instance id and supported types from a record; the PSM is
// optional and counts as 0 when absent.
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrGoepPsm = 0x0200;
constexpr uint16_t kAttrMasInstanceId = 0x0315;
constexpr uint16_t kAttrSupportedTypes = 0x0316;
constexpr uint16_t kClientSecurity = 0x12;

// One database serves each discovery, so two must not overlap; disc_active guards that. Reported
// service names point into it and hold until the next discovery sets it up again.
alignas(8) uint8_t bta_mce_sdp_db_data[4500];
const tBTA_MCE_CFG bta_mce_cfg = {sizeof(bta_mce_sdp_db_data),
                                  reinterpret_cast<tSDP_DISC_DB *>(bta_mce_sdp_db_data)};

// Indexed by a request's msg_type, so the order is fixed: type 2 selects the MMS bit. Callers must
// check that the type is below 4.
constexpr uint8_t kTypeBits[4] = {BTA_MCE_SUP_SMS_GSM, BTA_MCE_SUP_SMS_CDMA, BTA_MCE_SUP_MMS, BTA_MCE_SUP_EMAIL};

// The module has a single session record, so one connection at a time is possible.
tBTA_MCE_SCB *scb() { return &bta_mce_cb.scb; }

// A NULL address is allowed and reported as all zeros, since the data starts out cleared.
void report_status(uint8_t event, uint8_t status, const BD_ADDR bd_addr) {
  tBTA_MCE data{};
  data.hdr.status = status;
  if (bd_addr != nullptr) memcpy(data.hdr.bd_addr, bd_addr, BD_ADDR_LEN);
  bta_mce_report(event, &data);
}

void report_conn(uint8_t event, uint8_t status, const tBTA_MCE_SCB *p_scb, uint16_t handle, uint8_t state,
                 uint8_t reason) {
  tBTA_MCE data{};
  data.conn.status = status;
  if (p_scb != nullptr) memcpy(data.conn.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  data.conn.handle = handle;
  data.conn.state = state;
  data.conn.reason = reason;
  bta_mce_report(event, &data);
}

void report_handle(uint8_t event, uint8_t status, const tBTA_MCE_SCB *p_scb) {
  tBTA_MCE data{};
  data.msg_status.status = status;
  memcpy(data.msg_status.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  memcpy(data.msg_status.handle, p_scb->msg_handle, sizeof(data.msg_status.handle));
  // The terminator is set by hand, so the client can read the handle as text whatever the record
  // held.
  data.msg_status.handle[BTA_MCE_HANDLE_LEN] = '\0';
  bta_mce_report(event, &data);
}

// At most max characters of the number are copied and then terminated, so max must be smaller than
// the size of data.push.number.
void report_push(uint8_t status, const tBTA_MCE_SCB *p_scb, size_t max) {
  tBTA_MCE data{};
  data.push.status = status;
  memcpy(data.push.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  const size_t n = strnlen(p_scb->target_num, max);
  memcpy(data.push.number, p_scb->target_num, n);
  data.push.number[n] = '\0';
  bta_mce_report(BTA_MCE_SEND_MSG_IND_EVT, &data);
}

/* ---- Actions ---- */

void bta_mce_conn_state_cback(uint16_t handle, uint8_t state);
void bta_mce_mns_conn_state_cback(uint16_t handle, uint8_t state, obx_evt_param_t param);
void bta_mce_set_path_cback(uint16_t handle, uint8_t rsp_code);
void bta_mce_get_rsp_cback(uint16_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
void bta_mce_put_rsp_cback(uint16_t handle, uint8_t rsp_code);
void bta_mce_timeout_cback(uint16_t handle);
void bta_mce_put_ind_cback(uint16_t handle, obx_packet_t *p_pkt);
void bta_mce_abort_ind_cback(uint16_t handle);
void bta_mce_mns_disconn_req_cback(uint16_t handle);

// The entries are matched by position, so their order must follow the fields of tMCE_REGISTER.
const tMCE_REGISTER bta_mce_core_reg = {
    bta_mce_conn_state_cback, bta_mce_mns_conn_state_cback, bta_mce_set_path_cback,
    bta_mce_get_rsp_cback,    bta_mce_put_rsp_cback,        bta_mce_timeout_cback,
    bta_mce_put_ind_cback,    bta_mce_abort_ind_cback,      bta_mce_mns_disconn_req_cback,
};

// The callback is stored first because bta_mce_report drops events while it is NULL. The client
// gets two enable events, and the second carries the outcome of MCE_Register.
void bta_mce_enable(tBTA_MCE_DATA *p_data) {
  bta_mce_cb.p_cback = p_data->p_cback;
  report_status(BTA_MCE_ENABLE_EVT, BTA_MCE_FAIL, nullptr);
  const uint8_t registered = MCE_Register(&bta_mce_core_reg);
  report_status(BTA_MCE_ENABLE_EVT, registered == 1 ? BTA_MCE_SUCCESS : BTA_MCE_FAIL, nullptr);
}

void bta_mce_api_register(tBTA_MCE_DATA *p_data) {
  const uint8_t scn = BTM_AllocateSCN();
  // An empty name is passed to the registration as NULL, while the record below gets the text as
  // it is.
  const char *p_name = p_data->name[0] != '\0' ? p_data->name : nullptr;
  const uint8_t status = MNS_Register(0, p_name, 0, scn);
  const uint32_t sdp_handle = SDP_CreateRecord();
  // The record names the same channel the server was registered on, so a phone that reads it
  // connects to this server. It is filled in only after a successful registration.
  if (status == 0) MCE_AddRecord(kMnsUuid, p_data->name, scn, 0, sdp_handle);
  APPL_TRACE_DEBUG("%s: channel %d, status %d, record 0x%08x", __func__, scn, status, sdp_handle);
}

// Text attributes of a found record: a pointer into the database.
void sdp_text(const tSDP_DB_ATTR *p_attr, tBTA_MCE_MAS_INST *p_inst) {
  // The text is not copied, so a reader has to go by srv_name_len and must be done before the
  // database is used again.
  p_inst->srv_name_len = SDP_DISC_ATTR_LEN(p_attr->attr_len_type);
  p_inst->p_srv_name = reinterpret_cast<const char *>(p_attr->attr_value.array);
}

// The attribute's length picks the union member to read; a length other than 1, 2 or 4 gives 0
// rather than a partly filled value.
uint32_t sdp_uint(const tSDP_DB_ATTR *p_attr) {
  switch (SDP_DISC_ATTR_LEN(p_attr->attr_len_type)) {
    case 1:
      return p_attr->attr_value.u8;
    case 2:
      return p_attr->attr_value.u16;
    case 4:
      return p_attr->attr_value.u32;
    default:
      return 0;
  }
}

// The result goes two ways: a message to the module itself, which updates the kept instances in
// bta_mce_sdp_ok or bta_mce_sdp_fail, and a report to the client. The busy flag is cleared first,
// so a new discovery is possible by the time the client hears of this one.
void bta_mce_search_cback(tSDP_STATUS status, uint32_t) {
  bta_mce_cb.disc_active = 0;
  if (bta_mce_cb.p_cback == nullptr) return;
  tBTA_MCE data{};
  data.disc.status = BTA_MCE_FAIL;
  memcpy(data.disc.bd_addr, bta_mce_cb.disc_addr, BD_ADDR_LEN);
  // A full database still holds the records that fitted, so it is read like a complete one.
  if (status == SDP_SUCCESS || status == SDP_DB_FULL) {
    const tSDP_DB_REC *p_rec = nullptr;
    // Passing the previous record makes the search go on behind it. The count is tested first, so
    // data.disc.mas cannot be overrun.
    while (data.disc.num_mas < BTA_MCE_MAX_MAS_INST &&
           (p_rec = SDP_FindServiceInDb(p_bta_mce_cfg->p_sdp_db, kMasUuid, p_rec)) != nullptr) {
      tSDP_PROTO_ENTRY pe{};
      // A record without RFCOMM or, below, without a name is passed over and the search goes on.
      if (!SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe)) continue;
      const tSDP_DB_ATTR *p_name = SDP_FindAttributeInRec(p_rec, kAttrServiceName);
      if (p_name == nullptr) continue;
      const tSDP_DB_ATTR *p_id = SDP_FindAttributeInRec(p_rec, kAttrMasInstanceId);
      const tSDP_DB_ATTR *p_types = SDP_FindAttributeInRec(p_rec, kAttrSupportedTypes);
      // A record lacking the instance id or the types ends the search, and those found before it
      // stay: if the second of three lacks them, one instance is reported.
      if (p_id == nullptr || p_types == nullptr) break;
      tBTA_MCE_MAS_INST &inst = data.disc.mas[data.disc.num_mas];
      inst.scn = pe.num_params > 0 ? static_cast<uint8_t>(pe.params[0]) : 0;
      const tSDP_DB_ATTR *p_psm = SDP_FindAttributeInRec(p_rec, kAttrGoepPsm);
      // Without the attribute the PSM is 0, which bta_mce_sdp_ok keeps unchanged because its
      // lowest bit is clear.
      inst.psm = p_psm != nullptr ? static_cast<uint16_t>(sdp_uint(p_psm)) : 0;
      sdp_text(p_name, &inst);
      inst.instance_id = static_cast<uint8_t>(sdp_uint(p_id));
      inst.msg_types = static_cast<uint8_t>(sdp_uint(p_types));
      APPL_TRACE_DEBUG("%s's psm: %d", __func__, inst.psm);
      ++data.disc.num_mas;
    }
    // Success means the search itself worked, even with no instance found. The client then sees
    // success with num_mas 0, while the module's own message says BTA_MCE_ACT_SDP_FAIL.
    data.disc.status = BTA_MCE_SUCCESS;
  }
  tBTA_MCE_DATA *p_msg = static_cast<tBTA_MCE_DATA *>(GKI_getbuf(sizeof(tBTA_MCE_DATA)));
  // Without a buffer the kept instances stay as they were, but the client still gets its report.
  if (p_msg != nullptr) {
    memset(p_msg, 0, sizeof(*p_msg));
    // The instances reported found are the ones kept, a full database's too.
    const bool found = data.disc.status == BTA_MCE_SUCCESS && data.disc.num_mas > 0;
    p_msg->hdr.event = BTA_MCE_MSG_EVT(found ? BTA_MCE_ACT_SDP_OK : BTA_MCE_ACT_SDP_FAIL);
    memcpy(p_msg->bd_addr, data.disc.bd_addr, BD_ADDR_LEN);
    p_msg->num_mas = data.disc.num_mas;
    memcpy(p_msg->mas, data.disc.mas, sizeof(p_msg->mas));
    bta_sys_sendmsg(p_msg);
  }
  bta_mce_report(BTA_MCE_MAS_DISCOVERY_COMP_EVT, &data);
}

void bta_mce_get_remote_mas_instances(tBTA_MCE_DATA *p_data) {
  APPL_TRACE_DEBUG("%s: %02X:%02X:%02X:%02X:%02X:%02X", __func__, p_data->bd_addr[0], p_data->bd_addr[1],
                   p_data->bd_addr[2], p_data->bd_addr[3], p_data->bd_addr[4], p_data->bd_addr[5]);
  // A second request is refused with its own address and leaves the running discovery, its
  // database and disc_addr untouched.
  if (bta_mce_cb.disc_active) {
    report_status(BTA_MCE_MAS_DISCOVERY_COMP_EVT, BTA_MCE_FAIL, p_data->bd_addr);
    return;
  }
  bta_mce_cb.disc_active = 1;
  // The completion callback is not given the phone's address, so it is kept here for the report.
  memcpy(bta_mce_cb.disc_addr, p_data->bd_addr, BD_ADDR_LEN);
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = kMasUuid;
  const bool started =
      SDP_InitDiscoveryDb(p_bta_mce_cfg->p_sdp_db, p_bta_mce_cfg->sdp_db_size, 1, &uuid, 0, nullptr) &&
      SDP_ServiceSearchAttributeRequest2(p_data->bd_addr, p_bta_mce_cfg->p_sdp_db, bta_mce_search_cback, 0);
  // The flag has to be cleared when nothing was started, because no completion callback would do
  // it and each later discovery would be refused.
  if (!started) {
    bta_mce_cb.disc_active = 0;
    report_status(BTA_MCE_MAS_DISCOVERY_COMP_EVT, BTA_MCE_FAIL, p_data->bd_addr);
  }
}

// The message's count is brought into the range 0 to BTA_MCE_MAX_KEPT_INST before it is used;
// instances beyond that are reported to the client but cannot be chosen for an open.
void bta_mce_sdp_ok(tBTA_MCE_DATA *p_data) {
  const int32_t n = p_data->num_mas < BTA_MCE_MAX_KEPT_INST ? p_data->num_mas : BTA_MCE_MAX_KEPT_INST;
  peer_num_mas = static_cast<uint8_t>(n > 0 ? n : 0);
  for (uint8_t i = 0; i < peer_num_mas; ++i) {
    peer_scn[i] = static_cast<uint8_t>(p_data->mas[i].scn);
    // Valid means that the lowest bit is set and bit 8 is clear. 0x1001 passes the test and is
    // kept as 0x1002, which is even and so no valid PSM; 0 and 0x1101 stay as they are.
    uint16_t psm = p_data->mas[i].psm;
    // A valid PSM is kept one above, so the session goes over RFCOMM.
    if ((psm & 0x0001) != 0 && (psm & 0x0100) == 0) ++psm;
    peer_psm[i] = psm;
    peer_folder_type[i] = p_data->mas[i].msg_types;
    peer_instance_id[i] = p_data->mas[i].instance_id;
  }
}

// A count of zero is enough: the old array entries are no longer read, and bta_mce_api_open
// refuses until a discovery succeeds.
void bta_mce_sdp_fail(tBTA_MCE_DATA *) { peer_num_mas = 0; }

// The operation a message asks for, into the record.
void copy_download(tBTA_MCE_SCB *p_scb, const tBTA_MCE_DATA *p_data) {
  // Kept apart from copy_other_ops because bta_mce_download_one_req replaces this group alone and
  // leaves the delete, read and notification settings standing.
  memcpy(p_scb->msg_handle, p_data->msg_handle, sizeof(p_scb->msg_handle));
  p_scb->msg_handle[BTA_MCE_HANDLE_LEN] = '\0';
  p_scb->msg_type = p_data->msg_type;
  p_scb->folder = p_data->folder;
  p_scb->detail = p_data->detail;
  p_scb->download_all = p_data->download_all;
  p_scb->download_one = p_data->download_one;
}
void copy_other_ops(tBTA_MCE_SCB *p_scb, const tBTA_MCE_DATA *p_data) {
  p_scb->notification = p_data->notification;
  p_scb->del = p_data->del;
  p_scb->chg_read = p_data->chg_read;
  p_scb->read_value = p_data->read_value;
  p_scb->max_list_count = p_data->max_list_count;
}

// Picks one of the kept instances, fills the record and asks the core to connect. The kept
// instances carry no address, so the last discovery must have been for the phone being opened.
// Acceptance is not reported here; the client hears of the connection from
// bta_mce_conn_state_cback.
void bta_mce_api_open(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb();
  if (peer_num_mas == 0) {
    report_status(BTA_MCE_OPEN_EVT, BTA_MCE_FAIL, p_data->bd_addr);
    return;
  }
  if (p_scb->in_use) {
    APPL_TRACE_ERROR("Out of mce scbs");
    report_status(BTA_MCE_OPEN_EVT, BTA_MCE_FAIL, p_data->bd_addr);
    return;
  }
  uint8_t download_all = p_data->download_all;
  int chosen = -1;
  if (p_data->download_all || p_data->download_one) {
    // An unknown message type gives an empty mask that matches no instance, so the choice falls
    // back to the first one below.
    const uint8_t bit = p_data->msg_type < 4 ? kTypeBits[p_data->msg_type] : 0;
    for (int i = 0; i < peer_num_mas && chosen < 0; ++i)
      if (peer_folder_type[i] & bit) chosen = i;
  } else {
    // Without a download the first instance with SMS or MMS is taken, so one offering email alone
    // is passed over when a later one fits. With types email and then GSM SMS, chosen becomes 1.
    for (int i = 0; i < peer_num_mas && chosen < 0; ++i)
      if (peer_folder_type[i] & (BTA_MCE_SUP_SMS_GSM | BTA_MCE_SUP_SMS_CDMA | BTA_MCE_SUP_MMS)) chosen = i;
    download_all = 0;
  }
  // With no match the first instance is used; it exists because a count of zero was refused above.
  if (chosen < 0) chosen = 0;
  memset(p_scb, 0, sizeof(*p_scb));
  p_scb->in_use = 1;
  p_scb->scn = peer_scn[chosen];
  p_scb->psm = peer_psm[chosen];
  p_scb->instance_id = peer_instance_id[chosen];
  copy_download(p_scb, p_data);
  p_scb->download_all = download_all;
  copy_other_ops(p_scb, p_data);
  // Connecting does not count as an open request: a timeout in this phase is not reported, and a
  // disconnect gives reason 3.
  p_scb->idle = 1;
  // The core gets a pointer to a copy, so the PSM in the record stays as chosen.
  uint16_t psm = p_scb->psm;
  const uint8_t status = MCE_ConnectReq(p_data->bd_addr, kClientSecurity, p_scb->scn, &psm, &p_scb->obx_handle);
  if (status != MCE_SUCCESS) {
    // The handle has to be saved before the record is wiped. Wiping also clears in_use, without
    // which each later open would be refused.
    obx_handle = p_scb->obx_handle;
    memset(p_scb, 0, sizeof(*p_scb));
    bta_mce_drop_outgoing();
    report_status(BTA_MCE_OPEN_EVT, BTA_MCE_FAIL, p_data->bd_addr);
    return;
  }
  memcpy(p_scb->peer_addr, p_data->bd_addr, BD_ADDR_LEN);
  p_scb->state = BTA_MCE_ST_CONNECTING;
  // Requests that bring no handle, such as the single download, the parameter update and the
  // delete command, find the session through this global.
  obx_handle = p_scb->obx_handle;
}

tBTA_MCE_SCB *scb_of(uint16_t handle) {
  tBTA_MCE_SCB *p_scb = bta_mce_scb_by_handle(handle);
  if (p_scb == nullptr) APPL_TRACE_WARNING("No scb for handle %d", handle);
  return p_scb;
}

// A request the core took: the record waits for its answer in `state`.
bool started(tBTA_MCE_SCB *p_scb, uint8_t status, uint8_t state) {
  // A refused request changes nothing, so an answer still due for an earlier one is matched to the
  // right state. Clearing idle on acceptance is what lets a timeout be reported.
  if (status != MCE_SUCCESS) return false;
  p_scb->state = state;
  p_scb->idle = 0;
  return true;
}

void bta_mce_get_mas_info_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb == nullptr) return;
  const bool ok =
      started(p_scb, MCE_GetMasInstanceInformationReq(p_data->handle, p_scb->instance_id), BTA_MCE_ST_MAS_INFO);
  // The status tells whether the request was sent, not what the phone answered.
  report_status(BTA_MCE_GET_MAS_INSTANCE_INFO_REQ_EVT, ok ? 0 : 1, p_scb->peer_addr);
}

void bta_mce_chg_dir_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb == nullptr) return;
  // NULL and an empty text are different requests here: has_folder_text decides, not the text. An
  // accepted request stays quiet until bta_mce_set_path_cback brings the answer.
  const char *p_folder = p_data->has_folder_text ? p_data->folder_text : nullptr;
  if (!started(p_scb, MCE_SetFolderReq(p_data->handle, p_folder), BTA_MCE_ST_CHG_FOLDER))
    report_status(BTA_MCE_SET_PATH_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
}

void bta_mce_get_folder_listing_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb == nullptr) return;
  // The first-packet mark is touched only once the request is accepted, so a refused one does not
  // disturb a listing in progress.
  if (started(p_scb, MCE_GetFolderListingReq(p_data->handle), BTA_MCE_ST_FOLDER_LISTING))
    p_scb->first_pkt = p_data->flag;
}

void bta_mce_get_msg_listing_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb == nullptr) return;
  // Unlike in bta_mce_chg_dir_req, an empty text counts as no folder. The list limit comes from
  // the record, as set by the open or a parameter update, not from this message.
  const char *p_folder = p_data->has_folder_text && p_data->folder_text[0] != '\0' ? p_data->folder_text : nullptr;
  const bool ok = started(p_scb, MCE_GetMsgListingReq(p_data->handle, p_folder, p_scb->max_list_count),
                          BTA_MCE_ST_MSG_LISTING);
  if (ok) p_scb->first_pkt = p_data->flag;
  report_status(BTA_MCE_GET_MSG_LISTING_REQ_EVT, ok ? 0 : 1, p_scb->peer_addr);
}

void bta_mce_get_msg_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb == nullptr) return;
  const bool ok = started(p_scb, MCE_GetMsgReq(p_data->handle, p_data->msg_handle), BTA_MCE_ST_GET_MSG);
  report_status(BTA_MCE_GET_MSG_REQ_EVT, ok ? 0 : 1, p_scb->peer_addr);
}

void bta_mce_set_notification_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb == nullptr) return;
  // A refusal is only logged; the answer to an accepted request is reported by
  // bta_mce_put_rsp_cback.
  if (!started(p_scb, MCE_SetNotificationRegistrationReq(p_data->handle, p_data->flag), BTA_MCE_ST_NOTIFICATION))
    APPL_TRACE_ERROR("%s set notification register fail", __func__);
}

void bta_mce_disconn_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb == nullptr) return;
  if (started(p_scb, MCE_DisconnReq(p_data->handle), BTA_MCE_ST_DISCONNECTING)) {
    report_conn(BTA_MCE_DISCONNECT_REQ_EVT, 0, p_scb, p_data->handle, 0, 2);
  } else {
    // A refused disconnect leaves the connection up, so the client is told of a connected session
    // with status 1.
    report_conn(BTA_MCE_CONNECT_IND_EVT, 1, p_scb, p_data->handle, MCE_STATE_CONNECTED, 1);
  }
}

// This sends nothing. The mark is used up by the next bta_mce_folder_navigate or by the core's
// abort callback, whichever comes first, and that one reports the interrupt.
void bta_mce_interrupt_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(p_data->handle);
  if (p_scb != nullptr) p_scb->interrupt = 1;
}

// Reuses the open session: the new download replaces the old one in the record, then the folder
// walk is begun again with no folder name.
void bta_mce_download_one_req(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(obx_handle);
  if (p_scb == nullptr) return;
  copy_download(p_scb, p_data);
  bta_mce_chg_dir(obx_handle, nullptr);
}

// Changes the record without sending anything; the values take effect when bta_mce_folder_navigate
// next reads them.
void bta_mce_update_param(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(obx_handle);
  if (p_scb == nullptr) return;
  copy_download(p_scb, p_data);
  copy_other_ops(p_scb, p_data);
}

void bta_mce_cfg_delete_cmd(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(obx_handle);
  if (p_scb == nullptr) return;
  memcpy(p_scb->msg_handle, p_data->msg_handle, sizeof(p_scb->msg_handle));
  p_scb->folder = p_data->folder;
  // Delete and read status are kept exclusive here and in the command below, because
  // bta_mce_folder_navigate tests del first and would never reach a chg_read set beside it.
  p_scb->del = 1;
  p_scb->chg_read = 0;
}

void bta_mce_cfg_chg_read_status_cmd(tBTA_MCE_DATA *p_data) {
  tBTA_MCE_SCB *p_scb = scb_of(obx_handle);
  if (p_scb == nullptr) return;
  memcpy(p_scb->msg_handle, p_data->msg_handle, sizeof(p_scb->msg_handle));
  p_scb->folder = p_data->folder;
  p_scb->chg_read = 1;
  p_scb->del = 0;
  p_scb->read_value = p_data->read_value;
}

using tBTA_MCE_ACTION = void (*)(tBTA_MCE_DATA *);
// The position is the action number in the event's low byte, so the order must match the
// BTA_MCE_ACT_ values. A row missing at the end would still compile and leave a NULL entry to be
// called.
constexpr tBTA_MCE_ACTION bta_mce_action[BTA_MCE_NUM_ACTIONS] = {
    bta_mce_enable,
    bta_mce_api_register,
    bta_mce_get_remote_mas_instances,
    bta_mce_sdp_ok,
    bta_mce_sdp_fail,
    bta_mce_api_open,
    bta_mce_get_mas_info_req,
    bta_mce_chg_dir_req,
    bta_mce_get_folder_listing_req,
    bta_mce_get_msg_listing_req,
    bta_mce_get_msg_req,
    bta_mce_set_notification_req,
    bta_mce_disconn_req,
    bta_mce_interrupt_req,
    bta_mce_download_one_req,
    bta_mce_update_param,
    bta_mce_pack_msg_to_send,
    bta_mce_cfg_delete_cmd,
    bta_mce_cfg_chg_read_status_cmd,
    bta_mce_cleanup_req,
};

/* ---- Callbacks of the core ---- */

void bta_mce_conn_state_cback(uint16_t handle, uint8_t state) {
  tBTA_MCE_SCB *p_scb = bta_mce_scb_by_handle(handle);
  if (p_scb == nullptr) {
    APPL_TRACE_WARNING("%s's p_scb is null", __func__);
    return;
  }
  if (state == MCE_STATE_CONNECTED) {
    report_conn(BTA_MCE_CONNECT_IND_EVT, 0, p_scb, handle, MCE_STATE_CONNECTED, 0);
  } else if (state == MCE_STATE_DISCONNECTED) {
    // The reason tells whether an answer was still due: 3 for an idle session, 5 for one cut off
    // during a request. The report must come before the wipe below, which clears idle and the
    // address.
    report_conn(BTA_MCE_DISCONNECT_IND_EVT, 0, p_scb, handle, 0, p_scb->idle ? 3 : 5);
    MNS_Unregister();
    memset(p_scb, 0, sizeof(*p_scb));
    // A message the session did not push is not kept for a later one.
    bta_mce_drop_outgoing();
  } else {
    APPL_TRACE_DEBUG("%s do nothing in state: %d", __func__, state);
  }
}

void bta_mce_mns_conn_state_cback(uint16_t handle, uint8_t state, obx_evt_param_t param) {
  const uint8_t *a = param.conn.peer_addr;
  APPL_TRACE_DEBUG("mce_connect_rsp's peer_addr = %02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
                   a[5]);
  // Kept because messages the phone later puts on this connection arrive with a handle alone;
  // bta_mce_put_ind_cback takes the sender from here.
  memcpy(mns_addr, a, BD_ADDR_LEN);
  tBTA_MCE data{};
  memcpy(data.conn.bd_addr, a, BD_ADDR_LEN);
  data.conn.handle = handle;
  data.conn.state = state;
  if (state == MCE_STATE_MNS_RSP_FAILED) {
    data.conn.reason = 2;
    bta_mce_report(BTA_MCE_DISCONNECT_MNS_IND_EVT, &data);
  } else if (state == MCE_STATE_MNS_CONNECTED) {
    // The phone's connection to the notification server is reported with the same event as the
    // answer to the registration request, here with the connection fields filled in.
    bta_mce_report(BTA_MCE_SET_NOTIFICATION_IND_EVT, &data);
  } else {
    APPL_TRACE_DEBUG("%s unhandle state: %d", __func__, state);
  }
}

void bta_mce_set_path_cback(uint16_t handle, uint8_t rsp_code) {
  tBTA_MCE_SCB *p_scb = bta_mce_scb_by_handle(handle);
  if (p_scb == nullptr) {
    APPL_TRACE_WARNING("%s's p_scb is null", __func__);
    return;
  }
  if (rsp_code == OBX_RSP_OK) {
    // The session stays busy on success because the walk goes on: each folder entered is listed
    // next.
    bta_mce_get_folder_listing(handle, 1);
  } else {
    p_scb->idle = 1;
    report_status(BTA_MCE_SET_PATH_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
  }
}

// The packet belongs to this callback, which either hands it to one of the two data handlers or
// frees it on each other path. It may be NULL.
void bta_mce_get_rsp_cback(uint16_t handle, uint8_t rsp_code, obx_packet_t *p_pkt) {
  tBTA_MCE_SCB *p_scb = bta_mce_scb_by_handle(handle);
  if (p_scb == nullptr) {
    APPL_TRACE_WARNING("%s's handle is null", __func__);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  // Set before the handlers run, so that a follow-up request can clear it again without being
  // overwritten here.
  p_scb->idle = 1;
  if (rsp_code == OBX_RSP_CONTINUE || rsp_code == OBX_RSP_OK) {
    switch (p_scb->state) {
      case BTA_MCE_ST_FOLDER_LISTING:
      case BTA_MCE_ST_MSG_LISTING:
        bta_mce_proc_list_data(p_scb, rsp_code, p_pkt);
        return;
      case BTA_MCE_ST_GET_MSG:
        bta_mce_proc_get_rsp(p_scb, rsp_code, p_pkt);
        return;
      default:
        APPL_TRACE_WARNING("unknown get rsp: %d", p_scb->state);
        if (p_pkt != nullptr) GKI_freebuf(p_pkt);
        return;
    }
  }
  APPL_TRACE_ERROR("%s's get response fail rsp_code=0x%x", __func__, rsp_code);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // The state left by the accepted request says which operation failed and so which event the
  // client gets.
  switch (p_scb->state) {
    case BTA_MCE_ST_GET_MSG:
      report_status(BTA_MCE_GET_MSG_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
      break;
    case BTA_MCE_ST_FOLDER_LISTING:
      report_status(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
      break;
    case BTA_MCE_ST_MSG_LISTING:
      report_status(BTA_MCE_GET_MSG_LISTING_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
      break;
    default:
      APPL_TRACE_WARNING("unknown get rsp: %d", p_scb->state);
      break;
  }
}

void bta_mce_put_rsp_cback(uint16_t handle, uint8_t rsp_code) {
  tBTA_MCE_SCB *p_scb = bta_mce_scb_by_handle(handle);
  if (p_scb == nullptr) {
    APPL_TRACE_WARNING("%s's handle is null", __func__);
    return;
  }
  if (rsp_code == OBX_RSP_CONTINUE || rsp_code == OBX_RSP_OK) {
    // BTA_MCE_CONTINUE tells the client that the phone expects more, BTA_MCE_SUCCESS that the
    // operation is finished. The notification answer makes no such difference and reports success
    // for both.
    const uint8_t status = rsp_code == OBX_RSP_OK ? BTA_MCE_SUCCESS : BTA_MCE_CONTINUE;
    switch (p_scb->state) {
      case BTA_MCE_ST_NOTIFICATION:
        p_scb->idle = 1;
        report_status(BTA_MCE_SET_NOTIFICATION_IND_EVT, BTA_MCE_SUCCESS, p_scb->peer_addr);
        break;
      case BTA_MCE_ST_PUSH:
        APPL_TRACE_DEBUG("%s in BTA_MCE_SEND_MESSAGE_ST", __func__);
        p_scb->idle = 1;
        report_push(status, p_scb, BTA_MCE_NUMBER_LEN);
        break;
      case BTA_MCE_ST_DELETE:
        p_scb->idle = 1;
        report_handle(BTA_MCE_DELETE_MSG_IND_EVT, status, p_scb);
        break;
      case BTA_MCE_ST_CHG_READ:
        p_scb->idle = 1;
        report_handle(BTA_MCE_CHG_READ_STATUS_IND_EVT, status, p_scb);
        break;
      default:
        APPL_TRACE_WARNING("%s's unhandle state: %d", __func__, p_scb->state);
        break;
    }
    return;
  }
  APPL_TRACE_ERROR("%s's put response fail", __func__);
  p_scb->idle = 1;
  switch (p_scb->state) {
    case BTA_MCE_ST_NOTIFICATION:
      report_status(BTA_MCE_SET_NOTIFICATION_IND_EVT, BTA_MCE_RSP_FAIL, p_scb->peer_addr);
      break;
    case BTA_MCE_ST_PUSH:
      report_push(BTA_MCE_RSP_FAIL, p_scb, BTA_MCE_HANDLE_LEN);
      break;
    case BTA_MCE_ST_DELETE:
      report_handle(BTA_MCE_DELETE_MSG_IND_EVT, BTA_MCE_RSP_FAIL, p_scb);
      break;
    case BTA_MCE_ST_CHG_READ:
      report_handle(BTA_MCE_CHG_READ_STATUS_IND_EVT, BTA_MCE_RSP_FAIL, p_scb);
      break;
    default:
      APPL_TRACE_WARNING("unknown get rsp: %d", p_scb->state);
      break;
  }
}

void bta_mce_timeout_cback(uint16_t handle) {
  tBTA_MCE_SCB *p_scb = bta_mce_scb_by_handle(handle);
  if (p_scb == nullptr) {
    APPL_TRACE_WARNING("%s's p_scb is null", __func__);
    return;
  }
  // An idle session waits for no answer, so its timeout is dropped without a report.
  if (!p_scb->idle) report_status(BTA_MCE_TIMEOUT_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
}

void bta_mce_put_ind_cback(uint16_t handle, obx_packet_t *p_pkt) { bta_mce_proc_put_ind_data(mns_addr, p_pkt, handle); }

void bta_mce_abort_ind_cback(uint16_t handle) {
  tBTA_MCE_SCB *p_scb = bta_mce_scb_by_handle(handle);
  if (p_scb == nullptr) {
    APPL_TRACE_WARNING("%s's p_scb is null", __func__);
    return;
  }
  // An abort that no interrupt request asked for is not reported. Clearing the mark gives one
  // report for each interrupt.
  if (p_scb->interrupt) {
    p_scb->interrupt = 0;
    report_status(BTA_MCE_INTERRUPT_IND_EVT, BTA_MCE_SUCCESS, p_scb->peer_addr);
  }
}

void bta_mce_mns_disconn_req_cback(uint16_t) {
  tBTA_MCE data{};
  bta_mce_report(BTA_MCE_MNS_DISCONN_REQ_EVT, &data);
}

// The first of the three spellings found in the listing text.
const char *first_found(const char *p_listing, const char *const (&names)[3]) {
  // The match is case-sensitive and may lie anywhere in the text. The spelling found is returned
  // because the phone is then asked for the folder under that spelling.
  for (const char *p_name : names)
    if (strstr(p_listing, p_name) != nullptr) return p_name;
  return nullptr;
}

}  // namespace

tBTA_MCE_CB bta_mce_cb;
const tBTA_MCE_CFG *p_bta_mce_cfg = &bta_mce_cfg;
const tBTA_SYS_MODULE_REC bta_mce_reg = {bta_mce_sm_execute, nullptr};

// The arrays run in parallel and their first peer_num_mas entries are valid. bta_mce_sdp_ok fills
// them and bta_mce_api_open reads them.
uint8_t peer_num_mas;
uint8_t peer_scn[BTA_MCE_MAX_KEPT_INST];
uint16_t peer_psm[BTA_MCE_MAX_KEPT_INST];
uint8_t peer_folder_type[BTA_MCE_MAX_KEPT_INST];
uint8_t peer_instance_id[BTA_MCE_MAX_KEPT_INST];
uint16_t obx_handle;

bool bta_mce_sm_execute(BT_HDR *p_msg) {
  const uint8_t action = static_cast<uint8_t>(p_msg->event & 0x00FF);
  // An action beyond the table is ignored but still counts as handled, since the result is true
  // either way.
  if (action < BTA_MCE_NUM_ACTIONS) bta_mce_action[action](reinterpret_cast<tBTA_MCE_DATA *>(p_msg));
  return true;
}

tBTA_MCE_SCB *bta_mce_scb_by_handle(uint16_t handle) {
  tBTA_MCE_SCB *p_scb = &bta_mce_cb.scb;
  // The handle alone is not enough: a wiped record has handle 0 and would match a lookup for 0.
  return p_scb->in_use && p_scb->obx_handle == handle ? p_scb : nullptr;
}

void bta_mce_report(uint8_t event, tBTA_MCE *p_data) {
  if (bta_mce_cb.p_cback != nullptr) bta_mce_cb.p_cback(event, p_data, 0);
}

// Takes one step of the folder walk for each listing: go down a level, or run the pending
// operation once the wanted folder is in sight. A listing with "telecom" leads there, the next
// with "msg" leads there, and one with "Sent" then serves a request for folder 1.
void bta_mce_folder_navigate(tBTA_MCE_SCB *p_scb, const char *p_listing) {
  static const char *const kTelecom[3] = {"telecom", "Telecom", "TELECOM"};
  static const char *const kMsg[3] = {"msg", "Msg", "MSG"};
  // The rows are indexed by folder number, so they must keep the order of the BTA_MCE_FOLDER_
  // values and of kFolderLines below.
  static const char *const kFolders[5][3] = {{"inbox", "Inbox", "INBOX"},
                                             {"sent", "Sent", "SENT"},
                                             {"deleted", "Deleted", "DELETED"},
                                             {"outbox", "Outbox", "OUTBOX"},
                                             {"draft", "Draft", "DRAFT"}};
  static const char *const kFolderLines[5] = {"INBOX", "SENT", "DELETED", "OUTBOX", "DRAFT"};
  msg_count = 0;
  // An interrupt ends the walk here, before another request goes out.
  if (p_scb->interrupt) {
    p_scb->interrupt = 0;
    report_status(BTA_MCE_INTERRUPT_IND_EVT, BTA_MCE_SUCCESS, p_scb->peer_addr);
    return;
  }
  const char *p_folder = nullptr;
  // A listing that names no folders skips the search; p_folder stays NULL and the operation runs
  // without a folder name.
  if (strstr(p_listing, "folder name") != nullptr) {
    const char *p_dir = first_found(p_listing, kTelecom);
    if (p_dir == nullptr) p_dir = first_found(p_listing, kMsg);
    if (p_dir != nullptr) {
      bta_mce_chg_dir(p_scb->obx_handle, p_dir);
      return;
    }
    // With no other operation pending this is a push, which goes to the outbox whatever folder the
    // record names.
    const bool push = !p_scb->download_all && !p_scb->download_one && !p_scb->del && !p_scb->chg_read;
    const uint32_t folder = push ? BTA_MCE_FOLDER_OUTBOX : p_scb->folder;
    // The bound protects the table lookups below; a number past the last row ends the walk with a
    // log entry.
    if (folder > BTA_MCE_FOLDER_DRAFT) {
      APPL_TRACE_ERROR("%s cannot match any folder - %u", __func__, folder);
      return;
    }
    p_folder = first_found(p_listing, kFolders[folder]);
    if (p_folder == nullptr) {
      APPL_TRACE_ERROR("%s's unexpected MCE_FOLDER_STRUCTURE_%s", __func__, kFolderLines[folder]);
      APPL_TRACE_ERROR("%s err response", __func__);
      report_status(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
      return;
    }
  }
  // The order ranks the operations: a download mark wins over delete, delete over read status, and
  // a push is what remains when none is set.
  if (p_scb->download_all || p_scb->download_one) {
    bta_mce_get_msg_listing(p_scb->obx_handle, 1, p_folder);
  } else if (p_scb->del) {
    // The state has to name the operation because bta_mce_put_rsp_cback picks its report by it.
    p_scb->state = BTA_MCE_ST_DELETE;
    if (MCE_SetMsgStatusReq(p_scb->obx_handle, p_scb->msg_handle, MCE_STATUS_DELETED, 1) == MCE_SUCCESS)
      p_scb->idle = 0;
  } else if (p_scb->chg_read) {
    p_scb->state = BTA_MCE_ST_CHG_READ;
    if (MCE_SetMsgStatusReq(p_scb->obx_handle, p_scb->msg_handle, MCE_STATUS_READ, p_scb->read_value) == MCE_SUCCESS)
      p_scb->idle = 0;
  } else {
    p_scb->state = BTA_MCE_ST_PUSH;
    // The number is copied into the record because the outgoing message is dropped below, while
    // the report on the phone's answer still needs it.
    memcpy(p_scb->target_num, target_phone_num, sizeof(p_scb->target_num));
    p_scb->target_num[BTA_MCE_NUMBER_LEN] = '\0';
    if (sending_msg_len == 0) {
      // Nothing was built for this push: nothing goes out.
      p_scb->idle = 1;
      report_push(BTA_MCE_FAIL, p_scb, BTA_MCE_NUMBER_LEN);
      return;
    }
    // The drop that follows does not depend on the result, so a refused push is not tried again
    // with the old text.
    if (MCE_PushMsgReq(p_scb->obx_handle, sending_msg, sending_msg_len, p_folder) == MCE_SUCCESS) p_scb->idle = 0;
    // Every message goes out once, to the number it was written for.
    bta_mce_drop_outgoing();
  }
}
