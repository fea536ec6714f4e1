// The object push client's actions: the service search, the OBEX session,
// the push streamed from a file and the card pull written to one.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bta_fs_api.h"
#include "bta_fs_co.h"
#include "bta_op_name.h"
#include "bta_opc_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"

namespace {

constexpr uint16_t kUuidObexObjectPush = 0x1105;
// Sizes both the connect packet and the session; GET requests are sized by the peer's MTU instead.
constexpr uint16_t kConnectPktSize = 8067;  // OBEX packet size of the session
constexpr uint16_t kReqPktSize = 8106;
constexpr uint32_t kSdpDbSize = 450;
constexpr uint8_t kSecServiceOpp = 6;
constexpr uint16_t kSecPsmRfcomm = 3;
// Used when the peer sends no name or one that bta_op_read_name does not accept.
constexpr const char *kDefaultRcvName = "opc_def_rcv.vcf";
constexpr const char *kVcardType = "text/x-vcard";

void report(tBTA_OPC_EVT event, tBTA_OPC *p_data) {
  if (bta_opc_cb.p_cback != nullptr) bta_opc_cb.p_cback(event, p_data);
}

// An event raised from inside an action: it runs at once, carrying only a
// response code.
void raise(uint16_t event, uint8_t rsp_code) {
  // A stack record will do because the state machine runs before this returns. Zeroing it leaves
  // p_pkt NULL, so actions that free the event's packet find none. Callers should expect changed
  // state afterwards, as the action may have freed the name, packet or file.
  tBTA_OPC_DATA data;
  memset(&data, 0, sizeof(data));
  data.hdr.event = event;
  data.obx_evt.rsp_code = rsp_code;
  bta_opc_sm_execute(event, &data);
}

// Clearing the pointer makes repeated calls harmless; several paths free the packet before raising
// an event whose action does so again.
void free_pkt() {
  if (bta_opc_cb.p_pkt != nullptr) {
    GKI_freebuf(bta_opc_cb.p_pkt);
    bta_opc_cb.p_pkt = nullptr;
  }
}

// The receive folder lies inside the p_name block, so it is not freed by itself, but its pointer
// must go too.
void free_name() {
  if (bta_opc_cb.p_name != nullptr) {
    GKI_freebuf(bta_opc_cb.p_name);
    bta_opc_cb.p_name = nullptr;
  }
  bta_opc_cb.p_rcv_path = nullptr;
}

// Closes the file; a GET that did not finish leaves no partial file.
void close_file(bool remove_partial_get, uint8_t status) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  // -1 marks no open file. Callers must keep p_name and obx_oper until this returns, because the
  // removal below depends on both.
  if (p_cb->fd < 0) return;
  bta_fs_co_close(p_cb->fd, p_cb->app_id);
  p_cb->fd = -1;
  // Only a received file is removed; a pushed file belongs to the user and stays.
  if (remove_partial_get && p_cb->obx_oper == BTA_OP_OPER_GET && p_cb->p_name != nullptr) {
    APPL_TRACE_WARNING("OPC: Remove ABORTED Get File Operation [%s], status 0x%02x", p_cb->p_name, status);
    bta_fs_co_unlink(p_cb->p_name, p_cb->app_id);
  }
}

const char *type_of(uint8_t format) {
  switch (format) {
    case BTA_OP_FMT_VCARD21:
    case BTA_OP_FMT_VCARD30:
      return kVcardType;
    case BTA_OP_FMT_VCAL:
    case BTA_OP_FMT_ICAL:
      return "text/x-vcalendar";
    case BTA_OP_FMT_VNOTE:
      return "text/x-vnote";
    case BTA_OP_FMT_VMSG:
      return "text/x-vmessage";
    default:
      // For other formats send_put_req leaves the Type header out.
      return nullptr;
  }
}

