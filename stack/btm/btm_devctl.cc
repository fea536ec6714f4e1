// Device control: the controller bring-up after HCI Reset (one command at a
// time, each reply sending the next, under one watchdog), the device-status
// notification and the local device's settings and queries.
#include <string.h>

#include "bt_utils.h"
#include "bte_main.h"
#include "btm_features.h"
#include "btm_int.h"
#include "btu.h"
#include "btu_hcif.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"

namespace {

// Watchdog of the bring-up steps, in seconds.
constexpr uint32_t kResetTimeoutS = 4;
constexpr uint32_t kStepTimeoutS = 2;
constexpr uint32_t kLocalNameTimeoutS = 2;

// HCI versions (Read Local Version Information).
constexpr uint8_t kHciVersion1_2 = 2;

// What the host tells the controller it can receive (Host Buffer Size).
constexpr uint16_t kHostAclDataLen = 1691;
constexpr uint8_t kHostScoDataLen = 255;
constexpr uint16_t kHostAclPkts = 20;
constexpr uint16_t kHostScoPkts = 10;

// The largest controller ACL length that still fits 16 bits with its
// 4-byte ACL header.
constexpr uint16_t kMaxAclDataLen = 0xFFFF - 4;

constexpr BT_DEVICE_CLASS kUncategorisedClass = {0x00, 0x1F, 0x00};


// Supported-commands byte 14, bit 0x40: Read Local Extended Features.
constexpr uint8_t kCmdByteReadLocalExtFeatures = 14;
constexpr uint8_t kCmdMaskReadLocalExtFeatures = 0x40;

// HCI ACL packet-type bits.
constexpr uint16_t kAclDm1Dh1 = 0x0018;
constexpr uint16_t kAclDm3Dh3 = 0x0C00;
constexpr uint16_t kAclDm5Dh5 = 0xC000;
constexpr uint16_t kAclNo2Mbps = 0x1102;  // no 2-DH1, 2-DH3, 2-DH5
constexpr uint16_t kAclNo3Mbps = 0x2204;  // no 3-DH1, 3-DH3, 3-DH5
constexpr uint16_t kAclNoEdr3Slot = 0x0300;
constexpr uint16_t kAclNoEdr5Slot = 0x3000;
constexpr uint16_t kAclDefaultTypes = 0xCC18;  // DM1 DH1 DM3 DH3 DM5 DH5

// HCI (e)SCO packet-type bits.
constexpr uint16_t kScoHv1 = 0x0001;
constexpr uint16_t kScoHv2 = 0x0002;
constexpr uint16_t kScoHv3 = 0x0004;
constexpr uint16_t kScoEv3 = 0x0008;
constexpr uint16_t kScoEv4 = 0x0010;
constexpr uint16_t kScoEv5 = 0x0020;
constexpr uint16_t kScoEscoTypes = kScoEv3 | kScoEv4 | kScoEv5;
constexpr uint16_t kScoNoEdr2Mbps = 0x0140;  // no 2-EV3, 2-EV5
constexpr uint16_t kScoNoEdr3Mbps = 0x0280;  // no 3-EV3, 3-EV5
constexpr uint16_t kScoNoEdr3Slot = 0x0300;  // no 2-EV5, 3-EV5
constexpr uint16_t kScoDefaultTypes = 0x003F;

// Default link policy bits.
constexpr uint16_t kPolicySwitch = 0x0001;
constexpr uint16_t kPolicyHold = 0x0002;
constexpr uint16_t kPolicySniff = 0x0004;
constexpr uint16_t kPolicyPark = 0x0008;

// Set Event Filter for Device Under Test mode: connection setup from all
// devices, accepted automatically.
constexpr uint8_t kFilterConnectionSetup = 0x02;
constexpr uint8_t kFilterCondAllDevices = 0x00;
constexpr uint8_t kAutoAccept = 0x02;  // accepted at once, role switch off

tBTM_DEVCB &devcb() { return btm_cb.devcb; }

bool has_feature(const uint8_t *page, Feature f) { return (page[f.byte] & f.mask) != 0; }
const uint8_t *page0() { return devcb().local_lmp_features[0]; }

void restart_reset_timer(uint32_t seconds) {
  btu_start_timer(&devcb().reset_timer, BTU_TTYPE_BTM_DEV_CTL, seconds);
}

// True while the bring-up reads the controller: its replies move it on.
bool bringup_running() {
  return devcb().state == BTM_DEV_STATE_WAIT_AFTER_RESET && !devcb().bringup_abandoned;
}

// A reply to the running step: its watchdog stops (the next step starts its
// own). False outside the bring-up, where the reply moves nothing on.
bool bringup_step_answered() {
  if (!bringup_running()) return false;
  btu_stop_timer(&devcb().reset_timer);
  return true;
}

// The bring-up ends without the device: the HAL task hears it as a start-up
// failure (adapter state 4). Late replies, and the fake completions of timed
// out commands, move nothing on afterwards.
void btm_dev_bringup_abandon() {
  btu_stop_timer(&devcb().reset_timer);
  devcb().bringup_abandoned = 1;
  GKI_send_event(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT);
}

// A bring-up step that cannot go on: reported as the watchdog reports,
// instead of stalling silently.
void btm_dev_bringup_failed(const char *why) {
  BTM_TRACE_ERROR("controller bring-up failed: %s", why);
  btm_dev_bringup_abandon();
}

void btm_get_local_version();
void btm_get_local_features();
void btm_get_local_ext_features(uint8_t page_number);
void btm_all_features_read();
void btm_issue_host_support_for_lmp_features();
void btm_reset_ctrlr_complete();

// Takes a pending one-shot callback out of its slot before calling it, so
// the call may start the next operation of the kind.
tBTM_REPLY_CB *take_cb(tBTM_REPLY_CB *&slot) {
  tBTM_REPLY_CB *p_cb = slot;
  slot = nullptr;
  return p_cb;
}

// Step 5: the version and address; the power-mode records start over.
void btm_get_local_version() {
  restart_reset_timer(kStepTimeoutS);
  btsnd_hcic_read_local_ver(LOCAL_BR_EDR_CONTROLLER_ID);
  btsnd_hcic_read_bd_addr();
  btm_pm_reset();
}

// Step 8: page 0 of the features, extended from HCI 2.0 on.
void btm_get_local_features() {
  restart_reset_timer(kStepTimeoutS);
  if (devcb().local_version.hci_version > kHciVersion1_2) {
    btsnd_hcic_read_local_ext_features(0);
  } else {
    btsnd_hcic_read_local_features();
  }
}

void btm_get_local_ext_features(uint8_t page_number) {
  restart_reset_timer(kStepTimeoutS);
  btsnd_hcic_read_local_ext_features(page_number);
}

// Step 10: which host-support steps follow the feature pages.
void btm_all_features_read() {
  devcb().lmp_features_host_may_support =
      has_feature(page0(), kSimplePairing) ? (BTM_RE_READ_1ST_PAGE | BTM_HOST_MAY_SUPP_SSP) : 0;
  btm_issue_host_support_for_lmp_features();
}

// Step 11: runs the next host-support step, or completes the bring-up.
void btm_issue_host_support_for_lmp_features() {
  const uint8_t steps = devcb().lmp_features_host_may_support;
  BTM_TRACE_DEBUG("%s lmp_features_host_may_support: 0x%02x", __func__, steps);
  if (steps & BTM_HOST_MAY_SUPP_SSP) {
    // Watched like every other step: a reply that never comes must end in
    // the bring-up timeout, not in a bring-up that stops silently.
    restart_reset_timer(kStepTimeoutS);
    btsnd_hcic_write_simple_pairing_mode(1);
  } else if (steps & BTM_RE_READ_1ST_PAGE) {
    btm_get_local_ext_features(1);
  } else if (steps == 0) {
    btm_reset_ctrlr_complete();
  } else {
    BTM_TRACE_ERROR("%s lmp_features_host_may_support: 0x%02x. This is unexpected.", __func__, steps);
    btm_dev_bringup_failed("unexpected host-support steps");
  }
}

// The packet types, link policy and scan settings page 0 allows.
void btm_decode_ext_features_page(uint8_t page_number, const uint8_t *p) {
  BTM_TRACE_DEBUG("btm_decode_ext_features_page page: %d", page_number);
  if (page_number != 0) return;
  tBTM_DEVCB &dev = devcb();

  uint16_t acl = kAclDm1Dh1;
  if (has_feature(p, k3SlotPackets)) acl |= kAclDm3Dh3;
  if (has_feature(p, k5SlotPackets)) acl |= kAclDm5Dh5;
  if (dev.local_version.hci_version > kHciVersion1_2) {
    const bool edr2 = has_feature(p, kEdrAcl2Mbps);
    const bool edr3 = has_feature(p, kEdrAcl3Mbps);
    if (!edr2) acl |= kAclNo2Mbps;
    if (!edr3) acl |= kAclNo3Mbps;
    if (edr2 || edr3) {
      if (!has_feature(p, k3SlotEdrAcl)) acl |= kAclNoEdr3Slot;
      if (!has_feature(p, k5SlotEdrAcl)) acl |= kAclNoEdr5Slot;
    }
  }
  dev.btm_acl_pkt_types_supported = acl;
  BTM_TRACE_DEBUG("Local supported ACL packet types: 0x%04x", acl);

  uint16_t sco = 0;
  btm_cb.sco_cb.esco_supported = 0;
  if (has_feature(p, kSco)) {
    sco |= kScoHv1;
    if (has_feature(p, kHv2Packets)) sco |= kScoHv2;
    if (has_feature(p, kHv3Packets)) sco |= kScoHv3;
  }
  if (has_feature(p, kEsco)) sco |= kScoEv3;
  if (has_feature(p, kEv4Packets)) sco |= kScoEv4;
  if (has_feature(p, kEv5Packets)) sco |= kScoEv5;
  if (sco & kScoEscoTypes) {
    btm_cb.sco_cb.esco_supported = 1;
    if (!has_feature(p, kEdrEsco2Mbps)) sco |= kScoNoEdr2Mbps;
    if (!has_feature(p, kEdrEsco3Mbps)) sco |= kScoNoEdr3Mbps;
    if (!has_feature(p, k3SlotEdrEsco)) sco |= kScoNoEdr3Slot;
  }
  dev.btm_sco_pkt_types_supported = sco;
  BTM_TRACE_DEBUG("Local supported SCO packet types: 0x%04x", sco);

  struct PolicyBit {
    Feature feature;
    uint16_t bit;
  };
  constexpr PolicyBit kPolicyBits[] = {
      {kSwitch, kPolicySwitch}, {kHoldMode, kPolicyHold}, {kSniffMode, kPolicySniff}, {kParkMode, kPolicyPark}};
  uint16_t &policy = btm_cb.acl_cb.btm_def_link_policy;
  for (const PolicyBit &pb : kPolicyBits) {
    if (has_feature(p, pb.feature)) {
      policy = static_cast<uint16_t>(policy | pb.bit);
    } else {
      policy = static_cast<uint16_t>(policy & ~pb.bit);
    }
  }

  btm_sec_dev_reset();

  if (has_feature(p, kInqRssi)) BTM_SetInquiryMode(has_feature(p, kExtInqRsp) ? 2 : 1);

  l2cu_set_non_flushable_pbf(false);
  BTM_SetPageScanType(1);
  BTM_SetInquiryScanType(1);
}

// Step 12: the controller is known; the device is ready.
void btm_reset_ctrlr_complete() {
  tBTM_DEVCB &dev = devcb();
  btu_stop_timer(&dev.reset_timer);

  int max_page = -1;
  for (int page = BTM_MAX_LOC_FEATURE_PAGES - 1; page >= 0 && max_page < 0; --page) {
    for (uint8_t byte : dev.local_lmp_features[page]) {
      if (byte != 0) {
        max_page = page;
        break;
      }
    }
  }
  if (max_page < 0) {
    BTM_TRACE_WARNING("btm_reset_ctrlr_complete: NONE of local controller features is set");
    max_page = 0;
  }
  BTM_TRACE_DEBUG("btm_reset_ctrlr_complete: max_page_number: %d", max_page);

  // Ready before anything is sent, so the settings below do send.
  dev.state = BTM_DEV_STATE_READY;
  for (int page = 0; page <= max_page; ++page) {
    const uint8_t *f = dev.local_lmp_features[page];
    BTM_TRACE_EVENT("BTM local features page %d: %02x %02x %02x %02x %02x %02x %02x %02x", page, f[0], f[1], f[2],
                    f[3], f[4], f[5], f[6], f[7]);
    btm_decode_ext_features_page(static_cast<uint8_t>(page), f);
  }
  BTM_TRACE_EVENT("BTM device ready: ACL packet types 0x%04x, SCO packet types 0x%04x",
                  dev.btm_acl_pkt_types_supported, dev.btm_sco_pkt_types_supported);

  btm_report_device_status(BTM_DEV_STATUS_UP);
  if (tBTM_REPLY_CB *p_cb = take_cb(dev.p_reset_cmpl_cb)) p_cb(nullptr);
}

}  // namespace

