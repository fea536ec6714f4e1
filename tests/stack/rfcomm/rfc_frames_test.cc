// ctest: WRAP=L2CA_Register,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq
// ctest: WRAP=L2CA_DisconnectRsp,L2CA_DataWrite
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd,rfc_port_sm_execute,rfc_inc_credit
// ctest: WRAP=rfc_process_pn,rfc_process_rpn,rfc_process_msc,rfc_process_rls,rfc_process_nsc,rfc_process_test_rsp
// ctest: WRAP=rfc_process_fcon,rfc_process_fcoff,rfc_process_l2cap_congestion
// RFCOMM's frames: the FCS against the CRC's definition and known frames,
// every builder from both roles, the frame check of every received frame
// (each cut of a short frame included), and the MX decoder's answers.
#include "rfc_world.h"

namespace rfctest {
namespace {

// ---- FCS ----------------------------------------------------------------

TEST(RfcFcs, MatchesTheCrcDefinitionAndKnownFrames) {
  // Frames as every RFCOMM trace shows them (initiator on DLCI 0).
  struct Known {
    const char *name;
    // The coverage differs by frame type: SABME, UA and DISC are checked over address, control and
    // length, while UIH is checked over address and control only. That is why the UIH row has two
    // octets and the others three.
    Bytes octets;  // the covered octets
    uint8_t fcs;
  };
  const Known known[] = {
      {"SABME", {0x03, 0x3F, 0x01}, 0x1C},
      {"UA", {0x03, 0x73, 0x01}, 0xD7},
      {"DISC", {0x03, 0x53, 0x01}, 0xFD},
      {"UIH", {0x03, 0xEF}, 0x70},
  };
  for (const Known &k : known) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(crc_fcs(k.octets.data(), k.octets.size()), k.fcs);
    EXPECT_EQ(rfc_calc_fcs(static_cast<uint16_t>(k.octets.size()), k.octets.data()), k.fcs);
    EXPECT_TRUE(rfc_check_fcs(static_cast<uint16_t>(k.octets.size()), k.octets.data(), k.fcs));
    // Flipping a single bit of the right FCS must make the check fail, so a check that accepts
    // everything cannot pass here.
    EXPECT_FALSE(rfc_check_fcs(static_cast<uint16_t>(k.octets.size()), k.octets.data(), k.fcs ^ 0x01));
  }
  // Every address and control pair, over 2 and 3 octets.
  for (unsigned a = 0; a < 256; ++a) {
    // The control value steps by 7, giving 37 values from 0 to 252 against all 256 addresses. The
    // third octet stays 0x01, a length of zero with its EA bit set.
    for (unsigned c = 0; c < 256; c += 7) {
      const uint8_t o[3] = {static_cast<uint8_t>(a), static_cast<uint8_t>(c), 0x01};
      ASSERT_EQ(rfc_calc_fcs(2, o), crc_fcs(o, 2)) << a << " " << c;
      ASSERT_EQ(rfc_calc_fcs(3, o), crc_fcs(o, 3)) << a << " " << c;
      ASSERT_TRUE(rfc_check_fcs(3, o, crc_fcs(o, 3)));
    }
  }
  // With no octets the pointer must not be read, hence nullptr. The CRC register starts at 0xFF
  // and is complemented at the end, so the empty input gives 0.
  EXPECT_EQ(rfc_calc_fcs(0, nullptr), 0);
}

// ---- Builders ---------------------------------------------------------------

class RfcBuildTest : public RfcWorld {};

// Runs the whole builder table once as initiator and once as acceptor. Commands (SABME, DISC) and
// UIH carry C/R equal to our role, responses (UA, DM) the inverse, which is why those rows expect
// `!i`. An MX response still travels in a UIH with the role's own C/R; only the C/R bit inside the
// MX type octet changes.
TEST_F(RfcBuildTest, EveryFrameFromBothRoles) {
  // These fields pack into the third RPN value octet: byte_size 3, stop_bits 1 at bit 2, parity 1
  // at bit 3 and parity_type 2 at bit 4 give 3 + 4 + 8 + 32 = 0x2F. The mask 0x3F7F follows low
  // octet first, as 0x7F, 0x3F.
  tPORT_LINE_PARAMS pars{};
  pars.baud_rate = 3;
  pars.byte_size = 3;
  pars.stop_bits = 1;
  pars.parity = 1;
  pars.parity_type = 2;
  pars.fc_type = 0x3F;
  pars.xon_char = 0x11;
  pars.xoff_char = 0x13;
  // The signals become one octet with bit 0 set as EA: DTR/DSR 0x04, CTS/RTS 0x08 and DCD 0x80
  // give 0x8D.
  tPORT_MODEM_CTRL msc{};
  msc.modem_signal = PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON;
  tPORT_MODEM_CTRL msc_break = msc;
  // Replaces the copied signals instead of adding to them, so the octet is ring 0x40, flow control
  // 0x02 and EA 0x01, together 0x43. The break length 5 goes in the upper four bits of a further
  // octet, (5 << 4) | 3 = 0x53, which is sent only when there is a break.
  msc_break.modem_signal = PORT_RING_ON;
  msc_break.fc = 1;
  msc_break.break_signal = 5;

  struct Case {
    const char *name;
    // A std::function rather than a plain function pointer, because the RPN and MSC rows capture
    // the local parameter structs by reference.
    std::function<void(tRFC_MUX_CB *)> build;
    std::function<Bytes(bool initiator)> expect;  // the frame from that role
  };
  const Case cases[] = {
      {"SABME", [](tRFC_MUX_CB *m) { rfc_send_sabme(m, 0); }, [](bool i) { return ctrl_frame(0, i, 0x3F); }},
      {"SABME DLCI 61", [](tRFC_MUX_CB *m) { rfc_send_sabme(m, 61); }, [](bool i) { return ctrl_frame(61, i, 0x3F); }},
      {"UA", [](tRFC_MUX_CB *m) { rfc_send_ua(m, 0); }, [](bool i) { return ctrl_frame(0, !i, 0x73); }},
      {"DM F=1", [](tRFC_MUX_CB *m) { rfc_send_dm(m, 4, true); }, [](bool i) { return ctrl_frame(4, !i, 0x1F); }},
      {"DM F=0", [](tRFC_MUX_CB *m) { rfc_send_dm(m, 4, false); }, [](bool i) { return ctrl_frame(4, !i, 0x0F); }},
      {"DISC", [](tRFC_MUX_CB *m) { rfc_send_disc(m, 2); }, [](bool i) { return ctrl_frame(2, i, 0x53); }},
      {"credits", [](tRFC_MUX_CB *m) { rfc_send_credit(m, 6, 9); }, [](bool i) { return uih_frame(6, i, {}, 9); }},
      {"PN command",
       [](tRFC_MUX_CB *m) { rfc_send_pn(m, 4, true, 0x0123, 0xF0, 7); },
       [](bool i) { return uih_frame(0, i, mx(0x80, true, {4, 0xF0, 0, 0, 0x23, 0x01, 0, 7})); }},
      {"PN response echoes the command's priority",
       [](tRFC_MUX_CB *m) {
         // A response takes its priority from the last received frame in rfc_cb, not from an
         // argument, so it has to be planted before the call. The command row above expects 0 in
         // that position.
         rfc_cb.frame.u.pn.priority = 7;
         rfc_send_pn(m, 4, false, 127, 0xE0, 3);
       },
       [](bool i) { return uih_frame(0, i, mx(0x80, false, {4, 0xE0, 7, 0, 127, 0, 0, 3})); }},
      {"RPN settings",
       [&](tRFC_MUX_CB *m) { rfc_send_rpn(m, 4, true, &pars, 0x3F7F); },
       [](bool i) { return uih_frame(0, i, mx(0x90, true, {0x13, 3, 0x2F, 0x3F, 0x11, 0x13, 0x7F, 0x3F})); }},
      {"RPN request",
       [](tRFC_MUX_CB *m) { rfc_send_rpn(m, 4, false, nullptr, 0); },
       [](bool i) { return uih_frame(0, i, mx(0x90, false, {0x13})); }},
      {"MSC",
       [&](tRFC_MUX_CB *m) { rfc_send_msc(m, 8, true, &msc); },
       [](bool i) { return uih_frame(0, i, mx(0xE0, true, {0x23, 0x8D})); }},
      {"MSC with break",
       [&](tRFC_MUX_CB *m) { rfc_send_msc(m, 8, false, &msc_break); },
       [](bool i) { return uih_frame(0, i, mx(0xE0, false, {0x23, 0x43, 0x53})); }},
      {"RLS", [](tRFC_MUX_CB *m) { rfc_send_rls(m, 2, true, 0x04); },
       [](bool i) { return uih_frame(0, i, mx(0x50, true, {0x0B, 0x05})); }},
      {"FCon", [](tRFC_MUX_CB *m) { rfc_send_fcon(m, true); }, [](bool i) { return uih_frame(0, i, mx(0xA0, true, {})); }},
      {"FCoff", [](tRFC_MUX_CB *m) { rfc_send_fcoff(m, false); },
       [](bool i) { return uih_frame(0, i, mx(0x60, false, {})); }},
      {"NSC names the received type octet",
       [](tRFC_MUX_CB *m) {
         // rfc_send_nsc takes no type argument and rebuilds the octet from the stored frame: 0x40
         // with C/R 0x02 and EA 0x01 gives 0x43.
         rfc_cb.frame.type = 0x40;
         rfc_cb.frame.cr = 1;
         rfc_cb.frame.ea = 1;
         rfc_send_nsc(m);
       },
       [](bool i) { return uih_frame(0, i, mx(0x10, false, {0x43})); }},
  };
  // One multiplexer serves the whole table for a role, so no builder may leave it in a condition
  // that disturbs the next row.
  for (bool initiator : {true, false}) {
    tRFC_MUX_CB *p_mcb = mux_in(RFC_MX_STATE_CONNECTED, initiator);
    for (const Case &c : cases) {
      SCOPED_TRACE(fmt("%s from the %s", c.name, initiator ? "initiator" : "acceptor"));
      run([&] { c.build(p_mcb); });
      // Comparing the whole list rather than its first element also fails a builder that sends
      // nothing or sends two frames.
      EXPECT_EQ(sent(), std::vector<std::string>{hex(c.expect(initiator))});
    }
    // Released before the other role's multiplexer is set up, so the two do not exist side by
    // side.
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
  }
}

// A payload built at the data offset, as the port layer hands it over.
BT_HDR *payload(uint16_t n, uint8_t credits, uint16_t offset = RFCOMM_DATA_OFFSET) {
  // The buffer comes from a GKI pool because rfc_send_buf_uih is handed it as a port layer buffer;
  // the tests do not touch it again after that call.
  auto *p = static_cast<BT_HDR *>(GKI_getpoolbuf(RFCOMM_DATA_POOL_ID));
  p->offset = offset;
  p->len = n;
  // layer_specific is how the credit count reaches the builder; 0 means there are no credits to
  // send.
  p->layer_specific = credits;
  // Data starts `offset` octets after the BT_HDR, leaving that gap for the header to be written in
  // front. The values match counting(), so the expected frame can be built separately from this
  // buffer.
  for (uint16_t i = 0; i < n; ++i) reinterpret_cast<uint8_t *>(p + 1)[offset + i] = static_cast<uint8_t>(i);
  return p;
}
// Values wrap after 255, so a 256-octet result runs from 0 to 255 once. A recognisable sequence
// exposes shifted or lost octets that a constant fill would hide.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// A length up to 127 fits one octet as (n << 1) | 1, so 127 gives 0xFF and 10 gives 0x15. From 128
// on, the low seven bits go first with EA 0 and the rest follows: 200 has low bits 72, giving
// 0x90, then 200 >> 7 = 0x01.
TEST_F(RfcBuildTest, UihLengthsAndCreditsWhereTheyBelong) {
  struct Case {
    const char *name;
    uint8_t dlci;
    uint16_t n;
    uint8_t credits;  // layer_specific
    // -1 means that no credit octet may appear in the frame. This differs from a credit octet of
    // zero, which would still take up a position after the length.
    int expect_credit;
    const char *length_octets;
  };
  const Case cases[] = {
      {"127 octets: one length octet", 2, 127, 0, -1, "ff"},
      {"128 octets: two length octets", 2, 128, 0, -1, "00 01"},
      {"credits on a data DLCI", 2, 10, 4, 4, "15"},
      {"credits and a two-octet length", 2, 200, 1, 1, "90 01"},
      {"no credit octet on DLCI 0", 0, 10, 4, -1, "15"},
  };
  // A single role is enough here, since the C/R bit for both roles is covered by the builder table
  // above.
  tRFC_MUX_CB *p_mcb = mux_in(RFC_MX_STATE_CONNECTED, true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run([&] { rfc_send_buf_uih(p_mcb, c.dlci, payload(c.n, c.credits)); });
    // An ASSERT, because the lines below index the first written frame and would read out of range
    // if nothing had been sent.
    ASSERT_EQ(g_l2.written.size(), 1u);
    const Bytes &f = g_l2.written[0];
    EXPECT_EQ(hex(f), hex(uih_frame(c.dlci, true, counting(c.n), c.expect_credit)));
    const size_t len_octets = c.n < 128 ? 1 : 2;
    // The length follows address and control, so it starts at index 2. Any credit octet comes
    // after the length and does not shift it.
    EXPECT_EQ(hex(Bytes(f.begin() + 2, f.begin() + 2 + static_cast<long>(len_octets))), c.length_octets);
    // A data DLCI goes straight to L2CAP on the multiplexer's channel.
    EXPECT_EQ(g_l2.write_cids[0], kLcid);
    // The result is dropped on purpose: the call empties the record of written frames, which the
    // size check in the next round relies on.
    sent();
  }
  // A buffer without room for the header is refused, not written in front of its data.
  run([&] { rfc_send_buf_uih(p_mcb, 2, payload(10, 0, 2)); });
  // Address, control and one length octet need three octets of room, and the buffer offers only
  // two. The call must give up without writing any frame.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log_.contains("rfc_send_buf_uih no room"));
}

// ---- Frame check ------------------------------------------------------------

struct ParseCase {
  const char *name;
  bool initiator;  // our role
  bool credit_flow;
  Bytes frame;
  uint8_t event;
  const char *logged;  // nullptr: nothing logged
  // These defaulted fields come last so that rows for rejected frames can leave them out; check()
  // compares them only when the frame is accepted.
  uint8_t dlci = 0, credit = 0;
  uint16_t info_len = 0;
};

// The frame is taken by value, so one good frame can serve as the base for several damaged ones.
// `at` must lie within the frame.
Bytes with(Bytes f, size_t at, uint8_t v) {
  f[at] = v;
  return f;
}
Bytes cut(Bytes f, size_t n) {
  f.resize(n);
  return f;
}
// A frame of raw octets with a correct FCS over `covered` octets appended.
Bytes raw(Bytes f, size_t covered) {
  // Callers pass 2 for UIH and 3 for the other frame types. The CRC is computed before the octet
  // is appended, so it never covers itself.
  f.push_back(crc_fcs(f.data(), covered));
  return f;
}

class RfcParseTest : public RfcWorld {
 protected:
  // Calls rfc_parse_data directly on a local control block, so only the frame check runs and no
  // state machine reacts to the event.
  void check(const ParseCase &c) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB mcb{};
    // Only these two fields are set. The role decides which C/R value counts as a command, and the
    // flow type decides whether P/F on a UIH announces a credit octet.
    mcb.is_initiator = c.initiator;
    mcb.flow = c.credit_flow ? PORT_FC_CREDIT : PORT_FC_TS710;
    // The log carries over between rows, so without this a message from an earlier frame could
    // satisfy or fail the checks below.
    log_.clear();
    // The buffer holds exactly the frame: ASan stops any read past it.
    const size_t n = c.frame.size();
    auto *p = static_cast<BT_HDR *>(malloc(sizeof(BT_HDR) + n));
    p->offset = 0;
    p->len = static_cast<uint16_t>(n);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // octets.
    if (n) memcpy(p + 1, c.frame.data(), n);
    tRFC_RX_FRAME f{};
    EXPECT_EQ(rfc_parse_data(&mcb, &f, p), c.event);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
    } else {
      // A null `logged` only rules out messages containing "Bad". The unknown control row relies
      // on this: it expects a bad frame event without such a message.
      EXPECT_FALSE(log_.contains("Bad")) << log_.dump();
    }
    if (c.event != RFC_EVENT_BAD_FRAME) {
      EXPECT_EQ(f.dlci, c.dlci);
      EXPECT_EQ(f.credit, c.credit);
      // Parsing narrows the buffer to the information field by moving offset and len. A
      // credits-only frame has 5 octets: address, control, length, credit and FCS. It ends with
      // offset 4 and len 0, and 4 + 0 + 1 = 5 satisfies the next check.
      EXPECT_EQ(p->len, c.info_len);
      EXPECT_EQ(p->offset + p->len + 1u, n) << "the information field ends before the FCS";
    }
    // The parser leaves the buffer with its caller for good and bad frames alike, so it is freed
    // here in both cases.
    free(p);
  }
};