// The first PUT carries the headers only; the bodies follow from reads.
uint8_t send_put_req(bool first) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  obx_packet_t *p_pkt = OBX_HdrInit(p_cb->obx_handle, kReqPktSize);
  if (p_pkt == nullptr) return OBX_RSP_FAILED;
  if (first) {
    // The peer is sent the last path part only: with "/" as separator, "/cards/me.vcf" goes out as
    // "me.vcf". A path ending in the separator leaves an empty name and is refused.
    const char *p_sep = strrchr(p_cb->p_name, p_bta_fs_cfg->path_separator);
    const char *p_obj = p_sep != nullptr ? p_sep + 1 : p_cb->p_name;
    if (*p_obj == '\0') {
      APPL_TRACE_ERROR("Invalid file name [%s] feed, PutReq NOT sent.", p_cb->p_name);
      GKI_freebuf(p_pkt);
      return OBX_RSP_FAILED;
    }
    bool ok = OBX_AddUtf8NameHdr(p_pkt, p_obj);
    // -1 means that the size is unknown, so no Length header is added. The helper stands before
    // "&& ok" so that it runs even after an earlier failure.
    if (p_cb->obj_size != -1) ok = OBX_AddLengthHdr(p_pkt, static_cast<uint32_t>(p_cb->obj_size)) && ok;
    const char *p_type = type_of(p_cb->format);
    if (p_type != nullptr) ok = OBX_AddTypeHdr(p_pkt, p_type) && ok;
    if (!ok) {
      // The packet is still ours until OBX_PutReq is called; after that call this function no
      // longer touches it, whatever the status.
      GKI_freebuf(p_pkt);
      return OBX_RSP_FAILED;
    }
    if (OBX_PutReq(p_cb->obx_handle, false, p_pkt) != OBX_STATUS_OK) return OBX_RSP_FAILED;
    p_cb->req_pending = true;
    return OBX_RSP_OK;
  }
  // Kept in the control block because the file read fills it in place and bta_opc_ci_read sends it
  // later.
  p_cb->p_pkt = p_pkt;
  p_cb->bytes = 0;
  p_cb->left = 0;
  // Returns where the body goes and sets `left` to the room there, which also limits the read
  // below.
  p_cb->p_data = OBX_AddBodyStart(p_pkt, &p_cb->left);
  if (p_cb->p_data == nullptr || p_cb->left == 0) {
    free_pkt();
    return OBX_RSP_FAILED;
  }
  // Set before the file call: bta_opc_close does not complete the close while a file operation may
  // still write into this packet.
  p_cb->cout_active = true;
  bta_fs_co_read(p_cb->fd, p_cb->p_data, p_cb->left, BTA_OPC_CI_READ_EVT, 0, p_cb->app_id);
  return OBX_RSP_OK;
}

uint8_t send_get_req() {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  // The previous response has been used up by now; its body was written before the next GET is
  // sent.
  free_pkt();
  // peer_mtu comes from the connect response, so no GET can be built before bta_opc_obx_conn_rsp
  // has run.
  obx_packet_t *p_pkt = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_pkt == nullptr) return OBX_RSP_FAILED;
  if (p_cb->first_get_pkt) {
    p_cb->obx_oper = BTA_OP_OPER_GET;
    // Taken off the list at the start, so a later bta_opc_do_pull does not begin the same pull
    // again.
    p_cb->to_do &= static_cast<uint8_t>(~BTA_OPC_PULL_MASK);
    // No Name header: the phone's default card.
    if (!OBX_AddTypeHdr(p_pkt, kVcardType)) {
      GKI_freebuf(p_pkt);
      return OBX_RSP_FAILED;
    }
  }
  if (OBX_GetReq(p_cb->obx_handle, true, p_pkt) != OBX_STATUS_OK) return OBX_RSP_FAILED;
  p_cb->req_pending = true;
  return OBX_RSP_OK;
}

void get_or_fail() {
  if (send_get_req() != OBX_RSP_OK) raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_FAILED);
}

// Starts a chain of events: bta_opc_ci_open sends the headers, each CONTINUE response starts a
// file read, and bta_opc_ci_read sends what was read. The final response ends the push or, in an
// exchange, starts the pull.
void start_push() {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  p_cb->obx_oper = BTA_OP_OPER_PUT;
  p_cb->to_do &= static_cast<uint8_t>(~BTA_OPC_PUSH_MASK);
  p_cb->cout_active = true;
  bta_fs_co_open(p_cb->p_name, BTA_FS_O_RDONLY, 0, BTA_OPC_CI_OPEN_EVT, p_cb->app_id);
}

// A session-ending failure: the status the close reports, then the close.
void close_with(uint8_t rsp_code) {
  // Must come before the raise, which runs at once and may lead to bta_opc_close_complete
  // reporting this status.
  bta_opc_cb.status = bta_opc_convert_obx_to_opc_status(rsp_code);
  raise(BTA_OPC_API_CLOSE_EVT, rsp_code);
}

