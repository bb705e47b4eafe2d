// The streaming restorer: the whole decoder as a machine that stops and
// resumes anywhere.
//
// A caller hands input and output room in pieces of any size, down to one
// byte, so every step of decoding must be able to stop where the bytes run
// out and go on from there in the next call.  The decoder keeps, besides the
// last window of restored bytes, only the state of the one token it is in:
//
// - The 8-byte header is gathered byte by byte.
// - The stored trees are gathered whole (they never take more than
//   TREE_BYTES_MAX bytes) and read by the tree reader once they are all
//   there; a try that meets the end of what was gathered is simply made
//   again when more comes.
// - A code word is looked up in the same decode tables the one-pass
//   restorer uses when the bit buffer holds enough bits, and otherwise
//   walked down its tree one bit at a time, the walk's node kept between
//   calls, so no bit is ever taken back.  The extra bits of a distance (at
//   most 30) are taken in one piece once they are all in the buffer.
// - Each token is replayed at once into a buffer that keeps the last 4096
//   bytes in front of the newest; restored bytes leave from there into the
//   caller's room, and a token is decoded only while the buffer has room
//   for a whole match.
//
// The outcome follows the two stages of the format exactly, as the one-pass
// restorer does: the replay stops at raw_size (tested between tokens) or
// at its first failure, decoding goes on to the last token regardless, a
// failure of the bit stream wins over everything the replay met, and only
// after a clean bit stream is the replay's own outcome told, once every byte
// before its failure is out.  What a stream cannot do is take bytes back: a
// damaged bit stream leaves the caller with the bytes restored before the
// damage, where a whole decompression leaves none.
//
// The caller's input is only taken as far as it is needed.  The bit buffer
// reads ahead a word at a time for speed, but every whole byte it has not
// used is given back at the end of each call, so the input is never held
// beyond what decoding needed, and the stream ends positioned right behind
// the last byte of the bit stream, as the format's bit reader leaves it.
#include "stream/stream_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/sites.h"
#include "common/stream.h"
#include "huff/bit_reader.h"
#include "huff/decode_table.h"
#include "huff/tree.h"
#include "huff/tree_io.h"

