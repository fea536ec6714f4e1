/*
 * Checks a reader of sectioned key=value files from end to end: text is written to a real file,
 * parsed by config_new, then read back through the string, integer and boolean lookups. Parsing is
 * driven by a table whose rows also state which log lines must appear, so a LogCapture has to
 * exist before the file is parsed. Later tests change a parsed configuration in memory and read it
 * back through the same lookups. The last ones pass null arguments, which are fatal everywhere but
 * in config_free.
 */
#include <gtest/gtest.h>

#include <syslog.h>

#include <climits>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "emulation.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

// Parses `text` from a real file; the test owns the result.
struct ParsedFile {
  // `config` stays null when config_new fails, so tests that go on to use it assert it first.
  explicit ParsedFile(const std::string &text) {
    path = dir.write("test.conf", text);
    config = config_new(path.c_str());
  }
  // Needs no null check, as config_free ignores null. It runs before the members are destroyed, so
  // the directory and path outlive the configuration.
  ~ParsedFile() { config_free(config); }
  qxtest::TempDir dir;
  std::string path;
  config_t *config = nullptr;
};

// The optional keeps an absent key apart from an empty value: "k=" must be found and give "",
// while a key never written must not be found at all.
struct Lookup {
  const char *section;
  const char *key;
  std::optional<std::string> value;  // none: the key must be absent
};

