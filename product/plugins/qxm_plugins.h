// The profile plug-ins' records, appended to the profile manager's list by
// load-time constructors in this fixed order: hands-free, A2DP sink, AVRCP
// controller, phonebook, SPP, iAP, then the nine RFCOMM channels.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Constructor priorities (lower numbers run first, across files). They are
// given here, on the declarations: GCC drops the priority of a constructor
// declared before without one.
#define QXM_PLUGIN_ORDER_HFP_CLIENT 1001
#define QXM_PLUGIN_ORDER_A2DP_SINK 1002
#define QXM_PLUGIN_ORDER_AVRCP_CT 1003
#define QXM_PLUGIN_ORDER_PBAP 1004
#define QXM_PLUGIN_ORDER_SPP 1005
#define QXM_PLUGIN_ORDER_IAP 1006
// RFCOMM channel n (1 ... 9): 1006 + n.
#define QXM_PLUGIN_ORDER_RFCOMM_BASE 1006

void plugin_hfp_client(void) __attribute__((constructor(QXM_PLUGIN_ORDER_HFP_CLIENT)));
void plugin_a2dp_sink(void) __attribute__((constructor(QXM_PLUGIN_ORDER_A2DP_SINK)));
void plugin_avrcp_ct(void) __attribute__((constructor(QXM_PLUGIN_ORDER_AVRCP_CT)));
void plugin_pbap(void) __attribute__((constructor(QXM_PLUGIN_ORDER_PBAP)));
void plugin_spp(void) __attribute__((constructor(QXM_PLUGIN_ORDER_SPP)));
void plugin_iap(void) __attribute__((constructor(QXM_PLUGIN_ORDER_IAP)));
void plugin_rfcomm_1(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 1)));
void plugin_rfcomm_2(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 2)));
void plugin_rfcomm_3(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 3)));
void plugin_rfcomm_4(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 4)));
void plugin_rfcomm_5(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 5)));
void plugin_rfcomm_6(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 6)));
void plugin_rfcomm_7(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 7)));
void plugin_rfcomm_8(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 8)));
void plugin_rfcomm_9(void) __attribute__((constructor(QXM_PLUGIN_ORDER_RFCOMM_BASE + 9)));

#ifdef __cplusplus
}
#endif
