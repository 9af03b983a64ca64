// The DES cipher of the device family's file encryption: the published DES
// tables with the bits of every byte of key, data and result numbered from the
// least significant bit, single DES for keys up to 8 bytes and two-key triple
// DES (encipher K1, decipher K2, encipher K1) for longer keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace travox {

class FileCipher {
 public:
  // key: the first min(keyLength, 16) bytes, zero-padded to 16.
  FileCipher(const uint8_t* key, int32_t keyLength);
  // Enciphers or deciphers whole 8-byte blocks in place; len must be a multiple of 8.
  void process(uint8_t* data, std::size_t len, bool decrypt) const;

 private:
  struct Schedule {
    uint8_t k[16][8];  // 6-bit pieces of each round key
  };
  static void MakeSchedule(const uint8_t key[8], Schedule& s);
  static uint64_t InitialPermutation(uint64_t block);
  static uint64_t FinalPermutation(uint64_t block);
  // The sixteen rounds on a permuted block (its halves swapped at the end).
  static uint64_t Rounds(uint64_t block, const Schedule& s, bool decrypt);
  Schedule k1_{}, k2_{};
  bool triple_ = false;
};

}  // namespace travox
