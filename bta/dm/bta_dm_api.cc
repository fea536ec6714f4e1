// The device manager's API. The requests copy their arguments into a
// message for the stack task and may be called from any thread; the
// readers answer on the caller's thread.
#include <string.h>

#include <algorithm>

#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_inq_api.h"
#include "btm_link_api.h"

namespace {

// A zeroed message of type T with its event; NULL without a buffer.
template <typename T>
T *new_msg(uint16_t event, size_t extra = 0) {
  // GKI_getbuf takes a 16-bit size while the memset below uses the full sum, so sizeof(T) + extra
  // must stay below 65536. The callers that pass extra keep it small: at most 255 parameter bytes,
  // or at most 255 UUIDs.
  auto *p_msg = static_cast<T *>(GKI_getbuf(static_cast<uint16_t>(sizeof(T) + extra)));
  if (p_msg == nullptr) return nullptr;
  // Senders count on this zeroing: they skip an optional field when its argument is null, and the
  // stack task then reads zero, false or a null pointer there instead of leftovers in the buffer.
  memset(p_msg, 0, sizeof(T) + extra);
  // The cast holds only if T begins with the tBTA_DM_HDR fields, so a new message type must keep
  // its header first.
  reinterpret_cast<tBTA_DM_HDR *>(p_msg)->event = event;
  return p_msg;
}

// A request carrying only an address.
template <typename T>
bool post_addr(uint16_t event, const BD_ADDR bd_addr) {
  // T needs a bd_addr member of BD_ADDR_LEN bytes. The address itself must not be null, because it
  // is copied without a check, as in the other requests that take one.
  T *p_msg = new_msg<T>(event);
  if (p_msg == nullptr) return false;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  // Posting comes last, once each field is filled: from here on the stack task may already be
  // working on the message, so the sender does not touch it again.
  bta_sys_sendmsg(p_msg);
  return true;
}

// Serves events that have no arguments, where the header alone is the message. True means that the
// request was queued, not that it was carried out.
bool post_bare(uint16_t event) {
  auto *p_msg = new_msg<tBTA_DM_HDR>(event);
  if (p_msg == nullptr) return false;
  bta_sys_sendmsg(p_msg);
  return true;
}

// Common body of BTA_DmAddDevice and BTA_DmAddDevWithName. Each pointer except bd_addr may be
// null, which means that the value is unknown. Without a buffer the device is dropped and the
// caller is not told.
void add_device(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class, const uint8_t *bd_name,
                const uint8_t *features, const BT_LINK_KEY link_key, tBTA_SERVICE_MASK trusted_mask,
                bool is_trusted, uint8_t key_type, uint8_t io_cap) {
  auto *p_msg = new_msg<tBTA_DM_API_ADD_DEVICE>(BTA_DM_API_ADD_DEVICE_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->tm = trusted_mask;
  p_msg->is_trusted = is_trusted;
  p_msg->io_cap = io_cap;
  // The key type is stored only together with a key. For a null link_key the flag stays false and
  // key_type stays 0, whatever the caller passed.
  if (link_key != nullptr) {
    p_msg->link_key_known = true;
    p_msg->key_type = key_type;
    memcpy(p_msg->link_key, link_key, LINK_KEY_LEN);
  }
  // dc_known lets the receiver tell an unknown class from one whose bytes are all zero.
  if (dev_class != nullptr) {
    p_msg->dc_known = true;
    memcpy(p_msg->dc, dev_class, DEV_CLASS_LEN);
  }
  // Copies a fixed BD_NAME_LEN bytes and does not stop at a terminator, so the caller's buffer
  // must be that long even for a short name. Name and features have no known flag here; a null one
  // just leaves zeros.
  if (bd_name != nullptr) memcpy(p_msg->bd_name, bd_name, BD_NAME_LEN);
  if (features != nullptr) memcpy(p_msg->features, features, sizeof(p_msg->features));
  bta_sys_sendmsg(p_msg);
}

// Builds a discovery request that carries its own copy of the UUID list, placed in the same buffer
// right behind the structure. The caller may therefore release its list as soon as this returns.
void discover_ext(const BD_ADDR bd_addr, tBTA_SERVICE_MASK_EXT *p_services, tBTA_DM_SEARCH_CBACK *p_cback,
                  bool sdp_search, uint8_t transport) {
  // A missing structure and a missing list both count as zero UUIDs, even if num_uuid says
  // otherwise, so the copy below never reads through a null pointer.
  const uint8_t num_uuid = p_services != nullptr && p_services->p_uuid != nullptr ? p_services->num_uuid : 0;
  auto *p_msg = new_msg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT, num_uuid * sizeof(tBT_UUID));
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->p_cback = p_cback;
  p_msg->sdp_search = sdp_search;
  p_msg->transport = transport;
  if (num_uuid != 0) {
    p_msg->num_uuid = num_uuid;
    // p_msg + 1 is the first byte after the structure, where the extra space begins. With 3 UUIDs
    // the buffer is sizeof(tBTA_DM_API_DISCOVER) + 3 * sizeof(tBT_UUID) bytes long and p_uuid
    // points at the last three. The list lives exactly as long as the message and must not be
    // freed by itself.
    p_msg->p_uuid = reinterpret_cast<tBT_UUID *>(p_msg + 1);
    memcpy(p_msg->p_uuid, p_services->p_uuid, num_uuid * sizeof(tBT_UUID));
  }
  bta_sys_sendmsg(p_msg);
}

}  // namespace

