// Pieces of a scene on the scripted controller that tests of L2CAP and the
// layers above it share: the link manager's commands answered, and the
// reading of a new link ended as a remote device ends it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "acl_world.h"
#include "h4_stream.h"
#include "scripted_controller.h"

namespace l2cair {

// Commands the link manager and ACL priority send once a link is up.
inline constexpr uint16_t kLinkManagerCommands[] = {0x040F, 0x041B, 0x0419, 0x041C, 0x041D, 0x041F,
                                                    0x080D, 0x080F, 0x0C37, 0x0810, 0xFD1A};

// Command Status 0 for each of them, so that the command window stays open.
inline void answer_link_manager(qxtest::ScriptedController &script) {
  for (uint16_t op : kLinkManagerCommands) script.answer_always(op, {qxtest::h4::command_status(op, 0x00)});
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

}  // namespace l2cair
