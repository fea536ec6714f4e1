// ACL link records and link control: creation when L2CAP or the security
// manager reports a connection, the peer's version, clock offset and
// feature pages read before the link is reported up, the link events and
// the busy level, the queue that serialises outgoing pages, the packet types
// of a link and the largest payload they allow, and the RFCOMM server
// channel numbers.
#include <string.h>

#include "btm_features.h"
#include "btm_int.h"
#include "btu_hcif.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"

namespace {

// Worked out: 0x7D00 is 32000 slots of 0.625 ms each, which makes 20 s.
constexpr uint16_t kDefaultLinkSuperTout = 0x7D00;  // slots: 20 s
// Start value of acl_disc_reason, set by btm_acl_init until btm_acl_set_disc_reason stores a real
// one.
constexpr uint8_t kNoDiscReason = 0xFF;
// A local HCI version above this one makes btm_set_packet_types handle the EDR bits; at or below
// it, only the basic-rate bits are used.
constexpr uint8_t kHciVersion1_2 = 2;

// ACL packet-type bits (as in HCI Create Connection).
constexpr uint16_t kNo2Dh1 = 0x0002;
// The kNo bits work the other way round from the DM and DH bits: a set bit forbids the packet
// type, a clear one allows it. Code that combines masks has to treat the two groups separately.
constexpr uint16_t kNo3Dh1 = 0x0004;
constexpr uint16_t kDm1 = 0x0008;
constexpr uint16_t kDh1 = 0x0010;
constexpr uint16_t kNo2Dh3 = 0x0100;
constexpr uint16_t kNo3Dh3 = 0x0200;
constexpr uint16_t kDm3 = 0x0400;
constexpr uint16_t kDh3 = 0x0800;
constexpr uint16_t kNo2Dh5 = 0x1000;
constexpr uint16_t kNo3Dh5 = 0x2000;
constexpr uint16_t kDm5 = 0x4000;
constexpr uint16_t kDh5 = 0x8000;
constexpr uint16_t kBasicRatePkts = kDm1 | kDh1 | kDm3 | kDh3 | kDm5 | kDh5;  // 0xCC18
constexpr uint16_t kEdrExclusions = kNo2Dh1 | kNo3Dh1 | kNo2Dh3 | kNo3Dh3 | kNo2Dh5 | kNo3Dh5;  // 0x3306


// The page must be the one the feature belongs to: Feature holds a byte and a mask here, and
// nothing checks that the right page was passed.
bool has(const uint8_t *page, Feature f) { return (page[f.byte] & f.mask) != 0; }

// Local supported commands: byte 2 bit 0x40, Read Remote Extended Features.
bool local_reads_remote_ext_features() { return (btm_cb.devcb.supported_cmds[2] & 0x40) != 0; }

uint8_t local_hci_version() { return btm_cb.devcb.local_version.hci_version; }

tBTM_ACL_CB &acl_cb() { return btm_cb.acl_cb; }
tBTM_PAGE_CB &page_cb() { return btm_cb.page_cb; }
tBTM_BUSY_CB &busy_cb() { return btm_cb.busy_cb; }

// An address as two 24-bit halves, as the paging logs print it.
uint32_t addr_hi(const BD_ADDR a) { return (static_cast<uint32_t>(a[0]) << 16) | (a[1] << 8) | a[2]; }
// Example: 11:22:33:44:55:66 gives 0x112233 from addr_hi and 0x445566 from here, so "%06x%06x"
// prints the whole address in order.
uint32_t addr_lo(const BD_ADDR a) { return (static_cast<uint32_t>(a[3]) << 16) | (a[4] << 8) | a[5]; }

// Returns null for a handle without a record in use. Callers that get the handle from an event
// mask it with HCI_HANDLE_MASK first, since the search compares the full value.
tBTM_ACL_LINK *acl_by_handle(uint16_t handle) {
  const uint8_t idx = btm_handle_to_acl_index(handle);
  return idx < MAX_L2CAP_LINKS ? &acl_cb().acl_db[idx] : nullptr;
}

// Without a registered listener the event is dropped, not kept for later.
void notify_link_event(const tBTM_LINK_EVENT &evt) {
  if (acl_cb().p_bl_changed_cb != nullptr) acl_cb().p_bl_changed_cb(&evt);
}

// The security manager's view of the peer's Simple Pairing support, from
// feature pages 0 and 1.
bool peer_supports_ssp(const uint8_t pages[][BTM_FEATURE_PAGE_SIZE]) {
  // All three must hold: the local security mode, the peer's host bit on page 1 and its controller
  // bit on page 0. With page 1 unread and zeroed the answer is false.
  return btm_cb.sec_cb.security_mode == BTM_SEC_MODE_SP && has(pages[1], kHostSimplePairing) &&
         has(pages[0], kSimplePairing);
}

void btm_read_remote_features(uint16_t handle) {
  BTM_TRACE_DEBUG("btm_read_remote_features() handle: %d", handle);
  tBTM_ACL_LINK *p = acl_by_handle(handle);
  if (p == nullptr) {
    BTM_TRACE_ERROR("btm_read_remote_features handle=%d invalid", handle);
    return;
  }
  // Stale pages must not survive into the new read: a page the peer never sends then reads as "no
  // features". The reply continues in btm_read_remote_features_complete.
  p->num_read_pages = 0;
  memset(p->peer_lmp_features, 0, sizeof(p->peer_lmp_features));
  btsnd_hcic_rmt_features_req(handle);
}

// Queues a page behind the running one.
void hold_page(BT_HDR *p) {
  // The queue holds the buffer until btm_acl_resubmit_page sends it or btm_acl_reset_paging frees
  // it.
  GKI_enqueue(&page_cb().page_queue, p);
  page_cb().paging = 1;
}

// Sends a page now: its peer becomes the connecting address.
void send_page(BT_HDR *p, const BD_ADDR bda) {
  // The device record is created if the peer is new, because its class of device is copied next to
  // the connecting address.
  const tBTM_SEC_DEV *p_dev = btm_find_or_alloc_dev(bda);
  // btm_acl_paging compares later requests with this address to decide whether they may go out at
  // once.
  memcpy(page_cb().connecting_bda, bda, BD_ADDR_LEN);
  memcpy(page_cb().connecting_dc, p_dev->dev_class, DEV_CLASS_LEN);
  btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
  page_cb().paging = 1;
}

// What each busy-level event does: the change to the number of reported
// links, or the paging or inquiry mark it sets, and the flag reported.
struct BusyEventRow {
  const char *name;
  int8_t acl_delta;
  uint8_t tBTM_BUSY_CB::*mark;  // null for the ACL events
  uint8_t mark_value;
  uint8_t flag;
};
// Indexed directly by the BTM_BLI_ event code, so the rows must stay in the order of those codes;
// a new event needs its row at the matching position.
constexpr BusyEventRow kBusyEvents[] = {
    // event                   links  mark                       value  flag
    {"BTM_BLI_ACL_UP_EVT",     +1,    nullptr,                   0,     BTM_BL_ACL_FLAG},
    {"BTM_BLI_ACL_DOWN_EVT",   -1,    nullptr,                   0,     BTM_BL_ACL_FLAG},
    {"BTM_BLI_PAGE_EVT",       0,     &tBTM_BUSY_CB::is_paging,  1,     BTM_BL_PAGING_STARTED},
    {"BTM_BLI_PAGE_DONE_EVT",  0,     &tBTM_BUSY_CB::is_paging,  0,     BTM_BL_PAGING_COMPLETE},
    {"BTM_BLI_INQ_EVT",        0,     &tBTM_BUSY_CB::is_inquiry, 1,     BTM_BL_INQUIRY_STARTED},
    {"BTM_BLI_INQ_CANCEL_EVT", 0,     &tBTM_BUSY_CB::is_inquiry, 0,     BTM_BL_INQUIRY_CANCELLED},
    {"BTM_BLI_INQ_DONE_EVT",   0,     &tBTM_BUSY_CB::is_inquiry, 0,     BTM_BL_INQUIRY_COMPLETE},
};

}  // namespace