// One input file and what must hold after parsing it. An empty `log_lines` is a check too: the
// parse must then log nothing whatever. The other empty lists check nothing.
struct ParseCase {
  const char *name;
  std::string text;
  std::vector<Lookup> lookups;
  std::vector<std::string> sections;        // must exist
  std::vector<std::string> absent_sections;
  std::vector<std::string> log_lines;       // each must appear (a line's tail)
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// "key=vvv...\n" of exactly `bytes` bytes.
std::string sized_line(const std::string &key, size_t bytes) {
  // The 2 stands for the equals sign and the newline, both part of `bytes`: key "a" with 1023
  // gives 1 + 1 + 1020 + 1. `bytes` must be at least the key's length plus 2, or the unsigned
  // subtraction wraps.
  return key + "=" + repeat('v', bytes - key.size() - 2) + "\n";
}

// The file is read in blocks of 4096 bytes: "across" spans the first end of
// a block, and the 1023-character line "k" ends at the second, its newline
// the first byte of the third block.
std::string block_edges_text() {
  // The first four lines take 3 * 1023 + 1021 = 4090 bytes, so "across" fills offsets 4090 to 4095
  // and its equals sign opens the second block. That line ends at 4101; e, f and g add 3068 to
  // reach 7169, and the 1023 characters of "k" run up to 8192, where the newline falls. "bad" is
  // the 11th line, which its log message must confirm. Changing any length moves these edges off
  // the block ends.
  return sized_line("a", 1023) + sized_line("b", 1023) + sized_line("c", 1023) + sized_line("d", 1021) +
         "across=yes\n" + sized_line("e", 1023) + sized_line("f", 1023) + sized_line("g", 1022) + "k=" +
         repeat('w', 1021) + "\nlast=1\nbad\n";
}

// Rows list name, text, lookups, sections that must exist, sections that must not, and log lines.
// The "bad" line closing the long-line cases has no separator on purpose: the line number in its
// message shows how many lines the parser counted before it.
std::vector<ParseCase> parse_cases() {
  return {
      {"pairs without a header go to Global, trimmed, inner blank kept",
       "  key  =  some value  \n",
       {{"Global", "key", "some value"}},
       {"Global"},
       {},
       {}},
      {"split at the first equals sign", "a=b=c\n", {{"Global", "a", "b=c"}}, {}, {}, {}},
      {"sections collect their own pairs and a repeated header reopens one",
       "top=1\n[first]\nx=1\n[second]\ny=2\n[first]\nz=3\n",
       {{"Global", "top", "1"},
        {"first", "x", "1"},
        {"first", "z", "3"},
        {"second", "y", "2"},
        {"second", "z", std::nullopt},
        {"Global", "x", std::nullopt}},
       {"first", "second"},
       {},
       {}},
      {"an unterminated header is reported and the previous section goes on",
       "[first]\nx=1\n[open\ny=2\n",
       {{"first", "y", "2"}, {"Global", "y", std::nullopt}},
       {"first"},
       {"open", "[open"},
       {"): config_parse unterminated section name on line 3.\n"}},
      {"a lone bracket is an unterminated header", "[\nk=v\n", {{"Global", "k", "v"}}, {}, {"["},
       {"unterminated section name on line 1.\n"}},
      {"comments and blank lines are skipped",
       "# note = 1\n\n   \n\t# indented = 2\nk=v\n",
       {{"Global", "# note", std::nullopt}, {"Global", "# indented", std::nullopt}, {"Global", "k", "v"}},
       {},
       {},
       {}},
      {"a line without a separator is reported and skipped",
       "[s]\nnovalue\nk=v\n",
       {{"s", "novalue", std::nullopt}, {"s", "k", "v"}},
       {"s"},
       {},
       {"): config_parse no key/value separator found on line 2.\n"}},
      {"a key set twice keeps the second value", "k=1\nother=x\nk=2\n", {{"Global", "k", "2"}, {"Global", "other", "x"}},
       {}, {}, {}},
      {"names are case-sensitive",
       "[Sec]\nKey=v\n",
       {{"Sec", "Key", "v"}, {"Sec", "key", std::nullopt}, {"sec", "Key", std::nullopt}},
       {"Sec"},
       {"sec"},
       {}},
      {"a header without keys still makes its section, trimmed around the brackets",
       "  [empty]  \n",
       {},
       {"empty"},
       {"Global"},
       {}},
      {"carriage returns and tabs are white space", "k\t=\tv\r\n[s]\r\nx = 1 \r\n",
       {{"Global", "k", "v"}, {"s", "x", "1"}}, {"s"}, {}, {}},
      {"an empty value and an empty key are pairs", "k=\n=v\n", {{"Global", "k", ""}, {"Global", "", "v"}}, {}, {},
       {}},
      {"the last line needs no newline", "a=1\nb=2", {{"Global", "b", "2"}}, {}, {}, {}},
      {"a line of exactly 1023 characters is one line",
       "k=" + repeat('b', 1021) + "\nbad\n",
       {{"Global", "k", repeat('b', 1021)}},
       {},
       {},
       {"no key/value separator found on line 2.\n"}},
      {"a longer line is read in pieces that count as lines",
       "long=" + repeat('a', 1018) + "tail=yes\nbad\n",
       {{"Global", "long", repeat('a', 1018)}, {"Global", "tail", "yes"}},
       {},
       {},
       {"no key/value separator found on line 3.\n"}},
      {"a very long line makes three pieces",
       "k=" + repeat('c', 1021) + repeat('d', 1023) + "x=1\nbad\n",
       {{"Global", "k", repeat('c', 1021)}, {"Global", "x", "1"}},
       {},
       {},
       {"no key/value separator found on line 2.\n", "no key/value separator found on line 4.\n"}},
      {"lines across the ends of the read blocks lose no byte; a newline starting a block ends the line before",
       block_edges_text(),
       {{"Global", "d", repeat('v', 1018)}, {"Global", "across", "yes"}, {"Global", "k", repeat('w', 1021)},
        {"Global", "last", "1"}},
       {},
       {},
       {"no key/value separator found on line 11.\n"}},
  };
}

TEST(ConfigParse, Table) {
  for (const ParseCase &c : parse_cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the file so that it is already capturing when the constructor parses.
    qxtest::LogCapture log;
    ParsedFile file(c.text);
    ASSERT_NE(file.config, nullptr);
    for (const Lookup &l : c.lookups) {
      SCOPED_TRACE(std::string(l.section) + "/" + l.key);
      if (!l.value) {
        EXPECT_FALSE(config_has_key(file.config, l.section, l.key));
        // A null default makes absence visible here as well; with any other default, a stored
        // value equal to it would look the same.
        EXPECT_EQ(config_get_string(file.config, l.section, l.key, nullptr), nullptr);
      } else {
        EXPECT_TRUE(config_has_key(file.config, l.section, l.key));
        const char *got = config_get_string(file.config, l.section, l.key, nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), *l.value);
      }
    }
    for (const std::string &s : c.sections) EXPECT_TRUE(config_has_section(file.config, s.c_str())) << s;
    for (const std::string &s : c.absent_sections) EXPECT_FALSE(config_has_section(file.config, s.c_str())) << s;
    for (const std::string &line : c.log_lines) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
    // Catches complaints about input that should parse quietly, which the loop above cannot see.
    if (c.log_lines.empty()) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
  }
}

