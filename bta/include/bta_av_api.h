// The A/V application layer: requests of the A2DP and AVRCP HAL layers,
// posted to the stack task, and the events it reports back.
#pragma once

#include <stdint.h>

#include "avdt_api.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Channels; a stream handle is the channel with the stream block's index + 1.
typedef uint8_t tBTA_AV_CHNL;
#define BTA_AV_CHNL_AUDIO 0x40
#define BTA_AV_CHNL_VIDEO 0x80
// Splits a handle into its two parts. For 0x42, & 0xC0 gives the audio channel 0x40, and &
// BTA_AV_HNDL_MSK gives 2, so the stream block index is 1. The low part of a valid handle is never
// 0, since it holds the index plus one.
#define BTA_AV_CHNL_MSK 0xC0
#define BTA_AV_HNDL_MSK 0x3F
typedef uint8_t tBTA_AV_HNDL;
// With two stream blocks, the audio handles are 0x41 and 0x42.
#define BTA_AV_NUM_STRS 2
#define BTA_AV_RC_HANDLE_NONE 0xFF

// Features given to enable.
typedef uint16_t tBTA_AV_FEAT;
// Single bits, to be combined with OR: target plus controller is 0x0003. The highest, 0x8000,
// needs the full unsigned 16 bits of tBTA_AV_FEAT.
#define BTA_AV_FEAT_RCTG 0x0001
#define BTA_AV_FEAT_RCCT 0x0002
#define BTA_AV_FEAT_PROTECT 0x0004
#define BTA_AV_FEAT_VENDOR 0x0008
#define BTA_AV_FEAT_REPORT 0x0020
#define BTA_AV_FEAT_METADATA 0x0040
#define BTA_AV_FEAT_MASTER 0x0100
#define BTA_AV_FEAT_ADV_CTRL 0x0200
#define BTA_AV_FEAT_DELAY_RPT 0x0400
#define BTA_AV_FEAT_ACP_START 0x0800
#define BTA_AV_FEAT_NO_SCO_SSPD 0x8000

typedef uint8_t tBTA_AV_STATUS;
// A number space separate from tBTA_STATUS: 3 is BTA_AV_FAIL_STREAM here but BTA_BUSY there, so
// the two must not be compared or passed on as each other.
#define BTA_AV_SUCCESS 0
#define BTA_AV_FAIL 1
#define BTA_AV_FAIL_SDP 2
#define BTA_AV_FAIL_STREAM 3
#define BTA_AV_FAIL_RESOURCES 4
#define BTA_AV_FAIL_ROLE 5
#define BTA_AV_FAIL_GET_CAP 6
#define BTA_AV_FAIL_NO_RECORD 7

// The longest service name kept, and the field that holds it.
#define BTA_SERVICE_NAME_LEN 35
// One less than BTA_SERVICE_NAME_LEN, which leaves a byte for the terminating NUL.
#define BTA_AV_SERVICE_NAME_MAX 34

// Events of the A/V callback.
typedef uint8_t tBTA_AV_EVT;
// The event number is the only clue to which member of tBTA_AV is filled; the records carry no tag
// of their own.
#define BTA_AV_ENABLE_EVT 0
#define BTA_AV_REGISTER_EVT 1
#define BTA_AV_OPEN_EVT 2
#define BTA_AV_CLOSE_EVT 3
#define BTA_AV_START_EVT 4
#define BTA_AV_STOP_EVT 5
#define BTA_AV_PROTECT_REQ_EVT 6
#define BTA_AV_PROTECT_RSP_EVT 7
#define BTA_AV_RC_OPEN_EVT 8
#define BTA_AV_RC_CLOSE_EVT 9
#define BTA_AV_RC_BROWSE_OPEN_EVT 10
#define BTA_AV_RC_BROWSE_CLOSE_EVT 11
#define BTA_AV_REMOTE_CMD_EVT 12
#define BTA_AV_REMOTE_RSP_EVT 13
#define BTA_AV_VENDOR_CMD_EVT 14
#define BTA_AV_VENDOR_RSP_EVT 15
#define BTA_AV_RECONFIG_EVT 16
#define BTA_AV_SUSPEND_EVT 17
#define BTA_AV_PENDING_EVT 18
#define BTA_AV_META_MSG_EVT 19
#define BTA_AV_REJECT_EVT 20
#define BTA_AV_RC_FEAT_EVT 21
// Events of a stream's media-data callback.
#define BTA_AV_MEDIA_SINK_CFG_EVT 22
#define BTA_AV_MEDIA_DATA_EVT 23

