// HCI event decoding with the link manager behind it: each input is a
// sequence of controller events with API calls, time and one-shot expiries
// between them, run on the fuzzer's thread as the stack task (fuzz_stack.h),
// the link manager reset for each input.
//
//   flags(1) item*
//   flags: bit 0: the built-in controller brings the device up first (else
//          the items start where btm_init leaves it, waiting for its Reset);
//          bit 1: that controller is a plain one (no RSSI or extended
//          inquiry results, no Simple Pairing, no extended features);
//          bit 2: the device manager's security upcalls are registered
//   item:  kind(1), by kind % 4:
//          0 an event: code(1) param_len(1) params(param_len); at the end of
//            the input the params are cut short, the length byte kept
//          1 an API call: op(1) args (the call's arg_len bytes, zero-filled
//            at the end of the input); op % the number of calls picks it
//          2 seconds pass on the main timer list: seconds(1) % 64
//          3 the one-shot list's first entry expires
//
// The calls use four peer addresses, 00:AA:00:00:00:00 to :03, so that
// events about them meet the records the calls made. Among them are the
// services' registrations and the access checks of L2CAP and the
// multiplexers, so that the security procedure the events re-enter runs too.
// The callbacks check what they are given (an access check is answered at
// most once); after every item the timer lists and the inquiry database are
// checked, and at the end of the input every buffer must be back
// (fuzz_stack.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bt_types.h"
#include "btm_api.h"
#include "bta_dm_sec_standin.h"
#include "btm_int.h"
#include "fuzz_input.h"
#include "fuzz_stack.h"
#include "gki.h"
#include "hcimsgs.h"
#include "l2c_link_kit.h"

// The L2CAP link double's outgoing link, while it exists.

