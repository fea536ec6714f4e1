// The SDP records of the RFCOMM socket layer's servers: a Serial Port
// record, the records of the OBEX services served over a socket (Object
// Push, Phonebook Access server, Message Access server) and a generic
// record for any other 128-bit service class.
#include "btif_sock_sdp.h"

#include <string.h>

#include "bta_jv_api.h"
#include "bta_sys.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "sdp_api.h"
#include "utl.h"

extern "C" {
const uint8_t UUID_SPP[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                              0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
const uint8_t UUID_OBEX_OBJECT_PUSH[16] = {0x00, 0x00, 0x11, 0x05, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
const uint8_t UUID_PBAP_PSE[16] = {0x00, 0x00, 0x11, 0x2F, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
const uint8_t UUID_MAPS_MAS[16] = {0x00, 0x00, 0x11, 0x32, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}

namespace {

constexpr int kObexObjectPushChannel = 12;
constexpr int kPbapServerChannel = 19;

// Service classes, profiles and protocols of the records.
constexpr uint16_t kServSerialPort = 0x1101;
constexpr uint16_t kServObexObjectPush = 0x1105;
constexpr uint16_t kServPbapPse = 0x112F;
constexpr uint16_t kProfilePbap = 0x1130;
constexpr uint16_t kServMapMas = 0x1132;
constexpr uint16_t kProfileMap = 0x1134;
constexpr uint16_t kPublicBrowseGroup = 0x1002;
constexpr uint16_t kProtocolObex = 0x0008;

constexpr uint16_t kAttrBrowseGroupList = 0x0005;
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrSupportedFormats = 0x0303;
constexpr uint16_t kAttrSupportedRepositories = 0x0314;
constexpr uint16_t kAttrMasInstanceId = 0x0315;
constexpr uint16_t kAttrSupportedMsgTypes = 0x0316;

constexpr uint16_t kOppVersion = 0x0100;
constexpr uint16_t kPbapVersion = 0x0101;
constexpr uint16_t kMapVersion = 0x0101;

// The object-transfer bit of the class of device's service classes.
constexpr uint16_t kCodObjectTransfer = 0x1000;

// The object-push formats; the record lists vCard 2.1 and any object.
constexpr uint8_t bta_ops_obj_fmt[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF};
constexpr uint8_t kOpsListedFormats[] = {0, 6};

struct tBTA_PBS_CFG {
  uint8_t supported_repositories;
};
constexpr tBTA_PBS_CFG bta_pbs_cfg = {0x01};  // the local phonebook

bool same_uuid(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 16) == 0; }

// L2CAP, RFCOMM on `channel`, and OBEX when asked.
bool add_protocol_list(uint32_t handle, int channel, bool obex) {
  tSDP_PROTO_ENTRY proto[3] = {};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  proto[1].params[0] = static_cast<uint16_t>(channel);
  proto[2].protocol_uuid = kProtocolObex;
  return SDP_AddProtocolList(handle, obex ? 3 : 2, proto);
}

bool add_browse_group(uint32_t handle) {
  return SDP_AddUuidSequence(handle, kAttrBrowseGroupList, 1, &kPublicBrowseGroup);
}

bool add_name(uint32_t handle, const char *name, size_t len) {
  return SDP_AddAttribute(handle, kAttrServiceName, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(len),
                          reinterpret_cast<const uint8_t *>(name));
}

bool add_u8(uint32_t handle, uint16_t attr_id, uint8_t value) {
  return SDP_AddAttribute(handle, attr_id, UINT_DESC_TYPE, 1, &value);
}

// The record's handle whatever its attributes gave; the class-of-device
// bit and the extended inquiry response's UUID are added in every case.
int add_ops_sdp(const char *name, int channel) {
  BTIF_TRACE_DEBUG("add_ops_sdp: scn %d, service name %s", channel, name);
  const uint32_t handle = SDP_CreateRecord();
  bool ok = SDP_AddServiceClassIdList(handle, 1, &kServObexObjectPush);
  if (ok) ok = add_protocol_list(handle, channel, true);
  if (ok) {
    add_name(handle, name, strlen(name) + 1);
    SDP_AddProfileDescriptorList(handle, kServObexObjectPush, kOppVersion);
  }
  add_browse_group(handle);
  uint8_t type[2], len[2];
  const uint8_t *value[2];
  for (int i = 0; i < 2; ++i) {
    type[i] = UINT_DESC_TYPE;
    len[i] = 1;
    value[i] = &bta_ops_obj_fmt[kOpsListedFormats[i]];
  }
  SDP_AddSequence(handle, kAttrSupportedFormats, 2, type, len, value);
  tBTA_UTL_COD cod{};
  cod.service = kCodObjectTransfer;
  utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
  bta_sys_add_uuid(kServObexObjectPush);
  return static_cast<int>(handle);
}

int add_pbap_sdp(const char *name, int channel) {
  BTIF_TRACE_DEBUG("add_pbap_sdd:scn %d, service name %s", channel, name);
  const uint32_t handle = SDP_CreateRecord();
  if (handle == 0) {
    BTIF_TRACE_ERROR("PBS SDP: Unable to register PBS Service");
    return 0;
  }
  if (!SDP_AddServiceClassIdList(handle, 1, &kServPbapPse) || !add_protocol_list(handle, channel, true)) {
    SDP_DeleteRecord(handle);
    BTIF_TRACE_ERROR("bta_pbs_sdp_register FAILED");
    return 0;
  }
  if (name[0] != '\0') add_name(handle, name, strlen(name));
  SDP_AddProfileDescriptorList(handle, kProfilePbap, kPbapVersion);
  add_u8(handle, kAttrSupportedRepositories, bta_pbs_cfg.supported_repositories);
  add_browse_group(handle);
  bta_sys_add_uuid(kServPbapPse);
  BTIF_TRACE_DEBUG("PBS:  SDP Registered (handle 0x%08x)", static_cast<unsigned>(handle));
  return static_cast<int>(handle);
}

// The name holds the instance id (2 hexadecimal digits), the supported
// message types (2) and the service name. A shorter name gives what its
// digits give, a missing digit counting as 0, and an empty service name;
// nothing past its end is read.
int add_maps_sdp(const char *name, int channel) {
  BTIF_TRACE_DEBUG("add_maps_sdp: scn %d, service name %s", channel, name);
  uint8_t values[2] = {};  // instance id, message types
  ascii_2_hex(name, 2, values);
  const char *service_name = strnlen(name, 4) == 4 ? name + 4 : "";
  BTIF_TRACE_DEBUG("  service_name: %s, mas-id: %d, flags: 0x%02x", service_name, values[0], values[1]);
  const uint32_t handle = SDP_CreateRecord();
  if (handle == 0) {
    BTIF_TRACE_ERROR("MAPS SDP: Unable to register MAPS Service");
    return 0;
  }
  if (!SDP_AddServiceClassIdList(handle, 1, &kServMapMas) || !add_protocol_list(handle, channel, true)) {
    SDP_DeleteRecord(handle);
    BTIF_TRACE_ERROR("bta_mass_sdp_register FAILED");
    return 0;
  }
  add_name(handle, service_name, strlen(service_name));
  SDP_AddProfileDescriptorList(handle, kProfileMap, kMapVersion);
  add_u8(handle, kAttrMasInstanceId, values[0]);
  add_u8(handle, kAttrSupportedMsgTypes, values[1]);
  add_browse_group(handle);
  bta_sys_add_uuid(kServMapMas);
  BTIF_TRACE_DEBUG("MAPSS:  SDP Registered (handle 0x%08x)", static_cast<unsigned>(handle));
  return static_cast<int>(handle);
}

// Each step only after the one before succeeded; the handle whatever
// they gave.
int add_spp_sdp(const char *name, int channel) {
  BTIF_TRACE_DEBUG("add_spp_sdp: scn %d, service name %s", channel, name);
  const uint32_t handle = SDP_CreateRecord();
  if (handle == 0) return 0;
  if (add_protocol_list(handle, channel, false) && SDP_AddServiceClassIdList(handle, 1, &kServSerialPort) &&
      add_name(handle, name, strlen(name) + 1)) {
    add_browse_group(handle);
  }
  return static_cast<int>(handle);
}

// The class list holds the 16 bytes as they are; any step failing deletes
// the record.
int add_sdp_by_uuid(const char *name, const uint8_t *uuid, int channel) {
  const uint32_t handle = SDP_CreateRecord();
  if (handle == 0) {
    BTIF_TRACE_ERROR("add_sdp_by_uuid: failed to create sdp record, service_name:%s", name);
    return 0;
  }
  const uint8_t type = UUID_DESC_TYPE;
  const uint8_t len = 16;
  const uint8_t *value = uuid;
  if (add_protocol_list(handle, channel, false) &&
      SDP_AddSequence(handle, ATTR_ID_SERVICE_CLASS_ID_LIST, 1, &type, &len, &value) &&
      add_name(handle, name, strlen(name) + 1) && add_browse_group(handle)) {
    return static_cast<int>(handle);
  }
  SDP_DeleteRecord(handle);
  BTIF_TRACE_ERROR("add_sdp_by_uuid: failed to register the record, service_name:%s", name);
  return 0;
}

bool is_zero_uuid(const uint8_t *uuid) {
  for (int i = 0; i < 16; ++i)
    if (uuid[i] != 0) return false;
  return true;
}

}  // namespace

extern "C" {

int get_reserved_rfc_channel(const uint8_t *uuid) {
  if (same_uuid(UUID_OBEX_OBJECT_PUSH, uuid)) return kObexObjectPushChannel;
  if (same_uuid(UUID_PBAP_PSE, uuid)) return kPbapServerChannel;
  return -1;
}

bool is_reserved_rfc_channel(int channel) {
  return channel == kObexObjectPushChannel || channel == kPbapServerChannel;
}

int add_rfc_sdp_rec(const char *name, const uint8_t *uuid, int channel) {
  if (name == nullptr) name = "";
  if (uuid == nullptr || is_zero_uuid(uuid)) {
    if (channel == kObexObjectPushChannel)
      uuid = UUID_OBEX_OBJECT_PUSH;
    else if (channel == kPbapServerChannel)
      uuid = UUID_PBAP_PSE;
    else
      uuid = UUID_SPP;
  }
  BTIF_TRACE_DEBUG("add_rfc_sdp_rec: name:%s, scn:%d", name, channel);
  const int reserved = get_reserved_rfc_channel(uuid);
  if (reserved != -1) channel = reserved;
  if (same_uuid(uuid, UUID_OBEX_OBJECT_PUSH)) return add_ops_sdp(name, channel);
  if (same_uuid(uuid, UUID_PBAP_PSE)) return add_pbap_sdp(name, channel);
  if (same_uuid(uuid, UUID_MAPS_MAS)) return add_maps_sdp(name, channel);
  if (same_uuid(uuid, UUID_SPP)) return add_spp_sdp(name, channel);
  return add_sdp_by_uuid(name, uuid, channel);
}

void del_rfc_sdp_rec(int handle) {
  BTIF_TRACE_DEBUG("del_rfc_sdp_rec: handle:0x%x", static_cast<unsigned>(handle));
  if (handle != 0 && handle != -1) BTA_JvDeleteRecord(static_cast<uint32_t>(handle));
}

}  // extern "C"
