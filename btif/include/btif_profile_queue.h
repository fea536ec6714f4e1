// The profile connect queue: outgoing profile and socket connections start
// one at a time, each guarded by a 20-second timer. Requests are handed over
// to the BTIF task, where all queue work runs.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// A profile's connect function; with skip 1 it only cleans up.
typedef int (*btif_connect_cb_t)(BD_ADDR bd_addr, uint16_t uuid, bool skip);
// The socket layer's: the request's UUID record (handed back unchanged),
// the same record by value, the slot id, skip.
typedef int (*btif_sock_connect_cb_t)(const tBT_UUID *p_rec, tBT_UUID uuid_rec, uint32_t slot_id, bool skip);

int btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t connect_cb);
// A socket request (UUID 0), for a connection that needs a service search.
int btif_queue_sock_connect(tBT_UUID uuid_rec, uint32_t slot_id, const BD_ADDR bda,
                            btif_sock_connect_cb_t connect_cb);
// The attempt for (peer, uuid) has ended; FF:FF:FF:FF:FF:FF is any peer,
// UUID 0 the peer's first request.
int btif_queue_advance(const BD_ADDR bda, uint16_t uuid);
// Drops the peer's waiting requests (skip 1), see the connect functions.
int btif_queue_skip_advance(const BD_ADDR bda, uint16_t uuid);
// Frees the whole queue; BTIF task only.
void btif_queue_release(void);
// 0 with an empty queue, else the head's UUID, 1 for a socket request. Any
// thread.
uint16_t btif_queue_active_uuid(void);
// The 20-second timer's expiry, on the stack task.
void btif_queue_timeout_hdlr(GKI_TIMER_ENTRY *p_tle);

// The queue's timer entry (for tests that let its time pass).
GKI_TIMER_ENTRY *btif_queue_timer_entry(void);

#ifdef __cplusplus
}
#endif