// ---- Lookup ----

extern "C" tBTM_ACL_LINK *btm_bda_to_acl(const BD_ADDR bda, tBT_TRANSPORT transport) {
  (void)transport;  // every link is BR/EDR
  // A null address finds nothing, so callers that only look up a link need no check of their own.
  if (bda == nullptr) return nullptr;
  for (tBTM_ACL_LINK &p : acl_cb().acl_db) {
    // in_use has to be tested too: btm_acl_removed clears only that mark and leaves the old
    // address in the record.
    if (p.in_use && memcmp(p.remote_addr, bda, BD_ADDR_LEN) == 0) {
      BTM_TRACE_DEBUG("btm_bda_to_acl found");
      return &p;
    }
  }
  return nullptr;
}

// Returns the record's position, or BTM_INVALID_ACL_INDEX when no link in use has the handle. A
// freed record keeps its old handle, so in_use is tested first.
extern "C" uint8_t btm_handle_to_acl_index(uint16_t hci_handle) {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
    const tBTM_ACL_LINK &p = acl_cb().acl_db[i];
    if (p.in_use && p.hci_handle == hci_handle) return i;
  }
  return BTM_INVALID_ACL_INDEX;
}

extern "C" bool BTM_IsAclConnectionUp(const BD_ADDR remote_bda, tBT_TRANSPORT transport) {
  BTM_TRACE_API("BTM_IsAclConnectionUp: RemBdAddr: %02x%02x%02x%02x%02x%02x", remote_bda[0], remote_bda[1],
                remote_bda[2], remote_bda[3], remote_bda[4], remote_bda[5]);
  // True as soon as the record exists, which can be before the features are read and
  // BTM_BL_CONN_EVT is sent.
  return btm_bda_to_acl(remote_bda, transport) != nullptr;
}

extern "C" uint16_t BTM_GetHCIConnHandle(const BD_ADDR remote_bda, tBT_TRANSPORT transport) {
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, transport);
  return p != nullptr ? p->hci_handle : BTM_INVALID_HCI_HANDLE;
}

// Counts links that were reported up, not records in use: a link still waiting for its feature
// pages is not included.
extern "C" uint16_t BTM_GetNumAclLinks(void) { return busy_cb().num_acl; }

extern "C" uint16_t BTM_GetNumLeLinks(void) { return 0; }

// Always false, and neither output is written, so a caller must not read them.
extern "C" bool btm_ble_get_acl_remote_addr(const void *p_dev_rec, BD_ADDR conn_addr, uint8_t *p_addr_type) {
  (void)p_dev_rec;
  (void)conn_addr;
  (void)p_addr_type;
  return false;
}

