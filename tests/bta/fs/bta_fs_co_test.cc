// The file call-outs on real files in a temporary directory, their answers
// taken as the call-in messages a module registered with the system manager
// receives on the stack task; the call-ins' records; and the check of names
// a peer gives to files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "../../stack/btu/btu_harness.h"
#include "bta_fs_ci.h"
#include "bta_fs_co.h"
#include "bta_sys.h"
#include "bte_trace.h"
#include "log_capture.h"
#include "small_tmpfs.h"
#include "temp_dir.h"

namespace {

using namespace btutest;

constexpr uint8_t kModuleId = 40;
// The module's id is part of the event, which is how the system manager finds module_handler. The
// tests use kEvt up to kEvt + 6.
constexpr uint16_t kEvt = BTA_SYS_EVT_START(kModuleId) | 0x11;
// The events the resume call-ins answer with: only their records hold an
// address or a name to follow.
constexpr uint16_t kEvtResume = kEvt + 5;
constexpr uint16_t kEvtResumeOp = kEvt + 6;

// ---- What the module receives ----------------------------------------------------------

struct Answer {
  uint16_t event;
  std::vector<uint8_t> bytes;  // the whole message
  bool addr_inside = false;    // a resume answer's address points into the message
  bool name_inside = false;    // an open answer's name points into the message
  std::string name;
  // Copies the bytes out instead of casting, and no more than either side holds, since the buffer
  // may be larger than the record. Pointers in the result still hold the old message's addresses:
  // compare them with null or a caller's pointer, but do not follow them.
  template <typename T>
  T as() const {
    T t;
    memcpy(&t, bytes.data(), std::min(sizeof(T), bytes.size()));
    return t;
  }
};

// Guards g_answers, which the stack task fills while a test thread reads it.
std::mutex g_mutex;
std::vector<Answer> g_answers;

bool module_handler(BT_HDR *p_msg) {
  Answer a;
  a.event = p_msg->event;
  // This is the size of the buffer, not of the record in it, so one handler can copy every kind of
  // answer without knowing its type.
  const uint16_t size = GKI_get_buf_size(p_msg);
  a.bytes.assign(reinterpret_cast<uint8_t *>(p_msg), reinterpret_cast<uint8_t *>(p_msg) + size);
  if (a.event == kEvtResume) {
    auto *r = reinterpret_cast<tBTA_FS_CI_RESUME_EVT *>(p_msg);
    // Has to be compared while the message is still here: in a copy, addr lies at another place
    // and the two would differ.
    a.addr_inside = r->p_addr == &r->addr;
  }
  auto *o = reinterpret_cast<tBTA_FS_CI_OPEN_EVT *>(p_msg);
  // The event is tested first because other messages have other fields, or none, where an open
  // record keeps p_file.
  if (a.event == kEvtResumeOp && o->p_file != nullptr) {
    a.name_inside = o->p_file == reinterpret_cast<const char *>(o + 1);
    a.name = o->p_file;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers.push_back(std::move(a));
  // True lets the system manager free the message. TearDown checks that the pools are back at
  // their starting level.
  return true;
}
const tBTA_SYS_MODULE_REC kModule = {module_handler, nullptr};

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this thread's
// effective set, so that the kernel checks file permissions for root too.
class NoDacOverride {
 public:
  NoDacOverride() {
    // Version 3 of the capability interface uses two data elements of 32 bits each, hence the
    // arrays of two.
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    // Pid 0 means the calling thread. Other threads, the stack task among them, keep their
    // capabilities, so the file call under test must run on the thread that made this object.
    hdr_.pid = 0;
    syscall(SYS_capget, &hdr_, saved_);
    memcpy(now_, saved_, sizeof(now_));
    // Both capabilities have numbers below 32, so their bits are in element 0. The permitted set
    // is left alone, which is what allows the destructor to raise them again.
    now_[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &hdr_, now_);
  }
  ~NoDacOverride() { syscall(SYS_capset, &hdr_, saved_); }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  __user_cap_data_struct now_[2]{};
};

class FsCoTest : public StackTaskTest {
 protected:
  void SetUp() override {
    StackTaskTest::SetUp();
    ASSERT_TRUE(build());
    settle();
    // Registered on the stack task, where the system manager also calls the handler.
    run_on_stack_task([] { bta_sys_register(kModuleId, &kModule); });
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // g_answers outlives a test while taken_ starts at 0 in each fixture, so the list must be
      // emptied for the two to agree.
      g_answers.clear();
    }
    saved_level_ = appl_trace_level;
    // Several tests search the log for messages of the call-outs, so tracing is turned up for the
    // length of a test.
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    saved_umask_ = umask(0);
    // Taken last, so that buffers the stack holds after starting and registering are part of the
    // baseline and do not count as kept messages.
    baseline_ = pools_in_use();
  }
  void TearDown() override {
    umask(saved_umask_);
    appl_trace_level = saved_level_;
    // Checked before the base class takes the stack down, while the pools can still be compared
    // with the baseline.
    EXPECT_TRUE(pools_back_to(baseline_)) << "a call-in message was kept";
    StackTaskTest::TearDown();
  }

  // The next answer, after everything posted before it has been handled.
  Answer next() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Answers stay in the list and taken_ moves past them, which lets no_more_answers compare
        // the two. The lock is released before the sleep below, or the handler could not add
        // anything.
        if (taken_ < g_answers.size()) return g_answers[taken_++];
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "no answer";
        // The empty answer has event 0, so a caller that checks the event fails too instead of
        // hanging.
        return {};
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // True when no answer came beyond those taken.
  bool no_more_answers() {
    // Gives the stack task a turn, so that an answer still waiting there can reach the list before
    // it is counted.
    run_on_stack_task([] {});
    std::lock_guard<std::mutex> lock(g_mutex);
    return taken_ == g_answers.size();
  }
  tBTA_FS_CI_OPEN_EVT open(const std::string &path, int flags, uint32_t size = 0) {
    bta_fs_co_open(path.c_str(), flags, size, kEvt, 3);
    const Answer a = next();
    EXPECT_EQ(a.event, kEvt);
    return a.as<tBTA_FS_CI_OPEN_EVT>();
  }
  static mode_t mode_of(const std::string &path) {
    struct stat st{};
    stat(path.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file type. A path that cannot be
    // read gives 0, because st starts out zeroed.
    return st.st_mode & 07777;
  }
  // Follows links, so a link whose target is gone counts as not existing.
  static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
  static std::string content(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    // A marker instead of an empty string, so that a missing file and an empty one can be told
    // apart in the expected values.
    if (f == nullptr) return "<missing>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

  qxtest::TempDir dir_;
  qxtest::LogCapture log_;
  size_t taken_ = 0;
  uint8_t saved_level_ = 0;
  mode_t saved_umask_ = 0;
  PoolUse baseline_{};
};

// ---- Open --------------------------------------------------------------------------------

struct OpenCase {
  const char *name;
  int flags;
  bool existing;         // the file holds "abc" before
  uint16_t status;
  uint32_t size;         // answered
  bool readable, writable;
  const char *after;     // the file's content afterwards ("<missing>" when none)
};
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

// The flags add up from bits: 0x1102 is truncate (0x1000), create (0x0100) and read-write
// (0x0002). The 0x0200 bit matters together with create: alone it opens an existing file, while
// 0x0300 fails with 1 and leaves "abc" untouched.
const OpenCase kOpenCases[] = {
    // name                   flags   existing status size readable writable after
    {"ReadOnly",              0x0000, true,    0,     3,   true,    false,   "abc"},
    {"ReadOnlyMissing",       0x0000, false,   1,     0,   false,   false,   "<missing>"},
    {"WriteOnly",             0x0001, true,    0,     3,   false,   true,    "abc"},
    {"ReadWrite",             0x0002, true,    0,     3,   true,    true,    "abc"},
    {"ReadWriteWinsOverWrite", 0x0003, true,   0,     3,   true,    true,    "abc"},
    {"Create",                0x0100, false,   0,     0,   true,    false,   ""},
    {"ExclusiveAloneOpens",   0x0200, true,    0,     3,   true,    false,   "abc"},
    {"CreateExclusiveExisting", 0x0300, true,  1,     0,   false,   false,   "abc"},
    {"Truncate",              0x1000, true,    0,     0,   true,    false,   ""},
    {"PhonebookClient",       0x1102, true,    0,     0,   true,    true,    ""},
    {"PhonebookClientNew",    0x1102, false,   0,     0,   true,    true,    ""},
};

class FsOpenTest : public FsCoTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FsOpenTest, OpensAsItsFlagsSay) {
  const OpenCase &c = GetParam();
  const std::string path = dir_.file("obj.vcf");
  if (c.existing) dir_.write("obj.vcf", "abc");
  const auto a = open(path, c.flags);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.file_size, c.size);
  EXPECT_EQ(a.p_file, nullptr);
  if (c.status != 0) {
    EXPECT_EQ(a.fd, -1);
  } else {
    // Stops here on failure, since the checks below need a real descriptor.
    ASSERT_GE(a.fd, 0);
    char b;
    // An empty file gives 0 and a file with content 1, so both count as readable; -1 means the
    // descriptor does not allow reading.
    EXPECT_EQ(read(a.fd, &b, 1) >= 0, c.readable);
    // Writing nothing still fails on a descriptor not open for writing, and it leaves the content
    // as it was for the last check.
    EXPECT_EQ(write(a.fd, "", 0) == 0, c.writable);
    EXPECT_EQ(fcntl(a.fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(bta_fs_co_close(a.fd, 3), 0);
  }
  EXPECT_EQ(content(path), c.after);
}

// The case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Flags, FsOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FsCoTest, ANullPathIsAnsweredWithNoFileAndStatus0) {
  bta_fs_co_open(nullptr, 0x1102, 0, kEvt, 3);
  const auto a = next().as<tBTA_FS_CI_OPEN_EVT>();
  // Status 0 does not prove that there is a file here; the caller has to look at the descriptor as
  // well.
  EXPECT_EQ(a.fd, -1);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.file_size, 0u);
}

TEST_F(FsCoTest, NewFilesAre0600AndNewFolders0700WhateverTheUmask) {
  // Mask 0277 is the telling one: a plain create with 0600 would end as 0400 and a folder with
  // 0700 as 0500. Mask 0 shows that no wider mode is used. The mask goes into the names in
  // decimal, so 0277 gives "f191" and "d191".
  for (mode_t mask : {0000, 0022, 0277}) {
    umask(mask);
    const std::string file = dir_.file("f" + std::to_string(mask));
    const auto a = open(file, 0x1102);
    ASSERT_GE(a.fd, 0);
    EXPECT_EQ(mode_of(file), 0600u) << "umask " << mask;
    bta_fs_co_close(a.fd, 3);
    const std::string folder = dir_.file("d" + std::to_string(mask));
    EXPECT_EQ(bta_fs_co_mkdir(folder.c_str(), 3), 0);
    EXPECT_EQ(mode_of(folder), 0700u) << "umask " << mask;
  }
  umask(0);
  // "d0" was made in the first round, with mask 0. The 17 in the log is EEXIST.
  EXPECT_EQ(bta_fs_co_mkdir(dir_.file("d0").c_str(), 3), 1) << "an existing folder";
  EXPECT_TRUE(log_.contains("[CO] bta_fs_co_mkdir: error=17")) << log_.dump();
}

TEST_F(FsCoTest, ADeniedOpenIsAnswered2) {
  const std::string path = dir_.write("secret", "x");
  chmod(path.c_str(), 0000);
  tBTA_FS_CI_OPEN_EVT a;
  {
    // Root would pass the check on a file of mode 0000 without this. The scope ends right after
    // the open, so the capabilities are back before the results are checked.
    NoDacOverride no_override;
    a = open(path, 0x0000);
  }
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.fd, -1);
}

