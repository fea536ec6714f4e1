// bt_did.conf: each input is the file at its built-in place under a root of
// the fuzzer's own, loaded by bte_load_did_conf into the device manager's
// Device ID registration and read back from SDP's database; a second load, as when the stack comes up again, fills the
// registration up to its three records and is refused beyond.
#include <cstdint>
#include <cstring>
#include <string>

#include "bte_conf.h"
#include "did_records.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

std::string g_path;

bool did_text_terminated(const char *text) { return memchr(text, '\0', SDP_DI_TEXT_SIZE) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();  // the records reach SDP's database, whose builders take GKI buffers
  g_path = qxfuzz::fuzz_root_path(BTE_DID_CONF_FILE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qxtest::did_records_reset();
  qxfuzz::fuzz_write(BTE_DID_CONF_FILE, data, size);
  bte_load_did_conf(g_path.c_str());
  const std::vector<tSDP_DEV_ID_INFO> records = qxtest::did_records();
  const int count = static_cast<int>(records.size());
  qxfuzz::fuzz_check(count >= 0 && count <= 3, "more than three Device ID records");
  int additional = 0;  // records other than the primary one
  for (const tSDP_DEV_ID_INFO &r : records) {
    additional += !r.primary_record;
    const tSDP_DEV_ID_INFO *record = &r;
    qxfuzz::fuzz_check(record->vendor_id_source == 1 || record->vendor_id_source == 2,
                       "a record with an invalid vendor id source was registered");
    qxfuzz::fuzz_check(did_text_terminated(record->client_executable_url) &&
                           did_text_terminated(record->service_description) &&
                           did_text_terminated(record->documentation_url),
                       "a record text is not terminated");
  }
  // SDP starts empty again, so it takes or refuses each record as before;
  // the device manager still counts the first load's additional records and
  // takes none beyond three.
  SDP_DeleteRecord(0);
  bte_load_did_conf(g_path.c_str());
  qxfuzz::fuzz_check(static_cast<int>(bta_dm_di_cb.di_num) == (2 * additional < 3 ? 2 * additional : 3),
                     "a second load registered other than its valid records up to three");
  return 0;
}
