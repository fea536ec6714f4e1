// MD5 (RFC 1321), the digest of OBEX authentication and the id of a
// reliable session.
#include <string.h>

#include <algorithm>
#include <array>

#include "obx_cb.h"

namespace {

// The nonce of an authentication challenge.
constexpr uint8_t kObxNonceSize = 16;

// Shift amounts per round and step, and the sine table T[i] =
// floor(2^32 * |sin(i + 1)|).
constexpr std::array<uint8_t, 16> kObxMd5Shift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
constexpr std::array<uint32_t, 64> kObxMd5Sine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The shift must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined. The
// table's amounts run from 4 to 23.
constexpr uint32_t obx_md5_rotl(uint32_t x, uint8_t n) { return (x << n) | (x >> (32 - n)); }

void obx_md5_put_le32(uint8_t *p, uint32_t v) {
  // Writes the lowest byte first on any host, so 0x67452301 becomes 01 23 45 67.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" void obx_md5_init(obx_md5_ctx_t *p_ctx) {
  p_ctx->state[0] = 0x67452301;
  p_ctx->state[1] = 0xefcdab89;
  p_ctx->state[2] = 0x98badcfe;
  p_ctx->state[3] = 0x10325476;
  p_ctx->count[0] = 0;
  p_ctx->count[1] = 0;
  memset(p_ctx->buffer, 0, sizeof(p_ctx->buffer));
}

// One 64-byte block, its words little-endian.
extern "C" void obx_md5_transform(uint32_t *p_state, const uint8_t *p_block) {
  uint32_t x[16];
  // Assembling words from bytes makes the result independent of host byte order and of the block's
  // alignment.
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<uint32_t>(p_block[4 * i]) | (static_cast<uint32_t>(p_block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(p_block[4 * i + 2]) << 16) | (static_cast<uint32_t>(p_block[4 * i + 3]) << 24);
  uint32_t a = p_state[0], b = p_state[1], c = p_state[2], d = p_state[3];
  for (uint8_t i = 0; i < 64; ++i) {
    uint32_t f;
    uint8_t k;
    // Four rounds of 16 steps, each with its own mixing function and word order. Step 16 reads
    // word 81 % 16 = 1, step 32 word 101 % 16 = 5 and step 48 word 336 % 16 = 0.
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        k = static_cast<uint8_t>((5 * i + 1) % 16);
        break;
      case 2:
        f = b ^ c ^ d;
        k = static_cast<uint8_t>((3 * i + 5) % 16);
        break;
      default:
        f = c ^ (b | ~d);
        k = static_cast<uint8_t>((7 * i) % 16);
        break;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    // Each round cycles through four shift amounts: step 17 uses entry 1 * 4 + 1 = 5, a shift of
    // 9. The sum wraps modulo 2^32 as MD5 requires.
    b = b + obx_md5_rotl(a + f + kObxMd5Sine[i] + x[k], kObxMd5Shift[(i / 16) * 4 + i % 4]);
    a = t;
  }
  // Adds the block's result to the previous state, which chains the blocks together.
  p_state[0] += a;
  p_state[1] += b;
  p_state[2] += c;
  p_state[3] += d;
}

extern "C" void obx_md5_update(obx_md5_ctx_t *p_ctx, const uint8_t *p_data, uint32_t len) {
  // The fill level of the buffer is derived from the bit count, so the two must never be changed
  // separately.
  uint32_t at = (p_ctx->count[0] >> 3) & 0x3F;
  const uint32_t bits = len << 3;
  p_ctx->count[0] += bits;
  // A sum smaller than what was added means the low word wrapped. The three bits lost by the shift
  // above are added to the high word from len >> 29.
  if (p_ctx->count[0] < bits) ++p_ctx->count[1];
  p_ctx->count[1] += len >> 29;
  while (len > 0) {
    // Fills the buffer up to a block boundary at most. With 60 bytes waiting and 10 arriving, 4
    // complete the block and 6 start the next. A length of 0 never touches the data pointer.
    const uint32_t n = std::min<uint32_t>(64 - at, len);
    memcpy(p_ctx->buffer + at, p_data, n);
    at += n;
    p_data += n;
    len -= n;
    if (at == 64) {
      obx_md5_transform(p_ctx->state, p_ctx->buffer);
      at = 0;
    }
  }
}

// Pads to 56 bytes past a block's start (0x80 then zeros), appends the bit
// count, and writes the state little-endian.
extern "C" void obx_md5_final(uint8_t *p_digest, obx_md5_ctx_t *p_ctx) {
  uint8_t bits[8];
  // The length is saved before padding, because obx_md5_update counts the padding too.
  obx_md5_put_le32(bits, p_ctx->count[0]);
  obx_md5_put_le32(bits + 4, p_ctx->count[1]);
  const uint32_t at = (p_ctx->count[0] >> 3) & 0x3F;
  // At least one byte is always added: 55 waiting bytes need 1, while 56 need 64 and spill into
  // another block. The 8 length bytes then complete the last block exactly.
  const uint32_t pad = at < 56 ? 56 - at : 120 - at;
  static constexpr uint8_t kPadding[64] = {0x80};
  obx_md5_update(p_ctx, kPadding, pad);
  obx_md5_update(p_ctx, bits, 8);
  for (int i = 0; i < 4; ++i) obx_md5_put_le32(p_digest + 4 * i, p_ctx->state[i]);
  // Wipes the hashed material, so the context needs obx_md5_init before it is used again.
  memset(p_ctx, 0, sizeof(*p_ctx));
}

// Digests nonce, colon and password in that order. Exactly 16 nonce bytes are read, and the digest
// buffer must hold 16 bytes. A null password is left out, whatever its length says.
extern "C" void OBX_MD5(uint8_t *p_digest, const uint8_t *p_nonce, const uint8_t *p_password, uint8_t password_len) {
  static constexpr uint8_t kColon = ':';
  obx_md5_ctx_t ctx;
  obx_md5_init(&ctx);
  obx_md5_update(&ctx, p_nonce, kObxNonceSize);
  obx_md5_update(&ctx, &kColon, 1);
  if (p_password != nullptr) obx_md5_update(&ctx, p_password, password_len);
  obx_md5_final(p_digest, &ctx);
}

// Hashes both addresses and nonces as one run of bytes without separators. The order matters:
// swapping the two sides gives a different id, so both peers must agree on which comes first.
extern "C" void obx_session_id(uint8_t *p_sess_id, const uint8_t *p_addr1, const uint8_t *p_nonce1, uint8_t len1,
                               const uint8_t *p_addr2, const uint8_t *p_nonce2, uint8_t len2) {
  obx_md5_ctx_t ctx;
  obx_md5_init(&ctx);
  obx_md5_update(&ctx, p_addr1, BD_ADDR_LEN);
  obx_md5_update(&ctx, p_nonce1, len1);
  obx_md5_update(&ctx, p_addr2, BD_ADDR_LEN);
  obx_md5_update(&ctx, p_nonce2, len2);
  obx_md5_final(p_sess_id, &ctx);
}
