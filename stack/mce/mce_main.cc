// The message access client core: the MAS session's CONNECT and requests,
// the notification server, its service record and the two OBEX callbacks.
#include <string.h>

#include "bt_trace.h"
#include "btm_api.h"
#include "gki.h"
#include "l2c_api.h"
#include "mce_api.h"
#include "sdp_api.h"

namespace {

// Threshold handed to BT_TRACE by the macro below; every trace in this namespace and in the
// exported functions goes through it.
uint8_t mce_trace_level = 2;

#define MCE_TRACE(type, ...) BT_TRACE(mce_trace_level, TRACE_LAYER_OBEX, type, __VA_ARGS__)

// The callbacks, and the one MAS session: its handle and whether it is
// connected (the notification server accepts only its peer).
struct {
  // Copied by value in MCE_Register, so the caller's structure need not outlive that call. A null
  // member means that event is not wanted, and each use tests its member before calling it.
  tMCE_REGISTER reg;
  // Set by MCE_ConnectReq once a session is allocated. A later connect request overwrites it, so
  // is_mas_peer judges by the latest session.
  uint16_t mas_handle;
  // Cleared when a connect request starts, then kept by report_state, which changes it only for
  // events on mas_handle.
  bool mas_connected;
} mce_cb;

// The notification server.
struct {
  // Null until OBX_StartServer fills it in; MNS_Register resets it before each start.
  obx_handle_t handle;
  uint16_t psm;
  uint8_t scn;
} p_cb;

// Sent in the Target header of our CONNECT. It differs from kMnsTarget in the fourth byte alone
// (0x40 against 0x41), so a mix-up is easy to overlook.
constexpr uint8_t kMasTarget[16] = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                                    0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
constexpr uint8_t kMnsTarget[16] = {0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                                    0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// RFCOMM itself runs over L2CAP PSM 3, so a security entry for an RFCOMM service names this PSM
// and tells services apart by the channel number.
constexpr uint16_t kSecPsmRfcomm = 3;
// SETPATH flags: bit 1 set forbids creating a missing folder, and bit 0 clear means no step up to
// the parent first.
constexpr uint8_t kSetPathNoCreate = 2;
// Without the final bit; a refusal goes out as 0x43 | 0x80 = 0xC3.
constexpr uint8_t kRspForbidden = 0x43;
constexpr uint8_t kRspFinal = 0x80;

constexpr uint16_t kUuidMns = 0x1133;
constexpr uint16_t kUuidMap = 0x1134;
constexpr uint16_t kUuidObex = 0x0008;
constexpr uint16_t kUuidPublicBrowseGroup = 0x1002;
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
constexpr uint16_t kMapVersion = 0x0100;

// In OBEX a PUT with no body header asks for a delete. Requests that say everything in their
// parameters therefore still carry this one byte as End of Body.
constexpr uint8_t kFiller[] = {'0'};


// One application parameter: tag, length, big-endian value.
struct Param {
  uint8_t tag;
  uint8_t len;
  // Only the low len bytes are sent, so len must be 1 to 4 and the value must fit in it; higher
  // bytes are dropped silently.
  uint32_t value;
};

// The Application Parameters header of the triplets, written in place.
bool add_params(obx_packet_t *p_pkt, const Param *p_params, size_t num) {
  // Two bytes of tag and length per triplet plus its value. The four parameters of the message
  // listing need 4 + 3 + 6 + 3 = 16 bytes.
  uint16_t need = 0;
  for (size_t i = 0; i < num; ++i) need = static_cast<uint16_t>(need + 2 + p_params[i].len);
  // Goes in as the size wanted and is checked afterwards as the space granted, so nothing is
  // written unless all triplets fit.
  uint16_t room = need;
  uint8_t *p = OBX_AddByteStrStart(p_pkt, &room);
  if (p == nullptr || room < need) return false;
  for (size_t i = 0; i < num; ++i) {
    *p++ = p_params[i].tag;
    *p++ = p_params[i].len;
    // Highest byte first: 300 with length 2 is written as 01 2C.
    for (int b = p_params[i].len - 1; b >= 0; --b) *p++ = static_cast<uint8_t>(p_params[i].value >> (8 * b));
  }
  // The null data pointer stands for the bytes just written in place; this call puts the header
  // around them.
  return OBX_AddByteStrHdr(p_pkt, OBX_HI_APP_PARMS, nullptr, need);
}

// The headers of one GET or PUT request, in the order they go.
enum NameAt : uint8_t { kNoName, kNameFirst, kNameAfterType };
// The request functions fill this by position in brace lists, so a field that is added or moved
// must be changed in each of those lists too.
struct Request {
  // kNoName leaves the Name header out altogether, which is not the same as a null p_name: that
  // still sends a header, with nothing in it.
  NameAt name_at;
  const char *p_name;  // nullptr: an empty Name
  const char *p_type;
  const Param *p_params;
  size_t num_params;
  const uint8_t *p_body;  // nullptr: no End of Body
  uint16_t body_len;
};

// Builds and sends a final GET or PUT. Without any packet the bare request
// still goes; a header that cannot be added sends nothing and gives 1.
uint8_t send_request(uint16_t handle, bool put, const Request &req, const char *p_func) {
  // Each step runs only while ok holds, so the first header that fails stops the rest. Once the
  // packet is passed to OBX_PutReq or OBX_GetReq, it is not touched here again.
  obx_packet_t *p_pkt = OBX_HdrInit(handle, MCE_REQ_PKT_SIZE);
  if (p_pkt != nullptr) {
    bool ok = true;
    if (req.name_at == kNameFirst) ok = OBX_AddUtf8NameHdr(p_pkt, req.p_name);
    ok = ok && OBX_AddTypeHdr(p_pkt, req.p_type);
    if (ok && req.name_at == kNameAfterType) ok = OBX_AddUtf8NameHdr(p_pkt, req.p_name);
    if (ok && req.num_params != 0) ok = add_params(p_pkt, req.p_params, req.num_params);
    // The last argument marks the data as End of Body, as the whole object travels in this one
    // packet. A body that cannot be added fails the request; it is not split over several packets.
    if (ok && req.p_body != nullptr) ok = OBX_AddBodyHdr(p_pkt, req.p_body, req.body_len, true);
    if (!ok) {
      MCE_TRACE(TRACE_TYPE_ERROR, "%s: a header failed to be added", p_func);
      // The packet has not been handed to OBEX yet, so it still belongs to this function.
      GKI_freebuf(p_pkt);
      return MCE_FAIL;
    }
  }
  return put ? OBX_PutReq(handle, true, p_pkt) : OBX_GetReq(handle, true, p_pkt);
}

void free_pkt(obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// Whether bd_addr is the peer of the connected MAS session.
bool is_mas_peer(const BD_ADDR bd_addr) {
  // Tested before the handle is used, since mas_handle is zero before the first connect and may
  // name a finished session later.
  if (!mce_cb.mas_connected) return false;
  BD_ADDR peer;
  // Zero is taken as no address found; peer would then hold nothing to compare, so the device is
  // treated as a stranger.
  if (OBX_GetPeerAddr(mce_cb.mas_handle, peer) == 0) return false;
  return memcmp(peer, bd_addr, BD_ADDR_LEN) == 0;
}

// Decides on a CONNECT to the notification server. The application hears of an accepted connection
// only after the response was tried, with a state that tells whether it went out; a refused device
// causes no callback.
void mce_connect_rsp(obx_handle_t handle, obx_evt_param_t param) {
  if (!is_mas_peer(param.conn.peer_addr)) {
    // Reports are taken only from the phone whose MAS session is open.
    MCE_TRACE(TRACE_TYPE_WARNING, "mce_connect_rsp: MNS connection refused from a device without a MAS session");
    OBX_ConnectRsp(handle, kRspForbidden | kRspFinal, nullptr);
    return;
  }
  if (OBX_ConnectRsp(handle, OBX_RSP_OK, nullptr) == OBX_STATUS_OK) {
    MCE_TRACE(TRACE_TYPE_EVENT, "mce_connect_rsp - Connect Response Success");
    if (mce_cb.reg.p_mns_conn_state) mce_cb.reg.p_mns_conn_state(handle, MCE_STATE_MNS_CONNECTED, param);
  } else {
    MCE_TRACE(TRACE_TYPE_ERROR, "mce_connect_rsp - Connect Response Failure");
    if (mce_cb.reg.p_mns_conn_state) mce_cb.reg.p_mns_conn_state(handle, MCE_STATE_MNS_RSP_FAILED, param);
  }
}

// The application is told only when the response was accepted by OBEX, so p_mns_disconn means that
// the peer's request has been answered.
void mce_disconnect_rsp(obx_handle_t handle) {
  if (OBX_DisconnectRsp(handle, OBX_RSP_OK, nullptr) == OBX_STATUS_OK) {
    MCE_TRACE(TRACE_TYPE_EVENT, "mce_disconnect_rsp - Disconnect Response Success");
    if (mce_cb.reg.p_mns_disconn) mce_cb.reg.p_mns_disconn(handle);
  } else {
    MCE_TRACE(TRACE_TYPE_ERROR, "mce_disconnect_rsp - Disonnect Response Failure");
  }
}

void report_state(uint16_t handle, uint8_t state) {
  // Events of another session must not change the flag that admits notification connections. It is
  // updated before the callback, so whatever the application starts from there already meets the
  // new state.
  if (handle == mce_cb.mas_handle) mce_cb.mas_connected = state == MCE_STATE_CONNECTED;
  if (mce_cb.reg.p_conn_state) mce_cb.reg.p_conn_state(handle, state);
}

}  // namespace

extern "C" uint8_t MCE_Register(const tMCE_REGISTER *p_register) {
  // Cleared before the check, so a call with null also serves to drop the callbacks registered
  // earlier.
  mce_cb.reg = {};
  if (p_register == nullptr) {
    MCE_TRACE(TRACE_TYPE_ERROR, "MCE_Register: p_register is null");
    return 0;
  }
  mce_cb.reg = *p_register;
  // Here 1 means success and 0 failure, unlike the request functions, where MCE_FAIL is 1.
  return 1;
}

// Runs in a fixed order: packet, session, security level, then the connection itself. MCE_SUCCESS
// says only that the CONNECT was started; its outcome comes later through mce_obx_cback and
// p_conn_state. A nonzero scn selects RFCOMM, zero selects L2CAP with the PSM.
extern "C" uint8_t MCE_ConnectReq(const BD_ADDR bd_addr, uint16_t sec_mask, uint8_t scn, uint16_t *p_psm,
                                  uint16_t *p_handle) {
  obx_packet_t *p_pkt = OBX_HdrInit(OBX_HANDLE_NULL, MCE_CONNECT_PKT_SIZE);
  if (p_pkt == nullptr) return MCE_NO_PACKET;
  OBX_AddTargetHdr(p_pkt, kMasTarget, sizeof(kMasTarget));
  obx_handle_t handle = OBX_HANDLE_NULL;
  const obx_status_t status = OBX_AllocSession(nullptr, scn, p_psm, mce_obx_cback, &handle);
  // Written even when the allocation failed, so the caller must go by the return value and not by
  // the handle.
  if (p_handle != nullptr) *p_handle = handle;
  const uint16_t psm = p_psm != nullptr ? *p_psm : 0;
  // The security level has to be in place before OBX_CreateSession opens the link it applies to.
  if (scn != 0) {
    BTM_SetSecurityLevel(true, "MCE_OBX", MCE_SEC_SERVICE_CLIENT, sec_mask, kSecPsmRfcomm, BTM_SEC_PROTO_RFCOMM, scn);
  } else {
    BTM_SetSecurityLevel(true, "MCE_OBX", MCE_SEC_SERVICE_CLIENT, sec_mask, psm, BTM_SEC_PROTO_L2CAP, 0);
  }
  if (status != OBX_STATUS_OK) {
    GKI_freebuf(p_pkt);
    return status;
  }
  // Stored before the session is created, so that report_state recognises the handle when the
  // CONNECT response arrives.
  mce_cb.mas_handle = handle;
  mce_cb.mas_connected = false;
  if (OBX_CreateSession(bd_addr, MCE_CONNECT_PKT_SIZE, false, 0, handle, p_pkt) != OBX_STATUS_OK) return MCE_FAIL;
  return MCE_SUCCESS;
}

// As with the other GET requests, the return value covers only the sending. The answer reaches
// p_get_rsp with its packet, which the callback then owns.
extern "C" uint8_t MCE_GetMasInstanceInformationReq(uint16_t handle, uint8_t instance_id) {
  const Param params[] = {{MCE_TAG_MAS_INSTANCE_ID, 1, instance_id}};
  return send_request(handle, false, {kNoName, nullptr, "x-bt/MASInstanceInformation", params, 1, nullptr, 0},
                      "MCE_GetMasInstanceInformationReq");
}

extern "C" uint8_t MCE_SetFolderReq(uint16_t handle, const char *p_folder) {
  obx_packet_t *p_pkt = OBX_HdrInit(handle, MCE_REQ_PKT_SIZE);
  // Unlike send_request this stops without a packet, because a SETPATH that has lost its Name
  // would not select the wanted folder.
  if (p_pkt == nullptr) return MCE_NO_PACKET;
  if (!OBX_AddUtf8NameHdr(p_pkt, p_folder)) {
    GKI_freebuf(p_pkt);
    return MCE_FAIL;
  }
  // A null p_folder has gone in as an empty Name, which in OBEX selects the root folder.
  OBX_SetPathReq(handle, kSetPathNoCreate, p_pkt);
  return MCE_SUCCESS;
}

extern "C" uint8_t MCE_GetFolderListingReq(uint16_t handle) {
  // With no Name and no parameters the request asks for the current folder and leaves the limits
  // to the server.
  return send_request(handle, false, {kNoName, nullptr, "x-obex/folder-listing", nullptr, 0, nullptr, 0},
                      "MCE_GetFolderListingReq");
}

// The subject is cut at 32 characters. The parameter mask 0x106F sets bits 0 to 3, 5, 6 and 12,
// one for each field wanted; the type filter 0x0C sets bits 2 and 3, the kinds to leave out.
extern "C" uint8_t MCE_GetMsgListingReq(uint16_t handle, const char *p_folder, uint16_t max_count) {
  // SMS only (e-mail and MMS filtered out); subject, datetime, sender name
  // and addressing, recipient addressing, type and read.
  const Param params[] = {{MCE_TAG_MAX_LIST_COUNT, 2, max_count},
                          {MCE_TAG_SUBJECT_LENGTH, 1, 32},
                          {MCE_TAG_PARAMETER_MASK, 4, 0x0000106F},
                          {MCE_TAG_FILTER_MESSAGE_TYPE, 1, 0x0C}};
  return send_request(handle, false, {kNameAfterType, p_folder, "x-bt/MAP-msg-listing", params, 4, nullptr, 0},
                      "MCE_GetMsgListingReq");
}

// The message handle travels as text in the Name header. Attachment 0 asks for the message without
// its attachments, and charset 1 asks for UTF-8.
extern "C" uint8_t MCE_GetMsgReq(uint16_t handle, const char *p_msg_handle) {
  const Param params[] = {{MCE_TAG_ATTACHMENT, 1, 0}, {MCE_TAG_CHARSET, 1, 1}};
  return send_request(handle, false, {kNameFirst, p_msg_handle, "x-bt/message", params, 2, nullptr, 0}, "MCE_GetMsgReq");
}

extern "C" uint8_t MCE_PushMsgReq(uint16_t handle, const uint8_t *p_msg, uint16_t len, const char *p_folder) {
  const Param params[] = {{MCE_TAG_CHARSET, 1, 1}};
  // Without a message the End of Body is empty, whatever the length says.
  static const uint8_t kEmpty[1] = {0};
  // The Name is the target folder, not the message. kEmpty is needed because send_request reads a
  // null body as no End of Body at all; the zero length is what makes the header empty.
  return send_request(handle, true,
                      {kNameFirst, p_folder, "x-bt/message", params, 1, p_msg != nullptr ? p_msg : kEmpty,
                       static_cast<uint16_t>(p_msg != nullptr ? len : 0)},
                      "MCE_PushMsgReq");
}

extern "C" uint8_t MCE_SetMsgStatusReq(uint16_t handle, const char *p_msg_handle, uint8_t indicator, uint8_t value) {
  // Only these two indicators are passed on; anything else is refused before a packet is taken.
  if (indicator != MCE_STATUS_READ && indicator != MCE_STATUS_DELETED) {
    MCE_TRACE(TRACE_TYPE_ERROR, "%s's unknown MCE STATUS INDICATION", "MCE_SetMsgStatusReq");
    return MCE_FAIL;
  }
  // The value is reduced to 0 or 1, so a caller's 7 is sent as 1.
  const Param params[] = {{MCE_TAG_STATUS_INDICATOR, 1, indicator},
                          {MCE_TAG_STATUS_VALUE, 1, static_cast<uint32_t>(value != 0 ? 1 : 0)}};
  return send_request(handle, true, {kNameFirst, p_msg_handle, "x-bt/messageStatus", params, 2, kFiller, sizeof(kFiller)},
                      "MCE_SetMsgStatusReq");
}

// Switches the phone's reports on or off. The phone delivers them over a connection of its own to
// the server started by MNS_Register, so that server should be running first.
extern "C" uint8_t MCE_SetNotificationRegistrationReq(uint16_t handle, uint8_t on) {
  const Param params[] = {{MCE_TAG_NOTIFICATION_STATUS, 1, static_cast<uint32_t>(on != 0 ? 1 : 0)}};
  return send_request(handle, true,
                      {kNoName, nullptr, "x-bt/MAP-NotificationRegistration", params, 1, kFiller, sizeof(kFiller)},
                      "MCE_SetNotificationRegistrationReq");
}

// Only asks: mas_connected stays set until the response or a close event reaches mce_obx_cback.
extern "C" uint8_t MCE_DisconnReq(uint16_t handle) { return OBX_DisconnectReq(handle, nullptr); }

extern "C" uint8_t MNS_Register(uint8_t /*unused*/, const char *p_name, uint16_t sec_mask, uint8_t scn) {
  const char *p_sec_name = p_name != nullptr ? p_name : "";
  // The server is reachable over RFCOMM and over L2CAP, so each path gets its own security entry,
  // this one by channel and the next by PSM.
  BTM_SetSecurityLevel(false, p_sec_name, MCE_SEC_SERVICE_MNS, sec_mask, kSecPsmRfcomm, BTM_SEC_PROTO_RFCOMM, scn);
  // Allocated at run time, so it must come before the L2CAP security entry and the start
  // parameters, which both need it.
  const uint16_t psm = L2CA_AllocatePSM();
  BTM_SetSecurityLevel(false, p_sec_name, MCE_SEC_SERVICE_MNS, sec_mask, psm, BTM_SEC_PROTO_L2CAP, 0);
  p_cb.handle = OBX_HANDLE_NULL;
  p_cb.psm = psm;
  p_cb.scn = scn;
  obx_target_t target = {};
  target.len = sizeof(kMnsTarget);
  memcpy(target.target, kMnsTarget, sizeof(kMnsTarget));
  obx_start_params_t start = {};
  start.p_target = &target;
  start.p_cback = mns_obx_cback;
  start.mtu = MCE_CONNECT_PKT_SIZE;
  start.scn = scn;
  start.psm = psm;
  // The start parameters and the target live on this stack frame, so the pointers in them hold
  // only during this call.
  return OBX_StartServer(&start, &p_cb.handle);
}

extern "C" uint8_t MNS_Unregister(void) {
  MCE_TRACE(TRACE_TYPE_API, "%s's mns_handle= %d", "MNS_Unregister", p_cb.handle);
  return 0;
}

extern "C" uint8_t MCE_AddRecord(uint16_t uuid, const char *p_name, uint8_t scn, uint8_t /*unused*/,
                                 uint32_t sdp_handle) {
  // Serves the notification server's record only, and the caller must have created the record
  // already: zero is no valid handle.
  if (uuid != kUuidMns || sdp_handle == 0) return MCE_FAIL;
  bool ok = SDP_AddServiceClassIdList(sdp_handle, 1, &uuid);
  // Zeroed, so the L2CAP and OBEX entries keep a parameter count of 0; only RFCOMM carries one,
  // the channel to connect to.
  tSDP_PROTO_ENTRY proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  proto[2].protocol_uuid = kUuidObex;
  // The call stands before "&& ok" on purpose: the other way round, one failure would skip all
  // later attributes. As it is, each is tried and a single failure still shows in the result.
  ok = SDP_AddProtocolList(sdp_handle, 3, proto) && ok;
  if (p_name != nullptr) {
    // The length counts the terminating zero, so a name of 3 letters is stored as 4 bytes.
    ok = SDP_AddAttribute(sdp_handle, kAttrServiceName, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_name) + 1),
                          reinterpret_cast<const uint8_t *>(p_name)) &&
         ok;
  }
  // The profile is named by the UUID of MAP as a whole, 0x1134, while the service class above is
  // that of the notification server, 0x1133.
  ok = SDP_AddProfileDescriptorList(sdp_handle, kUuidMap, kMapVersion) && ok;
  ok = SDP_AddUuidSequence(sdp_handle, kAttrBrowseGroupList, 1, &kUuidPublicBrowseGroup) && ok;
  return ok ? MCE_SUCCESS : MCE_ADD_ATTR_FAILED;
}

