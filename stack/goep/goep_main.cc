// Generic object exchange: service records, server channel security and
// the file-operation answers of OBEX server profiles.
#include <string.h>

#include "bt_trace.h"
#include "btm_api.h"
#include "btu.h"
#include "gki.h"
#include "goep_api.h"
#include "sdp_api.h"

namespace {

// Zero until GOEP_Init sets it to 5; GOEP_SetTraceLevel changes it afterwards. A level set before
// GOEP_Init is overwritten by it.
uint8_t goep_cb = 0;  // trace level

#define GOEP_TRACE(type, ...) BT_TRACE(goep_cb, TRACE_LAYER_GOEP, type, __VA_ARGS__)

constexpr uint16_t kUuidObex = 0x0008;
constexpr uint16_t kUuidPublicBrowseGroup = 0x1002;
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
// The protocol id and the PSM share the value 3 but fill separate arguments of
// BTM_SetSecurityLevel, so they stay two constants.
constexpr uint16_t kSecProtoRfcomm = 3;
constexpr uint16_t kSecPsmRfcomm = 3;
// Counts characters without the terminator; the buffer that uses it is one byte larger.
constexpr size_t kSecNameMax = 21;

// The record after its protocol list: attributes shared by both kinds.
// Service name, profile, browse group; false when one failed.
bool goep_add_common(uint32_t handle, const char *p_name, uint16_t profile_id, uint16_t version, bool proto_ok) {
  // Starts from the caller's result, so an earlier failure is carried through to goep_finish.
  bool ok = proto_ok;
  // A null or empty name leaves the attribute out. Otherwise the terminator is stored too: "FTP"
  // goes in as 4 bytes.
  if (p_name != nullptr && p_name[0] != '\0') {
    // A failing name is not among the failures that delete the record.
    SDP_AddAttribute(handle, kAttrServiceName, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_name) + 1),
                     reinterpret_cast<const uint8_t *>(p_name));
  }
  // Version 0 means the profile has no descriptor to publish.
  if (version != 0) SDP_AddProfileDescriptorList(handle, profile_id, version);
  // The short circuit skips the browse group once an earlier step has failed, since goep_finish
  // deletes that record anyway.
  ok = ok && SDP_AddUuidSequence(handle, kAttrBrowseGroupList, 1, &kUuidPublicBrowseGroup);
  return ok;
}

// Common end of both registrations: it turns the collected result into a status and deletes the
// record on failure, so no half-built service stays in the database. The caller's handle variable
// is not reset, so its value counts only together with GOEP_SUCCESS.
uint8_t goep_finish(uint32_t handle, bool ok) {
  if (ok) {
    GOEP_TRACE(TRACE_TYPE_EVENT, "GOEP:  Register with SDP returns handle 0x%08x", handle);
    return GOEP_SUCCESS;
  }
  SDP_DeleteRecord(handle);
  GOEP_TRACE(TRACE_TYPE_DEBUG, "GOEP_Register status: %d", GOEP_ADD_ATTR_FAILED);
  return GOEP_ADD_ATTR_FAILED;
}

// Copies the body behind a message header and mails it to the BTU task. Because of the copy,
// callers can pass a structure on their own stack. Without a buffer the answer is dropped and the
// caller is not told.
void goep_post(uint16_t event, const void *p_body, uint16_t len) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + len)));
  if (p_msg == nullptr) return;
  p_msg->event = event;
  // The body size is not recorded here; the receiver has to know the structure from the event.
  p_msg->len = 0;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  memcpy(p_msg + 1, p_body, len);
  // The buffer belongs to the receiver from here on and must not be touched or freed.
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

}  // namespace

extern "C" uint8_t GOEP_Register(const char *p_name, uint32_t *p_sdp_handle, uint8_t scn, uint8_t num_srvc_class,
                                 const uint16_t *p_service_class_uuids, uint16_t profile_id, uint16_t version) {
  // Both checks come before the record is created, so a refused call leaves nothing to undo.
  if (scn == 0 || p_sdp_handle == nullptr) return GOEP_INVALID_PARAM;
  const uint32_t handle = SDP_CreateRecord();
  *p_sdp_handle = handle;
  GOEP_TRACE(TRACE_TYPE_API, "GOEP:  Register with SDP:  scn %d, record:0x%08x", scn, handle);
  // The handle was stored before this test, so the caller sees 0 when no record could be created.
  if (handle == 0) return GOEP_CREATE_FAILED;
  bool ok = SDP_AddServiceClassIdList(handle, num_srvc_class, p_service_class_uuids);
  // The stack is listed from the lowest layer up. Zero initialisation leaves L2CAP and OBEX
  // without parameters; RFCOMM alone carries one, the server channel.
  tSDP_PROTO_ENTRY proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = scn;
  proto[2].protocol_uuid = kUuidObex;
  ok = ok && SDP_AddProtocolList(handle, 3, proto);
  return goep_finish(handle, goep_add_common(handle, p_name, profile_id, version, ok));
}

