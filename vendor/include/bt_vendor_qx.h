// The controller vendor library's own modules: its table (bt_vendor_qx.cc),
// the configuration file (conf.cc), the chip bring-up (hw_config.cc), the
// audio, sleep-mode, epilog and RF test commands (hw_commands.cc). Every
// command goes out through the HCI library's internal-command path and is
// answered on its worker thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "bt_vendor_lib.h"
#include "qx_log.h"

#define HWCFG_LOG(priority, format, ...) QX_LOGF(priority, "bt_hwcfg", format, ##__VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

// The HCI library's callbacks, between init and cleanup (none otherwise).
extern const BtVendorCallbacks *bt_vendor_cbacks;
// The local device address given to init, most significant byte first.
extern uint8_t vnd_local_bd_addr[BD_ADDR_LEN];

// Reads the vendor configuration file at `path` and applies its keys.
void vnd_load_conf(const char *path);

/* ---- Bring-up ---- */

// Patch directory and file name back to their defaults (before the
// configuration file is read).
void hw_config_set_defaults(void);
// Configuration handlers of "FwPatchFilePath" and "FwPatchFileName". 0 when
// taken, -1 when the value does not fit its field (the old value stays).
int hw_set_patch_file_path(const char *name, const char *value);
int hw_set_patch_file_name(const char *name, const char *value);
// Starts the bring-up (vendor op 1); its end comes as firmware_config_cb.
void hw_config_start(void);
// The completion callback of every bring-up command.
void hw_config_cback(void *event_buffer);
// Sends Write BD_ADDR with the local address in `buffer` (a bring-up
// command buffer). True when queued.
bool hw_config_set_bdaddr(BT_HDR *buffer);
// The chip name learnt by the last bring-up ("" before the first one).
const char *hw_chip_name(void);
// Test seam: the bring-up's waits (the minidriver's 50 ms, the firmware
// settlement) go to `wait_ms` instead of sleeping; NULL sleeps again.
typedef void (*hw_config_wait_fn)(uint32_t ms);
void hw_config_set_wait_for_test(hw_config_wait_fn wait_ms);

/* ---- Audio, sleep mode, epilog, RF tests ---- */

void hw_sco_config(void);
// Switches the SCO codec path (1 CVSD, 2 mSBC). 0 queued, -1 otherwise.
int hw_set_audio_state(uint16_t codec);
// 1 when the sleep-mode command was queued, 0 otherwise (already reported
// as failed through low_power_mode_cb).
uint8_t hw_lpm_enable(uint8_t turn_on);
void hw_lpm_set_wake_state(uint8_t wake_assert);
uint32_t hw_lpm_get_idle_timeout(void);
void hw_epilog_process(void);
void hw_rf_test_mode(uint16_t frequency, uint8_t mode, uint8_t power, uint8_t data_type, uint8_t modulation);

#ifdef __cplusplus
}

/* ---- Command buffers, shared by the bring-up and the other commands ---- */

// opcode(2) len(1) in front of a command's parameters.
constexpr uint8_t HCI_CMD_PREAMBLE_SIZE = 3;

// Size of a command buffer: BT_HDR, the transport's room, the preamble, the
// parameters.
constexpr int hw_cmd_size(int param_len) {
  return static_cast<int>(sizeof(BT_HDR)) + BT_HDR_TX_HEADROOM + HCI_CMD_PREAMBLE_SIZE + param_len;
}

// Makes `p_buf` the command opcode(2) len(1) at data + BT_HDR_TX_HEADROOM
// (BT_HDR event 0x2000, offset BT_HDR_TX_HEADROOM), its `param_len`
// parameter bytes to follow at hw_cmd_params.
void hw_cmd_prepare(BT_HDR *p_buf, uint16_t opcode, uint8_t param_len);
// Where a prepared command's parameters go.
inline uint8_t *hw_cmd_params(BT_HDR *p_buf) { return p_buf->data + p_buf->offset + HCI_CMD_PREAMBLE_SIZE; }
// A buffer of `size` bytes prepared as above, or none (no buffer, no
// callbacks, or `size` too small for the parameters).
BT_HDR *hw_cmd_new(int size, uint16_t opcode, uint8_t param_len);
// Queues the command with `cback` for its answer. True when queued; a
// refused buffer stays the caller's.
bool hw_cmd_send(BT_HDR *p_buf, tINT_CMD_CBACK cback);
// hw_cmd_send, freeing a refused buffer.
bool hw_cmd_send_or_free(BT_HDR *p_buf, tINT_CMD_CBACK cback);
void hw_buffer_free(void *buffer);

// The head of a Command Complete event buffer.
// event(1) len(1) num_cmd(1) opcode(2) status(1) return parameters
struct hw_cmd_complete_t {
  uint16_t opcode;
  uint8_t status;
  const uint8_t *params;  // the return parameters after the status
  uint16_t params_len;
};
// False when the event is too short to hold a status (logged).
bool hw_read_cmd_complete(const BT_HDR *p_evt, hw_cmd_complete_t *out);
#endif
