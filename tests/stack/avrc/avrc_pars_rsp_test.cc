// The controller's response parser: good answers of every PDU it reads,
// the room rules of the caller's buffer, and hostile answers that announce
// more than they carry. Every message and caller buffer lies in an
// allocation of exactly its size.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "avrc_record_check.h"
#include "avrc_world.h"
#include "log_capture.h"

namespace avrctest {
namespace {

// In most cases this room is large enough that only the message decides the result. It is still
// too small for the records of 65535 announced items, which one hostile case relies on.
constexpr size_t kHalBuf = 8192;  // what the HAL gives each response

// Picks how run() wraps the bytes, with vendor_msg() or browse_msg(), and which opcode it then
// expects back in the record.
enum Kind : uint8_t { kVendor, kBrowse };

// One answer and what the parser must make of it. The tables and the direct calls of run() fill it
// by position, so a new or moved field means touching every initializer.
struct RspCase {
  // Becomes the test name in the two tables, so there it must be unique and hold only letters,
  // digits and underscores, as googletest demands. Cases handed straight to run() leave it empty.
  const char *name;
  Kind kind;
  // Used by vendor cases only; run() ignores it for browsing ones, which pass 0. The code changes
  // how the same bytes are read: PDU 0x20 with the single parameter 0x01 is a status under code
  // 10, but the start of an attribute list under code 12.
  uint8_t code;  // the response code of a vendor-dependent answer
  // The whole message with its header, not only the parameters. It may be empty or end in the
  // middle of a field.
  Bytes pdu;
  // The exact size of the caller's buffer. run() narrows it to 16 bits for the call, so 0xFFFF is
  // the largest usable value; 0 gives a buffer without room.
  size_t buf_len;
  // Expected twice, as the return value and as rec.rsp.status. In these cases 4 goes with a fully
  // read answer, 3 with a message that breaks its announced lengths or a buffer that is too small.
  tAVRC_STS status;
  // May be null when the status says enough. It runs while the message and the buffer are still
  // alive; the record points to storage that ends with run(), so a check must not keep pointers
  // from it.
  std::function<void(const tAVRC_RSP_REC &)> check;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RspCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const RspCase &c, std::ostream *os) { *os << c.name; }

// Texts in the record are a pointer and a length. Comparing them through this helper takes exactly
// n bytes and never looks for a terminating zero.
std::string s(const uint8_t *p, size_t n) { return str(p, n); }

// Parses the case's message into a zeroed record; checks the status, the
// record's promises and the case's own checks.
void run(const RspCase &c) {
  // Declared before the record and kept to the end of the function, because msg refers to these
  // bytes and the checks below still need them.
  const Exact msg_bytes(c.pdu);
  const tAVRC_MSG_REC msg = c.kind == kVendor ? vendor_msg(c.code, msg_bytes) : browse_msg(msg_bytes);
  Exact buf = caller_buf(c.buf_len);
  // Zeroing matters for the answers that fail early: their cases expect counts of 0 and null
  // lists, and would otherwise read whatever was on the stack.
  tAVRC_RSP_REC rec{};
  EXPECT_EQ(AVRC_ParsResponse(&msg, &rec, buf.data(), static_cast<uint16_t>(buf.size())), c.status);
  // The status must reach the record on failures too, not only the return value, so a caller may
  // look at either.
  EXPECT_EQ(rec.rsp.status, c.status);
  EXPECT_EQ(rec.rsp.opcode, c.kind == kVendor ? AVRC_OP_VENDOR : AVRC_OP_BROWSE);
  // An empty message has no PDU byte to compare with, and indexing the empty vector would be
  // undefined. One byte is enough: the browsing message that is just 0x71 must still report PDU
  // 0x71 beside its status 3.
  if (!c.pdu.empty()) {
    EXPECT_EQ(rec.rsp.pdu, c.pdu[0]);
  }
  // Runs for every case, before the case's own check and with the full extent of both the buffer
  // and the message. EXPECT does not stop the function, so the case's check follows even after a
  // failure here.
  EXPECT_EQ(RecordCheck(buf.data(), buf.size(), msg_bytes.data(), msg_bytes.size()).response(rec), "");
  if (c.check) c.check(rec);
}

// ---- Good answers ----

const RspCase kGoodAnswers[] = {
    {"CompanyIds", kVendor, 12, vendor_pdu(0x10, {0x02, 0x02, 0x00, 0x19, 0x58, 0x00, 0x10, 0x18}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       EXPECT_EQ(r.get_caps.capability_id, 2);
       // ASSERT returns from this lambda only, not from run(). It guards the element reads below:
       // with a smaller count those entries would not have been filled by the parser.
       ASSERT_EQ(r.get_caps.count, 2);
       EXPECT_EQ(r.get_caps.param.company_id[0], 0x001958u);
       // Each company id is three bytes, highest first, so 00 10 18 is read as 0x001018.
       EXPECT_EQ(r.get_caps.param.company_id[1], 0x001018u);
     }},
    {"EventIds", kVendor, 12, vendor_pdu(0x10, {0x03, 0x04, 0x01, 0x02, 0x05, 0x0D}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       ASSERT_EQ(r.get_caps.count, 4);
       // The ids are one byte each and keep the order of the message.
       EXPECT_EQ(Bytes(r.get_caps.param.event_id, r.get_caps.param.event_id + 4), (Bytes{1, 2, 5, 13}));
     }},
    {"TwentyEventIdsStoredAs16", kVendor, 12,
     vendor_pdu(0x10, cat({{0x03, 20}, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1, 2, 3, 4, 5, 6, 7}})),
     kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // The count in the record is the number stored, not the 20 that were announced. Cutting the
       // list down to 16 is no error, since the status stays 4.
       ASSERT_EQ(r.get_caps.count, 16);
       // The sixteenth of the twenty ids: 1 to 13 fill the indexes 0 to 12, then 1, 2 and 3 land
       // at 13, 14 and 15.
       EXPECT_EQ(r.get_caps.param.event_id[15], 3);
     }},
    {"FiveCompanyIdsStoredAs4", kVendor, 12,
     vendor_pdu(0x10, cat({{0x02, 5}, Bytes(15, 0x11)})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_caps.count, 4); }},
    {"CapabilityOtherThanCompanyOrEvents", kVendor, 12, vendor_pdu(0x10, {0x01, 0x00}), kHalBuf, 1, nullptr},
    {"ListAppAttrKeepsTheValidIds", kVendor, 12, vendor_pdu(0x11, {0x04, 0x01, 0x02, 0x20, 0x03}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // Four ids are announced, but 0x20 is dropped without an error. The ids behind it move up,
       // so the array has no gap and the count matches it.
       ASSERT_EQ(r.list_app_attr.num_attr, 3);
       EXPECT_EQ(Bytes(r.list_app_attr.attrs, r.list_app_attr.attrs + 3), (Bytes{1, 2, 3}));
     }},
    {"ListAppValues", kVendor, 12, vendor_pdu(0x12, {0x03, 0x01, 0x02, 0x03}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       ASSERT_EQ(r.list_app_values.num_val, 3);
       EXPECT_EQ(r.list_app_values.vals[2], 3);
     }},
    {"CurrentAppValues", kVendor, 12, vendor_pdu(0x13, {0x02, 0x01, 0x02, 0x02, 0x03}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // The first byte counts pairs, not bytes: 2 is followed by the four bytes 1, 2, 2, 3, read
       // as the pairs (1, 2) and (2, 3).
       ASSERT_EQ(r.get_cur_app_val.num_val, 2);
       EXPECT_EQ(r.get_cur_app_val.p_vals[0].attr_id, 1);
       EXPECT_EQ(r.get_cur_app_val.p_vals[0].attr_val, 2);
       EXPECT_EQ(r.get_cur_app_val.p_vals[1].attr_id, 2);
       EXPECT_EQ(r.get_cur_app_val.p_vals[1].attr_val, 3);
     }},
    // A pair is kept while more than its 2 bytes are left.
    {"CurrentAppValuesCutByTheRoom", kVendor, 12, vendor_pdu(0x13, {0x03, 1, 2, 2, 3, 3, 1}), 4, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_cur_app_val.num_val, 1); }},
    {"CurrentAppValuesWithoutACallerBuffer", kVendor, 12, vendor_pdu(0x13, {0x01, 1, 2}), 0, 3, nullptr},
    {"SetAppValue", kVendor, 9, vendor_pdu(0x14, {}), kHalBuf, 4, nullptr},
    {"SetAppValueWithAParameter", kVendor, 9, vendor_pdu(0x14, {0x00}), kHalBuf, 3, nullptr},
    {"ElementAttributes", kVendor, 12,
     vendor_pdu(0x20, cat({{0x02}, attr_entry(1, "Song"), attr_entry(2, "Band", 0x0003)})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       ASSERT_EQ(r.get_elem_attrs.num_attr, 2);
       const avrc_attr_entry *e = r.get_elem_attrs.p_attrs;
       EXPECT_EQ(e[0].attr_id, 1u);
       // The first entry is built without naming a character set and the second with 0x0003, so
       // the two together show that the set is read from each entry.
       EXPECT_EQ(e[0].charset_id, 0x006A);
       EXPECT_EQ(s(e[0].p_str, e[0].str_len), "Song");
       EXPECT_EQ(e[1].attr_id, 2u);
       EXPECT_EQ(e[1].charset_id, 0x0003);
       EXPECT_EQ(s(e[1].p_str, e[1].str_len), "Band");
     }},
    {"PlayStatus", kVendor, 12, vendor_pdu(0x30, cat({be32(240000), be32(1000), {0x01}})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // Both numbers are four bytes, highest first, followed by one status byte, nine parameter
       // bytes in all.
       EXPECT_EQ(r.get_play_status.song_len, 240000u);
       EXPECT_EQ(r.get_play_status.song_pos, 1000u);
       EXPECT_EQ(r.get_play_status.play_status, 1);
     }},
    {"NotifyPlayStatus", kVendor, 13, vendor_pdu(0x31, {0x01, 0x02}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // The first parameter byte selects the event and with it the member of param that is valid.
       // Here 1 selects play_status, which takes the second byte.
       EXPECT_EQ(r.reg_notif.event_id, 1);
       EXPECT_EQ(r.reg_notif.param.play_status, 2);
     }},
    {"NotifyPlayStatusError", kVendor, 13, vendor_pdu(0x31, {0x01, 0xFF}), kHalBuf, 4, nullptr},
    {"NotifyPlayStatusOutOfRange", kVendor, 13, vendor_pdu(0x31, {0x01, 0x05}), kHalBuf, 1, nullptr},
    {"NotifyTrack", kVendor, 13, vendor_pdu(0x31, cat({{0x02}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       EXPECT_EQ(Bytes(r.reg_notif.param.track, r.reg_notif.param.track + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
     }},
    {"NotifyTrackReachedEnd", kVendor, 13, vendor_pdu(0x31, {0x03}), kHalBuf, 1, nullptr},
    {"NotifyTrackReachedStart", kVendor, 13, vendor_pdu(0x31, {0x04}), kHalBuf, 1, nullptr},
    {"NotifyPlayPosition", kVendor, 15, vendor_pdu(0x31, cat({{0x05}, be32(0x00012345)})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.play_pos, 0x00012345u); }},
    {"NotifyBattery", kVendor, 13, vendor_pdu(0x31, {0x06, 0x04}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.battery_status, 4); }},
    {"NotifyBatteryOutOfRange", kVendor, 13, vendor_pdu(0x31, {0x06, 0x05}), kHalBuf, 1, nullptr},
    {"NotifySystemStatusIsNotRead", kVendor, 13, vendor_pdu(0x31, {0x07, 0x00}), kHalBuf, 1, nullptr},
    {"NotifySettings", kVendor, 13, vendor_pdu(0x31, {0x08, 0x02, 0x02, 0x03, 0x03, 0x02}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // The message interleaves ids and values while the record keeps two parallel arrays. The
       // bytes 2, 3, 3, 2 after the count become the ids {2, 3} and the values {3, 2}.
       const tAVRC_PLAYER_APP_PARAM &p = r.reg_notif.param.player_setting;
       ASSERT_EQ(p.num_attr, 2);
       EXPECT_EQ(p.attr_id[0], 2);
       EXPECT_EQ(p.attr_value[0], 3);
       EXPECT_EQ(p.attr_id[1], 3);
       EXPECT_EQ(p.attr_value[1], 2);
     }},
    {"NotifyNoSettings", kVendor, 13, vendor_pdu(0x31, {0x08, 0x00}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.player_setting.num_attr, 0); }},
    {"NotifyTenSettingsReadsEight", kVendor, 13,
     vendor_pdu(0x31, cat({{0x08, 10}, Bytes{1, 1, 2, 1, 3, 1, 4, 1, 0x80, 9, 0x81, 9, 0x82, 9, 0x83, 9}})), kHalBuf,
     4, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.player_setting.num_attr, 8); }},
    {"NotifySettingOutOfRange", kVendor, 13, vendor_pdu(0x31, {0x08, 0x01, 0x01, 0x03}), kHalBuf, 1,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.player_setting.num_attr, 0); }},
    {"NotifyNowPlaying", kVendor, 13, vendor_pdu(0x31, {0x09}), kHalBuf, 4, nullptr},
    {"NotifyAvailablePlayers", kVendor, 13, vendor_pdu(0x31, {0x0A}), kHalBuf, 4, nullptr},
    {"NotifyAddressedPlayer", kVendor, 13, vendor_pdu(0x31, {0x0B, 0x00, 0x05, 0x12, 0x34}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // Two 16-bit numbers, highest byte first: 00 05 is the player and 12 34 the counter.
       EXPECT_EQ(r.reg_notif.param.addr_player.player_id, 5);
       EXPECT_EQ(r.reg_notif.param.addr_player.uid_counter, 0x1234);
     }},
    {"NotifyUids", kVendor, 13, vendor_pdu(0x31, {0x0C, 0xAB, 0xCD}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.uid_counter, 0xABCD); }},
    {"NotifyVolume", kVendor, 13, vendor_pdu(0x31, {0x0D, 0x40}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.volume, 0x40); }},
    {"NotifyUnknownEvent", kVendor, 13, vendor_pdu(0x31, {0x0E, 0x00}), kHalBuf, 1, nullptr},
    {"AbsoluteVolume", kVendor, 9, vendor_pdu(0x50, {0x33}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.volume.volume, 0x33); }},
    {"AddressedPlayer", kVendor, 9, vendor_pdu(0x60, {0x04}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.addr_player.pdu_status, 4); }},
    {"PlayItem", kVendor, 9, vendor_pdu(0x74, {0x04}), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.play_item.pdu_status, 4); }},
    {"AnotherPduIsNotRead", kVendor, 9, vendor_pdu(0x17, {}), kHalBuf, 0, nullptr},
    // Rejections carry the phone's status and nothing else is read: the
    // message ends right after the status byte.
    {"NotImplemented", kVendor, 8, vendor_pdu(0x20, {0x00}), kHalBuf, 0, nullptr},
    {"Rejected", kVendor, 10, vendor_pdu(0x20, {0x01}), kHalBuf, 1, nullptr},
    {"InTransition", kVendor, 11, vendor_pdu(0x31, {0x03}), kHalBuf, 3, nullptr},
    {"SetBrowsedPlayer", kBrowse, 0,
     browse_pdu(0x70, cat({{0x04}, be16(0x0102), be32(300), be16(0x006A), {0x02}, be16(1), text("A"), be16(3),
                           text("Bcd")})),
     kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       const tAVRC_SET_BR_PLAYER_RSP &b = r.br_player;
       EXPECT_EQ(b.uid_counter, 0x0102);
       EXPECT_EQ(b.num_items, 300u);
       EXPECT_EQ(b.charset_id, 0x006A);
       // The number of folder names, each sent as a 16-bit length and its text. The lengths 1 and
       // 3 differ so that a wrong step from one name to the next would show.
       ASSERT_EQ(b.folder_depth, 2);
       EXPECT_EQ(s(b.p_folders[0].p_str, b.p_folders[0].str_len), "A");
       EXPECT_EQ(s(b.p_folders[1].p_str, b.p_folders[1].str_len), "Bcd");
     }},
    {"SetBrowsedPlayerAtTheRoot", kBrowse, 0,
     browse_pdu(0x70, cat({{0x04}, be16(1), be32(3), be16(0x006A), {0x00}})), 0, 4,
     [](const tAVRC_RSP_REC &r) {
       // The case gives no room at all and still succeeds: a depth of 0 needs no entries, so the
       // list stays null.
       EXPECT_EQ(r.br_player.folder_depth, 0);
       EXPECT_EQ(r.br_player.p_folders, nullptr);
     }},
    {"FolderItemsOfEveryType", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(0x0A0B), be16(4), player_item(7, "Music"), folder_item(0x21, "Albums", 5),
                           media_item(0x31, "Track", {attr_entry(1, "Title"), attr_entry(7, "240000")}),
                           item(0x09, {0xDE, 0xAD})})),
     kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       const tAVRC_GET_ITEMS_RSP &g = r.get_items;
       EXPECT_EQ(g.uid_counter, 0x0A0B);
       // Four items of different kinds stand in one list, so each one is found correctly only if
       // the parser steps over the one before it by the right length.
       ASSERT_EQ(g.item_count, 4);
       const tAVRC_ITEM_PLAYER &p = g.p_item_list[0].u.player;
       EXPECT_EQ(g.p_item_list[0].item_type, AVRC_ITEM_PLAYER);
       // The case names only the id and the text; the other values expected here come from the
       // player_item() helper and must change together with it.
       EXPECT_EQ(p.player_id, 7);
       EXPECT_EQ(p.major_type, 1);
       EXPECT_EQ(p.sub_type, 2u);
       EXPECT_EQ(p.play_status, 1);
       EXPECT_EQ(p.features[15], 0xF0);
       EXPECT_EQ(p.charset_id, 0x006A);
       EXPECT_EQ(s(p.p_name, p.name_len), "Music");
       const tAVRC_ITEM_FOLDER &f = g.p_item_list[1].u.folder;
       EXPECT_EQ(g.p_item_list[1].item_type, AVRC_ITEM_FOLDER);
       // The folder checks the first byte of its UID and the media item below the last byte of its
       // own, so both ends of the eight-byte copy are covered.
       EXPECT_EQ(f.uid[0], 0x21);
       // The item is built with 5, not 1, to show that the parser normalizes the value instead of
       // copying it.
       EXPECT_EQ(f.playable, 1) << "stored as 0 or 1";
       EXPECT_EQ(s(f.p_name, f.name_len), "Albums");
       const tAVRC_ITEM_MEDIA &m = g.p_item_list[2].u.media;
       EXPECT_EQ(g.p_item_list[2].item_type, AVRC_ITEM_MEDIA);
       EXPECT_EQ(m.uid[7], 0x31);
       EXPECT_EQ(s(m.p_name, m.name_len), "Track");
       // Attributes of a media item are a list inside the list: their entries and texts share the
       // caller's buffer with the item records.
       ASSERT_EQ(m.attr_count, 2);
       EXPECT_EQ(m.p_attr_list[0].attr_id, 1u);
       EXPECT_EQ(s(m.p_attr_list[0].p_str, m.p_attr_list[0].str_len), "Title");
       EXPECT_EQ(m.p_attr_list[1].attr_id, 7u);
       EXPECT_EQ(s(m.p_attr_list[1].p_str, m.p_attr_list[1].str_len), "240000");
       EXPECT_EQ(g.p_item_list[3].item_type, 0x09) << "an unknown type keeps only its type";
     }},
    {"FolderItemsNone", kBrowse, 0, browse_pdu(0x71, cat({{0x04}, be16(1), be16(0)})), 0, 4,
     [](const tAVRC_RSP_REC &r) {
       // No items need no room, so this succeeds with a buffer of 0 bytes, and the list pointer
       // stays null.
       EXPECT_EQ(r.get_items.item_count, 0);
       EXPECT_EQ(r.get_items.p_item_list, nullptr);
     }},
    {"ChangePath", kBrowse, 0, browse_pdu(0x72, cat({{0x04}, be32(42)})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.chg_path.num_items, 42u); }},
    {"ItemAttributes", kBrowse, 0,
     browse_pdu(0x73, cat({{0x04, 0x02}, attr_entry(1, "Title"), attr_entry(3, "")})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       ASSERT_EQ(r.get_attrs.attr_count, 2);
       EXPECT_EQ(s(r.get_attrs.p_attr_list[0].p_str, r.get_attrs.p_attr_list[0].str_len), "Title");
       EXPECT_EQ(r.get_attrs.p_attr_list[1].attr_id, 3u);
       // An attribute with an empty text still counts as an entry; only its length is 0.
       EXPECT_EQ(r.get_attrs.p_attr_list[1].str_len, 0);
     }},
    {"UidCounterAndItems", kBrowse, 0, browse_pdu(0x80, cat({{0x04}, be16(0x0203), be32(77)})), kHalBuf, 4,
     [](const tAVRC_RSP_REC &r) {
       // 02 03 is the 16-bit counter and the next four bytes are the number of items.
       EXPECT_EQ(r.uid_items.uid_counter, 0x0203);
       EXPECT_EQ(r.uid_items.num_items, 77u);
     }},
    {"AnotherBrowsingPdu", kBrowse, 0, browse_pdu(0x75, {0x04}), kHalBuf, 0, nullptr},
    {"BrowsingStatusOtherThanSuccess", kBrowse, 0, browse_pdu(0x71, {0x0B}), kHalBuf, 0x0B, nullptr},
};

