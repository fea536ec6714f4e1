// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The phonebook HAL through its "phonebook_access_client" interface between
// two whole stacks on btvirt, each in a process of its own: the head unit
// started as the product starts it (through the top HAL table) and bonded
// with the phone first, the phone serving its phonebooks and call histories
// from the phonebook test server. Connect, sizes, downloads of every object
// whole and in slices with the filters on the air, the contacts as the
// phone's cards hold them, in order, on the BTIF task, the objects stored as
// received under the phone's folder; a stop in the middle of an object; a
// phone that challenges the CONNECT; an absent phone; disconnect, cleanup
// and init again. Each case ends with no link left, every pool back at its
// baseline and both logs clean for tshark.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "btif_profile_queue.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "pbap_test_server.h"
#include "pbc_hal_calls.h"
#include "phone_link_calls.h"
#include "rfc_int.h"
#include "stack_notes.h"
#include "stack_pair.h"
#include "temp_dir.h"
#include "text_format.h"
#include "top_table_calls.h"
#include "top_table_fixture.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(pbc_pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(pbc_pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }


constexpr uint8_t kScn = 5;

// Another profile's connect request on the profile queue: its turn is noted
// ("other connect <skipped>") and it gives the queue up at once.
int other_connect(BD_ADDR bd_addr, uint16_t uuid, bool skip) {
  pbc_hal::rec(std::string("other connect ") + (skip ? "1" : "0"));
  btif_queue_advance(bd_addr, uuid);
  return 0;
}
QXTEST_PRODUCT_CALL(other_queue_connect) {
  BD_ADDR a;
  if (!pbc_hal::addr_of(args, 0, a)) return Bytes{};
  return Bytes{static_cast<uint8_t>(btif_queue_connect(0x1234, a, other_connect))};
}

// Another profile's request that keeps the head of the queue ("other hold
// <skipped>") until "other_queue_release" names its phone.
int other_hold(BD_ADDR, uint16_t, bool skip) {
  pbc_hal::rec(std::string("other hold ") + (skip ? "1" : "0"));
  return 0;
}
QXTEST_PRODUCT_CALL(other_queue_hold) {
  BD_ADDR a;
  if (!pbc_hal::addr_of(args, 0, a)) return Bytes{};
  return Bytes{static_cast<uint8_t>(btif_queue_connect(0x1234, a, other_hold))};
}
QXTEST_PRODUCT_CALL(other_queue_release) {
  BD_ADDR a;
  if (!pbc_hal::addr_of(args, 0, a)) return Bytes{};
  return Bytes{static_cast<uint8_t>(btif_queue_advance(a, 0x1234))};
}

const char *const kObjects[] = {"", "SIM1/telecom/pb.vcf", "telecom/pb.vcf", "telecom/mch.vcf",
                                "telecom/ich.vcf", "telecom/och.vcf", "telecom/cch.vcf"};

