// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// A NAP and two PANUs, three whole stacks each in a process of its own on
// btvirt, with PAN registered as a PAN module would: both PANUs connect to
// the NAP, a broadcast from one reaches the other and the NAP's application
// but never its sender, a unicast between them is passed on by the NAP and
// not handed up, a PANU's protocol filter keeps the NAP from sending it
// filtered types, an all-zero multicast range blocks multicast but not
// unicast, and a PANU leaving ends the NAP's bridge. All three HCI logs
// pass the tshark check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bnep_frames.h"
#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki.h"
#include "pan_api.h"
#include "stack_pair.h"
#include "stack_notes.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;


std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

void on_state(uint16_t handle, const BD_ADDR, tPAN_RESULT result, bool role_change, uint8_t src, uint8_t dst) {
  note("state " + std::to_string(handle) + " " + std::to_string(result) + " " + std::to_string(role_change) + " " +
       std::to_string(src) + " " + std::to_string(dst));
}
void on_bridge(const BD_ADDR bda, bool create) { note("bridge " + hex(bda, BD_ADDR_LEN) + " " + std::to_string(create)); }
void on_data_buf(uint16_t handle, const uint8_t *, const uint8_t *dst, uint16_t protocol, BT_HDR *p_buf, bool,
                 bool forward) {
  char proto[8];
  snprintf(proto, sizeof(proto), "%04x", protocol);
  note("up " + std::to_string(handle) + " " + hex(dst, BD_ADDR_LEN) + " " + proto + " " +
       hex(p_buf->data + p_buf->offset, p_buf->len) + " " + std::to_string(forward));
  GKI_freebuf(p_buf);
}
void on_filter(uint16_t handle, bool is_ind, tBNEP_RESULT result, uint16_t, const uint8_t *) {
  note("filter " + std::to_string(handle) + " " + std::to_string(is_ind) + " " + std::to_string(result));
}

const tPAN_REGISTER kReg = {on_state, on_bridge, nullptr, on_data_buf, on_filter, on_filter, nullptr};

uint16_t le16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// args: role bits(1) -> 1
QXTEST_STACK_CALL(pan_up) {
  BTM_SecRegister(&test_sec_upcalls);
  tBTA_DM_SEC_STANDIN_REPLIES replies{};
  replies.confirm = BTA_DM_SEC_STANDIN_ACCEPT;
  bta_dm_sec_standin_set_replies(&replies);
  PAN_Init();
  PAN_Register(&kReg);
  return Bytes{PAN_SetRole(args[0], nullptr, nullptr, nullptr, nullptr) == PAN_SUCCESS};
}

// args: peer(6) our role(1) its role(1) -> result(1)
QXTEST_STACK_CALL(pan_connect) {
  uint16_t handle = 0;
  return Bytes{PAN_Connect(args.data(), args[6], args[7], &handle)};
}

// args: handle(2) destination(6) source(6) protocol(2, little-endian) data -> result(1)
QXTEST_STACK_CALL(pan_write) {
  return Bytes{PAN_Write(le16(args, 0), args.data() + 2, args.data() + 8, le16(args, 14), args.data() + 16,
                         static_cast<uint16_t>(args.size() - 16), false)};
}

// args: handle(2) { start(2) end(2), little-endian }... -> result(1)
QXTEST_STACK_CALL(pan_filters) {
  std::vector<uint16_t> start, end;
  for (size_t at = 2; at + 4 <= args.size(); at += 4) {
    start.push_back(le16(args, at));
    end.push_back(le16(args, at + 2));
  }
  return Bytes{PAN_SetProtocolFilters(le16(args, 0), static_cast<uint16_t>(start.size()), start.data(), end.data())};
}

// args: handle(2) start(6) end(6) -> result(1)
QXTEST_STACK_CALL(pan_mfilters) {
  return Bytes{PAN_SetMulticastFilters(le16(args, 0), 1, args.data() + 2, args.data() + 8)};
}

// args: handle(2) -> result(1)
QXTEST_STACK_CALL(pan_disconnect) { return Bytes{PAN_Disconnect(le16(args, 0))}; }




Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes h16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// An ARP request from `sender`, as tshark dissects it; each sender has an
// IPv4 address of its own (10 + its controller's slot).
Bytes arp_request(const uint8_t *sender) {
  return bnep::cat({{0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01}, Bytes(sender, sender + 6),
                    {192, 168, 44, static_cast<uint8_t>(10 + sender[3])}, Bytes(6, 0), {192, 168, 44, 1}});
}

class PanOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(group_.start(&error)) << error;
    ASSERT_EQ(nap.call("pan_up", {PAN_ROLE_NAP_SERVER}), Bytes{1});
    ASSERT_EQ(panu1.call("pan_up", {PAN_ROLE_CLIENT}), Bytes{1});
    ASSERT_EQ(panu2.call("pan_up", {PAN_ROLE_CLIENT}), Bytes{1});
  }
  std::string events(RemoteStack &s) {
    auto e = s.call("notes_all");
    return e ? std::string(e->begin(), e->end()) : "(gone)";
  }
  // The PANU connects to the NAP, which knows it as `nap_handle`.
  void connect(RemoteStack &panu, uint16_t nap_handle) {
    Bytes args = addr_bytes(nap.address());
    args.push_back(PAN_ROLE_CLIENT);
    args.push_back(PAN_ROLE_NAP_SERVER);
    ASSERT_EQ(panu.call("pan_connect", args), Bytes{PAN_SUCCESS});
    if (!panu.wait_for("notes_count", text("state 1 0 0 1 4"), Bytes{1}, 40s)) {
      ADD_FAILURE() << "PANU: " << events(panu) << "NAP: " << events(nap);
      group_.finish();
      for (RemoteStack *s : {&nap, &panu}) {
        for (const auto &row : tshark_fields(s->btsnoop_path(), "frame.number > 0", {"frame.number", "_ws.col.Info"})) {
          std::string line;
          for (const auto &f : row) line += f + " ";
          printf("%s: %s\n", s->address_text().c_str(), line.c_str());
        }
      }
      FAIL() << "the PANU did not connect";
    }
    ASSERT_TRUE(nap.wait_for("notes_count", text("state " + std::to_string(nap_handle) + " 0 0 4 1"), Bytes{1}))
        << events(nap);
    ASSERT_TRUE(nap.wait_for("notes_count", text("bridge " + hex(panu.address(), 6) + " 1"), Bytes{1}))
        << events(nap);
  }
  // btvirt hands ACL data on with the sender's connection handle, and each
  // controller numbers its links from 0x002A: the NAP's second link is
  // 0x002B, so the second PANU's must be too. A bare controller pages it
  // first and keeps that link.
  void take_first_handle(RemoteStack &s) {
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(s.address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  }
  // `from` writes on its handle `handle`.
  Bytes write(RemoteStack &from, uint16_t handle, const Bytes &dst, uint16_t protocol, const Bytes &data) {
    const Bytes args = bnep::cat({h16(handle), dst, addr_bytes(from.address()), h16(protocol), data});
    return from.call("pan_write", args).value_or(Bytes{0xFF});
  }
  // How often `s` handed up `line`, once things settled.
  uint8_t count(RemoteStack &s, const std::string &line) { return s.call("notes_count", text(line)).value_or(Bytes{0xFF})[0]; }
  void finish_and_check_logs() {
    std::string report;
    EXPECT_TRUE(group_.finish(&report)) << report;
    for (RemoteStack *s : {&nap, &panu1, &panu2}) {
      SCOPED_TRACE(s->address_text());
      EXPECT_EQ(tshark_problems(s->btsnoop_path()), std::vector<std::string>{});
    }
  }

  StackGroup group_{3};
  BtvirtPeer spare_;
  RemoteStack &nap = group_.at(0);
  RemoteStack &panu1 = group_.at(1);
  RemoteStack &panu2 = group_.at(2);
};

