// The emulated BR/EDR controller for tests: BtvirtServer runs `btvirt -s`,
// BtvirtLink is a controller front back end connected to it. Each link is a
// fresh controller; the first gets the address 00:AA:01:00:00:42, the second
// 00:AA:01:01:00:42, and so on in connection order.
//
// As root the server runs in a mount namespace of its own with a private
// /tmp, reached from here through /proc/<pid>/root, so that it cannot clash
// with another run. Otherwise it uses the machine's /tmp and its fixed socket
// paths. Tests that start a server hold `// ctest: RESOURCE_LOCK=btvirt`,
// which binds only where no private /tmp can be made (tests/CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_front.h"
#include "h4_stream.h"

namespace qxtest {

class BtvirtServer {
 public:
  BtvirtServer() = default;
  ~BtvirtServer();
  BtvirtServer(const BtvirtServer &) = delete;
  BtvirtServer &operator=(const BtvirtServer &) = delete;

  // btvirt runs at this real-time (SCHED_FIFO) priority where that is
  // allowed (btvirt_server.cc says why).
  static constexpr int kRealtimePriority = 2;

  // Starts btvirt and waits until its BR/EDR socket exists.
  bool start(std::string *error = nullptr);
  // Stops it (SIGTERM, then SIGKILL) and removes its sockets.
  void stop();

  // The BR/EDR server socket as this process reaches it.
  const std::string &socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }
  bool private_tmp() const { return private_tmp_; }

 private:
  // Forks btvirt, in a private /tmp when asked; returns the child or -1.
  pid_t launch(bool private_tmp);
  bool wait_for_socket(const std::string &path, std::string *error);
  void remove_shared_sockets();

  pid_t pid_ = -1;
  bool private_tmp_ = false;
  std::string socket_path_;
};

// A controller front back end talking to one btvirt controller. Each packet
// goes out in one write (btvirt misreads an ACL header split over two
// reads); a dedicated thread reads all the time (btvirt drops data for a
// slow reader).
//
// btvirt answers every command it does not know with a Command Status
// "Unknown HCI Command": that is reported as a violation (a vendor command
// the front failed to catch, or a command btvirt cannot emulate), unless the
// test allowed the opcode. LE Read Buffer Size, which the stack's postload
// needs answered by a Command Complete, gets the answer of a controller
// without LE buffers of its own (status 0, size 0).
class BtvirtLink : public ControllerBackend {
 public:
  explicit BtvirtLink(std::string socket_path);
  ~BtvirtLink() override;

  bool start(BackendHooks hooks, std::string *error) override;
  void stop() override;
  void send(const Bytes &packet) override;
  bool emulates_controller() const override { return true; }

  // A command the test expects btvirt not to support (e.g. Sniff Mode).
  void allow_unknown(uint16_t opcode);

 private:
  void reader();
  void deliver(Bytes packet);

  std::string path_;
  BackendHooks hooks_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint16_t> allowed_unknown_;
};

}  // namespace qxtest
