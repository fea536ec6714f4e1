// GKI buffer pools, buffer queues and task mailboxes.
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include "gki_common.h"
#include "qx_log.h"

namespace {

struct tGKI_POOL_CONFIG {
  uint16_t size;
  uint16_t count;
};

// Buffer size and count of pools 0-9; sizes are rounded up to 4 when recorded.
constexpr std::array<tGKI_POOL_CONFIG, GKI_NUM_TOTAL_BUF_POOLS> kPoolConfig{{
    {64, 48},     // 0
    {288, 26},    // 1
    {2176, 1024}, // 2
    {4160, 512},  // 3
    {8106, 20},   // 4, restricted
    {748, 64},    // 5, restricted
    {268, 60},    // 6, restricted
    {10264, 8},   // 7, restricted
    {128, 30},    // 8, restricted
    {8192, 5},    // 9
}};

constexpr uint32_t kSlotAlign = alignof(std::max_align_t);
static_assert(sizeof(GKI_BUF_HDR) % kSlotAlign == 0, "user data must follow the header aligned");

constexpr uint32_t gki_round_up(uint32_t n, uint32_t unit) { return (n + unit - 1) / unit * unit; }

inline GKI_BUF_HDR *gki_hdr(void *p_buf) { return static_cast<GKI_BUF_HDR *>(p_buf) - 1; }
inline void *gki_user(GKI_BUF_HDR *p_hdr) { return p_hdr + 1; }

// Whether takers are recorded in the buffer headers; kept across GKI_init.
std::atomic<bool> gki_buffer_debug{false};

// GKI_get_buf_size, for the checks of every free and send.
inline uint16_t gki_buf_size(const void *p_buf) {
  if (p_buf == nullptr || (reinterpret_cast<uintptr_t>(p_buf) & 1u) != 0) return 0;
  const uint8_t pool_id = (static_cast<const GKI_BUF_HDR *>(p_buf) - 1)->q_id;
  return pool_id < GKI_NUM_TOTAL_BUF_POOLS ? gki_cb.pool[pool_id].size : 0;
}

inline bool gki_pool_restricted(uint8_t pool_id) { return (gki_cb.pool_access_mask & (1u << pool_id)) != 0; }

// In-use percentage as the 16-bit figure the pool reports.
inline uint16_t gki_pool_percent(const GKI_POOL &pool) {
  if (pool.total == 0) return 100;
  return static_cast<uint16_t>(static_cast<uint32_t>(pool.cur_cnt) * 100u / pool.total);
}

// Allocates a pool's block and builds its free list in address order.
// A pool's block: zero-filled pages straight from the system, so that only
// the slots ever taken become resident.
uint8_t *gki_map_pool_block(size_t bytes) {
  void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#ifdef ASAN_UNPOISON_MEMORY_REGION
  // The address sanitizer may still hold these addresses poisoned for an
  // earlier mapping (a thread stack since unmapped): the block is all ours.
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
  return static_cast<uint8_t *>(block);
}

size_t gki_pool_block_bytes(uint8_t pool_id) {
  return static_cast<size_t>(gki_cb.pool_stride[pool_id]) * gki_cb.pool[pool_id].total;
}

// The pool's block, its free list in address order. The list is threaded
// lazily: a slot's header and guard are written when it is first taken
// (gki_take_from_pool), which hands slots out in the same order.
bool gki_alloc_free_queue(uint8_t pool_id) {
  GKI_POOL &pool = gki_cb.pool[pool_id];
  uint8_t *start = gki_map_pool_block(gki_pool_block_bytes(pool_id));
  if (start == nullptr) return false;
  pool.p_first = nullptr;
  pool.p_last = nullptr;
  gki_cb.pool_fresh[pool_id] = 0;
  gki_cb.pool_start[pool_id] = start;
  gki_cb.pool_end[pool_id] = start + gki_pool_block_bytes(pool_id);
  return true;
}

// The next never-taken slot, its header and guard written as a free buffer.
GKI_BUF_HDR *gki_first_use_slot(uint8_t pool_id) {
  GKI_POOL &pool = gki_cb.pool[pool_id];
  const uint16_t slot = gki_cb.pool_fresh[pool_id]++;
  auto *hdr = reinterpret_cast<GKI_BUF_HDR *>(gki_cb.pool_start[pool_id] + slot * gki_cb.pool_stride[pool_id]);
  hdr->q_id = pool_id;
  hdr->task_id = GKI_BUF_OWNER_NONE;
  hdr->status = BUF_STATUS_FREE;
  hdr->type = GKI_BUF_TYPE_POOL;
  const uint32_t magic = GKI_BUF_GUARD_MAGIC;
  memcpy(static_cast<uint8_t *>(gki_user(hdr)) + pool.size, &magic, sizeof(magic));
  return hdr;
}

// Takes the head of a pool's free list: its never-taken slots first, then
// the freed buffers. Lock held; the pool's block exists.
GKI_BUF_HDR *gki_take_from_pool(uint8_t pool_id, const char *who, uint16_t size) {
  GKI_POOL &pool = gki_cb.pool[pool_id];
  GKI_BUF_HDR *hdr;
  if (gki_cb.pool_fresh[pool_id] < pool.total) [[unlikely]] {
    hdr = gki_first_use_slot(pool_id);
  } else {
    hdr = pool.p_first;
    if (hdr == nullptr) return nullptr;
    pool.p_first = hdr->p_next;
    if (pool.p_first == nullptr) pool.p_last = nullptr;
  }
  if (++pool.cur_cnt > pool.max_cnt) {
    const uint16_t previous = pool.max_cnt;
    pool.max_cnt = pool.cur_cnt;
    if (gki_pool_percent(pool) > 90 && qx_log_enabled())
      qx_log_write(LOG_INFO, "%s(%d): ID %d, max_cnt = %d, get size = %d\n", who, __LINE__, pool_id, previous,
                   size);
  }
  return hdr;
}

// Fills the header of a buffer just taken (outside the lock: it is the
// caller's). The taker's task, name and line are recorded only while buffer
// debugging is on: they cost more than the take itself.
void *gki_fill_taken(GKI_BUF_HDR *hdr, const char *name, uint32_t line) {
  hdr->status = BUF_STATUS_UNLINKED;
  hdr->p_next = nullptr;
  hdr->p_hci_q_next = nullptr;
  hdr->type = GKI_BUF_TYPE_POOL;
  if (gki_buffer_debug.load(std::memory_order_relaxed)) {
    hdr->task_id = GKI_get_taskid();
    snprintf(hdr->debug_name, sizeof(hdr->debug_name), "%s", name != nullptr ? name : "");
    hdr->debug_line = line;
  } else {
    hdr->task_id = GKI_BUF_OWNER_NONE;
    hdr->debug_name[0] = '\0';
    hdr->debug_line = 0;
  }
  return gki_user(hdr);
}

// Takes from `pool_id`, allocating its block on first use. Lock held; the
// pool is not exhausted. Returns NULL (after the exception) without memory.
GKI_BUF_HDR *gki_take_locked(uint8_t pool_id, const char *who, uint16_t size, bool *no_memory) {
  *no_memory = false;
  if (gki_cb.pool_start[pool_id] == nullptr && !gki_alloc_free_queue(pool_id)) {
    *no_memory = true;
    return nullptr;
  }
  return gki_take_from_pool(pool_id, who, size);
}

// A pool buffer whose guard word was overwritten (or that does not point at
// a guard word) is damaged; a dynamic buffer has no guard and never is.
bool gki_chk_buf_damage(void *p_buf) {
  GKI_BUF_HDR *hdr = gki_hdr(p_buf);
  if (hdr->type == GKI_BUF_TYPE_DYNAMIC) return false;
  const uint8_t *guard = static_cast<uint8_t *>(p_buf) + gki_buf_size(p_buf);
  if ((reinterpret_cast<uintptr_t>(guard) & 1u) != 0) return true;
  uint32_t magic;
  memcpy(&magic, guard, sizeof(magic));
  if (magic == GKI_BUF_GUARD_MAGIC) return false;
  // The name is bounded: a damaged header need not hold its terminator.
  QX_LOGF_NOTAG(LOG_ERR, "pool:%d, buf:%p, hdr:%p func:%.*s(line=%d)\n", hdr->q_id, p_buf, static_cast<void *>(hdr),
                static_cast<int>(sizeof(hdr->debug_name)), hdr->debug_name, static_cast<int>(hdr->debug_line));
  return true;
}

enum class tGKI_LINK_CHECK { kLinkable, kCorrupted, kLinked };

// Whether a buffer about to be linked may be: it must be intact and unlinked.
tGKI_LINK_CHECK gki_link_check(void *p_buf) {
  if (p_buf == nullptr || gki_chk_buf_damage(p_buf)) return tGKI_LINK_CHECK::kCorrupted;
  if (gki_hdr(p_buf)->status != BUF_STATUS_UNLINKED) return tGKI_LINK_CHECK::kLinked;
  return tGKI_LINK_CHECK::kLinkable;
}

// Raises the exception for a failed link check; true when the buffer may be linked.
bool gki_link_allowed(tGKI_LINK_CHECK check, const char *corrupted_text, uint16_t linked_code,
                      const char *linked_text) {
  switch (check) {
    case tGKI_LINK_CHECK::kLinkable: return true;
    case tGKI_LINK_CHECK::kCorrupted: GKI_exception(GKI_ERROR_BUF_CORRUPTED, corrupted_text); return false;
    case tGKI_LINK_CHECK::kLinked: GKI_exception(linked_code, linked_text); return false;
  }
  return false;
}

}  // namespace

