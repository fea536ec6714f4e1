// The HID host's interface: registration, security, the device slots and
// the calls that open, write to and close a device.
#include <cstring>

#include "btm_int.h"
#include "btu.h"
#include "gki.h"
#include "hidh_int.h"

tHID_HOST_CB hh_cb;

namespace {

constexpr uint8_t kMajorClassPeripheral = 0x05;

bool valid_slot(uint8_t dev_handle) {
  return dev_handle < HID_HOST_MAX_DEVICES && hh_cb.devices[dev_handle].in_use;
}

// Major device class: bits 12-8 of the class, most significant byte first.
bool is_peripheral(const uint8_t *dev_class) { return (dev_class[1] & 0x1F) == kMajorClassPeripheral; }

}  // namespace

extern "C" void HID_HostInit(void) {
  memset(&hh_cb, 0, sizeof(hh_cb));
  hh_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

extern "C" uint8_t HID_HostSetTraceLevel(uint8_t level) { return bt_trace_level_update(&hh_cb.trace_level, level); }

extern "C" tHID_STATUS HID_HostRegister(tHID_HOST_DEV_CALLBACK *dev_cback) {
  if (hh_cb.reg_flag) return HID_ERR_ALREADY_REGISTERED;
  if (dev_cback == nullptr) return HID_ERR_INVALID_PARAM;
  const tHID_STATUS st = hidh_conn_reg();
  if (st != HID_SUCCESS) return st;
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; i++) {
    hh_cb.devices[i].in_use = false;
    hh_cb.devices[i].conn.conn_state = HID_CONN_STATE_UNUSED;
  }
  hh_cb.callback = dev_cback;
  hh_cb.reg_flag = true;
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_HostDeregister(void) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; i++) HID_HostRemoveDev(i);
  hidh_conn_dereg();
  hh_cb.reg_flag = false;
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t *handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  int slot = -1;
  for (int i = 0; i < HID_HOST_MAX_DEVICES; i++) {
    if (hh_cb.devices[i].in_use && memcmp(addr, hh_cb.devices[i].addr, BD_ADDR_LEN) == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    for (int i = 0; i < HID_HOST_MAX_DEVICES; i++) {
      if (!hh_cb.devices[i].in_use) {
        slot = i;
        tHID_HOST_DEV_CTB &dev = hh_cb.devices[i];
        memset(&dev, 0, sizeof(dev));
        dev.in_use = true;
        memcpy(dev.addr, addr, BD_ADDR_LEN);
        dev.state = HID_DEV_NO_CONN;
        dev.conn_tries = 0;
        break;
      }
    }
  }
  if (slot < 0) return HID_ERR_NO_RESOURCES;
  if (attr_mask != 0) hh_cb.devices[slot].attr_mask = attr_mask;
  *handle = static_cast<uint8_t>(slot);
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_HostRemoveDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_slot(dev_handle)) return HID_ERR_INVALID_PARAM;
  HID_HostCloseDev(dev_handle);
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dev_handle];
  dev.in_use = false;
  dev.conn.conn_state = HID_CONN_STATE_UNUSED;
  dev.conn.ctrl_cid = 0;
  dev.conn.intr_cid = 0;
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_HostOpenDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_slot(dev_handle)) return HID_ERR_INVALID_PARAM;
  if (hh_cb.devices[dev_handle].state == HID_DEV_CONNECTED) return HID_ERR_ALREADY_CONN;
  hh_cb.devices[dev_handle].conn_tries = 1;
  return hidh_conn_initiate(dev_handle);
}

extern "C" tHID_STATUS HID_HostWriteDev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data,
                                        uint8_t report_id, BT_HDR *pbuf) {
  tHID_STATUS status = HID_SUCCESS;
  if (!hh_cb.reg_flag) {
    HIDH_TRACE_ERROR("HID_ERR_NOT_REGISTERED");
    status = HID_ERR_NOT_REGISTERED;
  } else if (!valid_slot(dev_handle)) {
    HIDH_TRACE_ERROR("HID_ERR_INVALID_PARAM");
    status = HID_ERR_INVALID_PARAM;
  } else if (hh_cb.devices[dev_handle].state != HID_DEV_CONNECTED) {
    HIDH_TRACE_ERROR("HID_ERR_NO_CONNECTION dev_handle %d", dev_handle);
    status = HID_ERR_NO_CONNECTION;
  }
  if (status != HID_SUCCESS) {
    if (pbuf != nullptr) GKI_freebuf(pbuf);
    return status;
  }
  return hidh_conn_snd_data(dev_handle, t_type, param, data, report_id, pbuf);
}

extern "C" tHID_STATUS HID_HostCloseDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_slot(dev_handle)) return HID_ERR_INVALID_PARAM;
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dev_handle];
  dev.conn_tries = HID_HOST_MAX_CONN_RETRY + 1;
  btu_stop_timer(&dev.conn.timer_entry);
  if (dev.state != HID_DEV_CONNECTED) return HID_ERR_NO_CONNECTION;
  return hidh_conn_disconnect(dev_handle);
}

extern "C" tHID_STATUS HID_HostSetSecurityLevel(const char *serv_name, uint8_t sec_lvl) {
  static constexpr tHID_SEC_REG kRegistrations[HID_SEC_REG_COUNT] = {
      {false, 32, true, HID_PSM_CONTROL, 1},   {true, 32, true, HID_PSM_CONTROL, 1},
      {false, 33, false, HID_PSM_CONTROL, 2},  {true, 33, false, HID_PSM_CONTROL, 2},
      {true, 34, false, HID_PSM_INTERRUPT, 0}, {false, 34, false, HID_PSM_INTERRUPT, 0},
  };
  const int failed = hid_conn_register_security(serv_name != nullptr ? serv_name : "", sec_lvl, kRegistrations);
  if (failed != 0) {
    HIDH_TRACE_ERROR("Security Registration %d failed", failed);
    return HID_ERR_NO_RESOURCES;
  }
  return HID_SUCCESS;
}

extern "C" bool hid_known_hid_device(const BD_ADDR bd_addr) {
  if (!hh_cb.reg_flag) return false;
  const tBTM_INQ_RESULTS *p_inq = BTM_InqDbRead(bd_addr);
  if (p_inq != nullptr) {
    if (is_peripheral(p_inq->dev_class)) return true;
  } else {
    const tBTM_SEC_DEV *p_dev = btm_find_dev(bd_addr);
    if (p_dev != nullptr && is_peripheral(p_dev->dev_class)) return true;
  }
  for (const tHID_HOST_DEV_CTB &dev : hh_cb.devices) {
    if (dev.in_use && memcmp(bd_addr, dev.addr, BD_ADDR_LEN) == 0) return true;
  }
  return false;
}
