// The vCard line parser on its own, with a recording property and data
// handler: any split of a stream gives the same calls, the value decoders,
// folds, parameters and their errors, the cut of ordinary values, and the
// bounds that keep an endless line from holding the stack task or memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_parser.h"
#include "card_recorder.h"
#include "vcard_samples.h"

namespace {

using qxtest::card_calls_whole;
using qxtest::RecordingParser;
using Calls = std::vector<std::string>;

// ---- Any split gives the same calls -----------------------------------------

class CardSplitTest : public ::testing::TestWithParam<size_t> {};

// The calls from the undivided text are the reference. A text of n bytes is then cut in n + 1
// places, the two ends included, so an empty chunk before or after the text must change nothing
// either.
TEST_P(CardSplitTest, EverySplitGivesTheWholeStreamsCalls) {
  const std::string text = qxtest::kVcardSamples[GetParam()];
  const Calls whole = card_calls_whole(text);
  // Guards the comparison itself: a sample that gave hardly any calls would match at any cut and
  // prove little.
  ASSERT_GT(whole.size(), 8u);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    RecordingParser p;
    p.feed(text.substr(0, cut));
    p.feed(text.substr(cut));
    p.finish();
    ASSERT_EQ(p.log.calls, whole) << "split at byte " << cut;
    ASSERT_TRUE(p.ok);
  }
  // Fed one byte at a time, the text has a chunk boundary at every place at once, so the parser
  // has to carry its state across many calls and not just one.
  RecordingParser bytes;
  for (char c : text) bytes.feed(std::string(1, c));
  bytes.finish();
  EXPECT_EQ(bytes.log.calls, whole);
}

// Range() leaves out its end, so the indexes run from 0 to one less than the number of samples,
// and a sample added to the array is tested without a change here.
INSTANTIATE_TEST_SUITE_P(Samples, CardSplitTest,
                         ::testing::Range<size_t>(0, sizeof(qxtest::kVcardSamples) / sizeof(qxtest::kVcardSamples[0])));

TEST(CardParserTest, TheSamplesDecodeAsPhonesMeanThem) {
  // In the log "P" is a property with its parameters in brackets, "D" its value and "END" its end.
  // PHOTO keeps its Base64 as text, while the quoted-printable values come out decoded.
  const Calls first = card_calls_whole(qxtest::kVcardSamples[0]);
  const Calls expected_first = {
      "P BEGIN", "D VCARD", "END", "P VERSION", "D 2.1", "END",
      "P N [CHARSET=UTF-8] [ENCODING=QUOTED-PRINTABLE]", "D M\xc3\xbcller;J\xc3\xb6rg;;;", "END",
      "P FN [CHARSET=UTF-8] [ENCODING=QUOTED-PRINTABLE]", "D J\xc3\xb6rg M\xc3\xbcller", "END",
      "P TEL [CELL]", "D +491701234567", "END",
      "P TEL [PREF] [WORK] [VOICE]", "D +49 30 1234", "END",
      "P TEL [HOME]", "D 030-555", "END",
      "P EMAIL [INTERNET]", "D joerg@example.com", "END",
      "P PHOTO [ENCODING=BASE64] [TYPE=JPEG]",
      "D /9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP////////////////////////////////////// "
      "////////////////////////////////////////////////2wBDAf//////////////",
      "END",
      "P NOTE [ENCODING=QUOTED-PRINTABLE]", "D Line one\r\nLine two\\; semi\\\\ back", "END",
      "P END", "D VCARD", "END",
  };
  EXPECT_EQ(first, expected_first);

  const Calls second = card_calls_whole(qxtest::kVcardSamples[1]);
  // A property with a value makes three calls, so property k, counted from 0, has its name at 3k
  // and its value at 3k + 1: index 7 is the value of property 2, index 22 that of property 7.
  // Eight properties make the 24 calls required before indexing.
  ASSERT_GE(second.size(), 24u);
  EXPECT_EQ(second[6], "P N");
  EXPECT_EQ(second[7], "D Dupont\\;Durand;Ren\xc3\xa9;Marie;Dr.;III");
  EXPECT_EQ(second[10], "D Ren\xc3\xa9 Marie  Dupont") << "a fold joins with one space, the rest is the value";
  EXPECT_EQ(second[12], "P TEL [TYPE=CELL,VOICE]");
  EXPECT_EQ(second[22], "D back\\\\slash and semi\\; colon");

  const Calls fourth = card_calls_whole(qxtest::kVcardSamples[3]);
  EXPECT_EQ(fourth[10], "D Hello, world!") << "Base64 over a fold";
}

