// The local Device ID records: registering and reading back, the primary
// record reused and forgotten, the text limits, a full database, and reading
// a record whose attributes were changed underneath.
#include <algorithm>
#include <cstring>
#include <string>

#include "sdp_world.h"

namespace sdptest {
namespace {

// Builds a registration whose numbers are fixed, so that the tests vary just the texts and the
// primary flag. A text longer than its field is cut by the copy and does not overrun it.
tSDP_DEV_ID_INFO info(bool primary, const std::string &client_url = "http://x",
                      const std::string &description = "Car kit", const std::string &doc_url = "http://d") {
  // The zeroed struct supplies the terminators: a text of 399 bytes still has one zero byte after
  // it, while one of 400 leaves none.
  tSDP_DEV_ID_INFO i{};
  i.vendor = 0x0131;
  i.vendor_id_source = 0x0002;
  i.product = 0x4A21;
  i.version = 0x0105;
  i.primary_record = primary ? 1 : 0;
  // Texts of the full 400 bytes are written without their NUL.
  memcpy(i.client_executable_url, client_url.data(), std::min(client_url.size(), sizeof(i.client_executable_url)));
  memcpy(i.service_description, description.data(), std::min(description.size(), sizeof(i.service_description)));
  memcpy(i.documentation_url, doc_url.data(), std::min(doc_url.size(), sizeof(i.documentation_url)));
  return i;
}

Bytes text_bytes(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

class SdpDiTest : public SdpWorld {
 protected:
  static tSDP_STATUS set(const tSDP_DEV_ID_INFO &i, uint32_t *p_handle) { return SDP_SetLocalDiRecord(&i, p_handle); }
  // The handle goes in and comes out: zero asks for the primary record, and the call writes back
  // the handle it found, or zero if it found none. The result is filled with 0xA5 first, so a
  // field the call leaves alone cannot pass for a cleared one.
  static tSDP_DEV_ID_RESULT get(uint32_t *p_handle, tSDP_STATUS want = SDP_SUCCESS) {
    tSDP_DEV_ID_RESULT r;
    memset(&r, 0xA5, sizeof(r));
    EXPECT_EQ(SDP_GetLocalDiRecord(&r, p_handle), want);
    return r;
  }
};

TEST_F(SdpDiTest, ARecordReadsBackFieldByFieldAndByteForByte) {
  // A value no registration returns, so the check below shows that the call wrote the handle.
  uint32_t handle = 0xDEAD;
  ASSERT_EQ(set(info(true), &handle), SDP_SUCCESS);
  EXPECT_EQ(handle, 0x00010000u);

  uint32_t asked = 0;  // the primary record
  const tSDP_DEV_ID_RESULT r = get(&asked);
  EXPECT_EQ(asked, handle);
  EXPECT_EQ(r.spec_id, 0x0103);
  EXPECT_EQ(r.rec.vendor, 0x0131);
  EXPECT_EQ(r.rec.vendor_id_source, 0x0002);
  EXPECT_EQ(r.rec.product, 0x4A21);
  EXPECT_EQ(r.rec.version, 0x0105);
  EXPECT_EQ(r.rec.primary_record, 1);
  EXPECT_STREQ(r.rec.client_executable_url, "http://x");
  EXPECT_STREQ(r.rec.service_description, "Car kit");
  EXPECT_STREQ(r.rec.documentation_url, "http://d");
  // The last byte lies far behind the 8 characters and held 0xA5 before the call, so zero here
  // means the whole field was cleared and not just the text terminated.
  EXPECT_EQ(r.rec.client_executable_url[sizeof(r.rec.client_executable_url) - 1], 0) << "the result is cleared";

  // Ascending ids, the Device ID types and lengths, texts with their NUL.
  EXPECT_EQ(read_record(handle), cat({{0x35, 0x5C},
                                      {0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00},
                                      {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x12, 0x00},
                                      {0x09, 0x00, 0x0A, 0x45, 0x09},
                                      text_bytes("http://d"),
                                      {0x09, 0x00, 0x0B, 0x45, 0x09},
                                      text_bytes("http://x"),
                                      {0x09, 0x01, 0x01, 0x25, 0x08},
                                      text_bytes("Car kit"),
                                      {0x09, 0x02, 0x00, 0x09, 0x01, 0x03},
                                      {0x09, 0x02, 0x01, 0x09, 0x01, 0x31},
                                      {0x09, 0x02, 0x02, 0x09, 0x4A, 0x21},
                                      {0x09, 0x02, 0x03, 0x09, 0x01, 0x05},
                                      {0x09, 0x02, 0x04, 0x28, 0x01},
                                      {0x09, 0x02, 0x05, 0x09, 0x00, 0x02}}));
}

TEST_F(SdpDiTest, EmptyTextsAreLeftOut) {
  uint32_t handle = 0;
  ASSERT_EQ(set(info(false, "", "", ""), &handle), SDP_SUCCESS);
  // The three text ids 0x000A, 0x000B and 0x0101 are missing, but the primary flag 0x0204 is
  // stored even when it is false.
  EXPECT_EQ(ids(handle), (std::vector<uint16_t>{0x0000, 0x0001, 0x0200, 0x0201, 0x0202, 0x0203, 0x0204, 0x0205}));
  const tSDP_DEV_ID_RESULT r = get(&handle);
  EXPECT_STREQ(r.rec.client_executable_url, "");
  EXPECT_EQ(r.rec.primary_record, 0);
}

TEST_F(SdpDiTest, APrimaryRecordIsReusedOthersAreNew) {
  uint32_t first = 0, again = 0;
  ASSERT_EQ(set(info(true), &first), SDP_SUCCESS);
  tSDP_DEV_ID_INFO changed = info(true, "http://y");
  changed.product = 0x0007;
  // The second primary registration overwrites the attributes of the existing record, so the
  // handle and the record count stay as they were.
  ASSERT_EQ(set(changed, &again), SDP_SUCCESS);
  EXPECT_EQ(again, first);
  EXPECT_EQ(record_count(), 1);
  uint32_t asked = 0;
  const tSDP_DEV_ID_RESULT r = get(&asked);
  EXPECT_EQ(r.rec.product, 0x0007);
  EXPECT_STREQ(r.rec.client_executable_url, "http://y");

  uint32_t second = 0, third = 0;
  ASSERT_EQ(set(info(false), &second), SDP_SUCCESS);
  ASSERT_EQ(set(info(false), &third), SDP_SUCCESS);
  // Handles count up by one from the first record. The reused primary took no number, so these are
  // the next two.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(record_count(), 3);
  // The previous read wrote a handle into this variable; without the reset the call would ask for
  // that handle and not for the primary record.
  asked = 0;
  get(&asked);
  EXPECT_EQ(asked, first) << "the primary record stays the first";
}

TEST_F(SdpDiTest, TextLimitsAndRefusals) {
  const std::string fits(399, 'a');   // with its NUL, 400 bytes
  const std::string too_long(400, 'b');  // no room for the NUL
  struct Case {
    const char *name;
    tSDP_DEV_ID_INFO i;
    tSDP_STATUS status;
  };
  const Case cases[] = {
      {"client URL of 399", info(false, fits, "", ""), SDP_SUCCESS},
      {"description of 399", info(false, "", fits, ""), SDP_SUCCESS},
      {"client URL of 400", info(false, too_long, "", ""), SDP_DI_REG_FAILED},
      {"description of 400", info(false, "", too_long, ""), SDP_DI_REG_FAILED},
      {"documentation URL of 400", info(false, "", "", too_long), SDP_DI_REG_FAILED},
      // Two long texts pass the record's 600 bytes; a URL cannot be cut.
      {"two URLs of 399", info(false, fits, "", fits), SDP_DI_REG_FAILED},
      {"a primary one failing", info(true, too_long, "", ""), SDP_DI_REG_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Handle 0 deletes all records. Each case therefore starts from an empty database, and its
    // registration gets the first handle again.
    ASSERT_TRUE(SDP_DeleteRecord(0));
    uint32_t handle = 0;
    EXPECT_EQ(set(c.i, &handle), c.status);
    // The handle is written even when the registration then fails and its record is deleted, so a
    // caller has to go by the status and not by a non-zero handle.
    EXPECT_EQ(handle, 0x00010000u);
    if (c.status != SDP_SUCCESS) {
      EXPECT_EQ(record_count(), 0) << "the failed record is deleted";
      // This matters for the failing primary case: a handle left here would name a deleted record.
      EXPECT_EQ(sdp_cb.server_db.di_primary_handle, 0u);
      continue;
    }
    const tSDP_DEV_ID_RESULT r = get(&handle);
    // One of the two texts has 399 bytes and the other is empty, so joining them checks both
    // successful cases with one comparison.
    EXPECT_EQ(std::string(r.rec.client_executable_url) + r.rec.service_description, fits);
  }

  uint32_t handle = 0xDEAD;
  EXPECT_EQ(SDP_SetLocalDiRecord(nullptr, &handle), SDP_ILLEGAL_PARAMETER);
  EXPECT_EQ(handle, 0u);
  const tSDP_DEV_ID_INFO i = info(false);
  EXPECT_EQ(SDP_SetLocalDiRecord(&i, nullptr), SDP_ILLEGAL_PARAMETER);
  EXPECT_EQ(record_count(), 0);
}

TEST_F(SdpDiTest, AFullDatabaseGivesNoResources) {
  while (record_count() < SDP_MAX_RECORDS) ASSERT_NE(SDP_CreateRecord(), 0u);
  uint32_t handle = 0xDEAD;
  EXPECT_EQ(set(info(true), &handle), SDP_NO_RESOURCES);
  // Here no record was created at all, so the handle becomes zero, unlike a registration that
  // fails over its texts.
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(sdp_cb.server_db.di_primary_handle, 0u);
}

TEST_F(SdpDiTest, ThePrimaryHandleIsForgottenWithItsRecord) {
  struct Case {
    const char *name;
    void (*forget)(uint32_t handle);
  };
  const Case cases[] = {
      {"its record deleted", [](uint32_t h) { ASSERT_TRUE(SDP_DeleteRecord(h)); }},
      {"all records deleted", [](uint32_t) { ASSERT_TRUE(SDP_DeleteRecord(0)); }},
      {"SDP started again", [](uint32_t) { sdp_init(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The restart case and the previous round leave records behind, so the count is brought back
    // to zero first.
    ASSERT_TRUE(SDP_DeleteRecord(0));
    ASSERT_NE(SDP_CreateRecord(), 0u);  // a record the first deletion keeps
    uint32_t primary = 0;
    ASSERT_EQ(set(info(true), &primary), SDP_SUCCESS);
    c.forget(primary);
    uint32_t asked = 0;
    get(&asked, SDP_NO_DI_RECORD_FOUND);
    EXPECT_EQ(asked, 0u);
    // The next primary registration takes a record of its own.
    const uint16_t before = record_count();
    // Had the old primary handle been kept, this call would try to reuse a record that is gone
    // instead of adding one.
    uint32_t next = 0;
    ASSERT_EQ(set(info(true), &next), SDP_SUCCESS);
    EXPECT_EQ(record_count(), before + 1);
    asked = 0;
    get(&asked);
    EXPECT_EQ(asked, next);
  }
}

TEST_F(SdpDiTest, UnknownHandlesAndChangedAttributesReadSafely) {
  uint32_t handle = 0x00020000;
  get(&handle, SDP_NO_DI_RECORD_FOUND);
  EXPECT_EQ(handle, 0u);

  ASSERT_EQ(set(info(false), &handle), SDP_SUCCESS);
  // A description stored without NUL and longer than a result's text, a
  // vendor id of one byte, the primary flag gone.
  ASSERT_TRUE(add(handle, ATTR_ID_SERVICE_DESCRIPTION, TEXT_STR_DESC_TYPE, Bytes(450, 'z')));
  // The read wants two bytes for a vendor id, so this one comes back as 0 and not as 1.
  ASSERT_TRUE(add(handle, ATTR_ID_VENDOR_ID, UINT_DESC_TYPE, {0x01}));
  ASSERT_TRUE(SDP_DeleteAttribute(handle, ATTR_ID_PRIMARY_RECORD));
  ASSERT_TRUE(SDP_DeleteAttribute(handle, ATTR_ID_PRODUCT_ID));
  // The read still succeeds: missing or ill-sized numbers become zero, and the 450 bytes of
  // description are cut to 399 plus a NUL.
  const tSDP_DEV_ID_RESULT r = get(&handle);
  EXPECT_EQ(std::string(r.rec.service_description), std::string(399, 'z'));
  EXPECT_EQ(r.rec.vendor, 0);
  EXPECT_EQ(r.rec.product, 0);
  EXPECT_EQ(r.rec.primary_record, 0);
  EXPECT_EQ(r.rec.version, 0x0105);
  EXPECT_STREQ(r.rec.client_executable_url, "http://x");
}

}  // namespace
}  // namespace sdptest
