// The vendor configuration file: one "key value" pair a line (tokens
// separated by blanks, '=', tabs, CR or LF), '#' comment lines, lines of at
// most 255 characters. Keys are matched case-sensitively; unknown keys are
// ignored.
#include <array>
#include <cstdio>
#include <cstring>

#include "bt_vendor_qx.h"
#include "userial_vendor.h"

#define CONF_LOG(priority, format, ...) QX_LOGF(priority, "bt_vnd_conf", format, ##__VA_ARGS__)

namespace {

constexpr size_t CONF_MAX_LINE_LEN = 255;
constexpr const char CONF_DELIMITERS[] = " =\t\r\n";
constexpr char CONF_COMMENT = '#';

typedef int(conf_action_t)(const char *name, const char *value);

struct conf_entry_t {
  const char *conf_entry;
  conf_action_t *p_action;
};

constexpr std::array<conf_entry_t, 3> conf_table = {{
    {"UartPort", userial_set_port},
    {"FwPatchFilePath", hw_set_patch_file_path},
    {"FwPatchFileName", hw_set_patch_file_name},
}};

void vnd_apply_line(char *line) {
  char *save = nullptr;
  char *name = strtok_r(line, CONF_DELIMITERS, &save);
  if (name == nullptr) return;
  char *value = strtok_r(nullptr, CONF_DELIMITERS, &save);
  if (value == nullptr) {
    CONF_LOG(LOG_WARNING, "vnd_load_conf: missing value for name: %s\n", name);
    return;
  }
  for (const conf_entry_t &entry : conf_table) {
    if (strcmp(entry.conf_entry, name) == 0) {
      entry.p_action(name, value);
      return;
    }
  }
}

// Skips what is left of an overlong line.
void vnd_skip_line(FILE *file) {
  int c;
  do {
    c = fgetc(file);
  } while (c != '\n' && c != EOF);
}

}  // namespace

extern "C" void vnd_load_conf(const char *path) {
  CONF_LOG(LOG_INFO, "Attempt to load conf from %s\n", path);
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    CONF_LOG(LOG_INFO, "vnd_load_conf file >%s< not found\n", path);
    return;
  }
  // A line, its newline and the terminator; one character more shows a line
  // that is too long.
  char line[CONF_MAX_LINE_LEN + 3];
  while (fgets(line, sizeof(line), file) != nullptr) {
    char *newline = strchr(line, '\n');
    size_t length = newline != nullptr ? static_cast<size_t>(newline - line) : strlen(line);
    if (length > CONF_MAX_LINE_LEN) {
      // Half a line could pass for a key of its own: the whole line goes.
      CONF_LOG(LOG_WARNING, "vnd_load_conf: line longer than %zu characters ignored\n", CONF_MAX_LINE_LEN);
      if (newline == nullptr) vnd_skip_line(file);
      continue;
    }
    if (line[0] == CONF_COMMENT) continue;
    vnd_apply_line(line);
  }
  fclose(file);
}
