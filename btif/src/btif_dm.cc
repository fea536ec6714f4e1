// The HAL's device management: the device manager's and the device search's
// events on the BTIF task, what they leave in the store, the reports to the
// product's adapter table, and the HAL calls for discovery, services,
// service records, the connection state and the signal strength.
#include "btif_dm.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "bt_status.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm_int.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_storage.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "btm_api.h"
#include "btm_inq_api.h"
#include "btm_link_api.h"
#include "gki.h"
#include "hcidefs.h"
#include "qx_log.h"

// The pairing in progress, shared between tasks: the discovery calls read its state with acquire
// loads and the bond request stores timeout_retries with release, while handlers on the BTIF task
// also read the state plainly. on_enable clears the whole record.
btif_dm_pairing_cb_t pairing_cb = {};
// Filled on first need, by on_enable when the store has no name and by
// btif_dm_get_adapter_property, and only while its first byte is zero. A name placed here earlier
// therefore wins over the built-in one. It holds 31 characters and the terminator.
char btif_default_local_name[32] = {};

namespace {

// All five major class bits set (bits 8 to 12), which the class of device encoding reserves for
// uncategorized devices. It stands in wherever a class of 0 would otherwise be reported.
constexpr uint32_t kCodUnclassified = 0x1F00;
constexpr int kDeviceTypeBredr = 1;
// Tested in the flags of BTM_GetLinkSecurityFlags, with the same bit for the BR/EDR and the LE
// link.
constexpr uint8_t kEncryptedFlag = 0x04;
// 8 units make 10.24 s of inquiry.
constexpr uint8_t kInquiryDuration = 8;  // units of 1.28 s
// In bytes: room for 32 UUIDs of 16 bytes.
constexpr uint32_t kUuidsMaxLen = 512;

// What the found device's class, type and RSSI are reported in.
struct bt_found_values_t {
  uint32_t cod;
  uint32_t dev_type;
  int8_t rssi;
};

// The result is terminated for any nonzero size, and a source that does not fit is cut: with size
// 32, at most 31 characters arrive.
void copy_string(char *dest, size_t size, const char *src) { snprintf(dest, size, "%s", src); }

/* ---- Device manager events ---- */

void on_enable(const tBTA_DM_SEC &data) {
  // One byte longer than the length offered to the store, so that a name filling all
  // BTIF_MAX_NAME_LEN bytes still leaves room for the terminator set below.
  char name[BTIF_MAX_NAME_LEN + 1] = {};
  bt_prop_record_t prop{BT_PROPERTY_BDNAME, BTIF_MAX_NAME_LEN, name};
  if (btif_storage_get_adapter_property(&prop) != BT_STATUS_SUCCESS) {
    if (btif_default_local_name[0] == '\0')
      copy_string(btif_default_local_name, sizeof(btif_default_local_name), "Tessomar");
    copy_string(name, sizeof(name), btif_default_local_name);
  }
  name[BTIF_MAX_NAME_LEN] = '\0';
  BTA_DmSetDeviceName(name);
  const uint32_t services = btif_get_enabled_services_mask();
  // The bit number is the service id: a mask of 0x14 starts services 2 and 4. The direct call
  // skips the UUID report that btif_dm_execute_service_request makes after each change.
  for (uint8_t i = 0; i < BTA_MAX_SERVICE_ID; ++i)
    if (services & (1u << i)) btif_in_execute_service_request(i, true);
  // The pairing record is cleared before the bonded devices are loaded and the bond timers reset,
  // so neither step meets state from an earlier run. The enable result goes out last, once name,
  // services and bonds have been dealt with.
  memset(&pairing_cb, 0, sizeof(pairing_cb));
  btif_storage_load_bonded_devices();
  btif_dm_bond_timers_reset();
  btif_enable_bluetooth_evt(data.enable.status, data.enable.bd_addr);
}

// Counterpart of on_enable: the services in the mask are switched off first, and only then is the
// disable reported.
void on_disable() {
  const uint32_t services = btif_get_enabled_services_mask();
  for (uint8_t i = 0; i < BTA_MAX_SERVICE_ID; ++i)
    if (services & (1u << i)) btif_in_execute_service_request(i, false);
  btif_disable_bluetooth_evt();
}

// The bond code hears of the link first, then the version is stored, and the product is told last.
// A failed version read or a failed store does not hold back the connected report.
void on_link_up(tBTA_DM_SEC &data) {
  btif_dm_bond_link_up();
  BTIF_TRACE_DEBUG("BTA_DM_LINK_UP_EVT. Sending BT_ACL_STATE_CONNECTED");
  uint8_t lmp_ver = 0;
  uint16_t lmp_subver = 0, mfct = 0;
  // The variables go in as version, manufacturer, sub-version, whereas the stored array has the
  // sub-version before the manufacturer. Keep the two orders apart when changing either.
  const tBTM_RESULT btm_status = BTM_ReadRemoteVersion(data.link_up.bd_addr, &lmp_ver, &mfct, &lmp_subver);
  char bdstr[BD_ADDR_STR_SIZE];
  QX_LOGF(LOG_INFO, "BTIF_DM", "remote version info [%s]: %x, %x, %x\n", bd2str(data.link_up.bd_addr, bdstr), lmp_ver,
          mfct, lmp_subver);
  // A link whose features were known already comes up before the version
  // is read (all zero then): the stored version stays as it is.
  if (btm_status == BTM_SUCCESS && (lmp_ver != 0 || mfct != 0 || lmp_subver != 0)) {
    // LMP version, sub-version, manufacturer, as the store keeps them.
    int info[3] = {lmp_ver, lmp_subver, mfct};
    bt_prop_record_t prop{BT_PROPERTY_REMOTE_VERSION_INFO, sizeof(info), info};
    const int status = btif_storage_set_remote_device_property(data.link_up.bd_addr, &prop);
    BTIF_DM_CHECK(status, "failed to save remote version");
  }
  HAL_CBACK(acl_state_changed_cb, BT_STATUS_SUCCESS, data.link_up.bd_addr, BT_ACL_STATE_CONNECTED);
}

// The cause reported before BT_ACL_STATE_DISCONNECTED, by HCI reason; 0
// when none is.
int acl_cause_of(uint8_t reason) {
  switch (reason) {
    case HCI_ERR_PAGE_TIMEOUT:
      return BT_ACL_STATE_PAGESCAN_TOUT;
    case HCI_ERR_CONNECTION_TOUT:
      return BT_ACL_STATE_LINKLOSS;
    case HCI_ERR_PEER_USER:
      return BT_ACL_STATE_PEER_USER;
    case HCI_ERR_REMOTE_POWER_OFF:
      return BT_ACL_STATE_POWER_OFF;
    case HCI_ERR_CONN_CAUSE_LOCAL_HOST:
      return BT_ACL_STATE_LOCAL_CAUSE;
    default:
      // 0 doubles as the mark for no cause, so a cause added above has to be nonzero or
      // on_link_down will not report it.
      return 0;
  }
}

// One lost link can give two reports: HCI_ERR_CONNECTION_TOUT sends BT_ACL_STATE_LINKLOSS and then
// BT_ACL_STATE_DISCONNECTED, while a reason without a cause sends only the second. The event's
// status field carries the HCI reason. The bond code is called on both sides of the reports, so
// its two calls must keep their places.
void on_link_down(tBTA_DM_SEC &data) {
  const uint8_t reason = data.link_down.status;
  btif_dm_bond_link_down_before(data.link_down.bd_addr);
  BTIF_TRACE_DEBUG("BTA_DM_LINK_DOWN_EVT. Sending BT_ACL_STATE_DISCONNECTED, reason %d", reason);
  if (const int cause = acl_cause_of(reason); cause != 0)
    HAL_CBACK(acl_state_changed_cb, BT_STATUS_SUCCESS, data.link_down.bd_addr, cause);
  HAL_CBACK(acl_state_changed_cb, BT_STATUS_SUCCESS, data.link_down.bd_addr, BT_ACL_STATE_DISCONNECTED);
  btif_dm_bond_link_down_after(data.link_down.bd_addr);
}

void on_sig_strength(tBTA_DM_SEC &data) {
  QX_LOGF(LOG_INFO, "BTIF_DM", "BTA_DM_SIG_STRENGTH_EVT\n");
  tBTA_DM_SIG_STRENGTH &s = data.sig_strength;
  // The mask is compared whole, not bit by bit: an event has to carry exactly one kind of
  // measurement to be reported.
  if (s.mask == BTA_SIG_STRENGTH_RSSI_MASK)
    HAL_CBACK(signal_strength_rssi_cb, s.bd_addr, s.rssi_value);
  else if (s.mask == BTA_SIG_STRENGTH_LINK_QUALITY_MASK)
    HAL_CBACK(signal_strength_link_quality_cb, s.bd_addr, s.link_quality_value);
}

void on_busy_level(const tBTA_DM_SEC &data) {
  // The inquiry bit is 0x10, and the two reported levels are that bit plus 0x01 or 0x02. A level
  // such as 0x14 passes the bit test but matches neither value, so nothing is reported for it.
  constexpr uint8_t kInquiryBit = 0x10, kInquiryStarted = 0x11, kInquiryCancelled = 0x12;
  const uint8_t flags = data.busy_level.level_flags;
  if ((flags & kInquiryBit) == 0) return;
  if (flags == kInquiryStarted)
    HAL_CBACK(discovery_state_changed_cb, BT_DISCOVERY_STARTED);
  else if (flags == kInquiryCancelled)
    HAL_CBACK(discovery_state_changed_cb, BT_DISCOVERY_STOPPED);
}

// A peer's name as the socket layer read it: stored when it changed, and
// the bonded list reported again.
void on_remote_name(tBTA_DM_SEC &data) {
  BTIF_TRACE_DEBUG("%s", __func__);
  tBTA_DM_REM_NAME_REQ &r = data.rem_name;
  r.remote_bd_name[BD_NAME_LEN] = '\0';  // whatever length the sender gave
  const size_t len = strlen(reinterpret_cast<const char *>(r.remote_bd_name));
  if (len == 0) return;
  // Zeroed because the result of the store's read is not checked: if nothing is written here, the
  // comparison runs against an empty name and the new name counts as changed.
  bt_bdname_t stored = {};
  bt_prop_record_t prop{BT_PROPERTY_BDNAME, sizeof(stored.name), stored.name};
  btif_storage_get_remote_device_property(r.bd_addr, &prop);
  if (memcmp(stored.name, r.remote_bd_name, sizeof(stored.name)) == 0) return;
  const uint8_t *a = r.bd_addr;
  BTIF_TRACE_DEBUG("Update remote device bd_addr=%02X:%02X:%02X:%02X:%02X:%02X.", a[0], a[1], a[2], a[3], a[4], a[5]);
  // The length is that of the text without its terminator, not the size of the field.
  bt_prop_record_t name{BT_PROPERTY_BDNAME, static_cast<int>(len), r.remote_bd_name};
  if (btif_storage_set_remote_device_property(r.bd_addr, &name) != BT_STATUS_SUCCESS)
    BTIF_TRACE_ERROR("Update bt_config.xml failed.");
  btif_get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES);
}

