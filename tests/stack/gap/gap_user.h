// A test user of GAP connections inside a stack's process: it opens records,
// records every event as a line ("h3 0x100 sec 1 open 1"), writes a
// patterned byte stream that holds back while the record is congested, and
// reads either when asked or, in auto-read mode, at each 0x102, checking
// every byte against the pattern. Everything runs on the stack task.
//
// StackPair calls (little-endian):
//   "gap_open"   server(1) addr(6) psm(2) security(2) modes(1) mtu(2)
//                fcr_mode(1) tx_win(1) max_transmit(1) mps(2) -> handle(2)
//                (fcr_mode 0xFF: no FCR option in the configuration)
//   "gap_events" -> the lines so far, '\n' after each
//   "gap_auto"   handle(2) on(1)
//   "gap_read"   handle(2) max(2) -> status(2) data
//   "gap_write"  handle(2) total(4) -> status(2)  (the stream goes on at 0x104)
//   "gap_stats"  handle(2) -> rx_bytes(4) rx_errors(4) tx_left(4) congested(4) uncongested(4)
//   "gap_info"   handle(2) -> rem_mtu(2) lcid(2) addr_known(1) addr(6) rxq_status(2) rxq(4) mode(1)
//   "gap_close"  handle(2) -> status(2)
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "btm_int.h"
#include "gap_api.h"
#include "l2c_int.h"
#include "stack_pair.h"

