// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The demo binary joining an emulated controller server it did not start:
// one demo serves a Serial Port channel, a second finds it over SDP, pairs
// (just works), sends 1 MB and reads its echo; SIGINT stops the server
// cleanly with its count. A client to an absent device fails with the
// reason. Both kept HCI logs hold every part the stack's rotating log wrote,
// from its first command, and pass tshark. And the command lines the demo
// refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "demo_process.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

TEST(DemoJoin, ServesAndUsesSerialPortOnAServerItJoins) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir logs;
  const std::string server_log = logs.file("server.log"), client_log = logs.file("client.log");

  Demo server;
  ASSERT_TRUE(server.start({"--join", btvirt.socket_path(), "--serve-spp", "--hci-log", server_log}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();
  EXPECT_NE(server.out().find("serving Serial Port on RFCOMM channel 1"), std::string::npos) << server.out();
  const std::string server_addr = joined_address(server.out());
  ASSERT_EQ(server_addr, "00:aa:01:00:00:42") << server.out();

  // Long enough for the stack's log to start a second file.
  constexpr uint32_t kBytes = 1000000;
  Demo client;
  ASSERT_TRUE(client.start({"--join", btvirt.socket_path(), "--spp-client", server_addr, "--bytes",
                            std::to_string(kBytes), "--hci-log", client_log}));
  EXPECT_EQ(client.finish(150s), 0) << client.out() << client.err();
  const std::string client_addr = joined_address(client.out());
  EXPECT_EQ(client_addr, "00:aa:01:01:00:42") << client.out();
  const std::string n = std::to_string(kBytes);
  for (const std::string &line : std::vector<std::string>{
           "Serial Port of " + server_addr + ": RFCOMM channel 1 (\"qxbt demo serial port\")",
           "paired with " + server_addr + " (just works)", "sent:       " + n + " bytes\n",
           "echoed:     " + n + " bytes, as sent\n", "throughput: " + n + " bytes sent and echoed in "})
    EXPECT_NE(client.out().find(line), std::string::npos) << line << "\n" << client.out();

  // The server saw the pairing and the whole stream before it is stopped.
  ASSERT_TRUE(server.wait_for("closed: " + client_addr, 30s)) << server.out();
  // A client to an address nobody has finds no service and says so.
  Demo lost;
  ASSERT_TRUE(lost.start({"--join", btvirt.socket_path(), "--spp-client", "00:aa:01:05:00:42", "--bytes", "10"}));
  EXPECT_EQ(lost.finish(150s), 1) << lost.out() << lost.err();
  EXPECT_NE(lost.err().find("qxbt demo: 00:aa:01:05:00:42: the SDP search failed"), std::string::npos) << lost.err();
  EXPECT_EQ(lost.out().find("connected"), std::string::npos) << lost.out();

  server.signal(SIGINT);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  for (const std::string &line : std::vector<std::string>{
           "paired with " + client_addr + " (just works)", "connected: " + client_addr,
           "stopped (Interrupt): 1 connections, received " + n + " bytes, echoed " + n + " bytes\n"})
    EXPECT_NE(server.out().find(line), std::string::npos) << line << "\n" << server.out();

  // The kept logs are whole: they begin with the bring-up's Reset and hold
  // more than one file of the stack's log (16383 packets). They are the
  // owner's only, as the stack keeps its own.
  for (const std::string &log : {server_log, client_log}) {
    EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
    EXPECT_EQ(tshark_fields(log, "frame.number == 1", {"bthci_cmd.opcode"}),
              (std::vector<std::vector<std::string>>{{"0x0c03"}}))
        << log;
    EXPECT_GT(tshark_frame_count(log), 16383) << log;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
  }
}

// Bad command lines get the reason and the usage text, status 2; --help the
// usage, status 0. None starts a stack.
TEST(DemoJoin, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char *reason;
  };
  const Case cases[] = {
      {{"--serve-spp"}, "go with --join"},
      {{"--root", "/tmp/x"}, "go with --join"},
      {{"--join", "/tmp/x", "--serve-spp", "--root"}, "--root needs a value"},
      {{"--join"}, "--join needs a value"},
      {{"--join", "/tmp/x"}, "either --serve-spp or --spp-client"},
      {{"--join", "/tmp/x", "--serve-spp", "--spp-client", "00:aa:01:00:00:42", "--bytes", "5"}, "either"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42"}, "wants --bytes"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:42", "--bytes", "5"}, "wants an address"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "0"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "-3"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--spp-client", "00:aa:01:00:00:42", "--bytes", "12k"}, "from 1 to 1000000000"},
      {{"--join", "/tmp/x", "--serve-spp", "--bytes", "5"}, "--bytes goes with --spp-client"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
  };
  for (const Case &c : cases) {
    Demo demo;
    ASSERT_TRUE(demo.start(c.args));
    EXPECT_EQ(demo.finish(30s), 2) << c.reason;
    EXPECT_NE(demo.err().find(c.reason), std::string::npos) << c.reason << "\n" << demo.err();
    EXPECT_NE(demo.err().find("usage: qxbt_demo"), std::string::npos) << c.reason;
    EXPECT_EQ(demo.out(), "") << c.reason;
  }
  Demo help;
  ASSERT_TRUE(help.start({"--help"}));
  EXPECT_EQ(help.finish(30s), 0);
  EXPECT_NE(help.out().find("--join SOCKET --spp-client ADDRESS --bytes N"), std::string::npos) << help.out();
}

}  // namespace
}  // namespace qxtest
