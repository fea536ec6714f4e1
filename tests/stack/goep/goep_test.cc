// ctest: WRAP=SDP_AddProtocolList,BTM_SetSecurityLevel,GKI_send_msg
// The generic object-exchange functions against SDP's local database: the
// records of servers on an RFCOMM channel and on an L2CAP PSM as peers read
// them, the refusals of bad parameters, a failing attribute leaving no
// record, the security level handed to the security manager, and the answer
// messages posted to the stack task.
#include <cstring>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btu.h"
#include "goep_api.h"
#include "../sdp/sdp_world.h"

namespace {

// Linker wraps stand between the object-exchange functions and three of their callees: one can be
// made to fail, one records its arguments and returns a chosen result, and one keeps the posted
// message instead of delivering it. The globals carry that state between the wraps and the tests,
// so the fixture resets them before each test and frees the kept messages afterwards. A test sets
// a failure flag if it needs one, makes the call, then looks at the result, at the database
// through the record handle, or at the recorded calls.
bool g_fail_proto = false;
bool g_fail_sec = false;
struct SecCall {
  bool orig;
  std::string name;
  uint8_t service_id;
  uint16_t level, psm;
  uint32_t proto, chan;
};
std::vector<SecCall> g_sec;
struct Posted {
  uint8_t task, mbox;
  BT_HDR *p_msg;
};
// Owns the messages it holds: the wrap below delivers them to no task, so TearDown has to free
// them.
std::vector<Posted> g_posted;

}  // namespace

extern "C" {
// With the linker's --wrap option, calls to SDP_AddProtocolList land in the __wrap_ function,
// while the __real_ name reaches the original. C linkage keeps these names unmangled so that the
// linker can match them.
bool __real_SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_ENTRY *p_elem_list);
bool __wrap_SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_ENTRY *p_elem_list) {
  if (g_fail_proto) return false;
  return __real_SDP_AddProtocolList(handle, num_elem, p_elem_list);
}
// The name is copied into a std::string, so it must not be null here. The call is recorded even
// when it is told to fail.
bool __wrap_BTM_SetSecurityLevel(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level,
                                 uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id) {
  g_sec.push_back({is_originator, p_name, service_id, sec_level, psm, mx_proto_id, mx_chan_id});
  return !g_fail_sec;
}
void __wrap_GKI_send_msg(uint8_t task_id, uint8_t mbox, void *p_msg) {
  g_posted.push_back({task_id, mbox, static_cast<BT_HDR *>(p_msg)});
}
}

namespace sdptest {
namespace {

class GoepTest : public SdpWorld {
 protected:
  void SetUp() override {
    SdpWorld::SetUp();
    g_fail_proto = g_fail_sec = false;
    g_sec.clear();
    g_posted.clear();
  }
  void TearDown() override {
    // The buffers go back to GKI before the base class takes its world down.
    for (const Posted &p : g_posted) GKI_freebuf(p.p_msg);
    g_posted.clear();
    SdpWorld::TearDown();
  }
};

const uint16_t kClasses[] = {0x1106, 0x1105};

// Sequence(UUID L2CAP) ... as SDP stores a protocol list.
const Bytes kRfcProto = {0x35, 0x11, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19,
                         0x00, 0x03, 0x08, 0x09, 0x35, 0x03, 0x19, 0x00, 0x08};
// The outer 0x0A counts ten bytes: two inner sequences of five, each 35 03 19 and a two-byte UUID.
const Bytes kL2cProto = {0x35, 0x0A, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x03, 0x19, 0x00, 0x08};

// Drops the outer sequence's two-byte header, as the database keeps only the elements: the 12
// bytes of kL2cProto become 10. This fits only a list whose length takes one byte (0x35).
Bytes stored(const Bytes &seq) { return Bytes(seq.begin() + 2, seq.end()); }

TEST_F(GoepTest, AnRfcommServersRecordHoldsItsChannelNameProfileAndBrowseGroup) {
  uint32_t handle = 0;
  // Channel 9 must show up as 08 09 in the protocol list, and version 0x0102 as 09 01 02 after the
  // profile's UUID.
  ASSERT_EQ(GOEP_Register("File Transfer", &handle, 9, 2, kClasses, 0x1106, 0x0102), GOEP_SUCCESS);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(value(handle, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x06, 0x19, 0x11, 0x05}));
  EXPECT_EQ(value(handle, ATTR_ID_PROTOCOL_DESC_LIST), stored(kRfcProto));
  // The stored name includes its terminating zero.
  EXPECT_EQ(value(handle, 0x0100), (Bytes{'F', 'i', 'l', 'e', ' ', 'T', 'r', 'a', 'n', 's', 'f', 'e', 'r', 0}));
  EXPECT_EQ(value(handle, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x06, 0x09, 0x01, 0x02}));
  EXPECT_EQ(value(handle, 0x0005), (Bytes{0x19, 0x10, 0x02}));
  EXPECT_FALSE(has_attr(handle, GOEP_ATTR_L2CAP_PSM));
}

