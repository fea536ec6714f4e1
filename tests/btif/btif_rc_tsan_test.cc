// ctest: LABELS=tsan TIMEOUT=300
// ctest: WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName,BTA_AvMetaRsp,btif_av_is_connected,btif_hf_call_terminated_recently,check_cod
// The product's thread sends keys and metadata requests in a loop, taking
// labels, while the phone's answers and the label expiries free them on the
// BTIF task: every request that was taken gets exactly one report, and at
// the end every label is free again. The product's thread also ends the
// target side while the BTIF task's key timers are due.
#include <thread>

#include "btif_rc_tg.h"
#include "btif_trace.h"
#include "rc_tg_world.h"
#include "thread_timers.h"
#include "uinput_recorder.h"

namespace {

using namespace rc_world;

class RcHalTsanTest : public RcHalWorld {};

TEST_F(RcHalTsanTest, LabelsTakenOnTheProductsThreadAndFreedOnTheBtifTaskStayConsistent) {
  freeze_clock();
  connect_a(0x0041);
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread product([&] {
    for (int i = 0; i < 300; ++i) {
      if (ctrl()->send_passthrough_cmd(kA, 0x44, static_cast<uint8_t>(i & 1)) == 0) accepted.fetch_add(1);
      if (ctrl()->send_get_pstatus_cmd(kA) == 0) accepted.fetch_add(1);
      if (ctrl()->register_notification(kA, 1, 0) == 0) accepted.fetch_add(1);
    }
    done = true;
  });
  int reports = 0;
  int round = 0;
  auto phone = [&](const Log &log) {
    for (const std::string &line : log) {
      const int label = label_of(line);
      if (line.rfind("RemoteCmd", 0) == 0) {
        passthrough_rsp(0, static_cast<uint8_t>(label), 0x44, 1, 9);
      } else if (line.rfind("MetaCmd 0", 0) == 0 && line.find(" 30 00 00 00") != std::string::npos) {
        // Every other play status is left to time out.
        if (++round % 2 == 0) meta_rsp(0, static_cast<uint8_t>(label), AVRC_RSP_IMPL_STBL, pdu(0x30, Bytes(9, 0)));
      } else if (line.rfind("MetaCmd 0", 0) == 0) {
        meta_rsp(0, static_cast<uint8_t>(label), AVRC_RSP_REJ, pdu(0x31, {0x01}));
      } else {
        ++reports;
      }
    }
  };
  while (!done.load()) {
    phone(take());
    pass_ms(2000);
  }
  product.join();
  for (int i = 0; i < 5; ++i) {
    phone(take());
    pass_ms(6000);
  }
  phone(take());
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(accepted.load(), reports) << "one report per request taken";
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x45, 0)) << "label " << i << " is free";
}

// The product's thread resets the blocks while the BTIF task's key timers
// replay PLAY presses on them.
class RcTgTsanTest : public RcTgWorld {
 protected:
  // The HAL's trace lines would order the two threads through the log.
  struct TraceOff {
    decltype(btif_trace_level) level = btif_trace_level;
    TraceOff() { btif_trace_level = 0; }
    ~TraceOff() { btif_trace_level = level; }
  };
  // Phones A and B on blocks 0 and 1 press PLAY with A2DP down, and their
  // replays fall due 200 ms on (the BTIF task is not waited for); after
  // `lead_ms` more the presses are in the A2DP HAL's slow answer.
  void replays_in_flight(int lead_ms) {
    g_av_connected = false;
    rc_open(kA, 0, kTargetBrowse);
    rc_open(kB, 1, kTargetBrowse);
    phone_key(0, 0x44, 0, kA);
    phone_key(1, 0x44, 0, kB);
    on_btif([] {
      btif_rc_check_handle_pending_play(kA, true);
      btif_rc_check_handle_pending_play(kB, true);
    });
    g_av_answer_ms = 40;
    pass_ms(230, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(lead_ms));
  }
  // The product's thread rests while the answers come back, so that what it
  // wrote meanwhile is still in the sanitizer's history then.
  static void rest_while_answers_come() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    g_av_answer_ms = 0;
  }
};

// Two phones pressed PLAY while A2DP was down and their PLAY replays fall
// due on the BTIF task's key timer; the A2DP HAL is slow to answer while
// they run, and the product's thread calls the target table's cleanup
// meanwhile. The blocks are reset where the timers run, so no replay reads
// or writes a block while it is cleared, cleanup returns with them cleared,
// and the phone that comes next on a block gets no PLAY it never pressed.
TEST_F(RcTgTsanTest, CleanupOnTheProductsThreadWhileTheKeyTimersRun) {
  TraceOff trace_off;
  freeze_clock();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    qxtest::UinputRecorder rec({"/dev/uinput"}, 7);
    ASSERT_EQ(0, target()->init(&kTargetCallbacks));
    replays_in_flight(2 + round * 3);
    target()->cleanup();
    rest_while_answers_come();
    EXPECT_EQ(btif_rc_uinput_fd(), -1);
    EXPECT_EQ(ctrl()->get_folder_item(kA, 1, 0, 9), 2) << "A's block is cleared";
    EXPECT_EQ(ctrl()->get_folder_item(kB, 1, 0, 9), 2) << "B's block is cleared";
    pass_ms(400);

    // A comes back with A2DP up: nothing of before is replayed to it.
    ASSERT_EQ(0, target()->init(&kTargetCallbacks));
    g_av_connected = true;
    rc_open(kA, 0, kTargetBrowse);
    on_btif([] { btif_rc_check_handle_pending_play(kA, true); });
    pass_ms(400);
    EXPECT_TRUE(rec.events().empty()) << "a PLAY the phone never pressed";
    rc_close(kA, 0, 8);
    take();
    target()->cleanup();
  }
}

// The target table's init and the controller table's init and cleanup reset
// the same blocks: each is called on the product's thread while PLAY replays
// run on the BTIF task (no target table is needed for those), and each
// resets the blocks where the replays run.
struct ResetEntry {
  const char *name;
  void (*before)();  // on the product's thread, before any replay is due
  int (*call)();     // the entry under test, on the product's thread
  void (*after)();   // puts the tables back as SetUp left them
};

const ResetEntry kResetEntries[] = {
    {"target init", [] {},
     [] { return target()->init(&kTargetCallbacks); },
     [] { target()->cleanup(); }},
    {"controller init", [] { ctrl()->cleanup_ctrl(); },
     [] { return ctrl()->init_ctrl(&kFullCallbacks, 1); },
     [] {}},
    {"controller cleanup", [] {},
     [] {
       ctrl()->cleanup_ctrl();
       return 0;
     },
     [] { ASSERT_EQ(0, ctrl()->init_ctrl(&kFullCallbacks, 1)); }},
};

TEST_F(RcTgTsanTest, BlockResetsOnTheProductsThreadWhileTheKeyTimersRun) {
  TraceOff trace_off;
  freeze_clock();
  for (const ResetEntry &entry : kResetEntries) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << entry.name << " round " << round);
      entry.before();
      replays_in_flight(2 + round * 4);
      EXPECT_EQ(0, entry.call()) << "what the entry returns is kept";
      rest_while_answers_come();
      EXPECT_EQ(ctrl()->get_folder_item(kA, 1, 0, 9), 2) << "A's block is reset";
      EXPECT_EQ(ctrl()->get_folder_item(kB, 1, 0, 9), 2) << "B's block is reset";
      entry.after();
      // The releases still due find no block connected.
      pass_ms(400);
      take();
    }
  }
}

}  // namespace
