// OBEX authentication in both directions (digest challenge and response
// over nonce, colon and password), the copy of a packet without its
// authentication headers, and the server's reliable-session id. Nonces are
// random; challenges and digests from a peer are used only at their exact
// 16 bytes; no password ever reaches the log.
#include <string.h>
#include <sys/random.h>

#include <algorithm>

#include "btm_api.h"
#include "obx_cb.h"

namespace {

constexpr uint8_t kObxAuthTagNonce = 0;    // challenge: nonce; response: digest
constexpr uint8_t kObxAuthTagOptions = 1;  // challenge: options; response: user id
constexpr uint8_t kObxAuthTagRealm = 2;
constexpr uint8_t kObxOptionUserId = 0x01;
// One slot for each of the three tags above.
constexpr uint8_t kObxMaxAuthItems = 3;
constexpr uint16_t kObxAuthPktSize = 4160;

// Headers left out of a refused request re-sent with authentication.
constexpr uint8_t kObxAuthCopySkip[] = {OBX_HI_CONN_ID, OBX_HI_TARGET, OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP,
                                        OBX_HI_SESSION_SN, 0};
// Shorter than the list above because the server turns the request itself into its refusal: Target
// must survive to become Who, and the session sequence number to be counted up. Both lists end
// with 0.
constexpr uint8_t kObxAuthHdrs[] = {OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP, 0};

struct AuthItems {
  // The items hold pointers, not data: they reach into the packet that was read and are good only
  // as long as it is.
  obx_triplet_t items[kObxMaxAuthItems];
  uint8_t num = 0;
  // Tells a header that is there but lacks a wanted item from no header at all.
  bool present = false;
};

AuthItems obx_read_auth(obx_packet_t *p_pkt, uint8_t id) {
  AuthItems a;
  // Goes in as the capacity and comes back as the number of items found. On failure it is set to
  // 0, so each later lookup ends in "not found" without looking at the unset items.
  a.num = kObxMaxAuthItems;
  a.present = p_pkt != nullptr && OBX_ReadTriplet(p_pkt, id, a.items, &a.num);
  if (!a.present) a.num = 0;
  return a;
}

// The 16-byte nonce of a challenge, NULL when its item is absent or of
// another length.
const uint8_t *obx_challenge_nonce(const AuthItems &a) {
  // Equal minimum and maximum demand exactly 16 bytes, the number that the digest reads from this
  // pointer.
  const uint8_t i = obx_sized_item(a.items, a.num, kObxAuthTagNonce, OBX_NONCE_SIZE, OBX_NONCE_SIZE);
  return i < a.num ? a.items[i].p_array : nullptr;
}

bool obx_challenge_wants_userid(const AuthItems &a) {
  // The minimum of 1 makes the first byte readable; a missing or empty options item counts as no
  // user id wanted.
  const uint8_t i = obx_sized_item(a.items, a.num, kObxAuthTagOptions, 1, 255);
  return i < a.num && (a.items[i].p_array[0] & kObxOptionUserId) != 0;
}

// Constant time: a digest check tells nothing by its duration.
bool obx_same_digest(const uint8_t *p_a, const uint8_t *p_b) {
  uint8_t diff = 0;
  // No early exit: differing bits gather in diff, so a mismatch in the first byte takes the same
  // 16 rounds as one in the last.
  for (uint8_t i = 0; i < OBX_NONCE_SIZE; ++i) diff = static_cast<uint8_t>(diff | (p_a[i] ^ p_b[i]));
  return diff == 0;
}

// Appends a header of triplets at the packet's end when `room` allows:
// id(1) len(2) {tag(1) len(1) value}...
bool obx_append_triplets(obx_packet_t *p_pkt, uint32_t room, uint8_t id, const obx_triplet_t *p_items, uint8_t num) {
  // Three bytes for the id and length, then two more per item besides its value: a lone nonce
  // takes 3 + 2 + 16 = 21. The length written to the header includes those first three bytes.
  uint32_t len = 3;
  for (uint8_t i = 0; i < num; ++i) len += 2u + p_items[i].len;
  if (len > room) return false;
  // Writes at the end given by p_pkt->len, so that must be the packet's true length beforehand.
  uint8_t *p = p_pkt->data + p_pkt->offset + p_pkt->len;
  *p++ = id;
  *p++ = static_cast<uint8_t>(len >> 8);
  *p++ = static_cast<uint8_t>(len);
  for (uint8_t i = 0; i < num; ++i) {
    *p++ = p_items[i].tag;
    *p++ = p_items[i].len;
    memcpy(p, p_items[i].p_array, p_items[i].len);
    p += p_items[i].len;
  }
  // Only the buffer's length grows here. The length field inside the OBEX packet is left for the
  // caller to correct with obx_adjust_packet_len.
  p_pkt->len = static_cast<uint16_t>(p_pkt->len + len);
  return true;
}

uint32_t obx_buf_room(obx_packet_t *p_pkt) {
  const uint32_t size = static_cast<uint32_t>(GKI_get_buf_size(p_pkt));
  const uint32_t used = BT_HDR_SIZE + p_pkt->offset + p_pkt->len;
  // The values are unsigned, so without this test an overfull buffer would wrap round to a huge
  // amount of room.
  return size > used ? size - used : 0;
}

}  // namespace