/* ---- Search results ---- */

// The hand-over copy of a discovery event: the record, then its EIR or raw
// SDP data, with the record's pointer at the copy.
void search_devices_copy_cb(uint16_t event, char *p_dest, char *p_src) {
  // The destination has to be as large as bte_search_devices_evt computes: the record plus
  // HCI_EXT_INQ_RESPONSE_LEN for an EIR, or plus raw_data_size for raw data. The conditions here
  // and there belong together; if only one changes, the copy can run past the buffer.
  auto *p_dest_data = reinterpret_cast<tBTA_DM_SEARCH *>(p_dest);
  const auto *p_src_data = reinterpret_cast<const tBTA_DM_SEARCH *>(p_src);
  // This also copies the source's pointers, which refer to memory of the device search. The
  // branches below therefore redirect them into the copy or clear them.
  memcpy(p_dest_data, p_src_data, sizeof(tBTA_DM_SEARCH));
  char *p_behind = p_dest + sizeof(tBTA_DM_SEARCH);
  if (event == BTA_DM_INQ_RES_EVT && p_src_data->inq_res.p_eir != nullptr) {
    // The EIR is copied at its full fixed length, whatever part of it is used, because that is the
    // amount added to the hand-over's size.
    memcpy(p_behind, p_src_data->inq_res.p_eir, HCI_EXT_INQ_RESPONSE_LEN);
    p_dest_data->inq_res.p_eir = reinterpret_cast<uint8_t *>(p_behind);
  } else if (event == BTA_DM_DISC_RES_EVT) {
    // The UUID list stays with the search's own result.
    p_dest_data->disc_res.p_uuid_list = nullptr;
    p_dest_data->disc_res.num_uuids = 0;
    if (p_src_data->disc_res.p_raw_data != nullptr && p_src_data->disc_res.raw_data_size > 0) {
      memcpy(p_behind, p_src_data->disc_res.p_raw_data, p_src_data->disc_res.raw_data_size);
      p_dest_data->disc_res.p_raw_data = reinterpret_cast<uint8_t *>(p_behind);
    } else {
      // Reached also for a pointer with size 0. Clearing both fields keeps a pointer into the
      // search's memory from reaching the BTIF task.
      p_dest_data->disc_res.p_raw_data = nullptr;
      p_dest_data->disc_res.raw_data_size = 0;
    }
  }
}