// ---- Bring-up ----

extern "C" void btm_dev_init(void) {
  tBTM_DEVCB &dev = devcb();
  btm_cb.cfg.bd_name[0] = 0;
  dev.reset_timer.param = BTM_DEV_TIMER_RESET;
  dev.rln_timer.param = BTM_DEV_TIMER_LOCAL_NAME;
  dev.rlinkp_timer.param = BTM_DEV_TIMER_LINK_POLICY;
  dev.btm_acl_pkt_types_supported = kAclDefaultTypes;
  dev.btm_sco_pkt_types_supported = kScoDefaultTypes;
  dev.first_disabled_channel = 0xFF;
  dev.last_disabled_channel = 0xFF;
  btm_dev_reset();
}

extern "C" void btm_dev_reset(void) {
  devcb().state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
  devcb().bringup_abandoned = 0;
  btu_hcif_flush_cmd_queue();
  restart_reset_timer(kResetTimeoutS);
  btsnd_hcic_reset(LOCAL_BR_EDR_CONTROLLER_ID);
}

extern "C" uint8_t btm_get_device_state(void) { return devcb().state; }

// Step 2: Command Complete of Reset.
extern "C" void btm_reset_complete(void) {
  tBTM_DEVCB &dev = devcb();
  if (dev.state != BTM_DEV_STATE_WAIT_RESET_CMPLT || dev.bringup_abandoned) {
    BTM_TRACE_EVENT("btm_reset_complete ignored in device state %d", dev.state);
    return;
  }
  l2cu_device_reset();
  for (tBTM_SEC_DEV &rec : btm_cb.sec_cb.sec_dev_rec) rec.sec_state = 0;

  // The controller's defaults after a reset.
  tBTM_INQUIRY_VAR_ST &inq = btm_cb.btm_inq_vars;
  inq.inq_counter = 1;
  inq.page_scan_window = 0x12;
  inq.page_scan_period = 0x800;
  inq.inq_scan_window = 0x12;
  inq.inq_scan_period = 0x1000;
  inq.inq_scan_type = 0;
  inq.page_scan_type = 0;

  dev.state = BTM_DEV_STATE_WAIT_AFTER_RESET;
  btu_stop_timer(&dev.reset_timer);
  bte_main_post_reset_init();
}

