// The object push server's actions: its record and OBEX server, the
// access requests, pushed objects written to files and the card pull read
// from one.
#include <stdio.h>
#include <string.h>

#include "bta_fs_api.h"
#include "bta_fs_co.h"
#include "bta_op_name.h"
#include "bta_ops_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "goep_api.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "utl.h"

namespace {

// Runs the object push server: it publishes the service, asks the application about each incoming
// object, and moves data between OBEX packets and a file. OBEX events are posted as messages and
// reach the actions here through bta_ops_sm_execute. A first PUT or GET reserves the path buffer
// and asks for access; the answer opens the file, and from then on each packet waits for its file
// operation before the peer is answered. All actions share bta_ops_cb, where obx_oper tells the
// running transfer and cout_active marks a file operation still outstanding. Transfers end in
// bta_ops_clean_getput, which closes the file and resets these fields.
constexpr uint16_t kUuidObexObjectPush = 0x1105;
constexpr uint16_t kOppVersion = 0x0102;
constexpr uint16_t kServerMtu = 8067;
constexpr uint16_t kGetAnswerSize = 2176;
constexpr uint16_t kBodyPktSize = 8106;
constexpr uint8_t kSecServiceOpp = 6;
constexpr uint16_t kSecPsmRfcomm = 3;
constexpr uint16_t kAttrSupportedFormats = 0x0303;
constexpr uint16_t kCodObjectTransfer = 0x1000;
constexpr uint16_t kTypeCap = 64;  // longest Type text handed to the caller

// The object format of each format-mask bit.
constexpr uint8_t bta_ops_obj_fmt[] = {BTA_OP_FMT_VCARD21, BTA_OP_FMT_VCARD30, BTA_OP_FMT_VCAL, BTA_OP_FMT_ICAL,
                                       BTA_OP_FMT_VNOTE,   BTA_OP_FMT_VMSG,    BTA_OP_FMT_OTHER};

void report(tBTA_OPS_EVT event, tBTA_OPS *p_data) {
  if (bta_ops_cb.p_cback != nullptr) bta_ops_cb.p_cback(event, p_data);
}

// Clearing the pointer makes a second call harmless, and several paths do call this twice.
void free_pkt() {
  if (bta_ops_cb.p_pkt != nullptr) {
    GKI_freebuf(bta_ops_cb.p_pkt);
    bta_ops_cb.p_pkt = nullptr;
  }
}

// One byte more than the configured limit, for the terminator.
uint16_t path_size() { return static_cast<uint16_t>(p_bta_fs_cfg->max_path_len + 1); }
uint16_t name_size() { return static_cast<uint16_t>(p_bta_fs_cfg->max_file_len + 1); }

// Ends the transfer; with `remove` a push that did not finish leaves no
// file.
void bta_ops_clean_getput(bool remove, uint8_t status) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  free_pkt();
  // Remembered because fd is reset before the removal is decided. A push refused before its file
  // was opened must not delete a file that already had that path.
  const bool was_open = p_cb->fd >= 0;
  if (was_open) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
  }
  // Runs after the close and before obx_oper and p_path are reset, since it needs both. A pull
  // never removes its file, whatever the caller passes.
  if (remove && was_open && p_cb->obx_oper == BTA_OP_OPER_PUT && p_cb->p_path != nullptr) {
    APPL_TRACE_WARNING("OPS: Remove ABORTED Push File Operation [%s], status 0x%02x", p_cb->p_path, status);
    bta_fs_co_unlink(p_cb->p_path, p_cb->app_id);
  }
  if (p_cb->p_path != nullptr) {
    GKI_freebuf(p_cb->p_path);
    p_cb->p_path = nullptr;
  }
  // p_name points into the buffer just freed, so it is cleared and not freed itself.
  p_cb->p_name = nullptr;
  p_cb->obx_oper = BTA_OP_OPER_NONE;
  p_cb->bytes = 0;
  p_cb->acc_active = 0;
  p_cb->aborting = false;
  // -1 stands for a size that is not known.
  p_cb->obj_size = -1;
}

void abort_rsp() {
  // Cleans up first, so a half-written file is gone by the time the peer gets its answer.
  bta_ops_clean_getput(true, 0);
  OBX_AbortRsp(bta_ops_cb.obx_handle, OBX_RSP_OK, nullptr);
}

// The path buffer: the path area, then the name area.
bool alloc_path() {
  // One allocation serves both texts, so freeing p_path releases the name as well. With a path
  // limit of 255, the path area is bytes 0 to 255 and the name starts at byte 256.
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  p_cb->p_path = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(path_size() + name_size())));
  if (p_cb->p_path == nullptr) return false;
  p_cb->p_path[0] = '\0';
  p_cb->p_name = p_cb->p_path + path_size();
  p_cb->p_name[0] = '\0';
  return true;
}

