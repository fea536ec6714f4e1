// The shared A/V registration: each protocol is registered once whatever
// number of A/V roles use it, and released when the last one leaves; the
// controller record carries the categories of both roles.
#include <string.h>

#include "avct_api.h"
#include "avrc_api.h"
#include "bta_ar_api.h"
#include "bta_sys.h"
#include "sdp_api.h"

// Lets the two A/V roles share AVDTP, AVCTP and the remote control records. Each role is one mask
// bit, and bta_ar_cb keeps a mask per protocol: the first bit set registers with the stack and the
// last one cleared deregisters. AVDTP is given a single callback, bta_ar_avdt_cback, which passes
// its events to both roles. bta_ar_init zeroes this state without releasing anything, so it has to
// run before the first registration.
tBTA_AR_CB bta_ar_cb;

namespace {

constexpr uint16_t kAttrSupportedFeatures = 0x0311;

// The role's bit, 0 for an id that is neither A/V role.
uint8_t role_mask(uint8_t sys_id) {
  // The mask less 1 later indexes ct_categories, so the two masks must be 1 and 2.
  if (sys_id == BTA_ID_AV) return BTA_AR_AV_MASK;
  if (sys_id == BTA_ID_AVK) return BTA_AR_EXT_MASK;
  return 0;
}

uint16_t merged_categories() { return static_cast<uint16_t>(bta_ar_cb.ct_categories[0] | bta_ar_cb.ct_categories[1]); }

void write_categories(uint16_t categories) {
  uint8_t value[2] = {static_cast<uint8_t>(categories >> 8), static_cast<uint8_t>(categories)};
  SDP_AddAttribute(bta_ar_cb.sdp_ct_handle, kAttrSupportedFeatures, UINT_DESC_TYPE, sizeof value, value);
}

}  // namespace