void gki_buffer_init(void) {
  for (auto &task : gki_cb.task) {
    for (int m = 0; m < NUM_TASK_MBOX; ++m) {
      task.mbox_first[m] = nullptr;
      task.mbox_last[m] = nullptr;
      task.mbox_taken[m] = nullptr;
    }
  }
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    GKI_POOL &pool = gki_cb.pool[i];
    pool = GKI_POOL{};
    pool.size = static_cast<uint16_t>(gki_round_up(kPoolConfig[i].size, 4));
    pool.total = kPoolConfig[i].count;
    gki_cb.pool_start[i] = nullptr;
    gki_cb.pool_end[i] = nullptr;
    gki_cb.pool_fresh[i] = 0;
    gki_cb.pool_stride[i] = gki_round_up(sizeof(GKI_BUF_HDR) + pool.size + GKI_BUF_GUARD_LEN, kSlotAlign);
    gki_cb.pool_list[i] = i;
  }
  gki_cb.pool_access_mask = GKI_DEF_BUFPOOL_PERM_MASK;
  gki_cb.curr_total_no_of_pools = GKI_NUM_TOTAL_BUF_POOLS;
}

void gki_dealloc_free_queue(void) {
  GKI_disable();
  for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i) {
    if (gki_cb.pool_start[i] != nullptr) munmap(gki_cb.pool_start[i], gki_pool_block_bytes(i));
    gki_cb.pool_start[i] = nullptr;
    gki_cb.pool_end[i] = nullptr;
    gki_cb.pool_fresh[i] = 0;
    GKI_POOL &pool = gki_cb.pool[i];
    pool.p_first = nullptr;
    pool.p_last = nullptr;
    pool.cur_cnt = 0;
    pool.max_cnt = 0;
  }
  GKI_enable();
}