// ---- Quoted-printable and Base64 ---------------------------------------------

struct DecodeCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char *name;
  const char *line;
  const char *value;  // the data call; NULL for a parse error
};
// GoogleTest finds this by argument type and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

// Four Base64 characters carry 24 bits, so QUJD gives three bytes, QUI= two and QQ== one. A
// decoded semicolon or backslash gets a backslash in front, which keeps it apart from the
// semicolons that separate fields. The invalid lines have no line break, because the test ends
// them in its next chunk.
const DecodeCase kDecodeCases[] = {
    {"QpPairs", "N;ENCODING=QUOTED-PRINTABLE:=41=42\r\n", "AB"},
    {"QpSemicolonIsEscaped", "N;ENCODING=QUOTED-PRINTABLE:=3B\r\n", "\\;"},
    {"QpBackslashIsEscaped", "N;ENCODING=QUOTED-PRINTABLE:=5C\r\n", "\\\\"},
    {"QpSoftLineBreakAddsNothing", "NOTE;QUOTED-PRINTABLE:=41=\r\n=42\r\n", "AB"},
    {"QpLowerCaseHex", "NOTE;ENCODING=quoted-printable:=6a\r\n", "j"},
    {"QpPairNotHexGivesNothing", "NOTE;ENCODING=QUOTED-PRINTABLE:A=ZZB\r\n", "AB"},
    {"Base64FourCharacters", "NOTE;ENCODING=BASE64:QUJD\r\n", "ABC"},
    {"Base64OnePad", "NOTE;ENCODING=BASE64:QUI=\r\n", "AB"},
    {"Base64TwoPads", "NOTE;BASE64:QQ==\r\n", "A"},
    {"Base64WhiteSpaceDropped", "NOTE;ENCODING=BASE64:QU JD\r\n", "ABC"},
    {"Base64InvalidFirst", "NOTE;ENCODING=BASE64:*UJD", nullptr},
    {"Base64InvalidSecond", "NOTE;ENCODING=BASE64:Q*JD", nullptr},
    {"Base64InvalidThird", "NOTE;ENCODING=BASE64:QU*D", nullptr},
    {"Base64InvalidFourth", "NOTE;ENCODING=BASE64:QUJ*", nullptr},
    {"PhotoKeepsItsBase64Text", "PHOTO;ENCODING=BASE64:QUJD\r\n", "QUJD"},
    {"EightBitIsPlain", "NOTE;ENCODING=8BIT:caf\xc3\xa9\r\n", "caf\xc3\xa9"},
    {"FoldJoinsWithOneSpace", "NOTE:hello\r\n world\r\n", "hello world"},
    {"LeadingWhiteSpaceOfTheValueSkipped", "NOTE:   x\r\n", "x"},
};

class CardDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CardDecodeTest, GivesItsValue) {
  const DecodeCase &c = GetParam();
  RecordingParser p;
  // The parser returns -1 for success and 0 for an error.
  const int r = p.feed(c.line);
  if (c.value == nullptr) {
    // The parser keeps its state: the line goes on in the next chunk, and
    // the quartet that failed gave nothing.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(p.feed("\r\nTITLE:next\r\n", true), -1);
    // The property was reported at its colon, before the bad character was met, so it still gets
    // its END but no data. The name is fixed in the expectation, so an error case has to use NOTE
    // with ENCODING=BASE64.
    EXPECT_EQ(p.log.calls, (Calls{"P NOTE [ENCODING=BASE64]", "END", "P TITLE", "D next", "END"}));
    return;
  }
  p.feed("TITLE:next\r\n", true);
  EXPECT_EQ(r, -1);
  // Three calls for the line under test and three for TITLE, which shows that decoding stopped at
  // the line's end and took nothing from the next one.
  ASSERT_EQ(p.log.calls.size(), 6u) << ::testing::PrintToString(p.log.calls);
  EXPECT_EQ(p.log.calls[1], std::string("D ") + c.value);
  EXPECT_EQ(p.log.calls[2], "END");
  EXPECT_EQ(p.log.calls[3], "P TITLE");
}

