// The A/V layer's requests: each fills one message and posts it to the
// stack task, which handles it; none touches the layer's state. A request
// that finds no buffer is dropped without a word.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "bta_av_ci.h"
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"

namespace {

// Runs on the callers' threads and turns each call into a message for the handler named in
// bta_av_reg. new_msg gets the buffer, the wrapper fills it, and bta_sys_sendmsg hands it on,
// after which the wrapper no longer touches it. The stream handle, channel or RC handle travels in
// the header's layer_specific, and caller data of variable length is copied in behind the struct.
// BTA_AvEnable registers the handler, so it has to come before the other requests. State comes
// back by one path only: g_scb_state, which the stack task writes and BTA_AvReqOpen reads.
const tBTA_SYS_MODULE_REC bta_av_reg = {bta_av_hdl_event, BTA_AvDisable};

// Used for metadata commands and the vendor-unique pass-through; plain vendor commands take their
// id from p_bta_av_cfg instead.
constexpr uint32_t kMetadataCompanyId = 0x001958;
constexpr uint8_t kVendorUniqueOp = 0x7E;
constexpr uint8_t kSubunitPanel = 9;

// Each stream block's state as the stack task last published it.
std::atomic<uint8_t> g_scb_state[BTA_AV_NUM_STRS] = {BTA_AV_SCB_NONE, BTA_AV_SCB_NONE};

// A zeroed message of `size` bytes with its event and layer-specific field.
template <typename T>
T *new_msg(uint16_t event, uint16_t layer_specific = 0, size_t extra = 0) {
  const size_t size = sizeof(T) + extra;
  // GKI_getbuf takes a 16-bit size, so a larger sum would wrap in the cast below. With a 24-byte T
  // and 65535 extra bytes the sum is 65559, which would ask for only 23 bytes.
  if (size > 0xFFFF) return nullptr;
  T *p_msg = static_cast<T *>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p_msg == nullptr) return nullptr;
  // Clears the extra bytes too. Callers rely on this: any field or pointer they leave unset reads
  // as zero or null on the stack task.
  memset(p_msg, 0, size);
  p_msg->hdr.event = event;
  p_msg->hdr.layer_specific = layer_specific;
  return p_msg;
}

// For requests whose whole content fits in the event and layer_specific.
struct Bare {
  tBTA_AV_HDR hdr;
};

void post_bare(uint16_t event, uint16_t layer_specific = 0) {
  Bare *p_msg = new_msg<Bare>(event, layer_specific);
  if (p_msg != nullptr) bta_sys_sendmsg(p_msg);
}

// The address is copied, so the caller's array need only last for the call. bd_addr must not be
// null.
void post_addr(uint16_t event, const BD_ADDR bd_addr) {
  tBTA_AV_API_DISCNT *p_msg = new_msg<tBTA_AV_API_DISCNT>(event);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  bta_sys_sendmsg(p_msg);
}

// A vendor-dependent message with its data carried behind it.
void post_vendor(uint16_t event, uint8_t rc_handle, uint8_t label, uint8_t code, const uint8_t *p_data, uint16_t len,
                 uint32_t company_id) {
  // Null data counts as no data whatever len says, so neither the allocation nor the copy trusts
  // len alone.
  const uint16_t carried = p_data != nullptr ? len : 0;
  tBTA_AV_API_VENDOR *p_msg = new_msg<tBTA_AV_API_VENDOR>(event, rc_handle, carried);
  if (p_msg == nullptr) return;
  p_msg->msg.hdr.ctype = code;
  p_msg->msg.hdr.subunit_type = kSubunitPanel;
  p_msg->msg.hdr.subunit_id = 0;
  p_msg->msg.company_id = company_id;
  p_msg->label = label;
  p_msg->msg.vendor_len = len;
  if (carried != 0) {
    // p_msg + 1 is the first byte after the struct, where new_msg reserved the extra room. Struct
    // and data share one buffer, so the pointer stays valid exactly as long as the message does.
    uint8_t *p_copy = reinterpret_cast<uint8_t *>(p_msg + 1);
    memcpy(p_copy, p_data, carried);
    p_msg->msg.p_vendor_data = p_copy;
  } else {
    // Undoes the length set above when nothing was copied: null data with len 10 goes out as
    // length 0 and a null pointer, not as 10 bytes that are not there.
    p_msg->msg.vendor_len = 0;
  }
  bta_sys_sendmsg(p_msg);
}

