// The local extended inquiry response: rebuilt from scratch from the name,
// the registered services, the HAL's custom UUIDs and the EIR
// configuration whenever one of them changes, and written to the
// controller. Runs on the stack task.
#include <string.h>

#include <algorithm>

#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "btm_inq_api.h"
#include "gki.h"
#include "hcimsgs.h"

namespace {

constexpr uint8_t kEirPool = 2;       // the link manager's command pool
constexpr size_t kEirFillable = 224;  // of the 240 EIR bytes
// With fewer free bytes than this the name would crowd out the UUID list.
constexpr size_t kNameRoom = 220;
constexpr uint8_t kMaxUuid16 = 111;  // as many as the 224 bytes can hold

constexpr uint8_t kFlagsType = 0x01;
constexpr uint8_t kTxPowerType = 0x0A;
constexpr uint8_t kManufacturerType = 0xFF;

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Fills the EIR area front to back and counts what is left of the 224
// bytes.
struct EirWriter {
  uint8_t *p;
  size_t free = kEirFillable;

  void header(uint8_t *at, size_t data_len, uint8_t type) {
    at[0] = static_cast<uint8_t>(data_len + 1);
    at[1] = type;
  }
  // A whole field {length, type, data}; the caller has checked the room.
  void field(uint8_t type, const uint8_t *data, size_t len) {
    header(p, len, type);
    memcpy(p + 2, data, len);
    p += len + 2;
    free -= len + 2;
  }
};

// The custom UUIDs of `len` bytes into a list field: at most (free - 2) /
// len of them; the list is marked incomplete when one did not fit.
void write_custom_list(EirWriter &w, uint16_t len, uint8_t complete, uint8_t more, const char *truncated_log) {
  uint8_t *head = w.p;
  uint8_t *out = head + 2;
  const size_t max = (w.free - 2) / len;
  size_t count = 0;
  uint8_t type = complete;
  for (const tBT_UUID &u : bta_dm_cb.custom_uuid) {
    if (u.len != len) continue;
    if (count >= max) {
      APPL_TRACE_WARNING("%s", truncated_log);
      type = more;
      break;
    }
    if (len == LEN_UUID_32) {
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(u.uu.uuid32 >> (8 * i));
    } else {
      // Held most significant byte first; the EIR carries the least first.
      std::reverse_copy(u.uu.uuid128, u.uu.uuid128 + LEN_UUID_128, out);
    }
    out += len;
    ++count;
  }
  w.header(head, len * count, type);
  w.p = out;
  w.free -= len * count + 2;
}

}  // namespace

// How many bytes of a name to keep when it is cut to `min_len`: a cut
// inside a multi-byte UTF-8 character moves back before that character (one
// that ends exactly at the cut goes too). A name with no character boundary
// before the cut keeps `min_len` bytes.
extern "C" size_t bta_dm_eir_name_cut(const char *name, size_t min_len) {
  if (min_len == 0) return 0;
  const auto *b = reinterpret_cast<const uint8_t *>(name);
  const uint8_t last = b[min_len - 1];
  if ((last & 0x80) == 0) return min_len;
  if (!is_continuation(last)) return min_len - 1;  // a lead byte
  size_t i = min_len - 1;
  while (i > 0 && is_continuation(b[i])) --i;
  if (is_continuation(b[i])) return min_len;
  return (b[i] & 0x80) != 0 ? i : i + 1;
}

