/*
 * Keeps first-in first-out queues of buffers, linked through a slot that each buffer itself
 * provides, so queueing allocates nothing. The _unlocked functions do the work, and their plain
 * counterparts wrap them in a UtilsLockGuard. First pointer, last pointer and count change
 * together, and an empty queue has both pointers null. A millisecond sleep and a 16-bit bit
 * reversal sit beside them.
 */
#include "utils.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <time.h>

#include "qx_deadline.h"

namespace {

std::mutex utils_mutex;

// Returns a reference to the slot, so callers can assign the link as well as read it.
void *&hci_q_next(void *buffer) { return *GKI_hci_q_link(buffer); }

constexpr std::array<uint8_t, 256> make_byte_reversal() {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    // Bit n moves to bit 7 - n: 0x06 becomes 0x40 | 0x20 = 0x60.
    for (unsigned bit = 0; bit < 8; ++bit)
      if (v & (1u << bit)) r |= 0x80u >> bit;
    table[v] = static_cast<uint8_t>(r);
  }
  return table;
}
constexpr std::array<uint8_t, 256> byte_reversal = make_byte_reversal();

}  // namespace

// Not recursive: a thread already holding the mutex must not lock it again.
extern "C" void utils_lock(void) { utils_mutex.lock(); }
extern "C" void utils_unlock(void) { utils_mutex.unlock(); }

extern "C" void utils_queue_init(BUFFER_Q *queue) {
  if (queue == nullptr) return;
  queue->p_first = nullptr;
  queue->p_last = nullptr;
  queue->count = 0;
}

extern "C" void utils_enqueue_unlocked(BUFFER_Q *queue, void *buffer) {
  if (queue == nullptr || buffer == nullptr) return;
  // Overwrites the link, so the buffer must not still be in a queue.
  hci_q_next(buffer) = nullptr;
  if (queue->p_last != nullptr)
    hci_q_next(queue->p_last) = buffer;
  else
    queue->p_first = buffer;
  queue->p_last = buffer;
  ++queue->count;
}

extern "C" void utils_enqueue_head_unlocked(BUFFER_Q *queue, void *buffer) {
  if (queue == nullptr || buffer == nullptr) return;
  hci_q_next(buffer) = queue->p_first;
  queue->p_first = buffer;
  if (queue->p_last == nullptr) queue->p_last = buffer;
  ++queue->count;
}

extern "C" void *utils_dequeue_unlocked(BUFFER_Q *queue) {
  if (queue == nullptr || queue->count == 0) return nullptr;
  void *buffer = queue->p_first;
  queue->p_first = hci_q_next(buffer);
  // Otherwise the next append would link onto the removed buffer.
  if (queue->p_first == nullptr) queue->p_last = nullptr;
  hci_q_next(buffer) = nullptr;
  --queue->count;
  return buffer;
}

extern "C" void *utils_remove_from_queue_unlocked(BUFFER_Q *queue, void *buffer) {
  if (queue == nullptr || buffer == nullptr || queue->count == 0) return nullptr;
  if (queue->p_first == buffer) return utils_dequeue_unlocked(queue);
  // Links run forward only, so removal searches for the predecessor; a buffer not found leaves the
  // queue unchanged.
  void *prev = queue->p_first;
  while (prev != nullptr && hci_q_next(prev) != buffer) prev = hci_q_next(prev);
  if (prev == nullptr) return nullptr;
  hci_q_next(prev) = hci_q_next(buffer);
  if (queue->p_last == buffer) queue->p_last = prev;
  hci_q_next(buffer) = nullptr;
  --queue->count;
  return buffer;
}

extern "C" void utils_enqueue(BUFFER_Q *queue, void *buffer) {
  UtilsLockGuard lock;
  utils_enqueue_unlocked(queue, buffer);
}

extern "C" void utils_enqueue_head(BUFFER_Q *queue, void *buffer) {
  UtilsLockGuard lock;
  utils_enqueue_head_unlocked(queue, buffer);
}

extern "C" void *utils_dequeue(BUFFER_Q *queue) {
  UtilsLockGuard lock;
  return utils_dequeue_unlocked(queue);
}

extern "C" void *utils_getnext_unlocked(void *buffer) { return buffer != nullptr ? hci_q_next(buffer) : nullptr; }

// The lock covers one step only; the queue can change between calls.
extern "C" void *utils_getnext(void *buffer) {
  UtilsLockGuard lock;
  return utils_getnext_unlocked(buffer);
}

extern "C" void *utils_remove_from_queue(BUFFER_Q *queue, void *buffer) {
  UtilsLockGuard lock;
  return utils_remove_from_queue_unlocked(queue, buffer);
}

extern "C" void utils_delay(uint32_t ms) {
  struct timespec delay = qx_timespec_from_ms(ms);
  // An interrupted sleep leaves the remaining time in delay, so the retry doesn't start over.
  while (nanosleep(&delay, &delay) == -1 && errno == EINTR) {
  }
}

extern "C" uint16_t bitrev16(uint16_t value) {
  // Each byte is reversed and the two swap places: 0x0106 gives 0x6080.
  return static_cast<uint16_t>((byte_reversal[value & 0xFF] << 8) | byte_reversal[value >> 8]);
}
