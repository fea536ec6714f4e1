// The top HAL interface: thin slots that check that the product's adapter
// table is stored and forward to the HAL core and the device management,
// and the profile-interface lookup by name.
#include "bluetooth.h"

#include <string.h>

#include <array>
#include <string_view>

#include "bt_status.h"
#include "bt_utils.h"
#include "bta_jv_api.h"
#include "btif_api.h"
#include "btif_dm.h"
#include "btif_dm_profiles.h"
#include "btif_trace.h"
#include "qx_log.h"

namespace {

// The acquire load pairs with the release half of the exchange in init: a thread that sees the
// pointer also sees everything written to the table before it was stored.
bool interface_ready() { return __atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE) != nullptr; }

// The informational line some slots write: "quorvalen <slot>(<line>): <slot>".
#define HAL_SLOT_LINE(slot) QX_LOGF(LOG_INFO, "quorvalen", slot "\n")

// Returns from the enclosing slot, so it fits only slots whose result is a status code. cleanup,
// get_connection_state and get_profile_interface return something else and test interface_ready
// themselves.
#define RETURN_IF_NOT_READY()                        \
  do {                                               \
    if (!interface_ready()) return BT_STATUS_NOT_READY; \
  } while (0)

// Claims the callback table first, then starts the utilities and the BTIF task. A second call
// while a table is stored gets BT_STATUS_DONE, and its callbacks are ignored.
int init(const bt_adapter_callbacks_t *callbacks) {
  HAL_SLOT_LINE("init");
  const bt_adapter_callbacks_t *none = nullptr;
  // The exchange makes test and store one step, so of two racing callers just one goes on to start
  // anything. From here on the other slots pass their ready check, even before init has returned.
  if (!__atomic_compare_exchange_n(&bt_hal_cbacks, &none, callbacks, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return BT_STATUS_DONE;
  bt_utils_init();
  if (btif_init_bluetooth() != BT_STATUS_SUCCESS) {
    // Without the BTIF task nothing would ever clear the table: undo the
    // start so that a later init can succeed.
    BTIF_TRACE_ERROR("%s: the BTIF task did not start", __func__);
    bt_utils_cleanup();
    // Cleared last: while the pointer is still set, another init gets BT_STATUS_DONE and cannot
    // start the utilities in the middle of this cleanup.
    __atomic_store_n(&bt_hal_cbacks, nullptr, __ATOMIC_RELEASE);
    return BT_STATUS_FAIL;
  }
  return BT_STATUS_SUCCESS;
}

int enable() {
  // The log line comes before the ready check, so a call that is turned away with
  // BT_STATUS_NOT_READY still shows in the log.
  HAL_SLOT_LINE("enable");
  RETURN_IF_NOT_READY();
  return btif_enable_bluetooth();
}

int disable() {
  RETURN_IF_NOT_READY();
  return btif_disable_bluetooth();
}

// Does nothing before init. This slot does not clear the callback table itself, so interface_ready
// does not turn false through anything done here.
void cleanup() {
  if (!interface_ready()) return;
  btif_shutdown_bluetooth();
}

int get_adapter_properties() {
  RETURN_IF_NOT_READY();
  return btif_get_adapter_properties();
}

int get_adapter_property(bt_prop_type_t type) {
  RETURN_IF_NOT_READY();
  return btif_get_adapter_property(type);
}

int set_adapter_property(const bt_prop_record_t *property) {
  RETURN_IF_NOT_READY();
  return btif_set_adapter_property(property);
}

int get_remote_device_properties(BD_ADDR remote_addr) {
  RETURN_IF_NOT_READY();
  return btif_get_remote_device_properties(remote_addr);
}

int get_remote_device_property(BD_ADDR remote_addr, bt_prop_type_t type) {
  RETURN_IF_NOT_READY();
  return btif_get_remote_device_property(remote_addr, type);
}

int set_remote_device_property(BD_ADDR remote_addr, const bt_prop_record_t *property) {
  RETURN_IF_NOT_READY();
  return btif_set_remote_device_property(remote_addr, property);
}

int get_remote_service_record(BD_ADDR remote_addr, bt_uuid128_t *uuid) {
  RETURN_IF_NOT_READY();
  return btif_get_remote_service_record(remote_addr, uuid);
}

int get_remote_services(BD_ADDR remote_addr) {
  RETURN_IF_NOT_READY();
  return btif_dm_get_remote_services(remote_addr);
}

int start_discovery() {
  RETURN_IF_NOT_READY();
  return btif_dm_start_discovery();
}

int cancel_discovery(uint8_t flag) {
  RETURN_IF_NOT_READY();
  return btif_dm_cancel_discovery(flag);
}

int create_bond(const BD_ADDR bd_addr, int transport) {
  RETURN_IF_NOT_READY();
  return btif_dm_create_bond(bd_addr, transport);
}

int remove_bond(const BD_ADDR bd_addr) {
  RETURN_IF_NOT_READY();
  return btif_dm_remove_bond(bd_addr);
}

int cancel_bond(const BD_ADDR bd_addr) {
  RETURN_IF_NOT_READY();
  return btif_dm_cancel_bond(bd_addr);
}

// The result is a connection state and not a status code, so an interface that is not ready reads
// as 0 instead of BT_STATUS_NOT_READY.
int get_connection_state(const BD_ADDR bd_addr) {
  if (!interface_ready()) return 0;
  return btif_dm_get_connection_state(bd_addr);
}

int pin_reply(const BD_ADDR bd_addr, uint8_t accept, uint8_t pin_len, const uint8_t *p_pin) {
  RETURN_IF_NOT_READY();
  return btif_dm_pin_reply(bd_addr, accept, pin_len, p_pin);
}

int ssp_reply(const BD_ADDR bd_addr, int variant, uint8_t accept, uint32_t passkey) {
  RETURN_IF_NOT_READY();
  return btif_dm_ssp_reply(bd_addr, variant, accept, passkey);
}

// Holds the getter and not its result: a profile's interface is fetched only when its name is
// looked up, not when this table is built.
struct btif_profile_entry_t {
  std::string_view name;
  const void *(*get_interface)(void);
};
// In the order the names are tried.
constexpr std::array<btif_profile_entry_t, 11> kProfiles = {{
    {"opp", btif_opp_get_interface},
    {"a2dp", btif_av_get_src_interface},
    {"avrcp", btif_rc_get_interface},
    {"socket", btif_sock_get_interface},
    {"hiddev", btif_hd_get_interface},
    {"handsfree", btif_hf_get_interface},
    {"a2dp_sink", btif_av_get_sink_interface},
    {"map_client", btif_mce_get_interface},
    {"avrcp_ctrl", btif_rc_ctrl_get_interface},
    {"handsfree_client", btif_hf_client_get_interface},
    {"phonebook_access_client", btif_pbc_get_interface},
}};

// Null means not ready, no name, or an unknown name; only the last is logged.
const void *get_profile_interface(const char *profile_id) {
  if (!interface_ready() || profile_id == nullptr) return nullptr;
  // The null test above has to come first, because building a string_view from a null pointer is
  // undefined.
  const std::string_view name(profile_id);
  // Whole names are compared, case included, so "a2dp" does not match the "a2dp_sink" entry and
  // "A2DP" matches nothing.
  for (const btif_profile_entry_t &entry : kProfiles)
    if (entry.name == name) return entry.get_interface();
  QX_LOGF(LOG_INFO, "quorvalen", "get_profile_interface %s unknow\n", profile_id);
  return nullptr;
}

int dut_mode_configure(uint8_t enable) {
  HAL_SLOT_LINE("dut_mode_configure");
  RETURN_IF_NOT_READY();
  return btif_dut_mode_configure(enable);
}

int dut_mode_send(uint16_t opcode, uint8_t *buf, uint8_t len) {
  HAL_SLOT_LINE("dut_mode_send");
  RETURN_IF_NOT_READY();
  return btif_dut_mode_send(opcode, buf, len);
}

int config_hci_snoop_log(uint8_t enable) {
  HAL_SLOT_LINE("config_hci_snoop_log");
  RETURN_IF_NOT_READY();
  return btif_config_hci_snoop_log(enable);
}

// Has no ready check, so the callouts can be set before init; the result is success in every case.
int set_os_callouts(const BtOsCallouts *callouts) {
  bt_os_callouts_set(callouts);
  return BT_STATUS_SUCCESS;
}

// Success says that the interface was ready and the request was passed on, nothing about the
// reading itself.
int read_energy_info() {
  RETURN_IF_NOT_READY();
  btif_dm_read_energy_info();
  return BT_STATUS_SUCCESS;
}

// Folds the JV status into the two HAL results; the JV code itself survives only in the log line.
int jv_update_rem_name(const BD_ADDR bd_addr) {
  HAL_SLOT_LINE("jv_update_rem_name");
  RETURN_IF_NOT_READY();
  const tBTA_JV_STATUS status = BTA_JvGetRemoteDeviceName(bd_addr);
  if (status == BTA_JV_SUCCESS) return BT_STATUS_SUCCESS;
  QX_LOGF(LOG_ERR, "quorvalen", "Start updating remote device name failed: JV ERR %hu\n\n",
          static_cast<unsigned short>(status));
  return BT_STATUS_FAIL;
}

int dut_mode_set_rf_test(uint16_t frequency, uint8_t mode, uint8_t power, uint8_t data_type, uint8_t modulation) {
  HAL_SLOT_LINE("dut_mode_set_rf_test");
  RETURN_IF_NOT_READY();
  // The order changes here: the slot takes the frequency first, the callee the mode first. Both
  // are integers, so a swap would compile and narrow the frequency to 8 bits.
  return btif_set_rf_test_mode(mode, frequency, power, data_type, modulation);
}

int eir_uuid_add(const char *uuid_text) {
  RETURN_IF_NOT_READY();
  return btif_External_EIR_UUID_ADD(uuid_text);
}

int eir_uuid_remove(const char *uuid_text) {
  RETURN_IF_NOT_READY();
  return btif_External_EIR_UUID_REMOVE(uuid_text);
}

int update_signal_strength(uint8_t start, uint16_t period) {
  HAL_SLOT_LINE("update_signal_strength");
  RETURN_IF_NOT_READY();
  return btif_dm_update_signal_strength(start, period);
}

int get_rssi(const BD_ADDR bd_addr) {
  HAL_SLOT_LINE("get_rssi");
  RETURN_IF_NOT_READY();
  return btif_dm_get_rssi(bd_addr);
}

int get_link_quality(const BD_ADDR bd_addr) {
  HAL_SLOT_LINE("get_link_quality");
  RETURN_IF_NOT_READY();
  return btif_dm_get_link_quality(bd_addr);
}

// Filled by position, so the order must follow bt_stack_interface_t exactly; neighbours with equal
// signatures, such as get_rssi and get_link_quality, would swap without a compiler error. The slot
// after dut_mode_send is null, and a caller must test it before use.
const bt_stack_interface_t bluetoothInterface = {
    sizeof(bt_stack_interface_t),
    init,
    enable,
    disable,
    cleanup,
    get_adapter_properties,
    get_adapter_property,
    set_adapter_property,
    get_remote_device_properties,
    get_remote_device_property,
    set_remote_device_property,
    get_remote_service_record,
    get_remote_services,
    start_discovery,
    cancel_discovery,
    create_bond,
    remove_bond,
    cancel_bond,
    get_connection_state,
    pin_reply,
    ssp_reply,
    get_profile_interface,
    dut_mode_configure,
    dut_mode_send,
    nullptr,
    config_hci_snoop_log,
    set_os_callouts,
    read_energy_info,
    jv_update_rem_name,
    dut_mode_set_rf_test,
    eir_uuid_add,
    eir_uuid_remove,
    update_signal_strength,
    get_rssi,
    get_link_quality,
};

}  // namespace

// Needs no init: the table is constant and lives as long as the library, so the caller never frees
// it.
extern "C" const bt_stack_interface_t *bluetooth__get_bluetooth_interface(void) { return &bluetoothInterface; }