// One unterminated header and one line without a separator: each gives a single line, and neither
// stops the parse.
TEST(ConfigParse, ProblemLinesAreInfoLinesUnderTheModuleTag) {
  qxtest::LogCapture log;
  ParsedFile file("[open\nnovalue\n");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  for (const auto &l : lines) {
    EXPECT_EQ(l.priority, LOG_INFO);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The text
    // after the opening parenthesis is left open.
    EXPECT_EQ(l.text.rfind("bt_osi_config config_parse(", 0), 0u) << l.text;
  }
}

// A file that cannot be opened gives null and a single LOG_ERR line, unlike bad lines inside a
// file, which are LOG_INFO and still give a configuration.
TEST(ConfigNew, MissingFileGivesNoneAndTheErrorLine) {
  qxtest::LogCapture log;
  qxtest::TempDir dir;
  std::string path = dir.file("absent.conf");
  EXPECT_EQ(config_new(path.c_str()), nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.dump();
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_NE(lines[0].text.find("bt_osi_config config_new("), std::string::npos);
  // The expected text starts at the closing parenthesis, so what stands inside the parentheses is
  // not fixed, while the path, the system's error text and the newline are.
  EXPECT_NE(lines[0].text.find("): config_new unable to open file '" + path + "': No such file or directory\n"),
            std::string::npos)
      << lines[0].text;
}

// Goes through both sources of messages, the failed open and the two parse problems, with logging
// switched off.
TEST(ConfigNew, LogSwitchOffWritesNothing) {
  qxtest::LogCapture log(false);
  qxtest::TempDir dir;
  EXPECT_EQ(config_new(dir.file("absent.conf").c_str()), nullptr);
  ParsedFile file("[open\nnovalue\n");
  EXPECT_TRUE(log.lines().empty());
}

// Empty is not an error: the result is a configuration without sections. Global is absent too,
// since it comes into being only with a pair that stands before any header.
TEST(ConfigNew, EmptyFileGivesAnEmptyConfig) {
  ParsedFile file("");
  ASSERT_NE(file.config, nullptr);
  EXPECT_FALSE(config_has_section(file.config, "Global"));
}

struct IntCase {
  const char *value;
  int expected;
};

// The prefix picks the base, so "010" is 8 and "-0x10" is -16. The whole value has to be a number
// that fits an int: "12ab" gives the default, not 12, and 2147483648, one past INT_MAX, gives the
// default instead of wrapping or being clamped.
TEST(ConfigGetInt, Table) {
  // Must differ from every number the valid rows expect, or a rejected value would pass for a
  // parsed one.
  constexpr int kDefault = 77;
  const IntCase cases[] = {
      {"42", 42},
      {"0x1F", 31},
      {"0X1f", 31},
      {"010", 8},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"-0x10", -16},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"12ab", kDefault},     // characters after the number
      {"1 2", kDefault},
      {"08", kDefault},       // not an octal digit
      {"0x", kDefault},
      {"abc", kDefault},
      {"-", kDefault},
      {"", kDefault},         // empty: no number at all
      {"2147483648", kDefault},   // beyond an int
      {"-2147483649", kDefault},
      {"99999999999", kDefault},
      {"99999999999999999999999", kDefault},  // beyond any integer type
  };
  std::string text;
  // Keys are numbered by row, k0, k1 and so on, so the second loop can find each value again. The
  // row with the empty string becomes "k16 = ", which is a key with an empty value, not a missing
  // one.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    text += "k" + std::to_string(i) + " = " + cases[i].value + "\n";
  ParsedFile file(text);
  ASSERT_NE(file.config, nullptr);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(config_get_int(file.config, "Global", key.c_str(), kDefault), cases[i].expected)
        << "value \"" << cases[i].value << "\"";
  }
  EXPECT_EQ(config_get_int(file.config, "Global", "missing", kDefault), kDefault);
  // "k0" does exist in Global, so this shows that a lookup in an unknown section does not fall
  // back to it.
  EXPECT_EQ(config_get_int(file.config, "Nowhere", "k0", kDefault), kDefault);
}

