// Binding of the controller vendor library: the callbacks it is given and
// the numbered operations the HCI library drives it with.
#include "vendor.h"

#include "bt_hci_bdroid.h"
#include "hci.h"
#include "lpm.h"
#include "qx_log.h"

#define VND_LOG(priority, format, ...) QX_LOGF(priority, "bt_vendor", format, ##__VA_ARGS__)

namespace {

// The table vendor_open binds (the test seam replaces it), and the table in
// use between vendor_open and vendor_close (none while unbound). Written on
// the stack task while no transport thread runs.
const BtVendorInterface *vendor_selected = &bt_vendor_lib_interface;
const BtVendorInterface *vendor_bound = nullptr;

void firmware_config_cb(int result) {
  VND_LOG(LOG_INFO, "firmware_config_cb(status: %d)\n", result);
  bthc_firmware_config_done(result);
}

void sco_config_cb(int result) {
  VND_LOG(LOG_INFO, "sco_config_cb(status: %d)\n", result);
  hci_h4_get_acl_data_length();
}

void low_power_mode_cb(int result) { lpm_vnd_cback(result != 0 ? 1 : 0); }

void sco_audiostate_cb(int result) {
  VND_LOG(LOG_INFO, "sco_audiostate_cb(status: %d)\n", result != 0 ? 1 : 0);
}

void *buffer_alloc(int size) { return bt_hc_cbacks != nullptr ? bt_hc_cbacks->alloc(size) : nullptr; }

void buffer_free(void *buffer) {
  if (bt_hc_cbacks != nullptr) bt_hc_cbacks->dealloc(buffer);
}

uint8_t transmit_cb(uint16_t opcode, void *buffer, tINT_CMD_CBACK callback) {
  return hci_h4_send_int_cmd(opcode, static_cast<BT_HDR *>(buffer), callback);
}

void epilog_cb(int result) {
  VND_LOG(LOG_INFO, "epilog_cb(status: %d)\n", result);
  bthc_epilog_done();
}

void lpm_vnd_set_state_cb(int) {}

const BtVendorCallbacks vendor_callbacks = {
    sizeof(BtVendorCallbacks), firmware_config_cb, sco_config_cb, low_power_mode_cb, sco_audiostate_cb,
    buffer_alloc,              buffer_free,        transmit_cb,   epilog_cb,         lpm_vnd_set_state_cb,
};

}  // namespace

extern "C" void vendor_set_interface(const BtVendorInterface *table) {
  vendor_selected = table != nullptr ? table : &bt_vendor_lib_interface;
}

extern "C" bool vendor_open(const uint8_t *local_bdaddr) {
  vendor_bound = vendor_selected;
  int status = vendor_bound->init(&vendor_callbacks, local_bdaddr);
  if (status != 0) {
    VND_LOG(LOG_ERR, "%s unable to initialize vendor library: %d\n", __func__, status);
    vendor_bound = nullptr;
    return false;
  }
  return true;
}

extern "C" void vendor_close(void) {
  if (vendor_bound != nullptr && vendor_bound->cleanup != nullptr) vendor_bound->cleanup();
  vendor_bound = nullptr;
}

extern "C" bool vendor_is_bound(void) { return vendor_bound != nullptr; }

extern "C" int vendor_send_command(bt_vendor_opcode_t opcode, void *parameter) {
  if (vendor_bound == nullptr) {
    if (opcode == BT_VND_OP_FW_CFG) {
      VND_LOG(LOG_INFO, "vendor lib fw conf done\n");
      firmware_config_cb(0);
    }
    return -1;
  }
  return vendor_bound->op(opcode, parameter);
}
