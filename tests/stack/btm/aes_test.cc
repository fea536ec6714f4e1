// AES against the published known-answer vectors: FIPS 197 appendix C and
// the ECB and CBC examples of NIST SP 800-38A appendix F.
#include "aes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes two digits per byte, so "2b7e" becomes {0x2b, 0x7e}. The bound i + 1 < s.size() drops an
// unpaired last digit and gives an empty vector for an empty string.
std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

// All fields but the name are hex text. The key's length picks the cipher variant: 32, 48 or 64
// digits give 16, 24 or 32 bytes.
struct BlockCase {
  const char *name;
  const char *key;
  const char *plain;
  const char *cipher;
};

// ECB enciphers each block independently, so single blocks taken from the middle of a longer
// example are valid cases by themselves. Each name becomes part of a test name, so it must be
// unique and use only letters, digits and underscores.
const BlockCase kBlockCases[] = {
    {"fips197_c1_128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197_c2_192", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"fips197_c3_256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"fips197_b_128", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"sp800_38a_ecb128_block1", "2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"sp800_38a_ecb128_block4", "2b7e151628aed2a6abf7158809cf4f3c", "f69f2445df4f9b17ad2b417be66c3710",
     "7b0c785e27e8ad3f8223207104725dd4"},
    {"sp800_38a_ecb192_block2", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "ae2d8a571e03ac9c9eb76fac45af8e51",
     "974104846d0ad3ad7734ecb3ecee4eef"},
    {"sp800_38a_ecb192_block3", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "30c81c46a35ce411e5fbc1191a0a52ef",
     "ef7afd2270e2e60adce0ba2face6444e"},
    {"sp800_38a_ecb256_block1", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8"},
    {"sp800_38a_ecb256_block4", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f69f2445df4f9b17ad2b417be66c3710", "23304b7a39f9f3ff067d8d8f9e24ecc7"},
};

class AesBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(AesBlock, EncryptsAndDecryptsInPlace) {
  const BlockCase &c = GetParam();
  const auto key = hex(c.key);
  aes_context ctx{};
  // The length is passed in bytes here. ASSERT ends the test on failure, since nothing after it
  // means anything without a key schedule.
  ASSERT_EQ(0, aes_set_key(key.data(), static_cast<uint8_t>(key.size()), &ctx));
  auto block = hex(c.plain);
  // Input and output are the same buffer, so this also checks that the cipher does not read input
  // bytes it has already overwritten.
  ASSERT_EQ(0, aes_encrypt(block.data(), block.data(), &ctx));
  EXPECT_EQ(hex(c.cipher), block);
  // Starts from the ciphertext left in block by the call above, not from the table's copy.
  ASSERT_EQ(0, aes_decrypt(block.data(), block.data(), &ctx));
  EXPECT_EQ(hex(c.plain), block);
}

INSTANTIATE_TEST_SUITE_P(KnownAnswers, AesBlock, ::testing::ValuesIn(kBlockCases),
                         [](const auto &info) { return std::string(info.param.name); });

// SP 800-38A F.2: four blocks under IV 000102...0f.
struct CbcCase {
  const char *name;
  const char *key;
  // 128 digits, that is 64 bytes: one ciphertext block for each of the four blocks in kCbcPlain.
  const char *cipher;
};

constexpr const char *kCbcIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char *kCbcPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

const CbcCase kCbcCases[] = {
    {"cbc128", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"cbc192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"cbc256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Each test gets a fresh context keyed from its case. A failed ASSERT in SetUp keeps the test body
// from running with no key.
class AesCbc : public ::testing::TestWithParam<CbcCase> {
 protected:
  void SetUp() override {
    const auto key = hex(GetParam().key);
    ASSERT_EQ(0, aes_set_key(key.data(), static_cast<uint8_t>(key.size()), &ctx_));
  }
  // Holds the key only. The chaining value lives in the caller's iv buffer, so one context serves
  // both directions and restarting a chain needs no new key.
  aes_context ctx_{};
};

TEST_P(AesCbc, FourBlocksInOneCallEncryptAndDecrypt) {
  auto iv = hex(kCbcIv);
  std::vector<uint8_t> out(64);
  // The length argument counts 16-byte blocks, not bytes: 4 blocks fill the 64 bytes of out. iv
  // must be writable, because the call updates it.
  ASSERT_EQ(0, aes_cbc_encrypt(hex(kCbcPlain).data(), out.data(), 4, iv.data(), &ctx_));
  const auto cipher = hex(GetParam().cipher);
  EXPECT_EQ(cipher, out);
  // The IV ends as the last ciphertext block.
  EXPECT_EQ(std::vector<uint8_t>(cipher.end() - 16, cipher.end()), iv);

  // Encryption has overwritten iv, so the initial value is loaded again; otherwise the first
  // decrypted block would come out wrong.
  iv = hex(kCbcIv);
  auto buf = cipher;
  // In place, each ciphertext block has to be kept before its plaintext replaces it, because it is
  // XORed into the next block.
  ASSERT_EQ(0, aes_cbc_decrypt(buf.data(), buf.data(), 4, iv.data(), &ctx_));
  EXPECT_EQ(hex(kCbcPlain), buf);
  // buf now holds plaintext, so the expected chaining value comes from the untouched cipher copy.
  EXPECT_EQ(std::vector<uint8_t>(cipher.end() - 16, cipher.end()), iv);
}

TEST_P(AesCbc, ConsecutiveCallsContinueTheChain) {
  const auto plain = hex(kCbcPlain);
  const auto cipher = hex(GetParam().cipher);
  auto iv = hex(kCbcIv);
  std::vector<uint8_t> out(64);
  // One block per call with the same iv buffer. For b = 1 the call reads plaintext bytes 16 to 31
  // and chains from ciphertext block 0, which the previous call left in iv.
  for (size_t b = 0; b < 4; ++b)
    ASSERT_EQ(0, aes_cbc_encrypt(plain.data() + 16 * b, out.data() + 16 * b, 1, iv.data(), &ctx_));
  EXPECT_EQ(cipher, out);

  iv = hex(kCbcIv);
  std::vector<uint8_t> back(64);
  // Splits the data in two halves of two blocks. The second call starts at byte 32 and needs
  // ciphertext bytes 16 to 31 as its iv, which this call leaves there.
  ASSERT_EQ(0, aes_cbc_decrypt(cipher.data(), back.data(), 2, iv.data(), &ctx_));
  ASSERT_EQ(0, aes_cbc_decrypt(cipher.data() + 32, back.data() + 32, 2, iv.data(), &ctx_));
  EXPECT_EQ(plain, back);
}

INSTANTIATE_TEST_SUITE_P(Sp80038a, AesCbc, ::testing::ValuesIn(kCbcCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AesKey, UnsupportedLengthsLeaveNoKey) {
  const auto good = hex("000102030405060708090a0b0c0d0e0f");
  const uint8_t key[32] = {};
  // Mostly neighbours of the accepted byte counts 16 and 32 and bit counts 128 and 192, plus the
  // extremes 0 and 255. Lengths above 32 exceed the key array, so the test relies on their being
  // rejected before the key is read.
  for (uint8_t len : {0, 1, 15, 17, 20, 31, 33, 64, 127, 129, 191, 193, 255}) {
    SCOPED_TRACE(static_cast<int>(len));
    aes_context ctx{};
    // A context that held a key loses it.
    ASSERT_EQ(0, aes_set_key(good.data(), 16, &ctx));
    EXPECT_EQ(0xFF, aes_set_key(key, len, &ctx));
    EXPECT_EQ(0, ctx.rnd);
    uint8_t block[16] = {}, iv[16] = {}, out[32] = {};
    // With no key the block calls report 0xFF, while the CBC calls below report 1.
    EXPECT_EQ(0xFF, aes_encrypt(block, block, &ctx));
    EXPECT_EQ(0xFF, aes_decrypt(block, block, &ctx));
    EXPECT_EQ(1, aes_cbc_encrypt(out, out, 2, iv, &ctx));
    EXPECT_EQ(1, aes_cbc_decrypt(out, out, 2, iv, &ctx));
  }
}

TEST(AesKey, RoundCountFollowsTheKeyLengthInBytesOrBits) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  const struct {
    // Rounds are the key's 32-bit words plus 6: 16 bytes are 4 words, giving 10. The last row
    // repeats 32 in the bits column, so both contexts there are set up the same way.
    uint8_t bytes, bits, rounds;
  } cases[] = {{16, 128, 10}, {24, 192, 12}, {32, 32, 14}};  // 256 bits do not fit the length
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bytes));
    aes_context by_bytes{}, by_bits{};
    EXPECT_EQ(0, aes_set_key(key, c.bytes, &by_bytes));
    EXPECT_EQ(0, aes_set_key(key, c.bits, &by_bits));
    EXPECT_EQ(c.rounds, by_bytes.rnd);
    EXPECT_EQ(c.rounds, by_bits.rnd);
    // One 16-byte round key per round plus the initial one: 176, 208 or 240 bytes. Anything in
    // ksch beyond that is not compared.
    EXPECT_EQ(0, memcmp(by_bytes.ksch, by_bits.ksch, 16u * (c.rounds + 1u)));
  }
}

// The on-the-fly variants: encryption leaves the last round key in the work
// key, decryption takes it and restores the original key.
TEST(AesOnTheFly, Key128EncryptsAsFips197AndRestoresTheWorkKey) {
  const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto plain = hex("3243f6a8885a308d313198a2e0370734");
  std::vector<uint8_t> work(16), out(16), back(16);
  aes_encrypt_128(plain.data(), out.data(), key.data(), work.data());
  EXPECT_EQ(hex("3925841d02dc09fbdc118597196a0b32"), out);
  // Round key 10 of FIPS 197 appendix A.1.
  EXPECT_EQ(hex("d014f9a8c9ee2589e13f0cc8b6630ca6"), work);

  // work is both the key read and the key written, so the schedule has to run backwards in place.
  aes_decrypt_128(out.data(), back.data(), work.data(), work.data());
  EXPECT_EQ(plain, back);
  EXPECT_EQ(key, work);
}

TEST(AesOnTheFly, Key128WithASeparateKeyBuffer) {
  const auto key = hex("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> work(16), last(16), block = hex("00112233445566778899aabbccddeeff");
  aes_encrypt_128(block.data(), block.data(), key.data(), work.data());
  EXPECT_EQ(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), block);
  last = work;
  // The 0xEE fill differs from the key, so a match below shows that the call wrote the buffer.
  std::vector<uint8_t> work2(16, 0xEE);
  aes_decrypt_128(block.data(), block.data(), last.data(), work2.data());
  EXPECT_EQ(hex("00112233445566778899aabbccddeeff"), block);
  EXPECT_EQ(key, work2);
  EXPECT_EQ(work, last) << "the key argument is only read";
}

TEST(AesOnTheFly, Key256EncryptsAsFips197AndRestoresTheWorkKey) {
  const struct {
    // A null round14 skips the check of the work key for that case.
    const char *key, *plain, *cipher, *round14;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089", nullptr},
      // FIPS 197 appendix A.3: words 56-59 are the last round key.
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "6bc1bee22e409f96e93d7e117393172a",
       "f3eed1bdb5d2a03c064b5a7e3db181f8", "fe4890d1e6188d0b046df344706c631e"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = hex(c.key);
    std::vector<uint8_t> work(32), out(16), back(16);
    aes_encrypt_256(hex(c.plain).data(), out.data(), key.data(), work.data());
    EXPECT_EQ(hex(c.cipher), out);
    if (c.round14 != nullptr) {
      // The 32-byte work key ends as schedule words 56 to 63, of which AES-256 uses only 56 to 59,
      // so just the first half is compared.
      EXPECT_EQ(hex(c.round14), std::vector<uint8_t>(work.begin(), work.begin() + 16));
    }
    aes_decrypt_256(out.data(), back.data(), work.data(), work.data());
    EXPECT_EQ(hex(c.plain), back);
    EXPECT_EQ(key, work);
  }
}

// The on-the-fly and the scheduled forms agree on arbitrary data.
TEST(AesOnTheFly, AgreesWithTheScheduledCipher) {
  uint8_t key[32], block[16];
  // The cast keeps the low byte: i = 7 gives 0xA5 ^ 259, which is 0x1A6, stored as 0xA6.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i * 11 + 3);
  // A length of 16 uses just the first half of key. 24 is left out because the on-the-fly calls
  // used here take 128-bit and 256-bit keys.
  for (uint8_t len : {16, 32}) {
    aes_context ctx{};
    ASSERT_EQ(0, aes_set_key(key, len, &ctx));
    uint8_t scheduled[16], fly[16], work[32];
    ASSERT_EQ(0, aes_encrypt(block, scheduled, &ctx));
    if (len == 16)
      aes_encrypt_128(block, fly, key, work);
    else
      aes_encrypt_256(block, fly, key, work);
    EXPECT_EQ(0, memcmp(scheduled, fly, 16)) << static_cast<int>(len);
  }
}

}  // namespace