// The copy of a services result: the record, then the UUID list.
void search_services_copy_cb(uint16_t event, char *p_dest, char *p_src) {
  auto *p_dest_data = reinterpret_cast<tBTA_DM_SEARCH *>(p_dest);
  const auto *p_src_data = reinterpret_cast<const tBTA_DM_SEARCH *>(p_src);
  memcpy(p_dest_data, p_src_data, sizeof(tBTA_DM_SEARCH));
  // Only a services result has a list to carry; for other events the plain record is enough.
  if (event != BTA_DM_DISC_RES_EVT) return;
  // Raw data is not handed over on this path, so its pointer and size are cleared in the copy
  // while the search keeps its own.
  p_dest_data->disc_res.p_raw_data = nullptr;
  p_dest_data->disc_res.raw_data_size = 0;
  // These are the three conditions by which bte_dm_search_services_evt sizes the buffer, and they
  // must stay the same in both places. With 3 UUIDs, 48 bytes are copied behind the record.
  if (p_src_data->disc_res.result == BTA_SUCCESS && p_src_data->disc_res.num_uuids > 0 &&
      p_src_data->disc_res.p_uuid_list != nullptr) {
    char *p_behind = p_dest + sizeof(tBTA_DM_SEARCH);
    memcpy(p_behind, p_src_data->disc_res.p_uuid_list, p_src_data->disc_res.num_uuids * LEN_UUID_128);
    p_dest_data->disc_res.p_uuid_list = reinterpret_cast<uint8_t *>(p_behind);
  } else {
    // A failed or empty result arrives with no list and a count of 0, which
    // btif_dm_search_services_evt takes as a discovery without services.
    p_dest_data->disc_res.p_uuid_list = nullptr;
    p_dest_data->disc_res.num_uuids = 0;
  }
}

// Turns one inquiry result into a single device_found_cb report of four properties, or five when a
// name is known. Nothing is written to the store here.
void on_inquiry_result(tBTA_DM_SEARCH &data) {
  tBTA_DM_INQ_RES &r = data.inq_res;
  bt_bdname_t bdname = {};
  uint8_t name_len = 0;
  uint32_t cod = devclass2uint(r.dev_class);
  if (cod == 0) {
    QX_LOGF(LOG_INFO, "BTIF_DM", "cod is 0, set as unclassified\n");
    cod = kCodUnclassified;
  }
  // A name in the EIR comes first, since the device has just sent it; the stored name is asked for
  // only when the EIR has none.
  bool has_name = check_eir_remote_name(&data, bdname.name, &name_len);
  if (!has_name) has_name = check_cached_remote_name(r.bd_addr, bdname.name, &name_len);
  // The service mask is only traced and is not part of the report.
  if (r.p_eir != nullptr) {
    tBTA_SERVICE_MASK services = 0;
    BTA_GetEirService(r.p_eir, &services);
    BTIF_TRACE_DEBUG("%s()EIR BTA services = %08X", __func__, services);
  }
  // The property records point at these fields, at bdname and at the event's address, so all of
  // them have to stay in scope until the callback has been made.
  bt_found_values_t values{cod, kDeviceTypeBredr, r.rssi};
  bt_prop_record_t props[5];
  int n = 0;
  props[n++] = {BT_PROPERTY_BDADDR, BD_ADDR_LEN, r.bd_addr};
  if (has_name)
    props[n++] = {BT_PROPERTY_BDNAME, static_cast<int>(strlen(reinterpret_cast<char *>(bdname.name))), bdname.name};
  props[n++] = {BT_PROPERTY_CLASS_OF_DEVICE, sizeof(values.cod), &values.cod};
  props[n++] = {BT_PROPERTY_TYPE_OF_DEVICE, sizeof(values.dev_type), &values.dev_type};
  props[n++] = {BT_PROPERTY_REMOTE_RSSI, sizeof(values.rssi), &values.rssi};
  HAL_CBACK(device_found_cb, n, props);
}

// An empty name is neither stored nor reported, so it cannot replace a stored one. A failed store
// does not suppress the report: its status goes to the product together with the name.
void on_discovered_name(tBTA_DM_SEARCH &data) {
  tBTA_DM_DISC_RES &r = data.disc_res;
  r.bd_name[BD_NAME_LEN] = '\0';
  const size_t len = strlen(reinterpret_cast<char *>(r.bd_name));
  if (len == 0) return;
  bt_prop_record_t prop{BT_PROPERTY_BDNAME, static_cast<int>(len), r.bd_name};
  const int status = btif_storage_set_remote_device_property(r.bd_addr, &prop);
  BTIF_DM_CHECK(status, "failed to save remote device property");
  HAL_CBACK(remote_device_properties_cb, status, r.bd_addr, 1, &prop);
}

void get_adapter_uuids_and_report() {
  static uint8_t uuids[kUuidsMaxLen];  // BTIF task only
  // The buffer outlives the call, so it is cleared each time to keep a longer list from an earlier
  // call from showing behind a shorter one.
  memset(uuids, 0, sizeof(uuids));
  bt_prop_record_t prop{BT_PROPERTY_UUIDS, sizeof(uuids), uuids};
  btif_storage_get_adapter_property(&prop);
  HAL_CBACK(adapter_properties_cb, BT_STATUS_SUCCESS, 1, &prop);
}

}  // namespace

/* ---- Entry points on the stack task ---- */

extern "C" void bte_dm_evt(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  // A null record becomes a zeroed one, because btif_dm_upstreams_evt copies a full tBTA_DM_SEC
  // out of the hand-over whatever the event is.
  tBTA_DM_SEC data{};
  if (p_data != nullptr) data = *p_data;
  const int status =
      btif_transfer_context(btif_dm_upstreams_evt, event, reinterpret_cast<char *>(&data), sizeof(data), nullptr);
  BTIF_DM_CHECK(status, "context transfer failed");
}

// A result's own UUID list and raw data belong to the device search, which
// releases them once its callback returns: what the BTIF task needs of them
// travels as a copy in the hand-over, in every case.

