// The profile manager: routes connect, disconnect, command, preset and
// property requests to the plug-in record of their id bit, enforces the
// product's connection policy (adapter on, peer connected and allowed, one
// phone at a time, no second connect while one is pending), keeps the peer
// slots and the focus, and records the last connected phone.
#include "qxm_pm.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "btif_product_config.h"
#include "qx_log.h"
#include "qx_thread.h"
#include "qxm_am.h"
#include "qxm_dm.h"
#include "qxm_plugins.h"
#include "qxm_reconnect.h"
#include "utl.h"

#define PM_TAG "tivra_PM"
// A manager line under the name of the interface function a helper serves.
#define PM_LOGF_AS(caller, priority, format, ...)                                                                    \
  do {                                                                                                               \
    if (qx_log_enabled()) qx_log_write((priority), PM_TAG " %s(%d): " format, caller, __LINE__, ##__VA_ARGS__); \
  } while (0)
#define ADDR_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
// The argument is evaluated six times, so pass a plain array expression without side effects.
#define ADDR_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace {

constexpr uint32_t kGattId = 0x4000000;
// Disconnect-all and the multi-link check visit the ids up to this bit.
constexpr uint32_t kLastRecordBit = 0x8000000;
// Forced connect: the old peer is polled this often, at most this many times.
constexpr useconds_t kForcePollUs = 20 * 1000;
constexpr int kForcePolls = 101;

// Guards every record's slots, focus, pending deadline, enabled flag and
// UUID text, and the list's links while it is built.
std::mutex g_pm_mutex;
profile_plugin_t *g_profile_head = nullptr;

// The plug-ins' constructors, named here so that every plug-in object is
// linked wherever the manager is.
[[gnu::used]] void (*const kPluginConstructors[])(void) = {
    plugin_hfp_client, plugin_a2dp_sink, plugin_avrcp_ct, plugin_pbap,     plugin_spp,
    plugin_iap,        plugin_rfcomm_1,  plugin_rfcomm_2, plugin_rfcomm_3, plugin_rfcomm_4,
    plugin_rfcomm_5,   plugin_rfcomm_6,  plugin_rfcomm_7, plugin_rfcomm_8, plugin_rfcomm_9};

using Lock = std::lock_guard<std::mutex>;

bool valid_id(uint32_t id) { return id >= 1 && id <= QXMPM_ID_LIMIT; }

// The first record with that id (the list is fixed after load time).
profile_plugin_t *find_record(uint32_t id) {
  // An id with several bits set passes this range check but is then compared whole, so it finds
  // nothing unless a record carries exactly that value.
  if (!valid_id(id)) return nullptr;
  for (profile_plugin_t *r = g_profile_head; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

bool is_any(const BD_ADDR *peer) { return bdcmpany(*peer) == 0; }

// Reads 0 while `peers` is NULL, that is before init and after deinit, so the slot loops built on
// it then do nothing. The upper clamp keeps those loops inside `peer_storage`.
int slot_count(const profile_plugin_t *r) {
  if (r->peers == nullptr || r->max_peers <= 0) return 0;
  return r->max_peers < QXMPM_MAX_PEER_SLOTS ? r->max_peers : QXMPM_MAX_PEER_SLOTS;
}

// The slot holding `peer`, never a free one; -1. Under the lock.
int slot_of_locked(const profile_plugin_t *r, const BD_ADDR *peer) {
  // The any address is also the mark of a free slot. Without this check, looking it up would
  // return the first free slot as if a device were held there.
  if (peer == nullptr || is_any(peer)) return -1;
  for (int i = 0; i < slot_count(r); ++i)
    if (bdcmp(r->peers[i], *peer) == 0) return i;
  return -1;
}

bool any_slot_used_locked(const profile_plugin_t *r) {
  for (int i = 0; i < slot_count(r); ++i)
    if (bdcmpany(r->peers[i]) != 0) return true;
  return false;
}

bool has_free_slot_locked(const profile_plugin_t *r) {
  for (int i = 0; i < slot_count(r); ++i)
    if (bdcmpany(r->peers[i]) == 0) return true;
  return false;
}

// Tells "no connect was started" from "a connect was started, perhaps long ago". A deadline that
// has passed still counts as set, and QXMPM_Profile_DisconnectInternal depends on that.
bool deadline_set(const qxmpm_deadline_t &d) { return d.seconds != 0 || d.nanoseconds != 0; }

// A pending connect: a deadline later than now on the monotonic clock.
bool deadline_pending(const qxmpm_deadline_t &d) {
  if (!deadline_set(d)) return false;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds decide first, nanoseconds only on a tie. A deadline of {105, 500} is pending at 105 s
  // 400 ns and no longer pending at 105 s 500 ns.
  return d.seconds > now.tv_sec || (d.seconds == now.tv_sec && d.nanoseconds > now.tv_nsec);
}

int32_t device_power() {
  int32_t on = 0;
  QXMAM_GetLocalDevicePower(&on);
  return on;
}

int32_t user_power() {
  int32_t on = 0;
  QXMAM_GetLocalUserPower(&on);
  return on;
}

// Masks are walked bit by bit from 0x1 upward, never beyond min(mask, id limit).
uint32_t walk_limit(uint32_t mask) { return mask < QXMPM_ID_LIMIT ? mask : QXMPM_ID_LIMIT; }
// The limit is taken once at loop entry, while the mask is read again for each bit, so a body may
// clear its current bit. Mask 0x7 visits 1, 2 and 4 and stops at 8; a mask with all 32 bits set
// stops after 0x8000000. The body sits under an `if` inside the `for`, so `continue` moves on to
// the next bit.
#define FOR_EACH_BIT(b, mask)                                                           \
  for (uint32_t b = 1, b##_limit = walk_limit(mask); b != 0 && b <= b##_limit; b <<= 1) \
    if ((mask)&b)

bool multilink_allowed_by_setting() {
  int value = 0;
  // A setting that can't be read counts as off, which leaves the one-device rule in force.
  return QXBT_get_Adpter_config_int("MultiLink", &value) == 1 && value != 0;
}

// The steps a connect and a forced connect share: power, arguments and the
// device's allowed profiles. 0 to go on (the mask filtered), else the code.
int connect_checks(const char *caller, const BD_ADDR *peer, uint32_t *mask) {
  // Power is tested before the arguments, so a NULL peer gives NOT_READY while the adapter is off.
  if (device_power() == 0) return QXBT_STATUS_NOT_READY;
  if (*mask == 0 || peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  int32_t allowed = 0;
  // Only the profiles enabled for this device stay in the caller's mask: a request of 0x7 against
  // a stored 0x5 goes on as 0x5. It fails only when nothing is left.
  if (QXMDM_GetRemoteDeviceProfile(peer, &allowed) == 0) {
    *mask &= static_cast<uint32_t>(allowed);
    if (*mask == 0) {
      PM_LOGF_AS(caller, LOG_INFO, "Get remote profile enable: %x for Connect failed\n",
                 static_cast<unsigned>(allowed));
      return QXBT_STATUS_FAIL;
    }
  } else {
    // With no readable mask the request goes on unfiltered, so a device without a stored choice
    // can use every profile asked for.
    PM_LOGF_AS(caller, LOG_INFO, "Get remote profile enable for Connect failed\n");
  }
  if (is_any(peer)) return QXBT_STATUS_PARM_INVALID;
  return 0;
}

// Six two-digit groups and five colons make 17 characters, and the terminator fills the 18th byte.
void address_text(const BD_ADDR *peer, char text[18]) { snprintf(text, 18, ADDR_FMT, ADDR_ARGS(*peer)); }

}  // namespace

extern "C" void pm_profile_append(profile_plugin_t *record) {
  // The mutex and the list head are both constant-initialised, so plug-in constructors in other
  // source files can call this before any dynamic initialisation has run here.
  Lock lock(g_pm_mutex);
  record->focus = -1;
  record->enabled = 1;
  record->peers = nullptr;
  record->connect_deadline = {0, 0};
  record->next = nullptr;
  // Walking the address of each link, not the record, lets an empty list and a filled one share
  // the same append.
  profile_plugin_t **tail = &g_profile_head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = record;
}

extern "C" void pm_set_connect_deadline(profile_plugin_t *record, int32_t seconds) {
  if (record == nullptr) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  Lock lock(g_pm_mutex);
  // Only the seconds move: at 1000 s 250 ns, a call with 20 stores {1020, 250}. A call with 0
  // stores {999, 1}, which no longer blocks a connect as pending but still lets a disconnect
  // through for a peer that has no slot yet.
  if (seconds > 0) {
    record->connect_deadline = {static_cast<int32_t>(now.tv_sec + seconds), static_cast<int32_t>(now.tv_nsec)};
  } else {
    // Passed already, but still non-zero.
    record->connect_deadline = {static_cast<int32_t>(now.tv_sec > 1 ? now.tv_sec - 1 : 0), 1};
  }
}

extern "C" int QXMPM_Init(const bt_stack_interface_t *interface) {
  if (interface == nullptr) return QXBT_STATUS_UNSUPPORTED;
  for (profile_plugin_t *r = g_profile_head; r != nullptr; r = r->next) {
    bool enabled;
    {
      // The lock covers only the read. The mutex is not recursive, so a plug-in's init that came
      // back into the manager, for instance through pm_set_connect_deadline, would deadlock if it
      // were still held.
      Lock lock(g_pm_mutex);
      enabled = r->enabled != 0;
    }
    if (r->name == nullptr || r->init == nullptr || !enabled) continue;
    const void *profile_interface =
        interface->get_profile_interface != nullptr ? interface->get_profile_interface(r->name) : nullptr;
    {
      Lock lock(g_pm_mutex);
      // Slots are emptied only when `peers` is NULL, so a second init without a deinit between
      // them keeps the connected peers. Focus starts at slot 0, which lets commands to the any
      // address reach the first device without a call to QXMPM_Profile_SetFocus.
      if (r->max_peers > 0 && r->peers == nullptr) {
        r->peers = r->peer_storage;
        for (int i = 0; i < slot_count(r); ++i) bdsetany(r->peers[i]);
        r->focus = 0;
      }
      r->connect_deadline = {0, 0};
    }
    // The slots are already set up at this point, so slot queries on a record without an interface
    // answer "not connected" rather than "unsupported".
    if (profile_interface == nullptr) {
      // Its operations answer as a plug-in without its interface.
      QX_LOGF(LOG_ERR, PM_TAG, "%s interface is NULL, not initialised\n", r->name);
      continue;
    }
    r->init(profile_interface, r->id);
  }
  feedback_reconnect_init();
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Deinit(void) {
  BD_ADDR any;
  bdsetany(any);
  // Reconnection is stopped for every peer before the plug-ins go down, and is itself taken down
  // only after the last of them.
  feedback_reconnect_stop(&any);
  for (profile_plugin_t *r = g_profile_head; r != nullptr; r = r->next) {
    bool enabled;
    {
      Lock lock(g_pm_mutex);
      enabled = r->enabled != 0;
    }
    if (r->deinit != nullptr && enabled) r->deinit(r->id);
    // The plug-in's deinit has returned by now, so it could still see its slots. Setting `peers`
    // to NULL, for disabled records too, makes the slot count 0 and has the next init empty the
    // slots again.
    Lock lock(g_pm_mutex);
    r->connect_deadline = {0, 0};
    r->peers = nullptr;
  }
  feedback_reconnect_deinit();
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_SetEnable(uint32_t id, int32_t enable) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr) return QXBT_STATUS_PARM_INVALID;
  // The flag can change only while the adapter is off. Init and deinit both test it, so a change
  // between the two would leave a plug-in started but never stopped, or stopped but never started.
  if (device_power() != 0) return QXBT_STATUS_NOT_READY;
  Lock lock(g_pm_mutex);
  r->enabled = enable;
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_IsConnectedInternal(const profile_plugin_t *record, const BD_ADDR *peer) {
  if (record == nullptr) return QXBT_STATUS_UNSUPPORTED;
  if (peer == nullptr || is_any(peer)) return QXBT_STATUS_PARM_INVALID;
  std::unique_lock<std::mutex> lock(g_pm_mutex);
  // UNSUPPORTED here means that there is no slot array at all, as opposed to FAIL for a peer that
  // is in no slot. QXMPM_Profile_Command treats the two differently.
  if (record->peers == nullptr) {
    const bool has_slots = record->max_peers != 0;
    lock.unlock();
    if (has_slots) QX_LOGF(LOG_INFO, PM_TAG, "%s devaddr NULL.\n", record->name);
    return QXBT_STATUS_UNSUPPORTED;
  }
  if (slot_of_locked(record, peer) >= 0) return QXBT_STATUS_SUCCESS;
  lock.unlock();
  QX_LOGF(LOG_INFO, PM_TAG, "%s not connect " ADDR_FMT "\n", record->name, ADDR_ARGS(*peer));
  return QXBT_STATUS_FAIL;
}

extern "C" int QXMPM_Profile_Command(const BD_ADDR *peer, uint32_t id, int32_t number, void *arg) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr) return QXBT_STATUS_UNSUPPORTED;
  if (device_power() == 0) return QXBT_STATUS_NOT_READY;
  BD_ADDR focused;
  // The any address is replaced by the focused peer. The address is copied out under the lock
  // because the slot may be freed or refilled before the plug-in gets the command.
  if (peer != nullptr && is_any(peer)) {
    std::unique_lock<std::mutex> lock(g_pm_mutex);
    if (r->focus < 0) {
      lock.unlock();
      QX_LOGF(LOG_INFO, PM_TAG, "No forus id\n");
      return QXBT_STATUS_FAIL;
    }
    // A disconnect empties a slot without touching the focus, so the focus can point at a free
    // slot. That is reported as a failure, not sent on as the any address.
    if (r->focus >= slot_count(r) || bdcmpany(r->peers[r->focus]) == 0) {
      lock.unlock();
      QX_LOGF(LOG_INFO, PM_TAG, "No forus addr\n");
      return QXBT_STATUS_FAIL;
    }
    bdcpy(focused, r->peers[r->focus]);
    peer = &focused;
  }
  const int connected = QXMPM_Profile_IsConnectedInternal(r, peer);
  // UNSUPPORTED passes on purpose, so records without slots still take commands. A NULL peer ends
  // here as FAIL.
  if (connected == QXBT_STATUS_PARM_INVALID || connected == QXBT_STATUS_FAIL) {
    QX_LOGF(LOG_INFO, PM_TAG, "Device not connected\n");
    return QXBT_STATUS_FAIL;
  }
  int32_t allowed = -1;
  // As with connects, only a mask that was read can refuse the command; a failed read is logged
  // and the command goes on.
  if (QXMDM_GetRemoteDeviceProfile(peer, &allowed) == 0) {
    if ((id & static_cast<uint32_t>(allowed)) == 0) {
      QX_LOGF(LOG_INFO, PM_TAG, "Get remote profile enable: %x for %d failed\n", static_cast<unsigned>(allowed),
              number);
      return QXBT_STATUS_FAIL;
    }
  } else {
    QX_LOGF(LOG_INFO, PM_TAG, "Get remote profile enable for %d failed\n", number);
  }
  if (r->command == nullptr) return QXBT_STATUS_UNSUPPORTED;
  return r->command(peer, number, arg);
}

extern "C" int QXMPM_Profile_PreSet(uint32_t id, int32_t number, void *arg) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr) return QXBT_STATUS_UNSUPPORTED;
  if (device_power() == 0) return QXBT_STATUS_NOT_READY;
  {
    Lock lock(g_pm_mutex);
    // Presets are taken only between init and the first connection. A record without slots never
    // gets a slot array, so it always fails here.
    if (r->peers == nullptr || any_slot_used_locked(r)) return QXBT_STATUS_FAIL;
  }
  if (r->preset == nullptr) return QXBT_STATUS_FAIL;
  return r->preset(number, arg);
}

extern "C" int QXMPM_Profile_Property(uint32_t id, int32_t number, void *arg) {
  profile_plugin_t *r = find_record(id);
  // Unlike commands and presets, properties need neither a powered adapter nor a connected peer.
  if (r == nullptr || r->property == nullptr) return QXBT_STATUS_UNSUPPORTED;
  return r->property(number, arg);
}

extern "C" int QXMPM_Profile_Connect(const BD_ADDR *peer, uint32_t mask) {
  const int checked = connect_checks(__func__, peer, &mask);
  if (checked != 0) return checked;
  int result = QXBT_STATUS_FAIL;
  FOR_EACH_BIT(b, mask) {
    profile_plugin_t *r = find_record(b);
    int rc;
    if (r == nullptr) {
      rc = QXBT_STATUS_UNSUPPORTED;
    } else {
      // The choice is made under the lock and carried out after it. A slot already held is tested
      // first, since a reconnect to the same device would otherwise find no free slot and report
      // busy instead of done.
      enum { kHeld, kBusy, kTry } step;
      {
        Lock lock(g_pm_mutex);
        if (slot_of_locked(r, peer) >= 0)
          step = kHeld;
        else if (r->max_peers == 0)
          step = kTry;  // a record without slots
        else if (deadline_pending(r->connect_deadline) || !has_free_slot_locked(r))
          step = kBusy;
        else
          step = kTry;
      }
      if (step == kHeld) {
        rc = QXBT_STATUS_DONE;
      } else if (step == kBusy) {
        QX_LOGF(LOG_INFO, PM_TAG, "%s busy.\n", r->name);
        rc = QXBT_STATUS_BUSY;
      } else {
        rc = r->connect == nullptr ? QXBT_STATUS_UNSUPPORTED : r->connect(peer, b);
      }
    }
    QX_LOGF(LOG_INFO, PM_TAG, "profile %d ret %d.\n", static_cast<int>(b), rc);
    // One success wins over every other code; without one, the last code is returned. BUSY,
    // SUCCESS, FAIL gives SUCCESS, while BUSY, DONE gives DONE.
    if (result != QXBT_STATUS_SUCCESS) result = rc;
  }
  return result;
}

extern "C" int QXMPM_Profile_Connect_Force(const BD_ADDR *peer, uint32_t mask) {
  const int checked = connect_checks(__func__, peer, &mask);
  if (checked != 0) return checked;
  // A running feedback reconnection for this peer is stopped first, so that it doesn't compete
  // with the connects started below.
  if (mask & QXMPM_MASK_RECONNECT) feedback_reconnect_stop(peer);
  BD_ADDR any;
  bdsetany(any);
  FOR_EACH_BIT(b, mask) {
    profile_plugin_t *r = find_record(b);
    if (r != nullptr) {
      Lock lock(g_pm_mutex);
      // A profile that already holds this peer must not be torn down, so its bit leaves the mask
      // and the second loop skips it too.
      if (slot_of_locked(r, peer) >= 0) {
        mask &= ~b;
        continue;
      }
    }
    // Whoever holds the profile is asked to leave, and the slot empties only when the plug-in
    // reports it through QXMPM_Profile_SetConnection; hence the polling. The caller's thread is
    // blocked meanwhile, one profile after another: three that never empty cost about 6 s. When
    // the polls run out, the connect is tried all the same.
    QXMPM_Profile_DisconnectInternal(&any, b);
    int waits = 0;
    for (int polls = 0; polls < kForcePolls; ++polls) {
      if (QXMPM_Profile_IsConnected(&any, b) != QXBT_STATUS_SUCCESS) break;
      usleep(kForcePollUs);
      ++waits;
    }
    QX_LOGF(LOG_ERR, PM_TAG, "profile %x wait %d * 20ms\n", static_cast<unsigned>(b), waits);
  }
  // Nothing is left when the peer already held every requested profile, and that is answered with
  // FAIL, not DONE.
  if (mask == 0) return QXBT_STATUS_FAIL;
  int result = QXBT_STATUS_FAIL;
  FOR_EACH_BIT(b, mask) {
    profile_plugin_t *r = find_record(b);
    // Neither a pending deadline nor a free slot is checked here, unlike in the plain connect.
    // Records that can't connect are skipped without changing the result.
    if (r == nullptr || r->connect == nullptr) continue;
    const int rc = r->connect(peer, b);
    QX_LOGF(LOG_INFO, PM_TAG, "profile %x ret %d.\n", static_cast<unsigned>(b), rc);
    if (result != QXBT_STATUS_SUCCESS) result = rc;
  }
  return result;
}

extern "C" int QXMPM_Profile_DisconnectInternal(const BD_ADDR *peer, uint32_t id) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr) return peer == nullptr ? QXBT_STATUS_PARM_INVALID : QXBT_STATUS_UNSUPPORTED;
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  const bool ops = r->connect != nullptr && r->disconnect != nullptr;
  if (!is_any(peer)) {
    {
      Lock lock(g_pm_mutex);
      // A peer without a slot may still be in the middle of connecting, so a set deadline lets the
      // request through and the attempt can be cancelled. A passed deadline counts as well, until
      // a connection report or a new init clears it.
      if (r->max_peers != 0 && slot_of_locked(r, peer) < 0 && !deadline_set(r->connect_deadline))
        return QXBT_STATUS_FAIL;
    }
    if (!ops) return QXBT_STATUS_UNSUPPORTED;
    return r->disconnect(peer, id);
  }
  // The addresses are copied first, so the plug-in can be called without the lock and may change
  // the slots while this loop runs. The result is SUCCESS even when no slot was in use.
  BD_ADDR used[QXMPM_MAX_PEER_SLOTS];
  int n = 0;
  {
    Lock lock(g_pm_mutex);
    if (r->peers == nullptr) return QXBT_STATUS_FAIL;
    for (int i = 0; i < slot_count(r); ++i)
      if (bdcmpany(r->peers[i]) != 0) bdcpy(used[n++], r->peers[i]);
  }
  if (ops)
    for (int i = 0; i < n; ++i) r->disconnect(&used[i], id);
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_Disconnect(const BD_ADDR *peer, uint32_t mask) {
  if (mask == 0 || peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  if (mask & QXMPM_MASK_RECONNECT) feedback_reconnect_stop(peer);
  int result = QXBT_STATUS_FAIL;
  FOR_EACH_BIT(b, mask) {
    const int rc = QXMPM_Profile_DisconnectInternal(peer, b);
    QX_LOGF(LOG_INFO, PM_TAG, "profile %x ret %d.\n", static_cast<unsigned>(b), rc);
    if (result != QXBT_STATUS_SUCCESS) result = rc;
  }
  if (result != QXBT_STATUS_SUCCESS) return result;
  bool still_connected = false;
  // Profiles in the mask are left out because their slots may stay filled until the disconnect is
  // reported. After a request for 0x7, the bits checked are 0x3FE00E0. "LastConnect" is kept while
  // one of them still holds the peer.
  FOR_EACH_BIT(b, QXMPM_MASK_LINK & ~mask) {
    if (!still_connected && QXMPM_Profile_IsConnected(peer, b) == QXBT_STATUS_SUCCESS) still_connected = true;
  }
  if (still_connected) return QXBT_STATUS_SUCCESS;
  char text[18];
  address_text(peer, text);
  char stored[18];
  int size = sizeof(stored);
  // The size must be exactly 18, the full address with its terminator, before the text is
  // compared. A different device stored there is left alone.
  if (QXBT_get_Adpter_config_str("LastConnect", stored, &size) == 1 && size == static_cast<int>(sizeof(stored)) &&
      strcmp(stored, text) == 0) {
    QX_LOGF(LOG_INFO, PM_TAG, "Remove LastConnect %s\n", text);
    QXBT_remove_Adpter_config("LastConnect");
  }
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_Obex_Disconnect(const BD_ADDR *peer, uint32_t mask) {
  BD_ADDR any;
  bdsetany(any);
  // A missing peer means every peer. Bits outside the OBEX set are ignored, and failures are only
  // logged: the result is SUCCESS either way.
  if (peer == nullptr) peer = &any;
  FOR_EACH_BIT(b, mask) {
    if ((b & QXMPM_MASK_OBEX) == 0) continue;
    profile_plugin_t *r = find_record(b);
    if (r == nullptr || r->disconnect == nullptr) {
      QX_LOGF(LOG_INFO, PM_TAG, "profile %d not support.\n", static_cast<int>(b));
      continue;
    }
    if (r->disconnect(peer, mask) != 0) QX_LOGF(LOG_INFO, PM_TAG, "profile %d failed.\n", static_cast<int>(b));
  }
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_Disconnect_All(void) {
  for (uint32_t b = 1; b != 0 && b <= kLastRecordBit; b <<= 1) {
    profile_plugin_t *r = find_record(b);
    if (r == nullptr || r->disconnect == nullptr) continue;
    BD_ADDR address;
    {
      Lock lock(g_pm_mutex);
      // The plug-in is called even with nothing connected, then with the any address. This goes
      // straight to its operation, past the slot check of QXMPM_Profile_DisconnectInternal.
      if (slot_count(r) > 0 && bdcmpany(r->peers[0]) != 0)
        bdcpy(address, r->peers[0]);
      else
        bdsetany(address);
    }
    r->disconnect(&address, b);
  }
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_SetConnection(const BD_ADDR *peer, uint32_t id, int32_t state) {
  profile_plugin_t *r = find_record(id);
  // The any address names no device: it would fill a slot with a free mark.
  if (r == nullptr || peer == nullptr || is_any(peer)) return QXBT_STATUS_PARM_INVALID;
  int slot;
  int result;
  {
    std::unique_lock<std::mutex> lock(g_pm_mutex);
    if (r->peers == nullptr) return QXBT_STATUS_PARM_INVALID;
    // A report of either state ends the pending connect, so the next connect is no longer refused
    // as busy. States other than 0 and 1 do nothing more than this.
    r->connect_deadline = {0, 0};
    if (state == 0) {
      slot = slot_of_locked(r, peer);
      if (slot >= 0) bdsetany(r->peers[slot]);
      lock.unlock();
      if (slot >= 0)
        QX_LOGF(LOG_INFO, PM_TAG, "Clear device %d\n", slot);
      else
        QX_LOGF(LOG_INFO, PM_TAG, "out of device\n");
      return QXBT_STATUS_SUCCESS;
    }
    if (state != 1) return QXBT_STATUS_SUCCESS;
    // A repeated report for the same peer keeps its slot and returns DONE, but still goes through
    // the policy checks below. A new peer takes the first free slot.
    slot = slot_of_locked(r, peer);
    if (slot >= 0) {
      result = QXBT_STATUS_DONE;
    } else {
      result = QXBT_STATUS_SUCCESS;
      for (int i = 0; i < slot_count(r) && slot < 0; ++i)
        if (bdcmpany(r->peers[i]) == 0) {
          bdcpy(r->peers[i], *peer);
          slot = i;
        }
    }
  }
  if (slot < 0) {
    QX_LOGF(LOG_INFO, PM_TAG, "out of device\n");
    // The plug-in is called directly because the peer has no slot and the deadline was just
    // cleared, so QXMPM_Profile_DisconnectInternal would return FAIL without disconnecting.
    if (r->connect != nullptr && r->disconnect != nullptr) r->disconnect(peer, id);
    return QXBT_STATUS_AUTH_FAILURE;
  }
  if (result == QXBT_STATUS_DONE)
    QX_LOGF(LOG_INFO, PM_TAG, "Already set device %d\n", slot);
  else
    QX_LOGF(LOG_INFO, PM_TAG, "Set device %d\n", slot);

  // The peer is already in its slot when the policy is tested, which is what lets the disconnect
  // below find it. The slot is not freed here; that happens when the disconnect is reported with
  // state 0.
  if (device_power() == 0 || !pm_is_profile_multilink(peer, id) || user_power() == 0 || !pm_is_profile_auth(peer, id)) {
    QXMPM_Profile_DisconnectInternal(peer, id);
    return QXBT_STATUS_AUTH_FAILURE;
  }
  char uuid[sizeof(r->uuid)];
  {
    // The UUID text can change under the mutex, so a copy is taken and QXMDM_UpdateDev runs
    // without the lock.
    Lock lock(g_pm_mutex);
    memcpy(uuid, r->uuid, sizeof(uuid));
  }
  uuid[sizeof(uuid) - 1] = '\0';
  QXMDM_UpdateDev(peer, uuid);
  // Only these three profiles mark a device as last connected and start the feedback reconnection;
  // the others are done here.
  if (id != QXBT_PROFILE_HFP && id != QXBT_PROFILE_A2DP && id != QXBT_PROFILE_AVRCP) return result;

  char text[18];
  address_text(peer, text);
  QXBT_set_Adpter_config_str("LastConnect", text);
  if (QXBT_set_Device_config_connectedlast(peer) == 1) QXMDM_GetPairedDeviceInfo();
  uint32_t feedback = 0;
  for (uint32_t b : {QXBT_PROFILE_HFP, QXBT_PROFILE_A2DP, QXBT_PROFILE_AVRCP})
    if (QXMPM_Profile_IsConnected(peer, b) == QXBT_STATUS_FAIL) feedback |= b;
  if (feedback != 0) {
    QX_LOGF(LOG_INFO, PM_TAG, "Start feedback Reconnect\n");
    feedback_reconnect_start(peer, feedback);
  }
  return result;
}

extern "C" int QXMPM_Profile_IsConnected(const BD_ADDR *peer, uint32_t id) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr) return QXBT_STATUS_UNSUPPORTED;
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  Lock lock(g_pm_mutex);
  // For the any address the question is whether the profile holds some device. This comes before
  // the test for slots, so a record without them answers FAIL here but UNSUPPORTED for a named
  // peer.
  if (is_any(peer)) return any_slot_used_locked(r) ? QXBT_STATUS_SUCCESS : QXBT_STATUS_FAIL;
  if (r->max_peers == 0) return QXBT_STATUS_UNSUPPORTED;
  return slot_of_locked(r, peer) >= 0 ? QXBT_STATUS_SUCCESS : QXBT_STATUS_FAIL;
}

extern "C" int QXMPM_Profile_IsConnectable(uint32_t id) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr) return QXBT_STATUS_FAIL;
  Lock lock(g_pm_mutex);
  // Only a free slot counts. A pending connect or a switched-off adapter doesn't change the
  // answer.
  return has_free_slot_locked(r) ? QXBT_STATUS_SUCCESS : QXBT_STATUS_FAIL;
}

