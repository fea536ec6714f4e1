// ctest: LABELS=tsan
// Link keys stored in the controller: read, write and delete one operation
// at a time, the keys a read returns (over several events, in the stack's
// byte order), and what happens when a command cannot go or fails.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_test_controller.h"
#include "h4_stream.h"

namespace btmtest {
namespace {

using qxtest::hex;

constexpr uint16_t kReadStoredKey = 0x0C0D;
constexpr uint16_t kWriteStoredKey = 0x0C11;
constexpr uint16_t kDeleteStoredKey = 0x0C12;
constexpr uint8_t kReturnLinkKeysEvt = 0x15;

std::mutex g_mu;
std::vector<std::string> g_reports;
std::vector<std::string> reports() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_reports;
}

// Each report as text, by its event.
void key_cb(void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  std::string line;
  switch (b[0]) {
    case BTM_CB_EVT_RETURN_LINK_KEYS: {
      const auto *r = static_cast<const tBTM_RETURN_LINK_KEYS_EVT *>(p);
      line = "returned " + std::to_string(r->num_keys) + ":";
      const uint8_t *key = b + sizeof(tBTM_RETURN_LINK_KEYS_EVT);
      for (int i = 0; i < r->num_keys; ++i, key += BD_ADDR_LEN + LINK_KEY_LEN)
        line += " " + hex(key, BD_ADDR_LEN) + " / " + hex(key + BD_ADDR_LEN, LINK_KEY_LEN) + ";";
      break;
    }
    case BTM_CB_EVT_READ_STORED_LINK_KEYS: {
      const auto *r = static_cast<const tBTM_READ_STORED_LINK_KEY_COMPLETE *>(p);
      line = "read status " + std::to_string(r->status) + " max " + std::to_string(r->max_keys) + " read " +
             std::to_string(r->read_keys);
      break;
    }
    case BTM_CB_EVT_WRITE_STORED_LINK_KEYS: {
      const auto *r = static_cast<const tBTM_WRITE_STORED_LINK_KEY_COMPLETE *>(p);
      line = "write status " + std::to_string(r->status) + " written " + std::to_string(r->num_keys);
      break;
    }
    case BTM_CB_EVT_DELETE_STORED_LINK_KEYS: {
      const auto *r = static_cast<const tBTM_DELETE_STORED_LINK_KEY_COMPLETE *>(p);
      line = "delete status " + std::to_string(r->status) + " deleted " + std::to_string(r->num_keys);
      break;
    }
    default:
      line = "event " + std::to_string(b[0]);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_reports.push_back(line);
}

// One returned key on the wire: address and key least significant byte
// first.
Bytes wire_key(uint8_t tag) {
  Bytes out;
  for (int i = BD_ADDR_LEN - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(tag + i));  // addr tag..tag+5
  for (int i = LINK_KEY_LEN - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(0xA0 + i));
  return out;
}
// The same key most significant byte first, as the callback is to see it.
std::string stack_key(uint8_t tag) {
  uint8_t addr[BD_ADDR_LEN], key[LINK_KEY_LEN];
  for (int i = 0; i < BD_ADDR_LEN; ++i) addr[i] = static_cast<uint8_t>(tag + i);
  for (int i = 0; i < LINK_KEY_LEN; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return " " + hex(addr, BD_ADDR_LEN) + " / " + hex(key, LINK_KEY_LEN) + ";";
}
Bytes return_link_keys(std::vector<uint8_t> tags) {
  Bytes params = {static_cast<uint8_t>(tags.size())};
  for (uint8_t t : tags) {
    const Bytes k = wire_key(t);
    params.insert(params.end(), k.begin(), k.end());
  }
  return qxtest::hci_event(kReturnLinkKeysEvt, params);
}

class StoredKeyTest : public ReadyDeviceTest {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_reports.clear();
    }
    ReadyDeviceTest::SetUp();
  }
};

const BD_ADDR kPhone = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST_F(StoredKeyTest, ReadAllReturnsKeysOverTwoEventsThenTheCompletion) {
  ctl_.hold(kReadStoredKey, 1);
  EXPECT_EQ(on_stack([] { return BTM_ReadStoredLinkKey(nullptr, key_cb); }), BTM_SUCCESS);
  const auto sent = ctl_.sent_with(kReadStoredKey);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Bytes{0, 0, 0, 0, 0, 0, 0x01}));  // all-zero address, read all
  // One operation at a time.
  EXPECT_EQ(on_stack([] { return BTM_DeleteStoredLinkKey(kPhone, key_cb); }), BTM_BUSY);
  rig_.event(return_link_keys({0x10, 0x20}));
  rig_.event(return_link_keys({0x30}));
  rig_.event(TestController::complete(kReadStoredKey, {0x00, 0x0A, 0x00, 0x03, 0x00}));
  EXPECT_EQ(reports(), (std::vector<std::string>{"returned 2:" + stack_key(0x10) + stack_key(0x20),
                                                 "returned 1:" + stack_key(0x30), "read status 0 max 10 read 3"}));
  // Done: the next operation may start.
  EXPECT_EQ(on_stack([] { return BTM_DeleteStoredLinkKey(kPhone, key_cb); }), BTM_SUCCESS);
}

