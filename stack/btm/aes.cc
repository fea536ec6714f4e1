// Byte-oriented AES. The state is the 16-byte block in its own order
// (column-major: byte 4c + r is row r of column c). SubBytes is folded into
// ShiftRows and into MixColumns, and a block is copied while a round key is
// added, so each round walks the state once or twice.
#include "aes.h"

#include <array>
#include <cstring>

namespace {

using Block = uint8_t[AES_BLOCK_SIZE];

// Multiplication by x in GF(2^8) with the reduction polynomial 0x11B.
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// The inverse of xtime: the previous round constant.
constexpr uint8_t xhalf(uint8_t a) { return static_cast<uint8_t>((a >> 1) ^ ((a & 0x01) ? 0x8D : 0)); }

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }

// The substitution table: the multiplicative inverse followed by the affine
// transformation with the constant 0x63.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; ++y) {
      if (gf_mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inv = static_cast<uint8_t>(y);
        break;
      }
    }
    s[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inv_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) s[kSbox[x]] = static_cast<uint8_t>(x);
  return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = make_inv_sbox();

static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16, "S-box of FIPS 197");
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0x16] == 0xFF, "inverse S-box of FIPS 197");

void copy_and_key(uint8_t *d, const uint8_t *s, const uint8_t *k) {
  for (int i = 0; i < AES_BLOCK_SIZE; ++i) d[i] = static_cast<uint8_t>(s[i] ^ k[i]);
}

void add_round_key(uint8_t *d, const uint8_t *k) { copy_and_key(d, d, k); }

// SubBytes and ShiftRows (row r moves r columns to the left).
void shift_sub_rows(uint8_t *st) {
  Block t;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = kSbox[st[4 * ((c + r) & 3) + r]];
  memcpy(st, t, sizeof t);
}

// InvShiftRows (row r moves r columns to the right) and InvSubBytes.
void inv_shift_sub_rows(uint8_t *st) {
  Block t;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * ((c + r) & 3) + r] = kInvSbox[st[4 * c + r]];
  memcpy(st, t, sizeof t);
}

// SubBytes, ShiftRows and MixColumns.
void mix_sub_columns(uint8_t *st) {
  Block t;
  for (int c = 0; c < 4; ++c) {
    const uint8_t a0 = kSbox[st[4 * c + 0]];
    const uint8_t a1 = kSbox[st[4 * ((c + 1) & 3) + 1]];
    const uint8_t a2 = kSbox[st[4 * ((c + 2) & 3) + 2]];
    const uint8_t a3 = kSbox[st[4 * ((c + 3) & 3) + 3]];
    t[4 * c + 0] = static_cast<uint8_t>(xtime(a0) ^ (xtime(a1) ^ a1) ^ a2 ^ a3);
    t[4 * c + 1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ (xtime(a2) ^ a2) ^ a3);
    t[4 * c + 2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ (xtime(a3) ^ a3));
    t[4 * c + 3] = static_cast<uint8_t>((xtime(a0) ^ a0) ^ a1 ^ a2 ^ xtime(a3));
  }
  memcpy(st, t, sizeof t);
}

// InvMixColumns, then InvShiftRows and InvSubBytes.
void inv_mix_sub_columns(uint8_t *st) {
  Block t;
  for (int c = 0; c < 4; ++c) {
    const uint8_t a0 = st[4 * c + 0], a1 = st[4 * c + 1], a2 = st[4 * c + 2], a3 = st[4 * c + 3];
    const uint8_t b[4] = {
        static_cast<uint8_t>(gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9)),
        static_cast<uint8_t>(gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13)),
        static_cast<uint8_t>(gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11)),
        static_cast<uint8_t>(gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14)),
    };
    for (int r = 0; r < 4; ++r) t[4 * ((c + r) & 3) + r] = kInvSbox[b[r]];
  }
  memcpy(st, t, sizeof t);
}

