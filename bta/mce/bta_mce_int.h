// The message access client module's control block, its messages and the
// content handlers it calls (listings, bMessages, event reports).
#pragma once

#include <stdint.h>

#include "bta_mce_api.h"
#include "bta_sys.h"
#include "obx_api.h"
#include "sdp_api.h"

// Message events: the module's id in the high byte, the action in the low.
#define BTA_MCE_MSG_EVT(action) ((uint16_t)(BTA_SYS_EVT_START(BTA_ID_MCE) | (action)))
enum {
  BTA_MCE_ACT_ENABLE,
  BTA_MCE_ACT_REGISTER,
  BTA_MCE_ACT_DISCOVER,
  BTA_MCE_ACT_SDP_OK,
  BTA_MCE_ACT_SDP_FAIL,
  BTA_MCE_ACT_OPEN,
  BTA_MCE_ACT_MAS_INFO,
  BTA_MCE_ACT_CHG_DIR,
  BTA_MCE_ACT_FOLDER_LISTING,
  BTA_MCE_ACT_MSG_LISTING,
  BTA_MCE_ACT_GET_MSG,
  BTA_MCE_ACT_NOTIFICATION,
  BTA_MCE_ACT_DISCONNECT,
  BTA_MCE_ACT_INTERRUPT,
  BTA_MCE_ACT_DOWNLOAD_ONE,
  BTA_MCE_ACT_UPDATE_PARAM,
  BTA_MCE_ACT_PACK_MSG,
  BTA_MCE_ACT_DELETE,
  BTA_MCE_ACT_CHG_READ,
  BTA_MCE_ACT_CLEANUP,
  BTA_MCE_NUM_ACTIONS  // 20
};

// Operation states of the connection record.
#define BTA_MCE_ST_CONNECTING 1
#define BTA_MCE_ST_MAS_INFO 2
#define BTA_MCE_ST_CHG_FOLDER 4
#define BTA_MCE_ST_FOLDER_LISTING 5
#define BTA_MCE_ST_MSG_LISTING 6
#define BTA_MCE_ST_GET_MSG 7
#define BTA_MCE_ST_NOTIFICATION 8
#define BTA_MCE_ST_DISCONNECTING 9
#define BTA_MCE_ST_PUSH 10
#define BTA_MCE_ST_DELETE 11
#define BTA_MCE_ST_CHG_READ 12

#define BTA_MCE_FOLDER_TEXT 16  // a folder name the module posts, with its NUL

// Every message of the module; only the fields of its action are used. A
// message to send carries its text and number behind this record.
// The message header: a BT_HDR without its data member.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_MCE_HDR;

typedef struct {
  tBTA_MCE_HDR hdr;
  tBTA_MCE_CBACK *p_cback;
  BD_ADDR bd_addr;
  uint16_t handle;
  uint8_t flag;  // first-packet flag, notification on
  char name[BTA_MCE_NAME_LEN + 1];
  char folder_text[BTA_MCE_FOLDER_TEXT];
  uint8_t has_folder_text;
  char msg_handle[BTA_MCE_HANDLE_LEN + 1];
  uint32_t msg_type;
  uint32_t folder;
  uint8_t detail, download_all, download_one, notification, del, chg_read, read_value;
  uint16_t max_list_count;
  int32_t num_mas;
  tBTA_MCE_MAS_INST mas[BTA_MCE_MAX_MAS_INST];
  uint16_t text_len;
  uint16_t number_len;
} tBTA_MCE_DATA;

typedef struct {
  const char *p;  // into the listing text
  uint8_t len;
} tBTA_MCE_TEXT;

typedef struct {
  tBTA_MCE_TEXT field[BTA_MCE_NUM_FIELDS];
  uint8_t type;
  uint8_t read;
} tBTA_MCE_ENTRY;

