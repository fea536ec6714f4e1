// The stack's demo: boots the library in a root directory of its own on the
// emulated controller (btvirt) behind the controller front, which plays a
// BCM43xx chip's vendor bring-up, and prints what the stack learnt from the
// controller (chip, address, version, LMP features, buffer sizes), the other
// emulated devices it discovers with their names, what it learns over L2CAP
// from a second stack instance (this program started again in a process of
// its own, on the same btvirt): its extended features, a ping's answer and
// its service records read over SDP, its Device ID among them; the
// throughput of an RFCOMM channel between two more instances; and its log.
#include <stdio.h>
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

#include "bte_conf.h"
#include "bte_main.h"
#include "btif_api.h"
#include "btm_api.h"
#include "btu.h"
#include "btvirt_peer.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "hcd_file.h"
#include "l2c_api.h"
#include "qx_log.h"
#include "qx_paths.h"
#include "rfc_bulk.h"
#include "sdp_api.h"
#include "stack_pair.h"
#include "temp_dir.h"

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

// The product's adapter table: its reports go into the log beside the
// library's lines.
void demo_adapter_state(int state) { qx_log_write(LOG_INFO, "demo: adapter state %d\n", state); }
void demo_adapter_properties(int status, int count, bt_prop_record_t *props) {
  for (int i = 0; i < count; ++i) {
    if (props[i].type != BT_PROPERTY_BDADDR || props[i].len != BD_ADDR_LEN) continue;
    const auto *a = static_cast<const uint8_t *>(props[i].val);
    qx_log_write(LOG_INFO, "demo: adapter address %02x:%02x:%02x:%02x:%02x:%02x (status %d)\n", a[0], a[1], a[2],
                 a[3], a[4], a[5], status);
  }
}
const bt_adapter_callbacks_t kDemoCallbacks = [] {
  bt_adapter_callbacks_t t{};
  t.size = sizeof(t);
  t.adapter_state_changed_cb = demo_adapter_state;
  t.adapter_properties_cb = demo_adapter_properties;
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

// What discovery found: one line per device, its name added once read.
struct Discovery {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<tBTM_INQ_RESULTS> found;
  bool done = false;
  std::optional<std::string> name;
};
Discovery g_disc;

void disc_result(tBTM_INQ_RESULTS *r, uint8_t *) {
  std::lock_guard<std::mutex> lock(g_disc.mutex);
  g_disc.found.push_back(*r);
}
void disc_done(void *) {
  {
    std::lock_guard<std::mutex> lock(g_disc.mutex);
    g_disc.done = true;
  }
  g_disc.changed.notify_all();
}
void disc_name(void *p) {
  const auto *n = static_cast<const tBTM_REMOTE_DEV_NAME *>(p);
  {
    std::lock_guard<std::mutex> lock(g_disc.mutex);
    g_disc.name = n->status == BTM_SUCCESS ? std::string(reinterpret_cast<const char *>(n->remote_bd_name))
                                           : "(no name, status " + std::to_string(n->status) + ")";
  }
  g_disc.changed.notify_all();
}

// Two more emulated devices make themselves discoverable and named; the
// stack inquires and reads each name. Lines "address rssi name".
std::vector<std::string> discover_peers(const std::string &socket_path) {
  std::vector<std::string> out;
  qxtest::BtvirtPeer peers[2];
  const char *names[2] = {"Kitchen Radio", "Car Phone"};
  for (int i = 0; i < 2; ++i) {
    qxtest::Bytes name(248, 0);
    memcpy(name.data(), names[i], strlen(names[i]));
    if (!peers[i].open(socket_path) || !peers[i].command(0x0C03, {}) || !peers[i].command(0x0C13, name) ||
        !peers[i].command(0x0C1A, {0x03}))
      return out;
  }
  tBTM_INQ_PARMS parms = {};
  parms.mode = BTM_GENERAL_INQUIRY;
  parms.duration = 2;
  tBTM_RESULT started = 0;
  if (!on_stack_task([&] { started = BTM_StartInquiry(&parms, disc_result, disc_done); }) ||
      started != BTM_CMD_STARTED)
    return out;
  std::vector<tBTM_INQ_RESULTS> found;
  {
    std::unique_lock<std::mutex> lock(g_disc.mutex);
    if (!g_disc.changed.wait_for(lock, kStepLimit, [] { return g_disc.done; })) return out;
    found = g_disc.found;
  }
  for (const tBTM_INQ_RESULTS &r : found) {
    {
      std::lock_guard<std::mutex> lock(g_disc.mutex);
      g_disc.name.reset();
    }
    tBTM_RESULT asked = 0;
    on_stack_task([&] { asked = BTM_ReadRemoteDeviceName(r.remote_bd_addr, disc_name, 0); });
    std::string name = "(name not asked, " + std::to_string(asked) + ")";
    if (asked == BTM_CMD_STARTED) {
      std::unique_lock<std::mutex> lock(g_disc.mutex);
      name = g_disc.changed.wait_for(lock, 45s, [] { return g_disc.name.has_value(); }) ? *g_disc.name
                                                                                      : "(no answer)";
    }
    char line[320];
    const uint8_t *a = r.remote_bd_addr;
    snprintf(line, sizeof(line), "%02x:%02x:%02x:%02x:%02x:%02x  rssi %4d  \"%s\"", a[0], a[1], a[2], a[3], a[4],
             a[5], r.rssi, name.c_str());
    out.push_back(line);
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

int main(int argc, char **argv) {
  // This program started again as the second stack's process.
  if (const std::optional<int> served = qxtest::serve_if_stack_process(argc, argv)) return *served;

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
  g_tessomar_log_enable = 1;

  // What the product does at power-on: the HAL's init with its adapter
  // table, then enable. The adapter comes on once the device manager has
  // the controller up (the postload follows), or a controller failure ends
  // the start with another state.
  __atomic_store_n(&bt_hal_cbacks, &kDemoCallbacks, __ATOMIC_RELEASE);
  const bool started = btif_init_bluetooth() == 0 && btif_enable_bluetooth() == 0;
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
  const std::vector<std::string> discovered =
      device_ready ? discover_peers(btvirt.socket_path()) : std::vector<std::string>{};
  std::string peer_error = "the stack was not ready";
  const std::optional<PeerStack> peer_stack =
      device_ready ? learn_from_second_stack(btvirt.socket_path(), &peer_error) : std::nullopt;
  std::string rfcomm_error = "the stack was not ready";
  const std::optional<qxbulk::Figures> rfcomm =
      device_ready ? rfcomm_between_two_instances(btvirt.socket_path(), &rfcomm_error) : std::nullopt;
  const auto postload = logged_value("HC postload_cb ");
  const auto chip = logged_value("Chipset ");
  const auto address = logged_value("Controller OTP bdaddr ");
  const auto acl = logged_value("HC ACL write mix data size ");
  size_t bringup_lines;
  {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    bringup_lines = g_log.lines.size();
  }

  if (built && btif_disable_bluetooth() == 0) wait_for_line({"demo: adapter state 0"});
  btif_shutdown_bluetooth();
  qx_log_set_sink(nullptr);
  front.stop();
  btvirt.stop();

  if (!built) return fail("the stack did not come up");
  if (postload != "0") return fail("the postload did not complete");
  if (!chip || !address || !acl) return fail("the bring-up did not report the controller");
  if (!device_ready || !version || !buffers || feature_pages.empty())
    return fail("the link manager's bring-up did not complete");
  if (discovered.size() != 2) return fail("discovery did not find the two other emulated devices");
  if (!peer_stack) return fail(("the second stack instance: " + peer_error).c_str());
  if (!rfcomm) return fail(("RFCOMM between two instances: " + rfcomm_error).c_str());

  printf("qxbt demo: the stack booted in %s on the emulated controller (btvirt);\n", root.path().c_str());
  printf("  that root directory is deleted when the demo ends\n");
  printf("  chip name:           %s\n", chip->c_str());
  printf("  controller address:  %s\n", address->c_str());
  printf("  ACL data size:       %s bytes (from the postload)\n", acl->c_str());
  printf("  version:             %s\n", version->substr(strlen("BTM local version: ")).c_str());
  printf("  buffers:             %s\n", buffers->substr(strlen("BTM controller buffers: ")).c_str());
  for (const std::string &page : feature_pages) printf("  LMP features %s\n", page.c_str());
  printf("  %s\n", ready->substr(strlen("BTM ")).c_str());
  printf("discovered devices:\n");
  for (const std::string &d : discovered) printf("  %s\n", d.c_str());
  printf("a second stack instance (its own process, on the same btvirt), over L2CAP:\n");
  printf("  address:             %s\n", peer_stack->address.c_str());
  printf("  extended features:   0x%08x (Information Response)\n", peer_stack->ext_features);
  printf("  ping:                %s (result %u)\n", peer_stack->ping_result == L2CAP_PING_RESULT_OK ? "answered" : "failed",
         peer_stack->ping_result);
  printf("  its service records, as read over SDP:\n");
  for (const std::string &r : peer_stack->records) printf("    %s\n", r.c_str());
  printf("an RFCOMM channel between two more instances (each its own process), credit flow:\n");
  printf("  throughput:          %u bytes in %.2f s, %.1f kB/s\n", kRfcommBytes, rfcomm->seconds, rfcomm->kb_per_s);
  std::lock_guard<std::mutex> lock(g_log.mutex);
  printf("bring-up log:\n");
  for (size_t i = 0; i < g_log.lines.size(); ++i) {
    if (i == bringup_lines) printf("disable and shutdown:\n");
    printf("  %s\n", g_log.lines[i].c_str());
  }
  return 0;
}
