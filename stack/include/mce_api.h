// The message access client core: the OBEX client session to one message
// access server instance of a phone, the requests of that session with their
// headers and application parameters, and the notification server to which
// the phone sends its event reports. Every OBEX event becomes a call of one
// of the nine callbacks the module above registers. Everything runs on the
// stack task; nothing here locks.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "obx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connection states given to the callbacks.
#define MCE_STATE_DISCONNECTED 0
#define MCE_STATE_CONNECTED 3        // the MAS session is connected
#define MCE_STATE_MNS_RSP_FAILED 3   // the MNS connect response failed to be sent
#define MCE_STATE_MNS_CONNECTED 4    // the phone's MNS connection was accepted

// Results.
#define MCE_SUCCESS 0
#define MCE_FAIL 1
#define MCE_NO_PACKET 2
#define MCE_ADD_ATTR_FAILED 5

// Status indicators of MCE_SetMsgStatusReq.
#define MCE_STATUS_READ 0
#define MCE_STATUS_DELETED 1

// Tags of the application parameters.
#define MCE_TAG_MAX_LIST_COUNT 0x01
#define MCE_TAG_FILTER_MESSAGE_TYPE 0x03
#define MCE_TAG_ATTACHMENT 0x0A
#define MCE_TAG_NOTIFICATION_STATUS 0x0E
#define MCE_TAG_MAS_INSTANCE_ID 0x0F
#define MCE_TAG_PARAMETER_MASK 0x10
#define MCE_TAG_SUBJECT_LENGTH 0x13
#define MCE_TAG_CHARSET 0x14
#define MCE_TAG_STATUS_INDICATOR 0x17
#define MCE_TAG_STATUS_VALUE 0x18

// Packet sizes: the CONNECT and the notification server's MTU, and every
// other request.
#define MCE_CONNECT_PKT_SIZE 8067
#define MCE_REQ_PKT_SIZE 2176

// Security service ids: the client's and the notification server's.
#define MCE_SEC_SERVICE_CLIENT 6
#define MCE_SEC_SERVICE_MNS 45

typedef void(tMCE_CONN_STATE_CBACK)(uint16_t handle, uint8_t state);
// param: the OBEX connect-event parameters (the peer's address in them).
typedef void(tMCE_MNS_CONN_STATE_CBACK)(uint16_t handle, uint8_t state, obx_evt_param_t param);
typedef void(tMCE_SETPATH_RSP_CBACK)(uint16_t handle, uint8_t rsp_code);
// The packet passes to the callee, which frees it.
typedef void(tMCE_GET_RSP_CBACK)(uint16_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
typedef void(tMCE_PUT_RSP_CBACK)(uint16_t handle, uint8_t rsp_code);
typedef void(tMCE_TIMEOUT_CBACK)(uint16_t handle);
// An event-report PUT on the notification server; the callee frees the
// packet.
typedef void(tMCE_EVENT_REPORT_CBACK)(uint16_t handle, obx_packet_t *p_pkt);
typedef void(tMCE_ABORT_RSP_CBACK)(uint16_t handle);
typedef void(tMCE_MNS_DISCONN_CBACK)(uint16_t handle);

// The callbacks of the module above, in this order.
typedef struct {
  tMCE_CONN_STATE_CBACK *p_conn_state;
  tMCE_MNS_CONN_STATE_CBACK *p_mns_conn_state;
  tMCE_SETPATH_RSP_CBACK *p_setpath_rsp;
  tMCE_GET_RSP_CBACK *p_get_rsp;
  tMCE_PUT_RSP_CBACK *p_put_rsp;
  tMCE_TIMEOUT_CBACK *p_timeout;
  tMCE_EVENT_REPORT_CBACK *p_event_report;
  tMCE_ABORT_RSP_CBACK *p_abort_rsp;
  tMCE_MNS_DISCONN_CBACK *p_mns_disconn;
} tMCE_REGISTER;

// Stores the callbacks (1), or drops every earlier one for NULL (0).
uint8_t MCE_Register(const tMCE_REGISTER *p_register);

// Opens the MAS session: over the L2CAP PSM *p_psm when it is a valid PSM
// (*p_psm takes the one used), else the RFCOMM channel. 0 when the CONNECT
// went out, 1 when the session failed to be created, 2 without a packet,
// else the status of the allocation.
uint8_t MCE_ConnectReq(const BD_ADDR bd_addr, uint16_t sec_mask, uint8_t scn, uint16_t *p_psm, uint16_t *p_handle);

uint8_t MCE_GetMasInstanceInformationReq(uint16_t handle, uint8_t instance_id);
// NULL goes to the root (an empty Name).
uint8_t MCE_SetFolderReq(uint16_t handle, const char *p_folder);
uint8_t MCE_GetFolderListingReq(uint16_t handle);
uint8_t MCE_GetMsgListingReq(uint16_t handle, const char *p_folder, uint16_t max_count);
uint8_t MCE_GetMsgReq(uint16_t handle, const char *p_msg_handle);
uint8_t MCE_PushMsgReq(uint16_t handle, const uint8_t *p_msg, uint16_t len, const char *p_folder);
// indicator: MCE_STATUS_READ or MCE_STATUS_DELETED; another sends nothing
// and gives 1.
uint8_t MCE_SetMsgStatusReq(uint16_t handle, const char *p_msg_handle, uint8_t indicator, uint8_t value);
uint8_t MCE_SetNotificationRegistrationReq(uint16_t handle, uint8_t on);
uint8_t MCE_DisconnReq(uint16_t handle);

// Starts the notification server on the RFCOMM channel and an allocated
// PSM; the status of the OBEX server's start.
uint8_t MNS_Register(uint8_t unused, const char *p_name, uint16_t sec_mask, uint8_t scn);
// Only logs: the notification server stays registered.
uint8_t MNS_Unregister(void);
// Fills SDP record sdp_handle with the notification server's record (uuid
// 0x1133 only): 0, 1 for another uuid or record 0, 5 when an attribute
// failed.
uint8_t MCE_AddRecord(uint16_t uuid, const char *p_name, uint8_t scn, uint8_t unused, uint32_t sdp_handle);
// Answers an event-report PUT: OK when complete, else Continue.
uint8_t Mce_PutRsp(uint16_t handle, uint8_t complete);

// The OBEX callbacks of the client session and of the notification server.
void mce_obx_cback(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_evt_param_t param, obx_packet_t *p_pkt);
void mns_obx_cback(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt);

#ifdef __cplusplus
}
#endif
