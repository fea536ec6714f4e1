// The local Device ID (PnP Information) records: registering one from the
// device manager's settings and reading one back.
#include <string.h>

#include "byte_cursor.h"
#include "sdp_int.h"

namespace {

// Registers Device ID records in the local SDP database and reads them back, then does the same
// kind of reading for records found on a peer. Registration fills a record one attribute at a time
// and deletes it if any addition fails. Local records hold numbers as big-endian bytes and are
// decoded on reading, while a peer's records were already decoded into the caller's discovery
// database. For a peer, SDP_DiDiscover must complete through its callback before the records are
// counted or fetched. The local side shares one piece of state, the handle of the primary record
// in sdp_cb.server_db.
bool sdp_di_add_uint16(uint32_t handle, uint16_t attr_id, uint16_t value) {
  uint8_t be[2];
  qx::ByteWriter w(be, sizeof(be));
  w.write_be16(value);
  return SDP_AddAttribute(handle, attr_id, UINT_DESC_TYPE, sizeof(be), be);
}

// An empty text adds nothing; any other is stored with its NUL, which must
// lie within the text's 400 bytes.
bool sdp_di_add_text(uint32_t handle, uint16_t attr_id, uint8_t type, const char (&text)[SDP_DI_TEXT_SIZE]) {
  // The scan is bounded because the array may be full with no NUL in it.
  const size_t len = strnlen(text, SDP_DI_TEXT_SIZE);
  if (len == 0) return true;
  // 399 characters plus the NUL just fit in 400; a full array gives 400 + 1 and is refused.
  if (len + 1 > SDP_DI_TEXT_SIZE) return false;
  return SDP_AddAttribute(handle, attr_id, type, static_cast<uint32_t>(len + 1), reinterpret_cast<const uint8_t *>(text));
}

// The chain stops at the first addition that fails and leaves the earlier attributes in the
// record, so the caller has to clean up. All values share the record's 600-byte value area, so
// three long texts cannot all fit whole.
bool sdp_di_add_attributes(uint32_t handle, const tSDP_DEV_ID_INFO &info) {
  const uint16_t service = UUID_SERVCLASS_PNP_INFORMATION;
  const uint8_t primary = info.primary_record;
  return SDP_AddServiceClassIdList(handle, 1, &service) &&
         sdp_di_add_uint16(handle, ATTR_ID_SPECIFICATION_ID, SDP_DI_SPEC_ID) &&
         sdp_di_add_text(handle, ATTR_ID_CLIENT_EXE_URL, URL_DESC_TYPE, info.client_executable_url) &&
         sdp_di_add_text(handle, ATTR_ID_SERVICE_DESCRIPTION, TEXT_STR_DESC_TYPE, info.service_description) &&
         sdp_di_add_text(handle, ATTR_ID_DOCUMENTATION_URL, URL_DESC_TYPE, info.documentation_url) &&
         sdp_di_add_uint16(handle, ATTR_ID_VENDOR_ID, info.vendor) &&
         sdp_di_add_uint16(handle, ATTR_ID_PRODUCT_ID, info.product) &&
         sdp_di_add_uint16(handle, ATTR_ID_PRODUCT_VERSION, info.version) &&
         SDP_AddAttribute(handle, ATTR_ID_PRIMARY_RECORD, BOOLEAN_DESC_TYPE, 1, &primary) &&
         sdp_di_add_uint16(handle, ATTR_ID_VENDOR_ID_SOURCE, info.vendor_id_source);
}

// Passing the same id as both ends turns the range search into an exact lookup.
const tSDP_LOCAL_ATTR *sdp_di_attr(const tSDP_LOCAL_REC *p_rec, uint16_t attr_id) {
  return sdp_db_find_attr_in_rec(p_rec, attr_id, attr_id);
}

// The first two bytes of the attribute, big-endian; 0 when it is missing
// or shorter.
uint16_t sdp_di_read_uint16(const tSDP_LOCAL_REC *p_rec, uint16_t attr_id) {
  const tSDP_LOCAL_ATTR *p_attr = sdp_di_attr(p_rec, attr_id);
  uint16_t value = 0;
  if (p_attr != nullptr) qx::ByteReader(p_attr->value_ptr, p_attr->len).read_be16(&value);
  return value;
}

// The stored text, NUL-terminated even when the record holds it cut short
// without its NUL.
void sdp_di_read_text(const tSDP_LOCAL_REC *p_rec, uint16_t attr_id, char (&out)[SDP_DI_TEXT_SIZE]) {
  const tSDP_LOCAL_ATTR *p_attr = sdp_di_attr(p_rec, attr_id);
  // Leaves `out` untouched, so a missing text reads as empty only because the caller has zeroed
  // the structure first.
  if (p_attr == nullptr) return;
  // One byte is kept back for the NUL: a stored value of 400 bytes gives 399 copied and the NUL at
  // out[399].
  const size_t len = p_attr->len < SDP_DI_TEXT_SIZE - 1 ? p_attr->len : SDP_DI_TEXT_SIZE - 1;
  memcpy(out, p_attr->value_ptr, len);
  out[len] = '\0';
}

}  // namespace

