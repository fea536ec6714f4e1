// The stack task's routes: from a timer's type and the list it expires on,
// and from the kind of a mailbox-0 message, to the function that handles it.
// The task dispatches through these lookups; private to stack/btu.
#pragma once

#include <stdint.h>

#include <variant>

#include "bt_types.h"
#include "btu.h"
#include "gki.h"

/* ---- Timer lists ---- */

// The stack task's timer lists, as bits of a route's list set.
enum : uint8_t {
  kBtuMainList = 0x1,
  kBtuQuickList = 0x2,
  kBtuOneshotList = 0x4,
  kBtuAnyList = kBtuMainList | kBtuQuickList | kBtuOneshotList,
};

// The handler of an entry of `type` expiring on `list` (one list bit); NULL
// when the type has none there and the entry is only taken off the list.
tBTU_TIMER_FUNC btu_timer_handler(uint16_t type, uint8_t list);

// Handlers that adapt an expiry to a callee that takes no entry.
void btu_timeout_user_func(GKI_TIMER_ENTRY *p_tle);       // the tBTU_TIMER_FUNC in `param`
void btu_timeout_sdp(GKI_TIMER_ENTRY *p_tle);             // the SDP connection in `param`
void btu_timeout_rmt_name(GKI_TIMER_ENTRY *p_tle);        // the remote name request failed
void btu_timeout_cmd_cmpl(GKI_TIMER_ENTRY *p_tle);        // controller 0's command timed out
void btu_timeout_liveness_probe(GKI_TIMER_ENTRY *p_tle);  // sends the probe command

/* ---- Mailbox 0 ---- */

// A receiver of mailbox-0 messages, by what it is given: the controller id
// (the event's low byte) and the buffer, the buffer alone, or the record
// right after the BT_HDR.
using BtuMboxReceiver =
    std::variant<void (*)(uint8_t controller_id, BT_HDR *p_msg), void (*)(BT_HDR *p_msg), void (*)(void *p_evt)>;

struct BtuMboxRoute {
  uint16_t event;  // the kind (the event's high byte)
  bool owns;       // the receiver owns the buffer; otherwise the task frees it once handled
  BtuMboxReceiver receiver;
};

// The route of a mailbox-0 message of `event` (its low byte is ignored);
// NULL when no receiver takes it: a timer-control message or an unknown one.
const BtuMboxRoute *btu_mbox_route(uint16_t event);
