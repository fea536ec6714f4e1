// What the fuzz targets share: a directory of their own for the files an
// input becomes, and a check that stops the run on a broken promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxfuzz {

// This process's directory (under $QXBT_TEST_TMPDIR or /tmp), made on first
// use and removed at exit.
const std::string &fuzz_dir();

// Writes the input to `relative` under fuzz_dir(), creating its directories;
// returns the full path.
std::string fuzz_write(const std::string &relative, const uint8_t *data, size_t size);

// Moves the library's root into fuzz_dir(); returns where the built-in
// `path` (absolute) now lies.
std::string fuzz_root_path(const char *path);

// Turns the log switch off: formatting the lines would cost more than the
// parsing, and their texts are the unit tests' concern.
void fuzz_log_off();

// The input from `at` on as parts of a big-endian length(2) and that many
// bytes: at most `count` parts of at most `max_len` bytes (a part the input
// ends early is what is left of it).
std::vector<std::vector<uint8_t>> fuzz_length_prefixed(const uint8_t *data, size_t size, size_t at, size_t count,
                                                       size_t max_len);

// The GKI buffers taken from every pool, for the check that an input left
// none behind.
uint32_t fuzz_buffers_in_use();

// Sanitizers catch memory and undefined behaviour; this catches results the
// code promises. Aborts with `what`, which libFuzzer reports as a crash.
void fuzz_check(bool ok, const char *what);

}  // namespace qxfuzz