TEST_F(GoepTest, AnL2capServersRecordHoldsItsPsmMostSignificantByteFirst) {
  uint32_t handle = 0;
  ASSERT_EQ(GOEP_Register2("PBAP", &handle, 0x1005, 1, kClasses, 0x1130, 0x0102), GOEP_SUCCESS);
  EXPECT_EQ(value(handle, ATTR_ID_PROTOCOL_DESC_LIST), stored(kL2cProto));
  EXPECT_EQ(value(handle, GOEP_ATTR_L2CAP_PSM), (Bytes{0x10, 0x05}));
  // As a peer reads it: an unsigned 16-bit integer.
  const Bytes rec = read_record(handle);
  // The attribute's id, 0x0200, and its value each carry the 0x09 descriptor of a 16-bit unsigned
  // integer.
  const Bytes psm_attr = {0x09, 0x02, 0x00, 0x09, 0x10, 0x05};
  EXPECT_NE(std::search(rec.begin(), rec.end(), psm_attr.begin(), psm_attr.end()), rec.end());
  EXPECT_EQ(value(handle, 0x0005), (Bytes{0x19, 0x10, 0x02}));
  EXPECT_EQ(value(handle, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x02}));
}

TEST_F(GoepTest, AnEmptyNameOrVersionZeroLeavesItsAttributeOut) {
  uint32_t handle = 0;
  ASSERT_EQ(GOEP_Register("", &handle, 3, 1, kClasses, 0x1105, 0), GOEP_SUCCESS);
  EXPECT_FALSE(has_attr(handle, 0x0100));
  EXPECT_FALSE(has_attr(handle, ATTR_ID_BT_PROFILE_DESC_LIST));
  uint32_t handle2 = 0;
  // A null name must act like the empty one above.
  ASSERT_EQ(GOEP_Register2(nullptr, &handle2, 0x1001, 1, kClasses, 0x1105, 0), GOEP_SUCCESS);
  EXPECT_FALSE(has_attr(handle2, 0x0100));
  EXPECT_FALSE(has_attr(handle2, ATTR_ID_BT_PROFILE_DESC_LIST));
}

TEST_F(GoepTest, BadParametersAreRefusedWithNoRecord) {
  // A value no call should touch, checked again at the end.
  uint32_t handle = 0xAA;
  const uint16_t before = record_count();
  EXPECT_EQ(GOEP_Register("x", &handle, 0, 1, kClasses, 0x1105, 0x0100), GOEP_INVALID_PARAM);
  EXPECT_EQ(GOEP_Register("x", nullptr, 5, 1, kClasses, 0x1105, 0x0100), GOEP_INVALID_PARAM);
  // A valid PSM has an odd low byte and an even high byte. 0x1002 breaks the first rule, 0x1101
  // the second and 0x0100 both; 0x1001 is valid, so its refusal can come only from the null handle
  // pointer.
  struct Case {
    uint16_t psm;
    bool handle;
  } cases[] = {{0x1002, true}, {0x1101, true}, {0x0100, true}, {0x1001, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.psm);
    EXPECT_EQ(GOEP_Register2("x", c.handle ? &handle : nullptr, c.psm, 1, kClasses, 0x1105, 0x0100),
              GOEP_INVALID_PARAM);
  }
  EXPECT_EQ(record_count(), before);
  EXPECT_EQ(handle, 0xAAu);
}

TEST_F(GoepTest, AFailingProtocolListDeletesTheRecord) {
  g_fail_proto = true;
  const uint16_t before = record_count();
  uint32_t handle = 0;
  EXPECT_EQ(GOEP_Register("x", &handle, 5, 1, kClasses, 0x1105, 0x0100), GOEP_ADD_ATTR_FAILED);
  EXPECT_EQ(sdp_db_find_record(handle), nullptr);
  EXPECT_EQ(GOEP_Register2("x", &handle, 0x1003, 1, kClasses, 0x1105, 0x0100), GOEP_ADD_ATTR_FAILED);
  EXPECT_EQ(sdp_db_find_record(handle), nullptr);
  // The count catches a record left behind under a handle the caller was never given.
  EXPECT_EQ(record_count(), before);
}