namespace {

using qxfuzz::fuzz_check;

// QXBT_FUZZ_TRACE set: each item is printed as it runs (for reading a
// finding).
bool g_trace = false;

constexpr size_t kEirLen = 240;

void peer_addr(uint8_t n, BD_ADDR out) {
  const BD_ADDR base = {0x00, 0xAA, 0x00, 0x00, 0x00, 0x00};
  memcpy(out, base, BD_ADDR_LEN);
  out[5] = n % 4;
}

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// ---- Callbacks ----

void on_inq_result(tBTM_INQ_RESULTS *r, uint8_t *p_eir) {
  fuzz_check(r != nullptr && BTM_InqDbRead(r->remote_bd_addr) == r, "a result that is not its database entry");
  if (p_eir != nullptr)
    fuzz_check(qxfuzz::stack_fuzz_in_event(p_eir, kEirLen), "EIR data that does not lie in the received event");
  if (g_trace) fprintf(stderr, "  result ..:%02x rssi %d%s\n", r->remote_bd_addr[5], r->rssi, p_eir ? " eir" : "");
}

void on_inq_done(void *p) {
  const auto *d = static_cast<const tBTM_INQUIRY_CMPL *>(p);
  fuzz_check(d != nullptr, "an inquiry completion without its record");
  fuzz_check((BTM_IsInquiryActive() & BTM_BR_INQUIRY_MASK) == 0, "an inquiry reported done while still active");
  if (g_trace) fprintf(stderr, "  inquiry done: status %u, %u devices\n", d->status, d->num_resp);
}

void on_name(void *p) {
  const auto *n = static_cast<const tBTM_REMOTE_DEV_NAME *>(p);
  fuzz_check(n != nullptr, "a name result without its record");
  fuzz_check(n->length <= BD_NAME_LEN && n->remote_bd_name[n->length] == 0, "a name longer than its field");
  if (n->status != BTM_SUCCESS) fuzz_check(n->length == 0, "a failed name request with a name");
  if (g_trace)
    fprintf(stderr, "  name: status %u \"%s\"\n", n->status, reinterpret_cast<const char *>(n->remote_bd_name));
}

void on_reply(void *) {}

// Every byte handed over is read, so one lying past what was received stops
// the run.
volatile uint8_t g_sink_byte;
void touch(const uint8_t *p, size_t len) {
  fuzz_check(len == 0 || p != nullptr, "bytes handed over without a pointer");
  uint8_t x = 0;
  for (size_t i = 0; i < len; ++i) x = static_cast<uint8_t>(x ^ p[i]);
  g_sink_byte = x;
}

void on_vsc(tBTM_VENDOR_CMD_RESULT *r) {
  fuzz_check(r != nullptr, "a vendor command completion without its record");
  touch(r->p_param_buf, r->param_len);
}

void on_vse(uint8_t len, uint8_t *p) { touch(p, len); }

// ---- API calls ----

struct ApiCall {
  const char *name;
  size_t arg_len;
  void (*call)(const uint8_t *args);
};

tBTM_INQ_PARMS inq_parms(const uint8_t *a) {
  tBTM_INQ_PARMS p = {};
  p.mode = a[0];
  p.duration = a[1];
  p.max_resps = a[2];
  p.report_dup = a[3] & 1;
  p.filter_cond_type = a[4];
  memcpy(p.filter_cond, a + 5, sizeof(p.filter_cond));
  return p;
}

void on_sec_done(const BD_ADDR, tBT_TRANSPORT, void *, tBTM_RESULT) {}

// Access checks: each gets its own reference (1 to 255; 0 once they run
// out), and each reference is answered at most once.
uint8_t g_checks_made = 0;
bool g_check_answered[256];

void *next_check_ref() {
  if (g_checks_made == 255) return nullptr;
  return reinterpret_cast<void *>(static_cast<uintptr_t>(++g_checks_made));
}

void on_check_done(const BD_ADDR bda, tBT_TRANSPORT transport, void *p_ref, tBTM_RESULT result) {
  fuzz_check(bda != nullptr, "a check's result without its address");
  fuzz_check(transport == 0 || transport == BT_TRANSPORT_BR_EDR, "a check's result on another transport");
  const auto ref = reinterpret_cast<uintptr_t>(p_ref);
  fuzz_check(ref <= g_checks_made, "a check's result with a reference no check had");
  if (ref != 0) {
    fuzz_check(!g_check_answered[ref], "a check answered twice");
    g_check_answered[ref] = true;
  }
  if (g_trace) fprintf(stderr, "  check %u: %u (transport %u)\n", static_cast<unsigned>(ref), result, transport);
}

// The PSMs the services use (SDP, RFCOMM, AVCTP, AVDTP, two dynamic ones),
// the multiplexer each has, and the services' names.
constexpr uint16_t kPsms[] = {1, 3, 0x17, 0x19, 0x1001, 0x1003};
constexpr const char *kServiceNames[] = {"SDP", "RFC_MUX", "Handsfree", "AVCTP", "Serial", "AVDTP"};
uint16_t psm_of(uint8_t n) { return kPsms[n % (sizeof kPsms / sizeof kPsms[0])]; }
uint32_t mx_proto_of(uint16_t psm) {
  return psm == 3 ? BTM_SEC_PROTO_RFCOMM : psm == 0x19 ? BTM_SEC_PROTO_AVDT : 0;
}
void on_pm(const BD_ADDR, uint8_t, uint16_t, uint8_t) {}
void on_sco(uint16_t inx) { fuzz_check(inx < BTM_MAX_SCO_LINKS, "a voice link callback names no slot"); }
void on_esco_event(uint8_t, tBTM_ESCO_EVENT *p) { touch(reinterpret_cast<const uint8_t *>(p), sizeof(*p)); }

// The API calls an input can make: each entry reads `arg_len` bytes.
constexpr ApiCall kCalls[] = {
    {"start inquiry", 11,
     [](const uint8_t *a) {
       const tBTM_INQ_PARMS p = inq_parms(a);
       BTM_StartInquiry(&p, on_inq_result, on_inq_done);
     }},
    {"cancel inquiry", 0, [](const uint8_t *) { BTM_CancelInquiry(); }},
    {"periodic inquiry", 15,
     [](const uint8_t *a) {
       const tBTM_INQ_PARMS p = inq_parms(a);
       BTM_SetPeriodicInquiryMode(&p, le16(a + 11), le16(a + 13), on_inq_result);
     }},
    {"cancel periodic inquiry", 0, [](const uint8_t *) { BTM_CancelPeriodicInquiry(); }},
    {"remote name", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_ReadRemoteDeviceName(bda, on_name, 0);
     }},
    {"cancel remote name", 0, [](const uint8_t *) { BTM_CancelRemoteDeviceName(); }},
    {"discoverable", 5, [](const uint8_t *a) { BTM_SetDiscoverability(a[0] % 4, le16(a + 1), le16(a + 3)); }},
    {"connectable", 5, [](const uint8_t *a) { BTM_SetConnectability(a[0] % 3, le16(a + 1), le16(a + 3)); }},
    {"inquiry mode", 1, [](const uint8_t *a) { BTM_SetInquiryMode(a[0] % 4); }},
    {"scan types", 2,
     [](const uint8_t *a) {
       BTM_SetInquiryScanType(a[0] % 3);
       BTM_SetPageScanType(a[1] % 3);
     }},
    {"inquiry tx power", 0, [](const uint8_t *) { BTM_ReadInquiryRspTxPower(on_reply); }},
    {"clear inquiry database", 0, [](const uint8_t *) { BTM_ClearInqDb(nullptr); }},
    {"add device record", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
       BTM_SecAddDevice(bda, nullptr, nullptr, nullptr, trusted, nullptr, 0, 0);
     }},
    {"create ACL link", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       qxtest::l2c_create_link(bda);
     }},
    {"link policy", 3,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       uint16_t settings = le16(a + 1);
       BTM_SetLinkPolicy(bda, &settings);
     }},
    {"packet types", 3,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_SetPacketTypes(bda, le16(a + 1));
     }},
    {"local name", 0,
     [](const uint8_t *) {
       BTM_SetLocalDeviceName("fuzz");
       BTM_ReadLocalDeviceNameFromController(on_reply);
     }},
    {"device reset", 0, [](const uint8_t *) { BTM_DeviceReset(on_reply, 0); }},
    {"vendor command", 18,
     [](const uint8_t *a) {
       BTM_VendorSpecificCommand(static_cast<uint16_t>(0xFC00 | a[0]), a[1] % 17, a + 2, on_vsc);
     }},
    {"vendor events", 1, [](const uint8_t *a) { BTM_RegisterForVSEvents(on_vse, a[0] & 1); }},
    {"stored link keys", 3,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[1], bda);
       const uint8_t *which = (a[2] & 1) ? nullptr : bda;
       switch (a[0] % 3) {
         case 0:
           BTM_ReadStoredLinkKey(which, on_reply);
           break;
         case 1: {
           const BT_LINK_KEY key = {0x11};
           BTM_WriteStoredLinkKey(1, &bda, &key, on_reply);
           break;
         }
         default:
           BTM_DeleteStoredLinkKey(which, on_reply);
           break;
       }
     }},
    {"device class", 3, [](const uint8_t *a) { BTM_SetDeviceClass(a); }},
    {"write EIR", 10,
     [](const uint8_t *a) {
       auto *p = static_cast<BT_HDR *>(GKI_getbuf(HCIC_EIR_BUF_SIZE));
       if (p == nullptr) return;
       memset(p->data, 0, HCIC_EIR_DATA_OFFSET + BTM_EIR_DATA_LEN);
       memcpy(p->data + HCIC_EIR_DATA_OFFSET, a, 10);
       BTM_WriteEIR(p);
     }},
    {"delete device record", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_SecDeleteDevice(bda);
     }},
    {"page timeout and AFH", 4,
     [](const uint8_t *a) {
       BTM_WritePageTimeout(le16(a));
       BTM_SetAfhChannels(a[2], a[3]);
     }},
    {"bond", 2,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       const uint8_t pin[4] = {'1', '2', '3', '4'};
       BTM_SecBond(bda, a[1] % 5, pin, nullptr);
     }},
    {"cancel bond", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_SecBondCancel(bda);
     }},
    {"user replies", 7,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       const uint32_t passkey = static_cast<uint32_t>(a[3] | (a[4] << 8) | (a[5] << 16));
       switch (a[1] % 3) {
         case 0:
           BTM_ConfirmReqReply(a[2] & 1 ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, bda);
           break;
         case 1:
           BTM_PasskeyReqReply(a[2] & 1 ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, bda, passkey);
           break;
         default: {
           const uint8_t pin[16] = {'0', '0', '0', '0'};
           BTM_PINCodeReply(bda, a[2] & 1 ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, a[6] % 17, pin, nullptr);
           break;
         }
       }
     }},
    {"device manager answers", 3,
     [](const uint8_t *a) {
       tBTA_DM_SEC_STANDIN_REPLIES r = {};
       r.confirm = a[0] % 3;
       r.pin_len = a[1] % 5;
       memcpy(r.pin, "0000", 4);
       r.give_passkey = (a[2] & 1) != 0;
       r.passkey = 123456;
       bta_dm_sec_standin_set_replies(&r);
     }},
    {"encrypt", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_SetEncryption(bda, BT_TRANSPORT_BR_EDR, on_sec_done, nullptr);
     }},
    {"switch role", 2,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_SwitchRole(bda, a[1] & 1, on_reply);
     }},
    {"change link key", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_ChangeLinkKey(bda, on_reply);
     }},
    {"link reads", 2,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       switch (a[1] % 4) {
         case 0:
           BTM_ReadRSSI(bda, on_reply);
           break;
         case 1:
           BTM_ReadLinkQuality(bda, on_reply);
           break;
         case 2:
           BTM_ReadTxPower(bda, BT_TRANSPORT_BR_EDR, on_reply);
           break;
         default:
           BTM_ReadLinkPolicy(bda, on_reply);
           break;
       }
     }},
    {"supervision timeout", 3,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_SetLinkSuperTout(bda, le16(a + 1));
     }},
    {"power mode", 11,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       uint8_t id = 0;
       if (BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &id, on_pm) != BTM_SUCCESS) id = a[1] & 1;
       tBTM_PM_SETTINGS m = {};
       m.max = le16(a + 2);
       m.min = le16(a + 4);
       m.attempt = le16(a + 6);
       m.timeout = le16(a + 8);
       m.mode = a[10] & (0x03 | BTM_PM_MD_FORCE);
       BTM_SetPowerMode(a[1] & 0x80 ? BTM_PM_SET_ONLY_ID : id, bda, &m);
     }},
    {"voice link", 4,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       uint16_t inx = BTM_INVALID_SCO_INDEX;
       BTM_CreateSco((a[1] & 2) ? nullptr : bda, (a[1] & 1) != 0, le16(a + 2), &inx, on_sco, on_sco);
       if (inx != BTM_INVALID_SCO_INDEX && (a[1] & 4)) BTM_RegForEScoEvts(inx, on_esco_event);
     }},
    {"voice link answers", 4,
     [](const uint8_t *a) {
       const uint16_t inx = a[0] % (BTM_MAX_SCO_LINKS + 1);
       switch (a[1] % 3) {
         case 0:
           BTM_RemoveSco(inx);
           break;
         case 1:
           BTM_EScoConnRsp(inx, a[2] & 1 ? 0 : 0x0D, nullptr);
           break;
         default: {
           tBTM_ESCO_SETTINGS p = {8000, 8000, 10, 0x0060, le16(a + 2), 1, 0};
           BTM_SetEScoMode(a[2] & 1, &p);
           break;
         }
       }
     }},
    {"register service", 6,
     [](const uint8_t *a) {
       // a[0]: originator (bit 0), name; a[1] service id; a[2..3] level; a[4] PSM; a[5] channel
       const uint16_t psm = psm_of(a[4]);
       const char *name = kServiceNames[(a[0] >> 1) % (sizeof kServiceNames / sizeof kServiceNames[0])];
       BTM_SetSecurityLevel((a[0] & 1) != 0, name, a[1], le16(a + 2), psm, mx_proto_of(psm), a[5] % 4);
     }},
    {"clear services", 2,
     [](const uint8_t *a) {
       if (a[0] & 1)
         btm_sec_clr_service_by_psm(psm_of(a[1]));
       else
         BTM_SecClrService(a[1] % 4 == 0 ? 0 : a[1]);
     }},
    {"L2CAP access check", 3,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       // L2CAP asks with its link's handle (none while the link comes up).
       btm_sec_l2cap_access_req(bda, psm_of(a[1]), BTM_GetHCIConnHandle(bda, BT_TRANSPORT_BR_EDR), (a[2] & 1) != 0,
                                on_check_done, next_check_ref());
     }},
    {"multiplexer access check", 4,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       const uint16_t psm = psm_of(a[1]);
       btm_sec_mx_access_request(bda, psm, (a[2] & 1) != 0, mx_proto_of(psm), a[3] % 4,
                                 (a[2] & 2) ? nullptr : on_check_done, next_check_ref());
     }},
    {"authorization answer", 3,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {a[2], 0, 0};
       BTM_DeviceAuthorized(bda, (a[1] & 1) ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, (a[1] & 2) ? trusted : nullptr);
     }},
    {"abandon check", 1,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       btm_sec_abort_access_req(bda);
     }},
    {"outgoing service", 3,
     [](const uint8_t *a) {
       BD_ADDR bda;
       peer_addr(a[0], bda);
       BTM_SetOutService(bda, a[1], a[2] % 4);
     }},
    {"pairable and security mode", 2,
     [](const uint8_t *a) {
       BTM_SetPairableMode((a[0] & 1) != 0, (a[0] & 2) != 0);
       if (a[1] & 1) BTM_SetSecurityMode((a[1] & 2) ? 5 : 4);
     }},
};
constexpr size_t kNumCalls = sizeof(kCalls) / sizeof(kCalls[0]);
static_assert(kNumCalls <= 256, "an op byte picks every call");

