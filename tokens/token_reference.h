// Tokens one at a time, into a spool and out of it: for the reference
// coders, tests and fuzzers, which make and check token streams token by
// token.  The product never needs this: its dictionary encoder writes whole
// blocks of entries, and its entropy encoder reads them a block at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/page_buffer.h"
#include "tokens/spool_entry.h"
#include "tokens/token.h"
#include "tokens/token_spool.h"

namespace zubo {

// Appends tokens to a spool in blocks, each handed over with its counts.
class TokenAppender {
 public:
  static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

  // Blocks of at most block_bytes bytes of entries: tests make them small
  // to cut a stream into many blocks.  Every block has room for the widest
  // entry.
  explicit TokenAppender(TokenSpool& spool, std::size_t block_bytes = BLOCK_BYTES)
      : spool_(spool), block_bytes_(std::max(block_bytes, spool::WIDE_MATCH_BYTES)) {}

  // Each false if a block could not be moved to the spool's scratch file.
  bool literal(std::uint8_t byte);
  // distance_token at most spool::MAX_DISTANCE_TOKEN.
  bool match(std::uint32_t length_token, std::uint32_t distance_token);
  // Hands over the last block.
  bool finish();

 private:
  bool make_room();

  TokenSpool& spool_;
  const std::size_t block_bytes_;
  PageBuffer block_;
  spool::SpoolWriter writer_{nullptr};
  TokenCounts counts_;
};

// Every token a spool holds, from its start; false if the spool could not
// be read or holds a damaged entry.
bool read_tokens(TokenSpool& spool, std::vector<std::int32_t>& tokens);

}  // namespace zubo
