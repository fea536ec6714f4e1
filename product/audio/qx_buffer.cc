/*
 * Moves PCM through a fixed ring between a writer and a reader, and holds the reader back until
 * enough has been preloaded. Operations on a buffer take its lock through a scoped holder, then
 * change positions, fill and gate with small helpers that do no locking themselves. Plain and
 * timed puts and gets share one attempt, which signals the other side after releasing the lock.
 * The timed ones record how many bytes they need, so that the other side can tell when a wake-up
 * is due. Freeing destroys the lock and the record, so it must come after the last use by any
 * thread.
 */
#include "qx_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "osi_heap.h"

namespace {

constexpr int kRefused = -2;
// A timed wait looks at the buffer again at least this often, so a wake-up
// sent just before the waiter sleeps costs at most this long.
constexpr int kWaitSliceMs = 10;
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

bool usable(const qx_buffer_t *buf) { return buf != nullptr && buf->data != nullptr && buf->size != 0; }

// Holds the buffer's lock, when it has one (a single-thread buffer has none).
class BufferLock {
 public:
  // A null record is accepted, so callers can take the lock first and test the record afterwards.
  explicit BufferLock(qx_buffer_t *buf) : lock_(buf != nullptr ? buf->lock : nullptr) { lock(); }
  ~BufferLock() { unlock(); }
  BufferLock(const BufferLock &) = delete;
  BufferLock &operator=(const BufferLock &) = delete;
  void lock() {
    if (lock_ != nullptr && !held_) qx_mutex_lock_dbg(lock_, nullptr, 0);
    held_ = true;
  }
  // The flag makes both calls repeatable: after an early unlock before a signal, the destructor
  // has nothing left to do.
  void unlock() {
    if (lock_ != nullptr && held_) qx_mutex_unlock_dbg(lock_, nullptr, 0);
    held_ = false;
  }