void req_app_access(uint8_t oper, obx_packet_t *p_pkt) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  // The extra room behind the record holds the Type text and its terminator.
  auto *p_acc = static_cast<tBTA_OPS *>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_OPS) + kTypeCap + 1)));
  if (p_acc == nullptr) return;
  memset(p_acc, 0, sizeof(tBTA_OPS));
  tBTA_OPS_ACCESS &acc = p_acc->access;
  // Points into the control block, not into this record. For a pull it is the empty string that
  // alloc_path left there.
  acc.p_name = p_cb->p_name;
  acc.size = p_cb->obj_size;
  acc.oper = oper;
  acc.format = p_cb->obj_fmt;
  memcpy(acc.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  const char *p_dev = BTM_SecReadDevName(p_cb->bd_addr);
  snprintf(acc.dev_name, sizeof(acc.dev_name), "%s", p_dev != nullptr ? p_dev : "");
  // The Type text, copied and ended whatever the peer sent.
  uint8_t *p_type = nullptr;
  uint16_t type_len = 0;
  if (oper == BTA_OP_OPER_PUSH && p_pkt != nullptr && OBX_ReadTypeHdr(p_pkt, &p_type, &type_len) && type_len > 0) {
    char *p_copy = reinterpret_cast<char *>(p_acc + 1);
    // The peer's text need not end in a zero, so its length is what counts: a Type of 80 bytes is
    // cut to 64 and then terminated.
    const uint16_t n = type_len > kTypeCap ? kTypeCap : type_len;
    memcpy(p_copy, p_type, n);
    p_copy[n] = '\0';
    acc.p_type = p_copy;
  }
  if (acc.p_type != nullptr)
    APPL_TRACE_EVENT("OPS Access Request...Name [%s], Oper [%d], Type [%s]", acc.p_name, oper, acc.p_type);
  else
    APPL_TRACE_EVENT("OPS Access Request...Name [%s], Oper [%d]", acc.p_name, oper);
  // Set before the callback, because bta_ops_api_accessrsp accepts an answer only if it matches
  // this operation.
  p_cb->acc_active = oper;
  report(BTA_OPS_ACCESS_EVT, p_acc);
  // The record and the copied Type text end here, so the application must copy what it wants to
  // keep beyond the callback.
  GKI_freebuf(p_acc);
}

// The answer to a PUT whose body is written (0x20) or that failed.
void bta_ops_put_obj_rsp(uint8_t rsp_code) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  free_pkt();
  if (rsp_code == OBX_RSP_OK) {
    // Counts the bytes of this one packet, not the running total. A packet with headers only has
    // none and reports no progress.
    if (p_cb->bytes > 0) {
      tBTA_OPS prog;
      prog.prog.obj_size = p_cb->obj_size;
      prog.prog.bytes = p_cb->bytes;
      prog.prog.operation = BTA_OP_OPER_PUSH;
      report(BTA_OPS_PROGRESS_EVT, &prog);
    }
    p_cb->bytes = 0;
    if (p_cb->final) {
      tBTA_OPS obj;
      // Reported before the cleanup, which frees the path that p_name points to here.
      obj.object.p_name = p_cb->p_path;
      obj.object.format = p_cb->obj_fmt;
      report(BTA_OPS_OBJECT_EVT, &obj);
      bta_ops_clean_getput(false, 0);
    } else {
      // The write went well but more is to come. In a push of three packets, the first two are
      // answered with Continue and the third with OK.
      rsp_code = OBX_RSP_CONTINUE;
    }
  } else {
    bta_ops_clean_getput(true, rsp_code);
  }
  OBX_PutRsp(p_cb->obx_handle, rsp_code, nullptr);
}

// Writes the body of the held PUT. A first packet of headers only goes on
// with Continue: the body follows in the next ones.
void bta_ops_proc_put_obj(bool first) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  uint8_t *p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  if (p_cb->p_pkt != nullptr && OBX_ReadBodyHdr(p_cb->p_pkt, &p_body, &len, &end) != 0 && len > 0) {
    // The answer to the peer waits for bta_ops_ci_write. Until then the packet stays in p_pkt,
    // since the body being written came from it, and cout_active makes an abort or close wait as
    // well.
    p_cb->cout_active = true;
    p_cb->bytes = len;
    bta_fs_co_write(p_cb->fd, p_body, len, BTA_OPS_CI_WRITE_EVT, 0, p_cb->app_id);
    return;
  }
  // No body to write. A final packet completes the object, even an empty one; a first packet that
  // is not final gets Continue from bta_ops_put_obj_rsp.
  if (p_cb->final || first) {
    bta_ops_put_obj_rsp(OBX_RSP_OK);
    return;
  }
  // A later packet that is neither final nor carries data is a bad request, and the partial file
  // is removed.
  bta_ops_clean_getput(true, 0x40);
  OBX_PutRsp(p_cb->obx_handle, 0x40, nullptr);
}