extern "C" uint8_t btm_get_acl_disc_reason_code(void) { return acl_cb().last_acl_disc_reason; }

extern "C" void btm_acl_set_disc_reason(uint8_t reason) {
  acl_cb().last_acl_disc_reason = reason;
  // A security rejection sticks: later reasons still update last_acl_disc_reason but do not
  // replace it here. For example, a rejection followed by a peer disconnect keeps the rejection in
  // acl_disc_reason.
  if (acl_cb().acl_disc_reason != HCI_ERR_HOST_REJECT_SECURITY) acl_cb().acl_disc_reason = reason;
}

extern "C" uint16_t BTM_ReadPacketTypes(const BD_ADDR remote_bda) {
  const tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  // This is the mask last sent with success by btm_set_packet_types, with the EDR bits as
  // exclusions; 0 when there is no link.
  return p != nullptr ? p->pkt_types_mask : 0;
}

// ---- Life cycle ----

extern "C" void btm_acl_init(void) {
  BTM_TRACE_DEBUG("btm_acl_init");
  acl_cb().btm_def_link_super_tout = kDefaultLinkSuperTout;
  acl_cb().acl_disc_reason = kNoDiscReason;
  btm_link_view_publish();
}

// Three outcomes: a known peer gets its handle and role refreshed, a new peer gets a record and
// its feature read starts, and with no free record the link is dropped. dc and bdn may be null.
extern "C" void btm_acl_created(const BD_ADDR bda, const uint8_t *dc, const uint8_t *bdn, uint16_t hci_handle,
                                uint8_t link_role, tBT_TRANSPORT transport) {
  BTM_TRACE_DEBUG("btm_acl_created hci_handle=%d link_role=%d  transport=%d", hci_handle, link_role, transport);

  tBTM_ACL_LINK *p = btm_bda_to_acl(bda, transport);
  if (p != nullptr) {
    // A second report for the same peer keeps the record and its features; no second link is
    // counted and no second connection event is sent.
    p->hci_handle = hci_handle;
    p->link_role = link_role;
    BTM_TRACE_DEBUG("Duplicate btm_acl_created: RemBdAddr: %02x%02x%02x%02x%02x%02x", bda[0], bda[1], bda[2],
                    bda[3], bda[4], bda[5]);
    BTM_SetLinkPolicy(p->remote_addr, &acl_cb().btm_def_link_policy);
    return;
  }

  uint8_t xx = 0;
  while (xx < MAX_L2CAP_LINKS && acl_cb().acl_db[xx].in_use) ++xx;
  if (xx == MAX_L2CAP_LINKS) {
    // An untracked link would never be reported, counted or secured: drop it.
    BTM_TRACE_WARNING("btm_acl_created: no free ACL link record for handle %d; disconnecting", hci_handle);
    btsnd_hcic_disconnect(hci_handle, HCI_ERR_REMOTE_LOW_RESOURCE);
    return;
  }

  // A record may hold a previous peer's data: start from nothing.
  p = &acl_cb().acl_db[xx];
  memset(p, 0, sizeof(*p));
  p->in_use = 1;
  p->hci_handle = hci_handle;
  p->link_role = link_role;
  // Every link is supervised from the start: becoming master writes this.
  p->link_super_tout = acl_cb().btm_def_link_super_tout;
  // Takes the same index as the link record, so the power-mode state and the link share one
  // position.
  btm_pm_sm_alloc(xx);
  memcpy(p->remote_addr, bda, BD_ADDR_LEN);
  // Left out when the caller has no class or name; the record was zeroed above, so both then read
  // as empty.
  if (dc != nullptr) memcpy(p->remote_dc, dc, DEV_CLASS_LEN);
  if (bdn != nullptr) memcpy(p->remote_name, bdn, BD_NAME_LEN);
  btm_link_view_publish();

  if (transport == BT_TRANSPORT_BR_EDR) {
    // Neither reply holds the link back: the clock offset and version are stored whenever they
    // arrive, while only the feature pages decide when the link is reported up.
    btsnd_hcic_read_rmt_clk_offset(hci_handle);
    btsnd_hcic_rmt_ver_req(hci_handle);
  }

  tBTM_SEC_DEV *p_dev = btm_find_dev_by_handle(hci_handle);
  // The page count is range-checked before it is trusted for the copy: 0 means the features were
  // never read, and more than BTM_MAX_FEATURE_PAGES could not fit the record.
  if (p_dev != nullptr && transport != BT_TRANSPORT_LE && p_dev->num_read_pages >= 1 &&
      p_dev->num_read_pages <= BTM_MAX_FEATURE_PAGES) {
    // The features are known already: the link goes up without reading them.
    memcpy(p->peer_lmp_features, p_dev->remote_features, sizeof(p->peer_lmp_features));
    p->num_read_pages = p_dev->num_read_pages;
    if (peer_supports_ssp(p_dev->remote_features))
      p_dev->sm4 = BTM_SM4_TRUE;
    else
      p_dev->sm4 |= BTM_SM4_KNOWN;
    btm_establish_continue(p);
    return;
  }

  // From here the link goes up only through the feature replies, each ending in
  // btm_establish_continue, with or without success.
  btm_read_remote_features(hci_handle);
}

