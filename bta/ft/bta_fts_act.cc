// The file transfer server's actions: the connection, folder listings, get,
// put, set path and actions, the user's access answers, and enable and
// disable. Every name a client sends is checked before it touches a path.
#include <stdio.h>
#include <string.h>

#include <array>

#include "bta_fts_int.h"
#include "bte_trace.h"
#include "bta_sys_int.h"
#include "btm_api.h"
#include "gki.h"
#include "goep_api.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "utl.h"

namespace {

// Carries out the server's side of OBEX file transfer for one client at a time. A request handler
// takes the packet, reads and checks the name, builds a full path in the control block and, for
// anything but a listing, asks the user through access_req. bta_fts_api_accessrsp then acts on the
// answer, and file work goes on through call-outs whose results come back to the bta_fts_ci
// functions. The fields obx_oper, acc_active and cout_active record which step is pending, and a
// new request is refused while one is. A disable or close that meets a pending call-out waits for
// its answer.
constexpr uint8_t kRspContinue = 0x10;
// These codes lack the OBEX final bit 0x80: OK is 0x20 here and 0xA0 with the bit set.
constexpr uint8_t kRspOk = 0x20;
constexpr uint8_t kRspBadRequest = 0x40;
constexpr uint8_t kRspUnauthorized = 0x41;
constexpr uint8_t kRspForbidden = 0x43;
constexpr uint8_t kRspNotFound = 0x44;
constexpr uint8_t kRspPrecondFailed = 0x4C;
constexpr uint8_t kRspInternalError = 0x50;
constexpr uint8_t kRspNotImplemented = 0x51;
constexpr uint8_t kRspServiceUnavail = 0x53;
constexpr uint8_t kRspDatabaseFull = 0x60;

constexpr uint16_t kPsmRfcomm = 0x0003;
constexpr uint8_t kServiceId = 7;  // the file transfer service's security records
constexpr uint16_t kUuidFtp = 0x1106;
constexpr uint16_t kCodServiceObjTransfer = 0x1000;
constexpr uint16_t kMtu = 8067;
constexpr uint16_t kGoepL2capPsmAttr = 0x0200;
// Size of the buffer for one finished listing line. It is larger than the 1600 bytes for the
// escaped name, to leave space for the tags and attributes around it.
constexpr size_t kListScratch = 4160;
// The header's 112 characters plus the trailer's 17. It must be updated if either text changes,
// because getdirlist uses it to decide whether a first response can hold them.
constexpr uint16_t kListTrailerAndHeader = 129;

const uint8_t kFtpTarget[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

const char kListHeader[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
    "<folder-listing version=\"1.0\">\n";
// Left out in the root folder, so a client is not shown a parent it cannot enter.
const char kListParent[] = " <parent-folder/>\n";
// Its 17 characters are held back from the room of each listing packet, so the last one can be
// closed whatever entries it holds.
const char kListTrailer[] = "</folder-listing>";
const char kFolderListingType[] = "x-obex/folder-listing";

// Counts characters without the NUL, which is why the path buffers are one byte larger.
uint16_t max_path() { return p_bta_fs_cfg->max_path_len; }
uint16_t max_name() { return p_bta_fs_cfg->max_file_len; }

// An all-zero address in the control block means that no client is connected.
bool bd_is_zero(const BD_ADDR a) {
  for (int i = 0; i < BD_ADDR_LEN; ++i)
    if (a[i] != 0) return false;
  return true;
}

// Takes the address of a pointer, not the pointer itself. The void type hides a mix-up from the
// compiler. The pointer is nulled after the free, so a second call does nothing.
void free_buf(void *pp) {
  void **p = static_cast<void **>(pp);
  if (*p != nullptr) {
    GKI_freebuf(*p);
    *p = nullptr;
  }
}

// Releases the packet of an OBEX event and nulls it in the message. The other fields of the event
// can still be read afterwards.
void free_pkt(tBTA_FTS_DATA *p_data) {
  if (p_data->obx_evt.p_pkt != nullptr) {
    GKI_freebuf(p_data->obx_evt.p_pkt);
    p_data->obx_evt.p_pkt = nullptr;
  }
}

// ---- Names from the client ----

enum class NameRead { kAbsent, kEmpty, kOk, kBad };

// A Name or Destination Name header as UTF-8 into `out` (size bytes). A
// name holding a NUL before its end, or longer than `out`, is bad.
NameRead read_name(obx_packet_t *p_pkt, uint8_t id, char *out, size_t size) {
  // An absent or empty name leaves an empty string, not the name of the request before.
  out[0] = '\0';
  std::array<uint16_t, 300> w{};
  // Goes in as the capacity in 16-bit units and comes back as the number of units read.
  uint16_t count = static_cast<uint16_t>(w.size());
  const bool present = id == OBX_HI_NAME ? OBX_ReadNameHdr(p_pkt, w.data(), &count)
                                         : OBX_ReadDestNameHdr(p_pkt, w.data(), &count);
  if (!present) return NameRead::kAbsent;
  // A completely filled array may be a name that was cut, so it counts as bad.
  if (count >= w.size()) return NameRead::kBad;
  // Drops the terminator if there is one: "ab" with its NUL arrives as 3 units and goes on as 2.
  if (count > 0 && w[count - 1] == 0) --count;
  if (count == 0) return NameRead::kEmpty;
  // A NUL in the middle would end the C string early, and the later checks would see just the
  // first part of the name.
  for (uint16_t i = 0; i < count; ++i)
    if (w[i] == 0) return NameRead::kBad;
  const uint16_t n = utfc_16_to_8(reinterpret_cast<uint8_t *>(out), static_cast<uint16_t>(size), w.data(), count);
  // A full buffer cannot be told from a cut name, so one spare byte is required. With a size of
  // 10, 8 bytes pass and 9 are refused.
  if (n + 1u >= size) return NameRead::kBad;  // cut short
  return NameRead::kOk;
}

// One name of a folder entry, without a path around it.
bool safe_name(const char *name) { return bta_fs_is_safe_name(nullptr, name, static_cast<uint32_t>(strlen(name))); }

// A destination: safe names joined by "/", with a first "/" or "\\" for the root.
bool safe_dest(const char *dest, const char **p_rest, bool *p_from_root) {
  *p_from_root = dest[0] == '/' || dest[0] == '\\';
  // The rest starts after the root mark, so the caller can join it to either folder with one
  // separator.
  const char *p = *p_from_root ? dest + 1 : dest;
  *p_rest = p;
  // A destination of nothing but the root mark names no target.
  if (*p == '\0') return false;
  // Checks one component per turn. "/a/b" gives the rest "a/b", then "a" and "b" are each tested
  // and the result is true.
  while (true) {
    const char *slash = strchr(p, '/');
    const size_t len = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
    std::array<char, 1024> comp{};
    // A length of 0 comes from a doubled or trailing slash, as in "a//b" or "a/". The upper limit
    // keeps one byte of the array for the NUL.
    if (len == 0 || len >= comp.size()) return false;
    // No terminator is copied; the zero-filled array supplies it.
    memcpy(comp.data(), p, len);
    if (!safe_name(comp.data())) return false;
    if (slash == nullptr) return true;
    p = slash + 1;
  }
}

// folder + "/" + name into p_cb->p_path; false when longer than the path limit.
bool make_path(tBTA_FTS_CB *p_cb, const char *folder, const char *name) {
  // snprintf returns the length the whole text would have had, so the check below notices a cut
  // path. "/ftp" and "a.txt" give 10 characters with the separator. After a false result p_path
  // may hold cut text and must not be used.
  const int n = snprintf(p_cb->p_path, max_path() + 1u, "%s%c%s", folder, p_bta_fs_cfg->path_separator, name);
  return n >= 0 && n <= max_path();
}

// The buffers are allocated at the first request that needs them and stay until disable_cleanup.
// If one allocation fails, the other is kept for the next try.
bool alloc_name_bufs(tBTA_FTS_CB *p_cb) {
  if (p_cb->p_name == nullptr) p_cb->p_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(max_name() * 4 + 4)));
  if (p_cb->p_path == nullptr) p_cb->p_path = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(max_path() + 1)));
  return p_cb->p_name != nullptr && p_cb->p_path != nullptr;
}
// Must give the same size as the allocation of p_name above, since read_name writes up to this
// limit.
uint16_t name_size() { return static_cast<uint16_t>(max_name() * 4 + 4); }

