// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// Two whole stacks on one btvirt, each in a process of its own: both come
// up on their own controllers, calls run on either stack's task and return
// their results, the test L2CAP user registers on both, an ACL link made
// with the link manager's own calls comes up and goes on both sides, and
// both HCI logs pass the tshark check and answer questions about frames.
#include <gtest/gtest.h>
#include <string.h>

#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop_check.h"
#include "l2c_int.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// args: addr(6) -> link up(1)
QXTEST_STACK_CALL(link_up) {
  return Bytes{static_cast<uint8_t>(args.size() == 6 && BTM_IsAclConnectionUp(args.data(), BT_TRANSPORT_BR_EDR))};
}

// args: addr(6) -> paging started(1); as the link manager does for bonding.
QXTEST_STACK_CALL(create_link) {
  if (args.size() != 6) return Bytes{0};
  tL2C_LCB *lcb = l2cu_allocate_lcb(args.data(), false, BT_TRANSPORT_BR_EDR);
  if (lcb == nullptr) return Bytes{0};
  if (l2cu_create_conn(lcb, BT_TRANSPORT_BR_EDR)) return Bytes{1};
  l2cu_release_lcb(lcb);
  return Bytes{0};
}

// args: addr(6) -> tBTM_RESULT(1)
QXTEST_STACK_CALL(remove_link) {
  return Bytes{args.size() == 6 ? static_cast<uint8_t>(btm_remove_acl(args.data(), BT_TRANSPORT_BR_EDR)) : uint8_t{0xFF}};
}

// args: anything -> the same bytes reversed, from the stack task.
QXTEST_STACK_CALL(reversed) { return Bytes(args.rbegin(), args.rend()); }

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

TEST(StackPairOverBtvirt, CallsRunOnEitherStackAndALinkComesAndGoesOnBoth) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &a = pair.a();
  RemoteStack &b = pair.b();
  EXPECT_EQ(a.address_text(), "00:aa:01:00:00:42");
  EXPECT_EQ(b.address_text(), "00:aa:01:01:00:42");
  EXPECT_NE(a.root(), b.root());

  auto text = [](const std::optional<Bytes> &r) { return r ? std::string(r->begin(), r->end()) : "<none>"; };
  EXPECT_EQ(text(a.call("local_addr")), "00:aa:01:00:00:42");
  EXPECT_EQ(text(b.call("local_addr")), "00:aa:01:01:00:42");
  EXPECT_EQ(b.call("reversed", {1, 2, 3}), (Bytes{3, 2, 1}));
  const Bytes big(100000, 0x77);
  EXPECT_EQ(a.call("reversed", big), big);
  EXPECT_FALSE(a.call("no_such_call", {}, &error));
  EXPECT_NE(error.find("unknown call no_such_call"), std::string::npos) << error;

  // The test user: one PSM on each side, nothing recorded yet.
  // psm(2) sec_level(2) service_id(1) answer(2) mtu(2)
  Bytes add = le16(0x1001);
  for (const Bytes &part : {le16(0), Bytes{50}, le16(0), le16(1691)}) add.insert(add.end(), part.begin(), part.end());
  EXPECT_EQ(a.call("l2u_add", add), le16(0x1001));
  EXPECT_EQ(b.call("l2u_add", add), le16(0x1001));
  EXPECT_EQ(b.call("l2u_events"), Bytes{});

  // B pages A; the link comes up on both and goes after A drops it.
  const Bytes to_a = addr_bytes(a.address());
  const Bytes to_b = addr_bytes(b.address());
  ASSERT_EQ(b.call("create_link", to_a), Bytes{1});
  EXPECT_TRUE(b.wait_for("link_up", to_a, Bytes{1}, 20s));
  EXPECT_TRUE(a.wait_for("link_up", to_b, Bytes{1}, 20s));
  EXPECT_EQ(a.call("remove_link", to_b), Bytes{BTM_SUCCESS});
  EXPECT_TRUE(a.wait_for("link_up", to_b, Bytes{0}, 20s));
  EXPECT_TRUE(b.wait_for("link_up", to_a, Bytes{0}, 20s));
  EXPECT_EQ(b.call("l2u_reset"), Bytes{});

  std::string report;
  EXPECT_TRUE(pair.finish(&report)) << report;
  EXPECT_FALSE(a.call("local_addr"));

  for (RemoteStack *side : {&a, &b}) {
    SCOPED_TRACE(side->address_text());
    EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
  }
  // B's Create Connection names A; A accepted B's request; A's Disconnect
  // gives reason 0x13 to B's Disconnection Complete.
  EXPECT_EQ(tshark_fields(b.btsnoop_path(), "bthci_cmd.opcode == 0x0405", {"bthci_cmd.bd_addr"}),
            (std::vector<std::vector<std::string>>{{a.address_text()}}));
  EXPECT_EQ(tshark_fields(a.btsnoop_path(), "bthci_cmd.opcode == 0x0409", {"bthci_cmd.bd_addr"}),
            (std::vector<std::vector<std::string>>{{b.address_text()}}));
  EXPECT_EQ(tshark_fields(b.btsnoop_path(), "bthci_evt.code == 0x05", {"bthci_evt.reason"}),
            (std::vector<std::vector<std::string>>{{"0x13"}}));
}

}  // namespace
}  // namespace qxtest
