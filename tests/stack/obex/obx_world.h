// A world for direct tests of the OBEX layer: the pools, a GKI task 0 in the
// stack task's place whose main timer list the test advances one second at
// a time, OBEX started afresh with its log captured at every level, and
// packets as a phone's bytes arrive in them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "../btu/btu_harness.h"
#include "btu.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "obx_api.h"
#include "obx_cb.h"

namespace obxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes bytes_of(const uint8_t *p, size_t n) { return p != nullptr ? Bytes(p, p + n) : Bytes{}; }

// The OBEX bytes of a packet.
inline Bytes obex_bytes(const obx_packet_t *p_pkt) { return bytes_of(p_pkt->data + p_pkt->offset, p_pkt->len); }

// A received packet in heap memory of exactly its size, so that AddressSanitizer
// stops a read of one byte past it: the four working bytes, then the OBEX bytes.
class RxPacket {
 public:
  static constexpr uint16_t kOffset = 4;
  RxPacket(uint16_t event, const Bytes &obex) : mem_(sizeof(BT_HDR) + kOffset + obex.size()) {
    obx_packet_t *p = pkt();
    p->event = event;
    p->len = static_cast<uint16_t>(obex.size());
    p->offset = kOffset;
    p->layer_specific = 0;
    if (!obex.empty()) memcpy(p->data + kOffset, obex.data(), obex.size());
  }
  obx_packet_t *pkt() { return reinterpret_cast<obx_packet_t *>(mem_.data()); }
  const uint8_t *obex() { return pkt()->data + kOffset; }
  // Whether [p, p + n) lies inside the OBEX bytes.
  bool holds(const uint8_t *p, size_t n) {
    return p >= obex() && n <= pkt()->len && static_cast<size_t>(p - obex()) <= pkt()->len - n;
  }

 private:
  std::vector<uint8_t> mem_;
};

class ObxWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    btutest::freeze_time();
    ASSERT_EQ(GKI_init(), 0);
    BTE_Init();
    qxtest::start_job_task(BTU_TASK);
    baseline_ = qxtest::pools_in_use();
    on_stack([] {
      OBX_Init();
      OBX_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
    });
    log_.clear();
  }
  void TearDown() override {
    // What a case left allocated goes the way OBEX frees it.
    on_stack([] {
      for (obx_client_cb_t &cb : obx_cb.clients) obx_cl_free_cb(&cb);
      for (uint8_t i = 1; i <= OBX_NUM_SERVERS; ++i) obx_sr_free_cb(i);
    });
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
    btutest::thaw_time();
  }

  // Runs fn on the stack task's place.
  static void on_stack(std::function<void()> fn) { qxtest::run_on(BTU_TASK, std::move(fn)); }
  // The main timer list advances by whole seconds.
  static void tick(int seconds) {
    on_stack([seconds] {
      for (int i = 0; i < seconds; ++i) btu_process_timer_evt();
    });
  }
  static int32_t remaining(GKI_TIMER_ENTRY *p_tle) {
    int32_t left = 0;
    on_stack([&] { left = btu_remaining_time(p_tle); });
    return left;
  }

  qxtest::LogCapture log_;
  qxtest::PoolUse baseline_{};
};

}  // namespace obxtest