// Joins the shared fixture with one table row per test. The hostile table has its own suite of the
// same build, so both sets go through run() and its common checks.
class AvrcParsGoodTest : public AvrcWorld, public ::testing::WithParamInterface<RspCase> {};
TEST_P(AvrcParsGoodTest, GivesTheRecord) { run(GetParam()); }
// The generator turns the row's name into the test's suffix. Two rows of the same name would make
// googletest abort at registration.
INSTANTIATE_TEST_SUITE_P(Answers, AvrcParsGoodTest, ::testing::ValuesIn(kGoodAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

class AvrcParsTest : public AvrcWorld {};

// When the phone answers with a status other than 4, that status is handed on and only the rsp
// header of the record may change.
TEST_F(AvrcParsTest, ABrowsingErrorLeavesTheRestOfTheRecordUntouched) {
  const Exact pdu(browse_pdu(0x71, {0x0B}));
  const tAVRC_MSG_REC msg = browse_msg(pdu);
  tAVRC_RSP_REC rec;
  // A pattern other than zero is needed here: in a zeroed record, a parser that cleared the
  // remaining fields would go unnoticed.
  memset(&rec, 0x5A, sizeof(rec));
  tAVRC_RSP_REC before = rec;
  Exact buf = caller_buf(64);
  EXPECT_EQ(AVRC_ParsResponse(&msg, &rec, buf.data(), 64), 0x0B);
  EXPECT_EQ(rec.rsp.pdu, 0x71);
  EXPECT_EQ(rec.rsp.status, 0x0B);
  EXPECT_EQ(rec.rsp.opcode, AVRC_OP_BROWSE);
  // The header was checked field by field above and is meant to differ. Copying it over leaves
  // only the rest of the record for the byte comparison.
  before.rsp = rec.rsp;
  EXPECT_EQ(memcmp(&rec, &before, sizeof(rec)), 0);
  // The buffer from caller_buf() starts out filled with 0xA5, so any other byte would be a write
  // by the parser.
  EXPECT_EQ(Bytes(buf.data(), buf.data() + 64), Bytes(64, 0xA5)) << "nothing written to the caller buffer";
}

// Only operation 0x7E with the five bytes of a known company and navigation id 0 or 1 gives status
// 4 and a PDU. Every other row gives status 0 and leaves the PDU field alone.
TEST_F(AvrcParsTest, GroupNavigationAndOtherPassThroughs) {
  struct Case {
    const char *name;
    uint8_t op_id;
    Bytes data;
    tAVRC_STS status;
    uint8_t pdu;
  } cases[] = {
      {"next group", 0x7E, group_nav_data(0), 4, 0},
      {"previous group", 0x7E, group_nav_data(1), 4, 1},
      {"navigation id 2", 0x7E, group_nav_data(2), 0, 0xEE},
      {"another company", 0x7E, {0x00, 0x19, 0x59, 0x00, 0x01}, 0, 0xEE},
      {"four bytes", 0x7E, {0x00, 0x19, 0x58, 0x00}, 0, 0xEE},
      {"play", 0x44, {}, 0, 0xEE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Exact data(c.data);
    const tAVRC_MSG_REC msg = pass_msg(AVRC_RSP_ACCEPT, c.op_id, data);
    tAVRC_RSP_REC rec{};
    // The marker has to differ from 0 and 1, which are real results: 0 is what the next-group row
    // expects, so a zeroed field could not tell a written PDU from an untouched one.
    rec.rsp.pdu = 0xEE;
    // Pass-through answers store nothing outside the record, so a null buffer of length 0 is
    // enough even for the rows that succeed.
    EXPECT_EQ(AVRC_ParsResponse(&msg, &rec, nullptr, 0), c.status);
    EXPECT_EQ(rec.rsp.pdu, c.pdu);
    EXPECT_EQ(rec.rsp.opcode, AVRC_OP_PASS_THRU);
  }
}

TEST_F(AvrcParsTest, UnknownOpcodeOrNullArgumentsAreInternalErrors) {
  // Must exist before the first parser call, since it has to catch the line that call logs.
  qxtest::LogCapture log;
  tAVRC_MSG_REC msg{};
  msg.hdr.opcode = AVRC_OP_UNIT_INFO;
  tAVRC_RSP_REC rec{};
  EXPECT_EQ(AVRC_ParsResponse(&msg, &rec, nullptr, 0), AVRC_STS_INTERNAL_ERR);
  // An opcode the parser does not know still gets its status and the opcode itself written into
  // the record.
  EXPECT_EQ(rec.rsp.status, AVRC_STS_INTERNAL_ERR);
  EXPECT_EQ(rec.rsp.opcode, AVRC_OP_UNIT_INFO);
  EXPECT_TRUE(log.contains("AVRC_ParsResponse() unknown opcode:0x30"));
  // With a null message or record only the return value can report the error.
  EXPECT_EQ(AVRC_ParsResponse(nullptr, &rec, nullptr, 0), AVRC_STS_INTERNAL_ERR);
  EXPECT_EQ(AVRC_ParsResponse(&msg, nullptr, nullptr, 0), AVRC_STS_INTERNAL_ERR);
}

// ---- The room rules of the caller's buffer ----

TEST_F(AvrcParsTest, SevenAttributesNeedMoreThanTheirEntries) {
  Bytes params{0x07};
  for (uint32_t id = 1; id <= 7; ++id) params = cat({params, attr_entry(id, "")});
  const size_t entries = 7 * sizeof(avrc_attr_entry);  // 84 on the head unit
  // With room for exactly seven entries the result is no entry at all, not six: the count stays 0
  // and the list null.
  RspCase c{"", kVendor, 12, vendor_pdu(0x20, params), entries, 3, [](const tAVRC_RSP_REC &r) {
              EXPECT_EQ(r.get_elem_attrs.num_attr, 0);
              EXPECT_EQ(r.get_elem_attrs.p_attrs, nullptr);
            }};
  run(c);
  // The same message with a single byte more must succeed with all seven entries.
  c.buf_len = entries + 1;
  c.status = 4;
  c.check = [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_elem_attrs.num_attr, 7); };
  run(c);
}

// The comparison is strict: a text as long as the room left is stored whole but already counts as
// not fitting, so the status is 3 although nothing is lost.
TEST_F(AvrcParsTest, ATextNotShorterThanTheRoomLeftIsCut) {
  const size_t room = 2 * sizeof(avrc_attr_entry) + 9;
  const Bytes pdu = vendor_pdu(0x20, cat({{0x02}, attr_entry(1, "abcd"), attr_entry(2, "efghi")}));
  // 4 bytes leave 5: "efghi" is as long as the room left.
  run({"", kVendor, 12, pdu, room, 3, [](const tAVRC_RSP_REC &r) {
         ASSERT_EQ(r.get_elem_attrs.num_attr, 2);
         EXPECT_EQ(s(r.get_elem_attrs.p_attrs[1].p_str, r.get_elem_attrs.p_attrs[1].str_len), "efghi");
       }});
  // One byte less leaves 4 after "abcd", so the second text really is shortened to "efgh". The
  // entry is still counted.
  run({"", kVendor, 12, pdu, room - 1, 3, [](const tAVRC_RSP_REC &r) {
         ASSERT_EQ(r.get_elem_attrs.num_attr, 2);
         EXPECT_EQ(s(r.get_elem_attrs.p_attrs[1].p_str, r.get_elem_attrs.p_attrs[1].str_len), "efgh");
       }});
  // Here 6 bytes are left for the 5 of "efghi", the smallest room that gives status 4.
  run({"", kVendor, 12, pdu, room + 1, 4, nullptr});
}

// Folder names differ from attribute texts in that the parse stops at the first one that does not
// fit. That name itself is kept and counted; the names after it are not.
TEST_F(AvrcParsTest, AFolderNameAsLongAsTheRoomLeftIsCutAndEndsTheParse) {
  const Bytes pdu = browse_pdu(0x70, cat({{0x04}, be16(1), be32(3), be16(0x006A), {0x02}, be16(3), text("abc"),
                                          be16(1), text("d")}));
  // Room for both entries and exactly the 3 bytes of "abc", so the equal length already ends the
  // parse and "d" is never stored.
  const size_t room = 2 * sizeof(avrc_folder_name_entry) + 3;
  run({"", kBrowse, 0, pdu, room, 3, [](const tAVRC_RSP_REC &r) {
         ASSERT_EQ(r.br_player.folder_depth, 1);
         EXPECT_EQ(s(r.br_player.p_folders[0].p_str, r.br_player.p_folders[0].str_len), "abc");
       }});
  // With 5 bytes for the texts, "abc" leaves 2 and "d" needs 1, so both names pass the strict
  // comparison.
  run({"", kBrowse, 0, pdu, room + 2, 4, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.br_player.folder_depth, 2); }});
  // The entries alone use up the buffer, so not even the first name is counted.
  run({"", kBrowse, 0, pdu, 2 * sizeof(avrc_folder_name_entry), 3,
       [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.br_player.folder_depth, 0); }});
}

