// The stack's demo: boots the library in a root directory of its own on the
// emulated controller (btvirt) behind the controller front, which plays a
// BCM43xx chip's vendor bring-up, and prints what the stack learnt from the
// controller (chip, address, version, LMP features, buffer sizes), the
// adapter's properties and the other emulated devices it discovers with
// their names, both through the top HAL table, what it learns over L2CAP
// from a second stack instance (this program started again in a process of
// its own, on the same btvirt): its extended features, a ping's answer and
// its service records read over SDP, its Device ID among them; the
// throughput of an RFCOMM channel between two more instances; a bond
// between two more, started through the top HAL table, found again after
// both were killed and started again; a phone's phonebook (one more
// instance serving a generated phonebook) downloaded through the phonebook
// HAL of another, started through the top HAL table and bonded with it,
// each contact's index, names and first number printed, then how many; and
// its log.
// With --join it instead boots one stack on an emulated controller server
// that is already running and serves or uses a Serial Port channel, or
// connects to a phone as its hands-free unit (spp_join.h), in a root
// directory it keeps when --root names one.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bte_conf.h"
#include "bte_main.h"
#include "btif_api.h"
#include "btif_dm.h"
#include "btm_api.h"
#include "btu.h"
#include "btvirt_peer.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "hcd_file.h"
#include "l2c_api.h"
#include "pbap_test_server.h"
#include "pbc_hal_calls.h"
#include "qx_log.h"
#include "qx_paths.h"
#include "rfc_bulk.h"
#include "sdp_api.h"
#include "spp_join.h"
#include "stack_pair.h"
#include "temp_dir.h"
#include "thread_timers.h"  // the library's timers under ThreadSanitizer
#include "top_table_calls.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStepLimit = 30s;
constexpr const char *kChipName = "BCM43241B0";

// Every line the library writes, kept for the report.
struct BringupLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};
BringupLog g_log;

void keep_line(int, const char *text) {
  {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    g_log.lines.push_back(line);
  }
  g_log.changed.notify_all();
}

// What the stack reported through the product's adapter table: the
// adapter's properties, and the devices discovery found with their names.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> adapter;  // "name: value" lines of the last full report
  struct Device {
    std::string address;
    std::optional<int> rssi;  // known when an inquiry result reported the device
    std::string name;
  };
  std::vector<Device> devices;
  std::vector<int> discovery_states;
};
Reports g_reports;

std::string addr_string(const uint8_t *a) {
  char text[18];
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

Reports::Device &device_of(const std::string &address) {
  for (Reports::Device &d : g_reports.devices)
    if (d.address == address) return d;
  g_reports.devices.push_back({address, std::nullopt, ""});
  return g_reports.devices.back();
}

uint32_t u32_of(const bt_prop_record_t &p) {
  uint32_t v = 0;
  if (p.val != nullptr && p.len >= 4) memcpy(&v, p.val, 4);
  return v;
}

// The product's adapter table: its reports go into the log beside the
// library's lines, and into g_reports.
void demo_adapter_state(int state) { qx_log_write(LOG_INFO, "demo: adapter state %d\n", state); }
void demo_adapter_properties(int status, int count, bt_prop_record_t *props) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    const bt_prop_record_t &p = props[i];
    switch (p.type) {
      case BT_PROPERTY_BDADDR:
        if (p.len != BD_ADDR_LEN) break;
        lines.push_back("address:           " + addr_string(static_cast<const uint8_t *>(p.val)));
        qx_log_write(LOG_INFO, "demo: adapter address %s (status %d)\n", lines.back().substr(19).c_str(), status);
        break;
      case BT_PROPERTY_BDNAME:
        lines.push_back(std::string("name:              \"") + std::string(static_cast<const char *>(p.val), p.len).c_str() + "\"");
        break;
      case BT_PROPERTY_ADAPTER_SCAN_MODE:
        lines.push_back("scan mode:         " + std::to_string(u32_of(p)));
        break;
      case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
        lines.push_back("discovery timeout: " + std::to_string(u32_of(p)) + " s");
        break;
      case BT_PROPERTY_ADAPTER_BONDED_DEVICES:
        lines.push_back("bonded devices:    " + std::to_string(p.len / BD_ADDR_LEN));
        break;
      case BT_PROPERTY_UUIDS:
        lines.push_back("service UUIDs:     " + std::to_string(p.len / 16));
        break;
      default:
        break;
    }
  }
  if (count < 6) return;
  {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    g_reports.adapter = lines;
  }
  g_reports.changed.notify_all();
}
void demo_device_found(int count, bt_prop_record_t *props) {
  {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    Reports::Device *d = nullptr;
    for (int i = 0; i < count; ++i)
      if (props[i].type == BT_PROPERTY_BDADDR) d = &device_of(addr_string(static_cast<const uint8_t *>(props[i].val)));
    for (int i = 0; d != nullptr && i < count; ++i) {
      if (props[i].type == BT_PROPERTY_BDNAME) d->name.assign(static_cast<const char *>(props[i].val), props[i].len);
      if (props[i].type == BT_PROPERTY_REMOTE_RSSI) d->rssi = *static_cast<const int8_t *>(props[i].val);
    }
  }
  g_reports.changed.notify_all();
}
// A device found without a name in its EIR is named by the search's name
// request afterwards.
void demo_remote_properties(int, BD_ADDR bd_addr, int count, bt_prop_record_t *props) {
  {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    for (int i = 0; i < count; ++i)
      if (props[i].type == BT_PROPERTY_BDNAME)
        device_of(addr_string(bd_addr)).name.assign(static_cast<const char *>(props[i].val), props[i].len);
  }
  g_reports.changed.notify_all();
}
void demo_discovery_state(int state) {
  {
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    g_reports.discovery_states.push_back(state);
  }
  g_reports.changed.notify_all();
}
const bt_adapter_callbacks_t kDemoCallbacks = [] {
  bt_adapter_callbacks_t t{};
  t.size = sizeof(t);
  t.adapter_state_changed_cb = demo_adapter_state;
  t.adapter_properties_cb = demo_adapter_properties;
  t.remote_device_properties_cb = demo_remote_properties;
  t.device_found_cb = demo_device_found;
  t.discovery_state_changed_cb = demo_discovery_state;
  return t;
}();

