/*
 * Plays the remote end of a Bluetooth link towards the stack under test. The sending methods build
 * HCI events or L2CAP frames as bytes and hand them to the script, while packets coming back enter
 * through on_acl(), which stores them, reassembles frames, splits out signalling commands and
 * wakes the waiters. The waits for commands and frames scan those stored lists under mu_ and mark
 * what they return as taken, so a repeated wait yields the next match. HCI commands are read from
 * the script's own list of received packets instead.
 */
#include "l2cap_peer.h"

#include <thread>

namespace qxtest {
namespace {

using l2cap::put_le16;

// The HCI wire holds an address least significant byte first.
void put_addr(Bytes &b, const BdAddr &a) { b.insert(b.end(), a.rbegin(), a.rend()); }

}  // namespace

// The handler captures this, so it must not stay installed longer than the object lives; the
// destructor removes it.
L2capPeer::L2capPeer(ScriptedController &script, const BdAddr &address, size_t acl_size)
    : script_(script), address_(address), acl_size_(acl_size) {
  script_.on_acl([this](const Bytes &packet) { on_acl(packet); });
}

L2capPeer::~L2capPeer() { script_.on_acl(nullptr); }

void L2capPeer::send_event(uint8_t code, const Bytes &params) { script_.send_now(h4::event(code, params)); }

void L2capPeer::connection_request(uint32_t cod, uint8_t link_type) {
  Bytes p;
  put_addr(p, address_);
  // Three bytes, lowest first: 0x5A020C goes out as 0C 02 5A.
  for (int i = 0; i < 3; ++i) p.push_back(static_cast<uint8_t>(cod >> (8 * i)));
  p.push_back(link_type);
  send_event(0x04, p);
}

void L2capPeer::connection_complete(uint8_t status, uint16_t handle, uint8_t link_type, uint8_t encryption) {
  Bytes p = {status};
  put_le16(p, handle);
  put_addr(p, address_);
  p.push_back(link_type);
  p.push_back(encryption);
  send_event(0x03, p);
}

// The status is the last argument but the first byte sent: handle 0x0001 with reason 0x13 gives 00
// 01 00 13.
void L2capPeer::disconnection_complete(uint16_t handle, uint8_t reason, uint8_t status) {
  Bytes p = {status};
  put_le16(p, handle);
  p.push_back(reason);
  send_event(0x05, p);
}

void L2capPeer::completed_packets(uint16_t handle, uint16_t count) {
  // One handle entry follows, so handle 0x0001 with count 2 is sent as 01 01 00 02 00.
  Bytes p = {0x01};
  put_le16(p, handle);
  put_le16(p, count);
  send_event(0x13, p);
}

void L2capPeer::set_auto_complete(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto_complete_ = on;
}

void L2capPeer::answer_link_commands() {
  for (uint16_t opcode : {0x0405, 0x0406, 0x0409, 0x040A})
    script_.answer_always(opcode, {h4::command_status(opcode, 0x00)});
}

void L2capPeer::send_frame(uint16_t handle, uint16_t cid, const Bytes &payload, uint8_t start_flag) {
  for (Bytes &packet : l2cap::fragment(handle, l2cap::frame(cid, payload), acl_size_, start_flag))
    script_.send_now(std::move(packet));
}

void L2capPeer::send_signalling(uint16_t handle, const std::vector<Bytes> &commands) {
  for (Bytes &packet : l2cap::fragment(handle, l2cap::signalling(commands), acl_size_)) script_.send_now(std::move(packet));
}

void L2capPeer::send_fcr(uint16_t handle, uint16_t cid, uint16_t control, const Bytes &info, l2cap::Fcs fcs) {
  for (Bytes &packet : l2cap::fragment(handle, l2cap::fcr_frame(cid, control, info, fcs), acl_size_))
    script_.send_now(std::move(packet));
}

void L2capPeer::send_raw(const Bytes &h4_bytes) { script_.send_now(h4_bytes); }

uint8_t L2capPeer::next_id() {
  std::lock_guard<std::mutex> lock(mu_);
  // Wraps from 0xFF to 1, because 0 is not a valid signalling identifier in L2CAP; the first call
  // returns 1.
  id_ = static_cast<uint8_t>(id_ == 0xFF ? 1 : id_ + 1);
  return id_;
}

void L2capPeer::on_acl(const Bytes &packet) {
  uint16_t complete_handle = 0;
  bool complete = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    acl_.push_back(packet);
    if (auto h = h4::acl_handle(packet); h && auto_complete_) {
      complete = true;
      complete_handle = *h;
    }
    if (std::optional<l2cap::Frame> f = reassembler_.feed(packet)) {
      if (f->cid == l2cap::kSignallingCid) {
        // One signalling frame can carry several commands, and each gets its own entry and taken
        // flag. The whole frame also goes into frames_, where wait_frame() and
        // frames_before_echo() find it.
        for (l2cap::SigCommand &c : l2cap::parse_signalling(f->payload)) {
          commands_.push_back(Command{f->handle, std::move(c)});
          command_taken_.push_back(false);
        }
      }
      frames_.push_back(std::move(*f));
      frame_taken_.push_back(false);
    }
  }
  cv_.notify_all();
  // Sent after mu_ is released, so the lock is not held during the call into the script.
  if (complete) completed_packets(complete_handle, 1);
}

