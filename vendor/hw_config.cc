// Controller bring-up: reset, UART speed up, chip name, firmware patch
// download, settlement, reset at the boot speed, speed up again, and a
// device address for the chip. Each step runs on the HCI library's worker
// when the Command Complete of the step before arrives; the stack's preload
// watchdog bounds the whole of it.
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>


#include "bt_vendor_qx.h"
#include "byte_cursor.h"
#include "qx_paths.h"
#include "userial_vendor.h"

namespace {

constexpr uint16_t HCI_RESET = 0x0C03;
constexpr uint16_t HCI_READ_LOCAL_NAME = 0x0C14;
constexpr uint16_t HCI_READ_LOCAL_BDADDR = 0x1009;
constexpr uint16_t HCI_VSC_WRITE_BD_ADDR = 0xFC01;
constexpr uint16_t HCI_VSC_UPDATE_BAUDRATE = 0xFC18;
constexpr uint16_t HCI_VSC_DOWNLOAD_MINIDRV = 0xFC2E;
constexpr uint16_t HCI_VSC_LAUNCH_RAM = 0xFC4E;

constexpr uint8_t UPDATE_BAUDRATE_CMD_PARAM_SIZE = 6;
constexpr int HCI_CMD_MAX_LEN = 258;
// Every step takes a buffer big enough for any command of a patch file.
constexpr int HW_CFG_CMD_BUF_SIZE = static_cast<int>(sizeof(BT_HDR)) + BT_HDR_TX_HEADROOM + HCI_CMD_MAX_LEN;
constexpr uint32_t UART_TARGET_BAUD_RATE = 3000000;
constexpr uint32_t MINIDRIVER_SETTLE_MS = 50;

constexpr size_t LOCAL_NAME_BUFFER_LEN = 32;
// A patch path, its terminator included.
constexpr size_t FW_PATCH_PATH_MAX = 248;
constexpr const char FW_PATCHFILE_EXTENSION[] = ".hcd";
constexpr size_t FW_PATCHFILE_EXTENSION_LEN = sizeof(FW_PATCHFILE_EXTENSION) - 1;
constexpr const char FW_PATCHFILE_LOCATION[] = "/vendor/firmware/";

enum : uint8_t {
  HW_CFG_IDLE = 0,
  HW_CFG_START = 1,
  HW_CFG_SET_UART_CLOCK = 2,
  HW_CFG_SET_UART_BAUD_1 = 3,
  HW_CFG_READ_LOCAL_NAME = 4,
  HW_CFG_DL_MINIDRIVER = 5,
  HW_CFG_DL_FW_PATCH = 6,
  HW_CFG_SET_UART_BAUD_2 = 7,
  HW_CFG_SET_BD_ADDR = 8,
  HW_CFG_READ_BD_ADDR = 9,
};

struct bt_hw_cfg_cb_t {
  uint8_t state;
  int fw_fd;
  // Set once the patch is in: the next speed change leads to the address.
  uint8_t f_set_baud_2;
  char local_chip_name[LOCAL_NAME_BUFFER_LEN];
};

bt_hw_cfg_cb_t hw_cfg_cb = {HW_CFG_IDLE, -1, 0, ""};

hw_config_wait_fn hw_wait_for_test = nullptr;

char fw_patchfile_path[256];
char fw_patchfile_name[128];

struct fw_settlement_entry_t {
  const char *chipset_name;
  int delay_time;  // ms
};

constexpr int FW_DEFAULT_SETTLEMENT_DELAY = 100;
constexpr std::array<fw_settlement_entry_t, 2> fw_settlement_table = {{
    {"BCM43241", 200},
    {"BCM43341", 100},
}};

// A signal does not cut the chip's time short: the rest is slept.
void hw_sleep_whole_ms(uint32_t ms) {
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void hw_wait_ms(uint32_t ms) {
  if (hw_wait_for_test != nullptr)
    hw_wait_for_test(ms);
  else
    hw_sleep_whole_ms(ms);
}

// What a step did: a command went out (the next step waits for its answer),
// the bring-up is complete, or it failed.
enum class Step { kSent, kFinish, kAbort };

void hw_close_patch_file() {
  if (hw_cfg_cb.fw_fd != -1) close(hw_cfg_cb.fw_fd);
  hw_cfg_cb.fw_fd = -1;
}

void hw_config_finish(BT_HDR *p_buf) {
  HWCFG_LOG(LOG_INFO, "vendor lib fwcfg completed\n");
  if (p_buf != nullptr) hw_buffer_free(p_buf);
  if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->firmware_config_cb(0);
  hw_cfg_cb.state = HW_CFG_IDLE;
  hw_close_patch_file();
}

void hw_config_abort(BT_HDR *p_buf) {
  HWCFG_LOG(LOG_ERR, "vendor lib fwcfg aborted!!!\n");
  if (p_buf != nullptr) hw_buffer_free(p_buf);
  if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->firmware_config_cb(1);
  hw_close_patch_file();
  hw_cfg_cb.state = HW_CFG_IDLE;
}

Step hw_send_step(BT_HDR *p_buf, uint8_t next_state) {
  hw_cfg_cb.state = next_state;
  return hw_cmd_send(p_buf, hw_config_cback) ? Step::kSent : Step::kAbort;
}

// A command without parameters.
Step hw_send_simple(BT_HDR *p_buf, uint16_t opcode, uint8_t next_state) {
  hw_cmd_prepare(p_buf, opcode, 0);
  return hw_send_step(p_buf, next_state);
}

// opcode(2) len(1) zero(2) baud_rate(4)
Step hw_send_update_baudrate(BT_HDR *p_buf) {
  hw_cmd_prepare(p_buf, HCI_VSC_UPDATE_BAUDRATE, UPDATE_BAUDRATE_CMD_PARAM_SIZE);
  qx::ByteWriter w(hw_cmd_params(p_buf), UPDATE_BAUDRATE_CMD_PARAM_SIZE);
  w.write_le16(0);
  w.write_le32(UART_TARGET_BAUD_RATE);
  return hw_send_step(p_buf, hw_cfg_cb.f_set_baud_2 ? HW_CFG_SET_UART_BAUD_2 : HW_CFG_SET_UART_BAUD_1);
}

bool hw_bdaddr_is_zero(const uint8_t *addr) {
  for (size_t i = 0; i < BD_ADDR_LEN; ++i)
    if (addr[i] != 0) return false;
  return true;
}

// The address step. An all-zero local address is no address: the chip keeps
// its own and the bring-up is complete.
Step hw_address_step(BT_HDR *p_buf, Step when_refused) {
  if (hw_bdaddr_is_zero(vnd_local_bd_addr)) {
    HWCFG_LOG(LOG_WARNING, "No local bd addr to set, the controller keeps its own\n");
    return Step::kFinish;
  }
  return hw_config_set_bdaddr(p_buf) ? Step::kSent : when_refused;
}

int look_up_fw_settlement_delay() {
  int delay = FW_DEFAULT_SETTLEMENT_DELAY;
  for (const fw_settlement_entry_t &entry : fw_settlement_table) {
    if (strstr(hw_cfg_cb.local_chip_name, entry.chipset_name) != nullptr) {
      delay = entry.delay_time;
      break;
    }
  }
  HWCFG_LOG(LOG_INFO, "Settlement delay -- %d ms\n", delay);
  return delay;
}

/* ---- Patch search ---- */

// `dir`, a '/' unless it ends with one, then `name`, into `path`. False when
// that does not fit, separator and terminator included.
bool hw_patch_path(char *path, size_t size, const char *dir, const char *name) {
  size_t dir_len = strlen(dir);
  const char *separator = dir_len > 0 && dir[dir_len - 1] == '/' ? "" : "/";
  int n = snprintf(path, size, "%s%s%s", dir, separator, name);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    HWCFG_LOG(LOG_ERR, "Invalid patchfile name (too long)\n");
    path[0] = '\0';
    return false;
  }
  return true;
}

// A patch file whose name begins with `target`. When `target` ends in a
// digit the name may not go on with one: BCM4354 is not BCM43541.
bool hw_is_patch_for(const char *entry, const char *target) {
  const size_t len = strlen(entry);
  const size_t target_len = strlen(target);
  if (strncasecmp(entry, target, target_len) != 0 || len < target_len + FW_PATCHFILE_EXTENSION_LEN) return false;
  if (target_len > 0 && isdigit(static_cast<unsigned char>(target[target_len - 1])) &&
      isdigit(static_cast<unsigned char>(entry[target_len])))
    return false;
  return strcasecmp(entry + len - FW_PATCHFILE_EXTENSION_LEN, FW_PATCHFILE_EXTENSION) == 0;
}

// Whether `entry` is named exactly `target` plus the extension.
bool hw_is_exact_patch_for(const char *entry, const char *target) {
  const size_t target_len = strlen(target);
  return strlen(entry) == target_len + FW_PATCHFILE_EXTENSION_LEN &&
         strcasecmp(entry + target_len, FW_PATCHFILE_EXTENSION) == 0;
}

enum class Search { kFound, kNoMatch, kNoDirectory };

// The file of the patch directory made for `target`: the one named exactly
// for it, else the first by name of those that begin with it, so the choice
// never depends on the directory's order.
Search hw_search_patch_dir(const char *target, char *path, size_t size) {
  DIR *dir = opendir(fw_patchfile_path);
  if (dir == nullptr) {
    HWCFG_LOG(LOG_ERR, "Could not open %s\n", fw_patchfile_path);
    return Search::kNoDirectory;
  }
  char chosen[sizeof(dirent::d_name)] = "";
  bool chosen_exact = false;
  size_t candidates = 0;
  while (struct dirent *entry = readdir(dir)) {
    if (!hw_is_patch_for(entry->d_name, target)) continue;
    ++candidates;
    const bool exact = hw_is_exact_patch_for(entry->d_name, target);
    if (candidates == 1 || (exact && !chosen_exact) ||
        (exact == chosen_exact && strcmp(entry->d_name, chosen) < 0)) {
      snprintf(chosen, sizeof chosen, "%s", entry->d_name);
      chosen_exact = exact;
    }
  }
  closedir(dir);
  if (candidates == 0) return Search::kNoMatch;
  if (candidates > 1) HWCFG_LOG(LOG_INFO, "%zu patchfiles match %s, taking %s\n", candidates, target, chosen);
  HWCFG_LOG(LOG_INFO, "Found patchfile: %s/%s\n", fw_patchfile_path, chosen);
  return hw_patch_path(path, size, fw_patchfile_path, chosen) ? Search::kFound : Search::kNoMatch;
}

// Cuts the trailing run of digits and 'M's of `target` together with the
// character before it (BCM4354A2 becomes BCM4354). False when nothing but
// the first three characters would be left of it.
bool hw_shorten_target(char *target) {
  size_t len = strlen(target);
  if (len < 4) return false;
  size_t i = len - 1;
  while (i > 2 && (isdigit(static_cast<unsigned char>(target[i])) || target[i] == 'M' || target[i] == 'm')) --i;
  if (i <= 2) return false;
  target[i] = '\0';
  return true;
}

// The patch for `target` (edited while shorter names are tried) into `path`.
bool hw_config_findpatch(char *target, char *path, size_t size) {
  for (;;) {
    HWCFG_LOG(LOG_INFO, "Target name = [%s]\n", target);
    if (fw_patchfile_name[0] != '\0') {
      if (!hw_patch_path(path, size, fw_patchfile_path, fw_patchfile_name)) return false;
      HWCFG_LOG(LOG_INFO, "FW patchfile: %s\n", path);
      return true;
    }
    Search found = hw_search_patch_dir(target, path, size);
    if (found == Search::kFound) return true;
    if (found == Search::kNoDirectory || !hw_shorten_target(target)) return false;
  }
}

/* ---- Steps ---- */

Step hw_step_baud_1(BT_HDR *p_buf) {
  HWCFG_LOG(LOG_INFO, "bt vendor lib: set UART baud %i\n", static_cast<int>(UART_TARGET_BAUD_RATE));
  userial_vendor_set_baud(USERIAL_BAUD_3M);
  return hw_send_simple(p_buf, HCI_READ_LOCAL_NAME, HW_CFG_READ_LOCAL_NAME);
}

// The chip name is the local name from "BCM" on; the patch is looked for
// under it, or under the whole name when it has no "BCM".
// return parameters: name(248), NUL-padded; read no further than received
Step hw_step_local_name(BT_HDR *p_buf, const hw_cmd_complete_t &cc) {
  char name[BD_NAME_LEN + 1] = {};
  qx::ByteReader r(cc.params, cc.params_len);
  r.read_bytes(reinterpret_cast<uint8_t *>(name), cc.params_len < BD_NAME_LEN ? cc.params_len : BD_NAME_LEN);
  for (char *p = name; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));

