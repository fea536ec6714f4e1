// One whole stack booted in this process on a controller of a btvirt
// (behind the controller front), its files in a root directory of its own
// with the stack's HCI log (btsnoop) switched on in its bt_stack.conf. One
// process holds at most one: the stack is a set of globals. For two stacks
// use StackPair (stack_pair.h), which runs each in a process of its own.
//
//   StackHost host;
//   ASSERT_TRUE(host.start(btvirt.socket_path(), root_dir, &error)) << error;
//   run_on_stack([&] { ... any stack call ... });   // on the stack task
//   host.stop();  tshark_problems(host.btsnoop_path())
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bt_types.h"
#include "btvirt_server.h"
#include "controller_front.h"

namespace qxtest {

// Runs `fn` on the stack task (a function timer of the stack's quick list,
// the stack's own hand-over) and waits for it; false when it did not run
// within `limit`. Any thread but the stack task; one call at a time.
bool run_on_stack(const std::function<void()> &fn, std::chrono::milliseconds limit = std::chrono::seconds(10));

// "00:aa:01:00:00:42"
std::string addr_text(const uint8_t *addr);
bool parse_addr(const std::string &text, BD_ADDR out);

class StackHost {
 public:
  struct Options {
    std::string chip_name = "BCM43241B0";
    // Commands btvirt refuses that the stack goes on without; by default
    // Write Link Policy Settings, Change Connection Packet Type and the
    // liveness probe of an idle stack.
    std::vector<uint16_t> allowed_unknown = {0x080D, 0x040F, 0x0000};
    // Extra lines for bt_stack.conf (e.g. "TraceConf=true\nTRC_L2CAP=5\n").
    std::string extra_conf;
    // The stack is started as the product starts it: through the top HAL
    // table (init with the recording adapter table, enable), made
    // connectable through its scan mode, and at stop disabled and cleaned
    // up the same way.
    bool through_top_table = false;
    // The stack is left to the product: the root, the configuration and the
    // controller front are prepared, and the test brings the stack up and
    // down itself through the adapter manager (QXMAM_Init, QXMAM_Enable,
    // QXMAM_Deinit before stop()), which installs the product's own
    // adapter table. The front stays reachable for faults.
    bool product_init = false;
    // The controller's Simple Pairing support is hidden from the stack
    // (HideSimplePairing), so that it pairs with PINs.
    bool hide_simple_pairing = false;
    // The controller front answers Read Buffer Size with the product chip's
    // ACL and SCO buffers (chip_profile()) instead of btvirt's one 192-byte
    // ACL buffer; btvirt enforces neither.
    bool chip_buffers = false;
    // The stack's HCI log (btsnoop) is switched on in its bt_stack.conf; off,
    // the stack runs as the product's default configuration has it.
    bool hci_log = true;
    // The controller front keeps the ACL packets among its records.
    bool record_acl = true;
    // With the log switch on, every line the stack logs is appended to this
    // file under the root as it is written (so it outlives a killed
    // process); empty: the log is left alone.
    std::string log_file;
  };

  StackHost() = default;
  ~StackHost() { stop(); }
  StackHost(const StackHost &) = delete;
  StackHost &operator=(const StackHost &) = delete;

  // Boots the stack on a fresh controller of the btvirt at `socket`, with
  // `root` (an existing directory) as its root, and makes it connectable
  // (page scan). False with `*error` when it did not come up.
  bool start(const std::string &socket, const std::string &root, std::string *error);
  bool start(const std::string &socket, const std::string &root, const Options &options, std::string *error);
  // Shuts the stack down; its log stays under the root.
  void stop();

  std::string btsnoop_path() const { return root_ + "/btsnoop_hci.log"; }
  // The controller's address as the stack read it.
  std::string local_addr();
  ControllerFront &front() { return *front_; }

 private:
  bool start_through_top_table(std::string *error);
  // Waits until the link manager is up and the adapter reported on once
  // more than `ons_before` times.
  bool wait_until_up(size_t ons_before);

  std::string root_;
  std::unique_ptr<BtvirtLink> link_;
  std::unique_ptr<ControllerFront> front_;
  bool booted_ = false;
  bool through_top_table_ = false;
};

}  // namespace qxtest
