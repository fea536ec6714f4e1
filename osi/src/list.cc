/*
 * A singly linked list of caller-supplied pointers, with head, tail and length kept in step by
 * every insertion and removal. Insertions go through list_prepend or list_insert_after, and
 * removals through list_unlink, which also applies the list's optional free function to the data.
 * Nothing here locks, so callers that share a list must serialise access themselves.
 */
#include "osi_list.h"

#include <cstddef>

#include "osi_assert.h"
#include "osi_heap.h"

struct osi_list_node {
  osi_list_node *next;
  void *data;
};

struct osi_list {
  osi_list_node *head;
  osi_list_node *tail;
  uint32_t length;
  osi_list_free_cb free_cb;
};

namespace {

osi_list_node *list_make_node(void *data, osi_list_node *next) {
  return osi_make<osi_list_node>(next, data).release();
}

// Unlinks `node` (whose predecessor is `prev`, none for the head), hands its
// data to the free function and frees it.
void list_unlink(osi_list *list, osi_list_node *prev, osi_list_node *node) {
  if (prev == nullptr)
    list->head = node->next;
  else
    prev->next = node->next;
  // Removing the only node leaves head and tail both null, the state list_append tests for.
  if (list->tail == node) list->tail = prev;
  --list->length;
  // Called once the links and length no longer include the node, but before the node is freed,
  // because the data pointer is read from it.
  if (list->free_cb != nullptr) list->free_cb(node->data);
  osi_release(node);
}

}  // namespace

extern "C" osi_list *list_new(osi_list_free_cb free_cb) {
  return osi_make<osi_list>(nullptr, nullptr, 0u, free_cb).release();
}

extern "C" void list_free(osi_list *list) {
  if (list == nullptr) return;
  list_clear(list);
  osi_release(list);
}

extern "C" void list_clear(osi_list *list) {
  OSI_ASSERT(list != NULL);
  while (list->head != nullptr) list_unlink(list, nullptr, list->head);
}

extern "C" bool list_is_empty(const osi_list *list) {
  OSI_ASSERT(list != NULL);
  return list->length == 0;
}

extern "C" uint32_t list_length(const osi_list *list) {
  OSI_ASSERT(list != NULL);
  return list->length;
}

extern "C" void *list_front(const osi_list *list) {
  OSI_ASSERT(list != NULL);
  OSI_ASSERT(!list_is_empty(list));
  return list->head->data;
}

extern "C" void *list_back(const osi_list *list) {
  OSI_ASSERT(list != NULL);
  OSI_ASSERT(!list_is_empty(list));
  return list->tail->data;
}

extern "C" bool list_prepend(osi_list *list, void *data) {
  OSI_ASSERT(list != NULL);
  OSI_ASSERT(data != NULL);
  osi_list_node *node = list_make_node(data, list->head);
  // A failed allocation leaves the list unchanged, and the data stays with the caller.
  if (node == nullptr) return false;
  list->head = node;
  if (list->tail == nullptr) list->tail = node;
  ++list->length;
  return true;
}

extern "C" bool list_append(osi_list *list, void *data) {
  OSI_ASSERT(list != NULL);
  OSI_ASSERT(data != NULL);
  // An empty list has no tail to insert after; list_prepend sets both head and tail.
  if (list->tail == nullptr) return list_prepend(list, data);
  return list_insert_after(list, list->tail, data);
}

extern "C" bool list_insert_after(osi_list *list, osi_list_node *node, void *data) {
  OSI_ASSERT(list != NULL);
  OSI_ASSERT(node != NULL);
  OSI_ASSERT(data != NULL);
  osi_list_node *fresh = list_make_node(data, node->next);
  if (fresh == nullptr) return false;
  node->next = fresh;
  // Without this, the next list_append would insert after a node that is no longer last and drop
  // `fresh` from the chain.
  if (list->tail == node) list->tail = fresh;
  ++list->length;
  return true;
}

// Removes the first node holding this exact pointer; a duplicate further on stays. With a free
// function set, the data is freed too.
extern "C" bool list_remove(osi_list *list, void *data) {
  OSI_ASSERT(list != NULL);
  OSI_ASSERT(data != NULL);
  osi_list_node *prev = nullptr;
  for (osi_list_node *node = list->head; node != nullptr; prev = node, node = node->next) {
    if (node->data == data) {
      list_unlink(list, prev, node);
      // Must leave the loop here: the node has been freed, and the loop step would read its next
      // pointer.
      return true;
    }
  }
  return false;
}

extern "C" void list_foreach(const osi_list *list, osi_list_iter_cb callback) {
  OSI_ASSERT(list != NULL);
  OSI_ASSERT(callback != NULL);
  for (osi_list_node *node = list->head; node != nullptr;) {
    // Taken first: the callback may remove the node it is given.
    osi_list_node *next = node->next;
    // The callback must not remove the following node, which `next` already points to.
    callback(node->data);
    node = next;
  }
}

extern "C" osi_list_node *list_begin(const osi_list *list) {
  OSI_ASSERT(list != NULL);
  return list->head;
}

extern "C" osi_list_node *list_end(const osi_list *list) {
  OSI_ASSERT(list != NULL);
  // The last node's next is null, so a walk with list_next ends on this value.
  return nullptr;
}

extern "C" osi_list_node *list_next(const osi_list_node *node) {
  OSI_ASSERT(node != NULL);
  return node->next;
}

extern "C" void *list_node(const osi_list_node *node) {
  OSI_ASSERT(node != NULL);
  return node->data;
}