 private:
  qx_mutex *lock_;
  bool held_ = false;
};

// One subtraction is enough because callers keep len within the size. With a size of 100, position
// 90 plus 30 gives 20, and reaching exactly 100 gives 0.
int advance(const qx_buffer_t *buf, int pos, int len) {
  pos += len;
  return pos >= buf->size ? pos - buf->size : pos;
}

// Copies len bytes into the storage from `pos`, split at the end.
void store_at(qx_buffer_t *buf, int pos, const unsigned char *src, int len) {
  // With a size of 100, 30 bytes at position 90 go as 10 at the end and 20 at offset 0. Without a
  // wrap the second part has length 0.
  const int first = std::min(len, buf->size - pos);
  if (src != nullptr) {
    std::memcpy(buf->data + pos, src, first);
    std::memcpy(buf->data, src + first, len - first);
  } else {
    std::memset(buf->data + pos, 0, first);
    std::memset(buf->data, 0, len - first);
  }
}

void load_at(const qx_buffer_t *buf, int pos, unsigned char *dst, int len) {
  if (dst == nullptr) return;
  const int first = std::min(len, buf->size - pos);
  std::memcpy(dst, buf->data + pos, first);
  std::memcpy(dst + first, buf->data, len - first);
}

// Raw moves under the lock: no admission test, no gate, no time.
void put_bytes(qx_buffer_t *buf, const void *src, int len) {
  store_at(buf, buf->write_pos, static_cast<const unsigned char *>(src), len);
  buf->write_pos = advance(buf, buf->write_pos, len);
  // The fill is what tells a full ring from an empty one, since the two positions are equal in
  // both cases.
  buf->fill += len;
}

void take_bytes(qx_buffer_t *buf, void *dst, int len) {
  load_at(buf, buf->read_pos, static_cast<unsigned char *>(dst), len);
  buf->read_pos = advance(buf, buf->read_pos, len);
  buf->fill -= len;
}

// Turns an open -N into a closed +N and leaves 0 and +N alone, so it can be called in any gate
// state.
void close_gate(qx_buffer_t *buf) { buf->preload_level = std::abs(buf->preload_level); }

// The write under the lock; sets *wake when a waiting reader is now served.
int write_locked(qx_buffer_t *buf, const void *src, int len, bool *wake) {
  if (!usable(buf) || len <= 0 || len > buf->size - buf->fill) return kRefused;
  put_bytes(buf, src, len);
  // With N at 4000 and 3000 bytes held, a write of 1000 opens the gate. This must come before the
  // wake test, which does not wake a reader while the gate is closed.
  if (buf->preload_level > 0 && buf->fill >= buf->preload_level) buf->preload_level = -buf->preload_level;
  *wake = buf->reader_need != 0 && buf->fill >= buf->reader_need && buf->preload_level <= 0;
  return 0;
}

// The read under the lock; sets *wake when a waiting writer now has room.
int read_locked(qx_buffer_t *buf, void *dst, int len, bool *wake) {
  if (!usable(buf) || len <= 0) return kRefused;
  if (buf->preload_level > buf->fill) return kRefused;  // preloading
  if (len > buf->fill) {
    if (buf->preload_level < 0) close_gate(buf);  // an underrun restarts preloading
    return kRefused;
  }
  take_bytes(buf, dst, len);
  // A closed gate whose amount is already held lets the read through and opens here. Otherwise a
  // read that leaves less than the threshold closes it: with N at 4000 and a threshold of 1000,
  // ending at 900 refuses reads until 4000 bytes are held again. Without a gate the level stays 0.
  if (buf->preload_level > 0)
    buf->preload_level = -buf->preload_level;
  else if (buf->fill < buf->start_threshold)
    buf->preload_level = -buf->preload_level;
  *wake = buf->writer_need != 0 && buf->size - buf->fill >= buf->writer_need;
  // The position advances with successful reads, in whole milliseconds: 4096 bytes at 176,400 per
  // second add 23. The 64-bit product is needed for lengths above 2,147,483 bytes.
  if (buf->byte_rate > 0)
    buf->time_ms += static_cast<int>(static_cast<int64_t>(len) * 1000 / buf->byte_rate);
  return 0;
}

enum class Side { kWrite, kRead };

// One attempt of the plain operation; the wake-up goes out after the lock.
int attempt(qx_buffer_t *buf, Side side, void *bytes, int len, BufferLock &held) {
  bool wake = false;
  int rc = side == Side::kWrite ? write_locked(buf, bytes, len, &wake) : read_locked(buf, bytes, len, &wake);
  if (rc == 0 && wake) {
    // Released first, so that the woken thread does not run straight into a lock still held here.
    // The caller gets its holder back unlocked in this case.
    held.unlock();
    qx_condition_signal(side == Side::kWrite ? buf->data_event : buf->space_event);
  }
  return rc;
}

// The timed operations: they look at the buffer's own state after every
// wake-up or slice, so a wake-up that comes between an attempt and the wait
// is never lost. They end at success, at the time-out (with one last
// attempt), or at a reset (whose waiters see the emptied buffer).
int timed(qx_buffer_t *buf, Side side, void *bytes, int len, int timeout_ms) {
  if (len <= 0) return kRefused;
  BufferLock held(buf);
  if (attempt(buf, side, bytes, len, held) == 0) return 0;
  if (buf == nullptr || timeout_ms < 0 || !usable(buf)) return kRefused;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A changed count reveals a reset even if the buffer has been filled again before this thread
  // looks.
  const unsigned resets = buf->resets;
  // Refers into the record itself, where the other side compares it with the fill or the free room
  // before it signals.
  int &need = side == Side::kWrite ? buf->writer_need : buf->reader_need;
  qx_condition *event = side == Side::kWrite ? buf->space_event : buf->data_event;
  for (;;) {
    need = len;
    int slice = kWaitSliceMs;
    if (timeout_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With 25 ms left the slice is 10, with 4 ms left it is 4. The floor of 1 keeps a deadline
      // that has just passed from giving a zero or negative wait.
      slice = static_cast<int>(std::clamp<int64_t>(left, 1, kWaitSliceMs));
    }
    // The other side needs the lock to make the progress waited for here.
    held.unlock();
    if (event != nullptr)
      qx_condition_wait(event, slice);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    held.lock();
    const bool reset = buf->resets != resets;
    // A reset has already cleared the needs, so a value found after one would belong to a later
    // call.
    if (!reset) need = 0;
    if (attempt(buf, side, bytes, len, held) == 0) return 0;
    // Tested after the attempt, so data or room that arrives at the last moment still counts. With
    // a time-out of 0 only success or a reset ends the loop, so len must not exceed the buffer's
    // size.
    if (reset || (timeout_ms > 0 && Clock::now() >= deadline)) return kRefused;
  }
}

qx_buffer_t *make_buffer(int element_size, int element_count) {
  // Dividing the limit avoids overflowing the product: 65,536 elements' worth of 32,768 is refused
  // because the quotient is 65,535.
  if (element_size <= 0 || element_count <= 0 || element_size > std::numeric_limits<int>::max() / element_count)
    return nullptr;
  const int size = element_size * element_count;
  auto data = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]());
  if (!data) return nullptr;
  auto buf = osi_make<qx_buffer_t>();
  if (!buf) return nullptr;  // the storage goes with `data`
  buf->data = data.release();
  buf->size = size;
  return buf.release();
}

}  // namespace

