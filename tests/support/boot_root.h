// The files a booting stack reads under its root directory, for tests that
// boot a whole stack on the controller front.
#pragma once

#include <string>

#include "temp_dir.h"

namespace qxtest {

// Writes the vendor configuration (the UART `uart_path`, the patch
// directory "fw"), a small patch file for `chip_name`, and a Bluetooth rfkill
// switch that is off.
void write_boot_root(const TempDir &root, const std::string &uart_path, const std::string &chip_name);
// The same under the directory `root`.
void write_boot_root(const std::string &root, const std::string &uart_path, const std::string &chip_name);

}  // namespace qxtest
