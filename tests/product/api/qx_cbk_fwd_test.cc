// ctest: LABELS=tsan
// ctest: WRAP=QXMAM_GetLocalDevicePower,btsock_thread_create,btsock_thread_post_cmd
// The callback hub and its forwarders with a recording callback record:
// every forwarder delivers its arguments unchanged to its own slot, on the
// calling thread, between its notify line and "Finished"; a NULL record or
// slot calls nothing and still logs; deliveries on another thread than the
// recorded one are logged and carried out; the OBEX forwarders end a
// phonebook or object-push connection that may no longer run.
#include "qx_cbk_fwd.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../btif/store_rig.h"
#include "btif_product_config.h"
#include "btif_util.h"
#include "log_capture.h"
#include "qxm_pm.h"

// The adapter's power flag, steered per case.
std::atomic<int32_t> g_power{1};
// The linker's wrap option sends calls to QXMAM_GetLocalDevicePower here, so the code under test
// reads g_power instead of the real power state. The C linkage keeps the name unmangled, which the
// wrap needs in order to match the symbol. A case turns the adapter off or on by assigning g_power
// before it raises an event.
extern "C" int __wrap_QXMAM_GetLocalDevicePower(int32_t *out) {
  // A null output pointer gets the non-zero result 7 and nothing is written; the result 0 is
  // returned only once *out holds the flag.
  if (out == nullptr) return 7;
  *out = g_power.load();
  return 0;
}
// The store's debounced saves are taken and never run.
extern "C" int __wrap_btsock_thread_create(btsock_signaled_cb, btsock_cmd_cb) { return 7; }
// Claims that the command was posted although nothing is queued, so a caller that tests the result
// goes on as usual and no save runs behind a test's back.
extern "C" bool __wrap_btsock_thread_post_cmd(int, int, const unsigned char *, int, uint32_t) { return true; }

namespace {

// The forwarders get the address of this global, and the expected rows compare that same address,
// so a forwarder that handed on a pointer to a copy would fail. Its last byte is 5 to match bonded
// device number 5 of the store rig; ObexRecheck::allow() checks that the two texts agree.
BD_ADDR g_device = {0x00, 0x11, 0x22, 0x33, 0x00, 0x05};
// Holds 256 places of 8 bytes, 256 * 8 = 2048, which is the range that fake() can point into. The
// alignment keeps each of those places on an 8-byte boundary.
alignas(8) char g_fake_area[2048];

// Distinct pointers that no forwarder reads.
template <typename T>
T fake(int n) {
  // Two numbers give different pointers as long as both are below 256; after that they wrap, so
  // fake(257) equals fake(1). The largest offset is 255 * 8 = 2040, still inside the area. The
  // rows below use numbers up to 202, for example fake(202) at offset 1616, so none of them
  // collide.
  return reinterpret_cast<T>(&g_fake_area[(n % 256) * 8]);
}

// Brings an argument of whatever type to one 64-bit word, so that arguments of different types fit
// in one vector and compare with ==. The recorder and the expected row must both go through it: a
// negative int is sign-extended, so -1 becomes 0xffffffffffffffff on both sides. Pointers are
// compared by address, never by what they point to.
template <typename T>
uint64_t w(T v) {
  // The choice has to be made at compile time, because a static_cast from a pointer to an integer
  // does not compile; the branch that does not fit the type is discarded.
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(v);
  else
    return static_cast<uint64_t>(v);
}

// One call of a callback slot as a recorder saw it. Cases compare these in the order in which they
// were recorded, which is the order of the calls only when the raising threads are joined or made
// to wait for one another.
struct Delivery {
  // The number that ties a recorder to its rows in forwarder_cases(). It is a label used by this
  // test and is not read from the callback record.
  int slot;
  // The arguments in the order of the slot's parameters, each passed through w().
  std::vector<uint64_t> args;
  // The thread that ran the slot, which shows whether the forwarder called directly or handed the
  // event to another thread. Compare it with pthread_equal, since pthread_t is an opaque type.
  pthread_t thread;
  size_t lines_before;  // log lines written when the slot ran
};

// Guards g_deliveries, because the HubThread cases raise events from several threads. g_log is not
// covered by it: the Forwarders fixture sets and clears that pointer in SetUp and TearDown,
// outside the raising of events.
std::mutex g_mu;
std::vector<Delivery> g_deliveries;
qxtest::LogCapture *g_log = nullptr;

// Common end of all the recorders. It runs inside the forwarder's call of the slot, so
// pthread_self() is the delivering thread and the line count is the state of the log in the middle
// of the forwarder.
void record(int slot, std::vector<uint64_t> args) {
  // The count is also the index of the first line that will be written after this moment, which is
  // how the cases tell lines before the call from lines after it. Without a fixture g_log is null
  // and the count is 0. It is read before g_mu is taken, so the log is not asked while that lock
  // is held.
  const size_t lines = g_log != nullptr ? g_log->lines().size() : 0;
  std::lock_guard<std::mutex> lock(g_mu);
  g_deliveries.push_back({slot, std::move(args), pthread_self(), lines});
}

// Hands over what was recorded so far and leaves the list empty in one locked step, so a delivery
// from another thread lands either in the result or in the next call's result. Cases also call it
// with the result ignored, to drop what their preparation raised.
std::vector<Delivery> take() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<Delivery> d;
  d.swap(g_deliveries);
  return d;
}