extern "C" void bte_search_devices_evt(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data) {
  // Counts the record and whatever search_devices_copy_cb will place behind it. At most one of the
  // two additions applies, as they belong to different events.
  int param_len = static_cast<int>(sizeof(tBTA_DM_SEARCH));
  if (p_data != nullptr) {
    if (event == BTA_DM_INQ_RES_EVT && p_data->inq_res.p_eir != nullptr)
      param_len += HCI_EXT_INQ_RESPONSE_LEN;
    else if (event == BTA_DM_DISC_RES_EVT && p_data->disc_res.p_raw_data != nullptr)
      param_len += static_cast<int>(p_data->disc_res.raw_data_size);
  }
  BTIF_TRACE_DEBUG("%s event=%s param_len=%d", __func__, dump_dm_search_event(event), param_len);
  // Stands in for a null record, so that the tests and the copy below can use p_src without
  // checking it.
  tBTA_DM_SEARCH empty{};
  tBTA_DM_SEARCH *p_src = p_data != nullptr ? p_data : &empty;
  // A result of the discovery takes the copy function even when it has no raw data, because that
  // function also clears the UUID list's pointer. Other events without data behind the record need
  // no pointer changed.
  tBTIF_COPY_CBACK *p_copy = param_len > static_cast<int>(sizeof(tBTA_DM_SEARCH)) || event == BTA_DM_DISC_RES_EVT
                                 ? search_devices_copy_cb
                                 : nullptr;
  if (event == BTA_DM_INQ_RES_EVT) {
    // A name in the EIR spares the device search the name request; a device
    // with no known name at all is not reported now.
    const bool eir_name = check_eir_remote_name(p_src, nullptr, nullptr);
    // Set in the record the search passed in, before the hand-over, so that both the search and
    // the copy carry it. With an EIR name the flag is true; with only a stored name it is false,
    // but the device is still handed over; with neither, the function returns here.
    p_src->inq_res.remt_name_not_required = eir_name;
    if (!eir_name && !check_cached_remote_name(p_src->inq_res.bd_addr, nullptr, nullptr)) return;
  }
  // The inquiry results go through the contact mailbox, which the BTIF task
  // serves after the other: every other event of the discovery follows them
  // there, so that the product hears of each device before the discovery's
  // end.
  const int status =
      contact_transfer_context(btif_dm_search_devices_evt, event, reinterpret_cast<char *>(p_src), param_len, p_copy);
  BTIF_DM_CHECK(status, "context transfer failed");
}

// The copy function is passed for every event, even when no UUIDs travel, since it also clears the
// raw data fields of a services result.
extern "C" void bte_dm_search_services_evt(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data) {
  int param_len = static_cast<int>(sizeof(tBTA_DM_SEARCH));
  tBTA_DM_SEARCH empty{};
  tBTA_DM_SEARCH *p_src = p_data != nullptr ? p_data : &empty;
  // The size must follow the conditions in search_services_copy_cb exactly: 5 UUIDs add 80 bytes,
  // and a failed result adds none.
  if (event == BTA_DM_DISC_RES_EVT && p_src->disc_res.result == BTA_SUCCESS && p_src->disc_res.num_uuids > 0 &&
      p_src->disc_res.p_uuid_list != nullptr)
    param_len += static_cast<int>(p_src->disc_res.num_uuids * LEN_UUID_128);
  BTIF_TRACE_DEBUG("%s event=%s param_len=%d", __func__, dump_dm_search_event(event), param_len);
  const int status = btif_transfer_context(btif_dm_search_services_evt, event, reinterpret_cast<char *>(p_src),
                                           param_len, search_services_copy_cb);
  BTIF_DM_CHECK(status, "context transfer failed");
}

extern "C" void bte_dm_remote_service_record_evt(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data) {
  // The pointers are cleared in this local copy and not in the caller's record, so the search can
  // still find and release its own memory.
  tBTA_DM_SEARCH data{};
  if (p_data != nullptr) data = *p_data;
  // Only the result's fields travel; its UUID list and raw data stay with
  // the search.
  data.disc_res.p_uuid_list = nullptr;
  data.disc_res.num_uuids = 0;
  data.disc_res.p_raw_data = nullptr;
  data.disc_res.raw_data_size = 0;
  const int status = btif_transfer_context(btif_dm_remote_service_record_evt, event, reinterpret_cast<char *>(&data),
                                           sizeof(data), nullptr);
  BTIF_DM_CHECK(status, "context transfer failed");
}

/* ---- Handlers on the BTIF task ---- */

extern "C" void btif_dm_upstreams_evt(uint16_t event, char *p_param) {
  // Handlers get a local record that they may change, as on_remote_name does when it terminates
  // the name. Copying the bytes also makes the alignment of p_param irrelevant.
  tBTA_DM_SEC data;
  memcpy(&data, p_param, sizeof(data));
  BTIF_TRACE_EVENT("btif_dm_upstreams_cback  ev: %s", dump_dm_event(event));
  switch (event) {
    case BTA_DM_ENABLE_EVT:
      on_enable(data);
      break;
    case BTA_DM_DISABLE_EVT:
      on_disable();
      break;
    case BTA_DM_PIN_REQ_EVT:
    case BTA_DM_AUTH_CMPL_EVT:
    case BTA_DM_BOND_CANCEL_CMPL_EVT:
    case BTA_DM_SP_CFM_REQ_EVT:
    case BTA_DM_SP_KEY_NOTIF_EVT:
    case BTA_DM_SP_PASSKEY_REQ_EVT:
    case BTA_DM_DEV_UNPAIRED_EVT:
    case BTA_DM_RECREATE_BOND_EVT:
      // Pairing, key and unpairing events share one handler in the bond code, which tells them
      // apart by the event number passed along.
      btif_dm_sec_evt(event, &data);
      break;
    case BTA_DM_LINK_UP_EVT:
      on_link_up(data);
      break;
    case BTA_DM_LINK_DOWN_EVT:
      on_link_down(data);
      break;
    case BTA_DM_SIG_STRENGTH_EVT:
      on_sig_strength(data);
      break;
    case BTA_DM_BUSY_LEVEL_EVT:
      on_busy_level(data);
      break;
    case BTA_DM_HW_ERROR_EVT:
      BTIF_TRACE_ERROR("Received H/W Error. ");
      // The configuration is flushed before the pause. The sleep of 100 ms runs on the BTIF task
      // and holds up whatever waits behind this event.
      btif_config_flush();
      usleep(100000);
      break;
    case BTA_DM_REM_NAME_REQ_EVT:
      on_remote_name(data);
      break;
    default:
      BTIF_TRACE_WARNING("btif_dm_cback : unhandled event (%d)", event);
      break;
  }
}

extern "C" void btif_dm_search_devices_evt(uint16_t event, char *p_param) {
  auto *p_data = reinterpret_cast<tBTA_DM_SEARCH *>(p_param);
  BTIF_TRACE_EVENT("%s event=%s", __func__, dump_dm_search_event(event));
  switch (event) {
    case BTA_DM_INQ_RES_EVT:
      on_inquiry_result(*p_data);
      break;
    case BTA_DM_DISC_RES_EVT:
      on_discovered_name(*p_data);
      break;
    case BTA_DM_DISC_CMPL_EVT:
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT:
      // A search that ran to its end and one that was cancelled give the same report.
      HAL_CBACK(discovery_state_changed_cb, BT_DISCOVERY_STOPPED);
      break;
    default:
      break;
  }
}

