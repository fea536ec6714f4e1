// Loading of bt_stack.conf and bt_did.conf.
#include "bte_conf.h"

#include <cstdio>

#include "bt_utils.h"
#include "bta_api.h"
#include "bte_trace.h"
#include "config.h"
#include "osi_assert.h"
#include "qx_log.h"
#include "qx_paths.h"

char hci_logfile[BTE_HCI_LOGFILE_SIZE] = BTE_DEFAULT_SNOOP_FILE;
bool hci_logging_enabled = false;
bool hci_save_log = false;
bool trace_conf_enabled = false;

namespace {

constexpr int kDidMaxRecords = 3;

// Copies `src` into `dst` of `size` bytes, cut to size - 1 characters and
// always terminated.

// The default snoop path under the library's root: what the log uses when
// bt_stack.conf is missing.
void bte_set_default_logfile() {
  if (qx_default_path(hci_logfile, sizeof(hci_logfile), BTE_DEFAULT_SNOOP_FILE) != 0)
    QX_LOGF(LOG_WARNING, "bte_conf", "%s the root %s leaves no room for the HCI log path\n", __func__,
            qx_root_prefix());
}

// A 16-bit field of a record: false when the value read does not fit, so that
// it is refused rather than narrowed (0x1FFFF is not 0xFFFF).
bool bte_read_did_u16(const config_t *config, const char *section, const char *key, int def, uint16_t *out,
                      int index) {
  const int value = config_get_int(config, section, key, def);
  if (value < 0 || value > 0xFFFF) {
    QX_LOGF(LOG_ERR, "bte_conf", "bte_load_did_conf invalid %s %d; ignoring DID record %d.\n", key, value, index);
    return false;
  }
  *out = static_cast<uint16_t>(value);
  return true;
}

// Reads section `section` (record `index`) into `record`; false, with the
// refusal logged, when a numeric field is out of range. The vendor id source
// is checked before it is narrowed (0x10001 is not 1).
bool bte_read_did_record(const config_t *config, const char *section, int index, tBTA_DI_RECORD *record) {
  *record = tBTA_DI_RECORD{};
  const int source = config_get_int(config, section, "vendorIdSource", 1);
  // 1: Bluetooth SIG, 2: USB Implementers Forum.
  if (source != 1 && source != 2) {
    QX_LOGF(LOG_ERR, "bte_conf", "bte_load_did_conf invalid vendor id source %d; ignoring DID record %d.\n", source,
            index);
    return false;
  }
  record->vendor_id_source = static_cast<uint16_t>(source);
  if (!bte_read_did_u16(config, section, "vendorId", 0x000F, &record->vendor, index) ||
      !bte_read_did_u16(config, section, "productId", 0, &record->product, index) ||
      !bte_read_did_u16(config, section, "version", 0, &record->version, index))
    return false;
  record->primary_record = config_get_bool(config, section, "primaryRecord", false);
  strlcpy(record->client_executable_url, config_get_string(config, section, "clientExecutableURL", ""),
          sizeof(record->client_executable_url));
  strlcpy(record->service_description, config_get_string(config, section, "serviceDescription", ""),
          sizeof(record->service_description));
  strlcpy(record->documentation_url, config_get_string(config, section, "documentationURL", ""),
          sizeof(record->documentation_url));
  return true;
}

void bte_log_did_record(int index, const tBTA_DI_RECORD *record) {
  QX_LOGF(LOG_INFO, "bte_conf", "Device ID record %d : %s\n", index,
          record->primary_record ? "primary" : "not primary");
  QX_LOGF(LOG_INFO, "bte_conf", "  vendorId            = %04x\n", record->vendor);
  QX_LOGF(LOG_INFO, "bte_conf", "  vendorIdSource      = %04x\n", record->vendor_id_source);
  QX_LOGF(LOG_INFO, "bte_conf", "  product             = %04x\n", record->product);
  QX_LOGF(LOG_INFO, "bte_conf", "  version             = %04x\n", record->version);
  QX_LOGF(LOG_INFO, "bte_conf", "  clientExecutableURL = %s\n", record->client_executable_url);
  QX_LOGF(LOG_INFO, "bte_conf", "  serviceDescription  = %s\n", record->service_description);
  QX_LOGF(LOG_INFO, "bte_conf", "  documentationURL    = %s\n", record->documentation_url);
}

}  // namespace

extern "C" int bte_load_conf(const char *path) {
  OSI_ASSERT(path != NULL);
  QX_LOGF(LOG_INFO, "bte_conf", "%s attempt to load stack conf from %s\n", __func__, path);
  bte_set_default_logfile();

  config_t *config = config_new(path);
  if (config == nullptr) {
    QX_LOGF(LOG_INFO, "bte_conf", "%s file >%s< not found\n", __func__, path);
    return -1;
  }

  // A file without "BtSnoopFileName" leaves the log without a path.
  strlcpy(hci_logfile, config_get_string(config, CONFIG_DEFAULT_SECTION, "BtSnoopFileName", ""),
          sizeof(hci_logfile));
  hci_logging_enabled = config_get_bool(config, CONFIG_DEFAULT_SECTION, "BtSnoopLogOutput", false);
  hci_save_log = config_get_bool(config, CONFIG_DEFAULT_SECTION, "BtSnoopSaveLog", false);
  trace_conf_enabled = config_get_bool(config, CONFIG_DEFAULT_SECTION, "TraceConf", false);
  g_tessomar_log_mask = config_get_bool(config, CONFIG_DEFAULT_SECTION, "LogMask", false) ? 1 : 0;
  bte_trace_conf_config(config);

  config_free(config);
  return 0;
}

extern "C" void bte_load_did_conf(const char *p_path) {
  OSI_ASSERT(p_path != NULL);
  config_t *config = config_new(p_path);
  if (config == nullptr) {
    QX_LOGF(LOG_ERR, "bte_conf", "%s unable to load DID config '%s'.\n", __func__, p_path);
    return;
  }

  for (int i = 1; i <= kDidMaxRecords; ++i) {
    char section[16];
    snprintf(section, sizeof(section), "DID%d", i);
    if (!config_has_section(config, section)) {
      QX_LOGF(LOG_INFO, "bte_conf", "%s no section named %s.\n", __func__, section);
      break;
    }

    tBTA_DI_RECORD record;
    if (!bte_read_did_record(config, section, i, &record)) continue;
    bte_log_did_record(i, &record);

    uint32_t handle = 0;
    tBTA_STATUS status = BTA_DmSetLocalDiRecord(&record, &handle);
    if (status != BTA_SUCCESS)
      QX_LOGF(LOG_ERR, "bte_conf", "%s unable to set device ID record %d: error %d.\n", __func__, i, status);
  }

  config_free(config);
}
