// The files a booting stack reads under its root directory, for tests that
// boot a whole stack on the controller front.
#pragma once

#include <memory>
#include <string>

#include "controller_front.h"

#include "temp_dir.h"

namespace qxtest {

// Writes the vendor configuration (the UART `uart_path`, the patch
// directory "fw"), a small patch file for `chip_name`, and a Bluetooth rfkill
// switch that is off.
void write_boot_root(const TempDir &root, const std::string &uart_path, const std::string &chip_name);
// The same under the directory `root`.
void write_boot_root(const std::string &root, const std::string &uart_path, const std::string &chip_name);

// Starts a controller front over `backend` playing `chip_name`, writes the
// boot files for its UART under `root` and makes `root` the stack's root as a
// new process finds it: the store reset, its debounced saves without their
// pause (so that none is still asleep on a save thread when a case or the
// program ends), the rfkill switch forgotten. NULL with `*error` when the
// front did not start.
std::unique_ptr<ControllerFront> start_boot_root(std::unique_ptr<ControllerBackend> backend, const TempDir &root,
                                                 const std::string &chip_name, std::string *error);

}  // namespace qxtest
