// The stack task's HCI command flow control: one queue per controller (only
// controller 0 exists). A command leaves only while the command window is
// open; a copy of it stays pending until its Command Complete or Command
// Status arrives, so that the answer is matched to it and a silent
// controller is noticed (8 s per command, a restart after three timeouts in
// a row, a probe after 12 s of quiet).
#include <string.h>

#include "bte_main.h"
#include "btm_int.h"
#include "btu.h"
#include "btu_hcif.h"
#include "btu_hcif_int.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "qx_log.h"

namespace {

// The link manager's device state while it waits for the bring-up's Reset.
constexpr uint8_t kDevStateWaitReset = 0;

tHCI_CMD_CB &cmd_cb() { return btu_cb.hci_cmd_cb; }

// Reset and Host Number Of Completed Packets get no answer to match.
bool cmd_is_tracked(uint16_t opcode) { return opcode != HCI_RESET && opcode != HCI_HOST_NUM_PACKETS_DONE; }

// Commands whose completion begins with a Command Status.
bool cmd_completes_with_status(uint16_t opcode) {
  switch (opcode) {
    case HCI_INQUIRY:
    case HCI_CREATE_CONNECTION:
    case HCI_AUTHENTICATION_REQUESTED:
    case HCI_SET_CONN_ENCRYPTION:
    case HCI_CHANGE_CONN_LINK_KEY:
    case HCI_RMT_NAME_REQUEST:
    case HCI_READ_RMT_EXT_FEATURES:
    case HCI_SETUP_ESCO_CONNECTION:
    case HCI_HOLD_MODE:
    case HCI_SNIFF_MODE:
    case HCI_EXIT_SNIFF_MODE:
    case HCI_PARK_MODE:
    case HCI_EXIT_PARK_MODE:
    case HCI_QOS_SETUP:
    case HCI_SWITCH_ROLE:
    case HCI_DISCONNECT:
    case HCI_ADD_SCO_CONNECTION:
    case HCI_ACCEPT_CONNECTION_REQUEST:
    case HCI_REJECT_CONNECTION_REQUEST:
    case HCI_CHANGE_CONN_PACKET_TYPE:
    case HCI_MASTER_LINK_KEY:
    case HCI_READ_RMT_FEATURES:
    case HCI_READ_RMT_VERSION_INFO:
    case HCI_READ_RMT_CLOCK_OFFSET:
    case HCI_ACCEPT_ESCO_CONNECTION:
    case HCI_REJECT_ESCO_CONNECTION:
    case HCI_FLOW_SPECIFICATION:
      return true;
    default:
      return false;
  }
}

// The command of a queued buffer: opcode(2) param_len(1) params.
uint16_t cmd_opcode(const BT_HDR *p_buf) {
  qx::ByteReader r(p_buf->data + p_buf->offset, p_buf->len);
  uint16_t opcode = HCI_COMMAND_NONE;
  r.read_le16(&opcode);
  return opcode;
}

// Keeps a copy of a command about to be sent; false when no buffer.
bool cmd_store_copy(const BT_HDR *p_buf) {
  const uint16_t size = static_cast<uint16_t>(sizeof(BT_HDR) + p_buf->offset + p_buf->len);
  auto *copy = static_cast<BT_HDR *>(GKI_getbuf_debug(size, __func__, __LINE__));
  if (copy == nullptr) return false;
  // Header, the vendor callback slot in front of the offset, and the command.
  memcpy(copy, p_buf, size);
  GKI_enqueue(&cmd_cb().cmd_cmpl_q, copy);
  btu_start_timer(&cmd_cb().cmd_cmpl_timer, BTU_TTYPE_BTU_CMD_CMPL, BTU_CMD_CMPL_TIMEOUT);
  return true;
}

// Removes the oldest pending copy of `opcode`; NULL when none.
BT_HDR *cmd_take_copy(uint16_t opcode) {
  BUFFER_Q &q = cmd_cb().cmd_cmpl_q;
  for (void *p = GKI_getfirst(&q); p != nullptr; p = GKI_getnext(p)) {
    if (cmd_opcode(static_cast<BT_HDR *>(p)) == opcode) return static_cast<BT_HDR *>(GKI_remove_from_queue(&q, p));
  }
  return nullptr;
}

// The timeout runs while copies are pending.
void cmd_rearm_timeout() {
  if (!GKI_queue_is_empty(&cmd_cb().cmd_cmpl_q))
    btu_start_timer(&cmd_cb().cmd_cmpl_timer, BTU_TTYPE_BTU_CMD_CMPL, BTU_CMD_CMPL_TIMEOUT);
  else
    btu_stop_timer(&cmd_cb().cmd_cmpl_timer);
}

void cmd_restart_probe() {
  btu_start_timer_oneshot(&cmd_cb().cmd_probe_timer, BTU_TTYPE_BTU_LIVENESS_PROBE, BTU_CMD_PROBE_TIMEOUT);
}

// Num_HCI_Command_Packets opens the window to one command at most.
void cmd_set_window(uint8_t num_cmd_pkts) { cmd_cb().cmd_window = num_cmd_pkts != 0 ? 1 : 0; }

}  // namespace