typedef struct {
  BD_ADDR peer_addr;
  uint16_t obx_handle;
  char msg_handle[BTA_MCE_HANDLE_LEN + 1];  // always terminated
  uint8_t in_use;
  uint8_t first_pkt;
  uint8_t state;
  uint8_t scn;
  uint16_t psm;
  uint8_t instance_id;
  uint8_t interrupt;
  uint32_t folder;
  uint32_t msg_type;
  uint8_t detail, download_all, download_one, notification, del, chg_read;
  uint8_t idle;
  uint8_t read_value;
  int32_t total;
  tBTA_MCE_ENTRY entry;
  const uint8_t *p_push;
  uint16_t push_len;
  char target_num[BTA_MCE_NUMBER_LEN + 1];  // always terminated
  uint16_t max_list_count;
} tBTA_MCE_SCB;

typedef struct {
  tBTA_MCE_SCB scb;
  uint8_t disc_active;
  BD_ADDR disc_addr;
  tBTA_MCE_CBACK *p_cback;
} tBTA_MCE_CB;

typedef struct {
  uint32_t sdp_db_size;
  tSDP_DISC_DB *p_sdp_db;
} tBTA_MCE_CFG;

extern tBTA_MCE_CB bta_mce_cb;
extern const tBTA_MCE_CFG *p_bta_mce_cfg;
extern const tBTA_SYS_MODULE_REC bta_mce_reg;

// The kept instances and the handle of the last opened connection.
extern uint8_t peer_num_mas;
extern uint8_t peer_scn[BTA_MCE_MAX_KEPT_INST];
extern uint16_t peer_psm[BTA_MCE_MAX_KEPT_INST];
extern uint8_t peer_folder_type[BTA_MCE_MAX_KEPT_INST];
extern uint8_t peer_instance_id[BTA_MCE_MAX_KEPT_INST];
extern uint16_t obx_handle;

// Content state.
#define BTA_MCE_WORK_BUF_SIZE 9216
#define BTA_MCE_SEND_BUF_SIZE 2048
extern char *msg_list;
extern const char *g_list_search_curr;
extern int32_t msg_count;
extern BD_ADDR mns_addr;
extern uint8_t sending_msg[BTA_MCE_SEND_BUF_SIZE];
extern uint16_t sending_msg_len;
extern char target_phone_num[BTA_MCE_NUMBER_LEN + 1];

bool bta_mce_sm_execute(BT_HDR *p_msg);
tBTA_MCE_SCB *bta_mce_scb_by_handle(uint16_t handle);
void bta_mce_report(uint8_t event, tBTA_MCE *p_data);

// Internal posters.
void bta_mce_get_mas_info(uint16_t handle);
void bta_mce_chg_dir(uint16_t handle, const char *p_folder);
void bta_mce_get_folder_listing(uint16_t handle, uint8_t first);
void bta_mce_get_msg_listing(uint16_t handle, uint8_t first, const char *p_folder);
void bta_mce_post_get_msg(uint16_t handle, const char *p_msg_handle, uint8_t len);

// The folder walk's decision on a completed folder listing.
void bta_mce_folder_navigate(tBTA_MCE_SCB *p_scb, const char *p_listing);

// Content handlers.
const char *xml_parser(const char *p_text, uint16_t *p_len, const char *p_name);
const char *bmsg_parser(const char *p_text, uint16_t *p_len, const char *p_name);
void bta_mce_msg_listing_filter(tBTA_MCE_SCB *p_scb, const char *p_start, const char *p_end);
void bta_mce_get_msg(tBTA_MCE_SCB *p_scb, uint8_t resume, uint8_t restart);
void bta_mce_proc_list_data(tBTA_MCE_SCB *p_scb, uint8_t rsp_code, obx_packet_t *p_pkt);
void bta_mce_proc_get_rsp(tBTA_MCE_SCB *p_scb, uint8_t rsp_code, obx_packet_t *p_pkt);
void bta_mce_parse_msg_item(tBTA_MCE_SCB *p_scb, const uint8_t *p_body, uint16_t len);
void bta_mce_pack_msg_to_send(tBTA_MCE_DATA *p_data);
void bta_mce_proc_put_ind_data(const BD_ADDR sender, obx_packet_t *p_pkt, uint16_t server_handle);
bool bta_mce_alloc_msg_list(uint16_t len);
void bta_mce_cleanup_req(tBTA_MCE_DATA *p_data);
// Empties the outgoing bMessage and its number.
void bta_mce_drop_outgoing();
// The body of the last listing packet, NUL-terminated.
const char *bta_mce_work_buf(void);
