// ctest: WRAP=BTM_GetNumScoLinks
// The connection-event fan-out: who is told of what, in which order, and the
// collision registrations.
#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "bta_sys.h"
#include "bta_sys_int.h"

// The number of SCO links the link manager reports, as the test sets it.
static uint8_t g_sco_links = 0;
// With this at 2, the SCO callback is expected to get 2 on a close but 1 on an open, so it is the
// close side that passes on the link count.
extern "C" uint8_t __wrap_BTM_GetNumScoLinks(void) { return g_sco_links; }

namespace {

// One callback call with its arguments. Equality compares peer as a pointer, not the six address
// bytes, so a notification that passed on a copy of the address would not match.
struct Note {
  std::string slot;
  uint8_t code, a, b;
  const uint8_t *peer;
  bool operator==(const Note &) const = default;
};
void PrintTo(const Note &n, std::ostream *os) {
  *os << n.slot << "(" << int(n.code) << ", " << int(n.a) << ", " << int(n.b) << ", " << (const void *)n.peer << ")";
}

// Global because the callbacks are plain function pointers and have no context argument through
// which to reach the fixture.
std::vector<Note> g_notes;
std::vector<std::pair<uint16_t, bool>> g_eir;

// Each slot gets a function of its own, so the label in a note proves which registration was
// called and not merely that some callback ran.
#define SLOT(fn, label) \
  void fn(tBTA_SYS_CONN_STATUS code, uint8_t a, uint8_t b, BD_ADDR peer) { g_notes.push_back({label, code, a, b, peer}); }
SLOT(rm_cb, "rm")
SLOT(pm_cb, "pm")
SLOT(policy_cb, "policy")
SLOT(sco_cb, "sco")
SLOT(role_cb, "role")
SLOT(colli_a, "colli a")
SLOT(colli_b, "colli b")
SLOT(colli_c, "colli c")
#undef SLOT

void eir_cb(uint16_t uuid16, bool adding) { g_eir.push_back({uuid16, adding}); }

class BtaSysConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops all registrations at once, so a case starts with empty slots and sees just what it
    // registers.
    bta_sys_cb = tBTA_SYS_CB{};
    g_notes.clear();
    g_eir.clear();
  }
  // Fills the five status slots. The collision and EIR hooks have tests of their own and stay
  // empty here.
  void register_all() {
    bta_sys_rm_register(rm_cb);
    bta_sys_pm_register(pm_cb);
    bta_sys_policy_register(policy_cb);
    bta_sys_sco_register(sco_cb);
    bta_sys_role_chg_register(role_cb);
  }
  BD_ADDR peer_ = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
};

TEST_F(BtaSysConnTest, EachNotificationReachesItsSlotsInOrder) {
  register_all();
  g_sco_links = 2;
  uint8_t *p = peer_;
  // Each row gives the complete list of notes, so an extra call fails just as a missing one does.
  // For the gateway, whose id is 5, the SCO slot is passed over and only the power-manager slot
  // hears of the link. The default-policy calls have no peer, hence the null.
  const struct {
    const char *name;
    std::function<void()> call;
    std::vector<Note> expected;
  } cases[] = {
      {"conn open", [&] { bta_sys_conn_open(27, 3, p); }, {{"rm", 0, 27, 3, p}, {"pm", 0, 27, 3, p}}},
      {"conn close", [&] { bta_sys_conn_close(27, 3, p); }, {{"rm", 1, 27, 3, p}, {"pm", 1, 27, 3, p}}},
      {"app open", [&] { bta_sys_app_open(18, 1, p); }, {{"pm", 2, 18, 1, p}}},
      {"app close", [&] { bta_sys_app_close(18, 1, p); }, {{"pm", 3, 18, 1, p}}},
      {"sco open", [&] { bta_sys_sco_open(27, 2, p); }, {{"sco", 4, 1, 2, p}, {"pm", 4, 27, 2, p}}},
      {"sco open of the gateway", [&] { bta_sys_sco_open(BTA_ID_AG, 2, p); }, {{"pm", 4, 5, 2, p}}},
      {"sco close", [&] { bta_sys_sco_close(27, 2, p); }, {{"sco", 5, 2, 2, p}, {"pm", 5, 27, 2, p}}},
      {"sco close of the gateway", [&] { bta_sys_sco_close(BTA_ID_AG, 2, p); }, {{"pm", 5, 5, 2, p}}},
      {"sco use", [&] { bta_sys_sco_use(18, 4, p); }, {{"sco", 4, 1, 4, p}}},
      {"sco unuse", [&] { bta_sys_sco_unuse(18, 4, p); }, {{"sco", 5, 2, 4, p}}},
      {"set policy", [&] { bta_sys_set_policy(18, 0x05, p); }, {{"policy", 16, 18, 0x05, p}}},
      {"clear policy", [&] { bta_sys_clear_policy(18, 0x05, p); }, {{"policy", 17, 18, 0x05, p}}},
      {"set default policy", [&] { bta_sys_set_default_policy(1, 0x07); }, {{"policy", 18, 1, 0x07, nullptr}}},
      {"clear default policy", [&] { bta_sys_clear_default_policy(1, 0x07); }, {{"policy", 19, 1, 0x07, nullptr}}},
      {"idle", [&] { bta_sys_idle(27, 1, p); }, {{"rm", 6, 27, 1, p}, {"pm", 6, 27, 1, p}}},
      {"busy", [&] { bta_sys_busy(27, 1, p); }, {{"rm", 7, 27, 1, p}, {"pm", 7, 27, 1, p}}},
      {"role change", [&] { bta_sys_notify_role_chg(p, 1, 0x00); }, {{"role", 20, 1, 0x00, p}}},
  };
  for (const auto &c : cases) {
    g_notes.clear();
    c.call();
    EXPECT_EQ(g_notes, c.expected) << c.name;
  }
}

