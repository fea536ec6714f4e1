// The product's calls of the two hands-free HALs in a stack's process
// (StackPair, StackGroup), each on the product's own thread: the unit's
// "handsfree_client" interface ("hfc_*") and the gateway's "handsfree"
// interface ("ag_hal_*"). Every callback of either recording table is
// noted as "hfc <line>" or "ag <line>" (stack_notes.h). The gateway's
// product answers the unit's queries from its callbacks, as a phone does:
// the indicators, operator, call list, subscriber number, manufacturer
// queries, XAPL and dialling (see ag_hal_answer). A test binary includes
// this in one file.
//
// Unit calls (address first, 6 bytes):
//   "hfc_init" [count(1)] -> result(1)   "hfc_cleanup" -> 1
//   "hfc_connect" / "hfc_disconnect" addr -> result(1)
//   "hfc_dial" addr number...            -> result(1)
//   "hfc_action" addr action(1) index(1) -> result(1)
//   "hfc_volume" addr type(1) volume(1)  -> result(1)
//   "hfc_vr" addr start(1)               -> result(1)
//   "hfc_dtmf" addr code(1)              -> result(1)
//   "hfc_nrec" / "hfc_voice_tag" / "hfc_cops" / "hfc_cnum" addr -> result(1)
//   "hfc_xapl" addr text...              -> result(1)
//   "hfc_at" addr cmd(1) val1(1) text... -> result(1)
// Gateway calls:
//   "ag_hal_init" count(1)               -> result(1)   "ag_hal_cleanup" -> 1
//   "ag_hal_connect" / "ag_hal_disconnect" addr -> result(1)
//   "ag_hal_status" network(1) roaming(1) signal(1) battery(1) -> result(1)
//   "ag_hal_phone" active(1) held(1) setup(1) type(1) number... -> result(1)
//   "ag_hal_volume" addr type(1) volume(1) -> result(1)
//   "ag_hal_vr" addr start(1)            -> result(1)
//   "ag_hal_recent"                      -> btif_hf_call_terminated_recently(1)
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bluetooth.h"
#include "bt_hf.h"
#include "bt_hf_client.h"
#include "hf_ag_recorder.h"
#include "hf_client_recorder.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {

inline const bt_handsfree_unit_interface_t *hfc() {
  return static_cast<const bt_handsfree_unit_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("handsfree_client"));
}

inline const bt_audio_gateway_interface_t *ag_hal() {
  return static_cast<const bt_audio_gateway_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("handsfree"));
}

inline std::string hfhal_text(const Bytes &args, size_t from) {
  return args.size() > from ? std::string(args.begin() + static_cast<long>(from), args.end()) : std::string();
}

inline Bytes hfhal_result(int r) { return Bytes{static_cast<uint8_t>(r)}; }

// ---- The unit ----

inline void hfc_note_line(const std::string &line) { note("hfc " + line); }

