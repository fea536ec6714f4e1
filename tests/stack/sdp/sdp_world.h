// A world for direct tests of SDP's local database: the pools, SDP started
// afresh, its log captured at every level, and readers of what a record
// holds as a peer would see it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace sdptest {

using Bytes = std::vector<uint8_t>;

class SdpWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    baseline_ = qxtest::pools_in_use();
    sdp_init();
    SDP_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
    log_.clear();
  }
  void TearDown() override {
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }

  // The record read out as one sequence (its header included), as peers
  // get it.
  static Bytes read_record(uint32_t handle, int32_t room = 2048) {
    Bytes buf(static_cast<size_t>(room));
    int32_t len = room;
    const int32_t at = SDP_ReadRecord(handle, buf.data(), &len);
    if (at < 0) return {};
    return Bytes(buf.begin() + at, buf.begin() + at + len);
  }
  // The stored value of one attribute; empty when it is missing.
  static Bytes value(uint32_t handle, uint16_t attr_id) {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    if (p_rec == nullptr) return {};
    const tSDP_LOCAL_ATTR *p_attr = sdp_db_find_attr_in_rec(p_rec, attr_id, attr_id);
    if (p_attr == nullptr) return {};
    return Bytes(p_attr->value_ptr, p_attr->value_ptr + p_attr->len);
  }
  static bool has_attr(uint32_t handle, uint16_t attr_id) {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    return p_rec != nullptr && sdp_db_find_attr_in_rec(p_rec, attr_id, attr_id) != nullptr;
  }
  // The ids of the record's attributes, in the order they are read out.
  static std::vector<uint16_t> ids(uint32_t handle) {
    std::vector<uint16_t> out;
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    for (uint32_t id = 0; p_rec != nullptr && id <= 0xFFFF; ++id) {
      const tSDP_LOCAL_ATTR *p_attr = sdp_db_find_attr_in_rec(p_rec, static_cast<uint16_t>(id), 0xFFFF);
      if (p_attr == nullptr) break;
      out.push_back(p_attr->id);
      id = p_attr->id;
    }
    return out;
  }
  static uint16_t record_count() { return sdp_cb.server_db.num_records; }

  static bool add(uint32_t handle, uint16_t id, uint8_t type, const Bytes &v) {
    return SDP_AddAttribute(handle, id, type, static_cast<uint32_t>(v.size()), v.data());
  }

  qxtest::LogCapture log_;
  qxtest::PoolUse baseline_{};
};

// `n` bytes counting up from `first`.
inline Bytes counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace sdptest