// The handle is cleared before the other checks, so a caller that gets an error before a record
// exists sees 0.
extern "C" tSDP_STATUS SDP_SetLocalDiRecord(const tSDP_DEV_ID_INFO *p_device_info, uint32_t *p_handle) {
  if (p_handle == nullptr) return SDP_ILLEGAL_PARAMETER;
  *p_handle = 0;
  if (p_device_info == nullptr) return SDP_ILLEGAL_PARAMETER;

  tSDP_LOCAL_DB &db = sdp_cb.server_db;
  uint32_t handle = 0;
  // A second primary registration writes into the existing primary record and returns the same
  // handle; a non-primary one gets a new record each time.
  if (p_device_info->primary_record && db.di_primary_handle != 0) {
    handle = db.di_primary_handle;
  } else {
    handle = SDP_CreateRecord();
    if (handle == 0) return SDP_NO_RESOURCES;
  }
  *p_handle = handle;

  if (!sdp_di_add_attributes(handle, *p_device_info)) {
    // A failure may come after some attributes were added, so the record is removed rather than
    // left half filled.
    SDP_DeleteRecord(handle);
    return SDP_DI_REG_FAILED;
  }
  // Done last, so a newly created record becomes the primary only once all its attributes are in.
  if (p_device_info->primary_record) db.di_primary_handle = handle;
  return SDP_SUCCESS;
}

// `*p_handle` is both input and output: 0 asks for the primary record, and on success it holds the
// handle actually read. When no record is found it becomes 0 and `*p_device_info` is not written.
extern "C" tSDP_STATUS SDP_GetLocalDiRecord(tSDP_DEV_ID_RESULT *p_device_info, uint32_t *p_handle) {
  if (p_device_info == nullptr || p_handle == nullptr) return SDP_ILLEGAL_PARAMETER;
  if (*p_handle == 0) *p_handle = sdp_cb.server_db.di_primary_handle;
  const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(*p_handle);
  if (p_rec == nullptr) {
    *p_handle = 0;
    return SDP_NO_DI_RECORD_FOUND;
  }
  memset(p_device_info, 0, sizeof(*p_device_info));
  tSDP_DEV_ID_INFO &rec = p_device_info->rec;
  p_device_info->spec_id = sdp_di_read_uint16(p_rec, ATTR_ID_SPECIFICATION_ID);
  rec.vendor = sdp_di_read_uint16(p_rec, ATTR_ID_VENDOR_ID);
  rec.product = sdp_di_read_uint16(p_rec, ATTR_ID_PRODUCT_ID);
  rec.version = sdp_di_read_uint16(p_rec, ATTR_ID_PRODUCT_VERSION);
  rec.vendor_id_source = sdp_di_read_uint16(p_rec, ATTR_ID_VENDOR_ID_SOURCE);
  const tSDP_LOCAL_ATTR *p_primary = sdp_di_attr(p_rec, ATTR_ID_PRIMARY_RECORD);
  // The length is checked before the first byte is read; a missing or empty attribute counts as
  // not primary.
  rec.primary_record = p_primary != nullptr && p_primary->len > 0 && p_primary->value_ptr[0] != 0;
  sdp_di_read_text(p_rec, ATTR_ID_CLIENT_EXE_URL, rec.client_executable_url);
  sdp_di_read_text(p_rec, ATTR_ID_SERVICE_DESCRIPTION, rec.service_description);
  sdp_di_read_text(p_rec, ATTR_ID_DOCUMENTATION_URL, rec.documentation_url);
  return SDP_SUCCESS;
}

/* ---- Device ID records of a peer ---- */

namespace {

// Copies a text or URL attribute, at most 399 bytes and NUL-terminated.
// Any other type holds no text in the database (a sequence holds its first
// child there): it reads as empty, as a missing attribute does.
void sdp_di_copy_remote_text(const tSDP_DB_REC *p_rec, uint16_t attr_id, char (&out)[SDP_DI_TEXT_SIZE]) {
  // Set first, so that both early returns leave an empty text.
  out[0] = '\0';
  const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, attr_id);
  if (p_attr == nullptr) return;
  // The parser packs the type into the top 4 bits of this field and the length into the low 12, so
  // a length can far exceed the 400 bytes of `out`.
  const uint8_t type = SDP_DISC_ATTR_TYPE(p_attr->attr_len_type);
  if (type != TEXT_STR_DESC_TYPE && type != URL_DESC_TYPE) return;
  size_t len = SDP_DISC_ATTR_LEN(p_attr->attr_len_type);
  if (len > SDP_DI_TEXT_SIZE - 1) len = SDP_DI_TEXT_SIZE - 1;
  // The text starts in the value field itself and runs on into the space the parser reserved
  // behind the entry, hence the copy from the field's address.
  memcpy(out, &p_attr->attr_value, len);
  out[len] = '\0';
}