// Step 3: the second half, once the stack boot has seen the reset complete.
extern "C" void BTM_ContinueReset(void) {
  restart_reset_timer(kStepTimeoutS);
  btsnd_hcic_read_buffer_size();
  // Stored only: the device is not ready, so nothing is sent.
  BTM_SetDeviceClass(kUncategorisedClass);
  BTM_SetLocalDeviceName(reinterpret_cast<const char *>(btm_cb.cfg.bd_name));
  BTM_SetPinType(btm_cb.cfg.pin_type, btm_cb.cfg.pin_code, btm_cb.cfg.pin_code_len);
}

// Step 4. status acl_data_len(2) sco_data_len(1) acl_num(2) sco_num(2)
extern "C" void btm_read_hci_buf_size_complete(uint8_t *p, uint16_t evt_len) {
  if (!bringup_step_answered()) return;
  qx::ByteReader r(p, evt_len);
  uint8_t status = HCI_ERR_UNSPECIFIED, sco_len = 0;
  uint16_t acl_len = 0, acl_num = 0, sco_num = 0;
  r.read_u8(&status);
  if (status == HCI_SUCCESS && r.read_le16(&acl_len) && r.read_u8(&sco_len) && r.read_le16(&acl_num) &&
      r.read_le16(&sco_num)) {
    if (acl_len == 0 || acl_len > kMaxAclDataLen) {
      // As the transport does: a size no packet could have keeps the default.
      BTM_TRACE_WARNING("controller ACL data size %u ignored, keeping %u", acl_len, btu_cb.hcit_acl_pkt_size);
    } else {
      btu_cb.hcit_acl_data_size = acl_len;
      btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(acl_len + 4);
    }
    BTM_TRACE_EVENT("BTM controller buffers: ACL %u x %u bytes, SCO %u x %u bytes", acl_num, acl_len, sco_num,
                    sco_len);
    l2c_link_processs_num_bufs(acl_num);
    btsnd_hcic_set_host_buf_size(kHostAclDataLen, kHostScoDataLen, kHostAclPkts, kHostScoPkts);
  } else {
    BTM_TRACE_WARNING("btm_read_hci_buf_size_complete status: 0x%02x", status);
  }
  btm_get_local_version();
}

