// AES-128/192/256 block cipher (byte oriented): single blocks, CBC over
// whole blocks, and on-the-fly variants for 128- and 256-bit keys that
// expand the key schedule round by round.
//
// The tables are indexed by secret bytes, so the cipher's timing depends on
// the key and data through the cache. Nothing in the stack routes a secret
// through it; keep it that way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_BLOCK_SIZE 16
#define AES_KSCH_SIZE 240  // up to 15 round keys of 16 bytes

// Caller-owned key context: the expanded schedule and the round count
// (10, 12 or 14; 0 = no valid key).
typedef struct {
  uint8_t ksch[AES_KSCH_SIZE];
  uint8_t rnd;
} aes_context;

// key_len in bytes or bits: 16 or 128, 24 or 192, 32. Returns 0, or 0xFF
// (round count 0) for any other length.
uint8_t aes_set_key(const uint8_t *key, uint8_t key_len, aes_context *ctx);

// One block; in and out may be the same block. 0, or 0xFF without a key.
uint8_t aes_encrypt(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const aes_context *ctx);
uint8_t aes_decrypt(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const aes_context *ctx);

// CBC over n_block whole blocks. The IV ends holding the last ciphertext
// block, so consecutive calls continue the chain. 0, or 1 without a key.
uint8_t aes_cbc_encrypt(const uint8_t *in, uint8_t *out, size_t n_block, uint8_t iv[AES_BLOCK_SIZE],
                        const aes_context *ctx);
uint8_t aes_cbc_decrypt(const uint8_t *in, uint8_t *out, size_t n_block, uint8_t iv[AES_BLOCK_SIZE],
                        const aes_context *ctx);

// On-the-fly 128-bit keys. The key is copied into the work key first when
// they differ. Encryption leaves the last round key in the work key;
// decryption takes that last round key as its key and leaves the original
// key in the work key.
void aes_encrypt_128(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[16],
                     uint8_t work_key[16]);
void aes_decrypt_128(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[16],
                     uint8_t work_key[16]);

// The same for 256-bit keys: the work key holds two round keys; encryption
// leaves the last two there and decryption starts from them.
void aes_encrypt_256(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[32],
                     uint8_t work_key[32]);
void aes_decrypt_256(const uint8_t in[AES_BLOCK_SIZE], uint8_t out[AES_BLOCK_SIZE], const uint8_t key[32],
                     uint8_t work_key[32]);

#ifdef __cplusplus
}
#endif
