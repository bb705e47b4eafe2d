// The entropy coder: token stream <-> bit stream.
#pragma once

#include <cstdint>

#include "common/failure.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/byte_io.h"
#include "tokens/token.h"
#include "tokens/token_spool.h"
#include "huff/bit_writer.h"
#include "huff/tree.h"

namespace zubo {

// The class of a distance token v >= 0: 0 for 0, else the number of
// significant bits of v.  Class k >= 2 is followed by the k - 1 bits below
// the top one.
std::int32_t dist_class(std::int32_t v);

// Builds both trees from counts into tables (reset first) and stores them.
// Returns 0, or -1 with the packer's failure filled.
int store_trees(const TokenCounts& counts, CodeTables& tables, BitWriter& bits);

// Builds both trees from counts, stores them, and codes the token stream
// (read once, from its start) into out.  count receives the whole bytes
// written, the final partial byte not included.  tables is reset first and
// afterwards holds both trees and their code words.  Returns 0 or -1.
// `progress` hears, after each block of tokens, of the whole bytes written so
// far (as its bytes_out; its bytes_in is 0, the input being the caller's).
int huff_encode(TokenSpool& tokens_in, const TokenCounts& counts, ByteWriter& out, std::int32_t& count,
                CodeTables& tables, Failure& failure, Workers& workers, const ProgressFn& progress = {});

}  // namespace zubo