// The recorders pass on the slot number and the raw arguments and, apart from the object-push
// request, dereference nothing, which is why the rows can use fake pointers. A new slot needs a
// recorder here with a number of its own, an assignment in fill_all(), a row in forwarder_cases()
// and a higher slot count in the first Forwarders case.
void rec_LocalDeviceInfo(const QXBT_LOCAL_DEVICE_INFO *info) { record(1, {w(info)}); }
void rec_PairedDeviceInfo(int count, const QXBT_DEVICE_ENTRY *list) { record(2, {w(count), w(list)}); }
void rec_InquiryStates(int state, const QXBT_INQUIRY_ENTRY *entry) { record(3, {w(state), w(entry)}); }
void rec_PairStates(const BD_ADDR *address, int bond_state, int status) {
  record(4, {w(address), w(bond_state), w(status)});
}
// The name length is a uint8_t, so its row uses 110 where the plain integers around it are above
// 1000; a value like 1010 would not fit in eight bits.
void rec_PairingRequest(const BD_ADDR *address, uint8_t name_len, const char *name, int flag) {
  record(6, {w(address), w(name_len), w(name), w(flag)});
}
void rec_SspRequest(const BD_ADDR *address, uint8_t name_len, const char *name, uint32_t passkey, int notify) {
  record(7, {w(address), w(name_len), w(name), w(passkey), w(notify)});
}
void rec_DisconnectReason(const BD_ADDR *address, uint32_t reason) { record(8, {w(address), w(reason)}); }
void rec_BtEnableState(int state) { record(9, {w(state)}); }
// Reached by two forwarders: the HFP one passes its reason on, while the HSP one has no reason
// argument and arrives here with reason 0.
void rec_HFP_ConnectStates(const BD_ADDR *address, uint32_t state, int reason) {
  record(10, {w(address), w(state), w(reason)});
}
void rec_HFP_CallStatus(const BD_ADDR *address, uint32_t state, const char *number, int line) {
  record(11, {w(address), w(state), w(number), w(line)});
}
void rec_HFP_MptyCallStatus(const BD_ADDR *address, int state, const QXBT_MPTY_CALL *calls, int count) {
  record(12, {w(address), w(state), w(calls), w(count)});
}
void rec_HFP_AudioStates(const BD_ADDR *address, int state) { record(13, {w(address), w(state)}); }
void rec_HFP_DeviceNotification(const BD_ADDR *address, uint32_t type, int value, const char *text) {
  record(14, {w(address), w(type), w(value), w(text)});
}
void rec_HFP_NetworkOperator(const BD_ADDR *address, const char *name) { record(15, {w(address), w(name)}); }
void rec_HFP_VoiceRecognitionStates(const BD_ADDR *address, int state) { record(16, {w(address), w(state)}); }
void rec_HFP_CommandOk(const BD_ADDR *address, int command) { record(17, {w(address), w(command)}); }
// Shared with the HSP forwarder, which takes only the command; the expected row shows that the
// error then arrives as 1.
void rec_HFP_CommandError(const BD_ADDR *address, uint32_t command, int error) {
  record(18, {w(address), w(command), w(error)});
}
void rec_HFP_VolumeChange(const BD_ADDR *address, int type, int volume) {
  record(19, {w(address), w(type), w(volume)});
}
void rec_HFP_SubscriberInfo(const BD_ADDR *address, const char *number, int type) {
  record(20, {w(address), w(number), w(type)});
}
void rec_HFP_ManufacturerID(const BD_ADDR *address, const char *text) { record(21, {w(address), w(text)}); }
void rec_HFP_ManufacturerModelID(const BD_ADDR *address, const char *text) { record(22, {w(address), w(text)}); }
void rec_A2DP_ConnectStates(const BD_ADDR *address, uint32_t state, int reason) {
  record(23, {w(address), w(state), w(reason)});
}
void rec_A2DP_AudioStates(const BD_ADDR *address, int state) { record(24, {w(address), w(state)}); }
void rec_AVRCP_ConnectStates(const BD_ADDR *address, int state, int reason) {
  record(25, {w(address), w(state), w(reason)});
}
void rec_AVRCP_RemoteFeature(const BD_ADDR *address, uint32_t features) { record(26, {w(address), w(features)}); }
void rec_AVRCP_PlayStates(const BD_ADDR *address, uint32_t play_status, uint32_t position_ms, uint32_t length_ms) {
  record(27, {w(address), w(play_status), w(position_ms), w(length_ms)});
}
void rec_AVRCP_ElementAttribute(const BD_ADDR *address, const QXBT_AVRCP_ELEMENT_ATTR *attrs) {
  record(28, {w(address), w(attrs)});
}
void rec_AVRCP_Capability(const BD_ADDR *address, const uint8_t *events) { record(29, {w(address), w(events)}); }
void rec_AVRCP_Notification(const BD_ADDR *address, uint32_t event_id, int type, const QXBT_AVRCP_EVENT_VALUE *value) {
  record(30, {w(address), w(event_id), w(type), w(value)});
}
void rec_AVRCP_ListPlayerAppAttr(const BD_ADDR *address, int count, const uint32_t *attrs) {
  record(31, {w(address), w(count), w(attrs)});
}
void rec_AVRCP_ListPlayerAppValue(const BD_ADDR *address, uint32_t attr, int count, const uint8_t *values) {
  record(32, {w(address), w(attr), w(count), w(values)});
}
void rec_AVRCP_GetPlayerAppValue(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_SETTING *settings) {
  record(33, {w(address), w(settings)});
}
// Slots that take only the address (34, 37, 39 and 45) all record the same argument, so the slot
// number is the only thing that shows a forwarder calling the wrong one of them.
void rec_AVRCP_SetPlayerAppValue(const BD_ADDR *address) { record(34, {w(address)}); }
void rec_AVRCP_CommandError(const BD_ADDR *address, uint32_t command, uint32_t status, uint32_t response, int event) {
  record(35, {w(address), w(command), w(status), w(response), w(event)});
}
void rec_AVRCP_PassthroughRsp(const BD_ADDR *address, uint32_t key, uint32_t response) {
  record(36, {w(address), w(key), w(response)});
}
void rec_AVRCP_SetAddressedPlayer(const BD_ADDR *address) { record(37, {w(address)}); }
void rec_AVRCP_SetBrowsedPlayer(const BD_ADDR *address, const QXBT_AVRCP_BROWSED_PLAYER *player) {
  record(38, {w(address), w(player)});
}
void rec_AVRCP_ChangePath(const BD_ADDR *address) { record(39, {w(address)}); }
void rec_AVRCP_PlayerItem(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_ITEM *item) {
  record(40, {w(address), w(item)});
}
void rec_AVRCP_FolderItem(const BD_ADDR *address, const QXBT_AVRCP_FOLDER_ITEM *item) {
  record(41, {w(address), w(item)});
}
void rec_AVRCP_MediaItem(const BD_ADDR *address, const QXBT_AVRCP_MEDIA_ITEM *item) {
  record(42, {w(address), w(item)});
}
void rec_AVRCP_GetItemSuccess(const BD_ADDR *address, int count) { record(43, {w(address), w(count)}); }
// The uid is a full 64-bit value. Its row uses 0x1122334455667788, so a forwarder that squeezed it
// through 32 bits would deliver 0x55667788 and fail the comparison.
void rec_AVRCP_GetItemAttr(const BD_ADDR *address, uint64_t uid, const QXBT_AVRCP_ELEMENT_ATTR *attrs) {
  record(44, {w(address), w(uid), w(attrs)});
}
void rec_AVRCP_PlayItem(const BD_ADDR *address) { record(45, {w(address)}); }
void rec_PB_ContactsInfo(const BD_ADDR *address, const QXBT_PB_CONTACT *contact) {
  record(46, {w(address), w(contact)});
}
void rec_PB_DownloadStates(const BD_ADDR *address, uint32_t state) { record(47, {w(address), w(state)}); }
// The address comes last here, whereas the other slots that take one have it first; the recorder
// and its row both keep this order.
void rec_PB_TotalContact(uint32_t access, int count, const BD_ADDR *address) {
  record(48, {w(access), w(count), w(address)});
}
void rec_MAP_DownloadState(const BD_ADDR *address, uint32_t state) { record(49, {w(address), w(state)}); }
void rec_MAP_NotificationState(const BD_ADDR *address, int state) { record(50, {w(address), w(state)}); }
void rec_MAP_TotalMessage(const BD_ADDR *address, uint32_t type, uint32_t folder, int count) {
  record(51, {w(address), w(type), w(folder), w(count)});
}
void rec_MAP_DownloadMessage(const BD_ADDR *address, const void *message, int index) {
  record(52, {w(address), w(message), w(index)});
}
void rec_MAP_SendMessage(const BD_ADDR *address, const char *number, uint32_t result) {
  record(53, {w(address), w(number), w(result)});
}
void rec_MAP_DeleteMessage(const BD_ADDR *address, const char *handle, uint32_t result) {
  record(54, {w(address), w(handle), w(result)});
}
void rec_MAP_ChangeReadStatus(const BD_ADDR *address, const char *handle, uint32_t result) {
  record(55, {w(address), w(handle), w(result)});
}
void rec_MAP_EventReport(const BD_ADDR *address, uint32_t event, const char *handle, int folder, int type) {
  record(56, {w(address), w(event), w(handle), w(folder), w(type)});
}
void rec_RFCOMM_ConnectStates(const BD_ADDR *address, uint32_t channel_id, int state) {
  record(57, {w(address), w(channel_id), w(state)});
}
void rec_HIDD_ConnectStates(const BD_ADDR *address, uint32_t state) { record(58, {w(address), w(state)}); }
void rec_OPP_DownloadStates(const BD_ADDR *address, uint32_t state) { record(59, {w(address), w(state)}); }
// The GATT slots take plain machine words. Their rows hand out consecutive values, starting with
// 0x5098, 0x5099 and 0x509a for this slot, and no word is used twice, so a swapped, repeated or
// dropped argument changes the recorded vector.
void rec_GATT_ScanResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(61, {w(w1), w(w2), w(w3)}); }
void rec_GATT_SearchComplete(uintptr_t w1) { record(62, {w(w1)}); }
void rec_GATT_SearchResult(uintptr_t w1, uintptr_t w2) { record(63, {w(w1), w(w2)}); }
void rec_GATT_GetIncludeServiceResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(64, {w(w1), w(w2), w(w3)}); }
void rec_GATT_GetCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  record(65, {w(w1), w(w2), w(w3), w(w4)});
}
void rec_GATT_GetDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  record(66, {w(w1), w(w2), w(w3), w(w4)});
}
void rec_GATT_RegisterNotify(uintptr_t w1, uintptr_t w2) { record(67, {w(w1), w(w2)}); }
void rec_GATT_Notify(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5) {
  record(68, {w(w1), w(w2), w(w3), w(w4), w(w5)});
}
void rec_GATT_ReadCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                                       uintptr_t w6) {
  record(69, {w(w1), w(w2), w(w3), w(w4), w(w5), w(w6)});
}
void rec_GATT_WriteCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(70, {w(w1), w(w2), w(w3)}); }
void rec_GATT_ReadDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6,
                                   uintptr_t w7) {
  record(71, {w(w1), w(w2), w(w3), w(w4), w(w5), w(w6), w(w7)});
}
void rec_GATT_WriteDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  record(72, {w(w1), w(w2), w(w3), w(w4)});
}
void rec_GATT_ReadRssi(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(73, {w(w1), w(w2), w(w3)}); }
void rec_GATT_SetAdvDataResult(uintptr_t w1) { record(74, {w(w1)}); }
void rec_GATT_ClientRegister(uintptr_t w1) { record(75, {w(w1)}); }
void rec_GATT_ServiceAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(76, {w(w1), w(w2), w(w3)}); }
void rec_GATT_CharAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  record(77, {w(w1), w(w2), w(w3), w(w4)});
}
void rec_GATT_DescriptorAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  record(78, {w(w1), w(w2), w(w3), w(w4)});
}
void rec_GATT_ServiceStartResult(uintptr_t w1, uintptr_t w2) { record(79, {w(w1), w(w2)}); }
void rec_GATT_ServiceStopResult(uintptr_t w1, uintptr_t w2) { record(80, {w(w1), w(w2)}); }
void rec_GATT_ServiceDeletedResult(uintptr_t w1, uintptr_t w2) { record(81, {w(w1), w(w2)}); }
void rec_GATT_RequestReadEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5) {
  record(82, {w(w1), w(w2), w(w3), w(w4), w(w5)});
}
// The longest argument list among the recorders, with eight words.
void rec_GATT_RequestWriteEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6,
                                uintptr_t w7, uintptr_t w8) {
  record(83, {w(w1), w(w2), w(w3), w(w4), w(w5), w(w6), w(w7), w(w8)});
}
void rec_GATT_RequestExecWriteEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(84, {w(w1), w(w2), w(w3)}); }
void rec_GATT_ResponseConfirmResult(uintptr_t w1) { record(85, {w(w1)}); }
void rec_GATT_IndicatorSentResult(uintptr_t w1) { record(86, {w(w1)}); }
void rec_GATT_CongestionEvent(uintptr_t w1) { record(87, {w(w1)}); }
void rec_GATT_ConnectStatus(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(88, {w(w1), w(w2), w(w3)}); }
void rec_GATT_SetRoleResult(uintptr_t w1, uintptr_t w2) { record(89, {w(w1), w(w2)}); }
void rec_GATT_PeripheralAttributeListResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  record(90, {w(w1), w(w2), w(w3), w(w4)});
}
void rec_GATT_PeripheralServiceListResult(uintptr_t w1, uintptr_t w2) { record(91, {w(w1), w(w2)}); }
void rec_GATT_PeripheralListComplete(uintptr_t w1) { record(92, {w(w1)}); }
void rec_GATT_ServiceRegister(uintptr_t w1) { record(93, {w(w1)}); }
void rec_GATT_ServiceUnRegister(uintptr_t w1) { record(94, {w(w1)}); }
void rec_GATT_BatteryLevelReadEvent(uintptr_t w1, uintptr_t w2) { record(95, {w(w1), w(w2)}); }
void rec_GATT_BloodPressureFeatureReadEvent(uintptr_t w1, uintptr_t w2) { record(96, {w(w1), w(w2)}); }
void rec_GATT_SppRxReceiveEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(97, {w(w1), w(w2), w(w3)}); }
void rec_GATT_CharNotificationReq(uintptr_t w1, uintptr_t w2, uintptr_t w3) { record(98, {w(w1), w(w2), w(w3)}); }
void rec_LeTestRecvPacket(int count) { record(99, {w(count)}); }
// The diagnostic slot has no row in forwarder_cases() and is raised through QX_CBK_DiagMessage.
// Other code can raise it too, as the store does when it starts in a new directory, so a case that
// counts deliveries must first take() what its preparation caused.
void rec_DiagMessage(QXBT_DIAG_CODE code, intptr_t argument) { record(5, {w(code), w(argument)}); }
// The one recorder that reads through a pointer, so the object must not be null. The forwarder
// takes the two object texts first and the device name last, and builds the object itself: texts
// 200, 201 and 202 go in, and the slot sees 202 as the device name, 200 as the object's name and
// 201 as its type.
void rec_OPP_AccessRequest(const BD_ADDR *address, const char *device_name, const QXBT_OPP_OBJECT *object) {
  // The pair lives only during the call: its two texts are recorded.
  record(60, {w(address), w(device_name), w(object->name), w(object->type)});
}

