// The demo's join mode: one stack booted on a controller of an emulated
// controller server that is already running (behind the controller front),
// started through the top HAL table as the product starts it, serving a
// Serial Port channel that echoes what it receives, or connecting to
// another device's Serial Port service and timing an echoed transfer; both
// through the HAL's RFCOMM socket interface with the Serial Port UUID, as
// the product's plug-in uses it. Or, through the HAL's hands-free unit
// interface, it connects to a phone as the car does. The bonds it makes are kept in the stack's
// store under its root, so a root that is kept finds them again in the
// next run.
#pragma once

#include <stdint.h>

#include <string>

#include "bt_types.h"

namespace qxdemo {

struct JoinOptions {
  std::string socket_path;  // the server's BR/EDR socket
  std::string hci_log;      // where the stack's HCI log (btsnoop) is kept, every part; empty: not kept
  std::string root;         // the stack's root directory, kept (created when missing); empty: a temporary one
  uint8_t io_caps = 3;      // the pairing's IO capability (3: no input or output, just works)
};

// Serves each device that connects on a descriptor of its own (the one its
// connect signal passes), several at once, until SIGINT or SIGTERM; the
// exit status.
int serve_spp(const JoinOptions &options);

// Finds `peer`'s Serial Port service over SDP (for its channel and name),
// connects with the Serial Port UUID, sends `bytes` and reads them back;
// the exit status. SIGINT or
// SIGTERM ends the transfer early, the counts printed and the HCI log
// kept; the status is then 128 plus the signal's number.
int spp_client(const JoinOptions &options, const BD_ADDR peer, uint32_t bytes);

// Connects to `phone` as its hands-free unit through the HAL's hands-free
// unit interface, accepting its numeric comparison, and prints every state,
// feature, indicator and text it reports; commands read from stdin, one a
// line ("dial NUMBER", "answer", "hangup", "volume N", "quit"), drive the
// call. Ends at "quit", end of input, SIGINT or SIGTERM; the exit status.
int hands_free(const JoinOptions &options, const BD_ADDR phone);

// Where the music receiver writes the decoded PCM through ALSA: the named
// device, else a raw file (16-bit little-endian, interleaved).
struct MusicOutput {
  std::string device;
  std::string file;
};

// Receives the music of each source that connects (SBC or AAC), accepting
// its pairing as a device without input or output, and writes the focused
// source's decoded PCM to `output`; prints the connection and audio states
// and each configuration, and, through the HAL's AVRCP controller
// interface, each source's track attributes, play status, play-status and
// track notifications (registered again after each change) and the
// absolute volume it sets; until SIGINT or SIGTERM. The exit status.
int music_receiver(const JoinOptions &options, const MusicOutput &output);

}  // namespace qxdemo