// status(1) handle(2) lmp_version(1) manufacturer(2) lmp_subversion(2)
extern "C" void btm_read_remote_version_complete(uint8_t *p, uint8_t evt_len) {
  BTM_TRACE_DEBUG("btm_read_remote_version_complete");
  qx::ByteReader r(p, evt_len);
  uint8_t status = 0, lmp_version = 0;
  uint16_t handle = 0, manufacturer = 0, subversion = 0;
  r.read_u8(&status);
  r.read_le16(&handle);
  r.read_u8(&lmp_version);
  r.read_le16(&manufacturer);
  r.read_le16(&subversion);
  // One check covers all the reads above: 1 + 2 + 1 + 2 + 2 = 8 bytes. Nothing is stored from a
  // short event.
  if (!r.ok()) {
    BTM_TRACE_WARNING("short Read Remote Version Complete: %u < 8", evt_len);
    return;
  }
  if (status != HCI_SUCCESS) return;
  // Only the low bits of the field are the handle; with the upper bits left in, the comparison
  // with the stored handle could fail.
  tBTM_ACL_LINK *link = acl_by_handle(handle & HCI_HANDLE_MASK);
  if (link == nullptr) return;
  link->lmp_version = lmp_version;
  link->manufacturer = manufacturer;
  link->lmp_subversion = subversion;
  btm_link_view_publish();
}

extern "C" void btm_process_clk_off_comp_evt(uint16_t hci_handle, uint16_t clock_offset) {
  tBTM_ACL_LINK *p = acl_by_handle(hci_handle);
  if (p != nullptr) p->clock_offset = clock_offset;
}

extern "C" void btm_read_remote_ext_features(uint16_t handle, uint8_t page_number) {
  BTM_TRACE_DEBUG("btm_read_remote_ext_features() handle: %d page: %d", handle, page_number);
  btsnd_hcic_rmt_ext_features(handle, page_number);
}

// status(1) handle(2) features(8)
extern "C" void btm_read_remote_features_complete(uint8_t *p, uint8_t evt_len) {
  qx::ByteReader r(p, evt_len);
  uint8_t status = 0;
  uint16_t handle = 0;
  uint8_t page0[BTM_FEATURE_PAGE_SIZE] = {};
  r.read_u8(&status);
  r.read_le16(&handle);
  r.read_bytes(page0, sizeof(page0));
  // The fields need 1 + 2 + 8 = 11 bytes.
  if (!r.ok()) {
    BTM_TRACE_WARNING("short Read Remote Supported Features Complete: %u < 11", evt_len);
    return;
  }
  handle &= HCI_HANDLE_MASK;
  tBTM_ACL_LINK *link = acl_by_handle(handle);
  if (link == nullptr) {
    BTM_TRACE_ERROR("btm_read_remote_features_complete handle=%d invalid", handle);
    return;
  }
  if (link->link_up_issued) {
    // A features event the link did not wait for: the link is up and
    // reported already; a good page 0 only takes the place of the stored one.
    if (status != HCI_SUCCESS) {
      BTM_TRACE_ERROR("btm_read_remote_features_complete failed (status 0x%02x)", status);
      return;
    }
    // The page count and the sm4 state stay as they were; only the bytes of page 0 change, in the
    // link and in the device record if there is one.
    memcpy(link->peer_lmp_features[0], page0, sizeof(page0));
    tBTM_SEC_DEV *p_dev = btm_find_dev(link->remote_addr);
    if (p_dev != nullptr) memcpy(p_dev->remote_features[0], page0, sizeof(page0));
    return;
  }
  if (status != HCI_SUCCESS) {
    // The link still goes up, with no features known, so that it is counted,
    // can be dropped and the checks waiting for it resume.
    BTM_TRACE_ERROR("btm_read_remote_features_complete failed (status 0x%02x)", status);
    // One zeroed page is passed on as read, so every feature test answers no and
    // btm_set_packet_types falls back to single-slot, basic-rate packets.
    memset(link->peer_lmp_features, 0, sizeof(link->peer_lmp_features));
    btm_process_remote_ext_features(link, 1);
    btm_establish_continue(link);
    return;
  }
  memcpy(link->peer_lmp_features[0], page0, sizeof(page0));

  // Both sides must support it: the peer must have extended pages and the local controller must
  // know the command. Otherwise page 0 is all there is.
  if (has(page0, kExtendedFeatures) && local_reads_remote_ext_features()) {
    BTM_TRACE_DEBUG("Start reading remote extended features");
    btm_read_remote_ext_features(handle, 1);
    return;
  }
  btm_process_remote_ext_features(link, 1);
  btm_establish_continue(link);
}