TEST_F(GoepTest, TheSecurityLevelReachesTheSecurityManagerForTheChannel) {
  EXPECT_EQ(GOEP_SetSecurityLevel(0, "Object Push", 5, 0x12, 7), 1);
  EXPECT_EQ(GOEP_SetSecurityLevel(1, nullptr, 6, 0x00, 8), 1);
  EXPECT_EQ(GOEP_SetSecurityLevel(0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 5, 0x12, 9), 1);
  // Set after three good calls; the failing one is still recorded, which makes four.
  g_fail_sec = true;
  EXPECT_EQ(GOEP_SetSecurityLevel(0, "x", 5, 0x12, 7), 0);
  ASSERT_EQ(g_sec.size(), 4u);
  EXPECT_FALSE(g_sec[0].orig);
  EXPECT_EQ(g_sec[0].name, "Object Push");
  EXPECT_EQ(g_sec[0].service_id, 5);
  EXPECT_EQ(g_sec[0].level, 0x12);
  // RFCOMM's PSM and its protocol id are both 3; the server channel travels separately as 7.
  EXPECT_EQ(g_sec[0].psm, 3);
  EXPECT_EQ(g_sec[0].proto, 3u);
  EXPECT_EQ(g_sec[0].chan, 7u);
  EXPECT_TRUE(g_sec[1].orig);
  EXPECT_EQ(g_sec[1].name, "");
  // The 26 letters are cut to 21, A to U.
  EXPECT_EQ(g_sec[2].name, "ABCDEFGHIJKLMNOPQRSTU");
}

TEST_F(GoepTest, AnswersArePostedWithTheCallersEventToTheStackTask) {
  GOEP_OpenRsp(-7, 2, 0x01020304, 0x1801);
  GOEP_ReadRsp(5, 1, 700, 0x1802);
  GOEP_WriteRsp(6, 3, 0x1803);
  GOEP_DirentryRsp(4, 0x1804);
  ASSERT_EQ(g_posted.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(g_posted[i].task, BTU_TASK);
    EXPECT_EQ(g_posted[i].mbox, TASK_MBOX_0);
    EXPECT_EQ(g_posted[i].p_msg->event, 0x1801 + i);
    // The length stays 0 although a response follows the header, so a receiver has to know the
    // payload from the event.
    EXPECT_EQ(g_posted[i].p_msg->len, 0);
    EXPECT_EQ(g_posted[i].p_msg->offset, 0);
    EXPECT_EQ(g_posted[i].p_msg->layer_specific, 0);
  }
  tGOEP_OPEN_RSP o;
  // The response starts right behind the BT_HDR. Copying it out avoids reading it through a
  // pointer of another type.
  memcpy(&o, g_posted[0].p_msg + 1, sizeof(o));
  EXPECT_EQ(o.fd, -7);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.file_size, 0x01020304u);
  tGOEP_READ_RSP r;
  memcpy(&r, g_posted[1].p_msg + 1, sizeof(r));
  EXPECT_EQ(r.fd, 5);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.bytes_read, 700);
  tGOEP_WRITE_RSP w;
  memcpy(&w, g_posted[2].p_msg + 1, sizeof(w));
  EXPECT_EQ(w.fd, 6);
  EXPECT_EQ(w.status, 3);
  tGOEP_DIRENTRY_RSP d;
  memcpy(&d, g_posted[3].p_msg + 1, sizeof(d));
  EXPECT_EQ(d.status, 4);
}

TEST_F(GoepTest, SendMsgOfNothingAndFreeBufOfAnEmptyPointerDoNothing) {
  GOEP_SendMsg(nullptr);
  EXPECT_TRUE(g_posted.empty());
  void *p_none = nullptr;
  // The function takes the pointer's address so that it can null it after freeing; both a null
  // pointer and a null address are accepted.
  GOEP_FreeBuf(&p_none);
  GOEP_FreeBuf(nullptr);
  void *p_buf = GKI_getbuf(40);
  GOEP_FreeBuf(&p_buf);
  EXPECT_EQ(p_buf, nullptr);
  void *p_msg = GKI_getbuf(40);
  // The posted list owns p_msg from here, so the test must not free it.
  GOEP_SendMsg(p_msg);
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted[0].p_msg, p_msg);
}

TEST_F(GoepTest, TheTraceLevelStaysZeroUntilSet) {
  EXPECT_EQ(GOEP_SetTraceLevel(BT_TRACE_LEVEL_READ), 0);
  EXPECT_EQ(GOEP_SetTraceLevel(4), 4);
  // Initialising replaces the 4 set above with 5.
  GOEP_Init();
  EXPECT_EQ(GOEP_SetTraceLevel(BT_TRACE_LEVEL_READ), 5);
  // The level outlives the test, so it goes back to the zero that the first check relies on.
  GOEP_SetTraceLevel(0);
}

}  // namespace
}  // namespace sdptest
