// The profile connect queue. Every change runs on the BTIF task: requests
// arrive as hand-overs, the release is called there directly, and the
// timer's expiry on the stack task only posts an advance. The head's answer
// for btif_queue_active_uuid is kept apart, so that any thread may read it.
#include "btif_profile_queue.h"

#include <string.h>

#include <atomic>

#include "btif_common.h"
#include "btu.h"
#include "osi_list.h"
#include "qx_log.h"

namespace {

// Lets one connection attempt run at a time: the head of the list is started, and the others wait
// until it is removed. The public calls pack a request into an entry and post it, and
// queue_int_handle_evt then changes the list. Adding, advancing and skipping end in
// queue_connect_next, which publishes the head and starts it with a 20 s timer unless it is
// already busy. Whoever was started must call btif_queue_advance when the attempt is over;
// otherwise the timer's expiry does so. Removed entries are freed by the list.
enum : uint16_t { BTIF_QUEUE_CONNECT_EVT = 0, BTIF_QUEUE_ADVANCE_EVT = 1, BTIF_QUEUE_SKIP_ADVANCE_EVT = 2 };

constexpr uint32_t kQueueFullCount = 16;    // only logged: the queue has no hard limit
constexpr uint32_t kConnectTimeoutSec = 20;  // per attempt, on the main list
// Stands for every peer when given to an advance or a skip.
const BD_ADDR kAnyPeer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One request; a GKI buffer while queued.
struct btif_queue_entry_t {
  BD_ADDR bda;
  uint16_t uuid;  // 0 for a socket request
  tBT_UUID uuid_rec;
  uint32_t slot_id;
  uint8_t busy;  // started
  // btif_queue_connect fills the first callback and btif_queue_sock_connect the second; the other
  // stays null, and the queue calls whichever is set.
  btif_connect_cb_t connect_cb;
  btif_sock_connect_cb_t sock_connect_cb;
};

// Null until the first request and again after a release; the next request creates it anew.
osi_list *connect_queue;
// A stack-task timer entry: the stack task may hold it in its main list at
// any time, so it is set up once and afterwards only started and stopped,
// never zeroed.
GKI_TIMER_ENTRY queue_tle = {.p_next = nullptr,
                             .p_prev = nullptr,
                             .p_cback = btif_queue_timeout_hdlr,
                             .ticks = 0,
                             .ticks_initial = 0,
                             .param = reinterpret_cast<uintptr_t>(btif_queue_timeout_hdlr),
                             .data = 0,
                             .event = 0,
                             .in_use = 0,
                             .list_ticks = 0};
// What btif_queue_active_uuid answers; written whenever the head changes.
std::atomic<uint16_t> active_uuid{0};

#define BTIF_QUEUE_ASSERT_LINE(text) \
  QX_LOGF(LOG_ERR, "BTIF_QUEUE", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

// Only `given` can be the wildcard; the address of a queued request is compared as it stands.
bool peer_matches(const BD_ADDR given, const BD_ADDR request) {
  return memcmp(given, kAnyPeer, BD_ADDR_LEN) == 0 || memcmp(given, request, BD_ADDR_LEN) == 0;
}

btif_queue_entry_t *queue_head() {
  return connect_queue == nullptr || list_is_empty(connect_queue)
             ? nullptr
             : static_cast<btif_queue_entry_t *>(list_front(connect_queue));
}

void publish_head() {
  const btif_queue_entry_t *head = queue_head();
  // 0 means an empty queue. A socket request carries uuid 0 itself and is therefore published as
  // 1.
  active_uuid.store(head == nullptr ? 0 : (head->uuid == 0 ? 1 : head->uuid), std::memory_order_release);
}

void free_entry(void *p_data) { GKI_freebuf(p_data); }

bool queue_create() {
  if (connect_queue != nullptr) return true;
  connect_queue = list_new(free_entry);
  // A release leaves the timer running; stopped here, it cannot cut short the first attempt of the
  // new queue.
  btu_stop_timer(&queue_tle);
  if (connect_queue == nullptr) {
    BTIF_QUEUE_ASSERT_LINE("Failed to allocate list");
    return false;
  }
  return true;
}

void remove_entry(btif_queue_entry_t *p_entry) { list_remove(connect_queue, p_entry); }

// Starts the head unless its attempt is running already.
void queue_connect_next() {
  btif_queue_entry_t *head = queue_head();
  // Published before the callbacks run, so that one asking btif_queue_active_uuid gets its own
  // request.
  publish_head();
  if (head == nullptr) {
    btu_stop_timer(&queue_tle);
    return;
  }
  // A request added behind a running attempt neither starts it again nor extends its 20 s.
  if (head->busy) return;
  head->busy = 1;
  // Started before the callback, so that an attempt which never reports back still ends. The
  // callback's result is not used: a failed start also waits for an advance or the timer.
  btu_start_timer(&queue_tle, BTU_TTYPE_USER_FUNC, kConnectTimeoutSec);
  if (head->connect_cb != nullptr) head->connect_cb(head->bda, head->uuid, false);
  if (head->sock_connect_cb != nullptr)
    head->sock_connect_cb(&head->uuid_rec, head->uuid_rec, head->slot_id, false);
}

void queue_int_add(const btif_queue_entry_t *p_param) {
  if (connect_queue == nullptr && !queue_create()) return;
  if (list_length(connect_queue) >= kQueueFullCount) BTIF_QUEUE_ASSERT_LINE("Failed to profile queue FULL");
  // Socket requests are exempt: they share uuid 0 and differ by slot_id, so two for the same peer
  // are both queued.
  if (p_param->uuid != 0) {
    for (osi_list_node *n = list_begin(connect_queue); n != list_end(connect_queue); n = list_next(n)) {
      const auto *p_entry = static_cast<const btif_queue_entry_t *>(list_node(n));
      // The running head is compared too. A dropped request gets no callback, as the queued one
      // stands for both.
      if (p_entry->uuid == p_param->uuid && memcmp(p_entry->bda, p_param->bda, BD_ADDR_LEN) == 0) {
        QX_LOGF(LOG_WARNING, "BTIF_QUEUE", "%s now connect uuid: %04x\n", __func__, queue_head()->uuid);
        QX_LOGF(LOG_WARNING, "BTIF_QUEUE", "%s dropping duplicate connect request for uuid: %04x\n", __func__,
                p_param->uuid);
        return;
      }
    }
  }
  // The request is copied into a GKI buffer because free_entry later returns it with GKI_freebuf.
  auto *p_entry = static_cast<btif_queue_entry_t *>(GKI_getbuf(sizeof(btif_queue_entry_t)));
  if (p_entry == nullptr) {
    BTIF_QUEUE_ASSERT_LINE("Failed to allocate new list node");
    return;
  }
  *p_entry = *p_param;
  p_entry->busy = 0;
  // A refused entry does not belong to the list, so it is freed here.
  if (!list_append(connect_queue, p_entry)) {
    GKI_freebuf(p_entry);
    BTIF_QUEUE_ASSERT_LINE("Failed to allocate new list node");
    return;
  }
  queue_connect_next();
}

void queue_int_advance(const btif_queue_entry_t *p_param) {
  if (connect_queue == nullptr) {
    btu_stop_timer(&queue_tle);
    return;
  }
  for (osi_list_node *n = list_begin(connect_queue); n != list_end(connect_queue);) {
    auto *p_entry = static_cast<btif_queue_entry_t *>(list_node(n));
    // Stepped on before the removal, which takes the current node away.
    n = list_next(n);
    if (!peer_matches(p_param->bda, p_entry->bda)) continue;
    // With uuid 0 only the first entry of the peer goes; for any peer that is the head, which is
    // how the timeout ends an attempt. With a uuid every matching entry goes: 0x1101 for any peer
    // also removes waiting 0x1101 requests of several peers, without calling them back.
    if (p_param->uuid == 0) {
      remove_entry(p_entry);
      break;
    }
    if (p_entry->uuid == p_param->uuid) remove_entry(p_entry);
  }
  queue_connect_next();
}

void queue_int_skip_advance(const btif_queue_entry_t *p_param) {
  if (connect_queue == nullptr) {
    btu_stop_timer(&queue_tle);
    return;
  }
  // Uuid 0 first ends the current attempt, whichever peer it belongs to, without a callback; the
  // loop then turns to those waiting.
  if (p_param->uuid == 0 && !list_is_empty(connect_queue)) remove_entry(queue_head());
  for (osi_list_node *n = list_begin(connect_queue); n != list_end(connect_queue);) {
    auto *p_entry = static_cast<btif_queue_entry_t *>(list_node(n));
    n = list_next(n);
    // A running attempt is left alone, so with a non-zero uuid the head survives if it is busy.
    if (p_entry->busy || !peer_matches(p_param->bda, p_entry->bda)) continue;
    QX_LOGF(LOG_WARNING, "BTIF_QUEUE", "%s now skip uuid: %04x\n", __func__, p_entry->uuid);
    if (p_param->uuid != 0 && p_param->uuid != p_entry->uuid) continue;
    // The final true tells the requester that its turn will not come. Called before the removal,
    // since the arguments live in the entry.
    if (p_entry->connect_cb != nullptr) p_entry->connect_cb(p_entry->bda, p_entry->uuid, true);
    if (p_entry->sock_connect_cb != nullptr)
      p_entry->sock_connect_cb(&p_entry->uuid_rec, p_entry->uuid_rec, p_entry->slot_id, true);
    remove_entry(p_entry);
  }
  queue_connect_next();
}

void queue_int_handle_evt(uint16_t event, char *p_param) {
  const auto *p_entry = reinterpret_cast<const btif_queue_entry_t *>(p_param);
  switch (event) {
    case BTIF_QUEUE_CONNECT_EVT:
      queue_int_add(p_entry);
      break;
    case BTIF_QUEUE_ADVANCE_EVT:
      queue_int_advance(p_entry);
      break;
    case BTIF_QUEUE_SKIP_ADVANCE_EVT:
      queue_int_skip_advance(p_entry);
      break;
    default:
      break;
  }
}

int queue_post(uint16_t event, const btif_queue_entry_t &entry) {
  // The entry travels as raw bytes and is read back as the same struct, so btif_queue_entry_t must
  // stay plain data.
  return btif_transfer_context(queue_int_handle_evt, event,
                               const_cast<char *>(reinterpret_cast<const char *>(&entry)), sizeof(entry), nullptr);
}

btif_queue_entry_t entry_for(const BD_ADDR bda, uint16_t uuid) {
  // The zero fill leaves both callbacks null and the entry not started.
  btif_queue_entry_t entry{};
  memcpy(entry.bda, bda, BD_ADDR_LEN);
  entry.uuid = uuid;
  return entry;
}

}  // namespace

extern "C" int btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t connect_cb) {
  btif_queue_entry_t entry = entry_for(bda, uuid);
  entry.connect_cb = connect_cb;
  // Reports only whether the request was handed over; a duplicate dropped later is not visible to
  // the caller.
  return queue_post(BTIF_QUEUE_CONNECT_EVT, entry);
}

