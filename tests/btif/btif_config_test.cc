// ctest: WRAP=btsock_thread_create,btsock_thread_post_cmd
// ctest: LABELS=tsan
// The configuration tree over a store of its own: the tree's operations, the
// debounced save on a save worker, the rotation of the store files with the
// order of their operations, the failures of each step, and the load order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "log_capture.h"
#include "store_rig.h"

using namespace storetest;

namespace {

// The save worker: takes posted commands and runs the store's command
// callback on a thread of its own, as the poll thread does.
class SaveWorker {
 public:
  // One worker serves the whole process, because the wrapped C functions have no other way to
  // reach it. Its state therefore outlives a test: start() resets the count, and drain() must put
  // stop_ and refuse back for the next test.
  static SaveWorker &get() {
    static SaveWorker w;
    return w;
  }
  // While this is true, post() fails and the store saves on the calling thread instead. That is
  // the state every test begins in, and ConfigTest::start() relies on it to finish its saves
  // before it returns.
  bool refuse = true;
  // A refused post touches neither the queue nor the count, so posted() counts accepted commands
  // only.
  bool post(int type) {
    if (refuse) return false;
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(type);
    ++posted_;
    cv_.notify_all();
    return true;
  }
  // Call this only while no worker runs: assigning to a std::thread that is still joinable ends
  // the process. A test calls it after the fixture's start(), whose saves would otherwise go to
  // the worker.
  void start() {
    refuse = false;
    posted_ = 0;
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        // The wait ends on a stop or on a command, but the loop returns only when the queue is
        // empty. A stop with commands still queued therefore runs them first, which drain()
        // depends on.
        cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        int type = queue_.front();
        // The callback must run without the lock. It calls the test's sleep hook, which may ask
        // for another save and so come back into post() on this same thread; with mu_ still held
        // that would deadlock.
        l.unlock();
        cfg_cmd_callback(-1, type, 0, 0);
        l.lock();
        // The command stays at the front while it runs. Posts only append, so the entry removed
        // here is the one just run, even when the callback queued another behind it.
        queue_.pop_front();
        cv_.notify_all();
      }
    });
  }
  // Runs every queued command, then ends the worker.
  void drain() {
    {
      // stop_ changes under the lock so that the worker cannot test its condition, miss the change
      // and then sleep through the notification.
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // The fixture drains after every test, including those that never started a worker, hence the
    // joinable check. After the join nothing else touches the members, so the resets below need no
    // lock.
    if (thread_.joinable()) thread_.join();
    stop_ = false;
    refuse = true;
  }
  // Tests read this after drain(), when the joined worker can no longer add to it.
  int posted() const { return posted_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  std::thread thread_;
  bool stop_ = false;
  int posted_ = 0;
};

// Runs inside the store's sleep, on the thread that is saving. A test uses it to make changes at
// an exact point of the quiet period. Set it before the worker starts, and read g_sleeps only
// after drain().
std::function<void()> g_on_sleep;
std::vector<unsigned> g_sleeps;
// Records the length asked for and returns without waiting, so the debounce rounds take no real
// time and can be counted exactly.
void test_sleep(unsigned seconds) {
  g_sleeps.push_back(seconds);
  if (g_on_sleep) g_on_sleep();
}

}  // namespace

// No thread is made here. The handle 7 only has to come back in the post below, which shows that
// the store uses the handle it was given.
extern "C" int __wrap_btsock_thread_create(btsock_signaled_cb, btsock_cmd_cb) { return 7; }
// Save commands carry no payload, so the size must be 0. The result passes the worker's refusal on
// to the store, which then has to save by itself.
extern "C" bool __wrap_btsock_thread_post_cmd(int handle, int type, const unsigned char *, int size, uint32_t) {
  EXPECT_EQ(handle, 7);
  EXPECT_EQ(size, 0);
  return SaveWorker::get().post(type);
}

// Each test gets a store root and a diagnostics recorder of its own, with file operations recorded
// and sleeps replaced. The save worker refuses commands until a test starts it. Tests that need a
// quiet tree call start() first; those about loading write their files and call btif_config_init()
// themselves.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpRecorder::get().install();
    g_sleeps.clear();
    g_on_sleep = nullptr;
    btif_config_set_sleep(test_sleep);
  }
  void TearDown() override {
    // The worker has to end first: until then it may still call test_sleep and do recorded file
    // operations, which the next two lines take away.
    SaveWorker::get().drain();
    btif_config_set_sleep(nullptr);
    OpRecorder::get().uninstall();
  }
  // Starts the store and saves what the start changed, so that each test
  // begins with a quiet tree.
  void start() {
    // With the worker refusing, the save that init asks for runs right here, and the flush writes
    // whatever is left. The recorder and the diagnostics are cleared last, since a start without
    // store files itself writes a file and reports 513.
    btif_config_init();
    btif_config_flush();
    OpRecorder::get().clear();
    diags_.clear();
  }
  StoreRoot root_;
  qxtest::DiagRecorder diags_;
};