void send_event(tBTA_FTS_CB *p_cb, tBTA_FTS_EVT event, tBTA_FTS *p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

// The event carries a pointer to p_path itself, so the name has to be read during the callback;
// the next request overwrites it.
void report_obj(tBTA_FTS_CB *p_cb, tBTA_FTS_EVT event, uint8_t status) {
  tBTA_FTS data{};
  data.obj.p_name = p_cb->p_path;
  data.obj.status = status;
  send_event(p_cb, event, &data);
}

// Reports the bytes of one packet, not a running total. The file size is BTA_FS_LEN_UNKNOWN when
// the client gave none.
void report_progress(tBTA_FTS_CB *p_cb, uint16_t bytes) {
  tBTA_FTS data{};
  data.prog.file_size = p_cb->obj_size;
  data.prog.bytes = bytes;
  send_event(p_cb, BTA_FTS_PROGRESS_EVT, &data);
}

// Asks the user for `oper` on p_cb->p_path.
void access_req(tBTA_FTS_CB *p_cb, tBTA_FT_OPER oper) {
  tBTA_FTS data;
  memset(&data, 0, sizeof(data));
  data.access.p_name = p_cb->p_path;
  data.access.size = p_cb->obj_size;
  data.access.oper = oper;
  bdcpy(data.access.bd_addr, p_cb->bd_addr);
  data.access.p_dest_name = p_cb->p_dest_name;
  // Filled in for each kind of request, but these values are read from the client's header just
  // before a permission action.
  data.access.user_perm = p_cb->perms[0];
  data.access.group_perm = p_cb->perms[1];
  data.access.other_perm = p_cb->perms[2];
  const char *dev_name = BTM_SecReadDevName(p_cb->bd_addr);
  if (dev_name != nullptr) strncpy(data.access.dev_name, dev_name, BTA_FTS_DEV_NAME_LEN);
  // Set before the event goes out, because the answer is accepted only if it names this same
  // operation. While it is set, new get, put, set path and action requests are refused.
  p_cb->acc_active = oper;
  APPL_TRACE_EVENT("ACCESS REQ: [%s]", p_cb->p_path);
  send_event(p_cb, BTA_FTS_ACCESS_EVT, &data);
}

}  // namespace

// Turns a call-out result into the response code for the client. A full disk falls under the
// default here; the open and write handlers map it to the database full code themselves.
uint8_t bta_fts_co_status_rsp(tBTA_FS_CO_STATUS status) {
  switch (status) {
    case BTA_FS_CO_OK:
      return kRspOk;
    case BTA_FS_CO_FAIL:
      return kRspInternalError;
    case BTA_FS_CO_EACCES:
      return kRspUnauthorized;
    case BTA_FS_CO_ENOTEMPTY:
      // Removing a folder that still has entries is refused as a failed precondition.
      return kRspPrecondFailed;
    default:
      return kRspInternalError;
  }
}

namespace {

// Copies the path into p_workdir and passes it to the call-outs. The source must not be p_workdir
// itself, because snprintf does not allow its input and output to overlap.
void set_workdir(tBTA_FTS_CB *p_cb, const char *path) {
  snprintf(p_cb->p_workdir, max_path() + 1u, "%s", path);
  APPL_TRACE_EVENT("FTS: SET NEW PATH [%s]", p_cb->p_workdir);
  bta_fs_co_setdir(p_cb->p_workdir, p_cb->app_id);
}

// ---- Get and put ----

void clean_getput(tBTA_FTS_CB *p_cb, bool aborted, bool remove_file = true) {
  free_buf(&p_cb->p_pkt);
  // Only a file this put opened is removed: before the open, the name may be
  // an existing file the user has not yet let the peer replace.
  const bool opened = p_cb->fd >= 0;
  // Closes before the removal further down, and -1 then keeps a later cleanup from closing the
  // same number again.
  if (p_cb->fd >= 0) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
  }
  // A resumed operation has an extra flag in obx_oper, which is masked off before comparing.
  if ((p_cb->obx_oper & ~FTS_OP_RESUME) == FTS_OP_PUT_FILE) {
    // A half-written file is deleted when its put fails. While the session is being suspended it
    // is kept, since the put may be resumed later.
    if (aborted && remove_file && opened && !p_cb->suspending && p_cb->p_path != nullptr) {
      const tBTA_FS_CO_STATUS st = bta_fs_co_unlink(p_cb->p_path, p_cb->app_id);
      APPL_TRACE_WARNING("FTS: Remove ABORTED Push File Operation [%s], status 0x%02x", p_cb->p_path, st);
    }
    report_obj(p_cb, BTA_FTS_PUT_CMPL_EVT, aborted ? BTA_FTS_FAIL : BTA_FTS_OK);
  } else if ((p_cb->obx_oper & ~FTS_OP_RESUME) == FTS_OP_GET_FILE) {
    report_obj(p_cb, BTA_FTS_GET_CMPL_EVT, aborted ? BTA_FTS_FAIL : BTA_FTS_OK);
  }
  // Cleared after the reports, which still need the operation and the path. From here on a new
  // request can start.
  p_cb->obx_oper = FTS_OP_NONE;
  p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  p_cb->acc_active = 0;
  p_cb->suspending = false;
}

// Reads a listing cut short to its end, so that the call-outs close the
// folder; their answers carry an event the state machine drops.
constexpr uint16_t kDrainEvt = BTA_SYS_EVT_START(BTA_ID_FTS) | 0xFF;

// Ends a listing in whatever state it is. It needs p_path and p_dirent, so it has to run before
// those buffers are freed.
void end_listing(tBTA_FTS_CB *p_cb) {
  free_buf(&p_cb->p_pkt);
  if (p_cb->p_dirent != nullptr && p_cb->p_path != nullptr) {
    while (p_cb->p_dirent->refdata != nullptr) bta_fs_co_getdirentry(p_cb->p_path, false, p_cb->p_dirent, kDrainEvt);
  }
  p_cb->entry_pending = false;
  p_cb->obx_oper = FTS_OP_NONE;
}

// The pointer is cleared before the packet is handed over, so that no later cleanup frees a packet
// this code no longer owns.
void send_get_rsp(tBTA_FTS_CB *p_cb, uint8_t code) {
  obx_packet_t *p_pkt = p_cb->p_pkt;
  p_cb->p_pkt = nullptr;
  OBX_GetRsp(p_cb->obx_handle, code, p_pkt);
}

bool new_body_pkt(tBTA_FTS_CB *p_cb) {
  if (p_cb->p_pkt == nullptr) p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_cb->p_pkt == nullptr) return false;
  // Ask for all the packet holds: a room left from the last response (a
  // listing's is less its trailer) would shrink every response after it.
  p_cb->room = 0;
  p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &p_cb->room);
  p_cb->bytes = 0;
  return p_cb->p_start != nullptr;
}

// Sends the outcome of one read: continue for a full step, OK for the last one, anything else as
// an error without a body.
void get_file_rsp(tBTA_FTS_CB *p_cb, uint8_t rsp_code, uint16_t num_read) {
  bool done = false;
  if (rsp_code == kRspOk || rsp_code == kRspContinue) {
    if (rsp_code == kRspContinue && num_read != p_cb->room)
      APPL_TRACE_WARNING("FTS Read: Requested (0x%04x), Read In (0x%04x)", p_cb->room, num_read);
    // The length is what was really read, so a short read gives a shorter body. The last argument
    // marks the end of the file.
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, num_read, rsp_code == kRspOk);
    report_progress(p_cb, num_read);
    done = rsp_code == kRspOk;
  } else {
    free_buf(&p_cb->p_pkt);
  }
  // Sent before the cleanup, which would otherwise free the packet.
  send_get_rsp(p_cb, rsp_code);
  if (done) {
    clean_getput(p_cb, false);
  } else if (rsp_code != kRspContinue) {
    // An error ends the get without a completion report.
    if (p_cb->fd >= 0) bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
    p_cb->obx_oper = FTS_OP_NONE;
    p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  }
}

void read_next_block(tBTA_FTS_CB *p_cb) {
  if (!new_body_pkt(p_cb)) {
    get_file_rsp(p_cb, kRspInternalError, 0);
    return;
  }
  // Set before the call-out, so that the answer finds it set and clears it. Until then another get
  // is refused and a disable or close waits.
  p_cb->cout_active = true;
  bta_fs_co_read(p_cb->fd, p_cb->p_start, p_cb->room, BTA_FTS_CI_READ_EVT, 0, p_cb->app_id);
}

void put_file_rsp(tBTA_FTS_CB *p_cb, uint8_t rsp_code, uint16_t bytes) {
  // The written data lay inside this packet, so it can be released no earlier than now.
  free_buf(&p_cb->p_pkt);
  if (rsp_code == kRspOk) {
    report_progress(p_cb, bytes);
    // The last packet closes the file and reports success before the client hears OK; earlier ones
    // just ask for more.
    if (p_cb->final_pkt) {
      clean_getput(p_cb, false);
      OBX_PutRsp(p_cb->obx_handle, kRspOk, nullptr);
    } else {
      OBX_PutRsp(p_cb->obx_handle, kRspContinue, nullptr);
    }
  } else {
    // Closes and removes the partial file before the client learns of the error.
    clean_getput(p_cb, true);
    OBX_PutRsp(p_cb->obx_handle, rsp_code, nullptr);
  }
}

// Writes the body of the PUT kept in p_cb->p_pkt; a PUT without body that
// does not end the put aborts it.
void write_body(tBTA_FTS_CB *p_cb, bool first) {
  uint8_t *p_body = nullptr;
  uint16_t len = 0;
  bool end = false;
  if (OBX_ReadBodyHdr(p_cb->p_pkt, &p_body, &len, &end) == 0) {
    if (first && !p_cb->final_pkt) {
      // The first PUT may carry only the headers.
      free_buf(&p_cb->p_pkt);
      OBX_PutRsp(p_cb->obx_handle, kRspContinue, nullptr);
    } else if (p_cb->final_pkt) {
      // A final packet without a body is a normal end and counts as 0 bytes written.
      put_file_rsp(p_cb, kRspOk, 0);
    } else {
      free_buf(&p_cb->p_pkt);
      clean_getput(p_cb, true);
      OBX_PutRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
    }
    return;
  }
  // Kept for the progress report in bta_fts_ci_write.
  p_cb->bytes = len;
  p_cb->cout_active = true;
  // p_body points into p_cb->p_pkt, so the packet has to stay until the write is answered.
  bta_fs_co_write(p_cb->fd, p_body, len, BTA_FTS_CI_WRITE_EVT, 0, p_cb->app_id);
}

