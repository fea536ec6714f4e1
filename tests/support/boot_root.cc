#include "boot_root.h"

#include "hcd_file.h"

namespace qxtest {

void write_boot_root(const TempDir &root, const std::string &uart_path, const std::string &chip_name) {
  root.write("etc/bluetooth/tessomar_hw.conf", "UartPort = " + uart_path + "\nFwPatchFilePath = " + root.file("fw") + "\n");
  write_hcd(root, "fw/" + chip_name + ".hcd", sample_patch(3));
  root.write("sys/class/rfkill/rfkill0/type", "bluetooth\n");
  root.write("sys/class/rfkill/rfkill0/state", "0");
}

}  // namespace qxtest