// Takes over p_pkt: the packet is passed on by pointer, not copied, so the caller must not use or
// free it afterwards. Commands and responses share one event and differ only in is_rsp.
void post_meta(uint8_t rc_handle, bool is_rsp, uint8_t label, uint8_t code, BT_HDR *p_pkt) {
  tBTA_AV_API_META_RSP *p_msg = new_msg<tBTA_AV_API_META_RSP>(BTA_AV_API_META_RSP_EVT, rc_handle);
  if (p_msg == nullptr) {
    // With no message to carry it, the packet has no other owner left and would leak.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  p_msg->is_rsp = is_rsp;
  p_msg->label = label;
  p_msg->rsp_code = code;
  p_msg->p_pkt = p_pkt;
  bta_sys_sendmsg(p_msg);
}

// Builds the open request without posting it, so that BTA_AvReqOpen can report a missing buffer
// while BTA_AvOpen ignores it.
tBTA_AV_API_OPEN *new_open(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, bool use_rc, uint8_t sec_mask, uint16_t uuid) {
  tBTA_AV_API_OPEN *p_msg = new_msg<tBTA_AV_API_OPEN>(BTA_AV_API_OPEN_EVT, handle);
  if (p_msg == nullptr) return nullptr;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->use_rc = use_rc;
  p_msg->sec_mask = sec_mask;
  p_msg->switch_res = 0;
  p_msg->uuid = uuid;
  return p_msg;
}

}  // namespace

// The release store pairs with the acquire load in bta_av_published_scb_state: a thread that sees
// the new state also sees what was written before it. An index out of range is ignored.
void bta_av_publish_scb_state(uint8_t scb_index, uint8_t state) {
  if (scb_index < BTA_AV_NUM_STRS) g_scb_state[scb_index].store(state, std::memory_order_release);
}

// An index out of range reads the same as a stream without a block.
uint8_t bta_av_published_scb_state(uint8_t scb_index) {
  return scb_index < BTA_AV_NUM_STRS ? g_scb_state[scb_index].load(std::memory_order_acquire) : BTA_AV_SCB_NONE;
}

