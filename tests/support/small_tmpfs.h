// A small filesystem of the test's own: a tmpfs mounted in a private mount
// namespace, seen only by the thread that runs the body, and gone with it.
// Needs root (or a user namespace); callers skip when it cannot be made.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <string>
#include <thread>

namespace qxtest {

// Mounts a tmpfs of `size` (mount option text, e.g. "64k") on the existing
// directory `mnt` and runs `body` on a thread that sees it. Returns false,
// without running the body, when the mount namespace or the mount fails.
inline bool run_on_small_tmpfs(const std::string &mnt, const char *size, const std::function<void()> &body) {
  bool mounted = false;
  std::thread t([&] {
    const std::string opts = std::string("size=") + size;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mnt.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      return;
    mounted = true;
    body();
    umount2(mnt.c_str(), MNT_DETACH);
  });
  t.join();
  return mounted;
}

}  // namespace qxtest