// ---- The tree ----

TEST_F(ConfigTest, GetReportsTheStoredTypeAndSizeOnEveryRefusal) {
  start();
  ASSERT_TRUE(btif_config_set_str("Remote", "k", "Name", "phone"));  // 6 bytes with its NUL
  ASSERT_TRUE(btif_config_set_int("Remote", "k", "DevClass", 0x5a020c));
  // Size and type go both ways: the caller passes its buffer size and the type it wants, and gets
  // back what is stored. For "phone" that is 6 bytes and the string type, whether the read
  // succeeds or is refused.
  struct Case {
    const char *what;
    const char *name;
    int want_type;
    int buffer;  // -1: a NULL buffer
    bool ok;
    int bytes, type;
  } cases[] = {
      {"string read whole", "Name", BTIF_CFG_TYPE_STR, 6, true, 6, BTIF_CFG_TYPE_STR},
      {"buffer one byte short", "Name", BTIF_CFG_TYPE_STR, 5, false, 6, BTIF_CFG_TYPE_STR},
      {"NULL buffer asks the size", "Name", BTIF_CFG_TYPE_STR, -1, false, 6, BTIF_CFG_TYPE_STR},
      {"int stored as a string", "Name", BTIF_CFG_TYPE_INT, 64, false, 6, BTIF_CFG_TYPE_STR},
      {"volatile bit must match", "Name", BTIF_CFG_TYPE_STR | BTIF_CFG_TYPE_VOLATILE, 64, false, 6,
       BTIF_CFG_TYPE_STR},
      {"int read", "DevClass", BTIF_CFG_TYPE_INT, 4, true, 4, BTIF_CFG_TYPE_INT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char buf[64];
    // The NULL-buffer case passes a size of 0 and still expects 6 back, so a caller can ask for
    // the size, allocate, and read again.
    int bytes = c.buffer < 0 ? 0 : c.buffer;
    int type = c.want_type;
    EXPECT_EQ(btif_config_get("Remote", "k", c.name, c.buffer < 0 ? nullptr : buf, &bytes, &type), c.ok);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(type, c.type);
  }
  // Filled beforehand so that the emptied string shows. The 5 bytes are one too few for "phone"
  // with its NUL.
  char buf[5] = "xxxx";
  int bytes = sizeof(buf);
  EXPECT_FALSE(btif_config_get_str("Remote", "k", "Name", buf, &bytes));
  EXPECT_STREQ(buf, "") << "a refused string read leaves an empty string";
  // When nothing is stored there is no size to report, so the caller's 9 must come back unchanged.
  int missing_bytes = 9, missing_type = 1;
  EXPECT_FALSE(btif_config_get("Remote", "k", "Missing", buf, &missing_bytes, &missing_type));
  EXPECT_EQ(missing_bytes, 9);
}

TEST_F(ConfigTest, SetCountsChangesAndStoresANullStringAsAnEmptyOne) {
  start();
  EXPECT_TRUE(btif_config_set_str("Remote", "k", "Name", nullptr));
  char buf[8];
  int bytes = sizeof(buf);
  ASSERT_TRUE(btif_config_get_str("Remote", "k", "Name", buf, &bytes));
  // The one byte is the NUL, so a null string is stored as a real value and not as a missing one.
  EXPECT_EQ(bytes, 1);
  EXPECT_TRUE(btif_config_set_str("Remote", "k", "Name", ""));  // the same value counts again
  // The count so far: the null string makes 1, the empty string 2. Setting an equal value is not
  // filtered out.
  EXPECT_EQ(btif_config_cached_change(), 2);
  EXPECT_TRUE(btif_config_set("Remote", "k", "Rssi", "\x01", 1, BTIF_CFG_TYPE_BIN | BTIF_CFG_TYPE_VOLATILE));
  EXPECT_EQ(btif_config_cached_change(), 2) << "a volatile value is no change";
  EXPECT_FALSE(btif_config_remove("Remote", "k", "Missing"));
  EXPECT_FALSE(btif_config_remove("Remote", "nokey", nullptr));
  EXPECT_EQ(btif_config_cached_change(), 2) << "a missing key removed counts no change";
  EXPECT_TRUE(btif_config_remove("Remote", "k", "Name"));
  EXPECT_EQ(btif_config_cached_change(), 3);
  // Removing Name leaves the key, which still holds Rssi. A null value name makes exist and remove
  // act on the whole key.
  EXPECT_TRUE(btif_config_exist("Remote", "k", nullptr));
  EXPECT_TRUE(btif_config_remove("Remote", "k", nullptr));
  EXPECT_FALSE(btif_config_exist("Remote", "k", nullptr));
  // An empty section or a null value name is refused, not stored under an empty tag.
  EXPECT_FALSE(btif_config_set_str("", "k", "Name", "x"));
  EXPECT_FALSE(btif_config_set_str("Remote", "k", nullptr, "x"));
}

TEST_F(ConfigTest, VolatileValuesAreNeverWritten) {
  start();
  btif_config_set("Remote", "k", "Rssi", "\x7f", 1, BTIF_CFG_TYPE_BIN | BTIF_CFG_TYPE_VOLATILE);
  btif_config_set_str("Remote", "k", "Name", "kept");
  btif_config_flush();
  std::string xml = StoreRoot::read(root_.store("bt_config.xml"));
  // Finding "kept" proves that the flush wrote this file, so the missing Rssi below is not just
  // the result of a save that never ran.
  EXPECT_NE(xml.find("kept"), std::string::npos);
  EXPECT_EQ(xml.find("Rssi"), std::string::npos);
}

TEST_F(ConfigTest, NextKeyReturnsTheLastKeyTogetherWithMinusOne) {
  start();
  char name[128];
  // The size is both input and output, so it must be set again before each call; otherwise the
  // length of the last key would become the next buffer size.
  int bytes = sizeof(name);
  EXPECT_EQ(btif_config_next_key(0, "Remote", name, &bytes), -1) << "no section";
  btif_config_set_int("Remote", "00:11:22:33:44:55", "DevType", 1);
  bytes = sizeof(name);
  // The same -1 means no section, last key and, further down, short buffer. A loop that stops at
  // -1 before using the name would lose the last key.
  EXPECT_EQ(btif_config_next_key(0, "Remote", name, &bytes), -1);
  EXPECT_STREQ(name, "00:11:22:33:44:55");
  // 17 characters of address text and the NUL.
  EXPECT_EQ(bytes, 18);
  btif_config_set_int("Remote", "second", "DevType", 1);
  bytes = sizeof(name);
  short pos = btif_config_next_key(0, "Remote", name, &bytes);
  // Another key follows, so the result is the position to pass to the next call.
  EXPECT_EQ(pos, 1);
  bytes = sizeof(name);
  EXPECT_EQ(btif_config_next_key(pos, "Remote", name, &bytes), -1);
  EXPECT_STREQ(name, "second");
  bytes = 3;
  EXPECT_EQ(btif_config_next_key(0, "Remote", name, &bytes), -1);
  EXPECT_EQ(bytes, 18) << "a short buffer gets the size it needs";
}

TEST_F(ConfigTest, PruningDropsTheOldestUnbondedDevicesDownToHalf) {
  // A device holding a value under one of these names counts as bonded and is kept by the pruning.
  static const char *const kFilter[] = {"LinkKey", "LE_KEY_PENC", "LE_KEY_PID",
                                        "LE_KEY_PCSRK", "LE_KEY_LENC", "LE_KEY_LCSRK"};
  start();
  // 512 devices: every second one of the first 600 stored positions bonded.
  for (int d = 0; d < 512; ++d) {
    // Even numbers below 400 give 200 bonded devices. The other 312 are the 200 odd numbers below
    // 400 and the 112 from 400 to 511.
    if (d % 2 == 0 && d < 400) {
      store_bond(d);
    } else {
      btif_config_set_int("Remote", device_address(d).c_str(), "DevType", 1);
    }
  }
  // The section holds 512 keys, so a maximum of 513 is not reached and nothing goes; a maximum of
  // exactly 512 prunes.
  EXPECT_FALSE(btif_config_filter_remove("Remote", kFilter, 6, 513)) << "below the maximum";
  int before = btif_config_cached_change();
  EXPECT_TRUE(btif_config_filter_remove("Remote", kFilter, 6, 512));
  // Dropping 256 devices counts as one change, not 256.
  EXPECT_EQ(btif_config_cached_change(), before + 1);
  const std::vector<std::string> left = section_keys("Remote");
  ASSERT_EQ(left.size(), 256u);
  // The 200 bonded ones stay in their order; of the 312 unbonded, the oldest
  // 256 went, so the newest 56 remain after them.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(left[i], device_address(2 * i)) << i;
  // The 256 oldest unbonded are the 200 odd numbers below 400 and then 400 to 455, so the
  // survivors run from 456 to 511.
  for (int i = 0; i < 56; ++i) EXPECT_EQ(left[200 + i], device_address(456 + i)) << i;
  for (int d = 0; d < 400; d += 2) EXPECT_TRUE(has_bond(d));
}

TEST_F(ConfigTest, PruningKeepsAFullSectionOfBondedDevices) {
  static const char *const kFilter[] = {"LinkKey"};
  start();
  for (int d = 0; d < 512; ++d) store_bond(d);
  int before = btif_config_cached_change();
  // The section is at its maximum, but with no unbonded device to drop the call reports false and
  // counts no change. Bonds are never given up to make room.
  EXPECT_FALSE(btif_config_filter_remove("Remote", kFilter, 1, 512));
  EXPECT_EQ(btif_config_cached_change(), before);
  EXPECT_TRUE(has_bond(0) && has_bond(511));
}

TEST_F(ConfigTest, LimitsRefuseTheSetAndLeaveTheTreeIntact) {
  start();
  // Values 0 to 1989 make 1,990 children, the most one key takes.
  for (int i = 0; i < 1990; ++i) ASSERT_TRUE(btif_config_set_int("Remote", "k", std::to_string(i).c_str(), i)) << i;
  EXPECT_FALSE(btif_config_set_int("Remote", "k", "1990", 1990)) << "the 1,991st child";
  std::string big(32000, 'x');
  // The refused value aims at the existing "0", which must keep its old value: the size has to be
  // checked before the stored one is touched. 31,999 bytes is the largest that passes.
  EXPECT_FALSE(btif_config_set("Remote", "k", "0", big.data(), 32000, BTIF_CFG_TYPE_BIN));
  EXPECT_TRUE(btif_config_set("Remote", "other", "big", big.data(), 31999, BTIF_CFG_TYPE_BIN));
  int v = -1;
  EXPECT_TRUE(btif_config_get_int("Remote", "k", "0", &v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(btif_config_get_int("Remote", "k", "1989", &v));
  EXPECT_EQ(v, 1989);
  // The largest accepted key and value must also survive a save and a load, so the reader's limits
  // cannot be lower than the setter's.
  btif_config_flush();
  btif_config_reset();
  btif_config_init();
  EXPECT_TRUE(btif_config_get_int("Remote", "k", "1989", &v));
  EXPECT_EQ(get_bin("Remote", "other", "big").size(), 31999u);
}

// ---- Debounced saving ----

TEST_F(ConfigTest, ABurstOfChangesGivesOneWriteAfterTheQuietPeriod) {
  start();
  int sleeps = 0;
  // The first sleep changes the tree, so the store must sleep again before it writes. The fifty
  // save requests come while the first command is running, and together they queue just one more.
  g_on_sleep = [&] {
    if (++sleeps == 1) {
      for (int d = 2; d < 52; ++d) {
        store_bond(d);
        btif_config_save();
      }
    }
  };
  SaveWorker::get().start();
  store_bond(1);
  btif_config_save();
  SaveWorker::get().drain();
  // The first command sleeps twice and writes. The second then finds nothing changed, and neither
  // sleeps nor writes.
  EXPECT_EQ(OpRecorder::get().count_opens_of("bt_config.new"), 1u);
  EXPECT_EQ(g_sleeps, (std::vector<unsigned>{3, 3})) << "a changed round, then a quiet one";
  EXPECT_EQ(SaveWorker::get().posted(), 2) << "one command queued at a time";
  EXPECT_EQ(btif_config_cached_change(), 0);
  btif_config_reset();
  btif_config_init();
  for (int d = 1; d < 52; ++d) EXPECT_TRUE(has_bond(d)) << d;
}

TEST_F(ConfigTest, ChangesThatNeverPauseAreWrittenAfterAHundredRounds) {
  start();
  int n = 0;
  // Every round sees a new change, so the quiet period never comes. Only the limit of 100 rounds
  // ends the wait, and the single command still writes once.
  g_on_sleep = [&] { btif_config_set_int("Local", "Adapter", "Counter", ++n); };
  SaveWorker::get().start();
  store_bond(1);
  btif_config_save();
  SaveWorker::get().drain();
  EXPECT_EQ(g_sleeps.size(), 100u);
  EXPECT_EQ(OpRecorder::get().count_opens_of("bt_config.new"), 1u);
}

TEST_F(ConfigTest, SeveralSaveRequestsQueueOneCommand) {
  start();
  g_on_sleep = [] {};
  SaveWorker::get().start();
  store_bond(1);
  btif_config_save();
  btif_config_save();
  btif_config_save();
  SaveWorker::get().drain();
  EXPECT_EQ(SaveWorker::get().posted(), 1);
}

TEST_F(ConfigTest, FlushWritesAtOnce) {
  start();
  btif_config_flush();
  EXPECT_EQ(OpRecorder::get().count_opens_of("bt_config.new"), 0u) << "nothing changed";
  store_bond(1);
  btif_config_flush();
  EXPECT_EQ(OpRecorder::get().count_opens_of("bt_config.new"), 1u);
  // A flush skips the debounce altogether.
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(ConfigTest, ARefusedSaveCommandSavesOnTheCallingThread) {
  start();  // the worker refuses every command
  store_bond(1);
  EXPECT_EQ(btif_config_save(), 1);
  EXPECT_EQ(OpRecorder::get().count_opens_of("bt_config.new"), 1u);
  EXPECT_EQ(btif_config_cached_change(), 0);
  // The second change checks that a refused command does not stay marked as queued. If it did,
  // this save would wait for a command that never runs.
  store_bond(2);
  btif_config_save();
  EXPECT_EQ(OpRecorder::get().count_opens_of("bt_config.new"), 2u) << "a later change is saved too";
  btif_config_reset();
  btif_config_init();
  EXPECT_TRUE(has_bond(1) && has_bond(2));
}

// ---- Rotation ----

TEST_F(ConfigTest, TheNewFileIsPrivateFromItsCreationAndSyncedBeforeEveryRename) {
  start();
  store_bond(1);
  btif_config_flush();
  store_bond(2);
  // Cleared after the first save, so the indexes below all belong to one rotation that has an
  // existing bt_config.xml to move aside.
  OpRecorder::get().clear();
  btif_config_flush();
  std::vector<FileOp> ops = OpRecorder::get().ops();
  const std::string xml = root_.store("bt_config.xml"), old = root_.store("bt_config.old"),
                    fresh = root_.store("bt_config.new");
  // -1 means not seen. As open_new must be at least 0 and each later index must be greater than
  // the one before, the chain of comparisons also fails when a step is missing.
  int open_new = -1, fsync_new = -1, close_new = -1, rename_xml = -1, rename_new = -1, dir_sync = -1;
  for (size_t i = 0; i < ops.size(); ++i) {
    const FileOp &o = ops[i];
    if (o.op == Op::kOpen && o.path == fresh) {
      open_new = i;
      // The mode is checked at the open itself, because a later change of mode would leave the
      // link keys readable by others for a moment.
      EXPECT_EQ(o.mode, 0600u);
    }
    if (o.op == Op::kFsync && o.path == fresh) fsync_new = i;
    if (o.op == Op::kClose && o.path == fresh) close_new = i;
    if (o.op == Op::kRename && o.path == xml && o.to == old) rename_xml = i;
    if (o.op == Op::kRename && o.path == fresh && o.to == xml) rename_new = i;
    if (o.op == Op::kFsync && o.path == root_.dir()) dir_sync = i;
  }
  ASSERT_GE(open_new, 0);
  EXPECT_LT(open_new, fsync_new);
  EXPECT_LT(fsync_new, close_new);
  // The new file is complete and synced before any name moves. The current file then becomes
  // bt_config.old before the new one takes its name, and the directory sync comes last to make
  // both renames lasting.
  EXPECT_LT(close_new, rename_xml);
  EXPECT_LT(rename_xml, rename_new);
  EXPECT_LT(rename_new, dir_sync);
  struct stat st{};
  ASSERT_EQ(stat(xml.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(StoreRoot::exists(fresh));
  ASSERT_EQ(stat(root_.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the store directory made by init";
}

TEST_F(ConfigTest, AFailureBeforeTheRenamesLeavesBothFilesAsTheyWere) {
  start();
  // Two saves with different bonds give both files known and distinct contents to compare against.
  store_bond(1);
  btif_config_flush();
  store_bond(2);
  btif_config_flush();
  const std::string xml_before = StoreRoot::read(root_.store("bt_config.xml"));
  const std::string old_before = StoreRoot::read(root_.store("bt_config.old"));
  struct Case {
    const char *what;
    Op op;
  } cases[] = {{"write", Op::kWrite}, {"fsync", Op::kFsync}, {"close", Op::kClose}, {"open", Op::kOpen}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    diags_.clear();
    store_bond(3);
    int changes = btif_config_cached_change();
    // Arms a single failure, so each case fails one save and the flush after the loop goes
    // through.
    OpRecorder::get().fail_next(c.op, "bt_config.new");
    btif_config_flush();
    EXPECT_EQ(diags_.count(515), 1u);
    // A failed save must keep its count. If it fell to 0, the next flush would see nothing to do
    // and bond 3 would stay in memory only.
    EXPECT_EQ(btif_config_cached_change(), changes);
    EXPECT_EQ(StoreRoot::read(root_.store("bt_config.xml")), xml_before);
    EXPECT_EQ(StoreRoot::read(root_.store("bt_config.old")), old_before);
  }
  btif_config_flush();
  EXPECT_EQ(btif_config_cached_change(), 0);
  btif_config_reset();
  btif_config_init();
  EXPECT_TRUE(has_bond(3));
}

TEST_F(ConfigTest, AFailureAtOrAfterTheRenamesKeepsTheChangesForTheNextSave) {
  struct Case {
    const char *what;
    Op op;
    const char *suffix;
  } cases[] = {{"rename of bt_config.xml", Op::kRename, "bt_config.xml"},
               {"rename of bt_config.new", Op::kRename, "bt_config.new"},
               {"directory sync", Op::kFsync, "etc/zarn/bluetooth"}};
  start();
  int device = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case first completes a save, so the failing one has a current file to rotate.
    store_bond(1);
    btif_config_flush();
    diags_.clear();
    // The devices are 11, 12 and 13, so a bond saved by an earlier case cannot satisfy the check
    // of a later one.
    store_bond(++device);
    OpRecorder::get().fail_next(c.op, c.suffix);
    btif_config_flush();
    EXPECT_EQ(diags_.count(515), 1u);
    EXPECT_GT(btif_config_cached_change(), 0);
    // This save starts from whatever names the failed one left, possibly with bt_config.xml
    // already moved away. It must finish without a second 515 and leave no bt_config.new behind.
    btif_config_flush();
    EXPECT_EQ(btif_config_cached_change(), 0) << "the next save completes";
    EXPECT_EQ(diags_.count(515), 1u);
    btif_config_reset();
    btif_config_init();
    EXPECT_TRUE(has_bond(device));
    EXPECT_FALSE(StoreRoot::exists(root_.store("bt_config.new")));
  }
}

// ---- Loading ----

namespace {

// A store file holding the given bonds, as a save writes it.
std::string store_file_with(std::initializer_list<int> devices) {
  // Elements are called N1, N2 and so on by their place among their siblings; the real key is in
  // the Tag attribute. Binary values are hex, high digit first, so a byte 0x5a becomes "5a".
  std::string text = "<Tessomar>\n<N1 Tag=\"Remote\">\n";
  int k = 0;
  for (int d : devices) {
    std::string hex;
    for (unsigned char b : link_key_of(d)) {
      static const char kHex[] = "0123456789abcdef";
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    std::string n = "N" + std::to_string(++k);
    text += "<" + n + " Tag=\"" + device_address(d) + "\"><N1 Tag=\"LinkKey\" Type=\"binary\">" + hex + "</N1></" + n +
            ">\n";
  }
  return text + "</N1>\n</Tessomar>\n";
}

// Stops inside an attribute value, as a file cut short would.
const char kBroken[] = "<Tessomar><N1 Tag=\"Remote\"><N1 Tag=\"00:11";

}  // namespace

TEST_F(ConfigTest, LoadOrderTable) {
  // Bond 1 exists only in bt_config.xml, bond 2 only in bt_config.old and the third only in the
  // BlueZ files, so the bond found tells which source was loaded. 513 is expected once whenever
  // bt_config.xml could not be used, and a missing file gets no .bad copy.
  struct Case {
    const char *what;
    const char *xml;  // nullptr: missing
    const char *old;
    bool bluez;
    bool bond_xml, bond_old, bond_bluez;
    size_t diag513;
    bool xml_bad, old_bad;
  };
  // These strings must outlive the table, which keeps pointers into them.
  const std::string xml1 = store_file_with({1}), old2 = store_file_with({2});
  const Case cases[] = {
      {"good bt_config.xml", xml1.c_str(), old2.c_str(), true, true, false, false, 0, false, false},
      {"broken xml, good old", kBroken, old2.c_str(), true, false, true, false, 1, true, false},
      {"both broken, BlueZ", kBroken, kBroken, true, false, false, true, 1, true, true},
      {"nothing at all", nullptr, nullptr, false, false, false, false, 1, false, false},
      {"xml missing after a kill between the renames", nullptr, old2.c_str(), false, false, true, false, 1, false,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StoreRoot root;
    OpRecorder::get().install();
    qxtest::DiagRecorder diags;
    if (c.xml) root.write(root.store("bt_config.xml"), c.xml);
    if (c.old) root.write(root.store("bt_config.old"), c.old);
    // A leftover of an interrupted save. It is well formed, so only the load order keeps bond 9
    // out.
    root.write(root.store("bt_config.new"), store_file_with({9}));
    // The BlueZ files are also there in cases where a store file loads, to show that they are used
    // only when both store files fail.
    if (c.bluez) {
      root.write(root.bluez("00:AA:01:00:00:42/config"), "name Car\n");
      root.write(root.bluez("00:AA:01:00:00:42/linkkeys"),
                 "00:11:22:33:00:03 000102030405060708090A0B0C0D0E0F 0 4\n");
      for (const char *f : {"classes", "names", "types", "profiles"})
        root.write(root.bluez(std::string("00:AA:01:00:00:42/") + f), "00:11:22:33:00:03 1\n");
    }
    btif_config_init();
    EXPECT_EQ(has_bond(1), c.bond_xml);
    EXPECT_EQ(has_bond(2), c.bond_old);
    EXPECT_EQ(get_bin("Remote", "00:11:22:33:00:03", "LinkKey").size() == 16, c.bond_bluez);
    EXPECT_FALSE(has_bond(9)) << "bt_config.new is never loaded";
    EXPECT_EQ(diags.count(513), c.diag513);
    EXPECT_EQ(diags.count(515), 0u);
    EXPECT_EQ(StoreRoot::exists(root.store("bt_config.xml.bad")), c.xml_bad);
    EXPECT_EQ(StoreRoot::exists(root.store("bt_config.old.bad")), c.old_bad);
    if (c.xml_bad) {
      // The broken file is moved aside with its content intact, not emptied.
      EXPECT_EQ(StoreRoot::read(root.store("bt_config.xml.bad")), kBroken);
    }
    if (c.bluez) {
      // Only a completed import moves the BlueZ directory to its backup name; otherwise it stays
      // where it was.
      EXPECT_EQ(StoreRoot::exists(root.bluez()), !c.bond_bluez);
      EXPECT_EQ(StoreRoot::exists(root.root() + "/data/misc/bluetoothd_bak"), c.bond_bluez);
      struct stat st{};
      if (c.bond_bluez && stat((root.root() + "/data/misc/bluetoothd_bak").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0700u);
      }
    }
    // The start asks for a save (the migration mark); it rotates the loaded
    // content into place.
    int done = 0;
    EXPECT_TRUE(btif_config_get_int("Local", "Adapter", "BluezMigrationDone", &done));
    EXPECT_EQ(done, 1);
    // The second start must find the same bonds, so what came from the old file or from the import
    // does not depend on the first start's memory.
    btif_config_reset();
    btif_config_init();
    EXPECT_EQ(has_bond(1), c.bond_xml);
    EXPECT_EQ(has_bond(2), c.bond_old);
    if (c.bond_old) {
      EXPECT_TRUE(StoreRoot::exists(root.store("bt_config.old")));
    }
  }
}

TEST_F(ConfigTest, TheBluezDirectoryStaysWhenTheImportCannotBeSaved) {
  StoreRoot root;
  OpRecorder::get().install();
  root.write(root.bluez("00:AA:01:00:00:42/linkkeys"), "00:11:22:33:00:03 000102030405060708090A0B0C0D0E0F 0 4\n");
  for (const char *f : {"classes", "names", "types", "profiles"})
    root.write(root.bluez(std::string("00:AA:01:00:00:42/") + f), "00:11:22:33:00:03 1\n");
  // The directory is made beforehand and the failure armed before init, so that it hits the save
  // of the imported data. The BlueZ files are then the only lasting copy of the bond and must
  // stay.
  std::filesystem::create_directories(root.dir());
  OpRecorder::get().fail_next(Op::kWrite, "bt_config.new");
  qxtest::DiagRecorder diags;
  btif_config_init();
  EXPECT_EQ(diags.count(515), 1u);
  EXPECT_TRUE(StoreRoot::exists(root.bluez("00:AA:01:00:00:42/linkkeys")));
}

TEST_F(ConfigTest, TheNameCleanUpRunsOnce) {
  StoreRoot root;
  OpRecorder::get().install();
  root.write(root.store("bt_config.xml"),
             "<Tessomar><N1 Tag=\"Local\"><N1 Tag=\"Adapter\"><N1 Tag=\"Name\" Type=\"string\">Car\n</N1></N1></N1>"
             "<N2 Tag=\"Remote\"><N1 Tag=\"00:11:22:33:44:55\"><N1 Tag=\"Name\">Phone\n</N1></N1>"
             "<N2 Tag=\"other\"><N1 Tag=\"Name\">Kept\n</N1></N2></N2></Tessomar>");
  btif_config_init();
  EXPECT_EQ(get_str("Local", "Adapter", "Name"), "Car");
  EXPECT_EQ(get_str("Remote", "00:11:22:33:44:55", "Name"), "Phone");
  // "other" is not an address, so its trailing newline is left alone.
  EXPECT_EQ(get_str("Remote", "other", "Name"), "Kept\n") << "only device keys";
  int done = 0;
  EXPECT_TRUE(btif_config_get_int("Local", "Adapter", "BluezMigrationDone", &done));
  EXPECT_EQ(done, 1);
  // Puts the newline back once the migration mark is set. That it survives the restart shows the
  // mark is what stops a second clean-up.
  btif_config_set_str("Local", "Adapter", "Name", "Car\n");
  btif_config_flush();
  btif_config_reset();
  btif_config_init();
  EXPECT_EQ(get_str("Local", "Adapter", "Name"), "Car\n") << "not run again";
}

TEST_F(ConfigTest, LoadMergesIntoTheTree) {
  start();
  store_bond(1);
  btif_config_flush();
  btif_config_set_str("Remote", "k", "Name", "only in memory");
  // Neither this removal nor the name above is saved. The load brings the bond back from the file
  // but does not clear what only the tree holds; an empty tree needs btif_config_reset() first.
  btif_config_remove("Remote", device_address(1).c_str(), nullptr);
  btif_config_load();
  EXPECT_TRUE(has_bond(1));
  EXPECT_EQ(get_str("Remote", "k", "Name"), "only in memory");
}

// What a load reads is no change to save; on a reload the changes made since
// the last save stay counted, so that the next save still writes them.
TEST_F(ConfigTest, AReloadKeepsTheUnsavedChangesCounted) {
  start();
  store_bond(1);
  btif_config_flush();
  btif_config_reset();
  btif_config_init();
  EXPECT_EQ(btif_config_cached_change(), 0) << "the first load counts what it read";
  btif_config_load();
  EXPECT_EQ(btif_config_cached_change(), 0) << "a reload of a saved tree";

  btif_config_set_str("Remote", device_address(1).c_str(), "Name", "renamed");
  btif_config_set_str("Remote", device_address(2).c_str(), "Name", "new device");
  btif_config_load();
  // If the load set the count to 0, the flush below would write nothing and both names would be
  // lost at the restart.
  EXPECT_EQ(btif_config_cached_change(), 2) << "the reload's own values are no change";
  btif_config_flush();
  btif_config_reset();
  btif_config_init();
  EXPECT_TRUE(has_bond(1));
  EXPECT_EQ(get_str("Remote", device_address(1).c_str(), "Name"), "renamed");
  EXPECT_EQ(get_str("Remote", device_address(2).c_str(), "Name"), "new device");
}

// A device key spelt in upper case (a file written elsewhere or by hand) is
// read under the lower-case address text; of two spellings of one address
// the later one's values win, and the file is then written in lower case.
TEST_F(ConfigTest, AddressKeysAreReadInLowerCase) {
  const std::string key = link_key_of(1);
  // Two spellings of one address, each with a value the other lacks: the link key is only in the
  // first and DevClass only in the second, so both must end up in one key. Name is in both and
  // decides which wins.
  root_.write(root_.store("bt_config.xml"), XmlStore()
                                                .bin("Remote", "00:1B:DC:0A:0B:0C", "LinkKey", key)
                                                .str("Remote", "00:1B:DC:0A:0B:0C", "Name", "older")
                                                .str("Remote", "Other:Key", "Name", "kept as it is")
                                                .str("Remote", "00:1b:dc:0A:0b:0C", "Name", "newer")
                                                .num("Remote", "00:1b:dc:0A:0b:0C", "DevClass", 0x5a020c)
                                                .text());
  btif_config_init();
  EXPECT_EQ(get_bin("Remote", "00:1b:dc:0a:0b:0c", "LinkKey"), key);
  EXPECT_EQ(get_str("Remote", "00:1b:dc:0a:0b:0c", "Name"), "newer");
  int cod = 0;
  EXPECT_TRUE(btif_config_get_int("Remote", "00:1b:dc:0a:0b:0c", "DevClass", &cod));
  EXPECT_EQ(cod, 0x5a020c);
  EXPECT_EQ(get_str("Remote", "Other:Key", "Name"), "kept as it is") << "only addresses";
  // The two spellings leave one key, at the place of the first, and the key that is no address
  // keeps its capitals.
  EXPECT_EQ(section_keys("Remote"), (std::vector<std::string>{"00:1b:dc:0a:0b:0c", "Other:Key"}));
  btif_config_flush();
  const std::string file = StoreRoot::read(root_.store("bt_config.xml"));
  EXPECT_NE(file.find("00:1b:dc:0a:0b:0c"), std::string::npos);
  // Each search text fits just one of the original spellings, so neither may remain in the file.
  EXPECT_EQ(file.find("0B:0C"), std::string::npos);
  EXPECT_EQ(file.find("0A:0b"), std::string::npos);
}

TEST_F(ConfigTest, DeviceTypeIsReadUnderTheAddressText) {
  start();
  // The key is the lower-case text of the address bytes, two digits each, so 0x0a must be written
  // "0a" to be found.
  btif_config_set_int("Remote", "0a:1b:2c:3d:4e:5f", "DevType", 2);
  const BD_ADDR addr = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  int type = 0;
  EXPECT_TRUE(btif_get_device_type(addr, &type));
  EXPECT_EQ(type, 2);
  // Only DevType was stored, so the address type is reported as missing and not guessed from it.
  EXPECT_FALSE(btif_get_address_type(addr, &type));
}
