// The link view: what threads other than the stack task may read of the ACL
// links. The stack task changes the link and device records without locks;
// wherever it changes what the view holds (a link taken or released, the
// peer's version read, a device record's security flags), it publishes a
// fresh copy under the view's own lock. Readers take the copy under that
// lock and never touch the records, so a reader never waits for the stack
// task and the stack task never waits for a reader beyond the copy itself.
#include <string.h>

#include <array>
#include <mutex>

#include "btm_int.h"
#include "btm_link_api.h"

namespace {

struct LinkViewEntry {
  BD_ADDR addr;
  uint8_t lmp_version;
  uint16_t manufacturer;
  uint16_t lmp_subversion;
  bool has_sec_record;
  uint16_t sec_flags;
};

// In the order of the link records, so that a lookup finds the link
// btm_bda_to_acl finds.
struct LinkView {
  std::mutex mutex;
  std::array<LinkViewEntry, MAX_L2CAP_LINKS> links{};
  size_t count = 0;
};

LinkView g_link_view;

// The entry of the peer's link, copied under the lock; false without one.
bool read_entry(const BD_ADDR bd_addr, LinkViewEntry *out) {
  if (bd_addr == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_link_view.mutex);
  for (size_t i = 0; i < g_link_view.count; ++i) {
    if (memcmp(g_link_view.links[i].addr, bd_addr, BD_ADDR_LEN) == 0) {
      *out = g_link_view.links[i];
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" void btm_link_view_publish(void) {
  std::array<LinkViewEntry, MAX_L2CAP_LINKS> fresh{};
  size_t count = 0;
  for (const tBTM_ACL_LINK &p : btm_cb.acl_cb.acl_db) {
    if (!p.in_use) continue;
    LinkViewEntry &e = fresh[count++];
    memcpy(e.addr, p.remote_addr, BD_ADDR_LEN);
    e.lmp_version = p.lmp_version;
    e.manufacturer = p.manufacturer;
    e.lmp_subversion = p.lmp_subversion;
    const tBTM_SEC_DEV *p_dev = btm_find_dev(p.remote_addr);
    e.has_sec_record = p_dev != nullptr;
    e.sec_flags = p_dev != nullptr ? p_dev->sec_flags : 0;
  }
  std::lock_guard<std::mutex> lock(g_link_view.mutex);
  g_link_view.links = fresh;
  g_link_view.count = count;
}

extern "C" tBTM_RESULT BTM_ReadRemoteVersion(const BD_ADDR addr, uint8_t *lmp_version, uint16_t *manufacturer,
                                             uint16_t *lmp_sub_version) {
  BTM_TRACE_DEBUG("BTM_ReadRemoteVersion");
  LinkViewEntry e;
  if (!read_entry(addr, &e)) return BTM_UNKNOWN_ADDR;
  if (lmp_version != nullptr) *lmp_version = e.lmp_version;
  if (manufacturer != nullptr) *manufacturer = e.manufacturer;
  if (lmp_sub_version != nullptr) *lmp_sub_version = e.lmp_subversion;
  return BTM_SUCCESS;
}

extern "C" bool BTM_GetLinkSecurityFlags(const BD_ADDR bd_addr, uint8_t *p_sec_flags, tBT_TRANSPORT transport) {
  LinkViewEntry e;
  if (!read_entry(bd_addr, &e) || !e.has_sec_record) return false;
  *p_sec_flags = static_cast<uint8_t>(transport == BT_TRANSPORT_BR_EDR ? e.sec_flags : e.sec_flags >> 8);
  return true;
}