// Connects each slot to its recorder. The record is cleared first, so a slot forgotten here is
// null and shows up as a missing delivery in the case that walks all the rows, not as a jump
// through an uninitialised pointer.
void fill_all(QXBT_CALLBACKS *r) {
  *r = QXBT_CALLBACKS{};
  // Has to come after the clearing above, which sets the size to 0. The record with only the
  // diagnostic slot sets its size in the same way.
  r->size = sizeof(*r);
  r->DiagMessage = rec_DiagMessage;
  r->OPP_AccessRequest = rec_OPP_AccessRequest;
  r->LocalDeviceInfo = rec_LocalDeviceInfo;
  r->PairedDeviceInfo = rec_PairedDeviceInfo;
  r->InquiryStates = rec_InquiryStates;
  r->PairStates = rec_PairStates;
  r->PairingRequest = rec_PairingRequest;
  r->SspRequest = rec_SspRequest;
  r->DisconnectReason = rec_DisconnectReason;
  r->BtEnableState = rec_BtEnableState;
  r->HFP_ConnectStates = rec_HFP_ConnectStates;
  r->HFP_CallStatus = rec_HFP_CallStatus;
  r->HFP_MptyCallStatus = rec_HFP_MptyCallStatus;
  r->HFP_AudioStates = rec_HFP_AudioStates;
  r->HFP_DeviceNotification = rec_HFP_DeviceNotification;
  r->HFP_NetworkOperator = rec_HFP_NetworkOperator;
  r->HFP_VoiceRecognitionStates = rec_HFP_VoiceRecognitionStates;
  r->HFP_CommandOk = rec_HFP_CommandOk;
  r->HFP_CommandError = rec_HFP_CommandError;
  r->HFP_VolumeChange = rec_HFP_VolumeChange;
  r->HFP_SubscriberInfo = rec_HFP_SubscriberInfo;
  r->HFP_ManufacturerID = rec_HFP_ManufacturerID;
  r->HFP_ManufacturerModelID = rec_HFP_ManufacturerModelID;
  r->A2DP_ConnectStates = rec_A2DP_ConnectStates;
  r->A2DP_AudioStates = rec_A2DP_AudioStates;
  r->AVRCP_ConnectStates = rec_AVRCP_ConnectStates;
  r->AVRCP_RemoteFeature = rec_AVRCP_RemoteFeature;
  r->AVRCP_PlayStates = rec_AVRCP_PlayStates;
  r->AVRCP_ElementAttribute = rec_AVRCP_ElementAttribute;
  r->AVRCP_Capability = rec_AVRCP_Capability;
  r->AVRCP_Notification = rec_AVRCP_Notification;
  r->AVRCP_ListPlayerAppAttr = rec_AVRCP_ListPlayerAppAttr;
  r->AVRCP_ListPlayerAppValue = rec_AVRCP_ListPlayerAppValue;
  r->AVRCP_GetPlayerAppValue = rec_AVRCP_GetPlayerAppValue;
  r->AVRCP_SetPlayerAppValue = rec_AVRCP_SetPlayerAppValue;
  r->AVRCP_CommandError = rec_AVRCP_CommandError;
  r->AVRCP_PassthroughRsp = rec_AVRCP_PassthroughRsp;
  r->AVRCP_SetAddressedPlayer = rec_AVRCP_SetAddressedPlayer;
  r->AVRCP_SetBrowsedPlayer = rec_AVRCP_SetBrowsedPlayer;
  r->AVRCP_ChangePath = rec_AVRCP_ChangePath;
  r->AVRCP_PlayerItem = rec_AVRCP_PlayerItem;
  r->AVRCP_FolderItem = rec_AVRCP_FolderItem;
  r->AVRCP_MediaItem = rec_AVRCP_MediaItem;
  r->AVRCP_GetItemSuccess = rec_AVRCP_GetItemSuccess;
  r->AVRCP_GetItemAttr = rec_AVRCP_GetItemAttr;
  r->AVRCP_PlayItem = rec_AVRCP_PlayItem;
  r->PB_ContactsInfo = rec_PB_ContactsInfo;
  r->PB_DownloadStates = rec_PB_DownloadStates;
  r->PB_TotalContact = rec_PB_TotalContact;
  r->MAP_DownloadState = rec_MAP_DownloadState;
  r->MAP_NotificationState = rec_MAP_NotificationState;
  r->MAP_TotalMessage = rec_MAP_TotalMessage;
  r->MAP_DownloadMessage = rec_MAP_DownloadMessage;
  r->MAP_SendMessage = rec_MAP_SendMessage;
  r->MAP_DeleteMessage = rec_MAP_DeleteMessage;
  r->MAP_ChangeReadStatus = rec_MAP_ChangeReadStatus;
  r->MAP_EventReport = rec_MAP_EventReport;
  r->RFCOMM_ConnectStates = rec_RFCOMM_ConnectStates;
  r->HIDD_ConnectStates = rec_HIDD_ConnectStates;
  r->OPP_DownloadStates = rec_OPP_DownloadStates;
  r->GATT_ScanResult = rec_GATT_ScanResult;
  r->GATT_SearchComplete = rec_GATT_SearchComplete;
  r->GATT_SearchResult = rec_GATT_SearchResult;
  r->GATT_GetIncludeServiceResult = rec_GATT_GetIncludeServiceResult;
  r->GATT_GetCharacteristicResult = rec_GATT_GetCharacteristicResult;
  r->GATT_GetDescriptorResult = rec_GATT_GetDescriptorResult;
  r->GATT_RegisterNotify = rec_GATT_RegisterNotify;
  r->GATT_Notify = rec_GATT_Notify;
  r->GATT_ReadCharacteristicResult = rec_GATT_ReadCharacteristicResult;
  r->GATT_WriteCharacteristicResult = rec_GATT_WriteCharacteristicResult;
  r->GATT_ReadDescriptorResult = rec_GATT_ReadDescriptorResult;
  r->GATT_WriteDescriptorResult = rec_GATT_WriteDescriptorResult;
  r->GATT_ReadRssi = rec_GATT_ReadRssi;
  r->GATT_SetAdvDataResult = rec_GATT_SetAdvDataResult;
  r->GATT_ClientRegister = rec_GATT_ClientRegister;
  r->GATT_ServiceAddedResult = rec_GATT_ServiceAddedResult;
  r->GATT_CharAddedResult = rec_GATT_CharAddedResult;
  r->GATT_DescriptorAddedResult = rec_GATT_DescriptorAddedResult;
  r->GATT_ServiceStartResult = rec_GATT_ServiceStartResult;
  r->GATT_ServiceStopResult = rec_GATT_ServiceStopResult;
  r->GATT_ServiceDeletedResult = rec_GATT_ServiceDeletedResult;
  r->GATT_RequestReadEvent = rec_GATT_RequestReadEvent;
  r->GATT_RequestWriteEvent = rec_GATT_RequestWriteEvent;
  r->GATT_RequestExecWriteEvent = rec_GATT_RequestExecWriteEvent;
  r->GATT_ResponseConfirmResult = rec_GATT_ResponseConfirmResult;
  r->GATT_IndicatorSentResult = rec_GATT_IndicatorSentResult;
  r->GATT_CongestionEvent = rec_GATT_CongestionEvent;
  r->GATT_ConnectStatus = rec_GATT_ConnectStatus;
  r->GATT_SetRoleResult = rec_GATT_SetRoleResult;
  r->GATT_PeripheralAttributeListResult = rec_GATT_PeripheralAttributeListResult;
  r->GATT_PeripheralServiceListResult = rec_GATT_PeripheralServiceListResult;
  r->GATT_PeripheralListComplete = rec_GATT_PeripheralListComplete;
  r->GATT_ServiceRegister = rec_GATT_ServiceRegister;
  r->GATT_ServiceUnRegister = rec_GATT_ServiceUnRegister;
  r->GATT_BatteryLevelReadEvent = rec_GATT_BatteryLevelReadEvent;
  r->GATT_BloodPressureFeatureReadEvent = rec_GATT_BloodPressureFeatureReadEvent;
  r->GATT_SppRxReceiveEvent = rec_GATT_SppRxReceiveEvent;
  r->GATT_CharNotificationReq = rec_GATT_CharNotificationReq;
  r->LeTestRecvPacket = rec_LeTestRecvPacket;
}

// One call of one forwarder and what must come of it. The rows are walked by three cases: with a
// full record, with no record or empty slots, and with only the diagnostic slot set.
struct ForwarderCase {
  // Not unique among the rows: the five HSP forwarders deliver into the HFP slots 10, 13, 17, 18
  // and 19.
  int slot;
  // Used as the start of the log lines to look for and as the trace text of a failure, so it must
  // be spelled exactly as the forwarder logs itself.
  const char *forwarder;
  const char *check_name;  // the name of its thread check
  // Holds the formatted result, not the format. Some forwarders print a value in hexadecimal:
  // PairStates called with 1007 and 1008 logs "notify 1007 3f0", and RFCOMM with 1146 and 1147
  // logs "notify id 47a, st 1147". Changing an argument in such a row means changing this text as
  // well.
  const char *notify;      // the text after "<forwarder>(<line>): "; nullptr: no line at all
  // A plain function pointer, which a lambda converts to only if it captures nothing. That is why
  // the rows refer to the global g_device and build their fake pointers inside the lambda.
  void (*raise)();
  // In the order of the slot's parameters, which is not always the order of the forwarder's; the
  // object-push request is the row where the two differ.
  std::vector<uint64_t> expected;
};

