// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The default demo's phonebook download: the phone instance serves the
// generated phonebook of phone 1 (phonebook_gen.h), and the demo prints one
// line per contact the head unit's phonebook HAL delivered, in the phone's
// order: its index, its names (UTF-8 as the bytes themselves, another
// character set's bytes as \xNN and that set named) and its first number;
// then how many there were.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "demo_process.h"
#include "pbc_contact_text.h"
#include "phonebook_gen.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

TEST(DemoPhonebook, EveryContactOfThePhoneInItsOrderWithItsNamesAndFirstNumber) {
  Demo demo;
  ASSERT_TRUE(demo.start({}));
  ASSERT_EQ(demo.finish(240s), 0) << demo.out() << demo.err();
  const std::string out = demo.out();
  const size_t from = out.find("(index, names, first number):\n");
  ASSERT_NE(from, std::string::npos) << out;
  std::vector<std::string> lines;
  std::istringstream in(out.substr(out.find('\n', from) + 1));
  for (std::string l; std::getline(in, l) && l.compare(0, 23, "  contacts downloaded f") != 0;) lines.push_back(l);

  const std::vector<pbgen::Card> cards = pbgen::object_cards(1, "telecom/pb.vcf");
  ASSERT_EQ(lines.size(), cards.size()) << out.substr(from, 2000);
  for (size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const pbgen::Contact &k = cards[i].contact;
    const std::string index = std::to_string(i + 1);
    // The index right-aligned in four columns after two.
    EXPECT_EQ(lines[i].substr(0, 8), "  " + std::string(4 - index.size(), ' ') + index + "  ");
    const auto shown = [&](const std::string &t) { return k.charset == 16 ? t : pbc_escaped(t.data(), t.size()); };
    const std::string names = k.fn.empty() ? k.family : k.fn;
    EXPECT_NE(lines[i].find(shown(names)), std::string::npos) << "its name";
    if (k.charset != 16) {
      EXPECT_NE(lines[i].find("(character set " + std::to_string(k.charset) + ")"), std::string::npos);
    }
    ASSERT_FALSE(k.tels.empty());
    const std::string tail = "  " + k.tels[0].number;
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << "its first number last";
  }
  EXPECT_NE(out.find(": " + std::to_string(cards.size()) + "\n", from), std::string::npos) << "the count";
}

}  // namespace
}  // namespace qxtest
