// A controller front back end (the scripted controller, say) served on a
// unix socket as btvirt serves its emulated controllers: a program that
// joins an emulated controller server (the demo's --join) gets the back end
// as its controller, H4 packets over the socket's first connection. Later
// connections are closed at once: the back end is one controller.
//
//   ScriptedController sc;
//   sc.answer_bringup();
//   ScriptedSocket served(sc);
//   ASSERT_TRUE(served.start(dir.file("controller"), &error)) << error;
//   demo.start({"--join", served.path(), "--serve-spp"});
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_front.h"
#include "h4_stream.h"

namespace qxtest {

class ScriptedSocket {
 public:
  explicit ScriptedSocket(ControllerBackend &backend) : backend_(backend) {}
  ~ScriptedSocket() { stop(); }
  ScriptedSocket(const ScriptedSocket &) = delete;
  ScriptedSocket &operator=(const ScriptedSocket &) = delete;

  // Listens at `path`; the back end starts when the first client connects.
  bool start(const std::string &path, std::string *error);
  // Closes the connection, stops the back end, removes the socket.
  void stop();

  const std::string &path() const { return path_; }
  // What the back end reported as a violation, and bytes from the client
  // that began no packet.
  std::vector<std::string> faults() const;

 private:
  void serve();
  void deliver(const Bytes &bytes);
  void fault(std::string what);

  ControllerBackend &backend_;
  std::string path_;
  int listen_fd_ = -1, client_fd_ = -1, wake_fd_ = -1;
  bool backend_started_ = false;
  std::thread thread_;
  mutable std::mutex mu_;  // the client's socket for writes, and faults_
  std::vector<std::string> faults_;
};

}  // namespace qxtest