// The inquiry database is walked to its end within its size.
void check_inquiry_db() {
  uint16_t n = 0;
  for (tBTM_INQ_RESULTS *r = BTM_InqDbFirst(); r != nullptr; r = BTM_InqDbNext(r))
    fuzz_check(++n <= BTM_INQ_DB_SIZE, "an inquiry database longer than its size");
  fuzz_check(n == BTM_ReadNumInqDbEntries(), "the inquiry database's count is not its walk's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_trace = getenv("QXBT_FUZZ_TRACE") != nullptr;
  qxfuzz::fuzz_log_off();
  qxfuzz::stack_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return -1;
  qxfuzz::stack_fuzz_begin((data[0] & 1) != 0, (data[0] & 2) != 0);
  if (data[0] & 4) BTM_SecRegister(&test_sec_upcalls);
  g_checks_made = 0;
  memset(g_check_answered, 0, sizeof g_check_answered);
  size_t at = 1;
  while (at < size) {
    const uint8_t kind = data[at++];
    switch (kind % 4) {
      case 0: {
        // code(1) param_len(1) params
        uint8_t evt[2 + 255] = {};
        size_t n = 0;
        while (n < 2 && at < size) evt[n++] = data[at++];
        if (n < 2) break;
        const size_t want = evt[1];
        const size_t have = want < size - at ? want : size - at;
        memcpy(evt + 2, data + at, have);
        at += have;
        if (g_trace) fprintf(stderr, "event 0x%02x, %zu of %zu bytes\n", evt[0], have, want);
        qxfuzz::stack_fuzz_event(evt, 2 + have);
        break;
      }
      case 1: {
        if (at >= size) break;
        const ApiCall &c = kCalls[data[at++] % kNumCalls];
        uint8_t args[32] = {};
        const size_t have = c.arg_len < size - at ? c.arg_len : size - at;
        memcpy(args, data + at, have);
        at += have;
        if (g_trace) fprintf(stderr, "call %s\n", c.name);
        c.call(args);
        break;
      }
      case 2: {
        const int seconds = at < size ? data[at++] % 64 : 1;
        if (g_trace) fprintf(stderr, "%d seconds\n", seconds);
        qxfuzz::stack_fuzz_advance(seconds);
        break;
      }
      default:
        if (g_trace) fprintf(stderr, "one-shot expiry\n");
        qxfuzz::stack_fuzz_fire_oneshot();
        break;
    }
    qxfuzz::stack_fuzz_check_timers();
    check_inquiry_db();
  }
  qxfuzz::stack_fuzz_end();
  return 0;
}
