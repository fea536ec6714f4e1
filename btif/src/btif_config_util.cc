// The store's file forms: the XML document of the configuration tree
// (tinyxml2), and the one-time import of a BlueZ installation's devices.
#include "btif_config_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "btif_config.h"
#include "btif_config_int.h"
#include "qx_log.h"
#include "qx_paths.h"

namespace {

// Converts the configuration tree to and from an XML document, and fills the tree from a BlueZ
// directory. Saving enumerates the tree into an XmlWriter, prints the document through
// StorePrinter and writes the text to a new file. Loading walks three levels of elements (section,
// key, value) and hands each value to read_value, which stores it by type. The BlueZ import finds
// an adapter directory, then takes its link key file line by line and gathers the other details of
// each device from sibling files. Both readers add to the tree through the btif_config_set calls
// and clear nothing first.
constexpr const char *kRootName = "Tessomar";
// Two digits per byte, so 64000. The reader refuses this count itself, which makes 63998 digits,
// or 31999 bytes, the longest binary value it accepts.
constexpr size_t kMaxBinaryDigits = 2 * 32000;

// ---- Writing ----

struct XmlWriter {
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement *root = nullptr;
  tinyxml2::XMLElement *section = nullptr;
  tinyxml2::XMLElement *key = nullptr;
  std::string section_name, key_name;
  // Numbers of the last elements written: keys restarts in each new section and values in each new
  // key, while sections runs through the whole document.
  int sections = 0, keys = 0, values = 0;
};

// The real name goes into the Tag attribute because it need not be a legal XML element name: an
// address text may start with a digit, for instance. The element itself is called N1, N2 and so
// on. The document owns the returned element.
tinyxml2::XMLElement *append_numbered(XmlWriter &w, tinyxml2::XMLElement *parent, int number, const char *tag) {
  char name[16];
  snprintf(name, sizeof(name), "N%d", number);
  tinyxml2::XMLElement *e = w.doc.NewElement(name);
  e->SetAttribute("Tag", tag);
  parent->InsertEndChild(e);
  return e;
}

// Callback for btif_config_enum; user_data is the XmlWriter. It opens a section or key element
// when the name differs from that of the previous call, so a name that comes back after another
// one gets a second element with the same Tag.
void write_value(void *user_data, const char *section, const char *key, const char *name, const char *value,
                 int bytes, int type) {
  auto &w = *static_cast<XmlWriter *>(user_data);
  // Tested before any element is opened, so a section or key with nothing but volatile values
  // leaves no trace in the document.
  if (type & BTIF_CFG_TYPE_VOLATILE) return;
  // The whole type is compared, not single bits: a known type combined with another flag counts as
  // unsupported and is logged instead of saved.
  const char *type_text = type == BTIF_CFG_TYPE_STR ? "string"
                          : type == BTIF_CFG_TYPE_INT ? "int"
                          : type == BTIF_CFG_TYPE_BIN ? "binary"
                                                      : nullptr;
  if (type_text == nullptr) {
    char type_num[12];
    snprintf(type_num, sizeof(type_num), "%d", type);
    BTIF_CFG_UTIL_LOGF(LOG_ERR, "## ERROR : unsupported config value name:%s, type:%s not saved##\n", name, type_num);
    return;
  }
  if (w.section == nullptr || w.section_name != section) {
    w.section = append_numbered(w, w.root, ++w.sections, section);
    w.section_name = section;
    // Forces a new key element even if the first key of this section has the same name as the last
    // key of the previous one.
    w.key = nullptr;
    w.keys = 0;
  }
  if (w.key == nullptr || w.key_name != key) {
    w.key = append_numbered(w, w.section, ++w.keys, key);
    w.key_name = key;
    w.values = 0;
  }
  tinyxml2::XMLElement *e = append_numbered(w, w.key, ++w.values, name);
  e->SetAttribute("Type", type_text);
  std::string text;
  if (type == BTIF_CFG_TYPE_STR) {
    // Up to the first NUL: the terminator, or one inside the value.
    if (bytes > 0) text.assign(value, strnlen(value, bytes));
  } else if (type == BTIF_CFG_TYPE_INT) {
    int n = 0;
    // Copied because value is a plain character pointer with no promise of int alignment. A value
    // shorter than an int is written as 0.
    if (bytes >= static_cast<int>(sizeof(n))) memcpy(&n, value, sizeof(n));
    text = std::to_string(n);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < bytes; ++i) {
      // High half first, in lower case: byte 0x3A becomes "3a". The unsigned cast keeps bytes from
      // 0x80 up from giving a negative table index.
      uint8_t b = static_cast<uint8_t>(value[i]);
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 0x0F]);
    }
  }
  e->SetText(text.c_str());
}