TEST_F(RfcParseTest, GoodFramesGiveTheirEvents) {
  // The two sizes sit on either side of the step from a one-octet to a two-octet length.
  const Bytes info127 = counting(127), info128 = counting(128);
  // Address octets in the raw rows are (DLCI << 2) | C/R << 1 | EA, so 0x0B is DLCI 2 with C/R 1.
  // The last row is the exception among the accepted frames: a wrong C/R on a UIH is logged, yet
  // the data is still delivered.
  const ParseCase cases[] = {
      // From the peer: the initiator sends commands with C/R = 1 and
      // responses with 0, the acceptor the inverse.
      {"SABME to the acceptor", false, false, ctrl_frame(0, true, 0x3F), RFC_EVENT_SABME, nullptr},
      {"SABME to the initiator on DLCI 2", true, false, ctrl_frame(2, false, 0x3F), RFC_EVENT_SABME, nullptr, 2},
      {"UA to the initiator", true, false, ctrl_frame(0, true, 0x73), RFC_EVENT_UA, nullptr},
      {"UA to the acceptor", false, false, ctrl_frame(0, false, 0x73), RFC_EVENT_UA, nullptr},
      {"DM F=1", true, false, ctrl_frame(0, true, 0x1F), RFC_EVENT_DM, nullptr},
      {"DM F=0", false, false, ctrl_frame(61, false, 0x0F), RFC_EVENT_DM, nullptr, 61},
      {"DISC", false, false, ctrl_frame(0, true, 0x53), RFC_EVENT_DISC, nullptr},
      {"DISC to the initiator", true, false, ctrl_frame(4, false, 0x53), RFC_EVENT_DISC, nullptr, 4},
      {"UIH 127 octets", false, false, uih_frame(2, true, info127), RFC_EVENT_UIH, nullptr, 2, 0, 127},
      {"UIH 128 octets", false, false, uih_frame(2, true, info128), RFC_EVENT_UIH, nullptr, 2, 0, 128},
      {"UIH with credits", false, true, uih_frame(2, true, counting(5), 3), RFC_EVENT_UIH, nullptr, 2, 3, 5},
      {"credits only", true, true, uih_frame(6, false, {}, 8), RFC_EVENT_UIH, nullptr, 6, 8, 0},
      {"credits and a two-octet length", false, true, uih_frame(2, true, info128, 1), RFC_EVENT_UIH, nullptr, 2, 1,
       128},
      // P/F on DLCI 0 never carries credits, even under credit flow.
      {"DLCI 0 with P/F", false, true, raw({0x03, 0xFF, 0x03, 0xAA}, 2), RFC_EVENT_UIH, nullptr, 0, 0, 1},
      // Without credit flow the octet after the length is payload.
      {"P/F without credit flow", false, false, raw({0x0B, 0xFF, 0x03, 0xAA}, 2), RFC_EVENT_UIH, nullptr, 2, 0, 1},
      {"UIH with a response C/R is kept", false, false, uih_frame(2, false, counting(3)), RFC_EVENT_UIH,
       "Bad UIH - response", 2, 0, 3},
  };
  for (const ParseCase &c : cases) check(c);
}

