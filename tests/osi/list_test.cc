// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation.h"
#include "osi_list.h"

namespace {

// Items are addresses in this array and their values are never read. Slots 14 and 15 are kept for
// the sentinels of expect_consistent, so test data must stay below 14.
int g_values[16];
std::vector<int> g_freed;

void *V(int i) { return &g_values[i]; }
// The inverse of V by pointer subtraction: V(3) gives 3. It holds only for pointers into g_values.
int index_of(void *data) { return static_cast<int>(static_cast<int *>(data) - g_values); }
void record_free(void *data) { g_freed.push_back(index_of(data)); }

// Walks the nodes from list_begin up to, but not including, list_end, which makes an empty list
// give an empty vector.
std::vector<int> contents(const osi_list *list) {
  std::vector<int> out;
  for (osi_list_node *n = list_begin(list); n != list_end(list); n = list_next(n)) out.push_back(index_of(list_node(n)));
  return out;
}

// Position 0 is the first node. There is no bounds check, so the position must be below the list's
// length.
osi_list_node *node_at(osi_list *list, int position) {
  osi_list_node *n = list_begin(list);
  while (position-- > 0) n = list_next(n);
  return n;
}

// Checks every view of the list against `expected`, then appends and
// prepends a sentinel, which shows a stale head or tail.
void expect_consistent(osi_list *list, const std::vector<int> &expected) {
  EXPECT_EQ(contents(list), expected);
  EXPECT_EQ(list_length(list), expected.size());
  EXPECT_EQ(list_is_empty(list), expected.empty());
  // list_front aborts on an empty list, so the ends are checked only when there are items.
  if (!expected.empty()) {
    EXPECT_EQ(list_front(list), V(expected.front()));
    EXPECT_EQ(list_back(list), V(expected.back()));
  }
  // With {1, 3} expected, the list grows to {14, 1, 3, 15}. A tail still pointing at a removed
  // node would lose the 15. The sentinels stay in the list, so this check has to be the last look
  // at its contents, and a later list_free hands them over too.
  std::vector<int> grown = expected;
  ASSERT_TRUE(list_append(list, V(15)));
  grown.push_back(15);
  ASSERT_TRUE(list_prepend(list, V(14)));
  grown.insert(grown.begin(), 14);
  EXPECT_EQ(contents(list), grown);
  EXPECT_EQ(list_back(list), V(15));
  EXPECT_EQ(list_front(list), V(14));
  EXPECT_EQ(list_length(list), grown.size());
}

// One step of a table case. The initialisers are positional: {kInsertAfter, 3, 1} puts value 3
// after the node at position 1, and {kRemove, 2, 0, false} needs the 0 only to reach the expected
// result.
struct Op {
  enum Kind { kAppend, kPrepend, kInsertAfter, kRemove } kind;
  int value;
  int position = 0;       // kInsertAfter: the node's position
  bool expected = true;   // kRemove: the result
};

// The name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. The freed list covers only what the steps themselves release, in order.
struct ListCase {
  std::string name;
  std::vector<Op> ops;
  std::vector<int> expected;
  std::vector<int> freed;
};

class ListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTable, ContentsHeadTailAndLengthStayConsistent) {
  const ListCase &c = GetParam();
  // The record is global and shared by all cases, so each one starts by emptying it.
  g_freed.clear();
  osi_list *list = list_new(record_free);
  ASSERT_NE(list, nullptr);
  for (const Op &op : c.ops) {
    switch (op.kind) {
      case Op::kAppend: ASSERT_TRUE(list_append(list, V(op.value))); break;
      case Op::kPrepend: ASSERT_TRUE(list_prepend(list, V(op.value))); break;
      // The node is looked up at this step because earlier steps may have moved or removed nodes.
      case Op::kInsertAfter: ASSERT_TRUE(list_insert_after(list, node_at(list, op.position), V(op.value))); break;
      case Op::kRemove: EXPECT_EQ(list_remove(list, V(op.value)), op.expected); break;
    }
  }
  // Compared before list_free, which would add the remaining items and the sentinels to the
  // record.
  EXPECT_EQ(g_freed, c.freed);
  expect_consistent(list, c.expected);
  list_free(list);
}