// ---- Listing ----

// Appends the line of the entry in the record; false when it does not fit.
bool add_list_entry(tBTA_FTS_CB *p_cb) {
  // Also returns true for an entry that is left out, so that the listing moves on to the next one.
  // False means one thing: the same entry must be tried again in a new packet.
  tBTA_FS_DIRENTRY *e = p_cb->p_dirent;
  std::array<char, kListScratch> line{};
  std::array<char, 1600> esc{};
  int n = 0;
  if (e->mode & BTA_FS_A_DIR) {
    if (strcmp(e->p_name, ".") == 0 || strcmp(e->p_name, "..") == 0) return true;
    // bta_fts_xml_escape returns the buffer size if the name does not fit, and such an entry is
    // skipped.
    if (bta_fts_xml_escape(esc.data(), esc.size(), e->p_name) >= esc.size()) return true;
    n = snprintf(line.data(), line.size(), " <folder name=\"%s\"/>\n", esc.data());
  } else {
    if (bta_fts_xml_escape(esc.data(), esc.size(), e->p_name) >= esc.size()) return true;
    // With mode bit 0 set the attribute reads "R", otherwise "RWD".
    const char *perm = (e->mode & 1) ? "" : "WD";
    if (e->crtime[0] != '\0')
      n = snprintf(line.data(), line.size(), " <file name=\"%s\" size=\"%u\" user-perm=\"R%s\" created=\"%s\"/>\n",
                   esc.data(), static_cast<unsigned>(e->filesize), perm, e->crtime);
    else
      n = snprintf(line.data(), line.size(), " <file name=\"%s\" size=\"%u\" user-perm=\"R%s\"/>\n", esc.data(),
                   static_cast<unsigned>(e->filesize), perm);
  }
  if (n < 0 || static_cast<size_t>(n) >= line.size()) return true;
  // room already excludes the trailer. With a room of 500 and 480 bytes used, a line of 30
  // characters does not fit and nothing is written.
  if (static_cast<uint32_t>(p_cb->bytes) + static_cast<uint32_t>(n) > p_cb->room) return false;
  memcpy(p_cb->p_start + p_cb->bytes, line.data(), static_cast<size_t>(n));
  p_cb->bytes = static_cast<uint16_t>(p_cb->bytes + n);
  return true;
}

// Does not check the space. Callers rely on the minimum demanded in getdirlist and on the bytes
// held back for the trailer.
void append_text(tBTA_FTS_CB *p_cb, const char *text) {
  const size_t n = strlen(text);
  memcpy(p_cb->p_start + p_cb->bytes, text, n);
  p_cb->bytes = static_cast<uint16_t>(p_cb->bytes + n);
}

// Closes the current response: OK ends the listing, continue sends a part of it, and any other
// code drops what was collected.
void end_of_list(tBTA_FTS_CB *p_cb, uint8_t code) {
  if (code == kRspOk) {
    append_text(p_cb, kListTrailer);
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, p_cb->bytes, true);
    send_get_rsp(p_cb, kRspOk);
    end_listing(p_cb);
  } else if (code == kRspContinue) {
    // obx_oper stays at listing, so the client's next get leads to continue_listing.
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, p_cb->bytes, false);
    send_get_rsp(p_cb, kRspContinue);
  } else {
    free_buf(&p_cb->p_pkt);
    OBX_GetRsp(p_cb->obx_handle, code, nullptr);
    end_listing(p_cb);
  }
}

// The answer comes back as BTA_FTS_CI_DIRENTRY_EVT with the entry in p_dirent. The first flag
// starts the folder from its beginning.
void next_entry(tBTA_FTS_CB *p_cb, bool first) {
  p_cb->cout_active = true;
  bta_fs_co_getdirentry(p_cb->p_path, first, p_cb->p_dirent, BTA_FTS_CI_DIRENTRY_EVT);
}

// Writes the entry in the record, then asks for the next one; a line that
// does not fit goes first into the next response.
void place_entry(tBTA_FTS_CB *p_cb) {
  if (add_list_entry(p_cb)) {
    p_cb->entry_pending = false;
    next_entry(p_cb, false);
    return;
  }
  // Possible in a continued response only, as the first one already holds the listing header.
  // Waiting for another packet would loop, because it would be no larger.
  if (p_cb->bytes == 0) {
    // Not even an empty response holds it: the peer's packets are too small.
    end_of_list(p_cb, kRspInternalError);
    return;
  }
  // Tells continue_listing that the record still holds an unsent entry; reading on without it
  // would lose that entry.
  p_cb->entry_pending = true;
  end_of_list(p_cb, kRspContinue);
}

// Starts a listing of the named folder, or of the working folder when no name came. The user is
// not asked for this.
void getdirlist(tBTA_FTS_CB *p_cb, const char *name, bool has_name) {
  if (has_name) {
    if (!safe_name(name)) {
      OBX_GetRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
      return;
    }
    if (!make_path(p_cb, p_cb->p_workdir, name)) {
      OBX_GetRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
      return;
    }
    uint8_t is_dir = 0;
    if (bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) != BTA_FS_CO_OK || !is_dir) {
      OBX_GetRsp(p_cb->obx_handle, kRspNotFound, nullptr);
      return;
    }
  } else {
    snprintf(p_cb->p_path, max_path() + 1u, "%s", p_cb->p_workdir);
  }
  p_cb->is_root = strcmp(p_cb->p_path, p_cb->p_rootpath) == 0;
  if (p_cb->p_dirent == nullptr) {
    // The extra space behind the record is for the entry's name, which p_name is pointed at below.
    p_cb->p_dirent = static_cast<tBTA_FS_DIRENTRY *>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_FS_DIRENTRY) + max_path() + 37)));
    if (p_cb->p_dirent == nullptr) {
      OBX_GetRsp(p_cb->obx_handle, kRspInternalError, nullptr);
      return;
    }
  }
  memset(p_cb->p_dirent, 0, sizeof(tBTA_FS_DIRENTRY));
  p_cb->p_dirent->p_name = reinterpret_cast<char *>(p_cb->p_dirent + 1);
  // Needs at least 129 + 19 = 148 bytes, enough for the header, the parent line and the trailer,
  // which are then added without further checks.
  if (!new_body_pkt(p_cb) || p_cb->room < kListTrailerAndHeader + sizeof(kListParent)) {
    free_buf(&p_cb->p_pkt);
    OBX_GetRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  // Set after the last check that can fail, so an error above leaves no operation open.
  p_cb->obx_oper = FTS_OP_LISTING;
  p_cb->entry_pending = false;
  APPL_TRACE_EVENT("FTS List Directory: Name [%s]", p_cb->p_path);
  append_text(p_cb, kListHeader);
  // Takes away the trailer's 17 characters: sizeof counts the NUL, hence the + 1. A room of 1000
  // becomes 983.
  p_cb->room = static_cast<uint16_t>(p_cb->room - sizeof(kListTrailer) + 1);
  if (!p_cb->is_root) append_text(p_cb, kListParent);
  next_entry(p_cb, true);
}

void continue_listing(tBTA_FTS_CB *p_cb) {
  if (!new_body_pkt(p_cb)) {
    end_of_list(p_cb, kRspInternalError);
    return;
  }
  // Very small packets give a room of 0 instead of wrapping around to a large number.
  p_cb->room = static_cast<uint16_t>(p_cb->room > sizeof(kListTrailer) ? p_cb->room - sizeof(kListTrailer) + 1 : 0);
  // The entry that did not fit last time goes out before a new one is read.
  if (p_cb->entry_pending)
    place_entry(p_cb);
  else
    next_entry(p_cb, false);
}

// ---- Folders ----

void chdir_rsp(tBTA_FTS_CB *p_cb, uint8_t code) { OBX_SetPathRsp(p_cb->obx_handle, code, nullptr); }

