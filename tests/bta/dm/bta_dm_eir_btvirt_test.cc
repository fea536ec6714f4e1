// ctest: RESOURCE_LOCK=btvirt TIMEOUT=120
// The device manager's extended inquiry response on the emulated link: a
// peer controller driven by the test runs an extended inquiry and finds the
// name and service list this side wrote, and a new name or service
// rewrites it.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>

#include "bta_dm_int.h"
#include "btm_api.h"
#include "btm_inq_api.h"
#include "btm_int.h"
#include "btvirt_peer.h"
#include "btvirt_server.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kExtInquiryResult = 0x2F;
constexpr uint8_t kInquiryComplete = 0x01;
// num(1) address(6) page scan repetition(1) reserved(1) class(3) clock
// offset(2) RSSI(1), then the 240 EIR bytes.
constexpr size_t kEirAt = 2 + 15;

class EirOnBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    link_ = std::make_unique<BtvirtLink>(server_.socket_path());
    link_->allow_unknown(0x0000);
    link_->allow_unknown(0x0C43);  // Write Inquiry Scan Type
    ASSERT_TRUE(rig_.attach(*link_, &error)) << error;
    rig_.run([] { btm_init(); });
    ASSERT_TRUE(rig_.wait_until([] { return BTM_IsDeviceUp() == 1; })) << "bring-up";
    rig_.run([] {
      memset(&bta_dm_cb, 0, sizeof bta_dm_cb);
      bta_dm_cb.is_bta_dm_active = true;
      p_bta_dm_eir_cfg = &bta_dm_eir_cfg;
      BTM_SetDiscoverability(BTM_GENERAL_DISCOVERABLE, 0, 0);
      BTM_SetConnectability(BTM_CONNECTABLE, 0, 0);
    });
    // The peer's inquiry must meet inquiry scan already on.
    ASSERT_TRUE(rig_.wait_commands_answered()) << "inquiry scan on";
    ASSERT_TRUE(peer_.open(server_.socket_path()));
    ASSERT_TRUE(peer_.command(0x0C03, {}));
    ASSERT_TRUE(peer_.command(0x0C45, {0x02}));  // extended inquiry results
  }
  void TearDown() override {
    rig_.run([] { memset(&bta_dm_cb, 0, sizeof bta_dm_cb); });
    rig_.detach();
  }
  // The EIR of this side as the peer's inquiry finds it.
  Bytes inquire() {
    // General inquiry access code, 2 units of 1.28 s, unlimited responses.
    if (!peer_.send_command(0x0401, {0x33, 0x8B, 0x9E, 0x02, 0x00})) return {};
    Bytes evt, eir;
    while (peer_.wait_event(kExtInquiryResult, &evt, 10s)) {
      if (evt.size() >= kEirAt + BTM_EIR_DATA_LEN && memcmp(&evt[3], own_addr_le_, 6) == 0) {
        eir.assign(evt.begin() + kEirAt, evt.begin() + kEirAt + BTM_EIR_DATA_LEN);
        break;
      }
    }
    peer_.wait_event(kInquiryComplete, &evt, 10s);
    return eir;
  }
  static std::string name_in(Bytes &eir, uint8_t *type) {
    uint8_t len = 0;
    *type = BTM_EIR_COMPLETE_LOCAL_NAME_TYPE;
    uint8_t *p = BTM_CheckEirData(eir.data(), BTM_EIR_COMPLETE_LOCAL_NAME_TYPE, &len);
    if (p == nullptr) {
      *type = BTM_EIR_SHORTENED_LOCAL_NAME_TYPE;
      p = BTM_CheckEirData(eir.data(), BTM_EIR_SHORTENED_LOCAL_NAME_TYPE, &len);
    }
    return p == nullptr ? std::string() : std::string(reinterpret_cast<char *>(p), len);
  }
  static Bytes uuid16_list(Bytes &eir) {
    uint8_t len = 0;
    uint8_t *p = BTM_CheckEirData(eir.data(), BTM_EIR_COMPLETE_16BITS_UUID_TYPE, &len);
    return p == nullptr ? Bytes{0xEE} : Bytes(p, p + len);
  }

  // The stack's controller is 00:AA:01:00:00:42; events carry it reversed.
  const uint8_t own_addr_le_[6] = {0x42, 0x00, 0x00, 0x01, 0xAA, 0x00};
  BtvirtServer server_;
  std::unique_ptr<BtvirtLink> link_;
  StackRig rig_;
  BtvirtPeer peer_;
};

TEST_F(EirOnBtvirt, ThePeersInquiryFindsTheNameAndServicesAndTheirChanges) {
  rig_.run([] {
    bta_dm_eir_update_uuid(0x110B, true);  // audio sink
    bta_dm_set_eir("Head Unit");
  });
  rig_.sync();
  Bytes eir = inquire();
  ASSERT_EQ(eir.size(), BTM_EIR_DATA_LEN) << "this side was not found with an EIR";
  uint8_t type = 0;
  EXPECT_EQ(name_in(eir, &type), "Head Unit");
  EXPECT_EQ(type, BTM_EIR_COMPLETE_LOCAL_NAME_TYPE);
  EXPECT_EQ(uuid16_list(eir), (Bytes{0x0B, 0x11}));

  // A new name, and a second service with it.
  rig_.run([] {
    bta_dm_set_eir("Car Kit");
    BTM_AddEirService(bta_dm_cb.eir_uuid, 0x111E);
    bta_dm_set_eir("Car Kit");
  });
  rig_.sync();
  eir = inquire();
  ASSERT_EQ(eir.size(), BTM_EIR_DATA_LEN);
  EXPECT_EQ(name_in(eir, &type), "Car Kit");
  EXPECT_EQ(uuid16_list(eir), (Bytes{0x0B, 0x11, 0x1E, 0x11}));

  // The service removed through the hook: the list is empty again.
  rig_.run([] {
    bta_dm_eir_update_uuid(0x110B, false);
    bta_dm_eir_update_uuid(0x111E, false);
  });
  rig_.sync();
  eir = inquire();
  ASSERT_EQ(eir.size(), BTM_EIR_DATA_LEN);
  EXPECT_EQ(uuid16_list(eir), Bytes{});
  EXPECT_TRUE(rig_.violations().empty());
}

}  // namespace
}  // namespace qxtest
