// fuzz: WRAP=PORT_WriteData,bta_sys_start_timer,bta_sys_stop_timer,bta_hf_client_sm_execute
// The hands-free unit's AT response parser on one device: the phone's
// bytes arrive in chunks the input cuts, during the service-level sequence
// or after it, and run through the reassembly, the parsers and the command
// engine they answer.
//
//   setup(1) then chunks: len(1) bytes(len)
//   setup bit 0: the service-level connection is up (else its sequence has
//   just started); bit 1: the phone's profile version is 0x0106 (else
//   0x0105); bits 2-7: the phone's features' low bits.
//
// After each chunk the buffer holds at most 4096 bytes and ends at its fill
// length; every text of a raised event ends inside its field; the engine
// never writes a command while another is outstanding after the sequence;
// after the block's reset every buffer is back.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bta_hf_client_int.h"
#include "fuzz_input.h"
#include "gki.h"
#include "port_api.h"

namespace {

using qxfuzz::fuzz_check;

constexpr uint16_t kPort = 7;

tBTA_HF_CLIENT_CB &cb() { return bta_hf_client_cb_arr.cb[0]; }
bool g_resp_running = false;

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

template <size_t N>
void ends_inside(const char (&text)[N], const char *what) {
  fuzz_check(memchr(text, 0, N) != nullptr, what);
}

void check_event(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p) {
  switch (event) {
    case BTA_HF_CLIENT_OPERATOR_NAME_EVT:
      ends_inside(p->operator_name.name, "an operator name past its field");
      break;
    case BTA_HF_CLIENT_CLIP_EVT:
    case BTA_HF_CLIENT_CCWA_EVT:
    case BTA_HF_CLIENT_BINP_EVT:
      ends_inside(p->number.number, "a number past its field");
      break;
    case BTA_HF_CLIENT_CLCC_EVT:
      ends_inside(p->clcc.number, "a call's number past its field");
      break;
    case BTA_HF_CLIENT_CNUM_EVT:
      ends_inside(p->cnum.number, "a subscriber number past its field");
      fuzz_check(p->cnum.service == 4 || p->cnum.service == 5, "a subscriber number of another service");
      break;
    case BTA_HF_CLIENT_CGMI_EVT:
      ends_inside(p->cgmi.text, "a manufacturer past its field");
      break;
    case BTA_HF_CLIENT_CGMM_EVT:
      ends_inside(p->cgmm.text, "a model past its field");
      break;
    case BTA_HF_CLIENT_CGSN_EVT:
      ends_inside(p->cgsn.text, "a serial number past its field");
      break;
    case BTA_HF_CLIENT_V460_EVT:
      ends_inside(p->v460.text, "a vendor text past its field");
      break;
    case BTA_HF_CLIENT_IND_EVT:
      fuzz_check(p->ind.type < BTA_HF_CLIENT_AT_KNOWN_INDICATORS, "an indicator of no known type");
      break;
    case BTA_HF_CLIENT_SPK_EVT:
    case BTA_HF_CLIENT_MIC_EVT:
      fuzz_check(p->val.value <= 15, "a volume above 15");
      break;
    case BTA_HF_CLIENT_VOICE_REC_EVT:
      fuzz_check(p->val.value <= 1, "a voice recognition state above 1");
      break;
    default:
      break;
  }
}

void check_buffer() {
  const tBTA_HF_CLIENT_AT_CB &at = cb().at_cb;
  fuzz_check(at.offset <= BTA_HF_CLIENT_AT_MAX_LEN, "the buffer beyond 4096 bytes");
  fuzz_check(at.buf[at.offset] == '\0', "the buffer not ended at its fill");
  fuzz_check(at.buf[BTA_HF_CLIENT_AT_MAX_LEN] == '\0', "the buffer's last byte overwritten");
}

}  // namespace

extern "C" {
int __wrap_PORT_WriteData(uint16_t handle, const char *, uint16_t max_len, uint16_t *p_len) {
  fuzz_check(handle == kPort, "a write to another port");
  // After the sequence a command goes only when none is outstanding.
  fuzz_check(!(cb().svc_conn && g_resp_running), "a second command outstanding");
  fuzz_check(!cb().at_cb.hold_timer_on, "a command written during the hold");
  *p_len = max_len;
  return PORT_SUCCESS;
}
void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t, int32_t) {
  if (p_tle == &cb().at_cb.resp_timer) g_resp_running = true;
  p_tle->in_use = true;
}
void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *p_tle) {
  if (p_tle == &cb().at_cb.resp_timer) g_resp_running = false;
  p_tle->in_use = false;
}
// The engine gives up on the connection: the block closes.
void __wrap_bta_hf_client_sm_execute(uint16_t event, tBTA_HF_CLIENT_DATA *p_data) {
  fuzz_check(event == BTA_HF_CLIENT_API_CLOSE_EVT, "an event other than a close");
  fuzz_check(p_data->hdr.layer_specific == 1, "a close for another device");
  cb().state = BTA_HF_CLIENT_CLOSING_ST;
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return -1;
  const uint8_t setup = data[0];
  const uint32_t baseline = buffers_in_use();
  memset(&bta_hf_client_cb_arr, 0, sizeof bta_hf_client_cb_arr);
  bta_hf_client_cb_arr.max_devices = 1;
  bta_hf_client_cb_arr.features = 0xFF;
  bta_hf_client_cb_arr.p_cback = check_event;
  g_resp_running = false;
  bta_hf_client_cb_init(&cb(), 1);
  cb().is_allocated = true;
  cb().state = BTA_HF_CLIENT_OPEN_ST;
  cb().conn_handle = kPort;
  cb().peer_version = (setup & 0x02) ? 0x0106 : 0x0105;
  cb().peer_features = static_cast<uint16_t>(setup >> 2);
  bta_hf_client_at_init(&cb());
  if (setup & 0x01) {
    cb().svc_conn = true;
    cb().clip_done = true;
  } else {
    bta_hf_client_slc_seq(&cb(), false);
  }
  size_t at = 1;
  while (at < size) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    ++at;
    bta_hf_client_at_parse(&cb(), reinterpret_cast<const char *>(data + at), static_cast<uint32_t>(len));
    at += len;
    check_buffer();
  }
  bta_hf_client_at_reset(&cb());
  fuzz_check(cb().at_cb.queued == nullptr, "a queued command after the reset");
  fuzz_check(buffers_in_use() == baseline, "a buffer not back after the reset");
  return 0;
}