// Prints the document so that every name and string reads back as written.
// A reader takes a raw carriage return for a line feed (tinyxml2 even takes
// LF CR as a single one), and drops a text of white space only: such a CR,
// and the first character of such a text, are written as character references.
class StorePrinter : public tinyxml2::XMLPrinter {
 public:
  bool Visit(const tinyxml2::XMLText &text) override {
    const char *t = text.Value();
    // Remembers the text by its address, so that Write can recognise the chunk that begins it.
    // Such a text holds nothing the printer escapes, so its first chunk starts at the text's own
    // first character.
    blank_text_ = t[0] != '\0' && t[strspn(t, " \t\n\v\f\r")] == '\0' ? t : nullptr;
    bool more = XMLPrinter::Visit(text);
    blank_text_ = nullptr;
    return more;
  }

 protected:
  void Write(const char *data, size_t size) override {
    size_t from = 0;
    // One reference is enough to keep the text from being white space only: a blank followed by a
    // line feed is written as "&#32;" and then the raw line feed.
    if (data == blank_text_ && size > 0) {
      reference(data[0]);
      from = 1;
    }
    // Passes on the stretch before each carriage return, then the reference: "a", CR, "b" goes out
    // as "a", "&#13;", "b".
    for (size_t i = from; i < size; ++i) {
      if (data[i] != '\r') continue;
      XMLPrinter::Write(data + from, i - from);
      reference('\r');
      from = i + 1;
    }
    XMLPrinter::Write(data + from, size - from);
  }

 private:
  // Calls the base Write directly, below the printer's escaping, so the '&' stays as it is. The
  // longest form, "&#255;", takes seven bytes with its NUL.
  void reference(char c) {
    char ref[8];
    int n = snprintf(ref, sizeof(ref), "&#%d;", static_cast<unsigned char>(c));
    XMLPrinter::Write(ref, static_cast<size_t>(n));
  }
  const char *blank_text_ = nullptr;
};

// ---- Reading ----