// A tmpfs of 64 KiB of the test's own, seen only by the thread that mounts
// it (a private mount namespace; needs root).
TEST_F(FsCoTest, ADeclaredSizeAboveTheFreeSpaceIsAnswered6BeforeAnyFileExists) {
  const std::string mnt = dir_.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  std::vector<tBTA_FS_CI_OPEN_EVT> answers;
  const bool mounted = qxtest::run_on_small_tmpfs(mnt, "64k", [&] {
    for (uint32_t size : {1u << 20, 0xFFFFFFFFu, 1000u}) {
      const std::string path = mnt + "/o" + std::to_string(size);
      bta_fs_co_open(path.c_str(), 0x1102, size, kEvt, 3);
      answers.push_back(next().as<tBTA_FS_CI_OPEN_EVT>());
      if (size == (1u << 20)) answers.back().file_size = access(path.c_str(), F_OK) == 0 ? 1 : 0;
      bta_fs_co_close(answers.back().fd, 3);
    }
  });
  if (!mounted) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, 6);
  EXPECT_EQ(answers[0].fd, -1);
  EXPECT_EQ(answers[0].file_size, 0u) << "the file was created";
  EXPECT_EQ(answers[1].status, 0) << "an unknown size is not checked";
  EXPECT_EQ(answers[2].status, 0);
}

