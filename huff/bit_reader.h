// Reading the bit stream: bytes -> bit fields, least significant bit first.
//
// A field is stored from its bit 0 upward and each byte fills from its bit 0
// to its bit 7, with no alignment anywhere (huff/bit_writer.h writes them).
// Every reader of compressed bits goes through this one: the stored trees
// read field by field, the code words and extra bits of the tokens, the
// careful path and the fast loop alike.
//
// The reader keeps up to 64 bits in a buffer, the next bit in bit 0, topped
// up a whole 8-byte word at a time where eight bytes are at hand and a byte
// at a time at the end of them.  Above the bits it counts the buffer holds
// either 0 or the very bits that follow in the input (a word is loaded
// whole, and only the bytes that fit are counted), so a table may be looked
// up with more bits than are counted: a code word that the table resolves
// within the counted bits is the one a walk would find.
//
// refill() tops up only from the bytes the byte reader holds at that moment;
// asking it for its next block is the caller's business.  That lets whoever
// feeds the decoder say what the end of the bytes at hand means: the end of
// the input (restoring a file), the end of a caller's piece (a stream, which
// waits for the next), or the end of a stretch handed to a thread (a range,
// which stops).  bits_taken() counts the bits consumed, so the input can be
// left right behind the last byte the stream needed.
//
// get_bits(), the field reader of the stored trees and of the reference
// decoder, reads as the format's reader does: a byte only when a bit of it
// is wanted, from the byte reader's next block where need be, so that
// reading exactly the bits a stream holds never takes a byte past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/failure.h"
#include "common/invariant.h"
#include "common/byte_io.h"
#include "huff/bits.h"

namespace zubo {

// A refill reads one 8-byte word, little-endian, at any byte address.
inline constexpr int REFILL_WORD_BYTES = 8;
// The bits a refill leaves in the buffer, at least, where a word is at
// hand: it takes every whole byte that fits below the buffer's 64 bits.
inline constexpr int REFILLED_BITS = 56;

// Tops up a bit buffer holding bits_in_buffer (below 64) bits from the
// REFILL_WORD_BYTES readable bytes at `next`; returns the bytes it took.
inline std::size_t refill_from(std::uint64_t& bits, int& bits_in_buffer, const std::uint8_t* next) {
  ZUBO_INVARIANT(bits_in_buffer >= 0 && bits_in_buffer < 64);
  std::uint64_t word;
  std::memcpy(&word, next, REFILL_WORD_BYTES);
  bits |= word << bits_in_buffer;
  const auto bytes_taken = static_cast<std::size_t>(63 - bits_in_buffer) >> 3;
  bits_in_buffer |= REFILLED_BITS;  // the same as adding 8 bits per byte taken
  return bytes_taken;
}

class BitReader {
 public:
  explicit BitReader(ByteReader& in) : in(in) {}
  // Starts at bit first_bit (0 to 7) of the reader's next byte.
  BitReader(ByteReader& in, int first_bit) : in(in) { restart(first_bit); }
  // Starts over there, with nothing buffered, after the reader was moved.
  void restart(int first_bit);

  // At least REFILLED_BITS + 1 bits in the buffer, or every byte at hand.
  void refill() {
    if (bits_in_buffer > REFILLED_BITS) return;
    if (in.available() >= REFILL_WORD_BYTES) {
      in.skip(refill_from(bits, bits_in_buffer, in.data()));
      return;
    }
    refill_slowly();
  }

  std::uint64_t peek() const { return bits; }
  void consume(int n) {
    bits >>= n;
    bits_in_buffer -= n;
  }
  // The bits taken so far, counted from the reader's first byte.
  std::uint64_t bits_taken() const { return 8 * in.position() - static_cast<std::uint64_t>(bits_in_buffer); }

  // The next n bits (0..MAX_FIELD_BITS), bit 0 the first read; -1 with the
  // failure record filled when the input ends first.  A 32-bit field of all
  // ones cannot be told from a failure; no caller reads more than 30 bits.
  std::int32_t get_bits(std::int32_t n, Failure& failure);

  ByteReader& in;
  std::uint64_t bits = 0;  // the next bit in bit 0
  int bits_in_buffer = 0;

 private:
  void refill_slowly();
};

}  // namespace zubo