// Step 6. status hci_version(1) hci_revision(2) lmp_version(1) manufacturer(2) lmp_subversion(2)
extern "C" void btm_read_local_version_complete(uint8_t *p, uint16_t evt_len) {
  tBTM_DEVCB &dev = devcb();
  qx::ByteReader r(p, evt_len);
  uint8_t status = HCI_ERR_UNSPECIFIED;
  r.read_u8(&status);
  tBTM_LOCAL_VERSION v{};
  if (status == HCI_SUCCESS && r.read_u8(&v.hci_version) && r.read_le16(&v.hci_revision) &&
      r.read_u8(&v.lmp_version) && r.read_le16(&v.manufacturer) && r.read_le16(&v.lmp_subversion)) {
    dev.local_version = v;
    BTM_TRACE_EVENT("BTM local version: HCI %u revision 0x%04x, LMP %u subversion 0x%04x, manufacturer 0x%04x",
                    v.hci_version, v.hci_revision, v.lmp_version, v.lmp_subversion, v.manufacturer);
  }
  // A failed read goes on with the version stored before.
  if (!bringup_step_answered()) return;
  if (dev.local_version.hci_version >= kHciVersion1_2) {
    BTM_TRACE_DEBUG("Start reading local supported commands");
    restart_reset_timer(kStepTimeoutS);
    btsnd_hcic_read_local_supported_cmds(LOCAL_BR_EDR_CONTROLLER_ID);
  } else {
    btm_get_local_features();
  }
}

