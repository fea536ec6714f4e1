// The chip's vendor-specific commands besides the bring-up: the I2S/PCM
// audio interface and its switch between narrowband (CVSD, 8 kHz) and
// wideband (mSBC, 16 kHz) speech, sleep mode, the shutdown epilog and the
// RF test modes of the production line. All of it runs on the HCI library's
// worker thread.
#include <array>
#include <cstring>

#include "bt_vendor_qx.h"
#include "byte_cursor.h"
#include "upio.h"

namespace {

// Each operation fills a command buffer and sends it with a completion callback; the callback
// reads the status out of the event, frees the event's buffer and then reports through
// bt_vendor_cbacks or sends the next command. A codec switch is such a chain: the wideband command
// first, the audio interface command from its callback. hw_sco_config has to run before any codec
// switch, because it fills in the two clock rates that the interface command copies. The RF tests
// report to nobody and only remember the last mode, so that a later stop knows which command to
// send.
constexpr uint16_t HCI_RESET = 0x0C03;
constexpr uint16_t HCI_VSC_CARRIER = 0xFC14;
constexpr uint16_t HCI_VSC_WRITE_SLEEP_MODE = 0xFC27;
constexpr uint16_t HCI_VSC_RX_TEST = 0xFC4B;
constexpr uint16_t HCI_VSC_TX_TEST = 0xFC51;
constexpr uint16_t HCI_VSC_WRITE_I2SPCM_INTERFACE_PARAM = 0xFC6D;
constexpr uint16_t HCI_VSC_ENABLE_WBS = 0xFC7E;


constexpr uint16_t SCO_CODEC_CVSD = 1;
constexpr uint16_t SCO_CODEC_MSBC = 2;

// I2S/PCM parameter bytes.
enum : size_t { I2SPCM_CONFIGURED = 0, I2SPCM_ROLE = 1, I2SPCM_SAMPLE_RATE = 2, I2SPCM_CLOCK_RATE = 3 };
constexpr uint8_t I2SPCM_PARAM_SIZE = 4;
constexpr uint8_t SAMPLE_RATE_8K = 0;
constexpr uint8_t SAMPLE_RATE_16K = 1;
// Marks a rate that hw_sco_config has not filled in yet.
constexpr uint8_t CLOCK_RATE_NOT_SET = 0xFF;
constexpr uint8_t CLOCK_RATE_MIN = 2;

constexpr uint8_t WBS_PARAM_SIZE_MSBC = 3;
constexpr uint8_t WBS_PARAM_SIZE_CVSD = 1;
// Sized for the longer mSBC form, so one buffer size serves both forms of the command.
constexpr int WBS_CMD_BUF_SIZE = hw_cmd_size(WBS_PARAM_SIZE_MSBC);

constexpr uint8_t LPM_CMD_PARAM_SIZE = 12;
constexpr std::array<uint8_t, LPM_CMD_PARAM_SIZE> lpm_param_on = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, LPM_CMD_PARAM_SIZE> lpm_param_off = {};

constexpr uint8_t RX_TEST_PARAM_SIZE = 21;
constexpr uint8_t CARRIER_PARAM_SIZE = 7;
constexpr uint8_t TX_TEST_PARAM_SIZE = 16;

enum : uint8_t { RF_TEST_NONE = 0, RF_TEST_RX = 1, RF_TEST_TX = 2, RF_TEST_CARRIER = 3 };
constexpr uint16_t RF_FREQUENCY_FLAG = 0x8000;

// The transmit test's baseband packet by data type: DM1, DH1, DM3, DH3, DM5,
// DH5, 2-DH1, 2-DH3, 2-DH5, 3-DH1, 3-DH3, 3-DH5; other types send DH1.
struct tx_packet_t {
  uint8_t type;
  uint16_t payload_len;
};
// Indexed directly by data type, so the order of the rows matters. A type byte may occur twice,
// and the length then tells the packets apart: 0x04 is DH1 with 27 bytes and 2-DH1 with 54.
constexpr std::array<tx_packet_t, 12> tx_packet_table = {{
    {0x03, 17},
    {0x04, 27},
    {0x0A, 121},
    {0x0B, 183},
    {0x0E, 224},
    {0x0F, 339},
    {0x04, 54},
    {0x0A, 367},
    {0x0E, 679},
    {0x08, 83},
    {0x0B, 552},
    {0x0F, 1021},
}};
constexpr tx_packet_t tx_packet_default = {0x04, 27};

// Sent as it stands, in the order of the I2SPCM_ indices. The first byte stays 0 until
// hw_sco_config sets it, and the last two are rewritten for the codec before each send.
uint8_t bt_sco_i2spcm_param[I2SPCM_PARAM_SIZE] = {0, 1, SAMPLE_RATE_8K, 2};
uint8_t sco_nbs_clock_rate = CLOCK_RATE_NOT_SET;
uint8_t sco_wbs_clock_rate = CLOCK_RATE_NOT_SET;
// The last mode requested; RF_TEST_NONE uses it to choose the stop command.
uint8_t rf_test_mode_running = RF_TEST_NONE;

// The table is null before init and after cleanup, so an answer that arrives late is dropped here.
void hw_sco_audiostate(int result) {
  if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->sco_audiostate_cb(result);
}

// An event that cannot be read whole yields 0xFF, since the zeroed record's status of 0 would pass
// for success. The buffer stays the caller's to free, after this call has read it.
uint8_t hw_event_status(void *p_mem, uint16_t *opcode = nullptr) {
  hw_cmd_complete_t cc{};
  bool whole = hw_read_cmd_complete(static_cast<BT_HDR *>(p_mem), &cc);
  if (opcode != nullptr) *opcode = cc.opcode;
  return whole ? cc.status : 0xFF;
}

/* ---- Audio ---- */

void hw_sco_i2spcm_cfg_cback(void *p_mem) {
  int result = hw_event_status(p_mem) != 0 ? 1 : 0;
  hw_buffer_free(p_mem);
  HWCFG_LOG(LOG_INFO, "sco I2S/PCM config result %d [0-Success, 1-Fail]\n", result);
  hw_sco_audiostate(result);
}

// opcode(2) len(1) configured(1) role(1) sample_rate(1) clock_rate(1)
void hw_sco_i2spcm_config_i(uint16_t codec) {
  // The clock rate is chosen along with the sample rate, as each codec has a rate of its own; any
  // codec but mSBC gets the 8 kHz settings.
  if (codec == SCO_CODEC_MSBC) {
    bt_sco_i2spcm_param[I2SPCM_SAMPLE_RATE] = SAMPLE_RATE_16K;
    bt_sco_i2spcm_param[I2SPCM_CLOCK_RATE] = sco_wbs_clock_rate;
  } else {
    if (codec != SCO_CODEC_CVSD) HWCFG_LOG(LOG_WARNING, "wrong codec is use in hw_sco_i2spcm_config, goes default NBS\n");
    bt_sco_i2spcm_param[I2SPCM_SAMPLE_RATE] = SAMPLE_RATE_8K;
    bt_sco_i2spcm_param[I2SPCM_CLOCK_RATE] = sco_nbs_clock_rate;
  }
  const uint8_t *p = bt_sco_i2spcm_param;
  HWCFG_LOG(LOG_INFO, "I2SPCM config {0x%x, 0x%x, 0x%x, 0x%x}\n", p[0], p[1], p[2], p[3]);

  BT_HDR *p_buf = hw_cmd_new(hw_cmd_size(I2SPCM_PARAM_SIZE), HCI_VSC_WRITE_I2SPCM_INTERFACE_PARAM, I2SPCM_PARAM_SIZE);
  if (p_buf != nullptr) {
    qx::ByteWriter w(hw_cmd_params(p_buf), I2SPCM_PARAM_SIZE);
    w.write_bytes(bt_sco_i2spcm_param, I2SPCM_PARAM_SIZE);
    // Once sent, the callback reports the result. Without a buffer, or when the send is refused,
    // no callback will come, so failure is reported below instead.
    if (hw_cmd_send_or_free(p_buf, hw_sco_i2spcm_cfg_cback)) return;
  }
  hw_sco_audiostate(1);
}

// The answer to the wideband-speech switch: on success the audio interface
// follows with the codec's sample rate.
void hw_set_codec_cback(void *p_mem, uint16_t codec) {
  uint8_t status = hw_event_status(p_mem);
  hw_buffer_free(p_mem);
  if (codec == SCO_CODEC_MSBC)
    HWCFG_LOG(LOG_INFO, "SCO I2S interface change the sample rate to 16K\n");
  else
    HWCFG_LOG(LOG_INFO, "SCO I2S interface change the sample rate to 8K\n");
  // A refused switch ends the chain with a failure report. Otherwise hw_sco_i2spcm_config_i makes
  // the report, so this function must not report success itself.
  if (status != 0)
    hw_sco_audiostate(1);
  else
    hw_sco_i2spcm_config_i(codec);
}

// A completion callback receives only the event, so the codec is carried by which of these two
// wrappers was passed.
void hw_set_MSBC_codec_cback(void *p_mem) { hw_set_codec_cback(p_mem, SCO_CODEC_MSBC); }
void hw_set_CVSD_codec_cback(void *p_mem) { hw_set_codec_cback(p_mem, SCO_CODEC_CVSD); }

/* ---- Sleep mode, epilog ---- */

void hw_lpm_ctrl_cback(void *p_mem) {
  uint8_t status = hw_event_status(p_mem);
  hw_buffer_free(p_mem);
  if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->low_power_mode_cb(status != 0 ? 1 : 0);
}

void hw_epilog_cback(void *p_mem) {
  uint16_t opcode = 0;
  uint8_t status = hw_event_status(p_mem, &opcode);
  HWCFG_LOG(LOG_INFO, "%s Opcode:0x%04X Status: %d\n", __func__, opcode, status);
  hw_buffer_free(p_mem);
  // Reports 0 whatever status the reset returned; the 1 comes only from hw_epilog_process, when
  // the reset could not be sent.
  if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->epilog_cb(0);
}

/* ---- RF tests ---- */

void HCI_VSC_CBack(void *p_mem) {
  uint16_t opcode = 0;
  uint8_t status = hw_event_status(p_mem, &opcode);
  HWCFG_LOG(LOG_INFO, "%s opcode=0x%x, status=0x%x\n", __func__, opcode, status);
  hw_buffer_free(p_mem);
}

// The test's command with `param_len` parameters written by `fill`; sent
// with HCI_VSC_CBack, dropped when there is no buffer or it is refused.
template <class Fill>
void hw_rf_send(uint16_t opcode, uint8_t param_len, Fill fill) {
  // param_len goes into the command's length byte, so `fill` must write exactly that many bytes.
  // It runs before this function returns, which keeps the lambdas' references to their caller's
  // arguments valid.
  BT_HDR *p_buf = hw_cmd_new(hw_cmd_size(param_len), opcode, param_len);
  if (p_buf == nullptr) return;
  qx::ByteWriter w(hw_cmd_params(p_buf), param_len);
  fill(w);
  hw_cmd_send_or_free(p_buf, HCI_VSC_CBack);
}

// stop(1) 0A 00 01 bd_addr(6, LSB first) channel(1) FF FF FF 00 00 0C 00 00 00 00
void hw_rf_rx_test(uint8_t stop, uint8_t channel) {
  // The parts add up to RX_TEST_PARAM_SIZE: 1 + 3 + 6 + 1 + 10 = 21. A change to head or tail has
  // to change that constant too.
  hw_rf_send(HCI_VSC_RX_TEST, RX_TEST_PARAM_SIZE, [&](qx::ByteWriter &w) {
    constexpr uint8_t head[] = {0x0A, 0x00, 0x01};
    constexpr uint8_t tail[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00};
    w.write_u8(stop);
    w.write_bytes(head, sizeof(head));
    w.write_reversed(vnd_local_bd_addr, BD_ADDR_LEN);
    w.write_u8(channel);
    w.write_bytes(tail, sizeof(tail));
  });
}

// off(1) channel(1) 01 modulation-1(1) 7-power(1) 00 00
void hw_rf_carrier(uint8_t off, uint8_t channel, uint8_t modulation, uint8_t power) {
  hw_rf_send(HCI_VSC_CARRIER, CARRIER_PARAM_SIZE, [&](qx::ByteWriter &w) {
    w.write_u8(off);
    w.write_u8(channel);
    w.write_u8(0x01);
    // Modulations 1 to 4 go out as 0 to 3, those above 4 as 0.
    w.write_u8(modulation <= 4 ? static_cast<uint8_t>(modulation - 1) : 0);
    // The byte falls as the power rises: power 7 is sent as 0, power 2 as 5.
    w.write_u8(static_cast<uint8_t>(7 - power));
    w.write_u8(0x00);
    w.write_u8(0x00);
  });
}

// 00 x6, hopping(1) channel(1) 01 00 packet_type(1) payload_len(2) 7-power(1) 00 00
// The length byte counts all 16 parameter bytes, so the controller reads
// none of them as the start of another packet.
void hw_rf_tx_test(uint16_t frequency, uint8_t channel, uint8_t data_type, uint8_t power) {
  // The bound check comes before the indexing. Data type 7 picks {0x0A, 367}; 12 and above take
  // the default.
  const tx_packet_t &packet = data_type < tx_packet_table.size() ? tx_packet_table[data_type] : tx_packet_default;
  hw_rf_send(HCI_VSC_TX_TEST, TX_TEST_PARAM_SIZE, [&](qx::ByteWriter &w) {
    constexpr uint8_t zeros[6] = {};
    w.write_bytes(zeros, sizeof(zeros));
    // The top bit of the frequency is a flag and not part of the number: set, it writes 0 here,
    // clear, 1.
    w.write_u8((frequency & RF_FREQUENCY_FLAG) != 0 ? 0x00 : 0x01);
    w.write_u8(channel);
    w.write_u8(0x01);
    w.write_u8(0x00);
    w.write_u8(packet.type);
    // Low byte first: 367 is 0x016F and goes out as 6F 01.
    w.write_le16(packet.payload_len);
    w.write_u8(static_cast<uint8_t>(7 - power));
    w.write_u8(0x00);
    w.write_u8(0x00);
  });
}

}  // namespace

