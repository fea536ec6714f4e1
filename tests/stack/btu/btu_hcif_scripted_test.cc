// ctest: LABELS=tsan
// The command timeout against a scripted controller that stops answering:
// the owner of the unanswered command gets its fake completion, a probe goes
// out at once after each timeout, and the third timeout in a row raises the
// controller failure exactly once.
#include <gtest/gtest.h>

#include <memory>

#include "btm_api.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "scripted_controller.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// The owner of the command left unanswered: a read of the keys stored in
// the controller.
void stored_key_report(void *p) {
  const auto *r = static_cast<const tBTM_READ_STORED_LINK_KEY_COMPLETE *>(p);
  hcif_standin_record("stored keys read(0x%02x)", r->status);
}

TEST(ScriptedCmdTimeoutTest, SilentControllerFailsTheCommandThenRestartsTheStackOnce) {
  StackRig rig;
  ScriptedController script;
  script.add(ScriptStep::command(0x0C03).reply(h4::command_complete(0x0C03, {0x00})));
  script.add(ScriptStep::command(0x0C0D));  // never answered
  script.add(ScriptStep::command(0x0000));  // the probes neither
  script.add(ScriptStep::command(0x0000));
  std::string error;
  ASSERT_TRUE(rig.attach(script, &error)) << error;

  rig.run([] { btsnd_hcic_reset(0); });
  rig.run([] { ASSERT_EQ(BTM_ReadStoredLinkKey(nullptr, stored_key_report), BTM_SUCCESS); });
  ASSERT_TRUE(script.wait_received(2, 5000ms));
  rig.sync();
  hcif_standin_reset();

  rig.advance_main_list(8);
  EXPECT_EQ(hcif_standin_calls(), (std::vector<std::string>{"stored keys read(0x1f)"}));
  ASSERT_TRUE(script.wait_received(3, 5000ms));  // the first probe, at once
  rig.advance_main_list(8);
  ASSERT_TRUE(script.wait_received(4, 5000ms));
  EXPECT_TRUE(rig.hal_events().empty());
  rig.advance_main_list(8);
  EXPECT_EQ(rig.hal_events(), (std::vector<uint16_t>{0x0800}));
  EXPECT_EQ(StackRig::device_statuses(), (std::vector<uint8_t>{2, 2, 1}));
  EXPECT_TRUE(script.wait_done(5000ms));
  EXPECT_TRUE(script.unexpected().empty()) << script.unexpected().front();
  rig.detach();
}

}  // namespace
}  // namespace qxtest
