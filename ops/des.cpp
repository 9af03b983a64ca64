/*
 * Implements DES with the bits of each byte numbered from the least significant end, as single DES
 * or two-key triple DES. The constructor builds one or two key schedules, and process runs each
 * 8-byte block through load, initial permutation, sixteen rounds per stage, final permutation and
 * store. The per-byte bit reversal is folded into the lookup tables built once by T, so blocks
 * need no separate reversal step.
 */
#include "ops/des.h"

#include <array>
#include <bit>
#include <cstring>

namespace travox {
namespace {

// The published tables, bits numbered from 1 at the most significant end.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kIP, so the final permutation undoes the initial one.
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts sum to 28, so C and D return to their starting rotation after the sixteenth round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each S-box is sixty-four entries laid out as four rows of sixteen, read at row * 16 + col.
constexpr uint8_t kS[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}};

// Swaps nibbles, then bit pairs, then single bits; for example 0x01 becomes 0x80.
uint8_t Reverse8(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Bit n (1 = most significant) of a width-bit value.
inline uint64_t Bit(uint64_t v, int n, int width) { return (v >> (width - n)) & 1; }

// Output bit i, counted from the most significant end of an outBits-wide result, is input bit
// table[i]; with kIP, output bit 1 is input bit 58.
uint64_t Permute(uint64_t v, const uint8_t* table, int outBits, int inBits) {
  uint64_t r = 0;
  for (int i = 0; i < outBits; ++i) r = r << 1 | Bit(v, table[i], inBits);
  return r;
}

// Lookup tables built once: the initial and final permutations per input byte, with
// the byte bit order of this cipher folded in, and the S-boxes combined with P.
struct Tables {
  // ip[j][b] is the permuted contribution of byte j (0 = most significant) holding b; a
  // permutation only moves bits, so ORing eight lookups gives the whole result.
  uint64_t ip[8][256];
  uint64_t fp[8][256];
  uint32_t sp[8][64];
  Tables() {
    for (int j = 0; j < 8; ++j) {
      for (int b = 0; b < 256; ++b) {
        // The byte is reversed before permuting, so the input bits are renumbered from the least
        // significant end.
        const uint64_t in = static_cast<uint64_t>(Reverse8(static_cast<uint8_t>(b))) << (56 - 8 * j);
        ip[j][b] = Permute(in, kIP, 64, 64);
        // Here the reversal comes after permuting and is applied to every output byte, so the
        // result bytes carry the same numbering.
        uint64_t out = Permute(static_cast<uint64_t>(b) << (56 - 8 * j), kFP, 64, 64);
        uint64_t rev = 0;
        for (int k = 0; k < 8; ++k) rev |= static_cast<uint64_t>(Reverse8(static_cast<uint8_t>(out >> (8 * k)))) << (8 * k);
        fp[j][b] = rev;
      }
    }
    for (int s = 0; s < 8; ++s) {
      for (int x = 0; x < 64; ++x) {
        // The row comes from the outer bits of the 6-bit input and the column from the middle
        // four; x = 33 gives row 3, column 0.
        const int row = (x >> 4 & 2) | (x & 1), col = x >> 1 & 0xF;
        // S-box s fills nibble s counted from the top, so the XOR of all eight sp entries equals P
        // applied to the joined S-box outputs.
        const uint32_t v = static_cast<uint32_t>(kS[s][row * 16 + col]) << (28 - 4 * s);
        sp[s][x] = static_cast<uint32_t>(Permute(v, kP, 32, 32));
      }
    }
  }
};

// A function-local static is built once, on first use, and the language makes that initialisation
// thread-safe.
const Tables& T() {
  static const Tables tables;
  return tables;
}

// Reads the bytes big-endian whatever the host order.
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;  // byte 0 holds bits 1 to 8
}

// The inverse of Load64.
void Store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

// The key bytes are reversed, reduced by PC1 to 56 bits and split into 28-bit halves C and D.
// These are rotated per kShifts, and PC2 gives each round's 48-bit key, stored as eight 6-bit
// pieces.
void FileCipher::MakeSchedule(const uint8_t key[8], Schedule& s) {
  uint8_t rev[8];
  for (int i = 0; i < 8; ++i) rev[i] = Reverse8(key[i]);
  const uint64_t cd = Permute(Load64(rev), kPC1, 56, 64);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF, d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  for (int r = 0; r < 16; ++r) {
    for (int n = 0; n < kShifts[r]; ++n) {
      // The rotation stays inside 28 bits: bit 27 wraps to bit 0 and the mask drops the bit pushed
      // past it.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    const uint64_t k = Permute(static_cast<uint64_t>(c) << 28 | d, kPC2, 48, 56);
    // Piece 0 takes bits 47 to 42 and piece 7 bits 5 to 0, matching the order of the S-boxes.
    for (int i = 0; i < 8; ++i) s.k[r][i] = static_cast<uint8_t>(k >> (42 - 6 * i) & 0x3F);
  }
}

uint64_t FileCipher::InitialPermutation(uint64_t block) {
  const Tables& t = T();
  uint64_t x = 0;
  for (int j = 0; j < 8; ++j) x |= t.ip[j][block >> (56 - 8 * j) & 0xFF];
  return x;
}

uint64_t FileCipher::FinalPermutation(uint64_t block) {
  const Tables& t = T();
  uint64_t out = 0;
  for (int j = 0; j < 8; ++j) out |= t.fp[j][block >> (56 - 8 * j) & 0xFF];
  return out;
}

uint64_t FileCipher::Rounds(uint64_t block, const Schedule& s, bool decrypt) {
  const Tables& t = T();
  uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
  for (int round = 0; round < 16; ++round) {
    // Deciphering applies the same round keys in reverse order.
    const uint8_t* k = s.k[decrypt ? 15 - round : round];
    // Two copies of r side by side let each 6-bit expansion window wrap around the 32-bit half.
    const uint64_t d = static_cast<uint64_t>(r) << 32 | r;
    uint32_t f = t.sp[0][((d >> 27) & 0x3F) ^ k[0]];  // expansion: bits 32, 1..5
    // For i = 1 the shift of 55 selects bits 4 to 9 of r; for i = 7 it selects bits 28 to 32 and
    // then bit 1.
    for (int i = 1; i < 8; ++i) f ^= t.sp[i][((d >> (59 - 4 * i)) & 0x3F) ^ k[i]];
    const uint32_t next = l ^ f;
    l = r;
    r = next;
  }
  // The halves leave the last round swapped, as the final permutation expects.
  return static_cast<uint64_t>(r) << 32 | l;
}

// A negative length copies nothing and a length over 16 copies 16 bytes. Any length above 8
// selects triple DES, with the second schedule built from bytes 8 to 15.
FileCipher::FileCipher(const uint8_t* key, int32_t keyLength) {
  uint8_t k[16] = {};
  const int n = keyLength < 0 ? 0 : keyLength > 16 ? 16 : keyLength;
  if (key != nullptr) std::memcpy(k, key, static_cast<std::size_t>(n));
  triple_ = keyLength > 8;
  MakeSchedule(k, k1_);
  if (triple_) MakeSchedule(k + 8, k2_);
}

// Only whole blocks are processed; with len 20, blocks start at offsets 0 and 8 and bytes 16 to 19
// are left unchanged.
void FileCipher::process(uint8_t* data, std::size_t len, bool decrypt) const {
  for (std::size_t off = 0; off + 8 <= len; off += 8) {
    // The final and initial permutations between the stages of triple DES cancel.
    uint64_t b = InitialPermutation(Load64(data + off));
    if (!triple_) {
      b = Rounds(b, k1_, decrypt);
    } else {
      // The middle stage runs in the opposite direction with k2, so enciphering is E-D-E and
      // deciphering is D-E-D.
      b = Rounds(Rounds(Rounds(b, k1_, decrypt), k2_, !decrypt), k1_, decrypt);
    }
    Store64(data + off, FinalPermutation(b));
  }
}

}  // namespace travox
