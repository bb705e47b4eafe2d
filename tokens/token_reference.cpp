/*
 * TokenAppender writes each token through a SpoolWriter into a page buffer of block_bytes_ bytes
 * while counting its symbol. When the buffer can no longer take the widest entry, make_room() has
 * finish() close the open run and hand the block and its counts to the spool, then starts a fresh
 * buffer. read_tokens() rewinds the spool and turns every entry back into token values: a literal
 * byte plus LITERAL_BASE, or a length token followed by a distance token.
 */
#include "tokens/token_reference.h"

#include <bit>
#include <utility>

namespace zubo {

bool TokenAppender::make_room() {
  // WIDE_MATCH_BYTES (6) is the widest entry and also covers a literal's 2 bytes. With
  // block_bytes_ 16 and 11 bytes written, 5 remain, so the block is handed over.
  if (block_ && block_.get() + block_bytes_ - writer_.position() >= static_cast<std::ptrdiff_t>(spool::WIDE_MATCH_BYTES))
    return true;
  // On the first call there is no block yet, so finish() returns true and a buffer is only
  // allocated.
  const bool handed_over = finish();
  block_ = allocate_pages(block_bytes_);
  writer_ = spool::SpoolWriter(block_.get());
  return handed_over;
}

bool TokenAppender::literal(std::uint8_t byte) {
  if (!make_room()) return false;
  writer_.literal(byte);
  ++counts_.litlen[byte + static_cast<std::size_t>(LITERAL_BASE)];
  return true;
}

bool TokenAppender::match(std::uint32_t length_token, std::uint32_t distance_token) {
  if (!make_room()) return false;
  writer_.match(length_token, distance_token);
  ++counts_.litlen[length_token];
  // The distance class is the token's bit count: token 0 gives class 0, and 3964 gives class 12.
  ++counts_.dist[static_cast<std::size_t>(std::bit_width(distance_token))];
  return true;
}

bool TokenAppender::finish() {
  if (!block_) return true;
  // The open run's head is still unwritten until this call, and the block must leave whole.
  writer_.close_run();
  const auto size = static_cast<std::size_t>(writer_.position() - block_.get());
  const bool adopted = spool_.adopt(std::move(block_), 0, size, counts_);
  counts_ = TokenCounts{};
  writer_ = spool::SpoolWriter(nullptr);
  return adopted;
}

bool read_tokens(TokenSpool& spool, std::vector<std::int32_t>& tokens) {
  tokens.clear();
  if (!spool.rewind()) return false;
  auto take_run = [&](const std::uint8_t* literals, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) tokens.push_back(literals[i] + LITERAL_BASE);
    return true;
  };
  auto take_match = [&](std::uint32_t length_token, std::uint32_t distance_token) {
    tokens.push_back(static_cast<std::int32_t>(length_token));
    tokens.push_back(static_cast<std::int32_t>(distance_token));
    return true;
  };
  std::span<const std::uint8_t> block;
  for (;;) {
    if (!spool.next_block(block)) return false;
    // Empty blocks are never adopted, so an empty one only marks the end.
    if (block.empty()) return true;
    const std::uint8_t* at = block.data();
    const std::uint8_t* const end = at + block.size();
    while (at < end)
      if ((at = spool::read_entry(at, end, take_run, take_match)) == nullptr) return false;
  }
}

}  // namespace zubo
