// Calls of the two-stack tests that read a peer's service records over the
// air: a search of every attribute of the records of one class, and its
// raw attribute lists. Include in one test file per executable.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdp_api.h"
#include "stack_pair.h"

namespace qxtest {

inline uint64_t g_search_mem[1000];
inline uint8_t g_search_raw[2048];
inline std::atomic<int> g_search_status{-1};

inline void hfw_search_done(tSDP_STATUS status) { g_search_status = status; }

// args: addr(6) uuid(2) -> started(1): every attribute of the records of
// that class, their bytes kept.
QXTEST_STACK_CALL(search_start) {
  if (args.size() != 8) return Bytes{0};
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(g_search_mem);
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = static_cast<uint16_t>(args[6] | args[7] << 8);
  g_search_status = -1;
  if (!SDP_InitDiscoveryDb(p_db, sizeof g_search_mem, 1, &uuid, 0, nullptr)) return Bytes{0};
  p_db->raw_data = g_search_raw;
  p_db->raw_size = sizeof g_search_raw;
  return Bytes{SDP_ServiceSearchAttributeRequest(args.data(), p_db, hfw_search_done)};
}

// -> nothing while the search runs, else status(2) and the attribute lists.
QXTEST_STACK_CALL(search_result) {
  const int status = g_search_status;
  if (status < 0) return Bytes{};
  const auto *p_db = reinterpret_cast<const tSDP_DISC_DB *>(g_search_mem);
  Bytes out{static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
  out.insert(out.end(), g_search_raw, g_search_raw + p_db->raw_used);
  return out;
}

}  // namespace qxtest
