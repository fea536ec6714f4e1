// What the hands-free unit's tests on the stack task share: the stack rig
// (no controller), the system manager on its task, a trace of what the
// module did (its events, its calls into the AT engine and SCO side, and
// whatever the test file's wraps add), test-built SDP databases, and the
// pools checked at the end of each case.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bta_hf_client_api.h"
#include "bta_hf_client_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "bta_sys_upcall.h"
#include "gki_task_kit.h"
#include "hf_event_lines.h"
#include "sdp_api.h"
#include "sdp_elements.h"
#include "stack_rig.h"

namespace hftest {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr BD_ADDR kPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};
constexpr BD_ADDR kOther = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x02};

// What the module did, in order (any thread).
using Trace = qxtest::HfLineLog;
inline void trace_event(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p_data) { Trace::on_event(event, p_data); }

// A discovery database the test builds from data elements as a peer's
// record gives them (sdpwire), laid out as the SDP client lays out what it
// receives: each attribute's value in place, longer values running on past
// the entry, sequences as chains of children. A GKI buffer, for the block.
class TestDb {
 public:
  using Attr = std::pair<uint16_t, Bytes>;  // id, data element

  TestDb() {
    p_db_ = static_cast<tSDP_DISC_DB *>(GKI_getbuf(BTA_HF_CLIENT_DISC_DB_SIZE));
    memset(p_db_, 0, BTA_HF_CLIENT_DISC_DB_SIZE);
    p_db_->mem_size = BTA_HF_CLIENT_DISC_DB_SIZE - sizeof(tSDP_DISC_DB);
    p_db_->p_free_mem = reinterpret_cast<uint8_t *>(p_db_ + 1);
  }
  ~TestDb() {
    if (p_db_ != nullptr) GKI_freebuf(p_db_);
  }
  TestDb(const TestDb &) = delete;
  TestDb &operator=(const TestDb &) = delete;

  // The buffer passes to the caller (a device block frees it).
  tSDP_DISC_DB *release() {
    tSDP_DISC_DB *p = p_db_;
    p_db_ = nullptr;
    return p;
  }
  tSDP_DISC_DB *db() { return p_db_; }

  void add_record(const std::vector<Attr> &attrs) {
    auto *p_rec = static_cast<tSDP_DB_REC *>(take(sizeof(tSDP_DB_REC)));
    tSDP_DB_REC **pp = &p_db_->p_first_rec;
    while (*pp != nullptr) pp = &(*pp)->p_next_rec;
    *pp = p_rec;
    tSDP_DB_ATTR **pp_attr = &p_rec->p_first_attr;
    for (const Attr &a : attrs) {
      size_t at = 0;
      *pp_attr = element(a.first, a.second, &at);
      pp_attr = &(*pp_attr)->p_next_attr;
    }
  }

 private:
  void *take(size_t n) {
    n = (n + 7) & ~size_t{7};
    uint8_t *p = p_db_->p_free_mem;
    EXPECT_LE(p + n, reinterpret_cast<uint8_t *>(p_db_) + BTA_HF_CLIENT_DISC_DB_SIZE) << "the test database is full";
    p_db_->p_free_mem += n;
    memset(p, 0, n);
    return p;
  }
  // One data element at `*at` of `de` (header: type(5 bits) size(3 bits)).
  tSDP_DB_ATTR *element(uint16_t id, const Bytes &de, size_t *at) {
    const uint8_t type = de[*at] >> 3, size = de[*at] & 7;
    ++*at;
    size_t len = 0;
    if (size <= 4) {
      len = type == NULL_DESC_TYPE ? 0 : size_t{1} << size;
    } else {
      const size_t bytes = size_t{1} << (size - 5);
      for (size_t i = 0; i < bytes; ++i) len = len << 8 | de[(*at)++];
    }
    const size_t extra = len > 4 && type != DATA_ELE_SEQ_DESC_TYPE && type != DATA_ELE_ALT_DESC_TYPE ? len - 4 : 0;
    auto *p = static_cast<tSDP_DB_ATTR *>(take(sizeof(tSDP_DB_ATTR) + extra));
    p->attr_id = id;
    p->attr_len_type = static_cast<uint16_t>(type << 12 | len);
    if (type == DATA_ELE_SEQ_DESC_TYPE || type == DATA_ELE_ALT_DESC_TYPE) {
      const size_t end = *at + len;
      tSDP_DB_ATTR **pp = &p->attr_value.p_sub_attr;
      while (*at < end) {
        *pp = element(0, de, at);
        pp = &(*pp)->p_next_attr;
      }
      return p;
    }
    if ((type == UINT_DESC_TYPE || type == TWO_COMP_INT_DESC_TYPE || type == UUID_DESC_TYPE) && len <= 4) {
      uint32_t v = 0;
      for (size_t i = 0; i < len; ++i) v = v << 8 | de[*at + i];
      if (len == 1) p->attr_value.u8 = static_cast<uint8_t>(v);
      if (len == 2) p->attr_value.u16 = static_cast<uint16_t>(v);
      if (len == 4) p->attr_value.u32 = v;
    } else {
      memcpy(p->attr_value.array, &de[*at], len);
    }
    *at += len;
    return p;
  }