// The first GET response names the file the card goes to.
void proc_get_rsp(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  const uint8_t rsp = p_data->obx_evt.rsp_code;
  // On an error response no file is opened; bta_opc_trans_cmpl then frees the packet and the name.
  if (rsp != OBX_RSP_OK && rsp != OBX_RSP_CONTINUE) {
    raise(BTA_OPC_OBX_CMPL_EVT, rsp);
    return;
  }
  const uint16_t name_size = static_cast<uint16_t>(p_bta_fs_cfg->max_file_len + 1);
  // Room for folder, separator, name and NUL. If both limits were 255, name_size would be 256 and
  // path_size 512, which is 255 + 1 + 255 + 1.
  const uint16_t path_size = static_cast<uint16_t>(p_bta_fs_cfg->max_path_len + name_size + 1);
  auto *p_path = static_cast<char *>(GKI_getbuf(path_size));
  if (p_path == nullptr) {
    raise(BTA_OPC_OBX_CMPL_EVT, 0x50);
    return;
  }
  std::vector<char> obj(name_size);
  char *p_obj = obj.data();
  const char *p_folder = p_cb->p_rcv_path != nullptr ? p_cb->p_rcv_path : "";
  // A missing name, or one that could leave the receive folder, is
  // replaced by the default one.
  if (bta_op_read_name(p_cb->p_pkt, p_folder, p_obj, name_size) != BTA_OP_NAME_SAFE) {
    APPL_TRACE_DEBUG("OPC: pulled object stored as %s", kDefaultRcvName);
    snprintf(p_obj, name_size, "%s", kDefaultRcvName);
  }
  uint32_t length = 0;
  // Without a Length header the size is -1 and the file is opened with an unknown length. A length
  // of 0x80000000 or more turns negative in the cast and is treated the same way.
  p_cb->obj_size = OBX_ReadLengthHdr(p_cb->p_pkt, &length) ? static_cast<int32_t>(length) : -1;
  // The path must be built before free_name, because p_folder points into the block that free_name
  // releases.
  snprintf(p_path, path_size, "%s%c%s", p_folder, p_bta_fs_cfg->path_separator, p_obj);
  free_name();
  p_cb->p_name = p_path;
  p_cb->cout_active = true;
  // An existing file of that name is emptied. The response packet stays in p_cb->p_pkt, since its
  // body is written once bta_opc_ci_open reports the file open.
  bta_fs_co_open(p_path, BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC,
                 p_cb->obj_size < 0 ? BTA_FS_LEN_UNKNOWN : static_cast<uint32_t>(p_cb->obj_size),
                 BTA_OPC_CI_OPEN_EVT, p_cb->app_id);
}

void cont_get_rsp() {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  uint8_t *p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  // The packet is not freed on this path: the write reads the body from it, and bta_opc_ci_write
  // or the next GET releases it.
  if (OBX_ReadBodyHdr(p_cb->p_pkt, &p_body, &len, &end) != 0 && len > 0) {
    p_cb->bytes = len;
    p_cb->cout_active = true;
    bta_fs_co_write(p_cb->fd, p_body, len, BTA_OPC_CI_WRITE_EVT, 0, p_cb->app_id);
    return;
  }
  // A response without body data is no error: if it is not the last one the next GET follows,
  // otherwise the pull is complete.
  if (!p_cb->final) {
    get_or_fail();
    return;
  }
  free_pkt();
  raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_OK);
}

}  // namespace

void bta_opc_enable(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  const tBTA_OPC_API_ENABLE &api = p_data->api_enable;
  memset(p_cb, 0, sizeof(*p_cb));
  p_cb->state = BTA_OPC_IDLE_ST;
  p_cb->p_cback = api.p_cback;
  p_cb->sec_mask = api.sec_mask;
  p_cb->app_id = api.app_id;
  p_cb->srm = api.srm;
  p_cb->single_op = api.single_op;
  // Zero could be a real descriptor, so the cleared block needs -1 here for close_file to see that
  // no file is open.
  p_cb->fd = -1;
  p_cb->obj_size = -1;
  report(BTA_OPC_ENABLE_EVT, nullptr);
}

