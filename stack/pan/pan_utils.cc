// PAN's SDP records, its connection blocks and its status dump.
#include <cstring>

#include "btm_api.h"
#include "pan_int.h"
#include "sdp_api.h"

namespace {

// ((L2CAP, PSM 0x000F), (BNEP, version 0x0100, (IPv4 0x0800, ARP 0x0806)))
constexpr uint8_t pan_proto_elem_data[24] = {
    0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x0F,                                  // L2CAP, PSM
    0x35, 0x0E, 0x19, 0x00, 0x0F, 0x09, 0x01, 0x00,                                  // BNEP, version
    0x35, 0x06, 0x09, 0x08, 0x00, 0x09, 0x08, 0x06,                                  // network packet types
};

// The two bytes are the ASCII letters of the language code, 0x65 'e' and 0x6E 'n'.
constexpr uint16_t kLangEnglish = 0x656E;
constexpr uint16_t kCharEncUtf8 = 106;
constexpr uint16_t kLangBaseId = 0x0100;
// Equal to kLangBaseId because the name sits at offset 0 from the language base. Moving the base
// means moving this ID with it.
constexpr uint16_t kAttrServiceName = 0x0100;
constexpr uint16_t kAttrSecurityDescription = 0x030A;
constexpr uint16_t kAttrNetAccessType = 0x030B;
constexpr uint16_t kAttrMaxNetAccessRate = 0x030C;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
constexpr uint16_t kPublicBrowseGroup = 0x1002;
constexpr uint16_t kPanVersion = 0x0100;
constexpr uint16_t kNetAccessEthernet = 0x0005;
constexpr uint32_t kMaxNetAccessRate = 1250000;

// The length counts the NUL, so "NAP" is stored as 4 bytes. strlen reads the pointer, so it must
// not be null.
bool add_text(uint32_t handle, uint16_t attr_id, const char *p_text) {
  // The text with its terminating NUL.
  return SDP_AddAttribute(handle, attr_id, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_text) + 1),
                          reinterpret_cast<const uint8_t *>(p_text));
}

}  // namespace

// Builds the record one attribute at a time under a single handle, then registers the security
// level for BNEP's PSM. A return of 0 means that no record exists; a failed security registration
// is only traced, and the handle is still returned.
extern "C" uint32_t pan_register_with_sdp(uint16_t uuid, uint8_t sec_mask, const char *p_name, const char *p_desc) {
  const uint32_t handle = SDP_CreateRecord();
  if (handle == 0) {
    PAN_TRACE_ERROR("PAN_SetRole - could not create SDP record");
    return 0;
  }
  SDP_AddServiceClassIdList(handle, 1, &uuid);
  SDP_AddAttribute(handle, ATTR_ID_PROTOCOL_DESC_LIST, DATA_ELE_SEQ_DESC_TYPE, sizeof(pan_proto_elem_data),
                   pan_proto_elem_data);
  SDP_AddLanguageBaseAttrIDList(handle, kLangEnglish, kCharEncUtf8, kLangBaseId);
  SDP_AddProfileDescriptorList(handle, uuid, kPanVersion);
  add_text(handle, kAttrServiceName, p_name);
  add_text(handle, ATTR_ID_SERVICE_DESCRIPTION, p_desc);
  // A two-byte big-endian value: any non-zero mask gives 0x0001, a zero mask gives 0x0000. The
  // individual mask bits reach only BTM_SetSecurityLevel below.
  const uint8_t security[2] = {0x00, static_cast<uint8_t>(sec_mask != 0 ? 0x01 : 0x00)};
  SDP_AddAttribute(handle, kAttrSecurityDescription, UINT_DESC_TYPE, sizeof(security), security);
  if (uuid == UUID_SERVCLASS_NAP) {
    const uint8_t access[2] = {0x00, kNetAccessEthernet};
    SDP_AddAttribute(handle, kAttrNetAccessType, UINT_DESC_TYPE, sizeof(access), access);
    // SDP integers are big-endian, so the rate is split by hand whatever the host's byte order:
    // 1250000 is 0x001312D0 and goes out as 00 13 12 D0.
    const uint8_t rate[4] = {static_cast<uint8_t>(kMaxNetAccessRate >> 24),
                             static_cast<uint8_t>(kMaxNetAccessRate >> 16),
                             static_cast<uint8_t>(kMaxNetAccessRate >> 8), static_cast<uint8_t>(kMaxNetAccessRate)};
    SDP_AddAttribute(handle, kAttrMaxNetAccessRate, UINT_DESC_TYPE, sizeof(rate), rate);
  }
  SDP_AddUuidSequence(handle, kAttrBrowseGroupList, 1, &kPublicBrowseGroup);

  // NAP is the default, so a UUID that is neither PANU nor GN is registered under the NAP service.
  uint8_t service = BTM_SEC_SERVICE_BNEP_NAP;
  const char *role = "NAP";
  if (uuid == UUID_SERVCLASS_PANU) {
    service = BTM_SEC_SERVICE_BNEP_PANU;
    role = "PANU";
  } else if (uuid == UUID_SERVCLASS_GN) {
    service = BTM_SEC_SERVICE_BNEP_GN;
    role = "GN";
  }
  // The same level is set once for each direction. If the first call fails, the second is not
  // tried.
  if (!BTM_SetSecurityLevel(true, p_name, service, sec_mask, BNEP_PSM, 5, uuid) ||
      !BTM_SetSecurityLevel(false, p_name, service, sec_mask, BNEP_PSM, 5, uuid)) {
    PAN_TRACE_ERROR("PAN Security Registration failed for %s", role);
  }
  return handle;
}