BT_HDR *btu_hcif_cmd_answered(uint16_t opcode, uint8_t num_cmd_pkts) {
  cmd_set_window(num_cmd_pkts);
  BT_HDR *copy = nullptr;
  if (cmd_is_tracked(opcode)) {
    copy = cmd_take_copy(opcode);
    cmd_rearm_timeout();
  }
  cmd_restart_probe();
  return copy;
}

// opcode(2) param_len(1) params
uint8_t *btu_hcif_cmd_params(BT_HDR *p_copy) {
  return p_copy->len >= HCI_CMD_PREAMBLE_SIZE ? p_copy->data + p_copy->offset + 2 : nullptr;
}

tBTM_VSC_CMPL_CB btu_hcif_cmd_vsc_cback(const BT_HDR *p_copy) {
  tBTM_VSC_CMPL_CB cback = nullptr;
  if (HCI_IS_VENDOR_OPCODE(cmd_opcode(p_copy)) && p_copy->offset >= HCIC_VSC_CB_SLOT_SIZE)
    memcpy(&cback, p_copy->data, HCIC_VSC_CB_SLOT_SIZE);
  return cback;
}

void btu_hcif_cmd_controller_alive(void) { cmd_cb().consecutive_timeouts = 0; }

extern "C" void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR *p_buf) {
  if (controller_id != LOCAL_BR_EDR_CONTROLLER_ID) {
    HCI_TRACE_WARNING("BTU HCI(ctrl id=%d) controller ID not recognized", controller_id);
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  // The queue, the window and the copies belong to the stack task; a command
  // built on another thread is handed to it.
  if (GKI_get_taskid() != BTU_TASK) {
    if (p_buf != nullptr) {
      p_buf->event = static_cast<uint16_t>(BT_EVT_TO_BTU_HCI_CMD | controller_id);
      GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_buf);
    }
    return;
  }
  tHCI_CMD_CB &cb = cmd_cb();
  // Commands leave in order.
  if (p_buf != nullptr && !GKI_queue_is_empty(&cb.cmd_xmit_q)) {
    GKI_enqueue(&cb.cmd_xmit_q, p_buf);
    p_buf = nullptr;
  }
  if (cb.cmd_window == 0) {
    // While the bring-up waits for its Reset, nothing answers to reopen it.
    if (btm_get_device_state() == kDevStateWaitReset) {
      cb.cmd_window = static_cast<uint16_t>(cb.cmd_xmit_q.count + 1);
    } else {
      if (p_buf != nullptr) GKI_enqueue(&cb.cmd_xmit_q, p_buf);
      return;
    }
  }
  while (cb.cmd_window > 0) {
    if (p_buf == nullptr) p_buf = static_cast<BT_HDR *>(GKI_dequeue(&cb.cmd_xmit_q));
    if (p_buf == nullptr) break;
    // Without a buffer for its copy the command still goes, untracked.
    if (cmd_is_tracked(cmd_opcode(p_buf))) cmd_store_copy(p_buf);
    --cb.cmd_window;
    bte_main_hci_send(p_buf, static_cast<uint16_t>(BT_EVT_TO_LM_HCI_CMD | controller_id));
    p_buf = nullptr;
  }
  // A buffer still in hand here was queued above.
  if (p_buf != nullptr) GKI_enqueue(&cb.cmd_xmit_q, p_buf);
}

