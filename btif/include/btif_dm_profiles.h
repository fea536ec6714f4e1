// What the HAL reaches of each profile's HAL: its interface table, got by
// name through the top table, and its service hook, run on the BTIF task
// when the profile's service is enabled or disabled.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

const void *btif_opp_get_interface(void);
const void *btif_av_get_src_interface(void);
const void *btif_rc_get_interface(void);
const void *btif_sock_get_interface(void);
const void *btif_hd_get_interface(void);
const void *btif_hf_get_interface(void);
const void *btif_av_get_sink_interface(void);
const void *btif_mce_get_interface(void);
const void *btif_rc_ctrl_get_interface(void);
const void *btif_hf_client_get_interface(void);
const void *btif_pbc_get_interface(void);

// Each returns 0.
int btif_av_execute_service(bool b_enable);
int btif_hf_execute_service(bool b_enable);
int btif_opp_execute_service(bool b_enable);
int btif_avk_execute_service(bool b_enable);
int btif_hf_client_execute_service(bool b_enable);
int btif_mce_execute_service(bool b_enable);
int btif_pbc_execute_service(bool b_enable);
int btif_hd_execute_service(bool b_enable);

// The HID device layer forgets a device whose bond was removed.
void btif_hd_remove_device(const uint8_t *bd_addr);

#ifdef __cplusplus
}
#endif