void bta_ops_get_obj_rsp(uint8_t rsp_code, uint16_t num_read) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  if ((rsp_code == OBX_RSP_CONTINUE || rsp_code == OBX_RSP_OK) && p_cb->p_pkt != nullptr) {
    if (rsp_code == OBX_RSP_CONTINUE && num_read < p_cb->left)
      APPL_TRACE_DEBUG("OPS Read: Requested (0x%04x), Read In (0x%04x)", p_cb->left, num_read);
    // Closes the body at the number of bytes really read, and marks it as the last one when the
    // file has ended.
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_data, num_read, rsp_code == OBX_RSP_OK);
    if (num_read > 0) {
      tBTA_OPS prog;
      prog.prog.obj_size = p_cb->obj_size;
      prog.prog.bytes = num_read;
      prog.prog.operation = BTA_OP_OPER_PULL;
      report(BTA_OPS_PROGRESS_EVT, &prog);
    }
    obx_packet_t *p_pkt = p_cb->p_pkt;
    // The packet now belongs to OBEX. Clearing the pointer before the call keeps the cleanup below
    // from freeing it.
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, rsp_code, p_pkt);
    if (rsp_code == OBX_RSP_OK) bta_ops_clean_getput(false, 0);
    return;
  }
  p_cb->obx_oper = BTA_OP_OPER_NONE;
  // May be null here: bta_ops_proc_get_obj comes this way when it could not get a packet at all.
  obx_packet_t *p_pkt = p_cb->p_pkt;
  p_cb->p_pkt = nullptr;
  OBX_GetRsp(p_cb->obx_handle, rsp_code, p_pkt);
  bta_ops_clean_getput(false, rsp_code);
}

void bta_ops_proc_get_obj() {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  free_pkt();
  p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, kBodyPktSize);
  if (p_cb->p_pkt == nullptr) {
    bta_ops_get_obj_rsp(0x50, 0);
    return;
  }
  // OBX_AddBodyStart fills in the free room of the packet. The file is read straight into that
  // space, so the read must not ask for more than this.
  p_cb->left = 0;
  p_cb->p_data = OBX_AddBodyStart(p_cb->p_pkt, &p_cb->left);
  if (p_cb->p_data == nullptr) {
    bta_ops_get_obj_rsp(0x50, 0);
    return;
  }
  // bta_ops_ci_read sends the packet once the data is in.
  p_cb->cout_active = true;
  bta_fs_co_read(p_cb->fd, p_cb->p_data, p_cb->left, BTA_OPS_CI_READ_EVT, 0, p_cb->app_id);
}

// Compares without regard to ASCII case and ignores zeros at the end. "Text/X-vCard" with one zero
// has 13 bytes, shrinks to 12 and matches; a longer or shorter type fails on length alone.
bool is_vcard_type(obx_packet_t *p_pkt) {
  uint8_t *p_type = nullptr;
  uint16_t len = 0;
  if (!OBX_ReadTypeHdr(p_pkt, &p_type, &len)) return false;
  static constexpr char kVcard[] = "text/x-vcard";
  while (len > 0 && p_type[len - 1] == 0) --len;
  if (len != sizeof(kVcard) - 1) return false;
  for (uint16_t i = 0; i < len; ++i) {
    char c = static_cast<char>(p_type[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kVcard[i]) return false;
  }
  return true;
}

void bta_ops_init_get_obj(obx_packet_t *p_pkt) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  // Two units are enough, as only the presence of a name matters. A name made of nothing but its
  // terminator counts as none.
  uint16_t units[2];
  uint16_t count = 2;
  const bool named = OBX_ReadNameHdr(p_pkt, units, &count) && count > 0 && units[0] != 0;
  // Only the default card can be pulled: the Type must be vCard and no object may be named.
  // Everything else is answered with 0x43, forbidden.
  if (!is_vcard_type(p_pkt) || named) {
    OBX_GetRsp(p_cb->obx_handle, 0x43, nullptr);
    return;
  }
  // Reserved before the application is asked; bta_ops_ci_open later puts the name and length
  // headers into it.
  p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, kGetAnswerSize);
  if (p_cb->p_pkt == nullptr || !alloc_path()) {
    // Covers both failures: the packet is freed if only the path buffer was missing, and nothing
    // happens if the packet itself was.
    free_pkt();
    OBX_GetRsp(p_cb->obx_handle, 0x50, nullptr);
    return;
  }
  p_cb->obx_oper = BTA_OP_OPER_GET;
  p_cb->obj_fmt = BTA_OP_FMT_VCARD21;
  p_cb->obj_size = -1;
  req_app_access(BTA_OP_OPER_PULL, nullptr);
}

