// Running under user-mode emulation (the armhf tests under qemu-arm, started
// through cmake/qemu-armhf). binfmt_misc is not relied on, so an emulated
// binary cannot exec itself or another armhf binary directly: it starts it
// through the emulator instead.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <termios.h>

namespace qxtest {

// The emulator's launcher, or nullptr when the test runs natively.
inline const char *emulator() {
  const char *launcher = getenv("QXBT_EMULATOR");
  return launcher != nullptr && *launcher != '\0' ? launcher : nullptr;
}

// Death tests in a copy of the test binary started afresh, so that no lock
// held by another thread of the test is inherited. Under emulation gtest
// cannot re-execute the binary; the child is forked instead, which holds for
// death statements that take no lock another thread may hold.
inline void threadsafe_death_tests() {
  GTEST_FLAG_SET(death_test_style, emulator() != nullptr ? "fast" : "threadsafe");
}

// The speed code a line set to `code` reads back with. User-mode emulation
// (qemu-user) carries no termios speed above 460800 baud: such a line reads
// back as B0, which still tells it from any speed the emulator carries.
inline speed_t speed_as_read(speed_t code) {
  return emulator() != nullptr && code > B460800 ? B0 : code;
}
// The same in bits per second: 0 for a speed the emulator does not carry.
inline uint32_t baud_as_read(uint32_t baud) {
  constexpr uint32_t kTopEmulatedBaud = 460800;
  return emulator() != nullptr && baud > kTopEmulatedBaud ? 0 : baud;
}

}  // namespace qxtest