extern "C" void GKI_set_buffer_debug(bool on) { gki_buffer_debug.store(on, std::memory_order_relaxed); }

extern "C" void *GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line) {
  if (size == 0) {
    GKI_exception(GKI_ERROR_BUF_SIZE_ZERO, "getbuf: Size is zero");
    return nullptr;
  }
  uint8_t first = 0;
  while (first < gki_cb.curr_total_no_of_pools && gki_cb.pool[gki_cb.pool_list[first]].size < size) ++first;
  if (first == gki_cb.curr_total_no_of_pools) {
    GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "getbuf: Size is too big");
    if (qx_log_enabled())
      qx_log_write(LOG_ERR, "%s(%d): getbuf: Size = %d is too big\n\n", name != nullptr ? name : "",
                   static_cast<int>(line), size);
    return nullptr;
  }

  GKI_disable();
  for (uint8_t i = first; i < gki_cb.curr_total_no_of_pools; ++i) {
    const uint8_t pool_id = gki_cb.pool_list[i];
    const GKI_POOL &pool = gki_cb.pool[pool_id];
    if (gki_pool_restricted(pool_id) || pool.size < size || pool.cur_cnt >= pool.total) continue;
    bool no_memory;
    GKI_BUF_HDR *hdr = gki_take_locked(pool_id, "GKI_getbuf_debug", size, &no_memory);
    GKI_enable();
    if (hdr == nullptr) {
      if (no_memory) GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "gki_alloc_free_queue: Not enough memory");
      return nullptr;
    }
    return gki_fill_taken(hdr, name, line);
  }
  GKI_enable();
  GKI_exception(GKI_ERROR_OUT_OF_BUFFERS, "getbuf: out of buffers");
  return nullptr;
}