// The text after the first of `markers` in the first line holding one, once
// one is logged.
std::optional<std::string> wait_for_line(const std::vector<std::string> &markers,
                                         std::chrono::seconds limit = kStepLimit) {
  std::unique_lock<std::mutex> lock(g_log.mutex);
  std::optional<std::string> found;
  g_log.changed.wait_for(lock, limit, [&] {
    for (const std::string &line : g_log.lines) {
      for (const std::string &marker : markers) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        found = line.substr(at);
        return true;
      }
    }
    return false;
  });
  return found;
}

// What follows `marker` in the first line holding it, up to a blank.
std::optional<std::string> logged_value(const std::string &marker) {
  auto line = wait_for_line({marker}, std::chrono::seconds(0));
  if (!line) return std::nullopt;
  std::string value = line->substr(marker.size());
  const size_t end = value.find_first_of(" \n[");
  return end == std::string::npos ? value : value.substr(0, end);
}

// The library's built-in paths under `root`: the vendor configuration with
// the front's UART and a firmware directory holding a patch for the chip,
// the stack configuration, and an rfkill switch.
void write_root(const qxtest::TempDir &root, const std::string &uart) {
  root.write("etc/bluetooth/tessomar_hw.conf", "# the demo's controller\nUartPort = " + uart +
                                                   "\nFwPatchFilePath = " + root.file("fw") + "\n");
  qxtest::write_hcd(root, std::string("fw/") + kChipName + ".hcd", qxtest::sample_patch(3));
  // Trace levels from here, so that the boot's own lines (postload) show.
  // The link manager's event lines report what its bring-up learnt.
  root.write("etc/bluetooth/bt_stack.conf", "TraceConf=true\nTRC_BTAPP=4\nTRC_BTIF=4\nTRC_BTM=4\n");
  root.write("sys/class/rfkill/rfkill0/type", "bluetooth\n");
  root.write("sys/class/rfkill/rfkill0/state", "0");
}

int fail(const char *what) {
  fprintf(stderr, "qxbt demo: %s\n", what);
  std::lock_guard<std::mutex> lock(g_log.mutex);
  fprintf(stderr, "log so far:\n");
  for (const std::string &line : g_log.lines) fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}

}  // namespace

// Runs `fn` on the stack task (a timer entry calling it at once) and waits.
bool on_stack_task(const std::function<void()> &fn) {
  struct Call {
    GKI_TIMER_ENTRY tle{};
    std::function<void()> fn;
    std::promise<void> done;
  };
  static Call *current = nullptr;
  Call call;
  call.fn = fn;
  current = &call;
  call.tle.param = reinterpret_cast<uintptr_t>(+[](GKI_TIMER_ENTRY *) {
    current->fn();
    current->done.set_value();
  });
  std::future<void> f = call.done.get_future();
  btu_start_quick_timer(&call.tle, BTU_TTYPE_USER_FUNC, 0);
  GKI_send_event(BTU_TASK, TIMER_2_EVT_MASK);
  return f.wait_for(kStepLimit) == std::future_status::ready;
}

// What discovery found: a line per device ("address rssi name", and whose
// it is), and whether the two devices the demo started were among them.
// Other devices on the same emulated air (a user's own) are listed too.
struct Discovery {
  std::vector<std::string> lines;
  bool found_own = false;
};

// Two more emulated devices make themselves discoverable and named, the
// first with its name in its extended inquiry response; the stack discovers
// through the top HAL table.
Discovery discover_peers(const bt_stack_interface_t *iface, const std::string &socket_path) {
  Discovery out;
  qxtest::BtvirtPeer peers[2];
  std::string own[2];
  const char *names[2] = {"Kitchen Radio", "Car Phone"};
  for (int i = 0; i < 2; ++i) {
    qxtest::Bytes name(248, 0);
    memcpy(name.data(), names[i], strlen(names[i]));
    if (!peers[i].open(socket_path)) return out;
    const std::optional<qxtest::BdAddr> address = peers[i].read_address();
    if (!address || !peers[i].command(0x0C03, {}) || !peers[i].command(0x0C13, name) ||
        !peers[i].command(0x0C1A, {0x03}))
      return out;
    own[i] = addr_string(address->data());
  }
  // FEC_required(1) EIR(240): the complete local name.
  qxtest::Bytes eir(241, 0);
  eir[1] = static_cast<uint8_t>(strlen(names[0]) + 1);
  eir[2] = 0x09;
  memcpy(&eir[3], names[0], strlen(names[0]));
  if (!peers[0].command(0x0C52, eir)) return out;
  if (iface->start_discovery() != 0) return out;
  {
    // Started, then stopped once the inquiry and the name requests ended.
    std::unique_lock<std::mutex> lock(g_reports.mutex);
    const auto stopped = [] {
      const std::vector<int> &s = g_reports.discovery_states;
      return s.size() >= 2 && s.front() == 1 && s.back() == 0;
    };
    if (!g_reports.changed.wait_for(lock, 60s, stopped)) return out;
    bool found[2] = {false, false};
    for (const Reports::Device &d : g_reports.devices) {
      const bool mine = d.address == own[0] || d.address == own[1];
      for (int i = 0; i < 2; ++i) found[i] = found[i] || d.address == own[i];
      char line[360];
      const std::string rssi = d.rssi ? std::to_string(*d.rssi) : "-";
      snprintf(line, sizeof(line), "%s  rssi %4s  \"%s\"%s", d.address.c_str(), rssi.c_str(),
               d.name.empty() ? "(no name)" : d.name.c_str(), mine ? "" : "  (not started by the demo)");
      out.lines.push_back(line);
    }
    out.found_own = found[0] && found[1];
  }
  return out;
}