// Runs the state machine at once, inside the current action, instead of posting a message. The
// zeroed data means that no packet or file result comes with the event.
void raise(uint16_t event) {
  tBTA_OPS_DATA data;
  memset(&data, 0, sizeof(data));
  data.hdr.event = event;
  bta_ops_sm_execute(event, &data);
}

// Other messages have no packet field, so the event range is checked before p_pkt is read. It
// relies on the OBEX events lying between connect and GET in the enum.
bool is_obx_row(const tBTA_OPS_DATA *p_data) {
  return p_data != nullptr && p_data->hdr.event >= BTA_OPS_OBX_CONN_EVT && p_data->hdr.event <= BTA_OPS_OBX_GET_EVT;
}

void free_event_pkt(tBTA_OPS_DATA *p_data) {
  if (is_obx_row(p_data) && p_data->obx_evt.p_pkt != nullptr) {
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

}  // namespace

void bta_ops_enable(const tBTA_OPS_API_ENABLE *p_api) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  p_cb->scn = BTM_AllocateSCN();
  // Set for the RFCOMM channel, and below for the L2CAP PSM, before the server starts, so that no
  // connection comes in without the requested security.
  BTM_SetSecurityLevel(false, "", kSecServiceOpp, p_api->sec_mask, kSecPsmRfcomm, BTM_SEC_PROTO_RFCOMM, p_cb->scn);
  p_cb->psm = L2CA_AllocatePSM();
  BTM_SetSecurityLevel(false, "", kSecServiceOpp, p_api->sec_mask, p_cb->psm, BTM_SEC_PROTO_L2CAP, 0);
  obx_start_params_t start;
  memset(&start, 0, sizeof(start));
  start.p_cback = bta_ops_obx_cback;
  start.mtu = kServerMtu;
  start.scn = p_cb->scn;
  start.psm = p_cb->psm;
  start.srm = p_cb->srm;
  // One session at a time, since the control block has room for one peer and one transfer.
  start.max_sessions = 1;
  if (OBX_StartServer(&start, &p_cb->obx_handle) == OBX_STATUS_OK) {
    const uint16_t service = kUuidObexObjectPush;
    GOEP_Register(p_api->servicename, &p_cb->sdp_handle, p_cb->scn, 1, &service, kUuidObexObjectPush, kOppVersion);
    // SDP values are big-endian: a PSM of 0x1003 is stored as 0x10, 0x03.
    const uint8_t psm_be[2] = {static_cast<uint8_t>(p_cb->psm >> 8), static_cast<uint8_t>(p_cb->psm)};
    SDP_AddAttribute(p_cb->sdp_handle, GOEP_ATTR_L2CAP_PSM, UINT_DESC_TYPE, 2, psm_be);
    uint8_t types[7], lens[7];
    const uint8_t *vals[7];
    uint16_t count = 0;
    for (uint8_t bit = 0; bit < 7; ++bit) {
      // Bit n selects entry n of bta_ops_obj_fmt. A mask of 0x05 publishes vCard 2.1 and vCal,
      // packed into the first two places of the arrays.
      if ((p_api->formats & (1u << bit)) == 0) continue;
      types[count] = UINT_DESC_TYPE;
      lens[count] = 1;
      vals[count] = &bta_ops_obj_fmt[bit];
      ++count;
    }
    SDP_AddSequence(p_cb->sdp_handle, kAttrSupportedFormats, count, types, lens, vals);
    tBTA_UTL_COD cod;
    memset(&cod, 0, sizeof(cod));
    cod.service = kCodObjectTransfer;
    utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
    p_cb->formats = p_api->formats;
  } else {
    APPL_TRACE_ERROR("OPS: the OBEX server did not start");
  }
  bta_sys_add_uuid(kUuidObexObjectPush);
  report(BTA_OPS_ENABLE_EVT, nullptr);
}