extern "C" void *GKI_getpoolbuf_debug(uint8_t pool_id, const char *name, uint32_t line) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) {
    GKI_exception(GKI_ERROR_GETPOOLBUF_BAD_QID, "getpoolbuf bad pool");
    return nullptr;
  }
  GKI_disable();
  const GKI_POOL &pool = gki_cb.pool[pool_id];
  if (pool.cur_cnt < pool.total) {
    bool no_memory;
    GKI_BUF_HDR *hdr = gki_take_locked(pool_id, "GKI_getpoolbuf_debug", pool.size, &no_memory);
    GKI_enable();
    if (hdr == nullptr) {
      if (no_memory) GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "gki_alloc_free_queue: Not enough memory");
      return nullptr;
    }
    return gki_fill_taken(hdr, name, line);
  }
  const uint16_t size = pool.size;
  GKI_enable();
  // Exhausted: any unrestricted pool that fits will do.
  return GKI_getbuf_debug(size, name, line);
}

extern "C" void *GKI_igetpoolbuf(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return nullptr;
  const GKI_POOL &pool = gki_cb.pool[pool_id];
  if (pool.cur_cnt >= pool.total || gki_cb.pool_start[pool_id] == nullptr) return nullptr;
  GKI_BUF_HDR *hdr = gki_take_from_pool(pool_id, "GKI_igetpoolbuf", pool.size);
  if (hdr == nullptr) return nullptr;
  return gki_fill_taken(hdr, nullptr, 0);
}

extern "C" void GKI_freebuf(void *p_buf) {
  if (p_buf == nullptr || gki_chk_buf_damage(p_buf)) {
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted");
    return;
  }
  GKI_BUF_HDR *hdr = gki_hdr(p_buf);
  if (hdr->status != BUF_STATUS_UNLINKED) {
    GKI_exception(GKI_ERROR_FREEBUF_BUF_LINKED, "Freeing Linked Buf");
    return;
  }
  // A heap block must never join a pool's free list.
  if (hdr->type == GKI_BUF_TYPE_DYNAMIC) {
    GKI_freedynbuf(p_buf);
    return;
  }
  if (hdr->q_id >= GKI_NUM_TOTAL_BUF_POOLS) {
    GKI_exception(GKI_ERROR_FREEBUF_BAD_QID, "Bad Buf QId");
    return;
  }
  GKI_disable();
  GKI_POOL &pool = gki_cb.pool[hdr->q_id];
  if (pool.p_last != nullptr)
    pool.p_last->p_next = hdr;
  else
    pool.p_first = hdr;
  pool.p_last = hdr;
  hdr->p_next = nullptr;
  hdr->status = BUF_STATUS_FREE;
  hdr->task_id = GKI_BUF_OWNER_NONE;
  if (pool.cur_cnt > 0) pool.cur_cnt--;
  GKI_enable();
}