INSTANTIATE_TEST_SUITE_P(Values, CardDecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Lines and parameters ------------------------------------------------------

TEST(CardParserTest, TheFinalFlushEndsALastLineWithoutItsLineBreak) {
  RecordingParser p;
  p.feed("NOTE:last");
  // The property is reported as soon as its colon is read. The value waits, because more of it, or
  // a fold, may still come.
  EXPECT_EQ(p.log.calls, Calls{"P NOTE"}) << "a line is acted on only when it ends";
  p.finish();
  EXPECT_EQ(p.log.calls, (Calls{"P NOTE", "D last", "END"}));
}

// Five parameters are the most a property keeps. F=G is dropped without an error, and the value
// after it still arrives.
TEST(CardParserTest, ASixthParameterIsNotRecordedButTheLineIsParsed) {
  EXPECT_EQ(card_calls_whole("TEL;A;B;C;D;TYPE=E;F=G:123\r\n"),
            (Calls{"P TEL [A] [B] [C] [D] [TYPE=E]", "D 123", "END"}));
}

TEST(CardParserTest, AColonOrSemicolonRightAfterEqualsIsAParseError) {
  // The error comes before the colon, so not even the property is reported. The parser then starts
  // afresh with the next chunk, and NOTE:lost goes with the chunk that failed.
  for (const char *bad : {"TEL;TYPE=:1\r\nNOTE:lost\r\n", "TEL;TYPE=;CELL:1\r\n"}) {
    RecordingParser p;
    EXPECT_EQ(p.feed(bad), 0) << bad;
    EXPECT_TRUE(p.log.calls.empty()) << "the rest of the chunk is not read";
    EXPECT_EQ(p.feed("NOTE:x\r\n", true), -1);
    EXPECT_EQ(p.log.calls, (Calls{"P NOTE", "D x", "END"})) << bad;
  }
}

TEST(CardParserTest, WhiteSpaceInsideParametersAbandonsTheLine) {
  const Calls calls = card_calls_whole("TEL;TYPE=CE LL:1\r\nNOTE:x\r\n");
  for (const std::string &c : calls) EXPECT_EQ(c.find("P TEL"), std::string::npos) << c;
  ASSERT_GE(calls.size(), 3u);
  // Just the last three calls are compared, which leaves open what the rest of the abandoned line
  // may give, as long as TEL is not reported and the next line is whole.
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()), (Calls{"P NOTE", "D x", "END"}));
  EXPECT_EQ(card_calls_whole("T E L:1\r\n"), (Calls{"P TEL", "D 1", "END"})) << "white space in a name is ignored";
}

// The stream holds b\;c, and in a parameter the backslash is removed. In a property value it
// stays, as the Dupont\;Durand sample above shows.
TEST(CardParserTest, AnEscapedSemicolonStaysInTheParameterValue) {
  EXPECT_EQ(card_calls_whole("X;A=b\\;c;D=e\\\\f:v\r\n"), (Calls{"P X [A=b;c] [D=e\\f]", "D v", "END"}));
}

// ---- Value lengths and bounds --------------------------------------------------

TEST(CardParserTest, AnOrdinaryValueIsCutAt256Bytes) {
  const std::string note(300, 'n');
  EXPECT_EQ(card_calls_whole("NOTE:" + note + "\r\nTITLE:t\r\n"),
            (Calls{"P NOTE", "D " + note.substr(0, 256), "END", "P TITLE", "D t", "END"}));
}

TEST(CardParserTest, APhotoOf30000BytesPassesWhole) {
  std::string photo;
  // The pattern repeats every ten bytes, so a piece lost or doubled inside the value would usually
  // shift it and show, where a single repeated letter could reveal just a wrong length.
  for (size_t i = 0; i < 30000; ++i) photo += "ABCDEFGHIJ"[i % 10];
  EXPECT_EQ(card_calls_whole("PHOTO;ENCODING=BASE64;TYPE=JPEG:" + photo + "\r\nTITLE:t\r\n"),
            (Calls{"P PHOTO [ENCODING=BASE64] [TYPE=JPEG]", "D " + photo, "END", "P TITLE", "D t", "END"}));
  const std::string most(65535, 'Q');
  EXPECT_EQ(card_calls_whole("PHOTO:" + most + "\r\n"), (Calls{"P PHOTO", "D " + most, "END"}))
      << "all that a 16-bit length holds";
}

