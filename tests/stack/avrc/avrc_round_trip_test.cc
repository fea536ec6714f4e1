// Both directions of the codec against each other: every answer the target
// builds that the controller reads parses back to the record it was built
// from, and every command the controller builds that the target reads
// parses with the target's parser.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "avrc_record_check.h"
#include "avrc_world.h"

namespace avrctest {
namespace {

// A null pointer becomes an empty string, so an entry without text and an entry with a text of
// length 0 compare equal, and a null is never handed to str().
std::string s(const uint8_t *p, size_t n) { return p != nullptr ? str(p, n) : std::string(); }

// The fields a response record of this PDU carries, texts by their bytes.
void expect_same(const tAVRC_RSP_REC &a, const tAVRC_RSP_REC &b) {
  EXPECT_EQ(a.rsp.pdu, b.rsp.pdu);
  EXPECT_EQ(a.rsp.status, b.rsp.status);
  // For a failed answer the id and the status are the whole comparison; the body fields below are
  // meant only for a success.
  if (a.rsp.status != AVRC_STS_NO_ERROR) return;
  switch (a.rsp.pdu) {
    case AVRC_PDU_GET_CAPABILITIES: {
      const tAVRC_GET_CAPS_RSP &x = a.get_caps, &y = b.get_caps;
      EXPECT_EQ(x.capability_id, y.capability_id);
      // The lists are walked by the count of one record alone, so the counts must agree first. An
      // ASSERT in this helper leaves only the helper, and the calling test goes on.
      ASSERT_EQ(x.count, y.count);
      for (uint8_t i = 0; i < x.count; ++i) {
        // The capability id decides which array of param holds the list, so reading the other one
        // would compare the wrong fields.
        if (x.capability_id == AVRC_CAP_COMPANY_ID)
          EXPECT_EQ(x.param.company_id[i], y.param.company_id[i]);
        else
          EXPECT_EQ(x.param.event_id[i], y.param.event_id[i]);
      }
      break;
    }
    case AVRC_PDU_LIST_PLAYER_APP_ATTR:
      ASSERT_EQ(a.list_app_attr.num_attr, b.list_app_attr.num_attr);
      // The length comes from the first record only; the ASSERT above makes it right for the
      // second one too.
      EXPECT_EQ(memcmp(a.list_app_attr.attrs, b.list_app_attr.attrs, a.list_app_attr.num_attr), 0);
      break;
    case AVRC_PDU_LIST_PLAYER_APP_VALUES:
      ASSERT_EQ(a.list_app_values.num_val, b.list_app_values.num_val);
      EXPECT_EQ(memcmp(a.list_app_values.vals, b.list_app_values.vals, a.list_app_values.num_val), 0);
      break;
    case AVRC_PDU_GET_CUR_PLAYER_APP_VALUE:
      ASSERT_EQ(a.get_cur_app_val.num_val, b.get_cur_app_val.num_val);
      for (uint8_t i = 0; i < a.get_cur_app_val.num_val; ++i) {
        EXPECT_EQ(a.get_cur_app_val.p_vals[i].attr_id, b.get_cur_app_val.p_vals[i].attr_id);
        EXPECT_EQ(a.get_cur_app_val.p_vals[i].attr_val, b.get_cur_app_val.p_vals[i].attr_val);
      }
      break;
    case AVRC_PDU_GET_ELEMENT_ATTR:
      ASSERT_EQ(a.get_elem_attrs.num_attr, b.get_elem_attrs.num_attr);
      for (uint8_t i = 0; i < a.get_elem_attrs.num_attr; ++i) {
        const avrc_attr_entry &x = a.get_elem_attrs.p_attrs[i], &y = b.get_elem_attrs.p_attrs[i];
        EXPECT_EQ(x.attr_id, y.attr_id);
        EXPECT_EQ(x.charset_id, y.charset_id);
        // The two records point at different copies of the text, so the bytes are compared and not
        // the pointers. Both lengths take part, which makes a shortened text fail as well.
        EXPECT_EQ(s(x.p_str, x.str_len), s(y.p_str, y.str_len));
      }
      break;
    case AVRC_PDU_GET_PLAY_STATUS:
      EXPECT_EQ(a.get_play_status.song_len, b.get_play_status.song_len);
      EXPECT_EQ(a.get_play_status.song_pos, b.get_play_status.song_pos);
      EXPECT_EQ(a.get_play_status.play_status, b.get_play_status.play_status);
      break;
    case AVRC_PDU_REGISTER_NOTIFICATION: {
      const tAVRC_REG_NOTIF_RSP &x = a.reg_notif, &y = b.reg_notif;
      // The event id selects the field of param that is compared, so a mismatch has to stop here.
      ASSERT_EQ(x.event_id, y.event_id);
      switch (x.event_id) {
        case AVRC_EVT_PLAY_STATUS_CHANGE:
          EXPECT_EQ(x.param.play_status, y.param.play_status);
          break;
        case AVRC_EVT_TRACK_CHANGE:
          EXPECT_EQ(memcmp(x.param.track, y.param.track, AVRC_UID_SIZE), 0);
          break;
        case AVRC_EVT_PLAY_POS_CHANGED:
          EXPECT_EQ(x.param.play_pos, y.param.play_pos);
          break;
        case AVRC_EVT_BATTERY_STATUS_CHANGE:
          EXPECT_EQ(x.param.battery_status, y.param.battery_status);
          break;
        case AVRC_EVT_APP_SETTING_CHANGE: {
          const tAVRC_PLAYER_APP_PARAM &p = x.param.player_setting, &q = y.param.player_setting;
          // One count covers two parallel arrays: attr_id[i] belongs with attr_value[i].
          ASSERT_EQ(p.num_attr, q.num_attr);
          EXPECT_EQ(memcmp(p.attr_id, q.attr_id, p.num_attr), 0);
          EXPECT_EQ(memcmp(p.attr_value, q.attr_value, p.num_attr), 0);
          break;
        }
        case AVRC_EVT_VOLUME_CHANGE:
          EXPECT_EQ(x.param.volume, y.param.volume);
          break;
        default:
          // A notification case added to kTrips without a comparison above fails here instead of
          // passing with its parameter unchecked.
          ADD_FAILURE() << "event " << int(x.event_id) << " has no round trip";
      }
      break;
    }
    case AVRC_PDU_SET_ABSOLUTE_VOLUME:
      EXPECT_EQ(a.volume.volume, b.volume.volume);
      break;
    // PDUs such as 0x14, whose answer has no body, need no more than the id and status checks. A
    // new trip for a PDU with a body needs its own case in this switch, or its fields are not
    // compared.
    default:
      break;
  }
}

// The records only point at these entries, so they must outlive the lambdas that build the
// records. Each entry has an id the builder accepts and a text pointer that is not null: the
// builder skips an entry with a bad id, and the parsed count would then differ. The last entry
// checks a text of length 0, and the third one another character set.
const avrc_attr_entry kAttrs[] = {
    {1, 0x006A, 5, reinterpret_cast<const uint8_t *>("Title")},
    {2, 0x006A, 6, reinterpret_cast<const uint8_t *>("Artist")},
    {7, 0x0003, 6, reinterpret_cast<const uint8_t *>("240000")},
    {3, 0x006A, 0, reinterpret_cast<const uint8_t *>("")},
};
// Each pair has to be valid, as the builder drops invalid ones and the counts would no longer
// match. The last pair covers an attribute id from 0x80 up.
const tAVRC_APP_SETTING kPairs[] = {{1, 2}, {2, 3}, {3, 1}, {0x80, 0x44}};

// Gives a successful notification with a zeroed parameter; the caller then fills in the one field
// that belongs to the event.
tAVRC_RSP_REC notif(uint8_t event) {
  tAVRC_RSP_REC r{};
  r.reg_notif.pdu = 0x31;
  r.reg_notif.status = 4;
  r.reg_notif.event_id = event;
  return r;
}

struct TripCase {
  const char *name;
  uint8_t code;  // the response code the answer travels with
  // Returns the record by value, so whatever its pointers refer to needs static storage, as kAttrs
  // and kPairs have.
  std::function<tAVRC_RSP_REC()> make;
};

// GoogleTest calls this to show the parameter in its messages, which then give the case name and
// not a dump of the bytes of the struct.
void PrintTo(const TripCase &c, std::ostream *os) { *os << c.name; }

const TripCase kTrips[] = {
    {"EventCapabilities", AVRC_RSP_IMPL_STBL,
     [] {
       tAVRC_RSP_REC r{};
       // The 3 is the capability id for events, and the 4 after it the count, which must match the
       // number of ids copied in below.
       r.get_caps = {0x10, 4, 0, 3, 4, {}};
       const uint8_t ids[] = {1, 2, 5, 13};
       memcpy(r.get_caps.param.event_id, ids, sizeof(ids));
       return r;
     }},
    {"CompanyCapabilities", AVRC_RSP_IMPL_STBL,
     [] {
       tAVRC_RSP_REC r{};
       r.get_caps = {0x10, 4, 0, 2, 2, {}};
       // A company id travels as three bytes, 0x001958 as 00 19 58, so only values that fit in 24
       // bits can come back unchanged.
       r.get_caps.param.company_id[0] = 0x001958;
       r.get_caps.param.company_id[1] = 0x001018;
       return r;
     }},
    {"ListAppAttr", AVRC_RSP_IMPL_STBL,
     [] {
       tAVRC_RSP_REC r{};
       r.list_app_attr = {0x11, 4, 0, 5, {1, 2, 3, 4, 0x80}};
       return r;
     }},
    {"ListAppValues", AVRC_RSP_IMPL_STBL,
     [] {
       tAVRC_RSP_REC r{};
       r.list_app_values = {0x12, 4, 0, 4, {1, 2, 3, 4}};
       return r;
     }},
    {"CurrentAppValues", AVRC_RSP_IMPL_STBL,
     [] {
       tAVRC_RSP_REC r{};
       r.get_cur_app_val = {0x13, 4, 0, 4, kPairs};
       return r;
     }},
    {"SetAppValue", AVRC_RSP_ACCEPT,
     [] {
       tAVRC_RSP_REC r{};
       r.rsp = {0x14, 4, 0};
       return r;
     }},
    {"ElementAttributes", AVRC_RSP_IMPL_STBL,
     [] {
       tAVRC_RSP_REC r{};
       r.get_elem_attrs = {0x20, 4, 0, 4, kAttrs};
       return r;
     }},
    {"PlayStatus", AVRC_RSP_IMPL_STBL,
     [] {
       tAVRC_RSP_REC r{};
       // A length of 0xFFFFFFFF fills all four bytes, and 0xFF is a play status the codec accepts
       // outside the run of small values.
       r.get_play_status = {0x30, 4, 0, 0xFFFFFFFF, 12345, 0xFF};
       return r;
     }},
    {"NotifyPlayStatus", AVRC_RSP_CHANGED,
     [] {
       tAVRC_RSP_REC r = notif(1);
       r.reg_notif.param.play_status = 2;
       return r;
     }},
    {"NotifyTrack", AVRC_RSP_INTERIM,
     [] {
       tAVRC_RSP_REC r = notif(2);
       // Eight different bytes, 0 to 7, make a shifted or reversed track id show up; equal bytes
       // would hide it.
       for (uint8_t i = 0; i < AVRC_UID_SIZE; ++i) r.reg_notif.param.track[i] = i;
       return r;
     }},
    {"NotifyPlayPosition", AVRC_RSP_CHANGED,
     [] {
       tAVRC_RSP_REC r = notif(5);
       // 987654 is 0x000F1206, four different bytes, so a mistake in the byte order cannot go
       // unnoticed.
       r.reg_notif.param.play_pos = 987654;
       return r;
     }},
    {"NotifyBattery", AVRC_RSP_CHANGED,
     [] {
       tAVRC_RSP_REC r = notif(6);
       r.reg_notif.param.battery_status = 3;
       return r;
     }},
    {"NotifySettings", AVRC_RSP_CHANGED,
     [] {
       tAVRC_RSP_REC r = notif(8);
       // The ids and values sit in separate arrays here but alternate in the PDU: 1, 2, 2, 4,
       // 0x90, 0xAA. The parser has to split them again.
       r.reg_notif.param.player_setting = {3, {1, 2, 0x90}, {2, 4, 0xAA}};
       return r;
     }},
    {"NotifyVolume", AVRC_RSP_INTERIM,
     [] {
       tAVRC_RSP_REC r = notif(13);
       r.reg_notif.param.volume = 0x7F;
       return r;
     }},
    {"AbsoluteVolume", AVRC_RSP_ACCEPT,
     [] {
       tAVRC_RSP_REC r{};
       r.volume = {0x50, 4, 0, 0x40};
       return r;
     }},
    {"Rejection", AVRC_RSP_REJ,
     [] {
       tAVRC_RSP_REC r{};
       // Status 1 makes the builder write a rejection in place of an attribute list, although the
       // PDU is the one for element attributes.
       r.rsp = {0x20, 1, 0};
       return r;
     }},
    {"InternalErrorRejection", AVRC_RSP_REJ,
     [] {
       tAVRC_RSP_REC r{};
       r.rsp = {0x40, 3, 0};
       return r;
     }},
};

// The suite also has TEST_F tests. Those run without a parameter, so they must not call
// GetParam().
class AvrcRoundTripTest : public AvrcWorld, public ::testing::WithParamInterface<TripCase> {};

TEST_P(AvrcRoundTripTest, AnAnswerParsesBackToItsRecord) {
  const TripCase &c = GetParam();
  tAVRC_RSP_REC built = c.make();
  // A null packet pointer asks the builder to take a buffer itself; the test then owns it and has
  // to free it.
  BT_HDR *p_pkt = nullptr;
  ASSERT_EQ(AVRC_BldResponse(0, &built, &p_pkt), AVRC_STS_NO_ERROR);
  // The bytes are copied out before the packet is freed, and the parser below works on the copy.
  const Exact pdu(pkt_bytes(p_pkt));
  GKI_freebuf(p_pkt);
  const tAVRC_MSG_REC msg = vendor_msg(c.code, pdu);
  Exact buf = caller_buf(8192);
  tAVRC_RSP_REC parsed{};
  // The parser returns the status carried in the answer, so the rejection rows expect 1 and 3 here
  // and the others 4.
  ASSERT_EQ(AVRC_ParsResponse(&msg, &parsed, buf.data(), 8192), built.rsp.status);
  // The checker gets the bounds of the caller's buffer along with the record, and returns an empty
  // text when it has nothing to report.
  EXPECT_EQ(RecordCheck(buf.data(), buf.size()).response(parsed), "");
  expect_same(built, parsed);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, AvrcRoundTripTest, ::testing::ValuesIn(kTrips),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AvrcRoundTripTest, ABrowsingRejectionParsesToItsStatus) {
  tAVRC_RSP_REC built{};
  // The opcode in the record selects the browsing form of the rejection; with 0, as in kTrips, the
  // vendor form would be built.
  built.rsp = {0x71, AVRC_STS_BAD_RANGE, AVRC_OP_BROWSE};
  BT_HDR *p_pkt = nullptr;
  ASSERT_EQ(AVRC_BldResponse(0, &built, &p_pkt), AVRC_STS_NO_ERROR);
  const Exact pdu(pkt_bytes(p_pkt));
  GKI_freebuf(p_pkt);
  const tAVRC_MSG_REC msg = browse_msg(pdu);
  tAVRC_RSP_REC parsed{};
  // A rejection has no list to store, so the parser needs no buffer for it.
  EXPECT_EQ(AVRC_ParsResponse(&msg, &parsed, nullptr, 0), AVRC_STS_BAD_RANGE);
  EXPECT_EQ(parsed.rsp.pdu, 0x71);
}

TEST_F(AvrcRoundTripTest, AGroupNavigationAnswerParsesToItsId) {
  for (uint8_t id : {AVRC_PDU_NEXT_GROUP, AVRC_PDU_PREV_GROUP}) {
    tAVRC_RSP_REC built{};
    // The opcode is left at 0, because for a successful answer the builder picks the pass-through
    // form from the group id itself.
    built.rsp = {id, 4, 0};
    BT_HDR *p_pkt = nullptr;
    ASSERT_EQ(AVRC_BldResponse(0, &built, &p_pkt), AVRC_STS_NO_ERROR);
    // The channel layer puts the company id before the navigation id.
    const Exact data(cat({{0x00, 0x19, 0x58}, pkt_bytes(p_pkt)}));
    GKI_freebuf(p_pkt);
    // The operand data is now five bytes, for the previous group 00 19 58 00 01.
    const tAVRC_MSG_REC msg = pass_msg(AVRC_RSP_ACCEPT, AVRC_ID_VENDOR, data);
    tAVRC_RSP_REC parsed{};
    EXPECT_EQ(AVRC_ParsResponse(&msg, &parsed, nullptr, 0), AVRC_STS_NO_ERROR);
    EXPECT_EQ(parsed.rsp.pdu, id);
  }
}

// Commands the controller builds, read by the target.
struct CmdTrip {
  const char *name;
  uint8_t ctype;
  // Fills a zeroed record, so a row sets only the structure of its own PDU.
  std::function<void(tAVRC_CMD_REC &)> fill;
  // What the target's parser returns. The builder has to succeed for every row, including those
  // the parser then turns down.
  tAVRC_STS status;
  // Gets the built record first and the parsed one second, and also runs for rows whose expected
  // status is a failure.
  std::function<void(const tAVRC_CMD_REC &built, const tAVRC_CMD_REC &parsed)> same;
};

void PrintTo(const CmdTrip &c, std::ostream *os) { *os << c.name; }

// Each row needs the command type its PDU takes, since the target's parser checks it. The masked
// volume row cannot compare with the record it was built from: 0x85 loses its top bit and arrives
// as 0x05, so the expected value is written out.
const CmdTrip kCmdTrips[] = {
    {"ListAppValues", AVRC_CMD_STATUS, [](tAVRC_CMD_REC &c) { c.list_app_values = {0x12, 0, 0, 3}; }, 4,
     [](const tAVRC_CMD_REC &b, const tAVRC_CMD_REC &p) {
       EXPECT_EQ(p.list_app_values.attr_id, b.list_app_values.attr_id);
     }},
    {"RegisterNotification", AVRC_CMD_NOTIF, [](tAVRC_CMD_REC &c) { c.reg_notif = {0x31, 0, 0, 5, 10}; }, 4,
     [](const tAVRC_CMD_REC &b, const tAVRC_CMD_REC &p) {
       EXPECT_EQ(p.reg_notif.event_id, b.reg_notif.event_id);
       // The value 10 takes four bytes after the event id, so this also checks the byte order.
       EXPECT_EQ(p.reg_notif.param, b.reg_notif.param);
     }},
    {"SetAbsoluteVolume", AVRC_CMD_CTRL, [](tAVRC_CMD_REC &c) { c.volume = {0x50, 0, 0, 0x33}; }, 4,
     [](const tAVRC_CMD_REC &b, const tAVRC_CMD_REC &p) { EXPECT_EQ(p.volume.volume, b.volume.volume); }},
    {"SetAbsoluteVolumeMasked", AVRC_CMD_CTRL, [](tAVRC_CMD_REC &c) { c.volume = {0x50, 0, 0, 0x85}; }, 4,
     [](const tAVRC_CMD_REC &, const tAVRC_CMD_REC &p) { EXPECT_EQ(p.volume.volume, 0x05); }},
    // The channel layer answers continuation requests itself; the target's
    // parser has no row for them and calls them an invalid command, with
    // their PDU id kept for the rejection.
    {"RequestContinuation", AVRC_CMD_CTRL, [](tAVRC_CMD_REC &c) { c.continuation = {0x40, 0, 0, 0x20}; }, 0,
     [](const tAVRC_CMD_REC &, const tAVRC_CMD_REC &p) { EXPECT_EQ(p.cmd.pdu, 0x40); }},
    {"AbortContinuation", AVRC_CMD_CTRL, [](tAVRC_CMD_REC &c) { c.abort_continuation = {0x41, 0, 0, 0x20}; }, 0,
     [](const tAVRC_CMD_REC &, const tAVRC_CMD_REC &p) { EXPECT_EQ(p.cmd.pdu, 0x41); }},
};

class AvrcCommandTripTest : public AvrcWorld, public ::testing::WithParamInterface<CmdTrip> {};

TEST_P(AvrcCommandTripTest, ABuiltCommandParsesOnTheTarget) {
  const CmdTrip &c = GetParam();
  tAVRC_CMD_REC built{};
  c.fill(built);
  BT_HDR *p_pkt = nullptr;
  ASSERT_EQ(AVRC_BldCommand(&built, &p_pkt), AVRC_STS_NO_ERROR);
  const Exact pdu(pkt_bytes(p_pkt));
  GKI_freebuf(p_pkt);
  const tAVRC_MSG_REC msg = vendor_msg(c.ctype, pdu);
  tAVRC_CMD_REC parsed{};
  // None of these commands carries attribute and value pairs, so no buffer is passed. A row for
  // 0x14 would need one, because its pairs are stored in the caller's buffer.
  EXPECT_EQ(AVRC_ParsCommand(&msg, &parsed, nullptr, 0), c.status);
  // The id must survive a failed parse too, which the two continuation rows rely on.
  EXPECT_EQ(parsed.cmd.pdu, built.cmd.pdu);
  c.same(built, parsed);
}

INSTANTIATE_TEST_SUITE_P(Commands, AvrcCommandTripTest, ::testing::ValuesIn(kCmdTrips),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace avrctest