namespace zubo {

namespace {

// The most bits a stored tree takes before it is read whole or refused: a
// flag bit for each internal node its table holds (as many as the alphabet
// has symbols), a flag and a symbol for each leaf (one more than the
// internal nodes), and the flag of the one node too many.
constexpr std::size_t tree_bits_max(Alphabet a) {
  const auto symbols = static_cast<std::size_t>(a.symbols);
  return symbols + (symbols + 1) * (1 + static_cast<std::size_t>(a.leaf_bits)) + 1;
}
constexpr std::size_t TREE_BYTES_MAX = (tree_bits_max(LITLEN_ALPHABET) + tree_bits_max(DIST_ALPHABET) + 7) / 8;

// Restored bytes between two slides of the history buffer; a slide moves
// one window's worth, so it costs a quarter of a byte per byte restored.
constexpr std::size_t HISTORY_BLOCK = std::size_t{16} << 10;
// Room a token needs behind the newest byte: a whole match, which the copy
// writes in 8-byte steps.
constexpr std::size_t MATCH_ROOM = (MAX_MATCH + 7) / 8 * 8;
constexpr std::size_t HISTORY_BYTES = WINDOW_SIZE + HISTORY_BLOCK + MATCH_ROOM;

constexpr int STEP_DONE = 2;  // internal: the phase is complete, go on to the next

// Copies a match as if byte by byte, writing up to MATCH_ROOM bytes.
inline void copy_match(std::uint8_t* dst, std::int64_t distance, std::int64_t length) {
  const std::uint8_t* src = dst - distance;
  if (distance >= 8) {
    for (std::int64_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
  } else {
    for (std::int64_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

using Children = std::array<std::int32_t, 2>;  // the node on branch bit 0, and on bit 1

}  // namespace

// The two trees, as decode tables and as branches for the walk.
struct StreamDecoder::Tables {
  std::vector<std::uint32_t> litlen, dist;
  std::array<Children, 2 * LITLEN_SYMBOLS> litlen_children{};
  std::array<Children, 2 * DIST_SYMBOLS> dist_children{};
  std::int32_t litlen_root = 0;
  std::int32_t dist_root = 0;
  std::uint32_t bitless_token_bytes = 0;  // see bitless_token_bytes()
};

StreamDecoder::StreamDecoder()
    : history_(new std::uint8_t[HISTORY_BYTES]()), pos_(WINDOW_SIZE), out_start_(WINDOW_SIZE) {}

StreamDecoder::~StreamDecoder() = default;

int StreamDecoder::decode(StreamOut& out, StreamIn& in, bool input_ended) {
  pulled_ = 0;
  keep_bits_ = 0;
  int r;
  try {
    r = run(out, in, input_ended);
  } catch (const std::bad_alloc&) {
    // The trees' tables are the one thing taken once decoding has begun.
    errno = ENOMEM;
    fail(failure_, site::DEC_NO_MEMORY);
    phase_ = Phase::failed;
    return STREAM_FAILED;
  }
  if (phase_ == Phase::tokens) hand_out(out);
  give_back(in);
  return r;
}

int StreamDecoder::run(StreamOut& out, StreamIn& in, bool input_ended) {
  for (;;) {
    int r = STEP_DONE;
    switch (phase_) {
      case Phase::header:
        r = read_header(in, input_ended);
        break;
      case Phase::trees:
        r = read_trees(in, input_ended);
        break;
      case Phase::tokens:
        r = decode_tokens(out, in, input_ended);
        break;
      case Phase::draining:
        return drain(out);
      case Phase::ended:
        return STREAM_ENDED;
      case Phase::failed:
        return STREAM_FAILED;
    }
    if (r != STEP_DONE) return r;
  }
}

int StreamDecoder::read_header(StreamIn& in, bool input_ended) {
  std::size_t take = std::min(header_.size() - header_len_, in.left());
  if (take != 0) std::memcpy(header_.data() + header_len_, in.src + in.pos, take);
  in.pos += take;
  header_len_ += take;
  if (header_len_ < header_.size()) {
    if (!input_ended) return STREAM_MORE;
    return fail_data(header_len_ < 4 ? site::READ_RAW_SIZE : site::READ_TOKEN_BYTES);
  }
  auto field = [&](std::size_t at) {
    return static_cast<std::uint32_t>(header_[at]) | static_cast<std::uint32_t>(header_[at + 1]) << 8 |
           static_cast<std::uint32_t>(header_[at + 2]) << 16 | static_cast<std::uint32_t>(header_[at + 3]) << 24;
  };
  raw_size_ = static_cast<std::int32_t>(field(0));
  remaining_ = field(4);
  phase_ = Phase::trees;
  return STEP_DONE;
}

int StreamDecoder::read_trees(StreamIn& in, bool input_ended) {
  // Every byte gathered in earlier calls was needed (the trees went on past
  // it), so whatever this try leaves unread came in this call.
  std::size_t take = std::min(TREE_BYTES_MAX - tree_bytes_.size(), in.left());
  if (take == 0 && !input_ended) return STREAM_MORE;
  if (take != 0) tree_bytes_.insert(tree_bytes_.end(), in.src + in.pos, in.src + in.pos + take);
  in.pos += take;

  auto nodes = std::make_unique<CodeTables>();
  MemoryReader reader(tree_bytes_);
  Failure failure;
  BitReader bits(reader);
  std::int32_t litlen_root =
      read_tree(nodes->litlen_nodes, bits, nodes->litlen_next, LITLEN_LEAF_BITS, failure);
  std::int32_t dist_root =
      litlen_root < 0 ? -1 : read_tree(nodes->dist_nodes, bits, nodes->dist_next, DIST_LEAF_BITS, failure);
  if (dist_root < 0) {
    bool cut_short = failure.err_site == site::BIT_STREAM_ENDED && tree_bytes_.size() < TREE_BYTES_MAX;
    if (cut_short && !input_ended) return STREAM_MORE;
    return fail_data(failure.err_site);
  }
  // The trees end inside byte bits_taken / 8; what follows it goes back to
  // the caller, and the rest of that byte holds the first codes.
  const std::uint64_t tree_bits = bits.bits_taken();
  const auto stopped_in = static_cast<std::size_t>(tree_bits / 8);
  const int used = static_cast<int>(tree_bits % 8);
  in.pos -= tree_bytes_.size() - stopped_in - (used != 0 ? 1 : 0);
  if (used != 0) {
    buf_ = static_cast<std::uint64_t>(tree_bytes_[stopped_in]) >> used;
    count_ = 8 - used;
  }
  std::vector<std::uint8_t>().swap(tree_bytes_);

  tables_ = std::make_unique<Tables>();
  Tables& t = *tables_;
  t.litlen_root = litlen_root;
  t.dist_root = dist_root;
  t.litlen = build_decode_table(nodes->litlen_nodes, litlen_root, LITLEN_SYMBOLS, LITERAL_BASE, LITLEN_TABLE_BITS);
  t.dist = build_decode_table(nodes->dist_nodes, dist_root, DIST_SYMBOLS, DIST_SYMBOLS, DIST_TABLE_BITS);
  for (std::size_t i = 0; i < t.litlen_children.size(); ++i)
    t.litlen_children[i] = {nodes->litlen_nodes[i].left, nodes->litlen_nodes[i].right};
  for (std::size_t i = 0; i < t.dist_children.size(); ++i)
    t.dist_children[i] = {nodes->dist_nodes[i].left, nodes->dist_nodes[i].right};

  if (remaining_ == 0) {
    phase_ = Phase::draining;
    if (raw_size_ > 0) stop_replay(site::TOKENS_RAN_OUT);  // the tokens ran out at once
    return STEP_DONE;
  }
  // Tokens that read no bit (a single-leaf literal/length tree) end only
  // where the count meets 0 exactly; where it never can, decoding would
  // not end.
  t.bitless_token_bytes = bitless_token_bytes(litlen_root, dist_root);
  if (t.bitless_token_bytes != 0 && remaining_ % t.bitless_token_bytes != 0)
    return fail_data(site::SINGLE_LEAF_WITHOUT_END);
  phase_ = Phase::tokens;
  return STEP_DONE;
}

// Tops the bit buffer up to more than 56 bits, as far as the input goes.
void StreamDecoder::fill(StreamIn& in) {
  if (count_ > 56) return;
  if (in.left() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, in.src + in.pos, 8);
    auto bytes = static_cast<std::size_t>(64 - count_) >> 3;
    if (bytes < 8) word &= (std::uint64_t{1} << (8 * bytes)) - 1;  // the bits above stay 0
    buf_ |= word << count_;
    in.pos += bytes;
    pulled_ += bytes;
    count_ += static_cast<int>(8 * bytes);
    return;
  }
  while (count_ <= 56 && in.left() != 0) {
    buf_ |= static_cast<std::uint64_t>(in.src[in.pos++]) << count_;
    ++pulled_;
    count_ += 8;
  }
}

// Whole bytes in the bit buffer that are not needed yet go back to the
// caller's input.  Each call starts with less than a byte in the buffer
// beyond the bits it waits for, and those are the first it uses, so what
// goes back came from this call's input, the latest in the buffer's top
// bits.  The bits waited for stay: given back, they would be offered again
// one byte at a time and never be enough.
void StreamDecoder::give_back(StreamIn& in) {
  if (count_ <= keep_bits_) return;
  auto bytes = std::min(static_cast<std::size_t>((count_ - keep_bits_) / 8), pulled_);
  if (bytes == 0) return;
  in.pos -= bytes;
  count_ -= static_cast<int>(8 * bytes);
  buf_ &= (std::uint64_t{1} << count_) - 1;
}

namespace {

// Decodes one code word from where its walk stands.  Returns the leaf, or
// -1 when the bits ran out first; `node` then keeps the walk's place, and is
// -1 again once a leaf is reached.
template <std::size_t Nodes>
std::int32_t decode_code(const std::vector<std::uint32_t>& table, int table_bits,
                         const std::array<Children, Nodes>& children, std::int32_t symbols, std::int32_t root,
                         std::uint64_t& buf, int& count, std::int32_t& node) {
  std::int32_t n = node;
  if (n < 0) {
    std::uint32_t e = table[buf & ((std::uint64_t{1} << table_bits) - 1)];
    if (entry_bits(e) <= count) {
      buf >>= entry_bits(e);
      count -= entry_bits(e);
      n = static_cast<std::int32_t>(entry_value(e));
    } else {
      n = root;  // too few bits for the table: walk from the root as far as they go
    }
  }
  while (n >= symbols) {
    if (count == 0) {
      node = n;
      return -1;
    }
    n = children[static_cast<std::size_t>(n)][buf & 1];
    buf >>= 1;
    --count;
  }
  node = -1;
  return n;
}

}  // namespace

int StreamDecoder::decode_tokens(StreamOut& out, StreamIn& in, bool input_ended) {
  const Tables& t = *tables_;
  // Bits ran out inside a token: the input's end makes that the end of the
  // bit stream, where the format's bit reader fails.
  auto out_of_bits = [&] { return input_ended ? fail_data(site::BIT_STREAM_ENDED) : STREAM_MORE; };
  for (;;) {
    if (step_ == Step::litlen) {
      if (node_ < 0) {
        // A new token.  The replay, like the dictionary decoder, stops once
        // raw_size bytes are out, tested only between tokens.
        if (replaying_ && written_ >= raw_size_) replaying_ = false;
        // Tokens that read no bit need no decoding once nothing is replayed:
        // the count was found to meet 0 with the trees.
        if (!replaying_ && t.bitless_token_bytes != 0) break;
        if (replaying_ && !make_room(out)) return STREAM_MORE;
      }
      std::int32_t n;
      // A walk may take more bits than the buffer holds: it goes on with
      // the next fill until a leaf or the end of the input.
      do {
        fill(in);
        n = decode_code(t.litlen, LITLEN_TABLE_BITS, t.litlen_children, LITLEN_SYMBOLS, t.litlen_root, buf_,
                        count_, node_);
      } while (n < 0 && in.left() != 0);
      if (n < 0) return out_of_bits();
      remaining_ -= 4;
      if (n >= LITERAL_BASE) {
        if (replaying_) literal(static_cast<std::uint8_t>(n - LITERAL_BASE));
        if (remaining_ == 0) break;
        continue;
      }
      length_token_ = n;
      step_ = Step::dist;
    }
    if (step_ == Step::dist) {
      std::int32_t k;
      do {
        fill(in);
        k = decode_code(t.dist, DIST_TABLE_BITS, t.dist_children, DIST_SYMBOLS, t.dist_root, buf_, count_, node_);
      } while (k < 0 && in.left() != 0);
      if (k < 0) return out_of_bits();
      dist_class_ = k;
      step_ = Step::extra;
    }
    // The distance token: a class of 2 or more implies its top bit, and its
    // class - 1 lower bits follow.
    auto v = static_cast<std::uint32_t>(dist_class_);
    if (dist_class_ > 1) {
      const int extra = dist_class_ - 1;
      fill(in);
      if (count_ < extra) {
        keep_bits_ = extra;
        return out_of_bits();
      }
      v = static_cast<std::uint32_t>(buf_ & ((std::uint64_t{1} << extra) - 1)) | std::uint32_t{1} << extra;
      consume(extra);
    }
    remaining_ -= 4;  // the count is tested only after a whole match
    step_ = Step::litlen;
    if (replaying_) match(length_token_ + MIN_MATCH, static_cast<std::int64_t>(v) + DIST_BIAS);
    if (remaining_ == 0) break;
  }
  // The bit stream has decoded cleanly.
  if (replaying_ && written_ < raw_size_) stop_replay(site::TOKENS_RAN_OUT);  // the tokens ran out
  phase_ = Phase::draining;
  return STEP_DONE;
}

int StreamDecoder::drain(StreamOut& out) {
  hand_out(out);
  if (out_start_ != pos_) return STREAM_MORE;
  if (replay_failed_) {
    // The bytes before the replay's failure are out, as the dictionary
    // decoder would have left them; that failure is the one told.
    failure_ = replay_failure_;
    phase_ = Phase::failed;
    return STREAM_FAILED;
  }
  result_ = static_cast<std::int32_t>(written_);
  phase_ = Phase::ended;
  return STREAM_ENDED;
}

int StreamDecoder::fail_data(std::int32_t site) {
  failure_ = Failure{0, site};  // a fault of the data: no error of the platform
  phase_ = Phase::failed;
  return STREAM_FAILED;
}

// Room for a whole match behind the newest byte; false while bytes that the
// caller has not taken stand in the way.
bool StreamDecoder::make_room(StreamOut& out) {
  if (HISTORY_BYTES - pos_ >= MATCH_ROOM) return true;
  hand_out(out);
  if (pos_ - out_start_ > static_cast<std::size_t>(WINDOW_SIZE)) return false;
  // Only the last window's worth is needed from here on.
  std::size_t shift = pos_ - WINDOW_SIZE;
  std::memmove(history_.get(), history_.get() + shift, WINDOW_SIZE);
  pos_ -= shift;
  out_start_ -= shift;
  return true;
}

void StreamDecoder::hand_out(StreamOut& out) {
  std::size_t n = std::min(pos_ - out_start_, out.room());
  if (n == 0) return;
  std::memcpy(out.dst + out.pos, history_.get() + out_start_, n);
  out.pos += n;
  out_start_ += n;
}

void StreamDecoder::literal(std::uint8_t byte) {
  history_[pos_++] = byte;
  ++written_;
}

void StreamDecoder::match(std::int64_t length, std::int64_t distance) {
  // A damaged file can make the entropy decoder deliver any distance up to
  // 2^31 + 3; beyond the window there is nothing to read.
  if (distance > WINDOW_SIZE) return stop_replay(site::DISTANCE_OUTSIDE_WINDOW);
  // The result is a signed 32-bit count; a match that would carry it past
  // that (only a damaged raw_size lets one start so late) stops there.
  length = std::min<std::int64_t>(length, INT32_MAX - written_);
  copy_match(history_.get() + pos_, distance, length);
  pos_ += static_cast<std::size_t>(length);
  written_ += length;
}

void StreamDecoder::stop_replay(std::int32_t site) {
  replaying_ = false;
  if (!replay_failed_) replay_failure_ = Failure{0, site};
  replay_failed_ = true;
}

}  // namespace zubo
