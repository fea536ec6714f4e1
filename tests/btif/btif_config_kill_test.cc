// ctest: TIMEOUT=300 WRAP=btsock_thread_create
// What an interrupted save leaves: a store process killed after each file
// operation of a save, or at random moments during bursts of saves, and a
// model of a power cut (data and names not yet synced are lost) over the
// recorded operations of a save. Each time the store must load again with
// every bond of the last save that completed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include "store_rig.h"

using namespace storetest;

// No save thread: every save runs on the thread that asks for it. A fork
// while a save thread held the store's lock would leave the child waiting on
// it for ever.
extern "C" int __wrap_btsock_thread_create(btsock_signaled_cb, btsock_cmd_cb) { return -1; }

namespace {

size_t g_kill_at = 0;
void kill_after(size_t count) {
  if (count == g_kill_at) raise(SIGKILL);
}

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override { OpRecorder::get().install(); }
  void TearDown() override {
    OpRecorder::get().after_op = nullptr;
    OpRecorder::get().uninstall();
  }
};

// A store with bond 1 saved twice (so both files hold it) and bond 2 set.
void prepare(int upto) {
  btif_config_init();
  for (int d = 1; d < upto; ++d) store_bond(d);
  btif_config_flush();
  btif_config_flush();
  btif_config_set_int("Local", "Adapter", "Marker", 1);
  btif_config_flush();
  store_bond(upto);
}

// Loads the store afresh, as the next start does.
void restart() {
  btif_config_reset();
  btif_config_init();
}

}  // namespace

TEST_F(KillTest, AKillAfterEachFileOperationOfASaveLeavesALoadableStore) {
  size_t ops_of_a_save;
  {
    StoreRoot root;
    prepare(2);
    OpRecorder::get().clear();
    btif_config_flush();
    ops_of_a_save = OpRecorder::get().ops().size();
  }
  ASSERT_GE(ops_of_a_save, 8u);
  for (size_t k = 1; k <= ops_of_a_save; ++k) {
    SCOPED_TRACE(k);
    StoreRoot root;
    prepare(2);
    OpRecorder::get().clear();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_kill_at = k;
      OpRecorder::get().after_op = kill_after;
      btif_config_flush();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    restart();
    EXPECT_TRUE(has_bond(1));
    if (k == ops_of_a_save) {
      EXPECT_TRUE(has_bond(2)) << "the save had completed";
    }
    EXPECT_FALSE(StoreRoot::exists(root.store("bt_config.xml.bad")));
  }
}

TEST_F(KillTest, KillsAtRandomMomentsDuringBurstsOfSaves) {
  std::mt19937 rng(39);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    StoreRoot root;
    prepare(2);
    btif_config_flush();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      OpRecorder::get().uninstall();
      for (int d = 3;; ++d) {
        store_bond(d);
        btif_config_flush();
        if (write(fds[1], &d, sizeof(d)) != sizeof(d)) _exit(1);
      }
    }
    close(fds[1]);
    usleep(5000 + rng() % 60000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    int done = 2, d;
    while (read(fds[0], &d, sizeof(d)) == sizeof(d)) done = d;
    close(fds[0]);
    restart();
    for (int b = 1; b <= done; ++b) ASSERT_TRUE(has_bond(b)) << b << " of " << done;
  }
}

namespace {

// The disk after a power cut: file data lasts once its file was synced;
// names (creations, renames, unlinks) last once the directory was synced,
// or at once on a file system that orders them itself.
class PowerCutModel {
 public:
  // `files`: the directory's files (by name) before the operations, all on
  // disk; `dir`: the directory the operations name.
  PowerCutModel(const std::string &dir, const std::map<std::string, std::string> &files, bool names_at_once)
      : dir_(dir), names_at_once_(names_at_once) {
    for (const auto &[name, data] : files) {
      int inode = next_++;
      data_[inode] = durable_data_[inode] = data;
      names_[dir + "/" + name] = inode;
    }
    durable_names_ = names_;
  }
  void apply(const FileOp &o) {
    switch (o.op) {
      case Op::kOpen:
        if (!o.directory && names_.count(o.path) == 0) {
          int inode = next_++;
          data_[inode] = durable_data_[inode] = "";
          names_[o.path] = inode;
        }
        break;
      case Op::kWrite:
        data_[names_.at(o.path)] += o.data;
        break;
      case Op::kFsync:
        if (o.path == dir_) {
          durable_names_ = names_;
        } else {
          durable_data_[names_.at(o.path)] = data_[names_.at(o.path)];
        }
        break;
      case Op::kRename:
        names_[o.to] = names_.at(o.path);
        names_.erase(o.path);
        break;
      case Op::kUnlink:
        names_.erase(o.path);
        break;
      case Op::kClose:
        break;
    }
    if (names_at_once_) durable_names_ = names_;
  }
  // Writes what survives into `into`, named as in the store directory.
  void survivors(const std::string &into) const {
    std::filesystem::create_directories(into);
    for (const auto &[path, inode] : durable_names_) {
      std::string name = std::filesystem::path(path).filename().string();
      std::ofstream(into + "/" + name, std::ios::binary) << durable_data_.at(inode);
    }
  }

 private:
  std::string dir_;
  bool names_at_once_;
  int next_ = 0;
  std::map<std::string, int> names_, durable_names_;
  std::map<int, std::string> data_, durable_data_;
};

}  // namespace

TEST_F(KillTest, APowerCutAtAnyPointOfASaveLeavesTheLastCompletedSave) {
  for (bool names_at_once : {false, true}) {
    SCOPED_TRACE(names_at_once ? "names last at once" : "names last at the directory sync");
    std::vector<FileOp> ops;
    std::map<std::string, std::string> before;
    std::string dir;
    {
      StoreRoot root;
      prepare(2);
      dir = root.dir();
      for (const auto &e : std::filesystem::directory_iterator(dir)) {
        before[e.path().filename().string()] = StoreRoot::read(e.path());
      }
      OpRecorder::get().clear();
      btif_config_flush();
      ops = OpRecorder::get().ops();
    }
    for (size_t cut = 0; cut <= ops.size(); ++cut) {
      SCOPED_TRACE(cut);
      StoreRoot root;
      PowerCutModel model(dir, before, names_at_once);
      for (size_t i = 0; i < cut; ++i) model.apply(ops[i]);
      model.survivors(root.dir());
      restart();
      EXPECT_TRUE(has_bond(1));
      if (cut == ops.size()) {
        EXPECT_TRUE(has_bond(2));
      }
    }
  }
}
