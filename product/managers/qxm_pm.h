// The profile manager: the list of profile plug-ins and the one entry through
// which the exported interface, the device manager, the reconnection and the
// stack callbacks reach a profile. Internal to the library.
//
// Results are QXBT_STATUS values unless said otherwise. "Peer" is a pointer to
// an address; the any address FF:FF:FF:FF:FF:FF stands for the profile's
// focused peer in commands and for every peer in disconnects.
//
// Locking: the slots, `focus`, `connect_deadline`, `enabled` and `uuid` of
// every record are read and written under the manager's one mutex, which is
// never held while a plug-in operation, the HAL or the application is called.
// The operations and the fixed fields are set at load time.
#pragma once

#include <stdint.h>

#include "bluetooth.h"
#include "bt_types.h"
#include "qxbt_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QXMPM_MAX_PEER_SLOTS 8
// A single id is valid in 1 ... QXMPM_ID_LIMIT; masks are walked up to it.
#define QXMPM_ID_LIMIT 0x0FFFFFFFu
// The profiles of feedback and automatic reconnection.
#define QXMPM_MASK_RECONNECT 0x7u
// The OBEX profiles.
#define QXMPM_MASK_OBEX 0x118u
// The link profiles that keep a device connected for "LastConnect".
#define QXMPM_MASK_LINK 0x3FE00E7u
// How long a connect started by a plug-in counts as pending.
#define QXMPM_CONNECT_PENDING_S 20

typedef struct profile_plugin_t profile_plugin_t;

typedef struct {
  int32_t seconds;
  int32_t nanoseconds;
} qxmpm_deadline_t;

struct profile_plugin_t {
  const char *name;   // the HAL profile interface's name
  char uuid[40];      // 36-character lower-case text; empty for an unregistered channel
  uint32_t id;        // QXBT_PROFILE_ID bit
  int32_t max_peers;  // 1, or 0 for a record without slots
  BD_ADDR *peers;     // NULL until QXMPM_Init points it at peer_storage
  BD_ADDR peer_storage[QXMPM_MAX_PEER_SLOTS];
  int32_t focus;  // focused slot, -1 none
  void *priv;
  qxmpm_deadline_t connect_deadline;  // monotonic; both 0 = none pending
  int32_t enabled;
  int (*init)(const void *profile_interface, uint32_t id);
  int (*deinit)(uint32_t id);
  int (*connect)(const BD_ADDR *peer, uint32_t id);
  int (*disconnect)(const BD_ADDR *peer, uint32_t id);
  int (*command)(const BD_ADDR *peer, int32_t number, void *arg);
  int (*preset)(int32_t number, void *arg);
  int (*property)(int32_t number, void *arg);
  profile_plugin_t *next;
};

int QXMPM_Init(const bt_stack_interface_t *interface);
int QXMPM_Deinit(void);
int QXMPM_Profile_SetEnable(uint32_t id, int32_t enable);
int QXMPM_Profile_Command(const BD_ADDR *peer, uint32_t id, int32_t number, void *arg);
int QXMPM_Profile_PreSet(uint32_t id, int32_t number, void *arg);
int QXMPM_Profile_Property(uint32_t id, int32_t number, void *arg);
int QXMPM_Profile_Connect(const BD_ADDR *peer, uint32_t mask);
int QXMPM_Profile_Connect_Force(const BD_ADDR *peer, uint32_t mask);
int QXMPM_Profile_Disconnect(const BD_ADDR *peer, uint32_t mask);
int QXMPM_Profile_Obex_Disconnect(const BD_ADDR *peer, uint32_t mask);
int QXMPM_Profile_Disconnect_All(void);
int QXMPM_Profile_SetConnection(const BD_ADDR *peer, uint32_t id, int32_t state);
// 0 connected, 1 not (see the manager's source for the other codes).
int QXMPM_Profile_IsConnected(const BD_ADDR *peer, uint32_t id);
int QXMPM_Profile_IsConnectable(uint32_t id);
int QXMPM_Profile_SetFocus(const BD_ADDR *peer, uint32_t id);
int QXMPM_Profile_GetConnectedRemoteAddr(BD_ADDR *out, uint32_t id);
profile_plugin_t *QXMPM_Profile_GetById(uint32_t id);
int QXMPM_Profile_GetSupport(const BD_ADDR *peer, uint32_t *out, const char *services);
int QXMPM_Profile_SetMultiLink(int32_t value);
int QXMPM_Profile_GetMultiLink(int32_t *out);

int QXMPM_Profile_IsConnectedInternal(const profile_plugin_t *record, const BD_ADDR *peer);
int QXMPM_Profile_DisconnectInternal(const BD_ADDR *peer, uint32_t id);
// 1 allowed, 0 refused: one device at a time over every record with slots.
int pm_is_profile_multilink(const BD_ADDR *peer, uint32_t id);
// 0 refused; non-zero allowed (the stored "ProfileEnable" value, or 1 without one).
int pm_is_profile_auth(const BD_ADDR *peer, uint32_t id);
// The slot holding the peer (never a free slot), or -1.
int pm_profile_index(const BD_ADDR *peer, uint32_t id);

// For the plug-ins: a connect they started is pending for `seconds` from now
// (the plug-ins' connect operations pass QXMPM_CONNECT_PENDING_S; a value of
// 0 or below sets a deadline already passed).
void pm_set_connect_deadline(profile_plugin_t *record, int32_t seconds);
// Load time: appends the record at the tail of the list, with focus -1,
// enabled 1, no slots, no pending connect.
void pm_profile_append(profile_plugin_t *record);

#ifdef __cplusplus
}
#endif