// Event records, fields in order.
typedef struct {
  tBTA_AV_FEAT features;
} tBTA_AV_ENABLE;

// BTA_AvRegister returns nothing, so the stream handle that later requests need arrives here.
// Check status before keeping hndl.
typedef struct {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint8_t app_id;
  tBTA_AV_STATUS status;
} tBTA_AV_REGISTER;

// The stream records that begin with bd_addr, chnl and hndl share that opening layout; what
// follows hndl differs from record to record.
typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  tBTA_AV_STATUS status;
  bool starting;
  uint8_t edr;
  uint8_t sep;
} tBTA_AV_OPEN;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  // Takes the place where tBTA_AV_OPEN and tBTA_AV_START hold their status; a close carries no
  // status.
  uint8_t zero;
  uint8_t disc_rsn;
} tBTA_AV_CLOSE;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  tBTA_AV_STATUS status;
  bool initiator;
  bool suspending;
} tBTA_AV_START;

// Here initiator comes before status, as in tBTA_AV_SUSPEND, while tBTA_AV_START has them the
// other way round. Reading a stop through the start member would swap the two.
typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint8_t initiator;
  tBTA_AV_STATUS status;
} tBTA_AV_STOP;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  // Points outside the record, so copying the structure does not copy these len bytes.
  uint8_t *p_data;
  uint16_t len;
} tBTA_AV_PROTECT_REQ;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint8_t *p_data;
  uint16_t len;
  uint8_t err_code;
} tBTA_AV_PROTECT_RSP;

// The remote-control records open with peer_addr and rc_handle. An rc_handle is not a stream
// handle, and the channel masks do not apply to it.
typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  uint16_t peer_features;
  tBTA_AV_STATUS status;
} tBTA_AV_RC_OPEN;

typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  uint8_t disc_rsn;
} tBTA_AV_RC_CLOSE;

typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  tBTA_AV_STATUS status;
} tBTA_AV_RC_BROWSE_OPEN;

typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
} tBTA_AV_RC_BROWSE_CLOSE;

typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  uint8_t rc_id;
  uint8_t key_state;
  // Eight bits wide, so at most 255 bytes, unlike the 16-bit len of the vendor and metadata
  // records.
  uint8_t len;
  uint8_t *p_data;
  uint8_t hdr[4];  // ctype, subunit type, subunit id, opcode
  uint8_t label;
} tBTA_AV_REMOTE_CMD;

typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  uint8_t rc_id;
  uint8_t key_state;
  uint8_t len;
  uint8_t *p_data;
  uint8_t rsp_code;
  uint8_t label;
} tBTA_AV_REMOTE_RSP;

// Serves both vendor events. Only the event number, 14 or 15, tells whether code is a command type
// or a response code.
typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  uint16_t len;
  // The AVCTP transaction label. A reply through BTA_AvVendorRsp has to repeat it, or the peer
  // cannot match the reply to its command.
  uint8_t label;
  uint8_t code;  // ctype or response code
  uint32_t company_id;
  uint8_t *p_data;
} tBTA_AV_VENDOR;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  tBTA_AV_STATUS status;
} tBTA_AV_RECONFIG;

typedef struct {
  BD_ADDR bd_addr;
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  bool initiator;
  tBTA_AV_STATUS status;
} tBTA_AV_SUSPEND;

typedef struct {
  BD_ADDR bd_addr;
} tBTA_AV_PEND;

// Declared without its contents, so code that looks inside p_msg must also include the header that
// defines the structure.
struct tAVRC_MSG;
typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  uint16_t len;
  uint8_t label;
  uint8_t code;
  uint32_t company_id;
  uint8_t *p_data;
  struct tAVRC_MSG *p_msg;
} tBTA_AV_META_MSG;

typedef struct {
  BD_ADDR bd_addr;
  // Follows the address directly, where the other stream records hold chnl.
  tBTA_AV_HNDL hndl;
} tBTA_AV_REJECT;

typedef struct {
  BD_ADDR peer_addr;
  uint8_t rc_handle;
  uint16_t peer_features;
} tBTA_AV_RC_FEAT;

