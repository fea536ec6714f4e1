// The file system's limits, and the check of names a peer gives to files
// and folders.
#include <string.h>

#include "bta_fs_api.h"

namespace {

constexpr tBTA_FS_CFG bta_fs_cfg = {
    256,  // max_file_len
    294,  // max_path_len
    '/',  // path_separator
};

}  // namespace

const tBTA_FS_CFG *p_bta_fs_cfg = &bta_fs_cfg;

extern "C" bool bta_fs_is_safe_name(const char *folder, const char *name, uint32_t name_len) {
  if (name == nullptr || name_len == 0 || name_len > p_bta_fs_cfg->max_file_len) return false;
  if ((name_len == 1 && name[0] == '.') || (name_len == 2 && name[0] == '.' && name[1] == '.')) return false;
  for (uint32_t i = 0; i < name_len; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  // folder "/" name
  const size_t folder_len = folder != nullptr ? strlen(folder) : 0;
  const size_t path_len = folder_len + (folder_len > 0 ? 1 : 0) + name_len;
  return path_len <= p_bta_fs_cfg->max_path_len;
}
