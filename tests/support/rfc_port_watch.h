// Watches the multiplexer's calls into RFCOMM's port layer: PORT_StartCnf,
// PORT_StartInd and PORT_CloseInd are recorded as "name(arg)" or "name",
// then run. Include it in one file per executable, whose ctest line wraps
// PORT_StartCnf, PORT_StartInd and PORT_CloseInd.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "rfc_int.h"

namespace rfcwatch {

inline std::vector<std::string> g_seen;

inline void seen(const char *name, long arg) {
  char line[80];
  snprintf(line, sizeof(line), "%s(%ld)", name, arg);
  g_seen.push_back(line);
}
inline void seen(const char *name) { g_seen.push_back(name); }

// How many of the calls seen were `call` ("name" or "name(arg)").
inline size_t count(const std::string &call) {
  return static_cast<size_t>(std::count_if(g_seen.begin(), g_seen.end(), [&](const std::string &s) {
    return s == call || (call.find('(') == std::string::npos && s.rfind(call + "(", 0) == 0);
  }));
}

}  // namespace rfcwatch

extern "C" {

void __real_PORT_StartCnf(tRFC_MUX_CB *p_mcb, uint16_t result);
void __wrap_PORT_StartCnf(tRFC_MUX_CB *p_mcb, uint16_t result) {
  rfcwatch::seen("PORT_StartCnf", result);
  __real_PORT_StartCnf(p_mcb, result);
}
void __real_PORT_StartInd(tRFC_MUX_CB *p_mcb);
void __wrap_PORT_StartInd(tRFC_MUX_CB *p_mcb) {
  rfcwatch::seen("PORT_StartInd");
  __real_PORT_StartInd(p_mcb);
}
void __real_PORT_CloseInd(tRFC_MUX_CB *p_mcb);
void __wrap_PORT_CloseInd(tRFC_MUX_CB *p_mcb) {
  rfcwatch::seen("PORT_CloseInd");
  __real_PORT_CloseInd(p_mcb);
}

}  // extern "C"
