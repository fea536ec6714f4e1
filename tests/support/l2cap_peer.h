// A remote L2CAP device on the scripted controller: it sends the peer's
// connection events and ACL packets built from signalling commands and basic
// frames (l2cap_frames.h), fragmented at the controller's ACL size, and
// reassembles the stack's ACL packets per handle so that a test waits for
// them by L2CAP content. Which events come, and when, the test decides.
//
//   ScriptedController &sc = ...;            // behind StackRig::attach or a ControllerFront
//   L2capPeer peer(sc, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 192);
//   peer.answer_link_commands();             // Command Status for Accept/Reject/Create/Disconnect
//   peer.connection_request();
//   auto accept = peer.wait_hci_command(0x0409, 2s);
//   peer.connection_complete(0x00, 0x0001);
//   peer.send_signalling(0x0001, {l2cap::connection_request(peer.next_id(), 0x1001, 0x0040)});
//   auto rsp = peer.wait_command(l2cap::kConnectionResponse, 2s);  // rsp->cmd.u16(4) is the result
//   peer.completed_packets(0x0001, 1);        // or set_auto_complete(true)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h4_stream.h"
#include "l2cap_frames.h"
#include "scripted_controller.h"

namespace qxtest {

class L2capPeer {
 public:
  // A signalling command the stack sent, with the handle it came on.
  struct Command {
    uint16_t handle = 0;
    l2cap::SigCommand cmd;
  };

  // Takes over the script's ACL packets (ScriptedController::on_acl) until
  // it goes.
  L2capPeer(ScriptedController &script, const BdAddr &address, size_t acl_size);
  ~L2capPeer();
  L2capPeer(const L2capPeer &) = delete;
  L2capPeer &operator=(const L2capPeer &) = delete;

  const BdAddr &address() const { return address_; }
  size_t acl_size() const { return acl_size_; }

  // ---- Events of the remote device ----
  // event 0x04: bd_addr(6) class(3) link type(1)
  void connection_request(uint32_t class_of_device = 0x5A020C, uint8_t link_type = 0x01);
  // event 0x03: status(1) handle(2) bd_addr(6) link type(1) encryption(1)
  void connection_complete(uint8_t status, uint16_t handle, uint8_t link_type = 0x01, uint8_t encryption = 0x00);
  // event 0x05: status(1) handle(2) reason(1)
  void disconnection_complete(uint16_t handle, uint8_t reason, uint8_t status = 0x00);
  // event 0x13: count(1) handle(2) completed(2)
  void completed_packets(uint16_t handle, uint16_t count);
  // Every ACL packet of the stack is completed at once (as btvirt does).
  void set_auto_complete(bool on);
  // Standing Command Status 0 answers for Create Connection, Disconnect,
  // Accept and Reject Connection Request; the events after them are the
  // test's.
  void answer_link_commands();

  // ---- ACL to the stack ----
  // The frame in ACL packets of at most acl_size() bytes of data.
  void send_frame(uint16_t handle, uint16_t cid, const Bytes &payload, uint8_t start_flag = 2);
  void send_signalling(uint16_t handle, const std::vector<Bytes> &commands);
  // An I- or S-frame of a retransmission or streaming channel
  // (l2cap::fcr_frame): control field, information, and a correct, wrong
  // or no FCS.
  void send_fcr(uint16_t handle, uint16_t cid, uint16_t control, const Bytes &info = {},
                l2cap::Fcs fcs = l2cap::Fcs::kGood);
  // Any bytes as they stand (malformed ACL included).
  void send_raw(const Bytes &h4_bytes);
  // Identifiers 1..255 in turn, for the commands the peer sends.
  uint8_t next_id();

  // ---- What the stack sent ----
  // The next signalling command of `code` not yet taken (in arrival order).
  std::optional<Command> wait_command(uint8_t code, std::chrono::milliseconds timeout);
  // The next frame on `cid` not yet taken.
  std::optional<l2cap::Frame> wait_frame(uint16_t cid, std::chrono::milliseconds timeout);
  // The parameters of the next HCI command with this opcode not yet taken.
  std::optional<Bytes> wait_hci_command(uint16_t opcode, std::chrono::milliseconds timeout);
  // The peer sends an Echo Request on `handle` (with the next identifier:
  // the stack ignores one that repeats the last); returns the frames the
  // stack sent after those the last call returned and before its Echo
  // Response: everything it had to say about what came before. Nothing
  // when the answer does not come in time.
  std::optional<std::vector<l2cap::Frame>> frames_before_echo(uint16_t handle, std::chrono::milliseconds timeout);
  // Every frame so far, every ACL packet, and the reassembly faults (a
  // continuation without a start, a frame longer than its length, ...).
  std::vector<l2cap::Frame> frames() const;
  std::vector<Bytes> acl_packets() const;
  std::vector<std::string> faults() const;
  // The signalling commands so far, as describe() lines.
  std::vector<std::string> commands_seen() const;

 private:
  void on_acl(const Bytes &packet);
  void send_event(uint8_t code, const Bytes &params);

  ScriptedController &script_;
  BdAddr address_;
  size_t acl_size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  l2cap::Reassembler reassembler_;
  std::vector<Bytes> acl_;
  std::vector<l2cap::Frame> frames_;
  std::vector<bool> frame_taken_;
  size_t echo_seen_ = 0;  // frames up to the last frames_before_echo() answer
  std::vector<Command> commands_;
  std::vector<bool> command_taken_;
  std::vector<bool> hci_taken_;  // per packet of script_.received()
  bool auto_complete_ = false;
  uint8_t id_ = 0;
};

}  // namespace qxtest