bool numbered_name(const char *name) {
  if (name == nullptr || name[0] != 'N' || name[1] == '\0') return false;
  for (const char *p = name + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// A missing Tag and an empty one both give null, and callers skip the element. The returned text
// belongs to the document.
const char *nonempty_tag(const tinyxml2::XMLElement *e) {
  const char *tag = e->Attribute("Tag");
  return tag != nullptr && tag[0] != '\0' ? tag : nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// Hex digits, two per byte, into out; false for an odd count or a non-digit.
bool hex_to_bytes(std::string_view digits, std::vector<char> &out) {
  if (digits.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// Stores one value element under section and key. A missing or empty Type means string; an unknown
// one is logged and skipped. The element's own name is not checked here, only its Tag.
void read_value(const char *section, const char *key, const tinyxml2::XMLElement *e) {
  const char *type = e->Attribute("Type");
  int kind;
  if (type == nullptr || type[0] == '\0' || strcmp(type, "string") == 0) {
    kind = BTIF_CFG_TYPE_STR;
  } else if (strcmp(type, "int") == 0) {
    kind = BTIF_CFG_TYPE_INT;
  } else if (strcmp(type, "binary") == 0) {
    kind = BTIF_CFG_TYPE_BIN;
  } else {
    BTIF_CFG_UTIL_LOGF(LOG_ERR, "## ERROR : unknown value type:%s##\n", type);
    return;
  }
  const char *name = nonempty_tag(e);
  if (name == nullptr) return;
  const char *text = e->GetText();
  // GetText gives null for an element without text, which is how an empty string value reads back.
  // It is stored as an empty string, whereas an empty int or binary is skipped.
  if (text == nullptr) text = "";
  if (kind == BTIF_CFG_TYPE_STR) {
    btif_config_set_str(section, key, name, text);
  } else if (kind == BTIF_CFG_TYPE_INT) {
    if (text[0] != '\0') btif_config_set_int(section, key, name, static_cast<int>(strtol(text, nullptr, 10)));
  } else {
    // Takes the first blank-delimited word, so line breaks or indentation around the digits do not
    // matter. Anything after that word is ignored.
    std::string_view t(text);
    size_t start = 0;
    while (start < t.size() && is_blank(t[start])) ++start;
    size_t end = start;
    while (end < t.size() && !is_blank(t[end])) ++end;
    std::string_view digits = t.substr(start, end - start);
    if (digits.empty() || digits.size() % 2 != 0 || digits.size() >= kMaxBinaryDigits) return;
    std::vector<char> bytes;
    if (!hex_to_bytes(digits, bytes)) {
      // Binary values include link keys: the text itself is never logged.
      BTIF_CFG_ERROR("%s: invalid hex digit in a binary text of length %d", __func__,
                     static_cast<int>(digits.size()));
      return;
    }
    btif_config_set(section, key, name, bytes.data(), static_cast<int>(bytes.size()), BTIF_CFG_TYPE_BIN);
  }
}

// ---- BlueZ files ----

// A file mapped read-only; empty view when it could not be.
class MappedFile {
 public:
  // Accepts a non-empty regular file only: mmap refuses a length of zero, and O_NOFOLLOW refuses a
  // symbolic link as the last path component. An empty file is therefore logged as a failure too.
  MappedFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Zeroed so that the log below prints size 0 when the open failed and fstat never ran.
    struct stat st{};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void *p = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        addr_ = p;
        size_ = st.st_size;
      }
    }
    if (addr_ == nullptr) {
      BTIF_CFG_UTIL_LOGF(LOG_ERR, "## ERROR : open_file_map fail, fd:%d, path:%s, size:%d##\n", fd, path.c_str(),
                         static_cast<int>(st.st_size));
    }
    // The mapping stays valid after its descriptor is closed.
    if (fd >= 0) close(fd);
  }
  ~MappedFile() {
    if (addr_ != nullptr) munmap(addr_, size_);
  }
  // A copy would unmap the same range twice.
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  // Points into the mapping, so this view and those cut from it must not outlive the object.
  std::string_view text() const { return {static_cast<const char *>(addr_), size_}; }

 private:
  void *addr_ = nullptr;
  size_t size_ = 0;
};

bool line_end(char c) { return c == '\r' || c == '\n'; }

// The value of the line that starts with key and the separator; nothing
// when no line does or the value is empty.
bool find_line_value(std::string_view file, std::string_view key, std::string_view &value) {
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = pos;
    while (end < file.size() && !line_end(file[end])) ++end;
    std::string_view line = file.substr(pos, end - pos);
    // The size test comes first so that line[key.size()] exists. Requiring the blank keeps a key
    // from matching a longer one that begins with it: for "name", the line "name My Box" gives "My
    // Box", while "names x" does not match.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
      value = line.substr(key.size() + 1);
      return !value.empty();
    }
    pos = end + 1;
  }
  return false;
}

// Six two-digit hexadecimal fields separated by ':'.
bool is_address(std::string_view w) {
  if (w.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    // Positions 2, 5, 8, 11 and 14 must hold the colons; the other twelve must be hexadecimal
    // digits of either case.
    if (i % 3 == 2 ? w[i] != ':' : hex_digit(w[i]) < 0) return false;
  }
  return true;
}

