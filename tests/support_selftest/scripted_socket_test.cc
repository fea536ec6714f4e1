// ctest: LABELS=tsan
// The scripted controller served on a unix socket, as btvirt serves its
// controllers: the first client's commands reach the script and its answers
// and events come back whole; a second client is closed at once; after the
// stop the socket is gone.
#include "scripted_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "btvirt_peer.h"
#include "scripted_controller.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

TEST(ScriptedSocket, ServesTheScriptToItsFirstClientOnly) {
  TempDir dir;
  ScriptedController script;
  script.answer_always(0x0C03, {h4::command_complete(0x0C03, {0x00})});
  ScriptedSocket served(script);
  std::string error;
  ASSERT_TRUE(served.start(dir.file("controller"), &error)) << error;

  BtvirtPeer client;
  ASSERT_TRUE(client.open(served.path()));
  EXPECT_TRUE(client.command(0x0C03, {}));  // Reset, answered by the script
  ASSERT_TRUE(script.wait_received(1, 5000ms));
  EXPECT_EQ(script.received().front(), h4::command(0x0C03));
  // An event the script sends on its own arrives whole.
  script.send_now(h4::event(0x10, {0x2A}));
  Bytes evt;
  ASSERT_TRUE(client.wait_event(0x10, &evt, 5s));
  EXPECT_EQ(evt, (Bytes{0x10, 0x01, 0x2A}));

  // One controller only: a second client's connection ends at once.
  const int second = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(second, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", served.path().c_str());
  ASSERT_EQ(connect(second, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  pollfd p = {second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(read(second, &byte, 1), 0) << "the second connection was not closed";
  close(second);
  // The first still works.
  EXPECT_TRUE(client.command(0x0C03, {}));

  served.stop();
  struct stat st {};
  EXPECT_NE(stat(served.path().c_str(), &st), 0) << "the socket is left behind";
  EXPECT_EQ(served.faults(), std::vector<std::string>{});
  EXPECT_EQ(script.unexpected(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qxtest