extern "C" int btif_queue_sock_connect(tBT_UUID uuid_rec, uint32_t slot_id, const BD_ADDR bda,
                                       btif_sock_connect_cb_t connect_cb) {
  // Uuid 0 is what marks a socket request throughout the queue.
  btif_queue_entry_t entry = entry_for(bda, 0);
  entry.uuid_rec = uuid_rec;
  entry.slot_id = slot_id;
  entry.sock_connect_cb = connect_cb;
  return queue_post(BTIF_QUEUE_CONNECT_EVT, entry);
}

extern "C" int btif_queue_advance(const BD_ADDR bda, uint16_t uuid) {
  return queue_post(BTIF_QUEUE_ADVANCE_EVT, entry_for(bda, uuid));
}

extern "C" int btif_queue_skip_advance(const BD_ADDR bda, uint16_t uuid) {
  return queue_post(BTIF_QUEUE_SKIP_ADVANCE_EVT, entry_for(bda, uuid));
}

extern "C" void btif_queue_release(void) {
  if (connect_queue == nullptr && !queue_create()) return;
  // The timer keeps running: should it fire, the advance finds no queue and
  // stops it.
  list_free(connect_queue);
  // Set before publishing, so that queue_head finds no queue and the published answer becomes 0.
  connect_queue = nullptr;
  publish_head();
}

extern "C" uint16_t btif_queue_active_uuid(void) { return active_uuid.load(std::memory_order_acquire); }

extern "C" void btif_queue_timeout_hdlr(GKI_TIMER_ENTRY *) {
  QX_LOGF(LOG_WARNING, "BTIF_QUEUE", "Failed to profile queue timeout\n");
  // Any peer with uuid 0 takes off the head, so the next request gets its turn.
  btif_queue_advance(kAnyPeer, 0);
}

extern "C" GKI_TIMER_ENTRY *btif_queue_timer_entry(void) { return &queue_tle; }