extern "C" {

/* ---- Enable and disable ---- */

tBTA_STATUS BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback) {
  // While a disable is still under way the control block is in use, so a new enable is turned away
  // before it can reset the block or register anything.
  if (bta_dm_cb.disabling) return BTA_FAILURE;
  // A running device manager (active, and registered with the system
  // manager of the stack task that runs now) keeps its control block: the
  // enable request answers the second caller with a refusal. After a
  // restart of the stack the block is a former run's and starts afresh.
  if (!bta_dm_cb.is_bta_dm_active || !bta_sys_is_register(BTA_ID_DM)) {
    // The reset has to come before the enable message is posted; afterwards the stack task may be
    // using the block, and a wipe would destroy the new run's state.
    memset(&bta_dm_cb, 0, sizeof(bta_dm_cb));
    bta_dm_publish_connected_peers();
  }
  // The registrations precede the message because the system manager finds a message's handler by
  // the module id in its event. They are repeated on each call, also when the device manager
  // already runs, and they stay in place if no buffer is available below.
  bta_sys_register(BTA_ID_DM, &bta_dm_reg);
  bta_sys_register(BTA_ID_DM_SEARCH, &bta_dm_search_reg);
  bta_sys_eir_register(bta_dm_eir_update_uuid);
  auto *p_msg = new_msg<tBTA_DM_API_ENABLE>(BTA_DM_API_ENABLE_EVT);
  if (p_msg == nullptr) return BTA_FAILURE;
  p_msg->p_sec_cback = p_cback;
  bta_sys_sendmsg(p_msg);
  // Success says only that the request is queued.
  return BTA_SUCCESS;
}

// Reports only whether the request could be queued. It registers nothing, so the device manager
// must have been registered by BTA_EnableBluetooth for the message to reach it.
tBTA_STATUS BTA_DisableBluetooth(void) {
  return post_bare(BTA_DM_API_DISABLE_EVT) ? BTA_SUCCESS : BTA_FAILURE;
}

tBTA_STATUS BTA_EnableTestMode(void) {
  APPL_TRACE_API("BTA_EnableTestMode");
  return post_bare(BTA_DM_API_ENABLE_TEST_MODE_EVT) ? BTA_SUCCESS : BTA_FAILURE;
}

void BTA_DisableTestMode(void) {
  APPL_TRACE_API("BTA_DisableTestMode");
  post_bare(BTA_DM_API_DISABLE_TEST_MODE_EVT);
}

