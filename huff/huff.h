// The entropy coder: token stream <-> bit stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.h"
#include "common/stream.h"
#include "container/token.h"
#include "container/token_spool.h"
#include "huff/tree.h"

namespace zubo {

// The class of a distance token v >= 0: 0 for 0, else the number of
// significant bits of v.  Class k >= 2 is followed by the k - 1 bits below
// the top one.
std::int32_t dist_class(std::int32_t v);

// Builds both trees from counts, stores them, and codes the token stream
// (read once, from its start) into out.  count receives the whole bytes
// written, the final partial byte not included.  tables is reset first and
// afterwards holds both trees and their code words.  Returns 0 or -1.
int huff_encode(TokenSpool& tokens_in, const TokenCounts& counts, ByteWriter& out, std::int32_t& count,
                CodeTables& tables, Failure& failure);

// The same from a stream of 4-byte tokens, counted in a first pass.
int huff_encode(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables, Failure& failure);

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