// status bd_addr(6)
extern "C" void btm_read_local_addr_complete(uint8_t *p, uint16_t evt_len) {
  qx::ByteReader r(p, evt_len);
  uint8_t status = HCI_ERR_UNSPECIFIED;
  BD_ADDR addr;
  if (r.read_u8(&status) && status == HCI_SUCCESS && r.read_reversed(addr, BD_ADDR_LEN))
    memcpy(devcb().local_addr, addr, BD_ADDR_LEN);
}

// Step 7. status commands(64); a failure may hold the status alone.
extern "C" void btm_read_local_supported_cmds_complete(uint8_t *p) {
  const uint8_t status = p[0];
  BTM_TRACE_DEBUG("btm_read_local_supported_cmds_complete status: 0x%02x", status);
  if (status == HCI_SUCCESS) memcpy(devcb().supported_cmds, p + 1, BTM_SUPPORTED_CMDS_LEN);
  if (!bringup_step_answered()) return;
  btm_get_local_features();
}

// Step 9a. status features(8)
extern "C" void btm_read_local_features_complete(uint8_t *p, uint16_t evt_len) {
  tBTM_DEVCB &dev = devcb();
  if (!bringup_step_answered()) return;
  qx::ByteReader r(p, evt_len);
  uint8_t status = HCI_ERR_UNSPECIFIED;
  uint8_t features[BTM_FEATURE_BYTES_PER_PAGE];
  r.read_u8(&status);
  if (status != HCI_SUCCESS || !r.read_bytes(features, sizeof(features))) {
    BTM_TRACE_ERROR("btm_read_local_features_complete status: 0x%02x", status);
    btm_dev_bringup_failed("Read Local Supported Features failed");
    return;
  }
  memcpy(dev.local_lmp_features[0], features, sizeof(features));
  if (has_feature(features, kExtendedFeatures) &&
      (dev.supported_cmds[kCmdByteReadLocalExtFeatures] & kCmdMaskReadLocalExtFeatures)) {
    BTM_TRACE_DEBUG("Start reading local extended features");
    btm_get_local_ext_features(1);
  } else {
    btm_all_features_read();
  }
}

// Step 9b. status page(1) max_page(1) features(8)
extern "C" void btm_read_local_ext_features_complete(uint8_t *p, uint16_t evt_len) {
  tBTM_DEVCB &dev = devcb();
  if (!bringup_step_answered()) return;
  qx::ByteReader r(p, evt_len);
  uint8_t status = HCI_ERR_UNSPECIFIED, page = 0, max_page = 0;
  uint8_t features[BTM_FEATURE_BYTES_PER_PAGE];
  r.read_u8(&status);
  if (status != HCI_SUCCESS || !r.read_u8(&page) || !r.read_u8(&max_page) ||
      !r.read_bytes(features, sizeof(features))) {
    BTM_TRACE_WARNING("btm_read_local_ext_features_complete status = 0x%02X", status);
    if (dev.lmp_features_host_may_support == BTM_RE_READ_1ST_PAGE) {
      // The re-read after Write Simple Pairing Mode failed: ending the
      // feature reading here would start the host-support steps over, and
      // with them this read, for ever.
      dev.lmp_features_host_may_support = 0;
      btm_issue_host_support_for_lmp_features();
    } else {
      btm_all_features_read();
    }
    return;
  }
  if (page >= BTM_MAX_LOC_FEATURE_PAGES) {
    BTM_TRACE_ERROR("btm_read_local_ext_features_complete page=%d unknown", page);
    btm_dev_bringup_failed("unknown extended features page");
    return;
  }
  memcpy(dev.local_lmp_features[page], features, sizeof(features));

  if (page == 1 && dev.lmp_features_host_may_support == BTM_RE_READ_1ST_PAGE) {
    dev.lmp_features_host_may_support = 0;
    btm_issue_host_support_for_lmp_features();
    return;
  }
  if (page == BTM_MAX_LOC_FEATURE_PAGES - 1 || page == max_page) {
    BTM_TRACE_DEBUG("BTM reached last extended features page (%d)", page);
    btm_all_features_read();
    return;
  }
  BTM_TRACE_DEBUG("BTM reads next extended features page (%d)", page + 1);
  btm_get_local_ext_features(static_cast<uint8_t>(page + 1));
}

