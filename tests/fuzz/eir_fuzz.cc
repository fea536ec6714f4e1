// EIR parsing: each input becomes the 240 bytes of a peer's extended
// inquiry response, read by the record search (BTM_CheckEirData), the UUID
// list copy (BTM_GetEirUuidList), the service mask of an inquiry result
// (btm_set_eir_uuid) and the Extended Inquiry Result event of a running
// inquiry, which stores the mask in the inquiry database.
//
//   fill(1) capacity(1) eir
//   The EIR data is `eir`, filled up to 240 bytes with `fill`; `capacity` %
//   32 is the room of the UUID list the copy writes into.
//
// The data lies in a block of exactly 240 bytes (and the event in a buffer of
// exactly its size), so AddressSanitizer stops any read past it. Every answer
// is checked against a plain walk of the records: a record counts only when
// its value lies inside the data, and the search returns the first of its
// type.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "fuzz_input.h"
#include "fuzz_stack.h"

namespace {

using qxfuzz::fuzz_check;

constexpr size_t kLen = BTM_EIR_DATA_LEN;

struct Record {
  size_t at;  // the length byte
  uint8_t length;
  uint8_t type;
};

// The records as the data holds them: (length, type, value[length - 1]),
// ended by a length of 0 or by a record running past the data.
std::vector<Record> walk(const uint8_t *eir) {
  std::vector<Record> out;
  for (size_t at = 0; at < kLen && eir[at] != 0 && at + 1 + eir[at] <= kLen; at += 1 + eir[at])
    out.push_back({at, eir[at], eir[at + 1]});
  return out;
}

const Record *first_of(const std::vector<Record> &records, uint8_t type) {
  for (const Record &r : records)
    if (r.type == type) return &r;
  return nullptr;
}

void check_search(uint8_t *eir, const std::vector<Record> &records) {
  for (int type = 0; type < 256; ++type) {
    uint8_t len = 0xEE;
    const uint8_t *p = BTM_CheckEirData(eir, static_cast<uint8_t>(type), &len);
    const Record *want = first_of(records, static_cast<uint8_t>(type));
    if (want == nullptr) {
      fuzz_check(p == nullptr && len == 0, "a record found that the data does not hold");
      continue;
    }
    fuzz_check(p == eir + want->at + 2 && len == want->length - 1, "not the first record of its type");
    fuzz_check(p + len <= eir + kLen, "a record reaching past the data");
  }
}

// The UUID list of `size` bytes per UUID: the complete list, else the
// incomplete one, cut to the capacity.
void check_uuid_list(uint8_t *eir, const std::vector<Record> &records, uint8_t size, uint8_t capacity,
                     uint32_t *mask) {
  uint8_t complete = 0;
  switch (size) {
    case 2: complete = BTM_EIR_COMPLETE_16BITS_UUID_TYPE; break;
    case 4: complete = BTM_EIR_COMPLETE_32BITS_UUID_TYPE; break;
    default: complete = BTM_EIR_COMPLETE_128BITS_UUID_TYPE; break;
  }
  const Record *r = first_of(records, complete);
  if (r == nullptr) r = first_of(records, static_cast<uint8_t>(complete - 1));
  // Exactly the room given, so a write past it stops the run.
  auto list = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity) * size + 1);
  uint8_t num = 0xEE;
  const uint8_t type = BTM_GetEirUuidList(eir, size, &num, list.get(), capacity);
  if (r == nullptr) {
    fuzz_check(type == 0 && num == 0, "a UUID list the data does not hold");
    return;
  }
  const size_t in_record = (r->length - 1) / size;
  fuzz_check(type == r->type, "a UUID list of the wrong kind");
  fuzz_check(num == (in_record < capacity ? in_record : capacity), "a UUID count that is not the record's");
  const uint8_t *value = eir + r->at + 2;
  for (size_t i = 0; i < num; ++i) {
    const uint8_t *u = value + i * size;
    if (size == 2) {
      uint16_t got;
      memcpy(&got, list.get() + i * 2, 2);
      fuzz_check(got == (u[0] | (u[1] << 8)), "a 16-bit UUID copied wrong");
    } else if (size == 4) {
      uint32_t got;
      memcpy(&got, list.get() + i * 4, 4);
      fuzz_check(got == (u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24)),
                 "a 32-bit UUID copied wrong");
    } else {
      for (size_t b = 0; b < 16; ++b)
        fuzz_check(list[i * 16 + b] == u[15 - b], "a 128-bit UUID copied wrong");
    }
  }
  // The service mask a result gets: every UUID of the record, not only the
  // ones the capacity took.
  static const uint8_t kBase[12] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};
  for (size_t i = 0; i < in_record; ++i) {
    const uint8_t *u = value + i * size;
    if (size == 2) {
      BTM_AddEirService(mask, static_cast<uint16_t>(u[0] | (u[1] << 8)));
    } else if (size == 4) {
      if (u[2] == 0 && u[3] == 0 && (u[0] | u[1]) != 0)
        BTM_AddEirService(mask, static_cast<uint16_t>(u[0] | (u[1] << 8)));
    } else if (memcmp(u, kBase, 12) == 0 && u[14] == 0 && u[15] == 0 && (u[12] | u[13]) != 0) {
      BTM_AddEirService(mask, static_cast<uint16_t>(u[12] | (u[13] << 8)));
    }
  }
}

