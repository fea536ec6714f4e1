// Pieces of a scene on the scripted controller that tests of L2CAP and the
// layers above it share: the link manager's commands answered, the reading
// of a new link ended as a remote device ends it, and the end of a scene.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acl_world.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "h4_stream.h"
#include "hcidefs.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "scripted_controller.h"
#include "stack_rig.h"
#include "temp_dir.h"
#include "text_format.h"

namespace l2cair {

// Commands the link manager and ACL priority send once a link is up.
inline constexpr uint16_t kLinkManagerCommands[] = {0x040F, 0x041B, 0x0419, 0x041C, 0x041D, 0x041F,
                                                    0x080D, 0x080F, 0x0C37, 0x0810, 0xFD1A};

// Command Status 0 for each of them, so that the command window stays open;
// also for the liveness probe (No Operation) an idle stack sends, which a
// slow scene on a loaded machine may meet at any step.
inline void answer_link_manager(qxtest::ScriptedController &script) {
  for (uint16_t op : kLinkManagerCommands) script.answer_always(op, {qxtest::h4::command_status(op, 0x00)});
  script.answer_always(0x0000, {qxtest::h4::command_status(0x0000, 0x00)});
}

// The link manager's reading of a new link ends: the device's features
// (no extended ones) and name come in.
inline void link_read(qxtest::ScriptedController &script, uint16_t handle, const qxtest::BdAddr &address) {
  static constexpr uint8_t kNoExt[8] = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x79, 0x03};
  uint8_t bda[6];
  std::copy(address.begin(), address.end(), bda);
  for (const qxtest::Bytes &e : {acltest::features_complete(0x00, handle, kNoExt),
                                 acltest::remote_name_complete(0x00, bda, "Peer")}) {
    qxtest::Bytes packet = {qxtest::h4::kEvent};
    packet.insert(packet.end(), e.begin(), e.end());
    script.send_now(packet);
  }
}