// What the demo's stack learnt over L2CAP from the second stack instance.
struct PeerStack {
  std::string address;
  uint32_t ext_features = 0;
  uint16_t ping_result = 0;
  std::vector<std::string> records;  // its service records as read over SDP, one line each
};

// The second stack's Device ID record, as its bt_did.conf gives it.
constexpr char kSecondDid[] =
    "[DID1]\nvendorId=0x0A12\nvendorIdSource=1\nproductId=0x4321\nversion=0x0102\nprimaryRecord=true\n"
    "serviceDescription=qxbt second instance\n";

// In the second stack's process: its Device ID record from the file at the
// path; whether it now serves a primary one.
qxtest::Bytes serve_did(const qxtest::Bytes &args) {
  bte_load_did_conf(std::string(args.begin(), args.end()).c_str());
  tSDP_DEV_ID_RESULT r;
  uint32_t primary = 0;
  return qxtest::Bytes{static_cast<uint8_t>(SDP_GetLocalDiRecord(&r, &primary) == SDP_SUCCESS)};
}
[[maybe_unused]] const bool serve_did_registered = qxtest::register_stack_call("serve_did", serve_did);

struct SdpSearch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<uint16_t> status;
  alignas(8) uint8_t db[4096];
};
SdpSearch g_sdp;

void sdp_done(tSDP_STATUS status) {
  {
    std::lock_guard<std::mutex> lock(g_sdp.mutex);
    g_sdp.status = status;
  }
  g_sdp.changed.notify_all();
}

// One line per record the search found: its handle and attribute ids, and
// for a Device ID record its fields.
std::vector<std::string> describe_records(const tSDP_DISC_DB *p_db) {
  std::vector<std::string> out;
  uint8_t di_index = 0;
  const tSDP_DB_REC *p_di = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, nullptr);
  for (const tSDP_DB_REC *p_rec = p_db->p_first_rec; p_rec != nullptr; p_rec = p_rec->p_next_rec) {
    const tSDP_DB_ATTR *p_handle = SDP_FindAttributeInRec(p_rec, 0x0000);
    char line[512];
    int n = snprintf(line, sizeof(line), "record 0x%08x, attributes", p_handle != nullptr ? p_handle->attr_value.u32 : 0);
    for (const tSDP_DB_ATTR *p = p_rec->p_first_attr; p != nullptr && n < 400; p = p->p_next_attr)
      n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " 0x%04x", p->attr_id);
    out.push_back(line);
    if (p_rec != p_di) continue;
    p_di = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, p_di);
    tSDP_DEV_ID_RESULT di;
    memset(&di, 0, sizeof(di));
    if (SDP_GetDiRecord(++di_index, &di, p_db) != SDP_SUCCESS) continue;
    snprintf(line, sizeof(line), "  Device ID %x.%02x: vendor 0x%04x (source %u), product 0x%04x, version 0x%04x%s, \"%s\"",
             di.spec_id >> 8, di.spec_id & 0xFF, di.rec.vendor, di.rec.vendor_id_source, di.rec.product, di.rec.version,
             di.rec.primary_record ? ", primary" : "", di.rec.service_description);
    out.push_back(line);
  }
  return out;
}

struct Ping {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<uint16_t> result;
};
Ping g_ping;

void ping_answered(uint16_t result) {
  {
    std::lock_guard<std::mutex> lock(g_ping.mutex);
    g_ping.result = result;
  }
  g_ping.changed.notify_all();
}

// Whether the ACL link to the address is up, on the stack that runs it.
qxtest::Bytes acl_up(const qxtest::Bytes &args) {
  return qxtest::Bytes{static_cast<uint8_t>(args.size() == BD_ADDR_LEN &&
                                            BTM_IsAclConnectionUp(args.data(), BT_TRANSPORT_BR_EDR))};
}
[[maybe_unused]] const bool acl_up_registered = qxtest::register_stack_call("acl_up", acl_up);