std::optional<L2capPeer::Command> L2capPeer::wait_command(uint8_t code, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Command> found;
  // The predicate has a side effect: it claims the match while mu_ is held, so two waiters cannot
  // get the same command. It runs before the first sleep, so a command that came earlier is
  // returned at once.
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = 0; i < commands_.size(); ++i) {
      if (!command_taken_[i] && commands_[i].cmd.code == code) {
        command_taken_[i] = true;
        found = commands_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<l2cap::Frame> L2capPeer::wait_frame(uint16_t cid, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<l2cap::Frame> found;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (!frame_taken_[i] && frames_[i].cid == cid) {
        frame_taken_[i] = true;
        found = frames_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Bytes> L2capPeer::wait_hci_command(uint16_t opcode, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<Bytes> got = script_.received();
    {
      std::lock_guard<std::mutex> lock(mu_);
      hci_taken_.resize(got.size(), false);
      for (size_t i = 0; i < got.size(); ++i) {
        if (!hci_taken_[i] && h4::command_opcode(got[i]) == opcode) {
          hci_taken_[i] = true;
          return h4::command_params(got[i]);
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    // Asking for one packet more than the snapshot held covers a packet that arrived since it was
    // taken. Rounding up keeps a remainder of 0.4 ms from becoming a zero wait that would spin the
    // loop.
    script_.wait_received(got.size() + 1, std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
}

std::optional<std::vector<l2cap::Frame>> L2capPeer::frames_before_echo(uint16_t handle,
                                                                       std::chrono::milliseconds timeout) {
  const uint8_t marker_id = next_id();
  send_signalling(handle, {l2cap::echo_request(marker_id)});
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::vector<l2cap::Frame>> out;
  cv_.wait_for(lock, timeout, [&] {
    // With echo_seen_ at 0 and the answer in frame 2, frames 0 and 1 are returned and echo_seen_
    // becomes 3. On a timeout echo_seen_ stays, so the next call covers the same frames again. The
    // taken flags are not touched.
    for (size_t i = echo_seen_; i < frames_.size(); ++i) {
      if (frames_[i].handle != handle || frames_[i].cid != l2cap::kSignallingCid) continue;
      for (const l2cap::SigCommand &c : l2cap::parse_signalling(frames_[i].payload)) {
        if (c.code != l2cap::kEchoResponse || c.id != marker_id) continue;
        out.emplace(frames_.begin() + static_cast<ptrdiff_t>(echo_seen_), frames_.begin() + static_cast<ptrdiff_t>(i));
        echo_seen_ = i + 1;
        return true;
      }
    }
    return false;
  });
  return out;
}

std::vector<l2cap::Frame> L2capPeer::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

std::vector<Bytes> L2capPeer::acl_packets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acl_;
}

std::vector<std::string> L2capPeer::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reassembler_.faults();
}

std::vector<std::string> L2capPeer::commands_seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Command &c : commands_) out.push_back(describe(c.cmd));
  return out;
}

}  // namespace qxtest
