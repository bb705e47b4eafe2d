// The entropy coder: token stream <-> bit stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.h"
#include "common/stream.h"
#include "huff/tree.h"

namespace zubo {

// The class of a distance token v >= 0: 0 for 0, else the number of
// significant bits of v.  Class k >= 2 is followed by the k - 1 bits below
// the top one.
std::int32_t dist_class(std::int32_t v);

// Reads the token stream twice (rewinding tokens_in between the passes) and
// appends the whole bit stream to out.  count receives the whole bytes
// written, the final partial byte not included.  tables is reset first and
// afterwards holds both trees and their code words.  Returns 0 or -1.
int huff_encode(ByteReader& tokens_in, ByteWriter& out, std::int32_t& count, CodeTables& tables, Failure& failure);

// Reads both stored trees from in and decodes tokens into tokens_out until
// token_bytes bytes are written.  Returns 0 or -1.
int huff_decode(ByteReader& in, ByteWriter& tokens_out, std::int32_t token_bytes, Failure& failure);

// Diagnostics: a code word written out, leaf branch first; and one line per
// leaf of the literal/length tree below node.
std::string code_bits_string(const CodeTables& tables, std::int32_t node);
std::string dist_code_bits_string(const CodeTables& tables, std::int32_t node);
std::string dump_tree(const CodeTables& tables, std::int32_t node);

}  // namespace zubo