// Step 11a. status
extern "C" void btm_write_simple_paring_mode_complete(uint8_t *p) {
  if (p[0] != HCI_SUCCESS) BTM_TRACE_WARNING("btm_write_simple_paring_mode_complete status: 0x%02x", p[0]);
  tBTM_DEVCB &dev = devcb();
  if (!bringup_step_answered()) return;
  if (dev.lmp_features_host_may_support & BTM_HOST_MAY_SUPP_SSP) {
    dev.lmp_features_host_may_support = static_cast<uint8_t>(dev.lmp_features_host_may_support & ~BTM_HOST_MAY_SUPP_SSP);
    btm_issue_host_support_for_lmp_features();
  }
}

// Step 11b. status
extern "C" void btm_write_le_host_supported_complete(uint8_t *p) {
  if (p[0] != HCI_SUCCESS) BTM_TRACE_WARNING("btm_write_le_host_supported_complete status: 0x%02x", p[0]);
  tBTM_DEVCB &dev = devcb();
  if (!bringup_step_answered()) return;
  if (dev.lmp_features_host_may_support & BTM_HOST_MAY_SUPP_LE) {
    dev.lmp_features_host_may_support = static_cast<uint8_t>(
        dev.lmp_features_host_may_support & ~(BTM_HOST_MAY_SUPP_LE | BTM_HOST_MAY_SUPP_SIMULT_BR_LE));
    btm_issue_host_support_for_lmp_features();
  }
}

// Expiry of a type-1 timer entry, by its parameter.
extern "C" void btm_dev_timeout(GKI_TIMER_ENTRY *p_tle) {
  switch (p_tle->param) {
    case BTM_DEV_TIMER_RESET:
      BTM_TRACE_ERROR("btm_dev_timeout");
      btm_dev_bringup_abandon();
      break;
    case BTM_DEV_TIMER_LOCAL_NAME:
      if (tBTM_REPLY_CB *p_cb = take_cb(devcb().p_rln_cmpl_cb)) p_cb(nullptr);
      break;
    default:
      break;
  }
}

extern "C" void btm_db_reset(void) {
  tBTM_DEVCB &dev = devcb();
  btm_inq_db_reset();

  btu_stop_timer(&dev.rln_timer);
  if (tBTM_REPLY_CB *p_cb = take_cb(dev.p_rln_cmpl_cb)) p_cb(nullptr);

  if (tBTM_REPLY_CB *p_cb = take_cb(dev.p_rlinkp_cmpl_cb)) {
    tBTM_LINK_POLICY_RESULT result{};
    result.status = BTM_DEV_RESET;
    p_cb(&result);
  }
  // Every pending read hears of the reset; none stays busy.
  const struct {
    tBTM_REPLY_CB *tBTM_DEVCB::*cb;
    GKI_TIMER_ENTRY tBTM_DEVCB::*timer;
  } kLinkReadings[] = {{&tBTM_DEVCB::p_rssi_cmpl_cb, &tBTM_DEVCB::rssi_timer},
                       {&tBTM_DEVCB::p_lnk_qual_cmpl_cb, &tBTM_DEVCB::lnk_quality_timer},
                       {&tBTM_DEVCB::p_tx_power_cmpl_cb, &tBTM_DEVCB::tx_power_timer}};
  for (const auto &reading : kLinkReadings) {
    btu_stop_timer(&(dev.*reading.timer));
    if (tBTM_REPLY_CB *p_cb = take_cb(dev.*reading.cb)) {
      tBTM_LINK_READING result{};
      result.status = BTM_DEV_RESET;
      p_cb(&result);
    }
  }
  btu_stop_timer(&dev.qossu_timer);
  if (tBTM_REPLY_CB *p_cb = take_cb(dev.p_qossu_cmpl_cb)) {
    tBTM_QOS_SETUP_RESULT result{};
    result.status = BTM_DEV_RESET;
    p_cb(&result);
  }
  btm_stored_key_reset();
}

