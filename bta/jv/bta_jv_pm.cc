// The socket service layer's power-mode profiles: five blocks, each linked
// to one RFCOMM or L2CAP connection, whose open, close, idle and busy
// reports reach the system manager's notification with module 26. Stack
// task.
#include <string.h>

#include "bta_jv_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gap_api.h"
#include "port_api.h"

namespace {

// Resetting the address and app_id matters as much as the state. bta_jv_free_set_pm_profile_cb
// compares both fields over all blocks without looking at the state, so leftovers in a free block
// would count as another connection.
void clear_pm_cb(tBTA_JV_PM_CB *p_cb) {
  p_cb->state = BTA_JV_PM_FREE_ST;
  p_cb->app_id = BTA_JV_PM_ALL;
  p_cb->handle = BTA_JV_PM_HANDLE_CLEAR;
  memset(p_cb->peer_bd_addr, 0, BD_ADDR_LEN);
}

// The port block of an RFCOMM connection by its handle's block and
// connection index; NULL when that connection has no port.
tBTA_JV_PCB *pcb_of_handle(uint32_t jv_handle) {
  // The low seven bits count blocks from one and the next byte is the session index: low bits
  // 0x0203 give hi 2 and si 2. Low bits of zero wrap to a huge unsigned value, which the bound
  // below rejects.
  const uint32_t hi = (jv_handle & 0x7F) - 1;
  const uint32_t si = (jv_handle >> 8) & 0xFF;
  if (hi >= BTA_JV_MAX_RFC_CONN || si >= BTA_JV_MAX_RFC_SR_SESSION) return nullptr;
  const uint16_t port_handle = bta_jv_cb.rfc_cb[hi].rfc_hdl[si];
  // Port handles count from one as well, so zero means no port and handle 1 is port_cb[0].
  if (port_handle == 0 || port_handle > BTA_JV_MAX_RFC_CONN) return nullptr;
  return &bta_jv_cb.port_cb[port_handle - 1];
}

// The connection's link is cleared; a connection without one is logged.
void unlink_connection(uint32_t jv_handle) {
  // Pointing at the link field itself lets both kinds of connection share one check and one
  // clearing assignment.
  tBTA_JV_PM_CB **pp_link = nullptr;
  if (jv_handle & BTA_JV_RFCOMM_MASK) {
    tBTA_JV_PCB *p_pcb = pcb_of_handle(jv_handle);
    if (p_pcb != nullptr) pp_link = &p_pcb->p_pm_cb;
  } else if (jv_handle < BTA_JV_MAX_L2C_CONN) {
    // An L2CAP handle is used directly as the index into l2c_cb, hence the bound just before.
    pp_link = &bta_jv_cb.l2c_cb[jv_handle].p_pm_cb;
  }
  if (pp_link == nullptr || *pp_link == nullptr) {
    APPL_TRACE_WARNING("bta_jv_free_set_pm_profile_cb(jv_handle: 0x%x): no link to clear",
                       static_cast<unsigned>(jv_handle));
    return;
  }
  *pp_link = nullptr;
}

// The first free block linked to the connection with `jv_handle`; NULL
// when that block is taken or the connection or its peer is not found.
tBTA_JV_PM_CB *bta_jv_alloc_set_pm_profile_cb(uint32_t jv_handle, tBTA_JV_PM_ID app_id) {
  tBTA_JV_PM_CB *p_cb = nullptr;
  // The search stops at the first free block; with none free, p_cb stays NULL and the code falls
  // through to the error trace.
  for (tBTA_JV_PM_CB &pm : bta_jv_cb.pm_cb) {
    if (pm.state == BTA_JV_PM_FREE_ST) {
      p_cb = &pm;
      break;
    }
  }
  if (p_cb != nullptr) {
    BD_ADDR peer = {};
    tBTA_JV_PM_CB **pp_link = nullptr;
    if (jv_handle & BTA_JV_RFCOMM_MASK) {
      for (tBTA_JV_PCB &pcb : bta_jv_cb.port_cb) {
        if (pcb.handle != jv_handle) continue;
        // PORT_CheckConnection also fills in the peer address. The link is taken on success alone,
        // because a block without a peer could not be reported to the system manager.
        if (PORT_CheckConnection(pcb.port_handle, peer, nullptr) == PORT_SUCCESS) pp_link = &pcb.p_pm_cb;
        break;
      }
    } else {
      for (tBTA_JV_L2C_CB &l2c : bta_jv_cb.l2c_cb) {
        if (l2c.handle != jv_handle) continue;
        const uint8_t *p_addr = GAP_ConnGetRemoteAddr(static_cast<uint16_t>(jv_handle));
        if (p_addr != nullptr) {
          memcpy(peer, p_addr, BD_ADDR_LEN);
          pp_link = &l2c.p_pm_cb;
        }
        // The first entry with this handle settles the matter, even if its peer address could not
        // be had.
        break;
      }
    }
    // Nothing is written to the block or the connection until both the link and the peer are
    // known, so a failed attempt leaves the block free for the next request.
    if (pp_link != nullptr) {
      *pp_link = p_cb;
      p_cb->handle = jv_handle;
      p_cb->app_id = app_id;
      memcpy(p_cb->peer_bd_addr, peer, BD_ADDR_LEN);
      p_cb->state = BTA_JV_PM_IDLE_ST;
      return p_cb;
    }
  }
  APPL_TRACE_ERROR("bta_jv_alloc_set_pm_profile_cb(jv_handle: 0x%x, app_id: %d) return NULL",
                   static_cast<unsigned>(jv_handle), app_id);
  return nullptr;
}

}  // namespace

