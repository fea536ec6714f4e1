// The shared A/V registration: AVDTP, AVCTP and the AVRCP records registered
// once for the two A/V roles (ids 18 and 19) that may use them.
#pragma once

#include <stdint.h>

#include "avdt_api.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// A role's bit in the users masks.
#define BTA_AR_AV_MASK 0x01
#define BTA_AR_EXT_MASK 0x02

typedef struct {
  tAVDT_CTRL_CBACK *p_av_conn_cback;   // role 18
  tAVDT_CTRL_CBACK *p_ext_conn_cback;  // role 19
  uint8_t avdt_registered;             // users of AVDTP
  uint8_t avct_registered;             // users of AVCTP
  uint32_t sdp_tg_handle;              // target record, 0 none
  uint32_t sdp_ct_handle;              // controller record, 0 none
  uint16_t ct_categories[2];           // controller categories of roles 18 and 19
  uint8_t tg_registered;               // owner of the target record: the role's bit, 0 none
} tBTA_AR_CB;

extern tBTA_AR_CB bta_ar_cb;

// Resets the shared registration state; run by the system manager's start.
void bta_ar_init(void);

void bta_ar_reg_avdt(const tAVDT_REG *p_reg, tAVDT_CTRL_CBACK *p_cback, uint8_t sys_id);
void bta_ar_dereg_avdt(uint8_t sys_id);
// Tells the other role that `sys_id`'s AVDTP signalling to `bd_addr` is up.
void bta_ar_avdt_conn(uint8_t sys_id, const BD_ADDR bd_addr);
// The event of that report.
#define BTA_AR_AVDT_CONN_EVT 22

// The one AVDTP connection callback, fanned out to both roles.
void bta_ar_avdt_cback(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data);

void bta_ar_reg_avct(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask, uint8_t sys_id);
void bta_ar_dereg_avct(uint8_t sys_id);

void bta_ar_reg_avrc(uint16_t service_uuid, const char *p_service_name, const char *p_provider_name,
                     uint16_t categories, uint8_t sys_id);
void bta_ar_dereg_avrc(uint16_t service_uuid, uint8_t sys_id);

#ifdef __cplusplus
}
#endif
