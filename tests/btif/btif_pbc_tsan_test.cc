// ctest: LABELS=tsan TIMEOUT=180
// The phonebook HAL under load from every side at once: an application
// thread calls the "phonebook_access_client" interface in a loop (connects,
// downloads, size queries, stops, disconnects) while the stack task raises
// the client module's events as a phone's downloads produce them (open,
// bodies of vCards with photos parsed there, progress, completion, sizes,
// close) and the BTIF task turns them into callbacks. ThreadSanitizer
// reports nothing, and every contact reads the texts its card carried.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bluetooth.h"
#include "bt_pbc.h"
#include "bta_ft_api.h"
#include "hal_dm_world.h"
#include "stack_host.h"
#include "thread_timers.h"

extern "C" void bte_pbc_evt(tBTA_FTC_EVT event, tBTA_FTC *p_data);

namespace {

using namespace qxtest;
using namespace std::chrono_literals;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};

std::atomic<int> g_enables{0}, g_connects{0}, g_states{0}, g_contacts{0}, g_bad_contacts{0}, g_sizes{0};

const bt_pbc_callbacks_t kCounting = {
    sizeof(bt_pbc_callbacks_t),
    [] { ++g_enables; },
    [](uint32_t) { ++g_connects; },
    [](uint32_t, const BD_ADDR *) { ++g_states; },
    [](const bt_pbc_contact_t *c, const BD_ADDR *) {
      const bool whole = c->family_name.len == 6 && strncmp(c->family_name.text, "Name", 4) == 0 &&
                         c->tel_count == 1 && strcmp(c->tels[0].number, "5550100") == 0 &&
                         (c->photo_len == 0 || (c->photo != nullptr && memcmp(c->photo, "/9j/", 4) == 0));
      ++(whole ? g_contacts : g_bad_contacts);
    },
    [](uint32_t, uint16_t) { ++g_sizes; },
};

std::string card(int n, bool photo) {
  std::string s = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Name" + std::to_string(10 + n % 90) + ";Given;;;\r\n";
  s += "TEL;CELL:5550100\r\n";
  if (photo) s += "PHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQSkZJRgABAQ\r\n\r\n";
  return s + "END:VCARD\r\n";
}

// One download as a phone's answers raise it, on the stack task.
void phone_round(int n) {
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  bte_pbc_evt(BTA_FTC_OPEN_EVT, &data);
  data.pb = {3, 1, 0, 0};
  bte_pbc_evt(BTA_FTC_PHONEBOOK_EVT, &data);
  for (int chunk = 0; chunk < 2; ++chunk) {
    std::string body = card(n, true) + card(n + 1, false) + card(n + 2, true);
    memset(&data, 0, sizeof(data));
    data.pb_data.data = reinterpret_cast<uint8_t *>(body.data());
    data.pb_data.len = static_cast<uint16_t>(body.size());
    bte_pbc_evt(BTA_FTC_PB_DATA_EVT, &data);
    memset(&data, 0, sizeof(data));
    data.prog = {0xFFFFFFFFu, static_cast<uint16_t>(body.size())};
    bte_pbc_evt(BTA_FTC_PROGRESS_EVT, &data);
  }
  memset(&data, 0, sizeof(data));
  data.status = (n % 4) == 0 ? BTA_FTC_ABORTED : BTA_FTC_OK;
  bte_pbc_evt(BTA_FTC_GETFILE_EVT, &data);
  if (n % 3 == 0) {
    data.status = (n % 2) == 0 ? BTA_FTC_CLOSE_PAGE_TIMEOUT : BTA_FTC_CLOSE_NORMAL;
    bte_pbc_evt(BTA_FTC_CLOSE_EVT, &data);
  }
}

class BtifPbcRaceTest : public HalDmWorld {};

TEST_F(BtifPbcRaceTest, InterfaceCallsRaceTheStackAndBtifTasks) {
  const auto *pbc = static_cast<const btpbc_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("phonebook_access_client"));
  ASSERT_NE(pbc, nullptr);
  ASSERT_EQ(pbc->init(&kCounting), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_until([] { return g_enables.load() == 1; }));

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread app([&] {
    for (uint32_t i = 0; !stop; ++i) {
      if (i % 16 == 0) {
        EXPECT_EQ(pbc->connect(&kPeer), BT_STATUS_SUCCESS);
      }
      EXPECT_EQ(pbc->start_pb_download(1 + i % 6, static_cast<uint8_t>(i % 2), &kPeer, 100, 0), 0);
      EXPECT_EQ(pbc->get_pb_total(1 + i % 7), i % 7 == 6 ? 1 : 0);
      const int stopped = pbc->stop_pb_download(&kPeer);
      EXPECT_TRUE(stopped == 0 || stopped == 4) << stopped;
      if (i % 16 == 15) {
        EXPECT_EQ(pbc->disconnect(&kPeer), 0);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread phone([&] {
    for (int n = 0; !stop; ++n) {
      EXPECT_TRUE(run_on_stack([n] { phone_round(n); }));
      ++rounds;
    }
  });
  std::this_thread::sleep_for(3s);
  stop = true;
  app.join();
  phone.join();
  EXPECT_EQ(pbc->disconnect(&kPeer), 0);
  sync_btif();
  pbc->cleanup();
  sync_btif();

  EXPECT_GT(rounds.load(), 10);
  EXPECT_GE(g_contacts.load(), 6 * (rounds.load() - 1));
  EXPECT_EQ(g_bad_contacts.load(), 0);
  EXPECT_GT(g_connects.load(), 0);
  EXPECT_GT(g_states.load(), 0);
  EXPECT_GT(g_sizes.load(), 0);
}

}  // namespace