// The table behind the cases that cover all forwarders. Within a row the arguments differ from one
// another, so an exchange of two of them is noticed. The five HSP rows at the end also pin what
// those forwarders add: ConnectStates(2) must arrive as state 2 with reason 0, and
// CommandError(33) as command 33 with error 1.
const std::vector<ForwarderCase> &forwarder_cases() {
  // Built on the first call and shared from then on, so the reference that is returned stays valid
  // for the rest of the program.
  static const std::vector<ForwarderCase> cases = {
    {1, "QX_CBK_LocalDeviceInfo", "QX_CBK_LocalDeviceInfo", "notify\n", [] { QX_CBK_LocalDeviceInfo(fake<const QXBT_LOCAL_DEVICE_INFO *>(1)); }, {w(fake<const QXBT_LOCAL_DEVICE_INFO *>(1))}},
    {2, "QX_CBK_PairedDeviceInfo", "QX_CBK_PairedDeviceInfo", "notify\n", [] { QX_CBK_PairedDeviceInfo(1002, fake<const QXBT_DEVICE_ENTRY *>(3)); }, {w(1002), w(fake<const QXBT_DEVICE_ENTRY *>(3))}},
    {3, "QX_CBK_InquiryStates", "QX_CBK_InquiryStates", "notify\n", [] { QX_CBK_InquiryStates(1004, fake<const QXBT_INQUIRY_ENTRY *>(5)); }, {w(1004), w(fake<const QXBT_INQUIRY_ENTRY *>(5))}},
    {4, "QX_CBK_PairStates", "QX_CBK_PairStates", "notify 1007 3f0\n", [] { QX_CBK_PairStates(&g_device, 1007, 1008); }, {w(&g_device), w(1007), w(1008)}},
    {6, "QX_CBK_PairingRequest", "QX_CBK_PairingRequest", "notify\n", [] { QX_CBK_PairingRequest(&g_device, uint8_t{110}, fake<const char *>(11), 1012); }, {w(&g_device), w(uint8_t{110}), w(fake<const char *>(11)), w(1012)}},
    {7, "QX_CBK_SspRequest", "QX_CBK_SspRequest", "QX_CBK_SspRequest notify\n", [] { QX_CBK_SspRequest(&g_device, uint8_t{114}, fake<const char *>(15), uint32_t{1016}, 1017); }, {w(&g_device), w(uint8_t{114}), w(fake<const char *>(15)), w(uint32_t{1016}), w(1017)}},
    {8, "QX_CBK_DisconnectReason", "QX_CBK_LinkLoss", "notify 3fb\n", [] { QX_CBK_DisconnectReason(&g_device, uint32_t{1019}); }, {w(&g_device), w(uint32_t{1019})}},
    {9, "QX_CBK_BtEnableState", "QX_CBK_BtEnableState", "notify\n", [] { QX_CBK_BtEnableState(1020); }, {w(1020)}},
    {10, "QX_CBK_HFP_ConnectStates", "QX_CBK_HFP_ConnectStates", "notify 1022 3ff\n", [] { QX_CBK_HFP_ConnectStates(&g_device, uint32_t{1022}, 1023); }, {w(&g_device), w(uint32_t{1022}), w(1023)}},
    {11, "QX_CBK_HFP_CallStatus", "QX_CBK_HFP_CallStatus", "notify\n", [] { QX_CBK_HFP_CallStatus(&g_device, uint32_t{1025}, fake<const char *>(26), 1027); }, {w(&g_device), w(uint32_t{1025}), w(fake<const char *>(26)), w(1027)}},
    {12, "QX_CBK_HFP_MptyCallStatus", "QX_CBK_HFP_MptyCallStatus", "notify\n", [] { QX_CBK_HFP_MptyCallStatus(&g_device, 1029, fake<const QXBT_MPTY_CALL *>(30), 1031); }, {w(&g_device), w(1029), w(fake<const QXBT_MPTY_CALL *>(30)), w(1031)}},
    {13, "QX_CBK_HFP_AudioStates", "QX_CBK_HFP_AudioStates", "notify 1033\n", [] { QX_CBK_HFP_AudioStates(&g_device, 1033); }, {w(&g_device), w(1033)}},
    {14, "QX_CBK_HFP_DeviceNotification", "QX_CBK_HFP_DeviceNotification", "notify\n", [] { QX_CBK_HFP_DeviceNotification(&g_device, uint32_t{1035}, 1036, fake<const char *>(37)); }, {w(&g_device), w(uint32_t{1035}), w(1036), w(fake<const char *>(37))}},
    {15, "QX_CBK_HFP_NetworkOperator", "QX_CBK_HFP_NetworkOperator", "notify\n", [] { QX_CBK_HFP_NetworkOperator(&g_device, fake<const char *>(39)); }, {w(&g_device), w(fake<const char *>(39))}},
    {16, "QX_CBK_HFP_VoiceRecognitionStates", "QX_CBK_HFP_VoiceRecognitionStates", "notify\n", [] { QX_CBK_HFP_VoiceRecognitionStates(&g_device, 1041); }, {w(&g_device), w(1041)}},
    {17, "QX_CBK_HFP_CommandOk", "QX_CBK_HFP_CommandOk", "notify\n", [] { QX_CBK_HFP_CommandOk(&g_device, 1043); }, {w(&g_device), w(1043)}},
    {18, "QX_CBK_HFP_CommandError", "QX_CBK_HFP_CommandError", "notify\n", [] { QX_CBK_HFP_CommandError(&g_device, uint32_t{1045}, 1046); }, {w(&g_device), w(uint32_t{1045}), w(1046)}},
    {19, "QX_CBK_HFP_VolumeChange", "QX_CBK_HFP_VolumeChange", "notify\n", [] { QX_CBK_HFP_VolumeChange(&g_device, 1048, 1049); }, {w(&g_device), w(1048), w(1049)}},
    {20, "QX_CBK_HFP_SubscriberInfo", "QX_CBK_HFP_SubscriberInfo", "notify\n", [] { QX_CBK_HFP_SubscriberInfo(&g_device, fake<const char *>(51), 1052); }, {w(&g_device), w(fake<const char *>(51)), w(1052)}},
    {21, "QX_CBK_HFP_ManufacturerID", "QX_CBK_HFP_ManufacturerID", "notify\n", [] { QX_CBK_HFP_ManufacturerID(&g_device, fake<const char *>(54)); }, {w(&g_device), w(fake<const char *>(54))}},
    {22, "QX_CBK_HFP_ManufacturerModelID", "QX_CBK_HFP_ManufacturerModelID", "notify\n", [] { QX_CBK_HFP_ManufacturerModelID(&g_device, fake<const char *>(56)); }, {w(&g_device), w(fake<const char *>(56))}},
    {23, "QX_CBK_A2DP_ConnectStates", "QX_CBK_A2DP_ConnectStates", "notify, 1058, 423\n", [] { QX_CBK_A2DP_ConnectStates(&g_device, uint32_t{1058}, 1059); }, {w(&g_device), w(uint32_t{1058}), w(1059)}},
    {24, "QX_CBK_A2DP_AudioStates", "QX_CBK_A2DP_AudioStates", "notify 1061\n", [] { QX_CBK_A2DP_AudioStates(&g_device, 1061); }, {w(&g_device), w(1061)}},
    {25, "QX_CBK_AVRCP_ConnectStates", "QX_CBK_AVRCP_ConnectStates", "notify 1063, 428\n", [] { QX_CBK_AVRCP_ConnectStates(&g_device, 1063, 1064); }, {w(&g_device), w(1063), w(1064)}},
    {26, "QX_CBK_AVRCP_RemoteFeature", "QX_CBK_AVRCP_RemoteFeature", "notify\n", [] { QX_CBK_AVRCP_RemoteFeature(&g_device, uint32_t{1066}); }, {w(&g_device), w(uint32_t{1066})}},
    {27, "QX_CBK_AVRCP_PlayStates", "QX_CBK_AVRCP_PlayStates", "notify\n", [] { QX_CBK_AVRCP_PlayStates(&g_device, uint32_t{1068}, uint32_t{1069}, uint32_t{1070}); }, {w(&g_device), w(uint32_t{1068}), w(uint32_t{1069}), w(uint32_t{1070})}},
    {28, "QX_CBK_AVRCP_ElementAttribute", "QX_CBK_AVRCP_ElementAttribute", "notify\n", [] { QX_CBK_AVRCP_ElementAttribute(&g_device, fake<const QXBT_AVRCP_ELEMENT_ATTR *>(72)); }, {w(&g_device), w(fake<const QXBT_AVRCP_ELEMENT_ATTR *>(72))}},
    {29, "QX_CBK_AVRCP_Capability", "QX_CBK_AVRCP_Capability", "notify\n", [] { QX_CBK_AVRCP_Capability(&g_device, fake<const uint8_t *>(74)); }, {w(&g_device), w(fake<const uint8_t *>(74))}},
    {30, "QX_CBK_AVRCP_Notification", "QX_CBK_AVRCP_Notification", "notify, event_id = 1076, type = 1077\n", [] { QX_CBK_AVRCP_Notification(&g_device, uint32_t{1076}, 1077, fake<const QXBT_AVRCP_EVENT_VALUE *>(78)); }, {w(&g_device), w(uint32_t{1076}), w(1077), w(fake<const QXBT_AVRCP_EVENT_VALUE *>(78))}},
    {31, "QX_CBK_AVRCP_ListPlayerAppAttr", "QX_CBK_AVRCP_ListPlayerAppAttr", "notify\n", [] { QX_CBK_AVRCP_ListPlayerAppAttr(&g_device, 1080, fake<const uint32_t *>(81)); }, {w(&g_device), w(1080), w(fake<const uint32_t *>(81))}},
    {32, "QX_CBK_AVRCP_ListPlayerAppValue", "QX_CBK_AVRCP_ListPlayerAppValue", "notify\n", [] { QX_CBK_AVRCP_ListPlayerAppValue(&g_device, uint32_t{1083}, 1084, fake<const uint8_t *>(85)); }, {w(&g_device), w(uint32_t{1083}), w(1084), w(fake<const uint8_t *>(85))}},
    {33, "QX_CBK_AVRCP_GetPlayerAppValue", "QX_CBK_AVRCP_GetPlayerAppValue", "notify\n", [] { QX_CBK_AVRCP_GetPlayerAppValue(&g_device, fake<const QXBT_AVRCP_PLAYER_SETTING *>(87)); }, {w(&g_device), w(fake<const QXBT_AVRCP_PLAYER_SETTING *>(87))}},
    {34, "QX_CBK_AVRCP_SetPlayerAppValue", "QX_CBK_AVRCP_SetPlayerAppValue", "notify\n", [] { QX_CBK_AVRCP_SetPlayerAppValue(&g_device); }, {w(&g_device)}},
    {35, "QX_CBK_AVRCP_CommandError", "QX_CBK_AVRCP_CommandError", "notify\n", [] { QX_CBK_AVRCP_CommandError(&g_device, uint32_t{1090}, uint32_t{1091}, uint32_t{1092}, 1093); }, {w(&g_device), w(uint32_t{1090}), w(uint32_t{1091}), w(uint32_t{1092}), w(1093)}},
    {36, "QX_CBK_AVRCP_PassthroughRsp", "QX_CBK_AVRCP_PassthroughRsp", "notify\n", [] { QX_CBK_AVRCP_PassthroughRsp(&g_device, uint32_t{1095}, uint32_t{1096}); }, {w(&g_device), w(uint32_t{1095}), w(uint32_t{1096})}},
    {37, "QX_CBK_AVRCP_SetAddressedPlayer", "QX_CBK_AVRCP_SetAddressedPlayer", "notify\n", [] { QX_CBK_AVRCP_SetAddressedPlayer(&g_device); }, {w(&g_device)}},
    {38, "QX_CBK_AVRCP_SetBrowsedPlayer", "QX_CBK_AVRCP_SetBrowsedPlayer", "notify\n", [] { QX_CBK_AVRCP_SetBrowsedPlayer(&g_device, fake<const QXBT_AVRCP_BROWSED_PLAYER *>(99)); }, {w(&g_device), w(fake<const QXBT_AVRCP_BROWSED_PLAYER *>(99))}},
    {39, "QX_CBK_AVRCP_ChangePath", "QX_CBK_AVRCP_ChangePath", "notify\n", [] { QX_CBK_AVRCP_ChangePath(&g_device); }, {w(&g_device)}},
    {40, "QX_CBK_AVRCP_PlayerItem", "QX_CBK_AVRCP_PlayerItem", "notify\n", [] { QX_CBK_AVRCP_PlayerItem(&g_device, fake<const QXBT_AVRCP_PLAYER_ITEM *>(102)); }, {w(&g_device), w(fake<const QXBT_AVRCP_PLAYER_ITEM *>(102))}},
    {41, "QX_CBK_AVRCP_FolderItem", "QX_CBK_AVRCP_FolderItem", "notify\n", [] { QX_CBK_AVRCP_FolderItem(&g_device, fake<const QXBT_AVRCP_FOLDER_ITEM *>(104)); }, {w(&g_device), w(fake<const QXBT_AVRCP_FOLDER_ITEM *>(104))}},
    {42, "QX_CBK_AVRCP_MediaItem", "QX_CBK_AVRCP_MediaItem", "notify\n", [] { QX_CBK_AVRCP_MediaItem(&g_device, fake<const QXBT_AVRCP_MEDIA_ITEM *>(106)); }, {w(&g_device), w(fake<const QXBT_AVRCP_MEDIA_ITEM *>(106))}},
    {43, "QX_CBK_AVRCP_GetItemSuccess", "QX_CBK_AVRCP_GetItemSuccess", "notify\n", [] { QX_CBK_AVRCP_GetItemSuccess(&g_device, 1108); }, {w(&g_device), w(1108)}},
    {44, "QX_CBK_AVRCP_GetItemAttr", "QX_CBK_AVRCP_GetItemAttr", "notify\n", [] { QX_CBK_AVRCP_GetItemAttr(&g_device, 0x1122334455667788ull, fake<const QXBT_AVRCP_ELEMENT_ATTR *>(111)); }, {w(&g_device), w(0x1122334455667788ull), w(fake<const QXBT_AVRCP_ELEMENT_ATTR *>(111))}},
    {45, "QX_CBK_AVRCP_PlayItem", "QX_CBK_AVRCP_PlayItem", "notify\n", [] { QX_CBK_AVRCP_PlayItem(&g_device); }, {w(&g_device)}},
    {46, "QX_CBK_PB_ContactsInfo", "QX_CBK_PB_ContactsInfo", nullptr, [] { QX_CBK_PB_ContactsInfo(&g_device, fake<const QXBT_PB_CONTACT *>(114)); }, {w(&g_device), w(fake<const QXBT_PB_CONTACT *>(114))}},
    {47, "QX_CBK_PB_DownloadStates", "QX_CBK_PB_DownloadStates", "notify 1116\n", [] { QX_CBK_PB_DownloadStates(&g_device, uint32_t{1116}); }, {w(&g_device), w(uint32_t{1116})}},
    {48, "QX_CBK_PB_TotalContact", "QX_CBK_PB_TotalContact", "notify\n", [] { QX_CBK_PB_TotalContact(uint32_t{1117}, 1118, &g_device); }, {w(uint32_t{1117}), w(1118), w(&g_device)}},
    {49, "QX_CBK_MAP_DownloadState", "QX_CBK_MAP_DownloadState", "notify\n", [] { QX_CBK_MAP_DownloadState(&g_device, uint32_t{1121}); }, {w(&g_device), w(uint32_t{1121})}},
    {50, "QX_CBK_MAP_NotificationState", "QX_CBK_MAP_NotificationState", "notify\n", [] { QX_CBK_MAP_NotificationState(&g_device, 1123); }, {w(&g_device), w(1123)}},
    {51, "QX_CBK_MAP_TotalMessage", "QX_CBK_MAP_TotalMessage", "notify\n", [] { QX_CBK_MAP_TotalMessage(&g_device, uint32_t{1125}, uint32_t{1126}, 1127); }, {w(&g_device), w(uint32_t{1125}), w(uint32_t{1126}), w(1127)}},
    {52, "QX_CBK_MAP_DownloadMessage", "QX_CBK_MAP_DownloadMessage", "notify\n", [] { QX_CBK_MAP_DownloadMessage(&g_device, fake<const void *>(129), 1130); }, {w(&g_device), w(fake<const void *>(129)), w(1130)}},
    {53, "QX_CBK_MAP_SendMessage", "QX_CBK_MAP_SendMessage", "notify\n", [] { QX_CBK_MAP_SendMessage(&g_device, fake<const char *>(132), uint32_t{1133}); }, {w(&g_device), w(fake<const char *>(132)), w(uint32_t{1133})}},
    {54, "QX_CBK_MAP_DeleteMessage", "QX_CBK_MAP_DeleteMessage", "notify\n", [] { QX_CBK_MAP_DeleteMessage(&g_device, fake<const char *>(135), uint32_t{1136}); }, {w(&g_device), w(fake<const char *>(135)), w(uint32_t{1136})}},
    {55, "QX_CBK_MAP_ChangeReadStatus", "QX_CBK_MAP_ChangeReadStatus", "notify\n", [] { QX_CBK_MAP_ChangeReadStatus(&g_device, fake<const char *>(138), uint32_t{1139}); }, {w(&g_device), w(fake<const char *>(138)), w(uint32_t{1139})}},
    {56, "QX_CBK_MAP_EventReport", "QX_CBK_MAP_EventReport", "notify\n", [] { QX_CBK_MAP_EventReport(&g_device, uint32_t{1141}, fake<const char *>(142), 1143, 1144); }, {w(&g_device), w(uint32_t{1141}), w(fake<const char *>(142)), w(1143), w(1144)}},
    {57, "QX_CBK_RFCOMM_ConnectStates", "QX_CBK_RFCOMM_ConnectStates", "notify id 47a, st 1147\n", [] { QX_CBK_RFCOMM_ConnectStates(&g_device, uint32_t{1146}, 1147); }, {w(&g_device), w(uint32_t{1146}), w(1147)}},
    {58, "QX_CBK_HIDD_ConnectStates", "QX_CBK_HIDD_ConnectStates", "notify\n", [] { QX_CBK_HIDD_ConnectStates(&g_device, uint32_t{1149}); }, {w(&g_device), w(uint32_t{1149})}},
    {59, "QX_CBK_OPP_DownloadStates", "QX_CBK_OPP_DownloadStates", "notify 1151\n", [] { QX_CBK_OPP_DownloadStates(&g_device, uint32_t{1151}); }, {w(&g_device), w(uint32_t{1151})}},
    {61, "QX_CBK_GATT_ScanResult", "QX_CBK_GATT_ScanResult", "notify\n", [] { QX_CBK_GATT_ScanResult(uintptr_t{0x5098}, uintptr_t{0x5099}, uintptr_t{0x509a}); }, {w(uintptr_t{0x5098}), w(uintptr_t{0x5099}), w(uintptr_t{0x509a})}},
    {62, "QX_CBK_GATT_SearchComplete", "QX_CBK_GATT_SearchComplete", "notify\n", [] { QX_CBK_GATT_SearchComplete(uintptr_t{0x509b}); }, {w(uintptr_t{0x509b})}},
    {63, "QX_CBK_GATT_SearchResult", "QX_CBK_GATT_SearchResult", "notify\n", [] { QX_CBK_GATT_SearchResult(uintptr_t{0x509c}, uintptr_t{0x509d}); }, {w(uintptr_t{0x509c}), w(uintptr_t{0x509d})}},
    {64, "QX_CBK_GATT_GetIncludeServiceResult", "QX_CBK_GATT_GetIncludeServiceResult", "notify\n", [] { QX_CBK_GATT_GetIncludeServiceResult(uintptr_t{0x509e}, uintptr_t{0x509f}, uintptr_t{0x50a0}); }, {w(uintptr_t{0x509e}), w(uintptr_t{0x509f}), w(uintptr_t{0x50a0})}},
    {65, "QX_CBK_GATT_GetCharacteristicResult", "QX_CBK_GATT_GetCharacteristicResult", "notify\n", [] { QX_CBK_GATT_GetCharacteristicResult(uintptr_t{0x50a1}, uintptr_t{0x50a2}, uintptr_t{0x50a3}, uintptr_t{0x50a4}); }, {w(uintptr_t{0x50a1}), w(uintptr_t{0x50a2}), w(uintptr_t{0x50a3}), w(uintptr_t{0x50a4})}},
    {66, "QX_CBK_GATT_GetDescriptorResult", "QX_CBK_GATT_GetDescriptorResult", "notify\n", [] { QX_CBK_GATT_GetDescriptorResult(uintptr_t{0x50a5}, uintptr_t{0x50a6}, uintptr_t{0x50a7}, uintptr_t{0x50a8}); }, {w(uintptr_t{0x50a5}), w(uintptr_t{0x50a6}), w(uintptr_t{0x50a7}), w(uintptr_t{0x50a8})}},
    {67, "QX_CBK_GATT_RegisterNotify", "QX_CBK_GATT_RegisterNotify", "notify\n", [] { QX_CBK_GATT_RegisterNotify(uintptr_t{0x50a9}, uintptr_t{0x50aa}); }, {w(uintptr_t{0x50a9}), w(uintptr_t{0x50aa})}},
    {68, "QX_CBK_GATT_Notify", "QX_CBK_GATT_Notify", "notify\n", [] { QX_CBK_GATT_Notify(uintptr_t{0x50ab}, uintptr_t{0x50ac}, uintptr_t{0x50ad}, uintptr_t{0x50ae}, uintptr_t{0x50af}); }, {w(uintptr_t{0x50ab}), w(uintptr_t{0x50ac}), w(uintptr_t{0x50ad}), w(uintptr_t{0x50ae}), w(uintptr_t{0x50af})}},
    {69, "QX_CBK_GATT_ReadCharacteristicResult", "QX_CBK_GATT_ReadCharacteristicResult", "notify\n", [] { QX_CBK_GATT_ReadCharacteristicResult(uintptr_t{0x50b0}, uintptr_t{0x50b1}, uintptr_t{0x50b2}, uintptr_t{0x50b3}, uintptr_t{0x50b4}, uintptr_t{0x50b5}); }, {w(uintptr_t{0x50b0}), w(uintptr_t{0x50b1}), w(uintptr_t{0x50b2}), w(uintptr_t{0x50b3}), w(uintptr_t{0x50b4}), w(uintptr_t{0x50b5})}},
    {70, "QX_CBK_GATT_WriteCharacteristicResult", "QX_CBK_GATT_WriteCharacteristicResult", "notify\n", [] { QX_CBK_GATT_WriteCharacteristicResult(uintptr_t{0x50b6}, uintptr_t{0x50b7}, uintptr_t{0x50b8}); }, {w(uintptr_t{0x50b6}), w(uintptr_t{0x50b7}), w(uintptr_t{0x50b8})}},
    {71, "QX_CBK_GATT_ReadDescriptorResult", "QX_CBK_GATT_ReadDescriptorResult", "notify\n", [] { QX_CBK_GATT_ReadDescriptorResult(uintptr_t{0x50b9}, uintptr_t{0x50ba}, uintptr_t{0x50bb}, uintptr_t{0x50bc}, uintptr_t{0x50bd}, uintptr_t{0x50be}, uintptr_t{0x50bf}); }, {w(uintptr_t{0x50b9}), w(uintptr_t{0x50ba}), w(uintptr_t{0x50bb}), w(uintptr_t{0x50bc}), w(uintptr_t{0x50bd}), w(uintptr_t{0x50be}), w(uintptr_t{0x50bf})}},
    {72, "QX_CBK_GATT_WriteDescriptorResult", "QX_CBK_GATT_WriteDescriptorResult", "notify\n", [] { QX_CBK_GATT_WriteDescriptorResult(uintptr_t{0x50c0}, uintptr_t{0x50c1}, uintptr_t{0x50c2}, uintptr_t{0x50c3}); }, {w(uintptr_t{0x50c0}), w(uintptr_t{0x50c1}), w(uintptr_t{0x50c2}), w(uintptr_t{0x50c3})}},
    {73, "QX_CBK_GATT_ReadRssi", "QX_CBK_GATT_GetRssi", "notify\n", [] { QX_CBK_GATT_ReadRssi(uintptr_t{0x50c4}, uintptr_t{0x50c5}, uintptr_t{0x50c6}); }, {w(uintptr_t{0x50c4}), w(uintptr_t{0x50c5}), w(uintptr_t{0x50c6})}},
    {74, "QX_CBK_GATT_SetAdvDataResult", "QX_CBK_GATT_SetAdvDataResult", "QX_CBK_GATT_SetAdvDataResult notify\n", [] { QX_CBK_GATT_SetAdvDataResult(uintptr_t{0x50c7}); }, {w(uintptr_t{0x50c7})}},
    {75, "QX_CBK_GATT_ClientRegister", "QX_CBK_GATT_ClientRegister", "notify\n", [] { QX_CBK_GATT_ClientRegister(uintptr_t{0x50c8}); }, {w(uintptr_t{0x50c8})}},
    {76, "QX_CBK_GATT_ServiceAddedResult", "QX_CBK_GATT_ServiceAddedResult", "notify\n", [] { QX_CBK_GATT_ServiceAddedResult(uintptr_t{0x50c9}, uintptr_t{0x50ca}, uintptr_t{0x50cb}); }, {w(uintptr_t{0x50c9}), w(uintptr_t{0x50ca}), w(uintptr_t{0x50cb})}},
    {77, "QX_CBK_GATT_CharAddedResult", "QX_CBK_GATT_CharAddedResult", "notify\n", [] { QX_CBK_GATT_CharAddedResult(uintptr_t{0x50cc}, uintptr_t{0x50cd}, uintptr_t{0x50ce}, uintptr_t{0x50cf}); }, {w(uintptr_t{0x50cc}), w(uintptr_t{0x50cd}), w(uintptr_t{0x50ce}), w(uintptr_t{0x50cf})}},
    {78, "QX_CBK_GATT_DescriptorAddedResult", "QX_CBK_GATT_DescriptorAddedResult", "notify\n", [] { QX_CBK_GATT_DescriptorAddedResult(uintptr_t{0x50d0}, uintptr_t{0x50d1}, uintptr_t{0x50d2}, uintptr_t{0x50d3}); }, {w(uintptr_t{0x50d0}), w(uintptr_t{0x50d1}), w(uintptr_t{0x50d2}), w(uintptr_t{0x50d3})}},
    {79, "QX_CBK_GATT_ServiceStartResult", "QX_CBK_GATT_ServiceStartResult", "notify\n", [] { QX_CBK_GATT_ServiceStartResult(uintptr_t{0x50d4}, uintptr_t{0x50d5}); }, {w(uintptr_t{0x50d4}), w(uintptr_t{0x50d5})}},
    {80, "QX_CBK_GATT_ServiceStopResult", "QX_CBK_GATT_ServiceStopResult", "notify\n", [] { QX_CBK_GATT_ServiceStopResult(uintptr_t{0x50d6}, uintptr_t{0x50d7}); }, {w(uintptr_t{0x50d6}), w(uintptr_t{0x50d7})}},
    {81, "QX_CBK_GATT_ServiceDeletedResult", "QX_CBK_GATT_ServiceDeletedResult", "notify\n", [] { QX_CBK_GATT_ServiceDeletedResult(uintptr_t{0x50d8}, uintptr_t{0x50d9}); }, {w(uintptr_t{0x50d8}), w(uintptr_t{0x50d9})}},
    {82, "QX_CBK_GATT_RequestReadEvent", "QX_CBK_GATT_RequestReadEvent", "notify\n", [] { QX_CBK_GATT_RequestReadEvent(uintptr_t{0x50da}, uintptr_t{0x50db}, uintptr_t{0x50dc}, uintptr_t{0x50dd}, uintptr_t{0x50de}); }, {w(uintptr_t{0x50da}), w(uintptr_t{0x50db}), w(uintptr_t{0x50dc}), w(uintptr_t{0x50dd}), w(uintptr_t{0x50de})}},
    {83, "QX_CBK_GATT_RequestWriteEvent", "QX_CBK_GATT_RequestWriteEvent", "notify\n", [] { QX_CBK_GATT_RequestWriteEvent(uintptr_t{0x50df}, uintptr_t{0x50e0}, uintptr_t{0x50e1}, uintptr_t{0x50e2}, uintptr_t{0x50e3}, uintptr_t{0x50e4}, uintptr_t{0x50e5}, uintptr_t{0x50e6}); }, {w(uintptr_t{0x50df}), w(uintptr_t{0x50e0}), w(uintptr_t{0x50e1}), w(uintptr_t{0x50e2}), w(uintptr_t{0x50e3}), w(uintptr_t{0x50e4}), w(uintptr_t{0x50e5}), w(uintptr_t{0x50e6})}},
    {84, "QX_CBK_GATT_RequestExecWriteEvent", "QX_CBK_GATT_RequestExecWriteEvent", "notify\n", [] { QX_CBK_GATT_RequestExecWriteEvent(uintptr_t{0x50e7}, uintptr_t{0x50e8}, uintptr_t{0x50e9}); }, {w(uintptr_t{0x50e7}), w(uintptr_t{0x50e8}), w(uintptr_t{0x50e9})}},
    {85, "QX_CBK_GATT_ResponseConfirmResult", "QX_CBK_GATT_ResponseConfirmResult", "notify\n", [] { QX_CBK_GATT_ResponseConfirmResult(uintptr_t{0x50ea}); }, {w(uintptr_t{0x50ea})}},
    {86, "QX_CBK_GATT_IndicatorSentResult", "QX_CBK_GATT_IndicatorSentResult", "notify\n", [] { QX_CBK_GATT_IndicatorSentResult(uintptr_t{0x50eb}); }, {w(uintptr_t{0x50eb})}},
    {87, "QX_CBK_GATT_CongestionEvent", "QX_CBK_GATT_CongestionEvent", "notify\n", [] { QX_CBK_GATT_CongestionEvent(uintptr_t{0x50ec}); }, {w(uintptr_t{0x50ec})}},
    {88, "QX_CBK_GATT_ConnectStatus", "QX_CBK_GATT_ConnectStatus", "notify\n", [] { QX_CBK_GATT_ConnectStatus(uintptr_t{0x50ed}, uintptr_t{0x50ee}, uintptr_t{0x50ef}); }, {w(uintptr_t{0x50ed}), w(uintptr_t{0x50ee}), w(uintptr_t{0x50ef})}},
    {89, "QX_CBK_GATT_SetRoleResult", "QX_CBK_GATT_SetRoleResult", "notify\n", [] { QX_CBK_GATT_SetRoleResult(uintptr_t{0x50f0}, uintptr_t{0x50f1}); }, {w(uintptr_t{0x50f0}), w(uintptr_t{0x50f1})}},
    {90, "QX_CBK_GATT_PeripheralAttributeListResult", "QX_CBK_GATT_PeripheralAttributeListResult", "notify\n", [] { QX_CBK_GATT_PeripheralAttributeListResult(uintptr_t{0x50f2}, uintptr_t{0x50f3}, uintptr_t{0x50f4}, uintptr_t{0x50f5}); }, {w(uintptr_t{0x50f2}), w(uintptr_t{0x50f3}), w(uintptr_t{0x50f4}), w(uintptr_t{0x50f5})}},
    {91, "QX_CBK_GATT_PeripheralServiceListResult", "QX_CBK_GATT_PeripheralServiceListResult", "notify\n", [] { QX_CBK_GATT_PeripheralServiceListResult(uintptr_t{0x50f6}, uintptr_t{0x50f7}); }, {w(uintptr_t{0x50f6}), w(uintptr_t{0x50f7})}},
    {92, "QX_CBK_GATT_PeripheralListComplete", "QX_CBK_GATT_PeripheralListComplete", "notify\n", [] { QX_CBK_GATT_PeripheralListComplete(uintptr_t{0x50f8}); }, {w(uintptr_t{0x50f8})}},
    {93, "QX_CBK_GATT_ServiceRegister", "QX_CBK_GATT_ServiceRegister", "notify\n", [] { QX_CBK_GATT_ServiceRegister(uintptr_t{0x50f9}); }, {w(uintptr_t{0x50f9})}},
    {94, "QX_CBK_GATT_ServiceUnRegister", "QX_CBK_GATT_ServiceUnRegister", "notify\n", [] { QX_CBK_GATT_ServiceUnRegister(uintptr_t{0x50fa}); }, {w(uintptr_t{0x50fa})}},
    {95, "QX_CBK_GATT_BatteryLevelReadEvent", "QX_CBK_GATT_BatteryLevelReadEvent", "notify\n", [] { QX_CBK_GATT_BatteryLevelReadEvent(uintptr_t{0x50fb}, uintptr_t{0x50fc}); }, {w(uintptr_t{0x50fb}), w(uintptr_t{0x50fc})}},
    {96, "QX_CBK_GATT_BloodPressureFeatureReadEvent", "QX_CBK_GATT_BloodPressureFeatureReadEvent", "notify\n", [] { QX_CBK_GATT_BloodPressureFeatureReadEvent(uintptr_t{0x50fd}, uintptr_t{0x50fe}); }, {w(uintptr_t{0x50fd}), w(uintptr_t{0x50fe})}},
    {97, "QX_CBK_GATT_SppRxReceiveEvent", "QX_CBK_GATT_SppRxReceiveEvent", "notify\n", [] { QX_CBK_GATT_SppRxReceiveEvent(uintptr_t{0x50ff}, uintptr_t{0x5100}, uintptr_t{0x5101}); }, {w(uintptr_t{0x50ff}), w(uintptr_t{0x5100}), w(uintptr_t{0x5101})}},
    {98, "QX_CBK_GATT_CharNotificationReq", "QX_CBK_GATT_CharNotificationReq", "notify\n", [] { QX_CBK_GATT_CharNotificationReq(uintptr_t{0x5102}, uintptr_t{0x5103}, uintptr_t{0x5104}); }, {w(uintptr_t{0x5102}), w(uintptr_t{0x5103}), w(uintptr_t{0x5104})}},
    {99, "QX_CBK_LeTestRecvPacket", "QX_CBK_LeTestRecvPacket", "notify\n", [] { QX_CBK_LeTestRecvPacket(1261); }, {w(1261)}},
    {60, "QX_CBK_OPP_AccessRequest", "QX_CBK_OPP_AccessRequest", "notify\n",
     [] { QX_CBK_OPP_AccessRequest(&g_device, fake<const char *>(200), fake<const char *>(201), fake<const char *>(202)); },
     {w(&g_device), w(fake<const char *>(202)), w(fake<const char *>(200)), w(fake<const char *>(201))}},
    {10, "QX_CBK_HSP_ConnectStates", "QX_CBK_HSP_ConnectStates", "notify\n",
     [] { QX_CBK_HSP_ConnectStates(&g_device, 2); }, {w(&g_device), w(uint32_t{2}), w(0)}},
    {13, "QX_CBK_HSP_AudioStates", "QX_CBK_HSP_AudioStates", "notify\n",
     [] { QX_CBK_HSP_AudioStates(&g_device, 4); }, {w(&g_device), w(4)}},
    {17, "QX_CBK_HSP_CommandOk", "QX_CBK_HSP_CommandOk", "notify\n",
     [] { QX_CBK_HSP_CommandOk(&g_device, 31); }, {w(&g_device), w(31)}},
    {18, "QX_CBK_HSP_CommandError", "QX_CBK_HSP_CommandError", "notify\n",
     [] { QX_CBK_HSP_CommandError(&g_device, 33); }, {w(&g_device), w(uint32_t{33}), w(1)}},
    {19, "QX_CBK_HSP_VolumeChange", "QX_CBK_HSP_VolumeChange", "notify\n",
     [] { QX_CBK_HSP_VolumeChange(&g_device, 1, 12); }, {w(&g_device), w(1), w(12)}},
  };
  return cases;
}

