// The device manager: pairing and its answers, the paired list's order and
// limit, bond removal, per-device settings in the store, and the
// reconnection settings.
#include "qxm_dm.h"

#include <string.h>

#include <array>
#include <mutex>

#include "btif_product_config.h"
#include "qx_log.h"
#include "qxm_am.h"
#include "qxm_am_state.h"
#include "qxm_pm.h"
#include "qxm_reconnect.h"
#include "utl.h"

namespace qxm {

// Holds 30 until QXMDM_SetPairedDeviceNum replaces it. That setter refuses negative limits but
// lets 0 through.
std::atomic<int32_t> g_max_pair{30};
std::atomic<int32_t> g_paired_soft{0};
// With 1, QXMDM_SetAutoReconnection starts on the any address. With another value it starts on the
// device stored as "LastConnect".
std::atomic<int32_t> g_auto_reconnect{0};
std::atomic<int32_t> g_bt_pair_state{0};

namespace {

// An address is six bytes and cannot be one atomic word like the flags above, so comparing and
// copying both take this lock. It does not cover g_bt_pair_state, which is why the address has to
// be written before that becomes 1.
std::mutex g_pair_addr_mu;
BD_ADDR g_pair_addr = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // guarded by g_pair_addr_mu

// One slot per peer with a pairing request outstanding; more peers than
// slots reuse the oldest.
struct SspTypeSlot {
  BD_ADDR peer;
  int32_t variant;
  // A larger stamp means a later request, so the smallest one marks the slot to reuse.
  uint32_t stamp;  // 0: free
};
constexpr size_t kSspTypeSlots = 8;
std::mutex g_ssp_type_mu;
std::array<SspTypeSlot, kSspTypeSlots> g_bt_ssp_type{};  // guarded by g_ssp_type_mu
uint32_t g_ssp_type_stamp = 0;                            // guarded by g_ssp_type_mu

// Call with g_ssp_type_mu held, and use the returned pointer only while it stays held. The stamp
// test comes first because a free slot's zeroed peer would otherwise match an all-zero address.
SspTypeSlot *ssp_slot_of(const BD_ADDR peer) {
  for (SspTypeSlot &s : g_bt_ssp_type)
    if (s.stamp != 0 && memcmp(s.peer, peer, sizeof(BD_ADDR)) == 0) return &s;
  return nullptr;
}

// A PIN's length: 1 to 16 characters.
constexpr uint32_t kMaxPinLength = 16;
// The pairing variant answered with a typed passkey.
constexpr int32_t kSspPasskeyEntry = 1;

constexpr size_t kServiceBuffer = 1280;

// Any nonzero stack state counts as on.
bool power_on() { return g_bt_stack_enable.load() != 0; }

// A per-device value, else the adapter-wide one.
int get_device_or_adapter(const BD_ADDR *peer, const char *key, int32_t *out) {
  // The stores write into a local, so `*out` keeps its old value when neither of them has the key.
  int value = 0;
  // The device's own value wins, and the adapter's is read only when the device has none. With 5
  // stored for one peer and 2 for the adapter, that peer reads 5 and a peer without a value reads
  // 2.
  if (QXBT_get_Device_config_int(peer, key, &value) == 1 || QXBT_get_Adpter_config_int(key, &value) == 1) {
    *out = value;
    return QXBT_STATUS_SUCCESS;
  }
  return QXBT_STATUS_FAIL;
}

// Stores the adapter-wide (any address) or the device's value.
bool set_device_or_adapter(const BD_ADDR *peer, const char *key, int32_t value) {
  // The any address selects the adapter-wide value. Values already stored for single devices stay
  // and still take precedence when read.
  if (is_any(*peer)) return QXBT_set_Adpter_config_int(key, value) == 1;
  return QXBT_set_Device_config_int(peer, key, value) == 1;
}

}  // namespace

bool pair_addr_equals(const BD_ADDR peer) {
  std::lock_guard<std::mutex> lock(g_pair_addr_mu);
  return memcmp(g_pair_addr, peer, sizeof(BD_ADDR)) == 0;
}

void pair_addr_set(const BD_ADDR peer) {
  std::lock_guard<std::mutex> lock(g_pair_addr_mu);
  memcpy(g_pair_addr, peer, sizeof(BD_ADDR));
}

// Records the variant of the peer's latest request. A known peer keeps its slot and gets a fresh
// stamp, so it counts as the newest again.
void ssp_type_set(const BD_ADDR peer, int32_t variant) {
  std::lock_guard<std::mutex> lock(g_ssp_type_mu);
  SspTypeSlot *slot = ssp_slot_of(peer);
  if (slot == nullptr) {
    slot = &g_bt_ssp_type[0];
    // Finds the lowest stamp. Free slots hold 0 and are therefore taken first. With all eight in
    // use and stamps 3 to 10, the slot stamped 3 is overwritten, and its former peer then reads as
    // variant 0.
    for (SspTypeSlot &s : g_bt_ssp_type)
      if (s.stamp < slot->stamp) slot = &s;
    memcpy(slot->peer, peer, sizeof(BD_ADDR));
  }
  slot->variant = variant;
  slot->stamp = ++g_ssp_type_stamp;
  // When the counter wraps to 0, the stamp moves on to 1, since 0 would mark the slot just filled
  // as free.
  if (g_ssp_type_stamp == 0) slot->stamp = g_ssp_type_stamp = 1;
}

// A peer without a slot gives 0, the same as a PIN request, so QXMDM_PinReply then answers it with
// a PIN.
int32_t ssp_type_of(const BD_ADDR peer) {
  std::lock_guard<std::mutex> lock(g_ssp_type_mu);
  const SspTypeSlot *slot = ssp_slot_of(peer);
  return slot != nullptr ? slot->variant : 0;
}

void ssp_type_forget(const BD_ADDR peer) {
  std::lock_guard<std::mutex> lock(g_ssp_type_mu);
  // Clearing the whole slot sets its stamp to 0, which frees it for the next new peer. An unknown
  // peer changes nothing.
  if (SspTypeSlot *slot = ssp_slot_of(peer)) *slot = SspTypeSlot{};
}

}  // namespace qxm

