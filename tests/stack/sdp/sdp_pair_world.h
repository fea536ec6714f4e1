// What the SDP tests on two stacks over btvirt share: the pair started for
// each test and ended once (both logs then pass the tshark check), a Device
// ID configuration of three records, and completion statuses as call bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "btsnoop_check.h"
#include "stack_pair.h"

namespace qxtest {

// Statuses as a stack call returns them: 2 bytes each, little-endian.
inline Bytes statuses(std::initializer_list<uint16_t> list) {
  Bytes out;
  for (uint16_t s : list) {
    out.push_back(static_cast<uint8_t>(s));
    out.push_back(static_cast<uint8_t>(s >> 8));
  }
  return out;
}

// Three Device ID records: a primary one with every text, one with a
// description only, one without texts.
inline constexpr const char kThreeDidRecords[] =
    "[DID1]\nvendorId=0x0A12\nvendorIdSource=1\nproductId=0x4321\nversion=0x0102\nprimaryRecord=true\n"
    "clientExecutableURL=http://example.com/app\nserviceDescription=Head unit\n"
    "documentationURL=http://example.com/doc\n"
    "[DID2]\nvendorId=0x1234\nvendorIdSource=2\nproductId=0x0001\nversion=0x0200\n"
    "serviceDescription=Second\n"
    "[DID3]\nvendorId=0xFFFF\nvendorIdSource=1\nproductId=0xFFFF\nversion=0xFFFF\n";

class SdpPairWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
  }
  void TearDown() override {
    if (!finished_) finish();
    for (RemoteStack *s : {&pair_.a(), &pair_.b()})
      EXPECT_EQ(tshark_problems(s->btsnoop_path()), std::vector<std::string>{}) << s->btsnoop_path();
  }
  // Ends both stacks, so that their logs are complete.
  void finish() {
    finished_ = true;
    std::string report;
    EXPECT_TRUE(pair_.finish(&report)) << report;
  }
  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }

  StackPair pair_;
  bool finished_ = false;
};

}  // namespace qxtest