// A 16-bit number attribute; false when it is missing.
bool sdp_di_remote_uint16(const tSDP_DB_REC *p_rec, uint16_t attr_id, uint16_t *p_value) {
  // When the attribute is missing `*p_value` keeps what it held, which is 0 after the caller's
  // memset.
  const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, attr_id);
  if (p_attr == nullptr) return false;
  *p_value = p_attr->attr_value.u16;
  return true;
}

}  // namespace

// SDP_SUCCESS means only that the search has started; its outcome comes through `p_cb`, and `p_db`
// must stay valid until then.
extern "C" tSDP_STATUS SDP_DiDiscover(const BD_ADDR remote_device, tSDP_DISC_DB *p_db, uint32_t len,
                                      tSDP_DISC_DONE_CBACK *p_cb) {
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
  // With no attribute filter, the request asks for the whole attribute range, 0x0000 to 0xFFFF.
  if (!SDP_InitDiscoveryDb(p_db, len, 1, &uuid, 0, nullptr)) return SDP_DI_DISC_FAILED;
  return SDP_ServiceSearchRequest(remote_device, p_db, p_cb) ? SDP_SUCCESS : SDP_DI_DISC_FAILED;
}

// Each lookup resumes after the record passed in, and null starts at the first. The count is also
// the highest index SDP_GetDiRecord can find.
extern "C" uint8_t SDP_GetNumDiRecords(const tSDP_DISC_DB *p_db) {
  uint8_t num = 0;
  for (const tSDP_DB_REC *p_rec = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, nullptr); p_rec != nullptr;
       p_rec = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, p_rec))
    ++num;
  return num;
}

extern "C" tSDP_STATUS SDP_GetDiRecord(uint8_t get_record_index, tSDP_DEV_ID_RESULT *p_device_info,
                                       const tSDP_DISC_DB *p_db) {
  if (p_device_info == nullptr) return SDP_ILLEGAL_PARAMETER;
  const tSDP_DB_REC *p_rec = nullptr;
  // Indexes start at 1: index 2 makes two lookups and ends on the second matching record.
  for (uint8_t i = 0; i < get_record_index; ++i) {
    p_rec = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, p_rec);
    if (p_rec == nullptr) return SDP_NO_DI_RECORD_FOUND;
  }
  if (p_rec == nullptr) return SDP_NO_DI_RECORD_FOUND;  // index 0
  memset(p_device_info, 0, sizeof(*p_device_info));
  tSDP_DEV_ID_INFO &rec = p_device_info->rec;
  sdp_di_copy_remote_text(p_rec, ATTR_ID_CLIENT_EXE_URL, rec.client_executable_url);
  sdp_di_copy_remote_text(p_rec, ATTR_ID_SERVICE_DESCRIPTION, rec.service_description);
  sdp_di_copy_remote_text(p_rec, ATTR_ID_DOCUMENTATION_URL, rec.documentation_url);

  // A missing number does not stop the read. The other fields are still filled, and the status
  // reports that something was absent.
  tSDP_STATUS result = SDP_SUCCESS;
  const struct {
    uint16_t attr_id;
    uint16_t *p_value;
  } numbers[] = {
      {ATTR_ID_SPECIFICATION_ID, &p_device_info->spec_id}, {ATTR_ID_VENDOR_ID, &rec.vendor},
      {ATTR_ID_PRODUCT_ID, &rec.product},                  {ATTR_ID_PRODUCT_VERSION, &rec.version},
      {ATTR_ID_VENDOR_ID_SOURCE, &rec.vendor_id_source},
  };
  for (const auto &n : numbers)
    if (!sdp_di_remote_uint16(p_rec, n.attr_id, n.p_value)) result = SDP_ERR_ATTR_NOT_PRESENT;
  const tSDP_DB_ATTR *p_primary = SDP_FindAttributeInRec(p_rec, ATTR_ID_PRIMARY_RECORD);
  if (p_primary == nullptr) return SDP_ERR_ATTR_NOT_PRESENT;
  rec.primary_record = p_primary->attr_value.u8 != 0;
  return result;
}