// The notify line of a forwarder and its index, at or after `from`.
long find_line(const std::vector<qxtest::LogLine> &lines, size_t from, const std::string &needle) {
  // Starting at an index is what lets a caller ask for a line written after a given moment. A
  // `from` at or past the end finds nothing and does not fail.
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].text.find(needle) != std::string::npos) return static_cast<long>(i);
  // The result is signed so that "not found" stays distinct from a hit at index 0, which is a
  // position the cases do expect.
  return -1;
}

// ---- The recorded thread; these run first, before anything records one ----

TEST(HubThread, EventsBeforeTheThreadIsRecordedAreDeliveredAndLogged) {
  // This case uses no fixture on purpose: Forwarders::SetUp records the running thread as the
  // delivering one, and the message expected below would then not be written.
  qxtest::LogCapture log;
  QXBT_CALLBACKS all;
  fill_all(&all);
  QX_CBK_Init(&all);
  // Drops whatever was delivered up to here, so that the count below stands for the single event
  // raised next.
  take();
  QX_CBK_BtEnableState(1);
  auto d = take();
  // Fatal, because the next check reads the first element.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].slot, 9);
  // The text is checked in two halves, since a number that changes with the source stands between
  // the parentheses. The line comes from the thread check and carries its name, not the
  // forwarder's.
  EXPECT_TRUE(log.contains("Tessomar_cb check_callback("));
  EXPECT_TRUE(log.contains("): callback QX_CBK_BtEnableState is not btif thread\n")) << log.dump();
  // Takes the record out of use before the local it was made from goes out of scope, so a later
  // event cannot arrive through it.
  QX_CBK_Init(nullptr);
}

