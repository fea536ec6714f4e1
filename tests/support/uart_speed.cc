/*
 * Converts between termios speed codes and bit rates by scanning one table for both directions.
 */
#include "uart_speed.h"

namespace qxtest {
namespace {

struct SpeedEntry {
  speed_t code;
  uint32_t baud;
};

// Rates below 600 are absent: B300 converts to 0, and 300 to B0.
constexpr SpeedEntry kSpeeds[] = {
    {B600, 600},         {B1200, 1200},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

uint32_t baud_of_speed(speed_t code) {
  for (const auto &s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

speed_t speed_of_baud(uint32_t baud) {
  // Only an exact rate matches: 115201 gives B0.
  for (const auto &s : kSpeeds)
    if (s.baud == baud) return s.code;
  // termios takes B0 as a hang-up request, so check for it before applying the result.
  return B0;
}

}  // namespace qxtest