extern "C" void btm_dev_absent(void) {
  devcb().state = BTM_DEV_STATE_WAIT_RESET_CMPLT;
  btm_db_reset();
  btm_inq_db_reset();
  btm_report_device_status(BTM_DEV_STATUS_DOWN);
  btu_stop_timer(&devcb().reset_timer);
}

extern "C" void BTM_DeviceReset(tBTM_REPLY_CB *p_cb, uint8_t reset_type) {
  (void)reset_type;
  tBTM_DEVCB &dev = devcb();
  if (dev.p_reset_cmpl_cb != nullptr && dev.p_reset_cmpl_cb != p_cb) {
    // Another reset is running: it goes on; this caller is told at once.
    if (p_cb != nullptr) {
      uint8_t status = BTM_ILLEGAL_VALUE;
      p_cb(&status);
    }
    return;
  }
  btm_acl_device_down();
  btm_db_reset();
  dev.p_reset_cmpl_cb = p_cb;
  btm_dev_reset();
}

extern "C" uint8_t BTM_IsDeviceUp(void) { return devcb().state == BTM_DEV_STATE_READY ? 1 : 0; }

extern "C" tBTM_DEV_STATUS_NOTIFY *BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_NOTIFY *p_cb) {
  tBTM_DEV_STATUS_NOTIFY *p_prev = devcb().p_dev_status_cb;
  devcb().p_dev_status_cb = p_cb;
  return p_prev;
}

extern "C" void btm_report_device_status(uint8_t status) {
  if (devcb().p_dev_status_cb != nullptr) devcb().p_dev_status_cb(status);
}

// ---- Local device ----

