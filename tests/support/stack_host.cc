#include "stack_host.h"

#include <stdio.h>

#include <future>
#include <mutex>
#include <thread>

#include "boot_root.h"
#include "bte_main.h"
#include "btif_core_standin.h"
#include "btm_api.h"
#include "btu.h"
#include "btvirt_server.h"
#include "hcimsgs.h"
#include "qx_paths.h"
#include "upio.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

std::mutex g_call_mu;
const std::function<void()> *g_call_fn = nullptr;
std::promise<void> *g_call_done = nullptr;
GKI_TIMER_ENTRY g_call_tle;

void call_on_stack(GKI_TIMER_ENTRY *) {
  (*g_call_fn)();
  g_call_done->set_value();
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
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return false;
  for (int i = 0; i < 6; ++i) {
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
  auto link = std::make_unique<BtvirtLink>(socket);
  for (uint16_t op : options.allowed_unknown) link->allow_unknown(op);
  ControllerFront::Options front_options;
  front_options.chip_name = options.chip_name;
  front_ = std::make_unique<ControllerFront>(std::move(link), front_options);
  if (!front_->start(error)) return false;
  TempDir::write_at(root_, "etc/bluetooth/bt_stack.conf",
                    "BtSnoopFileName=" + btsnoop_path() + "\nBtSnoopLogOutput=true\n" + options.extra_conf);
  write_boot_root(root_, front_->slave_path(), options.chip_name);
  qx_set_root_prefix(root_.c_str());
  upio_forget_rfkill();

  bte_main_boot_entry();
  if (btif_standin_task_start() != 0) {
    *error = "the HAL task did not start";
    return false;
  }
  bte_main_enable();
  booted_ = true;
  const auto until = std::chrono::steady_clock::now() + 30s;
  uint8_t up = 0;
  while (!up && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    run_on_stack([&] { up = BTM_IsDeviceUp(); });
  }
  if (!up) {
    *error = "the controller bring-up did not complete";
    return false;
  }
  if (!run_on_stack([] { btsnd_hcic_write_scan_enable(0x02); })) {
    *error = "the stack task did not run";
    return false;
  }
  return true;
}

void StackHost::stop() {
  if (booted_) {
    bte_main_disable();
    btif_standin_task_stop();
    bte_main_shutdown();
    booted_ = false;
  }
  if (front_) front_->stop();
  upio_forget_rfkill();
  qx_set_root_prefix(nullptr);
}

std::string StackHost::local_addr() {
  BD_ADDR a = {};
  run_on_stack([&] { BTM_GetLocalDeviceAddr(a); });
  return addr_text(a);
}

}  // namespace qxtest