extern "C" void hw_sco_config(void) {
  bt_sco_i2spcm_param[I2SPCM_CONFIGURED] = 1;
  // Read before hw_sco_i2spcm_config_i overwrites this byte.
  uint8_t clock = bt_sco_i2spcm_param[I2SPCM_CLOCK_RATE];
  sco_nbs_clock_rate = clock;
  // Set only the first time, and never below the minimum: a clock of 1 would give narrowband 1 and
  // wideband 2, while the initial 2 gives 2 for both.
  if (sco_wbs_clock_rate == CLOCK_RATE_NOT_SET) sco_wbs_clock_rate = clock < CLOCK_RATE_MIN ? CLOCK_RATE_MIN : clock;
  hw_sco_i2spcm_config_i(SCO_CODEC_CVSD);
  // The postload goes on without waiting for the interface's answer.
  if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->sco_config_cb(0);
}

// opcode(2) len(1) enable(1) [codec(2)]
extern "C" int hw_set_audio_state(uint16_t codec) {
  // A return of 0 means only that the command was sent; the outcome follows through
  // sco_audiostate_cb. On -1 nothing was sent and no callback follows.
  if (bt_vendor_cbacks == nullptr) return -1;
  HWCFG_LOG(LOG_INFO, "hw_set_SCO_codec 0x%x\n", codec);
  bool msbc = codec == SCO_CODEC_MSBC;
  // Codec 0 is sent as CVSD without a warning; 3 and above are sent as CVSD with one.
  if (!msbc && codec > SCO_CODEC_CVSD) HWCFG_LOG(LOG_WARNING, "SCO codec setting is wrong: codec: 0x%x\n", codec);
  uint8_t param_len = msbc ? WBS_PARAM_SIZE_MSBC : WBS_PARAM_SIZE_CVSD;
  BT_HDR *p_buf = hw_cmd_new(WBS_CMD_BUF_SIZE, HCI_VSC_ENABLE_WBS, param_len);
  if (p_buf == nullptr) return -1;
  qx::ByteWriter w(hw_cmd_params(p_buf), param_len);
  // mSBC sends the three bytes 01 02 00, any other codec the single byte 00.
  w.write_u8(msbc ? 1 : 0);
  if (msbc) w.write_le16(SCO_CODEC_MSBC);
  return hw_cmd_send_or_free(p_buf, msbc ? hw_set_MSBC_codec_cback : hw_set_CVSD_codec_cback) ? 0 : -1;
}