extern "C" void btu_hcif_cmd_timeout(uint8_t controller_id) {
  tHCI_CMD_CB &cb = cmd_cb();
  cb.cmd_window = 1;
  auto *copy = static_cast<BT_HDR *>(GKI_dequeue(&cb.cmd_cmpl_q));
  if (copy == nullptr) {
    HCI_TRACE_WARNING("Cmd timeout; no cmd in queue");
    return;
  }
  if (!GKI_queue_is_empty(&cb.cmd_cmpl_q))
    btu_start_timer(&cb.cmd_cmpl_timer, BTU_TTYPE_BTU_CMD_CMPL, BTU_CMD_CMPL_TIMEOUT);

  const uint16_t opcode = cmd_opcode(copy);
  QX_LOGF(LOG_ERR, "DAVU", "######################################################################\n");
  QX_LOGF(LOG_ERR, "DAVU", "#\n");
  QX_LOGF(LOG_ERR, "DAVU", "# WARNING : BTU HCI(id=%d) command timeout. opcode=0x%x\n", controller_id, opcode);
  QX_LOGF(LOG_ERR, "DAVU", "#\n");
  QX_LOGF(LOG_ERR, "DAVU", "######################################################################\n");

  // The owner gets the answer the controller never sent.
  if (cmd_completes_with_status(opcode)) {
    btu_hcif_hdl_command_status(opcode, HCI_ERR_UNSPECIFIED, btu_hcif_cmd_params(copy), nullptr);
  } else {
    uint8_t status = HCI_ERR_UNSPECIFIED;
    btu_hcif_hdl_command_complete(opcode, &status, 1, btu_hcif_cmd_vsc_cback(copy));
  }
  GKI_freebuf(copy);

  if (++cb.consecutive_timeouts >= BTU_MAX_CONSECUTIVE_CMD_TIMEOUTS) {
    HCI_TRACE_ERROR("Num consecutive HCI Cmd tout =%u Restarting BT process", cb.consecutive_timeouts);
    GKI_delay(10);
    btm_report_device_status(1);
    GKI_send_event(BTIF_TASK, BT_EVT_CMD_TIMEOUT);
    cb.consecutive_timeouts = 0;
    return;
  }
  HCI_TRACE_WARNING("HCI Cmd timeout counter %u", cb.consecutive_timeouts);
  btm_report_device_status(2);
  // Ask the controller at once whether it is still there.
  btu_stop_timer_oneshot(&cb.cmd_probe_timer);
  btsnd_hcic_nop();
  btu_hcif_send_cmd(controller_id, nullptr);
}

extern "C" void btu_hcif_flush_cmd_queue(void) {
  tHCI_CMD_CB &cb = cmd_cb();
  cb.cmd_window = 0;
  // Taken aside first: a caller told below may send a new command.
  BUFFER_Q dropped[] = {cb.cmd_cmpl_q, cb.cmd_xmit_q};
  GKI_init_q(&cb.cmd_cmpl_q);
  GKI_init_q(&cb.cmd_xmit_q);
  for (BUFFER_Q &q : dropped) {
    while (auto *p = static_cast<BT_HDR *>(GKI_dequeue(&q))) {
      // A vendor command's caller waits for an answer that no controller
      // will send now: it hears of the failure as after a timeout.
      if (tBTM_VSC_CMPL_CB cback = btu_hcif_cmd_vsc_cback(p)) {
        uint8_t status = HCI_ERR_UNSPECIFIED;
        btm_vsc_complete(&status, cmd_opcode(p), 1, cback);
      }
      GKI_freebuf(p);
    }
  }
}
