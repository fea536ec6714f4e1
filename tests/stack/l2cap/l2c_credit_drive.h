// Links writing SDUs while the controller holds back its completed packets,
// for the direct and the on-air credit tests: each round every link tops up
// its channel until it is congested, then one packet of the next link with
// packets outstanding is completed; with none outstanding, 2 s pass (a link
// whose data waited while others used the window is kicked by its timer).
// The test says how packets are counted and completed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "gki.h"
#include "l2c_api.h"
#include "l2c_int.h"

namespace l2ccredit {

// An SDU of `len` bytes of `fill` with the room L2CAP needs in front.
inline BT_HDR *sdu(uint16_t len, uint8_t fill = 0x5A) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + len)));
  p->event = 0;
  p->offset = L2CAP_MIN_OFFSET;
  p->len = len;
  p->layer_specific = 0;
  memset(reinterpret_cast<uint8_t *>(p + 1) + p->offset, fill, len);
  return p;
}

struct Writer {
  uint16_t handle;
  uint16_t lcid;
  int left;  // SDUs still to write
};

struct Controller {
  std::function<void(const std::function<void()> &)> run;  // on the stack task
  std::function<size_t(uint16_t handle)> sent_on;          // ACL packets sent on the link so far
  std::function<void(uint16_t handle)> complete_one;       // one completed, and handled
  std::function<void()> two_seconds_pass;
};

// Returns the most packets each link had outstanding, and in all; never
// more than `bufs` may be outstanding, and every SDU must leave.
inline std::pair<std::vector<size_t>, size_t> drive(std::vector<Writer> &writers, uint16_t bufs, const Controller &c) {
  std::vector<size_t> acked(writers.size(), 0), most(writers.size(), 0), base(writers.size());
  for (size_t i = 0; i < writers.size(); ++i) base[i] = c.sent_on(writers[i].handle);
  size_t most_total = 0, next = 0;
  bool done = false;
  for (int round = 0; round < 1000 && !done; ++round) {
    for (Writer &w : writers) {
      c.run([&] {
        while (w.left > 0 && !l2cu_find_ccb_by_cid(nullptr, w.lcid)->congested) {
          L2CA_DataWrite(w.lcid, sdu(100));
          --w.left;
        }
      });
    }
    size_t total = 0;
    std::vector<size_t> out(writers.size());
    for (size_t i = 0; i < writers.size(); ++i) {
      out[i] = c.sent_on(writers[i].handle) - base[i] - acked[i];
      most[i] = std::max(most[i], out[i]);
      total += out[i];
    }
    most_total = std::max(most_total, total);
    EXPECT_LE(total, bufs);
    if (total == 0) {
      bool queued = false;
      c.run([&] {
        for (const Writer &w : writers) queued |= l2cu_find_ccb_by_cid(nullptr, w.lcid)->xmit_hold_q.count != 0;
      });
      done = !queued && std::all_of(writers.begin(), writers.end(), [](const Writer &w) { return w.left == 0; });
      if (!done) c.two_seconds_pass();
      continue;
    }
    for (size_t k = 0; k < writers.size(); ++k, next = (next + 1) % writers.size()) {
      if (out[next] == 0) continue;
      c.complete_one(writers[next].handle);
      ++acked[next];
      next = (next + 1) % writers.size();
      break;
    }
  }
  EXPECT_TRUE(done) << "SDUs left behind";
  return {most, most_total};
}

}  // namespace l2ccredit
