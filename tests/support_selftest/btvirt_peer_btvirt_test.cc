// ctest: RESOURCE_LOCK=btvirt TIMEOUT=60
// The directly driven peer on the emulated controller: it reads events in
// step with the stream when ACL data reaches it too.
#include <gtest/gtest.h>

#include <chrono>

#include "btvirt_peer.h"
#include "btvirt_server.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// The handle of a Connection Complete: status(1) handle(2) ...
uint16_t connected_handle(const Bytes &evt) { return static_cast<uint16_t>(evt[3] | (evt[4] << 8)); }

TEST(BtvirtPeerTest, AclDataBeforeAnEventIsSkippedWholeEvenWhenItLooksLikeAnEvent) {
  BtvirtServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  // a is 00:AA:01:00:00:42, b 00:AA:01:01:00:42; b page-scans.
  BtvirtPeer a, b;
  ASSERT_TRUE(a.open(server.socket_path()));
  ASSERT_TRUE(a.command(0x0C03, {}));
  ASSERT_TRUE(b.open(server.socket_path()));
  ASSERT_TRUE(b.command(0x0C03, {}));
  ASSERT_TRUE(b.command(0x0C1A, {0x02}));

  // a pages b: bd_addr(6) packet_types(2) rep_mode(1) reserved(1)
  // clock_offset(2) allow_switch(1); b accepts, staying slave.
  ASSERT_TRUE(a.send_command(0x0405, {0x42, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00}));
  Bytes evt;
  ASSERT_TRUE(b.wait_event(0x04, &evt, 5s));
  ASSERT_TRUE(b.send_command(0x0409, {0x42, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x01}));
  ASSERT_TRUE(b.wait_event(0x03, &evt, 5s));
  ASSERT_GE(evt.size(), 5u);
  ASSERT_EQ(evt[2], 0x00);
  const uint16_t b_handle = connected_handle(evt);
  ASSERT_TRUE(a.wait_event(0x03, &evt, 5s));
  ASSERT_GE(evt.size(), 5u);
  ASSERT_EQ(evt[2], 0x00);
  const uint16_t a_handle = connected_handle(evt);

  // ACL data whose bytes read as a Disconnection Complete for another
  // handle (04 05 04 status handle(2) reason), then the real one.
  const uint16_t fake = static_cast<uint16_t>(b_handle ^ 0x0111);
  const Bytes lookalike = {0x04, 0x05, 0x04, 0x00, static_cast<uint8_t>(fake), static_cast<uint8_t>(fake >> 8), 0x13};
  ASSERT_TRUE(a.send_acl(a_handle, lookalike));
  ASSERT_TRUE(a.send_command(0x0406, {static_cast<uint8_t>(a_handle), static_cast<uint8_t>(a_handle >> 8), 0x13}));
  ASSERT_TRUE(b.wait_event(0x05, &evt, 5s));
  ASSERT_GE(evt.size(), 6u);
  EXPECT_EQ(evt[2], 0x00);
  EXPECT_EQ(connected_handle(evt), b_handle);
}

}  // namespace
}  // namespace qxtest