void chdir(tBTA_FTS_CB *p_cb, bool backup, NameRead nr) {
  if (backup) {
    // Keeps the client from climbing above the root folder.
    if (strcmp(p_cb->p_workdir, p_cb->p_rootpath) == 0) {
      chdir_rsp(p_cb, kRspNotFound);
      return;
    }
    // Going back with an empty name means the root, while going back without a name header means
    // one level up.
    if (nr == NameRead::kEmpty) {
      APPL_TRACE_EVENT("FTS: Setting current path to ROOT");
      set_workdir(p_cb, p_cb->p_rootpath);
      chdir_rsp(p_cb, kRspOk);
      return;
    }
    // Cuts the last component in place: "/ftp/a/b" becomes "/ftp/a".
    char *slash = strrchr(p_cb->p_workdir, p_bta_fs_cfg->path_separator);
    if (slash != nullptr) *slash = '\0';
    APPL_TRACE_EVENT("FTS: SET NEW PATH [%s]", p_cb->p_workdir);
    bta_fs_co_setdir(p_cb->p_workdir, p_cb->app_id);
    if (nr != NameRead::kOk) {
      chdir_rsp(p_cb, kRspOk);
      return;
    }
    // Back up and then into the named folder.
  } else if (nr != NameRead::kOk) {
    APPL_TRACE_EVENT("FTS: Setting current path to ROOT");
    set_workdir(p_cb, p_cb->p_rootpath);
    chdir_rsp(p_cb, kRspOk);
    return;
  }
  uint8_t is_dir = 0;
  // The order matters: make_path fills p_path, which the access check then looks at. All failures
  // give the same answer, not found.
  if (!safe_name(p_cb->p_name) || !make_path(p_cb, p_cb->p_workdir, p_cb->p_name) ||
      bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) != BTA_FS_CO_OK || !is_dir) {
    chdir_rsp(p_cb, kRspNotFound);
    return;
  }
  p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  // The working folder does not change yet; that happens when the user allows it.
  access_req(p_cb, BTA_FT_OPER_CHG_DIR);
}

void mkdir(tBTA_FTS_CB *p_cb, NameRead nr) {
  if (nr != NameRead::kOk) {
    chdir_rsp(p_cb, kRspBadRequest);
    return;
  }
  if (!safe_name(p_cb->p_name)) {
    chdir_rsp(p_cb, kRspBadRequest);
    return;
  }
  if (!make_path(p_cb, p_cb->p_workdir, p_cb->p_name)) {
    APPL_TRACE_WARNING("bta_fts_mkdir: path too long!!!");
    chdir_rsp(p_cb, kRspInternalError);
    return;
  }
  uint8_t is_dir = 0;
  if (bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) == BTA_FS_CO_OK) {
    // A file of that name blocks the new folder, while an existing folder is simply entered, with
    // the user asked about a change of folder instead of a creation.
    if (!is_dir) {
      chdir_rsp(p_cb, kRspBadRequest);
      return;
    }
    p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
    access_req(p_cb, BTA_FT_OPER_CHG_DIR);
    return;
  }
  // The new folder is an entry of the working folder, so that is the one that must be writable.
  const tBTA_FS_CO_STATUS st = bta_fs_co_access(p_cb->p_workdir, BTA_FS_ACC_RDWR, &is_dir, p_cb->app_id);
  if (st != BTA_FS_CO_OK) {
    const uint8_t code = st == BTA_FS_CO_EACCES ? kRspUnauthorized : kRspInternalError;
    APPL_TRACE_EVENT("bta_fts_mkdir: co_status [%d], obx_rsp_code [0x%02x]", st, code);
    chdir_rsp(p_cb, code);
    return;
  }
  p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  access_req(p_cb, BTA_FT_OPER_MK_DIR);
}

void delete_req(tBTA_FTS_CB *p_cb) {
  APPL_TRACE_EVENT("FTS File/Folder Delete: Name [%s]", p_cb->p_name);
  if (!make_path(p_cb, p_cb->p_workdir, p_cb->p_name)) {
    OBX_PutRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  uint8_t is_dir = 0;
  const tBTA_FS_CO_STATUS st = bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_RDWR, &is_dir, p_cb->app_id);
  if (st != BTA_FS_CO_OK) {
    OBX_PutRsp(p_cb->obx_handle, st == BTA_FS_CO_EACCES ? kRspUnauthorized : kRspNotFound, nullptr);
    return;
  }
  p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  // The kind is settled here, so the user is asked about the right thing and the answer picks
  // unlink or rmdir.
  access_req(p_cb, is_dir ? BTA_FT_OPER_DEL_DIR : BTA_FT_OPER_DEL_FILE);
}