TEST_F(StoredKeyTest, ReturnedKeysWithoutAPendingReadAreIgnored) {
  rig_.event(return_link_keys({0x10}));
  EXPECT_TRUE(reports().empty());
}

// The count says more keys than the event holds: the event is dropped, and
// nothing past it is read (the address sanitizer watches).
TEST_F(StoredKeyTest, CountLargerThanTheEventIsDropped) {
  ctl_.hold(kReadStoredKey, 1);
  EXPECT_EQ(on_stack([] { return BTM_ReadStoredLinkKey(nullptr, key_cb); }), BTM_SUCCESS);
  Bytes evt = return_link_keys({0x10});
  evt[2] = 3;  // num_keys
  rig_.event(evt);
  EXPECT_TRUE(reports().empty());
}

TEST_F(StoredKeyTest, WriteSendsElevenKeysAtMost) {
  BD_ADDR addrs[20];
  BT_LINK_KEY keys[20];
  for (int i = 0; i < 20; ++i) {
    memset(addrs[i], i, BD_ADDR_LEN);
    memset(keys[i], 0x80 + i, LINK_KEY_LEN);
  }
  EXPECT_EQ(on_stack([&] { return BTM_WriteStoredLinkKey(20, addrs, keys, key_cb); }), BTM_SUCCESS);
  rig_.sync();
  const auto sent = ctl_.sent_with(kWriteStoredKey);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].params.size(), 1u + 11u * (BD_ADDR_LEN + LINK_KEY_LEN));
  EXPECT_EQ(sent[0].params[0], 11);
  // The default answer is a bare success; a written count comes with it.
  EXPECT_EQ(reports(), (std::vector<std::string>{"write status 0 written 0"}));
}

TEST_F(StoredKeyTest, WriteCompletionReportsTheWrittenCount) {
  ctl_.replace(kWriteStoredKey, TestController::complete(kWriteStoredKey, {0x00, 0x02}), 1);
  BD_ADDR addrs[2] = {{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}};
  BT_LINK_KEY keys[2] = {};
  EXPECT_EQ(on_stack([&] { return BTM_WriteStoredLinkKey(2, addrs, keys, key_cb); }), BTM_SUCCESS);
  rig_.sync();
  EXPECT_EQ(reports(), (std::vector<std::string>{"write status 0 written 2"}));
}

TEST_F(StoredKeyTest, DeleteAllWithoutCallbackEndsAtItsCompletion) {
  EXPECT_EQ(on_stack([] { return BTM_DeleteStoredLinkKey(nullptr, nullptr); }), BTM_SUCCESS);
  rig_.sync();
  const auto sent = ctl_.sent_with(kDeleteStoredKey);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Bytes{0, 0, 0, 0, 0, 0, 0x01}));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(on_stack([] { return BTM_ReadStoredLinkKey(kPhone, key_cb); }), BTM_SUCCESS);
}