TEST_F(RfcParseTest, BadFramesAreEvent50) {
  // The base frame is valid, and ctrl_frame gives the altered variants a matching FCS. A rejection
  // therefore comes from the rule named in the row and not from a stale checksum.
  const Bytes sabme = ctrl_frame(0, true, 0x3F);
  // The length octet here is 0x09, for 4 octets. Changing it to 0x0B declares 5 and to 0x07
  // declares 3, while the FCS stays valid because it does not cover the length. Cutting the frame
  // to 5 octets leaves one information octet, as the last one is taken for the FCS, hence "4 1".
  const Bytes uih = uih_frame(2, true, counting(4));
  const ParseCase cases[] = {
      {"empty", false, false, {}, RFC_EVENT_BAD_FRAME, "Bad Length1: 0"},
      {"two octets", false, false, cut(sabme, 2), RFC_EVENT_BAD_FRAME, "Bad Length1: 2"},
      {"address EA 0", false, false, with(sabme, 0, 0x02), RFC_EVENT_BAD_FRAME, "Bad Address(EA must be 1)"},
      // Each cut: the frame ends before a length, credit or FCS octet.
      {"second length octet missing", false, false, {0x0B, 0xEF, 0x00}, RFC_EVENT_BAD_FRAME, "Bad Length1: 3"},
      {"FCS missing after a one-octet length", false, false, {0x03, 0x3F, 0x01}, RFC_EVENT_BAD_FRAME,
       "Bad Length1: 3"},
      {"FCS missing after a two-octet length", false, false, {0x0B, 0xEF, 0x00, 0x00}, RFC_EVENT_BAD_FRAME,
       "Bad Length1: 4"},
      {"credit octet missing", false, true, {0x0B, 0xFF, 0x01}, RFC_EVENT_BAD_FRAME, "Bad Length1: 3"},
      {"FCS missing after the credit octet", false, true, {0x0B, 0xFF, 0x01, 0x05}, RFC_EVENT_BAD_FRAME,
       "Bad Length1: 4"},
      {"declared length too long", false, false, with(uih, 2, 0x0B), RFC_EVENT_BAD_FRAME, "Bad Length2 5 4"},
      {"declared length too short", false, false, with(uih, 2, 0x07), RFC_EVENT_BAD_FRAME, "Bad Length2 3 4"},
      {"information cut", false, false, cut(uih, 5), RFC_EVENT_BAD_FRAME, "Bad Length2 4 1"},
      {"SABME without P", false, false, ctrl_frame(0, true, 0x2F), RFC_EVENT_BAD_FRAME, "Bad SABME"},
      {"SABME DLCI 1", false, false, ctrl_frame(1, true, 0x3F), RFC_EVENT_BAD_FRAME, "Bad SABME"},
      {"SABME DLCI 62", false, false, ctrl_frame(62, true, 0x3F), RFC_EVENT_BAD_FRAME, "Bad SABME"},
      {"SABME DLCI 63", false, false, ctrl_frame(63, true, 0x3F), RFC_EVENT_BAD_FRAME, "Bad SABME"},
      {"SABME with response C/R", false, false, ctrl_frame(0, false, 0x3F), RFC_EVENT_BAD_FRAME, "Bad SABME"},
      {"SABME with information", false, false, raw({0x03, 0x3F, 0x03, 0x00}, 3), RFC_EVENT_BAD_FRAME, "Bad SABME"},
      {"SABME FCS", false, false, with(sabme, 3, sabme[3] ^ 0x80), RFC_EVENT_BAD_FRAME, "Bad SABME"},
      {"DISC without P", false, false, ctrl_frame(0, true, 0x43), RFC_EVENT_BAD_FRAME, "Bad DISC"},
      {"DISC with response C/R", true, false, ctrl_frame(0, true, 0x53), RFC_EVENT_BAD_FRAME, "Bad DISC"},
      {"UA without F", true, false, ctrl_frame(0, true, 0x63), RFC_EVENT_BAD_FRAME, "Bad UA"},
      {"UA with command C/R", true, false, ctrl_frame(0, false, 0x73), RFC_EVENT_BAD_FRAME, "Bad UA"},
      {"DM with command C/R", false, false, ctrl_frame(0, true, 0x1F), RFC_EVENT_BAD_FRAME, "Bad DM"},
      {"DM DLCI 62", true, false, ctrl_frame(62, true, 0x1F), RFC_EVENT_BAD_FRAME, "Bad DM"},
      {"UIH DLCI 1", false, false, uih_frame(1, true, counting(2)), RFC_EVENT_BAD_FRAME, "Bad UIH - invalid DLCI"},
      {"UIH FCS", false, false, with(uih, uih.size() - 1, uih.back() ^ 1), RFC_EVENT_BAD_FRAME, "Bad UIH - FCS"},
      {"unknown control", false, false, raw({0x03, 0x99, 0x01}, 3), RFC_EVENT_BAD_FRAME, nullptr},
  };
  for (const ParseCase &c : cases) check(c);
}

