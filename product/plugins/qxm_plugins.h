// The profile plug-ins' records, appended to the profile manager's list by
// load-time constructors in this fixed order: hands-free, A2DP sink, AVRCP
// controller, phonebook, SPP, iAP, then the nine RFCOMM channels.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Constructor priorities (GCC runs lower numbers first, across files).
#define QXM_PLUGIN_ORDER_HFP_CLIENT 1001
#define QXM_PLUGIN_ORDER_A2DP_SINK 1002
#define QXM_PLUGIN_ORDER_AVRCP_CT 1003
#define QXM_PLUGIN_ORDER_PBAP 1004
#define QXM_PLUGIN_ORDER_SPP 1005
#define QXM_PLUGIN_ORDER_IAP 1006
// RFCOMM channel n (1 ... 9): 1006 + n.
#define QXM_PLUGIN_ORDER_RFCOMM_BASE 1006

void plugin_hfp_client(void);
void plugin_a2dp_sink(void);
void plugin_avrcp_ct(void);
void plugin_pbap(void);
void plugin_spp(void);
void plugin_iap(void);
void plugin_rfcomm_1(void);
void plugin_rfcomm_2(void);
void plugin_rfcomm_3(void);
void plugin_rfcomm_4(void);
void plugin_rfcomm_5(void);
void plugin_rfcomm_6(void);
void plugin_rfcomm_7(void);
void plugin_rfcomm_8(void);
void plugin_rfcomm_9(void);

#ifdef __cplusplus
}
#endif