TEST_F(AvrcParsTest, FolderItemsWhoseRecordsDoNotFitGiveNoItems) {
  const Bytes pdu = browse_pdu(
      0x71, cat({{0x04}, be16(1), be16(3), folder_item(1, "a"), folder_item(2, "b"), folder_item(3, "c")}));
  // Keeps the 100 used below honest: if the records ever shrank enough for three to fit, the first
  // run would no longer test missing room, and the build stops instead.
  static_assert(3 * sizeof(avrc_item_record) > 100);
  const auto none = [](const tAVRC_RSP_REC &r) {
    EXPECT_EQ(r.get_items.item_count, 0);
    EXPECT_EQ(r.get_items.p_item_list, nullptr);
  };
  run({"", kBrowse, 0, pdu, 100, 3, none});
  // Room for exactly the three records is also refused, as there must be something left for the
  // texts.
  run({"", kBrowse, 0, pdu, 3 * sizeof(avrc_item_record), 3, none});
  // Of the 3 text bytes "a" and "b" take one each, which leaves 1 for "c". Equal length counts as
  // not fitting, so the status is 3, yet all three items are reported.
  run({"", kBrowse, 0, pdu, 3 * sizeof(avrc_item_record) + 3, 3,
       [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 3) << "the last name cut"; }});
  // The fourth byte leaves 2 for "c", and the strict comparison holds for every name.
  run({"", kBrowse, 0, pdu, 3 * sizeof(avrc_item_record) + 4, 4, nullptr});
}