// ---- MX messages ---------------------------------------------------------------

struct MxCase {
  const char *name;
  Bytes message;  // the UIH's information field on DLCI 0
  // The handlers are wrapped and recorded by name. For most of them the recorded argument is 1 for
  // a command and 0 for a response.
  const char *handler;  // "name(arg)" the message reaches, nullptr: none
  // The NSC is built from message[0], so a row that sets this needs a message of at least one
  // octet.
  bool nsc;             // answered with NSC naming its type octet
  const char *logged = nullptr;
  // What the port layer answers for DLCI 4, which has no port (by which
  // side we are); none when null.
  std::function<Bytes(bool initiator)> reply = nullptr;
};

// DM with F = 0 on DLCI 4: a PN for a channel without port or server.
Bytes dm_dlci4(bool initiator) { return ctrl_frame(4, !initiator, 0x0F); }
// Our MX response on DLCI 0.
std::function<Bytes(bool)> mx_reply(uint8_t type, Bytes value) {
  // Captures type and value by copy, because the returned function is called long after this one
  // has returned. C/R in the address follows our role, while the MX type octet is marked as a
  // response.
  return [type, value](bool initiator) { return uih_frame(0, initiator, mx(type, false, value)); };
}

Bytes pn(uint8_t dlci, uint16_t n1) {
  // N1 goes low octet first: 127 becomes 0x7F, 0x00 and 32768 becomes 0x00, 0x80.
  return {dlci, 0xF0, 0, 0, static_cast<uint8_t>(n1), static_cast<uint8_t>(n1 >> 8), 0, 7};
}

