// fuzz: WRAP=btif_config_save,bluetooth__get_bluetooth_interface
// What the product's adapter callbacks read of the HAL's property records:
// the adapter-property report (local address, name, scan mode, the bonded
// list with its names in either order and the paired-list limit, the bonds
// to delete) and a found device (address, name, class, RSSI), with records
// of any type, length and contents.
//
//   mode(1) limit(1) pairing(6) records...
//   mode: bit 0 a found device (else adapter properties), bit 1 the paired
//         list in connection order, bit 2 a pairing in progress with the
//         device `pairing`, bit 3 the application has heard the inquiry start
//   record: type(1) flags(1, bit 0 no value) length(2, signed, little
//           endian) value bytes (the length's worth, filled with zeros)
//
// Each value lies in a block of exactly its length, so AddressSanitizer stops
// any read past it. What the application receives holds: names of at most
// 248 characters, a paired list no longer than the limit, no found device
// with the any address.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bluetooth.h"
#include "btif_config.h"
#include "fuzz_input.h"
#include "qx_cbk.h"
#include "qxm_am.h"
#include "qxm_am_state.h"
#include "qxm_dm.h"

namespace {

using qxfuzz::fuzz_check;

int g_limit = 30;
int g_removed = 0;

int top_init(const bt_adapter_callbacks_t *) { return 0; }
int top_enable() { return 0; }
void top_cleanup() {}
int top_property(bt_prop_type_t) { return 0; }
int top_remove_bond(const BD_ADDR) {
  ++g_removed;
  return 0;
}
int top_callouts(const BtOsCallouts *) { return 0; }

const bt_stack_interface_t kTop = [] {
  bt_stack_interface_t t{};
  t.size = sizeof(t);
  t.init = top_init;
  t.enable = top_enable;
  t.cleanup = top_cleanup;
  t.get_adapter_property = top_property;
  t.remove_bond = top_remove_bond;
  t.set_os_callouts = top_callouts;
  return t;
}();

// A name's length stays inside its 249-byte field, leaving room for a
// terminator. (The HAL ends a name at its first NUL and sends one per
// report; records that do otherwise are only read safely, not judged.)
bool name_ok(uint8_t len) { return len <= 248; }

void local_info(const QXBT_LOCAL_DEVICE_INFO *info) {
  fuzz_check(info != nullptr && name_ok(info->name_len), "a local name longer than 248 bytes");
}
void paired(int count, const QXBT_DEVICE_ENTRY *list) {
  fuzz_check(count >= 0 && count <= g_limit, "a paired list beyond its limit");
  for (int i = 0; i < count; ++i) fuzz_check(name_ok(list[i].name_len), "a paired name longer than 248 bytes");
}
void inquiry(int state, const QXBT_INQUIRY_ENTRY *e) {
  if (state != 1) return;
  static const BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  fuzz_check(e != nullptr && name_ok(e->name_len), "a found name longer than 248 bytes");
  fuzz_check(memcmp(e->address, kAny, sizeof(BD_ADDR)) != 0, "the any address reported");
}

QXBT_CALLBACKS g_app{};

}  // namespace

extern "C" int __wrap_btif_config_save(void) { return 1; }
extern "C" const bt_stack_interface_t *__wrap_bluetooth__get_bluetooth_interface(void) { return &kTop; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  g_app.size = sizeof(g_app);
  g_app.LocalDeviceInfo = local_info;
  g_app.PairedDeviceInfo = paired;
  g_app.InquiryStates = inquiry;
  QX_CBK_Init(&g_app);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  const uint8_t mode = data[0];
  g_limit = data[1] % 40;
  btif_config_reset();
  if (QXMAM_Init() != 0 || QXMAM_Enable() != 0) return 0;
  QXMDM_SetPairedDeviceNum(g_limit);
  QXMDM_SetPairedDeviceSoft((mode & 2) != 0 ? 1 : 0);
  if (mode & 4) {
    qxm::pair_addr_set(data + 2);
    qxm::g_bt_pair_state = 1;
  }
  qxm::g_bt_scanning = (mode & 8) != 0 ? 1 : 0;

  // The records, each value in a block of its own length.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<bt_prop_record_t> props;
  size_t at = 8;
  while (at + 4 <= size && props.size() < 64) {
    bt_prop_record_t p{};
    p.type = static_cast<bt_prop_type_t>(data[at]);
    const bool no_value = (data[at + 1] & 1) != 0;
    int16_t len;
    memcpy(&len, data + at + 2, sizeof(len));
    at += 4;
    p.len = len;
    const size_t room = len > 0 ? static_cast<size_t>(len) : 0;
    blocks.emplace_back(new uint8_t[room]());
    const size_t given = std::min(room, size - at);
    if (given > 0) memcpy(blocks.back().get(), data + at, given);
    at += given;
    p.val = no_value ? nullptr : blocks.back().get();
    props.push_back(p);
  }
  const int count = static_cast<int>(props.size());
  if (mode & 1) {
    qxm::g_inquiry_running = 1;
    qxm::sBtInterface_cbks.device_found_cb(count, props.data());
    qxm::g_inquiry_running = 0;
  } else {
    qxm::sBtInterface_cbks.adapter_properties_cb(0, count, props.data());
  }

  qxm::g_bt_pair_state = 0;
  qxm::g_bt_scanning = 0;
  qxm::g_bt_user_enable = 0;
  qxm::g_bt_scan_holding = 0;
  QXMAM_Deinit();
  return 0;
}