using namespace qxm;

// Returns from the calling function when the stack is off. The do/while makes the macro a single
// statement, so it can follow an unbraced `if`.
#define POWER_OR_2()                                 \
  do {                                               \
    if (!power_on()) {                               \
      QX_LOGF(LOG_INFO, ADM_TAG, "power off\n");     \
      return QXBT_STATUS_NOT_READY;                  \
    }                                                \
  } while (0)

// Stores the count in memory and in the adapter settings, then applies it at once: zero or less
// stops reconnecting on the any address, and a positive count starts it with the present period.
extern "C" int QXMDM_SetAutoReconnection(int32_t attempts) {
  IFACE_OR_2();
  (void)iface;
  QX_LOGF(LOG_INFO, ADM_TAG, "QXMDM_SetAutoReconnection count %d\n", static_cast<int>(attempts));
  g_bt_auto_reconnect = attempts;
  QXBT_set_Adpter_config_int("Reconnect", attempts);
  if (attempts <= 0) {
    auto_reconnect_stop(&bd_addr_any);
    return QXBT_STATUS_SUCCESS;
  }
  const int32_t period = g_bt_auto_reconnect_period.load();
  if (g_auto_reconnect.load() == 1) {
    auto_reconnect_start(&bd_addr_any, 1, attempts, period);
  } else {
    BD_ADDR last;
    // Without a stored last device nothing is started, yet the call still succeeds because the
    // setting itself was taken.
    if (last_connect(last)) auto_reconnect_start(&last, 1, attempts, period);
  }
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_GetAutoReconnection(int32_t *out) {
  IFACE_OR_2();
  (void)iface;
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = g_bt_auto_reconnect.load();
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_SetLinklossReconnection(int32_t attempts) {
  IFACE_OR_2();
  (void)iface;
  g_bt_linkloss_reconnect = attempts;
  QXBT_set_Adpter_config_int("Linkloss", attempts);
  // Only 0 stops a reconnection in progress. Other values are just stored.
  if (attempts == 0) auto_reconnect_stop(&bd_addr_any);
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_GetLinklossReconnection(int32_t *out) {
  IFACE_OR_2();
  (void)iface;
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = g_bt_linkloss_reconnect.load();
  return QXBT_STATUS_SUCCESS;
}

// Only stores the period. QXMDM_SetAutoReconnection reads it when it starts a reconnection, so set
// the period before the count.
extern "C" int QXMDM_SetAutoReconnectionPeriod(int32_t seconds) {
  IFACE_OR_2();
  (void)iface;
  g_bt_auto_reconnect_period = seconds;
  QXBT_set_Adpter_config_int("ReconnectPeriod", seconds);
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_GetAutoReconnectionPeriod(int32_t *out) {
  IFACE_OR_2();
  (void)iface;
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = g_bt_auto_reconnect_period.load();
  return QXBT_STATUS_SUCCESS;
}

// Kept in memory only, without a write to the adapter settings, and it starts or stops nothing by
// itself. Set it before QXMDM_SetAutoReconnection, which reads it to choose its target.
extern "C" int QXMDM_SetAutoReconnectionMode(int32_t mode) {
  IFACE_OR_2();
  (void)iface;
  g_auto_reconnect = mode;
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_SetPairedDeviceSoft(int32_t order) {
  IFACE_OR_2();
  (void)iface;
  g_paired_soft = order;
  return QXBT_STATUS_SUCCESS;
}

// Returns only the status of the request. The list itself is not handed back here.
extern "C" int QXMDM_GetPairedDeviceInfo(void) {
  IFACE_OR_2();
  return iface->get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES);
}

extern "C" int QXMDM_PairRemoteDevice(const BD_ADDR *peer) {
  IFACE_OR_2();
  POWER_OR_2();
  if (peer == nullptr || is_any(*peer)) return QXBT_STATUS_PARM_INVALID;
  return iface->create_bond(*peer, 1);
}

extern "C" int QXMDM_DeletePairedDevice(const BD_ADDR *peer) {
  IFACE_OR_2();
  POWER_OR_2();
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  // The any address names no single bond, so the stack is asked for the bonded list property
  // instead of calling remove_bond.
  if (is_any(*peer)) return iface->get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES_LIST);
  // A device in the middle of bonding is refused as busy. The state is tested first because the
  // stored address means something only while bonding.
  if (g_bt_pair_state.load() == 1 && pair_addr_equals(*peer)) return QXBT_STATUS_BUSY;
  return iface->remove_bond(*peer);
}

extern "C" int QXMDM_SetPairedDeviceNum(int32_t limit) {
  IFACE_OR_2();
  // A negative limit would walk the list from before its start.
  if (limit < 0) return QXBT_STATUS_PARM_INVALID;
  // The limit is stored before the list is requested, so code handling the answer already sees the
  // new value.
  g_max_pair = limit;
  iface->get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES);
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_GetPairedDeviceNum(int32_t *out) {
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = g_max_pair.load();
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_SspReply(const BD_ADDR *peer, int32_t accept) {
  IFACE_OR_2();
  POWER_OR_2();
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  // Answers with variant 0 and no passkey. A request that needs a typed passkey goes through
  // QXMDM_PinReply.
  return iface->ssp_reply(*peer, 0, accept ? 1 : 0, 0);
}

// One entry point for two kinds of answer: the variant recorded for this peer decides between a
// PIN and a six-digit passkey. `length` is used only for the PIN; the passkey path measures the
// text itself.
extern "C" int QXMDM_PinReply(const BD_ADDR *peer, int32_t accept, uint32_t length, const char *pin) {
  IFACE_OR_2();
  POWER_OR_2();
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  if (ssp_type_of(*peer) != kSspPasskeyEntry) {
    if (!accept) return iface->pin_reply(*peer, 0, 0, nullptr);
    // An accepted PIN that is missing or of a length the link cannot carry is
    // refused here, before anything is sent: the request stays open for a
    // proper answer, and no length is cut to one byte.
    if (pin == nullptr || length == 0 || length > kMaxPinLength) {
      QX_LOGF(LOG_ERR, ADM_TAG, "pin reply refused: %s\n", pin == nullptr ? "no PIN" : "length not 1 to 16");
      return QXBT_STATUS_PARM_INVALID;
    }
    return iface->pin_reply(*peer, 1, static_cast<uint8_t>(length), reinterpret_cast<const uint8_t *>(pin));
  }
  // Passkey entry: six characters, each digit at its decimal place.
  if (!accept || pin == nullptr || strnlen(pin, 6) < 6) return iface->ssp_reply(*peer, 1, 0, 0);
  // Builds the number from left to right: "012345" becomes 12345. A character that is not a digit
  // adds nothing but keeps its place, so "12a456" gives 120456. Characters after the sixth are
  // ignored.
  uint32_t passkey = 0;
  for (int i = 0; i < 6; ++i) {
    passkey *= 10;
    if (pin[i] >= '0' && pin[i] <= '9') passkey += static_cast<uint32_t>(pin[i] - '0');
  }
  return iface->ssp_reply(*peer, 1, 1, passkey);
}

extern "C" int QXMDM_UpdateDev(const BD_ADDR *peer, const char *uuid) {
  IFACE_OR_2();
  POWER_OR_2();
  if (uuid == nullptr || uuid[0] == '\0') return QXBT_STATUS_SUCCESS;
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  char services[kServiceBuffer];
  int size = sizeof(services);
  // Services are requested only when a stored list exists and lacks the UUID. Without a stored
  // list nothing is sent, and the call succeeds either way.
  if (QXBT_get_Device_config_str(peer, "Service", services, &size) == 1 && strstr(services, uuid) == nullptr)
    iface->get_remote_services(const_cast<uint8_t *>(*peer));
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_RemDevNameReq(const BD_ADDR *peer) {
  IFACE_OR_2();
  POWER_OR_2();
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  return iface->jv_update_rem_name(*peer);
}

extern "C" int QXMDM_SetRemoteDeviceProfile(const BD_ADDR *peer, int32_t mask) {
  IFACE_OR_2();
  (void)iface;
  if (peer == nullptr || is_any(*peer)) return QXBT_STATUS_PARM_INVALID;
  if (QXBT_set_Device_config_int(peer, "ProfileEnable", mask) != 1) return QXBT_STATUS_FAIL;
  QX_LOGF(LOG_INFO, ADM_TAG, "Set remote device profile enable: %x successful\n", static_cast<unsigned>(mask));
  // The bits not in the mask are the profiles to drop: a mask of 3 gives 0xFFFFFFFC, while -1
  // allows everything and leaves 0, so nothing is disconnected.
  const uint32_t outside = ~static_cast<uint32_t>(mask);
  if (outside != 0) {
    QXMPM_Profile_Disconnect(peer, outside);
    QXMPM_Profile_Obex_Disconnect(peer, outside);
  }
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_GetRemoteDeviceProfile(const BD_ADDR *peer, int32_t *out) {
  // Cleared before the checks, so a caller that ignores the status reads 0 after a failure.
  if (out != nullptr) *out = 0;
  IFACE_OR_2();
  (void)iface;
  if (peer == nullptr || out == nullptr || is_any(*peer)) return QXBT_STATUS_PARM_INVALID;
  int value = 0;
  if (QXBT_get_Device_config_int(peer, "ProfileEnable", &value) == 1) {
    *out = value;
    return QXBT_STATUS_SUCCESS;
  }
  // A device without a stored mask gets -1, every bit set, and the default is written back so that
  // later reads find it.
  if (QXBT_set_Device_config_int(peer, "ProfileEnable", -1) == 1) {
    *out = -1;
    return QXBT_STATUS_SUCCESS;
  }
  return QXBT_STATUS_FAIL;
}

extern "C" int QXMDM_GetRemoteDeviceSupport(const BD_ADDR *peer, int32_t *out) {
  QX_LOGF(LOG_INFO, ADM_TAG, "start\n");
  if (out != nullptr) *out = 0;
  IFACE_OR_2();
  (void)iface;
  POWER_OR_2();
  if (peer == nullptr || out == nullptr || is_any(*peer)) return QXBT_STATUS_PARM_INVALID;
  char services[kServiceBuffer];
  int size = sizeof(services);
  // Support is worked out from the stored service list, so a device without one yields not ready
  // instead of an empty set.
  if (QXBT_get_Device_config_str(peer, "Service", services, &size) != 1) return QXBT_STATUS_NOT_READY;
  uint32_t ids = 0;
  QXMPM_Profile_GetSupport(peer, &ids, services);
  *out = static_cast<int32_t>(ids);
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_SetCallAutoReaction(const BD_ADDR *peer, int32_t reaction) {
  IFACE_OR_2();
  (void)iface;
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  // The any address sets the value for all devices that have none of their own.
  if (!set_device_or_adapter(peer, "InCallResp", reaction)) {
    QX_LOGF(LOG_INFO, ADM_TAG, "Set HFP auto reaction: %d fail\n", static_cast<int>(reaction));
    return QXBT_STATUS_FAIL;
  }
  if (is_any(*peer))
    QX_LOGF(LOG_INFO, ADM_TAG, "Set All HFP auto reaction: %d successful\n", static_cast<int>(reaction));
  else
    QX_LOGF(LOG_INFO, ADM_TAG, "Set Device HFP auto reaction: %d successful\n", static_cast<int>(reaction));
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_GetCallAutoReaction(const BD_ADDR *peer, int32_t *out) {
  IFACE_OR_2();
  (void)iface;
  if (peer == nullptr || out == nullptr) return QXBT_STATUS_PARM_INVALID;
  return get_device_or_adapter(peer, "InCallResp", out);
}

extern "C" int QXMDM_SetCallAutoReactionTime(const BD_ADDR *peer, int32_t seconds) {
  IFACE_OR_2();
  (void)iface;
  // Zero seconds is accepted; only negative times are refused.
  if (peer == nullptr || seconds < 0) return QXBT_STATUS_PARM_INVALID;
  if (!set_device_or_adapter(peer, "InCallRespTime", seconds)) {
    QX_LOGF(LOG_INFO, ADM_TAG, "Set HFP auto reaction time: %d fail\n", static_cast<int>(seconds));
    return QXBT_STATUS_FAIL;
  }
  if (is_any(*peer))
    QX_LOGF(LOG_INFO, ADM_TAG, "Set All HFP auto reaction time: %d secs successful\n", static_cast<int>(seconds));
  else
    QX_LOGF(LOG_INFO, ADM_TAG, "Set Device HFP auto reaction time: %d secs successful\n", static_cast<int>(seconds));
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMDM_GetCallAutoReactionTime(const BD_ADDR *peer, int32_t *out) {
  IFACE_OR_2();
  (void)iface;
  if (peer == nullptr || out == nullptr) return QXBT_STATUS_PARM_INVALID;
  return get_device_or_adapter(peer, "InCallRespTime", out);
}

extern "C" int QXMDM_UpdateRssi(int32_t on, int32_t interval) {
  IFACE_OR_2();
  // Any nonzero `on` is passed as 1. The interval is narrowed to 16 bits, so callers must keep it
  // within 0 to 65535.
  return iface->update_signal_strength(on ? 1 : 0, static_cast<uint16_t>(interval));
}

extern "C" int QXMDM_GetRssi(const BD_ADDR *peer) {
  IFACE_OR_2();
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  return iface->get_rssi(*peer);
}

extern "C" int QXMDM_GetLinkQuality(const BD_ADDR *peer) {
  IFACE_OR_2();
  if (peer == nullptr) return QXBT_STATUS_PARM_INVALID;
  return iface->get_link_quality(*peer);
}
