/*
 * Runs a program as a child process and talks to it in text lines over two pipes. start brings up
 * the controller front, writes the root, forks and waits for the "ready " line. From then on a
 * reader thread appends the child's output to lines_, and wait_line, call and status search that
 * list. mu_ guards lines_ and closed_, and cv_ wakes the waiters on each change. stop undoes it
 * all and also runs from the destructor.
 */
#include "head_unit_app.h"

#include "emulation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "boot_root.h"
#include "btvirt_server.h"

namespace qxtest {

HeadUnitApp::~HeadUnitApp() { stop(); }

bool HeadUnitApp::start(const std::string &program, const std::string &libdir, const std::string &socket,
                        std::string *error) {
  auto link = std::make_unique<BtvirtLink>(socket);
  // Write Link Policy Settings, Change Connection Packet Type and the idle
  // stack's liveness probe, which btvirt refuses and the stack goes on without.
  for (uint16_t op : {0x080D, 0x040F, 0x0000}) link->allow_unknown(op);
  front_ = std::make_unique<ControllerFront>(std::move(link));
  if (!front_->start(error)) return false;
  // The root has to be complete before the fork, since the child is pointed at it through
  // QXBT_ROOT.
  root_.write("etc/bluetooth/bt_stack.conf", "BtSnoopFileName=" + btsnoop_path() + "\nBtSnoopLogOutput=true\n");
  write_boot_root(root_, front_->slave_path(), "BCM43241B0");

  int in[2], out[2];
  // dup2 clears close-on-exec on 0 and 1, so the program keeps just those two ends. A leftover
  // copy of in[1] in the child would keep its input from ever ending.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return *error = "pipe", false;
  pid_ = fork();
  if (pid_ < 0) return *error = "fork", false;
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setenv("QXBT_ROOT", root_.path().c_str(), 1);
    setenv("LD_LIBRARY_PATH", libdir.c_str(), 1);
    // The program's own leak report would mix with its lines; its exit
    // status still tells.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    // Under emulation the emulator starts the armhf program.
    if (const char *launcher = emulator())
      execl(launcher, launcher, program.c_str(), static_cast<char *>(nullptr));
    else
      execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    // Reached only when exec fails. The child's pipe end then closes, the reader sets closed_, and
    // start fails without waiting out its 20 seconds.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_app_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { reader(fd); });
  if (!wait_line("ready ", std::chrono::seconds(20))) return *error = "the application did not start", false;
  return true;
}

// A read may end in mid-line, so the rest stays in partial: "ret a" and then " 0\ncb" give the
// line "ret a 0" and keep "cb". Text without a final newline is dropped at the end of output.
void HeadUnitApp::reader(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Closing the pipe is what tells the program to end, so it comes before the wait. The reader is
// joined once the child is gone and its output has ended, and the front goes last so that the
// program has its controller while it shuts down. Each part is reset, so a second call does
// nothing and returns -1.
int HeadUnitApp::stop(std::chrono::milliseconds limit) {
  int result = -1;
  if (to_app_ >= 0) {
    close(to_app_);
    to_app_ = -1;
  }
  if (pid_ > 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == pid_) {
      result = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (front_) {
    front_->stop();
    front_.reset();
  }
  return result;
}

std::optional<std::string> HeadUnitApp::wait_line(const std::string &prefix, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (size_t i = taken_; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) {
        // Lines before it stay for other waits; this one is taken.
        std::string line = lines_[i];
        // The "#" stops the line from matching its prefix again; lines() and dump() show it with
        // that mark.
        lines_[i].insert(0, "#");
        return line;
      }
    }
    // Once closed_ is set no more lines can come, so the wait ends early.
    if (closed_ || cv_.wait_until(g, until) == std::cv_status::timeout) {
      for (size_t i = taken_; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) return lines_[i];
      return std::nullopt;
    }
  }
}

std::string HeadUnitApp::call(const std::string &line, std::chrono::milliseconds limit) {
  const std::string text = line + "\n";
  if (to_app_ < 0 || write(to_app_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  const std::string name = line.substr(0, line.find(' '));
  std::optional<std::string> answer = wait_line("ret " + name + " ", limit);
  if (!answer) return "";
  // Skips "ret ", the name and a space: for "ret foo 0 x" that is 8 characters, leaving "0 x".
  return answer->substr(4 + name.size() + 1);
}

int HeadUnitApp::status(const std::string &line, std::chrono::milliseconds limit) {
  const std::string answer = call(line, limit);
  if (answer.empty()) return -1;
  return std::atoi(answer.c_str());
}

std::vector<std::string> HeadUnitApp::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string HeadUnitApp::dump() const {
  std::string out;
  for (const std::string &l : lines()) out += l + "\n";
  return out;
}

}  // namespace qxtest