// Starts a second stack instance on the btvirt; the demo's stack pings it,
// which makes the ACL link through L2CAP and starts the Information
// exchange, reads the extended features the exchange brought, drops the
// idle link at once and waits until both sides have let it go (btvirt
// reports no link loss), then stops the second stack. The reason on failure.
std::optional<PeerStack> learn_from_second_stack(const std::string &socket_path, std::string *error) {
  qxtest::RemoteStack second;
  if (!second.spawn(socket_path, qxtest::StackHost::Options{}, error)) return std::nullopt;
  BD_ADDR peer;
  memcpy(peer, second.address(), BD_ADDR_LEN);
  PeerStack out;
  out.address = second.address_text();
  bool started = false;
  if (!on_stack_task([&] { started = L2CA_Ping(peer, ping_answered); }) || !started)
    return *error = "the ping did not start", std::nullopt;
  {
    std::unique_lock<std::mutex> lock(g_ping.mutex);
    if (!g_ping.changed.wait_for(lock, kStepLimit, [] { return g_ping.result.has_value(); }))
      return *error = "no answer to the ping", std::nullopt;
    out.ping_result = *g_ping.result;
  }
  // The Information Response may come after the Echo Response.
  bool known = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !known && std::chrono::steady_clock::now() < until;) {
    on_stack_task([&] {
      uint8_t fixed[8] = {};
      known = L2CA_GetPeerFeatures(peer, &out.ext_features, fixed) && out.ext_features != 0;
    });
    if (!known) std::this_thread::sleep_for(50ms);
  }
  // The second stack serves its Device ID record; the demo's stack reads
  // every record that carries the Device ID service class.
  {
    const std::string did_path = second.root() + "/demo_did.conf";
    FILE *f = fopen(did_path.c_str(), "w");
    if (f == nullptr || fputs(kSecondDid, f) < 0 || fclose(f) != 0) return *error = "no bt_did.conf", std::nullopt;
    if (second.call("serve_did", qxtest::Bytes(did_path.begin(), did_path.end())) != qxtest::Bytes{1})
      return *error = "the second stack has no Device ID record", std::nullopt;
    auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(g_sdp.db);
    bool searching = false;
    on_stack_task([&] {
      tSDP_UUID_VAL uuid{};
      uuid.len = 2;
      uuid.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
      searching = SDP_InitDiscoveryDb(p_db, sizeof(g_sdp.db), 1, &uuid, 0, nullptr) &&
                  SDP_ServiceSearchAttributeRequest(peer, p_db, sdp_done);
    });
    if (!searching) return *error = "the SDP search did not start", std::nullopt;
    std::unique_lock<std::mutex> lock(g_sdp.mutex);
    if (!g_sdp.changed.wait_for(lock, kStepLimit, [] { return g_sdp.status.has_value(); }))
      return *error = "the SDP search did not end", std::nullopt;
    if (*g_sdp.status != SDP_SUCCESS) return *error = "the SDP search failed", std::nullopt;
    lock.unlock();
    on_stack_task([&] { out.records = describe_records(p_db); });
  }
  on_stack_task([&] { L2CA_SetIdleTimeoutByBdAddr(peer, 0, BT_TRANSPORT_BR_EDR); });
  const qxtest::Bytes local = [] {
    BD_ADDR a = {};
    on_stack_task([&] { BTM_GetLocalDeviceAddr(a); });
    return qxtest::addr_bytes(a);
  }();
  bool down = false;
  for (auto until = std::chrono::steady_clock::now() + kStepLimit; !down && std::chrono::steady_clock::now() < until;) {
    bool up = true;
    on_stack_task([&] { up = BTM_IsAclConnectionUp(peer, BT_TRANSPORT_BR_EDR); });
    down = !up && second.call("acl_up", local) == qxtest::Bytes{0};
    if (!down) std::this_thread::sleep_for(50ms);
  }
  std::string report;
  if (!second.finish(&report)) return *error = "the second stack did not stop cleanly: " + report, std::nullopt;
  if (!down) return *error = "the link to the second stack did not go", std::nullopt;
  if (!known) return *error = "the second stack's extended features never came", std::nullopt;
  return out;
}

constexpr uint32_t kRfcommBytes = 128 * 1024;

// Two more stack instances, each in a process of its own on the same
// btvirt: one serves an RFCOMM channel, the other connects and sends
// kRfcommBytes across it. The figures, or the reason on failure.
std::optional<qxbulk::Figures> rfcomm_between_two_instances(const std::string &socket_path, std::string *error) {
  qxtest::RemoteStack server, client;
  if (!server.spawn(socket_path, qxtest::StackHost::Options{}, error) ||
      !client.spawn(socket_path, qxtest::StackHost::Options{}, error))
    return std::nullopt;
  std::optional<qxbulk::Figures> figures;
  if (!qxbulk::open_link(server, client)) {
    *error = "the RFCOMM channel did not come up";
  } else if (!(figures = qxbulk::move(client, server, kRfcommBytes, 60s))) {
    *error = "the data did not all arrive";
  }
  std::string report;
  if (!client.finish(&report) || !server.finish(&report)) {
    *error = "an RFCOMM instance did not stop cleanly: " + report;
    return std::nullopt;
  }
  return figures;
}

// What two instances bonded across a restart showed: each one's address,
// and what its enable after the restart reported of the other.
struct BondAcrossRestart {
  std::string address[2];
  std::string key_type[2];      // as stored with the key
  std::string found_name[2];    // the peer's name, reported with the bond at enable
  bool listed[2] = {false, false};  // the peer in the bonded-device list at enable
};

// The two stacks' link, made by the first and kept up by both without a
// channel (a channel of its own would start a pairing before create_bond:
// between two Simple Pairing stacks every channel but SDP's is
// authenticated). False when it did not come up.
bool hold_link(qxtest::RemoteStack &pager, qxtest::RemoteStack &paged) {
  qxtest::Bytes page = qxtest::addr_bytes(paged.address()), keep = qxtest::addr_bytes(pager.address());
  page.push_back(1);
  keep.push_back(0);
  return pager.wait_for("l2u_hold_link", page, qxtest::Bytes{1}, kStepLimit) &&
         paged.wait_for("l2u_hold_link", keep, qxtest::Bytes{1}, kStepLimit);
}

// The first instance bonds with the second by Simple Pairing over a link it
// makes and both keep up: create_bond, both users confirming through
// ssp_reply, both reporting BONDED. The reason on failure.
bool bond_pair(qxtest::RemoteStack (&stacks)[2], qxtest::TopTable (&top)[2], std::string *error) {
  const uint8_t *peer[2] = {stacks[1].address(), stacks[0].address()};
  if (!hold_link(stacks[0], stacks[1])) return *error = "no link between the two", false;
  if (top[0].create_bond(peer[0]) != 0) return *error = "create_bond refused", false;
  for (int i = 0; i < 2; ++i) {
    const std::optional<qxtest::HalEvent> ask = top[i].wait_event("ssp_request_cb", peer[i]);
    if (!ask || ask->values.size() != 3 || top[i].ssp_reply(peer[i], ask->values[1], true, 0) != 0)
      return *error = "no pairing request to confirm", false;
  }
  for (int i = 0; i < 2; ++i)
    if (!top[i].wait_event("bond_state_changed_cb", peer[i], {0, BT_BOND_STATE_BONDED}, 60s))
      return *error = "the bond did not complete", false;
  return true;
}