  tSDP_DISC_DB *p_db_ = nullptr;
};

// Whether the local SDP database holds the record (stack task).
inline bool record_exists(uint32_t handle) {
  uint8_t buf[512];
  int32_t len = sizeof buf;
  return SDP_ReadRecord(handle, buf, &len) >= 0;
}

// The attributes of a gateway record: its class, an RFCOMM channel (0:
// none in its protocol list), a profile version (0: none), and any more.
inline std::vector<TestDb::Attr> gateway_record(uint8_t scn, uint16_t version, std::vector<TestDb::Attr> more = {}) {
  using namespace sdpwire;
  std::vector<TestDb::Attr> attrs = {{0x0001, seq({uuid16(0x111F), uuid16(0x1203)})}};
  attrs.push_back({0x0004, scn != 0 ? seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(scn)})})
                                    : seq({seq({uuid16(0x0100), u16(0x0019)})})});
  if (version != 0) attrs.push_back({0x0009, seq({seq({uuid16(0x111E), u16(version)})})});
  attrs.insert(attrs.end(), more.begin(), more.end());
  return attrs;
}

// The rig with the system manager on its stack task and the module's
// trace. The test file's wraps steer the layers below.
class HfDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.run([] { bta_sys_init(); });
    Trace::take();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    rig_.run([] {
      if (bta_sys_is_register(BTA_ID_HF_CLIENT)) BTA_HfClientDisable();
    });
    take_posted();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }

  // The messages the module posted to the stack task since the last look,
  // as "post <name>" (an RFC_CLOSE with its reason); they are freed unread.
  Lines take_posted() {
    Lines out;
    rig_.run([&] {
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) {
        std::string line = std::string("post ") + bta_hf_client_evt_str(p_msg->event);
        const auto *p_data = reinterpret_cast<const tBTA_HF_CLIENT_DATA *>(p_msg);
        if (p_msg->event == BTA_HF_CLIENT_RFC_CLOSE_EVT) line += " reason " + std::to_string(p_data->rfc.reason);
        if (p_msg->event == BTA_HF_CLIENT_DISC_INT_RES_EVT || p_msg->event == BTA_HF_CLIENT_DISC_ACP_RES_EVT)
          line += " status " + std::to_string(p_data->disc_result.status);
        out.push_back(line);
        GKI_freebuf(p_msg);
      }
    });
    return out;
  }
  // The messages posted since the last look, run through the module as the
  // system manager runs them.
  void deliver_posted() {
    rig_.run([] {
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) bta_sys_event(p_msg);
    });
  }
  // `ms` pass on the application layer's timer list.
  void after_ms(int ms) {
    rig_.run([ms] {
      bta_sys_cb.ptim_cb.last_gki_ticks = GKI_get_tick_count() - static_cast<uint32_t>(ms / GKI_TICK_MS);
      bta_sys_timer_update();
    });
  }

  static tBTA_HF_CLIENT_CB &block(uint16_t handle) { return bta_hf_client_cb_arr.cb[handle - 1]; }

  // A message of the module for `handle`, as the API or a callback builds it.
  static tBTA_HF_CLIENT_DATA message(uint16_t event, uint16_t handle) {
    tBTA_HF_CLIENT_DATA m;
    memset(&m, 0, sizeof m);
    m.hdr.event = event;
    m.hdr.layer_specific = handle;
    switch (event) {
      case BTA_HF_CLIENT_API_OPEN_EVT:
        memcpy(m.api_open.bd_addr, kPeer, BD_ADDR_LEN);
        m.api_open.cli_sec_mask = 0x36;
        break;
      case BTA_HF_CLIENT_RFC_OPEN_EVT:
        m.rfc.port_handle = 7;
        break;
      case BTA_HF_CLIENT_RFC_CLOSE_EVT:
        m.rfc.port_handle = 7;
        m.rfc.reason = BTA_HF_CLIENT_CLOSE_LOCAL;
        break;
      default:
        break;
    }
    return m;
  }

  qxtest::StackRig rig_;
  qxtest::PoolUse baseline_{};
};

}  // namespace hftest
