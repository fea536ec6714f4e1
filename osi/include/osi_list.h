// A singly linked list of opaque data pointers. Not synchronised: callers
// serialise their own access. Data pointers are never none.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct osi_list osi_list;
typedef struct osi_list_node osi_list_node;

// Called on a data pointer when its node is removed or the list is cleared.
typedef void (*osi_list_free_cb)(void *data);
typedef void (*osi_list_iter_cb)(void *data);

osi_list *list_new(osi_list_free_cb free_cb);
void list_free(osi_list *list);
void list_clear(osi_list *list);

bool list_is_empty(const osi_list *list);
uint32_t list_length(const osi_list *list);

// The list must not be empty.
void *list_front(const osi_list *list);
void *list_back(const osi_list *list);

// False when the node cannot be allocated.
bool list_prepend(osi_list *list, void *data);
bool list_append(osi_list *list, void *data);
bool list_insert_after(osi_list *list, osi_list_node *node, void *data);

// Removes the first node holding `data` (its data goes to the free function).
bool list_remove(osi_list *list, void *data);

// Calls callback(data) in order; the callback may remove the node it is given.
void list_foreach(const osi_list *list, osi_list_iter_cb callback);

osi_list_node *list_begin(const osi_list *list);
osi_list_node *list_end(const osi_list *list);
osi_list_node *list_next(const osi_list_node *node);
void *list_node(const osi_list_node *node);

#ifdef __cplusplus
}
#endif