void bta_opc_init_push(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  // Failure is the starting value, so a session that closes before its transfer completes reports
  // a failure.
  p_cb->status = BTA_OPC_FAIL;
  p_cb->exch_status = false;
  p_cb->p_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(p_bta_fs_cfg->max_path_len + 1)));
  if (p_cb->p_name == nullptr) {
    raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  // Set only once the name block exists: bta_opc_find_service does nothing while to_do is 0, so a
  // failed allocation starts no search.
  p_cb->to_do = BTA_OPC_PUSH_MASK;
  p_cb->format = p_data->api_obj.format;
  snprintf(p_cb->p_name, p_bta_fs_cfg->max_path_len + 1u, "%s", p_data->api_obj.p_name);
}

void bta_opc_init_pull(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  p_cb->status = BTA_OPC_FAIL;
  p_cb->exch_status = false;
  const uint16_t name_size = static_cast<uint16_t>(p_bta_fs_cfg->max_file_len + 1);
  const uint16_t path_size = static_cast<uint16_t>(p_bta_fs_cfg->max_path_len + 1);
  // One block holds both strings: the object name first, the receive folder after it. With a
  // max_file_len of 255 the folder would start at offset 256.
  p_cb->p_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(name_size + path_size)));
  if (p_cb->p_name == nullptr) {
    raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  p_cb->to_do = BTA_OPC_PULL_MASK;
  p_cb->first_get_pkt = true;
  // The name is not known until the first response; proc_get_rsp then replaces this whole block by
  // one with the full path.
  p_cb->p_name[0] = '\0';
  p_cb->p_rcv_path = p_cb->p_name + name_size;
  snprintf(p_cb->p_rcv_path, path_size, "%s", p_data->api_obj.p_rcv_path);
}

void bta_opc_init_exch(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  p_cb->status = BTA_OPC_FAIL;
  p_cb->exch_status = false;
  const uint16_t path_size = static_cast<uint16_t>(p_bta_fs_cfg->max_path_len + 1);
  // Two halves of equal size, the path to push and then the receive folder, released together by
  // free_name.
  p_cb->p_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(2 * path_size)));
  if (p_cb->p_name == nullptr) {
    raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  // With both bits set the push goes first; the final PUT response finds the pull bit and starts
  // the pull in the same session.
  p_cb->to_do = BTA_OPC_PUSH_MASK | BTA_OPC_PULL_MASK;
  p_cb->first_get_pkt = true;
  snprintf(p_cb->p_name, path_size, "%s", p_data->api_obj.p_name);
  p_cb->p_rcv_path = p_cb->p_name + path_size;
  snprintf(p_cb->p_rcv_path, path_size, "%s", p_data->api_obj.p_rcv_path);
}

void bta_opc_find_service(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  if (p_cb->to_do == 0) return;
  memcpy(p_cb->bd_addr, p_data->api_obj.bd_addr, BD_ADDR_LEN);
  p_cb->p_db = static_cast<tSDP_DISC_DB *>(GKI_getbuf(kSdpDbSize));
  if (p_cb->p_db == nullptr) {
    raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  // Tells bta_opc_stop_client that there is no OBEX session to disconnect yet; bta_opc_free_db
  // clears it.
  p_cb->sdp_pending = true;
  tSDP_UUID_VAL uuid;
  memset(&uuid, 0, sizeof(uuid));
  uuid.len = 2;
  uuid.uu.uuid16 = kUuidObexObjectPush;
  // The callback reads 0x0200 as the L2CAP PSM. The count of 3 in the call below must match this
  // array.
  const uint16_t attrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST, 0x0200};
  SDP_InitDiscoveryDb(p_cb->p_db, kSdpDbSize, 1, &uuid, 3, attrs);
  // If the request is not accepted there will be no result to wait for, so the failure is raised
  // here.
  if (!SDP_ServiceSearchAttributeRequest(p_cb->bd_addr, p_cb->p_db, bta_opc_sdp_cback))
    raise(BTA_OPC_SDP_FAIL_EVT, 0);
}