extern "C" tBTM_RESULT BTM_SetLocalDeviceName(const char *p_name) {
  if (p_name == nullptr || p_name[0] == '\0' || strnlen(p_name, BD_NAME_LEN + 1) > BD_NAME_LEN)
    return BTM_ILLEGAL_VALUE;
  if (devcb().state < BTM_DEV_STATE_READY) return BTM_DEV_RESET;
  auto *stored = reinterpret_cast<char *>(btm_cb.cfg.bd_name);
  if (p_name != stored) strlcpy(stored, p_name, sizeof(btm_cb.cfg.bd_name));
  return btsnd_hcic_change_name(btm_cb.cfg.bd_name) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_ReadLocalDeviceName(char **p_name) {
  *p_name = reinterpret_cast<char *>(btm_cb.cfg.bd_name);
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_ReadLocalDeviceNameFromController(tBTM_REPLY_CB *p_cb) {
  tBTM_DEVCB &dev = devcb();
  if (dev.p_rln_cmpl_cb != nullptr) return BTM_NO_RESOURCES;
  dev.p_rln_cmpl_cb = p_cb;
  btsnd_hcic_read_name();
  btu_start_timer(&dev.rln_timer, BTU_TTYPE_BTM_DEV_CTL, kLocalNameTimeoutS);
  return BTM_CMD_STARTED;
}

// status name(248); the controller's name need not end in a NUL, and the
// event may end early.
extern "C" void btm_read_local_name_complete(uint8_t *p, uint16_t evt_len) {
  tBTM_DEVCB &dev = devcb();
  btu_stop_timer(&dev.rln_timer);
  tBTM_REPLY_CB *p_cb = take_cb(dev.p_rln_cmpl_cb);
  if (p_cb == nullptr) return;
  qx::ByteReader r(p, evt_len);
  uint8_t status = HCI_ERR_UNSPECIFIED;
  if (!r.read_u8(&status) || status != HCI_SUCCESS) {
    p_cb(nullptr);
    return;
  }
  BT_DEVICE_NAME name = {};
  const size_t len = r.remaining() < BD_NAME_LEN ? r.remaining() : BD_NAME_LEN;
  r.read_bytes(name, len);
  name[BD_NAME_LEN] = 0;
  p_cb(name);
}

extern "C" void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) { memcpy(bd_addr, devcb().local_addr, BD_ADDR_LEN); }

extern "C" tBTM_RESULT BTM_ReadLocalDeviceAddr(tBTM_REPLY_CB *p_cb) {
  if (p_cb != nullptr) p_cb(devcb().local_addr);
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_ReadLocalVersion(tBTM_LOCAL_VERSION *p_vers) {
  if (devcb().state < BTM_DEV_STATE_READY) return BTM_DEV_RESET;
  *p_vers = devcb().local_version;
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetDeviceClass(const BT_DEVICE_CLASS dev_class) {
  tBTM_DEVCB &dev = devcb();
  if (memcmp(dev_class, dev.dev_class, DEV_CLASS_LEN) == 0) return BTM_SUCCESS;
  memcpy(dev.dev_class, dev_class, DEV_CLASS_LEN);
  if (dev.state < BTM_DEV_STATE_READY) return BTM_DEV_RESET;
  return btsnd_hcic_write_dev_class(dev_class) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

extern "C" uint8_t *BTM_ReadDeviceClass(void) { return devcb().dev_class; }

extern "C" uint8_t *BTM_ReadLocalFeatures(void) { return devcb().local_lmp_features[0]; }

extern "C" uint8_t *BTM_ReadLocalExtendedFeatures(uint8_t page_number) {
  if (page_number < BTM_MAX_LOC_FEATURE_PAGES) return devcb().local_lmp_features[page_number];
  BTM_TRACE_ERROR("Warning: BTM_ReadLocalExtendedFeatures page %d unknown", page_number);
  return nullptr;
}

extern "C" uint8_t *BTM_ReadVivoFeatures(void) { return devcb().vendor_features; }

extern "C" uint8_t btm_get_hci_version(void) { return devcb().local_version.hci_version; }

extern "C" uint8_t btm_get_voice_coding_support(void) {
  uint8_t code = 0;
  if (has_feature(page0(), kCvsd)) code |= 0x01;
  if (has_feature(page0(), kALawLog)) code |= 0x02;
  if (has_feature(page0(), kULawLog)) code |= 0x04;
  return code;
}

// ---- Controller settings ----

extern "C" tBTM_RESULT BTM_SetAfhChannels(uint8_t first, uint8_t last) {
  tBTM_DEVCB &dev = devcb();
  BTM_TRACE_API("BTM_SetAfhChannels first: %d (%d) last: %d (%d)", first, dev.first_disabled_channel, last,
                dev.last_disabled_channel);
  if (!has_feature(page0(), kAfhCapMaster) && !has_feature(page0(), kAfhClassSlave) &&
      !has_feature(page0(), kAfhClassMaster))
    return BTM_MODE_UNSUPPORTED;
  if (dev.state < BTM_DEV_STATE_READY) return BTM_WRONG_MODE;
  if (first == dev.first_disabled_channel && last == dev.last_disabled_channel) return BTM_SUCCESS;
  if (!btsnd_hcic_set_afh_channels(first, last)) return BTM_NO_RESOURCES;
  dev.first_disabled_channel = first;
  dev.last_disabled_channel = last;
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetAfhChannelAssessment(uint8_t enable_or_disable) {
  if (!has_feature(page0(), kAfhCapSlave)) return BTM_MODE_UNSUPPORTED;
  return btsnd_hcic_write_afh_channel_assessment_mode(enable_or_disable) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_WritePageTimeout(uint16_t timeout) {
  BTM_TRACE_API("BTM: BTM_WritePageTimeout: Timeout: %d.", timeout);
  return btsnd_hcic_write_page_tout(timeout) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_WriteVoiceSettings(uint16_t settings) {
  BTM_TRACE_API("BTM: BTM_WriteVoiceSettings: Settings: 0x%04x.", settings);
  return btsnd_hcic_write_voice_settings(static_cast<uint16_t>(settings & 0x03FF)) ? BTM_SUCCESS
                                                                                   : BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_EnableTestMode(void) {
  BTM_TRACE_API("BTM: BTM_EnableTestMode");
  const uint8_t auto_accept = kAutoAccept;
  if (!btsnd_hcic_set_event_filter(kFilterConnectionSetup, kFilterCondAllDevices, &auto_accept, 1))
    return BTM_NO_RESOURCES;
  if (BTM_SetConnectability(1, 0x12, 0x800) != BTM_SUCCESS) return BTM_NO_RESOURCES;
  if (BTM_SetDiscoverability(2, 0x12, 0x800) != BTM_SUCCESS) return BTM_NO_RESOURCES;
  constexpr uint8_t kNoEvents[8] = {};
  if (!btsnd_hcic_set_event_mask(LOCAL_BR_EDR_CONTROLLER_ID, kNoEvents)) return BTM_NO_RESOURCES;
  if (!btsnd_hcic_enable_test_mode()) return BTM_NO_RESOURCES;
  return BTM_SUCCESS;
}
