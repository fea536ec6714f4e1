// The product's calls on a stack in a process of its own (stack_pair.h)
// that was started through the top HAL table
// (StackHost::Options::through_top_table): each goes through the table on
// the thread that serves the calls, as the product's own thread calls it,
// and what the recording adapter table (hal_recorder.h) saw comes back.
//
//   RemoteStack a;  a.spawn(socket, options_with_through_top_table, &error);
//   TopTable ta(a);
//   ta.create_bond(b.address());
//   auto ask = ta.wait_event("ssp_request_cb", b.address());
//   ta.ssp_reply(b.address(), ask->values[1], true, ask->values[2]);
//   ta.wait_event("bond_state_changed_cb", b.address(), {0, BT_BOND_STATE_BONDED});
//
// Calls (arguments and results little-endian):
//   "top_create_bond"        addr(6) transport(1) -> status(1)
//   "top_remove_bond"        addr(6) -> status(1)
//   "top_pin_reply"          addr(6) accept(1) length(1) [PIN bytes] -> status(1)
//                            (no PIN bytes: a NULL PIN)
//   "top_ssp_reply"          addr(6) variant(1) accept(1) passkey(4) -> status(1)
//   "top_connection_state"   addr(6) -> state(1)
//   "top_adapter_property"   type(1) -> status(1)        (get_adapter_property)
//   "top_set_adapter_property" type(1) value -> status(1)
//   "top_remote_property"    addr(6) type(1) value -> status(1)   (set_remote_device_property)
//   "top_enable"             -> status(1)   after an OFF the chip boots again; enable; then the ON
//                                           report awaited (0xFE: none came)
//   "top_disable"            -> status(1)   disable; then the OFF report awaited (0xFE: none came)
//   "top_events"             -> the recorded events
//   "top_reports"            -> the recorded property reports
//   "top_bonded_snapshots"   -> what the store file held at each BONDED report
//   "top_a2dp_init"          count(1) -> status(1)   init_sink with the recording sink table
//   "top_a2dp_connect"       addr(6) -> status(1)    sink_connect_src
//   "top_a2dp_disconnect"    addr(6) -> status(1)
//   "top_a2dp_cleanup"       -> 0                    cleanup_sink
//   "top_a2dp_setfocus"      addr(6) on(1) -> status(1)
//   "top_a2dp_events"        -> the sink table's calls: connection_state_cb {state, reason},
//                               audio_state_cb {state}, audio_config_cb {rate, channels}
//   "top_a2dp_pcm"           -> the PCM decoded_data_cb got since the last call
//   "top_avrcp_init"         count(1) -> status(1)   init_ctrl with the recording controller table
//   "top_avrcp_cleanup"      -> 0                    cleanup_ctrl
//   "top_avrcp_request"      kind(1) addr(6) arguments -> status(1)   a request of the table
//                            (TopTable::AvrcpRequest names the kinds and their arguments)
//   "top_avrcp_events"       -> the controller table's calls, each slot's arguments after the
//                               peer as values (texts: id, length, bytes; notification values
//                               as their 17 bytes)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hal_recorder.h"
#include "stack_pair.h"

namespace qxtest {

// Registers the "top_*" calls (the stack's process does this when its
// stack runs through the top table) and the BONDED snapshots.
void register_top_table_calls();

// In the stack's process: `hook` also gets every block of PCM the recording
// sink table's decoded_data_cb gets, on the media task (NULL: none).
void set_a2dp_pcm_hook(void (*hook)(const uint8_t *pcm, uint32_t len));

// The text of the value `name` of `key` in `section` of the store file
// bt_config.xml under `root` (a binary value as its hexadecimal text); empty
// when the file or the value is not there.
std::optional<std::string> stored_value(const std::string &root, const std::string &section, const std::string &key,
                                        const std::string &name);

// What the store file under the stack's root held when a BONDED report came:
// the link key stored for the peer ("" for none), and whether the peer's
// UUIDs had been reported by then.
struct BondedSnapshot {
  std::vector<uint8_t> address;
  std::string key_in_file;
  bool uuids_reported = false;
};

// The "avrcp_ctrl" requests of "top_avrcp_request", with their arguments
// after the peer.
enum AvrcpRequest {
  kAvrcpConnect,
  kAvrcpDisconnect,
  kAvrcpPassthrough,  // key(1) state(1)
  kAvrcpCapabilities,
  kAvrcpElementAttributes,
  kAvrcpPlayStatus,
  kAvrcpSetValue,  // attribute(1) value(1)
  kAvrcpGetValue,
  kAvrcpListAttributes,
  kAvrcpListValues,  // attribute(1)
  kAvrcpRegister,    // event(1) interval(4)
  kAvrcpUnregister,
  kAvrcpSetAddressedPlayer,  // player id(2)
};

// The test's side of the calls.
class TopTable {
 public:
  explicit TopTable(RemoteStack &stack) : stack_(stack) {}

  // Each the status the table's slot returned, or -1 when the call did not
  // come back.
  int create_bond(const uint8_t *peer, int transport = 1);
  int remove_bond(const uint8_t *peer);
  // An empty `pin` is a NULL PIN.
  int pin_reply(const uint8_t *peer, bool accept, uint8_t length, const std::string &pin);
  int ssp_reply(const uint8_t *peer, int variant, bool accept, uint32_t passkey);
  int connection_state(const uint8_t *peer);
  int get_adapter_property(int type);
  int set_adapter_property(int type, const std::vector<uint8_t> &value);
  int set_remote_property(const uint8_t *peer, int type, const std::vector<uint8_t> &value);
  // enable and disable, each waiting for the adapter's state report.
  int enable();
  int disable();

