// Security device records: what the link manager remembers about up to 100
// peers, how records are found, allocated, recycled, added from storage and
// deleted, and the role-switch support test.
#include <string.h>

#include "btm_int.h"

namespace {

// A record in use without a known link key (the LE key bit counts too).
constexpr uint16_t kKeyOrInUseMask = BTM_SEC_LE_LINK_KEY_KNOWN | BTM_SEC_IN_USE | BTM_SEC_LINK_KEY_KNOWN;

constexpr uint8_t kSwitchByte = 0;  // LMP features page 0: role switch
constexpr uint8_t kSwitchMask = 0x20;

tBTM_SEC_CB &sec_cb() { return btm_cb.sec_cb; }

bool in_use(const tBTM_SEC_DEV &d) { return (d.sec_flags & BTM_SEC_IN_USE) != 0; }

uint32_t next_timestamp() { return sec_cb().dev_rec_count++; }

// A record that must not be handed to another device: its link is up or a
// security check runs for it.
bool is_busy(const tBTM_SEC_DEV &d) {
  return d.hci_handle != BTM_INVALID_HCI_HANDLE || d.p_callback != nullptr || d.p_cur_service != nullptr;
}

// The in-use record with the smallest timestamp among those `eligible`
// accepts; strict comparison, so the lower index wins a tie.
template <typename Pred>
tBTM_SEC_DEV *oldest(Pred eligible) {
  tBTM_SEC_DEV *best = nullptr;
  for (tBTM_SEC_DEV &d : sec_cb().sec_dev_rec) {
    if (!in_use(d) || !eligible(d)) continue;
    if (best == nullptr || d.timestamp < best->timestamp) best = &d;
  }
  return best;
}

// All records in use: prefer the oldest without a link key, else the
// oldest. A record with a live link or a running check is never taken while
// another exists (at most 7 links are up, so one always does).
tBTM_SEC_DEV *recycle() {
  tBTM_SEC_DEV *p = oldest([](const tBTM_SEC_DEV &d) {
    return !is_busy(d) && (d.sec_flags & kKeyOrInUseMask) == BTM_SEC_IN_USE;
  });
  if (p == nullptr) p = oldest([](const tBTM_SEC_DEV &d) { return !is_busy(d); });
  if (p == nullptr) p = oldest([](const tBTM_SEC_DEV &) { return true; });
  return p;
}

}  // namespace

extern "C" void btm_sec_assign_flags(tBTM_SEC_DEV *p_dev, uint16_t flags) {
  p_dev->sec_flags = flags;
  btm_link_view_publish();
}

extern "C" void btm_sec_set_flags(tBTM_SEC_DEV *p_dev, uint16_t flags) {
  btm_sec_assign_flags(p_dev, static_cast<uint16_t>(p_dev->sec_flags | flags));
}

extern "C" void btm_sec_clear_flags(tBTM_SEC_DEV *p_dev, uint16_t flags) {
  btm_sec_assign_flags(p_dev, static_cast<uint16_t>(p_dev->sec_flags & ~flags));
}

extern "C" tBTM_SEC_DEV *btm_find_dev(const uint8_t *bd_addr) {
  if (bd_addr == nullptr) return nullptr;
  for (tBTM_SEC_DEV &d : sec_cb().sec_dev_rec) {
    if (in_use(d) && memcmp(d.bd_addr, bd_addr, BD_ADDR_LEN) == 0) return &d;
  }
  return nullptr;
}

extern "C" tBTM_SEC_DEV *btm_find_dev_by_handle(uint16_t handle) {
  // Records without a link hold 0xFFFF: that is no one's handle.
  if (handle == BTM_INVALID_HCI_HANDLE) return nullptr;
  for (tBTM_SEC_DEV &d : sec_cb().sec_dev_rec) {
    if (in_use(d) && d.hci_handle == handle) return &d;
  }
  return nullptr;
}

extern "C" tBTM_SEC_DEV *btm_find_or_alloc_dev(const BD_ADDR bd_addr) {
  BTM_TRACE_EVENT("btm_find_or_alloc_dev");
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  return p != nullptr ? p : btm_sec_alloc_dev(bd_addr);
}

extern "C" tBTM_SEC_DEV *btm_sec_alloc_dev(const BD_ADDR bd_addr) {
  BTM_TRACE_EVENT("btm_sec_alloc_dev");
  tBTM_SEC_DEV *old = nullptr;
  tBTM_SEC_DEV *first_free = nullptr;
  for (tBTM_SEC_DEV &d : sec_cb().sec_dev_rec) {
    if (in_use(d)) continue;
    if (first_free == nullptr) first_free = &d;
    if (old == nullptr && memcmp(d.bd_addr, bd_addr, BD_ADDR_LEN) == 0) {
      BTM_TRACE_EVENT("btm_sec_alloc_dev  old device found");
      old = &d;
    }
  }

  tBTM_SEC_DEV *p;
  if (old != nullptr) {
    // The device's own old record: only its class of device comes back.
    BT_DEVICE_CLASS dev_class;
    memcpy(dev_class, old->dev_class, DEV_CLASS_LEN);
    memset(old, 0, sizeof(*old));
    BTM_TRACE_EVENT("btm_sec_alloc_dev restoring cod ");
    memcpy(old->dev_class, dev_class, DEV_CLASS_LEN);
    p = old;
  } else {
    p = first_free != nullptr ? first_free : recycle();
    memset(p, 0, sizeof(*p));
  }

  const tBTM_INQ_RESPONSE *p_inq = BTM_InqDbRead(bd_addr);
  if (p_inq != nullptr)
    memcpy(p->dev_class, p_inq->dev_class, DEV_CLASS_LEN);
  else if (memcmp(bd_addr, btm_cb.page_cb.connecting_bda, BD_ADDR_LEN) == 0)
    memcpy(p->dev_class, btm_cb.page_cb.connecting_dc, DEV_CLASS_LEN);

  memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  // In use once it holds its address, so that the link view finds it.
  btm_sec_assign_flags(p, BTM_SEC_IN_USE);
  p->hci_handle = BTM_GetHCIConnHandle(bd_addr, BT_TRANSPORT_BR_EDR);
  p->timestamp = next_timestamp();
  return p;
}