// Three threads take part: one that records itself and waits, one that raises an event and ends,
// and the main thread. The waits and joins fix the order of the four deliveries as raiser, main
// thread, then two from the recorded thread, and the checks by index rely on that.
TEST(HubThread, OnlyTheRecordedThreadDeliversWithoutTheLine) {
  qxtest::LogCapture log;
  QXBT_CALLBACKS all;
  fill_all(&all);
  QX_CBK_Init(&all);
  take();
  // The recorded thread stays alive while the others raise (an ended
  // thread's id may be given to the next one).
  std::mutex m;
  // Used in both directions, first to tell the main thread that recording is done and then to let
  // the recorded thread raise its events.
  std::condition_variable cv;
  // 0 at the start, 1 once the thread has recorded itself, 2 when it may deliver. It is written
  // and read only with `m` held.
  int step = 0;
  // Written by the thread before it announces step 1 and read after the join, so the two accesses
  // cannot overlap.
  pthread_t recorded{};
  std::thread btif([&] {
    recorded = pthread_self();
    // Must come before step 1 is announced: the main thread goes on to raise events as soon as it
    // sees that step, and those need a recorded thread to differ from.
    QX_CBK_CallbackThread();
    std::unique_lock<std::mutex> lock(m);
    step = 1;
    cv.notify_all();
    // Keeps the thread alive, and with it its id, while the others raise their events. The
    // predicate makes a spurious wake-up go back to waiting.
    cv.wait(lock, [&] { return step == 2; });
    // wait() returns with the mutex held; it is given back here so that no test lock is held while
    // the callbacks run.
    lock.unlock();
    QX_CBK_HFP_AudioStates(&g_device, 4);
    QX_CBK_DisconnectReason(&g_device, 8);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate is tested before sleeping, so nothing is lost if the thread has already
    // announced step 1 and its notification went by unheard.
    cv.wait(lock, [&] { return step == 1; });
  }
  pthread_t other{};
  std::thread raiser([&] {
    other = pthread_self();
    QX_CBK_HFP_AudioStates(&g_device, 2);
  });
  // Joined before the main thread raises its own event, which makes the raiser's delivery the
  // first in the list.
  raiser.join();
  QX_CBK_HFP_AudioStates(&g_device, 3);  // the main thread is not the recorded one either
  // One line for the raiser and one for the main thread. The recorded thread is still waiting at
  // this point and has raised nothing.
  EXPECT_EQ(log.count("callback QX_CBK_HFP_AudioStates is not btif thread"), 2u) << log.dump();

  // From here on only the recorded thread raises events, so any thread message found after the
  // join would belong to it.
  log.clear();
  {
    std::lock_guard<std::mutex> lock(m);
    step = 2;
    cv.notify_all();
  }
  // After the join both of the thread's deliveries are in the list and `recorded` can be read
  // without a lock.
  btif.join();
  auto d = take();
  // The raiser's event, the main thread's and the two of the recorded thread; a wrong thread is
  // logged but does not keep the event from being delivered.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_TRUE(pthread_equal(d[0].thread, other));  // delivered on the raising thread
  // State 3 is the value the main thread raised, so this pins the second place to it.
  EXPECT_EQ(d[1].args[1], 3u);
  EXPECT_TRUE(pthread_equal(d[2].thread, recorded));
  EXPECT_FALSE(log.contains("is not btif thread")) << log.dump();

  // Another thread now: the disconnection's check carries its own name.
  log.clear();
  QX_CBK_DisconnectReason(&g_device, 8);
  EXPECT_TRUE(log.contains("callback QX_CBK_LinkLoss is not btif thread")) << log.dump();
  // The event raised on the wrong thread is still delivered, exactly once.
  EXPECT_EQ(take().size(), 1u);
  QX_CBK_Init(nullptr);
}

// ---- Every forwarder ----

class Forwarders : public ::testing::Test {
 protected:
  // Puts the hub in a known state: adapter on, this thread recorded, every slot filled. The order
  // matters at the end, where take() comes after the registration so that nothing delivered during
  // the preparation is counted by a case.
  void SetUp() override {
    // With the adapter off, the phonebook and object-push forwarders do more than deliver; those
    // paths belong to the ObexRecheck cases.
    g_power = 1;
    QX_CBK_CallbackThread();  // this thread delivers: no thread lines in the way
    fill_all(&all_);
    QX_CBK_Init(&all_);
    // From now on record() notes how many log lines existed when a slot ran; the checks of the
    // order of lines and calls need that number.
    g_log = &log_;
    take();
  }
  // Runs before the members are destroyed. Clearing the log pointer and the registered record here
  // keeps a later event from reaching log_ or all_ after their end.
  void TearDown() override {
    g_log = nullptr;
    QX_CBK_Init(nullptr);
  }
  QXBT_CALLBACKS all_;
  // Captures from the construction of the fixture on, so it also holds lines from SetUp; a case
  // that counts or indexes lines clears it first.
  qxtest::LogCapture log_;
};

// Walks all the rows and checks, for each, one delivery with the right slot, arguments and thread,
// placed between the forwarder's first and last log line. At the end it checks that the rows
// together reach every slot that is meant to have one.
TEST_F(Forwarders, EachDeliversItsArgumentsUnchangedToItsSlotBetweenItsLines) {
  std::vector<int> slots_seen;
  for (const ForwarderCase &c : forwarder_cases()) {
    // Adds the forwarder's name to any failure in this round of the loop, since the failing source
    // line is the same for all rows.
    SCOPED_TRACE(c.forwarder);
    // Makes the forwarder's own notify line the first one in the log, which the check for index 0
    // below depends on.
    log_.clear();
    c.raise();
    auto d = take();
    // Fatal because the checks after it read d[0]. A forwarder that delivered twice would fail
    // here as well.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].slot, c.slot);
    EXPECT_EQ(d[0].args, c.expected);
    EXPECT_TRUE(pthread_equal(d[0].thread, pthread_self()));
    slots_seen.push_back(c.slot);
    const auto lines = log_.lines();
    // Holds for the phonebook contact row alone: that forwarder must leave no hub line, neither
    // notify nor "Finished", so the order checks below do not apply to it.
    if (c.notify == nullptr) {
      EXPECT_EQ(find_line(lines, 0, "Tessomar_cb"), -1) << log_.dump();
      continue;
    }
    // The opening parenthesis ends the name, so a forwarder whose name merely begins the same way
    // is not taken for this one.
    const long notify = find_line(lines, 0, std::string("Tessomar_cb ") + c.forwarder + "(");
    ASSERT_EQ(notify, 0) << log_.dump();
    // Compared from the closing parenthesis on, which leaves out the number inside. SspRequest and
    // SetAdvDataResult repeat their own name in this text, and their rows include it.
    EXPECT_NE(lines[0].text.find(std::string("): ") + c.notify), std::string::npos) << lines[0].text;
    // At least the notify line had been written when the slot ran, which proves that it came
    // before the call.
    ASSERT_GE(d[0].lines_before, 1u);
    // The search starts at the first line that did not exist yet when the slot ran. If only the
    // notify line had been written, lines_before is 1 and the search begins at index 1, so a hit
    // here was certainly logged after the call.
    const long finished = find_line(lines, d[0].lines_before, "Tessomar_cb ");
    ASSERT_GE(finished, 0) << log_.dump();
    // The expected text is put together from the forwarder's name and the found line's own
    // remainder from its first parenthesis. The two are equal only if the name in the line is this
    // forwarder's, whatever number follows it.
    EXPECT_EQ(lines[finished].text,
              std::string("Tessomar_cb ") + c.forwarder + lines[finished].text.substr(lines[finished].text.find('(')))
        << "the next hub line after the call is the forwarder's own";
    EXPECT_NE(lines[finished].text.find("): Finished\n"), std::string::npos) << log_.dump();
  }
  // All slots but the diagnostic one, each reached.
  std::sort(slots_seen.begin(), slots_seen.end());
  // unique() removes only neighbouring duplicates, so it relies on the sort before it. The
  // duplicates come from the HSP rows, which share slots with HFP ones.
  slots_seen.erase(std::unique(slots_seen.begin(), slots_seen.end()), slots_seen.end());
  // The slot numbers run from 1 to 99, and 5 is the diagnostic slot, which leaves 98. The table
  // has 103 rows because five of them share a slot.
  EXPECT_EQ(slots_seen.size(), 98u);
}

// Covers two ways of having no receiver: no record at all, and a record whose slots are null. The
// log is checked in the first pass only; the second pass shows that the null slots are not called.
TEST_F(Forwarders, NullRecordOrNullSlotCallsNothingAndStillLogs) {
  QX_CBK_Init(nullptr);
  for (const ForwarderCase &c : forwarder_cases()) {
    log_.clear();
    c.raise();
    if (c.notify != nullptr) {
      // Exactly two lines carry the name, the notify line and the "Finished" line, so the missing
      // receiver must not cut the forwarder short.
      EXPECT_EQ(log_.count(std::string("Tessomar_cb ") + c.forwarder + "("), 2u) << c.forwarder << log_.dump();
      EXPECT_TRUE(log_.contains("): Finished\n"));
    }
  }
  // Value initialisation makes all the slots null and leaves the size at 0.
  QXBT_CALLBACKS empty{};
  QX_CBK_Init(&empty);
  for (const ForwarderCase &c : forwarder_cases()) c.raise();
  // Called separately because this event has no slot and therefore no row in the table.
  QX_CBK_GATT_MtuChangedResult();
  // Nothing was taken since SetUp, so this one check speaks for both passes.
  EXPECT_TRUE(take().empty());
}

// With a full record registered there is still no delivery, so what remains to be seen of this
// event is its two log lines and its thread check.
TEST_F(Forwarders, MtuChangedLogsAndChecksOnly) {
  QX_CBK_GATT_MtuChangedResult();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(log_.count("Tessomar_cb QX_CBK_GATT_MtuChangedResult("), 2u) << log_.dump();
  // Joined at once, so the message is in the log when it is looked for. The main thread is the
  // recorded one and is still running, so the new thread cannot have been given the same id.
  std::thread([] { QX_CBK_GATT_MtuChangedResult(); }).join();
  EXPECT_TRUE(log_.contains("callback QX_CBK_GATT_MtuChangedResult is not btif thread"));
}

// A record that fills only one slot must behave, for all the forwarders, like one with null slots,
// and the filled slot must stay untouched until its own event is raised.
TEST_F(Forwarders, ARecordWithOnlyTheDiagnosticSlotReceivesCodesAndNothingElse) {
  QXBT_CALLBACKS diag_only{};
  diag_only.size = sizeof(diag_only);
  diag_only.DiagMessage = rec_DiagMessage;
  QX_CBK_Init(&diag_only);
  for (const ForwarderCase &c : forwarder_cases()) {
    log_.clear();
    c.raise();
    if (c.notify != nullptr) {
      EXPECT_EQ(log_.count(std::string("Tessomar_cb ") + c.forwarder + "("), 2u) << c.forwarder;
    }
  }
  // No forwarder falls back to the diagnostic slot when its own slot is null.
  EXPECT_TRUE(take().empty());
  // Shows that the slot is in fact connected; without this the empty list above would prove
  // little. Code and argument must arrive as the words 263 and 0.
  QX_CBK_DiagMessage(263, 0);
  auto d = take();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].slot, 5);
  EXPECT_EQ(d[0].args, (std::vector<uint64_t>{263, 0}));
}