// Every key is asked for with both defaults. A recognised word gives the same answer twice, while
// anything else hands back the default: "TRUE" reads as false, then as true.
TEST(ConfigGetBool, ExactWordsOnly) {
  ParsedFile file("t=true\nf=false\nupper=TRUE\nmixed=False\none=1\nempty=\nword=yes\n");
  ASSERT_NE(file.config, nullptr);
  struct {
    const char *key;
    bool if_default_false;
    bool if_default_true;
  } cases[] = {
      {"t", true, true},          {"f", false, false},     {"upper", false, true}, {"mixed", false, true},
      {"one", false, true},       {"empty", false, true},  {"word", false, true},  {"missing", false, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(config_get_bool(file.config, "Global", c.key, false), c.if_default_false) << c.key;
    EXPECT_EQ(config_get_bool(file.config, "Global", c.key, true), c.if_default_true) << c.key;
  }
}

TEST(ConfigSet, BuildsAndReplacesInMemory) {
  ParsedFile file("[s]\nk=old\n");
  ASSERT_NE(file.config, nullptr);
  config_t *config = file.config;

  // Points at the value held by the configuration, taken before the addition so that the
  // comparison afterwards tests the old pointer.
  const char *kept = config_get_string(config, "s", "k", nullptr);
  config_set_string(config, "new", "a", "1");  // adding elsewhere leaves handed-out values in place
  EXPECT_STREQ(kept, "old");

  // `kept` is not read past this call: the test relies on old pointers only across additions
  // elsewhere, not across a replacement of their own value.
  config_set_string(config, "s", "k", "new");
  EXPECT_STREQ(config_get_string(config, "s", "k", nullptr), "new");
  EXPECT_TRUE(config_has_section(config, "new"));
  EXPECT_STREQ(config_get_string(config, "new", "a", nullptr), "1");

  config_set_int(config, "n", "neg", -12);
  // The smallest int has no positive counterpart, so code that wrote the sign and then the negated
  // number would overflow here.
  config_set_int(config, "n", "min", INT_MIN);
  EXPECT_STREQ(config_get_string(config, "n", "neg", nullptr), "-12");
  EXPECT_EQ(config_get_int(config, "n", "min", 0), INT_MIN);
  // Booleans are stored as exactly the lower-case words that config_get_bool accepts.
  config_set_bool(config, "n", "on", true);
  config_set_bool(config, "n", "off", false);
  EXPECT_STREQ(config_get_string(config, "n", "on", nullptr), "true");
  EXPECT_STREQ(config_get_string(config, "n", "off", nullptr), "false");

  // A writable array, changed after the call, shows that the configuration keeps its own copy and
  // that the caller may reuse the buffer.
  char value[] = "copied";
  config_set_string(config, "n", "c", value);
  value[0] = 'X';
  EXPECT_STREQ(config_get_string(config, "n", "c", nullptr), "copied");
}

// Passes if the call simply returns. ParsedFile's destructor depends on this when no configuration
// was made.
TEST(ConfigFree, NoneIsIgnored) { config_free(nullptr); }

TEST(ConfigDeathTest, MissingArgumentsAreFatalAndNamed) {
  qxtest::threadsafe_death_tests();
  ParsedFile file("k=v\n");
  config_t *c = file.config;
  // Every row breaks one argument and leaves the others valid, so the message can come only from
  // the check it names. std::function is needed because some lambdas capture the configuration,
  // which a plain function pointer cannot hold.
  const struct {
    const char *message;
    std::function<void()> call;
  } cases[] = {
      {"filename != NULL", [] { config_new(nullptr); }},
      {"config != NULL", [] { config_has_section(nullptr, "s"); }},
      {"config != NULL", [] { config_get_int(nullptr, "s", "k", 0); }},
      {"config != NULL", [] { config_set_string(nullptr, "s", "k", "v"); }},
      {"section != NULL", [c] { config_get_string(c, nullptr, "k", nullptr); }},
      {"section != NULL", [c] { config_has_key(c, nullptr, "k"); }},
      {"section != NULL", [c] { config_set_int(c, nullptr, "k", 1); }},
      {"key != NULL", [c] { config_get_bool(c, "s", nullptr, false); }},
      {"key != NULL", [c] { config_has_key(c, "s", nullptr); }},
      {"key != NULL", [c] { config_set_bool(c, "s", nullptr, true); }},
  };
  // EXPECT_DEATH runs the call in a child process and matches the message against its error
  // output, so the test itself survives each row and goes on to the next.
  for (const auto &t : cases) EXPECT_DEATH(t.call(), t.message);
}

}  // namespace