// Takes the first record that offers a usable channel and posts the result as a message, so the
// state machine does not run inside the SDP callback. The values are copied into the message and
// do not depend on the database.
void bta_opc_sdp_cback(tSDP_STATUS status) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  bool found = false;
  uint8_t scn = 0;
  uint16_t psm = 0;
  uint16_t version = 0x0100;
  // A full database still holds the records that fitted, so it is searched as well.
  if ((status == SDP_SUCCESS || status == SDP_DB_FULL) && p_cb->p_db != nullptr) {
    for (tSDP_DB_REC *p_rec = SDP_FindServiceInDb(p_cb->p_db, kUuidObexObjectPush, nullptr); p_rec != nullptr;
         p_rec = SDP_FindServiceInDb(p_cb->p_db, kUuidObexObjectPush, p_rec)) {
      // Reset for each record, so that a version found in an earlier one does not carry over.
      version = 0x0100;
      SDP_FindProfileVersionInRec(p_rec, kUuidObexObjectPush, &version);
      const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, 0x0200);
      // A valid PSM has an odd low byte and an even high byte. 0x1001 & 0x0101 gives 0x0001 and
      // passes; 0x1101 gives 0x0101 and 0x1002 gives 0, so both fail and the record's RFCOMM entry
      // is tried instead.
      if (p_attr != nullptr && SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) == UINT_DESC_TYPE &&
          SDP_DISC_ATTR_LEN(p_attr->attr_len_type) == 2 && (p_attr->attr_value.u16 & 0x0101) == 0x0001) {
        psm = p_attr->attr_value.u16;
        // A PSM does not fit with version 0x0100, which is also the default when none is found, so
        // 0x0102 is assumed.
        if (version == 0x0100) {
          APPL_TRACE_WARNING("Lacking mandatory attribute/version");
          version = 0x0102;
        }
        scn = 0;
        found = true;
        break;
      }
      tSDP_PROTO_ENTRY pe;
      memset(&pe, 0, sizeof(pe));
      if (SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe) && pe.num_params > 0) {
        scn = static_cast<uint8_t>(pe.params[0]);
        // A PSM of 0 tells bta_opc_start_client to use RFCOMM with the channel in scn.
        psm = 0;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
    if (p_msg == nullptr) return;
    p_msg->event = BTA_OPC_SDP_FAIL_EVT;
    bta_sys_sendmsg(p_msg);
    return;
  }
  auto *p_msg = static_cast<tBTA_OPC_SDP_OK *>(GKI_getbuf(sizeof(tBTA_OPC_SDP_OK)));
  if (p_msg == nullptr) return;
  p_msg->hdr.event = BTA_OPC_SDP_OK_EVT;
  p_msg->scn = scn;
  p_msg->psm = psm;
  p_msg->version = version;
  bta_sys_sendmsg(p_msg);
}

// Ends the search phase: after this bta_opc_stop_client sends a disconnect request instead of
// skipping it.
void bta_opc_free_db(tBTA_OPC_DATA *) {
  if (bta_opc_cb.p_db != nullptr) {
    GKI_freebuf(bta_opc_cb.p_db);
    bta_opc_cb.p_db = nullptr;
  }
  bta_opc_cb.sdp_pending = false;
}