// opcode(2) len(1) sleep mode parameters(12)
extern "C" uint8_t hw_lpm_enable(uint8_t turn_on) {
  // Returns 1 when the command is on its way, its result following in hw_lpm_ctrl_cback. On 0 the
  // failure has already been reported through low_power_mode_cb, before this returns.
  BT_HDR *p_buf = hw_cmd_new(hw_cmd_size(LPM_CMD_PARAM_SIZE), HCI_VSC_WRITE_SLEEP_MODE, LPM_CMD_PARAM_SIZE);
  if (p_buf != nullptr) {
    const auto &params = turn_on ? lpm_param_on : lpm_param_off;
    qx::ByteWriter w(hw_cmd_params(p_buf), LPM_CMD_PARAM_SIZE);
    w.write_bytes(params.data(), params.size());
    upio_set(UPIO_LPM_MODE, turn_on ? UPIO_ASSERT : UPIO_DEASSERT, 0);
    if (hw_cmd_send_or_free(p_buf, hw_lpm_ctrl_cback)) return 1;
  }
  if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->low_power_mode_cb(1);
  return 0;
}

// Nonzero asserts the wake line. The vendor operation passes the inverse of its parameter, so a
// parameter of 0 asserts it.
extern "C" void hw_lpm_set_wake_state(uint8_t wake_assert) {
  upio_set(UPIO_BT_WAKE, wake_assert ? UPIO_ASSERT : UPIO_DEASSERT, 0);
}

