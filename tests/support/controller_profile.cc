/*
 * Builds the reply bytes a test controller gives when asked about itself, all from one
 * ControllerProfile value. The two named profiles override some of the struct's defaults;
 * revision, address, buffer sizes and name stay as declared there. profile_return picks the reply
 * by opcode and puts the status first, handing the address and the name to their own builders.
 */
#include "controller_profile.h"

#include <algorithm>

#include "byte_cursor.h"

namespace qxtest {
namespace {

constexpr uint8_t kStatusSuccess = 0x00;

}  // namespace

ControllerProfile chip_profile() {
  ControllerProfile p;
  p.hci_version = 6;
  p.lmp_version = 6;
  p.pages[0] = {0xFF, 0xFE, 0x8F, 0xFE, 0xD8, 0x3F, 0x5B, 0x87};
  p.pages[1] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Must cover page 1 filled above: profile_return refuses a page beyond max_page even when its
  // slot holds data.
  p.max_page = 1;
  p.commands.fill(0xFF);
  return p;
}

ControllerProfile emulated_controller_profile() {
  ControllerProfile p;
  p.hci_version = 5;
  p.lmp_version = 5;
  p.manufacturer = 0x05F1;
  p.pages[0] = kEmulatedFeatures;
  p.pages[1] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  p.max_page = 1;
  p.commands[2] = 0x40;
  p.commands[14] = 0x40;
  return p;
}

Bytes read_bd_addr_return(const BdAddr &address) {
  Bytes ret(7);
  qx::ByteWriter w(ret.data(), ret.size());
  w.write_u8(kStatusSuccess);
  // The profile's default address 43 24 1B 00 00 01 goes out as 01 00 00 1B 24 43.
  w.write_reversed(address.data(), address.size());
  return ret;
}

Bytes read_local_name_return(std::string_view name) {
  constexpr size_t kNameField = 248;
  // The zero fill supplies the padding: a 10-character name leaves 238 zero bytes behind it.
  Bytes ret(1 + kNameField, 0);
  qx::ByteWriter w(ret.data() + 1, kNameField);
  w.write_bytes(reinterpret_cast<const uint8_t *>(name.data()), std::min(name.size(), kNameField));
  return ret;
}

std::optional<Bytes> profile_return(const ControllerProfile &p, uint16_t opcode, const Bytes &params) {
  switch (opcode) {
    case 0x1001: {  // status(1) hci_ver(1) hci_rev(2) lmp_ver(1) manufacturer(2) lmp_subver(2)
      Bytes ret(9);
      qx::ByteWriter w(ret.data(), ret.size());
      w.write_u8(kStatusSuccess);
      w.write_u8(p.hci_version);
      w.write_le16(p.hci_revision);
      w.write_u8(p.lmp_version);
      w.write_le16(p.manufacturer);
      w.write_le16(p.lmp_subversion);
      return ret;
    }
    case 0x1002: {  // status(1) commands(64)
      Bytes ret = {kStatusSuccess};
      ret.insert(ret.end(), p.commands.begin(), p.commands.end());
      return ret;
    }
    case 0x1003: {  // status(1) features(8)
      Bytes ret = {kStatusSuccess};
      ret.insert(ret.end(), p.pages[0].begin(), p.pages[0].end());
      return ret;
    }
    case 0x1004: {  // page(1) -> status(1) page(1) max_page(1) features(8)
      const uint8_t page = params.empty() ? 0 : params[0];
      // The second test keeps a max_page larger than the array from indexing past its three slots.
      // A refusal still echoes the page and max_page, but carries no features.
      if (page > p.max_page || page >= p.pages.size()) return Bytes{h4::kStatusInvalidParameters, page, p.max_page};
      Bytes ret = {kStatusSuccess, page, p.max_page};
      ret.insert(ret.end(), p.pages[page].begin(), p.pages[page].end());
      return ret;
    }
    case 0x1005: {  // status(1) acl_len(2) sco_len(1) acl_num(2) sco_num(2)
      Bytes ret(8);
      qx::ByteWriter w(ret.data(), ret.size());
      w.write_u8(kStatusSuccess);
      w.write_le16(p.acl_len);
      w.write_u8(p.sco_len);
      w.write_le16(p.acl_num);
      w.write_le16(p.sco_num);
      return ret;
    }
    case 0x1009:
      return read_bd_addr_return(p.address);
    case 0x0C14:
      return read_local_name_return(p.local_name);
    default:
      return std::nullopt;
  }
}

}  // namespace qxtest