/* ---- Shared ---- */

extern "C" bool obx_make_nonce(uint8_t *p_nonce) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the rest is fetched until all 16 are there.
  while (got < OBX_NONCE_SIZE) {
    const ssize_t n = getrandom(p_nonce + got, OBX_NONCE_SIZE - got, 0);
    if (n <= 0) {
      OBX_TRACE_ERROR("obx_make_nonce: no random bytes");
      // A partly filled nonce is wiped and the call fails; callers must then send no challenge,
      // because zeros can be predicted.
      memset(p_nonce, 0, OBX_NONCE_SIZE);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Returns the item's index, or num when it is missing, of the wrong length or without data.
// Callers therefore need the single test index < num before they use it.
extern "C" uint8_t obx_sized_item(const obx_triplet_t *p_items, uint8_t num, uint8_t tag, uint8_t min, uint8_t max) {
  const uint8_t i = obx_read_triplet(p_items, num, tag);
  // The index is checked first, since with num returned for "not found" the item behind it would
  // lie past the end.
  if (i >= num || p_items[i].len < min || p_items[i].len > max || p_items[i].p_array == nullptr) return num;
  return i;
}

// A packet without an authentication response yields no items and so fails. The length is checked
// before the comparison, which reads 16 bytes from each side.
extern "C" bool obx_digest_matches(obx_packet_t *p_pkt, const uint8_t *p_expected) {
  const AuthItems a = obx_read_auth(p_pkt, OBX_HI_AUTH_RSP);
  const uint8_t i = obx_read_triplet(a.items, a.num, kObxAuthTagNonce);
  return i < a.num && a.items[i].len == OBX_NONCE_SIZE && obx_same_digest(a.items[i].p_array, p_expected);
}

extern "C" bool OBX_ReadChallenge(obx_packet_t *p_pkt, uint8_t *p_charset, uint8_t **p_realm, uint8_t *p_realm_len,
                                  uint8_t *p_option) {
  // Each output may be null, and those given are set to "nothing" first, so they are defined on
  // every return.
  if (p_charset != nullptr) *p_charset = 0;
  if (p_realm != nullptr) *p_realm = nullptr;
  if (p_realm_len != nullptr) *p_realm_len = 0;
  if (p_option != nullptr) *p_option = 0;
  const AuthItems a = obx_read_auth(p_pkt, OBX_HI_CHALLENGE);
  if (!a.present) return false;
  const uint8_t o = obx_sized_item(a.items, a.num, kObxAuthTagOptions, 1, 255);
  if (o < a.num && p_option != nullptr) *p_option = a.items[o].p_array[0];
  // An empty realm item: no character set, no realm.
  const uint8_t r = obx_sized_item(a.items, a.num, kObxAuthTagRealm, 1, 255);
  // The first byte of the realm is its character set and the rest is text: an item of 5 bytes
  // gives the set and a realm of 4. With 1 byte only the set is returned and the realm stays null.
  if (r < a.num) {
    if (p_charset != nullptr) *p_charset = a.items[r].p_array[0];
    if (a.items[r].len > 1) {
      if (p_realm != nullptr) *p_realm = a.items[r].p_array + 1;
      if (p_realm_len != nullptr) *p_realm_len = static_cast<uint8_t>(a.items[r].len - 1);
    }
  }
  return true;
}

extern "C" bool OBX_ReadAuthParams(obx_packet_t *p_pkt, uint8_t **p_userid, uint8_t *p_userid_len,
                                   bool *p_is_challenged, uint8_t *p_option) {
  if (p_userid != nullptr) *p_userid = nullptr;
  if (p_userid_len != nullptr) *p_userid_len = 0;
  if (p_is_challenged != nullptr) *p_is_challenged = false;
  if (p_option != nullptr) *p_option = 0;
  const AuthItems rsp = obx_read_auth(p_pkt, OBX_HI_AUTH_RSP);
  // Without an authentication response the answer is false, even if the packet carries a
  // challenge.
  if (!rsp.present) return false;
  // In a response this tag holds the user id, not options. The plain lookup also finds an empty
  // one, which comes out as a null pointer with length 0.
  const uint8_t u = obx_read_triplet(rsp.items, rsp.num, kObxAuthTagOptions);
  if (u < rsp.num) {
    if (p_userid != nullptr) *p_userid = rsp.items[u].len != 0 ? rsp.items[u].p_array : nullptr;
    if (p_userid_len != nullptr) *p_userid_len = rsp.items[u].len;
  }
  // A peer may answer our challenge and send its own in the same packet; that is reported
  // separately and does not affect the result.
  const AuthItems ch = obx_read_auth(p_pkt, OBX_HI_CHALLENGE);
  if (ch.present) {
    if (p_is_challenged != nullptr) *p_is_challenged = true;
    const uint8_t o = obx_sized_item(ch.items, ch.num, kObxAuthTagOptions, 1, 255);
    if (o < ch.num && p_option != nullptr) *p_option = ch.items[o].p_array[0];
  }
  return true;
}

// Copies the headers not listed in p_ids. An empty p_dest becomes a full copy, fixed part
// included, while one that already holds data gets the headers appended.
extern "C" obx_status_t obx_copy_and_rm_auth_hdrs(obx_packet_t *p_src, obx_packet_t *p_dest, const uint8_t *p_ids) {
  // The event is checked because it indexes obx_hdr_start_offset just below.
  if (p_src == nullptr || p_dest == nullptr || p_src->event == 0 || p_src->event > OBX_ACTION_RSP_EVT)
    return OBX_STATUS_BAD_PARAMS;
  const uint16_t src_len = obx_pkt_len(p_src);
  // Length of the fixed part, held within the packet. The cap of 255 comes before the narrowing
  // cast, which would otherwise turn a length of 300 into 44.
  const uint8_t start = std::min<uint8_t>(obx_hdr_start_offset[p_src->event], static_cast<uint8_t>(std::min<uint16_t>(src_len, 255)));
  const uint8_t *p_s = p_src->data + p_src->offset;
  const bool fresh = p_dest->len == 0;
  uint32_t room;
  if (fresh) {
    p_dest->offset = p_src->offset;
    room = obx_buf_room(p_dest);
    if (start > room) return OBX_STATUS_NO_RESOURCES;
    memcpy(p_dest->data + p_dest->offset, p_s, start);
    p_dest->len = start;
    room -= start;
  } else {
    // layer_specific carries the room still left in a packet under construction. It is capped by
    // what the buffer really has, so the smaller of the two decides.
    room = std::min<uint32_t>(p_dest->layer_specific, obx_buf_room(p_dest));
  }
  OBX_TRACE_DEBUG("obx_copy_and_rm_auth_hdrs event: %d, new len:%d, olen:%d", p_src->event, p_dest->len, src_len);
  for (uint32_t at = start; at < src_len;) {
    const uint16_t hlen = obx_read_header_len(p_s + at, src_len - at);
    // Zero means that no complete header can be read here. Going on would never advance, so
    // copying ends with what has been taken so far.
    if (hlen == 0) break;
    bool skip = false;
    // A null list skips nothing.
    for (const uint8_t *p_id = p_ids; p_id != nullptr && *p_id != 0; ++p_id)
      if (*p_id == p_s[at]) skip = true;
    if (!skip) {
      OBX_TRACE_DEBUG("hsize:%d, nsize:%d", hlen, static_cast<int>(room));
      if (hlen > room) {
        OBX_TRACE_WARNING("obx_copy_and_rm_auth_hdrs Not enough room: %d", hlen);
        // p_dest may be partly filled at this point; both callers discard it on any status but OK.
        return OBX_STATUS_NO_RESOURCES;
      }
      memcpy(p_dest->data + p_dest->offset + p_dest->len, p_s + at, hlen);
      p_dest->len = static_cast<uint16_t>(p_dest->len + hlen);
      room -= hlen;
    }
    at += hlen;
  }
  // A fresh copy took over the source's length field, which is wrong as soon as a header was left
  // out.
  if (fresh) obx_adjust_packet_len(p_dest);
  OBX_TRACE_DEBUG("olen:%d", p_dest->len);
  p_dest->event = p_src->event;
  // The field has 16 bits, so more room than that is recorded as 0xFFFF instead of wrapping.
  p_dest->layer_specific = static_cast<uint16_t>(std::min<uint32_t>(room, 0xFFFF));
  return OBX_STATUS_OK;
}

/* ---- Client ---- */

extern "C" obx_status_t OBX_AuthResponse(obx_handle_t handle, const uint8_t *p_password, uint8_t password_len,
                                         const uint8_t *p_userid, uint8_t userid_len, bool authenticate) {
  obx_client_cb_t *p_cb = obx_cl_get_cb(handle);
  // Needs both things kept from the refusal: the server's challenge in p_auth and the request to
  // repeat in p_saved_req.
  if (p_cb == nullptr || p_cb->p_auth == nullptr || p_cb->p_saved_req == nullptr) return OBX_STATUS_NO_RESOURCES;
  obx_packet_t *p_saved = p_cb->p_saved_req;
  OBX_TRACE_API("OBX_AuthResponse p_saved_req:%d, p_saved_req->len %d ", p_saved->event, p_saved->len);
  obx_packet_t *p_pkt = OBX_HdrInit(handle, kObxAuthPktSize);
  if (p_pkt == nullptr) return OBX_STATUS_NO_RESOURCES;
  // Gives back only the new packet. The kept request and challenge stay, so after most failures
  // the caller can try again, for instance with the user id that was missing.
  auto fail = [&](obx_status_t status) {
    GKI_freebuf(p_pkt);
    return status;
  };
  // The sequence number comes with the request's prefix, one above the
  // refused one; the Target goes first.
  uint8_t *p_target = nullptr;
  uint16_t target_len = 0;
  // Added by hand because kObxAuthCopySkip drops the old Target; without the skip it would appear
  // twice.
  if (OBX_ReadTargetHdr(p_saved, &p_target, &target_len, 0) && !OBX_AddTargetHdr(p_pkt, p_target, target_len))
    return fail(OBX_STATUS_NO_RESOURCES);

  const AuthItems ch = obx_read_auth(p_cb->p_auth, OBX_HI_CHALLENGE);
  const uint8_t *p_nonce = obx_challenge_nonce(ch);
  const bool want_userid = obx_challenge_wants_userid(ch);
  if (want_userid && (p_userid == nullptr || userid_len == 0)) {
    OBX_TRACE_ERROR("num_trip:%d, option_userid:%d", ch.num, want_userid);
    return fail(OBX_STATUS_BAD_PARAMS);
  }
  if (p_nonce == nullptr) {
    // Nothing can answer this challenge: the refused request and the
    // challenge go, and the caller hears that nothing was sent.
    OBX_TRACE_ERROR("OBX_AuthResponse: the challenge has no usable nonce");
    GKI_freebuf(p_cb->p_saved_req);
    p_cb->p_saved_req = nullptr;
    GKI_freebuf(p_cb->p_auth);
    p_cb->p_auth = nullptr;
    return fail(OBX_STATUS_BAD_PARAMS);
  }
  uint8_t digest[OBX_NONCE_SIZE];
  // A null password counts as empty, whatever password_len says.
  OBX_MD5(digest, p_nonce, p_password, p_password != nullptr ? password_len : 0);
  obx_triplet_t rsp[2] = {{kObxAuthTagNonce, OBX_NONCE_SIZE, digest},
                          {kObxAuthTagOptions, userid_len, const_cast<uint8_t *>(p_userid)}};
  // The second item is included only if the server asked for a user id, so an unrequested one is
  // not sent.
  if (!OBX_AddTriplet(p_pkt, OBX_HI_AUTH_RSP, rsp, want_userid ? 2 : 1)) return fail(OBX_STATUS_NO_RESOURCES);

  // The server is challenged in return only while connecting; on other requests authenticate has
  // no effect.
  const bool challenge = authenticate && p_saved->event == OBX_CONNECT_REQ_EVT;
  uint8_t expected[OBX_NONCE_SIZE];
  if (challenge) {
    uint8_t nonce[OBX_NONCE_SIZE];
    if (!obx_make_nonce(nonce)) return fail(OBX_STATUS_NO_RESOURCES);
    obx_triplet_t item = {kObxAuthTagNonce, OBX_NONCE_SIZE, nonce};
    if (!OBX_AddTriplet(p_pkt, OBX_HI_CHALLENGE, &item, 1)) return fail(OBX_STATUS_NO_RESOURCES);
    // Worked out now, while the nonce is at hand: only the expected digest is kept for the
    // server's answer, not the nonce.
    OBX_MD5(expected, nonce, p_password, p_password != nullptr ? password_len : 0);
  }
  // Comes after the authentication headers, so the remaining headers, with any body, follow them
  // in their old order.
  const obx_status_t copied = obx_copy_and_rm_auth_hdrs(p_saved, p_pkt, kObxAuthCopySkip);
  OBX_TRACE_DEBUG("status:%d, save:%d, pkt:%d, off:%d", copied, p_saved->len, p_pkt->len, p_pkt->offset);
  if (copied != OBX_STATUS_OK) return fail(OBX_STATUS_NO_RESOURCES);
  // The copy left the saved request's event in the packet; it is cleared before the packet starts
  // out again as a new request.
  p_pkt->event = 0;

  const uint8_t *p_s = p_saved->data + p_saved->offset;
  // The top bit of the saved opcode: a PUT saved as 0x82 is repeated as final, one saved as 0x02
  // is not.
  const bool final = (p_s[0] & OBX_FINAL) != 0;
  obx_status_t status;
  switch (p_saved->event) {
    case OBX_CONNECT_REQ_EVT:
      if (challenge) {
        // p_auth now holds the digest the server must return.
        memcpy(p_cb->p_auth->data, expected, OBX_NONCE_SIZE);
        // The challenge that ch and p_nonce point into is overwritten here, which is possible only
        // because the answer to it has already been built.
        p_cb->p_auth->offset = 0;
        p_cb->p_auth->len = OBX_NONCE_SIZE;
        p_cb->p_auth->event = 0;
        // Also keeps p_auth from being released at the end of this function.
        p_cb->wait_digest = true;
        p_cb->digest_state = 0;
      }
      status = obx_ca_connect_req(p_cb, p_pkt);
      break;
    case OBX_PUT_REQ_EVT:
      OBX_TRACE_DEBUG("saved final:%d", final);
      status = OBX_PutReq(handle, final, p_pkt);
      break;
    case OBX_GET_REQ_EVT:
      OBX_TRACE_DEBUG("saved final:%d", final);
      status = OBX_GetReq(handle, final, p_pkt);
      break;
    case OBX_SETPATH_REQ_EVT:
      // The flags are the fourth byte of a SETPATH, after the opcode and two length bytes; a
      // shorter packet gives 0.
      status = OBX_SetPathReq(handle, obx_pkt_len(p_saved) >= 4 ? p_s[3] : 0, p_pkt);
      break;
    default:
      OBX_TRACE_WARNING("Authenticate on bad request: %d", p_saved->event);
      // No request function has taken the packet in this branch, so it is freed here.
      return fail(OBX_STATUS_NO_RESOURCES);
  }
  // Looked up again because sending may have ended the session, and p_cb must then not be used.
  // p_auth is released unless it now holds the awaited digest.
  obx_client_cb_t *p_still = obx_cl_get_cb(handle);
  if (p_still != nullptr && !p_still->wait_digest && p_still->p_auth != nullptr) {
    GKI_freebuf(p_still->p_auth);
    p_still->p_auth = nullptr;
  }
  return status;
}

/* ---- Server ---- */

// The request's fixed part and headers (without authentication headers),
// its Target as a Who, then the challenge.
extern "C" obx_packet_t *obx_unauthorize_rsp(obx_server_cb_t *p_srv, obx_server_sess_cb_t *p_scb,
                                             obx_packet_t *p_pkt) {
  OBX_TRACE_DEBUG("obx_unauthorize_rsp: %d", p_pkt != nullptr ? p_pkt->len : 0);
  // Takes over p_pkt in every case: it is freed, or returned as the finished response. A null
  // result means there is nothing to send.
  if (p_srv == nullptr || p_pkt == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return nullptr;
  }
  // Trimmed to the length that the OBEX packet itself gives, so the challenge is appended right
  // behind the last header.
  p_pkt->len = obx_pkt_len(p_pkt);
  // Worst case: header 3, nonce item 18, options item 3, realm item 3 plus the longest realm,
  // together 27 + OBX_MAX_REALM_LEN.
  constexpr uint16_t kChallengeRoom = 3 + (2 + OBX_NONCE_SIZE) + 3 + (2 + 1 + OBX_MAX_REALM_LEN);
  // The request's own buffer is reused when it has room and no authentication headers; otherwise a
  // larger copy without them replaces it.
  if (OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE) != nullptr || OBX_CheckHdr(p_pkt, OBX_HI_AUTH_RSP) != nullptr ||
      obx_buf_room(p_pkt) < kChallengeRoom) {
    auto *p_new =
        static_cast<obx_packet_t *>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + p_pkt->offset + p_pkt->len + kChallengeRoom)));
    if (p_new == nullptr) {
      GKI_freebuf(p_pkt);
      return nullptr;
    }
    // Zero length makes the copy start afresh and bring the fixed part along.
    p_new->len = 0;
    p_new->offset = p_pkt->offset;
    p_new->layer_specific = 0;
    if (obx_copy_and_rm_auth_hdrs(p_pkt, p_new, kObxAuthHdrs) != OBX_STATUS_OK) {
      GKI_freebuf(p_new);
      GKI_freebuf(p_pkt);
      return nullptr;
    }
    GKI_freebuf(p_pkt);
    p_pkt = p_new;
  }
  uint8_t *p_target = OBX_CheckHdr(p_pkt, OBX_HI_TARGET);
  OBX_TRACE_DEBUG("p_target: %x", p_target != nullptr ? 1 : 0);
  // Changing the id byte is enough, as both headers have the same layout of id, length and bytes.
  if (p_srv->target_len != 0 && p_target != nullptr) p_target[0] = OBX_HI_WHO;

  obx_auth_rec_t *p_auth = p_srv->p_auth;
  if (p_auth != nullptr) {
    // Each refusal draws a new nonce and keeps it in the server's record, where OBX_Password takes
    // it to compute the digest it expects. An answer to an earlier challenge therefore no longer
    // fits.
    if (!obx_make_nonce(p_auth->nonce)) {
      GKI_freebuf(p_pkt);
      return nullptr;
    }
    obx_triplet_t items[3];
    uint8_t num = 0;
    items[num++] = {kObxAuthTagNonce, OBX_NONCE_SIZE, p_auth->nonce};
    if (p_auth->auth_option != 0) items[num++] = {kObxAuthTagOptions, 1, &p_auth->auth_option};
    // Character set and text must lie side by side in one item, so they are joined here. realm_len
    // must not exceed OBX_MAX_REALM_LEN.
    uint8_t realm[1 + OBX_MAX_REALM_LEN];
    if (p_auth->realm_len != 0) {
      realm[0] = p_auth->realm_charset;
      memcpy(realm + 1, p_auth->realm, p_auth->realm_len);
      items[num++] = {kObxAuthTagRealm, static_cast<uint8_t>(p_auth->realm_len + 1), realm};
    }
    if (!obx_append_triplets(p_pkt, obx_buf_room(p_pkt), OBX_HI_CHALLENGE, items, num)) {
      GKI_freebuf(p_pkt);
      return nullptr;
    }
  }
  uint8_t *p = p_pkt->data + p_pkt->offset;
  // The response code replaces the opcode. The rest of the fixed part can stay, because a CONNECT
  // and its response share one layout.
  p[0] = OBX_RSP_UNAUTHORIZED | OBX_FINAL;
  // Must follow the challenge, whose bytes the packet's length field does not yet count.
  obx_adjust_packet_len(p_pkt);
  p_pkt->event = OBX_CONNECT_RSP_EVT;
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
    uint8_t *p_ssn = OBX_CheckHdr(p_pkt, OBX_HI_SESSION_SN);
    // The byte after the header id is the number itself; the response carries the one after the
    // request's.
    if (p_ssn != nullptr) ++p_ssn[1];
  }
  return p_pkt;
}

