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

// Reads one line into `line` (its newline dropped, at most `size` - 1 bytes
// kept, NUL-terminated) and returns the line's full length, every byte
// counted, NUL bytes and those not kept included; -1 at the end of the file.
long vnd_read_line(FILE *file, char *line, size_t size) {
  size_t length = 0;
  int c;
  while ((c = fgetc(file)) != EOF && c != '\n') {
    if (length < size - 1) line[length] = static_cast<char>(c);
    ++length;
  }
  if (c == EOF && length == 0) return -1;
  line[length < size - 1 ? length : size - 1] = '\0';
  return static_cast<long>(length);
}

}  // namespace

extern "C" void vnd_load_conf(const char *path) {
  CONF_LOG(LOG_INFO, "Attempt to load conf from %s\n", path);
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    CONF_LOG(LOG_INFO, "vnd_load_conf file >%s< not found\n", path);
    return;
  }
  char line[CONF_MAX_LINE_LEN + 1];
  long length;
  while ((length = vnd_read_line(file, line, sizeof(line))) >= 0) {
    if (static_cast<size_t>(length) > CONF_MAX_LINE_LEN) {
      // Half a line could pass for a key of its own: the whole line goes.
      CONF_LOG(LOG_WARNING, "vnd_load_conf: line longer than %zu characters ignored\n", CONF_MAX_LINE_LEN);
      continue;
    }
    if (line[0] == CONF_COMMENT) continue;
    vnd_apply_line(line);
  }
  fclose(file);
}
