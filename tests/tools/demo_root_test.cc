// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The demo's join mode in root directories it keeps (--root, created when
// missing, owner only): a server and a client bond in one run (just works)
// and store the bond in the stack's store under their roots; in the next
// run, on the same emulated air, each reports the other as a stored bond at
// start, the link is authenticated and encrypted with the stored key (Link
// Key Request Reply, no pairing), and the transfer passes. Every kept HCI
// log passes tshark.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "demo_process.h"
#include "temp_dir.h"
#include "top_table_calls.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

constexpr char kServerAddr[] = "00:aa:01:00:00:42";
constexpr char kClientAddr[] = "00:aa:01:01:00:42";

// One run: the server and then the client join (so each has its address of
// the run before), the client sends `bytes` and reads the echo, and the
// server is stopped. Both outputs, the logs in `logs` as "<run>-server.log"
// and "<run>-client.log".
struct DemoRun {
  std::string server_out, client_out;
  std::string server_log, client_log;
};

void run_once(const BtvirtServer &btvirt, const std::string &server_root, const std::string &client_root,
              const TempDir &logs, const std::string &name, DemoRun *run) {
  run->server_log = logs.file(name + "-server.log");
  run->client_log = logs.file(name + "-client.log");
  Demo server;
  ASSERT_TRUE(server.start({"--join", btvirt.socket_path(), "--serve-spp", "--root", server_root, "--hci-log",
                            run->server_log}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();
  ASSERT_EQ(joined_address(server.out()), kServerAddr) << server.out();
  Demo client;
  ASSERT_TRUE(client.start({"--join", btvirt.socket_path(), "--spp-client", kServerAddr, "--bytes", "3000", "--root",
                            client_root, "--hci-log", run->client_log}));
  EXPECT_EQ(client.finish(150s), 0) << client.out() << client.err();
  EXPECT_EQ(joined_address(client.out()), kClientAddr) << client.out();
  EXPECT_NE(client.out().find("echoed:     3000 bytes, as sent\n"), std::string::npos) << client.out();
  EXPECT_TRUE(server.wait_for(std::string("closed: ") + kClientAddr, 30s)) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  run->server_out = server.out();
  run->client_out = client.out();
}

size_t commands_of(const std::string &log, const std::string &opcode) {
  return tshark_fields(log, "bthci_cmd.opcode == " + opcode, {"frame.number"}).size();
}

TEST(DemoRoot, ABondMadeInOneRunIsFoundInTheNext) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir dir;
  const std::string server_root = dir.file("server/root"), client_root = dir.file("client");

  DemoRun first;
  ASSERT_NO_FATAL_FAILURE(run_once(btvirt, server_root, client_root, dir, "first", &first));
  for (const std::string &root : {server_root, client_root}) {
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0) << root;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
  }
  EXPECT_NE(first.client_out.find(std::string("paired with ") + kServerAddr + " (just works)"), std::string::npos)
      << first.client_out;
  EXPECT_NE(first.server_out.find(std::string("paired with ") + kClientAddr + " (just works)"), std::string::npos)
      << first.server_out;
  EXPECT_EQ(first.client_out.find("stored bond:"), std::string::npos) << first.client_out;
  // Each stored the other with its key's type (unauthenticated).
  EXPECT_EQ(stored_value(client_root, "Remote", kServerAddr, "LinkKeyType"), "4");
  EXPECT_EQ(stored_value(server_root, "Remote", kClientAddr, "LinkKeyType"), "4");

  DemoRun second;
  ASSERT_NO_FATAL_FAILURE(run_once(btvirt, server_root, client_root, dir, "second", &second));
  EXPECT_NE(second.server_out.find(std::string("stored bond: ") + kClientAddr + "\n"), std::string::npos)
      << second.server_out;
  EXPECT_NE(second.client_out.find(std::string("stored bond: ") + kServerAddr + "\n"), std::string::npos)
      << second.client_out;
  for (const std::string *out : {&second.server_out, &second.client_out})
    EXPECT_EQ(out->find("paired with"), std::string::npos) << *out;

  // The first run paired (IO capabilities exchanged); the second answered
  // the controller's key request with the stored key, and encrypted.
  for (const std::string &log : {first.server_log, first.client_log, second.server_log, second.client_log}) {
    SCOPED_TRACE(log);
    EXPECT_EQ(tshark_problems(log), std::vector<std::string>{});
    EXPECT_FALSE(tshark_fields(log, "bthci_evt.code == 0x08 && bthci_evt.encryption_enable == 1", {"frame.number"})
                     .empty());
  }
  EXPECT_GT(commands_of(first.server_log, "0x042b"), 0u);
  for (const std::string &log : {second.server_log, second.client_log}) {
    SCOPED_TRACE(log);
    EXPECT_EQ(commands_of(log, "0x042b"), 0u) << "a pairing in the second run";
    EXPECT_GT(commands_of(log, "0x040b"), 0u) << "no key given from the store";
  }
}

}  // namespace
}  // namespace qxtest