StackHost::Options pbc_options() {
  StackHost::Options o;
  o.through_top_table = true;
  // Sniff Mode and Switch Role, which btvirt refuses: the links stay as
  // they are.
  o.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  return o;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

std::string upper_hex(const uint8_t *a) {
  char b[13];
  snprintf(b, sizeof(b), "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// What the head unit must make of the phone's cards: for each sample card of
// the phonebook test server, its contacts (without the index) and the photo
// values they carry. "@" stands for the call type the object's access gives
// a card without one; a call history card without a recognised type takes
// the one of the card before it (MISSED).
struct SampleContact {
  std::string text;     // with the photo of a photo download
  std::string text_np;  // without photos
  std::string photo;    // the value as received, "" for none
};
const std::vector<std::vector<SampleContact>> &sample_contacts() {
  static const std::vector<std::vector<SampleContact>> kSamples = {
      {{"N=M\\xc3\\xbcller;J\\xc3\\xb6rg;;; FN=J\\xc3\\xb6rg\\x20M\\xc3\\xbcller P=; cs=16 "
        "tel=0:7:+491701234567,1:1:+49\\x2030\\x201234,2:3:030-555 dt= call=@ photo=141:3",
        "N=M\\xc3\\xbcller;J\\xc3\\xb6rg;;; FN=J\\xc3\\xb6rg\\x20M\\xc3\\xbcller P=; cs=16 "
        "tel=0:7:+491701234567,1:1:+49\\x2030\\x201234,2:3:030-555 dt= call=@ photo=0:0",
        "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP////////////////////////////////////// "
        "////////////////////////////////////////////////2wBDAf//////////////"}},
      {{"N=Dupont\\x5c\\x3bDurand;Ren\\xc3\\xa9;Marie;Dr.;III FN=Ren\\xc3\\xa9\\x20Marie\\x20\\x20Dupont "
        "P=\\xe3\\x83\\xac\\xe3\\x83\\x8d; cs=16 tel=0:1:+33\\x206\\x2012\\x2034\\x2056\\x2078,1:3:+33\\x201\\x2023\\x2045"
        "\\x2067\\x2089 dt= call=@ photo=61:4",
        "N=Dupont\\x5c\\x3bDurand;Ren\\xc3\\xa9;Marie;Dr.;III FN=Ren\\xc3\\xa9\\x20Marie\\x20\\x20Dupont "
        "P=\\xe3\\x83\\xac\\xe3\\x83\\x8d; cs=16 tel=0:1:+33\\x206\\x2012\\x2034\\x2056\\x2078,1:3:+33\\x201\\x2023\\x2045"
        "\\x2067\\x2089 dt= call=@ photo=0:0",
        "R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw= ="}},
      {{"N=M\\xfcller;Anna;;; FN= P=; cs=6 tel=0:1:+4989123 dt=20240105T101500 call=2 photo=0:0",
        "N=M\\xfcller;Anna;;; FN= P=; cs=6 tel=0:1:+4989123 dt=20240105T101500 call=2 photo=0:0", ""},
       {"N=;;;; FN= P=; cs=16 tel=0:1:0800123 dt=20240106T080000 call=2 photo=0:0",
        "N=;;;; FN= P=; cs=16 tel=0:1:0800123 dt=20240106T080000 call=2 photo=0:0", ""}},
      {{"N=Base;Six;;; FN= P=; cs=16 tel=0:8:555 dt= call=@ photo=24:1",
        "N=Base;Six;;; FN= P=; cs=16 tel=0:8:555 dt= call=@ photo=0:0", "http://example.com/p.jpg"}},
  };
  return kSamples;
}

// The contact lines and photo lines expected for the cards served.
std::vector<std::string> expected_lines(const std::vector<std::string> &cards, size_t from, size_t count, int access,
                                        bool photos, const std::string &peer) {
  const int by_access[] = {5, 0, 1, 2, 3, 4, 5};
  std::vector<std::string> out;
  int index = 0;
  const size_t n_samples = sizeof(kVcardSamples) / sizeof(kVcardSamples[0]);
  for (size_t i = from; i < cards.size() && i - from < count; ++i) {
    size_t k = 0;
    while (k < n_samples && cards[i] != kVcardSamples[k]) ++k;
    if (k == n_samples) return {"a card the samples do not hold"};
    for (const SampleContact &c : sample_contacts()[k]) {
      std::string text = photos ? c.text : c.text_np;
      const size_t at = text.find("call=@");
      if (at != std::string::npos) text.replace(at, 6, "call=" + std::to_string(by_access[access]));
      out.push_back("pbc contact " + std::to_string(++index) + " " + text + " " + peer);
      if (photos && !c.photo.empty()) {
        std::string hex;
        char b[3];
        for (unsigned char ch : c.photo) {
          snprintf(b, sizeof(b), "%02x", ch);
          hex += b;
        }
        out.push_back("pbc photo " + hex);
      }
    }
  }
  return out;
}

class PbcOverBtvirt : public TopTableFixture {
 protected:
  explicit PbcOverBtvirt(size_t stacks = 2) : TopTableFixture(stacks) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_group(pbc_options(), "pbc_pools_mark"));
    ASSERT_NO_FATAL_FAILURE(before_links());
    for (size_t i = 1; i < group_.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(bond(0, i));
      ASSERT_EQ(at(i).call("pbs_security", {kScn}), Bytes{1});
    }
    ASSERT_EQ(top(0).pbc_init(), 0);
    ASSERT_TRUE(noted(a(), "pbc enable", 1)) << notes(a());
  }
  void TearDown() override {
    if (!HasFatalFailure() && tops_.size() == group_.size()) top(0).pbc_cleanup();
    decode_as_.push_back(fmt("btrfcomm.dlci==%d,obex", 2 * kScn));
    end_group("pbc_pools_back", decode_as_);
  }
  // Runs once the stacks are up, before any of them links.
  virtual void before_links() {}
  std::vector<std::string> decode_as_;
  RemoteStack &phone() { return b(); }
  std::string phone_text() { return phone().address_text(); }
  // The device's notes since the last call (the notes then cleared).
  std::vector<std::string> take_notes(RemoteStack &s) {
    const std::vector<std::string> out = lines_of(notes(s));
    s.call("notes_clear");
    return out;
  }
  std::string stored(const std::string &object, size_t of = 1) {
    return a().root() + "/etc/zarn/bluetooth/" + upper_hex(at(of).address()) + "/PBAP/" + object;
  }
  void connect() {
    ASSERT_EQ(top(0).pbc_connect(phone().address()), 0);
    ASSERT_TRUE(noted(a(), "pbc connect 2", 1, 60s)) << notes(a());
    EXPECT_EQ(take_notes(a()), (std::vector<std::string>{"pbc enable", "pbc connect 1", "pbc connect 2"}));
  }
  // Whether the device has seen a chunk of the running object from `peer`
  // end (its progress), within two minutes however slow the host.
  bool chunk_seen(const std::string &peer) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (count(a(), "pbc download 1 " + peer) < 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return count(a(), "pbc download 1 " + peer) >= 1;
  }
  // The contacts among `seen` (the device's notes of a download from stack
  // `of`, serving its generated phonebook) equal the generator's, record by
  // record, and the object is stored as served.
  void expect_generated(size_t of, int access, bool photo, uint16_t max, uint16_t offset,
                        const std::vector<std::string> &seen) {
    std::vector<std::string> got;
    for (const std::string &l : seen)
      if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0) got.push_back(l);
    const bool photos = photo && access <= 2;
    const std::vector<pbgen::Card> cards = pbgen::object_cards(static_cast<unsigned>(of), kObjects[access]);
    std::vector<std::string> want;
    int index = 0;
    for (const pbgen::Expected &e : pbgen::expected_contacts(cards, offset, max, access, photos)) {
      want.push_back("pbc contact " + std::to_string(++index) + " " + e.line + " " + at(of).address_text());
      if (!e.photo_hex.empty()) want.push_back("pbc photo " + e.photo_hex);
    }
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size() && r < want.size(); ++r) {
      EXPECT_EQ(got[r], want[r]) << "record line " << r;
      if (got[r] != want[r]) break;
    }
    EXPECT_TRUE(read_whole_file(stored(kObjects[access], of)) == pbgen::object_text(cards, offset, max, photos))
        << "stored as served";
  }
  // A download to its end; the device's notes it made.
  std::vector<std::string> download(int access, bool photo, uint16_t max, uint16_t offset) {
    take_notes(a());
    EXPECT_EQ(top(0).pbc_download(access, photo, phone().address(), max, offset), 0);
    EXPECT_TRUE(noted(a(), "pbc download 5 " + phone_text(), 1, 120s)) << notes(a());
    return take_notes(a());
  }
};