extern "C" uint32_t hw_lpm_get_idle_timeout(void) {
  const char *chip = hw_chip_name();
  // A substring match, so a chip name with a revision suffix still counts.
  if (strstr(chip, "BCM4325") != nullptr) return 125;
  if (strstr(chip, "BCM4358") != nullptr) return 250;
  return 1500;
}

extern "C" void hw_epilog_process(void) {
  HWCFG_LOG(LOG_INFO, "hw_epilog_process\n");
  BT_HDR *p_buf = hw_cmd_new(hw_cmd_size(0), HCI_RESET, 0);
  if (p_buf == nullptr) {
    HWCFG_LOG(LOG_ERR, "vendor lib epilog process aborted [no buffer]\n");
    if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->epilog_cb(1);
    return;
  }
  if (!hw_cmd_send_or_free(p_buf, hw_epilog_cback)) {
    HWCFG_LOG(LOG_ERR, "vendor lib epilog process aborted [not sent]\n");
    bt_vendor_cbacks->epilog_cb(1);
  }
}

// Subtracting 98 serves for 2402 because the two differ by 2304, nine times 256, which the cast to
// a byte drops: 2441 - 98 = 2343 = 0x927, channel 0x27 = 39. The flag 0x8000 has a zero low byte
// and so leaves the channel unchanged.
extern "C" void hw_rf_test_mode(uint16_t frequency, uint8_t mode, uint8_t power, uint8_t data_type,
                                uint8_t modulation) {
  // The channel, frequency - 2402, for 2402 to 2480 MHz.
  uint8_t channel = static_cast<uint8_t>(frequency - 98);
  switch (mode) {
    case RF_TEST_NONE:
      // The stop is the same command with its first byte 1, built from this call's channel and not
      // the one the test was started with.
      if (rf_test_mode_running == RF_TEST_RX) hw_rf_rx_test(1, channel);
      if (rf_test_mode_running == RF_TEST_CARRIER) hw_rf_carrier(1, channel, modulation, power);
      break;
    case RF_TEST_RX:
      hw_rf_rx_test(0, channel);
      break;
    case RF_TEST_TX:
      hw_rf_tx_test(frequency, channel, data_type, power);
      break;
    case RF_TEST_CARRIER:
      hw_rf_carrier(0, channel, modulation, power);
      break;
    default:
      // An unknown mode sends nothing and leaves the recorded mode alone, so a running test can
      // still be stopped.
      return;
  }
  rf_test_mode_running = mode;
}