TEST_F(StoredKeyTest, DeleteOfOneDeviceSendsItsAddress) {
  ctl_.replace(kDeleteStoredKey, TestController::complete(kDeleteStoredKey, {0x00, 0x01, 0x00}), 1);
  EXPECT_EQ(on_stack([] { return BTM_DeleteStoredLinkKey(kPhone, key_cb); }), BTM_SUCCESS);
  rig_.sync();
  ASSERT_EQ(ctl_.sent_with(kDeleteStoredKey).size(), 1u);
  EXPECT_EQ(ctl_.sent_with(kDeleteStoredKey)[0].params, (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00}));
  EXPECT_EQ(reports(), (std::vector<std::string>{"delete status 0 deleted 1"}));
}

struct FailCase {
  const char *name;
  bool as_status;  // Command Status instead of Command Complete
  std::function<tBTM_RESULT()> start;
  std::string report;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class StoredKeyFailTest : public StoredKeyTest, public ::testing::WithParamInterface<FailCase> {};

// A failure, however it comes, completes the operation: the caller hears
// it and the next operation is not refused as busy.
TEST_P(StoredKeyFailTest, FailureCompletesTheOperation) {
  const uint16_t opcodes[] = {kReadStoredKey, kWriteStoredKey, kDeleteStoredKey};
  for (uint16_t op : opcodes) {
    if (GetParam().as_status) {
      ctl_.fail_status(op, 0x01, 1);
    } else {
      ctl_.fail(op, 0x12, 1);
    }
  }
  EXPECT_EQ(on_stack(GetParam().start), BTM_SUCCESS);
  rig_.sync();
  EXPECT_EQ(reports(), (std::vector<std::string>{GetParam().report}));
  EXPECT_EQ(on_stack([] { return BTM_ReadStoredLinkKey(kPhone, nullptr); }), BTM_SUCCESS);
}

BD_ADDR g_addrs[1] = {{1, 2, 3, 4, 5, 6}};
BT_LINK_KEY g_keys[1] = {};

INSTANTIATE_TEST_SUITE_P(
    Operations, StoredKeyFailTest,
    ::testing::Values(
        FailCase{"ReadComplete", false, [] { return BTM_ReadStoredLinkKey(kPhone, key_cb); }, "read status 18 max 0 read 0"},
        FailCase{"ReadStatus", true, [] { return BTM_ReadStoredLinkKey(kPhone, key_cb); }, "read status 1 max 0 read 0"},
        FailCase{"WriteStatus", true, [] { return BTM_WriteStoredLinkKey(1, g_addrs, g_keys, key_cb); },
                 "write status 1 written 0"},
        FailCase{"DeleteStatus", true, [] { return BTM_DeleteStoredLinkKey(kPhone, key_cb); },
                 "delete status 1 deleted 0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StoredKeyTest, TimeoutCompletesTheOperation) {
  ctl_.silence(kReadStoredKey, 1);
  EXPECT_EQ(on_stack([] { return BTM_ReadStoredLinkKey(kPhone, key_cb); }), BTM_SUCCESS);
  advance(8);
  EXPECT_EQ(reports(), (std::vector<std::string>{"read status 31 max 0 read 0"}));
}

// Without a buffer the command cannot go: 3, and nothing is left pending
// that would refuse every later operation as busy.
TEST_F(StoredKeyTest, CommandThatCannotGoLeavesNothingPending) {
  std::vector<void *> taken;
  tBTM_RESULT result = BTM_SUCCESS;
  rig_.run([&] {
    while (void *p = GKI_getbuf(64)) taken.push_back(p);
    result = BTM_ReadStoredLinkKey(kPhone, key_cb);
    for (void *p : taken) GKI_freebuf(p);
  });
  EXPECT_EQ(result, BTM_NO_RESOURCES);
  EXPECT_EQ(on_stack([] { return BTM_ReadStoredLinkKey(kPhone, key_cb); }), BTM_SUCCESS);
}

}  // namespace
}  // namespace btmtest
