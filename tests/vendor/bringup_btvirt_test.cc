// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=120
// The bring-up against the controller front with the emulated controller
// behind it: the vendor dialogue is the front's, Reset and Read BD_ADDR are
// the emulator's, and afterwards the stack talks to the emulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "btvirt_server.h"
#include "vendor_world.h"

namespace {

using qxtest::Bytes;
using qxtest::Origin;
using vndtest::VendorWorld;

class VendorBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  std::unique_ptr<VendorWorld> world(const std::string &chip_name) {
    qxtest::ControllerFront::Options options;
    options.chip_name = chip_name;
    return std::make_unique<VendorWorld>(std::make_unique<qxtest::BtvirtLink>(server_.socket_path()), options);
  }
  qxtest::BtvirtServer server_;
};

// A command from the stack: opcode(2) len(1) params
void send_command(VendorWorld &w, uint16_t opcode) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + BT_HDR_TX_HEADROOM + 3));
  p->event = BT_EVT_TO_LM_HCI_CMD;
  p->len = 3;
  p->offset = BT_HDR_TX_HEADROOM;
  p->layer_specific = 0;
  p->data[p->offset] = static_cast<uint8_t>(opcode);
  p->data[p->offset + 1] = static_cast<uint8_t>(opcode >> 8);
  p->data[p->offset + 2] = 0;
  w.hc->transmit_buf(p, reinterpret_cast<char *>(p->data), p->len);
}

TEST_F(VendorBtvirt, PatchedBringupAndPostloadThenTheStackTalksToTheEmulator) {
  auto w = world("BCM4354A2");
  auto patch = qxtest::sample_patch(3);
  w->add_patch("BCM4354.hcd", patch);
  w->write_conf();
  w->bring_up_and_postload();

  std::vector<std::string> want = {"01 03 0c 00", "01 18 fc 06 00 00 c0 c6 2d 00", "01 14 0c 00", "01 2e fc 00"};
  for (const auto &r : patch) want.push_back(qxtest::hex(qxtest::hcd_record_packet(r)));
  want.insert(want.end(), {"01 03 0c 00", "01 18 fc 06 00 00 c0 c6 2d 00", "01 09 10 00",
                           // postload: the audio interface, then the buffer sizes
                           "01 6d fc 04 01 01 00 02", "01 05 10 00", "01 02 20 00"});
  EXPECT_EQ(w->sent(), want);
  EXPECT_EQ(w->stack.preload(), std::vector<int>{0});
  EXPECT_TRUE(w->logged("bt_hwcfg", "Controller OTP bdaddr 00:AA:01:00:00:42")) << w->log.dump();
  EXPECT_FALSE(w->front->written_address().has_value());

  // The emulator answered the two Resets and Read BD_ADDR.
  std::vector<Origin> origins;
  for (const auto &r : w->front->records())
    if (r.direction == qxtest::Direction::kToHost && qxtest::h4::answered_opcode(r.bytes) &&
        (*qxtest::h4::answered_opcode(r.bytes) == 0x0C03 || *qxtest::h4::answered_opcode(r.bytes) == 0x1009))
      origins.push_back(r.origin);
  EXPECT_EQ(origins, (std::vector<Origin>{Origin::kBackend, Origin::kBackend, Origin::kBackend}));

  // No event of the vendor dialogue reached the stack; its own command does.
  EXPECT_TRUE(w->stack.events().empty());
  send_command(*w, 0x1009);
  ASSERT_TRUE(w->stack.wait([](vndtest::StackUpcalls &u) { return !u.events_seen().empty(); }));
  EXPECT_EQ(qxtest::hex(w->stack.events().front()), "0e 0a 01 09 10 00 42 00 00 01 aa 00");

  w->cleanup();
  EXPECT_EQ(w->sent().back(), "01 03 0c 00");
  EXPECT_TRUE(w->logged("bt_hwcfg", "hw_epilog_cback Opcode:0x0C03 Status: 0")) << w->log.dump();
  EXPECT_TRUE(w->front->violations().empty()) << w->front->violations().front();
}

TEST_F(VendorBtvirt, WithoutAPatchTheStackAddressIsWrittenAndTheChipStaysFast) {
  auto w = world("BCM43241B0");
  w->write_conf();
  w->bring_up_and_postload();
  EXPECT_EQ(w->sent(), (std::vector<std::string>{"01 03 0c 00", "01 18 fc 06 00 00 c0 c6 2d 00", "01 14 0c 00",
                                                 "01 01 fc 06 10 32 07 dc 1b 00", "01 6d fc 04 01 01 00 02",
                                                 "01 05 10 00", "01 02 20 00"}));
  EXPECT_EQ(w->front->written_address(), (qxtest::BdAddr{0x00, 0x1B, 0xDC, 0x07, 0x32, 0x10}));
  EXPECT_EQ(w->front->chip_speed(), 3000000u);
  EXPECT_TRUE(w->front->violations().empty()) << w->front->violations().front();
}

}  // namespace