  char *target = strstr(name, "BCM");
  if (target != nullptr) {
    snprintf(hw_cfg_cb.local_chip_name, sizeof(hw_cfg_cb.local_chip_name), "%s", target);
  } else {
    snprintf(hw_cfg_cb.local_chip_name, sizeof(hw_cfg_cb.local_chip_name), "UNKNOWN");
    target = name;
  }
  HWCFG_LOG(LOG_INFO, "Chipset %s\n", hw_cfg_cb.local_chip_name);

  char path[FW_PATCH_PATH_MAX];
  if (hw_config_findpatch(target, path, sizeof(path))) {
    hw_cfg_cb.fw_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (hw_cfg_cb.fw_fd != -1) {
      hw_cmd_prepare(p_buf, HCI_VSC_DOWNLOAD_MINIDRV, 0);
      hw_cfg_cb.state = HW_CFG_DL_MINIDRIVER;
      // A refused buffer is still ours: it carries the address instead.
      if (hw_cmd_send(p_buf, hw_config_cback)) return Step::kSent;
    } else {
      HWCFG_LOG(LOG_ERR, "vendor lib preload failed to open [%s]\n", path);
    }
  } else {
    HWCFG_LOG(LOG_ERR, "vendor lib preload failed to locate firmware patch file\n");
  }
  return hw_address_step(p_buf, Step::kAbort);
}

