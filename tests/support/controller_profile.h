// What a controller reports about itself when the stack brings it up
// (versions, address, buffer sizes, supported commands, feature pages, local
// name), and the answers it gives from that. The scripted controller, the
// controller front, the link manager's test controller and the fuzz targets'
// built-in controller all answer from a profile written here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "h4_stream.h"

namespace qxtest {

using FeaturePage = std::array<uint8_t, 8>;

// The plain fields are a BCM43241B0 at HCI 2.1 with no features at all; the
// named profiles below fill in the rest.
struct ControllerProfile {
  uint8_t hci_version = 4;  // 2.1
  uint16_t hci_revision = 0x1000;
  uint8_t lmp_version = 4;
  uint16_t manufacturer = 0x000F;
  uint16_t lmp_subversion = 0x4106;
  BdAddr address = {0x43, 0x24, 0x1B, 0x00, 0x00, 0x01};
  uint16_t acl_len = 1021;
  uint8_t sco_len = 64;
  uint16_t acl_num = 8;
  uint16_t sco_num = 10;
  // LMP features pages 0 to 2, and the last page the controller has.
  std::array<FeaturePage, 3> pages = {};
  uint8_t max_page = 0;
  std::array<uint8_t, 64> commands = {};  // supported-commands bit mask
  std::string local_name = "BCM43241B0";
};

// The chip the controller front plays: HCI 4.0, every command supported,
// page 0 with SSP, EIR, RSSI inquiry and interlaced scans, page 1 with host
// SSP.
ControllerProfile chip_profile();

// The emulated controller's LMP features page 0: encryption, role switch,
// sniff, SCO, RSSI and extended inquiry results, EV3, AFH, pause
// encryption, SSP, extended features; no multi-slot, EDR, hold or park.
constexpr FeaturePage kEmulatedFeatures = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x79, 0x83};

// What the emulated controller reports of itself: HCI and LMP 5 from
// manufacturer 0x05F1, page 0 kEmulatedFeatures, maximum page 1 (host SSP),
// supported-commands bytes 2 and 14 with 0x40. Its buffer sizes, address
// and name are those of the plain profile.
ControllerProfile emulated_controller_profile();

// The return parameters (status first) of the profile's answer to a command
// that asks the controller about itself: Read Local Version, Supported
// Commands, Supported Features, Extended Features (a page above the last is
// refused with Invalid HCI Command Parameters), Buffer Size, BD_ADDR and
// Local Name. Nothing for any other command.
std::optional<Bytes> profile_return(const ControllerProfile &profile, uint16_t opcode, const Bytes &params);

// Read BD_ADDR: status(1) bd_addr(6), least significant byte first.
Bytes read_bd_addr_return(const BdAddr &address);
// Read Local Name: status(1) name(248), NUL-padded (a name of 248 bytes or
// more fills the field without a NUL).
Bytes read_local_name_return(std::string_view name);

}  // namespace qxtest