struct Expected {
  uint32_t mask[BTM_EIR_SERVICE_ARRAY_SIZE] = {};
  uint8_t complete_list = 0;
  uint8_t name_in_eir = 0;
};

void check_result(const tBTM_INQ_RESULTS &r, const Expected &want) {
  fuzz_check(memcmp(r.eir_uuid, want.mask, sizeof(want.mask)) == 0, "a service mask that is not the lists'");
  fuzz_check(r.eir_complete_list == want.complete_list, "the complete-list flag is not the data's");
  fuzz_check(r.name_in_eir == want.name_in_eir, "the name flag is not the data's");
}

// ---- The inquiry path ----

const Expected *g_want = nullptr;
int g_results = 0;

void on_result(tBTM_INQ_RESULTS *r, uint8_t *p_eir) {
  fuzz_check(p_eir != nullptr && qxfuzz::stack_fuzz_in_event(p_eir, kLen), "EIR data outside the event");
  check_result(*r, *g_want);
  ++g_results;
}

void on_done(void *) {}

void check_inquiry_path(const uint8_t *eir, const Expected &want) {
  qxfuzz::stack_fuzz_begin(true);
  tBTM_INQ_PARMS parms = {};
  parms.mode = BTM_GENERAL_INQUIRY;
  parms.duration = 4;
  fuzz_check(BTM_StartInquiry(&parms, on_result, on_done) == BTM_CMD_STARTED, "the inquiry did not start");
  // Command Complete of Set Event Filter: num(1) opcode(2) status
  const uint8_t filter_done[] = {0x0E, 0x04, 0x01, 0x05, 0x0C, 0x00};
  qxfuzz::stack_fuzz_event(filter_done, sizeof(filter_done));
  // Extended Inquiry Result: num(1)=1, bd_addr(6) rep(1) reserved(1)
  // class(3) clock(2) rssi(1), eir(240)
  uint8_t evt[2 + 255] = {0x2F, 0xFF, 0x01, 0x01, 0x00, 0x00, 0x00, 0xAA, 0x00, 0x01,
                          0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4};
  memcpy(evt + 17, eir, kLen);
  g_want = &want;
  g_results = 0;
  qxfuzz::stack_fuzz_event(evt, sizeof(evt));
  fuzz_check(g_results == 1, "the result was not reported once");
  const BD_ADDR peer = {0x00, 0xAA, 0x00, 0x00, 0x00, 0x01};
  const tBTM_INQ_RESULTS *stored = BTM_InqDbRead(peer);
  fuzz_check(stored != nullptr, "the result is not in the inquiry database");
  check_result(*stored, want);
  g_want = nullptr;
  qxfuzz::stack_fuzz_end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::stack_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  const uint8_t fill = data[0];
  const auto capacity = static_cast<uint8_t>(data[1] % 32);
  auto eir = std::make_unique<uint8_t[]>(kLen);
  memset(eir.get(), fill, kLen);
  memcpy(eir.get(), data + 2, size - 2 < kLen ? size - 2 : kLen);

  const std::vector<Record> records = walk(eir.get());
  check_search(eir.get(), records);
  Expected want;
  for (uint8_t uuid_size : {2, 4, 16}) check_uuid_list(eir.get(), records, uuid_size, capacity, want.mask);
  want.complete_list = first_of(records, BTM_EIR_COMPLETE_16BITS_UUID_TYPE) != nullptr ? 1 : 0;
  const Record *name = first_of(records, BTM_EIR_COMPLETE_LOCAL_NAME_TYPE);
  if (name == nullptr) name = first_of(records, BTM_EIR_SHORTENED_LOCAL_NAME_TYPE);
  want.name_in_eir = name != nullptr && name->length > 1 ? 1 : 0;

  tBTM_INQ_RESULTS res = {};
  btm_set_eir_uuid(eir.get(), &res);
  check_result(res, want);

  check_inquiry_path(eir.get(), want);
  return 0;
}