// Reads up to `count` bytes; fewer only at the end of the file or on an
// error (then -1).
ssize_t hw_read_patch(uint8_t *out, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(hw_cfg_cb.fw_fd, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      HWCFG_LOG(LOG_ERR, "firmware patch file read failed: %s\n", strerror(errno));
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Sends the next patch record, or ends the download: at the end of the file,
// after Launch RAM, and at a record cut short (never sent in part).
Step hw_step_patch_record(BT_HDR *p_buf, uint16_t acknowledged) {
  uint8_t *p = p_buf->data + BT_HDR_TX_HEADROOM;  // where hw_cmd_prepare puts the command
  ssize_t got = hw_read_patch(p, HCI_CMD_PREAMBLE_SIZE);
  bool altered = got > 0;
  if (got == HCI_CMD_PREAMBLE_SIZE && acknowledged != HCI_VSC_LAUNCH_RAM) {
    // opcode(2) len(1) params(len), as the record stands in the file
    qx::ByteReader r(p, HCI_CMD_PREAMBLE_SIZE);
    uint16_t opcode = 0;
    uint8_t param_len = 0;
    r.read_le16(&opcode);
    r.read_u8(&param_len);
    // Rewrites the same three bytes, and makes the buffer a command.
    hw_cmd_prepare(p_buf, opcode, param_len);
    if (hw_read_patch(p + HCI_CMD_PREAMBLE_SIZE, param_len) == param_len) {
      hw_cfg_cb.state = HW_CFG_DL_FW_PATCH;
      return hw_cmd_send(p_buf, hw_config_cback) ? Step::kSent : Step::kAbort;
    }
  }
  if (altered) HWCFG_LOG(LOG_WARNING, "firmware patch file might be altered!\n");

  hw_close_patch_file();
  HWCFG_LOG(LOG_INFO, "bt vendor lib: set UART baud 115200\n");
  // The new firmware starts at the boot speed.
  userial_vendor_set_baud(USERIAL_BAUD_115200);
  hw_cfg_cb.f_set_baud_2 = 1;
  int delay = look_up_fw_settlement_delay();
  HWCFG_LOG(LOG_INFO, "Setting fw settlement delay to %d \n", delay);
  if (delay > 0) hw_wait_ms(static_cast<uint32_t>(delay));
  return hw_send_simple(p_buf, HCI_RESET, HW_CFG_START);
}

Step hw_step_baud_2(BT_HDR *p_buf) {
  HWCFG_LOG(LOG_INFO, "bt vendor lib: set UART baud %i\n", static_cast<int>(UART_TARGET_BAUD_RATE));
  userial_vendor_set_baud(USERIAL_BAUD_3M);
  hw_cmd_prepare(p_buf, HCI_READ_LOCAL_BDADDR, 0);
  hw_cfg_cb.state = HW_CFG_READ_BD_ADDR;
  return hw_cmd_send(p_buf, hw_config_cback) ? Step::kSent : Step::kFinish;
}

// bd_addr(6), least significant byte first
Step hw_step_read_bdaddr(BT_HDR *p_buf, const hw_cmd_complete_t &cc) {
  uint8_t addr[BD_ADDR_LEN];
  qx::ByteReader r(cc.params, cc.params_len);
  if (!r.read_reversed(addr, BD_ADDR_LEN)) {
    HWCFG_LOG(LOG_ERR, "short Read BD_ADDR answer: %u < %u\n", cc.params_len, static_cast<unsigned>(BD_ADDR_LEN));
    return Step::kAbort;
  }
  // The chip has no address of its own.
  if (hw_bdaddr_is_zero(addr)) return hw_address_step(p_buf, Step::kFinish);
  HWCFG_LOG(LOG_INFO, "Controller OTP bdaddr %02X:%02X:%02X:%02X:%02X:%02X\n", addr[0], addr[1], addr[2], addr[3],
            addr[4], addr[5]);
  return Step::kFinish;
}

Step hw_config_step(BT_HDR *p_buf, const hw_cmd_complete_t &cc) {
  switch (hw_cfg_cb.state) {
    case HW_CFG_START:
    case HW_CFG_SET_UART_CLOCK:
      return hw_send_update_baudrate(p_buf);
    case HW_CFG_SET_UART_BAUD_1:
      return hw_step_baud_1(p_buf);
    case HW_CFG_READ_LOCAL_NAME:
      return hw_step_local_name(p_buf, cc);
    case HW_CFG_DL_MINIDRIVER:
      // The chip enters its download mode.
      hw_wait_ms(MINIDRIVER_SETTLE_MS);
      hw_cfg_cb.state = HW_CFG_DL_FW_PATCH;
      return hw_step_patch_record(p_buf, cc.opcode);
    case HW_CFG_DL_FW_PATCH:
      return hw_step_patch_record(p_buf, cc.opcode);
    case HW_CFG_SET_UART_BAUD_2:
      return hw_step_baud_2(p_buf);
    case HW_CFG_SET_BD_ADDR:
      return Step::kFinish;
    case HW_CFG_READ_BD_ADDR:
      return hw_step_read_bdaddr(p_buf, cc);
    default:
      return Step::kAbort;
  }
}

int hw_set_text(char *field, size_t size, const char *name, const char *value) {
  int n = snprintf(field, size, "%s", value);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    HWCFG_LOG(LOG_ERR, "%s: value longer than %zu characters ignored\n", name, size - 1);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" void hw_config_set_defaults(void) {
  if (qx_default_path(fw_patchfile_path, sizeof(fw_patchfile_path), FW_PATCHFILE_LOCATION) != 0)
    HWCFG_LOG(LOG_ERR, "patch directory path too long for %s\n", FW_PATCHFILE_LOCATION);
  fw_patchfile_name[0] = '\0';
}

extern "C" int hw_set_patch_file_path(const char *name, const char *value) {
  char path[sizeof(fw_patchfile_path)];
  if (hw_set_text(path, sizeof(path), name, value) != 0) return -1;
  memcpy(fw_patchfile_path, path, sizeof(path));
  return 0;
}

extern "C" int hw_set_patch_file_name(const char *name, const char *value) {
  char file[sizeof(fw_patchfile_name)];
  if (hw_set_text(file, sizeof(file), name, value) != 0) return -1;
  memcpy(fw_patchfile_name, file, sizeof(file));
  return 0;
}

extern "C" const char *hw_chip_name(void) { return hw_cfg_cb.local_chip_name; }

extern "C" void hw_config_set_wait_for_test(hw_config_wait_fn wait_ms) { hw_wait_for_test = wait_ms; }

extern "C" void hw_config_start(void) {
  hw_close_patch_file();
  hw_cfg_cb.state = HW_CFG_IDLE;
  hw_cfg_cb.f_set_baud_2 = 0;

  BT_HDR *p_buf = hw_cmd_new(hw_cmd_size(0), HCI_RESET, 0);
  if (p_buf == nullptr) {
    HWCFG_LOG(LOG_ERR, "vendor lib fw conf aborted [no buffer]\n");
    if (bt_vendor_cbacks != nullptr) bt_vendor_cbacks->firmware_config_cb(1);
    return;
  }
  hw_cfg_cb.state = HW_CFG_START;
  if (!hw_cmd_send(p_buf, hw_config_cback)) hw_config_abort(p_buf);
}

extern "C" void hw_config_cback(void *event_buffer) {
  BT_HDR *p_evt = static_cast<BT_HDR *>(event_buffer);
  hw_cmd_complete_t cc{};
  BT_HDR *p_buf = nullptr;
  Step step = Step::kAbort;
  if (hw_read_cmd_complete(p_evt, &cc) && cc.status == 0 && bt_vendor_cbacks != nullptr)
    p_buf = static_cast<BT_HDR *>(bt_vendor_cbacks->buffer_alloc(HW_CFG_CMD_BUF_SIZE));
  if (p_buf != nullptr) step = hw_config_step(p_buf, cc);
  hw_buffer_free(p_evt);

  if (step == Step::kFinish) hw_config_finish(p_buf);
  if (step == Step::kAbort) hw_config_abort(p_buf);
}

// opcode(2) len(1) bd_addr(6, least significant byte first)
extern "C" bool hw_config_set_bdaddr(BT_HDR *p_buf) {
  const uint8_t *a = vnd_local_bd_addr;
  HWCFG_LOG(LOG_INFO, "Setting local bd addr to %02X:%02X:%02X:%02X:%02X:%02X\n", a[0], a[1], a[2], a[3], a[4],
            a[5]);
  hw_cmd_prepare(p_buf, HCI_VSC_WRITE_BD_ADDR, BD_ADDR_LEN);
  qx::ByteWriter w(hw_cmd_params(p_buf), BD_ADDR_LEN);
  w.write_reversed(a, BD_ADDR_LEN);
  hw_cfg_cb.state = HW_CFG_SET_BD_ADDR;
  return hw_cmd_send(p_buf, hw_config_cback);
}

/* ---- Command buffers ---- */

void hw_cmd_prepare(BT_HDR *p_buf, uint16_t opcode, uint8_t param_len) {
  p_buf->event = BT_EVT_TO_LM_HCI_CMD;
  p_buf->offset = BT_HDR_TX_HEADROOM;
  p_buf->layer_specific = 0;
  p_buf->len = static_cast<uint16_t>(HCI_CMD_PREAMBLE_SIZE + param_len);
  qx::ByteWriter w(p_buf->data + p_buf->offset, HCI_CMD_PREAMBLE_SIZE);
  w.write_le16(opcode);
  w.write_u8(param_len);
}

BT_HDR *hw_cmd_new(int size, uint16_t opcode, uint8_t param_len) {
  if (bt_vendor_cbacks == nullptr || size < hw_cmd_size(param_len)) return nullptr;
  BT_HDR *p_buf = static_cast<BT_HDR *>(bt_vendor_cbacks->buffer_alloc(size));
  if (p_buf != nullptr) hw_cmd_prepare(p_buf, opcode, param_len);
  return p_buf;
}

bool hw_cmd_send(BT_HDR *p_buf, tINT_CMD_CBACK cback) {
  qx::ByteReader r(p_buf->data + p_buf->offset, p_buf->len);
  uint16_t opcode = 0;
  if (bt_vendor_cbacks == nullptr || !r.read_le16(&opcode)) return false;
  return bt_vendor_cbacks->transmit_cb(opcode, p_buf, cback) != 0;
}

bool hw_cmd_send_or_free(BT_HDR *p_buf, tINT_CMD_CBACK cback) {
  if (hw_cmd_send(p_buf, cback)) return true;
  hw_buffer_free(p_buf);
  return false;
}

void hw_buffer_free(void *buffer) {
  if (bt_vendor_cbacks != nullptr && buffer != nullptr) bt_vendor_cbacks->buffer_free(buffer);
}

bool hw_read_cmd_complete(const BT_HDR *p_evt, hw_cmd_complete_t *out) {
  qx::ByteReader r(p_evt->data + p_evt->offset, p_evt->len);
  uint8_t code = 0, len = 0, num_cmd = 0;
  if (!r.read_u8(&code) || !r.read_u8(&len) || !r.read_u8(&num_cmd) || !r.read_le16(&out->opcode) ||
      !r.read_u8(&out->status)) {
    HWCFG_LOG(LOG_ERR, "short Command Complete: %u < %u\n", p_evt->len, 6u);
    return false;
  }
  out->params = r.ptr();
  out->params_len = static_cast<uint16_t>(r.remaining());
  return true;
}
