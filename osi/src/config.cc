#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "byte_cursor.h"
#include "qx_assert.h"
#include "qx_log.h"

struct config_entry {
  std::string key;
  std::string value;
};

struct config_section {
  std::string name;
  std::list<config_entry> entries;  // in the order first set
};

// Lists keep every node in place, so a value handed out by config_get_string
// stays valid while other keys and sections are added.
struct config_t {
  std::list<config_section> sections;  // in the order first met
};

namespace {

// Longest line handled as one; a longer line is read in pieces of this many
// characters, and each piece counts as a line of its own.
constexpr size_t kConfigMaxLine = 1023;

constexpr std::string_view kConfigSpace = " \t\n\v\f\r";

std::string_view config_trim(std::string_view text) {
  size_t first = text.find_first_not_of(kConfigSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kConfigSpace);
  return text.substr(first, last - first + 1);
}

// Hands out the lines of a file, reading it in blocks through a bounded cursor.
class ConfigLineReader {
 public:
  explicit ConfigLineReader(FILE *file) : file_(file) {}

  // The next line without its newline; false at the end of the file.
  bool next(std::string *line) {
    line->clear();
    uint8_t byte;
    bool any = false;
    while (pull(&byte)) {
      any = true;
      if (byte == '\n') return true;
      line->push_back(static_cast<char>(byte));
      if (line->size() == kConfigMaxLine) {
        // A newline right at the limit ends this line; it does not start an
        // empty piece.
        if (peek(&byte) && byte == '\n') pull(&byte);
        return true;
      }
    }
    return any;
  }

 private:
  bool refill() {
    if (reader_.remaining() > 0) return true;
    size_t n = fread(block_, 1, sizeof(block_), file_);
    reader_ = qx::ByteReader(block_, n);
    return n > 0;
  }
  bool pull(uint8_t *byte) { return refill() && reader_.read_u8(byte); }
  bool peek(uint8_t *byte) {
    if (!refill()) return false;
    *byte = reader_.ptr()[0];
    return true;
  }

  FILE *file_;
  uint8_t block_[4096];
  qx::ByteReader reader_{nullptr, 0};
};

template <typename Config>
auto config_section_find(Config *config, std::string_view name) -> decltype(&config->sections.front()) {
  for (auto &section : config->sections)
    if (section.name == name) return &section;
  return nullptr;
}

template <typename Section>
auto config_entry_find(Section *section, std::string_view key) -> decltype(&section->entries.front()) {
  for (auto &entry : section->entries)
    if (entry.key == key) return &entry;
  return nullptr;
}

const config_entry *config_lookup(const config_t *config, const char *section, const char *key) {
  const config_section *sec = config_section_find(config, section);
  return sec != nullptr ? config_entry_find(sec, key) : nullptr;
}

// The named section, created at the end when missing; nullptr when memory fails.
config_section *config_section_get(config_t *config, std::string_view name) {
  config_section *section = config_section_find(config, name);
  if (section != nullptr) return section;
  try {
    config->sections.push_back(config_section{std::string(name), {}});
  } catch (const std::bad_alloc &) {
    QX_LOGF(LOG_ERR, "bt_osi_config", "%s: Unable to allocate memory for section\n", "config_set_string");
    return nullptr;
  }
  return &config->sections.back();
}

void config_store(config_t *config, std::string_view section_name, std::string_view key, std::string_view value) {
  config_section *section = config_section_get(config, section_name);
  if (section == nullptr) return;
  config_entry *entry = config_entry_find(section, key);
  // An entry that cannot be allocated is not added; a value that cannot be
  // copied leaves the old one.
  try {
    if (entry != nullptr)
      entry->value.assign(value);
    else
      section->entries.push_back(config_entry{std::string(key), std::string(value)});
  } catch (const std::bad_alloc &) {
  }
}

// Reads `file` line by line into `config` (see config.h for the syntax).
void config_parse(FILE *file, config_t *config) {
  ConfigLineReader reader(file);
  std::string section = CONFIG_DEFAULT_SECTION;
  std::string buffer;
  int line_num = 0;
  while (reader.next(&buffer)) {
    ++line_num;
    std::string_view line = config_trim(buffer);
    if (line.empty() || line.front() == '#') continue;

    if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']') {
        QX_LOGF(LOG_INFO, "bt_osi_config", "%s unterminated section name on line %d.\n", __func__, line_num);
        continue;
      }
      section.assign(line.substr(1, line.size() - 2));
      config_section_get(config, section);
      continue;
    }

