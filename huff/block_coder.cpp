// The block coder: the loops that turn spool entries into code words.
//
// The work is the same in every loop: per token a field or two looked up
// by what the entry holds, merged into a 64-bit word, and a store of the
// word.  What differs is how much of the entry they check and which
// instructions they are made of.
//
// Measured on dickens (callgrind, one thread, the instructions of the
// coding functions over the 3.79 M tokens), coding took 39 instructions a
// token when each code word was stored on its own and every entry was
// read through the checking reader; it takes under 15 with two fields per
// store, the entries of blocks kept in memory taken as the parse wrote
// them, and the loop written out for BMI2 below.  The parse before it
// takes about 45 instructions per input byte.
#include "huff/block_coder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/hot.h"
#include "huff/bits.h"
#include "huff/huff.h"

namespace zubo::block_coder {

Field distance_field(std::span<const HuffNode> dist, std::uint32_t v) {
  std::int32_t k = dist_class(static_cast<std::int32_t>(v));
  const HuffNode& cls = dist[static_cast<std::size_t>(k)];
  if (k <= 1) return {cls.code, cls.len};
  std::uint64_t extra = v & ((std::uint64_t{1} << (k - 1)) - 1);
  if (cls.len + k - 1 > MAX_CODE_BITS) return {0, MAX_CODE_BITS + 1};  // refused by the packer
  return {cls.code | extra << cls.len, cls.len + k - 1};
}

std::unique_ptr<const CodeBook> make_code_book(const CodeTables& tables, const TokenCounts& counts) {
  auto made = std::make_unique<CodeBook>();
  CodeBook& book = *made;
  book.dist = tables.dist_nodes;
  std::int32_t longest_literal = 0, longest_length = 0, longest_distance = 0;
  for (std::size_t s = 0; s < book.code.size(); ++s) {
    book.code[s] = tables.litlen_nodes[s].code;
    book.len[s] = tables.litlen_nodes[s].len;
    if (counts.litlen[s] == 0) continue;
    std::int32_t& longest = s >= static_cast<std::size_t>(LITERAL_BASE) ? longest_literal : longest_length;
    longest = std::max(longest, book.len[s]);
  }
  for (std::size_t k = 0; k < book.class_bits.size(); ++k) {
    book.class_bits[k] = tables.dist_nodes[k].len + (k > 1 ? static_cast<std::int64_t>(k) - 1 : 0);
    if (counts.dist[k] != 0) longest_distance = std::max(longest_distance, static_cast<std::int32_t>(book.class_bits[k]));
  }
  book.wide = std::max({longest_literal, longest_length, longest_distance}) > MERGE_BITS;
  book.fast = 2 * longest_literal <= MERGE_BITS && longest_length + longest_distance <= MERGE_BITS;
  FastTables& t = book.fast_tables;
  if (book.fast)
    t.open_bits = static_cast<std::uint32_t>(MERGE_BITS + 7 - std::max(2 * longest_literal, longest_length + longest_distance));

  for (std::size_t b = 0; b < 256; ++b) {
    t.literal_code[b] = book.code[b + LITERAL_BASE];
    t.literal_bits[b] = static_cast<std::uint32_t>(book.len[b + LITERAL_BASE]);
  }
  // The heads past the narrow match heads stay empty: the checked loop
  // leaves them to the entry reader, and the other never meets them.
  for (std::size_t length_token = 0; length_token < static_cast<std::size_t>(LITERAL_BASE); ++length_token) {
    t.head_code[spool::MATCH_HEAD + length_token] = book.code[length_token];
    t.head_bits[spool::MATCH_HEAD + length_token] = static_cast<std::uint32_t>(book.len[length_token]);
  }
  for (std::uint32_t v = 0; v < NEAR; ++v) {
    if (counts.dist[static_cast<std::size_t>(dist_class(static_cast<std::int32_t>(v)))] == 0) continue;
    const Field f = distance_field(book.dist, v);
    t.near_code[v] = f.bits;
    t.near_bits[v] = static_cast<std::uint32_t>(f.len);
  }
  return made;
}

std::int64_t coded_bits(const CodeBook& book, const TokenCounts& counts) {
  std::int64_t bits = 0;
  for (std::size_t s = 0; s < counts.litlen.size(); ++s) bits += std::int64_t{counts.litlen[s]} * book.len[s];
  for (std::size_t k = 0; k < counts.dist.size(); ++k) bits += std::int64_t{counts.dist[k]} * book.class_bits[k];
  return bits;
}

namespace {

// The fast loop: codes the entries that start before `stop`, and returns
// behind the last one, or, if Checked, at the first entry it leaves to the
// entry reader.  Every entry that starts before stop must lie before the
// end of the block, and the output must have room for
// OUTPUT_PER_ENTRY_BYTE bytes per entry byte and a store.
//
// Unchecked, it takes the entries as the parse wrote them, all narrow
// matches within the window: the blocks the spool kept in memory, whose
// counts have no class beyond the window's.  It still cannot read outside
// its tables whatever the entries hold, and a block that is not what its
// counts say is caught by the bits it takes.  Checked, it stops at any
// other entry: the blocks read back from the scratch file, and the rare
// ones with far distances.
//
// Code words are merged into a 64-bit word at bit `nbits`, the word is
// stored whole, and the output advances by the whole bytes it holds.  A
// match's two fields share one store, and so do two literals; the odd
// literal of a run is left waiting for the next entry where its fields
// still fit behind it, which is nearly always (only a long code word needs
// the store).  The state lives in locals, as the stores through the byte
// pointer could alias anything else.
template <bool Checked>
[[gnu::always_inline]] inline const std::uint8_t* code_fast(const CodeBook& book, const std::uint8_t* at,
                                                            const std::uint8_t* const stop, Emitter& emitter) {
  const FastTables& t = book.fast_tables;
  std::uint8_t* p = emitter.p;
  std::uint64_t acc = emitter.acc;
  std::uint32_t nbits = emitter.nbits;
  auto merge = [&](std::uint64_t code, std::uint32_t bits) {
    acc |= code << nbits;
    nbits += bits;
  };
  auto literal = [&](std::size_t byte) { merge(t.literal_code[byte], t.literal_bits[byte]); };
  auto store = [&] {
    std::memcpy(p, &acc, STORE_BYTES);
    p += nbits >> 3;
    acc >>= nbits & ~7u;
    nbits &= 7;
  };
  while (at < stop) {
    const std::size_t head = at[0];
    if (head >= spool::MATCH_HEAD) {
      std::size_t distance_token = at[1] | std::size_t{at[2]} << 8;
      if constexpr (Checked) {
        if (head >= spool::WIDE_MATCH_HEAD || distance_token >= NEAR) break;
      } else {
        distance_token &= NEAR - 1;
      }
      merge(t.head_code[head], t.head_bits[head]);
      merge(t.near_code[distance_token], t.near_bits[distance_token]);
      at += spool::MATCH_BYTES;
      store();
      continue;
    }
    // head + 1 literals follow the head.
    const std::uint8_t* const end = at + 2 + head;
    for (++at; end - at >= 2; at += 2) {
      literal(at[0]);
      literal(at[1]);
      store();
    }
    if (at < end) {
      literal(*at++);
      if (nbits > t.open_bits) store();
    }
  }
  // What follows takes at most 7 waiting bits.
  if (nbits > 7) store();
  emitter = {p, acc, nbits};
  return at;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The unchecked fast loop written out for processors with BMI2, where it
// codes most of the entries.  Compiled from the loop above it takes a
// fifth more instructions: compilers keep a copy of the bit count beside
// the one they update and move it back after every store, reload the
// tables' addresses for every run, and count a run's literals on a
// register of their own and work the pointer out again afterwards.  Here
// the word and the count are updated where they live, every field is
// shifted straight from its table, the constant 3 waits in a register so
// that a store takes no copy of the count, and the runs of one literal
// (a quarter of them in text) and of an even count take the short ways.
// The same steps as the loop above, in the same order: the same bytes.
ZUBO_TARGET_BMI2 const std::uint8_t* code_fast_unchecked_bmi2(const CodeBook& book, const std::uint8_t* at,
                                                               const std::uint8_t* stop, Emitter& emitter) {
  std::uint8_t* p = emitter.p;
  std::uint64_t acc = emitter.acc;
  std::uint64_t nbits = emitter.nbits;
  const std::uint64_t three = 3;
  std::uint64_t head, index, shifted;
  const std::uint8_t* end;
  // Labels: 1 an entry, 2 a store and the next entry, 3 a run, 4 two
  // literals, 5 an odd count of three or more, 6 a run's odd literal, 7
  // the next entry, 8 a run of one literal, 9 the end.
  asm("cmp %[stop], %[at]\n\t"
      "jae 9f\n"
      "1:\n\t"
      "movzbl (%[at]), %k[head]\n\t"
      "cmp $0x7f, %k[head]\n\t"
      "jbe 3f\n\t"
      "movzwl 1(%[at]), %k[index]\n\t"
      "and $0xfff, %k[index]\n\t"
      "shlx %[n], %c[head_code](%[tables],%[head],8), %[shifted]\n\t"
      "or %[shifted], %[acc]\n\t"
      "add %c[head_bits](%[tables],%[head],4), %k[n]\n\t"
      "shlx %[n], %c[near_code](%[tables],%[index],8), %[shifted]\n\t"
      "or %[shifted], %[acc]\n\t"
      "add %c[near_bits](%[tables],%[index],4), %k[n]\n\t"
      "add $3, %[at]\n"
      "2:\n\t"
      "mov %[acc], (%[p])\n\t"
      "shrx %[three], %[n], %[shifted]\n\t"
      "add %[shifted], %[p]\n\t"
      "shl $3, %[shifted]\n\t"
      "shrx %[shifted], %[acc], %[acc]\n\t"
      "and $7, %k[n]\n\t"
      "cmp %[stop], %[at]\n\t"
      "jb 1b\n\t"
      "jmp 9f\n"
      "3:\n\t"
      "test %k[head], %k[head]\n\t"
      "jz 8f\n\t"
      "lea 2(%[at],%[head]), %[end]\n\t"
      "add $1, %[at]\n\t"
      "test $1, %b[head]\n\t"
      "jz 5f\n"
      "4:\n\t"
      "movzbl (%[at]), %k[index]\n\t"
      "shlx %[n], %c[literal_code](%[tables],%[index],8), %[shifted]\n\t"
      "or %[shifted], %[acc]\n\t"
      "add %c[literal_bits](%[tables],%[index],4), %k[n]\n\t"
      "movzbl 1(%[at]), %k[index]\n\t"
      "shlx %[n], %c[literal_code](%[tables],%[index],8), %[shifted]\n\t"
      "or %[shifted], %[acc]\n\t"
      "add %c[literal_bits](%[tables],%[index],4), %k[n]\n\t"
      "add $2, %[at]\n\t"
      "mov %[acc], (%[p])\n\t"
      "shrx %[three], %[n], %[shifted]\n\t"
      "add %[shifted], %[p]\n\t"
      "shl $3, %[shifted]\n\t"
      "shrx %[shifted], %[acc], %[acc]\n\t"
      "and $7, %k[n]\n\t"
      "cmp %[end], %[at]\n\t"
      "jb 4b\n\t"
      "test $1, %b[head]\n\t"
      "jnz 7f\n"
      "6:\n\t"
      "movzbl (%[at]), %k[index]\n\t"
      "shlx %[n], %c[literal_code](%[tables],%[index],8), %[shifted]\n\t"
      "or %[shifted], %[acc]\n\t"
      "add %c[literal_bits](%[tables],%[index],4), %k[n]\n\t"
      "add $1, %[at]\n\t"
      "cmp %c[open_bits](%[tables]), %k[n]\n\t"
      "ja 2b\n"
      "7:\n\t"
      "cmp %[stop], %[at]\n\t"
      "jb 1b\n\t"
      "jmp 9f\n"
      "5:\n\t"
      "sub $1, %[end]\n\t"
      "jmp 4b\n"
      "8:\n\t"
      "add $1, %[at]\n\t"
      "jmp 6b\n"
      "9:\n"
      : [at] "+r"(at), [p] "+r"(p), [acc] "+r"(acc), [n] "+r"(nbits), [head] "=&r"(head), [index] "=&r"(index),
        [shifted] "=&r"(shifted), [end] "=&r"(end)
      : [tables] "r"(&book.fast_tables), [stop] "r"(stop), [three] "r"(three),
        [literal_code] "i"(offsetof(FastTables, literal_code)), [literal_bits] "i"(offsetof(FastTables, literal_bits)),
        [head_code] "i"(offsetof(FastTables, head_code)), [head_bits] "i"(offsetof(FastTables, head_bits)),
        [near_code] "i"(offsetof(FastTables, near_code)), [near_bits] "i"(offsetof(FastTables, near_bits)),
        [open_bits] "i"(offsetof(FastTables, open_bits))
      : "cc", "memory");
  if (nbits > 7) {
    std::memcpy(p, &acc, STORE_BYTES);
    p += nbits >> 3;
    acc >>= nbits & ~std::uint64_t{7};
    nbits &= 7;
  }
  emitter = {p, acc, static_cast<std::uint32_t>(nbits)};
  return at;
}
#endif

using FastLoop = const std::uint8_t* (*)(const CodeBook&, const std::uint8_t*, const std::uint8_t*, Emitter&);

template <bool Checked>
const std::uint8_t* code_fast_baseline(const CodeBook& book, const std::uint8_t* at, const std::uint8_t* stop,
                                       Emitter& emitter) {
  return code_fast<Checked>(book, at, stop, emitter);
}
// Shifts by a variable count take one instruction with BMI2 instead of
// three.
template <bool Checked>
ZUBO_TARGET_BMI2 const std::uint8_t* code_fast_bmi2(const CodeBook& book, const std::uint8_t* at,
                                                    const std::uint8_t* stop, Emitter& emitter) {
  return code_fast<Checked>(book, at, stop, emitter);
}

FastLoop fast_loop(Entries entries, Loop loop) {
  const bool checked = entries == Entries::checked;
  if (loop == Loop::fastest && cpu_has_bmi2()) {
#if defined(__x86_64__) && defined(__GNUC__)
    return checked ? code_fast_bmi2<true> : code_fast_unchecked_bmi2;
#else
    return checked ? code_fast_bmi2<true> : code_fast_bmi2<false>;
#endif
  }
  return checked ? code_fast_baseline<true> : code_fast_baseline<false>;
}

}  // namespace

// Stretches away from the block's end, within the room the output has
// left, go through the fast loop where the book allows; the entries it
// leaves, and the last ones, whose bytes it could read past the block, go
// one at a time through the entry reader and all its checks, a store per
// field.
const std::uint8_t* code_entries(const CodeBook& book, const std::uint8_t* at, const std::uint8_t* const end,
                                 Emitter& emitter, const std::uint8_t* const limit, Entries entries, Loop loop) {
  const FastLoop fast = fast_loop(entries, loop);
  Emitter e = emitter;
  auto put = [&](std::uint64_t code, std::int32_t bits) {
    e.acc |= code << e.nbits;
    e.nbits += static_cast<std::uint32_t>(bits);
    std::memcpy(e.p, &e.acc, STORE_BYTES);
    e.p += e.nbits >> 3;
    e.acc >>= e.nbits & ~7u;
    e.nbits &= 7;
  };
  auto code_run = [&](const std::uint8_t* literals, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      put(book.fast_tables.literal_code[literals[i]], static_cast<std::int32_t>(book.fast_tables.literal_bits[literals[i]]));
    return true;
  };
  auto code_match = [&](std::uint32_t length_token, std::uint32_t distance_token) {
    const Field f = distance_field(book.dist, distance_token);
    // A field the book was not made for: the block disagrees with its counts.
    if (f.len > MERGE_BITS) return false;
    put(book.code[length_token], book.len[length_token]);
    put(f.bits, f.len);
    return true;
  };
  while (at < end) {
    if (e.p > limit) return nullptr;
    const auto room = static_cast<std::size_t>(limit - e.p);
    const auto ahead = static_cast<std::size_t>(end - at);
    if (book.fast && ahead >= LONGEST_ENTRY && room >= OUTPUT_PER_ENTRY_BYTE) {
      const std::uint8_t* const stop = at + std::min(ahead - (LONGEST_ENTRY - 1), room / OUTPUT_PER_ENTRY_BYTE);
      at = fast(book, at, stop, e);
      if (at >= stop) continue;
    }
    at = spool::read_entry(at, end, code_run, code_match);
    if (at == nullptr) return nullptr;
  }
  emitter = e;
  return at;
}

}  // namespace zubo::block_coder
