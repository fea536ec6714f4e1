// The message access client's content handlers: the messages-listing text
// and its walk, the bMessage fetched (stored as a file and parsed), the
// bMessage a push sends, and the event reports the phone puts to the
// notification server. Parsing is by substring search over NUL-terminated
// copies, so no search leaves the bytes the phone sent.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bta_fs_api.h"
#include "bta_mce_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "mce_api.h"
#include "qx_paths.h"

// Collects a messages listing packet by packet and then walks it entry by entry. Each listing
// packet lands in work_buf and is appended to msg_list; the final one starts the walk in
// bta_mce_get_msg, with g_list_search_curr as its position. An entry is either reported directly
// or requested from the phone, and the answer is stored, parsed and reported before the walk goes
// on. The current entry holds pointers into msg_list, so the list, its length, the position and
// the entry have to be reset together. Outgoing messages and incoming event reports use separate
// state.
char *msg_list;
// Null means that no walk is under way or that the last entry has been taken.
const char *g_list_search_curr;
// Counts the messages reported in the current walk and serves as their index, starting at 1.
int32_t msg_count;
BD_ADDR mns_addr;
uint8_t sending_msg[BTA_MCE_SEND_BUF_SIZE];
uint16_t sending_msg_len;
char target_phone_num[BTA_MCE_NUMBER_LEN + 1];