extern "C" {

// Success means at least one block was linked to the handle. The reports go out first, then the
// block is cleared, then the connection's link, because the reports still read the block's app_id
// and address.
tBTA_JV_STATUS bta_jv_free_set_pm_profile_cb(uint32_t jv_handle) {
  tBTA_JV_STATUS status = BTA_JV_FAILURE;
  for (tBTA_JV_PM_CB &pm : bta_jv_cb.pm_cb) {
    if (pm.state == BTA_JV_PM_FREE_ST || pm.handle != jv_handle) continue;
    // Both counts include the block being freed, so 1 means that no other block shares the peer or
    // the app_id.
    int bd_counter = 0, appid_counter = 0;
    for (const tBTA_JV_PM_CB &other : bta_jv_cb.pm_cb) {
      if (memcmp(other.peer_bd_addr, pm.peer_bd_addr, BD_ADDR_LEN) == 0) ++bd_counter;
      if (other.app_id == pm.app_id) ++appid_counter;
    }
    APPL_TRACE_API("bta_jv_free_set_pm_profile_cb(jv_handle: 0x%x), idx: %d, app_id: 0x%x, bd_counter = %d, "
                   "appid_counter = %d",
                   static_cast<unsigned>(jv_handle), static_cast<int>(&pm - bta_jv_cb.pm_cb), pm.app_id, bd_counter,
                   appid_counter);
    // Another connection to the peer keeps the link: only idle is told.
    if (bd_counter > 1) bta_jv_pm_conn_idle(&pm);
    // Close is told for the last block of a peer or the last of an app_id. Two blocks to one peer
    // with app_ids 1 and 2 give counts 2 and 1: idle, then close. With the same app_id both counts
    // are 2 and idle alone goes out.
    if (bd_counter <= 1 || appid_counter <= 1) bta_jv_pm_state_change(&pm, BTA_JV_CONN_CLOSE);
    clear_pm_cb(&pm);
    unlink_connection(jv_handle);
    status = BTA_JV_SUCCESS;
  }
  return status;
}

// Idle and busy alone change the block's state; the other reports are passed on with the block's
// app_id and peer. The block must not be NULL, since the trace already reads it.
void bta_jv_pm_state_change(tBTA_JV_PM_CB *p_cb, tBTA_JV_CONN_STATE state) {
  APPL_TRACE_API("bta_jv_pm_state_change(p_cb: %p, handle: 0x%x, busy/idle_state: %d, app_id: %d, conn_state: %d)",
                 static_cast<void *>(p_cb), static_cast<unsigned>(p_cb->handle), p_cb->state, p_cb->app_id, state);
  switch (state) {
    case BTA_JV_CONN_OPEN:
      bta_sys_conn_open(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    case BTA_JV_CONN_CLOSE:
      bta_sys_conn_close(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    case BTA_JV_APP_OPEN:
      bta_sys_app_open(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    case BTA_JV_APP_CLOSE:
      bta_sys_app_close(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    case BTA_JV_SCO_OPEN:
      bta_sys_sco_open(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    case BTA_JV_SCO_CLOSE:
      bta_sys_sco_close(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    case BTA_JV_CONN_IDLE:
      p_cb->state = BTA_JV_PM_IDLE_ST;
      bta_sys_idle(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    case BTA_JV_CONN_BUSY:
      p_cb->state = BTA_JV_PM_BUSY_ST;
      bta_sys_busy(BTA_ID_JV, p_cb->app_id, p_cb->peer_bd_addr);
      break;
    default:
      APPL_TRACE_WARNING("bta_jv_pm_state_change(state: %d): Invalid state", state);
      break;
  }
}

// A block that is already idle is left alone, so repeated calls give one report. NULL is accepted,
// which lets a connection without a profile pass its link as it is.
void bta_jv_pm_conn_idle(tBTA_JV_PM_CB *p_cb) {
  if (p_cb != nullptr && p_cb->state != BTA_JV_PM_IDLE_ST) bta_jv_pm_state_change(p_cb, BTA_JV_CONN_IDLE);
}

// Only the step from idle to busy is reported; a busy or free block is left untouched.
void bta_jv_pm_conn_busy(tBTA_JV_PM_CB *p_cb) {
  if (p_cb != nullptr && p_cb->state == BTA_JV_PM_IDLE_ST) bta_jv_pm_state_change(p_cb, BTA_JV_CONN_BUSY);
}

// One request serves both ways: the app_id BTA_JV_PM_ID_CLEAR frees the connection's block, any
// other value links a new block.
void bta_jv_set_pm_profile(tBTA_JV_MSG *p_data) {
  const tBTA_JV_API_SET_PM_PROFILE &pm = p_data->set_pm;
  APPL_TRACE_API("bta_jv_set_pm_profile(handle: 0x%x, app_id: %d, init_st: %d)", static_cast<unsigned>(pm.handle),
                 pm.app_id, pm.init_st);
  if (pm.app_id == BTA_JV_PM_ID_CLEAR) {
    const tBTA_JV_STATUS status = bta_jv_free_set_pm_profile_cb(pm.handle);
    if (status != BTA_JV_SUCCESS) APPL_TRACE_WARNING("bta_jv_set_pm_profile() free pm cb failed: reason %d", status);
    return;
  }
  tBTA_JV_PM_CB *p_cb = bta_jv_alloc_set_pm_profile_cb(pm.handle, pm.app_id);
  if (p_cb != nullptr) {
    // The new block starts out idle, and the request's init_st is its first report.
    // BTA_JV_CONN_OPEN leaves it idle, BTA_JV_CONN_BUSY turns it busy at once.
    bta_jv_pm_state_change(p_cb, pm.init_st);
  } else {
    APPL_TRACE_WARNING("bta_jv_alloc_set_pm_profile_cb() failed");
  }
}

void bta_jv_change_pm_state(tBTA_JV_MSG *p_data) {
  if (p_data->change_pm_state.p_cb != nullptr)
    bta_jv_pm_state_change(p_data->change_pm_state.p_cb, p_data->change_pm_state.state);
}

}  // extern "C"