// The same rules as for element attributes, reached through the browsing PDU: exactly the entries
// gives nothing, 2 more bytes give both entries with status 3, and 3 more leave 2 bytes for the
// last one-byte text and succeed.
TEST_F(AvrcParsTest, ItemAttributesWhoseEntriesDoNotFitGiveNone) {
  const Bytes pdu = browse_pdu(0x73, cat({{0x04, 0x02}, attr_entry(1, "a"), attr_entry(2, "b")}));
  run({"", kBrowse, 0, pdu, 2 * sizeof(avrc_attr_entry), 3, [](const tAVRC_RSP_REC &r) {
         EXPECT_EQ(r.get_attrs.attr_count, 0);
         EXPECT_EQ(r.get_attrs.p_attr_list, nullptr);
       }});
  run({"", kBrowse, 0, pdu, 2 * sizeof(avrc_attr_entry) + 2, 3,
       [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_attrs.attr_count, 2); }});
  run({"", kBrowse, 0, pdu, 2 * sizeof(avrc_attr_entry) + 3, 4, nullptr});
}

// Walks the buffer through its layout for one media item: record, name, padding, attribute
// entries, attribute texts. The padding depends on the platform; with a record of 40 bytes the
// name ends at 45 and the entries start at 48, for an alignment of 4 as well as 8.
TEST_F(AvrcParsTest, MediaItemRoomRules) {
  const Bytes media = media_item(0x31, "Track", {attr_entry(1, "Title"), attr_entry(2, "Band")});
  const Bytes pdu = browse_pdu(0x71, cat({{0x04}, be16(1), be16(1), media}));
  const size_t rec = sizeof(avrc_item_record);
  // Entries go right after the name, aligned for them.
  const size_t after_name = (rec + 5 + alignof(avrc_attr_entry) - 1) / alignof(avrc_attr_entry) *
                            alignof(avrc_attr_entry);
  // The sizes in the rows add the text bytes to this. "Title" takes 5, so 5 + 4 leaves just the
  // length of "Band" and gives status 3, 5 + 3 cuts it to "Ban", and 5 + 5 is the first size to
  // succeed.
  const size_t entries = 2 * sizeof(avrc_attr_entry);
  struct Case {
    const char *name;
    size_t buf_len;
    tAVRC_STS status;
    std::string item_name;
    uint8_t attr_count;
    // The text of the last attribute kept; it is compared only when attr_count is not 0.
    std::string last_text;
  } cases[] = {
      {"a name longer than the room is cut and keeps no attributes", rec + 4, 3, "Trac", 0, ""},
      {"a name as long as the room fits, its entries do not", rec + 5, 3, "Track", 0, ""},
      {"entries that do not fit leave the name", after_name + entries - 1, 3, "Track", 0, ""},
      {"an attribute text as long as the room is cut", after_name + entries + 5 + 4, 3, "Track", 2, "Band"},
      {"one byte short of the second text", after_name + entries + 5 + 3, 3, "Track", 2, "Ban"},
      {"all fit", after_name + entries + 5 + 5, 4, "Track", 2, "Band"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference is fine because run() calls the check before it returns,
    // while the row is still alive.
    run({"", kBrowse, 0, pdu, c.buf_len, c.status, [&c](const tAVRC_RSP_REC &r) {
           ASSERT_EQ(r.get_items.item_count, 1);
           const tAVRC_ITEM_MEDIA &m = r.get_items.p_item_list[0].u.media;
           EXPECT_EQ(s(m.p_name, m.name_len), c.item_name);
           ASSERT_EQ(m.attr_count, c.attr_count);
           // Without attributes the index below would be -1.
           if (c.attr_count != 0) {
             EXPECT_EQ(s(m.p_attr_list[c.attr_count - 1].p_str, m.p_attr_list[c.attr_count - 1].str_len),
                       c.last_text);
           }
         }});
  }
}

// This PDU accepts exactly 9 parameter bytes. With 8 the fields that are present are still stored,
// and with 10 the answer is refused as well.
TEST_F(AvrcParsTest, PlayStatusWithAShortParameterLength) {
  // Parameter length 8: the song length and position are read, the play
  // status is not there.
  run({"", kVendor, 12, vendor_pdu(0x30, cat({be32(5), be32(6)})), kHalBuf, 3, [](const tAVRC_RSP_REC &r) {
         EXPECT_EQ(r.get_play_status.song_len, 5u);
         EXPECT_EQ(r.get_play_status.song_pos, 6u);
         // Zero is what run() put there, not something read from the message.
         EXPECT_EQ(r.get_play_status.play_status, 0);
       }});
  run({"", kVendor, 12, vendor_pdu(0x30, cat({be32(5), be32(6), {1, 0}})), kHalBuf, 3, nullptr});
}

// Fixes the wording of the log line and its numbers: attribute index 0, a text of 6 bytes, 4 bytes
// left after the entry, and 1 attribute announced.
TEST_F(AvrcParsTest, NotEnoughRoomIsLogged) {
  qxtest::LogCapture log;
  run({"", kVendor, 12, vendor_pdu(0x20, cat({{0x01}, attr_entry(1, "abcdef")})), sizeof(avrc_attr_entry) + 4, 3,
       nullptr});
  EXPECT_TRUE(log.contains("GET_ELEMENT_ATTR not enough room:[0] len orig/left: 6/4, orig num_attr:1")) << log.dump();
}

// ---- Hostile answers ----

// The parameters as announced by the header, with fewer bytes behind it.
Bytes short_vendor(uint8_t pdu, uint16_t announced, const Bytes &params) {
  // A vendor header has four bytes: the PDU, a zero byte and the 16-bit length. The length is
  // taken as given and not from params, which is the point of this helper.
  return cat({{pdu, 0x00}, be16(announced), params});
}
// The browsing header has no second byte, so its length starts right after the PDU and the header
// takes three bytes.
Bytes short_browse(uint8_t pdu, uint16_t announced, const Bytes &params) {
  return cat({{pdu}, be16(announced), params});
}

// Each row expects status 3. Lists keep the elements that were wholly present before the data
// ended: 255 announced event ids with 3 behind them give a count of 3, and a second company id
// missing its last byte gives 1. A rejection without its status byte also ends in 3, as there is
// no phone status to hand on.
const RspCase kHostileAnswers[] = {
    {"VendorOfNoByte", kVendor, 12, {}, kHalBuf, 3, nullptr},
    {"VendorOfThreeBytes", kVendor, 12, {0x20, 0x00, 0x00}, kHalBuf, 3, nullptr},
    {"ParameterLengthBeyondTheData", kVendor, 12, short_vendor(0x20, 10, {0x01, 0x00, 0x00, 0x00, 0x01}), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_elem_attrs.num_attr, 0); }},
    {"RejectionWithoutItsStatus", kVendor, 10, vendor_pdu(0x20, {}), kHalBuf, 3, nullptr},
    {"RejectionAnnouncingItsStatusOnly", kVendor, 10, short_vendor(0x20, 1, {}), kHalBuf, 3, nullptr},
    {"CapabilitiesWithoutTheirCount", kVendor, 12, vendor_pdu(0x10, {0x03}), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_caps.count, 0); }},
    {"Count255With3EventIds", kVendor, 12, vendor_pdu(0x10, {0x03, 0xFF, 0x01, 0x02, 0x03}), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_caps.count, 3); }},
    {"CompanyIdCutShort", kVendor, 12, vendor_pdu(0x10, {0x02, 0x02, 0x00, 0x19, 0x58, 0x00, 0x10}), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_caps.count, 1); }},
    {"Count255With3AttributeIds", kVendor, 12, vendor_pdu(0x11, {0xFF, 0x01, 0x02, 0x03}), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.list_app_attr.num_attr, 3); }},
    {"Count255With2Values", kVendor, 12, vendor_pdu(0x12, {0xFF, 0x01, 0x02}), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.list_app_values.num_val, 2); }},
    {"FivePairsWith2Present", kVendor, 12, vendor_pdu(0x13, {0x05, 1, 2, 2, 3, 3}), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_cur_app_val.num_val, 2); }},
    {"SevenAttributesWith2Present", kVendor, 12,
     vendor_pdu(0x20, cat({{0x07}, attr_entry(1, "One"), attr_entry(2, "Two")})), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) {
       // All seven entries would fit the buffer here, so the two that arrived are read and the
       // count is lowered to them.
       ASSERT_EQ(r.get_elem_attrs.num_attr, 2);
       EXPECT_EQ(s(r.get_elem_attrs.p_attrs[1].p_str, r.get_elem_attrs.p_attrs[1].str_len), "Two");
     }},
    {"ATextLengthPastTheEnd", kVendor, 12,
     vendor_pdu(0x20, cat({{0x01}, be32(1), be16(0x006A), be16(100), text("abc")})), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_elem_attrs.num_attr, 0); }},
    {"AnEntryHeaderCutShort", kVendor, 12, vendor_pdu(0x20, cat({{0x01}, be32(1), be16(0x006A)})), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_elem_attrs.num_attr, 0); }},
    {"PlayStatusOfNoParameter", kVendor, 12, vendor_pdu(0x30, {}), kHalBuf, 3, nullptr},
    {"NotificationWithoutEvent", kVendor, 13, vendor_pdu(0x31, {}), kHalBuf, 3, nullptr},
    {"NotificationWithoutValue", kVendor, 13, vendor_pdu(0x31, {0x05, 0x00, 0x01}), kHalBuf, 3, nullptr},
    {"TrackCutShort", kVendor, 13, vendor_pdu(0x31, {0x02, 1, 2, 3}), kHalBuf, 3, nullptr},
    {"SettingsAnnouncing8PairsWith3Present", kVendor, 13, vendor_pdu(0x31, {0x08, 0x08, 1, 1, 2, 2, 3, 3}), kHalBuf,
     3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.reg_notif.param.player_setting.num_attr, 3); }},
    {"VolumeOfNoByte", kVendor, 9, vendor_pdu(0x50, {}), kHalBuf, 3, nullptr},
    {"VolumeOfTwoBytes", kVendor, 9, vendor_pdu(0x50, {0x10, 0x11}), kHalBuf, 3, nullptr},
    {"BrowsingOfNoByte", kBrowse, 0, {}, kHalBuf, 3, nullptr},
    {"BrowsingOfOneByte", kBrowse, 0, {0x71}, kHalBuf, 3, nullptr},
    {"BrowsingOfTwoBytes", kBrowse, 0, {0x71, 0x00}, kHalBuf, 3, nullptr},
    {"BrowsingOfThreeBytes", kBrowse, 0, {0x71, 0x00, 0x01}, kHalBuf, 3, nullptr},
    {"BrowsingWithoutItsStatus", kBrowse, 0, browse_pdu(0x71, {}), kHalBuf, 3, nullptr},
    {"BrowsingLengthBeyondTheData", kBrowse, 0, short_browse(0x72, 5, {0x04, 0x00}), kHalBuf, 3, nullptr},
    {"BrowsedPlayerWithoutDepth", kBrowse, 0, browse_pdu(0x70, cat({{0x04}, be16(1), be32(3), be16(0x006A)})),
     kHalBuf, 3, nullptr},
    {"ThreeFolderNamesWithOnePresent", kBrowse, 0,
     browse_pdu(0x70, cat({{0x04}, be16(1), be32(3), be16(0x006A), {0x03}, be16(2), text("ab")})), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.br_player.folder_depth, 1); }},
    {"AFolderNamePastTheEnd", kBrowse, 0,
     browse_pdu(0x70, cat({{0x04}, be16(1), be32(3), be16(0x006A), {0x01}, be16(9), text("ab")})), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.br_player.folder_depth, 0); }},
    {"ItemLengthShorterThanItsFields", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(2), folder_item(1, "ok"),
                           item(AVRC_ITEM_FOLDER, cat({uid(2), {0x00, 0x01}}))})),
     kHalBuf, 3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 1); }},
    {"ItemLengthLongerThanWhatIsLeft", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(1), {AVRC_ITEM_FOLDER}, be16(200), uid(2)})), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 0); }},
    {"AFolderNameRunningPastItsItem", kBrowse, 0,
     // The item says 15 bytes, its name 10; a second item's bytes follow.
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(2), {AVRC_ITEM_FOLDER}, be16(15), uid(1), {0x00, 0x01},
                           be16(0x006A), be16(10), text("a"), folder_item(2, "second")})),
     kHalBuf, 3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 0); }},
    {"APlayerNameRunningPastItsItem", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(1), {AVRC_ITEM_PLAYER}, be16(31), be16(7), {0x01}, be32(2), {0x01},
                           Bytes(16, 0), be16(0x006A), be16(5), text("abc")})),
     kHalBuf, 3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 0); }},
    {"AnAttributeTextRunningPastItsItem", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(2), item(AVRC_ITEM_MEDIA, cat({uid(1), {0x00}, be16(0x006A),
                                                                                  be16(1), text("m"), {0x01},
                                                                                  be32(1), be16(0x006A), be16(6),
                                                                                  text("ab")})),
                           folder_item(2, "second")})),
     kHalBuf, 3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 0); }},
    {"AMediaItemWithoutItsAttributeCount", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(1), item(AVRC_ITEM_MEDIA, cat({uid(1), {0x00}, be16(0x006A),
                                                                                  be16(1), text("m")}))})),
     kHalBuf, 3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 0); }},
    {"An8BitItemLength", kBrowse, 0, browse_pdu(0x71, cat({{0x04}, be16(1), be16(1), {AVRC_ITEM_FOLDER, 0x00}})),
     kHalBuf, 3, nullptr},
    {"65535ItemsWithOnePresent", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(0xFFFF), folder_item(1, "a")})), kHalBuf, 3,
     [](const tAVRC_RSP_REC &r) {
       // Records for every announced item must fit before the first is read. 65535 of them exceed
       // any 16-bit buffer length, so even the item that is present is dropped. The later row that
       // announces three has the room and keeps its one item.
       EXPECT_EQ(r.get_items.item_count, 0);
       EXPECT_EQ(r.get_items.p_item_list, nullptr);
     }},
    {"65535ItemsWithOnePresentIntoTheLargestBuffer", kBrowse, 0,
     browse_pdu(0x71, cat({{0x04}, be16(1), be16(0xFFFF), folder_item(1, "a")})), 0xFFFF, 3,
     [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 0); }},
    {"ThreeItemsWithOnePresent", kBrowse, 0, browse_pdu(0x71, cat({{0x04}, be16(1), be16(3), folder_item(1, "a")})),
     kHalBuf, 3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_items.item_count, 1); }},
    {"ChangePathCutShort", kBrowse, 0, browse_pdu(0x72, {0x04, 0x00, 0x00}), kHalBuf, 3, nullptr},
    {"ThreeItemAttributesWithOnePresent", kBrowse, 0, browse_pdu(0x73, cat({{0x04, 0x03}, attr_entry(1, "a")})),
     kHalBuf, 3, [](const tAVRC_RSP_REC &r) { EXPECT_EQ(r.get_attrs.attr_count, 1); }},
    {"UidItemsCutShort", kBrowse, 0, browse_pdu(0x80, {0x04, 0x00, 0x01, 0x00}), kHalBuf, 3, nullptr},
};

// Several rows put a valid second item behind a broken one. A folder item of 15 bytes has 14
// before its name and so holds 1 byte of text, while the name claims 10; those bytes exist in the
// message but belong to the next item, so the bound has to be the item and not the message.
class AvrcParsHostileTest : public AvrcWorld, public ::testing::WithParamInterface<RspCase> {};
// The checks are those of the good answers. What makes the rows strict is the exact allocation: a
// memory checker can notice a read even one byte past the message.
TEST_P(AvrcParsHostileTest, ReadsNothingOutsideTheMessage) { run(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Answers, AvrcParsHostileTest, ::testing::ValuesIn(kHostileAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace avrctest