extern "C" qx_buffer_t *create_qx_buffer_st(int element_size, int element_count) {
  return make_buffer(element_size, element_count);
}

extern "C" qx_buffer_t *create_qx_buffer(int element_size, int element_count) {
  qx_buffer_t *buf = create_qx_buffer_st(element_size, element_count);
  if (buf == nullptr) return nullptr;
  // A lock or event that cannot be made does not fail the creation.
  buf->lock = qx_mutex_create();
  buf->space_event = qx_condition_create();
  buf->data_event = qx_condition_create();
  return buf;
}

extern "C" void free_qx_buffer(qx_buffer_t *buf) {
  if (!usable(buf)) return;
  {
    BufferLock held(buf);
    std::unique_ptr<unsigned char[]> storage(buf->data);
    buf->data = nullptr;
    qx_condition_destroy(buf->space_event);
    qx_condition_destroy(buf->data_event);
    buf->space_event = buf->data_event = nullptr;
  }
  // The block above has to end first: its holder unlocks in the destructor and would otherwise use
  // a destroyed mutex.
  qx_mutex_destroy(buf->lock);
  osi_release(buf);
}

extern "C" void reset_qx_buffer(qx_buffer_t *buf) {
  if (!usable(buf)) return;
  {
    BufferLock held(buf);
    buf->read_pos = buf->fill = buf->write_pos = 0;
    close_gate(buf);
    buf->writer_need = buf->reader_need = 0;
    // Ends timed waits; to a waiting reader the emptied buffer alone would look merely short of
    // data.
    ++buf->resets;
    std::memset(buf->data, 0, buf->size);
  }
  // Both are signalled unconditionally, as the needs that would show who is waiting have just been
  // cleared.
  qx_condition_signal(buf->data_event);
  qx_condition_signal(buf->space_event);
}

extern "C" int set_qx_buffer_preload(qx_buffer_t *buf, int bytes) {
  BufferLock held(buf);
  if (!usable(buf) || bytes >= buf->size) return kRefused;
  // The gate starts open, so reads go on until an underrun or an explicit close. To preload from
  // the start, call reset_qx_buffer_preload afterwards.
  buf->preload_level = -bytes;
  buf->start_threshold = 0;
  return 0;
}

extern "C" void reset_qx_buffer_preload(qx_buffer_t *buf) {
  BufferLock held(buf);
  if (usable(buf)) close_gate(buf);
}

extern "C" int set_qx_buffer_preload_start_threshold(qx_buffer_t *buf, int bytes) {
  BufferLock held(buf);
  // An open gate is negative and a missing one 0, so a threshold of 0 or more is accepted only
  // while the gate is closed.
  if (!usable(buf) || bytes >= buf->preload_level) return kRefused;
  buf->start_threshold = bytes;
  return 0;
}

extern "C" int is_qx_buffer_preload(qx_buffer_t *buf) {
  BufferLock held(buf);
  return usable(buf) && buf->preload_level > 0 ? 1 : 0;
}

extern "C" int is_qx_buffer_overrun(qx_buffer_t *buf) {
  BufferLock held(buf);
  if (!usable(buf)) return 0;
  // At a size of 1000, a fill of 800 gives 0 and 801 gives 1. The products are 64-bit because a
  // fill above about 21 million bytes times 100 would overflow an int.
  return static_cast<int64_t>(buf->fill) * 100 > static_cast<int64_t>(buf->size) * 80 ? 1 : 0;
}

extern "C" int set_qx_buffer(qx_buffer_t *buf, const void *src, int len) {
  BufferLock held(buf);
  // The cast only fits the shared signature; the write side just reads from the pointer.
  return attempt(buf, Side::kWrite, const_cast<void *>(src), len, held);
}

extern "C" int set_qx_buffer_timeout(qx_buffer_t *buf, const void *src, int len, int timeout_ms) {
  return timed(buf, Side::kWrite, const_cast<void *>(src), len, timeout_ms);
}

extern "C" int get_qx_buffer(qx_buffer_t *buf, void *dst, int len) {
  BufferLock held(buf);
  return attempt(buf, Side::kRead, dst, len, held);
}

extern "C" int get_qx_buffer_timeout(qx_buffer_t *buf, void *dst, int len, int timeout_ms) {
  return timed(buf, Side::kRead, dst, len, timeout_ms);
}

