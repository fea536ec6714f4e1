// A small filesystem of the test's own: a tmpfs mounted in a private mount
// namespace, seen only by the thread that runs the body, and gone with it.
// Needs root (or a user namespace); callers skip when it cannot be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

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

// Called from a body of run_on_small_tmpfs: makes `run_there` (a way of
// running a function on another thread, e.g. on the stack task) run on a
// thread that sees the body's mounts, runs `body`, and puts that thread back
// in the namespace it had. False, without running the body, when the thread
// cannot join.
inline bool with_thread_in_this_namespace(const std::function<void(const std::function<void()> &)> &run_there,
                                          const std::function<void()> &body) {
  const int ns = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  int old = -1;
  bool joined = false;
  run_there([&] {
    old = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    // A thread that shares its filesystem attributes cannot change namespace.
    joined = old >= 0 && unshare(CLONE_FS) == 0 && setns(ns, CLONE_NEWNS) == 0;
  });
  ::close(ns);
  if (joined) body();
  if (joined) run_there([&] { setns(old, CLONE_NEWNS); });
  if (old >= 0) ::close(old);
  return joined;
}

}  // namespace qxtest