extern "C" void btif_dm_search_services_evt(uint16_t event, char *p_param) {
  auto *p_data = reinterpret_cast<tBTA_DM_SEARCH *>(p_param);
  BTIF_TRACE_EVENT("%s:  event = %d", __func__, event);
  switch (event) {
    case BTA_DM_DISC_RES_EVT: {
      tBTA_DM_DISC_RES &r = p_data->disc_res;
      BTIF_TRACE_DEBUG("%s:(result=0x%x, services 0x%x)", __func__, r.result, r.services);
      // When the bond code takes the result for a retry, it is neither stored nor reported, and
      // btif_dm_bond_discovery_done is not called for this round.
      if (btif_dm_bond_retry_discovery(r)) break;
      if (r.num_uuids == 0 || r.p_uuid_list == nullptr) {
        // Without services there is nothing to store or report, but the bond code must still learn
        // that the discovery is over.
        btif_dm_bond_discovery_done(r.bd_addr);
        break;
      }
      // This loop only traces the list, taking each UUID from its offset of 0, 16, 32 and so on.
      for (uint32_t i = 0; i < r.num_uuids; ++i) {
        bt_uuid128_t uuid;
        memcpy(uuid.uu, r.p_uuid_list + i * LEN_UUID_128, LEN_UUID_128);
        char text[UUID_STR_SIZE];
        uuid_to_string(&uuid, text);
        BTIF_TRACE_DEBUG("Index: %u uuid:%s", i, text);
      }
      // The whole list is one property: 3 UUIDs give a length of 48, from which a reader gets the
      // count back by dividing by 16.
      bt_prop_record_t prop{BT_PROPERTY_UUIDS, static_cast<int>(r.num_uuids * LEN_UUID_128), r.p_uuid_list};
      const int status = btif_storage_set_remote_device_property(r.bd_addr, &prop);
      BTIF_DM_CHECK(status, "storing remote services failed");
      HAL_CBACK(remote_device_properties_cb, BT_STATUS_SUCCESS, r.bd_addr, 1, &prop);
      // Comes after the store and the report, so the services are already known when the bond code
      // moves on.
      btif_dm_bond_discovery_done(r.bd_addr);
      break;
    }
    // Nothing is left to do: the result event has already ended the discovery for the bond code.
    case BTA_DM_DISC_CMPL_EVT:
      break;
    default:
      BTIF_DM_ASSERT_LINE(0, "unhandled search services event");
      break;
  }
}

extern "C" void btif_dm_remote_service_record_evt(uint16_t event, char *p_param) {
  auto *p_data = reinterpret_cast<tBTA_DM_SEARCH *>(p_param);
  BTIF_TRACE_EVENT("%s:  event = %d", __func__, event);
  if (event != BTA_DM_DISC_RES_EVT) {
    BTIF_DM_ASSERT_LINE(0, "unhandled remote service record event");
    return;
  }
  tBTA_DM_DISC_RES &r = p_data->disc_res;
  BTIF_TRACE_DEBUG("%s:(result=0x%x, services 0x%x)", __func__, r.result, r.services);
  // The device search carries a channel found for the caller's UUID as
  // channel + 3 in the result, and marks it with the user-service bit;
  // without that bit there is no record to report.
  if ((r.services & BTA_USER_SERVICE_MASK) == 0 || r.result < BTA_DM_DISC_SCN_RESULT) {
    // No record is still an answer: the caller gets a failure with zero properties instead of
    // waiting for a report.
    HAL_CBACK(remote_device_properties_cb, BT_STATUS_FAIL, r.bd_addr, 0, nullptr);
    return;
  }
  // Zeroed first, since only the channel is known here and the product receives the whole
  // structure.
  bt_service_record_t record = {};
  // Undoes the offset of 3: a result of 8 means channel 5. The test above has ruled out smaller
  // results, so the subtraction cannot go below zero.
  record.channel = static_cast<uint16_t>(r.result - BTA_DM_DISC_SCN_RESULT);
  bt_prop_record_t prop{BT_PROPERTY_SERVICE_RECORD, sizeof(record), &record};
  HAL_CBACK(remote_device_properties_cb, BT_STATUS_SUCCESS, r.bd_addr, 1, &prop);
}

// The layout of p_param depends on the event: a bond request, a bare address, a 16-bit status, or
// a status byte that may have a count behind it. Sender and case must agree on it, as nothing here
// checks the length.
extern "C" void btif_dm_generic_evt(uint16_t event, char *p_param) {
  BTIF_TRACE_EVENT("%s: event=%d", __func__, event);
  switch (event) {
    case BTIF_DM_CB_DISCOVERY_STARTED:
      HAL_CBACK(discovery_state_changed_cb, BT_DISCOVERY_STARTED);
      break;
    case BTIF_DM_CB_CANCEL_DISCOVERY:
      // btif_dm_cancel_discovery sends this event with no payload, so p_param must not be read in
      // this case.
      HAL_CBACK(discovery_state_changed_cb, BT_DISCOVERY_END);
      break;
    case BTIF_DM_CB_CREATE_BOND: {
      btif_dm_create_bond_cb_t req;
      memcpy(&req, p_param, sizeof(req));
      // Every new bond request starts with two retries. The count is set before the bond is
      // started, so the attempt already finds it in place.
      __atomic_store_n(&pairing_cb.timeout_retries, 2, __ATOMIC_RELEASE);
      btif_dm_cb_create_bond(req.bd_addr, req.transport);
      break;
    }
    case BTIF_DM_CB_REMOVE_BOND:
      // The bond code is told before the removal is requested, so it is prepared for the events
      // that the removal brings.
      btif_dm_bond_remove_requested(reinterpret_cast<const uint8_t *>(p_param));
      BTA_DmRemoveDevice(reinterpret_cast<const uint8_t *>(p_param));
      break;
    case BTIF_DM_CB_HID_REMOTE_NAME: {
      uint16_t status;
      memcpy(&status, p_param, sizeof(status));
      BTIF_TRACE_DEBUG("%s: status=%d pairing_cb.state=%u", __func__, status, pairing_cb.state);
      // A name result that comes when no bonding is under way is dropped, so it cannot change a
      // bond that is already settled.
      if (pairing_cb.state != BT_BOND_STATE_BONDING) break;
      BD_ADDR addr;
      // The address is copied out because the call below belongs to the code that manages
      // pairing_cb; a change to that record must not alter the address while it is in use.
      memcpy(addr, pairing_cb.bd_addr, BD_ADDR_LEN);
      if (status == BT_STATUS_SUCCESS)
        btif_dm_bond_state_changed(BT_STATUS_SUCCESS, addr, BT_BOND_STATE_BONDED);
      else
        btif_dm_bond_state_changed(BT_STATUS_FAIL, addr, BT_BOND_STATE_NONE);
      break;
    }
    case BTIF_DM_CB_BOND_STATE_BONDING:
      btif_dm_bond_state_changed(BT_STATUS_SUCCESS, reinterpret_cast<const uint8_t *>(p_param), BT_BOND_STATE_BONDING);
      break;
    case BTIF_DM_CB_LE_TX_TEST:
    case BTIF_DM_CB_LE_RX_TEST: {
      uint8_t status;
      memcpy(&status, p_param, sizeof(status));
      HAL_CBACK(le_test_mode_cb, status == 0 ? BT_STATUS_SUCCESS : BT_STATUS_FAIL, 0, 0);
      break;
    }
    case BTIF_DM_CB_LE_TEST_END: {
      uint8_t status;
      uint16_t count = 0;
      memcpy(&status, p_param, sizeof(status));
      // The count lies directly behind the status byte, at an odd offset, hence the byte copy. It
      // is read only on success; after a failure the product gets a count of 0.
      if (status == 0) memcpy(&count, p_param + 1, sizeof(count));
      HAL_CBACK(le_test_mode_cb, status == 0 ? BT_STATUS_SUCCESS : BT_STATUS_FAIL, 0, count);
      break;
    }
    default:
      BTIF_TRACE_WARNING("%s : Unknown event 0x%x", __func__, event);
      break;
  }
}