// Every member except chnl, enable and registr begins with the peer's address.
typedef union {
  tBTA_AV_CHNL chnl;
  tBTA_AV_ENABLE enable;
  tBTA_AV_REGISTER registr;
  tBTA_AV_OPEN open;
  tBTA_AV_CLOSE close;
  tBTA_AV_START start;
  tBTA_AV_STOP stop;
  tBTA_AV_PROTECT_REQ protect_req;
  tBTA_AV_PROTECT_RSP protect_rsp;
  tBTA_AV_RC_OPEN rc_open;
  tBTA_AV_RC_CLOSE rc_close;
  tBTA_AV_RC_BROWSE_OPEN rc_browse_open;
  tBTA_AV_RC_BROWSE_CLOSE rc_browse_close;
  tBTA_AV_REMOTE_CMD remote_cmd;
  tBTA_AV_REMOTE_RSP remote_rsp;
  tBTA_AV_VENDOR vendor_cmd;
  tBTA_AV_VENDOR vendor_rsp;
  tBTA_AV_RECONFIG reconfig;
  tBTA_AV_SUSPEND suspend;
  tBTA_AV_PEND pend;
  tBTA_AV_META_MSG meta_msg;
  tBTA_AV_REJECT reject;
  tBTA_AV_RC_FEAT rc_feat;
} tBTA_AV;

// The A/V callback; the record is valid only during the call.
typedef void(tBTA_AV_CBACK)(tBTA_AV_EVT event, tBTA_AV *p_data);
// A stream's media-data callback (events 22 and 23).
typedef void(tBTA_AV_DATA_CBACK)(tBTA_AV_EVT event, void *p_data, const uint8_t *p_addr);

// Requests; each posts one message to the stack task. Any thread.
void BTA_AvEnable(uint8_t sec_mask, tBTA_AV_FEAT features, tBTA_AV_CBACK *p_cback);
void BTA_AvDisable(void);
void BTA_AvRegister(tBTA_AV_CHNL chnl, const char *p_service_name, uint8_t app_id, tBTA_AV_DATA_CBACK *p_data_cback,
                    uint16_t service_uuid);
void BTA_AvDeregister(tBTA_AV_HNDL hndl);
// Gives no sign of a refused request; BTA_AvReqOpen takes the same arguments and returns a status.
void BTA_AvOpen(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, bool use_rc, uint8_t sec_mask, uint16_t uuid);
// 0 when posted; 4 when the handle names no stream block in INIT or no
// buffer is left.
tBTA_AV_STATUS BTA_AvReqOpen(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, bool use_rc, uint8_t sec_mask,
                             uint16_t uuid);
void BTA_AvClose(tBTA_AV_HNDL handle);
void BTA_AvDisconnect(const BD_ADDR bd_addr);
// Neither start nor stop takes a handle, so the caller cannot pick a single stream with them.
void BTA_AvStart(void);
void BTA_AvStop(bool suspend);
void BTA_AvFocus(const BD_ADDR bd_addr);
void BTA_AvEnable_Sink(int enable);
void BTA_AvReconfig(tBTA_AV_HNDL hndl, bool suspend, uint8_t sep_info_idx, const uint8_t *p_codec_info,
                    uint8_t num_protect, const uint8_t *p_protect_info);
void BTA_AvProtectReq(tBTA_AV_HNDL hndl, const uint8_t *p_data, uint16_t len);
void BTA_AvProtectRsp(tBTA_AV_HNDL hndl, uint8_t error_code, const uint8_t *p_data, uint16_t len);
// Takes a stream handle, whereas BTA_AvCloseRc takes the rc_handle reported in tBTA_AV_RC_OPEN.
void BTA_AvOpenRc(tBTA_AV_HNDL handle);
void BTA_AvCloseRc(uint8_t rc_handle);
// AVRCP sends press and release as separate commands, so a full key stroke takes two calls with
// different key_state values.
void BTA_AvRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t rc_id, uint8_t key_state, const BD_ADDR bd_addr);
void BTA_CT_AvVendorRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t vendor_op, uint8_t key_state);
void BTA_CT_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, const uint8_t *p_data, uint16_t len);
// Has no company ID parameter, unlike BTA_AvVendorRsp.
void BTA_AvVendorCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, const uint8_t *p_data, uint16_t len);
void BTA_AvVendorRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, const uint8_t *p_data, uint16_t len,
                     uint32_t company_id);
// The packet is the layer's from here on, posted or not.
void BTA_AvMetaRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, BT_HDR *p_pkt);
// Takes its payload as a BT_HDR packet, where BTA_CT_AvMetaCmd takes plain bytes and a length.
void BTA_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, BT_HDR *p_pkt);

#ifdef __cplusplus
}
#endif