extern "C" int query_qx_buffer(qx_buffer_t *buf, void *dst, int offset, int len) {
  if (buf == nullptr || (len <= 0 && dst != nullptr)) return kRefused;
  BufferLock held(buf);
  // With 500 bytes held, offset 300 and length 200 pass, while 201 is refused; the 64-bit sum
  // cannot overflow. Unlike a read, a refused peek leaves the gate alone, and a closed gate
  // refuses even when its amount is held.
  if (!usable(buf) || buf->preload_level > 0 || offset < 0 || static_cast<int64_t>(buf->fill) < static_cast<int64_t>(offset) + len)
    return kRefused;
  if (dst == nullptr) return len;
  load_at(buf, advance(buf, buf->read_pos, offset), static_cast<unsigned char *>(dst), len);
  return len;
}

extern "C" int drain_qx_buffer(qx_buffer_t *buf, void *dst, int len) {
  BufferLock held(buf);
  if (!usable(buf) || buf->fill <= 0 || buf->fill > len) return kRefused;
  // Opened so that the read below is admitted with less than the preload amount held.
  if (buf->preload_level > 0) buf->preload_level = -buf->preload_level;
  // Leaves silence behind a short remainder: 300 bytes drained into 512 are followed by 212 zeros.
  if (dst != nullptr) std::memset(dst, 0, len);
  bool wake = false;
  int rc = read_locked(buf, dst, buf->fill, &wake);
  close_gate(buf);
  held.unlock();
  if (wake) qx_condition_signal(buf->space_event);
  return rc;
}

extern "C" int drain_qx_buffer_wait(qx_buffer_t *buf, int level) {
  if (buf == nullptr || level <= 0) return kRefused;
  BufferLock held(buf);
  if (!usable(buf)) return kRefused;
  if (buf->preload_level > 0) buf->preload_level = -buf->preload_level;  // let the reader consume
  // Another thread must lower the fill, by reading or by a reset; the lock is dropped during each
  // sleep to let it in.
  while (buf->fill >= level) {
    held.unlock();
    std::this_thread::sleep_for(kDrainPoll);
    held.lock();
  }
  close_gate(buf);
  return 0;
}

extern "C" int set_qx_buffer_rate(qx_buffer_t *buf, int bytes_per_second) {
  // The time conversions divide by the rate, and 0 is their mark for unset.
  if (buf == nullptr || bytes_per_second <= 0) return kRefused;
  BufferLock held(buf);
  if (!usable(buf)) return kRefused;
  buf->byte_rate = bytes_per_second;
  return 0;
}

extern "C" int set_qx_buffer_timebase(qx_buffer_t *buf, int ms) {
  if (buf == nullptr || ms == 0) return kRefused;
  BufferLock held(buf);
  if (!usable(buf)) return kRefused;
  buf->time_ms = ms;
  return 0;
}

extern "C" int query_qx_buffer_time(qx_buffer_t *buf, int bytes) {
  BufferLock held(buf);
  if (!usable(buf) || buf->byte_rate == 0) return 0;
  // With the position at 2000 ms, 88,200 bytes at 176,400 per second give 2500.
  return static_cast<int>(static_cast<int64_t>(bytes) * 1000 / buf->byte_rate + buf->time_ms);
}

extern "C" int get_qx_buffer_time(qx_buffer_t *buf) {
  BufferLock held(buf);
  if (!usable(buf) || buf->byte_rate == 0) return 0;
  return static_cast<int>(static_cast<int64_t>(buf->fill) * 1000 / buf->byte_rate + buf->time_ms);
}

extern "C" int set_qx_buffer_to_head(qx_buffer_t *buf, const void *src, int len) {
  BufferLock held(buf);
  if (!usable(buf) || len <= 0 || len > buf->size - buf->fill) return kRefused;
  // Allocated before anything moves, so a failure leaves the buffer unchanged.
  auto saved = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[buf->size]);
  if (!saved) return kRefused;
  const int n = buf->fill;
  // The content is taken out and put back behind the new bytes: with AB held, inserting XY makes
  // the reader get XYAB. The raw moves signal no waiter.
  take_bytes(buf, saved.get(), n);
  put_bytes(buf, src, len);
  put_bytes(buf, saved.get(), n);
  return 0;
}

extern "C" int get_qx_buffer_to_tail(qx_buffer_t *buf, void *dst, int len) {
  BufferLock held(buf);
  if (!usable(buf) || len <= 0 || len > buf->fill) return kRefused;
  auto saved = std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[buf->size]);
  if (!saved) return kRefused;
  const int n = buf->fill;
  take_bytes(buf, saved.get(), n);
  // With ABCDE held and a length of 2, DE goes to dst and ABC is put back. A waiting writer is not
  // signalled and finds the room at its next slice.
  if (dst != nullptr) std::memcpy(dst, saved.get() + (n - len), len);
  put_bytes(buf, saved.get(), n - len);
  return 0;
}
