/*
 * Checks how the root prefix is chosen and how it is put in front of absolute paths. The prefix is
 * state of the whole process, which splits the tests in two. Those about the environment do their
 * work in a child process and report only through its exit code. The others run in the test
 * process itself and choose the prefix with the setter, so the order of setter and path calls
 * matters there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "emulation.h"
#include "qx_paths.h"

namespace {

// The root is read from the environment once per process; these run in a
// fresh process each (threadsafe death-test style re-executes the binary).
class QxPathsEnvTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and the test body does not run, so the style is set only where
  // re-executing works.
  void SetUp() override {
    if (qxtest::emulator() != nullptr)
      GTEST_SKIP() << "needs a fresh process of this binary, which gtest starts by exec: "
                      "under user-mode emulation an armhf binary cannot exec itself";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The checks are gathered in one bool because a failed EXPECT in the child would not reach the
// parent, while the exit code does. The variable must be set before the first call that asks for
// the prefix.
TEST_F(QxPathsEnvTest, EnvironmentSetsTheRootOnceAtFirstUse) {
  EXPECT_EXIT(
      {
        setenv("QXBT_ROOT", "/tmp/qx-root", 1);
        char buf[128];
        bool ok = strcmp(qx_root_prefix(), "/tmp/qx-root") == 0 &&
                  qx_default_path(buf, sizeof(buf), "/etc/bluetooth/bt_stack.conf") == 0 &&
                  strcmp(buf, "/tmp/qx-root/etc/bluetooth/bt_stack.conf") == 0;
        setenv("QXBT_ROOT", "/elsewhere", 1);  // read once: no effect now
        ok = ok && strcmp(qx_root_prefix(), "/tmp/qx-root") == 0;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The child inherits the parent's environment, so the variable is removed first. The trailing
// slash of the path must survive.
TEST_F(QxPathsEnvTest, WithoutTheEnvironmentPathsStayExact) {
  EXPECT_EXIT(
      {
        unsetenv("QXBT_ROOT");
        char buf[128];
        bool ok = strcmp(qx_root_prefix(), "") == 0 &&
                  qx_default_path(buf, sizeof(buf), "/sys/class/rfkill/") == 0 &&
                  strcmp(buf, "/sys/class/rfkill/") == 0;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QxDefaultPath, RefusesWhatDoesNotFit) {
  qx_set_root_prefix("/r");
  // The joined path has 28 characters, 2 from the prefix and 26 from the path. Size 29 therefore
  // fits and size 28 is refused.
  const std::string full = "/r/etc/bluetooth/bt_did.conf";
  const struct {
    size_t size;
    int result;
    const char *expected;
  } cases[] = {
      {full.size() + 1, 0, full.c_str()},  // exactly fits with its NUL
      {full.size(), -1, ""},              // one byte short
      {1, -1, ""},
  };
  for (const auto &c : cases) {
    char buf[64];
    // Leaves the buffer without a terminator, so the string comparison after a refusal depends on
    // the call having written one.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(qx_default_path(buf, c.size, "/etc/bluetooth/bt_did.conf"), c.result) << c.size;
    EXPECT_STREQ(buf, c.expected) << c.size;
  }
  // With size 0 not even a terminator may be written, and the single char would show it.
  char untouched = 'x';
  EXPECT_EQ(qx_default_path(&untouched, 0, "/etc/bluetooth/bt_did.conf"), -1);
  EXPECT_EQ(untouched, 'x');
  // The prefix outlives the test, so "/r" is dropped here before another test can see it.
  qx_set_root_prefix(nullptr);
}

TEST(QxDefaultPath, SetterReplacesAndClearsTheRoot) {
  char buf[64];
  qx_set_root_prefix("/a/b");
  ASSERT_EQ(qx_default_path(buf, sizeof(buf), "/etc/zarn/bluetooth/x"), 0);
  EXPECT_STREQ(buf, "/a/b/etc/zarn/bluetooth/x");
  qx_set_root_prefix("");
  EXPECT_STREQ(qx_root_prefix(), "");
  ASSERT_EQ(qx_default_path(buf, sizeof(buf), "/etc/zarn/bluetooth/x"), 0);
  EXPECT_STREQ(buf, "/etc/zarn/bluetooth/x");
}

}  // namespace
