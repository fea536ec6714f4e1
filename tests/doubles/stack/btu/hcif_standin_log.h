// The HCI receivers' log of the tests: the doubles of receivers not built
// yet and the tests' own callbacks record every call, with the arguments as
// the decoder converted them, in one ordered list that tests read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Appends one call, formatted like "btm_sec_auth_complete(0x0042, 0x00)".
void hcif_standin_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The calls recorded since the last reset, in order.
std::vector<std::string> hcif_standin_calls();
// Forgets the calls.
void hcif_standin_reset();

// "00:11:22:33:44:55", or "null".
std::string hcif_standin_addr(const uint8_t *bd_addr);
// "01 02 03", or "null".
std::string hcif_standin_hex(const uint8_t *p, size_t len);

// Records `name(...)` for a command result the real receiver reads `len`
// bytes of: the status alone when it is a failure (all a failure may hold),
// else the bytes (their count and sum when `summarise`).
void hcif_standin_record_result(const char *name, const uint8_t *p, size_t len, bool summarise = false);