extern "C" obx_status_t OBX_Password(obx_handle_t handle, const uint8_t *p_password, uint8_t password_len,
                                     const uint8_t *p_userid, uint8_t userid_len) {
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(handle);
  obx_server_cb_t *p_srv = obx_sr_get_cb(handle);
  // Works on the CONNECT that was kept while the application looked up the password; without it
  // there is nothing to decide.
  if (p_scb == nullptr || p_srv == nullptr || p_scb->p_saved_msg == nullptr) return OBX_STATUS_NO_RESOURCES;
  OBX_TRACE_API("OBX_Password handle: 0x%x", handle);
  obx_packet_t *p_kept = p_scb->p_saved_msg;
  const bool has_password = p_password != nullptr && password_len != 0;

  // With authentication set up on the server, the client's digest is checked first. A missing
  // password counts as a failed check and brings a new challenge.
  if (p_srv->p_auth != nullptr) {
    uint8_t expected[OBX_NONCE_SIZE];
    OBX_MD5(expected, p_srv->p_auth->nonce, p_password, has_password ? password_len : 0);
    if (!has_password || !obx_digest_matches(p_kept, expected)) {
      // Cleared first because obx_unauthorize_rsp takes over the packet; the session would
      // otherwise point to freed memory.
      p_scb->p_saved_msg = nullptr;
      obx_packet_t *p_rsp = obx_unauthorize_rsp(p_srv, p_scb, p_kept);
      if (p_rsp != nullptr) obx_ssm_event(p_scb, OBX_SEVT_CONN_C, p_rsp);
      // OK means that the call was dealt with, not that the client passed.
      return OBX_STATUS_OK;
    }
  }

  const AuthItems ch = obx_read_auth(p_kept, OBX_HI_CHALLENGE);
  const uint8_t *p_nonce = obx_challenge_nonce(ch);
  const bool want_userid = obx_challenge_wants_userid(ch);
  // The client's own challenge is answered only with a password and a usable nonce; failing that,
  // the connection is accepted without a digest.
  const bool answer = ch.present && has_password && p_nonce != nullptr;
  // The kept CONNECT is untouched so far, so the call can be repeated with a user id.
  if (answer && want_userid && (p_userid == nullptr || userid_len == 0)) return OBX_STATUS_BAD_PARAMS;

  obx_packet_t *p_rsp = OBX_HdrInit(handle, OBX_MIN_MTU);
  if (p_rsp == nullptr) return OBX_STATUS_NO_RESOURCES;
  if (answer) {
    uint8_t digest[OBX_NONCE_SIZE];
    OBX_MD5(digest, p_nonce, p_password, password_len);
    obx_triplet_t items[2] = {{kObxAuthTagNonce, OBX_NONCE_SIZE, digest},
                              {kObxAuthTagOptions, userid_len, const_cast<uint8_t *>(p_userid)}};
    OBX_AddTriplet(p_rsp, OBX_HI_AUTH_RSP, items, want_userid ? 2 : 1);
  }
  uint8_t *p_target = nullptr;
  uint16_t target_len = 0;
  // With this target_len the client's own Target is echoed as the Who.
  if (p_srv->target_len == 0xFF && OBX_ReadTargetHdr(p_kept, &p_target, &target_len, 0))
    OBX_AddWhoHdr(p_rsp, p_target, target_len);

  // From here p_kept belongs to this function alone: each exit below frees it or passes it on with
  // the connect report.
  p_scb->p_saved_msg = nullptr;
  const obx_status_t status = OBX_ConnectRsp(handle, OBX_RSP_OK, p_rsp);
  // The response may have ended the session, so the handle must still lead to the same control
  // block before p_scb is used again.
  if (status != OBX_STATUS_OK || obx_sr_get_scb(handle) != p_scb) {
    GKI_freebuf(p_kept);
    return status;
  }
  // Kept in wire order, high byte first: an MTU of 0x0400 is stored as 04 00.
  obx_write_be32(p_scb->sess_info.conn_id, p_scb->conn_id);
  p_scb->sess_info.peer_mtu[0] = static_cast<uint8_t>(p_scb->ll.tx_mtu >> 8);
  p_scb->sess_info.peer_mtu[1] = static_cast<uint8_t>(p_scb->ll.tx_mtu);
  // On a reliable session the application gets the session report before the connect report.
  if (p_scb->sess_st == OBX_SESS_ST_ACTIVE) {
    const obx_evt_param_t sess =
        obx_sr_sess_param(p_scb, OBX_SESS_OP_NONE, obx_read_be32(p_scb->sess_info.timeout), 0);
    obx_sr_report(p_scb, OBX_SESSION_REQ_EVT, sess, nullptr);
    // The application may have closed the session from inside that report, so the check is
    // repeated.
    if (obx_sr_get_scb(handle) != p_scb) {
      GKI_freebuf(p_kept);
      return OBX_STATUS_OK;
    }
  }
  obx_evt_param_t conn{};
  // The connect parameters are read from the kept CONNECT, so this must come before the packet
  // goes to the application.
  obx_read_mtu(p_kept, handle, &conn);
  conn.conn.ssn = p_scb->ssn;
  conn.conn.handle = p_scb->server_idx;
  obx_sr_report(p_scb, OBX_CONNECT_REQ_EVT, conn, p_kept);
  return OBX_STATUS_OK;
}