extern "C" {

void BTA_AvEnable(uint8_t sec_mask, tBTA_AV_FEAT features, tBTA_AV_CBACK *p_cback) {
  // Registration comes before the post, since the enable message is itself delivered through the
  // registered handler.
  bta_sys_register(BTA_ID_AV, &bta_av_reg);
  tBTA_AV_API_ENABLE *p_msg = new_msg<tBTA_AV_API_ENABLE>(BTA_AV_API_ENABLE_EVT);
  if (p_msg == nullptr) return;
  p_msg->p_cback = p_cback;
  p_msg->features = features;
  p_msg->sec_mask = sec_mask;
  bta_sys_sendmsg(p_msg);
}

// The module stays registered until the stack task has disabled the layer,
// so that the disable message reaches it.
void BTA_AvDisable(void) { post_bare(BTA_AV_API_DISABLE_EVT); }

void BTA_AvRegister(tBTA_AV_CHNL chnl, const char *p_service_name, uint8_t app_id, tBTA_AV_DATA_CBACK *p_data_cback,
                    uint16_t service_uuid) {
  tBTA_AV_API_REG *p_msg = new_msg<tBTA_AV_API_REG>(BTA_AV_API_REGISTER_EVT, chnl);
  if (p_msg == nullptr) return;
  if (p_service_name != nullptr) {
    // strnlen stops at the limit, so a long name is cut instead of being read to its end. The
    // count leaves out the terminator; after a short name it comes from new_msg's zero fill.
    const size_t n = strnlen(p_service_name, BTA_AV_SERVICE_NAME_MAX);
    memcpy(p_msg->p_service_name, p_service_name, n);
  }
  p_msg->app_id = app_id;
  p_msg->p_app_data_cback = p_data_cback;
  p_msg->service_uuid = service_uuid;
  bta_sys_sendmsg(p_msg);
}

void BTA_AvDeregister(tBTA_AV_HNDL hndl) { post_bare(BTA_AV_API_DEREGISTER_EVT, hndl); }

void BTA_AvOpen(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, bool use_rc, uint8_t sec_mask, uint16_t uuid) {
  tBTA_AV_API_OPEN *p_msg = new_open(bd_addr, handle, use_rc, sec_mask, uuid);
  if (p_msg != nullptr) bta_sys_sendmsg(p_msg);
}

// Unlike BTA_AvOpen, answers at once. Success means only that the request was posted; the outcome
// of the connection is not known here, and the stream's state may change before the stack task
// gets to the message.
tBTA_AV_STATUS BTA_AvReqOpen(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, bool use_rc, uint8_t sec_mask,
                             uint16_t uuid) {
  // The handle's masked part counts from 1 and the state table from 0: 1 gives index 0, while 0
  // gives -1 and is refused below.
  const int index = (handle & BTA_AV_HNDL_MSK) - 1;
  tBTA_AV_API_OPEN *p_msg = nullptr;
  // The range is tested first because the cast to uint8_t would turn -1 into 255. Only a stream
  // with a block in its INIT state gets a message.
  if (index >= 0 && index < BTA_AV_NUM_STRS &&
      bta_av_published_scb_state(static_cast<uint8_t>(index)) == BTA_AV_SCB_INIT_ST)
    p_msg = new_open(bd_addr, handle, use_rc, sec_mask, uuid);
  // Reached for a bad handle, a stream not in INIT, or no free buffer; the caller gets the same
  // status for all three.
  if (p_msg == nullptr) {
    APPL_TRACE_ERROR("%s: could not allocate handle", __func__);
    return BTA_AV_FAIL_RESOURCES;
  }
  bta_sys_sendmsg(p_msg);
  return BTA_AV_SUCCESS;
}

void BTA_AvClose(tBTA_AV_HNDL handle) { post_bare(BTA_AV_API_CLOSE_EVT, handle); }

void BTA_AvDisconnect(const BD_ADDR bd_addr) { post_addr(BTA_AV_API_DISCONNECT_EVT, bd_addr); }

void BTA_AvStart(void) { post_bare(BTA_AV_API_START_EVT); }

void BTA_AvStop(bool suspend) {
  tBTA_AV_API_STOP *p_msg = new_msg<tBTA_AV_API_STOP>(BTA_AV_API_STOP_EVT);
  if (p_msg == nullptr) return;
  p_msg->suspend = suspend;
  // Set on every stop, whether or not it is a suspend.
  p_msg->flush = true;
  bta_sys_sendmsg(p_msg);
}

void BTA_AvFocus(const BD_ADDR bd_addr) { post_addr(BTA_AV_API_FOCUS_EVT, bd_addr); }

void BTA_AvEnable_Sink(int enable) { post_bare(BTA_AV_SINK_ENABLE_EVT, static_cast<uint16_t>(enable)); }

void BTA_AvReconfig(tBTA_AV_HNDL hndl, bool suspend, uint8_t sep_info_idx, const uint8_t *p_codec_info,
                    uint8_t num_protect, const uint8_t *p_protect_info) {
  const uint8_t carried = p_protect_info != nullptr ? num_protect : 0;
  tBTA_AV_API_RCFG *p_msg = new_msg<tBTA_AV_API_RCFG>(BTA_AV_API_RECONFIG_EVT, hndl, carried);
  if (p_msg == nullptr) return;
  // Copies a fixed AVDT_CODEC_SIZE bytes, so the caller's array must be at least that long. Null
  // leaves the codec information all zero.
  if (p_codec_info != nullptr) memcpy(p_msg->codec_info, p_codec_info, AVDT_CODEC_SIZE);
  // Set even when nothing is carried, so num_protect, not the pointer, tells whether there is data
  // to read.
  p_msg->p_protect_info = reinterpret_cast<uint8_t *>(p_msg + 1);
  p_msg->num_protect = carried;
  p_msg->suspend = suspend;
  p_msg->sep_info_idx = sep_info_idx;
  if (carried != 0) memcpy(p_msg->p_protect_info, p_protect_info, carried);
  bta_sys_sendmsg(p_msg);
}

void BTA_AvProtectReq(tBTA_AV_HNDL hndl, const uint8_t *p_data, uint16_t len) {
  const uint16_t carried = p_data != nullptr ? len : 0;
  tBTA_AV_API_PROTECT_REQ *p_msg = new_msg<tBTA_AV_API_PROTECT_REQ>(BTA_AV_API_PROTECT_REQ_EVT, hndl, carried);
  if (p_msg == nullptr) return;
  p_msg->len = carried;
  // Without data p_data stays null from the zero fill, and len is 0.
  if (carried != 0) {
    p_msg->p_data = reinterpret_cast<uint8_t *>(p_msg + 1);
    memcpy(p_msg->p_data, p_data, carried);
  }
  bta_sys_sendmsg(p_msg);
}

void BTA_AvProtectRsp(tBTA_AV_HNDL hndl, uint8_t error_code, const uint8_t *p_data, uint16_t len) {
  const uint16_t carried = p_data != nullptr ? len : 0;
  tBTA_AV_API_PROTECT_RSP *p_msg = new_msg<tBTA_AV_API_PROTECT_RSP>(BTA_AV_API_PROTECT_RSP_EVT, hndl, carried);
  if (p_msg == nullptr) return;
  p_msg->len = carried;
  p_msg->error_code = error_code;
  if (carried != 0) {
    p_msg->p_data = reinterpret_cast<uint8_t *>(p_msg + 1);
    memcpy(p_msg->p_data, p_data, carried);
  }
  bta_sys_sendmsg(p_msg);
}

void BTA_AvOpenRc(tBTA_AV_HNDL handle) { post_bare(BTA_AV_API_RC_OPEN_EVT, handle); }

void BTA_AvCloseRc(uint8_t rc_handle) { post_bare(BTA_AV_API_RC_CLOSE_EVT, rc_handle); }

// Sends a plain pass-through key, with no operand data. A null bd_addr is allowed and leaves the
// address all zero.
void BTA_AvRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t rc_id, uint8_t key_state, const BD_ADDR bd_addr) {
  tBTA_AV_API_REMOTE_CMD *p_msg = new_msg<tBTA_AV_API_REMOTE_CMD>(BTA_AV_API_REMOTE_CMD_EVT, rc_handle);
  if (p_msg == nullptr) return;
  if (bd_addr != nullptr) memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->msg.op_id = rc_id;
  p_msg->msg.state = key_state;
  p_msg->msg.pass_len = 0;
  p_msg->msg.p_pass_data = nullptr;
  p_msg->label = label;
  bta_sys_sendmsg(p_msg);
}