// Owns p_pkt from the call on: each early return frees it, otherwise it moves into p_cb->p_pkt.
void proc_put_file(tBTA_FTS_CB *p_cb, obx_packet_t *p_pkt, bool final) {
  APPL_TRACE_EVENT("FTS File Put: Name [%s]", p_cb->p_name);
  uint8_t is_dir = 0;
  if (bta_fs_co_access(p_cb->p_workdir, BTA_FS_ACC_RDWR, &is_dir, p_cb->app_id) != BTA_FS_CO_OK) {
    GKI_freebuf(p_pkt);
    OBX_PutRsp(p_cb->obx_handle, kRspUnauthorized, nullptr);
    return;
  }
  if (!make_path(p_cb, p_cb->p_workdir, p_cb->p_name)) {
    GKI_freebuf(p_pkt);
    OBX_PutRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  uint32_t len = BTA_FS_LEN_UNKNOWN;
  // The length header is optional; without it the size is passed on as unknown.
  if (!OBX_ReadLengthHdr(p_pkt, &len)) len = BTA_FS_LEN_UNKNOWN;
  p_cb->obj_size = len;
  APPL_TRACE_EVENT("FTS PUT FILE: Name [%s], Length = 0x%0x (0 = n/a)", p_cb->p_path,
                   len == BTA_FS_LEN_UNKNOWN ? 0u : static_cast<unsigned>(len));
  // Kept while the user decides and the file opens, because this first packet may already carry
  // data for write_body.
  p_cb->p_pkt = p_pkt;
  p_cb->final_pkt = final;
  p_cb->obx_oper = FTS_OP_PUT_FILE;
  access_req(p_cb, BTA_FT_OPER_PUT);
}

// Does not test whether the file exists. A missing one shows up when the open fails, and
// bta_fts_ci_open answers not found.
void proc_get_file(tBTA_FTS_CB *p_cb) {
  if (!make_path(p_cb, p_cb->p_workdir, p_cb->p_name)) {
    OBX_GetRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  APPL_TRACE_EVENT("FTS GET FILE: Name [%s]", p_cb->p_path);
  p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  p_cb->obx_oper = FTS_OP_GET_FILE;
  access_req(p_cb, BTA_FT_OPER_GET);
}

void sdp_register(tBTA_FTS_CB *p_cb, const char *p_service_name) {
  // Version 1.2 is announced when the server also listens on L2CAP, otherwise 1.0.
  const uint16_t version = p_bta_fts_cfg->over_l2cap ? 0x0102 : 0x0100;
  const uint8_t st = GOEP_Register(p_service_name, &p_cb->sdp_handle, p_cb->scn, 1, &kUuidFtp, kUuidFtp, version);
  if (st != 0) {
    APPL_TRACE_ERROR("FTS: GOEP_Register failed (%d)", st);
    return;
  }
  if (p_bta_fts_cfg->over_l2cap) {
    // SDP integers are big-endian, so a PSM of 0x1001 is stored as 0x10, 0x01.
    const uint8_t psm[2] = {static_cast<uint8_t>(p_cb->psm >> 8), static_cast<uint8_t>(p_cb->psm)};
    SDP_AddAttribute(p_cb->sdp_handle, kGoepL2capPsmAttr, UINT_DESC_TYPE, 2, psm);
  }
  bta_sys_add_uuid(kUuidFtp);
  APPL_TRACE_EVENT("FTS:  SDP Registered (handle 0x%08x)", static_cast<unsigned>(p_cb->sdp_handle));
}

void disable_cleanup(tBTA_FTS_CB *p_cb) {
  p_cb->abort_pending = false;
  if (p_cb->obx_handle != 0) OBX_StopServer(p_cb->obx_handle);
  p_cb->obx_handle = 0;
  free_buf(&p_cb->p_pkt);
  const bool opened = p_cb->fd >= 0;
  if (p_cb->fd >= 0) {
    bta_fs_co_close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
  }
  if ((p_cb->obx_oper & ~FTS_OP_RESUME) == FTS_OP_PUT_FILE && opened && p_cb->p_path != nullptr) {
    const tBTA_FS_CO_STATUS st = bta_fs_co_unlink(p_cb->p_path, p_cb->app_id);
    APPL_TRACE_WARNING("FTS: bta_fts_disable_cleanup() ->Remove ABORTED Push File Operation [%s], status 0x%02x",
                       p_cb->p_path, st);
  }
  if (p_cb->p_dirent != nullptr && p_cb->p_dirent->refdata != nullptr) end_listing(p_cb);
  free_buf(&p_cb->p_name);
  free_buf(&p_cb->p_dest_name);
  free_buf(&p_cb->p_path);
  free_buf(&p_cb->p_rootpath);
  p_cb->p_workdir = nullptr;
  free_buf(&p_cb->p_dirent);
  if (p_cb->sdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_handle);
  p_cb->sdp_handle = 0;
  if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
  p_cb->scn = 0;
  p_cb->obx_oper = FTS_OP_NONE;
  p_cb->acc_active = 0;
  // A client still connected has lost its connection with the server.
  if (!bd_is_zero(p_cb->bd_addr)) {
    bta_sys_conn_close(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
    tBTA_FTS data{};
    data.p_bd_addr = p_cb->bd_addr;
    send_event(p_cb, BTA_FTS_CLOSE_EVT, &data);
    memset(p_cb->bd_addr, 0, sizeof(BD_ADDR));
  }
  tBTA_FTS_CBACK *p_cback = p_cb->p_cback;
  p_cb->p_cback = nullptr;
  if (p_cback != nullptr) p_cback(BTA_FTS_DISABLE_EVT, nullptr);
}

// Queues a message to this module instead of cleaning up directly, so that the handler now running
// can finish with its buffers intact.
void send_disable_cmpl() {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_FTS_DISABLE_CMPL_EVT;
  bta_sys_sendmsg(p_msg);
}

// A call-in that arrives while a disable waits for it finishes the disable.
bool call_in_ends_disable(tBTA_FTS_CB *p_cb) {
  // Each call-in handler calls this first. On true it must return at once, as the cleanup takes
  // care of the operation.
  p_cb->cout_active = false;
  if (!p_cb->disabling) return false;
  send_disable_cmpl();
  return true;
}

// A call-in that arrives while an ABORT waits for it: the call-out is done
// with the packet and the descriptor, so the operation ends now (a file an
// open just gave is closed, and a put's removed) and the ABORT is answered.
bool call_in_ends_abort(tBTA_FTS_CB *p_cb, const tBTA_FTS_DATA *p_data) {
  if (!p_cb->abort_pending) return false;
  p_cb->abort_pending = false;
  if (p_data->hdr.event == BTA_FTS_CI_OPEN_EVT && p_data->open_evt.status == BTA_FS_CO_OK && p_data->open_evt.fd >= 0 &&
      p_cb->fd < 0)
    p_cb->fd = p_data->open_evt.fd;
  if ((p_cb->obx_oper & ~FTS_OP_RESUME) == FTS_OP_LISTING)
    end_listing(p_cb);
  else
    clean_getput(p_cb, true);
  OBX_AbortRsp(p_cb->obx_handle, kRspOk, nullptr);
  return true;
}

}  // namespace

// Returns the length written without the NUL, or size if the result does not fit. Callers test for
// a result >= size.
size_t bta_fts_xml_escape(char *out, size_t size, const char *name) {
  size_t at = 0;
  for (const char *p = name; *p != '\0'; ++p) {
    const char *rep = nullptr;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      default: break;
    }
    const size_t n = rep != nullptr ? strlen(rep) : 1;
    // Leaves a byte for the NUL. With a size of 6, "&" becomes 5 characters and fits, but "a&"
    // would need 6 and is refused.
    if (at + n >= size) return size;
    if (rep != nullptr) memcpy(out + at, rep, n);
    else out[at] = *p;
    at += n;
  }
  // Reached with a size of 0 if the name is empty; writing the NUL would then go outside the
  // buffer.
  if (size == 0) return size;
  out[at] = '\0';
  return at;
}

// ---- Enable and disable ----

void bta_fts_api_enable(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  tBTA_FTS_API_ENABLE *p_en = &p_data->api_enable;
  // Forgets all pointers without freeing them, so an earlier enable must have been fully disabled
  // before.
  memset(p_cb, 0, sizeof(*p_cb));
  p_cb->fd = -1;
  p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  // One buffer for two paths: the root in the first half and the working folder in the second,
  // each with space for its NUL.
  p_cb->p_rootpath = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(2 * (max_path() + 1))));
  if (p_cb->p_rootpath == nullptr) {
    APPL_TRACE_ERROR("Not enough Resources to run FTP Server");
    // Calls the callback from the message, because the control block does not hold it yet.
    if (p_en->p_cback != nullptr) p_en->p_cback(BTA_FTS_ENABLE_EVT, nullptr);
    return;
  }
  p_cb->p_workdir = p_cb->p_rootpath + max_path() + 1;
  p_cb->app_id = p_en->app_id;
  p_cb->p_cback = p_en->p_cback;
  p_cb->auth_enabled = p_en->auth_enabled;
  p_cb->scn = BTM_AllocateSCN();
  if (p_bta_fts_cfg->over_l2cap) {
    p_cb->psm = L2CA_AllocatePSM();
    // The security level is set before the server starts, so that the first connection already
    // falls under it.
    BTM_SetSecurityLevel(false, p_en->servicename, kServiceId, p_en->sec_mask, p_cb->psm, 0, 0);
  }
  BTM_SetSecurityLevel(false, p_en->servicename, kServiceId, p_en->sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM,
                       p_cb->scn);
  snprintf(p_cb->p_rootpath, max_path() + 1u, "%s", p_en->p_root_path);
  snprintf(p_cb->p_workdir, max_path() + 1u, "%s", p_en->p_root_path);

  obx_target_t target{};
  target.len = sizeof(kFtpTarget);
  memcpy(target.target, kFtpTarget, sizeof(kFtpTarget));
  obx_start_params_t start{};
  start.p_target = &target;
  start.p_cback = bta_fts_obx_cback;
  start.mtu = kMtu;
  start.scn = p_cb->scn;
  start.authenticate = p_en->auth_enabled;
  start.auth_option = p_bta_fts_cfg->userid_req;
  start.realm_charset = p_bta_fts_cfg->realm_charset;
  start.p_realm = p_en->realm;
  start.realm_len = p_en->realm_len;
  // One session, matching the single control block with one address and one operation.
  start.max_sessions = 1;
  start.psm = p_cb->psm;
  start.nonce = p_bta_fts_cfg->session_option;
  start.srm = p_bta_fts_cfg->start_option_1;
  start.max_suspend = p_bta_fts_cfg->start_option_2;
  const obx_status_t st = OBX_StartServer(&start, &p_cb->obx_handle);
  if (st == OBX_STATUS_OK) {
    // Announced once the server is running, so that a client which finds the record can also
    // connect.
    sdp_register(p_cb, p_en->servicename);
    // With sessions configured, a stored one is looked up first and the answer arrives as an
    // event. Without them the same event is run at once with a failure status, so the state
    // machine takes the same path and no session is added.
    if (p_bta_fts_cfg->session_option != 0) {
      bta_fs_co_resume(BTA_FTS_CI_SESSION_EVT, p_cb->app_id);
    } else {
      tBTA_FTS_DATA resume{};
      resume.resume_evt.status = BTA_FS_CO_FAIL;
      bta_fts_sm_execute(p_cb, BTA_FTS_CI_SESSION_EVT, &resume);
    }
  } else {
    APPL_TRACE_ERROR("OBX_StartServer returns error (%d)", st);
    // The server stays idle: give back what the enable took, so that a
    // later enable starts clean and nothing waits for a disable.
    BTM_SecClrService(kServiceId);
    if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
    p_cb->scn = 0;
    free_buf(&p_cb->p_rootpath);
    p_cb->p_workdir = nullptr;
    p_cb->obx_handle = 0;
  }
  // Both outcomes of the server start end here; the failure branch has put back the channel, the
  // paths and the handle.
  send_event(p_cb, BTA_FTS_ENABLE_EVT, nullptr);
}

void bta_fts_api_disable(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *) {
  bta_sys_remove_uuid(kUuidFtp);
  BTM_SecClrService(kServiceId);
  // A running call-out may still use the packet or the descriptor. Its answer then sends the
  // completion message through call_in_ends_disable or bta_fts_close_complete.
  if (p_cb->cout_active)
    p_cb->disabling = true;
  else
    send_disable_cmpl();
}

void bta_fts_disable_cmpl(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *) {
  p_cb->disabling = false;
  disable_cleanup(p_cb);
}

void bta_fts_ci_resume(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  APPL_TRACE_EVENT("bta_fts_ci_resume status:%d", p_data->resume_evt.status);
  tBTA_UTL_COD cod = {0, 0, kCodServiceObjTransfer};
  // Runs whatever the status is, so the device shows the object transfer service even without a
  // session to resume.
  utl_set_device_class(&cod, BTA_UTL_SET_COD_SERVICE_CLASS);
  if (p_data->resume_evt.status == BTA_FS_CO_OK && p_data->resume_evt.p_sess_info != nullptr &&
      p_data->resume_evt.p_addr != nullptr) {
    OBX_AddSuspendedSession(p_cb->obx_handle, *p_data->resume_evt.p_addr,
                            reinterpret_cast<obx_sess_info_t *>(p_data->resume_evt.p_sess_info),
                            p_data->resume_evt.timeout, p_data->resume_evt.ssn, p_data->resume_evt.offset);
  }
}

// ---- Connection ----