class RfcMxTest : public RfcWorld {
 protected:
  // Feeds the messages through one connected multiplexer and checks three results for each: the
  // handler reached, the frames sent back and the state afterwards.
  void check_table(bool initiator, const std::vector<MxCase> &cases) {
    tRFC_MUX_CB *p_mcb = mux_in(RFC_MX_STATE_CONNECTED, initiator);
    // The initiator's commands carry C/R 1, so the peer uses 1 exactly when we are the acceptor.
    const bool peer_cr = !initiator;  // the peer's commands
    for (const MxCase &c : cases) {
      SCOPED_TRACE(fmt("%s (we are %s)", c.name, initiator ? "initiator" : "acceptor"));
      log_.clear();
      receive(uih_frame(0, peer_cr, c.message));
      const std::vector<std::string> expect_calls =
          c.handler != nullptr ? std::vector<std::string>{c.handler} : std::vector<std::string>{};
      // An empty expected list matters as much as a filled one: a rejected message must not reach
      // a port handler at all.
      EXPECT_EQ(port_calls(), expect_calls);
      std::vector<std::string> expect_sent;
      if (c.nsc) expect_sent.push_back(hex(uih_frame(0, initiator, mx(0x10, false, {c.message[0]}))));
      if (c.reply) expect_sent.push_back(hex(c.reply(initiator)));
      // Exact comparison also proves silence for rows with neither an NSC nor a reply. No row sets
      // both, so their order in the list is not tested.
      EXPECT_EQ(sent(), expect_sent);
      if (c.logged != nullptr) {
        EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
      }
      // A malformed MX message costs at most an NSC; it must not take down the multiplexer that
      // the other DLCIs share.
      EXPECT_EQ(p_mcb->state, RFC_MX_STATE_CONNECTED);
    }
    run([&] { rfc_release_multiplexer_channel(p_mcb); });
  }
};

