// A recording property and data handler for the vCard line parser: each
// call becomes one line of a log, so two feeds of one stream can be
// compared call for call.
#pragma once

#include <string>
#include <vector>

#include "card_parser.h"

namespace qxtest {

struct CardLog {
  std::vector<std::string> calls;

  static void prop(void *user, const char *name, tCARD_PARAM *params) {
    std::string line = std::string("P ") + name;
    for (tCARD_PARAM *p = params; p->name != nullptr; ++p) {
      line += std::string(" [") + p->name;
      if (p->value != nullptr) line += std::string("=") + p->value;
      line += "]";
    }
    static_cast<CardLog *>(user)->calls.push_back(line);
  }
  static void data(void *user, const char *bytes, int32_t length) {
    static_cast<CardLog *>(user)->calls.push_back(bytes == nullptr ? std::string("END")
                                                                   : "D " + std::string(bytes, static_cast<size_t>(length)));
  }
};

// A parser record with the recorder attached, freed when it goes.
struct RecordingParser {
  tCARD_PARSER parser{};
  CardLog log;
  bool ok = true;  // no chunk was refused

  RecordingParser() {
    CARD_ParserCreate(&parser, 0);
    CARD_SetUserData(&parser, &log);
    CARD_SetPropHandler(&parser, CardLog::prop);
    CARD_SetDataHandler(&parser, CardLog::data);
  }
  ~RecordingParser() { CARD_ParserFree(&parser); }
  RecordingParser(const RecordingParser &) = delete;
  RecordingParser &operator=(const RecordingParser &) = delete;

  int feed(const std::string &chunk, bool final = false) {
    const int r = CARD_Parse(&parser, chunk.data(), static_cast<int32_t>(chunk.size()), final ? 1 : 0);
    if (!r) ok = false;
    return r;
  }
  int finish() { return feed("", true); }
};

// The calls for `text` fed in one chunk, then the final flush.
inline std::vector<std::string> card_calls_whole(const std::string &text) {
  RecordingParser p;
  p.feed(text);
  p.finish();
  return p.log.calls;
}

}  // namespace qxtest