extern "C" int QXMPM_Profile_SetFocus(const BD_ADDR *peer, uint32_t id) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr) return QXBT_STATUS_UNSUPPORTED;
  int slot;
  {
    Lock lock(g_pm_mutex);
    if (r->peers == nullptr) return QXBT_STATUS_NOT_READY;
    slot = slot_of_locked(r, peer);
    // A NULL or any address finds no slot and stops here, so the log line below always has a real
    // address to print.
    if (slot < 0) return QXBT_STATUS_FAIL;
    r->focus = slot;
  }
  QX_LOGF(LOG_INFO, PM_TAG, "%s Focus to (%d)" ADDR_FMT "\n", r->name, slot, ADDR_ARGS(*peer));
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_GetConnectedRemoteAddr(BD_ADDR *out, uint32_t id) {
  profile_plugin_t *r = find_record(id);
  if (r == nullptr || out == nullptr) return QXBT_STATUS_PARM_INVALID;
  Lock lock(g_pm_mutex);
  // Only slot 0 is looked at, whatever the focus is. Before init the slot count is 0, which also
  // gives NOT_READY.
  if (slot_count(r) == 0 || bdcmpany(r->peers[0]) == 0) return QXBT_STATUS_NOT_READY;
  bdcpy(*out, r->peers[0]);
  return QXBT_STATUS_SUCCESS;
}

