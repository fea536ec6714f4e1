// The link manager's inquiry area: inquiry control, the scan settings, the
// remote-name request and the inquiry database.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "btm_acl_int.h"  // the busy-level events an inquiry reports
#include "btm_api.h"
#include "btm_inq_api.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif


// Inquiry states.
#define BTM_INQ_INACTIVE_STATE 0
#define BTM_INQ_CLR_FILT_STATE 1  // clearing the old filter
#define BTM_INQ_SET_FILT_STATE 2  // setting the new filter
#define BTM_INQ_ACTIVE_STATE 3

#define BTM_SCAN_TYPE_NONE 0
#define BTM_SCAN_TYPE_BR_INQ 2  // a BR/EDR inquiry runs

// The seen-address list: one GKI buffer of 4160 bytes.
#define BTM_INQ_SEEN_BUF_SIZE 4160
typedef struct {
  uint32_t inq_count;
  BD_ADDR bd_addr;
  uint8_t pad[2];
} tINQ_BDADDR;

typedef struct {
  uint32_t time_of_resp;  // GKI ticks
  uint32_t inq_count;     // the inquiry it last answered
  tBTM_INQ_RESULTS inq_info;
  uint8_t in_use;
} tINQ_DB_ENT;

typedef struct {
  // Remote names.
  tBTM_REPLY_CB *p_remname_cmpl_cb;
  GKI_TIMER_ENTRY rmt_name_timer_ent;  // type 10
  // Scan modes.
  uint16_t discoverable_mode;
  uint16_t connectable_mode;
  uint16_t page_scan_window;  // slots of 0.625 ms
  uint16_t page_scan_period;  // page-scan interval
  uint16_t inq_scan_window;
  uint16_t inq_scan_period;   // inquiry-scan interval
  uint16_t inq_scan_type;     // 0 standard, 1 interlaced
  uint16_t page_scan_type;
  uint8_t scan_type;          // 2 while a BR/EDR inquiry runs
  BD_ADDR remname_bda;
  uint8_t remname_active;     // an API name request is outstanding

  // Inquiry.
  tBTM_REPLY_CB *p_inq_cmpl_cb;
  tBTM_INQ_RESULTS_CB *p_inq_results_cb;
  tBTM_REPLY_CB *p_inq_ble_cmpl_cb;  // unused
  tBTM_REPLY_CB *p_inqfilter_cmpl_cb;  // nothing sets it
  tBTM_INQ_DB_CHANGE_CB *p_inq_change_cb;
  uint32_t inq_counter;       // 1 after each controller reset
  GKI_TIMER_ENTRY inq_timer_ent;  // only stopped
  tINQ_BDADDR *p_bd_db;       // seen-address list or null
  uint16_t num_bd_entries;
  uint16_t max_bd_entries;
  tINQ_DB_ENT inq_db[BTM_INQ_DB_SIZE];
  tBTM_INQ_PARMS inqparms;
  tBTM_INQUIRY_CMPL inq_cmpl_info;
  uint16_t per_min_delay;
  uint16_t per_max_delay;
  uint8_t inqfilt_active;
  uint8_t pending_filt_complete_event;  // filter completions to ignore
  uint8_t pending_cancel_complete;      // completions of BTM_CancelInquiry's Inquiry Cancel to ignore
  uint8_t state;
  uint8_t inq_active;
  uint8_t no_inc_ssp;         // stop on Simple Pairing; nothing sets it
  tBTM_INQ_FILTER_CB *p_inq_filter_cb;

  // The inquiry-power read.
  tBTM_REPLY_CB *p_inq_tx_power_cb;
  GKI_TIMER_ENTRY inq_tx_power_timer;  // type 9, 3 s; its expiry does nothing
} tBTM_INQUIRY_VAR_ST;

// Stop-on-Simple-Pairing flag (from btm_init).
void btm_inq_db_init(void);
// Ends an active inquiry and name request and clears the database (from a
// device reset).
void btm_inq_db_reset(void);
void btm_inq_stop_on_ssp(void);
void btm_inq_clear_ssp(void);
// Ends an outstanding API name request with status 12 (device reset).
void btm_inq_rmt_name_reset(void);
// The database entry of an address, or null.
tINQ_DB_ENT *btm_inq_db_find(const uint8_t *p_bda);
tBTM_RESULT btm_initiate_rem_name(const uint8_t *remote_bda, const tBTM_INQ_RESULTS *p_cur, uint8_t origin,
                                  uint32_t timeout, tBTM_REPLY_CB *p_cb);
// The service mask of received EIR data (the 240 bytes at p_eir).
void btm_set_eir_uuid(const uint8_t *p_eir, tBTM_INQ_RESULTS *p_results);
uint8_t *btm_eir_get_uuid_list(uint8_t *p_eir, uint8_t uuid_size, uint8_t *p_num_uuid, uint8_t *p_uuid_list_type);

#ifdef __cplusplus
}
#endif
