// The block coder: the entropy encoder's second pass, spool entries in,
// code words out.
//
// Once both trees are stored, every token becomes its code word, and a
// distance the code word of its class followed by the bits below the
// class' top bit.  This is the one pass over the whole token stream, so
// coding a token must cost a handful of instructions: each field is a
// precomputed (code, length) looked up by what the entry holds (a
// literal's byte, a match's head byte, a distance token), merged into a
// 64-bit word at the current bit, and the word is stored whole once per
// token or two, the output advancing by the whole bytes it holds.  Those
// are the bytes of a packer that writes a bit at a time.
//
// A block is coded into memory from a given bit of its first byte, so that
// blocks can be coded at once on several threads and joined (huff_encode
// does that).  The coder trusts nothing it reads to stay in bounds: a run
// or a match near the block's end goes through the entry reader, which
// checks each entry against the end; elsewhere a stretch of entries is
// taken at once only as far as the output has room for its worst case.
// How far it trusts the entries themselves is the caller's to say: the
// entries the parse wrote and the spool kept in memory are sound, and
// those read back from the scratch file are checked one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "huff/tree.h"
#include "tokens/spool_entry.h"
#include "tokens/token.h"

namespace zubo::block_coder {

// A code word, or the class code and extra bits of a distance, as one
// field: `len` bits from bit 0 of `bits`.
struct Field {
  std::uint64_t bits;
  std::int32_t len;
};

// The field of distance token v: its class' code word, then the bits of v
// below its top one.  A field longer than MAX_CODE_BITS has the length
// MAX_CODE_BITS + 1, which the packer refuses.
Field distance_field(std::span<const HuffNode> dist, std::uint32_t v);

// The coder stores whole 64-bit words at the output.
inline constexpr std::size_t STORE_BYTES = sizeof(std::uint64_t);
// The most bits merged between two stores.  Up to 7 bits wait from the
// store before, and 7 + 56 leave the word a bit to spare: the shift that
// drops the bytes stored then never reaches 64, where a shift would keep
// what it should drop.  A longer code word (a tree deeper than 56 levels,
// which only distance classes beyond the window can make) goes through the
// packer instead.
inline constexpr std::int32_t MERGE_BITS = 56;
static_assert(MERGE_BITS + 7 < 8 * static_cast<std::int32_t>(STORE_BYTES), "merged bits and pending bits fit a word");
// Every distance token the dictionary encoder writes is below this.
inline constexpr std::uint32_t NEAR = WINDOW_SIZE;
// The longest entry: a run of MAX_RUN_LITERALS literals and its head.
inline constexpr std::size_t LONGEST_ENTRY = 1 + spool::MAX_RUN_LITERALS;
// A store advances the output by at most 7 bytes, and each store takes at
// least one byte of entries with it (a literal, or a third of a match,
// whose two fields take two stores at most): an entry of n bytes advances
// the output by at most this many times n.
inline constexpr std::size_t OUTPUT_PER_ENTRY_BYTE = 7;
// Output room one entry may need: its advance, and the whole word the
// last store writes from where it stands.
inline constexpr std::size_t ENTRY_ROOM = OUTPUT_PER_ENTRY_BYTE * LONGEST_ENTRY + STORE_BYTES;
// Output room to give beyond a block's own bytes.  Within its room the
// fast loop takes a stretch of entries whose worst case fits what is
// left, which near the block's end is little more than this margin: a
// larger margin leaves fewer, longer stretches.
inline constexpr std::size_t FAST_MARGIN = std::size_t{64} << 10;

// The tables of the fast loop, one block of plain arrays that the loop
// reaches through one base register, indexed by what the entries hold.
struct FastTables {
  std::array<std::uint64_t, 256> literal_code;
  std::array<std::uint32_t, 256> literal_bits;
  std::array<std::uint64_t, 256> head_code;  // by the head of a match entry
  std::array<std::uint32_t, 256> head_bits;
  std::array<std::uint64_t, NEAR> near_code;  // class code and extra bits, by distance token
  std::array<std::uint32_t, NEAR> near_bits;
  // The most bits that may wait before the fields of any entry, with no
  // store between: 63 less the longest entry's (two literals, or a match).
  std::uint32_t open_bits;
};

// Everything the coding needs, made once from the trees.
struct CodeBook {
  std::array<std::uint64_t, LITLEN_SYMBOLS> code{};
  std::array<std::int32_t, LITLEN_SYMBOLS> len{};
  std::array<std::int64_t, DIST_SYMBOLS> class_bits{};  // class code and extra bits
  std::span<const HuffNode> dist;
  FastTables fast_tables{};

  // Some code word or field of a symbol the counts hold is longer than
  // MERGE_BITS: code_entries cannot take this book.
  bool wide = false;
  // Two literals, and a match's length and distance fields, always fit
  // between two stores: what the fast loop asks.
  bool fast = false;
};

// The book for trees whose code words `tables` holds, built from `counts`.
std::unique_ptr<const CodeBook> make_code_book(const CodeTables& tables, const TokenCounts& counts);

// The bits that tokens with these counts take.
std::int64_t coded_bits(const CodeBook& book, const TokenCounts& counts);

// Where coding stands: the output position, and the `nbits` (at most 7)
// bits waiting in the low end of `acc`, every bit above them 0.
struct Emitter {
  std::uint8_t* p;
  std::uint64_t acc;
  std::uint32_t nbits;
};

// How far the coder may trust a block's entries.
enum class Entries {
  // Only entries that the dictionary encoder writes, every distance within
  // the window: a block the spool kept in memory whose counts have no class
  // beyond the window's.  Anything else in it still cannot make the coder
  // read or write out of bounds, and shows in the bits it takes.
  as_written,
  // Any bytes: each entry that is not as the dictionary encoder writes it
  // is checked and coded on its own.
  checked,
};

// Which fast loop codes the stretches of entries: the fastest this
// processor runs, or the one compiled from portable code (tests hold the
// two against each other).
enum class Loop { fastest, portable };

// Codes the entries from `at` until `end` with a book that is not wide;
// returns end, or nullptr at a damaged entry or once the output has passed
// `limit`, behind which ENTRY_ROOM bytes must be writable.
const std::uint8_t* code_entries(const CodeBook& book, const std::uint8_t* at, const std::uint8_t* end,
                                 Emitter& emitter, const std::uint8_t* limit, Entries entries,
                                 Loop loop = Loop::fastest);

}  // namespace zubo::block_coder