void bta_opc_start_client(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  const uint8_t scn = p_data->sdp_ok.scn;
  uint16_t psm = p_data->sdp_ok.psm;
  // Allocated before the session, so running out of buffers leaves no session behind.
  obx_packet_t *p_pkt = OBX_HdrInit(OBX_HANDLE_NULL, kConnectPktSize);
  if (p_pkt == nullptr) {
    raise(BTA_OPC_CLOSE_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  const obx_status_t status = OBX_AllocSession(nullptr, scn, &psm, bta_opc_obx_cback, &p_cb->obx_handle);
  // The security record names the PSM the allocation wrote back, which is
  // the one OBEX checks.
  if (psm == 0) {
    BTM_SetSecurityLevel(true, "BTA_OPC", kSecServiceOpp, p_cb->sec_mask, kSecPsmRfcomm, BTM_SEC_PROTO_RFCOMM, scn);
  } else {
    BTM_SetSecurityLevel(true, "BTA_OPC", kSecServiceOpp, p_cb->sec_mask, psm, BTM_SEC_PROTO_L2CAP, 0);
  }
  if (status != OBX_STATUS_OK) {
    // Ends as a missing packet does, so that the caller hears of it.
    APPL_TRACE_ERROR("OPC: no OBEX session (status %d)", status);
    // The packet has not been handed to OBX_CreateSession yet, so it has to be freed here.
    GKI_freebuf(p_pkt);
    raise(BTA_OPC_CLOSE_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  // Single response mode is asked for only over L2CAP; an RFCOMM session runs without it even if
  // the application enabled it.
  const bool srm = psm != 0 && p_cb->srm;
  OBX_CreateSession(p_cb->bd_addr, kConnectPktSize, srm, 0, p_cb->obx_handle, p_pkt);
}

void bta_opc_stop_client(tBTA_OPC_DATA *) {
  if (!bta_opc_cb.sdp_pending) OBX_DisconnectReq(bta_opc_cb.obx_handle, nullptr);
}

void bta_opc_obx_conn_rsp(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  if (p_data->obx_evt.p_pkt != nullptr) GKI_freebuf(p_data->obx_evt.p_pkt);
  // Cleared so that nothing handling the same event later frees the packet twice.
  p_data->obx_evt.p_pkt = nullptr;
  p_cb->peer_mtu = p_data->obx_evt.param.conn.mtu;
  bta_sys_conn_open(BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr);
  report(BTA_OPC_OPEN_EVT, nullptr);
  // In an exchange both bits are set and the push wins; the pull waits for the final PUT response.
  if (p_cb->to_do & BTA_OPC_PUSH_MASK)
    start_push();
  else
    get_or_fail();
}

// start_push clears the bit, so calling this again does not repeat a push already begun.
void bta_opc_do_push(tBTA_OPC_DATA *) {
  APPL_TRACE_DEBUG("bta_opc_do_push to_do 0x%02x", bta_opc_cb.to_do);
  if (bta_opc_cb.to_do & BTA_OPC_PUSH_MASK) start_push();
}

void bta_opc_do_pull(tBTA_OPC_DATA *) {
  APPL_TRACE_DEBUG("bta_opc_do_pull to_do 0x%02x", bta_opc_cb.to_do);
  if (bta_opc_cb.to_do & BTA_OPC_PULL_MASK) get_or_fail();
}

void bta_opc_ci_open(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  const tBTA_FS_CI_OPEN_EVT &open = p_data->open_evt;
  p_cb->cout_active = false;
  // There is no descriptor to keep on failure, so fd stays -1 and the cleanup neither closes nor
  // removes a file.
  if (open.status != BTA_FS_CO_OK) {
    close_with(open.status == BTA_FS_CO_EACCES ? 0x41 : 0x44);
    return;
  }
  p_cb->fd = open.fd;
  if (p_cb->obx_oper == BTA_OP_OPER_PUT) {
    // Must be set before send_put_req, which puts it in the Length header.
    p_cb->obj_size = static_cast<int32_t>(open.file_size);
    if (send_put_req(true) != OBX_RSP_OK) close_with(OBX_RSP_FAILED);
  } else if (p_cb->obx_oper == BTA_OP_OPER_GET) {
    p_cb->bytes = 0;
    // The first response arrived before the file was open; its body is still in p_pkt and is
    // written now.
    cont_get_rsp();
  }
}

void bta_opc_ci_read(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  const tBTA_FS_CI_READ_EVT &rd = p_data->read_evt;
  p_cb->cout_active = false;
  // The operation may have ended while the read was under way; its data is then no longer wanted.
  if (p_cb->obx_oper != BTA_OP_OPER_PUT) return;
  // End of file counts as success here, because the same answer can carry the last bytes.
  if (rd.status != BTA_FS_CO_OK && rd.status != BTA_FS_CO_EOF) {
    free_pkt();
    close_with(OBX_RSP_FAILED);
    return;
  }
  const bool eof = rd.status == BTA_FS_CO_EOF;
  // Limits the count to the room the packet had, so that a larger count from the file layer cannot
  // run past the body.
  const uint16_t num = rd.num_read > p_cb->left ? p_cb->left : rd.num_read;
  OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_data, num, eof);
  obx_packet_t *p_pkt = p_cb->p_pkt;
  // Cleared before the request, which takes over the packet; otherwise the cleanup after a failure
  // would free it again.
  p_cb->p_pkt = nullptr;
  // eof also makes this the final PUT. If a file were read as 8000 bytes with OK and then 500 with
  // EOF, the first packet would go out as non-final and the second as final.
  if (OBX_PutReq(p_cb->obx_handle, eof, p_pkt) != OBX_STATUS_OK) {
    close_with(OBX_RSP_FAILED);
    return;
  }
  p_cb->req_pending = true;
  tBTA_OPC prog;
  prog.prog.obj_size = p_cb->obj_size;
  // The bytes of this packet, not a running total; the application has to add them up.
  prog.prog.bytes = num;
  prog.prog.operation = 1;
  report(BTA_OPC_PROGRESS_EVT, &prog);
}

void bta_opc_ci_write(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  p_cb->cout_active = false;
  if (p_cb->obx_oper != BTA_OP_OPER_GET) return;
  if (p_data->write_evt.status != BTA_FS_CO_OK) {
    free_pkt();
    raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  tBTA_OPC prog;
  prog.prog.obj_size = p_cb->obj_size;
  prog.prog.bytes = p_cb->bytes;
  prog.prog.operation = 2;
  report(BTA_OPC_PROGRESS_EVT, &prog);
  // While more is to come the next GET goes out, and send_get_req frees the packet just written.
  if (!p_cb->final) {
    get_or_fail();
    return;
  }
  free_pkt();
  raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_OK);
}

void bta_opc_obx_put_rsp(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  p_cb->req_pending = false;
  if (p_data->obx_evt.p_pkt != nullptr) GKI_freebuf(p_data->obx_evt.p_pkt);
  p_data->obx_evt.p_pkt = nullptr;
  if (p_cb->obx_oper != BTA_OP_OPER_PUT) return;
  const uint8_t rsp = p_data->obx_evt.rsp_code;
  // The peer wants more, so the next part is read from the file; another code ends the push, well
  // or badly.
  if (rsp == OBX_RSP_CONTINUE) {
    if (send_put_req(false) != OBX_RSP_OK) raise(BTA_OPC_OBX_CMPL_EVT, OBX_RSP_FAILED);
    return;
  }
  APPL_TRACE_DEBUG("bta_opc_obx_put_rsp to_do 0x%02x", p_cb->to_do);
  if (p_cb->to_do & BTA_OPC_PULL_MASK) {
    // The pushed file must be closed first, because the pull stores its own descriptor in the same
    // field.
    close_file(false, 0);
    // Remembered so that bta_opc_trans_cmpl reports the exchange as failed even if the pull
    // succeeds. The pull is tried all the same.
    if (rsp != OBX_RSP_OK) p_cb->exch_status = true;
    tBTA_OPC obj;
    obj.object.p_name = p_cb->p_name;
    obj.object.status = bta_opc_convert_obx_to_opc_status(rsp);
    report(BTA_OPC_OBJECT_PSHD_EVT, &obj);
    get_or_fail();
    return;
  }
  raise(BTA_OPC_OBX_CMPL_EVT, rsp);
}

void bta_opc_obx_get_rsp(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  tBTA_OPC_OBX_EVT &evt = p_data->obx_evt;
  p_cb->obx_rsp_code = evt.rsp_code;
  // OK marks the last response and CONTINUE means more follow; the write and body steps choose
  // between finishing and another GET by this flag.
  p_cb->final = evt.rsp_code == OBX_RSP_OK;
  p_cb->req_pending = false;
  // A response that comes after the operation ended is dropped, but its packet still has to be
  // freed.
  if (p_cb->obx_oper != BTA_OP_OPER_GET) {
    if (evt.p_pkt != nullptr) GKI_freebuf(evt.p_pkt);
    evt.p_pkt = nullptr;
    return;
  }
  free_pkt();
  // The control block now owns the packet; clearing the event's pointer keeps it from having two
  // owners.
  p_cb->p_pkt = evt.p_pkt;
  evt.p_pkt = nullptr;
  if (p_cb->first_get_pkt) {
    // From here on responses only carry more body; the name and length are read from the first one
    // alone.
    p_cb->first_get_pkt = false;
    proc_get_rsp(p_data);
  } else if (p_cb->obx_rsp_code == OBX_RSP_OK || p_cb->obx_rsp_code == OBX_RSP_CONTINUE) {
    cont_get_rsp();
  } else {
    free_pkt();
    raise(BTA_OPC_OBX_CMPL_EVT, p_cb->obx_rsp_code);
  }
}

void bta_opc_trans_cmpl(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  const uint8_t obx_status =
      p_data != nullptr ? bta_opc_convert_obx_to_opc_status(p_data->obx_evt.rsp_code) : BTA_OPC_FAIL;
  // An exchange whose push failed reports its pull failed too, but a card
  // the pull received whole is kept.
  uint8_t status = obx_status;
  if (p_cb->exch_status) status = BTA_OPC_FAIL;
  p_cb->status = status;
  tBTA_OPC obj;
  obj.object.p_name = p_cb->p_name;
  obj.object.status = status;
  if (p_cb->obx_oper == BTA_OP_OPER_PUT)
    report(BTA_OPC_OBJECT_PSHD_EVT, &obj);
  else if (p_cb->obx_oper == BTA_OP_OPER_GET)
    report(BTA_OPC_OBJECT_EVT, &obj);
  free_pkt();
  close_file(obx_status != BTA_OPC_OK, status);
  free_name();
  p_cb->obx_oper = BTA_OP_OPER_NONE;
}

void bta_opc_chk_close(tBTA_OPC_DATA *) {
  if (bta_opc_cb.single_op) raise(BTA_OPC_API_CLOSE_EVT, 0);
}

void bta_opc_close(tBTA_OPC_DATA *) {
  // With a file operation outstanding nothing happens here, as its buffer and descriptor are still
  // in use.
  if (!bta_opc_cb.cout_active) raise(BTA_OPC_CLOSE_CMPL_EVT, 0);
}

void bta_opc_initialize(tBTA_OPC_DATA *) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  free_pkt();
  // If a pull was still running, obx_oper is still GET and its partial file is removed; after
  // bta_opc_trans_cmpl the descriptor is -1 and this does nothing.
  close_file(true, BTA_OPC_FAIL);
  free_name();
  p_cb->obx_oper = BTA_OP_OPER_NONE;
  p_cb->req_pending = false;
  p_cb->sdp_pending = false;
  p_cb->to_do = 0;
  p_cb->first_get_pkt = false;
  // A disable asked for during a session is finished here, once the packet, file and name have
  // been released.
  if (p_cb->disable_pending) {
    p_cb->disable_pending = false;
    raise(BTA_OPC_DISABLE_CMPL_EVT, 0);
  }
}

void bta_opc_close_complete(tBTA_OPC_DATA *p_data) {
  tBTA_OPC_CB *p_cb = &bta_opc_cb;
  // A file opened while the session was going away is closed with it (and
  // a partial card removed).
  if (p_data != nullptr && p_data->hdr.event == BTA_OPC_CI_OPEN_EVT && p_data->open_evt.status == BTA_FS_CO_OK &&
      p_cb->fd < 0)
    p_cb->fd = p_data->open_evt.fd;
  p_cb->cout_active = false;
  bta_opc_initialize(nullptr);
  bta_sys_conn_close(BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr);
  tBTA_OPC data;
  data.status = p_cb->status;
  report(BTA_OPC_CLOSE_EVT, &data);
}

void bta_opc_set_disable(tBTA_OPC_DATA *) { bta_opc_cb.disable_pending = true; }

// For OBEX events that need no action: the packet came with the event and would be lost if it were
// not freed.
void bta_opc_ignore_obx(tBTA_OPC_DATA *p_data) {
  if (p_data != nullptr && p_data->obx_evt.p_pkt != nullptr) {
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

// Turns an OBEX event into a message for the state machine instead of acting on it here. The
// packet belongs to this function until the message is sent, so each path that sends none frees
// it.
void bta_opc_obx_cback(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_evt_param_t param,
                       obx_packet_t *p_pkt) {
  uint16_t msg_event = 0;
  switch (event) {
    case OBX_CONNECT_RSP_EVT:
      if (rsp_code != OBX_RSP_OK) {
        APPL_TRACE_WARNING("OPC_CBACK: Bad connect response 0x%02x", rsp_code);
        if (p_pkt != nullptr) GKI_freebuf(p_pkt);
        return;
      }
      msg_event = BTA_OPC_OBX_CONN_RSP_EVT;
      break;
    case OBX_PUT_RSP_EVT:
      msg_event = BTA_OPC_OBX_PUT_RSP_EVT;
      break;
    case OBX_GET_RSP_EVT:
      msg_event = BTA_OPC_OBX_GET_RSP_EVT;
      break;
    case OBX_CLOSE_IND_EVT:
      msg_event = BTA_OPC_OBX_CLOSE_EVT;
      break;
    case OBX_PASSWORD_EVT:
      msg_event = BTA_OPC_OBX_PASSWORD_EVT;
      break;
    default:
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
  }
  auto *p_msg = static_cast<tBTA_OPC_OBX_EVT *>(GKI_getbuf(sizeof(tBTA_OPC_OBX_EVT)));
  if (p_msg == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  p_msg->hdr.event = msg_event;
  p_msg->handle = handle;
  p_msg->obx_event = event;
  p_msg->rsp_code = rsp_code;
  p_msg->param = param;
  // Ownership passes with the message: the action that receives it must free the packet or move it
  // into the control block.
  p_msg->p_pkt = p_pkt;
  bta_sys_sendmsg(p_msg);
}
