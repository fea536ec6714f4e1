// The stack task on the fuzzer's own thread: the thread is taken as the
// stack task, so the event decoder, the link manager and the L2CAP link
// double run synchronously with each call. Commands the stack sends end in a
// sink that records and frees them; the controller's side is the input's.
//
// Each input starts from a link manager as btm_init leaves it (every timer
// list, command queue and record cleared). When asked, a built-in controller
// answers the bring-up's commands until the device is up; after that nothing
// answers but the input. At the end of an input the device-reset path runs,
// the command queue is flushed and every pool must be as full as before the
// first input. Buffers the harness hands to the decoder are poisoned past
// their bytes, so a read past a received event stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_hci.h"

namespace qxfuzz {

// What one input made the stack send.
struct StackRecord {
  std::vector<Bytes> commands;  // opcode(2) len(1) params, as sent
  size_t acl_packets = 0;
  bool brought_up = false;  // the built-in controller brought the device up
};

// GKI, the transport's sink and the stack task; once per process.
void stack_fuzz_setup();

// Starts an input; with `bring_up` the built-in controller answers the
// bring-up (its features: role switch, sniff, SCO, eSCO, RSSI and extended
// inquiry results, Simple Pairing, extended features; a `plain` one lacks
// the last four).
StackRecord &stack_fuzz_begin(bool bring_up, bool plain = false);

// Hands `len` bytes (event code, parameter length, parameters; as the
// transport delivers them, so the length byte may claim more) to the
// decoder in a buffer of exactly that size, then runs what reached the
// stack task's mailbox. False when no buffer was left for it.
bool stack_fuzz_event(const uint8_t *bytes, size_t len);

// Lets `seconds` seconds pass on the main timer list, or fires the one-shot
// list's first entry.
void stack_fuzz_advance(int seconds);
void stack_fuzz_fire_oneshot();

// The range of the event being decoded (empty outside stack_fuzz_event).
bool stack_fuzz_in_event(const void *p, size_t len);

// Checks the stack task's timer lists: linked both ways, every entry in use,
// no negative delta, no cycle.
void stack_fuzz_check_timers();

// Ends the input: the device-reset path, then every buffer must be back.
void stack_fuzz_end();

}  // namespace qxfuzz
