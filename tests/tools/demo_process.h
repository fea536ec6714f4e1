// The demo binary in a process of its own for the tests of its modes, its
// output read through pipes; QXBT_DEMO_BIN names the binary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace qxtest {

// The demo in a process of its own, its output read through pipes.
class Demo {
 public:
  ~Demo() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  bool start(const std::vector<std::string> &args) {
    const char *bin = QXBT_DEMO_BIN;
    std::vector<std::string> words;
    // Under emulation the emulator starts the armhf binary.
    if (const char *emulator = getenv("QXBT_EMULATOR"); emulator != nullptr && *emulator != '\0')
      words.push_back(emulator);
    words.push_back(bin);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Reads until `marker` shows in the output (`times` times) or `limit`
  // passes; whether it did.
  bool wait_for(const std::string &marker, std::chrono::milliseconds limit, size_t times = 1) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count(marker) < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Reads both pipes to their end and waits for the exit; the status, or
  // nothing when the demo did not end within `limit`.
  std::optional<int> finish(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0 || err_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pump(static_cast<int>(left.count()));
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // How often `marker` shows in the output so far.
  size_t count(const std::string &marker) const {
    size_t n = 0;
    for (size_t at = out_text_.find(marker); at != std::string::npos; at = out_text_.find(marker, at + 1)) ++n;
    return n;
  }
  void signal(int sig) { kill(pid_, sig); }
  // Writes `text` to the demo's standard input; false when it did not all go.
  bool input(const std::string &text) {
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Ends the demo's standard input.
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  pid_t pid() const { return pid_; }
  const std::string &out() const { return out_text_; }
  const std::string &err() const { return err_text_; }

 private:
  // One read of whatever is ready; false at the end of both pipes or on a
  // timeout.
  bool pump(int timeout_ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return false;
    int *fds[2] = {&out_, &err_};
    std::string *texts[2] = {&out_text_, &err_text_};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(*fds[i], buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
    return out_ >= 0 || err_ >= 0;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

// The address after "as " in the demo's "joined" line.
inline std::string joined_address(const std::string &out) {
  const size_t at = out.find(" as ");
  return at == std::string::npos ? "" : out.substr(at + 4, 17);
}

}  // namespace qxtest