TEST_F(BtaSysConnTest, EmptySlotsAreSkipped) {
  // Only this slot is filled, so of the four calls below the policy and role ones leave no note,
  // and the other two leave just their "pm" part.
  bta_sys_pm_register(pm_cb);
  bta_sys_conn_open(27, 3, peer_);
  bta_sys_sco_open(27, 2, peer_);
  bta_sys_set_policy(18, 1, peer_);
  bta_sys_notify_role_chg(peer_, 0, 0);
  EXPECT_EQ(g_notes, (std::vector<Note>{{"pm", 0, 27, 3, peer_}, {"pm", 4, 27, 2, peer_}}));
  // A NULL registration empties a slot again.
  bta_sys_pm_register(nullptr);
  bta_sys_conn_close(27, 3, peer_);
  EXPECT_EQ(g_notes.size(), 2u);
}

// Ids 5, 27, 18, 6 and 7 take the five pairs. After the changes the callbacks in pair order are a,
// a, none, c, c, which is the list of four notes expected below.
TEST_F(BtaSysConnTest, CollisionRegistrationsReplaceInPlaceAndIgnoreASixthId) {
  bta_sys_collision_register(5, colli_a);
  bta_sys_collision_register(27, colli_b);
  bta_sys_collision_register(18, colli_c);
  bta_sys_collision_register(6, colli_c);
  bta_sys_collision_register(7, colli_c);
  bta_sys_collision_register(8, colli_a);  // a sixth id: ignored
  bta_sys_collision_register(27, colli_a);  // in place
  bta_sys_collision_register(18, nullptr);  // silenced, still holding its pair
  bta_sys_collision_register(9, colli_b);  // still no free pair
  bta_sys_notify_collision(peer_);
  EXPECT_EQ(g_notes, (std::vector<Note>{{"colli a", 0, 0, 0, peer_},
                                        {"colli a", 0, 0, 0, peer_},
                                        {"colli c", 0, 0, 0, peer_},
                                        {"colli c", 0, 0, 0, peer_}}));
  // Id 18 still sits in the third pair although its callback is null, which is why id 9 found no
  // room.
  EXPECT_EQ(bta_sys_cb.colli_reg_id[2], 18);
}

TEST_F(BtaSysConnTest, ServiceUuidsReachTheEirHookOnlyWhenOneIsRegistered) {
  bta_sys_add_uuid(0x1115);  // no hook: nothing happens
  // Registering the hook does not replay earlier services: 0x1115 was added before it and must be
  // absent from the list.
  bta_sys_eir_register(eir_cb);
  bta_sys_add_uuid(0x1116);
  bta_sys_remove_uuid(0x1116);
  EXPECT_EQ(g_eir, (std::vector<std::pair<uint16_t, bool>>{{0x1116, true}, {0x1116, false}}));
}

}  // namespace