// ---- Read, write, close ---------------------------------------------------------------------

TEST_F(FsCoTest, WritesAndReadsInBlocks) {
  // A write to descriptor -1 is answered with success and nothing is written. A read from -1,
  // further down, is answered with 1.
  bta_fs_co_write(-1, reinterpret_cast<const uint8_t *>("xyz"), 3, kEvt, 0, 3);
  auto w = next().as<tBTA_FS_CI_WRITE_EVT>();
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.fd, -1);

  const std::string path = dir_.file("blocks");
  const auto o = open(path, 0x1102);
  bta_fs_co_write(o.fd, reinterpret_cast<const uint8_t *>("0123456789"), 10, kEvt, 0, 3);
  w = next().as<tBTA_FS_CI_WRITE_EVT>();
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.fd, o.fd);
  EXPECT_EQ(content(path), "0123456789");
  // The write left the position at 10, so without going back the first read would already be at
  // the end.
  bta_fs_co_seek(o.fd, 0, SEEK_SET, 3);
  std::string got;
  std::vector<uint16_t> statuses;
  for (int i = 0; i < 3; ++i) {
    uint8_t buf[4] = {};
    bta_fs_co_read(o.fd, buf, 4, kEvt, 0, 3);
    const auto r = next().as<tBTA_FS_CI_READ_EVT>();
    statuses.push_back(r.status);
    // Ten bytes in blocks of four come as 4, 4 and 2. The short third read brings status 4, and
    // its two bytes still count, so num_read and not the block size says how much to take.
    got.append(reinterpret_cast<char *>(buf), r.num_read);
  }
  EXPECT_EQ(statuses, (std::vector<uint16_t>{0, 0, 4}));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(bta_fs_co_close(o.fd, 3), 0);

  const auto ro = open(path, 0x0000);
  bta_fs_co_write(ro.fd, reinterpret_cast<const uint8_t *>("x"), 1, kEvt, 0, 3);
  EXPECT_EQ(next().as<tBTA_FS_CI_WRITE_EVT>().status, 1) << "a failing write";
  EXPECT_EQ(content(path), "0123456789");
  bta_fs_co_close(ro.fd, 3);

  uint8_t buf[4];
  bta_fs_co_read(-1, buf, 4, kEvt, 0, 3);
  EXPECT_EQ(next().as<tBTA_FS_CI_READ_EVT>().status, 1);
  EXPECT_EQ(bta_fs_co_close(-1, 3), 0);
  // The test opens nothing between the two closes, since a new file could be given the same number
  // and be closed by mistake. Error 9 in the log is EBADF. Closing -1, by contrast, is answered
  // with 0.
  EXPECT_EQ(bta_fs_co_close(ro.fd, 3), 1) << "already closed";
  EXPECT_TRUE(log_.contains("[CO] bta_fs_co_close: handle:" + std::to_string(ro.fd) + " error=9 app_id:3"));
}