// The BlueZ files are searched with the upper-case address, while the tree is keyed by the
// lower-case one.
std::string case_of(std::string_view w, bool upper) {
  std::string s(w);
  for (char &c : s) c = static_cast<char>(upper ? toupper(static_cast<unsigned char>(c)) : tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parse_number(std::string_view text, int base, long &out) {
  // strtol needs a terminating NUL, which a view does not have, so at most 32 characters are
  // copied. Text after the number is tolerated, and out is written even when the result is false.
  std::string s(text.substr(0, 32));
  char *end = nullptr;
  errno = 0;
  out = strtol(s.c_str(), &end, base);
  return end != s.c_str() && errno == 0;
}

struct BluezDir {
  std::string path;  // ends in '/'
  std::string file(const char *name) const { return path + name; }
};

// Copies the value out because the mapping ends with this call. On false, out keeps its old
// content.
bool bluez_value(const BluezDir &dir, const char *file, const std::string &key, std::string &out) {
  MappedFile map(dir.file(file));
  std::string_view v;
  if (!find_line_value(map.text(), key, v)) return false;
  out.assign(v);
  return true;
}

// The digits of an attribute: the given count right after the first
// occurrence of pattern, all inside the record's text.
bool hid_attr(std::string_view record, const char *pattern, size_t digits, long &out) {
  size_t at = record.find(pattern);
  if (at == std::string_view::npos) return false;
  size_t start = at + strlen(pattern);
  if (start + digits > record.size()) return false;
  std::vector<char> bytes;
  if (!hex_to_bytes(record.substr(start, digits), bytes)) return false;
  out = 0;
  for (char b : bytes) out = out << 8 | static_cast<uint8_t>(b);
  return true;
}

// The descriptor list: "020636" LLLL 36LLLL 0822 26LLLL <bytes>, or with
// 8-bit lengths "020635" LL 35LL 0822 25LL <bytes>.
bool hid_descriptor(std::string_view record, std::vector<char> &out) {
  struct Form {
    const char *pattern;
    size_t length_digits, skip_digits;
    long header;
  };
  // Skipped digits run from the first length to the descriptor: 4+6+4+6 = 20, or 2+4+4+4 = 14. The
  // header is what the first length counts before the descriptor: 3+2+3 = 8 bytes, or 2+2+2 = 6.
  static constexpr Form kForms[] = {{"020636", 4, 20, 8}, {"020635", 2, 14, 6}};
  for (const Form &f : kForms) {
    long length;
    if (!hid_attr(record, f.pattern, f.length_digits, length)) continue;
    if (length < f.header) return false;
    size_t start = record.find(f.pattern) + strlen(f.pattern) + f.skip_digits;
    // For example, a long form length of 0x0049 is 73 bytes; less the 8 of the header, 65 bytes
    // remain, or 130 digits.
    size_t digits = 2 * static_cast<size_t>(length - f.header);
    // Testing start first keeps the unsigned subtraction from wrapping around.
    if (digits == 0 || start > record.size() || digits > record.size() - start) return false;
    return hex_to_bytes(record.substr(start, digits), out);
  }
  return false;
}

// Reads two records of the "sdp" file and stores the Hid values of one device. A missing record is
// an empty view in which no pattern is found, so its numbers become 0 and are still stored.
void import_hid(const BluezDir &dir, const std::string &remote, const std::string &upper) {
  QX_LOGF(LOG_INFO, "btif_config_util", "parsing sdp for hid device %s\n", remote.c_str());
  MappedFile sdp(dir.file("sdp"));
  std::string_view hid, did;
  find_line_value(sdp.text(), upper + "#00010000", hid);
  find_line_value(sdp.text(), upper + "#00010001", did);
  const char *key = remote.c_str();
  long v = 0;
  int mask = 0;
  struct Bit {
    const char *pattern;
    int bit;
  };
  static constexpr Bit kBits[] = {{"020428", 0x01}, {"020528", 0x04}, {"020828", 0x08},
                                  {"020928", 0x10}, {"020A28", 0x20}, {"020D28", 0x02}};
  for (const Bit &b : kBits) {
    // A bit is set only if its two digits are present and not zero.
    if (hid_attr(hid, b.pattern, 2, v) && v != 0) mask |= b.bit;
  }
  // Unlike the bits above, this one depends on the attribute being present, whatever its value.
  if (hid_attr(hid, "020C09", 4, v)) mask |= 0x40;
  long sub = 0;
  if (!hid_attr(hid, "020208", 2, sub)) sub = 0;
  long country = 0;
  if (!hid_attr(hid, "020308", 2, country)) country = 0;
  long latency = 0, timeout = 0;
  if (!hid_attr(hid, "020F09", 4, latency) || latency == 0) latency = 0xFFFF;
  if (!hid_attr(hid, "021009", 4, timeout) || timeout == 0) timeout = 0xFFFF;
  // Must follow the two defaults: 0xFFFF stands for an absent or zero attribute in an existing
  // record, 0 for having no record at all.
  if (hid.empty()) latency = timeout = 0;
  long vendor = 0, product = 0, version = 0;
  if (!hid_attr(did, "020109", 4, vendor)) vendor = 0;
  if (!hid_attr(did, "020209", 4, product)) product = 0;
  if (!hid_attr(did, "020309", 4, version)) version = 0;
  btif_config_set_int("Remote", key, "HidAttrMask", mask);
  btif_config_set_int("Remote", key, "HidSubClass", static_cast<int>(sub));
  // Bit 0x80 wins over the others: 0xC0 gives 1, 0x40 gives 2 and 0 gives 0.
  btif_config_set_int("Remote", key, "HidAppId", (sub & 0x80) ? 1 : sub != 0 ? 2 : 0);
  btif_config_set_int("Remote", key, "HidCountryCode", static_cast<int>(country));
  btif_config_set_int("Remote", key, "HidVendorId", static_cast<int>(vendor));
  btif_config_set_int("Remote", key, "HidProductId", static_cast<int>(product));
  btif_config_set_int("Remote", key, "HidVersion", static_cast<int>(version));
  btif_config_set_int("Remote", key, "HidSSRMaxLatency", static_cast<int>(latency));
  btif_config_set_int("Remote", key, "HidSSRMinTimeout", static_cast<int>(timeout));
  std::vector<char> descriptor;
  if (hid_descriptor(hid, descriptor) && !descriptor.empty()) {
    btif_config_set("Remote", key, "HidDescriptor", descriptor.data(), static_cast<int>(descriptor.size()),
                    BTIF_CFG_TYPE_BIN);
  }
}

// The blank-separated words of a line, read in place.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// One line of "linkkeys": address, 32-digit key, key type, PIN length.
bool import_link_key(const BluezDir &dir, std::string_view line) {
  std::vector<std::string_view> w = words_of(line);
  if (w.size() < 2 || !is_address(w[0])) return false;
  std::vector<char> key;
  if (w[1].size() != 32 || !hex_to_bytes(w[1], key)) {
    // Logs the length alone, so that key material stays out of the log.
    BTIF_CFG_ERROR("invalid link key, length:%d", static_cast<int>(w[1].size()));
    return false;
  }
  if (w.size() < 3) return false;
  std::string remote = case_of(w[0], false);
  std::string upper = case_of(w[0], true);
  std::string name, service, cls_text, type_text, alias;
  if (!bluez_value(dir, "classes", upper, cls_text) || !bluez_value(dir, "names", upper, name) ||
      !bluez_value(dir, "types", upper, type_text) || !bluez_value(dir, "profiles", upper, service)) {
    return false;
  }
  long cls = 0, dev_type = 0;
  parse_number(cls_text, 16, cls);
  parse_number(type_text, 16, dev_type);
  const char *k = remote.c_str();
  btif_config_set_str("Remote", k, "Name", name.c_str());
  btif_config_set_str("Remote", k, "Service", service.c_str());
  btif_config_set_int("Remote", k, "DevClass", static_cast<int>(cls));
  btif_config_set_int("Remote", k, "DevType", static_cast<int>(dev_type));
  // The alias is optional; its absence does not stop the import.
  if (bluez_value(dir, "aliases", upper, alias)) btif_config_set_str("Remote", k, "Aliase", alias.c_str());
  // Bits 8 to 12 of the class decide: for 0x2540, the shift gives 0x25 and the mask leaves 5, so
  // the HID records are read.
  if (((cls >> 8) & 0x1F) == 5) import_hid(dir, remote, upper);
  long key_type = 0, pin_length = 0;
  if (w.size() < 4 || !parse_number(w[2], 10, key_type) || !parse_number(w[3], 10, pin_length)) return false;
  // The tree holds the key in the opposite byte order to the text: the first two digits of the
  // line become the last byte.
  std::vector<char> reversed(key.rbegin(), key.rend());
  btif_config_set("Remote", k, "LinkKey", reversed.data(), static_cast<int>(reversed.size()), BTIF_CFG_TYPE_BIN);
  btif_config_set_int("Remote", k, "LinkKeyType", static_cast<int>(key_type));
  btif_config_set_int("Remote", k, "PinLength", static_cast<int>(pin_length));
  return true;
}

// The adapter's directory: the first entry named by a device address that
// is a directory itself (no symbolic link).
bool find_adapter(const std::string &root, std::string &address) {
  DIR *d = opendir(root.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    if (!is_address(e->d_name)) continue;
    struct stat st;
    // lstat looks at the entry itself, where stat would follow a link to a directory.
    if (lstat((root + e->d_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    address = e->d_name;
    found = true;
    // Leaves the loop instead of returning, so that closedir runs on this path too.
    break;
  }
  closedir(d);
  return found;
}

}  // namespace

// O_EXCL makes the open fail if path already exists, so a caller replacing a file has to write
// under another name or remove the old one first.
bool btif_config_write_new_file(const char *path, const char *data, size_t length) {
  const btif_config_file_ops_t *ops = btif_config_file_ops();
  int fd = ops->open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Failure to change the owner is logged but does not fail the write.
  if (fchown(fd, 0, 0) != 0) BTIF_CFG_DEBUG("owner of %s kept, errno:%d", path, errno);
  bool ok = true;
  while (ok && length > 0) {
    long n = ops->write(fd, data, length);
    // An interrupted write is repeated with the same data and length. A short write moves both on,
    // and a result of 0 counts as failure, so the loop cannot spin without progress.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      data += n;
      length -= n;
    }
  }
  ok = ok && ops->fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is closed even after a failed write
  // or sync.
  return ops->close(fd) == 0 && ok;
}

// An empty tree still gives a file with a bare root element, which btif_config_load_file answers
// with false.
extern "C" bool btif_config_save_file(const char *path) {
  QX_LOGF(LOG_INFO, "btif_config_util", "in file name:%s\n", path);
  XmlWriter w;
  w.root = w.doc.NewElement(kRootName);
  w.doc.InsertFirstChild(w.root);
  btif_config_enum(write_value, &w);
  StorePrinter printer;
  w.doc.Print(&printer);
  if (w.doc.Error()) return false;
  // The printer's size counts its terminating NUL.
  return btif_config_write_new_file(path, printer.CStr(), printer.CStrSize() - 1);
}

extern "C" bool btif_config_load_file(const char *path) {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(path) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement *root = doc.FirstChildElement();
  if (root == nullptr || strcmp(root->Name(), kRootName) != 0) return false;
  bool loaded = false;
  for (const tinyxml2::XMLElement *s = root->FirstChildElement(); s; s = s->NextSiblingElement()) {
    const char *section = nonempty_tag(s);
    if (!numbered_name(s->Name()) || section == nullptr) continue;
    // One named section is enough for success, even if it has no values or some of them are
    // refused.
    loaded = true;
    for (const tinyxml2::XMLElement *k = s->FirstChildElement(); k; k = k->NextSiblingElement()) {
      const char *tag = nonempty_tag(k);
      if (!numbered_name(k->Name()) || tag == nullptr) continue;
      // Device keys are looked up, listed and removed under the lower-case
      // address text; a file written elsewhere may spell one in upper case.
      // Two spellings of one address become one key, the later one's values
      // replacing the earlier one's of the same name.
      const std::string key = is_address(tag) ? case_of(tag, false) : std::string(tag);
      for (const tinyxml2::XMLElement *v = k->FirstChildElement(); v; v = v->NextSiblingElement()) {
        read_value(section, key.c_str(), v);
      }
    }
  }
  return loaded;
}

// Returns true if at least one link key was imported. The adapter's address and name are stored
// before that is known, so they stay in the tree even when the result is false.
extern "C" bool load_bluez_cfg(void) {
  char root_buf[512];
  if (qx_default_path(root_buf, sizeof(root_buf), "/data/misc/bluetoothd/") != 0) return false;
  std::string root(root_buf);
  std::string address;
  if (!find_adapter(root, address)) return false;
  BluezDir dir{root + address + "/"};
  btif_config_set_str("Local", "Adapter", "Address", address.c_str());
  std::string name;
  if (bluez_value(dir, "config", "name", name)) btif_config_set_str("Local", "Adapter", "Name", name.c_str());
  // Must stay alive through the loop: text and each line passed on are views into this mapping.
  MappedFile keys(dir.file("linkkeys"));
  std::string_view text = keys.text();
  int imported = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && !line_end(text[end])) ++end;
    // Empty lines are skipped, including the one seen between the CR and LF of a two-character
    // line end.
    if (end > pos && import_link_key(dir, text.substr(pos, end - pos))) ++imported;
    pos = end + 1;
  }
  return imported > 0;
}
