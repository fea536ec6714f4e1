// The test controller front: the far end of the stack's UART.
//
// The stack opens `slave_path()` (a pseudo-terminal) as its controller UART.
// On the master side the front plays a chip of the BCM43xx family: it answers
// the vendor-specific commands of the bring-up, the audio path, sleep mode,
// RF tests and ACL priority itself, models the chip's UART speed (115200 at
// boot, the requested rate after an Update Baudrate Command Complete, 115200
// again after Launch RAM) and checks that every packet from the stack arrives
// at the speed the chip is at. Every other standard HCI packet goes to a back
// end: the emulated controller (BtvirtLink) or a script (ScriptedController).
// Every packet in both directions is recorded with the speeds at that moment.
//
// Faults can be armed at a chosen command (status, no answer, exact bytes,
// silence, extra bytes after the answer) or injected at any time (junk,
// Hardware Error, malformed ACL, an unplugged UART).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller_profile.h"
#include "h4_stream.h"

namespace qxtest {

// What a back end needs from the front. Both may be called from any thread.
struct BackendHooks {
  // Bytes from the controller towards the stack (whole packets, or any bytes
  // a script wants to send).
  std::function<void(Bytes)> deliver;
  // Something the back end saw that a test should fail on.
  std::function<void(std::string)> violation;
};

class ControllerBackend {
 public:
  virtual ~ControllerBackend() = default;
  // Starts the back end; after it, packets may be delivered at any time.
  virtual bool start(BackendHooks hooks, std::string *error) = 0;
  // Stops it; once it returns, the hooks are never called again.
  virtual void stop() = 0;
  // One whole H4 packet from the stack. Called on the front's thread.
  virtual void send(const Bytes &packet) = 0;
  // True for a back end that behaves like a whole controller (it answers HCI
  // Reset and Read BD_ADDR itself). A script leaves the bring-up's standard
  // commands to the front.
  virtual bool emulates_controller() const = 0;
};

// A back end in front of another that hides the controller's Simple
// Pairing support from the stack: LMP features page 0 loses byte 6 bit 3
// and page 1 its host bit, in the answers of Read Local Supported Features
// and Read Local Extended Features. The stack then never switches Simple
// Pairing on, so the controller pairs with PINs.
class HideSimplePairing : public ControllerBackend {
 public:
  explicit HideSimplePairing(ControllerBackend &inner) : inner_(inner) {}
  bool start(BackendHooks hooks, std::string *error) override;
  void stop() override { inner_.stop(); }
  void send(const Bytes &packet) override { inner_.send(packet); }
  bool emulates_controller() const override { return inner_.emulates_controller(); }
  // Changes the features in an H4 event packet as described; other
  // packets stay as they are.
  static Bytes hide(Bytes packet);

 private:
  ControllerBackend &inner_;
};

enum class Direction { kFromHost, kToHost };

// Who produced a packet going to the stack, or kHost for packets from it.
enum class Origin { kHost, kFront, kBackend, kInjected };

struct FrontRecord {
  Direction direction;
  Origin origin;
  Bytes bytes;                // H4 bytes, type first (junk: the raw bytes)
  bool junk = false;          // bytes that began no packet
  uint32_t host_speed = 0;    // the stack's UART speed (from the pty) at that moment
  uint32_t chip_speed = 0;    // the modelled controller's speed at that moment
  std::chrono::steady_clock::time_point at;
};

// What the front does when an armed command arrives.
enum class FaultAction {
  kFailComplete,  // answer with a Command Complete carrying `status` only
  kFailStatus,    // answer with a Command Status carrying `status`
  kNoAnswer,      // swallow the command
  kReplace,       // send `bytes` instead of any answer
  kSilence,       // swallow it and answer nothing from now on
  kAppend,        // answer as usual, then send `bytes` right after the answer
};

struct CommandFault {
  uint16_t opcode = 0;
  FaultAction action = FaultAction::kFailComplete;
  uint8_t status = 0;
  Bytes bytes;
  // Fires at the n-th arrival of the opcode counted from when it was armed
  // (1 = the next one); 0 fires at every arrival.
  int occurrence = 1;
};

class ControllerFront {
 public:
  struct Options {
    // Local name the chip reports during the bring-up (NUL-padded to 248).
    std::string chip_name = chip_profile().local_name;
    uint32_t boot_speed = 115200;
    // Address the chip reports for Read BD_ADDR during the bring-up when the
    // back end leaves that to the front (a script); all zero means no
    // address of its own.
    BdAddr otp_address = chip_profile().address;
    // The chip is powered up in its boot state, waiting for the bring-up.
    bool start_in_vendor_phase = true;
    bool check_speed = true;
    // When set, Read Buffer Size is answered from this profile's ACL and SCO
    // buffer sizes and counts instead of by the back end.
    std::optional<ControllerProfile> buffer_sizes;
    // ACL packets are kept among the records (a long transfer's records
    // would otherwise take more memory than the stack it serves).
    bool record_acl = true;
  };

  explicit ControllerFront(std::unique_ptr<ControllerBackend> backend);
  ControllerFront(std::unique_ptr<ControllerBackend> backend, Options options);
  ~ControllerFront();
  ControllerFront(const ControllerFront &) = delete;
  ControllerFront &operator=(const ControllerFront &) = delete;