void BTA_DmSetRfTestMode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type, uint8_t modulation) {
  auto *p_msg = new_msg<tBTA_DM_API_SET_RF_TEST_MODE>(BTA_DM_API_SET_RF_TEST_MODE_EVT);
  if (p_msg == nullptr) return;
  p_msg->mode = mode;
  p_msg->frequency = frequency;
  p_msg->power = power;
  p_msg->data_type = data_type;
  p_msg->modulation = modulation;
  bta_sys_sendmsg(p_msg);
}

bool BTA_DmIsDeviceUp(void) { return BTM_IsDeviceUp() != 0; }

// Stores the value at once on the caller's thread instead of posting a message, so it is not
// ordered with requests that are still queued.
void BTA_SysFeatures(uint16_t sys_features) {
  bta_sys_cb.sys_features = sys_features;
  APPL_TRACE_API("BTA_SysFeatures: sys_features = %d", sys_features);
}

/* ---- Local device ---- */

void BTA_DmSetDeviceName(const char *p_name) {
  auto *p_msg = new_msg<tBTA_DM_API_SET_NAME>(BTA_DM_API_SET_NAME_EVT);
  if (p_msg == nullptr) return;
  if (p_name != nullptr) {
    // At most one byte less than the field is copied, so the last byte keeps its zero from new_msg
    // and the name is always terminated. A field of 10 bytes would keep 9 bytes of a 12-byte name;
    // the cut counts bytes and may split a multibyte character. A null name is sent as an empty
    // one.
    const size_t n = strnlen(p_name, sizeof(p_msg->name) - 1);
    memcpy(p_msg->name, p_name, n);
  }
  bta_sys_sendmsg(p_msg);
}