TEST_F(RfcMxTest, EveryMessageTypeGoodAndBad) {
  // The rows follow a pattern: a command that is malformed or unknown is answered with NSC, the
  // same fault in a response is dropped without an answer, and a message whose own type or length
  // framing is broken is dropped either way. The PN rows pin the accepted N1 range at both ends,
  // 23 and 32767.
  const std::vector<MxCase> cases = {
      {"PN command", mx(0x80, true, pn(4, 127)), "rfc_process_pn(1)", false, nullptr, dm_dlci4},
      {"PN response", mx(0x80, false, pn(4, 127)), "rfc_process_pn(0)", false},
      {"PN N1 22", mx(0x80, true, pn(4, 22)), nullptr, true, "Bad PN frame"},
      {"PN N1 23", mx(0x80, true, pn(4, 23)), "rfc_process_pn(1)", false, nullptr, dm_dlci4},
      {"PN N1 32767", mx(0x80, true, pn(4, 32767)), "rfc_process_pn(1)", false, nullptr, dm_dlci4},
      {"PN N1 32768", mx(0x80, true, pn(4, 32768)), nullptr, true, "Bad PN frame"},
      {"PN bad response dropped", mx(0x80, false, pn(4, 32768)), nullptr, false, "Bad PN frame"},
      {"PN DLCI 1", mx(0x80, true, pn(1, 127)), nullptr, true, "Bad PN frame"},
      {"PN DLCI 62", mx(0x80, true, pn(62, 127)), nullptr, true, "Bad PN frame"},
      {"PN 7 octets", mx(0x80, true, cut(pn(4, 127), 7)), nullptr, true, "Bad PN frame"},
      // The values the mask selects, over zeros, echoed with mask 0.
      {"RPN settings", mx(0x90, true, {0x13, 3, 3, 0, 0x11, 0x13, 0xFF, 0xFF}), "rfc_process_rpn(1)", false, nullptr,
       mx_reply(0x90, {0x13, 3, 3, 0, 0x11, 0x13, 0, 0})},
      {"RPN request", mx(0x90, true, {0x13}), "rfc_process_rpn(1)", false, nullptr,
       mx_reply(0x90, {0x13, 0, 0, 0, 0, 0, 0, 0})},
      {"RPN response", mx(0x90, false, {0x13}), "rfc_process_rpn(0)", false},
      {"RPN DLCI octet without bit 1", mx(0x90, true, {0x11}), nullptr, true, "Bad RPN frame"},
      {"RPN 2 octets", mx(0x90, true, {0x13, 3}), nullptr, true, "Bad RPN frame"},
      {"RPN empty", mx(0x90, true, {}), nullptr, true, "Bad RPN frame"},
      {"MSC", mx(0xE0, true, {0x0B, 0x8D}), "rfc_process_msc(1)", false},
      {"MSC with break", mx(0xE0, false, {0x0B, 0x8D, 0x53}), "rfc_process_msc(0)", false},
      {"MSC short command", mx(0xE0, true, {0x0B}), nullptr, true, "Bad MSC frame: 1 < 2"},
      {"MSC short response", mx(0xE0, false, {0x0B}), nullptr, false, "Bad MSC frame: 1 < 2"},
      {"MSC empty", mx(0xE0, true, {}), nullptr, true, "Bad MSC frame: 0 < 2"},
      {"MSC DLCI octet without bit 1", mx(0xE0, true, {0x09, 0x8D}), nullptr, true, "Bad MSC frame"},
      {"MSC DLCI 63", mx(0xE0, true, {0xFF, 0x8D}), nullptr, true, "Bad MSC frame"},
      {"RLS", mx(0x50, true, {0x0B, 0x05}), "rfc_process_rls(1)", false, nullptr, mx_reply(0x50, {0x0B, 0x05})},
      {"RLS DLCI octet without bit 1", mx(0x50, true, {0x09, 0x05}), nullptr, true},
      {"RLS 1 octet", mx(0x50, true, {0x0B}), nullptr, true},
      {"FCon", mx(0xA0, true, {}), "rfc_process_fcon(1)", false, nullptr, mx_reply(0xA0, {})},
      {"FCoff", mx(0x60, true, {}), "rfc_process_fcoff(1)", false, nullptr, mx_reply(0x60, {})},
      {"FCoff response", mx(0x60, false, {}), "rfc_process_fcoff(0)", false},
      {"FCon with a value", mx(0xA0, true, {0}), nullptr, true},
      {"Test response", mx(0x20, false, {1, 2, 3}), "rfc_process_test_rsp", false},
      {"Test command empty", mx(0x20, true, {}), nullptr, true},
      {"NSC response", mx(0x10, false, {0x43}), nullptr, false},
      {"NSC command", mx(0x10, true, {0x43}), "rfc_process_nsc(0)", false},
      {"NSC command 2 octets", mx(0x10, true, {0x43, 0}), nullptr, true},
      {"unknown command", mx(0x40, true, {1}), nullptr, true},
      {"unknown response", mx(0x40, false, {1}), nullptr, false},
      // Cut or inconsistent messages are dropped whatever they are.
      {"type octet only", {0x83}, nullptr, false, "Bad MX frame"},
      {"second length octet missing", {0x23, 0x00}, nullptr, false, "Bad MX frame"},
      {"length too long", {0x83, 0x13, 4}, nullptr, false, "Bad MX frame"},
      {"length too short", {0xE3, 0x03, 0x0B, 0x8D}, nullptr, false, "Bad MX frame"},
      {"type EA 0", {0x82, 0x01}, nullptr, false, "Illegal MX Frame ea:0 len:2"},
  };
  check_table(false, cases);
  // Picked by position: the PN command (handler and DM reply), the short MSC command (NSC) and the
  // missing second length octet (dropped), one for each kind of outcome. Inserting or removing a
  // row above them shifts these indices.
  check_table(true, {cases[0], cases[18], cases[38]});
}