// The first word of a new group of round-key words: SubWord(RotWord(last))
// and the round constant, added to the first word of the previous group.
void add_sub_rot_word(uint8_t *w, const uint8_t *last, uint8_t rc) {
  w[0] ^= static_cast<uint8_t>(kSbox[last[1]] ^ rc);
  w[1] ^= kSbox[last[2]];
  w[2] ^= kSbox[last[3]];
  w[3] ^= kSbox[last[0]];
}

void add_sub_word(uint8_t *w, const uint8_t *last) {
  for (int i = 0; i < 4; ++i) w[i] ^= kSbox[last[i]];
}

// One round key ahead (128-bit keys); rc is the constant to use next.
void update_encrypt_key_128(uint8_t *k, uint8_t *rc) {
  add_sub_rot_word(k, k + 12, *rc);
  *rc = xtime(*rc);
  for (int i = 4; i < 16; ++i) k[i] ^= k[i - 4];
}

// One round key back; rc is the constant the forward step used last times x.
void update_decrypt_key_128(uint8_t *k, uint8_t *rc) {
  for (int i = 15; i >= 4; --i) k[i] ^= k[i - 4];
  *rc = xhalf(*rc);
  add_sub_rot_word(k, k + 12, *rc);
}

// Two round keys ahead (256-bit keys), with the extra SubWord at word 4.
void update_encrypt_key_256(uint8_t *k, uint8_t *rc) {
  add_sub_rot_word(k, k + 28, *rc);
  *rc = xtime(*rc);
  for (int i = 4; i < 16; ++i) k[i] ^= k[i - 4];
  add_sub_word(k + 16, k + 12);
  for (int i = 20; i < 32; ++i) k[i] ^= k[i - 4];
}

void update_decrypt_key_256(uint8_t *k, uint8_t *rc) {
  for (int i = 31; i >= 20; --i) k[i] ^= k[i - 4];
  add_sub_word(k + 16, k + 12);
  for (int i = 15; i >= 4; --i) k[i] ^= k[i - 4];
  *rc = xhalf(*rc);
  add_sub_rot_word(k, k + 28, *rc);
}

void take_work_key(const uint8_t *key, uint8_t *work_key, size_t len) {
  if (key != work_key) memmove(work_key, key, len);
}

}  // namespace

extern "C" uint8_t aes_set_key(const uint8_t *key, uint8_t key_len, aes_context *ctx) {
  size_t nk;  // key words
  switch (key_len) {
    case 16:
    case 128:
      nk = 4;
      break;
    case 24:
    case 192:
      nk = 6;
      break;
    case 32:
      nk = 8;
      break;
    default:
      ctx->rnd = 0;
      return 0xFF;
  }
  const size_t rounds = nk + 6;
  const size_t words = 4 * (rounds + 1);
  uint8_t *w = ctx->ksch;
  memcpy(w, key, 4 * nk);
  uint8_t rc = 1;
  for (size_t i = nk; i < words; ++i) {
    uint8_t *cur = w + 4 * i;
    memcpy(cur, w + 4 * (i - nk), 4);
    const uint8_t *last = w + 4 * (i - 1);
    if (i % nk == 0) {
      add_sub_rot_word(cur, last, rc);
      rc = xtime(rc);
    } else if (nk > 6 && i % nk == 4) {
      add_sub_word(cur, last);
    } else {
      for (int b = 0; b < 4; ++b) cur[b] ^= last[b];
    }
  }
  ctx->rnd = static_cast<uint8_t>(rounds);
  return 0;
}

extern "C" uint8_t aes_encrypt(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const aes_context *ctx) {
  if (ctx->rnd == 0) return 0xFF;
  Block s;
  copy_and_key(s, in, ctx->ksch);
  for (uint8_t r = 1; r < ctx->rnd; ++r) {
    mix_sub_columns(s);
    add_round_key(s, ctx->ksch + AES_BLOCK_SIZE * r);
  }
  shift_sub_rows(s);
  copy_and_key(out, s, ctx->ksch + AES_BLOCK_SIZE * ctx->rnd);
  return 0;
}

