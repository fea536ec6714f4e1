/*
 * Boots one Bluetooth stack in this process against a controller reached over a socket, and takes
 * it down again. The controller front starts first, then the configuration, boot files, root
 * prefix and log sink are put in place, and the stack comes up last, on top of them. Bring-up goes
 * through the recorder's own start or the top HAL table, or is left to the test. Work for the
 * stack task passes through one mutex-guarded set of globals, which the bring-up polling and the
 * address query use too. Stopping takes the stack down before the front.
 */
#include "stack_host.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "bluetooth.h"
#include "boot_root.h"
#include "bte_main.h"
#include "btif_common.h"
#include "hal_recorder.h"
#include "btm_api.h"
#include "btu.h"
#include "btvirt_server.h"
#include "hcimsgs.h"
#include "qx_log.h"
#include "qx_paths.h"
#include "standin_calls.h"
#include "upio.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

std::mutex g_call_mu;
// Points, like g_call_done, at an object owned by the run_on_stack call in progress; neither means
// anything once that call returns.
const std::function<void()> *g_call_fn = nullptr;
std::promise<void> *g_call_done = nullptr;
GKI_TIMER_ENTRY g_call_tle;

void call_on_stack(GKI_TIMER_ENTRY *) {
  (*g_call_fn)();
  // Must come last: it releases the waiting run_on_stack, whose return ends the life of the
  // promise and of whatever fn captured by reference.
  g_call_done->set_value();
}

// The file Options::log_file names; one write per line, so that each line is
// whole in the file whenever the process ends.
int g_log_fd = -1;

void append_log_line(int, const char *text) {
  if (g_log_fd < 0) return;
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  [[maybe_unused]] const ssize_t written = ::write(g_log_fd, line.data(), line.size());
}

}  // namespace

bool run_on_stack(const std::function<void()> &fn, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(g_call_mu);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  g_call_fn = &fn;
  g_call_done = &done;
  g_call_tle = GKI_TIMER_ENTRY{};
  g_call_tle.param = reinterpret_cast<uintptr_t>(&call_on_stack);
  btu_start_quick_timer(&g_call_tle, BTU_TTYPE_USER_FUNC, 1);
  if (finished.wait_for(limit) == std::future_status::ready) return true;
  // The timer entry and the promise must outlive the call: wait it out.
  finished.wait();
  // False means late, not skipped: fn has finished by now, so what it captured may be read or
  // released.
  return false;
}

std::string addr_text(const uint8_t *a) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

