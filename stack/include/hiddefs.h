// What the HID device and HID host share: the results of their interfaces
// and the HIDP message header.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results of the HID interfaces.
typedef uint8_t tHID_STATUS;
#define HID_SUCCESS 0
#define HID_ERR_NOT_REGISTERED 1  // also: no virtual cable for a connect
#define HID_ERR_ALREADY_REGISTERED 2
#define HID_ERR_NO_RESOURCES 3
#define HID_ERR_NO_CONNECTION 4
#define HID_ERR_INVALID_PARAM 5  // also: no host known
#define HID_ERR_CONGESTED 8      // or the write was refused
#define HID_ERR_CONN_IN_PROCESS 9
#define HID_ERR_ALREADY_CONN 10
#define HID_ERR_L2CAP_FAILED 14
#define HID_ERR_AUTH_FAILED 15
#define HID_ERR_SDP_BUSY 16

// HIDP PSMs.
#define HID_PSM_CONTROL 0x0011
#define HID_PSM_INTERRUPT 0x0013

// HIDP header byte: type in bits 7-4, parameter in bits 3-0.
#define HID_GET_TRANS_FROM_HDR(x) (((x) >> 4) & 0x0F)
#define HID_GET_PARAM_FROM_HDR(x) ((x) & 0x0F)
#define HID_BUILD_HDR(t, p) (uint8_t)((((t) & 0x0F) << 4) | ((p) & 0x0F))

// Message types.
#define HID_TRANS_HANDSHAKE 0
#define HID_TRANS_CONTROL 1
#define HID_TRANS_GET_REPORT 4
#define HID_TRANS_SET_REPORT 5
#define HID_TRANS_GET_PROTOCOL 6
#define HID_TRANS_SET_PROTOCOL 7
#define HID_TRANS_GET_IDLE 8
#define HID_TRANS_SET_IDLE 9
#define HID_TRANS_DATA 10
#define HID_TRANS_DATAC 11

// HANDSHAKE results.
#define HID_PAR_HANDSHAKE_RSP_SUCCESS 0
#define HID_PAR_HANDSHAKE_RSP_NOT_READY 1
#define HID_PAR_HANDSHAKE_RSP_ERR_INVALID_REP_ID 2
#define HID_PAR_HANDSHAKE_RSP_ERR_UNSUPPORTED_REQ 3
#define HID_PAR_HANDSHAKE_RSP_ERR_INVALID_PARAM 4
#define HID_PAR_HANDSHAKE_RSP_ERR_UNKNOWN 14
#define HID_PAR_HANDSHAKE_RSP_ERR_FATAL 15

// HID_CONTROL parameters.
#define HID_PAR_CONTROL_SUSPEND 3
#define HID_PAR_CONTROL_EXIT_SUSPEND 4
#define HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG 5

// Report types (parameter bits 1-0) and GET_REPORT's buffer-size bit.
#define HID_PAR_REP_TYPE_MASK 0x03
#define HID_PAR_REP_TYPE_OTHER 0
#define HID_PAR_REP_TYPE_INPUT 1
#define HID_PAR_REP_TYPE_OUTPUT 2
#define HID_PAR_REP_TYPE_FEATURE 3
#define HID_PAR_GET_REP_BUFSIZE_FOLLOWS 0x08

// Protocol bit of SET_PROTOCOL / GET_PROTOCOL.
#define HID_PAR_PROTOCOL_MASK 0x01
#define HID_PAR_PROTOCOL_REPORT 0x01
#define HID_PAR_PROTOCOL_BOOT_MODE 0x00

// Close reasons beyond the results above: OR-ed with the L2CAP result.
#define HID_L2CAP_CONN_FAIL 0x0100
#define HID_L2CAP_REQ_FAIL 0x0200
#define HID_L2CAP_CFG_FAIL 0x0400

// The HID service's SDP record: its service class and attribute ids.
#define HID_UUID_SERVCLASS 0x1124
#define HID_ATTR_SERVICE_NAME 0x0100
#define HID_ATTR_SERVICE_DESCRIPTION 0x0101
#define HID_ATTR_PROVIDER_NAME 0x0102
#define HID_ATTR_DEVICE_RELEASE_NUM 0x0200
#define HID_ATTR_PARSER_VERSION 0x0201
#define HID_ATTR_DEVICE_SUBCLASS 0x0202
#define HID_ATTR_COUNTRY_CODE 0x0203
#define HID_ATTR_VIRTUAL_CABLE 0x0204
#define HID_ATTR_RECONNECT_INITIATE 0x0205
#define HID_ATTR_DESCRIPTOR_LIST 0x0206
#define HID_ATTR_LANGUAGE_ID_BASE 0x0207
#define HID_ATTR_SDP_DISABLE 0x0208
#define HID_ATTR_BATTERY_POWER 0x0209
#define HID_ATTR_REMOTE_WAKE 0x020A
#define HID_ATTR_PROFILE_VERSION 0x020B
#define HID_ATTR_SUPERVISION_TIMEOUT 0x020C
#define HID_ATTR_NORMALLY_CONNECTABLE 0x020D
#define HID_ATTR_BOOT_DEVICE 0x020E
#define HID_ATTR_SSR_HOST_MAX_LATENCY 0x020F
#define HID_ATTR_SSR_HOST_MIN_TIMEOUT 0x0210

#ifdef __cplusplus
}
#endif
