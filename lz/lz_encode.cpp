// The dictionary encoder: a greedy parse over the input.
//
// At each coding position the encoder asks the match finder once for the
// longest earlier occurrence of the lookahead, shortens it to the bytes that
// are really left, and writes a match if at least MIN_MATCH bytes remain,
// else one literal.  It never looks further ahead for a better parse: the
// format fixes the parse, so any cleverness here would change the output.
//
// The format describes this over a 4096-byte ring window; here the input is
// read into a plain buffer that keeps at least the last window's worth of
// bytes behind the coding position, which gives the match finder contiguous
// bytes to compare.  The one subtlety of the ring is kept exactly: once the
// input ends, the window positions past it still hold what they last held
// (the input byte 4096 earlier, or the zero they started with), and the
// match finder compares the lookahead against those stale bytes like any
// other.  The buffer gets the same bytes appended behind the input's end, so
// near the end a farther candidate can win over a nearer one just as it
// does in the ring.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "common/sites.h"
#include "lz/lz.h"
#include "lz/match_finder.h"

namespace zubo {

namespace {

// Bytes the finder may read past the coding position: the lookahead and
// the tail of its widest compare.
constexpr std::int32_t READ_AHEAD = LOOKAHEAD_SIZE + 16;
// Bytes kept behind the coding position when the buffer slides.
constexpr std::int32_t HISTORY = WINDOW_SIZE + 64;
constexpr std::int32_t BUFFER_SIZE = 1 << 20;

class Encoder {
 public:
  Encoder(ByteReader& in, TokenSpool& out, TokenCounts& counts, Failure& failure, const LzLimits& limits)
      : in_(in), out_(out), counts_(counts), failure_(failure), limits_(limits), buf_(BUFFER_SIZE + READ_AHEAD) {}

  int run(LzEncodeResult& result);

 private:
  // Reads until at least `want` bytes lie at and after p, or the input ends.
  // Returns false when more than the header can describe was read.
  bool fill(std::int32_t want);
  void slide();
  void append_stale_tail();
  int emit_literal(std::uint8_t byte);
  int emit_match(std::int32_t len, std::int32_t distance);

  ByteReader& in_;
  TokenSpool& out_;
  TokenCounts& counts_;
  Failure& failure_;
  const LzLimits& limits_;
  std::vector<std::uint8_t> buf_;
  MatchFinder finder_;
  std::int64_t base_ = 0;       // input offset of buf_[0]
  std::int32_t p_ = 0;          // coding position in buf_
  std::int32_t end_ = 0;        // input bytes in buf_
  bool ended_ = false;          // the input has no more bytes
  std::int64_t token_bytes_ = 0;
};

bool Encoder::fill(std::int32_t want) {
  while (!ended_ && end_ - p_ < want) {
    if (end_ == BUFFER_SIZE) slide();
    std::size_t n = in_.read(buf_.data() + end_, static_cast<std::size_t>(BUFFER_SIZE - end_));
    if (n == 0) {
      ended_ = true;
      append_stale_tail();
    }
    end_ += static_cast<std::int32_t>(n);
    if (base_ + end_ > limits_.max_input) return false;
  }
  return true;
}

void Encoder::slide() {
  // A whole number of windows, so that each position keeps its slot in the
  // match finder's ring of links.
  std::int32_t shift = std::max(0, p_ - HISTORY) & ~(WINDOW_SIZE - 1);
  std::memmove(buf_.data(), buf_.data() + shift, static_cast<std::size_t>(end_ - shift));
  finder_.rebase(shift);
  base_ += shift;
  p_ -= shift;
  end_ -= shift;
}

// The window bytes past the end of the input: input byte n - 4096 at the
// place of byte n, or zero where there was none.
void Encoder::append_stale_tail() {
  for (std::int32_t i = end_; i < end_ + READ_AHEAD; ++i) {
    std::int64_t older = base_ + i - WINDOW_SIZE;
    buf_[static_cast<std::size_t>(i)] = older >= 0 ? buf_[static_cast<std::size_t>(i - WINDOW_SIZE)] : 0;
  }
}

int Encoder::emit_literal(std::uint8_t byte) {
  if (token_bytes_ + 4 > limits_.max_token_bytes) return fail(failure_, site::TOKENS_TOO_LONG);
  if (!out_.put_literal(byte)) return fail(failure_, site::WRITE_LITERAL_TOKEN);
  ++counts_.litlen[byte + static_cast<std::size_t>(LITERAL_BASE)];
  token_bytes_ += 4;
  return 0;
}

int Encoder::emit_match(std::int32_t len, std::int32_t distance) {
  if (token_bytes_ + 8 > limits_.max_token_bytes) return fail(failure_, site::TOKENS_TOO_LONG);
  auto sym = static_cast<std::uint32_t>(len - MIN_MATCH);
  auto dist_token = static_cast<std::uint32_t>(distance - DIST_BIAS);
  if (!out_.put_match(sym, dist_token)) return fail(failure_, site::WRITE_LENGTH_TOKEN);
  ++counts_.litlen[sym];
  ++counts_.dist[static_cast<std::size_t>(std::bit_width(dist_token))];
  token_bytes_ += 8;
  return 0;
}

int Encoder::run(LzEncodeResult& result) {
  // The first lookahead's worth is read on its own: a read error there is
  // told apart from one later on.
  end_ = static_cast<std::int32_t>(in_.read(buf_.data(), LOOKAHEAD_SIZE));
  if (in_.error()) return fail(failure_, site::INPUT_ERROR_AT_FILL);
  if (end_ > limits_.max_input) return fail(failure_, site::INPUT_GREW_TOO_LARGE);
  if (end_ < LOOKAHEAD_SIZE) {
    ended_ = true;
    append_stale_tail();
  }

  for (;;) {
    if (!fill(READ_AHEAD)) return fail(failure_, site::INPUT_GREW_TOO_LARGE);
    std::int32_t left = end_ - p_;  // input bytes from p on
    if (left <= 0) break;
    std::int32_t match_pos = 0;
    // Fewer than MIN_MATCH bytes left make a literal whatever the search says.
    std::int32_t len = left >= MIN_MATCH ? finder_.find(buf_.data(), p_, match_pos) : 0;
    if (len > left) len = left;  // the candidate chosen on the full length stays
    std::int32_t covered;
    if (len < MIN_MATCH) {
      if (emit_literal(buf_[static_cast<std::size_t>(p_)]) != 0) return -1;
      covered = 1;
    } else {
      if (emit_match(len, p_ - match_pos) != 0) return -1;
      covered = len;
    }
    for (std::int32_t k = 0; k < covered; ++k) finder_.insert(buf_.data(), p_ + k);
    p_ += covered;
  }
  result.token_bytes = static_cast<std::uint32_t>(token_bytes_);
  result.bytes_read = base_ + end_;
  // A read that failed ended the input early; coding what came before it
  // would make a file that silently lacks the rest.
  if (in_.error()) return fail(failure_, site::INPUT_ERROR_LATER);
  return 0;
}

}  // namespace

int lz_encode(ByteReader& in, TokenSpool& tokens_out, TokenCounts& counts, LzEncodeResult& result,
              Failure& failure, const LzLimits& limits) {
  result = LzEncodeResult{};
  auto encoder = std::make_unique<Encoder>(in, tokens_out, counts, failure, limits);
  return encoder->run(result);
}

}  // namespace zubo