  // The object push HAL's calls (opp_hal_calls.h, included by the test).
  int opp_init();
  int opp_upload(const uint8_t *peer, const std::string &path);
  int opp_confirm(int access, const std::string &path);
  int opp_stop_upload();
  int opp_stop_download();
  int opp_cleanup();

  // The message access HAL's calls (mce_hal_product_calls.h, included by the
  // test), each the slot's result.
  int mce_init();
  int mce_cleanup();
  int mce_download_all(const uint8_t *peer, int type, int folder, int detail, int max);
  int mce_download_one(const uint8_t *peer, const std::string &handle, int type, int folder, int max);
  int mce_notification(const uint8_t *peer, int on);
  int mce_send(const uint8_t *peer, const std::string &number, const std::string &text);
  int mce_delete(const uint8_t *peer, int folder, const std::string &handle);
  int mce_read_status(const uint8_t *peer, int folder, int value, const std::string &handle);
  int mce_interrupt(const uint8_t *peer);
  int mce_disconnect_all(const uint8_t *peer);
  int mce_is_notification_req();

  // The phonebook HAL's calls (pbc_hal_calls.h, included by the test).
  int pbc_init();
  int pbc_connect(const uint8_t *peer);
  int pbc_disconnect(const uint8_t *peer);
  int pbc_download(int access, bool photo, const uint8_t *peer, uint16_t max, uint16_t offset);
  int pbc_stop(const uint8_t *peer);
  int pbc_total(int access);
  int pbc_cleanup();

  std::vector<HalEvent> events();
  std::vector<HalEvent> events_of(const std::string &slot, const uint8_t *peer);
  std::vector<HalPropertiesReport> reports();
  std::vector<BondedSnapshot> bonded_snapshots();
  // Waits for an event of `slot` about `peer` whose first values are
  // `values` (any values when empty); the first such event, or nothing once
  // `limit` has passed.
  std::optional<HalEvent> wait_event(const std::string &slot, const uint8_t *peer, const std::vector<int> &values = {},
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same for the first event that `wanted` accepts.
  std::optional<HalEvent> wait_event_if(const std::string &slot, const uint8_t *peer,
                                        const std::function<bool(const HalEvent &)> &wanted,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The "a2dp_sink" table's slots, with the recording sink callbacks.
  int a2dp_init(int count);
  int a2dp_connect(const uint8_t *peer);
  int a2dp_disconnect(const uint8_t *peer);
  int a2dp_cleanup();
  int a2dp_setfocus(const uint8_t *peer, bool on);
  // The sink table's calls of `slot` about `peer` (any peer for NULL).
  std::vector<HalEvent> a2dp_events_of(const std::string &slot, const uint8_t *peer);
  // The top table's callbacks that came before the first sink call of
  // `slot` about `peer` with `values` (none when there is no such call).
  std::vector<HalEvent> top_events_before_a2dp(const std::string &slot, const uint8_t *peer,
                                               const std::vector<int> &values);
  // Waits until `times` calls of `slot` about `peer` carried `values`.
  bool wait_a2dp_event(const std::string &slot, const uint8_t *peer, const std::vector<int> &values, size_t times = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The PCM decoded since the last call.
  Bytes a2dp_pcm();

  // The "avrcp_ctrl" table's slots, with the recording controller callbacks.
  // A text is recorded as its length and its bytes, a UID as its eight
  // bytes, an attribute array as its count and per entry id, length, bytes:
  //   set_browsed_player_cb       uid counter, charset, items, depth, path
  //   get_foledr_item_player_cb   uid counter, player id, charset, major type, sub type, play status, name
  //   get_foledr_item_foledr_cb   uid counter, uid, charset, folder type, playable, name
  //   get_foledr_item_media_cb    uid counter, uid, charset, media type, name, attributes
  //   get_item_attr_cb            uid, attributes
  int avrcp_init(int count);
  int avrcp_cleanup();
  int avrcp_request(int kind, const uint8_t *peer, const Bytes &more = {});
  std::vector<HalEvent> avrcp_events_of(const std::string &slot, const uint8_t *peer);
  // Every call of the controller table so far, in order.
  std::vector<HalEvent> avrcp_events();
  bool wait_avrcp_event(const std::string &slot, const uint8_t *peer, const std::vector<int> &values,
                        size_t times = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until `count` property reports of `slot` have come.
  bool wait_reports(const std::string &slot, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::vector<HalEvent> table_events_of(const std::string &call, const std::string &slot, const uint8_t *peer);
  bool wait_table_event(const std::string &call, const std::string &slot, const uint8_t *peer,
                        const std::vector<int> &values, size_t times, std::chrono::milliseconds limit);
  int status_of(const std::string &name, const Bytes &args,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  RemoteStack &stack_;
};

// The value of the first property of `type` in `report`; empty when none.
std::optional<std::vector<uint8_t>> property_of(const HalPropertiesReport &report, int type);

}  // namespace qxtest