TEST_F(PanOverBtvirt, ANapBridgesTwoPanus) {
  ASSERT_NO_FATAL_FAILURE(connect(panu1, 1));
  ASSERT_NO_FATAL_FAILURE(take_first_handle(panu2));
  ASSERT_NO_FATAL_FAILURE(connect(panu2, 2));
  const Bytes bcast(6, 0xFF);
  const std::string bc = hex(bcast.data(), 6);
  const std::string to2 = hex(panu2.address(), 6);

  // A broadcast from the first PANU: up at the NAP (forward) and at the
  // other PANU, never back at its sender.
  const Bytes d1 = bnep::counting(20, 0x10);
  ASSERT_EQ(write(panu1, 1, bcast, bnep::kExperimental, d1), Bytes{PAN_SUCCESS});
  EXPECT_TRUE(nap.wait_for("notes_count", text("up 1 " + bc + " 88b5 " + hex(d1.data(), 20) + " 1"), Bytes{1}))
      << events(nap);
  EXPECT_TRUE(panu2.wait_for("notes_count", text("up 1 " + bc + " 88b5 " + hex(d1.data(), 20) + " 0"), Bytes{1}))
      << events(panu2);

  // A unicast to the other PANU: passed on by the NAP, not handed up there.
  const Bytes d2 = bnep::counting(12, 0x40);
  ASSERT_EQ(write(panu1, 1, addr_bytes(panu2.address()), bnep::kExperimental, d2), Bytes{PAN_SUCCESS});
  EXPECT_TRUE(panu2.wait_for("notes_count", text("up 1 " + to2 + " 88b5 " + hex(d2.data(), 12) + " 0"), Bytes{1}))
      << events(panu2);
  EXPECT_EQ(nap.call("notes_count_prefix", text("up 1 " + to2)), Bytes{0});
  EXPECT_EQ(panu1.call("notes_count_prefix", text("up ")), Bytes{0}) << events(panu1);

  // The second PANU takes only IPv4 and ARP: the NAP's writes of another
  // type to it give 16, and its application still gets the first PANU's.
  ASSERT_EQ(panu2.call("pan_filters", bnep::cat({h16(1), h16(0x0800), h16(0x0806)})), Bytes{PAN_SUCCESS});
  ASSERT_TRUE(panu2.wait_for("notes_count", text("filter 1 0 0"), Bytes{1})) << events(panu2);
  EXPECT_EQ(write(nap, 2, addr_bytes(panu2.address()), bnep::kExperimental, d2), Bytes{BNEP_IGNORE_CMD});
  const Bytes d3 = bnep::counting(8, 0x70);
  ASSERT_EQ(write(panu1, 1, bcast, bnep::kExperimental, d3), Bytes{PAN_SUCCESS});
  EXPECT_TRUE(nap.wait_for("notes_count", text("up 1 " + bc + " 88b5 " + hex(d3.data(), 8) + " 1"), Bytes{1}));
  const Bytes arp = arp_request(panu1.address());
  ASSERT_EQ(write(panu1, 1, bcast, 0x0806, arp), Bytes{PAN_SUCCESS});
  EXPECT_TRUE(panu2.wait_for("notes_count", text("up 1 " + bc + " 0806 " + hex(arp.data(), arp.size()) + " 0"),
                             Bytes{1}))
      << events(panu2);
  EXPECT_EQ(count(panu2, "up 1 " + bc + " 88b5 " + hex(d3.data(), 8) + " 0"), 0) << "a filtered type went out";

  // The first PANU blocks every multicast: the second's broadcasts stop at
  // the NAP, a unicast from the NAP still arrives.
  ASSERT_EQ(panu1.call("pan_mfilters", bnep::cat({h16(1), Bytes(6, 0), Bytes(6, 0)})), Bytes{PAN_SUCCESS});
  ASSERT_TRUE(panu1.wait_for("notes_count", text("filter 1 0 0"), Bytes{1})) << events(panu1);
  const Bytes arp2 = arp_request(panu2.address());
  ASSERT_EQ(write(panu2, 1, bcast, 0x0806, arp2), Bytes{PAN_SUCCESS});
  EXPECT_TRUE(nap.wait_for("notes_count", text("up 2 " + bc + " 0806 " + hex(arp2.data(), arp2.size()) + " 1"),
                           Bytes{1}));
  const Bytes d4 = bnep::counting(6, 0x90);
  ASSERT_EQ(write(nap, 1, addr_bytes(panu1.address()), bnep::kExperimental, d4), Bytes{PAN_SUCCESS});
  EXPECT_TRUE(panu1.wait_for("notes_count_prefix", text("up 1 " + hex(panu1.address(), 6) + " 88b5 " + hex(d4.data(), 6)),
                             Bytes{1}))
      << events(panu1);
  EXPECT_EQ(panu1.call("notes_count_prefix", text("up 1 " + bc)), Bytes{0}) << "a blocked multicast arrived";

  // The second PANU leaves: the NAP's bridge to it goes.
  ASSERT_EQ(panu2.call("pan_disconnect", h16(1)), Bytes{PAN_SUCCESS});
  EXPECT_TRUE(nap.wait_for("notes_count", text("bridge " + to2 + " 0"), Bytes{1}, 30s)) << events(nap);
  EXPECT_TRUE(nap.wait_for("notes_count", text("state 2 1 0 0 0"), Bytes{1})) << events(nap);

  finish_and_check_logs();
}

}  // namespace
}  // namespace qxtest
