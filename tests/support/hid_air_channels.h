// The scripted L2CAP peer as a HID host on the air: it accepts the channels
// the device asks for and configures them as a host does. Each step waits at
// most two seconds; false on the first one that did not come.
#pragma once

#include <chrono>
#include <cstdint>

#include "l2c_api.h"
#include "l2cap_frames.h"
#include "l2cap_peer.h"

namespace qxtest {

// The host sends its Configuration Request with `options` on `dev_cid`; the
// device answers it and asks for its own configuration (again, in a
// reconfiguration), which the host accepts.
inline bool hid_host_configures(L2capPeer &peer, uint16_t handle, uint16_t dev_cid, const Bytes &options) {
  using namespace std::chrono_literals;
  const uint8_t id = peer.next_id();
  peer.send_signalling(handle, {l2cap::configuration_request(id, dev_cid, 0, options)});
  const auto rsp = peer.wait_command(l2cap::kConfigurationResponse, 2s);
  if (!rsp || rsp->cmd.id != id || rsp->cmd.u16(4) != L2CAP_CFG_OK) return false;
  const auto ours = peer.wait_command(l2cap::kConfigurationRequest, 2s);
  if (!ours) return false;
  peer.send_signalling(handle, {l2cap::configuration_response(ours->cmd.id, dev_cid, 0, L2CAP_CFG_OK)});
  return true;
}

// The device's Connection Request for `psm` is accepted on `host_cid` and
// both sides configure (the host with an MTU of 48); the device's CID goes
// to `*dev_cid`.
inline bool hid_channel_opens(L2capPeer &peer, uint16_t handle, uint16_t psm, uint16_t host_cid, uint16_t *dev_cid) {
  using namespace std::chrono_literals;
  const auto req = peer.wait_command(l2cap::kConnectionRequest, 2s);
  if (!req || req->cmd.u16(0) != psm) return false;
  *dev_cid = req->cmd.u16(2);
  peer.send_signalling(handle, {l2cap::connection_response(req->cmd.id, host_cid, *dev_cid, L2CAP_CONN_OK)});
  return hid_host_configures(peer, handle, *dev_cid, l2cap::mtu_option(48));
}

}  // namespace qxtest
