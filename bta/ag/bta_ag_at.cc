// The audio gateway's AT line parser: received bytes gathered into lines,
// each line's command looked up in the link's command table, its argument
// form decided and checked, and the command or the error handed to the
// link's callbacks. Stack task.
#include <stdlib.h>
#include <string.h>

#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "utl.h"

namespace {

constexpr char kEsc = 0x1B;
constexpr char kCtrlZ = 0x1A;

// The command after "AT" (NUL-terminated, within the line buffer).
void bta_ag_process_at(tBTA_AG_AT_CB *p_cb) {
  char *p_cmd = p_cb->p_cmd_buf + 2;
  uint16_t idx = 0;
  // The first entry whose text starts the command, ignoring case.
  for (; p_cb->p_at_tbl[idx].p_cmd[0] != '\0'; ++idx) {
    if (utl_strucmp(p_cb->p_at_tbl[idx].p_cmd, p_cmd) == 0) break;
  }
  const tBTA_AG_AT_CMD &entry = p_cb->p_at_tbl[idx];
  if (entry.p_cmd[0] == '\0') {
    (*p_cb->p_err_cback)(p_cb->p_user, true, p_cmd);
    return;
  }
  char *p_arg = p_cmd + strlen(entry.p_cmd);
  uint8_t arg_type = BTA_AG_AT_FREE;
  if (*p_arg == '\0') {
    arg_type = BTA_AG_AT_NONE;
  } else if (*p_arg == '?') {
    ++p_arg;
    arg_type = *p_arg == '\0' ? BTA_AG_AT_READ : BTA_AG_AT_FREE;
  } else if (*p_arg == '=' && p_arg[1] == '?' && p_arg[2] == '\0') {
    p_arg += 2;
    arg_type = BTA_AG_AT_TEST;
  } else if (*p_arg == '=' && p_arg[1] != '\0') {
    ++p_arg;
    arg_type = BTA_AG_AT_SET;
  } else if (*p_arg == '=') {
    ++p_arg;
  }

  if (arg_type == BTA_AG_AT_SET) {
    if ((entry.arg_type & BTA_AG_AT_SET) == 0) {
      (*p_cb->p_err_cback)(p_cb->p_user, false, nullptr);
      return;
    }
    int16_t int_arg = 0;
    if (entry.fmt == BTA_AG_AT_INT) {
      int_arg = utl_str2int(p_arg);
      if (int_arg < entry.min || int_arg > entry.max) {
        (*p_cb->p_err_cback)(p_cb->p_user, false, nullptr);
        return;
      }
    }
    (*p_cb->p_cmd_cback)(p_cb->p_user, idx, arg_type, p_arg, int_arg);
    return;
  }
  if ((entry.arg_type & arg_type) == 0) {
    (*p_cb->p_err_cback)(p_cb->p_user, false, nullptr);
    return;
  }
  (*p_cb->p_cmd_cback)(p_cb->p_user, idx, arg_type, p_arg, 0);
}

void reset_line(tBTA_AG_AT_CB *p_cb) {
  p_cb->cmd_pos = 0;
  p_cb->p_cmd_buf[0] = '\0';
}

}  // namespace

extern "C" {

void bta_ag_at_init(tBTA_AG_AT_CB *p_cb) {
  p_cb->p_cmd_buf = nullptr;
  p_cb->cmd_pos = 0;
}

void bta_ag_at_reinit(tBTA_AG_AT_CB *p_cb) {
  if (p_cb->p_cmd_buf != nullptr) GKI_freebuf(p_cb->p_cmd_buf);
  p_cb->p_cmd_buf = nullptr;
  p_cb->cmd_pos = 0;
}

void bta_ag_at_parse(tBTA_AG_AT_CB *p_cb, const char *p_buf, uint16_t len) {
  if (p_cb->p_cmd_buf == nullptr) {
    p_cb->p_cmd_buf = static_cast<char *>(GKI_getbuf(p_cb->cmd_max_len));
    if (p_cb->p_cmd_buf == nullptr) {
      APPL_TRACE_ERROR("%s: no buffer for a line of %d bytes", __func__, p_cb->cmd_max_len);
      return;
    }
    p_cb->cmd_pos = 0;
  }
  for (uint16_t i = 0; i < len; ++i) {
    const char c = p_buf[i];
    // NUL bytes at the start of a line are skipped.
    if (c == '\0' && p_cb->cmd_pos == 0) continue;
    p_cb->p_cmd_buf[p_cb->cmd_pos++] = c;

    if (c == '\r' || c == '\n') {
      p_cb->p_cmd_buf[p_cb->cmd_pos - 1] = '\0';
      // A line of "AT" and a command: two characters or fewer are not one.
      if (p_cb->cmd_pos - 1 > 2 && (p_cb->p_cmd_buf[0] == 'A' || p_cb->p_cmd_buf[0] == 'a') &&
          (p_cb->p_cmd_buf[1] == 'T' || p_cb->p_cmd_buf[1] == 't')) {
        bta_ag_process_at(p_cb);
      }
      reset_line(p_cb);
    } else if (c == kCtrlZ || c == kEsc) {
      p_cb->p_cmd_buf[p_cb->cmd_pos] = '\0';
      (*p_cb->p_err_cback)(p_cb->p_user, true, p_cb->p_cmd_buf);
      reset_line(p_cb);
    } else if (p_cb->cmd_pos == p_cb->cmd_max_len - 1) {
      // Too long for a line: dropped, and the next byte starts afresh.
      APPL_TRACE_WARNING("%s: a line of %d characters dropped", __func__, p_cb->cmd_pos);
      reset_line(p_cb);
    }
  }
}

}  // extern "C"
