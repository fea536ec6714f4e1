// LMP feature bits as (byte, mask) within a feature page, shared by the
// modules that read the local and the remote features.
#pragma once

#include <cstdint>

// Locates one feature bit for a test of the form (page[byte] & mask) != 0. The page itself is not
// stored, so the caller has to index the right one: kHostSimplePairing on page 1 has the same byte
// and mask as k3SlotPackets on page 0. The bit number within a page is byte * 8 plus the mask's
// bit position, so kEsco {3, 0x80} is bit 31.
struct Feature {
  uint8_t byte;
  uint8_t mask;
};

constexpr Feature k3SlotPackets{0, 0x01};
constexpr Feature k5SlotPackets{0, 0x02};
constexpr Feature kSwitch{0, 0x20};
constexpr Feature kHoldMode{0, 0x40};
constexpr Feature kSniffMode{0, 0x80};
constexpr Feature kParkMode{1, 0x01};
constexpr Feature kULawLog{1, 0x40};
constexpr Feature kALawLog{1, 0x80};
constexpr Feature kCvsd{2, 0x01};
constexpr Feature kSco{1, 0x08};
constexpr Feature kHv2Packets{1, 0x10};
constexpr Feature kHv3Packets{1, 0x20};
constexpr Feature kEdrAcl2Mbps{3, 0x02};
constexpr Feature kEdrAcl3Mbps{3, 0x04};
constexpr Feature kInterlacedInqScan{3, 0x10};
constexpr Feature kInterlacedPageScan{3, 0x20};
constexpr Feature kInqRssi{3, 0x40};
constexpr Feature kEsco{3, 0x80};
constexpr Feature kEv4Packets{4, 0x01};
constexpr Feature kEv5Packets{4, 0x02};
constexpr Feature kAfhCapSlave{4, 0x08};
constexpr Feature kAfhClassSlave{4, 0x10};
// This and the next entry are neighbouring bits, 39 and 40, that fall on either side of a byte
// boundary.
constexpr Feature k3SlotEdrAcl{4, 0x80};
constexpr Feature k5SlotEdrAcl{5, 0x01};
constexpr Feature kPauseEncryption{5, 0x04};
constexpr Feature kAfhCapMaster{5, 0x08};
constexpr Feature kAfhClassMaster{5, 0x10};
constexpr Feature kEdrEsco2Mbps{5, 0x20};
constexpr Feature kEdrEsco3Mbps{5, 0x40};
constexpr Feature k3SlotEdrEsco{5, 0x80};
constexpr Feature kExtInqRsp{6, 0x01};
constexpr Feature kSimplePairing{6, 0x08};
constexpr Feature kExtendedFeatures{7, 0x80};
constexpr Feature kHostSimplePairing{0, 0x01};  // page 1: the host