// ---- The OBEX re-check ----

struct ObexCall {
  // Kept as text because the peer is passed by pointer; the copy can be compared after the call is
  // over.
  std::string peer;
  // The connections asked to be ended, as bits. The phonebook cases expect 0x8.
  uint32_t mask;
};
std::mutex g_obex_mu;
std::vector<ObexCall> g_obex_calls;
// Whether the application had heard of the event when the connection ended.
size_t g_deliveries_at_disconnect = 0;

// Takes the place of the phonebook profile's disconnect function, so its signature must match that
// function pointer. It ends no connection: it notes who was to be disconnected and how many
// deliveries had been recorded by then, which shows whether the application was told before or
// after.
int recording_obex_disconnect(const BD_ADDR *peer, uint32_t mask) {
  char text[BD_ADDR_STR_SIZE];
  std::lock_guard<std::mutex> lock(g_obex_mu);
  g_obex_calls.push_back({bd2str(*peer, text), mask});
  std::lock_guard<std::mutex> lock2(g_mu);
  g_deliveries_at_disconnect = g_deliveries.size();  // diagnostics are taken away first
  return 0;
}

// Adds a fresh store directory and a watched disconnect function to the hub set-up. The cases turn
// the adapter off or restrict a device's profiles, raise phonebook or object-push events, and look
// at whether and when a disconnection was asked for.
class ObexRecheck : public Forwarders {
 protected:
  void SetUp() override {
    // Has to run first: the record must be registered for the store's diagnostic to be delivered,
    // and take() then removes it before a case starts counting.
    Forwarders::SetUp();
    ASSERT_TRUE(btif_config_init());  // raises 513 for the new store directory
    take();
    pbap_ = QXMPM_Profile_GetById(QXBT_PROFILE_PBAP);
    // Fatal, since the next two statements go through the pointer.
    ASSERT_NE(pbap_, nullptr);
    // The plugin record is changed in place, so the original function is kept to be put back in
    // TearDown; otherwise later cases in the same process would call the recording function.
    saved_ = pbap_->disconnect;
    pbap_->disconnect = recording_obex_disconnect;
    // Empties the list in case an earlier case left calls in it.
    obex_calls();
  }
  void TearDown() override {
    pbap_->disconnect = saved_;
    Forwarders::TearDown();
  }
  // Works as take() does, for disconnections: it returns the calls so far and empties the list, so
  // each check in a case sees only the calls since the previous one.
  std::vector<ObexCall> obex_calls() {
    std::lock_guard<std::mutex> lock(g_obex_mu);
    std::vector<ObexCall> c;
    c.swap(g_obex_calls);
    return c;
  }
  // A paired device whose allowed profiles are `mask`.
  void allow(const BD_ADDR &device, int mask) {
    char text[BD_ADDR_STR_SIZE];
    // The bond has to exist first, as the profile mask is then written to that device's
    // configuration.
    storetest::store_bond(5);
    // Ties the fixed address in g_device to the rig's device number 5. If the two differed, the
    // mask would be written for a device that has no bond.
    ASSERT_EQ(bd2str(device, text), storetest::device_address(5));
    ASSERT_EQ(QXBT_set_Device_config_int(&device, "ProfileEnable", mask), 1);
  }
  // Being a member, it is constructed before SetUp starts the store and destroyed only after
  // TearDown.
  storetest::StoreRoot root_;
  profile_plugin_t *pbap_ = nullptr;
  int (*saved_)(const BD_ADDR *, uint32_t) = nullptr;
};

