// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The default demo with another device on its emulated air, as a user's own
// peer would be: a bare controller joins the demo's btvirt as soon as it
// serves, named and discoverable. The demo still finds the two devices it
// started, lists the other one too, marked as not its own, and completes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "btvirt_peer.h"
#include "demo_process.h"
#include "stack_host.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// The btvirt the process `parent` started, once it runs: its pid.
std::optional<pid_t> btvirt_child(pid_t parent) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent *e = readdir(proc)) {
    char *end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    // pid (comm) state ppid ...
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    const size_t open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && comm == "btvirt") found = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return found;
}

bool is_socket(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(DemoAir, AnotherDeviceOnTheAirIsListedAndTheDemoStillPasses) {
  Demo demo;
  ASSERT_TRUE(demo.start({}));
  // Its btvirt serves in a /tmp of its own where one can be made: reached
  // through its root.
  std::string socket;
  for (const auto until = std::chrono::steady_clock::now() + 60s; socket.empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the demo's btvirt did not serve";
    if (const std::optional<pid_t> pid = btvirt_child(demo.pid())) {
      const std::string path = "/proc/" + std::to_string(*pid) + "/root/tmp/bt-server-bredr";
      if (is_socket(path)) socket = path;
    }
    if (socket.empty()) std::this_thread::sleep_for(2ms);
  }
  BtvirtPeer visitor;
  ASSERT_TRUE(visitor.open(socket)) << socket;
  const std::optional<BdAddr> address = visitor.read_address();
  ASSERT_TRUE(address);
  Bytes name(248, 0);
  const std::string kName = "Visitor Phone";
  std::copy(kName.begin(), kName.end(), name.begin());
  ASSERT_TRUE(visitor.command(0x0C13, name));        // Write Local Name
  ASSERT_TRUE(visitor.command(0x0C1A, {0x03}));      // Write Scan Enable: inquiry and page

  EXPECT_EQ(demo.finish(240s), 0) << demo.out() << demo.err();
  const std::string out = demo.out();
  const size_t from = out.find("discovered devices");
  ASSERT_NE(from, std::string::npos) << out;
  const std::string list = out.substr(from, out.find("a second stack instance") - from);
  const std::string visitor_line = addr_text(address->data()) + "  rssi";
  const size_t at = list.find(visitor_line);
  ASSERT_NE(at, std::string::npos) << list;
  EXPECT_NE(list.substr(at, list.find('\n', at) - at).find("\"Visitor Phone\"  (not started by the demo)"),
            std::string::npos)
      << list;
  for (const std::string own : {"\"Kitchen Radio\"\n", "\"Car Phone\"\n"}) EXPECT_NE(list.find(own), std::string::npos) << list;
  EXPECT_NE(out.find("bond found again after the restart"), std::string::npos) << out;
}

}  // namespace
}  // namespace qxtest