void bta_fts_obx_connect(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  tBTA_FTS_OBX_EVENT *p_evt = &p_data->obx_evt;
  // Session events come before the OBEX connect and are handled here apart; they return without
  // opening the connection.
  if (p_evt->obx_event == OBX_SESSION_REQ_EVT || p_evt->obx_event == OBX_SESSION_INFO_EVT) {
    const obx_sess_evt_t &sess = p_evt->param.sess;
    APPL_TRACE_EVENT("sess_op:%d obj_offset:x%x ssn:%d", sess.sess_op, static_cast<unsigned>(sess.obj_offset),
                     sess.ssn);
    // Each new session starts in the root folder, whatever the last one used.
    set_workdir(p_cb, p_cb->p_rootpath);
    bta_fs_co_session_info(sess.peer_addr, p_evt->sess_info.sess_id, sess.ssn, sess.sess_st, p_cb->p_workdir, nullptr,
                           p_cb->app_id);
    // The session alone is no connection, so the server goes back to listening for the connect
    // request.
    p_cb->state = BTA_FTS_LISTEN_ST;
    if (sess.sess_op == OBX_SESS_OP_CREATE) {
      p_cb->obx_oper = FTS_OP_NONE;
    } else if (sess.sess_op == OBX_SESS_OP_RESUME) {
      p_cb->ssn = sess.ssn;
      APPL_TRACE_EVENT("resume ssn:%d", sess.ssn);
      if (p_cb->obx_oper != FTS_OP_NONE) {
        // The operation is kept and marked as resumed. The file is opened again at the given
        // offset and comes back as an ordinary open event.
        p_cb->obx_oper |= FTS_OP_RESUME;
        bta_fs_co_resume_op(sess.obj_offset, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      }
    }
    free_pkt(p_data);
    return;
  }
  p_cb->peer_mtu = p_evt->param.conn.mtu;
  p_cb->obx_handle = p_evt->handle;
  // From now on a non-zero address marks a connected client for the close and disable paths.
  bdcpy(p_cb->bd_addr, p_evt->param.conn.peer_addr);
  APPL_TRACE_EVENT("FTS Connect: peer mtu 0x%04x handle:0x%x", p_cb->peer_mtu, p_cb->obx_handle);
  OBX_ConnectRsp(p_evt->handle, kRspOk, nullptr);
  set_workdir(p_cb, p_cb->p_rootpath);
  free_pkt(p_data);
  bta_sys_conn_open(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
  tBTA_FTS data{};
  data.p_bd_addr = p_cb->bd_addr;
  send_event(p_cb, BTA_FTS_OPEN_EVT, &data);
}

void bta_fts_session_req(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  tBTA_FTS_OBX_EVENT *p_evt = &p_data->obx_evt;
  free_pkt(p_data);
  // A second connect on a live connection is refused, and the state is set back so that the first
  // one goes on.
  if (p_evt->obx_event == OBX_CONNECT_REQ_EVT) {
    p_cb->state = BTA_FTS_CONN_ST;
    OBX_ConnectRsp(p_evt->handle, kRspBadRequest, nullptr);
    return;
  }
  obx_sess_evt_t &sess = p_evt->param.sess;
  if (p_evt->obx_event == OBX_SESSION_INFO_EVT) {
    const uint8_t op = p_cb->obx_oper & ~FTS_OP_RESUME;
    if (op != FTS_OP_LISTING && op != FTS_OP_GET_FILE && op != FTS_OP_PUT_FILE) {
      // Without a listing, get or put under way the sequence number goes back by one. The cast
      // keeps it in 8 bits, so 0 becomes 255.
      sess.ssn = static_cast<uint8_t>(sess.ssn - 1);
      p_cb->obx_oper = FTS_OP_NONE;
    }
    // Copies, passed by address so that the call-out can change them; the timeout is used again
    // below.
    uint32_t timeout = sess.timeout, offset = sess.obj_offset;
    bta_fs_co_suspend(p_cb->bd_addr, p_evt->sess_info.sess_id, sess.ssn, &timeout, &offset, sess.sess_st, p_cb->app_id);
    OBX_AddSuspendedSession(p_evt->handle, p_cb->bd_addr, &p_evt->sess_info, timeout, sess.ssn, 0);
    // Keeps clean_getput from deleting the partial file when the link closes.
    p_cb->suspending = true;
    return;
  }
  uint8_t code = kRspOk;
  switch (sess.sess_op) {
    case OBX_SESS_OP_CLOSE:
      p_cb->state = BTA_FTS_CLOSING_ST;
      break;
    case OBX_SESS_OP_SUSPEND: {
      uint32_t timeout = sess.timeout, offset = sess.obj_offset;
      bta_fs_co_suspend(p_cb->bd_addr, p_evt->sess_info.sess_id, sess.ssn, &timeout, &offset, sess.sess_st,
                        p_cb->app_id);
      p_cb->state = BTA_FTS_CLOSING_ST;
      p_cb->suspending = true;
      break;
    }
    case OBX_SESS_OP_CREATE:
    case OBX_SESS_OP_RESUME:
      p_cb->state = BTA_FTS_CONN_ST;
      // A session cannot be created or resumed inside another one, and the connection stays up.
      code = kRspForbidden;
      break;
    default:
      break;
  }
  OBX_SessionRsp(p_evt->handle, code, sess.ssn, 0, nullptr);
}

void bta_fts_obx_password(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  tBTA_FTS data{};
  uint8_t *p_userid = nullptr;
  uint8_t userid_len = 0;
  bool challenged = false;
  uint8_t options = 0;
  if (p_data->obx_evt.p_pkt != nullptr)
    OBX_ReadAuthParams(p_data->obx_evt.p_pkt, &p_userid, &userid_len, &challenged, &options);
  p_cb->obx_handle = p_data->obx_evt.handle;
  data.auth.p_userid = p_userid;
  data.auth.userid_len = userid_len;
  data.auth.userid_required = options & 1;
  send_event(p_cb, BTA_FTS_AUTH_EVT, &data);
  // Comes after the callback, since the user id in the event points into this packet.
  free_pkt(p_data);
}

void bta_fts_api_authrsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  OBX_Password(p_cb->obx_handle, p_data->auth_rsp.password, p_data->auth_rsp.password_len, p_data->auth_rsp.userid,
               p_data->auth_rsp.userid_len);
}

void bta_fts_conn_err_rsp(tBTA_FTS_CB *, tBTA_FTS_DATA *p_data) {
  free_pkt(p_data);
  OBX_ConnectRsp(p_data->obx_evt.handle, kRspBadRequest, nullptr);
}

void bta_fts_appl_tout(tBTA_FTS_CB *, tBTA_FTS_DATA *) {}

void bta_fts_obx_disc(tBTA_FTS_CB *, tBTA_FTS_DATA *p_data) {
  // A real disconnect request gets OK; any other event routed here is a bad request.
  const uint8_t code = p_data->obx_evt.obx_event == OBX_DISCONNECT_REQ_EVT ? kRspOk : kRspBadRequest;
  free_pkt(p_data);
  OBX_DisconnectRsp(p_data->obx_evt.handle, code, nullptr);
}

void bta_fts_disc_err_rsp(tBTA_FTS_CB *, tBTA_FTS_DATA *p_data) {
  free_pkt(p_data);
  OBX_DisconnectRsp(p_data->obx_evt.handle, kRspBadRequest, nullptr);
}

void bta_fts_api_close(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *) {
  // With a client connected, the response ends the connection and the close report follows later.
  // Without one there is nothing to wait for, so the report goes out now.
  if (p_cb->obx_handle != 0 && !bd_is_zero(p_cb->bd_addr)) {
    OBX_DisconnectRsp(p_cb->obx_handle, kRspServiceUnavail, nullptr);
  } else {
    send_event(p_cb, BTA_FTS_CLOSE_EVT, nullptr);
  }
}

void bta_fts_obx_close(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  if (p_data->obx_evt.p_pkt != nullptr) {
    APPL_TRACE_WARNING("FTS: OBX CLOSE CALLED WITH non-NULL Packet!!!");
    free_pkt(p_data);
  }
  // The pending call-out still uses the buffers; its answer completes the close instead of the
  // message below.
  if (p_cb->cout_active) return;
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_FTS_CLOSE_CMPL_EVT;
  bta_sys_sendmsg(p_msg);
}

void bta_fts_close_complete(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  p_cb->cout_active = false;
  p_cb->abort_pending = false;
  // An open answered after the link dropped: its descriptor is closed below.
  if (p_data != nullptr && p_data->hdr.event == BTA_FTS_CI_OPEN_EVT && p_data->open_evt.status == BTA_FS_CO_OK &&
      p_data->open_evt.fd >= 0 && p_cb->fd < 0)
    p_cb->fd = p_data->open_evt.fd;
  if (p_cb->disabling) {
    send_disable_cmpl();
    return;
  }
  const uint8_t op = p_cb->obx_oper & ~FTS_OP_RESUME;
  if (op == FTS_OP_GET_FILE || op == FTS_OP_PUT_FILE)
    clean_getput(p_cb, true);
  else if (op == FTS_OP_LISTING)
    end_listing(p_cb);
  p_cb->acc_active = 0;
  free_buf(&p_cb->p_dest_name);
  bta_sys_conn_close(BTA_ID_FTS, p_cb->app_id, p_cb->bd_addr);
  tBTA_FTS data{};
  data.p_bd_addr = p_cb->bd_addr;
  send_event(p_cb, BTA_FTS_CLOSE_EVT, &data);
  memset(p_cb->bd_addr, 0, sizeof(BD_ADDR));
  p_cb->suspending = false;
}

void bta_fts_obx_abort(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  free_pkt(p_data);
  const uint8_t op = p_cb->obx_oper & ~FTS_OP_RESUME;
  if (op == FTS_OP_NONE) {
    OBX_AbortRsp(p_data->obx_evt.handle, kRspBadRequest, nullptr);
    return;
  }
  // The call-out under way still uses the packet or the descriptor: the
  // ABORT is answered when its call-in comes.
  if (p_cb->cout_active) {
    p_cb->abort_pending = true;
    return;
  }
  if (op == FTS_OP_LISTING)
    end_listing(p_cb);
  else
    clean_getput(p_cb, true);
  OBX_AbortRsp(p_data->obx_evt.handle, kRspOk, nullptr);
}

void bta_fts_gasp_err_rsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  const uint8_t code = p_data->obx_evt.rsp_code;
  free_pkt(p_data);
  // OBEX expects the response that belongs to the request, so the code from the event is sent
  // through the matching function.
  switch (p_data->obx_evt.obx_event) {
    case OBX_PUT_REQ_EVT: OBX_PutRsp(p_cb->obx_handle, code, nullptr); break;
    case OBX_GET_REQ_EVT: OBX_GetRsp(p_cb->obx_handle, code, nullptr); break;
    case OBX_SETPATH_REQ_EVT: OBX_SetPathRsp(p_cb->obx_handle, code, nullptr); break;
    case OBX_ABORT_REQ_EVT: OBX_AbortRsp(p_cb->obx_handle, code, nullptr); break;
    case OBX_ACTION_REQ_EVT: OBX_ActionRsp(p_cb->obx_handle, code, nullptr); break;
    default: break;
  }
}