extern "C" void *GKI_getdynbuf(uint16_t size) {
  auto *hdr = static_cast<GKI_BUF_HDR *>(GKI_os_malloc(static_cast<uint32_t>(sizeof(GKI_BUF_HDR)) + size));
  if (hdr == nullptr) {
    GKI_exception(GKI_ERROR_OUT_OF_BUFFERS, "getdynbuf: out of buffers");
    return nullptr;
  }
  hdr->type = GKI_BUF_TYPE_DYNAMIC;
  hdr->status = BUF_STATUS_UNLINKED;
  hdr->task_id = GKI_BUF_OWNER_NONE;
  return gki_user(hdr);
}

extern "C" void GKI_freedynbuf(void *p_buf) {
  if (p_buf == nullptr) return;
  GKI_os_free(gki_hdr(p_buf));
}

extern "C" bool GKI_is_buf_dyn(void *p_buf) {
  return p_buf != nullptr && gki_hdr(p_buf)->type == GKI_BUF_TYPE_DYNAMIC;
}

extern "C" uint16_t GKI_get_buf_size(void *p_buf) { return gki_buf_size(p_buf); }

extern "C" uint16_t GKI_poolcount(uint8_t pool_id) {
  return pool_id < GKI_NUM_TOTAL_BUF_POOLS ? gki_cb.pool[pool_id].total : 0;
}

extern "C" uint16_t GKI_poolfreecount(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return 0;
  GKI_disable();
  const GKI_POOL &pool = gki_cb.pool[pool_id];
  const uint16_t free_count = static_cast<uint16_t>(pool.total - pool.cur_cnt);
  GKI_enable();
  return free_count;
}

extern "C" uint16_t GKI_get_pool_bufsize(uint8_t pool_id) {
  return pool_id < GKI_NUM_TOTAL_BUF_POOLS ? gki_cb.pool[pool_id].size : 0;
}

extern "C" uint16_t GKI_poolutilization(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return 100;
  GKI_disable();
  const uint16_t percent = gki_pool_percent(gki_cb.pool[pool_id]);
  GKI_enable();
  return percent;
}

extern "C" void GKI_memory_dump(void) {
  if (!qx_log_enabled()) return;
  GKI_disable();
  QX_LOGF_NOTAG(LOG_INFO, "******************** GKI Memory Pool Dump ********************\n");
  QX_LOGF_NOTAG(LOG_INFO, "Dumping total of %d buffer pools\n", gki_cb.curr_total_no_of_pools);
  for (uint8_t i = 0; i < gki_cb.curr_total_no_of_pools; ++i) {
    const GKI_POOL &pool = gki_cb.pool[i];
    uint8_t *start = gki_cb.pool_start[i];
    QX_LOGF_NOTAG(LOG_INFO, "========pool %d has a total of %d buffers (start=%p)========\n", i, pool.total,
                  static_cast<void *>(start));
    if (start == nullptr) continue;
    for (uint16_t b = 0; b < pool.total; ++b) {
      auto *hdr = reinterpret_cast<GKI_BUF_HDR *>(start + b * gki_cb.pool_stride[i]);
      char status[24];
      switch (hdr->status) {
        case BUF_STATUS_FREE: snprintf(status, sizeof(status), "Free"); break;
        case BUF_STATUS_UNLINKED: snprintf(status, sizeof(status), "Unlinked"); break;
        case BUF_STATUS_QUEUED: snprintf(status, sizeof(status), "Queued"); break;
        default: snprintf(status, sizeof(status), "unknown(%d)", hdr->status); break;
      }
      QX_LOGF_NOTAG(LOG_INFO, "pool:%d, buf[%d]:%p, hdr:%p status=%s func:%.*s(line=%d)\n", i, b, gki_user(hdr),
                    static_cast<void *>(hdr), status, static_cast<int>(sizeof(hdr->debug_name)), hdr->debug_name,
                    static_cast<int>(hdr->debug_line));
    }
  }
  QX_LOGF_NOTAG(LOG_INFO, "**************************************************************\n");
  GKI_enable();
}

