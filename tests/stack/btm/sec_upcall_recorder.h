// The device manager's security upcalls, as a test registers them: each
// call is written into the HCI receivers' log (hcif_standin_calls) as one
// line, so a test sees the receivers' stand-ins and the security manager's
// upcalls in one order. Check completions (tBTM_SEC_DONE_CB) are written
// the same way.
#pragma once

#include <string.h>

#include <string>

#include "btm_api.h"
#include "hcif_standin_log.h"

namespace qxtest {

// Formats the arguments of security callbacks into text lines and returns fixed result codes,
// without ever replying to a request itself. sec_recorder_register() installs the application
// table, the name callback and the master-key callback; sec_rec_done() is not among them and has
// to be set as a device's check callback by the test. The result codes matter as much as the
// lines, since they go back to the security manager. A test that needs a pairing to go on must
// supply the PIN, key or confirmation itself.
inline std::string sec_rec_addr(const uint8_t *a) { return hcif_standin_addr(a); }

// Logs the address alone and supplies no PIN; the class and name arguments are ignored.
inline uint8_t sec_rec_pin(const BD_ADDR a, const uint8_t *, const uint8_t *) {
  hcif_standin_record("pin_request(%s)", sec_rec_addr(a).c_str());
  return BTM_CMD_STARTED;
}
inline uint8_t sec_rec_link_key(const BD_ADDR a, const uint8_t *, const uint8_t *, const uint8_t *key, uint8_t type) {
  // The strings made here live until the whole call ends, so their c_str() pointers stay valid
  // while the line is formatted. The key must have 16 readable bytes.
  hcif_standin_record("link_key_notify(%s, %s, %u)", sec_rec_addr(a).c_str(), hcif_standin_hex(key, 16).c_str(), type);
  return BTM_CMD_STARTED;
}
// Leaves the key buffer unwritten and returns BTM_NOT_AUTHORIZED, so no stored key is handed over
// from here.
inline uint8_t sec_rec_link_key_req(const BD_ADDR a, uint8_t *) {
  hcif_standin_record("link_key_request(%s)", sec_rec_addr(a).c_str());
  return BTM_NOT_AUTHORIZED;
}
inline uint8_t sec_rec_auth_complete(const BD_ADDR a, const uint8_t *, const uint8_t *, uint8_t status) {
  hcif_standin_record("auth_complete(%s, 0x%02x)", sec_rec_addr(a).c_str(), status);
  return 0;
}
inline void sec_rec_bond_cancel(tBTM_RESULT r) { hcif_standin_record("bond_cancel_done(%u)", r); }
// The event code decides which structure p points to, so each case casts before it reads. The two
// IO capability events return BTM_SUCCESS, the others BTM_CMD_STARTED.
inline uint8_t sec_rec_sp(uint8_t event, void *p) {
  switch (event) {
    case BTM_SP_IO_REQ_EVT: {
      // Read through a const pointer: the capabilities the caller filled in are logged and left as
      // they were.
      const auto *e = static_cast<tBTM_SP_IO_REQ *>(p);
      hcif_standin_record("sp_event(io_req %s, io %u, auth %u, orig %d)", sec_rec_addr(e->bd_addr).c_str(), e->io_cap,
                          e->auth_req, e->is_orig);
      return BTM_SUCCESS;
    }
    case BTM_SP_IO_RSP_EVT: {
      const auto *e = static_cast<tBTM_SP_IO_RSP *>(p);
      hcif_standin_record("sp_event(io_rsp %s, io %u, oob %u, auth %u)", sec_rec_addr(e->bd_addr).c_str(), e->io_cap,
                          e->oob_data, e->auth_req);
      return BTM_SUCCESS;
    }
    case BTM_SP_CFM_REQ_EVT: {
      const auto *e = static_cast<tBTM_SP_CFM_REQ *>(p);
      // The number is printed without padding, so a value shown to users as 000042 appears as 42.
      hcif_standin_record("sp_event(confirm %s, %u, just_works %u)", sec_rec_addr(e->bd_addr).c_str(), e->num_val,
                          e->just_works);
      return BTM_CMD_STARTED;
    }
    case BTM_SP_KEY_NOTIF_EVT: {
      const auto *e = static_cast<tBTM_SP_KEY_NOTIF *>(p);
      hcif_standin_record("sp_event(key_notif %s, %u)", sec_rec_addr(e->bd_addr).c_str(), e->passkey);
      return BTM_CMD_STARTED;
    }
    case BTM_SP_KEY_REQ_EVT: {
      const auto *e = static_cast<tBTM_SP_KEY_REQ *>(p);
      hcif_standin_record("sp_event(key_req %s)", sec_rec_addr(e->bd_addr).c_str());
      return BTM_CMD_STARTED;
    }
    case BTM_SP_KEYPRESS_EVT: {
      const auto *e = static_cast<tBTM_SP_KEYPRESS *>(p);
      hcif_standin_record("sp_event(keypress %s, %u)", sec_rec_addr(e->bd_addr).c_str(), e->notif_type);
      return BTM_CMD_STARTED;
    }
    case BTM_SP_COMPLT_EVT: {
      const auto *e = static_cast<tBTM_SP_COMPLT *>(p);
      hcif_standin_record("sp_event(done %s, %u)", sec_rec_addr(e->bd_addr).c_str(), e->status);
      return BTM_CMD_STARTED;
    }
    default:
      // The structure behind an unlisted event is unknown, so p is not touched and just the code
      // is logged.
      hcif_standin_record("sp_event(%u)", event);
      return BTM_CMD_STARTED;
  }
}
inline void sec_rec_key_missing(const BD_ADDR a) { hcif_standin_record("key_missing(%s)", sec_rec_addr(a).c_str()); }
inline void sec_rec_name(const BD_ADDR a, const uint8_t *, const uint8_t *name) {
  // Printed as a C string, so the name must be null-terminated.
  hcif_standin_record("name(%s, \"%s\")", sec_rec_addr(a).c_str(), reinterpret_cast<const char *>(name));
}
inline void sec_rec_mkey(const BD_ADDR a, uint8_t status, uint8_t flag) {
  hcif_standin_record("master_key(%s, 0x%02x, %u)", sec_rec_addr(a).c_str(), status, flag);
}
// Has the signature of a device's p_callback. For example, check_done(00:11:22:33:44:66, 1, 10)
// means transport 1 and result 10; the reference data pointer is not logged.
inline void sec_rec_done(const BD_ADDR a, tBT_TRANSPORT transport, void *, tBTM_RESULT result) {
  hcif_standin_record("check_done(%s, %u, %u)", sec_rec_addr(a).c_str(), transport, result);
}

// Registers the recording upcalls (on the stack task).
inline void sec_recorder_register() {
  // Static, so the table stays valid after this function returns. The entries are positional and
  // must follow the member order of tBTM_SEC_APP_CBACKS; the two null ones are upcalls that are
  // not recorded.
  static const tBTM_SEC_APP_CBACKS cbs = {nullptr,         sec_rec_pin, sec_rec_link_key, sec_rec_link_key_req,
                                          sec_rec_auth_complete, nullptr,     sec_rec_bond_cancel, sec_rec_sp,
                                          sec_rec_key_missing};
  BTM_SecRegister(&cbs);
  // Removed before it is added, so that registering twice in one test does not leave the callback
  // listed twice and log each name two times.
  BTM_SecDeleteRmtNameNotifyCallback(sec_rec_name);
  BTM_SecAddRmtNameNotifyCallback(sec_rec_name);
  BTM_SetMasterKeyCompCback(sec_rec_mkey);
}

}  // namespace qxtest