  // Opens the pseudo-terminal (raw, boot speed), starts the back end and
  // the front's thread.
  bool start(std::string *error = nullptr);
  // Stops the thread and the back end and closes the pseudo-terminal.
  void stop();

  // The UART path the stack opens.
  const std::string &slave_path() const { return slave_path_; }
  ControllerBackend &backend() { return *backend_; }

  // --- What happened -------------------------------------------------------
  std::vector<FrontRecord> records() const;
  // Whole packets the stack sent, in order.
  std::vector<Bytes> from_host() const;
  // Packets the stack was sent, in order (junk included as raw bytes).
  std::vector<Bytes> to_host() const;
  // Opcodes of the commands the stack sent, in order.
  std::vector<uint16_t> host_opcodes() const;
  // Faults of the stack seen by the front: wrong speed, malformed vendor
  // commands, junk from the stack, and what the back end reports.
  std::vector<std::string> violations() const;
  void clear_records();

  uint32_t chip_speed() const;
  bool in_vendor_phase() const;
  // Address adopted from Write BD_ADDR, if any.
  std::optional<BdAddr> written_address() const;
  // Records received between Download Minidriver and Launch RAM (whole
  // commands, Launch RAM included).
  std::vector<Bytes> patch_records() const;

  // --- Waiting (condition waits; the timeout is an upper bound) -----------
  bool wait_for(const std::function<bool(const std::vector<FrontRecord> &)> &pred,
                std::chrono::milliseconds timeout);
  // Waits for the n-th command with this opcode from the stack.
  bool wait_for_host_command(uint16_t opcode, std::chrono::milliseconds timeout, int nth = 1);
  // Waits until `count` items have been written to the stack in all.
  bool wait_for_to_host_count(size_t count, std::chrono::milliseconds timeout);

  // --- Faults ---------------------------------------------------------------
  void arm(CommandFault fault);
  void fail_command(uint16_t opcode, uint8_t status, int occurrence = 1);
  void fail_command_with_status_event(uint16_t opcode, uint8_t status, int occurrence = 1);
  void drop_command(uint16_t opcode, int occurrence = 1);
  void replace_answer(uint16_t opcode, Bytes bytes, int occurrence = 1);
  void silence_from(uint16_t opcode, int occurrence = 1);
  void append_after_answer(uint16_t opcode, Bytes bytes, int occurrence = 1);
  // Stops answering anything at once; resume() answers again.
  void go_silent();
  void resume();
  // Sends bytes to the stack now (junk, Hardware Error, malformed ACL, ...).
  void inject(Bytes bytes);
  // Closes the master side: the stack's UART sees the controller vanish.
  void unplug();
  bool unplugged() const;
  // The chip loses power: boot speed, boot name, no written address, the
  // bring-up expected again.
  void power_cycle();

 private:
  enum class After { kNone, kSetSpeed, kBootSpeed };
  struct OutItem {
    Bytes bytes;
    Origin origin;
    After after = After::kNone;
    uint32_t speed = 0;  // for kSetSpeed
    size_t written = 0;
  };
  struct ArmedFault {
    CommandFault fault;
    int seen = 0;
  };

  void loop();
  void read_master();
  void write_master();
  void handle_host_item(H4Item item, uint32_t host_speed);
  // Decides what to do with a command; returns true when it was dealt with
  // here (answered, swallowed) and must not reach the back end.
  bool handle_command_locked(const Bytes &packet, uint16_t opcode);
  bool handle_vendor_locked(const Bytes &packet, uint16_t opcode);
  void answer_locked(Bytes bytes, After after = After::kNone, uint32_t speed = 0);
  void enqueue_locked(OutItem item);
  void on_backend_bytes(Bytes bytes);
  void after_written_locked(const Bytes &packet);
  void record_locked(Direction dir, Origin origin, Bytes bytes, bool junk, uint32_t host_speed);
  void violation_locked(std::string text);
  uint32_t host_speed() const;
  uint32_t line_speed_locked(uint32_t line_speed) const;
  void wake();

  std::unique_ptr<ControllerBackend> backend_;
  Options options_;
  std::string slave_path_;
  int master_fd_ = -1;
  int slave_fd_ = -1;  // held so the line stays up while the stack has it closed
  int wake_fd_ = -1;
  std::thread thread_;
  bool backend_started_ = false;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool unplug_requested_ = false;
  bool unplugged_ = false;
  bool silent_ = false;
  std::vector<FrontRecord> records_;
  std::vector<std::string> violations_;
  std::deque<OutItem> out_;
  std::vector<ArmedFault> faults_;
  // Bytes to send right after the answer to an opcode (kAppend faults).
  std::vector<std::pair<uint16_t, Bytes>> appends_;
  H4Parser host_parser_;     // loop thread only
  H4Parser to_host_parser_;  // under mu_
  uint32_t chip_speed_;
  bool vendor_phase_;
  bool downloading_ = false;
  std::vector<Bytes> patch_records_;
  std::optional<BdAddr> written_address_;
};

}  // namespace qxtest