// ---- Requests ----

void bta_fts_obx_get(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  obx_packet_t *p_pkt = p_data->obx_evt.p_pkt;
  // Takes the packet out of the event, so from here on this function has to free it on each path.
  p_data->obx_evt.p_pkt = nullptr;
  // A get during a listing asks for its next part. The two extra tests make sure that neither the
  // user nor a call-out still has the last step.
  if (p_cb->obx_oper == FTS_OP_LISTING && p_cb->acc_active == 0 && !p_cb->cout_active) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    continue_listing(p_cb);
    return;
  }
  if (p_cb->obx_oper == FTS_OP_GET_FILE && p_cb->acc_active == 0 && !p_cb->cout_active) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    read_next_block(p_cb);
    return;
  }
  if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0 || p_pkt == nullptr || !alloc_name_bufs(p_cb)) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    OBX_GetRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  const NameRead nr = read_name(p_pkt, OBX_HI_NAME, p_cb->p_name, name_size());
  uint8_t *p_type = nullptr;
  uint16_t type_len = 0;
  // Accepts the type with or without its NUL: 21 characters exactly, or more with a zero right
  // after them.
  const bool listing = OBX_ReadTypeHdr(p_pkt, &p_type, &type_len) && type_len >= sizeof(kFolderListingType) - 1 &&
                       memcmp(p_type, kFolderListingType, sizeof(kFolderListingType) - 1) == 0 &&
                       (type_len == sizeof(kFolderListingType) - 1 || p_type[sizeof(kFolderListingType) - 1] == 0);
  // p_type points into the packet, so the comparison above has to be finished first.
  GKI_freebuf(p_pkt);
  if (nr == NameRead::kBad) {
    OBX_GetRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
    return;
  }
  if (listing) {
    // An absent or empty name lists the working folder.
    getdirlist(p_cb, p_cb->p_name, nr == NameRead::kOk);
    return;
  }
  APPL_TRACE_EVENT("FTS File Get: Name [%s]", p_cb->p_name);
  if (nr != NameRead::kOk || !safe_name(p_cb->p_name)) {
    OBX_GetRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
    return;
  }
  proc_get_file(p_cb);
}

void bta_fts_obx_put(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  obx_packet_t *p_pkt = p_data->obx_evt.p_pkt;
  p_data->obx_evt.p_pkt = nullptr;
  const bool final = p_data->obx_evt.param.put.final != 0;
  // A put in progress goes on only when the last packet was fully written, which the empty p_pkt
  // shows.
  if (p_cb->obx_oper == FTS_OP_PUT_FILE && p_cb->acc_active == 0 && !p_cb->cout_active && p_cb->p_pkt == nullptr) {
    if (p_pkt == nullptr) {
      clean_getput(p_cb, true);
      OBX_PutRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
      return;
    }
    p_cb->p_pkt = p_pkt;
    p_cb->final_pkt = final;
    write_body(p_cb, false);
    return;
  }
  if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0 || p_pkt == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    OBX_PutRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  if (!alloc_name_bufs(p_cb)) {
    GKI_freebuf(p_pkt);
    OBX_PutRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  const NameRead nr = read_name(p_pkt, OBX_HI_NAME, p_cb->p_name, name_size());
  // Both deletion and writing need a usable name, so this check stands before the two part.
  if (nr != NameRead::kOk || !safe_name(p_cb->p_name)) {
    GKI_freebuf(p_pkt);
    OBX_PutRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
    return;
  }
  if (p_data->obx_evt.param.put.type == OBX_PT_DELETE) {
    GKI_freebuf(p_pkt);
    delete_req(p_cb);
    return;
  }
  // The packet goes along and now belongs to proc_put_file.
  proc_put_file(p_cb, p_pkt, final);
}

void bta_fts_obx_setpath(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  obx_packet_t *p_pkt = p_data->obx_evt.p_pkt;
  p_data->obx_evt.p_pkt = nullptr;
  const uint8_t flags = p_data->obx_evt.param.sp.flags;
  if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0 || !alloc_name_bufs(p_cb) ||
      p_data->obx_evt.handle != p_cb->obx_handle) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    chdir_rsp(p_cb, kRspInternalError);
    return;
  }
  const NameRead nr = p_pkt != nullptr ? read_name(p_pkt, OBX_HI_NAME, p_cb->p_name, name_size()) : NameRead::kAbsent;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  // Bit 0 goes up one level and bit 1 forbids creating. Flags 2 with "a" enter folder a, flags 3
  // without a name go up, and flags 0 with "a" create it.
  const bool backup = (flags & 1) != 0, no_create = (flags & 2) != 0;
  // Going up while creating a folder is not supported as a combination.
  if (backup && !no_create) {
    chdir_rsp(p_cb, kRspBadRequest);
    return;
  }
  if (nr == NameRead::kBad || (nr == NameRead::kOk && !safe_name(p_cb->p_name))) {
    // When nothing may be created, a bad name is simply a folder that does not exist.
    chdir_rsp(p_cb, no_create ? kRspNotFound : kRspBadRequest);
    return;
  }
  if (no_create)
    chdir(p_cb, backup, nr);
  else
    mkdir(p_cb, nr);
}

void bta_fts_obx_action(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  obx_packet_t *p_pkt = p_data->obx_evt.p_pkt;
  p_data->obx_evt.p_pkt = nullptr;
  if (p_cb->obx_oper != FTS_OP_NONE || p_cb->acc_active != 0 || p_pkt == nullptr || !alloc_name_bufs(p_cb)) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    OBX_ActionRsp(p_cb->obx_handle, kRspInternalError, nullptr);
    return;
  }
  uint8_t action = 0;
  const bool has_action = OBX_ReadActionIdHdr(p_pkt, &action);
  const NameRead nr = read_name(p_pkt, OBX_HI_NAME, p_cb->p_name, name_size());
  uint8_t code = kRspBadRequest;
  // Stays 0 until all checks have passed, and 0 at the end means that code goes back as a refusal.
  tBTA_FT_OPER oper = 0;
  if (has_action && nr == NameRead::kOk && safe_name(p_cb->p_name)) {
    uint8_t is_dir = 0;
    if (!make_path(p_cb, p_cb->p_workdir, p_cb->p_name)) {
      code = kRspInternalError;
    } else if (bta_fs_co_access(p_cb->p_path, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) != BTA_FS_CO_OK) {
      code = kRspNotFound;
    } else if (action == OBX_ACT_PERMISSION) {
      // Without a readable permission header oper stays 0 and the request is answered as bad.
      if (OBX_ReadPermissionHdr(p_pkt, &p_cb->perms[0], &p_cb->perms[1], &p_cb->perms[2])) oper = BTA_FT_OPER_SET_PERM;
    } else if (action == OBX_ACT_COPY || action == OBX_ACT_MOVE) {
      std::array<char, 1200> dest{};
      const char *rest = nullptr;
      bool from_root = false;
      if (read_name(p_pkt, OBX_HI_DEST_NAME, dest.data(), dest.size()) == NameRead::kOk &&
          safe_dest(dest.data(), &rest, &from_root)) {
        if (p_cb->p_dest_name == nullptr)
          p_cb->p_dest_name = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(max_path() + 1)));
        // A failed allocation gives -1, so it shares the error path with a destination that is too
        // long.
        const int n = p_cb->p_dest_name == nullptr
                          ? -1
                          : snprintf(p_cb->p_dest_name, max_path() + 1u, "%s%c%s",
                                     from_root ? p_cb->p_rootpath : p_cb->p_workdir, p_bta_fs_cfg->path_separator, rest);
        if (n < 0 || n > max_path()) {
          code = kRspInternalError;
        } else if (bta_fs_co_access(p_cb->p_dest_name, BTA_FS_ACC_EXIST, &is_dir, p_cb->app_id) == BTA_FS_CO_OK) {
          // The target must not exist yet, so a copy or move never asks to overwrite something.
          code = kRspBadRequest;
        } else {
          oper = action == OBX_ACT_COPY ? BTA_FT_OPER_COPY_ACT : BTA_FT_OPER_MOVE_ACT;
        }
      }
    }
  }
  // The destination and permission headers are read from the packet above, so it is freed no
  // earlier.
  GKI_freebuf(p_pkt);
  if (oper == 0) {
    free_buf(&p_cb->p_dest_name);
    OBX_ActionRsp(p_cb->obx_handle, code, nullptr);
    return;
  }
  p_cb->obj_size = BTA_FS_LEN_UNKNOWN;
  access_req(p_cb, oper);
}

