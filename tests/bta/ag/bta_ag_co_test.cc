// ctest: WRAP=set_audio_state,BTM_WriteVoiceSettings
// The SCO audio call-outs against a recording vendor glue and link
// manager: the voice setting written at start with the link manager's
// result, the codec path switched for each SCO audio state (the CVSD codec
// always, nothing for a transfer or an unknown state), and the data
// call-outs' traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bta_ag_co.h"
#include "bte_trace.h"
#include "log_capture.h"

namespace {

struct AudioCall {
  uint16_t handle;
  uint16_t codec;
  uint16_t state;
  bool operator==(const AudioCall &) const = default;
};
std::vector<AudioCall> g_audio_calls;
std::vector<uint16_t> g_voice_settings;
tBTM_RESULT g_voice_result = BTM_SUCCESS;

}  // namespace

extern "C" int __wrap_set_audio_state(uint16_t sco_handle, uint16_t codec, uint16_t state, void *param) {
  EXPECT_EQ(param, nullptr);
  g_audio_calls.push_back({sco_handle, codec, state});
  return -1;  // a refused switch: the call-out goes on alike
}
extern "C" tBTM_RESULT __wrap_BTM_WriteVoiceSettings(uint16_t settings) {
  g_voice_settings.push_back(settings);
  return g_voice_result;
}

namespace {

void PrintTo(const AudioCall &c, std::ostream *os) {
  *os << "{handle " << c.handle << ", codec " << c.codec << ", state " << c.state << "}";
}

class AgCoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_audio_calls.clear();
    g_voice_settings.clear();
    saved_appl_ = appl_trace_level;
    saved_btif_ = btif_trace_level;
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    btif_trace_level = BT_TRACE_LEVEL_DEBUG;
  }
  void TearDown() override {
    appl_trace_level = saved_appl_;
    btif_trace_level = saved_btif_;
  }
  qxtest::LogCapture log_;
  uint8_t saved_appl_ = 0;
  uint8_t saved_btif_ = 0;
};

TEST_F(AgCoTest, InitWritesTheVoiceSettingAndGivesTheLinkManagersResult) {
  for (tBTM_RESULT result : {BTM_SUCCESS, BTM_NO_RESOURCES}) {
    g_voice_result = result;
    EXPECT_EQ(bta_ag_co_init(), result);
  }
  EXPECT_EQ(g_voice_settings, (std::vector<uint16_t>{0x0060, 0x0060}));
  EXPECT_TRUE(g_audio_calls.empty());
  g_voice_result = BTM_SUCCESS;
}

struct StateCase {
  const char *name;
  uint16_t handle;
  uint8_t state;
  std::vector<AudioCall> calls;  // reaching the vendor glue
  const char *closed_line;       // the "Closed" trace, or null
};
void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

class AgCoAudioState : public AgCoTest, public ::testing::WithParamInterface<StateCase> {};

// Each state reaches the vendor glue with the CVSD codec, its handle as
// given, except a transfer to the phone and a state the table lacks; both
// traces come for every state.
TEST_P(AgCoAudioState, SwitchesTheCodecPathByTheTable) {
  const StateCase &c = GetParam();
  bta_ag_co_audio_state(c.handle, 7, c.state);
  EXPECT_EQ(g_audio_calls, c.calls);
  const std::string h = std::to_string(c.handle), s = std::to_string(c.state);
  EXPECT_EQ(log_.count("bta_ag_co_audio_state: handle " + h + ", state " + s), 1u) << log_.dump();
  EXPECT_EQ(log_.count("bta_ag_co_audio_state(handle " + h + ", app_id: 7, state " + s + ")"), 1u) << log_.dump();
  EXPECT_EQ(log_.count("::Closed ("), c.closed_line != nullptr ? 1u : 0u);
  if (c.closed_line != nullptr) {
    EXPECT_TRUE(log_.contains("bta_ag_co_audio_state(handle " + h + ")::" + c.closed_line));
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, AgCoAudioState,
    ::testing::Values(StateCase{"Off", 0, 0, {{0, 1, 0}}, "Closed (OFF)"},
                      StateCase{"OffWithAHandle", 0x0101, 0, {{0x0101, 1, 0}}, "Closed (OFF)"},
                      StateCase{"TransferToThePhone", 0x0101, 1, {}, "Closed (XFERRING)"},
                      StateCase{"Open", 0x0180, 2, {{0x0180, 1, 2}}, nullptr},
                      StateCase{"SetUp", 0, 3, {{0, 1, 3}}, nullptr},
                      StateCase{"Unknown", 0x0101, 9, {}, nullptr},
                      StateCase{"Highest", 0xFFFF, 0xFF, {}, nullptr}),
    [](const ::testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

TEST_F(AgCoTest, TheDataCallOutsOnlyTrace) {
  const uint8_t data[5] = {'A', 'T', '+', 'X', '\r'};
  bta_ag_co_data_open(2, 6);
  bta_ag_co_tx_write(3, data, sizeof data);
  bta_ag_co_data_close(2);
  EXPECT_TRUE(log_.contains("bta_ag_co_data_open handle:2 service:6")) << log_.dump();
  EXPECT_TRUE(log_.contains("bta_ag_co_tx_write: handle: 3, len: 5"));
  EXPECT_TRUE(log_.contains("bta_ag_co_data_close handle:2"));
  EXPECT_TRUE(g_audio_calls.empty());
  EXPECT_TRUE(g_voice_settings.empty());
}

}  // namespace