// status(1) handle(2) page(1) max_page(1) features(8); the decoder passes
// only complete events of this kind.
extern "C" void btm_read_remote_ext_features_complete(uint8_t *p, uint8_t evt_len) {
  qx::ByteReader r(p, evt_len);
  uint8_t status = 0, page = 0, max_page = 0;
  uint16_t handle = 0;
  uint8_t features[BTM_FEATURE_PAGE_SIZE] = {};
  r.read_u8(&status);
  r.read_le16(&handle);
  r.read_u8(&page);
  r.read_u8(&max_page);
  r.read_bytes(features, sizeof(features));
  handle &= HCI_HANDLE_MASK;

  tBTM_ACL_LINK *link = acl_by_handle(handle);
  if (link == nullptr) {
    BTM_TRACE_ERROR("btm_read_remote_ext_features_complete handle=%d invalid", handle);
    return;
  }
  // Both numbers are checked before page is used as an index into peer_lmp_features. Checking
  // max_page as well stops the chain before it requests a page that has no room.
  if (max_page >= BTM_MAX_FEATURE_PAGES || page >= BTM_MAX_FEATURE_PAGES) {
    // Pages this stack does not know: the link goes up with page 0.
    BTM_TRACE_ERROR("btm_read_remote_ext_features_complete page=%d unknown",
                    page >= BTM_MAX_FEATURE_PAGES ? page : max_page);
    btm_read_remote_ext_features_failed(HCI_ERR_UNSPECIFIED, handle);
    return;
  }
  memcpy(link->peer_lmp_features[page], features, sizeof(features));

  // Example with max_page 2: the reply for page 1 requests page 2, and the reply for page 2 ends
  // the chain.
  if (page < max_page) {
    BTM_TRACE_DEBUG("BTM reads next remote extended features page (%d)", page + 1);
    btm_read_remote_ext_features(handle, static_cast<uint8_t>(page + 1));
    return;
  }
  BTM_TRACE_DEBUG("BTM reached last remote extended features page (%d)", page);
  // Page numbers start at 0, so the count is one more: ending at page 2 means three pages were
  // read.
  btm_process_remote_ext_features(link, static_cast<uint8_t>(page + 1));
  btm_establish_continue(link);
}

extern "C" void btm_read_remote_ext_features_failed(uint8_t status, uint16_t handle) {
  BTM_TRACE_WARNING("btm_read_remote_ext_features_failed (status 0x%02x) for handle %d", status, handle);
  tBTM_ACL_LINK *link = acl_by_handle(handle);
  if (link == nullptr) {
    BTM_TRACE_ERROR("btm_read_remote_ext_features_failed handle=%d invalid", handle);
    return;
  }
  // The count of 1 limits the copy to page 0, which btm_read_remote_features_complete stored
  // before extended pages were requested.
  btm_process_remote_ext_features(link, 1);
  btm_establish_continue(link);
}

// Copies the pages read from the link to the device record, works out the peer's Simple Pairing
// state from pages 0 and 1, and resumes a security request that waited for it. Called before
// btm_establish_continue.
extern "C" void btm_process_remote_ext_features(tBTM_ACL_LINK *p_acl_cb, uint8_t num_read_pages) {
  tBTM_SEC_DEV *p_dev = btm_find_dev_by_handle(p_acl_cb->hci_handle);
  // The handle may not be in a device record yet; the address then finds or creates one.
  if (p_dev == nullptr) p_dev = btm_find_or_alloc_dev(p_acl_cb->remote_addr);
  // Both page arrays are indexed up to this count, so it is capped before the loop.
  if (num_read_pages > BTM_MAX_FEATURE_PAGES) num_read_pages = BTM_MAX_FEATURE_PAGES;
  p_acl_cb->num_read_pages = num_read_pages;
  p_dev->num_read_pages = num_read_pages;

  for (uint8_t page = 0; page < num_read_pages; ++page) {
    memcpy(p_dev->remote_features[page], p_acl_cb->peer_lmp_features[page], BTM_FEATURE_PAGE_SIZE);
    // Read before the switch, because the assignments there replace sm4 as a whole and the pending
    // mark would be lost.
    const uint8_t req_pend = p_dev->sm4 & BTM_SM4_REQ_PEND;
    bool sm4_set = false;
    switch (page) {
      case 0:
        // Page 0 can only settle a no: if the local mode or the peer's controller rules out Simple
        // Pairing, the answer is known now. Otherwise sm4 is left alone, since the peer's host bit
        // is on page 1.
        if (!(btm_cb.sec_cb.security_mode > BTM_SEC_MODE_LINK && has(p_dev->remote_features[0], kSimplePairing))) {
          p_dev->sm4 = BTM_SM4_KNOWN;
          sm4_set = true;
        }
        break;
      case 1:
        p_dev->sm4 = peer_supports_ssp(p_dev->remote_features) ? BTM_SM4_TRUE : BTM_SM4_KNOWN;
        sm4_set = true;
        BTM_TRACE_API("ext_features_complt page_num:%d f[0]:x%02x, sm4:%x, pend:%d", page,
                      p_dev->remote_features[1][0], p_dev->sm4, req_pend);
        break;
      default:  // page 2: nothing
        break;
    }
    // A security check waited for the peer's features.
    if (sm4_set && req_pend) l2cu_resubmit_pending_sec_req(p_dev->bd_addr);
  }
}