// Two more stack instances, each in a process of its own and started as
// the product starts it, through the top HAL table: over a link the first
// makes and both keep up, create_bond bonds them by Simple Pairing (both users
// confirm through ssp_reply), the link goes, both are killed and started
// again in the same order (so each has its emulated address again), and
// each one's enable reports the other as bonded. The reason on failure.
std::optional<BondAcrossRestart> bond_across_restart(const std::string &socket_path, std::string *error) {
  qxtest::StackHost::Options options;
  options.through_top_table = true;
  qxtest::RemoteStack stacks[2];
  qxtest::TopTable top[2] = {qxtest::TopTable(stacks[0]), qxtest::TopTable(stacks[1])};
  for (qxtest::RemoteStack &s : stacks)
    if (!s.spawn(socket_path, options, error)) return std::nullopt;
  const uint8_t *peer[2] = {stacks[1].address(), stacks[0].address()};
  if (!bond_pair(stacks, top, error)) return std::nullopt;
  // btvirt reports no link loss: both let the link go before they are killed.
  stacks[0].call("l2u_drop_idle", qxtest::addr_bytes(peer[0]));
  for (int i = 0; i < 2; ++i)
    if (!top[i].wait_event("acl_state_changed_cb", peer[i], {0, BT_ACL_STATE_DISCONNECTED}))
      return *error = "the link did not go", std::nullopt;
  for (qxtest::RemoteStack &s : stacks) s.kill_process();
  for (qxtest::RemoteStack &s : stacks)
    if (!s.spawn(socket_path, options, error)) return std::nullopt;
  BondAcrossRestart out;
  for (int i = 0; i < 2; ++i) {
    out.address[i] = stacks[i].address_text();
    out.key_type[i] =
        qxtest::stored_value(stacks[i].root(), "Remote", qxtest::addr_text(peer[i]), "LinkKeyType").value_or("none");
    for (const qxtest::HalPropertiesReport &r : top[i].reports()) {
      if (r.slot == "adapter_properties_cb")
        if (auto bonded = qxtest::property_of(r, BT_PROPERTY_ADAPTER_BONDED_DEVICES))
          out.listed[i] = out.listed[i] || (bonded->size() >= BD_ADDR_LEN && memcmp(bonded->data(), peer[i], BD_ADDR_LEN) == 0);
      if (r.slot == "remote_device_properties_cb" && r.address == qxtest::addr_bytes(peer[i]))
        if (auto name = qxtest::property_of(r, BT_PROPERTY_BDNAME)) out.found_name[i].assign(name->begin(), name->end());
    }
  }
  for (qxtest::RemoteStack &s : stacks) {
    std::string report;
    if (!s.finish(&report)) return *error = "an instance did not stop cleanly: " + report, std::nullopt;
  }
  if (!out.listed[0] || !out.listed[1]) return *error = "the bond was not found again after the restart", std::nullopt;
  return out;
}

// What the head unit made of a phone's phonebook: the phone's address and,
// per contact, its index, names and first number.
struct PhonebookDownload {
  std::string phone;
  std::vector<std::string> contacts;
};