// The cases aim at the places where links, head and tail change. In remove_takes_first_match,
// removing 1 from {1, 2, 1} leaves {2, 1} and frees one item, so both the position and the single
// removal are checked. In insert_after_tail_moves_tail, a tail left on 2 would make the sentinel
// append go wrong.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListTable,
    ::testing::Values(
        ListCase{"empty", {}, {}, {}},
        ListCase{"append_keeps_order", {{Op::kAppend, 1}, {Op::kAppend, 2}, {Op::kAppend, 3}}, {1, 2, 3}, {}},
        ListCase{"prepend_reverses", {{Op::kPrepend, 1}, {Op::kPrepend, 2}}, {2, 1}, {}},
        ListCase{"remove_only_node_empties", {{Op::kAppend, 1}, {Op::kRemove, 1}}, {}, {1}},
        ListCase{"remove_head", {{Op::kAppend, 1}, {Op::kAppend, 2}, {Op::kRemove, 1}}, {2}, {1}},
        ListCase{"remove_tail_moves_tail_back", {{Op::kAppend, 1}, {Op::kAppend, 2}, {Op::kAppend, 3}, {Op::kRemove, 3}},
                 {1, 2}, {3}},
        ListCase{"remove_middle", {{Op::kAppend, 1}, {Op::kAppend, 2}, {Op::kAppend, 3}, {Op::kRemove, 2}}, {1, 3}, {2}},
        ListCase{"remove_missing_is_false", {{Op::kAppend, 1}, {Op::kRemove, 2, 0, false}}, {1}, {}},
        ListCase{"remove_takes_first_match", {{Op::kAppend, 1}, {Op::kAppend, 2}, {Op::kAppend, 1}, {Op::kRemove, 1}},
                 {2, 1}, {1}},
        ListCase{"insert_after_tail_moves_tail", {{Op::kAppend, 1}, {Op::kAppend, 2}, {Op::kInsertAfter, 3, 1}},
                 {1, 2, 3}, {}},
        ListCase{"insert_after_head", {{Op::kAppend, 1}, {Op::kAppend, 2}, {Op::kInsertAfter, 3, 0}}, {1, 3, 2}, {}}),
    [](const auto &info) { return info.param.name; });

TEST(List, ClearAndFreeHandEveryItemToTheFreeFunctionOnce) {
  g_freed.clear();
  osi_list *list = list_new(record_free);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(list_append(list, V(i)));
  list_clear(list);
  EXPECT_EQ(g_freed, (std::vector<int>{0, 1, 2, 3}));
  // A cleared list must still be usable, not just empty: the check appends and prepends to it.
  expect_consistent(list, {});
  // Drops the record of 0 to 3 so that the next comparison sees only what list_free releases.
  g_freed.clear();
  list_free(list);  // the two sentinels
  EXPECT_EQ(g_freed, (std::vector<int>{14, 15}));
  list_free(nullptr);
}

// The callback receives only the item, so the list it removes from has to be reached through a
// global.
osi_list *g_foreach_list;
std::vector<int> g_visited;
void visit_and_drop_even(void *data) {
  g_visited.push_back(index_of(data));
  // Removes the node being visited. This works only if list_foreach does not need that node to
  // find the next one. Of 0 to 5, the items 0, 2 and 4 go and 1, 3 and 5 stay.
  if (index_of(data) % 2 == 0) list_remove(g_foreach_list, data);
}

TEST(List, ForeachVisitsInOrderWhileTheCallbackRemovesItsNode) {
  g_freed.clear();
  g_visited.clear();
  // The list gets no free function, as its items point into a static array and need no release.
  g_foreach_list = list_new(nullptr);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(list_append(g_foreach_list, V(i)));
  list_foreach(g_foreach_list, visit_and_drop_even);
  EXPECT_EQ(g_visited, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  expect_consistent(g_foreach_list, {1, 3, 5});
  list_free(g_foreach_list);
}

TEST(ListDeathTest, BrokenCallerContractsAbortNamingTheArgument) {
  qxtest::threadsafe_death_tests();
  osi_list *list = list_new(nullptr);
  // The pattern is a regular expression, so the parentheses of the assertion text are escaped.
  EXPECT_DEATH(list_front(list), "!list_is_empty\\(list\\)");
  EXPECT_DEATH(list_append(nullptr, V(1)), "list != NULL");
  EXPECT_DEATH(list_append(list, nullptr), "data != NULL");
  EXPECT_DEATH(list_next(nullptr), "node != NULL");
  list_free(list);
}

}  // namespace