// ---- The user's answer ----

void bta_fts_api_accessrsp(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  const tBTA_FTS_API_ACCESSRSP &rsp = p_data->access_rsp;
  APPL_TRACE_EVENT("bta_fts_api_accessrsp op:%d/%d access:%d", p_cb->acc_active, rsp.oper, rsp.access);
  // Drops a late or repeated answer, and one for another operation, without touching the request
  // that is waiting.
  if (p_cb->acc_active == 0 || rsp.oper != p_cb->acc_active) {
    APPL_TRACE_WARNING("FTS ACCRSP: not match active:%d, rsp:%d", p_cb->acc_active, rsp.oper);
    return;
  }
  if (rsp.oper < BTA_FT_OPER_PUT || rsp.oper > BTA_FT_OPER_SET_PERM) {
    APPL_TRACE_WARNING("FTS ACCRSP: Unknown tBTA_FT_OPER value (%d)", rsp.oper);
    return;
  }
  const tBTA_FT_OPER oper = p_cb->acc_active;
  // Cleared before acting, because the packets that follow are accepted only with no question
  // open.
  p_cb->acc_active = 0;
  const bool allow = rsp.access == BTA_FT_ACCESS_ALLOW;
  switch (oper) {
    case BTA_FT_OPER_PUT:
      if (!allow) {
        // Nothing has been opened yet, so the path may be a file that was there before; false
        // keeps it from being removed.
        clean_getput(p_cb, true, false);
        OBX_PutRsp(p_cb->obx_handle, kRspUnauthorized, nullptr);
        break;
      }
      // A new name from the user stays a name inside the working folder.
      if (rsp.p_name != nullptr && rsp.p_name[0] != '\0') {
        // Rebuilds p_path, so the open below and the later reports use the user's name.
        if (!safe_name(rsp.p_name) || !make_path(p_cb, p_cb->p_workdir, rsp.p_name)) {
          clean_getput(p_cb, true, false);
          OBX_PutRsp(p_cb->obx_handle, kRspBadRequest, nullptr);
          break;
        }
      }
      p_cb->cout_active = true;
      // An existing file of that name is emptied here, which is why the user is asked first.
      bta_fs_co_open(p_cb->p_path, BTA_FS_O_RDWR | BTA_FS_O_CREAT | BTA_FS_O_TRUNC, p_cb->obj_size,
                     BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      break;
    case BTA_FT_OPER_GET:
      if (!allow) {
        clean_getput(p_cb, true);
        OBX_GetRsp(p_cb->obx_handle, kRspUnauthorized, nullptr);
        break;
      }
      p_cb->cout_active = true;
      bta_fs_co_open(p_cb->p_path, BTA_FS_O_RDONLY, 0, BTA_FTS_CI_OPEN_EVT, p_cb->app_id);
      break;
    case BTA_FT_OPER_DEL_FILE:
    case BTA_FT_OPER_DEL_DIR: {
      if (!allow) {
        OBX_PutRsp(p_cb->obx_handle, kRspUnauthorized, nullptr);
        break;
      }
      const tBTA_FS_CO_STATUS st = oper == BTA_FT_OPER_DEL_FILE ? bta_fs_co_unlink(p_cb->p_path, p_cb->app_id)
                                                                 : bta_fs_co_rmdir(p_cb->p_path, p_cb->app_id);
      // The user is told the result before the client gets its response, for failures too.
      report_obj(p_cb, BTA_FTS_DEL_CMPL_EVT, st == BTA_FS_CO_OK ? BTA_FTS_OK : BTA_FTS_FAIL);
      OBX_PutRsp(p_cb->obx_handle, bta_fts_co_status_rsp(st), nullptr);
      break;
    }
    case BTA_FT_OPER_CHG_DIR:
      if (!allow) {
        chdir_rsp(p_cb, kRspUnauthorized);
        break;
      }
      set_workdir(p_cb, p_cb->p_path);
      chdir_rsp(p_cb, kRspOk);
      break;
    case BTA_FT_OPER_MK_DIR: {
      if (!allow) {
        chdir_rsp(p_cb, kRspUnauthorized);
        break;
      }
      const tBTA_FS_CO_STATUS st = bta_fs_co_mkdir(p_cb->p_path, p_cb->app_id);
      const uint8_t code = bta_fts_co_status_rsp(st);
      APPL_TRACE_EVENT("bta_fts_mkdir: co_status [%d], obx_rsp_code [0x%02x]", st, code);
      // The client is moved into the new folder, but stays where it was if creating it failed.
      if (st == BTA_FS_CO_OK) set_workdir(p_cb, p_cb->p_path);
      chdir_rsp(p_cb, code);
      break;
    }
    default:
      // Copy, move and permissions: the call-outs cannot carry them out, so an
      // allowed request is answered at once rather than left waiting.
      free_buf(&p_cb->p_dest_name);
      OBX_ActionRsp(p_cb->obx_handle, allow ? kRspNotImplemented : kRspUnauthorized, nullptr);
      break;
  }
}

// ---- Call-ins ----

void bta_fts_ci_open(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  if (call_in_ends_disable(p_cb)) return;
  if (call_in_ends_abort(p_cb, p_data)) return;
  const tBTA_FS_CI_OPEN_EVT &o = p_data->open_evt;
  const uint8_t op = p_cb->obx_oper & ~FTS_OP_RESUME;
  if (op == FTS_OP_PUT_FILE) {
    if (o.status != BTA_FS_CO_OK) {
      const uint8_t code = o.status == BTA_FS_CO_EACCES    ? kRspUnauthorized
                           : o.status == BTA_FS_CO_ENOSPACE ? kRspDatabaseFull
                                                            : kRspInternalError;
      // Nothing was created: the put ends without removing a file.
      clean_getput(p_cb, true, false);
      OBX_PutRsp(p_cb->obx_handle, code, nullptr);
      return;
    }
    p_cb->fd = o.fd;
    if (p_cb->p_pkt == nullptr) {
      OBX_PutRsp(p_cb->obx_handle, kRspContinue, nullptr);
      return;
    }
    write_body(p_cb, true);
  } else if (op == FTS_OP_GET_FILE) {
    if (o.status != BTA_FS_CO_OK) {
      const uint8_t code = o.status == BTA_FS_CO_EACCES ? kRspUnauthorized : kRspNotFound;
      p_cb->obx_oper = FTS_OP_NONE;
      OBX_GetRsp(p_cb->obx_handle, code, nullptr);
      return;
    }
    p_cb->fd = o.fd;
    p_cb->obj_size = o.file_size;
    obx_packet_t *p_pkt = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
    if (p_pkt == nullptr) {
      clean_getput(p_cb, true);
      OBX_GetRsp(p_cb->obx_handle, kRspInternalError, nullptr);
      return;
    }
    OBX_AddLengthHdr(p_pkt, o.file_size);
    if (o.file_size == 0) {
      OBX_AddBodyHdr(p_pkt, nullptr, 0, true);
      OBX_GetRsp(p_cb->obx_handle, kRspOk, p_pkt);
      clean_getput(p_cb, false);
    } else {
      OBX_GetRsp(p_cb->obx_handle, kRspContinue, p_pkt);
    }
  }
}

void bta_fts_ci_read(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  if (call_in_ends_disable(p_cb)) return;
  if (call_in_ends_abort(p_cb, p_data)) return;
  if (p_cb->obx_oper != FTS_OP_GET_FILE || p_cb->p_pkt == nullptr) return;
  const tBTA_FS_CI_READ_EVT &r = p_data->read_evt;
  const uint8_t code = r.status == BTA_FS_CO_OK ? kRspContinue : r.status == BTA_FS_CO_EOF ? kRspOk : kRspInternalError;
  get_file_rsp(p_cb, code, r.num_read);
}

void bta_fts_ci_write(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  if (call_in_ends_disable(p_cb)) return;
  if (call_in_ends_abort(p_cb, p_data)) return;
  if (p_cb->obx_oper != FTS_OP_PUT_FILE) return;
  const tBTA_FS_CO_STATUS st = p_data->write_evt.status;
  put_file_rsp(p_cb, st == BTA_FS_CO_OK ? kRspOk : st == BTA_FS_CO_ENOSPACE ? kRspDatabaseFull : kRspInternalError,
               p_cb->bytes);
}

void bta_fts_ci_direntry(tBTA_FTS_CB *p_cb, tBTA_FTS_DATA *p_data) {
  if (call_in_ends_disable(p_cb)) return;
  if (call_in_ends_abort(p_cb, p_data)) return;
  if (p_cb->obx_oper != FTS_OP_LISTING || p_cb->p_pkt == nullptr) return;
  switch (p_data->getdir_evt.status) {
    case BTA_FS_CO_OK:
      place_entry(p_cb);
      break;
    case BTA_FS_CO_EODIR:
      end_of_list(p_cb, kRspOk);
      break;
    case BTA_FS_CO_FAIL:
      end_of_list(p_cb, kRspNotFound);
      break;
    default:
      // An entry that could not be read is skipped.
      next_entry(p_cb, false);
      break;
  }
}