// The bytes of a text as the phonebook HAL's recorder shows them (\xNN for
// the bytes outside printable ASCII and the separators).
std::string unescaped(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "<index> N=<family>;<given>;<middle>;<prefix>;<suffix> FN=<fn> P=... cs=<charset> tel=<pos>:<type>:<number>,..."
// as one line to print: the index, the names (UTF-8 as they are, another
// character set's bytes as \xNN), the first number.
std::string contact_summary(const std::string &text) {
  std::vector<std::string> words;
  for (size_t at = 0; at <= text.size();) {
    const size_t sp = text.find(' ', at);
    words.push_back(text.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  const auto field = [&](const std::string &key) -> std::string {
    for (const std::string &w : words)
      if (w.compare(0, key.size(), key) == 0) return w.substr(key.size());
    return "";
  };
  const bool utf8 = field("cs=") == "16";
  const auto shown = [&](const std::string &t) { return utf8 ? unescaped(t) : t; };
  std::vector<std::string> parts;
  const std::string n = field("N=");
  for (size_t at = 0; at <= n.size();) {
    const size_t semi = n.find(';', at);
    parts.push_back(n.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  parts.resize(5);
  std::string names = shown(field("FN="));
  if (names.empty()) {
    for (const std::string &p : {parts[3], parts[1], parts[2], parts[0], parts[4]})
      if (!p.empty()) names += (names.empty() ? "" : " ") + shown(p);
  }
  std::string tel = field("tel=");
  tel = tel.substr(0, tel.find(','));
  const size_t colon = tel.find(':', tel.find(':') + 1);
  const std::string number = colon == std::string::npos ? "-" : unescaped(tel.substr(colon + 1));
  char line[64];
  snprintf(line, sizeof(line), "%4s  ", words.empty() ? "?" : words[0].c_str());
  std::string out = line + names;
  if (!utf8) out += " (character set " + field("cs=") + ")";
  return out + "  " + number;
}

// Two more stack instances started through the top HAL table: a head unit
// and a phone that serves a phonebook of its own (the phonebook test
// server with a generated phonebook, its channel asking for
// authentication). They bond by Simple Pairing over a link the head unit
// makes; the head unit connects to the phone's phonebook through the
// phonebook HAL ("phonebook_access_client"), downloads the phone phonebook
// and disconnects. The reason on failure.
std::optional<PhonebookDownload> phonebook_download(const std::string &socket_path, std::string *error) {
  constexpr uint8_t kPhonebookScn = 5;
  qxtest::StackHost::Options options;
  options.through_top_table = true;
  // Sniff Mode and Switch Role, which btvirt refuses: the link stays as it is.
  options.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  qxtest::RemoteStack stacks[2];
  qxtest::TopTable top[2] = {qxtest::TopTable(stacks[0]), qxtest::TopTable(stacks[1])};
  for (qxtest::RemoteStack &s : stacks)
    if (!s.spawn(socket_path, options, error)) return std::nullopt;
  qxtest::RemoteStack &phone = stacks[1];
  const uint8_t *peer[2] = {stacks[1].address(), stacks[0].address()};
  if (phone.call("pbs_start", {kPhonebookScn, 0, 0}) != qxtest::Bytes{OBX_STATUS_OK} ||
      phone.call("pbs_generated", {1}) != qxtest::Bytes{1} ||
      phone.call("pbs_security", {kPhonebookScn}) != qxtest::Bytes{1})
    return *error = "the phone's phonebook server did not start", std::nullopt;
  if (!bond_pair(stacks, top, error)) return std::nullopt;
  const auto noted = [&](const std::string &line, std::chrono::milliseconds limit) {
    return stacks[0].wait_for("notes_count", qxtest::Bytes(line.begin(), line.end()), qxtest::Bytes{1}, limit);
  };
  const std::string phone_text = phone.address_text();
  if (top[0].pbc_init() != 0 || !noted("pbc enable", kStepLimit))
    return *error = "the phonebook HAL was not enabled", std::nullopt;
  if (top[0].pbc_connect(peer[0]) != 0 || !noted("pbc connect 2", 60s))
    return *error = "the phonebook connection did not open", std::nullopt;
  if (top[0].pbc_download(2, false, peer[0], 400, 0) != 0 || !noted("pbc download 5 " + phone_text, 120s))
    return *error = "the download did not end", std::nullopt;
  PhonebookDownload out;
  out.phone = phone_text;
  const std::optional<qxtest::Bytes> notes = stacks[0].call("notes_all");
  const std::string all = notes ? std::string(notes->begin(), notes->end()) : "";
  bool completed = false;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    at = end + 1;
    const std::string tail = " " + phone_text;
    if (line.compare(0, 12, "pbc contact ") == 0 && line.size() > 12 + tail.size())
      out.contacts.push_back(contact_summary(line.substr(12, line.size() - 12 - tail.size())));
    completed = completed || line == "pbc download 2 " + phone_text;
  }
  if (!completed) return *error = "the phonebook object did not complete", std::nullopt;
  top[0].pbc_disconnect(peer[0]);
  if (!noted("pbc connect 0", kStepLimit)) return *error = "the phonebook connection did not close", std::nullopt;
  top[0].pbc_cleanup();
  stacks[0].call("l2u_drop_idle", qxtest::addr_bytes(peer[0]));
  for (int i = 0; i < 2; ++i)
    if (!top[i].wait_event("acl_state_changed_cb", peer[i], {0, BT_ACL_STATE_DISCONNECTED}))
      return *error = "the link did not go", std::nullopt;
  for (qxtest::RemoteStack &s : stacks) {
    std::string report;
    if (!s.finish(&report)) return *error = "an instance did not stop cleanly: " + report, std::nullopt;
  }
  return out;
}

constexpr char kUsage[] =
    "usage: qxbt_demo\n"
    "         boots the stack on an emulated controller server (btvirt) of its own and shows what it\n"
    "         learns from the controller, from other emulated devices and from more stack instances\n"
    "       qxbt_demo --join SOCKET --serve-spp [--root DIR] [--hci-log FILE]\n"
    "         joins the emulated controller server already listening at SOCKET (e.g.\n"
    "         /tmp/bt-server-bredr of `btvirt -s`) and serves a Serial Port channel that echoes what\n"
    "         it receives, to several devices at once, pairing as a device without input or output\n"
    "         (just works), until SIGINT or SIGTERM; then prints what it received and echoed\n"
    "       qxbt_demo --join SOCKET --spp-client ADDRESS --bytes N [--root DIR] [--hci-log FILE]\n"
    "         joins the server at SOCKET, finds the Serial Port service of ADDRESS\n"
    "         (xx:xx:xx:xx:xx:xx) over SDP, connects, sends N bytes (1 to 1000000000), reads\n"
    "         their echo and prints the throughput; SIGINT or SIGTERM stops it early and prints\n"
    "         what it sent and got back\n"
    "       qxbt_demo --join SOCKET --hands-free ADDRESS [--root DIR] [--hci-log FILE]\n"
    "         joins the server at SOCKET and connects to the phone at ADDRESS as its hands-free\n"
    "         unit, accepting its pairing by numeric comparison; prints the connection states, the\n"
    "         phone's features and every indicator and text it reports. Commands on stdin, one a\n"
    "         line: dial NUMBER, answer, hangup, volume N (speaker, 0 to 15), quit; end of input,\n"
    "         SIGINT or SIGTERM also end it\n"
    "       qxbt_demo --join SOCKET --music-receiver [--pcm-file FILE | --pcm-device NAME] [--root DIR]\n"
    "                 [--hci-log FILE]\n"
    "         joins the server at SOCKET as a music receiver: accepts each source's pairing as a\n"
    "         device without input or output (just works) and its A2DP stream (SBC or AAC), writes\n"
    "         the playing source's decoded PCM through ALSA to FILE (raw 16-bit little-endian,\n"
    "         interleaved; qxbt_demo_music.raw by default) or to the ALSA device NAME, and prints\n"
    "         the connection and audio states and each configuration, and over AVRCP the\n"
    "         source's track, play status and notifications and the volume it sets, until\n"
    "         SIGINT or SIGTERM\n"
    "       --root DIR keeps the stack's root directory in DIR (created when missing), with the\n"
    "         bonds it makes: the next run with the same DIR finds them again (without it the\n"
    "         root is temporary)\n"
    "       --hci-log FILE keeps the stack's HCI log (btsnoop), every part of it, in FILE\n";

// The command line: no option runs the demo of its own emulated controller.
struct Command {
  bool help = false;
  std::optional<qxdemo::JoinOptions> join;
  bool serve = false;
  std::optional<std::string> client;  // the peer's address as given
  std::optional<std::string> phone;   // the hands-free mode's phone, as given
  BD_ADDR peer = {};
  std::optional<uint32_t> bytes;
  bool music = false;
  std::optional<std::string> pcm_file, pcm_device;
};

// The command, or the reason it is not one.
std::optional<Command> parse_command(int argc, char **argv, std::string *error) {
  Command c;
  qxdemo::JoinOptions join;
  bool joined = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](std::string *out) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return *error = arg + " needs a value", false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      c.help = true;
    } else if (arg == "--join") {
      if (!value(&join.socket_path)) return std::nullopt;
      joined = true;
    } else if (arg == "--serve-spp") {
      c.serve = true;
    } else if (arg == "--spp-client") {
      if (!value(&v)) return std::nullopt;
      c.client = v;
    } else if (arg == "--hands-free") {
      if (!value(&v)) return std::nullopt;
      c.phone = v;
    } else if (arg == "--music-receiver") {
      c.music = true;
    } else if (arg == "--pcm-file") {
      if (!value(&v)) return std::nullopt;
      // The name goes into an ALSA configuration inside quotes.
      if (v.find_first_of("\"\\\n") != std::string::npos)
        return *error = "--pcm-file wants a file name without quotes, backslashes or line breaks", std::nullopt;
      c.pcm_file = v;
    } else if (arg == "--pcm-device") {
      if (!value(&v)) return std::nullopt;
      c.pcm_device = v;
    } else if (arg == "--bytes") {
      if (!value(&v)) return std::nullopt;
      char *end = nullptr;
      errno = 0;
      const unsigned long long n = strtoull(v.c_str(), &end, 10);
      if (v[0] == '-' || *end != '\0' || errno != 0 || n == 0 || n > 1000000000ull)
        return *error = "--bytes wants a number from 1 to 1000000000, not \"" + v + "\"", std::nullopt;
      c.bytes = static_cast<uint32_t>(n);
    } else if (arg == "--hci-log") {
      if (!value(&join.hci_log)) return std::nullopt;
    } else if (arg == "--root") {
      if (!value(&join.root)) return std::nullopt;
    } else {
      return *error = "unknown option \"" + arg + "\"", std::nullopt;
    }
  }
  if (c.help) return c;
  if (joined) c.join = join;
  if (!c.join && (c.serve || c.client || c.phone || c.bytes || c.music || !join.hci_log.empty() || !join.root.empty()))
    return *error = "--serve-spp, --spp-client, --hands-free, --music-receiver, --bytes, --hci-log and --root go "
                    "with --join",
           std::nullopt;
  if (c.join && int{c.serve} + int{c.client.has_value()} + int{c.phone.has_value()} + int{c.music} != 1)
    return *error = "--join wants either --serve-spp, --spp-client, --hands-free or --music-receiver", std::nullopt;
  if ((c.pcm_file || c.pcm_device) && !c.music)
    return *error = "--pcm-file and --pcm-device go with --music-receiver", std::nullopt;
  if (c.pcm_file && c.pcm_device) return *error = "--music-receiver wants --pcm-file or --pcm-device, not both", std::nullopt;
  if (c.music && c.bytes) return *error = "--bytes goes with --spp-client", std::nullopt;
  if (c.phone && c.bytes) return *error = "--bytes goes with --spp-client", std::nullopt;
  if (c.phone && !qxtest::parse_addr(*c.phone, c.peer))
    return *error = "--hands-free wants an address xx:xx:xx:xx:xx:xx, not \"" + *c.phone + "\"", std::nullopt;
  if (c.serve && c.bytes) return *error = "--bytes goes with --spp-client", std::nullopt;
  if (c.client && !c.bytes) return *error = "--spp-client wants --bytes", std::nullopt;
  if (c.client && !qxtest::parse_addr(*c.client, c.peer))
    return *error = "--spp-client wants an address xx:xx:xx:xx:xx:xx, not \"" + *c.client + "\"", std::nullopt;
  return c;
}

int main(int argc, char **argv) {
  // This program started again as the second stack's process.
  if (const std::optional<int> served = qxtest::serve_if_stack_process(argc, argv)) return *served;

  std::string usage_error;
  const std::optional<Command> command = parse_command(argc, argv, &usage_error);
  if (!command) {
    fprintf(stderr, "qxbt demo: %s\n%s", usage_error.c_str(), kUsage);
    return 2;
  }
  if (command->help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (command->join && command->serve) return qxdemo::serve_spp(*command->join);
  if (command->join && command->phone) return qxdemo::hands_free(*command->join, command->peer);
  if (command->join && command->music)
    return qxdemo::music_receiver(*command->join, {command->pcm_device.value_or(""),
                                                  command->pcm_file.value_or("qxbt_demo_music.raw")});
  if (command->join) return qxdemo::spp_client(*command->join, command->peer, *command->bytes);

  qxtest::BtvirtServer btvirt;
  std::string error;
  if (!btvirt.start(&error)) return fail(("btvirt did not start: " + error).c_str());
  qxtest::ControllerFront::Options options;
  options.chip_name = kChipName;
  qxtest::ControllerFront front(std::make_unique<qxtest::BtvirtLink>(btvirt.socket_path()), options);
  if (!front.start(&error)) return fail(("the controller front did not start: " + error).c_str());

  qxtest::TempDir root;
  write_root(root, front.slave_path());
  qx_set_root_prefix(root.path().c_str());
  qx_log_set_sink(keep_line);
  qx_log_set_enabled(1);

  // What the product does at power-on, through the top HAL table: init with
  // its adapter table, then enable. The adapter comes on once the device
  // manager has the controller up (the postload follows), or a controller
  // failure ends the start with another state.
  const bt_stack_interface_t *iface = bluetooth__get_bluetooth_interface();
  const bool started = iface->init(&kDemoCallbacks) == 0 && iface->enable() == 0;
  const auto report = started ? wait_for_line({"demo: adapter state "}) : std::nullopt;
  const bool built = report && *report == "demo: adapter state 1";
  if (built) wait_for_line({"HC postload_cb "});
  const auto ready = built ? wait_for_line({"BTM device ready"}) : std::nullopt;
  const bool device_ready = ready.has_value();
  const auto version = wait_for_line({"BTM local version: "}, std::chrono::seconds(0));
  const auto buffers = wait_for_line({"BTM controller buffers: "}, std::chrono::seconds(0));
  std::vector<std::string> feature_pages;
  for (int page = 0; page < 3; ++page) {
    const auto line = wait_for_line({"BTM local features page " + std::to_string(page) + ": "}, std::chrono::seconds(0));
    if (line) feature_pages.push_back(line->substr(strlen("BTM local features ")));
  }
  std::vector<std::string> adapter;
  {
    // The enable reported them before the controller's address was stored.
    std::lock_guard<std::mutex> lock(g_reports.mutex);
    g_reports.adapter.clear();
  }
  if (device_ready && iface->get_adapter_properties() == 0) {
    std::unique_lock<std::mutex> lock(g_reports.mutex);
    g_reports.changed.wait_for(lock, kStepLimit, [] { return !g_reports.adapter.empty(); });
    adapter = g_reports.adapter;
  }
  const Discovery discovered = device_ready ? discover_peers(iface, btvirt.socket_path()) : Discovery{};
  std::string peer_error = "the stack was not ready";
  const std::optional<PeerStack> peer_stack =
      device_ready ? learn_from_second_stack(btvirt.socket_path(), &peer_error) : std::nullopt;
  std::string rfcomm_error = "the stack was not ready";
  const std::optional<qxbulk::Figures> rfcomm =
      device_ready ? rfcomm_between_two_instances(btvirt.socket_path(), &rfcomm_error) : std::nullopt;
  std::string bond_error = "the stack was not ready";
  const std::optional<BondAcrossRestart> bond =
      device_ready ? bond_across_restart(btvirt.socket_path(), &bond_error) : std::nullopt;
  std::string phonebook_error = "the stack was not ready";
  const std::optional<PhonebookDownload> phonebook =
      device_ready ? phonebook_download(btvirt.socket_path(), &phonebook_error) : std::nullopt;
  const auto postload = logged_value("HC postload_cb ");
  const auto chip = logged_value("Chipset ");
  const auto address = logged_value("Controller OTP bdaddr ");
  const auto acl = logged_value("HC ACL write mix data size ");
  size_t bringup_lines;
  {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    bringup_lines = g_log.lines.size();
  }

  if (built && iface->disable() == 0) wait_for_line({"demo: adapter state 0"});
  iface->cleanup();
  qx_log_set_sink(nullptr);
  front.stop();
  btvirt.stop();

  if (!built) return fail("the stack did not come up");
  if (postload != "0") return fail("the postload did not complete");
  if (!chip || !address || !acl) return fail("the bring-up did not report the controller");
  if (!device_ready || !version || !buffers || feature_pages.empty())
    return fail("the link manager's bring-up did not complete");
  if (adapter.empty()) return fail("the adapter's properties were not reported");
  if (!discovered.found_own) {
    std::string what = "discovery did not find the two emulated devices the demo started; found:";
    for (const std::string &d : discovered.lines) what += "\n  " + d;
    return fail(what.c_str());
  }
  if (!peer_stack) return fail(("the second stack instance: " + peer_error).c_str());
  if (!rfcomm) return fail(("RFCOMM between two instances: " + rfcomm_error).c_str());
  if (!bond) return fail(("a bond across a restart: " + bond_error).c_str());
  if (!phonebook) return fail(("a phone's phonebook: " + phonebook_error).c_str());

  printf("qxbt demo: the stack booted in %s on the emulated controller (btvirt);\n", root.path().c_str());
  printf("  that root directory is deleted when the demo ends\n");
  printf("  chip name:           %s\n", chip->c_str());
  printf("  controller address:  %s\n", address->c_str());
  printf("  ACL data size:       %s bytes (from the postload)\n", acl->c_str());
  printf("  version:             %s\n", version->substr(strlen("BTM local version: ")).c_str());
  printf("  buffers:             %s\n", buffers->substr(strlen("BTM controller buffers: ")).c_str());
  for (const std::string &page : feature_pages) printf("  LMP features %s\n", page.c_str());
  printf("  %s\n", ready->substr(strlen("BTM ")).c_str());
  printf("the adapter's properties, through the top HAL table:\n");
  for (const std::string &line : adapter) printf("  %s\n", line.c_str());
  printf("discovered devices (start_discovery; names from the EIR or the name request):\n");
  for (const std::string &d : discovered.lines) printf("  %s\n", d.c_str());
  printf("a second stack instance (its own process, on the same btvirt), over L2CAP:\n");
  printf("  address:             %s\n", peer_stack->address.c_str());
  printf("  extended features:   0x%08x (Information Response)\n", peer_stack->ext_features);
  printf("  ping:                %s (result %u)\n", peer_stack->ping_result == L2CAP_PING_RESULT_OK ? "answered" : "failed",
         peer_stack->ping_result);
  printf("  its service records, as read over SDP:\n");
  for (const std::string &r : peer_stack->records) printf("    %s\n", r.c_str());
  printf("an RFCOMM channel between two more instances (each its own process), credit flow:\n");
  printf("  throughput:          %u bytes in %.2f s, %.1f kB/s\n", kRfcommBytes, rfcomm->seconds, rfcomm->kb_per_s);
  printf("a bond between two more instances, started through the top HAL table, across a restart:\n");
  printf("  bonded by Simple Pairing (create_bond, both users confirming), then both killed and started again\n");
  for (int i = 0; i < 2; ++i)
    printf("  %s: bond found again after the restart: %s \"%s\" (key type %s)\n", bond->address[i].c_str(),
           bond->address[1 - i].c_str(), bond->found_name[i].c_str(), bond->key_type[i].c_str());
  printf("a phone's phonebook (a stack instance serving a generated phonebook), bonded, then downloaded\n");
  printf("through the phonebook HAL of a head unit instance (index, names, first number):\n");
  for (const std::string &c : phonebook->contacts) printf("  %s\n", c.c_str());
  printf("  contacts downloaded from %s: %zu\n", phonebook->phone.c_str(), phonebook->contacts.size());
  std::lock_guard<std::mutex> lock(g_log.mutex);
  printf("bring-up log:\n");
  for (size_t i = 0; i < g_log.lines.size(); ++i) {
    if (i == bringup_lines) printf("disable and shutdown:\n");
    printf("  %s\n", g_log.lines[i].c_str());
  }
  return 0;
}