// Last step of every path that brings a link up. The feature pages must be stored before the call,
// because the packet types are chosen from page 0.
extern "C" void btm_establish_continue(tBTM_ACL_LINK *p_acl_cb) {
  BTM_TRACE_DEBUG("btm_establish_continue");
  // A link is reported up once, whatever reply comes again.
  if (p_acl_cb->link_up_issued) return;
  btm_set_packet_types(p_acl_cb, btm_cb.devcb.btm_acl_pkt_types_supported);
  if (acl_cb().btm_def_link_policy != 0) BTM_SetLinkPolicy(p_acl_cb->remote_addr, &acl_cb().btm_def_link_policy);

  // Set before the listener is called, so that a further call for this link during the callback
  // returns at the check above.
  p_acl_cb->link_up_issued = 1;
  tBTM_LINK_EVENT evt{};
  evt.conn.event = BTM_BL_CONN_EVT;
  // The event points into the link record and holds no copies; a listener that needs the data
  // after the record is reused has to copy it.
  evt.conn.p_bda = p_acl_cb->remote_addr;
  evt.conn.p_dc = p_acl_cb->remote_dc;
  evt.conn.p_bdn = p_acl_cb->remote_name;
  evt.conn.p_features = p_acl_cb->peer_lmp_features[0];
  notify_link_event(evt);
  // Counted after the connection event, so the listener hears of the link before the new busy
  // level. btm_acl_removed undoes this count.
  btm_acl_update_busy_level(BTM_BLI_ACL_UP_EVT);
}

extern "C" void btm_acl_removed(const BD_ADDR bda, tBT_TRANSPORT transport) {
  tBTM_ACL_LINK *p = btm_bda_to_acl(bda, transport);
  if (p == nullptr) return;
  // Cleared first, so lookups made from the calls below no longer find the link. The address stays
  // readable because the record is zeroed only when it is reused.
  p->in_use = 0;
  btm_link_view_publish();
  // A role switch the caller waits for ends with the link.
  btm_acl_report_role_change(HCI_ERR_NO_CONNECTION, bda);
  // A link that ended before it was reported up gets no disconnect event and is not subtracted,
  // which keeps num_acl in step with the events.
  if (!p->link_up_issued) return;
  p->link_up_issued = 0;
  tBTM_LINK_EVENT evt{};
  evt.discn.event = BTM_BL_DISCN_EVT;
  evt.discn.p_bda = p->remote_addr;
  notify_link_event(evt);
  btm_acl_update_busy_level(BTM_BLI_ACL_DOWN_EVT);
}

extern "C" void btm_acl_device_down(void) {
  BTM_TRACE_DEBUG("btm_acl_device_down");
  for (tBTM_ACL_LINK &p : acl_cb().acl_db) {
    if (!p.in_use) continue;
    BTM_TRACE_DEBUG("hci_handle=%d HCI_ERR_HW_FAILURE ", p.hci_handle);
    // Reported as a disconnection with a hardware failure, one call for each link still in use.
    l2c_link_hci_disc_comp(p.hci_handle, HCI_ERR_HW_FAILURE);
  }
}