/* ---- HAL operations ---- */

extern "C" int btif_dm_start_discovery(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  // Discovery is refused while the profile queue has an active connection or a bonding is under
  // way. The state is loaded atomically because this HAL call need not run on the BTIF task.
  const uint16_t active = btif_queue_active_uuid();
  const uint32_t bond_state = __atomic_load_n(&pairing_cb.state, __ATOMIC_ACQUIRE);
  if (active != 0 || bond_state == BT_BOND_STATE_BONDING) {
    BTIF_TRACE_EVENT("active uuid 0x%x, bond state %u", active, bond_state);
    return BT_STATUS_REFUSED_BUSY;
  }
  tBTA_DM_INQ inq{};
  inq.mode = BTM_GENERAL_INQUIRY;
  inq.duration = kInquiryDuration;
  // 0 sets no limit on the number of responses, so the inquiry runs for its full duration.
  inq.max_resps = 0;
  inq.report_dup = true;
  inq.filter_type = BTM_CLR_INQUIRY_FILTER;
  // The returned success means only that the search was requested. Devices, names and the end
  // arrive later through bte_search_devices_evt.
  BTA_DmSearch(&inq, 0, bte_search_devices_evt);
  return BT_STATUS_SUCCESS;
}

// During a bonding the search is left alone and the caller gets BT_STATUS_REFUSED_BUSY; otherwise
// the cancel is requested.
extern "C" int btif_dm_cancel_discovery(uint8_t flag) {
  BTIF_TRACE_EVENT("%s", __func__);
  int result = BT_STATUS_SUCCESS;
  const uint32_t bond_state = __atomic_load_n(&pairing_cb.state, __ATOMIC_ACQUIRE);
  if (bond_state == BT_BOND_STATE_BONDING) {
    BTIF_TRACE_EVENT("bond state %u", bond_state);
    result = BT_STATUS_REFUSED_BUSY;
  } else {
    BTA_DmSearchCancel();
  }
  // Independent of the result: with a nonzero flag the product is sent BT_DISCOVERY_END even when
  // the cancel was refused.
  if (flag != 0) btif_transfer_context(btif_dm_generic_evt, BTIF_DM_CB_CANCEL_DISCOVERY, nullptr, 0, nullptr);
  return result;
}

