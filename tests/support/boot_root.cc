/*
 * Lays out a directory tree that stands in for the system root, then starts the controller front
 * and points the stack at that tree. The front has to start first, because its slave path becomes
 * the UartPort value in the configuration.
 */
#include "boot_root.h"

#include "btif_config.h"
#include "hcd_file.h"
#include "qx_paths.h"
#include "upio.h"

namespace qxtest {
namespace {

std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

}  // namespace

void write_boot_root(const TempDir &root, const std::string &uart_path, const std::string &chip_name) {
  write_boot_root(root.path(), uart_path, chip_name);
}

void write_boot_root(const std::string &root, const std::string &uart_path, const std::string &chip_name) {
  // Root "/tmp/r" gives FwPatchFilePath "/tmp/r/fw", the directory that receives the .hcd file
  // below.
  TempDir::write_at(root, "etc/bluetooth/tessomar_hw.conf",
                    "UartPort = " + uart_path + "\nFwPatchFilePath = " + root + "/fw\n");
  TempDir::write_at(root, "fw/" + chip_name + ".hcd", as_text(hcd_bytes(sample_patch(3))));
  TempDir::write_at(root, "sys/class/rfkill/rfkill0/type", "bluetooth\n");
  TempDir::write_at(root, "sys/class/rfkill/rfkill0/state", "0");
}

std::unique_ptr<ControllerFront> start_boot_root(std::unique_ptr<ControllerBackend> backend, const TempDir &root,
                                                 const std::string &chip_name, std::string *error) {
  ControllerFront::Options options;
  options.chip_name = chip_name;
  auto front = std::make_unique<ControllerFront>(std::move(backend), options);
  // A failed start returns before any file is written or the root prefix changes.
  if (!front->start(error)) return nullptr;
  write_boot_root(root, front->slave_path(), chip_name);
  qx_set_root_prefix(root.path().c_str());
  btif_config_reset();
  btif_config_set_sleep([](unsigned) {});
  upio_forget_rfkill();
  return front;
}

}  // namespace qxtest
