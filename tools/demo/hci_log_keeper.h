// Keeps every part of the stack's HCI log (btsnoop) in one file. The stack
// starts a new file every so many packets and keeps only the one before
// it, so a long run would lose its beginning: each part is opened as it is
// created and, once the next one is created (the stack closes a part
// first), appended to the kept file, the first part whole and the others
// without their file header.
//
//   HciLogKeeper keeper;
//   keeper.start(root, "btsnoop_hci.log", "/home/me/run.log", &error);  // before the stack opens its log
//   ... the stack runs and stops ...
//   keeper.finish(&error);
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>

namespace qxdemo {

class HciLogKeeper {
 public:
  HciLogKeeper() = default;
  ~HciLogKeeper();
  HciLogKeeper(const HciLogKeeper &) = delete;
  HciLogKeeper &operator=(const HciLogKeeper &) = delete;

  // Watches `dir` for the creation of the log `name` and writes the kept
  // file at `out` (owner only, as the stack keeps its own log). A log of
  // that name already in `dir` goes: the stack would truncate it. False
  // with the reason when the watch or the kept file cannot be made.
  bool start(const std::string &dir, const std::string &name, const std::string &out, std::string *error);
  // Once the stack has closed its log: the last part appended. False with
  // the reason when a part could not be kept or none was written.
  bool finish(std::string *error);
  // The parts opened so far.
  size_t parts_taken();

 private:
  void stop_watching();
  void watch();
  void take_events();
  void lost_locked(const char *what);
  void append_part_locked();

  std::string name_, path_;
  int inotify_fd_ = -1, wake_fd_ = -1, out_fd_ = -1;
  int part_fd_ = -1;  // the part the stack writes now
  ino_t part_ino_ = 0;
  size_t parts_ = 0;  // appended so far
  std::string error_;
  std::thread thread_;
  std::mutex mu_;
};

}  // namespace qxdemo