// Sends a key as a vendor-unique pass-through, using the same event as BTA_AvRemoteCmd but with
// five operand bytes behind the message. The address field stays zero.
void BTA_CT_AvVendorRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t vendor_op, uint8_t key_state) {
  constexpr uint8_t kLen = 5;
  tBTA_AV_API_REMOTE_CMD *p_msg = new_msg<tBTA_AV_API_REMOTE_CMD>(BTA_AV_API_REMOTE_CMD_EVT, rc_handle, kLen);
  if (p_msg == nullptr) return;
  uint8_t *p_data = reinterpret_cast<uint8_t *>(p_msg + 1);
  // The company id goes out high byte first, so 0x001958 becomes 00 19 58; with vendor_op 1 the
  // five bytes are 00 19 58 00 01.
  p_data[0] = static_cast<uint8_t>(kMetadataCompanyId >> 16);
  p_data[1] = static_cast<uint8_t>(kMetadataCompanyId >> 8);
  p_data[2] = static_cast<uint8_t>(kMetadataCompanyId);
  p_data[3] = 0;
  p_data[4] = vendor_op;
  p_msg->msg.op_id = kVendorUniqueOp;
  p_msg->msg.state = key_state;
  p_msg->msg.pass_len = kLen;
  p_msg->msg.p_pass_data = p_data;
  p_msg->label = label;
  bta_sys_sendmsg(p_msg);
}