// The remote device pages us: the stack accepts its link, which comes up on
// `handle` and is read; the stack's information request for the extended
// features is answered with `features`. False when the stack did not accept
// or ask in time.
// The same for a device at `a`: the peer plays several devices, one link
// each.
inline bool peer_link_up_from(qxtest::ScriptedController &script, qxtest::L2capPeer &peer, const qxtest::BdAddr &a,
                              uint16_t handle,
                              uint32_t features = L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS) {
  using namespace std::chrono_literals;
  // event 0x04: bd_addr(6) class(3) link type(1); event 0x03: status(1)
  // handle(2) bd_addr(6) link type(1) encryption(1)
  qxtest::Bytes req(10), done(11);
  std::copy(a.rbegin(), a.rend(), req.begin());
  req[6] = 0x0C;
  req[7] = 0x02;
  req[8] = 0x5A;
  req[9] = 0x01;
  script.send_now(qxtest::h4::event(0x04, req));
  if (!peer.wait_hci_command(0x0409, 2s)) return false;
  done[1] = static_cast<uint8_t>(handle);
  done[2] = static_cast<uint8_t>(handle >> 8);
  std::copy(a.rbegin(), a.rend(), done.begin() + 3);
  done[9] = 0x01;
  script.send_now(qxtest::h4::event(0x03, done));
  link_read(script, handle, a);
  const auto info = peer.wait_command(qxtest::l2cap::kInformationRequest, 2s);
  if (!info) return false;
  qxtest::Bytes mask;
  qxtest::l2cap::put_le32(mask, features);
  peer.send_signalling(handle, {qxtest::l2cap::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
  return true;
}
inline bool peer_link_up(qxtest::ScriptedController &script, qxtest::L2capPeer &peer, uint16_t handle,
                         uint32_t features = L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS) {
  return peer_link_up_from(script, peer, peer.address(), handle, features);
}

// The peer opens a channel on `psm` from `peer_cid` and configures it with
// `mtu`, answering the stack's own configuration: the stack's CID (0 when the
// channel was not accepted; each step is checked).
inline uint16_t peer_opens_channel(qxtest::L2capPeer &peer, uint16_t handle, uint16_t psm, uint16_t peer_cid,
                                   uint16_t mtu) {
  using namespace std::chrono_literals;
  namespace air = qxtest::l2cap;
  peer.send_signalling(handle, {air::connection_request(peer.next_id(), psm, peer_cid)});
  uint16_t our_cid = 0;
  for (int i = 0; i < 3 && our_cid == 0; ++i) {
    const auto rsp = peer.wait_command(air::kConnectionResponse, 2s);
    if (!rsp) break;
    if (rsp->cmd.u16(4) == L2CAP_CONN_OK) our_cid = rsp->cmd.u16(0);
    EXPECT_TRUE(rsp->cmd.u16(4) == L2CAP_CONN_OK || rsp->cmd.u16(4) == L2CAP_CONN_PENDING);
  }
  EXPECT_NE(our_cid, 0) << "the channel was not accepted";
  const auto ours = peer.wait_command(air::kConfigurationRequest, 2s);
  EXPECT_TRUE(ours);
  if (!ours) return our_cid;
  peer.send_signalling(handle, {air::configuration_response(ours->cmd.id, our_cid, 0, L2CAP_CFG_OK),
                                air::configuration_request(peer.next_id(), our_cid, 0, air::mtu_option(mtu))});
  EXPECT_TRUE(peer.wait_command(air::kConfigurationResponse, 2s));
  return our_cid;
}

// What the stack sent to `peer` on `handle` before its answer to the peer's
// Echo Request: "sig <code>" for each signalling command, `line(frame)` for
// each frame of a channel. A failure (with the frames so far and `context`)
// and nothing when the answer does not come.
inline std::vector<std::string> sent_lines(qxtest::L2capPeer &peer, uint16_t handle,
                                           const std::function<std::string(const qxtest::l2cap::Frame &)> &line,
                                           const std::string &context = "") {
  using namespace std::chrono_literals;
  namespace air = qxtest::l2cap;
  const auto frames = peer.frames_before_echo(handle, 5s);
  if (!frames) {
    std::string all;
    for (const air::Frame &f : peer.frames()) all += qxtest::fmt("\n cid %04x ", f.cid) + qxtest::hex(f.payload);
    ADD_FAILURE() << "no answer to the peer's Echo Request" << all << context;
    return {};
  }
  std::vector<std::string> out;
  for (const air::Frame &f : *frames) {
    if (f.cid != air::kSignallingCid) {
      out.push_back(line(f));
      continue;
    }
    for (const air::SigCommand &c : air::parse_signalling(f.payload)) out.push_back(qxtest::fmt("sig %02x", c.code));
  }
  return out;
}

// The controller's ACL buffers as the stack reads them at bring-up:
// `count` buffers of `acl_size` bytes of data (stack task).
inline void controller_buffers(uint16_t acl_size, uint16_t count) {
  btu_cb.hcit_acl_data_size = acl_size;
  btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(acl_size + HCI_DATA_PREAMBLE_SIZE);
  l2c_link_processs_num_bufs(count);
}

// L2CAP's channels and links go, whatever state they are in (stack task).
inline void release_l2cap() {
  for (tL2C_CCB &ccb : l2cb.channels) l2cu_release_ccb(&ccb);
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use) l2cu_release_lcb(&lcb);
}

// The scene begins: the HCI log opens at `log`, the script answers the
// bring-up and the link manager, the rig starts it, and the remote device
// at `address` (`peer`) takes the ACL packets, answers the link commands
// and completes every packet.
inline void begin_scene(qxtest::ScriptedController &script, qxtest::StackRig &rig,
                        std::unique_ptr<qxtest::L2capPeer> &peer, const qxtest::BdAddr &address, size_t acl_size,
                        const std::string &log) {
  btsnoop_open(log.c_str(), false);
  script.answer_bringup();
  answer_link_manager(script);
  std::string error;
  ASSERT_TRUE(rig.attach(script, &error)) << error;
  peer = std::make_unique<qxtest::L2capPeer>(script, address, acl_size);
  peer->answer_link_commands();
  peer->set_auto_complete(true);
}

// The scene ends: the peer saw well-formed ACL, the script nothing it did
// not expect, every command of the stack was answered, every pool is back
// at `baseline`, and tshark finds nothing
// wrong in the log (in the frames `among` matches, when given, and with
// the decoding `rules`: tshark_problems()).
inline void end_scene(std::unique_ptr<qxtest::L2capPeer> &peer, qxtest::ScriptedController &script,
                      qxtest::StackRig &rig, const qxtest::PoolUse &baseline, const std::string &log,
                      const std::string &among = "", const std::vector<std::string> &rules = {}) {
  EXPECT_EQ(peer->faults(), std::vector<std::string>{});
  EXPECT_EQ(script.unexpected(), std::vector<std::string>{});
  // A command keeps its buffer until the controller answers it, and one
  // that waits for the command window keeps its own: the last ones (the
  // link manager's, sent as the link came up) may still be on their way
  // when the scene ends. The controller stays until it has answered them,
  // and what it sent meanwhile is handled before the pools are counted.
  EXPECT_TRUE(rig.wait_commands_answered()) << "a command of the stack was never answered";
  peer.reset();
  rig.detach();
  rig.sync();
  EXPECT_EQ(qxtest::pools_in_use(), baseline) << "a pool is not back at its baseline";
  btsnoop_close();
  EXPECT_EQ(qxtest::tshark_problems(log, rules, among), std::vector<std::string>{});
}

// The fixture of a scene: the stack rig on a scripted controller, the peer
// the controller plays, the HCI log, and the pools' use when it began.
class AirScene : public ::testing::Test {
 protected:
  void run(const std::function<void()> &fn) { rig_.run(fn); }
  // The script's steps are done and the stack task has caught up.
  void flush() {
    ASSERT_TRUE(script_.wait_done(std::chrono::seconds(5)));
    rig_.sync();
  }

  qxtest::TempDir dir_;
  const std::string log_ = dir_.file("btsnoop_hci.log");
  qxtest::StackRig rig_;
  qxtest::ScriptedController script_;
  std::unique_ptr<qxtest::L2capPeer> peer_;
  qxtest::PoolUse baseline_{};
};

}  // namespace l2cair