QXTEST_PRODUCT_CALL(hfc_init) {
  HfClientRecorder::set_hook(hfc_note_line);
  return hfhal_result(hfc()->init(HfClientRecorder::table(), args.empty() ? 1 : args[0]));
}
QXTEST_PRODUCT_CALL(hfc_cleanup) {
  hfc()->cleanup();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(hfc_connect) { return hfhal_result(hfc()->connect(args.data())); }
QXTEST_PRODUCT_CALL(hfc_disconnect) { return hfhal_result(hfc()->disconnect(args.data())); }
QXTEST_PRODUCT_CALL(hfc_dial) { return hfhal_result(hfc()->dial(args.data(), hfhal_text(args, 6).c_str())); }
QXTEST_PRODUCT_CALL(hfc_action) {
  if (args.size() != 8) return Bytes{0xFF};
  return hfhal_result(hfc()->handle_call_action(args.data(), args[6], args[7]));
}
QXTEST_PRODUCT_CALL(hfc_volume) {
  if (args.size() != 8) return Bytes{0xFF};
  return hfhal_result(hfc()->volume_control(args.data(), args[6], args[7]));
}
QXTEST_PRODUCT_CALL(hfc_vr) {
  if (args.size() != 7) return Bytes{0xFF};
  return hfhal_result(args[6] ? hfc()->start_voice_recognition(args.data())
                              : hfc()->stop_voice_recognition(args.data()));
}
QXTEST_PRODUCT_CALL(hfc_dtmf) {
  if (args.size() != 7) return Bytes{0xFF};
  return hfhal_result(hfc()->send_dtmf(args.data(), static_cast<char>(args[6])));
}
QXTEST_PRODUCT_CALL(hfc_cops) { return hfhal_result(hfc()->query_current_operator_name(args.data())); }
QXTEST_PRODUCT_CALL(hfc_cnum) { return hfhal_result(hfc()->retrieve_subscriber_info(args.data())); }
QXTEST_PRODUCT_CALL(hfc_nrec) { return hfhal_result(hfc()->disable_nrec(args.data())); }
QXTEST_PRODUCT_CALL(hfc_voice_tag) { return hfhal_result(hfc()->request_last_voice_tag_number(args.data())); }
QXTEST_PRODUCT_CALL(hfc_xapl) { return hfhal_result(hfc()->set_xapl(args.data(), hfhal_text(args, 6).c_str())); }
QXTEST_PRODUCT_CALL(hfc_at) {
  if (args.size() < 8) return Bytes{0xFF};
  return hfhal_result(hfc()->send_at_cmd(args.data(), args[6], args[7], 0, hfhal_text(args, 8).c_str()));
}

// ---- The gateway ----

// The unit's address at the start of a recorded line "slot(aa:..:ff".
inline bool hfhal_line_addr(const std::string &line, uint8_t *bd) {
  const size_t open = line.find('(');
  unsigned v[6];
  if (open == std::string::npos ||
      sscanf(line.c_str() + open + 1, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) bd[i] = static_cast<uint8_t>(v[i]);
  return true;
}

inline bool hfhal_starts(const std::string &line, const char *prefix) { return line.rfind(prefix, 0) == 0; }

// The phone's product: each query of the unit answered as a phone would
// (on the BTIF task, from inside the callback).
inline void ag_hal_answer(const std::string &line) {
  note("ag " + line);
  uint8_t bd[6];
  if (!hfhal_line_addr(line, bd)) return;
  const bt_audio_gateway_interface_t *ag = ag_hal();
  if (hfhal_starts(line, "cind_cmd_cb(")) {
    // No service, signal 2, roaming, battery 1; one held call and none active.
    ag->cind_response(0, 0, 1, BTHF_CALL_STATE_IDLE, 2, 1, 1, bd);
  } else if (hfhal_starts(line, "cops_cmd_cb(")) {
    ag->cops_response("Carrier", bd);
  } else if (hfhal_starts(line, "clcc_cmd_cb(")) {
    ag->clcc_response(1, BTHF_CALL_DIRECTION_INCOMING, 1, BTHF_CALL_MODE_VOICE, BTHF_CALL_MPTY_TYPE_SINGLE, "4915",
                      BTHF_CALL_ADDRTYPE_INTERNATIONAL, bd);
    ag->clcc_response(0, 0, 0, 0, 0, nullptr, 0, bd);
  } else if (hfhal_starts(line, "cnum_cmd_cb(")) {
    ag->formatted_at_response("+CNUM: ,\"5551234\",129,,4", bd);
    ag->at_response(BTHF_AT_RESPONSE_OK, 0, bd);
  } else if (hfhal_starts(line, "dial_call_cmd_cb(")) {
    ag->at_response(BTHF_AT_RESPONSE_OK, 0, bd);
  } else if (hfhal_starts(line, "unknown_at_cmd_cb(")) {
    if (line.find("+CGMI") != std::string::npos) {
      ag->formatted_at_response("+CGMI: \"Maker\"", bd);
    } else if (line.find("+CGMM") != std::string::npos) {
      ag->formatted_at_response("+CGMM: \"Model\"", bd);
    } else if (line.find("+XAPL") != std::string::npos) {
      ag->formatted_at_response("+XAPL=iPhone,6", bd);
    } else if (line.find("+CGSN") == std::string::npos) {
      ag->at_response(BTHF_AT_RESPONSE_ERROR, 4, bd);
      return;
    }
    ag->at_response(BTHF_AT_RESPONSE_OK, 0, bd);
  }
}

QXTEST_PRODUCT_CALL(ag_hal_init) {
  HfAgRecorder::set_hook(ag_hal_answer);
  return hfhal_result(ag_hal()->init(HfAgRecorder::table(), args.empty() ? 1 : args[0]));
}
QXTEST_PRODUCT_CALL(ag_hal_cleanup) {
  ag_hal()->cleanup();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(ag_hal_connect) { return hfhal_result(ag_hal()->connect(args.data())); }
QXTEST_PRODUCT_CALL(ag_hal_disconnect) { return hfhal_result(ag_hal()->disconnect(args.data())); }
QXTEST_PRODUCT_CALL(ag_hal_status) {
  if (args.size() != 4) return Bytes{0xFF};
  return hfhal_result(ag_hal()->device_status_notification(args[0], args[1], args[2], args[3]));
}
QXTEST_PRODUCT_CALL(ag_hal_phone) {
  if (args.size() < 4) return Bytes{0xFF};
  return hfhal_result(ag_hal()->phone_state_change(args[0], args[1], args[2], hfhal_text(args, 4).c_str(), args[3]));
}
QXTEST_PRODUCT_CALL(ag_hal_volume) {
  if (args.size() != 8) return Bytes{0xFF};
  return hfhal_result(ag_hal()->volume_control(args[6], args[7], args.data()));
}
QXTEST_PRODUCT_CALL(ag_hal_vr) {
  if (args.size() != 7) return Bytes{0xFF};
  return hfhal_result(args[6] ? ag_hal()->start_voice_recognition(args.data())
                              : ag_hal()->stop_voice_recognition(args.data()));
}
QXTEST_PRODUCT_CALL(ag_hal_recent) { return Bytes{static_cast<uint8_t>(btif_hf_call_terminated_recently())}; }

}  // namespace qxtest
