// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The demo binary joining an emulated controller server it did not start:
// one demo serves a Serial Port channel, a second finds it over SDP, pairs
// (just works), sends 1 MB and reads its echo; SIGINT stops the server
// cleanly with its count. A client to an absent device fails with the
// reason. Both kept HCI logs hold every part the stack's rotating log wrote,
// from its first command, and pass tshark. A client stopped by SIGINT or
// SIGTERM mid-transfer prints its count, closes its link and keeps its log.
// And the command lines the demo refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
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
  EXPECT_NE(server.out().find("serving Serial Port on RFCOMM channel 20"), std::string::npos) << server.out();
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
           "Serial Port of " + server_addr + ": RFCOMM channel 20 (\"qxbt demo serial port\")",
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

// The numbers in `text` after `marker`, up to the end of its line (the
// counts of a "stopped" or "closed" line); empty when the marker is absent.
std::vector<uint64_t> numbers_after(const std::string &text, const std::string &marker) {
  std::vector<uint64_t> out;
  const size_t at = text.find(marker);
  if (at == std::string::npos) return out;
  const size_t from = at + marker.size();
  const std::string line = text.substr(from, text.find('\n', from) - from);
  for (size_t i = 0; i < line.size();) {
    if (!isdigit(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
    out.push_back(std::stoull(line.substr(i, end - i)));
    i = end;
  }
  return out;
}

// A client sending far more than it will get to send, stopped by a signal
// once its echo flows (its stack's own log, under the root it keeps, has
// grown well past the connection's setup): it prints what it sent and got
// back, closes its link (the server sees the channel close with what of the
// stream arrived), keeps its HCI log, and ends with 128 plus the signal's
// number. The second client reuses the first's root and so its bond.
TEST(DemoJoin, AClientStoppedBySignalPrintsItsCountAndKeepsItsLog) {
  BtvirtServer btvirt;
  std::string error;
  ASSERT_TRUE(btvirt.start(&error)) << error;
  TempDir dir;
  Demo server;
  ASSERT_TRUE(server.start({"--join", btvirt.socket_path(), "--serve-spp"}));
  ASSERT_TRUE(server.wait_for("; SIGINT or SIGTERM stops\n", 90s)) << server.out() << server.err();
  const std::string server_addr = joined_address(server.out());

  struct Case {
    int sig;
    const char *name;
  };
  uint64_t served = 0;
  size_t clients = 0;
  for (const Case &c : {Case{SIGINT, "Interrupt"}, Case{SIGTERM, "Terminated"}}) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.file(std::string(c.name) + ".log");
    Demo client;
    ASSERT_TRUE(client.start({"--join", btvirt.socket_path(), "--spp-client", server_addr, "--bytes", "1000000000",
                              "--root", dir.file("client"), "--hci-log", log}));
    ASSERT_TRUE(client.wait_for("connected to channel 20\n", 90s)) << client.out() << client.err();
    const std::string live = dir.file("client/btsnoop_hci.log");
    struct stat st {};
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         stat(live.c_str(), &st) != 0 || st.st_size < 200 * 1024;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no data flowed";
      std::this_thread::sleep_for(20ms);
    }
    client.signal(c.sig);
    EXPECT_EQ(client.finish(60s), 128 + c.sig) << client.out() << client.err();
    EXPECT_EQ(client.err(), "");
    const std::vector<uint64_t> counts = numbers_after(client.out(), std::string("stopped (") + c.name + "): ");
    ASSERT_EQ(counts.size(), 2u) << client.out();
    EXPECT_GT(counts[1], 0u) << "nothing echoed";
    EXPECT_LE(counts[1], counts[0]);
    EXPECT_EQ(client.out().find("throughput"), std::string::npos) << client.out();

    // The server's port closed with the part of the stream that arrived.
    const std::string client_addr = joined_address(client.out());
    ASSERT_TRUE(server.wait_for("closed: " + client_addr, 30s, ++clients)) << server.out();
    const std::string closed = server.out().substr(server.out().rfind("closed: " + client_addr));
    const std::vector<uint64_t> seen = numbers_after(closed, "; received ");
    ASSERT_EQ(seen.size(), 2u) << closed;
    EXPECT_GE(seen[0], counts[1]) << "the server received less than was echoed";
    EXPECT_LE(seen[0], counts[0]) << "the server received more than was sent";
    served += seen[0];

    EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
    EXPECT_EQ(tshark_fields(log, "frame.number == 1", {"bthci_cmd.opcode"}),
              (std::vector<std::vector<std::string>>{{"0x0c03"}}));
    // The link went before the client stopped: its end is in the log.
    EXPECT_FALSE(tshark_fields(log, "bthci_evt.code == 0x05", {"bthci_evt.status"}).empty()) << log;
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.finish(60s), 0) << server.out() << server.err();
  EXPECT_NE(server.out().find("stopped (Interrupt): 2 connections, received " + std::to_string(served) + " bytes"),
            std::string::npos)
      << server.out();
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