// Covers the states 0 to 3 with the adapter off and shows that only 0 and 1 ask for the
// disconnection; state 0 with the adapter on asks for nothing. Having no record registered shows
// as well that this check does not depend on an application listening.
TEST_F(ObexRecheck, PhonebookStatesEndTheConnectionOnlyForStatesZeroAndOneWhileOff) {
  QX_CBK_Init(nullptr);
  // With the adapter off the connection may no longer run, whatever profiles the device is
  // allowed.
  g_power = 0;
  QX_CBK_PB_DownloadStates(&g_device, 0);
  auto calls = obex_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].peer, "00:11:22:33:00:05");
  EXPECT_EQ(calls[0].mask, 0x8u);
  QX_CBK_PB_DownloadStates(&g_device, 1);
  EXPECT_EQ(obex_calls().size(), 1u);
  // States 2 and 3 are raised with the adapter off and on, four events in all, and none of them
  // may cause a call.
  for (int power : {0, 1}) {
    g_power = power;
    QX_CBK_PB_DownloadStates(&g_device, 2);
    QX_CBK_PB_DownloadStates(&g_device, 3);
  }
  EXPECT_TRUE(obex_calls().empty());
  g_power = 1;
  // State 0 again, now with the adapter on. No mask was stored for the device in this case, so the
  // allowed profiles do not stand in the way either.
  QX_CBK_PB_DownloadStates(&g_device, 0);
  EXPECT_TRUE(obex_calls().empty()) << "on, and every profile allowed";
}

// Here the adapter stays on and the device's stored mask decides. The contact event and the state
// event are each tried with and without the phonebook bit, and the delivery counter shows that the
// application hears of the event before the connection is ended.
TEST_F(ObexRecheck, AContactOfADeviceWithoutThePhonebookAllowedEndsItAfterDelivery) {
  // 0x7 sets the three lowest bits and leaves out 0x8, so 0x7 & 0x8 is 0 and the phonebook is not
  // allowed.
  allow(g_device, 0x7);
  QX_CBK_PB_ContactsInfo(&g_device, fake<const QXBT_PB_CONTACT *>(9));
  auto calls = obex_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mask, 0x8u);
  // The contact was the first event recorded since SetUp, so a count of 1 means it had already
  // been delivered when the disconnection was asked for; 0 would mean the reverse order.
  EXPECT_EQ(g_deliveries_at_disconnect, 1u) << "the contact was delivered first";
  EXPECT_EQ(take().size(), 1u);

  // 0x8 | 0x1 is 0x9, which includes the phonebook bit, so neither the contact nor state 1 may end
  // the connection.
  allow(g_device, 0x8 | 0x1);
  QX_CBK_PB_ContactsInfo(&g_device, fake<const QXBT_PB_CONTACT *>(9));
  QX_CBK_PB_DownloadStates(&g_device, 1);
  EXPECT_TRUE(obex_calls().empty());
  // The phonebook bit is taken away again, and now state 1 does lead to a disconnection.
  allow(g_device, 0x1);
  QX_CBK_PB_DownloadStates(&g_device, 1);
  EXPECT_EQ(obex_calls().size(), 1u);
  // The deliveries were last taken before the mask was set to 0x9. Since then the contact, the
  // first state 1 and this state 1 were recorded, which makes 3; a count of 2 would mean that the
  // disconnection came before the delivery.
  EXPECT_EQ(g_deliveries_at_disconnect, 3u) << "after the state was delivered";
}

// Object push runs its check before it calls the slot, the opposite of the phonebook order, so
// this case compares positions in the log instead of counting deliveries at the disconnection.
TEST_F(ObexRecheck, ObjectPushChecksBeforeTheCallAndHasNoRecordToEnd) {
  // No object-push record: the manager logs it; the state still reaches the
  // application, after the check.
  g_power = 0;
  log_.clear();
  QX_CBK_OPP_DownloadStates(&g_device, 2);
  const auto lines = log_.lines();
  // The message about the missing profile is the visible trace of the check, and its index marks
  // when the check ran.
  const long not_support = find_line(lines, 0, "profile 256 not support.");
  ASSERT_GE(not_support, 0) << log_.dump();
  auto d = take();
  ASSERT_EQ(d.size(), 1u);
  // If the message stands at index i, a slot that ran after it saw at least i + 1 lines. A check
  // made after the call would give a lines_before no greater than i.
  EXPECT_GT(d[0].lines_before, static_cast<size_t>(not_support)) << "checked before the call";
  log_.clear();
  QX_CBK_OPP_DownloadStates(&g_device, 3);
  EXPECT_FALSE(log_.contains("not support")) << "states above 2 are not checked";
  // Neither event reached the phonebook's disconnect function, so an object-push check does not
  // end a phonebook connection.
  EXPECT_TRUE(obex_calls().empty());
}

}  // namespace