namespace {

// The extra byte leaves room for a terminator when a packet fills the buffer.
char work_buf[BTA_MCE_WORK_BUF_SIZE + 1];
// Length of msg_list without its NUL, and so the offset at which the next packet is appended.
size_t msg_list_len;

constexpr uint8_t kMaxField = 255;

// What a NUL inside the listing text is read as (ASCII SUB).
constexpr char kNulStandIn = '\x1A';

// Field lengths are kept in one byte. A value of 300 bytes is cut to 255, where a plain cast would
// leave 44.
uint8_t clamp_len(uint16_t len) { return len > kMaxField ? kMaxField : static_cast<uint8_t>(len); }

void report_status(uint8_t event, uint8_t status, const BD_ADDR bd_addr) {
  tBTA_MCE data{};
  data.hdr.status = status;
  if (bd_addr != nullptr) memcpy(data.hdr.bd_addr, bd_addr, BD_ADDR_LEN);
  bta_mce_report(event, &data);
}

// Reports a record with no fields and last set to 1, which ends a download for the receiver. It
// reads the total, so it has to run before the total is cleared.
void report_last(tBTA_MCE_SCB *p_scb, uint8_t status) {
  tBTA_MCE data{};
  data.msg.status = status;
  memcpy(data.msg.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  data.msg.last = 1;
  data.msg.total = p_scb->total;
  bta_mce_report(BTA_MCE_GET_MSG_IND_EVT, &data);
}

// The strings buffer of an item: each field copied and terminated.
char *copy_fields(const tBTA_MCE_TEXT (&in)[BTA_MCE_NUM_FIELDS], tBTA_MCE_FIELD (&out)[BTA_MCE_NUM_FIELDS]) {
  // Starts at one byte per field, for the terminators.
  uint16_t total = BTA_MCE_NUM_FIELDS;
  for (const auto &f : in) total = static_cast<uint16_t>(total + f.len);
  char *p_buf = static_cast<char *>(GKI_getbuf(total));
  if (p_buf == nullptr) return nullptr;
  char *p = p_buf;
  for (int i = 0; i < BTA_MCE_NUM_FIELDS; ++i) {
    // An empty field may have a null pointer, so nothing is copied, but it still gets its NUL and
    // a usable output pointer. The first field starts at the buffer's start, so out[0].p is also
    // the pointer to the whole buffer.
    if (in[i].len > 0) memcpy(p, in[i].p, in[i].len);
    p[in[i].len] = '\0';
    out[i].p = p;
    out[i].len = in[i].len;
    p += in[i].len + 1;
  }
  return p_buf;
}

// Case-insensitive (or not) match of a value over its own length.
int match_index(const char *p_val, uint16_t len, const char *const *names, int n, bool nocase) {
  for (int i = 0; i < n; ++i) {
    const size_t name_len = strlen(names[i]);
    const size_t cmp = len < name_len ? len : name_len;
    // A value longer than the name cannot match. A shorter one matches if the name begins with it,
    // and the array order decides between several: "SMS_" finds SMS_GSM before SMS_CDMA.
    if (len > name_len) continue;
    if ((nocase ? strncasecmp(p_val != nullptr ? p_val : "", names[i], cmp)
                : strncmp(p_val != nullptr ? p_val : "", names[i], cmp)) == 0)
      return i;
  }
  return -1;
}

// The index of a path is the folder number put into event reports, and kDirs in store_msg uses the
// same order, so the two must be changed together.
const char *const kFolderPaths[5] = {"TELECOM/MSG/INBOX", "TELECOM/MSG/SENT", "TELECOM/MSG/DELETED",
                                     "TELECOM/MSG/OUTBOX", "TELECOM/MSG/DRAFT"};

// Creates every missing folder of the path's directories with mode 0700.
bool make_dirs(char *p_path) {
  // Cuts the path at each slash after the first character, creates that much and puts the slash
  // back, also on failure. "/a/b/c.vcf" creates "/a" and "/a/b"; the last part has no slash after
  // it and is left to open().
  for (char *p = strchr(p_path + 1, '/'); p != nullptr; p = strchr(p + 1, '/')) {
    *p = '\0';
    const int rc = mkdir(p_path, 0700);
    *p = '/';
    // A directory that already exists is the normal case for the upper levels.
    if (rc != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Stores the bMessage under the phone's MAP folder when its handle is a
// safe name (an empty one is stored as "unknow").
void store_msg(const tBTA_MCE_SCB *p_scb, const uint8_t *p_body, uint16_t len) {
  static const char *const kDirs[5] = {"inbox/", "sent/", "deleted/", "outbox/", "draft/"};
  char rel[128];
  const uint8_t *a = p_scb->peer_addr;
  snprintf(rel, sizeof(rel), "/etc/zarn/bluetooth/%02X%02X%02X%02X%02X%02X/MAP/telecom/msg/%s", a[0], a[1], a[2],
           a[3], a[4], a[5], p_scb->folder <= BTA_MCE_FOLDER_DRAFT ? kDirs[p_scb->folder] : "");
  if (p_scb->folder > BTA_MCE_FOLDER_DRAFT) APPL_TRACE_WARNING("%s unknow folders", __func__);
  char dir[512];
  if (qx_default_path(dir, sizeof(dir), rel) != 0) return;
  // The message came for the handle the request carried, which holds at
  // most its first BTA_MCE_HANDLE_LEN characters: it is stored under that.
  const tBTA_MCE_TEXT &h = p_scb->entry.field[BTA_MCE_F_HANDLE];
  const uint16_t hlen = h.len < BTA_MCE_HANDLE_LEN ? h.len : BTA_MCE_HANDLE_LEN;
  if (hlen > 0 && !bta_fs_is_safe_name(dir, h.p, hlen)) {
    APPL_TRACE_WARNING("%s: message handle not usable as a file name, not stored", __func__);
    return;
  }
  char path[1024];
  const int n = hlen > 0 ? snprintf(path, sizeof(path), "%s%.*s.vcf", dir, static_cast<int>(hlen), h.p)
                         : snprintf(path, sizeof(path), "%sunknow.vcf", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return;
  if (!make_dirs(path)) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd, p_body + done, len - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
}

// The next entry of the walk: from the position to the next "/>" (or the
// end of the text); the position moves past it, or is cleared.
void take_entry(tBTA_MCE_SCB *p_scb) {
  const char *p_start = g_list_search_curr;
  const char *p_end = strstr(p_start, "/>");
  if (p_end == nullptr) {
    // Without a closing "/>" the entry takes the rest of the text, and the cleared position ends
    // the walk on its next round.
    p_end = p_start + strlen(p_start);
    g_list_search_curr = nullptr;
  } else {
    g_list_search_curr = p_end + 2;
  }
  bta_mce_msg_listing_filter(p_scb, p_start, p_end);
}

void walk_end(tBTA_MCE_SCB *p_scb) {
  APPL_TRACE_DEBUG("%s Maybe have got all message", __func__);
  // Comes before the total is cleared, because the report carries it.
  report_last(p_scb, BTA_MCE_SUCCESS);
  p_scb->idle = 1;
  p_scb->total = 0;
  g_list_search_curr = nullptr;
  msg_count = 0;
}

// The request of the current entry's message, or the end of the walk when
// its type is not the requested one.
void request_current(tBTA_MCE_SCB *p_scb) {
  // Both listing-only mode and a type other than the requested one lead to the failure report
  // below.
  if (p_scb->detail && p_scb->entry.type == p_scb->msg_type) {
    const tBTA_MCE_TEXT &h = p_scb->entry.field[BTA_MCE_F_HANDLE];
    // Only posts the request. The answer comes back later through bta_mce_proc_get_rsp, which
    // relies on this entry still being the current one.
    bta_mce_post_get_msg(p_scb->obx_handle, h.p, h.len);
    p_scb->idle = 0;
    return;
  }
  APPL_TRACE_WARNING("%s match message handle but in wrong type", __func__);
  p_scb->entry.field[BTA_MCE_F_HANDLE] = {};
  report_last(p_scb, BTA_MCE_FAIL);
}

}  // namespace

// The next listing packet overwrites this buffer, so the text has to be used or copied before
// then.
const char *bta_mce_work_buf(void) { return work_buf; }

// Finds the name as a plain substring and returns what stands between the next two quotes: handle
// = "12" gives a pointer to 12 and length 2. The result points into p_text and is not terminated.
// An empty value gives length 0 with a non-null pointer. The search runs to the end of the text,
// so a caller interested in one entry must check that the result lies inside it.
const char *xml_parser(const char *p_text, uint16_t *p_len, const char *p_name) {
  *p_len = 0;
  if (p_text == nullptr || p_name == nullptr) return nullptr;
  const char *p = strstr(p_text, p_name);
  if (p == nullptr) return nullptr;
  const char *q1 = strchr(p + strlen(p_name), '"');
  if (q1 == nullptr) return nullptr;
  const char *q2 = strchr(q1 + 1, '"');
  if (q2 == nullptr) return nullptr;
  const size_t len = static_cast<size_t>(q2 - q1 - 1);
  *p_len = len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(len);
  return q1 + 1;
}

const char *bmsg_parser(const char *p_text, uint16_t *p_len, const char *p_name) {
  *p_len = 0;
  if (p_text == nullptr || p_name == nullptr) return nullptr;
  char key[32];
  // The leading newline ties the name to the start of a line, so TEL inside other text is not
  // found. The very first line of the text cannot match either.
  const int n = snprintf(key, sizeof(key), "\n%s", p_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(key)) return nullptr;
  const char *p = strstr(p_text, key);
  if (p == nullptr) return nullptr;
  const char *p_after = p + n;
  const char *p_line_end = strchr(p_after, '\n');
  if (p_line_end == nullptr) return nullptr;
  // The message text starts on the following line and ends at the last END:MSG before END:BMSG, so
  // a message whose own text contains END:MSG is not cut there. The length includes the line end
  // before that END:MSG.
  if (strcmp(p_name, "BEGIN:MSG") == 0) {
    const char *p_val = p_line_end + 1;
    const char *p_bend = strstr(p_val, "END:BMSG");
    if (p_bend == nullptr) return nullptr;
    const char *p_last = nullptr;
    for (const char *q = strstr(p_val, "END:MSG"); q != nullptr && q < p_bend; q = strstr(q + 1, "END:MSG"))
      p_last = q;
    if (p_last == nullptr) return nullptr;
    const size_t len = static_cast<size_t>(p_last - p_val);
    *p_len = len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(len);
    return p_val;
  }
  // Anything between the name and the colon is skipped, so TEL;CELL:123 gives 123. The search is
  // limited to the line, which keeps a colon further down from being taken.
  const char *p_colon = static_cast<const char *>(memchr(p_after, ':', static_cast<size_t>(p_line_end - p_after)));
  if (p_colon == nullptr) return nullptr;
  const char *p_val = p_colon + 1;
  size_t len = static_cast<size_t>(p_line_end - p_val);
  // Lines may end in CR LF; the CR is not part of the value.
  if (len > 0 && p_val[len - 1] == '\r') --len;
  *p_len = len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(len);
  return p_val;
}

// Sets the current entry to pointers into the listing, without copying, so they hold only while
// that text stays in place.
void bta_mce_msg_listing_filter(tBTA_MCE_SCB *p_scb, const char *p_start, const char *p_end) {
  static const struct {
    const char *name;
    int field;
  } kAttrs[] = {{"msg handle", BTA_MCE_F_HANDLE},         {"subject", BTA_MCE_F_SUBJECT},
                {"datetime", BTA_MCE_F_DATETIME},         {"sender_name", BTA_MCE_F_SENDER_NAME},
                {"sender_addressing", BTA_MCE_F_SENDER_ADDR}, {"recipient_addressing", BTA_MCE_F_RECIPIENT_ADDR}};
  tBTA_MCE_ENTRY &e = p_scb->entry;
  e = {};
  e.type = BTA_MCE_MSG_UNKNOWN;
  // An entry without a "read" attribute counts as read.
  e.read = 1;
  uint16_t len = 0;
  for (const auto &a : kAttrs) {
    const char *p_val = xml_parser(p_start, &len, a.name);
    // xml_parser may find the attribute in a later entry when this one lacks it; the comparison
    // with p_end rejects such a value.
    if (p_val != nullptr && p_val < p_end && len > 0) {
      e.field[a.field] = {p_val, clamp_len(len)};
    } else {
      APPL_TRACE_DEBUG("%s's %s is NULL", __func__, a.name);
    }
  }
  (void)xml_parser(p_start, &len, "recipient_name");
  const char *p_type = xml_parser(p_start, &len, "type");
  if (p_type != nullptr && p_type < p_end && len > 0) {
    // The value is followed by its quote and not by a NUL, so only its beginning is compared.
    if (strncmp(p_type, "EMAIL", 5) == 0)
      e.type = BTA_MCE_MSG_EMAIL;
    else if (strncmp(p_type, "MMS", 3) == 0)
      e.type = BTA_MCE_MSG_MMS;
    else if (strncmp(p_type, "SMS_GSM", 7) == 0)
      e.type = BTA_MCE_MSG_SMS_GSM;
    else if (strncmp(p_type, "SMS_CDMA", 8) == 0)
      e.type = BTA_MCE_MSG_SMS_CDMA;
    else
      APPL_TRACE_DEBUG("%s unknown message type", __func__);
  } else {
    APPL_TRACE_DEBUG("%s unknown message type", __func__);
  }
  const char *p_read = xml_parser(p_start, &len, "read");
  // Only a value beginning with "no" marks the message unread; "yes" and other values give 1.
  if (p_read != nullptr && p_read < p_end && len > 0) e.read = strncmp(p_read, "no", 2) == 0 ? 0 : 1;
}

// The flags choose the step. With restart the walk goes back to the start of a newly completed
// listing; with resume the current entry's message is requested again for its next packet; with
// both at 0 the walk moves on to the next entry.
void bta_mce_get_msg(tBTA_MCE_SCB *p_scb, uint8_t resume, uint8_t restart) {
  if (restart) g_list_search_curr = msg_list;
  // Reached after the last entry was taken, or when there is no listing at all.
  if (g_list_search_curr == nullptr) {
    report_last(p_scb, BTA_MCE_SUCCESS);
    p_scb->idle = 1;
    return;
  }
  if (resume) {
    request_current(p_scb);
    return;
  }
  // The total: every non-empty message handle of the whole listing.
  p_scb->total = 0;
  uint16_t len = 0;
  // Counts from the start of the listing and not from the walk's position, so the total stays the
  // same at each step. Handles "1", "" and "3" give a total of 2.
  for (const char *p = msg_list; p != nullptr;) {
    const char *p_val = xml_parser(p, &len, "msg handle");
    if (p_val == nullptr) break;
    if (len > 0) ++p_scb->total;
    // p_val + len is the closing quote, and the search goes on behind it.
    p = p_val + len + 1;
  }
  // One message is wanted: look for the entry whose handle equals the one kept in the connection
  // record.
  if (p_scb->detail && !p_scb->download_all) {
    const size_t want = strnlen(p_scb->msg_handle, BTA_MCE_HANDLE_LEN);
    while (g_list_search_curr != nullptr) {
      const char *p_val = xml_parser(g_list_search_curr, &len, "msg handle");
      if (p_val == nullptr) break;
      const char *p_end = strstr(g_list_search_curr, "/>");
      if (p_end == nullptr) {
        APPL_TRACE_WARNING("%s's p_tail is null", __func__);
        const char *p_start = g_list_search_curr;
        g_list_search_curr = nullptr;
        bta_mce_msg_listing_filter(p_scb, p_start, p_start + strlen(p_start));
        request_current(p_scb);
        return;
      }
      // The lengths are compared first, so a wanted handle 12 does not match 123. The check
      // against p_end makes sure the handle belongs to this entry and not to a later one.
      if (p_val < p_end && len == want && memcmp(p_val, p_scb->msg_handle, want) == 0) {
        bta_mce_msg_listing_filter(p_scb, g_list_search_curr, p_end);
        request_current(p_scb);
        return;
      }
      g_list_search_curr = p_end + 2;
    }
    APPL_TRACE_WARNING("%s cannot match any message handle", __func__);
    report_last(p_scb, BTA_MCE_FAIL);
    return;
  }
  // In listing-only mode this loop reports the matching entries in one call. In detail mode it
  // posts one request and returns, and the answer calls back in for the next entry.
  for (;;) {
    // Looks for another handle and not just for more text, since a closing tag still follows the
    // last entry.
    if (g_list_search_curr == nullptr || xml_parser(g_list_search_curr, &len, "msg handle") == nullptr) {
      walk_end(p_scb);
      return;
    }
    take_entry(p_scb);
    const tBTA_MCE_ENTRY &e = p_scb->entry;
    // An entry whose type was not recognised is let through here, along with those of the
    // requested type.
    if (e.type != BTA_MCE_MSG_UNKNOWN && e.type != p_scb->msg_type) continue;
    if (p_scb->detail) {
      request_current(p_scb);
      return;
    }
    tBTA_MCE data{};
    char *p_strings = copy_fields(e.field, data.msg.field);
    // With no buffer the entry is skipped before msg_count is raised, so the reported indexes stay
    // consecutive although the total still counts it.
    if (p_strings == nullptr) continue;
    data.msg.status = BTA_MCE_SUCCESS;
    memcpy(data.msg.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
    data.msg.msg_type = e.type;
    data.msg.folder = static_cast<uint8_t>(p_scb->folder);
    data.msg.read = e.read;
    data.msg.index = ++msg_count;
    data.msg.last = 0;
    data.msg.total = p_scb->total;
    p_scb->idle = 0;
    bta_mce_report(BTA_MCE_GET_MSG_IND_EVT, &data);
  }
}

bool bta_mce_alloc_msg_list(uint16_t len) {
  const size_t n = len < BTA_MCE_WORK_BUF_SIZE ? len : BTA_MCE_WORK_BUF_SIZE;
  char *p_new = static_cast<char *>(realloc(msg_list, msg_list_len + n + 1));
  if (p_new == nullptr) return false;
  // The listing is searched as text, so a NUL from the phone must not end
  // it: it becomes SUB, which no search matches and no file name may hold,
  // so an entry whose handle held one is reported but never stored, and
  // the entries after it are walked as usual.
  for (size_t i = 0; i < n; ++i) p_new[msg_list_len + i] = work_buf[i] == '\0' ? kNulStandIn : work_buf[i];
  msg_list_len += n;
  p_new[msg_list_len] = '\0';
  // The walk keeps its place in the text.
  if (g_list_search_curr != nullptr && msg_list != nullptr)
    g_list_search_curr = p_new + (g_list_search_curr - msg_list);
  msg_list = p_new;
  return true;
}

// The zeros also serve as the terminator of the phone number, which bta_mce_pack_msg_to_send
// copies without one.
void bta_mce_drop_outgoing() {
  memset(sending_msg, 0, sizeof(sending_msg));
  sending_msg_len = 0;
  memset(target_phone_num, 0, sizeof(target_phone_num));
}

// The argument is not used; bta_mce_proc_list_data passes null when a new listing begins.
void bta_mce_cleanup_req(tBTA_MCE_DATA *) {
  free(msg_list);
  msg_list = nullptr;
  msg_list_len = 0;
  g_list_search_curr = nullptr;
  // The current entry points into the freed text: a message answer still on
  // its way must find it empty.
  memset(&bta_mce_cb.scb.entry, 0, sizeof(bta_mce_cb.scb.entry));
}

// Handles one packet of either a folder listing or a messages listing, told apart by the state,
// and frees the packet. It then asks for the next packet or acts on the finished listing.
void bta_mce_proc_list_data(tBTA_MCE_SCB *p_scb, uint8_t rsp_code, obx_packet_t *p_pkt) {
  // The old list is dropped on the first packet only; the following ones are appended to it.
  if (p_scb->first_pkt) {
    p_scb->first_pkt = 0;
    uint8_t tag = 0, tag_len = 0;
    uint8_t *p_param = nullptr;
    // The parameters are read only for the trace.
    for (uint8_t i = 0; OBX_ReadAppParamHdr(p_pkt, &tag, &p_param, &tag_len, i); ++i)
      APPL_TRACE_DEBUG("%s: %s", __func__,
                       tag == 0x11 ? "FolderListingSize" : tag == 0x12 ? "MessagesListingSize" : "parameter");
    bta_mce_cleanup_req(nullptr);
  }
  uint8_t *p_body = nullptr;
  uint16_t body_len = 0;
  bool end = false;
  const bool has_body = p_pkt != nullptr && OBX_ReadBodyHdr(p_pkt, &p_body, &body_len, &end) > 0;
  if (has_body) {
    // Clearing the whole buffer leaves a terminator behind a body of any length up to the limit.
    memset(work_buf, 0, sizeof(work_buf));
    if (body_len > BTA_MCE_WORK_BUF_SIZE) body_len = BTA_MCE_WORK_BUF_SIZE;
    if (body_len > 0) memcpy(work_buf, p_body, body_len);
    // An empty body is reported only if it is the end of the body.
    if (body_len > 0 || end)
      report_status(p_scb->state == BTA_MCE_ST_FOLDER_LISTING ? BTA_MCE_GET_FOLDER_LISTING_IND_EVT
                                                              : BTA_MCE_GET_MSG_LISTING_IND_EVT,
                    BTA_MCE_SUCCESS, p_scb->peer_addr);
  } else if (rsp_code == OBX_RSP_OK) {
    // A final answer without a body ends the body: the listing is reported
    // and goes on as after an empty end of body, so the caller never waits.
    APPL_TRACE_WARNING("%s final response without body", __func__);
    work_buf[0] = '\0';
    report_status(p_scb->state == BTA_MCE_ST_FOLDER_LISTING ? BTA_MCE_GET_FOLDER_LISTING_IND_EVT
                                                            : BTA_MCE_GET_MSG_LISTING_IND_EVT,
                  BTA_MCE_SUCCESS, p_scb->peer_addr);
  } else {
    work_buf[0] = '\0';
  }
  // p_body points into the packet, so the packet can be freed only now that the body has been
  // copied.
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  const uint16_t len = has_body ? body_len : 0;
  if (rsp_code == OBX_RSP_CONTINUE) {
    if (p_scb->state == BTA_MCE_ST_FOLDER_LISTING) {
      bta_mce_get_folder_listing(p_scb->obx_handle, 0);
    } else {
      // Appended before the next packet is requested, because that packet will overwrite work_buf.
      // If there is no memory, the failure is reported and no further packet is asked for.
      if (!bta_mce_alloc_msg_list(len)) {
        report_status(BTA_MCE_GET_MSG_LISTING_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
        return;
      }
      bta_mce_get_msg_listing(p_scb->obx_handle, 0, nullptr);
    }
    return;
  }
  if (p_scb->state == BTA_MCE_ST_FOLDER_LISTING) {
    bta_mce_folder_navigate(p_scb, work_buf);
    return;
  }
  // An interrupt takes effect on the final packet: the flag is cleared for the next operation, the
  // packet is not appended and no walk starts.
  if (p_scb->interrupt) {
    p_scb->interrupt = 0;
    report_status(BTA_MCE_INTERRUPT_IND_EVT, BTA_MCE_SUCCESS, p_scb->peer_addr);
    return;
  }
  if (!bta_mce_alloc_msg_list(len)) {
    report_status(BTA_MCE_GET_MSG_LISTING_IND_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
    return;
  }
  // Restart is set, so the walk begins at the first entry of the completed listing.
  bta_mce_get_msg(p_scb, 0, 1);
}

void bta_mce_proc_get_rsp(tBTA_MCE_SCB *p_scb, uint8_t rsp_code, obx_packet_t *p_pkt) {
  uint8_t *p_body = nullptr;
  uint16_t body_len = 0;
  bool end = false;
  // Without a body header the failure is reported and the walk stops here.
  if (p_pkt == nullptr || OBX_ReadBodyHdr(p_pkt, &p_body, &body_len, &end) == 0) {
    APPL_TRACE_ERROR("%s read body header fail", __func__);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    report_status(BTA_MCE_GET_MSG_REQ_EVT, BTA_MCE_FAIL, p_scb->peer_addr);
    return;
  }
  // Reads the body inside the packet, so it has to run before the packet is freed.
  if (p_scb->detail) bta_mce_parse_msg_item(p_scb, p_body, body_len);
  GKI_freebuf(p_pkt);
  if (rsp_code == OBX_RSP_OK) {
    APPL_TRACE_DEBUG("=====Finish getting message - state= %d=====", p_scb->state);
    // The message just received has already been handled; the interrupt only keeps the next one
    // from being requested.
    if (p_scb->interrupt) {
      p_scb->interrupt = 0;
      report_status(BTA_MCE_INTERRUPT_IND_EVT, BTA_MCE_SUCCESS, p_scb->peer_addr);
    } else {
      if (body_len == 0) APPL_TRACE_DEBUG("%s's data of getting message is null", __func__);
      // An empty message ends like any other: the walk takes the next entry.
      if (p_scb->download_all) bta_mce_get_msg(p_scb, 0, 0);
    }
    return;
  }
  // A response other than OBX_RSP_OK asks for the same entry again, without moving the walk on.
  bta_mce_get_msg(p_scb, 1, 0);
}

void bta_mce_parse_msg_item(tBTA_MCE_SCB *p_scb, const uint8_t *p_body, uint16_t len) {
  store_msg(p_scb, p_body, len);
  // A terminated copy, NULs made spaces: every search stays inside it. The
  // same buffer later holds the message text.
  char *p_copy = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(len + 1)));
  if (p_copy == nullptr) return;
  for (uint16_t i = 0; i < len; ++i) p_copy[i] = p_body[i] == 0 ? ' ' : static_cast<char>(p_body[i]);
  p_copy[len] = '\0';

  static const char *const kTypes[4] = {"EMAIL", "SMS_GSM", "SMS_CDMA", "MMS"};
  static const uint8_t kTypeVals[4] = {BTA_MCE_MSG_EMAIL, BTA_MCE_MSG_SMS_GSM, BTA_MCE_MSG_SMS_CDMA, BTA_MCE_MSG_MMS};
  tBTA_MCE data{};
  tBTA_MCE_TEXT fields[BTA_MCE_NUM_FIELDS];
  // The listing's values are the starting point, and the TEL, TYPE and STATUS lines of the message
  // replace them where they are found.
  memcpy(fields, p_scb->entry.field, sizeof(fields));
  uint8_t type = p_scb->entry.type;
  uint8_t read = p_scb->entry.read;
  uint16_t vlen = 0;
  const char *p_val = bmsg_parser(p_copy, &vlen, "TYPE");
  const int t = match_index(p_val, vlen, kTypes, 4, true);
  if (t >= 0)
    type = kTypeVals[t];
  else
    APPL_TRACE_DEBUG("%s doesn't match any message type", __func__);
  p_val = bmsg_parser(p_copy, &vlen, "FOLDER");
  if (match_index(p_val, vlen, kFolderPaths, 5, true) < 0)
    APPL_TRACE_DEBUG("%s doesn't match any folder structure", __func__);
  p_val = bmsg_parser(p_copy, &vlen, "TEL");
  // The first TEL line in the text supplies the sender's number.
  if (p_val != nullptr) fields[BTA_MCE_F_SENDER_ADDR] = {p_val, clamp_len(vlen)};
  p_val = bmsg_parser(p_copy, &vlen, "STATUS");
  // The length is checked because the value is not terminated. UNREAD gives 0, other values give
  // 1.
  if (p_val != nullptr) read = vlen >= 6 && strncasecmp(p_val, "UNREAD", 6) == 0 ? 0 : 1;

  uint16_t body_len = 0;
  const char *p_msg = bmsg_parser(p_copy, &body_len, "BEGIN:MSG");
  APPL_TRACE_DEBUG("%s's BEGIN:MSG length: %d", __func__, body_len);
  // The fields have to be copied before the text is moved, since the sender's number may point
  // into p_copy. A length of 0xFFFF is the parser's upper limit, so the text may have been longer;
  // such a message is not reported.
  char *p_strings = body_len < 0xFFFF ? copy_fields(fields, data.msg.field) : nullptr;
  if (p_strings == nullptr) {
    GKI_freebuf(p_copy);
    return;
  }
  // Source and destination lie in the same buffer and may overlap, hence memmove. The text ends up
  // at the buffer's start, so p_copy can be reported as the body.
  if (p_msg != nullptr && body_len > 0) memmove(p_copy, p_msg, body_len);
  p_copy[body_len] = '\0';
  data.msg.status = BTA_MCE_SUCCESS;
  memcpy(data.msg.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  data.msg.msg_type = type;
  data.msg.folder = static_cast<uint8_t>(p_scb->folder);
  data.msg.p_body = p_copy;
  data.msg.body_len = body_len;
  data.msg.read = read;
  // In a full download the index runs on and last stays 0, because the walk sends the closing
  // report. A single message is reported as 1 of 1, first with last at 0 and then once more with
  // last at 1.
  if (p_scb->download_all) {
    data.msg.index = ++msg_count;
    data.msg.total = p_scb->total;
    p_scb->idle = 0;
    bta_mce_report(BTA_MCE_GET_MSG_IND_EVT, &data);
  } else {
    data.msg.index = 1;
    data.msg.total = 1;
    bta_mce_report(BTA_MCE_GET_MSG_IND_EVT, &data);
    data.msg.last = 1;
    bta_mce_report(BTA_MCE_GET_MSG_IND_EVT, &data);
    p_scb->idle = 1;
  }
}

void bta_mce_pack_msg_to_send(tBTA_MCE_DATA *p_data) {
  // A message that cannot be built leaves nothing to push.
  bta_mce_drop_outgoing();
  const uint16_t t = p_data->text_len;
  const uint16_t n = p_data->number_len;
  // Checked before the number's position is worked out: a part that is too long was not copied
  // behind the record, so its length does not describe what is there.
  if (t > BTA_MCE_MAX_TEXT || n > BTA_MCE_NUMBER_LEN) {
    APPL_TRACE_ERROR("%s: text of %d or number of %d bytes is too long", __func__, t, n);
    return;
  }
  const char *p_text = reinterpret_cast<const char *>(p_data + 1);
  const char *p_number = p_text + t + 1;
  // At most BTA_MCE_NUMBER_LEN bytes are copied, which leaves the array's last zero in place.
  memcpy(target_phone_num, p_number, n);
  const int len = snprintf(reinterpret_cast<char *>(sending_msg), sizeof(sending_msg),
                           "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\n"
                           "FOLDER:telecom/msg/outbox\r\n"
                           "BEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:\r\nEND:VCARD\r\n"
                           "BEGIN:BENV\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:%.*s\r\nEND:VCARD\r\n"
                           "BEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:%d\r\n"
                           "BEGIN:MSG\r\n\r\n",
                           static_cast<int>(n), p_number, t + 16);
  if (len < 0) return;
  size_t at = static_cast<size_t>(len);
  // The text is appended by its length and not through the format, so its bytes go out unchanged.
  memcpy(sending_msg + at, p_text, t);
  at += t;
  static const char kTail[] = "\r\n\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
  // The literal's own NUL is left out of the object.
  memcpy(sending_msg + at, kTail, sizeof(kTail) - 1);
  at += sizeof(kTail) - 1;
  APPL_TRACE_DEBUG("bMsg_header= %.*s", len, reinterpret_cast<const char *>(sending_msg));
  // The pushed object ends with END:BMSG, without its line end.
  sending_msg_len = static_cast<uint16_t>(at - 2);
}

// Answers the phone once on each path and frees the packet. The answer tells only whether the
// report had a body; a report that is dropped later has still been accepted.
void bta_mce_proc_put_ind_data(const BD_ADDR sender, obx_packet_t *p_pkt, uint16_t server_handle) {
  uint8_t *p_body = nullptr;
  uint16_t body_len = 0;
  bool end = false;
  if (p_pkt == nullptr || OBX_ReadBodyHdr(p_pkt, &p_body, &body_len, &end) == 0) {
    APPL_TRACE_DEBUG("%s - there is no body header", __func__);
    Mce_PutRsp(server_handle, 0);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  if (body_len == 0) {
    Mce_PutRsp(server_handle, 0);
    GKI_freebuf(p_pkt);
    return;
  }
  Mce_PutRsp(server_handle, 1);
  char *p_text = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(body_len + 1)));
  if (p_text == nullptr) {
    GKI_freebuf(p_pkt);
    return;
  }
  memcpy(p_text, p_body, body_len);
  // The searches below need a terminated text. NUL bytes inside the body are kept, so a search
  // ends at the first of them.
  p_text[body_len] = '\0';
  GKI_freebuf(p_pkt);

  static const char *const kMsgTypes[4] = {"EMAIL", "SMS_GSM", "SMS_CDMA", "MMS"};
  // Runs parallel to kMsgTypes, so an entry must be added at the same place in both.
  static const int32_t kMsgTypeVals[4] = {BTA_MCE_MSG_EMAIL, BTA_MCE_MSG_SMS_GSM, BTA_MCE_MSG_SMS_CDMA,
                                          BTA_MCE_MSG_MMS};
  static const char *const kReports[9] = {"NewMessage",     "DeliverySuccess", "SendingSuccess",
                                          "DeliveryFailure", "SendingFailure",  "MemoryFull",
                                          "MemoryAvailable", "MessageDeleted",  "MessageShift"};
  tBTA_MCE data{};
  uint16_t len = 0;
  const char *p_handle = xml_parser(p_text, &len, "handle");
  // A report may come without a handle. Folder and type are then not looked at and stay 0, but the
  // report is still passed on.
  if (p_handle != nullptr && len > 0) {
    const uint16_t n = len > BTA_MCE_HANDLE_LEN ? BTA_MCE_HANDLE_LEN : len;
    memcpy(data.new_msg.handle, p_handle, n);
    data.new_msg.handle_len = static_cast<uint8_t>(n);
    const char *p_folder = xml_parser(p_text, &len, "folder");
    const int f = p_folder != nullptr ? match_index(p_folder, len, kFolderPaths, 5, true) : -1;
    // A handle without a recognised folder drops the whole report, while an unrecognised message
    // type is only set to 0.
    if (f < 0) {
      APPL_TRACE_DEBUG("%s doesn't match any folder structure", __func__);
      GKI_freebuf(p_text);
      return;
    }
    data.new_msg.folder = f;
    const char *p_type = xml_parser(p_text, &len, "msg_type");
    const int t = p_type != nullptr ? match_index(p_type, len, kMsgTypes, 4, false) : -1;
    if (t >= 0) {
      data.new_msg.msg_type = kMsgTypeVals[t];
    } else {
      APPL_TRACE_DEBUG("%s doesn't match any message type", __func__);
      data.new_msg.msg_type = 0;
    }
  }
  memcpy(data.new_msg.bd_addr, sender, BD_ADDR_LEN);
  // The leading space matters: a plain "type" would also be found inside msg_type.
  const char *p_report = xml_parser(p_text, &len, " type");
  const int r = p_report != nullptr ? match_index(p_report, len, kReports, 9, false) : -1;
  if (r < 0) {
    APPL_TRACE_DEBUG("%s it is not New Message: %s", __func__, p_text);
    GKI_freebuf(p_text);
    return;
  }
  // Report types count from 1, in the order of kReports: NewMessage at index 0 becomes 1 and
  // MessageShift at index 8 becomes 9.
  data.new_msg.report_type = r + 1;
  // The text can go before the report is made, because the record holds a copy of the handle and
  // otherwise only numbers and the address.
  GKI_freebuf(p_text);
  bta_mce_report(BTA_MCE_NEW_MSG_IND_EVT, &data);
}
