// The product's adapter callback table: the stack's adapter events on the
// BTIF task keep the adapter manager's state, apply the pairing and paired
// list policies, and reach the application through the callback hub.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string>

#include "bte_conf.h"
#include "btif_product_config.h"
#include "hcimsgs.h"
#include "qx_cbk_fwd.h"
#include "qx_log.h"
#include "qxbt.h"
#include "qxm_am.h"
#include "qxm_am_state.h"
#include "qxm_dm.h"
#include "qxm_pm.h"
#include "qxm_reconnect.h"
#include "utl.h"

namespace qxm {
namespace {

constexpr size_t kMaxBonded = 100;  // the stack keeps at most 100 device records
// 248 characters and a terminator. Names are cut at 248, so the last byte of a field stays zero.
constexpr size_t kNameField = 249;
constexpr size_t kMaxName = 248;
// Upper limit for the BTIF task's wait at power-off, three times the inquiry thread's longest
// sleep.
constexpr int kInquiryEndWaitMs = 3000;
// ".error" after a log path of at most 255 characters.
constexpr char kErrorSuffix[] = ".error";
// The suffix array's size includes its terminator, so the buffer is 255 + 7 = 262 bytes.
constexpr size_t kErrorNameSize = 255 + sizeof(kErrorSuffix);

const char *status_name(int status) {
  static const char *const kNames[] = {
      "BT_STATUS_SUCCESS",      "BT_STATUS_FAIL",         "BT_STATUS_NOT_READY",   "BT_STATUS_NOMEM",
      "BT_STATUS_BUSY",         "BT_STATUS_DONE",         "BT_STATUS_UNSUPPORTED", "BT_STATUS_PARM_INVALID",
      "BT_STATUS_UNHANDLED",    "BT_STATUS_AUTH_FAILURE", "BT_STATUS_RMT_DEV_DOWN", "BT_STATUS_AUTH_REJECTED"};
  if (status < 0 || status >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "UNKNOWN";
  return kNames[status];
}

// For the log only. The names stand in the order of the state numbers handled by
// QXM_CBK_AclStateChanged, and the range test covers numbers beyond the table.
const char *acl_state_name(int state) {
  static const char *const kNames[] = {"BT_ACL_STATE_CONNECTED",     "BT_ACL_STATE_DISCONNECTED",
                                       "BT_ACL_STATE_LINKLOSS",      "BT_ACL_STATE_PAGESCAN_TOUT",
                                       "BT_ACL_STATE_PEER_USER",     "BT_ACL_STATE_POWER_OFF",
                                       "BT_ACL_STATE_LOCAL_CAUSE"};
  if (state < 0 || state >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "UNKNOWN";
  return kNames[state];
}

// The positions match the variant numbers 0 to 3 that QXM_CBK_SspRequest switches on.
const char *ssp_variant_name(int variant) {
  static const char *const kNames[] = {"BT_SSP_VARIANT_PASSKEY_CONFIRMATION", "BT_SSP_VARIANT_PASSKEY_ENTRY",
                                       "BT_SSP_VARIANT_CONSENT", "BT_SSP_VARIANT_PASSKEY_NOTIFICATION"};
  if (variant < 0 || variant >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "UNKNOWN";
  return kNames[variant];
}

// The name of a 249-byte field: its characters up to the terminator.
uint8_t field_length(const uint8_t *name) { return static_cast<uint8_t>(strnlen(reinterpret_cast<const char *>(name), kMaxName)); }

// Clears the whole field first, so a shorter name leaves nothing of an older one behind. A
// negative length counts as 0 and anything above 248 is cut.
void copy_name(uint8_t field[kNameField], uint8_t *length, const void *value, int value_len) {
  memset(field, 0, kNameField);
  size_t n = value_len > 0 ? static_cast<size_t>(value_len) : 0;
  if (n > kMaxName) n = kMaxName;
  if (value != nullptr) memcpy(field, value, n);
  *length = static_cast<uint8_t>(n);
}

// The stored "Name" of a device into a 249-byte field.
uint8_t stored_name(const BD_ADDR peer, uint8_t field[kNameField]) {
  // Zeroed so that copying all 249 bytes gives a clean tail after a short name. Without a stored
  // name the field is all zero and the length 0.
  char buffer[kNameField] = {};
  int size = sizeof(buffer);
  memset(field, 0, kNameField);
  if (QXBT_get_Device_config_str(reinterpret_cast<const BD_ADDR *>(peer), "Name", buffer, &size) != 1) return 0;
  memcpy(field, buffer, sizeof(buffer));
  return field_length(field);
}

// The tester device: a configured 3-byte address prefix ("TesterPrefix",
// "XX:XX:XX") and a 6-digit PIN ("TesterPin"). Without both, none.
bool tester_pin(const BD_ADDR peer, char pin[7]) {
  // Succeeds only if both keys are present and well formed and the peer's first three bytes match.
  // The PIN buffer may have been written even on false, so the caller must go by the result.
  char prefix[16];
  int size = sizeof(prefix);
  // Eight characters and the terminator make 9.
  if (QXBT_get_Adpter_config_str("TesterPrefix", prefix, &size) != 1 || size != 9) return false;
  // Filled up to 17 characters so that str_to_char can parse it; only the first three bytes are
  // then compared.
  std::string full = std::string(prefix) + ":00:00:00";
  BD_ADDR p;
  if (str_to_char(full.c_str(), &p) != 0 || memcmp(p, peer, 3) != 0) return false;
  int pin_size = 7;
  if (QXBT_get_Adpter_config_str("TesterPin", pin, &pin_size) != 1 || pin_size != 7) return false;
  // The length alone does not prove a numeric PIN, so each of the six characters is checked.
  for (int i = 0; i < 6; ++i)
    if (pin[i] < '0' || pin[i] > '9') return false;
  return true;
}

// With g_auto_reconnect at 1 the request names the any address, otherwise the single device under
// "LastConnect". If that key is absent or malformed, nothing is started.
void start_power_on_reconnection() {
  const int32_t attempts = g_bt_auto_reconnect.load();
  if (attempts <= 0) return;
  const int32_t period = g_bt_auto_reconnect_period.load();
  if (g_auto_reconnect.load() == 1) {
    auto_reconnect_start(&bd_addr_any, 0, attempts, period);
    return;
  }
  BD_ADDR last;
  if (last_connect(last)) auto_reconnect_start(&last, 0, attempts, period);
}

// Turns the stack's power reports into the manager's flags, starts or stops the profile managers
// and tells the application. Every state other than on, the error states included, takes the
// power-off path.
void QXM_CBK_AdapterStateChanged(int state) {
  QX_LOGF(LOG_INFO, ADM_TAG, "ADAPTER_STATE_UPDATED : %s\n", state == BT_STATE_ON ? "ON" : "OFF");
  const bt_stack_interface_t *iface = sBtInterface.load();
  if (state == BT_STATE_ON) {
    // Must come first: QXMAM_SetScanMode below refuses while this flag is 0.
    g_bt_stack_enable = 1;
    if (g_bt_stack_testmode.load() != 0) {
      // Test mode makes the adapter visible at once and leaves the profile managers unstarted.
      QXMAM_SetScanMode(BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE);
      if (iface != nullptr) iface->dut_mode_configure(1);
      g_bt_stack_enable = 1;
      QX_CBK_DiagMessage(QXBT_DIAG_TEST_MODE, 0);
    } else {
      // The profile managers are set up before the adapter becomes connectable, so they exist when
      // a phone connects.
      QXMPM_Init(iface);
      QXMAM_SetScanMode(BT_SCAN_MODE_CONNECTABLE);
      // Only the value 0 is sent here; any other setting sends no command.
      if (g_bt_ssp_enable.load() == 0) btsnd_hcic_write_simple_pairing_mode(0);
    }
    QX_CBK_BtEnableState(0);
    return;
  }
  // The flags fall before the teardown, so the inquiry thread and the calls that test the power
  // stop using the adapter while the rest is taken down.
  g_bt_scan_holding = 0;
  g_bt_user_enable = 0;
  g_bt_stack_enable = 0;
  inquiry_request_end();
  auto_reconnect_stop(&bd_addr_any);
  QXMPM_Deinit();
  // The inquiry thread notices the power-off within its longest step; the
  // list's lock stays until QXMAM_Deinit in any case.
  for (int waited = 0; g_inquiry_running.load() != 0 && waited < kInquiryEndWaitMs; waited += 10) usleep(10 * 1000);
  // The argument is 0 for on and 1 for off, the reverse of the power flags.
  QX_CBK_BtEnableState(1);
  uint32_t code = 0;
  if (state == BT_STATE_HARDWARE_ERROR) code = QXBT_DIAG_HW_ERROR;
  if (state == BT_STATE_INVALID_HCI_DATA) code = QXBT_DIAG_INVALID_DATA;
  if (state == BT_STATE_TIMEOUT) code = QXBT_DIAG_CMD_TIMEOUT;
  // An ordinary power-off ends here; only the three error states keep the HCI log and send a
  // diagnosis.
  if (code == 0) return;
  char name[kErrorNameSize];
  // A log at "/tmp/hci.log" becomes "/tmp/hci.log.error". The precision caps the path at 255
  // characters, so the suffix always fits.
  snprintf(name, sizeof(name), "%.255s%s", hci_logfile, kErrorSuffix);
  if (rename(hci_logfile, name) != 0) QX_LOGF(LOG_ERR, ADM_TAG, "rename %s failed\n", name);
  // The rename is pushed to storage before the application hears of the error, as it may react by
  // restarting.
  sync();
  usleep(100 * 1000);
  QX_CBK_DiagMessage(code, 0);
}

// Serves adapter and remote properties alike and changes no state. Values are read only when the
// length covers them, and copied out because the pointer need not be aligned.
void log_remote_property(const bt_prop_record_t &p) {
  switch (p.type) {
    case BT_PROPERTY_UUIDS:
      // A UUID takes 16 bytes, so a length of 48 is logged as 3.
      QX_LOGF(LOG_INFO, ADM_TAG, "num of uuids = %d\n", p.len / 16);
      break;
    case BT_PROPERTY_CLASS_OF_DEVICE:
      if (p.len >= 4 && p.val != nullptr) {
        uint32_t cod;
        memcpy(&cod, p.val, sizeof(cod));
        QX_LOGF(LOG_INFO, ADM_TAG, "cod = %u\n", static_cast<unsigned>(cod));
      }
      break;
    case BT_PROPERTY_TYPE_OF_DEVICE:
      if (p.len >= 4 && p.val != nullptr) {
        int32_t type;
        memcpy(&type, p.val, sizeof(type));
        QX_LOGF(LOG_INFO, ADM_TAG, "%s\n",
                type == 1 ? "BREDR Device" : type == 2 ? "BLE Device" : type == 3 ? "Dual mode Device" : "type of device");
      }
      break;
    case BT_PROPERTY_SERVICE_RECORD:
      QX_LOGF(LOG_INFO, ADM_TAG, "service record\n");
      break;
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      if (p.len >= 4 && p.val != nullptr) {
        uint32_t t;
        memcpy(&t, p.val, sizeof(t));
        QX_LOGF(LOG_INFO, ADM_TAG, "discovery timeout: %u\n", static_cast<unsigned>(t));
      }
      break;
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME:
      QX_LOGF(LOG_INFO, ADM_TAG, "friendly name\n");
      break;
    case BT_PROPERTY_REMOTE_RSSI:
      QX_LOGF(LOG_INFO, ADM_TAG, "remote rssi\n");
      break;
    case BT_PROPERTY_REMOTE_VERSION_INFO:
      QX_LOGF(LOG_INFO, ADM_TAG, "remote version info\n");
      break;
    case 255:
      QX_LOGF(LOG_INFO, ADM_TAG, "remote device timestamp\n");
      break;
    default:
      break;
  }
}

// The paired list of one answer, and the limit applied to it.
void paired_list(int count, const bt_prop_record_t *props) {
  // Room for 100 devices, filled from the address property and completed by the name property. The
  // list then either goes to the application or, when too long, leads to removals.
  std::array<QXBT_DEVICE_ENTRY, kMaxBonded> entries{};
  size_t n = 0;
  bool have_list = false;
  bool complete = false;
  // Read once, so that addresses and names of one answer are arranged by the same rule even if the
  // setting changes meanwhile.
  const int32_t order = g_paired_soft.load();
  const bt_prop_record_t *bonded = nullptr;
  for (int i = 0; i < count; ++i) {
    const bt_prop_record_t &p = props[i];
    if (p.type == BT_PROPERTY_ADAPTER_BONDED_DEVICES) {
      bonded = &p;
      // A missing value or a length of zero or less counts as no devices; trailing bytes short of
      // a whole address are ignored.
      size_t given = p.len > 0 && p.val != nullptr ? static_cast<size_t>(p.len) / sizeof(BD_ADDR) : 0;
      QX_LOGF(LOG_INFO, ADM_TAG, "num of bond dev %d\n", static_cast<int>(given));
      if (given > kMaxBonded) given = kMaxBonded;
      QXBT_set_Device_config_connectedsoft();
      have_list = true;
      n = 0;
      if (order == 0) {
        const uint8_t *addrs = static_cast<const uint8_t *>(p.val);
        // Reverses the stack's order: addresses A, B, C become entries C, B, A.
        for (size_t k = 0; k < given; ++k) memcpy(entries[given - 1 - k].address, addrs + k * sizeof(BD_ADDR), sizeof(BD_ADDR));
        n = given;
      } else {
        // In the other order the addresses come from the configuration by index, until it has no
        // more or the array is full; the property's own addresses are then used only for the log.
        while (n < kMaxBonded) {
          BD_ADDR a;
          if (QXBT_get_Device_config_connectedsoft(&a, static_cast<int>(n)) == 0) break;
          memcpy(entries[n].address, a, sizeof(BD_ADDR));
          ++n;
        }
      }
    } else if (p.type == BT_PROPERTY_ADAPTER_BONDED_DEVICE_NAMES) {
      complete = true;
      if (order == 0) {
        const size_t names = p.len > 0 && p.val != nullptr ? static_cast<size_t>(p.len) / kNameField : 0;
        const uint8_t *base = static_cast<const uint8_t *>(p.val);
        // Uses the same reversal as the addresses, so name 0 belongs to the last entry. This
        // relies on the address property coming earlier in the answer; names beyond the known
        // devices are ignored.
        for (size_t k = 0; k < names && k < n; ++k) {
          QXBT_DEVICE_ENTRY &e = entries[n - 1 - k];
          memcpy(e.name, base + k * kNameField, kNameField);
          e.name_len = field_length(e.name);
        }
      } else {
        for (size_t k = 0; k < n; ++k) entries[k].name_len = stored_name(entries[k].address, entries[k].name);
      }
    }
  }
  // Both properties must be in the same answer. Otherwise the list would lack its names, so it is
  // neither reported nor trimmed.
  if (!have_list || !complete) return;
  // A negative limit is treated as 0, which lets no pairing stay beyond the one in progress.
  const int32_t limit = g_max_pair.load() < 0 ? 0 : g_max_pair.load();
  if (n > static_cast<size_t>(limit)) {
    QX_LOGF(LOG_INFO, ADM_TAG, "num_bond is more than max_pair\n");
    const bt_stack_interface_t *iface = sBtInterface.load();
    int last_removed = -1;
    // Entries from the limit onwards go: with a limit of 2 and four devices, indexes 2 and 3. The
    // front of the list is what survives, so the order chosen above decides who stays.
    for (size_t k = static_cast<size_t>(limit); k < n; ++k) {
      int target = static_cast<int>(k);
      if (g_bt_pair_state.load() == 1 && pair_addr_equals(entries[k].address)) {
        // The device being paired stays; the one before it goes, if any.
        if (k == 0) continue;
        // With a limit of 2 and entries A, B, C, where C is being paired, index 2 is spared and B
        // at index 1 is removed.
        target = static_cast<int>(k) - 1;
        const uint8_t *a = entries[target].address;
        QX_LOGF(LOG_INFO, ADM_TAG, "BONDING delete bond last 2 dev addr = [%02X:%02X:%02X:%02X:%02X:%02X]\n", a[0],
                a[1], a[2], a[3], a[4], a[5]);
      } else {
        const uint8_t *a = entries[target].address;
        QX_LOGF(LOG_INFO, ADM_TAG, "delete bond dev addr = [%02X:%02X:%02X:%02X:%02X:%02X]\n", a[0], a[1], a[2], a[3],
                a[4], a[5]);
      }
      // Stepping back can hit the entry removed in the previous round; this avoids a second
      // request for it.
      if (target == last_removed) continue;
      last_removed = target;
      if (iface != nullptr) iface->remove_bond(entries[target].address);
    }
    // The overlong list is not shown to the application. Each removal that the stack reports as an
    // ended bond requests the list again.
    return;
  }
  // Reported only if the bonded devices lead the answer; when they come after another property,
  // the list is checked against the limit but not passed on.
  if (count > 0 && &props[0] == bonded) QX_CBK_PairedDeviceInfo(static_cast<uint8_t>(n), entries.data());
}

// Works in passes: first the local record is updated and reported once, then the paired list is
// handled, and last come the consequences of a new scan mode. The status is logged but does not
// stop the processing.
void QXM_CBK_AdapterProperties(int status, int count, bt_prop_record_t *props) {
  QX_LOGF(LOG_INFO, ADM_TAG, "status = %d, num_properties = %d\n", status, count);
  if (props == nullptr || count <= 0) return;
  bool local = false;
  for (int i = 0; i < count; ++i) {
    const bt_prop_record_t &p = props[i];
    log_remote_property(p);
    // The length is checked as well as the pointer, since a short value would be read past its
    // end.
    if (p.type == BT_PROPERTY_BDADDR && p.val != nullptr && p.len >= static_cast<int>(sizeof(BD_ADDR))) {
      memcpy(g_local_device_info.address, p.val, sizeof(BD_ADDR));
      local = true;
    } else if (p.type == BT_PROPERTY_ADAPTER_SCAN_MODE && p.val != nullptr && p.len >= 4) {
      uint32_t mode;
      memcpy(&mode, p.val, sizeof(mode));
      g_local_device_info.scan_mode = mode;
      local = true;
    } else if (p.type == BT_PROPERTY_BDNAME) {
      copy_name(g_local_device_info.name, &g_local_device_info.name_len, p.val, p.len);
      local = true;
    }
  }
  // One report for the whole answer, after all its fields are in, so the application does not see
  // a half-updated record.
  if (local) QX_CBK_LocalDeviceInfo(&g_local_device_info);
  paired_list(count, props);
  const bt_stack_interface_t *iface = sBtInterface.load();
  for (int i = 0; i < count; ++i) {
    const bt_prop_record_t &p = props[i];
    if (p.type == BT_PROPERTY_ADAPTER_SCAN_MODE && p.val != nullptr && p.len >= 4) {
      const uint32_t mode = g_local_device_info.scan_mode;
      if (mode == BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE || mode == BT_SCAN_MODE_CONNECTABLE) {
        if (mode == BT_SCAN_MODE_CONNECTABLE_DISCOVERABLE)
          QX_LOGF(LOG_INFO, ADM_TAG, "scan mode in connectable, discoverable\n");
        else
          QX_LOGF(LOG_INFO, ADM_TAG, "scan mode in connectable\n");
        int32_t off = 0;
        // Reconnection starts when the adapter becomes visible, not at every
        // change between the two visible modes.
        if (g_bt_user_enable.compare_exchange_strong(off, 1)) start_power_on_reconnection();
      } else {
        QX_LOGF(LOG_INFO, ADM_TAG, "scan mode none\n");
        // Mode none during a hold was asked for by QXMAM_SetScanMode(4): the user power stays 1
        // and reconnection goes on.
        if (g_bt_scan_holding.load() != 0) {
          g_bt_user_enable = 1;
        } else if (g_bt_user_enable.exchange(0) != 0) {
          auto_reconnect_stop(&bd_addr_any);
        }
      }
    } else if (p.type == BT_PROPERTY_ADAPTER_BONDED_DEVICES_LIST && p.val != nullptr && p.len > 0) {
      // This property differs from the bonded devices handled in paired_list: every address it
      // carries is removed from the stack's bonds.
      const uint8_t *addrs = static_cast<const uint8_t *>(p.val);
      for (size_t k = 0; k < static_cast<size_t>(p.len) / sizeof(BD_ADDR); ++k) {
        const uint8_t *a = addrs + k * sizeof(BD_ADDR);
        QX_LOGF(LOG_INFO, ADM_TAG, "delete bond dev addr = %02X:%02X:%02X:%02X:%02X:%02X\n", a[0], a[1], a[2], a[3],
                a[4], a[5]);
        if (iface != nullptr) iface->remove_bond(a);
      }
    }
  }
}

// Reports each device at most once per inquiry, and only once its name is known. The first pass
// gathers what decides that, the second fills in the rest.
void QXM_CBK_DeviceFound(int count, bt_prop_record_t *props) {
  if (g_inquiry_running.load() == 0 || props == nullptr) return;
  QXBT_INQUIRY_ENTRY entry{};
  for (int i = 0; i < count; ++i) {
    const bt_prop_record_t &p = props[i];
    if (p.type == BT_PROPERTY_BDADDR && p.val != nullptr && p.len >= static_cast<int>(sizeof(BD_ADDR)))
      memcpy(entry.address, p.val, sizeof(BD_ADDR));
    else if (p.type == BT_PROPERTY_BDNAME)
      copy_name(entry.name, &entry.name_len, p.val, p.len);
  }
  // A device without a name is dropped before it enters the list, so a later report that does
  // carry the name still gets through.
  if (entry.name_len == 0 || is_any(entry.address)) return;
  if (!inquiry_list_add(entry)) return;
  for (int i = 0; i < count; ++i) {
    const bt_prop_record_t &p = props[i];
    if (p.type == BT_PROPERTY_BDNAME) {
      copy_name(entry.name, &entry.name_len, p.val, p.len);
      QX_LOGF(LOG_INFO, ADM_TAG, "name = ( %s )\n", reinterpret_cast<const char *>(entry.name));
    } else if (p.type == BT_PROPERTY_CLASS_OF_DEVICE && p.val != nullptr && p.len >= 4) {
      memcpy(&entry.class_of_device, p.val, sizeof(entry.class_of_device));
    } else if (p.type == BT_PROPERTY_REMOTE_RSSI && p.val != nullptr && p.len >= 1) {
      // The signed strength is passed on as its raw byte: -60 arrives as 196.
      entry.rssi = *static_cast<const uint8_t *>(p.val);
    } else {
      log_remote_property(p);
    }
  }
  // Held back unless the application has already been told that the inquiry began.
  if (g_bt_scanning.load() != 0) QX_CBK_InquiryStates(1, &entry);
}

void QXM_CBK_DiscoveryStateChanged(int state) {
  switch (state) {
    case 1:
      QX_LOGF(LOG_INFO, ADM_TAG, " BT_DISCOVERY_STARTED\n");
      // Restarts within one inquiry bring this event again; the exchange lets only the first
      // through to the application.
      if (g_bt_scanning.exchange(1) == 0) QX_CBK_InquiryStates(0, nullptr);
      break;
    case 2:
      QX_LOGF(LOG_INFO, ADM_TAG, " BT_DISCOVERY_END\n");
      QX_CBK_InquiryStates(2, nullptr);
      break;
    case 0:
      QX_LOGF(LOG_INFO, ADM_TAG, " BT_DISCOVERY_STOPPED\n");
      // The stack's own search has run out, but the inquiry may have time left. The thread picks
      // this flag up and starts again; if no thread runs, QXMAM_InquiryDevice clears it before the
      // next one.
      g_InquiryRestart = 1;
      break;
    default:
      QX_LOGF(LOG_INFO, ADM_TAG, " case default\n");
      break;
  }
}

// A null name becomes an empty text, so the application callbacks always receive a readable
// string.
const char *name_text(const bt_bdname_t *name) {
  return name != nullptr ? reinterpret_cast<const char *>(name->name) : "";
}

// Counts at most 248 characters, which also keeps the result within a byte.
uint8_t name_len(const bt_bdname_t *name) {
  return name != nullptr ? static_cast<uint8_t>(strnlen(reinterpret_cast<const char *>(name->name), kMaxName)) : 0;
}

// Answers by itself in two cases, refusing the any address and giving the configured PIN to the
// tester device. Every other request goes to the application, whose reply comes later.
void QXM_CBK_PinRequest(BD_ADDR peer, bt_bdname_t *name, uint32_t, uint8_t flag) {
  ssp_type_set(peer, 0);
  const bt_stack_interface_t *iface = sBtInterface.load();
  if (is_any(peer)) {
    QX_LOGF(LOG_ERR, ADM_TAG, "invalid address reject\n");
    if (iface != nullptr) iface->pin_reply(peer, 0, 0, nullptr);
    return;
  }
  // Zeroed, with one byte more than the seven that tester_pin fills.
  char pin[8] = {};
  if (tester_pin(peer, pin)) {
    if (iface != nullptr) iface->pin_reply(peer, 1, 6, reinterpret_cast<const uint8_t *>(pin));
    return;
  }
  QX_CBK_PairingRequest(reinterpret_cast<const BD_ADDR *>(peer), name_len(name), name_text(name), flag);
}

void QXM_CBK_SspRequest(BD_ADDR peer, bt_bdname_t *name, uint32_t, int variant, uint32_t passkey) {
  // The passkey is the pairing's secret: it reaches the application only.
  QX_LOGF(LOG_INFO, ADM_TAG, "ssp request %02X:%02X:%02X:%02X:%02X:%02X %s\n", peer[0], peer[1], peer[2], peer[3],
          peer[4], peer[5], ssp_variant_name(variant));
  // Recorded before anything can answer: QXBT_SspReply is given only the address and the decision,
  // not the variant.
  ssp_type_set(peer, variant);
  if (is_any(peer)) {
    QX_LOGF(LOG_ERR, ADM_TAG, "invalid address reject\n");
    const bt_stack_interface_t *iface = sBtInterface.load();
    if (iface != nullptr) iface->ssp_reply(peer, variant, 0, 0);
    return;
  }
  const BD_ADDR *address = reinterpret_cast<const BD_ADDR *>(peer);
  switch (variant) {
    case 0:
      QX_CBK_SspRequest(address, name_len(name), name_text(name), passkey, 0);
      break;
    case 1:
      // For passkey entry the callback gets 0 in place of the passkey.
      QX_CBK_SspRequest(address, name_len(name), name_text(name), 0, 0);
      break;
    case 2:
      // Consent requests are accepted here without asking the application.
      QXBT_SspReply(address, 1);
      break;
    case 3:
      // The final 1 sets this apart from the confirmation in case 0, which also carries the
      // passkey.
      QX_CBK_SspRequest(address, name_len(name), name_text(name), passkey, 1);
      break;
    default:
      break;
  }
}

// Follows a pairing through bonding, bonded and none. It maintains the pairing state that
// paired_list consults and cleans up what was stored for a device whose bond is gone.
void QXM_CBK_BondStateChanged(int status, BD_ADDR peer, int state, uint8_t locally_initiated) {
  const int reason = QXMAM_BtStatus2DiscReason(status);
  const BD_ADDR *address = reinterpret_cast<const BD_ADDR *>(peer);
  const bt_stack_interface_t *iface = sBtInterface.load();
  switch (state) {
    case 1:
      QX_LOGF(LOG_INFO, ADM_TAG, "BT_BOND_STATE_BONDING\n");
      // The address is set before the state, because paired_list tests the state first and then
      // compares the address.
      pair_addr_set(peer);
      g_bt_pair_state = 1;
      QX_CBK_PairStates(address, 1, 0);
      break;
    case 2:
      QX_LOGF(LOG_INFO, ADM_TAG, "BT_BOND_STATE_BONDED\n");
      QXMDM_SetRemoteDeviceProfile(address, -1);
      // One attempt to bring up the new device's connection; the kind is 2 when this side started
      // the pairing and 6 when the peer did.
      if (!is_any(peer)) auto_reconnect_start(address, locally_initiated ? 2 : 6, 1, g_bt_auto_reconnect_period.load());
      ssp_type_forget(peer);
      // Only the device being paired ends the pairing in progress.
      if (pair_addr_equals(peer)) g_bt_pair_state = 2;
      QX_CBK_PairStates(address, 2, 0);
      // The answer comes back through QXM_CBK_AdapterProperties, where the limit on paired devices
      // is applied to the list that now includes this one.
      if (iface != nullptr) iface->get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES);
      break;
    case 0: {
      QX_LOGF(LOG_INFO, ADM_TAG, "BT_BOND_STATE_NONE\n");
      // Stopped first, so that no attempt continues towards a device that is no longer paired.
      auto_reconnect_stop(address);
      BD_ADDR last;
      // Otherwise the next power-on would try to reconnect to a device whose bond is gone. Another
      // device's entry is left alone.
      if (last_connect(last) && memcmp(last, peer, sizeof(BD_ADDR)) == 0) {
        char text[18];
        addr_upper(peer, text);
        QX_LOGF(LOG_INFO, ADM_TAG, "Remove LastConnect %s\n", text);
        QXBT_remove_Adpter_config("LastConnect");
      }
      for (const char *key : {"ProfileEnable", "InCallResp", "InCallRespTime"})
        if (QXBT_get_Device_config_exist(address, key) == 1) QXBT_remove_Device_config(address, key);
      QXMPM_Profile_Command(address, QXBT_PROFILE_PBAP, 73, nullptr);
      QXMPM_Profile_Command(address, QXBT_PROFILE_MAP, 90, nullptr);
      ssp_type_forget(peer);
      // The end of some other device's bond, such as one removed for the limit, must not cancel
      // the pairing in progress.
      if (pair_addr_equals(peer)) g_bt_pair_state = 0;
      // The mapped reason is passed only here; the other two states report 0.
      QX_CBK_PairStates(address, 0, reason);
      if (iface != nullptr) iface->get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES);
      break;
    }
    default:
      QX_LOGF(LOG_INFO, ADM_TAG, "case default\n");
      break;
  }
}

// Translates the way a link ended into a reason code for the application and decides about
// reconnection. Only a link loss starts attempts, and only a local cause stops them.
void QXM_CBK_AclStateChanged(int status, BD_ADDR peer, int state) {
  QX_LOGF(LOG_INFO, ADM_TAG, "%02X:%02X:%02X:%02X:%02X:%02X %s %s\n", peer[0], peer[1], peer[2], peer[3], peer[4],
          peer[5], status_name(status), acl_state_name(state));
  const BD_ADDR *address = reinterpret_cast<const BD_ADDR *>(peer);
  switch (state) {
    case 0:
      // A stored link key marks a paired device; for those the name is asked for again on each
      // connection, as it may have changed.
      if (QXBT_get_Device_config_exist(address, "LinkKey") == 1) {
        QX_LOGF(LOG_INFO, ADM_TAG, "Update DevName\n");
        QXMDM_RemDevNameReq(address);
      }
      break;
    // A plain disconnection gives the application no reason code from here.
    case 1:
      break;
    case 2: {
      QX_CBK_DisconnectReason(address, 8);
      const int32_t attempts = g_bt_linkloss_reconnect.load();
      // Kind 5 with the link-loss setting, 480 attempts by default. Nothing is started for the any
      // address, which names no single device.
      if (attempts > 0 && !is_any(peer)) auto_reconnect_start(address, 5, attempts, g_bt_auto_reconnect_period.load());
      break;
    }
    case 3:
      QX_CBK_DisconnectReason(address, 4);
      break;
    case 4:
      QX_CBK_DisconnectReason(address, 19);
      break;
    case 5:
      QX_CBK_DisconnectReason(address, 21);
      break;
    case 6:
      QX_CBK_DisconnectReason(address, 22);
      // The link was ended from this side, so pending attempts for that device are dropped.
      auto_reconnect_stop(address);
      break;
    default:
      QX_LOGF(LOG_INFO, ADM_TAG, "case default\n");
      break;
  }
}

void QXM_CBK_CallbackThreadEvent(int event) {
  // Only the association of the callback thread is passed on; other thread events are ignored.
  if (event == BT_THREAD_ASSOCIATE) QX_CBK_CallbackThread();
}

// The stack passes (status, started flag, packet count).
void QXM_CBK_LeTestMode(int status, uint8_t started, uint16_t count) {
  QX_LOGF(LOG_INFO, ADM_TAG, "%s status=%d\n\n", started ? "le test started" : "le test ended", status);
  // The packet count is forwarded only when the test has ended, not when it starts.
  if (started == 0) QX_CBK_LeTestRecvPacket(count);
}

// Delivers a connected device's signal strength through the inquiry callback with state 3, using
// an entry that holds only the address, the stored name and the strength.
void QXM_CBK_SignalStrengthRssi(BD_ADDR peer, int8_t rssi) {
  QX_LOGF(LOG_INFO, ADM_TAG, "%02X:%02X:%02X:%02X:%02X:%02X QXBT_LINK_RSSI: %d\n", peer[0], peer[1], peer[2], peer[3],
          peer[4], peer[5], rssi);
  if (is_any(peer)) {
    QX_LOGF(LOG_INFO, ADM_TAG, "bt address should not be any\n");
    return;
  }
  QXBT_INQUIRY_ENTRY entry{};
  memcpy(entry.address, peer, sizeof(BD_ADDR));
  entry.name_len = stored_name(peer, entry.name);
  // The sign is carried in the raw byte, so -60 is handed over as 196.
  entry.rssi = static_cast<uint8_t>(rssi);
  QX_CBK_InquiryStates(3, &entry);
}

// Written to the log only; nothing reaches the application.
void QXM_CBK_SignalStrength(BD_ADDR peer, uint8_t quality) {
  QX_LOGF(LOG_INFO, ADM_TAG, "%02X:%02X:%02X:%02X:%02X:%02X QXBT_INQ_SIG_STRENGTH: %d\n", peer[0], peer[1], peer[2],
          peer[3], peer[4], peer[5], quality);
}

}  // namespace

// The table QXMAM_Init hands to the stack. Entries are matched by position, so the order must
// follow the structure's fields, and a null keeps the place of an event that is not handled.
const bt_adapter_callbacks_t sBtInterface_cbks = {
    sizeof(bt_adapter_callbacks_t),
    QXM_CBK_AdapterStateChanged,
    QXM_CBK_AdapterProperties,
    nullptr,
    QXM_CBK_DeviceFound,
    QXM_CBK_DiscoveryStateChanged,
    QXM_CBK_PinRequest,
    QXM_CBK_SspRequest,
    QXM_CBK_BondStateChanged,
    QXM_CBK_AclStateChanged,
    QXM_CBK_CallbackThreadEvent,
    nullptr,
    QXM_CBK_LeTestMode,
    nullptr,
    QXM_CBK_SignalStrengthRssi,
    QXM_CBK_SignalStrength,
};

}  // namespace qxm