extern "C" void btm_sec_free_dev(tBTM_SEC_DEV *p_dev_rec) {
  btm_sec_assign_flags(p_dev_rec, 0);
  // The address and class stay for a later allocation; the secrets go.
  memset(p_dev_rec->link_key, 0, sizeof(p_dev_rec->link_key));
  p_dev_rec->link_key_type = 0;
  memset(p_dev_rec->sec_bd_name, 0, sizeof(p_dev_rec->sec_bd_name));
  memset(p_dev_rec->trusted_mask, 0, sizeof(p_dev_rec->trusted_mask));
}

extern "C" bool BTM_SecAddDevice(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                                 const uint8_t *features, const uint32_t trusted_mask[BTM_SEC_SERVICE_ARRAY_SIZE],
                                 const uint8_t *link_key, uint8_t key_type, uint8_t io_cap) {
  BTM_TRACE_API("%s, link key type:%x", "BTM_SecAddDevice", key_type);
  if (trusted_mask == nullptr) {
    BTM_TRACE_ERROR("BTM_SecAddDevice: no trusted mask");
    return false;
  }
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    for (tBTM_SEC_DEV &d : sec_cb().sec_dev_rec) {
      if (!in_use(d)) {
        p = &d;
        break;
      }
    }
    // Stored devices never push out others.
    if (p == nullptr) return false;
    memset(p, 0, sizeof(*p));
    memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
    btm_sec_assign_flags(p, BTM_SEC_IN_USE);
    p->hci_handle = BTM_GetHCIConnHandle(bd_addr, BT_TRANSPORT_BR_EDR);
  }
  p->timestamp = next_timestamp();

  if (dev_class != nullptr) memcpy(p->dev_class, dev_class, DEV_CLASS_LEN);

  memset(p->sec_bd_name, 0, sizeof(p->sec_bd_name));
  if (bd_name != nullptr && bd_name[0] != 0) {
    btm_sec_set_flags(p, BTM_SEC_NAME_KNOWN);
    memcpy(p->sec_bd_name, bd_name, strnlen(reinterpret_cast<const char *>(bd_name), BD_NAME_LEN));
  }

  if (features != nullptr) {
    memcpy(p->remote_features, features, sizeof(p->remote_features));
    // The count reaches the last page holding a non-zero byte.
    p->num_read_pages = 0;
    for (uint8_t page = 0; page < BTM_MAX_FEATURE_PAGES; ++page) {
      for (uint8_t b = 0; b < BTM_FEATURE_PAGE_SIZE; ++b) {
        if (p->remote_features[page][b] != 0) {
          p->num_read_pages = static_cast<uint8_t>(page + 1);
          break;
        }
      }
    }
  } else {
    memset(p->remote_features, 0, sizeof(p->remote_features));
    p->num_read_pages = 0;
  }

  memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));

  if (link_key != nullptr) {
    BTM_TRACE_EVENT("BTM_SecAddDevice()  BDA: %02x:%02x:%02x:%02x:%02x:%02x", bd_addr[0], bd_addr[1], bd_addr[2],
                    bd_addr[3], bd_addr[4], bd_addr[5]);
    btm_sec_set_flags(p, BTM_SEC_LINK_KEY_KNOWN);
    memcpy(p->link_key, link_key, LINK_KEY_LEN);
    p->link_key_type = key_type;
  }
  p->rmt_io_caps = io_cap;
  return true;
}

extern "C" bool BTM_SecDeleteDevice(const BD_ADDR bd_addr) {
  if (BTM_IsAclConnectionUp(bd_addr, BT_TRANSPORT_LE) || BTM_IsAclConnectionUp(bd_addr, BT_TRANSPORT_BR_EDR)) {
    BTM_TRACE_WARNING("BTM_SecDeleteDevice FAILED: Cannot Delete when connection is active");
    return false;
  }
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr) return false;
  btm_sec_free_dev(p);
  // The controller may hold a key for the device too.
  BTM_DeleteStoredLinkKey(bd_addr, nullptr);
  return true;
}

extern "C" const char *BTM_SecReadDevName(const BD_ADDR bd_addr) {
  const tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  return p != nullptr ? reinterpret_cast<const char *>(p->sec_bd_name) : nullptr;
}

extern "C" bool btm_dev_support_switch(const BD_ADDR bd_addr) {
  if (btm_is_sco_active_by_bdaddr(bd_addr)) return false;
  const tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr || !(btm_cb.devcb.local_lmp_features[0][kSwitchByte] & kSwitchMask)) {
    BTM_TRACE_DEBUG("btm_dev_support_switch return FALSE");
    return false;
  }
  if (p->remote_features[0][kSwitchByte] & kSwitchMask) {
    BTM_TRACE_DEBUG("btm_dev_support_switch return TRUE (feature found)");
    return true;
  }
  bool empty = true;
  for (uint8_t b : p->remote_features[0]) empty = empty && b == 0;
  if (empty) {
    // The peer's features are not known yet.
    BTM_TRACE_DEBUG("btm_dev_support_switch return TRUE (feature empty)");
    return true;
  }
  BTM_TRACE_DEBUG("btm_dev_support_switch return FALSE");
  return false;
}
