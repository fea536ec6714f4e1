// A world for the ACL link and device-record tests: the stack rig (stack
// task, command flow, event decoder) with a ready local controller whose
// features are those of the emulated controller, the L2CAP link double and
// the security connection stand-ins, and a recorder of link events.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "btm_int.h"
#include "controller_profile.h"
#include "hcimsgs.h"
#include "log_capture.h"
#include "stack_rig.h"

namespace acltest {

using qxtest::Bytes;

// The emulated controller's LMP features page 0, its peers' too.
constexpr const uint8_t *kBtvirtFeatures = qxtest::kEmulatedFeatures.data();
constexpr uint16_t kBtvirtAclTypes = 0x331E;

inline std::string addr_text(const uint8_t *a) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

inline std::string hex(const Bytes &b) {
  std::string out;
  char t[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(t, sizeof t, i ? " %02x" : "%02x", b[i]);
    out += t;
  }
  return out;
}

// The link events the callback heard, as text: "up <addr>", "down <addr>",
// "busy <level> 0x<flag>", "role <addr> <role> 0x<status>", "collision <addr>".
class LinkEvents {
 public:
  static void callback(const tBTM_LINK_EVENT *p) {
    std::lock_guard<std::mutex> lock(mu());
    char t[64];
    switch (p->event) {
      case BTM_BL_CONN_EVT:
        log().push_back("up " + addr_text(p->conn.p_bda));
        break;
      case BTM_BL_DISCN_EVT:
        log().push_back("down " + addr_text(p->discn.p_bda));
        break;
      case BTM_BL_UPDATE_EVT:
        snprintf(t, sizeof t, "busy %u 0x%02x", p->update.busy_level, p->update.busy_level_flags);
        log().push_back(t);
        break;
      case BTM_BL_ROLE_CHG_EVT:
        snprintf(t, sizeof t, "role %s %u 0x%02x", addr_text(p->role_chg.p_bda).c_str(), p->role_chg.new_role,
                 p->role_chg.hci_status);
        log().push_back(t);
        break;
      case BTM_BL_COLLISION_EVT:
        log().push_back("collision " + addr_text(p->conn_collision.p_bda));
        break;
      default:
        snprintf(t, sizeof t, "event %u", p->event);
        log().push_back(t);
        break;
    }
  }
  static std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu());
    std::vector<std::string> out;
    out.swap(log());
    return out;
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &log() {
    static std::vector<std::string> l;
    return l;
  }
};

// HCI events, parameters as on the wire (addresses least significant first).
inline void put_addr(Bytes &b, const uint8_t *a) {
  for (int i = 5; i >= 0; --i) b.push_back(a[i]);
}
inline void put_le16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

inline Bytes connection_request(const uint8_t *bda, const uint8_t dc[3]) {
  Bytes p;
  put_addr(p, bda);
  for (int i = 2; i >= 0; --i) p.push_back(dc[i]);
  p.push_back(0x01);  // ACL
  return qxtest::hci_event(0x04, p);
}

inline Bytes connection_complete(uint8_t status, uint16_t handle, const uint8_t *bda) {
  Bytes p = {status};
  put_le16(p, handle);
  put_addr(p, bda);
  p.push_back(0x01);  // ACL
  p.push_back(0x00);  // no encryption
  return qxtest::hci_event(0x03, p);
}

inline Bytes disconnection_complete(uint16_t handle, uint8_t reason) {
  Bytes p = {0x00};
  put_le16(p, handle);
  p.push_back(reason);
  return qxtest::hci_event(0x05, p);
}

inline Bytes features_complete(uint8_t status, uint16_t handle, const uint8_t features[8]) {
  Bytes p = {status};
  put_le16(p, handle);
  p.insert(p.end(), features, features + 8);
  return qxtest::hci_event(0x0B, p);
}

inline Bytes ext_features_complete(uint8_t status, uint16_t handle, uint8_t page, uint8_t max_page,
                                   const uint8_t features[8]) {
  Bytes p = {status};
  put_le16(p, handle);
  p.push_back(page);
  p.push_back(max_page);
  p.insert(p.end(), features, features + 8);
  return qxtest::hci_event(0x23, p);
}

inline Bytes version_complete(uint8_t status, uint16_t handle, uint8_t version, uint16_t mfr, uint16_t sub) {
  Bytes p = {status};
  put_le16(p, handle);
  p.push_back(version);
  put_le16(p, mfr);
  put_le16(p, sub);
  return qxtest::hci_event(0x0C, p);
}