// The four settings travel in one message, so the stack task gets them together and never sees
// half of a change.
void BTA_DmSetVisibility(tBTA_DM_DISC disc_mode, tBTA_DM_CONN conn_mode, uint8_t pairable_mode,
                         uint8_t conn_filter) {
  auto *p_msg = new_msg<tBTA_DM_API_SET_VISIBILITY>(BTA_DM_API_SET_VISIBILITY_EVT);
  if (p_msg == nullptr) return;
  p_msg->disc_mode = disc_mode;
  p_msg->conn_mode = conn_mode;
  p_msg->pair_mode = pairable_mode;
  p_msg->conn_paired_only = conn_filter;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmSetScanParam(uint16_t page_scan_interval, uint16_t page_scan_window, uint16_t inquiry_scan_interval,
                        uint16_t inquiry_scan_window) {
  APPL_TRACE_API("BTA_DmSetScanParam: %d, %d, %d, %d", page_scan_interval, page_scan_window,
                 inquiry_scan_interval, inquiry_scan_window);
  // These go straight into the control block without a message. BTA_EnableBluetooth zeroes the
  // block when it starts a fresh run, so values set before such an enable are lost and have to be
  // set after it.
  bta_dm_cb.page_scan_interval = page_scan_interval;
  bta_dm_cb.page_scan_window = page_scan_window;
  bta_dm_cb.inquiry_scan_interval = inquiry_scan_interval;
  bta_dm_cb.inquiry_scan_window = inquiry_scan_window;
}

void BTA_DmSetAfhChannels(uint8_t first, uint8_t last) {
  auto *p_msg = new_msg<tBTA_DM_API_SET_AFH_CHANNELS>(BTA_DM_API_SET_AFH_CHANNELS_EVT);
  if (p_msg == nullptr) return;
  p_msg->first = first;
  p_msg->last = last;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmSetAfhChannelAssessment(bool enable_or_disable) {
  auto *p_msg = new_msg<tBTA_DM_API_SET_AFH_CHANNEL_ASSESSMENT>(BTA_DM_API_SET_AFH_CHANNEL_ASSESMENT_EVT);
  if (p_msg == nullptr) return;
  p_msg->enable_or_disable = enable_or_disable;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmWriteInqTxPower(int8_t tx_power) {
  auto *p_msg = new_msg<tBTA_DM_API_TX_INQPWR>(BTA_DM_API_TX_INQPWR_EVT);
  if (p_msg == nullptr) return;
  p_msg->tx_power = tx_power;
  bta_sys_sendmsg(p_msg);
}

tBTA_STATUS BTA_DmVendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t *p_param_buf,
                                        tBTM_VSC_CMPL_CB p_cback) {
  // Refused before a buffer is taken, so nothing is left to release.
  if (p_cback == nullptr) return BTA_FAILURE;
  // A null buffer overrides param_len: a length of 5 with no buffer sends the command without
  // parameters. The length has 8 bits, so at most 255 bytes are added to the message.
  const uint8_t len = p_param_buf != nullptr ? param_len : 0;
  auto *p_msg = new_msg<tBTA_DM_API_VENDOR_SPECIFIC_COMMAND>(BTA_DM_API_VENDOR_SPECIFIC_COMMAND_EVT, len);
  if (p_msg == nullptr) return BTA_FAILURE;
  p_msg->opcode = opcode;
  p_msg->p_cback = p_cback;
  if (len != 0) {
    p_msg->param_len = len;
    // The parameters sit right behind the structure in the same buffer, as the UUID list does in
    // discover_ext, so the caller's array is no longer needed after the return. With no parameters
    // the pointer stays null and the length 0.
    p_msg->p_param_buf = reinterpret_cast<uint8_t *>(p_msg + 1);
    memcpy(p_msg->p_param_buf, p_param_buf, len);
  }
  bta_sys_sendmsg(p_msg);
  return BTA_SUCCESS;
}

/* ---- Extended inquiry response ---- */

static void update_eir_uuid(tBT_UUID *p_uuid, bool is_add) {
  // Adding and removing share one event and differ only in is_add. A null UUID is still posted,
  // with the uuid field all zero.
  auto *p_msg = new_msg<tBTA_DM_API_UPDATE_EIR_UUID>(BTA_DM_API_UPDATE_EIR_UUID_EVT);
  if (p_msg == nullptr) return;
  p_msg->is_add = is_add;
  if (p_uuid != nullptr) p_msg->uuid = *p_uuid;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmEirAddUUID(tBT_UUID *p_uuid) { update_eir_uuid(p_uuid, true); }

void BTA_DmEirRemoveUUID(tBT_UUID *p_uuid) { update_eir_uuid(p_uuid, false); }

void BTA_DmSetEIRConfig(tBTA_DM_EIR_CONF *p_eir_cfg) {
  auto *p_msg = new_msg<tBTA_DM_API_SET_EIR_CONFIG>(BTA_DM_API_SET_EIR_CONFIG_EVT);
  if (p_msg == nullptr) return;
  // Only the pointer is sent, not the configuration. The caller's structure must stay valid and
  // unchanged at least until the stack task has handled the message.
  p_msg->p_eir_cfg = p_eir_cfg;
  bta_sys_sendmsg(p_msg);
}

uint8_t *BTA_CheckEirData(uint8_t *p_eir, uint8_t type, uint8_t *p_length) {
  return BTM_CheckEirData(p_eir, type, p_length);
}

// Turns the 16-bit UUIDs of an extended inquiry response into service bits. Bits are only added to
// *p_services, never cleared, so the caller must initialise the mask and can gather several
// responses in it.
void BTA_GetEirService(uint8_t *p_eir, tBTA_SERVICE_MASK *p_services) {
  constexpr uint8_t kMaxUuids = 32;
  constexpr uint16_t kHeadsetHs = 0x1131;
  constexpr uint16_t kHdpSource = 0x1401;
  constexpr uint16_t kHdpSink = 0x1402;
  uint8_t list[kMaxUuids * LEN_UUID_16];
  uint8_t count = 0;
  BTM_GetEirUuidList(p_eir, LEN_UUID_16, &count, list, kMaxUuids);
  // Keeps the loop inside list, which has room for 32 UUIDs, should the reported count be larger.
  count = std::min(count, kMaxUuids);
  for (uint8_t i = 0; i < count; ++i) {
    uint16_t uuid16;
    // list is a plain byte array without the alignment of a uint16_t, hence the copy instead of a
    // cast. The two bytes are taken in the host's byte order.
    memcpy(&uuid16, &list[i * LEN_UUID_16], sizeof(uuid16));
    for (uint8_t index = 0; index < BTA_MAX_SERVICE_ID; ++index) {
      // The index in the table is the bit number: 0x110B stands at index 3 and sets 0x00000008.
      // The first match ends the search, which matters for 0x1124, listed at 20 and again at 30:
      // it sets bit 20 only. Reordering the table changes the result.
      if (bta_service_id_to_uuid_lkup_tbl[index] == uuid16) {
        *p_services |= 1u << index;
        break;
      }
    }
    // The table has room for one UUID per service, so further UUIDs of a service are matched here.
    // 0x1131 is not in the table, which lists the headset as 0x1108.
    if (uuid16 == kHeadsetHs) *p_services |= BTA_HSP_SERVICE_MASK;
    // The table knows the health device only as 0x1400; the source and sink UUIDs both lead to the
    // same service.
    if (uuid16 == kHdpSource || uuid16 == kHdpSink) *p_services |= BTA_HDP_SERVICE_MASK;
  }
}

/* ---- Search and discovery ---- */

void BTA_DmSearch(tBTA_DM_INQ *p_dm_inq, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK *p_cback) {
  auto *p_msg = new_msg<tBTA_DM_API_SEARCH>(BTA_DM_API_SEARCH_EVT);
  if (p_msg == nullptr) return;
  // The inquiry parameters are copied by value, so the caller's structure may go away after the
  // call. A null pointer leaves them all zero and the search is still requested.
  if (p_dm_inq != nullptr) p_msg->inq_params = *p_dm_inq;
  p_msg->services = services;
  p_msg->p_cback = p_cback;
  p_msg->rs_res = 0;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmSearchCancel(void) { post_bare(BTA_DM_API_SEARCH_CANCEL_EVT); }

// The discover calls share one event and message type and differ in the fields they fill. This one
// leaves the UUID fields and the transport at zero.
void BTA_DmDiscover(const BD_ADDR bd_addr, tBTA_SERVICE_MASK services, tBTA_DM_SEARCH_CBACK *p_cback,
                    bool sdp_search) {
  auto *p_msg = new_msg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->services = services;
  p_msg->p_cback = p_cback;
  p_msg->sdp_search = sdp_search;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmDiscoverUUID(const BD_ADDR bd_addr, tBT_UUID *p_uuid, tBTA_DM_SEARCH_CBACK *p_cback, bool sdp_search) {
  auto *p_msg = new_msg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  // Discovery by UUID puts the user service in the mask in place of a mask from the caller; the
  // UUID to look for goes in the uuid field.
  p_msg->services = BTA_USER_SERVICE_MASK;
  p_msg->p_cback = p_cback;
  p_msg->sdp_search = sdp_search;
  if (p_uuid != nullptr) p_msg->uuid = *p_uuid;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmDiscoverByTransport(const BD_ADDR bd_addr, tBTA_SERVICE_MASK_EXT *p_services,
                               tBTA_DM_SEARCH_CBACK *p_cback, bool sdp_search, uint8_t transport) {
  discover_ext(bd_addr, p_services, p_cback, sdp_search, transport);
}

void BTA_DmDiscoverExt(const BD_ADDR bd_addr, tBTA_SERVICE_MASK_EXT *p_services, tBTA_DM_SEARCH_CBACK *p_cback,
                       bool sdp_search) {
  // Passes transport 0, the value that the other discover calls without a transport argument leave
  // in their zeroed message.
  discover_ext(bd_addr, p_services, p_cback, sdp_search, 0);
}

void BTA_DmDiDiscover(const BD_ADDR remote_device, tSDP_DISC_DB *p_db, uint32_t len,
                      tBTA_DM_SEARCH_CBACK *p_cback) {
  auto *p_msg = new_msg<tBTA_DM_API_DI_DISC>(BTA_DM_API_DI_DISCOVER_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, remote_device, BD_ADDR_LEN);
  // The database stays the caller's: only its address and length are sent, so it must remain
  // allocated until the discovery has finished with it.
  p_msg->p_sdp_db = p_db;
  p_msg->len = len;
  p_msg->p_cback = p_cback;
  bta_sys_sendmsg(p_msg);
}

/* ---- Pairing ---- */

void BTA_DmBondByTransport(const BD_ADDR bd_addr, uint8_t transport) {
  auto *p_msg = new_msg<tBTA_DM_API_BOND>(BTA_DM_API_BOND_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->transport = transport;
  bta_sys_sendmsg(p_msg);
}

// Has no transport to name and passes 0 for it.
void BTA_DmBond(const BD_ADDR bd_addr) { BTA_DmBondByTransport(bd_addr, 0); }

void BTA_DmBondCancel(const BD_ADDR bd_addr) {
  // The result of post_addr is dropped, so a cancel that finds no buffer is lost without notice.
  post_addr<tBTA_DM_API_BOND_CANCEL>(BTA_DM_API_BOND_CANCEL_EVT, bd_addr);
}

void BTA_DmPinReply(const BD_ADDR bd_addr, bool accept, uint8_t pin_len, const uint8_t *p_pin) {
  auto *p_msg = new_msg<tBTA_DM_API_PIN_REPLY>(BTA_DM_API_PIN_REPLY_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->accept = accept;
  // A refusal carries no PIN: its length stays 0 and its bytes stay zero even if the caller passed
  // one. Accepting with a null p_pin also sends length 0.
  if (accept && p_pin != nullptr) {
    // Limits the copy to the message's PIN array. A longer PIN is cut, not refused: with a field
    // of 16 bytes a pin_len of 20 becomes 16.
    p_msg->pin_len = std::min<uint8_t>(pin_len, sizeof(p_msg->p_pin));
    memcpy(p_msg->p_pin, p_pin, p_msg->pin_len);
  }
  bta_sys_sendmsg(p_msg);
}

void BTA_DmConfirm(const BD_ADDR bd_addr, bool accept) {
  auto *p_msg = new_msg<tBTA_DM_API_CONFIRM>(BTA_DM_API_CONFIRM_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->accept = accept;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmPasskeyCancel(const BD_ADDR bd_addr) {
  post_addr<tBTA_DM_API_PASSKEY_CANCEL>(BTA_DM_API_PASKY_CANCEL_EVT, bd_addr);
}

void BTA_DmPasskeyReply(const BD_ADDR bd_addr, bool accept, uint32_t passkey) {
  auto *p_msg = new_msg<tBTA_DM_API_PASSKEY_REPLY>(BTA_DM_API_PASSKEY_REPLY_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->accept = accept;
  // Unlike the PIN in BTA_DmPinReply, the passkey is sent along even when accept is false, so the
  // receiver has to look at accept first.
  p_msg->passkey = passkey;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmAuthorizeReply(const BD_ADDR bd_addr, tBTA_SERVICE_ID service, tBTA_AUTH_RESP response) {
  auto *p_msg = new_msg<tBTA_DM_API_AUTH_REPLY>(BTA_DM_API_AUTH_REPLY_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->service = service;
  p_msg->response = response;
  bta_sys_sendmsg(p_msg);
}

/* ---- Device records ---- */

void BTA_DmAddDevice(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class, const BT_LINK_KEY link_key,
                     tBTA_SERVICE_MASK trusted_mask, bool is_trusted, uint8_t key_type, uint8_t io_cap) {
  // The two nulls are the name and the features, which add_device then leaves at zero.
  add_device(bd_addr, dev_class, nullptr, nullptr, link_key, trusted_mask, is_trusted, key_type, io_cap);
}

void BTA_DmAddDevWithName(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class, const uint8_t *bd_name,
                          const uint8_t *features, const BT_LINK_KEY link_key, tBTA_SERVICE_MASK trusted_mask,
                          bool is_trusted, uint8_t key_type, uint8_t io_cap) {
  add_device(bd_addr, dev_class, bd_name, features, link_key, trusted_mask, is_trusted, key_type, io_cap);
}

tBTA_STATUS BTA_DmRemoveDevice(const BD_ADDR bd_addr) {
  // Failure means that no buffer was available. Success means that the removal is queued, so the
  // record may still exist when this returns.
  return post_addr<tBTA_DM_API_REMOVE_DEVICE>(BTA_DM_API_REMOVE_DEVICE_EVT, bd_addr) ? BTA_SUCCESS : BTA_FAILURE;
}

/* ---- Links ---- */

void BTA_DmLinkPolicy(const BD_ADDR bd_addr, uint16_t policy_mask, bool set) {
  auto *p_msg = new_msg<tBTA_DM_API_LINK_POLICY>(BTA_DM_API_LINK_POLICY_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->policy_mask = policy_mask;
  p_msg->set = set;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmSignalStrength(tBTA_SIG_STRENGTH_MASK mask, uint16_t period, bool start) {
  auto *p_msg = new_msg<tBTA_DM_API_SIG_STRENGTH>(BTA_API_DM_SIG_STRENGTH_EVT);
  if (p_msg == nullptr) return;
  p_msg->mask = mask;
  p_msg->period = period;
  p_msg->start = start;
  bta_sys_sendmsg(p_msg);
}

// Shares its message type with BTA_DmGetLinkQuality; only the event tells the two requests apart.
void BTA_DmGetRssi(const BD_ADDR bd_addr) { post_addr<tBTA_DM_API_RSSI_LINK>(BTA_DM_API_SIG_STRENGTH_RSSI_EVT, bd_addr); }

void BTA_DmGetLinkQuality(const BD_ADDR bd_addr) {
  post_addr<tBTA_DM_API_RSSI_LINK>(BTA_DM_API_SIG_STRENGTH_LINK_EVT, bd_addr);
}

void BTA_DmSetEncryption(const BD_ADDR bd_addr, uint8_t transport, tBTA_DM_ENCRYPT_CBACK *p_callback,
                         tBTA_DM_BLE_SEC_ACT sec_act) {
  APPL_TRACE_API("BTA_DmSetEncryption");
  auto *p_msg = new_msg<tBTA_DM_API_SET_ENCRYPTION>(BTA_DM_API_SET_ENCRYPTION_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->transport = transport;
  // The callback is kept as a bare pointer, so it must stay callable until the stack task is done
  // with the request.
  p_msg->p_callback = p_callback;
  p_msg->sec_act = sec_act;
  bta_sys_sendmsg(p_msg);
}

void BTA_DmCloseACL(const BD_ADDR bd_addr, bool remove_dev, uint8_t transport) {
  APPL_TRACE_API("BTA_DmCloseACL");
  auto *p_msg = new_msg<tBTA_DM_API_REMOVE_ACL>(BTA_DM_API_REMOVE_ACL_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->remove_dev = remove_dev;
  p_msg->transport = transport;
  bta_sys_sendmsg(p_msg);
}

bool BTA_DmIsMaster(const BD_ADDR bd_addr) {
  // The status of BTM_GetRole is not looked at. Starting from the undefined role makes the answer
  // false if the call leaves role unwritten, so false can mean either not master or not known.
  uint8_t role = BTM_ROLE_UNDEFINED;
  BTM_GetRole(bd_addr, &role);
  APPL_TRACE_API("BTA_DmIsMaster role:x%x", role);
  return role == BTM_ROLE_MASTER;
}

bool BTA_DmGetConnectionState(const BD_ADDR bd_addr) { return bta_dm_is_peer_connected(bd_addr); }

bool BTA_DmUseSsr(const BD_ADDR bd_addr) {
  const tBTA_DM_PEER_DEVICE *p_peer = bta_dm_find_peer_device(bd_addr);
  // A peer without an entry in the device table counts as not using it, and the null check has to
  // come before info is read.
  return p_peer != nullptr && (p_peer->info & BTA_DM_DI_USE_SSR) != 0;
}

/* ---- Work on the stack task ---- */

void bta_dmexecutecallback(tBTA_DM_EXEC_CBACK *p_callback, void *p_param) {
  auto *p_msg = new_msg<tBTA_DM_API_EXECUTE_CBACK>(BTA_DM_API_EXECUTE_CBACK_EVT);
  if (p_msg == nullptr) return;
  p_msg->p_exec_cback = p_callback;
  // The pointer is passed on as it is, so what it points to must outlive the call and last until
  // the callback has run. Without a buffer the callback never runs and the caller is not told, so
  // memory that the callback was to release stays allocated.
  p_msg->p_param = p_param;
  bta_sys_sendmsg(p_msg);
}

/* ---- Device ID ---- */

tBTA_STATUS BTA_DmSetLocalDiRecord(const tBTA_DI_RECORD *p_device_info, uint32_t *p_handle) {
  if (p_device_info == nullptr || p_handle == nullptr) return BTA_FAILURE;
  // Checked before SDP is called, so that no record is created for which there is no slot left.
  // The check applies to a primary record too, although that takes no slot.
  if (bta_dm_di_cb.di_num >= BTA_DI_NUM_MAX) return BTA_FAILURE;
  if (SDP_SetLocalDiRecord(p_device_info, p_handle) != SDP_SUCCESS) return BTA_FAILURE;
  // Only handles of records that are not primary are kept. With di_num at 1 the handle goes into
  // di_handle[1] and di_num becomes 2. The primary record's handle is returned through p_handle
  // alone.
  if (!p_device_info->primary_record) bta_dm_di_cb.di_handle[bta_dm_di_cb.di_num++] = *p_handle;
  // Reached only once the record exists, so a failed registration does not add the UUID.
  bta_sys_add_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  return BTA_SUCCESS;
}

tBTA_STATUS BTA_DmGetLocalDiRecord(tSDP_DEV_ID_RESULT *p_device_info, uint32_t *p_handle) {
  // Reduces SDP's result to two values: any status other than SDP_SUCCESS becomes BTA_FAILURE and
  // the exact cause is lost.
  return SDP_GetLocalDiRecord(p_device_info, p_handle) == SDP_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
}

/* ---- Low energy ---- */

void BTA_DmAddBleKey(const BD_ADDR, void *, uint8_t) {}
void BTA_DmAddBleDevice(const BD_ADDR, uint8_t, uint8_t) {}
void BTA_DmBlePasskeyReply(const BD_ADDR, bool, uint32_t) {}
void BTA_DmBleSecurityGrant(const BD_ADDR, uint8_t) {}
void BTA_DmSetBlePrefConnParams(const BD_ADDR, uint16_t, uint16_t, uint16_t, uint16_t) {}
void BTA_DmSetBleConnScanParams(uint16_t, uint16_t) {}
void BTA_DmSetBleScanParams(uint32_t, uint32_t, uint32_t, uint8_t, void *) {}
void BTA_DmSetBleAdvParams(uint16_t, uint16_t, void *) {}
void BTA_DmBleSetBgConnType(uint8_t, void *) {}
void BTA_DmSearchExt(tBTA_DM_INQ *, tBTA_SERVICE_MASK_EXT *, tBTA_DM_SEARCH_CBACK *) {}
void BTA_DmBleEnableRemotePrivacy(const BD_ADDR, bool) {}
void BTA_DmBleConfigLocalPrivacy(bool) {}

}  // extern "C"