bool parse_addr(const std::string &text, BD_ADDR out) {
  unsigned v[6];
  char tail = 0;
  // The trailing %c catches leftovers: "00:aa:01:00:00:42" converts six fields and passes, while
  // the same text with an "x" after it converts seven and is refused.
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    // %x accepts more than two digits, so "1ff" (511) is stopped here; earlier bytes are already
    // stored, so `out` is meaningful only on true.
    if (v[i] > 0xFF) return false;
    out[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

bool StackHost::start(const std::string &socket, const std::string &root, std::string *error) {
  return start(socket, root, Options{}, error);
}

bool StackHost::start(const std::string &socket, const std::string &root, const Options &options,
                      std::string *error) {
  root_ = root;
  link_ = std::make_unique<BtvirtLink>(socket);
  for (uint16_t op : options.allowed_unknown) link_->allow_unknown(op);
  ControllerFront::Options front_options;
  front_options.chip_name = options.chip_name;
  if (options.chip_buffers) front_options.buffer_sizes = chip_profile();
  front_options.record_acl = options.record_acl;
  std::unique_ptr<ControllerBackend> backend;
  // The wrapper only refers to the link, so link_ has to outlive front_; it is declared before
  // front_ and therefore destroyed after it.
  if (options.hide_simple_pairing) {
    backend = std::make_unique<HideSimplePairing>(*link_);
  } else {
    // The front owns its back end; this object keeps the link for a
    // HideSimplePairing in front of it, so the front gets it here.
    backend = std::move(link_);
  }
  front_ = std::make_unique<ControllerFront>(std::move(backend), front_options);
  if (!front_->start(error)) return false;
  TempDir::write_at(root_, "etc/bluetooth/bt_stack.conf",
                    "BtSnoopFileName=" + btsnoop_path() + "\nBtSnoopLogOutput=" + (options.hci_log ? "true" : "false") +
                        "\n" + options.extra_conf);
  write_boot_root(root_, front_->slave_path(), options.chip_name);
  qx_set_root_prefix(root_.c_str());
  upio_forget_rfkill();
  if (!options.log_file.empty()) {
    g_log_fd = ::open((root_ + "/" + options.log_file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_log_fd < 0) return *error = "cannot open the log file: " + std::string(strerror(errno)), false;
    qx_log_set_sink(append_log_line);
    qx_log_set_enabled(1);
  }
  // booted_ stays false on this path, so stop() leaves the stack alone and undoes only the front,
  // the log and the root prefix.
  if (options.product_init) return true;
  through_top_table_ = options.through_top_table;
  if (through_top_table_) return start_through_top_table(error);

  // Counted before the start, so that an ON reported by an earlier boot in this process is not
  // taken for this one.
  const size_t ons = HalRecorder::state_count(BT_STATE_ON);
  if (!HalRecorder::start_stack()) {
    *error = "the HAL did not start the stack";
    return false;
  }
  // Set before the wait, so that stop() still shuts down a stack whose bring-up timed out.
  booted_ = true;
  if (!wait_until_up(ons)) {
    *error = "the controller bring-up did not complete";
    return false;
  }
  if (!run_on_stack([] { btsnd_hcic_write_scan_enable(0x02); })) {
    *error = "the stack task did not run";
    return false;
  }
  return true;
}

// Polls the link manager on the stack task every 100 ms, then waits separately for the adapter's
// report, so the two limits of 30 seconds can add up.
bool StackHost::wait_until_up(size_t ons_before) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  uint8_t up = 0;
  while (!up && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    run_on_stack([&] { up = BTM_IsDeviceUp(); });
  }
  return up && HalRecorder::wait_for_state(BT_STATE_ON, ons_before + 1, 30000);
}

bool StackHost::start_through_top_table(std::string *error) {
  const bt_stack_interface_t *iface = bluetooth__get_bluetooth_interface();
  const size_t ons = HalRecorder::state_count(BT_STATE_ON);
  if (iface->init(HalRecorder::table()) != 0) return *error = "init refused", false;
  booted_ = true;
  if (iface->enable() != 0) return *error = "enable refused", false;
  if (!wait_until_up(ons)) return *error = "the controller bring-up did not complete", false;
  // Connectable, as the product makes it.
  uint32_t mode = BT_SCAN_MODE_CONNECTABLE;
  bt_prop_record_t prop{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(mode), &mode};
  // Taken before the request: bring-up may already have reported properties, and only a later
  // report counts as the answer.
  const size_t reported = standin_calls_of("adapter_properties_cb");
  if (iface->set_adapter_property(&prop) != 0 ||
      !HalRecorder::wait_for_slot("adapter_properties_cb", reported + 1, 20000))
    return *error = "the scan mode was not set", false;
  return true;
}

void StackHost::stop() {
  if (booted_ && through_top_table_) {
    const bt_stack_interface_t *iface = bluetooth__get_bluetooth_interface();
    const size_t offs = HalRecorder::state_count(BT_STATE_OFF);
    if (btif_is_enabled() && iface->disable() == 0) HalRecorder::wait_for_state(BT_STATE_OFF, offs + 1, 20000);
    iface->cleanup();
    booted_ = false;
  }
  if (booted_) {
    HalRecorder::stop_stack(20000);
    booted_ = false;
  }
  if (front_) front_->stop();
  // The sink is detached before the descriptor closes, and -1 makes append_log_line drop any line
  // that still arrives.
  if (g_log_fd >= 0) {
    qx_log_set_sink(nullptr);
    ::close(g_log_fd);
    g_log_fd = -1;
  }
  upio_forget_rfkill();
  qx_set_root_prefix(nullptr);
}

std::string StackHost::local_addr() {
  BD_ADDR a = {};
  run_on_stack([&] { BTM_GetLocalDeviceAddr(a); });
  return addr_text(a);
}

}  // namespace qxtest