extern "C" void GKI_init_q(BUFFER_Q *p_q) {
  if (p_q == nullptr) return;
  p_q->p_first = nullptr;
  p_q->p_last = nullptr;
  p_q->count = 0;
}

namespace {
bool gki_enqueue_allowed(BUFFER_Q *p_q, void *p_buf, const char *linked_text) {
  return p_q != nullptr && gki_link_allowed(gki_link_check(p_buf), "Enqueue - Buffer corrupted",
                                            GKI_ERROR_ENQUEUE_BUF_LINKED, linked_text);
}
}  // namespace

extern "C" void GKI_enqueue(BUFFER_Q *p_q, void *p_buf) {
  if (!gki_enqueue_allowed(p_q, p_buf, "Eneueue - buf already linked")) return;
  GKI_BUF_HDR *hdr = gki_hdr(p_buf);
  GKI_disable();
  hdr->p_next = nullptr;
  if (p_q->p_last != nullptr)
    gki_hdr(p_q->p_last)->p_next = hdr;
  else
    p_q->p_first = p_buf;
  p_q->p_last = p_buf;
  p_q->count++;
  hdr->status = BUF_STATUS_QUEUED;
  GKI_enable();
}

extern "C" void GKI_enqueue_head(BUFFER_Q *p_q, void *p_buf) {
  if (!gki_enqueue_allowed(p_q, p_buf, "Eneueue head - buf already linked")) return;
  GKI_BUF_HDR *hdr = gki_hdr(p_buf);
  GKI_disable();
  if (p_q->p_first != nullptr) {
    hdr->p_next = gki_hdr(p_q->p_first);
  } else {
    hdr->p_next = nullptr;
    p_q->p_last = p_buf;
  }
  p_q->p_first = p_buf;
  p_q->count++;
  hdr->status = BUF_STATUS_QUEUED;
  GKI_enable();
}

extern "C" void *GKI_dequeue(BUFFER_Q *p_q) {
  if (p_q == nullptr) return nullptr;
  GKI_disable();
  if (p_q->count == 0 || p_q->p_first == nullptr) {
    GKI_enable();
    return nullptr;
  }
  void *p_buf = p_q->p_first;
  GKI_BUF_HDR *hdr = gki_hdr(p_buf);
  p_q->p_first = hdr->p_next != nullptr ? gki_user(hdr->p_next) : nullptr;
  if (p_q->p_first == nullptr) p_q->p_last = nullptr;
  p_q->count--;
  hdr->p_next = nullptr;
  hdr->status = BUF_STATUS_UNLINKED;
  GKI_enable();
  return p_buf;
}

extern "C" void *GKI_remove_from_queue(BUFFER_Q *p_q, void *p_buf) {
  if (p_q == nullptr || p_buf == nullptr) return nullptr;
  GKI_disable();
  if (p_q->p_first == p_buf) {
    void *removed = GKI_dequeue(p_q);
    GKI_enable();
    return removed;
  }
  GKI_BUF_HDR *target = gki_hdr(p_buf);
  for (GKI_BUF_HDR *prev = p_q->p_first != nullptr ? gki_hdr(p_q->p_first) : nullptr; prev != nullptr;
       prev = prev->p_next) {
    if (prev->p_next != target) continue;
    prev->p_next = target->p_next;
    if (p_q->p_last == p_buf) p_q->p_last = gki_user(prev);
    p_q->count--;
    target->p_next = nullptr;
    target->status = BUF_STATUS_UNLINKED;
    GKI_enable();
    return p_buf;
  }
  GKI_enable();
  return nullptr;
}

namespace {
// One end of a queue, read under the lock.
void *gki_queue_end(BUFFER_Q *p_q, void *BUFFER_Q::*end) {
  if (p_q == nullptr) return nullptr;
  GKI_disable();
  void *p_buf = p_q->*end;
  GKI_enable();
  return p_buf;
}
}  // namespace