extern "C" tBTM_RESULT btm_remove_acl(const BD_ADDR bd_addr, tBT_TRANSPORT transport) {
  tBTM_SEC_DEV *p_dev = btm_find_dev(bd_addr);
  if (p_dev == nullptr) return BTM_UNKNOWN_ADDR;
  // During a role switch the disconnect is only noted and BTM_SUCCESS returned, so success here
  // does not mean that a command was sent.
  if (p_dev->rs_disc_pending == BTM_SEC_RS_PENDING) {
    // Sent when the role switch ends.
    p_dev->rs_disc_pending = BTM_SEC_DISC_PENDING;
    return BTM_SUCCESS;
  }
  const uint16_t handle = BTM_GetHCIConnHandle(bd_addr, transport);
  // A link already being disconnected answers like an unknown one, so no second disconnect is
  // sent.
  if (handle == BTM_INVALID_HCI_HANDLE || p_dev->sec_state == BTM_SEC_STATE_DISCONNECTING) return BTM_UNKNOWN_ADDR;
  return btsnd_hcic_disconnect(handle, HCI_ERR_PEER_USER) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

// ---- Busy level and link events ----

extern "C" tBTM_RESULT BTM_RegBusyLevelNotif(tBTM_LINK_EVENT_CB *p_cb, uint8_t *p_level, uint16_t evt_mask) {
  BTM_TRACE_API("BTM_RegBusyLevelNotif");
  if (p_level != nullptr) *p_level = busy_cb().busy_level;
  acl_cb().bl_evt_mask = evt_mask;
  // Null unregisters. There is room for one listener, so a new one gets BTM_BUSY until the old one
  // has been removed this way.
  if (p_cb == nullptr) {
    acl_cb().p_bl_changed_cb = nullptr;
  } else if (acl_cb().p_bl_changed_cb != nullptr) {
    return BTM_BUSY;
  } else {
    acl_cb().p_bl_changed_cb = p_cb;
  }
  return BTM_SUCCESS;
}

extern "C" void btm_acl_update_busy_level(uint8_t event) {
  // Guards the table index against unknown event codes.
  if (event >= sizeof(kBusyEvents) / sizeof(kBusyEvents[0])) return;
  const BusyEventRow &row = kBusyEvents[event];
  BTM_TRACE_DEBUG("btm_acl_update_busy_level %s", row.name);
  tBTM_BUSY_CB &b = busy_cb();
  const uint8_t old_inquiry = b.is_inquiry;
  if (row.mark != nullptr) {
    b.*row.mark = row.mark_value;
  } else if (row.acl_delta > 0) {
    ++b.num_acl;
  } else if (b.num_acl > 0) {
    --b.num_acl;
  } else {
    BTM_TRACE_ERROR("BTM_BLI_ACL_DOWN_EVT issued, but num_acl already zero !!!");
  }
  // Paging or inquiry hides the link count: with two links up and an inquiry running, the level is
  // BTM_BL_PAGING_OR_INQUIRING_LEVEL, and it returns to 2 when the inquiry ends.
  const uint8_t level = (b.is_paging || b.is_inquiry) ? BTM_BL_PAGING_OR_INQUIRING_LEVEL : b.num_acl;
  // The inquiry mark is compared as well, because an inquiry that starts during a page leaves the
  // level the same and must still be reported. A page that starts during an inquiry changes
  // neither and is not reported.
  if (level == b.busy_level && old_inquiry == b.is_inquiry) return;
  b.busy_level = level;
  // The level is stored even when nobody is told, so BTM_RegBusyLevelNotif can hand out the
  // current one.
  if (acl_cb().p_bl_changed_cb == nullptr || !(acl_cb().bl_evt_mask & BTM_BL_UPDATE_MASK)) return;
  tBTM_LINK_EVENT evt{};
  evt.update.event = BTM_BL_UPDATE_EVT;
  evt.update.busy_level = level;
  evt.update.busy_level_flags = row.flag;
  notify_link_event(evt);
}

// Returns false when there is no listener, so the caller knows that the collision was not passed
// on.
extern "C" bool btm_acl_notif_conn_collision(const BD_ADDR bda) {
  if (acl_cb().p_bl_changed_cb == nullptr) return false;
  BTM_TRACE_DEBUG("btm_acl_notif_conn_collision: RemBdAddr: %02x%02x%02x%02x%02x%02x", bda[0], bda[1], bda[2],
                  bda[3], bda[4], bda[5]);
  tBTM_LINK_EVENT evt{};
  evt.conn_collision.event = BTM_BL_COLLISION_EVT;
  evt.conn_collision.p_bda = bda;
  notify_link_event(evt);
  return true;
}

// ---- Paging queue ----

// Pages one peer at a time: a page to another peer waits until the running
// one ends (btm_acl_resubmit_page).
extern "C" void btm_acl_paging(BT_HDR *p, const BD_ADDR bda) {
  tBTM_PAGE_CB &pg = page_cb();
  BTM_TRACE_DEBUG("btm_acl_paging discing:%d, paging:%d BDA: %06x%06x", pg.discing, pg.paging, addr_hi(bda),
                  addr_lo(bda));
  // Tested before anything else: while discing is set, even a command for a connected peer is
  // held.
  if (pg.discing) {
    hold_page(p);
    return;
  }
  // The peer already has a link, so no page is needed: the command goes straight out and the
  // paging state stays untouched.
  if (btm_bda_to_acl(bda, BT_TRANSPORT_BR_EDR) != nullptr) {
    btu_hcif_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
    return;
  }
  // A request for the peer being paged right now is not held back; only a different address waits.
  if (pg.paging && memcmp(bda, pg.connecting_bda, BD_ADDR_LEN) != 0) {
    BTM_TRACE_DEBUG("connecting_bda: %06x%06x", addr_hi(pg.connecting_bda), addr_lo(pg.connecting_bda));
    hold_page(p);
    return;
  }
  send_page(p, bda);
}

// opcode(2) len(1) bd_addr(6) ...: both paged commands start with the peer.
extern "C" void btm_acl_resubmit_page(void) {
  BTM_TRACE_DEBUG("btm_acl_resubmit_page");
  BT_HDR *p = static_cast<BT_HDR *>(GKI_dequeue(&page_cb().page_queue));
  // Nothing waits any more, so the next btm_acl_paging call may send at once.
  if (p == nullptr) {
    page_cb().paging = 0;
    return;
  }
  BD_ADDR bda = {};
  qx::ByteReader r(p->data + p->offset, p->len);
  // The peer has to be read back from the held command, since the queue stores only the buffer.
  // HCI sends addresses lowest byte first, hence the reversed read.
  if (!r.skip(HCI_CMD_PREAMBLE_SIZE) || !r.read_reversed(bda, BD_ADDR_LEN)) {
    BTM_TRACE_ERROR("btm_acl_resubmit_page: short held command: %u < 9", p->len);
    GKI_freebuf(p);
    // Moves on to the next held command, so that one bad buffer does not stall the queue. Each
    // call removes one entry, so this ends at the latest when the queue is empty.
    btm_acl_resubmit_page();
    return;
  }
  send_page(p, bda);
}

// Held pages are freed without being sent; the discing mark is not changed.
extern "C" void btm_acl_reset_paging(void) {
  BTM_TRACE_DEBUG("btm_acl_reset_paging");
  while (void *p = GKI_dequeue(&page_cb().page_queue)) GKI_freebuf(p);
  page_cb().paging = 0;
}

extern "C" void btm_acl_set_discing(uint8_t discing) { page_cb().discing = discing; }

// ---- Packet types ----

extern "C" tBTM_RESULT BTM_SetPacketTypes(const BD_ADDR remote_bda, uint16_t pkt_types) {
  tBTM_ACL_LINK *p = btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  return btm_set_packet_types(p, pkt_types);
}

// Works out the mask from the request, the local support and the peer's page 0, then sends it.
// Example: all basic-rate types on an EDR-capable host, with a peer that has 3-slot but neither
// 5-slot nor EDR support, give 0x0C18 | 0x3306 = 0x3F1E.
extern "C" tBTM_RESULT btm_set_packet_types(tBTM_ACL_LINK *p, uint16_t pkt_types) {
  BTM_TRACE_DEBUG("btm_set_packet_types");
  const uint16_t local = btm_cb.devcb.btm_acl_pkt_types_supported;
  const bool edr_host = local_hci_version() > kHciVersion1_2;
  uint16_t types = pkt_types & local & kBasicRatePkts;
  // The EDR bits exclude packet types: either side's exclusion holds.
  if (edr_host) types |= (pkt_types | local) & kEdrExclusions;

  const uint8_t *peer = p->peer_lmp_features[0];
  // Dropping a basic-rate type clears its bits, while the EDR part below sets bits to the same
  // end.
  if (!has(peer, k3SlotPackets)) types &= static_cast<uint16_t>(~(kDm3 | kDh3));
  if (!has(peer, k5SlotPackets)) types &= static_cast<uint16_t>(~(kDm5 | kDh5));
  if (edr_host) {
    if (!has(peer, kEdrAcl2Mbps)) types |= kNo2Dh1 | kNo2Dh3 | kNo2Dh5;
    if (!has(peer, kEdrAcl3Mbps)) types |= kNo3Dh1 | kNo3Dh3 | kNo3Dh5;
    // Slot limits matter only if the peer has some EDR rate; without one, all six exclusion bits
    // are set already.
    if (has(peer, kEdrAcl2Mbps) || has(peer, kEdrAcl3Mbps)) {
      if (!has(peer, k3SlotEdrAcl)) types |= kNo2Dh3 | kNo3Dh3;
      if (!has(peer, k5SlotEdrAcl)) types |= kNo2Dh5 | kNo3Dh5;
    }
  }
  BTM_TRACE_DEBUG("SetPacketType Mask -> 0x%04x", types);
  // The mask is stored only if the command was sent, so btm_get_max_packet_size does not count on
  // types that were never requested.
  if (!btsnd_hcic_change_conn_type(p->hci_handle, types)) return BTM_NO_RESOURCES;
  p->pkt_types_mask = types;
  return BTM_CMD_STARTED;
}

// Looks up the largest payload the link's packet types allow. Without a link, the stack's own
// address is answered from the local support, and any other address gives 0.
extern "C" uint16_t btm_get_max_packet_size(const BD_ADDR addr) {
  uint16_t types = 0;
  const tBTM_ACL_LINK *p = btm_bda_to_acl(addr, BT_TRANSPORT_BR_EDR);
  if (p != nullptr)
    types = p->pkt_types_mask;
  else if (memcmp(addr, btm_cb.devcb.local_addr, BD_ADDR_LEN) == 0)
    types = btm_cb.devcb.btm_acl_pkt_types_supported;

  // The first matching row wins; DH5 (339) comes before 2-DH3 (367).
  struct Row {
    uint16_t bit;
    // Needed because the bits have opposite senses: an EDR type is usable when its bit is clear, a
    // DM or DH type when its bit is set.
    bool set;  // the row matches when the bit is set (else when it is clear)
    uint16_t size;
  };
  static constexpr Row kRows[] = {
      {kNo3Dh5, false, 1021}, {kNo2Dh5, false, 679}, {kNo3Dh3, false, 552}, {kDh5, true, 339},
      {kNo2Dh3, false, 367},  {kDm5, true, 224},     {kDh3, true, 183},     {kDm3, true, 121},
      {kNo3Dh1, false, 83},   {kNo2Dh1, false, 54},  {kDh1, true, 27},      {kDm1, true, 17},
  };
  uint16_t size = 0;
  if (types != 0) {
    for (const Row &row : kRows) {
      // Example: 0x3F1E has every EDR exclusion set and no 5-slot bits, so the first match is DH3
      // with 183. With 0xEE1C the 2-DH5 exclusion is clear, which gives 679.
      if (((types & row.bit) != 0) == row.set) {
        size = row.size;
        break;
      }
    }
  }
  BTM_TRACE_DEBUG("btm_get_max_packet_size type: 0x%04x, size: %d", types, size);
  return size;
}

// ---- RFCOMM server channel numbers ----

extern "C" uint8_t BTM_AllocateSCN(void) {
  BTM_TRACE_DEBUG("BTM_AllocateSCN");
  // Channel 1 is never handed out here.
  for (uint8_t x = 1; x < BTM_MAX_SCN; ++x) {
    // Channel n is kept at index n - 1, so the first free slot x = 1 gives channel 2.
    if (!acl_cb().btm_scn[x]) {
      acl_cb().btm_scn[x] = 1;
      return static_cast<uint8_t>(x + 1);
    }
  }
  // No channel is free; 0 is not a valid channel number.
  return 0;
}

extern "C" bool BTM_TryAllocateSCN(uint8_t scn) {
  if (scn < 2 || scn > BTM_MAX_SCN - 1) return false;
  // A channel in use is refused and its mark left as it is.
  if (acl_cb().btm_scn[scn - 1]) return false;
  acl_cb().btm_scn[scn - 1] = 1;
  return true;
}

extern "C" bool BTM_FreeSCN(uint8_t scn) {
  BTM_TRACE_DEBUG("BTM_FreeSCN ");
  // Checked before scn - 1 is used as an index, which would fall outside the array for 0 or for a
  // number above BTM_MAX_SCN.
  if (scn == 0 || scn > BTM_MAX_SCN) return false;
  // Freeing a channel that was not allocated changes nothing and still returns true.
  acl_cb().btm_scn[scn - 1] = 0;
  return true;
}