TEST_F(RfcMxTest, EmptyMessageAndTheEightBitLength) {
  // The multiplexer must exist and be connected for the frames to be dispatched; the pointer
  // itself is not needed.
  tRFC_MUX_CB *p_mcb = mux_in(RFC_MX_STATE_CONNECTED, false);
  (void)p_mcb;
  receive(uih_frame(0, true, {}));
  EXPECT_TRUE(log_.contains("Illegal MX Frame ea:0 len:0"));
  // 256 value octets: the length kept in 8 bits no longer matches; dropped.
  receive(uih_frame(0, true, mx(0x20, true, counting(256))));
  // The length 256 is 0 when kept in 8 bits, which cannot match the 256 octets that follow it. The
  // log need not be cleared in between, as the two messages differ.
  EXPECT_TRUE(log_.contains("Bad MX frame"));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(port_calls().empty());
}

TEST_F(RfcMxTest, TestCommandsAreEchoedWithinTheirBuffer) {
  struct Case {
    const char *name;
    uint16_t value_len;
    // The offset sets how much room lies in front of the received frame, and with it whether the
    // echo's headers fit there.
    uint16_t offset;
    uint16_t buf_size;  // the buffer's user size; the frame fills it
  };
  const Case cases[] = {
      {"plenty of room", 10, 40, 0},
      {"two-octet lengths", 200, 8, 0},
      // The frame fills a pool-0 buffer: no room for the headers in front,
      // the echo goes in a new buffer.
      {"filled pool-0 buffer", 42, 8, 64},
      // 255 octets filling a pool-1 buffer: moved within it.
      {"filled pool-1 buffer", 255, 17, 288},
  };
  tRFC_MUX_CB *p_mcb = mux_in(RFC_MX_STATE_CONNECTED, false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes value = counting(c.value_len);
    const Bytes frame = uih_frame(0, true, mx(0x20, true, value));
    if (c.buf_size != 0) {
      // Guards the table's arithmetic. For 42 octets the MX message is 44 and the frame 48; with
      // offset 8 and an 8-octet BT_HDR that makes 64. For 255 octets both lengths take two octets,
      // so the frame is 263, and 263 + 17 + 8 = 288. If a size drifted, the row would no longer
      // test a full buffer.
      ASSERT_EQ(sizeof(BT_HDR) + c.offset + frame.size(), c.buf_size);
    }
    log_.clear();
    // Enters at the L2CAP data callback with a buffer built here, so the test controls its offset
    // and size.
    run([&] { RFCOMM_BufDataInd(kLcid, rx_buf(frame, c.offset, c.buf_size)); });
    // The echo keeps the value octets but is a frame of our own: C/R 0 in the address, as we are
    // the acceptor, and the response bit in the MX type.
    EXPECT_EQ(sent(), std::vector<std::string>{hex(uih_frame(0, false, mx(0x20, false, value)))});
    // A matching echo alone would not reveal a write outside the buffer, so the log is also
    // searched for a GKI complaint.
    EXPECT_FALSE(log_.contains("GKI_exception")) << log_.dump();
    EXPECT_EQ(p_mcb->state, RFC_MX_STATE_CONNECTED);
  }
}

}  // namespace
}  // namespace rfctest
