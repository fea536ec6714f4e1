// An emulated phone on a controller of the btvirt, its host played over
// the controller's own HCI socket: it accepts connections staying slave,
// answers IO capability (display yes/no), confirmation (yes), PIN ("1234")
// and link key requests as a phone's host would, and notes what it saw.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btm_int.h"
#include "btvirt_peer.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "l2c_link_api.h"
#include "stack_rig.h"

namespace qxtest {

// The phone's host: answers its controller's requests from a thread of its
// own; the test reads what it saw.
class Phone {
 public:
  ~Phone() { stop(); }

  bool open(const std::string &path, bool simple_pairing) {
    if (!peer_.open(path)) return false;
    if (!peer_.command(0x0C03, {})) return false;  // Reset
    // Every event, Simple Pairing ones included.
    if (!peer_.command(0x0C01, Bytes(8, 0xFF))) return false;
    if (simple_pairing && !peer_.command(0x0C56, {0x01})) return false;
    if (!peer_.command(0x0C1A, {0x03})) return false;  // inquiry and page scan
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  void set_key(const Bytes &key) {
    std::lock_guard<std::mutex> lock(mu_);
    key_ = key;
  }
  void set_auth_req(uint8_t auth_req) { auth_req_ = auth_req; }
  void send(uint16_t opcode, const Bytes &params) { peer_.send_command(opcode, params); }

  uint16_t handle() const { return handle_; }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  Bytes notified_key() {
    std::lock_guard<std::mutex> lock(mu_);
    return notified_;
  }
  bool saw(const std::string &line) {
    for (const std::string &s : seen())
      if (s == line) return true;
    return false;
  }
  // The phone's host reads its events on its own thread, behind the
  // stack's: what the stack has already seen may not be noted here yet.
  // These wait until it is (false or empty after `limit`).
  bool wait_saw(const std::string &line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), line) != seen_.end(); });
  }
  Bytes wait_notified_key(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !notified_.empty(); });
    return notified_;
  }

 private:
  void note(const std::string &s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
    }
    cv_.notify_all();
  }
  void loop() {
    while (running_) {
      Bytes e;
      if (!peer_.next_event(&e) || e.size() < 2) continue;
      const Bytes p(e.begin() + 2, e.end());
      const Bytes addr = p.size() >= 6 ? Bytes(p.begin(), p.begin() + 6) : Bytes{};
      char line[64];
      switch (e[0]) {
        case 0x03:  // status(1) handle(2) addr(6) type(1) encr(1)
          if (p.size() >= 3 && p[0] == 0) handle_ = static_cast<uint16_t>(p[1] | (p[2] << 8));
          snprintf(line, sizeof line, "connected 0x%02x", p.empty() ? 0xFF : p[0]);
          note(line);
          break;
        case 0x04: {  // addr(6) class(3) type(1): accept, staying slave
          Bytes a = addr;
          a.push_back(0x01);
          send(0x0409, a);
          break;
        }
        case 0x31: {  // IO Capability Request: display yes/no
          Bytes a = addr;
          a.insert(a.end(), {0x01, 0x00, auth_req_.load()});
          send(0x042B, a);
          break;
        }
        case 0x33:  // User Confirmation Request: yes
          send(0x042C, addr);
          break;
        case 0x16: {  // PIN Code Request: "1234"
          Bytes a = addr;
          a.push_back(4);
          Bytes pin = {'1', '2', '3', '4'};
          pin.resize(16, 0);
          a.insert(a.end(), pin.begin(), pin.end());
          send(0x040D, a);
          break;
        }
        case 0x17: {  // Link Key Request
          Bytes key;
          {
            std::lock_guard<std::mutex> lock(mu_);
            key = key_;
          }
          if (key.empty()) {
            send(0x040C, addr);
          } else {
            Bytes a = addr;
            a.insert(a.end(), key.begin(), key.end());
            send(0x040B, a);
          }
          break;
        }
        case 0x18:  // addr(6) key(16) type(1)
          if (p.size() >= 23) {
            {
              std::lock_guard<std::mutex> lock(mu_);
              notified_.assign(p.begin() + 6, p.begin() + 22);
              key_ = notified_;
            }
            cv_.notify_all();
          }
          break;
        case 0x06:  // status(1) handle(2)
          snprintf(line, sizeof line, "auth 0x%02x", p.empty() ? 0xFF : p[0]);
          note(line);
          break;
        case 0x08:  // status(1) handle(2) on(1)
          snprintf(line, sizeof line, "encryption 0x%02x %u", p.empty() ? 0xFF : p[0], p.size() >= 4 ? p[3] : 0);
          note(line);
          break;
        default:
          break;
      }
    }
  }

  BtvirtPeer peer_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> handle_{0xFFFF};
  std::atomic<uint8_t> auth_req_{0x01};
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes key_;
  Bytes notified_;
  std::vector<std::string> seen_;
};

// The stack's side of a phone scene: a btvirt, the rig's stack task on one
// of its controllers (Simple Pairing hidden from the stack when asked),
// L2CAP and the link manager brought up on it.
struct PhoneAir {
  BtvirtServer server;
  std::unique_ptr<BtvirtLink> link;
  std::unique_ptr<HideSimplePairing> backend;
  StackRig rig;

  // False with *error when the link manager did not come up.
  bool bring_up(bool simple_pairing, std::string *error) {
    if (!server.start(error)) return false;
    link = std::make_unique<BtvirtLink>(server.socket_path());
    link->allow_unknown(0x0000);
    link->allow_unknown(0x0C43);  // Write Inquiry Scan Type
    backend = std::make_unique<HideSimplePairing>(*link);
    ControllerBackend &b = simple_pairing ? static_cast<ControllerBackend &>(*link) : *backend;
    if (!rig.attach(b, error)) return false;
    rig.run([] {
      l2c_init();
      btm_init();
    });
    if (!rig.wait_until([] { return BTM_IsDeviceUp() == 1; }, std::chrono::seconds(20))) {
      *error = "bring-up";
      return false;
    }
    return true;
  }
};

}  // namespace qxtest