TEST(CardParserTest, APhotoPastItsBoundIsDroppedAndTheNextLinesParse) {
  RecordingParser p;
  p.feed("PHOTO;TYPE=JPEG:");
  const std::string block(10000, 'Z');
  // Seven blocks make 70000 bytes, more than the 65535 a 16-bit length can hold.
  for (int i = 0; i < 7; ++i) p.feed(block);
  EXPECT_LE(p.parser.line_cap, 2 * 65536) << "the value took memory past its bound";
  p.feed("\r\nTEL;CELL:123\r\nNOTE:after\r\n", true);
  EXPECT_TRUE(p.ok);
  // An ordinary value is cut at its bound, but a photo past its own is dropped whole: the handler
  // gets the property and its END with no data between them.
  EXPECT_EQ(p.log.calls, (Calls{"P PHOTO [TYPE=JPEG]", "END", "P TEL [CELL]", "D 123", "END", "P NOTE", "D after", "END"}));
}

TEST(CardParserTest, ALineWithoutColonIsSkippedToItsEnd) {
  RecordingParser p;
  // Five blocks of 1 MiB without a colon could all be one endless name. The parser has to pass
  // over them without an error and without storing them.
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(p.feed(block), -1);
    EXPECT_LE(p.parser.line_cap, 2048) << "a name took memory past its bound";
  }
  p.feed("\r\nNOTE:after\r\n", true);
  EXPECT_EQ(p.log.calls, (Calls{"P NOTE", "D after", "END"}));
  // The second line begins with a space, so it is a fold of the first and its colon belongs to the
  // line being skipped. It must not start a property.
  EXPECT_EQ(card_calls_whole(std::string("X;P=") + std::string(3000, 'v') + "\r\n :tail\r\nNOTE:ok\r\n"),
            (Calls{"P NOTE", "D ok", "END"}))
      << "parameters past their bound, the line's fold included";
}

TEST(CardParserTest, ABase64ValueIsBoundedLikeAPhoto) {
  RecordingParser p;
  p.feed("NOTE;ENCODING=BASE64:");
  // 100000 characters would decode to 75000 bytes, so the value is past 65535 whether it is
  // counted before or after decoding.
  p.feed(std::string(100000, 'Q'));
  p.feed("\r\nTITLE:t\r\n", true);
  EXPECT_EQ(p.log.calls, (Calls{"P NOTE [ENCODING=BASE64]", "END", "P TITLE", "D t", "END"}));
}

// ---- The record's interface ------------------------------------------------------

TEST(CardParserTest, TheRecordsInterfaceTakesNull) {
  EXPECT_EQ(CARD_ParserCreate(nullptr, 0), 0);
  EXPECT_EQ(CARD_SetUserData(nullptr, nullptr), nullptr);
  EXPECT_EQ(CARD_SetPropHandler(nullptr, qxtest::CardLog::prop), nullptr);
  EXPECT_EQ(CARD_SetDataHandler(nullptr, qxtest::CardLog::data), nullptr);
  EXPECT_EQ(CARD_GetUserData(nullptr), nullptr);
  EXPECT_EQ(CARD_IsParserInitialized(nullptr), 0);
  CARD_ParserFree(nullptr);
  EXPECT_STREQ(CARD_ParserVersion(), "1.0");

  tCARD_PARSER parser;
  int user = 0;
  EXPECT_EQ(CARD_ParserCreate(&parser, 0x55), -1);
  EXPECT_EQ(CARD_IsParserInitialized(&parser), 1);
  EXPECT_EQ(CARD_SetUserData(&parser, &user), &parser);
  EXPECT_EQ(CARD_GetUserData(&parser), &user);
  // 18 is the length of the text, line break included. With no handlers set, the line is still
  // parsed and reported as a success.
  EXPECT_EQ(CARD_Parse(&parser, "NOTE:no handlers\r\n", 18, 1), -1);
  CARD_ParserFree(&parser);
  // The record belongs to the caller, so it can still be read after the free, which must leave it
  // marked as not initialized.
  EXPECT_EQ(CARD_IsParserInitialized(&parser), 0);
}

TEST(CardParserTest, ParametersAreRecordedDirectlyUpToFive) {
  tCARD_PARSER parser;
  CARD_ParserCreate(&parser, 0);
  EXPECT_EQ(card_set_paramvalue(&parser, 3), 0) << "no parameter yet";
  // The names recorded are 2 to 6, so the fifth entry, params[4], holds 6.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(card_add_param(&parser, 2 + i), 1);
  EXPECT_EQ(card_add_param(&parser, 9), 0);
  // The value goes to the last parameter recorded. The sixth was refused just before, so 12 lands
  // in params[4] beside the name 6.
  EXPECT_EQ(card_set_paramvalue(&parser, 12), 1);
  EXPECT_EQ(parser.params[4].name, 6);
  EXPECT_EQ(parser.params[4].value, 12);
  CARD_ParserFree(&parser);
}

}  // namespace