// ---- Access -----------------------------------------------------------------------------------

TEST_F(FsCoTest, AccessOfAMissingPathIs1WithTheFolderFlag0) {
  // Starts at neither 0 nor 1, so the check shows that the flag is written even when the path is
  // missing.
  uint8_t is_dir = 0xFF;
  EXPECT_EQ(bta_fs_co_access(dir_.file("missing").c_str(), 0, &is_dir, 3), 1);
  EXPECT_EQ(is_dir, 0);
  EXPECT_EQ(bta_fs_co_access(dir_.path().c_str(), 0, &is_dir, 3), 0);
  EXPECT_EQ(is_dir, 1);
  EXPECT_EQ(bta_fs_co_access(dir_.write("f", "x").c_str(), 0, &is_dir, 3), 0);
  EXPECT_EQ(is_dir, 0);
}

struct AccessCase {
  const char *name;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  // 4 asks for reading, 6 for reading and writing, and 0 whether the path exists.
  int access;
  uint16_t status;
};
void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

// One set of bits decides, with no falling back to the next. Mode 0077 owned by user 0 is refused
// although others could read, and 0707 with group 1000 is refused by its empty group digit. Groups
// 0, 1000, 1015 and 9998 are judged by the group digit, 4321 by that for others. In
// Group1015NoWrite the digit 4 lacks the 2 that access 6 needs.
const AccessCase kAccessCases[] = {
    // name                      uid   gid   mode   access status
    {"RootOwnerRead",            0,    0,    0400,  4,     0},
    {"RootOwnerNoWrite",         0,    0,    0400,  6,     2},
    {"RootOwnerReadWrite",       0,    0,    0600,  6,     0},
    {"RootOwnerBitsOnly",        0,    4321, 0077,  4,     2},
    {"Group0",                   1234, 0,    0040,  4,     0},
    {"Group1000ReadWrite",       1234, 1000, 0060,  6,     0},
    {"Group1015NoWrite",         1234, 1015, 0040,  6,     2},
    {"Group9998",                1234, 9998, 0040,  4,     0},
    {"ListedGroupBitsOnly",      1234, 1000, 0707,  4,     2},
    {"OthersRead",               1234, 4321, 0004,  4,     0},
    {"OthersReadWrite",          1234, 4321, 0006,  6,     0},
    {"OthersBitsOnly",           1234, 4321, 0770,  4,     2},
    {"ExistsNeedsNoBits",        1234, 4321, 0000,  0,     0},
};