extern "C" uint8_t Mce_PutRsp(uint16_t handle, uint8_t complete) {
  // Complete gives 0xA0, which ends the PUT; otherwise 0x90 asks the phone for the next packet of
  // the same report.
  const uint8_t rsp_code = complete != 0 ? (OBX_RSP_OK | kRspFinal) : (OBX_RSP_CONTINUE | kRspFinal);
  MCE_TRACE(TRACE_TYPE_API, "%s's rsp_code= %d", "Mce_PutRsp", rsp_code);
  if (OBX_PutRsp(handle, rsp_code, nullptr) == OBX_STATUS_OK) {
    MCE_TRACE(TRACE_TYPE_EVENT, "%s - Put Response Success", "Mce_PutRsp");
  } else {
    MCE_TRACE(TRACE_TYPE_ERROR, "%s - Put Response Failure", "Mce_PutRsp");
  }
  // The outcome of the send appears only in the trace, not in this value.
  return 0;
}

// Receives what happens on the MAS session and passes it to the registered callbacks. Each branch
// must settle the packet once: it is freed here, or it goes to p_get_rsp, which must free it.
extern "C" void mce_obx_cback(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_evt_param_t /*param*/,
                              obx_packet_t *p_pkt) {
  const tMCE_REGISTER &reg = mce_cb.reg;
  switch (event) {
    case OBX_CONNECT_RSP_EVT:
      free_pkt(p_pkt);
      if (rsp_code != OBX_RSP_OK) MCE_TRACE(TRACE_TYPE_EVENT, "%s's OBX_CONNECT_RSP_EVT disconnected", "mce_obx_cback");
      // A refused CONNECT is reported as disconnected, so mas_connected stays false and the
      // phone's notification connection is refused too.
      report_state(handle, rsp_code == OBX_RSP_OK ? MCE_STATE_CONNECTED : MCE_STATE_DISCONNECTED);
      break;
    case OBX_DISCONNECT_RSP_EVT:
      free_pkt(p_pkt);
      // A refused DISCONNECT leaves the session standing, hence the report of connected.
      report_state(handle, rsp_code == OBX_RSP_OK ? MCE_STATE_DISCONNECTED : MCE_STATE_CONNECTED);
      break;
    case OBX_PUT_RSP_EVT:
      free_pkt(p_pkt);
      if (reg.p_put_rsp) reg.p_put_rsp(handle, rsp_code);
      break;
    case OBX_GET_RSP_EVT:
      if (reg.p_get_rsp) {
        reg.p_get_rsp(handle, rsp_code, p_pkt);
      } else {
        free_pkt(p_pkt);
      }
      break;
    case OBX_SETPATH_RSP_EVT:
      free_pkt(p_pkt);
      if (reg.p_setpath_rsp) reg.p_setpath_rsp(handle, rsp_code);
      break;
    case OBX_ABORT_RSP_EVT:
      free_pkt(p_pkt);
      if (reg.p_abort_rsp) reg.p_abort_rsp(handle);
      break;
    case OBX_CLOSE_IND_EVT:
      free_pkt(p_pkt);
      if (rsp_code == 0x00 || rsp_code == OBX_RSP_OK) {
        MCE_TRACE(TRACE_TYPE_EVENT, "%s's OBX_CLOSE_IND_EVT disconnected", "mce_obx_cback");
        report_state(handle, MCE_STATE_DISCONNECTED);
      }
      break;
    case OBX_TIMEOUT_EVT:
      free_pkt(p_pkt);
      if (reg.p_timeout) reg.p_timeout(handle);
      break;
    default:
      // No session or action requests are sent: nothing to do.
      free_pkt(p_pkt);
      break;
  }
}

extern "C" void mns_obx_cback(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  MCE_TRACE(TRACE_TYPE_EVENT, "%s's obx_event: %d", "mns_obx_cback", event);
  switch (event) {
    case OBX_CONNECT_REQ_EVT:
      // Can go before the answer, as mce_connect_rsp works from param alone.
      free_pkt(p_pkt);
      mce_connect_rsp(handle, param);
      break;
    case OBX_DISCONNECT_REQ_EVT:
      free_pkt(p_pkt);
      mce_disconnect_rsp(handle);
      break;
    case OBX_PUT_REQ_EVT:
      // The application takes over the packet and has to answer the PUT itself through Mce_PutRsp;
      // no response is sent from here.
      if (mce_cb.reg.p_event_report) {
        mce_cb.reg.p_event_report(handle, p_pkt);
      } else {
        free_pkt(p_pkt);
      }
      break;
    default:
      free_pkt(p_pkt);
      break;
  }
}