extern "C" {

void bta_dm_set_eir(const char *local_name) {
  if (bta_dm_cb.disabling || !bta_dm_cb.is_bta_dm_active) {
    APPL_TRACE_WARNING("disabled or disabling");
    return;
  }
  if (local_name == nullptr) {
    char *name = nullptr;
    if (BTM_ReadLocalDeviceName(&name) != BTM_SUCCESS) {
      APPL_TRACE_WARNING("Fail to read local device name for EIR");
    } else {
      local_name = name;
    }
  }
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(kEirPool));
  if (p_buf == nullptr) {
    APPL_TRACE_ERROR("bta_dm_set_eir couldn't allocate buffer");
    return;
  }
  uint8_t *eir = p_buf->data + HCIC_EIR_DATA_OFFSET;
  memset(eir, 0, BTM_EIR_DATA_LEN);
  APPL_TRACE_DEBUG("BTA is generating EIR");
  const tBTA_DM_EIR_CONF &cfg = *p_bta_dm_eir_cfg;
  EirWriter w{eir};

  const size_t name_len = local_name != nullptr ? strnlen(local_name, BD_NAME_LEN) : 0;
  if (local_name != nullptr) {
    uint8_t num_uuid = 0;
    if (name_len > cfg.min_name_len) {
      // Only counted here: the list is written after the name.
      uint8_t scratch[2 * kMaxUuid16];
      uint8_t *cursor = scratch;
      BTM_GetEirSupportedServices(bta_dm_cb.eir_uuid, &cursor, kMaxUuid16, &num_uuid);
    }
    size_t kept = name_len;
    uint8_t type = BTM_EIR_COMPLETE_LOCAL_NAME_TYPE;
    if (name_len > kNameRoom - 2 * num_uuid) {
      APPL_TRACE_WARNING("BTA EIR: local name is shortened");
      type = BTM_EIR_SHORTENED_LOCAL_NAME_TYPE;
      // A configured minimum beyond the free space is held to it.
      kept = bta_dm_eir_name_cut(local_name, std::min<size_t>({cfg.min_name_len, w.free - 2, name_len}));
    }
    w.field(type, reinterpret_cast<const uint8_t *>(local_name), kept);
  }

  // The UUID lists stop as soon as one byte or less is left.
  if (w.free > 1) {
    uint8_t *head = w.p;
    uint8_t *cursor = head + 2;
    const uint8_t max = static_cast<uint8_t>((w.free - 2) / 2);
    uint8_t count = 0;
    uint8_t type = BTM_GetEirSupportedServices(bta_dm_cb.eir_uuid, &cursor, max, &count);
    if (type == BTM_EIR_MORE_16BITS_UUID_TYPE) {
      APPL_TRACE_WARNING("BTA EIR: UUID 16-bit list is truncated");
    } else {
      for (const tBT_UUID &u : bta_dm_cb.custom_uuid) {
        if (u.len != LEN_UUID_16) continue;
        if (count >= max) {
          APPL_TRACE_WARNING("BTA EIR: UUID 16-bit list is truncated");
          type = BTM_EIR_MORE_16BITS_UUID_TYPE;
          break;
        }
        cursor[0] = static_cast<uint8_t>(u.uu.uuid16);
        cursor[1] = static_cast<uint8_t>(u.uu.uuid16 >> 8);
        cursor += 2;
        ++count;
      }
    }
    w.header(head, 2u * count, type);
    w.p = cursor;
    w.free -= 2u * count + 2;
  }
  if (w.free > 1)
    write_custom_list(w, LEN_UUID_32, BTM_EIR_COMPLETE_32BITS_UUID_TYPE, BTM_EIR_MORE_32BITS_UUID_TYPE,
                      "BTA EIR: UUID 32-bit list is truncated");
  if (w.free > 1)
    write_custom_list(w, LEN_UUID_128, BTM_EIR_COMPLETE_128BITS_UUID_TYPE, BTM_EIR_MORE_128BITS_UUID_TYPE,
                      "BTA EIR: UUID 128-bit list is truncated");

  if (cfg.flag_len != 0 && cfg.p_flags != nullptr && cfg.flag_len + 1u < w.free)
    w.field(kFlagsType, cfg.p_flags, cfg.flag_len);
  if (cfg.manufac_spec_len != 0 && cfg.p_manufac_spec != nullptr && cfg.manufac_spec_len + 1u < w.free)
    w.field(kManufacturerType, cfg.p_manufac_spec, cfg.manufac_spec_len);
  if (cfg.p_inq_tx_power != nullptr && w.free > 2) {
    const auto power = static_cast<uint8_t>(*cfg.p_inq_tx_power);
    w.field(kTxPowerType, &power, 1);
  }
  // The zeroed area already holds the 0 byte that ends the data.
  BTM_WriteEIR(p_buf);
}

void bta_dm_eir_update_uuid(uint16_t uuid16, bool adding) {
  if (!BTM_HasEirService(p_bta_dm_eir_cfg->uuid_mask, uuid16)) return;
  if (adding) {
    APPL_TRACE_EVENT("Adding UUID=0x%04X into EIR", uuid16);
    BTM_AddEirService(bta_dm_cb.eir_uuid, uuid16);
  } else {
    APPL_TRACE_EVENT("Removing UUID=0x%04X from EIR", uuid16);
    BTM_RemoveEirService(bta_dm_cb.eir_uuid, uuid16);
  }
  bta_dm_set_eir(nullptr);
  APPL_TRACE_EVENT("bta_dm_eir_update_uuid UUID bit mask=0x%08X %08X", bta_dm_cb.eir_uuid[0], bta_dm_cb.eir_uuid[1]);
}

void bta_dm_update_eir_uuid(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_UPDATE_EIR_UUID &m = p_data->update_eir_uuid;
  if (m.uuid.len != LEN_UUID_16 && m.uuid.len != LEN_UUID_32 && m.uuid.len != LEN_UUID_128) {
    APPL_TRACE_ERROR("bta_dm_update_eir_uuid: bad UUID length %u", m.uuid.len);
    return;
  }
  tBT_UUID *free_entry = nullptr;
  tBT_UUID *match = nullptr;
  for (tBT_UUID &u : bta_dm_cb.custom_uuid) {
    if (u.len == 0) {
      if (free_entry == nullptr) free_entry = &u;
    } else if (match == nullptr && u.len == m.uuid.len && memcmp(&u.uu, &m.uuid.uu, m.uuid.len) == 0) {
      match = &u;
    }
  }
  if (m.is_add) {
    if (match != nullptr) {
      APPL_TRACE_DEBUG("UUID is already added for EIR");
      return;
    }
    if (free_entry == nullptr) {
      APPL_TRACE_ERROR("No space to add UUID for EIR");
      return;
    }
    *free_entry = m.uuid;
  } else {
    if (match == nullptr) {
      APPL_TRACE_ERROR("UUID is not found for EIR");
      return;
    }
    *match = tBT_UUID{};
  }
  bta_dm_set_eir(nullptr);
}

void bta_dm_set_eir_config(tBTA_DM_MSG *p_data) {
  const tBTA_DM_EIR_CONF *cfg = p_data->set_eir_cfg.p_eir_cfg;
  p_bta_dm_eir_cfg = cfg != nullptr ? cfg : &bta_dm_eir_cfg;
  bta_dm_set_eir(nullptr);
}

}  // extern "C"
