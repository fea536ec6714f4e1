/*
 * A watch thread follows file creations in a directory through inotify and holds the newest part
 * open, so its data survives a later rename or unlink. When the next part appears, the held one is
 * copied to the output file. Call start before the log is created and finish after its writer has
 * closed it; finish joins the thread, then copies the last part. The mutex guards the held part,
 * the count and the first error, which the thread shares with callers.
 */
#include "hci_log_keeper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace qxdemo {

namespace {

constexpr off_t kFileHeader = 16;  // "btsnoop\0" version(4) datalink(4)

}  // namespace

// The thread must end before the descriptors it polls are closed.
HciLogKeeper::~HciLogKeeper() {
  stop_watching();
  for (int fd : {inotify_fd_, wake_fd_, part_fd_, out_fd_})
    if (fd >= 0) close(fd);
}

bool HciLogKeeper::start(const std::string &dir, const std::string &name, const std::string &out,
                         std::string *error) {
  name_ = name;
  path_ = dir + "/" + name;
  // A log left in a kept root would be reopened and truncated, not created.
  unlink(path_.c_str());
  out_fd_ = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open applies only to a new file, so fchmod also narrows an existing one.
  if (out_fd_ < 0 || fchmod(out_fd_, 0600) != 0) return *error = strerror(errno), false;
  // Non-blocking, so the read loop in take_events ends once the queue is empty.
  inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (inotify_fd_ < 0 || wake_fd_ < 0 || inotify_add_watch(inotify_fd_, dir.c_str(), IN_CREATE) < 0)
    return *error = strerror(errno), false;
  thread_ = std::thread([this] { watch(); });
  return true;
}

bool HciLogKeeper::finish(std::string *error) {
  stop_watching();
  std::lock_guard<std::mutex> lock(mu_);
  if (part_fd_ >= 0) append_part_locked();
  if (out_fd_ >= 0 && close(out_fd_) != 0) lost_locked(strerror(errno));
  // Cleared so that the destructor does not close it again.
  out_fd_ = -1;
  if (parts_ == 0) lost_locked("the stack wrote no HCI log");
  *error = error_;
  return error_.empty();
}

size_t HciLogKeeper::parts_taken() {
  std::lock_guard<std::mutex> lock(mu_);
  return parts_ + (part_fd_ >= 0 ? 1 : 0);
}

void HciLogKeeper::stop_watching() {
  // Lets the destructor follow finish, or a start that failed, without a second join.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof(one));
  thread_.join();
}

void HciLogKeeper::watch() {
  for (;;) {
    pollfd p[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // A part created just before the stop is taken too.
    if (p[0].revents != 0 || p[1].revents != 0) take_events();
    if (p[1].revents != 0) return;
  }
}

void HciLogKeeper::take_events() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(inotify_fd_, buf, sizeof(buf));
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
      // Records vary in size: e->len counts the name with its padding.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      std::lock_guard<std::mutex> lock(mu_);
      if (e->mask & IN_Q_OVERFLOW) lost_locked("the watch of the HCI log overflowed");
      if (e->len == 0 || name_ != e->name) continue;
      // Opened late, the path may already name a later part (the one taken
      // last, or one whose own event is still queued): a part was missed.
      const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      // The held descriptor keeps its inode in use, so an equal number means the same file, not a
      // reused one.
      if (fd < 0 || fstat(fd, &st) != 0 || (part_fd_ >= 0 && st.st_ino == part_ino_)) {
        if (fd >= 0) close(fd);
        lost_locked("a part of the HCI log went before it was kept");
        continue;
      }
      if (part_fd_ >= 0) append_part_locked();
      part_fd_ = fd;
      part_ino_ = st.st_ino;
    }
  }
}

void HciLogKeeper::lost_locked(const char *what) {
  // The first failure is kept, as later ones often follow from it.
  if (error_.empty()) error_ = what;
}

void HciLogKeeper::append_part_locked() {
  // A second part of 1000 bytes adds 984, from offset 16.
  off_t at = parts_ == 0 ? 0 : kFileHeader;
  char buf[64 * 1024];
  for (bool writing = true; writing;) {
    const ssize_t n = pread(part_fd_, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    for (ssize_t done = 0; done < n;) {
      // A write may take fewer bytes than asked, so the rest is retried.
      const ssize_t w = write(out_fd_, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        lost_locked(strerror(errno));
        writing = false;
        break;
      }
      done += w;
    }
  }
  close(part_fd_);
  part_fd_ = -1;
  ++parts_;
}

}  // namespace qxdemo