// Posts the same event as BTA_AvVendorCmd; only the company id sets the two apart.
void BTA_CT_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, const uint8_t *p_data, uint16_t len) {
  post_vendor(BTA_AV_API_VENDOR_CMD_EVT, rc_handle, label, cmd_code, p_data, len, kMetadataCompanyId);
}

void BTA_AvVendorCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, const uint8_t *p_data, uint16_t len) {
  post_vendor(BTA_AV_API_VENDOR_CMD_EVT, rc_handle, label, cmd_code, p_data, len, p_bta_av_cfg->company_id);
}

void BTA_AvVendorRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, const uint8_t *p_data, uint16_t len,
                     uint32_t company_id) {
  // A company_id of 0 stands for the configured one, so a response can answer under the id its
  // command came with.
  post_vendor(BTA_AV_API_VENDOR_RSP_EVT, rc_handle, label, rsp_code, p_data, len,
              company_id != 0 ? company_id : p_bta_av_cfg->company_id);
}

// Ownership of p_pkt passes to post_meta, even when the message cannot be sent.
void BTA_AvMetaRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, BT_HDR *p_pkt) {
  post_meta(rc_handle, true, label, rsp_code, p_pkt);
}

void BTA_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, BT_HDR *p_pkt) {
  post_meta(rc_handle, false, label, cmd_code, p_pkt);
}

void bta_av_ci_src_data_ready(tBTA_AV_CHNL chnl) { post_bare(BTA_AV_CI_SRC_DATA_READY_EVT, chnl); }

void bta_av_ci_setconfig(tBTA_AV_HNDL hndl, uint8_t err_code, uint8_t category, uint8_t num_seid,
                         const uint8_t *p_seid, bool recfg_needed, uint8_t avdt_handle) {
  const uint8_t carried = p_seid != nullptr ? num_seid : 0;
  // The error code picks the event as well as being carried: 0 posts the OK event, any other value
  // the FAIL event.
  const uint16_t event = err_code == 0 ? BTA_AV_CI_SETCONFIG_OK_EVT : BTA_AV_CI_SETCONFIG_FAIL_EVT;
  tBTA_AV_CI_SETCONFIG *p_msg = new_msg<tBTA_AV_CI_SETCONFIG>(event, hndl, carried);
  if (p_msg == nullptr) return;
  p_msg->avdt_handle = avdt_handle;
  p_msg->err_code = err_code;
  p_msg->category = category;
  // Holds the number of ids really copied, so a null p_seid gives 0 even if num_seid was not.
  p_msg->num_seid = carried;
  if (carried != 0) {
    p_msg->p_seid = reinterpret_cast<uint8_t *>(p_msg + 1);
    memcpy(p_msg->p_seid, p_seid, carried);
  }
  p_msg->recfg_needed = recfg_needed;
  bta_sys_sendmsg(p_msg);
}

}  // extern "C"