class FsAccessTest : public FsCoTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(FsAccessTest, UsesTheBitsOfTheOwnerGroupOrOthers) {
  const AccessCase &c = GetParam();
  const std::string path = dir_.write("f", "x");
  if (chown(path.c_str(), c.uid, c.gid) != 0) GTEST_SKIP() << "files of other users need root";
  // Set explicitly, because the mode the file was written with is not the one under test.
  ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  uint8_t is_dir = 0xFF;
  EXPECT_EQ(bta_fs_co_access(path.c_str(), c.access, &is_dir, 3), c.status);
  EXPECT_EQ(is_dir, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FsAccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Removal --------------------------------------------------------------------------------

TEST_F(FsCoTest, RmdirRemovesANestedTreeAndLinksButNotTheirTargets) {
  dir_.write("tree/a/b/c/deep.txt", "1");
  dir_.write("tree/a/f1", "2");
  dir_.write("tree/top", "3");
  mkdir(dir_.file("tree/empty").c_str(), 0700);
  const std::string outside = dir_.write("outside.txt", "keep");
  ASSERT_EQ(symlink(outside.c_str(), dir_.file("tree/a/link").c_str()), 0);
  // This link leads to the folder that holds the tree itself. A removal that followed it would
  // delete outside.txt and come back into the tree.
  ASSERT_EQ(symlink(dir_.path().c_str(), dir_.file("tree/dirlink").c_str()), 0);
  EXPECT_EQ(bta_fs_co_rmdir(dir_.file("tree").c_str(), 3), 0);
  EXPECT_FALSE(exists(dir_.file("tree")));
  EXPECT_EQ(content(outside), "keep");
}

TEST_F(FsCoTest, RmdirStopsAtAnEntryThatCannotBeRemoved) {
  dir_.write("tree/locked/stuck", "x");
  // Removing an entry needs write permission on its folder, not on the entry. With 0500 the folder
  // can be listed and entered, but "stuck" cannot be taken out.
  chmod(dir_.file("tree/locked").c_str(), 0500);
  tBTA_FS_CO_STATUS status;
  {
    NoDacOverride no_override;
    status = bta_fs_co_rmdir(dir_.file("tree").c_str(), 3);
  }
  // The failure deep in the tree becomes the answer of the whole call; error 13 in the log is
  // EACCES.
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(exists(dir_.file("tree/locked/stuck")));
  EXPECT_TRUE(log_.contains("bta_fs_co_rmdir():rmdir/del_path FAILED with err: 13")) << log_.dump();
  // Makes the folder writable again, so that the temporary directory can be emptied afterwards.
  chmod(dir_.file("tree/locked").c_str(), 0700);

  EXPECT_EQ(bta_fs_co_rmdir(dir_.file("missing").c_str(), 3), 1);
  EXPECT_EQ(bta_fs_co_rmdir(nullptr, 3), 1);
}

TEST_F(FsCoTest, Unlink) {
  EXPECT_EQ(bta_fs_co_unlink(nullptr, 3), 1);
  const std::string f = dir_.write("gone", "x");
  EXPECT_EQ(bta_fs_co_unlink(f.c_str(), 3), 0);
  EXPECT_FALSE(exists(f));
  // The file is already gone. A missing file, a missing parent folder and a null path all give 1,
  // so the caller cannot tell them apart.
  EXPECT_EQ(bta_fs_co_unlink(f.c_str(), 3), 1);
  EXPECT_EQ(bta_fs_co_unlink(dir_.file("no/such").c_str(), 3), 1) << "no parent folder";
}

// ---- Directory entries ------------------------------------------------------------------------

TEST_F(FsCoTest, GetdirentryListsEveryEntryThenEndsAndClosesTheFolder) {
  dir_.write("list/file.txt", "12345");
  mkdir(dir_.file("list/sub").c_str(), 0700);
  const std::string folder = dir_.file("list");
  char name[257];
  tBTA_FS_DIRENTRY entry{};
  // The caller provides the room for the name, here 256 characters and the ending zero, and must
  // set the pointer before the first call.
  entry.p_name = name;
  std::map<std::string, std::pair<uint32_t, uint8_t>> seen;
  // "YYYYMMDDThhmmssZ"
  const auto time_form = [](const std::string &t) {
    // The length is tested first, so that positions 8 and 15 exist when they are read.
    if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return false;
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
      if (!isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
  };
  // The first call opens the folder and later ones go on from what refdata holds, so the same
  // entry must be passed until status 5 arrives. Stopping earlier would leave the folder open.
  for (bool first = true;; first = false) {
    bta_fs_co_getdirentry(folder.c_str(), first, &entry, kEvt);
    const auto a = next().as<tBTA_FS_CI_GETDIR_EVT>();
    if (a.status == 5) break;
    ASSERT_EQ(a.status, 0);
    seen[name] = {entry.filesize, entry.mode};
    EXPECT_TRUE(time_form(entry.crtime)) << entry.crtime;
    if (std::string(name) == "file.txt") {
      struct stat st{};
      stat(dir_.file("list/file.txt").c_str(), &st);
      struct tm tm{};
      // The time given is that of the last change, written as local time.
      localtime_r(&st.st_mtime, &tm);
      char want[80];
      // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
      snprintf(want, sizeof(want), "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
      EXPECT_STREQ(entry.crtime, want);
    }
    // Ends the loop if the listing goes on bringing new names; four are expected.
    ASSERT_LT(seen.size(), 10u);
  }
  EXPECT_EQ(entry.refdata, nullptr) << "the folder is closed at the end";
  // The two made above plus "." and "..", which are listed like other folders.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen["file.txt"], (std::pair<uint32_t, uint8_t>{5, BTA_FS_A_FILE}));
  EXPECT_EQ(seen["sub"].second, BTA_FS_A_DIR);
  EXPECT_EQ(seen["."].second, BTA_FS_A_DIR);
  EXPECT_EQ(seen[".."].second, BTA_FS_A_DIR);

  bta_fs_co_getdirentry(dir_.file("missing").c_str(), true, &entry, kEvt);
  // A folder that cannot be opened gives the same status as the end of a listing, so to the caller
  // it looks like an empty one.
  EXPECT_EQ(next().as<tBTA_FS_CI_GETDIR_EVT>().status, 5);
}

// ---- Not served --------------------------------------------------------------------------------

TEST_F(FsCoTest, TheSessionCallOutsOnlyWarn) {
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  uint8_t info[4] = {};
  uint32_t timeout = 0, offset = 0;
  bta_fs_co_resume(kEvt, 3);
  bta_fs_co_set_perms("a", info, kEvt, 3);
  bta_fs_co_rename("a", "b", info, kEvt, 3);
  bta_fs_co_copy("a", "b", info, kEvt, 3);
  bta_fs_co_resume_op(0, kEvt, 3);
  bta_fs_co_session_info(peer, info, 0, 0, nullptr, info, 3);
  bta_fs_co_suspend(peer, info, 0, &timeout, &offset, 0, 3);
  bta_fs_co_sess_ssn(0, 0, 3);
  bta_fs_co_setdir("/x", 3);
  for (const char *name : {"resume", "set_perms", "rename", "copy", "resume_op", "session_info", "suspend"})
    EXPECT_TRUE(log_.contains(std::string("[CO] bta_fs_co_") + name + " - NOT implemented")) << name;
  EXPECT_TRUE(log_.contains("New path: /x"));
  // These calls post nothing, so a module that waited for its event after one of them would wait
  // in vain.
  EXPECT_TRUE(no_more_answers());
}

// ---- Call-ins -------------------------------------------------------------------------------------

TEST_F(FsCoTest, EachCallInPostsItsRecordWithTheCallersEvent) {
  bta_fs_ci_open(7, 0, 1234, kEvt);
  auto a = next();
  EXPECT_EQ(a.event, kEvt);
  const auto o = a.as<tBTA_FS_CI_OPEN_EVT>();
  EXPECT_EQ(o.fd, 7);
  EXPECT_EQ(o.file_size, 1234u);
  EXPECT_EQ(o.p_file, nullptr);

  // From here on the event differs from call to call, so a record sent under another call's event
  // would be noticed.
  bta_fs_ci_read(8, 99, 4, kEvt + 1);
  a = next();
  EXPECT_EQ(a.event, kEvt + 1);
  const auto r = a.as<tBTA_FS_CI_READ_EVT>();
  EXPECT_EQ(r.fd, 8);
  EXPECT_EQ(r.num_read, 99);
  EXPECT_EQ(r.status, 4);

  bta_fs_ci_write(9, 1, kEvt + 2);
  a = next();
  EXPECT_EQ(a.event, kEvt + 2);
  EXPECT_EQ(a.as<tBTA_FS_CI_WRITE_EVT>().fd, 9);
  EXPECT_EQ(a.as<tBTA_FS_CI_WRITE_EVT>().status, 1);

  bta_fs_ci_direntry(5, kEvt + 3);
  a = next();
  EXPECT_EQ(a.event, kEvt + 3);
  EXPECT_EQ(a.as<tBTA_FS_CI_GETDIR_EVT>().status, 5);

  bta_fs_ci_action(3, kEvt + 4);
  a = next();
  EXPECT_EQ(a.event, kEvt + 4);
  EXPECT_EQ(a.as<tBTA_FS_CI_ACTION_EVT>().status, 3);

  const BD_ADDR peer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
  uint8_t sess[16] = {};
  bta_fs_ci_resume(peer, sess, 30, 512, 2, 1, 0, kEvtResume);
  a = next();
  EXPECT_EQ(a.event, kEvtResume);
  const auto res = a.as<tBTA_FS_CI_RESUME_EVT>();
  EXPECT_TRUE(a.addr_inside) << "the address is copied into the message";
  // Compares the array inside the copied record, because p_addr still points into the message that
  // was given back.
  EXPECT_EQ(memcmp(res.addr, peer, 6), 0);
  // The session data is passed on as a pointer and not copied, unlike the address, so the caller
  // must keep it until the message has been handled.
  EXPECT_EQ(res.p_sess_info, sess);
  EXPECT_EQ(res.timeout, 30u);
  EXPECT_EQ(res.offset, 512u);
  EXPECT_EQ(res.ssn, 2);
  EXPECT_EQ(res.info, 1);
  bta_fs_ci_resume(nullptr, nullptr, 0, 0, 0, 0, 1, kEvtResume);
  // A missing address stays null and does not become an address of zeros.
  EXPECT_EQ(next().as<tBTA_FS_CI_RESUME_EVT>().p_addr, nullptr);

  // Answers with the same record as an open, with the name placed directly behind it in the same
  // buffer.
  bta_fs_ci_resume_op(11, 0, "telecom/pb.vcf", 77, kEvtResumeOp);
  a = next();
  EXPECT_EQ(a.event, kEvtResumeOp);
  EXPECT_TRUE(a.name_inside) << "the name is copied into the message";
  EXPECT_EQ(a.name, "telecom/pb.vcf");
  EXPECT_EQ(a.as<tBTA_FS_CI_OPEN_EVT>().fd, 11);
  EXPECT_EQ(a.as<tBTA_FS_CI_OPEN_EVT>().file_size, 77u);
}

TEST_F(FsCoTest, WithNoBufferTheAnswerIsLostAndNothingElseChanges) {
  std::vector<void *> held;
  // Takes buffers until even a request for one byte fails; larger requests, such as those for the
  // call-ins' records, then fail too.
  for (void *p; (p = GKI_getbuf(1)) != nullptr;) held.push_back(p);
  const PoolUse full = pools_in_use();
  bta_fs_ci_open(1, 0, 0, kEvt);
  bta_fs_ci_read(1, 0, 0, kEvt);
  bta_fs_ci_write(1, 0, kEvt);
  bta_fs_ci_direntry(0, kEvt);
  bta_fs_ci_action(0, kEvt);
  bta_fs_ci_resume(nullptr, nullptr, 0, 0, 0, 0, 0, kEvt);
  bta_fs_ci_resume_op(1, 0, "x", 0, kEvt);
  // Equal use means that the call-ins neither obtained a buffer nor gave back one of those held.
  EXPECT_EQ(pools_in_use(), full);
  // The held buffers have to be returned, or TearDown would report them as kept messages.
  for (void *p : held) GKI_freebuf(p);
  EXPECT_TRUE(no_more_answers());
}

// ---- Names from a peer ---------------------------------------------------------------------

TEST(FsSafeNameTest, AcceptsOnlyAPlainNameThatFits) {
  const std::string folder = "/etc/zarn/bluetooth/OPP";
  // The name is a std::string so that it can hold a zero byte, as in the three-byte case. With
  // this folder of 23 bytes, a name of 257 gives a path of 281, below the path limit, so it is the
  // name's own limit of 256 that refuses it.
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"a.vcf", true},
      {"Tom & Jerry.mp3", true},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac.jpg", true},
      {std::string(256, 'n'), true},
      {"..a", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\rb", false},
      {"a\x7f", false},
      {"tab\tname", false},
      {std::string(257, 'n'), false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bta_fs_is_safe_name(folder.c_str(), c.name.data(), static_cast<uint32_t>(c.name.size())), c.safe)
        << ::testing::PrintToString(c.name);
  // The path: folder "/" name, at most 294 bytes.
  const std::string deep(200, 'd');
  // 200 + 1 + 93 is exactly 294 and fits; one more byte in the name makes 295. Both names are far
  // below 256, so the path limit decides.
  EXPECT_TRUE(bta_fs_is_safe_name(deep.c_str(), std::string(93, 'n').c_str(), 93));
  EXPECT_FALSE(bta_fs_is_safe_name(deep.c_str(), std::string(94, 'n').c_str(), 94));
  // Without a folder a good name still passes, whereas a null name is refused.
  EXPECT_TRUE(bta_fs_is_safe_name(nullptr, "a", 1));
  EXPECT_FALSE(bta_fs_is_safe_name(folder.c_str(), nullptr, 0));
}

}  // namespace
