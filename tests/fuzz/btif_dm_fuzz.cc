// fuzz: WRAP=btif_config_save
// What the HAL's device management reads of a peer's bytes: an inquiry
// result's class, RSSI and extended inquiry response (the name the EIR
// carries, its services), and a remote name as the socket layer hands it on
// (a name of up to 249 bytes with a 16-bit length the sender chose).
//
//   class(3) rssi(1) name_len(2) eir...   the EIR filled with zeros to 240
//                                         bytes; the same bytes, cut or
//                                         filled to 249, are the remote name
//
// The EIR lies in a block of exactly 240 bytes, so AddressSanitizer stops
// any read past it. A reported name is never longer than 248 bytes, is the
// EIR's complete or else shortened name, and a stored name ends at its NUL.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bt_adapter.h"
#include "btif_api.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_storage.h"
#include "fuzz_input.h"
#include "hcidefs.h"

namespace {

using qxfuzz::fuzz_check;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
const uint8_t *g_eir = nullptr;
bool g_found = false;

// The first record of `type` as a plain walk finds it; empty when none.
std::string eir_field(const uint8_t *eir, uint8_t type, bool *found) {
  *found = false;
  for (size_t at = 0; at < HCI_EXT_INQ_RESPONSE_LEN && eir[at] != 0 && at + 1 + eir[at] <= HCI_EXT_INQ_RESPONSE_LEN;
       at += 1 + eir[at]) {
    if (eir[at + 1] != type) continue;
    *found = true;
    return std::string(reinterpret_cast<const char *>(eir + at + 2), eir[at] - 1u);
  }
  return "";
}

void device_found(int num, bt_prop_record_t *props) {
  g_found = true;
  fuzz_check(num >= 4 && num <= 5, "a found device without its four properties");
  for (int i = 0; i < num; ++i) {
    if (props[i].type != BT_PROPERTY_BDNAME) continue;
    fuzz_check(props[i].len >= 0 && props[i].len <= BTIF_MAX_NAME_LEN, "a name longer than 248 bytes");
    bool complete = false, shortened = false;
    const std::string full = eir_field(g_eir, 0x09, &complete);
    const std::string part = eir_field(g_eir, 0x08, &shortened);
    const std::string want = complete ? full : part;
    const std::string got(static_cast<const char *>(props[i].val), static_cast<size_t>(props[i].len));
    // A NUL inside the EIR's name ends the reported text.
    fuzz_check(want.compare(0, got.size(), got) == 0, "a name the EIR does not carry");
  }
}

void remote_properties(int, BD_ADDR, int, bt_prop_record_t *) {}
void adapter_properties(int, int, bt_prop_record_t *) {}

const bt_adapter_callbacks_t kCallbacks = [] {
  bt_adapter_callbacks_t t{};
  t.size = sizeof(t);
  t.device_found_cb = device_found;
  t.remote_device_properties_cb = remote_properties;
  t.adapter_properties_cb = adapter_properties;
  return t;
}();

}  // namespace

extern "C" int __wrap_btif_config_save(void) { return 1; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::fuzz_root_path("/");
  __atomic_store_n(&bt_hal_cbacks, &kCallbacks, __ATOMIC_RELEASE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  btif_config_reset();
  auto eir = std::make_unique<uint8_t[]>(HCI_EXT_INQ_RESPONSE_LEN);
  memset(eir.get(), 0, HCI_EXT_INQ_RESPONSE_LEN);
  memcpy(eir.get(), data + 6, std::min<size_t>(size - 6, HCI_EXT_INQ_RESPONSE_LEN));
  g_eir = eir.get();

  // The inquiry result as the copy step leaves it: the EIR behind the record.
  tBTA_DM_SEARCH search{};
  memcpy(search.inq_res.bd_addr, kPeer, BD_ADDR_LEN);
  memcpy(search.inq_res.dev_class, data, 3);
  search.inq_res.rssi = static_cast<int8_t>(data[3]);
  search.inq_res.p_eir = eir.get();
  g_found = false;
  btif_dm_search_devices_evt(BTA_DM_INQ_RES_EVT, reinterpret_cast<char *>(&search));
  fuzz_check(g_found, "an inquiry result not reported");

  // The remote name: its bytes whatever the length says.
  tBTA_DM_SEC sec{};
  memcpy(sec.rem_name.bd_addr, kPeer, BD_ADDR_LEN);
  sec.rem_name.length = static_cast<uint16_t>(data[4] | data[5] << 8);
  memcpy(sec.rem_name.remote_bd_name, data + 6, std::min<size_t>(size - 6, sizeof(sec.rem_name.remote_bd_name)));
  btif_dm_upstreams_evt(BTA_DM_REM_NAME_REQ_EVT, reinterpret_cast<char *>(&sec));
  char stored[BTIF_MAX_NAME_LEN + 2];
  memset(stored, 0x5A, sizeof(stored));
  bt_prop_record_t prop{BT_PROPERTY_BDNAME, BTIF_MAX_NAME_LEN + 1, stored};
  BD_ADDR peer;
  memcpy(peer, kPeer, BD_ADDR_LEN);
  if (btif_storage_get_remote_device_property(peer, &prop) == 0)
    fuzz_check(prop.len <= BTIF_MAX_NAME_LEN && prop.len > 0, "a stored name longer than 248 bytes or empty");
  fuzz_check(stored[BTIF_MAX_NAME_LEN + 1] == 0x5A, "a write past the name buffer");
  return 0;
}