namespace gaptest {

using qxtest::Bytes;

// Byte `i` of a patterned stream.
inline uint8_t pattern(uint32_t i) { return static_cast<uint8_t>((i * 31u) ^ (i >> 8)); }

inline uint16_t le16(const Bytes &b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
inline uint32_t le32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}
inline void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Appends n bytes; the room is made first and the bytes copied in (the
// armhf compiler misreads an insert into a small vector as out of bounds).
inline void append(Bytes &b, const uint8_t *p, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  std::copy(p, p + n, b.begin() + static_cast<std::ptrdiff_t>(at));
}
inline void append(Bytes &b, const Bytes &more) { append(b, more.data(), more.size()); }
inline void append(Bytes &b, const std::string &text) {
  append(b, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

inline void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

class GapUser {
 public:
  struct Conn {
    bool auto_read = false;
    uint32_t rx_bytes = 0;
    uint32_t rx_errors = 0;
    uint32_t tx_off = 0;
    uint32_t tx_left = 0;
    uint32_t congested = 0;
    uint32_t uncongested = 0;
    bool is_congested = false;
  };

  static GapUser &instance() {
    static GapUser u;
    return u;
  }

  std::vector<std::string> events;
  std::map<uint16_t, Conn> conns;

  static void on_event(uint16_t handle, uint16_t event) { instance().handle_event(handle, event); }

  // Reads up to `max` bytes and checks them against the stream.
  uint16_t read(uint16_t handle, uint16_t max, Bytes *out) {
    Bytes buf(max);
    uint16_t len = 0;
    const uint16_t status = GAP_ConnReadData(handle, buf.data(), max, &len);
    buf.resize(len);
    check(handle, buf);
    if (out != nullptr) *out = buf;
    return status;
  }

  uint16_t write(uint16_t handle, uint32_t total) {
    conns[handle].tx_left += total;
    return pump(handle);
  }

 private:
  void record(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    events.push_back(line);
  }

  void check(uint16_t handle, const Bytes &data) {
    Conn &c = conns[handle];
    for (uint8_t b : data)
      if (b != pattern(c.rx_bytes++)) ++c.rx_errors;
  }

  uint16_t pump(uint16_t handle) {
    Conn &c = conns[handle];
    uint16_t status = GAP_SUCCESS;
    while (c.tx_left > 0 && !c.is_congested) {
      const uint16_t chunk = static_cast<uint16_t>(c.tx_left < 6000 ? c.tx_left : 6000);
      Bytes data(chunk);
      for (uint16_t i = 0; i < chunk; ++i) data[i] = pattern(c.tx_off + i);
      uint16_t written = 0;
      status = GAP_ConnWriteData(handle, data.data(), chunk, &written);
      c.tx_off += written;
      c.tx_left -= written;
      if (status != GAP_SUCCESS) {
        record("h%u write status %u", handle, status);
        break;
      }
    }
    return status;
  }

  void handle_event(uint16_t handle, uint16_t event) {
    Conn &c = conns[handle];
    switch (event) {
      case GAP_EVT_CONN_OPENED: {
        // What stands when the record opens: the link's security, and
        // L2CAP's channel open both ways.
        const uint8_t *peer = GAP_ConnGetRemoteAddr(handle);
        const tBTM_SEC_DEV *dev = peer != nullptr ? btm_find_dev(peer) : nullptr;
        const bool secured = dev != nullptr && (dev->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) ==
                                                   (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED);
        const tL2C_CCB *ccb = l2cu_find_ccb_by_cid(nullptr, GAP_ConnGetL2CAPCid(handle));
        record("h%u 0x100 sec %d open %d", handle, secured ? 1 : 0,
               ccb != nullptr && ccb->chnl_state == CST_OPEN ? 1 : 0);
        return;
      }
      case GAP_EVT_CONN_DATA_AVAIL: {
        // A stream read as it comes is not recorded SDU by SDU.
        if (!c.auto_read) {
          record("h%u 0x102", handle);
          return;
        }
        uint16_t status;
        do {
          status = read(handle, 997, nullptr);
        } while (status == GAP_SUCCESS);
        return;
      }
      case GAP_EVT_CONN_CONGESTED:
        ++c.congested;
        c.is_congested = true;
        if (c.congested == 1) record("h%u 0x103", handle);
        return;
      case GAP_EVT_CONN_UNCONGESTED:
        ++c.uncongested;
        c.is_congested = false;
        if (c.uncongested == 1) record("h%u 0x104", handle);
        pump(handle);
        return;
      default:
        record("h%u 0x%x", handle, event);
        return;
    }
  }
};

QXTEST_STACK_CALL(gap_open) {
  if (args.size() < 19) return {};
  const bool server = args[0] != 0;
  BD_ADDR addr;
  memcpy(addr, &args[1], BD_ADDR_LEN);
  tL2CAP_CHNL_CFG cfg = {};
  cfg.mtu_present = true;
  cfg.mtu = le16(args, 12);
  if (args[14] != 0xFF) {
    cfg.fcr_present = true;
    cfg.fcr.mode = args[14];
    cfg.fcr.tx_win_sz = args[15];
    cfg.fcr.max_transmit = args[16];
    cfg.fcr.mps = le16(args, 17);
  }
  const uint16_t handle = GAP_ConnOpen("GAP test", 60, server, addr, le16(args, 7), &cfg, le16(args, 9), args[11],
                                       GapUser::on_event);
  if (handle != GAP_INVALID_HANDLE) GapUser::instance().conns[handle] = GapUser::Conn{};
  Bytes out;
  put16(out, handle);
  return out;
}

QXTEST_STACK_CALL(gap_events) {
  Bytes out;
  for (const std::string &e : GapUser::instance().events) {
    append(out, e);
    out.push_back('\n');
  }
  return out;
}

QXTEST_STACK_CALL(gap_auto) {
  GapUser::instance().conns[le16(args, 0)].auto_read = args.size() > 2 && args[2] != 0;
  return {};
}

QXTEST_STACK_CALL(gap_read) {
  Bytes data;
  const uint16_t status = GapUser::instance().read(le16(args, 0), le16(args, 2), &data);
  Bytes out;
  put16(out, status);
  append(out, data);
  return out;
}

QXTEST_STACK_CALL(gap_write) {
  Bytes out;
  put16(out, GapUser::instance().write(le16(args, 0), le32(args, 2)));
  return out;
}

QXTEST_STACK_CALL(gap_stats) {
  const GapUser::Conn &c = GapUser::instance().conns[le16(args, 0)];
  Bytes out;
  for (uint32_t v : {c.rx_bytes, c.rx_errors, c.tx_left, c.congested, c.uncongested}) put32(out, v);
  return out;
}

QXTEST_STACK_CALL(gap_info) {
  const uint16_t handle = le16(args, 0);
  Bytes out;
  put16(out, GAP_ConnGetRemMtuSize(handle));
  const uint16_t lcid = GAP_ConnGetL2CAPCid(handle);
  put16(out, lcid);
  const uint8_t *addr = GAP_ConnGetRemoteAddr(handle);
  out.push_back(addr != nullptr ? 1 : 0);
  for (int i = 0; i < BD_ADDR_LEN; ++i) out.push_back(addr != nullptr ? addr[i] : 0);
  uint32_t rxq = 0;
  put16(out, GAP_GetRxQueueCnt(handle, &rxq));
  put32(out, rxq);
  out.push_back(lcid != 0 ? L2CA_GetChnlFcrMode(lcid) : 0xFF);
  return out;
}

QXTEST_STACK_CALL(gap_close) {
  Bytes out;
  put16(out, GAP_ConnClose(le16(args, 0)));
  return out;
}

}  // namespace gaptest