extern "C" uint8_t aes_decrypt(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const aes_context *ctx) {
  if (ctx->rnd == 0) return 0xFF;
  Block s;
  copy_and_key(s, in, ctx->ksch + AES_BLOCK_SIZE * ctx->rnd);
  inv_shift_sub_rows(s);
  for (uint8_t r = static_cast<uint8_t>(ctx->rnd - 1); r > 0; --r) {
    add_round_key(s, ctx->ksch + AES_BLOCK_SIZE * r);
    inv_mix_sub_columns(s);
  }
  copy_and_key(out, s, ctx->ksch);
  return 0;
}

extern "C" uint8_t aes_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t n_block, uint8_t iv[AES_BLOCK_SIZE],
                                   const aes_context *ctx) {
  if (ctx->rnd == 0) return 1;
  for (size_t b = 0; b < n_block; ++b) {
    add_round_key(iv, in + AES_BLOCK_SIZE * b);
    aes_encrypt(iv, iv, ctx);
    memcpy(out + AES_BLOCK_SIZE * b, iv, AES_BLOCK_SIZE);
  }
  return 0;
}

extern "C" uint8_t aes_cbc_decrypt(const uint8_t *in, uint8_t *out, size_t n_block, uint8_t iv[AES_BLOCK_SIZE],
                                   const aes_context *ctx) {
  if (ctx->rnd == 0) return 1;
  for (size_t b = 0; b < n_block; ++b) {
    Block cipher;  // kept apart: in and out may be the same buffer
    memcpy(cipher, in + AES_BLOCK_SIZE * b, AES_BLOCK_SIZE);
    uint8_t *o = out + AES_BLOCK_SIZE * b;
    aes_decrypt(cipher, o, ctx);
    add_round_key(o, iv);
    memcpy(iv, cipher, AES_BLOCK_SIZE);
  }
  return 0;
}

extern "C" void aes_encrypt_128(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[16],
                                uint8_t work_key[16]) {
  uint8_t rc = 1;
  take_work_key(key, work_key, 16);
  Block s;
  copy_and_key(s, in, work_key);
  for (int r = 1; r < 10; ++r) {
    mix_sub_columns(s);
    update_encrypt_key_128(work_key, &rc);
    add_round_key(s, work_key);
  }
  shift_sub_rows(s);
  update_encrypt_key_128(work_key, &rc);
  copy_and_key(out, s, work_key);
}

extern "C" void aes_decrypt_128(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[16],
                                uint8_t work_key[16]) {
  // The constant after the tenth forward step.
  uint8_t rc = 0x6C;
  take_work_key(key, work_key, 16);
  Block s;
  copy_and_key(s, in, work_key);
  inv_shift_sub_rows(s);
  for (int r = 9; r > 0; --r) {
    update_decrypt_key_128(work_key, &rc);
    add_round_key(s, work_key);
    inv_mix_sub_columns(s);
  }
  update_decrypt_key_128(work_key, &rc);
  copy_and_key(out, s, work_key);
}

extern "C" void aes_encrypt_256(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[32],
                                uint8_t work_key[32]) {
  uint8_t rc = 1;
  take_work_key(key, work_key, 32);
  Block s;
  copy_and_key(s, in, work_key);
  for (int r = 1; r < 14; ++r) {
    mix_sub_columns(s);
    if (r & 1) {
      add_round_key(s, work_key + 16);
    } else {
      update_encrypt_key_256(work_key, &rc);
      add_round_key(s, work_key);
    }
  }
  shift_sub_rows(s);
  update_encrypt_key_256(work_key, &rc);
  copy_and_key(out, s, work_key);
}

extern "C" void aes_decrypt_256(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[32],
                                uint8_t work_key[32]) {
  // The constant after the seventh forward step.
  uint8_t rc = 0x80;
  take_work_key(key, work_key, 32);
  Block s;
  copy_and_key(s, in, work_key);
  inv_shift_sub_rows(s);
  for (int r = 13; r > 0; --r) {
    if (r & 1) {
      update_decrypt_key_256(work_key, &rc);
      add_round_key(s, work_key + 16);
    } else {
      add_round_key(s, work_key);
    }
    inv_mix_sub_columns(s);
  }
  copy_and_key(out, s, work_key);
}
