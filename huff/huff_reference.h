// The reference entropy coder: the decoder that walks each code word down
// its tree one bit at a time, the encoder fed 4-byte tokens, and the code
// table dump.  The tests, fuzzers and benchmarks hold the fast coders
// against them; they are not part of the shipped library.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.h"
#include "common/byte_io.h"
#include "huff/huff.h"

namespace zubo {

// The same from a stream of 4-byte tokens, counted in a first pass into a
// spool of blocks of at most block_bytes bytes, coded on up to `threads`
// threads (0: one per core).
int huff_encode(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables, Failure& failure,
                std::size_t block_bytes = std::size_t{1} << 20, unsigned threads = 0);

// The entropy encoder as the format walks it: a counting pass over the
// 4-byte tokens, both trees stored, then every token through the bit packer
// one field at a time, a distance as its class' code word and then its
// extra bits.  The yardstick of the encoder that codes blocks at once.
int huff_encode_reference(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables,
                          Failure& failure);

// Reads both stored trees from in and decodes 4-byte tokens into tokens_out
// until token_bytes bytes are written: the reference decoder, a tree walk per
// code word.  Returns 0 or -1.
int huff_decode(ByteReader& in, ByteWriter& tokens_out, std::int32_t token_bytes, Failure& failure);

// Diagnostics: a code word written out, leaf branch first; and one line per
// leaf of the literal/length tree below node.
std::string code_bits_string(const CodeTables& tables, std::int32_t node);
std::string dist_code_bits_string(const CodeTables& tables, std::int32_t node);
std::string dump_tree(const CodeTables& tables, std::int32_t node);

}  // namespace zubo