extern "C" profile_plugin_t *QXMPM_Profile_GetById(uint32_t id) { return find_record(id); }

extern "C" int QXMPM_Profile_GetSupport(const BD_ADDR *peer, uint32_t *out, const char *services) {
  (void)peer;
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = 0;
  if (services == nullptr) return QXBT_STATUS_SUCCESS;
  // Each record whose UUID text occurs in `services` adds its id bit. The search is
  // case-sensitive, so the list must use the same lower-case form. Empty UUIDs are skipped because
  // strstr finds an empty string in any text, which would report the channel for every device.
  Lock lock(g_pm_mutex);
  for (profile_plugin_t *r = g_profile_head; r != nullptr; r = r->next)
    if (r->uuid[0] != '\0' && strstr(services, r->uuid) != nullptr) *out |= r->id;
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_SetMultiLink(int32_t value) {
  QXBT_set_Adpter_config_int("MultiLink", value);
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMPM_Profile_GetMultiLink(int32_t *out) {
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  int value = 0;
  *out = QXBT_get_Adpter_config_int("MultiLink", &value) == 1 ? value : 0;
  return QXBT_STATUS_SUCCESS;
}

extern "C" int pm_is_profile_multilink(const BD_ADDR *peer, uint32_t id) {
  // This id is exempt both ways: it may connect beside another device, and the walk below doesn't
  // count its peers against others.
  if (id == kGattId) return 1;
  if (peer == nullptr) return 0;
  if (multilink_allowed_by_setting()) return 1;
  for (uint32_t b = 1; b != 0 && b <= kLastRecordBit; b <<= 1) {
    profile_plugin_t *r = find_record(b);
    if (r == nullptr || b == kGattId) continue;
    BD_ADDR others[QXMPM_MAX_PEER_SLOTS];
    int n_others = 0;
    bool pass = false;
    {
      Lock lock(g_pm_mutex);
      // Each record with slots must have a free slot or already hold this peer. If A2DP holds
      // device A and device B arrives on AVRCP, AVRCP passes because B is in its slot, but A2DP's
      // only slot belongs to A, so B is refused.
      if (r->peers == nullptr || r->max_peers == 0) continue;
      for (int i = 0; i < slot_count(r); ++i) {
        if (bdcmpany(r->peers[i]) == 0 || bdcmp(r->peers[i], *peer) == 0)
          pass = true;
        else
          bdcpy(others[n_others++], r->peers[i]);
      }
    }
    for (int i = 0; i < n_others; ++i)
      QX_LOGF(LOG_INFO, PM_TAG, "%s connected to " ADDR_FMT "\n", r->name, ADDR_ARGS(others[i]));
    if (!pass) {
      QX_LOGF(LOG_INFO, PM_TAG, "reject for multilink\n");
      return 0;
    }
  }
  return 1;
}

extern "C" int pm_is_profile_auth(const BD_ADDR *peer, uint32_t id) {
  if (peer == nullptr) return 0;
  int value = 0;
  if (QXBT_get_Device_config_int(peer, "ProfileEnable", &value) != 1) return 1;
  // The whole stored mask is returned, not 1: a stored 0x7 tested with id 0x2 gives 7. Callers
  // should test for non-zero only.
  if ((static_cast<uint32_t>(value) & id) != 0) return value;
  QX_LOGF(LOG_INFO, PM_TAG, "is reject profile\n");
  return 0;
}

extern "C" int pm_profile_index(const BD_ADDR *peer, uint32_t id) {
  profile_plugin_t *r = find_record(id);
  // An unknown id gives the same -1 as a peer without a slot, so the two can't be told apart from
  // the result.
  if (r == nullptr) return -1;
  Lock lock(g_pm_mutex);
  return slot_of_locked(r, peer);
}