// Remote Name Request Complete: status(1) bd_addr(6) name(248)
inline Bytes remote_name_complete(uint8_t status, const uint8_t *bda, const std::string &name) {
  Bytes p = {status};
  put_addr(p, bda);
  Bytes n(248, 0);
  memcpy(n.data(), name.data(), name.size() < 248 ? name.size() : 248);
  p.insert(p.end(), n.begin(), n.end());
  return qxtest::hci_event(0x07, p);
}

inline Bytes clock_offset_complete(uint16_t handle, uint16_t offset) {
  Bytes p = {0x00};
  put_le16(p, handle);
  put_le16(p, offset);
  return qxtest::hci_event(0x1C, p);
}

inline Bytes encryption_change(uint8_t status, uint16_t handle, uint8_t enabled) {
  Bytes p = {status};
  put_le16(p, handle);
  p.push_back(enabled);
  return qxtest::hci_event(0x08, p);
}
inline Bytes role_change(uint8_t status, const uint8_t *bda, uint8_t role) {
  Bytes p = {status};
  put_addr(p, bda);
  p.push_back(role);
  return qxtest::hci_event(0x12, p);
}
inline Bytes link_key_changed(uint8_t status, uint16_t handle) {
  Bytes p = {status};
  put_le16(p, handle);
  return qxtest::hci_event(0x09, p);
}
inline Bytes mode_change(uint8_t status, uint16_t handle, uint8_t mode, uint16_t interval) {
  Bytes p = {status};
  put_le16(p, handle);
  p.push_back(mode);
  put_le16(p, interval);
  return qxtest::hci_event(0x14, p);
}
// A command as sent: its opcode and parameters (without their length).
struct Cmd {
  uint16_t opcode;
  Bytes params;
};

inline std::vector<uint16_t> opcodes(const std::vector<Cmd> &cmds) {
  std::vector<uint16_t> out;
  for (const Cmd &c : cmds) out.push_back(c.opcode);
  return out;
}

class AclWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkEvents::take();
    log_.clear();
    rig_.run([] {
      tBTM_DEVCB &dev = btm_cb.devcb;
      memcpy(dev.local_lmp_features[0], kBtvirtFeatures, 8);
      dev.local_version.hci_version = 5;
      dev.supported_cmds[2] = 0x40;  // Read Remote Extended Features
      dev.btm_acl_pkt_types_supported = kBtvirtAclTypes;
      static constexpr BD_ADDR kLocal = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
      memcpy(dev.local_addr, kLocal, BD_ADDR_LEN);
      btm_cb.acl_cb.btm_def_link_policy = 0x0005;  // role switch, sniff
      BTM_RegBusyLevelNotif(LinkEvents::callback, nullptr, BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK);
    });
  }

  // Answers every command that reaches the transport with a successful
  // Command Status, which opens the command window for the next, until none
  // is left; returns them in order.
  std::vector<Cmd> pump() {
    std::vector<Cmd> out;
    for (;;) {
      std::vector<Bytes> sent = rig_.take_sent();
      if (sent.empty()) return out;
      for (const Bytes &c : sent) {
        const uint16_t op = qxtest::cmd_opcode(c);
        out.push_back(Cmd{op, Bytes(c.begin() + 3, c.end())});
        rig_.event(qxtest::hci_command_status(op, 0x00));
      }
    }
  }

  // The same, each command as "0x<opcode> <parameters>".
  std::vector<std::string> pump_text() {
    std::vector<std::string> out;
    for (const Cmd &c : pump()) {
      char op[8];
      snprintf(op, sizeof op, "0x%04x", c.opcode);
      out.push_back(std::string(op) + (c.params.empty() ? "" : " " + hex(c.params)));
    }
    return out;
  }

  // An incoming link up to the end of its feature reading: the peer's page 0
  // has no extended features, so one page is read.
  void bring_up_incoming(const uint8_t *bda, uint16_t handle, const uint8_t page0[8] = kBtvirtNoExt) {
    static constexpr uint8_t kPhone[3] = {0x5A, 0x02, 0x0C};
    rig_.event(connection_request(bda, kPhone));
    rig_.event(connection_complete(0x00, handle, bda));
    rig_.event(features_complete(0x00, handle, page0));
    pump();
  }

  template <typename T>
  T on_stack(T (*fn)()) {
    T out{};
    rig_.run([&] { out = fn(); });
    return out;
  }

  // The emulated controller's page 0 without the extended-features bit.
  static constexpr uint8_t kBtvirtNoExt[8] = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x79, 0x03};

  // Before the rig's tasks start: it turns the log switch on, which they read.
  qxtest::LogCapture log_;
  qxtest::StackRig rig_;
};

}  // namespace acltest
