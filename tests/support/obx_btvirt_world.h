// Fixtures of the OBEX tests between whole stacks on btvirt, each stack in
// a process of its own, with the security of rfc_btvirt_calls.h's
// "port_security" on every stack: two stacks (the device, a, and the phone,
// b) with both stacks' pools noted once the stacks are up, or three (two
// devices and the phone). Include it in one test file per executable, with
// the calls of obx_test_client.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "fcr_log_check.h"
#include "obx_test_client.h"
#include "rfc_btvirt_calls.h"
#include "stack_pair.h"

namespace qxtest {

class ObxPairWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error, options_)) << error;
    ASSERT_EQ(pair_.a().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(pair_.b().call("port_security", {0}), Bytes{1});
    pools_a_ = pair_.a().call("pools_in_use").value_or(Bytes{});
    pools_b_ = pair_.b().call("pools_in_use").value_or(Bytes{});
  }

  // Both stacks stop cleanly, and tshark decodes the OBEX packets of `filter`
  // ("btrfcomm.dlci==10,obex" for channel 5) in both logs, a CONNECT among
  // them, without a problem.
  void check_obex_logs(const std::string &decode_as) {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&pair_.a(), &pair_.b()}) {
      SCOPED_TRACE(side->address_text());
      // A large transfer fills more than one log file.
      const std::string log = whole_log(*side);
      EXPECT_EQ(tshark_problems(log, {decode_as}), std::vector<std::string>{});
      const auto connects = tshark_fields(log, "obex.opcode == 0x00", {"obex.version"}, {decode_as});
      EXPECT_FALSE(connects.empty()) << "the CONNECT is decoded as OBEX";
    }
  }

  StackPair pair_;
  Bytes pools_a_, pools_b_;
  // The stacks' options; a fixture sets them before this SetUp runs.
  StackHost::Options options_;
};

class ObxGroupWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(group_.start(&error)) << error;
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(group_.at(i).call("port_security", {0}), Bytes{1});
  }
  // The events of client k of `dev` come to `want`.
  bool events_are(RemoteStack &dev, uint8_t k, const Bytes &want) {
    EXPECT_EQ(dev.call("obxc_use", {k}), Bytes{1});
    return dev.wait_for("obxc_events", {}, want, std::chrono::seconds(60));
  }
  // Each controller numbers its links from 0x002A: the phone's second link
  // is 0x002B, so the second device's must be too.
  void take_first_handle(RemoteStack &s) {
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(s.address(), std::chrono::seconds(10)), uint8_t{0x00})
        << "the spare controller's link failed";
  }

  // A GET of the phone's object (`get_size` bytes from seed 5) by the first
  // device's client 0 and a PUT of `put_size` bytes (seed 8) by the second
  // device's client 0, at the same time: each arrives whole, and the PUT
  // only in the second session.
  void get_and_put_together(size_t get_size, size_t put_size) {
    using std::chrono::seconds;
    ASSERT_EQ(dev1.call("obxc_use", {0}), Bytes{1});
    ASSERT_EQ(dev2.call("obxc_use", {0}), Bytes{1});
    ASSERT_EQ(dev1.call("obxc_get", {1}), Bytes{OBX_STATUS_OK});
    Bytes put_args = be32_arg(static_cast<uint32_t>(put_size));
    put_args.push_back(8);
    ASSERT_EQ(dev2.call("obxc_put_made", put_args), Bytes{1});
    EXPECT_TRUE(dev1.wait_for("obxc_body", {}, made_object(get_size, 5), seconds(120))) << "the GET's object came whole";
    const std::string put_note = "obxs 1 put " + std::to_string(put_size);
    EXPECT_TRUE(phone.wait_for("notes_count", Bytes(put_note.begin(), put_note.end()), Bytes{1}, seconds(120)));
    EXPECT_EQ(phone.call("obxs_put", {1}), made_object(put_size, 8)) << "the PUT's object arrived whole";
    EXPECT_EQ(phone.call("obxs_put", {0}), Bytes{}) << "nothing of it went to the other session";
  }

  StackGroup group_{3};
  BtvirtPeer spare_;
  RemoteStack &dev1 = group_.at(0);
  RemoteStack &dev2 = group_.at(1);
  RemoteStack &phone = group_.at(2);
};

}  // namespace qxtest