void bta_ops_api_disable(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  free_event_pkt(p_data);
  // True when an open was requested and its result has not come back: a file operation runs, there
  // is no descriptor yet and no access question is pending. bta_ops_discard_data then deals with
  // the late result.
  if (p_cb->cout_active && p_cb->fd < 0 && p_cb->acc_active == 0 && p_cb->obx_oper != BTA_OP_OPER_NONE) {
    p_cb->open_orphaned = true;
    // For a push the path is kept, because the open may still create the file and it then has to
    // be deleted. Taking it out of p_path saves it from the cleanup below. A pulled file is left
    // alone, so its path is not needed.
    if (p_cb->obx_oper == BTA_OP_OPER_PUT && p_cb->p_orphan_path == nullptr) {
      p_cb->p_orphan_path = p_cb->p_path;
      p_cb->p_path = nullptr;
    }
  }
  p_cb->cout_active = false;
  bta_ops_clean_getput(true, 0);
  // A session still up is reported closed as the link goes.
  static const BD_ADDR kNoAddr = {0, 0, 0, 0, 0, 0};
  // A zero address means that no session is up; connect fills it in and close clears it again.
  if (memcmp(p_cb->bd_addr, kNoAddr, BD_ADDR_LEN) != 0) {
    bta_sys_conn_close(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
    tBTA_OPS data;
    memcpy(data.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
    report(BTA_OPS_CLOSE_EVT, &data);
    memset(p_cb->bd_addr, 0, BD_ADDR_LEN);
  }
  OBX_StopServer(p_cb->obx_handle);
  SDP_DeleteRecord(p_cb->sdp_handle);
  p_cb->sdp_handle = 0;
  bta_sys_remove_uuid(kUuidObexObjectPush);
  BTM_FreeSCN(p_cb->scn);
  BTM_SecClrService(kSecServiceOpp);
}

void bta_ops_obx_connect(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  tBTA_OPS_OBX_EVT &evt = p_data->obx_evt;
  p_cb->peer_mtu = evt.param.conn.mtu;
  // Used by later access requests and by the close report, and it tells the disable that a session
  // exists.
  memcpy(p_cb->bd_addr, evt.param.conn.peer_addr, BD_ADDR_LEN);
  p_cb->obx_handle = evt.handle;
  APPL_TRACE_EVENT("OPS Connect: peer mtu 0x%04x", p_cb->peer_mtu);
  free_event_pkt(p_data);
  OBX_ConnectRsp(evt.handle, OBX_RSP_OK, nullptr);
  bta_sys_conn_open(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
  tBTA_OPS data;
  memcpy(data.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  report(BTA_OPS_OPEN_EVT, &data);
}

void bta_ops_obx_put(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  tBTA_OPS_OBX_EVT &evt = p_data->obx_evt;
  p_cb->final = evt.param.put.final != 0;
  if (p_cb->obx_oper == BTA_OP_OPER_PUT) {
    // The packet before this one is done with. The new one moves from the message to the control
    // block, and clearing the message's pointer leaves a single owner.
    free_pkt();
    p_cb->p_pkt = evt.p_pkt;
    evt.p_pkt = nullptr;
    bta_ops_proc_put_obj(false);
    return;
  }
  uint8_t rsp = OBX_RSP_OK;
  if (p_cb->obx_oper != BTA_OP_OPER_NONE) {
    // A PUT in the middle of a pull: refused, the pull goes on.
    if (evt.p_pkt != nullptr) GKI_freebuf(evt.p_pkt);
    evt.p_pkt = nullptr;
    OBX_PutRsp(p_cb->obx_handle, 0x40, nullptr);
    return;
  }
  if (!alloc_path()) {
    rsp = 0x50;
  } else {
    // A name that is missing, or one that could leave a folder it is put
    // in, is refused before anyone is asked.
    const tBTA_OP_NAME_RESULT name = bta_op_read_name(evt.p_pkt, nullptr, p_cb->p_name, name_size());
    if (name != BTA_OP_NAME_SAFE) {
      if (name == BTA_OP_NAME_UNSAFE) APPL_TRACE_WARNING("OPS: pushed object name refused");
      rsp = 0x40;
    } else if ((p_cb->obj_fmt = bta_ops_fmt_supported(p_cb->p_name, p_cb->formats)) == 0) {
      rsp = 0x4F;
    }
  }
  // obx_oper is still none and no file is open, so the cleanup just returns the path buffer.
  if (rsp != OBX_RSP_OK) {
    if (evt.p_pkt != nullptr) GKI_freebuf(evt.p_pkt);
    evt.p_pkt = nullptr;
    bta_ops_clean_getput(false, rsp);
    OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
    return;
  }
  uint32_t length = 0;
  // Without a Length header the size is -1. A length above 0x7FFFFFFF turns negative too and is
  // likewise treated as unknown when the file is opened.
  p_cb->obj_size = OBX_ReadLengthHdr(evt.p_pkt, &length) ? static_cast<int32_t>(length) : -1;
  p_cb->bytes = 0;
  p_cb->obx_oper = BTA_OP_OPER_PUT;
  // Held while the application decides, as this first packet may already contain part of the body.
  // bta_ops_ci_open writes it once the file is there.
  p_cb->p_pkt = evt.p_pkt;
  evt.p_pkt = nullptr;
  req_app_access(BTA_OP_OPER_PUSH, p_cb->p_pkt);
}

void bta_ops_api_accessrsp(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  const tBTA_OPS_API_ACCESSRSP &rsp = p_data->api_access;
  const uint8_t pending = p_cb->acc_active;
  // The answer must be for the question that is pending. One that comes late, or names the other
  // operation, changes nothing.
  if (pending == BTA_OP_OPER_PUSH && rsp.oper == BTA_OP_OPER_PUSH) {
    p_cb->acc_active = 0;
    if (rsp.access != BTA_OP_ACCESS_ALLOW) {
      // No file has been opened yet, so nothing is deleted. The peer gets 0x4F if the application
      // does not support the object and 0x41 for any other refusal.
      bta_ops_clean_getput(true, 0x41);
      OBX_PutRsp(p_cb->obx_handle, rsp.access == BTA_OP_ACCESS_NONSUP ? 0x4F : 0x41, nullptr);
      return;
    }
    // The application chooses the full path. Limiting it to the path area keeps a long one from
    // running into the name behind it.
    snprintf(p_cb->p_path, path_size(), "%s", rsp.p_path);
    APPL_TRACE_EVENT("OPS PUSH OBJ: Name [%s], Length = 0x%0x (0 = n/a)", p_cb->p_path,
                     static_cast<unsigned>(p_cb->obj_size < 0 ? 0 : p_cb->obj_size));
    p_cb->cout_active = true;
    // An existing file is emptied. The size is passed on if the peer announced one, and the result
    // comes back as BTA_OPS_CI_OPEN_EVT.
    bta_fs_co_open(p_cb->p_path, BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC,
                   p_cb->obj_size < 0 ? BTA_FS_LEN_UNKNOWN : static_cast<uint32_t>(p_cb->obj_size),
                   BTA_OPS_CI_OPEN_EVT, p_cb->app_id);
  } else if (pending == BTA_OP_OPER_PULL && rsp.oper == BTA_OP_OPER_PULL) {
    p_cb->acc_active = 0;
    if (rsp.access != BTA_OP_ACCESS_ALLOW) {
      bta_ops_clean_getput(false, 0x41);
      OBX_GetRsp(p_cb->obx_handle, 0x41, nullptr);
      return;
    }
    snprintf(p_cb->p_path, path_size(), "%s", rsp.p_path);
    APPL_TRACE_EVENT("OPS PULL VCARD: Name [%s]", p_cb->p_path);
    p_cb->cout_active = true;
    bta_fs_co_open(p_cb->p_path, BTA_FS_O_RDONLY, 0, BTA_OPS_CI_OPEN_EVT, p_cb->app_id);
  } else {
    APPL_TRACE_WARNING("OPS ACCRSP: Unknown tBTA_OP_OPER value (%d)", pending);
  }
}

void bta_ops_ci_open(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  const tBTA_FS_CI_OPEN_EVT &open = p_data->open_evt;
  p_cb->cout_active = false;
  // Stored before the abort check, so that an aborted transfer closes the file that was just
  // opened, and a push also removes it.
  if (open.status == BTA_FS_CO_OK) p_cb->fd = open.fd;
  if (p_cb->aborting) {
    abort_rsp();
    return;
  }
  if (p_cb->obx_oper == BTA_OP_OPER_GET) {
    if (open.status != BTA_FS_CO_OK) {
      const uint8_t rsp = open.status == BTA_FS_CO_EACCES ? 0x41 : 0x44;
      bta_ops_clean_getput(false, rsp);
      OBX_GetRsp(p_cb->obx_handle, rsp, nullptr);
      return;
    }
    p_cb->obj_size = static_cast<int32_t>(open.file_size);
    // The peer gets the last part of the path only: with '/' as separator, "/data/me.vcf" is sent
    // as "me.vcf".
    const char *p_sep = strrchr(p_cb->p_path, p_bta_fs_cfg->path_separator);
    OBX_AddUtf8NameHdr(p_cb->p_pkt, p_sep != nullptr ? p_sep + 1 : p_cb->p_path);
    OBX_AddLengthHdr(p_cb->p_pkt, open.file_size);
    // An empty file is finished with this one answer. Otherwise the headers go out with Continue,
    // and the peer's next GET starts the first read.
    const uint8_t rsp = open.file_size != 0 ? OBX_RSP_CONTINUE : OBX_RSP_OK;
    obx_packet_t *p_pkt = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, rsp, p_pkt);
    if (rsp == OBX_RSP_OK) bta_ops_clean_getput(false, 0);
    return;
  }
  if (p_cb->obx_oper == BTA_OP_OPER_PUT) {
    if (open.status != BTA_FS_CO_OK) {
      // Missing rights give 0x41, a full disk 0x60 and other failures 0x50. bta_ops_ci_write uses
      // the same codes for space and other errors.
      const uint8_t rsp =
          open.status == BTA_FS_CO_EACCES ? 0x41 : open.status == BTA_FS_CO_ENOSPACE ? 0x60 : 0x50;
      bta_ops_clean_getput(true, rsp);
      OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
      return;
    }
    // True because this is the first packet, which may hold headers and no body.
    bta_ops_proc_put_obj(true);
  }
}

void bta_ops_ci_write(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  p_cb->cout_active = false;
  // The abort came during the write and was put off until now; its answer replaces the one for the
  // PUT.
  if (p_cb->aborting) {
    abort_rsp();
    return;
  }
  if (p_cb->obx_oper != BTA_OP_OPER_PUT) return;
  const tBTA_FS_CO_STATUS status = p_data->write_evt.status;
  if (status == BTA_FS_CO_OK) {
    bta_ops_put_obj_rsp(OBX_RSP_OK);
    return;
  }
  const uint8_t rsp = status == BTA_FS_CO_ENOSPACE ? 0x60 : 0x50;
  bta_ops_clean_getput(true, rsp);
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}

void bta_ops_ci_read(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  const tBTA_FS_CI_READ_EVT &rd = p_data->read_evt;
  p_cb->cout_active = false;
  if (p_cb->aborting) {
    abort_rsp();
    APPL_TRACE_EVENT("OPS PUSH OBJ: Finished ABORTING!!!");
    return;
  }
  // A read that belongs to no running pull, or to another descriptor, is ignored.
  if (p_cb->obx_oper != BTA_OP_OPER_GET || rd.fd != p_cb->fd) return;
  // A good read means that more may follow, end of file makes this the last packet, and anything
  // else ends the pull with 0x50.
  const uint8_t rsp = rd.status == BTA_FS_CO_OK ? OBX_RSP_CONTINUE : rd.status == BTA_FS_CO_EOF ? OBX_RSP_OK : 0x50;
  // Capped to the room in the packet, because the count becomes the length of its body.
  bta_ops_get_obj_rsp(rsp, rd.num_read > p_cb->left ? p_cb->left : rd.num_read);
}

void bta_ops_obx_get(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  obx_packet_t *p_pkt = p_data->obx_evt.p_pkt;
  // Taken out of the message and freed at the end on every path; the functions called in between
  // only read it.
  p_data->obx_evt.p_pkt = nullptr;
  // A further GET of a running pull asks for the next piece of the file.
  if (p_cb->obx_oper == BTA_OP_OPER_GET)
    bta_ops_proc_get_obj();
  else if (p_cb->obx_oper != BTA_OP_OPER_NONE)
    OBX_GetRsp(p_cb->obx_handle, 0x40, nullptr);  // a GET in the middle of a push
  else if (p_pkt != nullptr)
    bta_ops_init_get_obj(p_pkt);
  else
    OBX_GetRsp(p_cb->obx_handle, 0x43, nullptr);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

void bta_ops_obx_abort(tBTA_OPS_DATA *p_data) {
  free_event_pkt(p_data);
  // The file operation may still be using the packet or the file, so nothing is released yet. Its
  // completion sees the flag and sends the abort response.
  if (bta_ops_cb.cout_active) {
    bta_ops_cb.aborting = true;
    return;
  }
  abort_rsp();
}

void bta_ops_obx_disc(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  // 0x40 stays for whatever is not a real disconnect request. An ACTION request first gets its own
  // refusal and then the disconnect response as well.
  uint8_t rsp = 0x40;
  if (p_data->obx_evt.obx_event == OBX_DISCONNECT_REQ_EVT) {
    rsp = OBX_RSP_OK;
  } else if (p_data->obx_evt.obx_event == OBX_ACTION_REQ_EVT) {
    OBX_ActionRsp(p_cb->obx_handle, 0x40, nullptr);
  }
  OBX_DisconnectRsp(p_cb->obx_handle, rsp, nullptr);
  free_event_pkt(p_data);
}

// Ends the session from this side with 0x53, service unavailable.
void bta_ops_api_close(tBTA_OPS_DATA *) { OBX_DisconnectRsp(bta_ops_cb.obx_handle, 0x53, nullptr); }

void bta_ops_obx_close(tBTA_OPS_DATA *p_data) {
  if (is_obx_row(p_data) && p_data->obx_evt.p_pkt != nullptr) {
    APPL_TRACE_WARNING("OPS: OBX CLOSE CALLED WITH non-NULL Packet!!!");
    free_event_pkt(p_data);
  }
  // With no file operation running, the close completes right away. Otherwise it is left to the
  // completion event, which is why bta_ops_close_complete also looks for an open result.
  if (!bta_ops_cb.cout_active) raise(BTA_OPS_CLOSE_CMPL_EVT);
}

void bta_ops_close_complete(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  // A file opened while the session was going away is closed with it.
  if (p_data != nullptr && p_data->hdr.event == BTA_OPS_CI_OPEN_EVT && p_data->open_evt.status == BTA_FS_CO_OK &&
      p_cb->fd < 0)
    p_cb->fd = p_data->open_evt.fd;
  bta_sys_conn_close(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
  p_cb->cout_active = false;
  // A push that was still running leaves no file behind.
  bta_ops_clean_getput(true, 0);
  tBTA_OPS data;
  memcpy(data.bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  report(BTA_OPS_CLOSE_EVT, &data);
  // Cleared last, as the close call and the report above need the address. From here on a disable
  // finds no session to report.
  memset(p_cb->bd_addr, 0, BD_ADDR_LEN);
}

void bta_ops_discard_data(tBTA_OPS_DATA *p_data) {
  tBTA_OPS_CB *p_cb = &bta_ops_cb;
  free_event_pkt(p_data);
  // Among discarded events, only the result of an orphaned open leaves something to tidy up.
  if (p_data == nullptr || p_data->hdr.event != BTA_OPS_CI_OPEN_EVT || !p_cb->open_orphaned) return;
  // The open of a push or pull the disable ended: nobody waits for it.
  p_cb->open_orphaned = false;
  if (p_data->open_evt.status == BTA_FS_CO_OK) bta_fs_co_close(p_data->open_evt.fd, p_cb->app_id);
  if (p_cb->p_orphan_path != nullptr) {
    // The file exists only if the open worked; the saved path is freed either way.
    if (p_data->open_evt.status == BTA_FS_CO_OK) bta_fs_co_unlink(p_cb->p_orphan_path, p_cb->app_id);
    GKI_freebuf(p_cb->p_orphan_path);
    p_cb->p_orphan_path = nullptr;
  }
}

void bta_ops_obx_cback(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  uint16_t msg_event = 0;
  switch (event) {
    case OBX_CONNECT_REQ_EVT:
      msg_event = BTA_OPS_OBX_CONN_EVT;
      break;
    case OBX_DISCONNECT_REQ_EVT:
      msg_event = BTA_OPS_OBX_DISC_EVT;
      break;
    case OBX_PUT_REQ_EVT:
      msg_event = BTA_OPS_OBX_PUT_EVT;
      break;
    case OBX_GET_REQ_EVT:
      msg_event = BTA_OPS_OBX_GET_EVT;
      break;
    case OBX_ABORT_REQ_EVT:
      msg_event = BTA_OPS_OBX_ABORT_EVT;
      break;
    case OBX_CLOSE_IND_EVT:
      msg_event = BTA_OPS_OBX_CLOSE_EVT;
      break;
    case OBX_TIMEOUT_EVT:
      // A timeout is not passed on, so its packet has to be freed here.
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
    default:
      // An event without a case is dropped if it has no packet. With one, it is treated as a
      // request that needs an answer and goes to bta_ops_obx_disc.
      if (p_pkt == nullptr) return;
      msg_event = BTA_OPS_OBX_DISC_EVT;
      break;
  }
  auto *p_msg = static_cast<tBTA_OPS_OBX_EVT *>(GKI_getbuf(sizeof(tBTA_OPS_OBX_EVT)));
  if (p_msg == nullptr) {
    // Without a message nobody would take over the packet, so it is freed here.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  p_msg->hdr.event = msg_event;
  p_msg->handle = handle;
  // The original event is kept because several share BTA_OPS_OBX_DISC_EVT, and bta_ops_obx_disc
  // chooses its answer by it.
  p_msg->obx_event = event;
  p_msg->param = param;
  // Ownership goes with the message: the action that handles it must free the packet or take it
  // over.
  p_msg->p_pkt = p_pkt;
  bta_sys_sendmsg(p_msg);
}