// Makes two passes: the first refuses a handle or address that a busy block already holds, the
// second takes the first idle block. Null therefore means either a duplicate or a full table. The
// new block's state is only zeroed, so the caller has to set it.
extern "C" tPAN_CONN *pan_allocate_pcb(const BD_ADDR p_bda, uint16_t handle) {
  for (const tPAN_CONN &c : pan_cb.pcb) {
    if (c.con_state == PAN_STATE_IDLE) continue;
    // PAN_INVALID_HANDLE is exempt, so several blocks may wait without a handle at once.
    if (handle != PAN_INVALID_HANDLE && c.handle == handle) return nullptr;
    if (memcmp(c.rem_bda, p_bda, BD_ADDR_LEN) == 0) return nullptr;
  }
  for (tPAN_CONN &c : pan_cb.pcb) {
    if (c.con_state != PAN_STATE_IDLE) continue;
    memset(&c, 0, sizeof(c));
    c.handle = handle;
    memcpy(c.rem_bda, p_bda, BD_ADDR_LEN);
    return &c;
  }
  return nullptr;
}

// Idle blocks are skipped because they can still hold the handle of an earlier connection.
extern "C" tPAN_CONN *pan_get_pcb_by_handle(uint16_t handle) {
  for (tPAN_CONN &c : pan_cb.pcb) {
    if (c.con_state != PAN_STATE_IDLE && c.handle == handle) return &c;
  }
  return nullptr;
}

extern "C" tPAN_CONN *pan_get_pcb_by_addr(const BD_ADDR p_bda) {
  for (tPAN_CONN &c : pan_cb.pcb) {
    if (c.con_state != PAN_STATE_IDLE && memcmp(c.rem_bda, p_bda, BD_ADDR_LEN) == 0) return &c;
  }
  return nullptr;
}

// Changes only the state of each block. Its old handle and address stay until pan_allocate_pcb
// wipes it, which is why the lookups test the state first.
extern "C" void pan_close_all_connections(void) {
  for (tPAN_CONN &c : pan_cb.pcb) {
    if (c.con_state == PAN_STATE_IDLE) continue;
    BNEP_Disconnect(c.handle);
    c.con_state = PAN_STATE_IDLE;
  }
  pan_cb.active_role = 0;
  pan_cb.num_conns = 0;
}

// Frees the block by zeroing it, which relies on zero being PAN_STATE_IDLE. It leaves num_conns
// and active_role alone.
extern "C" void pan_release_pcb(tPAN_CONN *p_pcb) { memset(p_pcb, 0, sizeof(*p_pcb)); }

extern "C" uint8_t pan_role_of_uuid(uint16_t uuid) {
  if (uuid == UUID_SERVCLASS_PANU) return PAN_ROLE_CLIENT;
  if (uuid == UUID_SERVCLASS_GN) return PAN_ROLE_GN_SERVER;
  return PAN_ROLE_NAP_SERVER;
}

// Reverses pan_role_of_uuid. Only an exact client or GN value is matched; anything else becomes
// NAP.
extern "C" uint16_t pan_uuid_of_role(uint8_t role) {
  if (role == PAN_ROLE_CLIENT) return UUID_SERVCLASS_PANU;
  if (role == PAN_ROLE_GN_SERVER) return UUID_SERVCLASS_GN;
  return UUID_SERVCLASS_NAP;
}

// Prints idle slots too, so a handle or address shown beside an idle state may be left over.
extern "C" void pan_dump_status(void) {
  PAN_TRACE_DEBUG("PAN role %x, active role %d, num_conns %d", pan_cb.role, pan_cb.active_role, pan_cb.num_conns);
  for (int i = 0; i < MAX_PAN_CONNS; i++) {
    const tPAN_CONN &c = pan_cb.pcb[i];
    PAN_TRACE_DEBUG("%d state %d, handle %d, src 0x%x, dst 0x%x, BD %x.%x.%x.%x.%x.%x", i, c.con_state, c.handle,
                    c.src_uuid, c.dst_uuid, c.rem_bda[0], c.rem_bda[1], c.rem_bda[2], c.rem_bda[3], c.rem_bda[4],
                    c.rem_bda[5]);
  }
}