extern "C" uint8_t GOEP_Register2(const char *p_name, uint32_t *p_sdp_handle, uint16_t psm, uint8_t num_srvc_class,
                                  const uint16_t *p_service_class_uuids, uint16_t profile_id, uint16_t version) {
  // A valid PSM has the lowest bit of its low byte set and that of its high byte clear. 0x1001
  // masks to 0x0001 and passes; 0x1002 masks to 0 and 0x1101 to 0x0101, so both are refused.
  if ((psm & 0x0101) != 0x0001 || p_sdp_handle == nullptr) return GOEP_INVALID_PARAM;
  const uint32_t handle = SDP_CreateRecord();
  *p_sdp_handle = handle;
  GOEP_TRACE(TRACE_TYPE_API, "GOEP:  Register with SDP(2):  psm 0x%x, record:0x%08x", psm, handle);
  if (handle == 0) return GOEP_CREATE_FAILED;
  bool ok = SDP_AddServiceClassIdList(handle, num_srvc_class, p_service_class_uuids);
  // OBEX sits directly on L2CAP here, so there is no RFCOMM entry; the PSM is published in an
  // attribute of its own below.
  tSDP_PROTO_ENTRY proto[2] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = kUuidObex;
  ok = ok && SDP_AddProtocolList(handle, 2, proto);
  // SDP integers are big-endian: PSM 0x1005 becomes the bytes 10 05.
  const uint8_t psm_be[2] = {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm)};
  ok = ok && SDP_AddAttribute(handle, GOEP_ATTR_L2CAP_PSM, UINT_DESC_TYPE, 2, psm_be);
  return goep_finish(handle, goep_add_common(handle, p_name, profile_id, version, ok));
}

extern "C" uint8_t GOEP_SetSecurityLevel(uint8_t is_originator, const char *p_name, uint8_t service_id,
                                         uint8_t sec_level, uint8_t scn) {
  // The zeroed extra byte keeps the name terminated when strncpy cuts it at 21 characters. A null
  // name becomes an empty one.
  char name[kSecNameMax + 1] = {};
  if (p_name != nullptr) strncpy(name, p_name, kSecNameMax);
  GOEP_TRACE(TRACE_TYPE_EVENT, "GOEP:  Set Security Mode;  name '%s'; service %d; level 0x%02x;  scn %d", name,
             service_id, sec_level, scn);
  if (!BTM_SetSecurityLevel(is_originator != 0, name, service_id, sec_level, kSecPsmRfcomm, kSecProtoRfcomm, scn)) {
    GOEP_TRACE(TRACE_TYPE_WARNING, "GOEP:  Security Registration failed for %s", name);
    return 0;
  }
  return 1;
}

// The caller picks the event, which lets each profile receive the answer under its own number. The
// initialiser is positional, so it must follow the field order of the structure; the same holds
// for the answers below.
extern "C" void GOEP_OpenRsp(int32_t fd, uint16_t status, uint32_t file_size, uint16_t event) {
  const tGOEP_OPEN_RSP rsp = {fd, status, file_size};
  goep_post(event, &rsp, sizeof(rsp));
}

extern "C" void GOEP_ReadRsp(int32_t fd, uint16_t status, uint16_t bytes_read, uint16_t event) {
  const tGOEP_READ_RSP rsp = {fd, status, bytes_read};
  goep_post(event, &rsp, sizeof(rsp));
}

extern "C" void GOEP_WriteRsp(int32_t fd, uint16_t status, uint16_t event) {
  const tGOEP_WRITE_RSP rsp = {fd, status};
  goep_post(event, &rsp, sizeof(rsp));
}

extern "C" void GOEP_DirentryRsp(uint16_t status, uint16_t event) {
  const tGOEP_DIRENTRY_RSP rsp = {status};
  goep_post(event, &rsp, sizeof(rsp));
}

// Sends the caller's buffer itself, not a copy, so it must be a GKI buffer and the caller gives it
// up.
extern "C" void GOEP_SendMsg(void *p_msg) {
  if (p_msg != nullptr) GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// Takes the address of the pointer so that it can be cleared; a second call on the same variable
// then does nothing.
extern "C" void GOEP_FreeBuf(void **p_buf) {
  if (p_buf == nullptr || *p_buf == nullptr) return;
  GKI_freebuf(*p_buf);
  *p_buf = nullptr;
}

extern "C" void GOEP_Init(void) { goep_cb = 5; }

extern "C" uint8_t GOEP_SetTraceLevel(uint8_t level) { return bt_trace_level_update(&goep_cb, level); }
