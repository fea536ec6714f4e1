// The controller vendor library's table, bound statically by the HCI
// library: init with the HCI library's callbacks, the numbered operations,
// cleanup.
#include <cstring>

#include "bt_vendor_qx.h"
#include "byte_cursor.h"
#include "qx_paths.h"
#include "upio.h"
#include "userial_vendor.h"

#define VND_LOG(priority, format, ...) QX_LOGF(priority, "bt_vendor", format, ##__VA_ARGS__)

const BtVendorCallbacks *bt_vendor_cbacks = nullptr;
uint8_t vnd_local_bd_addr[BD_ADDR_LEN] = {};

namespace {

constexpr const char VENDOR_LIB_CONF_FILE[] = "/etc/bluetooth/tessomar_hw.conf";

// Audio state record: handle(2) unused(2) codec(2) state(2)
constexpr size_t AUDIO_STATE_RECORD_LEN = 8;
constexpr uint16_t AUDIO_STATE_CODEC_PATH = 3;
// RF test record: frequency(2) mode(1) power(1) data_type(1) modulation(1)
constexpr size_t RF_TEST_RECORD_LEN = 6;

int vnd_set_audio_state(const uint8_t *record) {
  qx::ByteReader r(record, AUDIO_STATE_RECORD_LEN);
  uint16_t codec = 0, state = 0;
  r.skip(4);
  r.read_le16(&codec);
  r.read_le16(&state);
  return state == AUDIO_STATE_CODEC_PATH ? hw_set_audio_state(codec) : 0;
}

void vnd_rf_test_mode(const uint8_t *record) {
  qx::ByteReader r(record, RF_TEST_RECORD_LEN);
  uint16_t frequency = 0;
  uint8_t mode = 0, power = 0, data_type = 0, modulation = 0;
  r.read_le16(&frequency);
  r.read_u8(&mode);
  r.read_u8(&power);
  r.read_u8(&data_type);
  r.read_u8(&modulation);
  hw_rf_test_mode(frequency, mode, power, data_type, modulation);
}

// Opens the UART at 115200 baud, 8N1; every descriptor slot gets it.
int vnd_userial_open(int *fds) {
  tUSERIAL_CFG cfg = {USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1, USERIAL_BAUD_115200};
  int fd = userial_vendor_open(&cfg);
  if (fd == -1) return 0;
  for (int i = 0; i < CH_MAX; ++i) fds[i] = fd;
  return 1;
}

int init(const BtVendorCallbacks *p_cb, const uint8_t *local_bdaddr) {
  VND_LOG(LOG_INFO, "init\n");
  if (p_cb == nullptr) {
    VND_LOG(LOG_ERR, "init failed with no user callbacks!\n");
    return -1;
  }
  userial_vendor_init();
  upio_init();
  hw_config_set_defaults();
  char conf[256];
  if (qx_default_path(conf, sizeof(conf), VENDOR_LIB_CONF_FILE) == 0)
    vnd_load_conf(conf);
  else
    VND_LOG(LOG_ERR, "configuration path too long for %s\n", VENDOR_LIB_CONF_FILE);
  bt_vendor_cbacks = p_cb;
  if (local_bdaddr != nullptr)
    memcpy(vnd_local_bd_addr, local_bdaddr, BD_ADDR_LEN);
  else
    memset(vnd_local_bd_addr, 0, BD_ADDR_LEN);
  return 0;
}

int op(int opcode, void *param) {
  // Operations that need a parameter do nothing without one.
  if (param == nullptr && (opcode == BT_VND_OP_POWER_CTRL || opcode == BT_VND_OP_USERIAL_OPEN ||
                           opcode == BT_VND_OP_GET_LPM_IDLE_TIMEOUT || opcode == BT_VND_OP_LPM_SET_MODE ||
                           opcode == BT_VND_OP_LPM_WAKE_SET_STATE || opcode == BT_VND_OP_SET_AUDIO_STATE ||
                           opcode == BT_VND_OP_RF_TEST_MODE))
    return 0;
  switch (opcode) {
    case BT_VND_OP_POWER_CTRL: {
      int state = *static_cast<int *>(param);
      // A switch that is missing or refuses the write is a failed power change.
      if (state == 0) return upio_set_bluetooth_power(UPIO_BT_POWER_OFF);
      if (state == 1) return upio_set_bluetooth_power(UPIO_BT_POWER_ON);
      return 0;
    }
    case BT_VND_OP_FW_CFG:
      hw_config_start();
      return 0;
    case BT_VND_OP_SCO_CFG:
      hw_sco_config();
      return 0;
    case BT_VND_OP_USERIAL_OPEN:
      return vnd_userial_open(static_cast<int *>(param));
    case BT_VND_OP_USERIAL_CLOSE:
      userial_vendor_close();
      return 0;
    case BT_VND_OP_GET_LPM_IDLE_TIMEOUT:
      *static_cast<uint32_t *>(param) = hw_lpm_get_idle_timeout();
      return 0;
    case BT_VND_OP_LPM_SET_MODE:
      return hw_lpm_enable(*static_cast<uint8_t *>(param));
    case BT_VND_OP_LPM_WAKE_SET_STATE:
      hw_lpm_set_wake_state(*static_cast<uint8_t *>(param) == 0);
      return 0;
    case BT_VND_OP_SET_AUDIO_STATE:
      return vnd_set_audio_state(static_cast<const uint8_t *>(param));
    case BT_VND_OP_EPILOG:
      hw_epilog_process();
      return 0;
    case BT_VND_OP_RF_TEST_MODE:
      vnd_rf_test_mode(static_cast<const uint8_t *>(param));
      return 0;
    default:
      // Media state, reserved, the link manager's vendor-specific events and
      // any later code: nothing to do.
      return 0;
  }
}

void cleanup(void) {
  upio_cleanup();
  bt_vendor_cbacks = nullptr;
}

}  // namespace

extern "C" const BtVendorInterface bt_vendor_lib_interface = {sizeof(BtVendorInterface), init, op, cleanup};
