// termios speed codes and the bits per second they stand for.
#pragma once

#include <termios.h>

#include <cstdint>

namespace qxtest {

// 0 for a code not in the table.
uint32_t baud_of_speed(speed_t code);
// B0 for a rate not in the table.
speed_t speed_of_baud(uint32_t baud);

}  // namespace qxtest