extern "C" {

void bta_ar_init(void) { memset(&bta_ar_cb, 0, sizeof(bta_ar_cb)); }

void bta_ar_avdt_cback(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data) {
  if (bta_ar_cb.p_av_conn_cback != nullptr) bta_ar_cb.p_av_conn_cback(handle, bd_addr, event, p_data);
  if (bta_ar_cb.p_ext_conn_cback != nullptr) bta_ar_cb.p_ext_conn_cback(handle, bd_addr, event, p_data);
}

void bta_ar_reg_avdt(const tAVDT_REG *p_reg, tAVDT_CTRL_CBACK *p_cback, uint8_t sys_id) {
  const uint8_t mask = role_mask(sys_id);
  if (mask == 0) return;
  if (mask == BTA_AR_AV_MASK)
    bta_ar_cb.p_av_conn_cback = p_cback;
  else
    bta_ar_cb.p_ext_conn_cback = p_cback;
  // The callback is stored first, so an event raised during AVDT_Register already reaches its
  // role. p_reg counts only for the first role; the second just adds its callback and bit.
  if (bta_ar_cb.avdt_registered == 0) AVDT_Register(p_reg, bta_ar_avdt_cback);
  bta_ar_cb.avdt_registered |= mask;
}

void bta_ar_dereg_avdt(uint8_t sys_id) {
  const uint8_t mask = role_mask(sys_id);
  // A role that never registered leaves the others' registration alone.
  if ((bta_ar_cb.avdt_registered & mask) == 0) return;
  if (mask == BTA_AR_AV_MASK)
    bta_ar_cb.p_av_conn_cback = nullptr;
  else
    bta_ar_cb.p_ext_conn_cback = nullptr;
  bta_ar_cb.avdt_registered &= static_cast<uint8_t>(~mask);
  if (bta_ar_cb.avdt_registered == 0) AVDT_Deregister();
}

void bta_ar_avdt_conn(uint8_t sys_id, const BD_ADDR bd_addr) {
  tAVDT_CTRL_CBACK *p_cback = nullptr;
  // The callbacks are crossed: a role reporting its connection notifies the other one. Handle 0
  // and zeroed data go along, so only the address and the event carry meaning.
  if (sys_id == BTA_ID_AV)
    p_cback = bta_ar_cb.p_ext_conn_cback;
  else if (sys_id == BTA_ID_AVK)
    p_cback = bta_ar_cb.p_av_conn_cback;
  if (p_cback == nullptr) return;
  tAVDT_CTRL data;
  memset(&data, 0, sizeof(data));
  p_cback(0, bd_addr, BTA_AR_AVDT_CONN_EVT, &data);
}

void bta_ar_reg_avct(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask, uint8_t sys_id) {
  const uint8_t mask = role_mask(sys_id);
  if (mask == 0) return;
  // The second role's mtu, mtu_br and sec_mask are not applied; the first registration's values
  // stand until both roles have left.
  if (bta_ar_cb.avct_registered == 0) AVCT_Register(mtu, mtu_br, sec_mask);
  bta_ar_cb.avct_registered |= mask;
}

void bta_ar_dereg_avct(uint8_t sys_id) {
  const uint8_t mask = role_mask(sys_id);
  if ((bta_ar_cb.avct_registered & mask) == 0) return;
  bta_ar_cb.avct_registered &= static_cast<uint8_t>(~mask);
  if (bta_ar_cb.avct_registered == 0) AVCT_Deregister();
}

void bta_ar_reg_avrc(uint16_t service_uuid, const char *p_service_name, const char *p_provider_name,
                     uint16_t categories, uint8_t sys_id) {
  const uint8_t mask = role_mask(sys_id);
  // Zero categories are turned away because a zero slot in ct_categories stands for a role that is
  // not registered.
  if (mask == 0 || categories == 0) return;
  if (service_uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET) {
    // The target record belongs to the role that made it: a later request is ignored, and
    // bta_ar_dereg_avrc deletes the record only for the mask noted here.
    if (bta_ar_cb.sdp_tg_handle != 0) return;
    bta_ar_cb.tg_registered = mask;
    bta_ar_cb.sdp_tg_handle = SDP_CreateRecord();
    AVRC_AddRecord(service_uuid, p_service_name, p_provider_name, categories, bta_ar_cb.sdp_tg_handle);
    bta_sys_add_uuid(service_uuid);
  } else if (service_uuid == UUID_SERVCLASS_AV_REMOTE_CONTROL || service_uuid == UUID_SERVCLASS_AV_REM_CTRL_CONTROL) {
    // Registering again replaces the role's own slot. With 0x01 in one slot and 0x02 in the other,
    // the record carries 0x03.
    bta_ar_cb.ct_categories[mask - 1] = categories;
    const uint16_t merged = merged_categories();
    if (bta_ar_cb.sdp_ct_handle == 0) {
      bta_ar_cb.sdp_ct_handle = SDP_CreateRecord();
      AVRC_AddRecord(service_uuid, p_service_name, p_provider_name, merged, bta_ar_cb.sdp_ct_handle);
      bta_sys_add_uuid(service_uuid);
    } else {
      write_categories(merged);
    }
  }
}

void bta_ar_dereg_avrc(uint16_t service_uuid, uint8_t sys_id) {
  const uint8_t mask = role_mask(sys_id);
  if (mask == 0) return;
  if (service_uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET) {
    if (bta_ar_cb.sdp_tg_handle != 0 && bta_ar_cb.tg_registered == mask) {
      SDP_DeleteRecord(bta_ar_cb.sdp_tg_handle);
      bta_ar_cb.sdp_tg_handle = 0;
      bta_ar_cb.tg_registered = 0;
      bta_sys_remove_uuid(service_uuid);
    }
  } else if (service_uuid == UUID_SERVCLASS_AV_REMOTE_CONTROL || service_uuid == UUID_SERVCLASS_AV_REM_CTRL_CONTROL) {
    // Either controller UUID names the one controller record.
    if (bta_ar_cb.sdp_ct_handle == 0) return;
    // From slots 0x01 and 0x02, clearing the first leaves 0x02, which is rewritten into the
    // record; clearing the second as well gives 0 and the record is deleted.
    bta_ar_cb.ct_categories[mask - 1] = 0;
    const uint16_t left = merged_categories();
    if (left != 0) {
      write_categories(left);
    } else {
      SDP_DeleteRecord(bta_ar_cb.sdp_ct_handle);
      bta_ar_cb.sdp_ct_handle = 0;
      bta_sys_remove_uuid(service_uuid);
    }
  }
}

}  // extern "C"