// The phone's sizes and downloads of every object, whole and sliced: the
// filter and slice on the air, the contacts as many as the cards served,
// each of a chunk before its progress and all before the completion, on the
// BTIF task; the object stored as received, folders 0700 and file 0600; a
// size query stores nothing.
TEST_F(PbcOverBtvirt, SizesAndDownloadsOfEveryObject) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  for (int access : {2, 6}) {
    SCOPED_TRACE(access);
    take_notes(phone());
    ASSERT_EQ(top(0).pbc_total(access), 0);
    ASSERT_TRUE(noted(a(), "pbc download 5 " + phone_text(), 1)) << notes(a());
    const size_t size = pbs::cards_of(kObjects[access]).size();
    EXPECT_EQ(take_notes(a()), (std::vector<std::string>{fmt("pbc size %d %zu", access, size),
                                                          "pbc download 2 " + phone_text(),
                                                          "pbc download 5 " + phone_text()}));
    EXPECT_EQ(take_notes(phone()), std::vector<std::string>{fmt("pbs get %s 04020000", kObjects[access])});
  }
  struct stat st;
  EXPECT_NE(stat((a().root() + "/etc/zarn/bluetooth/temp_contacts").c_str(), &st), 0);

  struct Case {
    int access;
    bool photo;
    uint16_t max;
    uint16_t offset;
    const char *filter;
  };
  const Case cases[] = {
      {2, true, 400, 0, "000000000000008f"},  {2, false, 400, 0, "0000000000000087"},
      {1, true, 10, 3, "000000000000008f"},   {3, false, 400, 0, "0000000010000087"},
      {4, true, 7, 2, "0000000010000087"},    {5, false, 400, 0, "0000000010000087"},
      {6, true, 400, 0, "0000000010000087"},  {6, false, 20, 50, "0000000010000087"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt("access %d photo %d max %d offset %d", c.access, c.photo, c.max, c.offset));
    take_notes(phone());
    const std::vector<std::string> seen = download(c.access, c.photo, c.max, c.offset);
    // On the air: the object, the slice and the filter.
    const std::vector<std::string> phone_notes = take_notes(phone());
    ASSERT_FALSE(phone_notes.empty());
    const std::string params = phone_notes[0];
    EXPECT_NE(params.find(fmt("pbs get %s ", kObjects[c.access])), std::string::npos) << params;
    EXPECT_NE(params.find(fmt("0402%04x", c.max)), std::string::npos) << params;
    EXPECT_NE(params.find(std::string("0608") + c.filter), std::string::npos) << params;
    EXPECT_NE(params.find("070100"), std::string::npos) << "format 2.1: " << params;
    if (c.offset != 0) {
      EXPECT_NE(params.find(fmt("0502%04x", c.offset)), std::string::npos) << params;
    }

    // The cards served: as many contacts, indexes 1, 2, ...; a progress
    // after each chunk's contacts; the completion, then the end.
    const std::vector<std::string> cards = pbs::cards_of(kObjects[c.access]);
    // Photos only when the filter asks for them.
    const bool photos_asked = c.photo && c.access <= 2;
    const std::string served = photos_asked ? pbs::joined(cards, c.offset, c.max)
                                            : pbs::joined_without_photos(cards, c.offset, c.max);
    std::vector<std::string> contacts;
    ASSERT_GE(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); ++i) {
      const std::string &l = seen[i];
      EXPECT_EQ(l.find("off the BTIF task"), std::string::npos) << l;
      if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0) {
        contacts.push_back(l);
      } else if (i + 2 < seen.size()) {
        EXPECT_EQ(l, "pbc download 1 " + phone_text());
      }
    }
    const std::vector<std::string> expected =
        expected_lines(cards, c.offset, c.max, c.access, photos_asked, phone_text());
    EXPECT_EQ(contacts.size(), expected.size());
    for (size_t i = 0; i < contacts.size() && i < expected.size(); ++i) {
      EXPECT_EQ(contacts[i], expected[i]) << "line " << i;
      if (contacts[i] != expected[i]) break;
    }
    EXPECT_EQ(seen[seen.size() - 3], "pbc download 1 " + phone_text());
    EXPECT_EQ(seen[seen.size() - 2], "pbc download 2 " + phone_text());
    EXPECT_EQ(seen.back(), "pbc download 5 " + phone_text());

    // Stored as received.
    const std::string path = stored(kObjects[c.access]);
    const std::string file = read_whole_file(path);
    EXPECT_TRUE(file == served) << "stored " << file.size() << " bytes, served " << served.size();
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (std::string dir = path.substr(0, path.rfind('/')); dir.size() > a().root().size() + 19;
         dir = dir.substr(0, dir.rfind('/'))) {
      ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
  }
  // tshark decodes the OBEX CONNECT in both logs.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(tshark_fields(at(i).btsnoop_path(), "obex.opcode == 0x00", {"frame.number"},
                               {fmt("btrfcomm.dlci==%d,obex", 2 * kScn)})
                     .empty())
        << "the CONNECT decoded as OBEX in the log of " << at(i).address_text();
  }
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
  // A new connection works.
  take_notes(a());
  ASSERT_EQ(top(0).pbc_connect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 2", 1, 60s)) << notes(a());
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// A phone that challenges the CONNECT: the head unit has no password for it
// and closes the connection (connecting, then disconnected) without
// answering; the next phone that does not challenge connects.
TEST_F(PbcOverBtvirt, ChallengedConnectIsClosedWithoutAnswer) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 1, 4, '1', '2', '3', '4'}), Bytes{OBX_STATUS_OK});
  ASSERT_EQ(top(0).pbc_connect(phone().address()), 0);
  // Closed by the head unit as soon as the challenge came, not left to the
  // OBEX response time-out that would end it half a minute later.
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1, 15s)) << notes(a());
  EXPECT_EQ(take_notes(a()), (std::vector<std::string>{"pbc enable", "pbc connect 1", "pbc connect 0"}));
  const std::vector<std::string> phone_notes = take_notes(phone());
  for (const std::string &l : phone_notes) EXPECT_NE(l, "pbs password");
  ASSERT_EQ(phone().call("pbs_stop"), Bytes{OBX_STATUS_OK});
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_EQ(top(0).pbc_connect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 2", 1, 60s)) << notes(a());
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// A stop during an object: ABORT on the air, cancelled then ended, the
// object's file gone; a stop naming another phone answers 4 and leaves the
// connection alone.
TEST_F(PbcOverBtvirt, StopDuringAnObject) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  // The large phonebook: the stop comes after its first body, as soon as a
  // chunk's end is seen (a slow host may have seen several by then).
  ASSERT_EQ(top(0).pbc_download(2, true, phone().address(), 400, 0), 0);
  ASSERT_TRUE(chunk_seen(phone_text())) << notes(a());
  ASSERT_EQ(count(a(), "pbc download 2 " + phone_text()), 0) << "the object ended before the stop";
  const uint8_t other[6] = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};
  EXPECT_EQ(top(0).pbc_stop(other), 4);
  EXPECT_EQ(count(a(), "pbc download 3 " + phone_text()), 0);
  ASSERT_EQ(top(0).pbc_stop(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc download 5 " + phone_text(), 1)) << notes(a());
  EXPECT_TRUE(noted(phone(), "pbs abort", 1)) << notes(phone());
  std::vector<std::string> seen = take_notes(a());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "pbc download 3 " + phone_text());
  EXPECT_EQ(seen.back(), "pbc download 5 " + phone_text());
  struct stat st;
  EXPECT_NE(stat(stored("telecom/pb.vcf").c_str(), &st), 0) << "the cancelled object's file is kept";
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// A download and a size query asked for while the large phonebook is
// downloading reach neither the client module nor the phone: the running
// object goes on with every contact, ends once, and a size query after it
// is answered.
TEST_F(PbcOverBtvirt, RequestsDuringAnObjectLeaveItWhole) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  take_notes(phone());
  ASSERT_EQ(top(0).pbc_download(2, true, phone().address(), 400, 0), 0);
  ASSERT_TRUE(chunk_seen(phone_text())) << notes(a());
  ASSERT_EQ(count(a(), "pbc download 2 " + phone_text()), 0) << "the object ended before the requests";
  EXPECT_EQ(top(0).pbc_download(5, false, phone().address(), 10, 0), 0);
  EXPECT_EQ(top(0).pbc_total(6), 0);
  ASSERT_TRUE(noted(a(), "pbc download 5 " + phone_text(), 1, 120s)) << notes(a());
  const std::vector<std::string> seen = take_notes(a());
  std::vector<std::string> contacts;
  for (const std::string &l : seen)
    if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0) contacts.push_back(l);
  EXPECT_TRUE(contacts == expected_lines(pbs::cards_of("telecom/pb.vcf"), 0, 400, 2, true, phone_text()));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "pbc download 2 " + phone_text());
  EXPECT_EQ(seen.back(), "pbc download 5 " + phone_text());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "pbc download 5 " + phone_text()), 1);
  for (const std::string &l : seen) EXPECT_NE(l.compare(0, 9, "pbc size "), 0) << l;
  EXPECT_TRUE(read_whole_file(stored("telecom/pb.vcf")) == pbs::joined(pbs::cards_of("telecom/pb.vcf"), 0, 400))
      << "stored as served";
  std::vector<std::string> gets;
  for (const std::string &l : take_notes(phone()))
    if (l.compare(0, 8, "pbs get ") == 0) gets.push_back(l.substr(0, l.rfind(' ')));
  EXPECT_EQ(gets, std::vector<std::string>{"pbs get telecom/pb.vcf"});
  ASSERT_EQ(top(0).pbc_total(2), 0);
  ASSERT_TRUE(noted(a(), "pbc download 5 " + phone_text(), 1)) << notes(a());
  EXPECT_EQ(take_notes(a()).front(), fmt("pbc size 2 %zu", pbs::cards_of("telecom/pb.vcf").size()));
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// The files under `dir`, each as its path below it, in name order.
std::vector<std::string> files_under(const std::string &dir, const std::string &below = "") {
  std::vector<std::string> out;
  DIR *d = opendir((dir + below).c_str());
  if (d == nullptr) return out;
  for (dirent *e; (e = readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (stat((dir + below + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const std::vector<std::string> inner = files_under(dir, below + "/" + name);
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back((below + "/" + name).substr(1));
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The head unit's process killed in the middle of a download, as a power cut
// would, and started again on the same root: the bond is still there (the
// phone connects without pairing), and the next download of the object
// replaces the partial file whole, with every contact.
TEST_F(PbcOverBtvirt, KilledDuringADownloadAndStartedAgain) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::vector<std::string> cards = pbs::cards_of("telecom/pb.vcf");
  const std::string served = pbs::joined(cards, 0, 400);
  ASSERT_EQ(top(0).pbc_download(2, true, phone().address(), 400, 0), 0);
  ASSERT_TRUE(chunk_seen(phone_text())) << notes(a());
  ASSERT_EQ(count(a(), "pbc download 2 " + phone_text()), 0) << "the object ended before the kill";
  const Bytes head_unit = addr_bytes(a().address());
  a().kill_process();
  const std::string partial = read_whole_file(stored("telecom/pb.vcf"));
  EXPECT_GT(partial.size(), 0u) << "the first chunk was written before the kill";
  EXPECT_LT(partial.size(), served.size());
  EXPECT_EQ(tshark_problems(a().btsnoop_path(), {fmt("btrfcomm.dlci==%d,obex", 2 * kScn)}),
            std::vector<std::string>{});
  ASSERT_EQ(rename(a().btsnoop_path().c_str(), (a().btsnoop_path() + ".killed").c_str()), 0);
  // The phone's side of the link loss, which btvirt does not report.
  ASSERT_EQ(phone().call("phone_link_lost", head_unit), Bytes{1});
  ASSERT_TRUE(phone().wait_for("phone_linked", head_unit, Bytes{0}, 30s));
  ASSERT_TRUE(noted(phone(), "pbs close", 1)) << notes(phone());
  const size_t phone_asks = top(1).events_of("ssp_request_cb", a().address()).size();

  std::string error;
  ASSERT_TRUE(a().spawn(group_.btvirt().socket_path(), pbc_options(), &error)) << error;
  ASSERT_EQ(addr_bytes(a().address()), head_unit) << "the head unit has its address again";
  ASSERT_EQ(a().call("pbc_pools_mark"), Bytes{1});
  EXPECT_NE(stored_value(a().root(), "Remote", phone_text(), "LinkKey").value_or(""), "")
      << "the bond is kept across the restart";
  ASSERT_EQ(top(0).pbc_init(), 0);
  ASSERT_TRUE(noted(a(), "pbc enable", 1)) << notes(a());
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(top(0).events_of("ssp_request_cb", phone().address()), std::vector<HalEvent>{}) << "paired again";
  EXPECT_EQ(top(1).events_of("ssp_request_cb", a().address()).size(), phone_asks) << "paired again";
  // A slice shorter than the partial file first, then the whole object: each
  // time the file holds exactly what was served.
  const std::string slice = pbs::joined(cards, 0, 2);
  ASSERT_GT(partial.size(), slice.size());
  for (uint16_t max : {2, 400}) {
    SCOPED_TRACE(max);
    const std::vector<std::string> seen = download(2, true, max, 0);
    std::vector<std::string> contacts;
    for (const std::string &l : seen)
      if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0) contacts.push_back(l);
    EXPECT_TRUE(contacts == expected_lines(cards, 0, max, 2, true, phone_text())) << contacts.size() << " lines";
    EXPECT_TRUE(read_whole_file(stored("telecom/pb.vcf")) == (max == 2 ? slice : served))
        << "the partial file replaced whole";
  }
  struct stat st;
  ASSERT_EQ(stat(stored("telecom/pb.vcf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_under(stored("")), std::vector<std::string>{"telecom/pb.vcf"}) << "nothing else stored";
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// cleanup and a new init in the same process: enabled again, and the phone
// connects and downloads.
TEST_F(PbcOverBtvirt, CleanupAndInitAgain) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
  ASSERT_EQ(top(0).pbc_cleanup(), 1);
  take_notes(a());
  ASSERT_EQ(top(0).pbc_init(), 0);
  // A connect before the module's enable would be refused.
  ASSERT_TRUE(noted(a(), "pbc enable", 1)) << notes(a());
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::vector<std::string> seen = download(3, false, 400, 0);
  std::vector<std::string> contacts;
  for (const std::string &l : seen)
    if (l.compare(0, 12, "pbc contact ") == 0) contacts.push_back(l);
  EXPECT_TRUE(contacts == expected_lines(pbs::cards_of("telecom/mch.vcf"), 0, 400, 3, false, phone_text()));
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// A download while another phone's music plays: the GETs of the object go
// at least 200 ms apart, and the contacts are the same.
TEST_F(PbcOverBtvirt, DownloadWhileAnotherPhoneStreams) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  Bytes stream = {0x00, 0x1B, 0xDC, 0x44, 0x55, 0x66, 1};
  ASSERT_EQ(a().call("av_activity", stream), Bytes{1});
  ASSERT_TRUE(a().wait_for("ftc_playing", {}, Bytes{1}, 10s)) << "the device manager passed the busy state on";
  const std::vector<std::string> seen = download(2, true, 400, 0);
  std::vector<std::string> contacts;
  for (const std::string &l : seen)
    if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0) contacts.push_back(l);
  EXPECT_TRUE(contacts == expected_lines(pbs::cards_of("telecom/pb.vcf"), 0, 400, 2, true, phone_text()));
  stream.back() = 0;
  ASSERT_EQ(a().call("av_activity", stream), Bytes{1});
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
  // The head unit's GETs, in the order sent.
  const auto rows = tshark_fields(a().btsnoop_path(), "obex.opcode == 0x03 && hci_h4.direction == 0x00",
                                  {"frame.time_epoch"}, {fmt("btrfcomm.dlci==%d,obex", 2 * kScn)});
  ASSERT_GE(rows.size(), 4u) << "the download took several GETs";
  for (size_t i = 2; i < rows.size(); ++i) {
    const double gap = std::stod(rows[i][0]) - std::stod(rows[i - 1][0]);
    // Less the little by which the transport may delay one packet more than
    // the next.
    EXPECT_GE(gap, 0.190) << "GET " << i << " of " << rows.size();
  }
}

// A request of another profile queued behind the phonebook's starts as soon
// as the connect step has opened the client, before the OBEX connection.
TEST_F(PbcOverBtvirt, QueueMovesOnBeforeTheObexConnection) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_EQ(top(0).pbc_connect(phone().address()), 0);
  ASSERT_EQ(a().call("other_queue_connect", addr_bytes(phone().address())), Bytes{0});
  ASSERT_TRUE(noted(a(), "pbc connect 2", 1, 60s)) << notes(a());
  EXPECT_EQ(take_notes(a()),
            (std::vector<std::string>{"pbc enable", "pbc connect 1", "other connect 0", "pbc connect 2"}));
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// A phone that is not there: connecting, the page time-out, disconnected.
TEST_F(PbcOverBtvirt, AbsentPhone) {
  const uint8_t absent[6] = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};
  ASSERT_EQ(top(0).pbc_connect(absent), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1, 60s)) << notes(a());
  EXPECT_EQ(take_notes(a()), (std::vector<std::string>{"pbc enable", "pbc connect 1",
                                                        "pbc download 4 " + addr_text(absent), "pbc connect 0"}));
}

// The phone's record names an L2CAP PSM: the download runs over an ERTM
// channel, with the same contacts and the same file.
TEST_F(PbcOverBtvirt, DownloadOverErtm) {
  const std::optional<Bytes> started = phone().call("pbs_start", {kScn, 2, 0});
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->size(), 3u);
  ASSERT_EQ((*started)[0], OBX_STATUS_OK);
  const int psm = (*started)[1] << 8 | (*started)[2];
  decode_as_.push_back(fmt("btl2cap.psm==0x%04x,obex", psm));
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::vector<std::string> seen = download(2, true, 400, 0);
  const std::vector<std::string> cards = pbs::cards_of("telecom/pb.vcf");
  std::vector<std::string> contacts;
  for (const std::string &l : seen)
    if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0) contacts.push_back(l);
  EXPECT_TRUE(contacts == expected_lines(cards, 0, 400, 2, true, phone_text()));
  EXPECT_TRUE(read_whole_file(stored("telecom/pb.vcf")) == pbs::joined(cards, 0, 400));
  EXPECT_FALSE(tshark_fields(a().btsnoop_path(), "obex && !btrfcomm", {"frame.number"}, decode_as_).empty())
      << "OBEX over L2CAP in the head unit's log";
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// The phone's generated phonebook over an ERTM channel: the phonebook with
// photos and the combined history, record by record.
TEST_F(PbcOverBtvirt, GeneratedPhonebookOverErtm) {
  const std::optional<Bytes> started = phone().call("pbs_start", {kScn, 2, 0});
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->size(), 3u);
  ASSERT_EQ((*started)[0], OBX_STATUS_OK);
  decode_as_.push_back(fmt("btl2cap.psm==0x%04x,obex", (*started)[1] << 8 | (*started)[2]));
  ASSERT_EQ(phone().call("pbs_generated", {1}), Bytes{1});
  ASSERT_NO_FATAL_FAILURE(connect());
  for (int access : {2, 6}) {
    SCOPED_TRACE(access);
    expect_generated(1, access, true, 400, 0, download(access, true, 400, 0));
  }
  EXPECT_FALSE(tshark_fields(a().btsnoop_path(), "obex && !btrfcomm", {"frame.number"}, decode_as_).empty())
      << "OBEX over L2CAP in the head unit's log";
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// The phone's next object as the test wrote it, in bodies of `cut` bytes
// (the first `first` bytes, when given, in a body of their own).
Bytes answers_of(const std::string &object, size_t cut, size_t first = 0) {
  Bytes out;
  std::vector<std::string> bodies;
  size_t at = 0;
  if (first != 0) {
    bodies.push_back(object.substr(0, first));
    at = first;
  }
  for (; at < object.size(); at += cut) bodies.push_back(object.substr(at, cut));
  if (bodies.empty()) bodies.push_back("");
  for (size_t i = 0; i < bodies.size(); ++i) {
    const bool last = i + 1 == bodies.size();
    const size_t hlen = bodies[i].size() + 3;
    out.push_back(last ? 0xA0 : 0x90);
    out.push_back(static_cast<uint8_t>(hlen >> 8));
    out.push_back(static_cast<uint8_t>(hlen));
    out.push_back(last ? 0x49 : 0x48);
    out.push_back(static_cast<uint8_t>(hlen >> 8));
    out.push_back(static_cast<uint8_t>(hlen));
    out.insert(out.end(), bodies[i].begin(), bodies[i].end());
  }
  return out;
}

std::string card21(const std::string &body) { return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + body + "END:VCARD\r\n"; }

// Hostile objects from the phone: each contact as its cards allow, nothing
// else lost, and the next download of the connection unharmed.
TEST_F(PbcOverBtvirt, HostileObjects) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string peer = " " + phone_text();
  const std::string plain = card21("N:After;Card;;;\r\nTEL;CELL:42\r\n");
  const std::string plain_line = "N=After;Card;;; FN= P=; cs=16 tel=0:7:42 dt= call=1 photo=0:0" + peer;
  struct Case {
    const char *what;
    std::string object;
    size_t cut;
    std::vector<std::string> expect;  // the contacts, without "pbc contact <index> "
  };
  const std::vector<Case> cases = {
      {"a card with six numbers",
       card21("N:Six;Tel;;;\r\nTEL;CELL:1\r\nTEL;HOME:2\r\nTEL;WORK:3\r\nTEL;VOICE:4\r\nTEL;PAGER:5\r\nTEL;CELL:6\r\n") +
           plain,
       2000,
       {"N=Six;Tel;;; FN= P=; cs=16 tel=0:7:1,1:3:2,2:2:3,3:4:4,4:8:5 dt= call=1 photo=0:0" + peer, plain_line}},
      // A value is read up to 256 bytes: a family name of 300 leaves no room
      // for the given name, which the second card tests.
      {"names of 300 bytes",
       card21("N:" + std::string(300, 'a') + "\r\nFN:" + std::string(300, 'c') + "\r\n") +
           card21("N:x;" + std::string(200, 'b') + ";;;\r\n") + plain,
       2000,
       {"N=" + std::string(100, 'a') + ";;;; FN=" + std::string(255, 'c') + " P=; cs=16 tel= dt= call=1 photo=0:0" +
            peer,
        "N=x;" + std::string(100, 'b') + ";;; FN= P=; cs=16 tel= dt= call=1 photo=0:0" + peer, plain_line}},
      // The line reader leaves NUL bytes out; the other bytes pass as they
      // are, within the lengths.
      {"control bytes and invalid UTF-8 in names",
       card21(std::string("N:A\x01" "B\x7f" "C\xff\xfe;x\x1fy") + '\0' + "z;;;\r\n") + plain, 2000,
       {"N=A\\x01B\\x7fC\\xff\\xfe;x\\x1fyz;;; FN= P=; cs=16 tel= dt= call=1 photo=0:0" + peer, plain_line}},
      {"a photo of 70,000 bytes",
       card21("N:Big;Photo;;;\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:" + std::string(70000, 'A') + "\r\n\r\n") + plain,
       2000, {"N=Big;Photo;;; FN= P=; cs=16 tel= dt= call=1 photo=0:0" + peer, plain_line}},
      {"a line that never ends",
       card21("N:Long;Note;;;\r\nNOTE:" + std::string(100000, 'n') + "\r\n") + plain, 2000,
       {"N=Long;Note;;; FN= P=; cs=16 tel= dt= call=1 photo=0:0" + peer, plain_line}},
      {"a last card without END",
       plain + "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Cut;Off;;;\r\nPHOTO;VALUE=URL:http://example.com/x.jpg\r\n", 2000,
       {plain_line}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(phone().call("pbs_answers", answers_of(c.object, c.cut)), Bytes{1});
    const std::vector<std::string> seen = download(2, true, 400, 0);
    std::vector<std::string> contacts;
    for (const std::string &l : seen) {
      if (l.compare(0, 12, "pbc contact ") != 0) continue;
      const size_t sp = l.find(' ', 12);
      contacts.push_back(l.substr(sp + 1));
    }
    EXPECT_EQ(contacts, c.expect);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "pbc download 2 " + phone_text());
    EXPECT_TRUE(read_whole_file(stored("telecom/pb.vcf")) == c.object) << "the object is stored as received";
  }
  // One object cut into two bodies at every offset of its first card: the
  // same contacts each time.
  const std::string split_card = card21("N;ENCODING=QUOTED-PRINTABLE:=4D=C3=BC;Jo;;;\r\nTEL;HOME:7\r\n");
  const std::string split_object = split_card + plain;
  const std::vector<std::string> split_expect = {
      "N=M\\xc3\\xbc;Jo;;; FN= P=; cs=16 tel=0:3:7 dt= call=1 photo=0:0" + peer, plain_line};
  for (size_t first = 1; first < split_card.size(); ++first) {
    SCOPED_TRACE(first);
    ASSERT_EQ(phone().call("pbs_answers", answers_of(split_object, 2000, first)), Bytes{1});
    const std::vector<std::string> seen = download(2, true, 400, 0);
    std::vector<std::string> contacts;
    for (const std::string &l : seen)
      if (l.compare(0, 12, "pbc contact ") == 0) contacts.push_back(l.substr(l.find(' ', 12) + 1));
    ASSERT_EQ(contacts, split_expect);
  }
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// A body the vCard reader rejects in the middle of an object (a parameter
// whose value is empty): the contacts before the fault as they are, the rest
// of that body lost, the broken card never delivered and nothing of it in
// the contacts of the next body; the object completes and is stored as
// received, and the next object of the connection is whole.
TEST_F(PbcOverBtvirt, ParseErrorInTheMiddleOfAnObject) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string peer = " " + phone_text();
  const std::string before = card21("N:Before;Bea;;;\r\nTEL;CELL:11\r\n");
  const std::string broken = card21(
      "N:Broken;Bert;Middle;Sir;Jr\r\nTEL;HOME:22\r\nPHOTO;VALUE=URL:http://example.com/b.jpg\r\nTEL;TYPE=:33\r\n");
  const std::string lost = card21("N:Lost;Lou;;;\r\nTEL;CELL:44\r\n");
  const std::string after = card21("N:After;Ann\r\nTEL;WORK:55\r\n");
  const std::string last = card21("N:Last;Lee;;;\r\n");
  const std::string first_body = before + broken + lost;
  const std::string object = first_body + after + last;
  ASSERT_EQ(phone().call("pbs_answers", answers_of(object, 2000, first_body.size())), Bytes{1});
  const std::vector<std::string> seen = download(2, true, 400, 0);
  std::vector<std::string> contacts;
  for (const std::string &l : seen)
    if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0) contacts.push_back(l);
  EXPECT_EQ(contacts, (std::vector<std::string>{
                          "pbc contact 1 N=Before;Bea;;; FN= P=; cs=16 tel=0:7:11 dt= call=1 photo=0:0" + peer,
                          "pbc contact 2 N=After;Ann;;; FN= P=; cs=16 tel=0:2:55 dt= call=1 photo=0:0" + peer,
                          "pbc contact 3 N=Last;Lee;;; FN= P=; cs=16 tel= dt= call=1 photo=0:0" + peer}));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "pbc download 2 " + phone_text());
  EXPECT_TRUE(read_whole_file(stored("telecom/pb.vcf")) == object) << "the object is stored as received";

  // The next object of the connection: every card as the phone holds it.
  const std::vector<std::string> next = download(5, false, 400, 0);
  contacts.clear();
  for (const std::string &l : next)
    if (l.compare(0, 12, "pbc contact ") == 0) contacts.push_back(l);
  EXPECT_TRUE(contacts == expected_lines(pbs::cards_of("telecom/och.vcf"), 0, 400, 5, false, phone_text()));
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// The first body of a connection without a vCard header at a line start is
// not parsed; parsing starts with the first later body that has one.
TEST_F(PbcOverBtvirt, FirstBodyWithoutHeader) {
  ASSERT_EQ(phone().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string lost = "TEL;CELL:1\r\nEND:VCARD\r\nBEGIN:VCARD\r\nN:Lost;;;;\r\nEND:VCARD\r\n";
  const std::string found = card21("N:Found;;;;\r\nTEL;CELL:2\r\n");
  ASSERT_EQ(phone().call("pbs_answers", answers_of(lost + found, 2000, lost.size())), Bytes{1});
  const std::vector<std::string> seen = download(2, false, 400, 0);
  std::vector<std::string> contacts;
  for (const std::string &l : seen)
    if (l.compare(0, 12, "pbc contact ") == 0) contacts.push_back(l);
  EXPECT_EQ(contacts, (std::vector<std::string>{"pbc contact 1 N=Found;;;; FN= P=; cs=16 tel=0:7:2 dt= call=1 "
                                                "photo=0:0 " + phone_text()}));
  ASSERT_EQ(top(0).pbc_disconnect(phone().address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// Two phones, one after the other. btvirt hands ACL data on with the
// sender's own handle, so the second phone's link to the head unit must
// carry the number the head unit gives its second link: a bare controller
// pages that phone first and keeps the link.
class PbcTwoPhonesOverBtvirt : public PbcOverBtvirt {
 protected:
  PbcTwoPhonesOverBtvirt() : PbcOverBtvirt(3) {}
  void before_links() override {
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(at(2).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  }
  BtvirtPeer spare_;
};

// The second phone is connected and downloaded after the first one's
// disconnect: its object lands in its own folder, its contacts name it and
// count from 1, and the first phone's object is left as it was.
TEST_F(PbcTwoPhonesOverBtvirt, SecondPhoneAfterTheFirst) {
  for (size_t i : {1, 2}) {
    ASSERT_EQ(at(i).call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  }
  const std::vector<std::string> cards = pbs::cards_of("telecom/och.vcf");
  std::string first_file;
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(at(i).address_text());
    take_notes(a());
    ASSERT_EQ(top(0).pbc_connect(at(i).address()), 0);
    ASSERT_TRUE(noted(a(), "pbc connect 2", 1, 60s)) << notes(a());
    take_notes(a());
    EXPECT_EQ(top(0).pbc_download(5, false, at(i).address(), 400, 0), 0);
    ASSERT_TRUE(noted(a(), "pbc download 5 " + at(i).address_text(), 1, 120s)) << notes(a());
    std::vector<std::string> contacts;
    for (const std::string &l : take_notes(a()))
      if (l.compare(0, 12, "pbc contact ") == 0) contacts.push_back(l);
    EXPECT_TRUE(contacts == expected_lines(cards, 0, 400, 5, false, at(i).address_text()));
    EXPECT_TRUE(read_whole_file(stored("telecom/och.vcf", i)) == pbs::joined_without_photos(cards, 0, 400));
    if (i == 1) first_file = read_whole_file(stored("telecom/och.vcf", 1));
    ASSERT_EQ(top(0).pbc_disconnect(at(i).address()), 0);
    ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
  }
  EXPECT_TRUE(read_whole_file(stored("telecom/och.vcf", 1)) == first_file);
}

// While the first phone's phonebook downloads, another profile's request
// for the second phone holds the head of the connect queue and a phonebook
// connect for the second phone waits behind it. A stop naming the second
// phone answers 4 and drops that connect (connecting, then disconnected,
// without an open), and the first phone's download goes on to its end with
// every contact.
TEST_F(PbcTwoPhonesOverBtvirt, StopDropsTheSecondPhonesQueuedConnect) {
  for (size_t i : {1, 2}) {
    ASSERT_EQ(at(i).call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  }
  RemoteStack &first = at(1), &second = at(2);
  ASSERT_EQ(top(0).pbc_connect(first.address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 2", 1, 60s)) << notes(a());
  take_notes(a());
  ASSERT_EQ(top(0).pbc_download(2, true, first.address(), 400, 0), 0);
  ASSERT_TRUE(chunk_seen(first.address_text())) << notes(a());
  ASSERT_EQ(a().call("other_queue_hold", addr_bytes(second.address())), Bytes{0});
  ASSERT_TRUE(noted(a(), "other hold 0", 1)) << notes(a());
  ASSERT_EQ(top(0).pbc_connect(second.address()), 0);
  // Its turn has not come: nothing of it yet.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(a(), "pbc connect 1"), 0) << notes(a());
  ASSERT_EQ(count(a(), "pbc download 2 " + first.address_text()), 0) << "the object ended before the stop";
  EXPECT_EQ(top(0).pbc_stop(second.address()), 4);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
  ASSERT_EQ(a().call("other_queue_release", addr_bytes(second.address())), Bytes{0});
  ASSERT_TRUE(noted(a(), "pbc download 5 " + first.address_text(), 1, 120s)) << notes(a());

  std::vector<std::string> contacts, others;
  for (const std::string &l : take_notes(a())) {
    if (l.compare(0, 12, "pbc contact ") == 0 || l.compare(0, 10, "pbc photo ") == 0)
      contacts.push_back(l);
    else if (l.compare(0, 12, "pbc connect ") == 0 || l.compare(0, 6, "other ") == 0 ||
             l.compare(0, 15, "pbc download 3 ") == 0)
      others.push_back(l);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"other hold 0", "pbc connect 1", "pbc connect 0"}));
  EXPECT_TRUE(contacts == expected_lines(pbs::cards_of("telecom/pb.vcf"), 0, 400, 2, true, first.address_text()))
      << contacts.size() << " contact lines";
  EXPECT_EQ(count(second, "pbs connect"), 0) << "the second phone was never connected";
  ASSERT_EQ(top(0).pbc_disconnect(first.address()), 0);
  ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
}

// Each phone serves a phonebook of its own (phonebook_gen.h: 2.1 and 3.0,
// QUOTED-PRINTABLE over soft line breaks, BIG5 and ISO-8859-1 names, folded
// lines, seven numbers on a card, phonetic names, JPEG, GIF and URI photos,
// call histories with and without call types), one phone after the other:
// every download, whole and sliced, with and without photos, gives the
// generator's contacts record by record, and stores what the phone served.
TEST_F(PbcTwoPhonesOverBtvirt, EachPhoneItsOwnPhonebookRecordByRecord) {
  for (size_t i : {1, 2}) {
    ASSERT_EQ(at(i).call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
    ASSERT_EQ(at(i).call("pbs_generated", {static_cast<uint8_t>(i)}), Bytes{1});
  }
  struct Case {
    int access;
    bool photo;
    uint16_t max;
    uint16_t offset;
  };
  const Case cases[] = {{2, true, 400, 0}, {2, false, 400, 0}, {1, true, 15, 4}, {3, false, 400, 0},
                        {4, false, 10, 3},  {5, false, 400, 0}, {6, true, 400, 0}};
  for (size_t i : {1, 2}) {
    RemoteStack &phone_i = at(i);
    SCOPED_TRACE(phone_i.address_text());
    take_notes(a());
    ASSERT_EQ(top(0).pbc_connect(phone_i.address()), 0);
    ASSERT_TRUE(noted(a(), "pbc connect 2", 1, 60s)) << notes(a());
    for (const Case &c : cases) {
      SCOPED_TRACE(fmt("access %d photo %d max %d offset %d", c.access, c.photo, c.max, c.offset));
      take_notes(a());
      ASSERT_EQ(top(0).pbc_download(c.access, c.photo, phone_i.address(), c.max, c.offset), 0);
      ASSERT_TRUE(noted(a(), "pbc download 5 " + phone_i.address_text(), 1, 120s)) << notes(a());
      expect_generated(i, c.access, c.photo, c.max, c.offset, take_notes(a()));
    }
    ASSERT_EQ(top(0).pbc_disconnect(phone_i.address()), 0);
    ASSERT_TRUE(noted(a(), "pbc connect 0", 1)) << notes(a());
  }
}

}  // namespace
}  // namespace qxtest