// Returns 0 when the id was written and 1 when the client's parameters are unfit; p_sess_id is
// then left as it was.
extern "C" uint8_t obx_sa_make_sess_id(obx_server_sess_cb_t *p_scb, uint8_t *p_sess_id, const obx_triplet_t *p_items,
                                       uint8_t num) {
  const uint8_t a = obx_sized_item(p_items, num, OBX_TAG_SESS_PARAM_ADDR, BD_ADDR_LEN, BD_ADDR_LEN);
  OBX_TRACE_DEBUG("addr ind:%d, num:%d", a, num);
  if (a >= num) {
    OBX_TRACE_ERROR("No Device Addr parameter");
    return 1;
  }
  // The address that the client states must be that of the device on this link, so an id cannot be
  // made in another device's name.
  if (memcmp(p_items[a].p_array, p_scb->peer_addr, BD_ADDR_LEN) != 0) {
    OBX_TRACE_ERROR("Bad Device Addr parameter");
    return 1;
  }
  // Any length from 4 to 16 is accepted, and the actual length goes into the id.
  const uint8_t n = obx_sized_item(p_items, num, OBX_TAG_SESS_PARAM_NONCE, 4, 16);
  OBX_TRACE_DEBUG("nonce ind:%d, num:%d", n, num);
  if (n >= num) {
    OBX_TRACE_ERROR("No Nonce parameter");
    return 1;
  }
  BD_ADDR local;
  BTM_GetLocalDeviceAddr(local);
  // The order counts: the client's address and nonce come first, then ours with its 4 bytes. The
  // client computes the same id by itself, and a swap would make the two differ.
  obx_session_id(p_sess_id, p_items[a].p_array, p_items[n].p_array, p_items[n].len, local, p_scb->sess_info.nonce, 4);
  return 0;
}
