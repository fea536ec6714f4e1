// A library that keeps a log of strings on a live path: the symbol check
// must refuse it.
#include <string>
#include <vector>

namespace {
std::vector<std::string> g_lines;
}  // namespace

extern "C" void probe_note(const char *line) { g_lines.emplace_back(line); }