extern "C" int btif_dm_get_remote_services(BD_ADDR remote_addr) {
  char bdstr[BD_ADDR_STR_SIZE];
  BTIF_TRACE_EVENT("%s: remote_addr=%s", __func__, bd2str(remote_addr, bdstr));
  // The UUIDs come later, through bte_dm_search_services_evt and then btif_dm_search_services_evt,
  // which stores and reports them.
  BTA_DmDiscover(remote_addr, BTA_ALL_SERVICE_MASK, bte_dm_search_services_evt, true);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_get_remote_service_record(BD_ADDR remote_addr, bt_uuid128_t *uuid) {
  char bdstr[BD_ADDR_STR_SIZE];
  BTIF_TRACE_EVENT("%s: remote_addr=%s", __func__, bd2str(remote_addr, bdstr));
  if (uuid == nullptr) return BT_STATUS_PARM_INVALID;
  tBT_UUID sdp_uuid{};
  sdp_uuid.len = LEN_UUID_128;
  // The 16 bytes are passed on in the order the caller gave them.
  memcpy(sdp_uuid.uu.uuid128, uuid->uu, sizeof(uuid->uu));
  BTA_DmDiscoverUUID(remote_addr, &sdp_uuid, bte_dm_remote_service_record_evt, true);
  return BT_STATUS_SUCCESS;
}

// Called on the product's threads: it reads only what the stack task
// publishes (the connected peers, the links' security flags).
extern "C" int btif_dm_get_connection_state(const BD_ADDR bd_addr) {
  if (!BTA_DmGetConnectionState(bd_addr)) return 0;
  // The result is a bit set: 1 for connected, 2 for an encrypted BR/EDR link and 4 for an
  // encrypted LE link. A peer connected over LE with encryption gives 5, and one encrypted on both
  // gives 7. Without a connection the function has already returned 0.
  int state = 1;
  uint8_t flags = 0;
  if (BTM_GetLinkSecurityFlags(bd_addr, &flags, BT_TRANSPORT_BR_EDR)) {
    BTIF_TRACE_DEBUG("%s: security flags (BR/EDR)=0x%02x", __func__, flags);
    if (flags & kEncryptedFlag) state |= 2;
  }
  // Cleared so that the BR/EDR flags cannot be taken for those of the LE link.
  flags = 0;
  if (BTM_GetLinkSecurityFlags(bd_addr, &flags, BT_TRANSPORT_LE)) {
    BTIF_TRACE_DEBUG("%s: security flags (LE)=0x%02x", __func__, flags);
    if (flags & kEncryptedFlag) state |= 4;
  }
  return state;
}

// Only the RSSI is asked for, with start deciding between on and off. The values reach the product
// through on_sig_strength.
extern "C" int btif_dm_update_signal_strength(uint8_t start, uint16_t period) {
  BTA_DmSignalStrength(BTA_SIG_STRENGTH_RSSI_MASK, period, start != 0);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_get_rssi(const BD_ADDR bd_addr) {
  char bdstr[BD_ADDR_STR_SIZE];
  BTIF_TRACE_EVENT("%s: remote_addr=%s", __func__, bd2str(bd_addr, bdstr));
  BTA_DmGetRssi(bd_addr);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_get_link_quality(const BD_ADDR bd_addr) {
  char bdstr[BD_ADDR_STR_SIZE];
  BTIF_TRACE_EVENT("%s: remote_addr=%s", __func__, bd2str(bd_addr, bdstr));
  BTA_DmGetLinkQuality(bd_addr);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_read_energy_info(void) { return BT_STATUS_SUCCESS; }

// Supplies default values, not stored ones. On entry len is the room in val; on success it becomes
// the length written, and on failure it is set to 0.
extern "C" int btif_dm_get_adapter_property(bt_prop_record_t *property) {
  if (property == nullptr) return BT_STATUS_PARM_INVALID;
  BTIF_TRACE_EVENT("%s: type=0x%x", __func__, property->type);
  switch (property->type) {
    case BT_PROPERTY_BDNAME: {
      if (btif_default_local_name[0] == '\0')
        copy_string(btif_default_local_name, sizeof(btif_default_local_name), "Tessomar");
      const size_t len = std::min(strlen(btif_default_local_name), static_cast<size_t>(BTIF_MAX_NAME_LEN));
      // A buffer that is too small gets nothing, not a shortened name; the break leads to the
      // common failure exit.
      if (property->val == nullptr || property->len < static_cast<int>(len)) break;
      memcpy(property->val, btif_default_local_name, len);
      // The terminator is written only if there is room: an 8-character name fits a buffer of 8
      // without one, and from 9 bytes on it is terminated. Callers have to go by len.
      if (property->len > static_cast<int>(len)) static_cast<char *>(property->val)[len] = '\0';
      property->len = static_cast<int>(len);
      // Runs after len has been set, so that the store receives the name's length and not the size
      // of the caller's buffer.
      btif_storage_set_adapter_property(property);
      return BT_STATUS_SUCCESS;
    }
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT: {
      if (property->val == nullptr || property->len < static_cast<int>(sizeof(uint32_t))) break;
      const uint32_t value = property->type == BT_PROPERTY_ADAPTER_SCAN_MODE ? BT_SCAN_MODE_NONE : 120;
      memcpy(property->val, &value, sizeof(value));
      property->len = sizeof(value);
      return BT_STATUS_SUCCESS;
    }
    default:
      break;
  }
  // Reached for an unknown type, a null buffer and one that is too small alike.
  property->len = 0;
  return BT_STATUS_FAIL;
}

extern "C" void btif_dm_execute_service_request(uint16_t event, char *p_param) {
  // The payload is the service id in its first byte; the direction comes from the event number.
  const auto service_id = static_cast<tBTA_SERVICE_ID>(*p_param);
  BTIF_TRACE_DEBUG("%s: event=%d service=%d", __func__, event, service_id);
  // An unknown service changes nothing, so no UUID report follows.
  if (btif_in_execute_service_request(service_id, event == BTIF_DM_ENABLE_SERVICE) != BT_STATUS_SUCCESS) return;
  get_adapter_uuids_and_report();
}

// Passes a service id on to the profile that implements it. on_enable and on_disable call it for
// each bit of the mask, btif_dm_execute_service_request for a single service.
extern "C" int btif_in_execute_service_request(tBTA_SERVICE_ID service_id, bool b_enable) {
  BTIF_TRACE_DEBUG("%s service_id: %d", __func__, service_id);
  switch (service_id) {
    case BTA_A2DP_SOURCE_SERVICE_ID:
      btif_av_execute_service(b_enable);
      break;
    case BTA_HSP_SERVICE_ID:
    case BTA_HFP_SERVICE_ID:
      // Both ids lead to the same profile, so a mask with both bits set calls it twice; the call
      // has to tolerate that.
      btif_hf_execute_service(b_enable);
      break;
    case BTA_OPP_SERVICE_ID:
      btif_opp_execute_service(b_enable);
      break;
    case BTA_A2DP_SINK_SERVICE_ID:
      btif_avk_execute_service(b_enable);
      break;
    case BTA_HID_SERVICE_ID:
      break;
    case BTA_HFP_HS_SERVICE_ID:
      btif_hf_client_execute_service(b_enable);
      break;
    case BTA_MCE_SERVICE_ID:
      btif_mce_execute_service(b_enable);
      break;
    case BTA_PBAP_SERVICE_ID:
      btif_pbc_execute_service(b_enable);
      break;
    case BTA_HIDD_SERVICE_ID:
      btif_hd_execute_service(b_enable);
      break;
    default:
      BTIF_TRACE_ERROR("%s: Unknown service being enabled", __func__);
      return BT_STATUS_FAIL;
  }
  return BT_STATUS_SUCCESS;
}

// Stores a peer's name, class and type one by one and then reports them together in one callback,
// with two properties when there is no name and three otherwise.
extern "C" void btif_update_remote_properties(BD_ADDR bd_addr, const uint8_t *bd_name, const uint8_t *dev_class,
                                              int device_type) {
  bt_bdname_t name = {};
  uint32_t cod = devclass2uint(dev_class);
  int dev_type = device_type;
  bt_prop_record_t props[3];
  int n = 0;
  int status = BT_STATUS_SUCCESS;
  // A missing or empty name is left out, so the stored name survives.
  if (bd_name != nullptr && bd_name[0] != '\0') {
    copy_string(reinterpret_cast<char *>(name.name), sizeof(name.name), reinterpret_cast<const char *>(bd_name));
    props[n] = {BT_PROPERTY_BDNAME, static_cast<int>(strlen(reinterpret_cast<char *>(name.name))), name.name};
    status = btif_storage_set_remote_device_property(bd_addr, &props[n]);
    BTIF_DM_CHECK(status, "failed to save remote device name");
    ++n;
  }
  if (cod == 0) {
    BTIF_TRACE_DEBUG("%s():cod is 0, checking cod from storage", __func__);
    // The class is taken from the first source that has one: the caller, then the store, then the
    // unclassified value. The store reads straight into cod, which stays 0 if nothing is written.
    bt_prop_record_t stored{BT_PROPERTY_CLASS_OF_DEVICE, sizeof(cod), &cod};
    btif_storage_get_remote_device_property(bd_addr, &stored);
    BTIF_TRACE_DEBUG("%s():cod retreived from storage is 0x%06x", __func__, cod);
    if (cod == 0) {
      BTIF_TRACE_DEBUG("%s():cod is again 0, set as unclassified", __func__);
      cod = kCodUnclassified;
    }
  }
  props[n] = {BT_PROPERTY_CLASS_OF_DEVICE, sizeof(cod), &cod};
  status = btif_storage_set_remote_device_property(bd_addr, &props[n]);
  BTIF_DM_CHECK(status, "failed to save remote device class");
  ++n;
  int stored_type = 0;
  bt_prop_record_t stored{BT_PROPERTY_TYPE_OF_DEVICE, sizeof(stored_type), &stored_type};
  // The types are combined as bits: a device stored as 1 (BR/EDR) and now seen as 2 becomes 3. A
  // type already stored is thus widened and not replaced.
  if (btif_storage_get_remote_device_property(bd_addr, &stored) == BT_STATUS_SUCCESS) dev_type |= stored_type;
  props[n] = {BT_PROPERTY_TYPE_OF_DEVICE, sizeof(dev_type), &dev_type};
  status = btif_storage_set_remote_device_property(bd_addr, &props[n]);
  BTIF_DM_CHECK(status, "failed to save remote device type");
  ++n;
  HAL_CBACK(remote_device_properties_cb, status, bd_addr, n, props);
}

/* ---- Predicates ---- */

namespace {

bool stored_cod(const BD_ADDR remote_bdaddr, uint32_t *cod) {
  *cod = 0;
  bt_prop_record_t prop{BT_PROPERTY_CLASS_OF_DEVICE, sizeof(*cod), cod};
  // The store's call takes a writable address, so the constant one is copied.
  BD_ADDR addr;
  memcpy(addr, remote_bdaddr, BD_ADDR_LEN);
  if (btif_storage_get_remote_device_property(addr, &prop) != BT_STATUS_SUCCESS) return false;
  BTIF_TRACE_DEBUG("%s: remote_cod = 0x%06x", __func__, *cod);
  return true;
}

}  // namespace

extern "C" bool check_cod(const BD_ADDR remote_bdaddr, uint32_t cod) {
  uint32_t remote_cod;
  // Compares the low 11 bits, which hold the minor class and the lower part of the major class: a
  // stored 0x240404 matches a cod of 0x404. The service bits must not be set in the argument, or
  // nothing matches. A device without a stored class gives false.
  return stored_cod(remote_bdaddr, &remote_cod) && (remote_cod & 0x7FF) == cod;
}

extern "C" bool check_cod_hid(const BD_ADDR remote_bdaddr, uint32_t cod) {
  uint32_t remote_cod;
  // Looks at the major class bits alone: a stored 0x002540 matches 0x500, whatever its minor class
  // is.
  return stored_cod(remote_bdaddr, &remote_cod) && (remote_cod & 0x700) == cod;
}

extern "C" bool check_sdp_bl(const BD_ADDR remote_bdaddr) {
  if (remote_bdaddr == nullptr) return false;
  uint8_t lmp_ver = 0;
  uint16_t lmp_subver = 0, mfct = 0;
  BTM_ReadRemoteVersion(remote_bdaddr, &lmp_ver, &mfct, &lmp_subver);
  int info[3] = {};
  bt_prop_record_t prop{BT_PROPERTY_REMOTE_VERSION_INFO, sizeof(info), info};
  BD_ADDR addr;
  memcpy(addr, remote_bdaddr, BD_ADDR_LEN);
  return btif_storage_get_remote_device_property(addr, &prop) == BT_STATUS_SUCCESS;
}

extern "C" bool check_hid_le(const BD_ADDR remote_bdaddr) {
  int type = 0;
  // Both conditions must hold: the type is exactly 2, so a combined type of 3 does not count, and
  // the device's configuration section, keyed by the address as text, has the HID entry.
  if (!btif_get_device_type(remote_bdaddr, &type) || type != 2) return false;
  char key[BD_ADDR_STR_SIZE];
  bd2str(remote_bdaddr, key);
  return btif_config_exist("Remote", key, "HidAppId");
}

extern "C" bool check_cached_remote_name(const BD_ADDR remote_bdaddr, uint8_t *p_remote_bd_name,
                                         uint8_t *p_remote_bd_name_len) {
  bt_bdname_t name = {};
  bt_prop_record_t prop{BT_PROPERTY_BDNAME, sizeof(name.name), name.name};
  BD_ADDR addr;
  memcpy(addr, remote_bdaddr, BD_ADDR_LEN);
  if (btif_storage_get_remote_device_property(addr, &prop) != BT_STATUS_SUCCESS) return false;
  // Name and length are written only when both pointers are given. With null for either, the
  // function just tells whether a name is stored, which is how bte_search_devices_evt uses it.
  if (p_remote_bd_name != nullptr && p_remote_bd_name_len != nullptr) {
    // The stored length is forced into the range from 0 to BTIF_MAX_NAME_LEN before it is used as
    // a copy size and an index. The caller's buffer needs one byte more for the terminator.
    const int len = std::clamp(prop.len, 0, BTIF_MAX_NAME_LEN);
    memcpy(p_remote_bd_name, name.name, static_cast<size_t>(len));
    p_remote_bd_name[len] = '\0';
    *p_remote_bd_name_len = static_cast<uint8_t>(len);
  }
  return true;
}

extern "C" bool check_eir_remote_name(const tBTA_DM_SEARCH *p_search_data, uint8_t *p_remote_bd_name,
                                      uint8_t *p_remote_bd_name_len) {
  if (p_search_data == nullptr || p_search_data->inq_res.p_eir == nullptr) return false;
  uint8_t len = 0;
  // The complete name is preferred, and the shortened one is looked for only when it is absent.
  uint8_t *p_name = BTA_CheckEirData(p_search_data->inq_res.p_eir, BTM_EIR_COMPLETE_LOCAL_NAME_TYPE, &len);
  if (p_name == nullptr) p_name = BTA_CheckEirData(p_search_data->inq_res.p_eir, BTM_EIR_SHORTENED_LOCAL_NAME_TYPE, &len);
  if (p_name == nullptr) return false;
  if (p_remote_bd_name != nullptr && p_remote_bd_name_len != nullptr) {
    // A name in the EIR has a length but no terminator, so it is cut to BD_NAME_LEN and terminated
    // here. The caller's buffer must hold BD_NAME_LEN + 1 bytes.
    const uint8_t n = std::min<uint8_t>(len, BD_NAME_LEN);
    memcpy(p_remote_bd_name, p_name, n);
    p_remote_bd_name[n] = '\0';
    *p_remote_bd_name_len = n;
  }
  return true;
}