extern "C" void *GKI_getfirst(BUFFER_Q *p_q) { return gki_queue_end(p_q, &BUFFER_Q::p_first); }

extern "C" void *GKI_getlast(BUFFER_Q *p_q) { return gki_queue_end(p_q, &BUFFER_Q::p_last); }

extern "C" void *GKI_getnext(void *p_buf) {
  if (p_buf == nullptr) return nullptr;
  GKI_disable();
  GKI_BUF_HDR *next = gki_hdr(p_buf)->p_next;
  GKI_enable();
  return next != nullptr ? gki_user(next) : nullptr;
}

extern "C" bool GKI_queue_is_empty(BUFFER_Q *p_q) {
  if (p_q == nullptr) return true;
  // Under the lock like every queue operation: another task may be adding.
  GKI_disable();
  const bool empty = p_q->count == 0;
  GKI_enable();
  return empty;
}

namespace {

// The messages a thread holds back in its send batch, linked in send order;
// all for one mailbox.
struct tGKI_SEND_BATCH {
  int depth = 0;
  uint8_t task_id = 0;
  uint8_t mbox = 0;
  GKI_BUF_HDR *p_first = nullptr;
  GKI_BUF_HDR *p_last = nullptr;
};
thread_local tGKI_SEND_BATCH gki_send_batch;

bool gki_dest_valid(uint8_t task_id, uint8_t mbox) {
  return mbox < NUM_TASK_MBOX && task_id < GKI_MAX_TASKS && gki_task_state(task_id) == GKI_TASK_READY;
}

// Checks a message about to be sent (destination first, then the buffer),
// raising the exceptions; a message for an unknown destination is freed.
// `locked` says whether the caller holds the global lock, released before
// any exception.
bool gki_send_allowed(uint8_t task_id, uint8_t mbox, void *msg, bool locked) {
  if (!gki_dest_valid(task_id, mbox)) {
    if (locked) GKI_enable();
    GKI_exception(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest");
    GKI_freebuf(msg);
    return false;
  }
  const tGKI_LINK_CHECK check = gki_link_check(msg);
  if (check == tGKI_LINK_CHECK::kLinkable) return true;
  if (locked) GKI_enable();
  gki_link_allowed(check, "Send - Buffer corrupted", GKI_ERROR_SEND_MSG_BUF_LINKED, "Send - buffer linked");
  return false;
}

// The message now belongs to its destination, as a queued buffer.
void gki_mark_sent(GKI_BUF_HDR *hdr, uint8_t task_id) {
  hdr->p_next = nullptr;
  hdr->task_id = task_id;
  hdr->status = BUF_STATUS_QUEUED;
}

// Appends the chain first..last to a live task's mailbox and wakes the task.
// Lock held.
void gki_post_locked(uint8_t task_id, uint8_t mbox, GKI_BUF_HDR *first, GKI_BUF_HDR *last) {
  tGKI_TASK &task = gki_cb.task[task_id];
  if (gki_mbox_first(task_id, mbox).load(std::memory_order_relaxed) != nullptr)
    task.mbox_last[mbox]->p_next = first;
  else
    gki_mbox_first(task_id, mbox).store(first, std::memory_order_release);
  task.mbox_last[mbox] = last;
  gki_send_event_locked(task_id, EVENT_MASK(mbox));
}

}  // namespace

void gki_flush_sends(void) {
  tGKI_SEND_BATCH &batch = gki_send_batch;
  GKI_BUF_HDR *hdr = batch.p_first;
  if (hdr == nullptr) return;
  GKI_BUF_HDR *last = batch.p_last;
  batch.p_first = nullptr;
  batch.p_last = nullptr;
  {
    GkiLock lock;
    if (gki_dest_valid(batch.task_id, batch.mbox)) {
      gki_post_locked(batch.task_id, batch.mbox, hdr, last);
      return;
    }
  }
  // The destination ended while the messages were held: as for any send to it.
  while (hdr != nullptr) {
    GKI_BUF_HDR *next = hdr->p_next;
    hdr->p_next = nullptr;
    hdr->status = BUF_STATUS_UNLINKED;
    GKI_exception(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest");
    GKI_freebuf(gki_user(hdr));
    hdr = next;
  }
}

extern "C" void GKI_send_batch_begin(void) { ++gki_send_batch.depth; }

extern "C" void GKI_send_batch_end(void) {
  tGKI_SEND_BATCH &batch = gki_send_batch;
  if (batch.depth == 0) return;
  if (--batch.depth == 0) gki_flush_sends();
}

extern "C" void GKI_send_msg(uint8_t task_id, uint8_t mbox, void *msg) {
  tGKI_SEND_BATCH &batch = gki_send_batch;
  if (batch.depth > 0) {
    // Checked now; the destination is checked again, under the lock, when
    // the batch is posted.
    if (!gki_send_allowed(task_id, mbox, msg, false)) return;
    if (batch.p_first != nullptr && (batch.task_id != task_id || batch.mbox != mbox)) gki_flush_sends();
    GKI_BUF_HDR *hdr = gki_hdr(msg);
    gki_mark_sent(hdr, task_id);
    if (batch.p_first != nullptr) {
      batch.p_last->p_next = hdr;
    } else {
      batch.p_first = hdr;
      batch.task_id = task_id;
      batch.mbox = mbox;
    }
    batch.p_last = hdr;
    return;
  }
  // The lock is held from the destination check to the append, so the task
  // cannot die in between; exceptions are raised after it is released.
  GKI_disable();
  if (!gki_send_allowed(task_id, mbox, msg, true)) return;
  GKI_BUF_HDR *hdr = gki_hdr(msg);
  gki_mark_sent(hdr, task_id);
  gki_post_locked(task_id, mbox, hdr, hdr);
  GKI_enable();
}

void gki_free_task_mailboxes(uint8_t task_id, bool reads_ended) {
  if (task_id >= GKI_MAX_TASKS) return;
  GkiLock lock;
  tGKI_TASK &task = gki_cb.task[task_id];
  const auto free_chain = [](GKI_BUF_HDR *hdr) {
    while (hdr != nullptr) {
      GKI_BUF_HDR *next = hdr->p_next;
      hdr->p_next = nullptr;
      hdr->status = BUF_STATUS_UNLINKED;
      GKI_freebuf(gki_user(hdr));
      hdr = next;
    }
  };
  for (uint8_t m = 0; m < NUM_TASK_MBOX; ++m) {
    auto first = gki_mbox_first(task_id, m);
    GKI_BUF_HDR *queued = first.load(std::memory_order_relaxed);
    first.store(nullptr, std::memory_order_release);
    task.mbox_last[m] = nullptr;
    free_chain(queued);
    if (reads_ended) {
      free_chain(task.mbox_taken[m]);
      task.mbox_taken[m] = nullptr;
    }
  }
}

extern "C" void *GKI_read_mbox(uint8_t mbox) {
  gki_flush_sends();  // what this thread still holds back may be for itself
  const uint8_t task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX) return nullptr;
  tGKI_TASK &task = gki_cb.task[task_id];
  GKI_BUF_HDR *hdr = task.mbox_taken[mbox];
  if (hdr == nullptr) {
    // An empty mailbox is seen without the lock.
    auto first = gki_mbox_first(task_id, mbox);
    if (first.load(std::memory_order_acquire) == nullptr) return nullptr;
    // The whole mailbox in one piece, so that the reads after this one need
    // no lock. The last pointer is left as it is: appending looks at the
    // first only.
    GkiLock lock;
    hdr = first.load(std::memory_order_relaxed);
    if (hdr == nullptr) return nullptr;
    first.store(nullptr, std::memory_order_release);
  }
  task.mbox_taken[mbox] = hdr->p_next;
  hdr->p_next = nullptr;
  hdr->status = BUF_STATUS_UNLINKED;
  return gki_user(hdr);
}