    size_t split = line.find('=');
    if (split == std::string_view::npos) {
      QX_LOGF(LOG_INFO, "bt_osi_config", "%s no key/value separator found on line %d.\n", __func__, line_num);
      continue;
    }
    config_store(config, section, config_trim(line.substr(0, split)), config_trim(line.substr(split + 1)));
  }
}

}  // namespace

extern "C" config_t *config_new(const char *filename) {
  QX_ASSERT(filename != NULL);
  std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(filename, "r"), fclose);
  if (!file) {
    QX_LOGF(LOG_ERR, "bt_osi_config", "%s unable to open file '%s': %s\n", __func__, filename, strerror(errno));
    return nullptr;
  }
  try {
    auto config = std::make_unique<config_t>();
    config_parse(file.get(), config.get());
    return config.release();
  } catch (const std::bad_alloc &) {
    QX_LOGF(LOG_ERR, "bt_osi_config", "%s unable to allocate memory for config_t.\n", __func__);
    return nullptr;
  }
}

extern "C" void config_free(config_t *config) { std::unique_ptr<config_t> owned(config); }

extern "C" bool config_has_section(const config_t *config, const char *section) {
  QX_ASSERT(config != NULL);
  QX_ASSERT(section != NULL);
  return config_section_find(config, section) != nullptr;
}

extern "C" bool config_has_key(const config_t *config, const char *section, const char *key) {
  QX_ASSERT(config != NULL);
  QX_ASSERT(section != NULL);
  QX_ASSERT(key != NULL);
  return config_lookup(config, section, key) != nullptr;
}

extern "C" int config_get_int(const config_t *config, const char *section, const char *key, int def_value) {
  QX_ASSERT(config != NULL);
  QX_ASSERT(section != NULL);
  QX_ASSERT(key != NULL);
  const config_entry *entry = config_lookup(config, section, key);
  if (entry == nullptr || entry->value.empty()) return def_value;
  const char *text = entry->value.c_str();
  char *end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 0);
  // Nothing parsed, something after the number, or a number an int cannot hold.
  if (end == text || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return def_value;
  return static_cast<int>(value);
}

extern "C" bool config_get_bool(const config_t *config, const char *section, const char *key, bool def_value) {
  QX_ASSERT(config != NULL);
  QX_ASSERT(section != NULL);
  QX_ASSERT(key != NULL);
  const config_entry *entry = config_lookup(config, section, key);
  if (entry == nullptr) return def_value;
  if (entry->value == "true") return true;
  if (entry->value == "false") return false;
  return def_value;
}

extern "C" const char *config_get_string(const config_t *config, const char *section, const char *key,
                                         const char *def_value) {
  QX_ASSERT(config != NULL);
  QX_ASSERT(section != NULL);
  QX_ASSERT(key != NULL);
  const config_entry *entry = config_lookup(config, section, key);
  return entry != nullptr ? entry->value.c_str() : def_value;
}

extern "C" void config_set_string(config_t *config, const char *section, const char *key, const char *value) {
  QX_ASSERT(config != NULL);
  QX_ASSERT(section != NULL);
  QX_ASSERT(key != NULL);
  QX_ASSERT(value != NULL);
  config_store(config, section, key, value);
}

extern "C" void config_set_int(config_t *config, const char *section, const char *key, int value) {
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  config_set_string(config, section, key, text);
}

extern "C" void config_set_bool(config_t *config, const char *section, const char *key, bool value) {
  config_set_string(config, section, key, value ? "true" : "false");
}
