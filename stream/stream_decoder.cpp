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
// - Tokens are decoded and replayed by the restorer's own decoder
//   (decoder/token_decoder.h), its fast loop and all: wherever the caller's
//   piece holds a few bytes more and the buffer below has room, at full
//   speed.  At the edges of the caller's buffers the careful step stops
//   inside a token where the bits run out, the walk of a code word keeping
//   its node, so no bit is ever taken back, and goes on in the next call.
//   The extra bits of a distance (at most 30) are taken in one piece once
//   they are all at hand.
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
// The caller's input is only taken as far as it is needed.  The bit reader
// reads ahead a word at a time for speed, but every whole byte it has not
// used is given back at the end of each call, so the input is never held
// beyond what decoding needed, and the stream ends positioned right behind
// the last byte of the bit stream, as the format's bit reader leaves it.
#include "stream/stream_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/invariant.h"
#include "common/page_buffer.h"
#include "common/sites.h"
#include "common/byte_io.h"
#include "huff/bit_reader.h"
#include "huff/tree.h"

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
constexpr std::size_t HISTORY_BYTES = WINDOW_SIZE + HISTORY_BLOCK + TOKEN_SLACK_UNITS<std::uint8_t>;

constexpr int STEP_DONE = 2;  // internal: the phase is complete, go on to the next

}  // namespace

// What is not restored yet behind the newest byte holds nothing to read: it
// is opened only while tokens are replayed into it.
StreamDecoder::StreamDecoder() : history_(new std::uint8_t[HISTORY_BYTES]()), out_start_(history_.get() + WINDOW_SIZE) {
  decoding_.out.next = out_start_;
  decoding_.out.end = out_start_ + HISTORY_BLOCK;
  close_history();
}

StreamDecoder::~StreamDecoder() { unpoison_bytes(history_.get(), HISTORY_BYTES); }

void StreamDecoder::close_history() {
  std::uint8_t* const end = history_.get() + HISTORY_BYTES;
  poison_bytes(decoding_.out.next, static_cast<std::size_t>(end - decoding_.out.next));
}

int StreamDecoder::decode(StreamOut& out, StreamIn& in, bool input_ended) {
  int r;
  try {
    r = run(out, in, input_ended);
  } catch (const std::bad_alloc&) {
    // The trees and their tables are the one thing taken once decoding has
    // begun.
    errno = ENOMEM;
    fail(failure_, site::DEC_NO_MEMORY);
    phase_ = Phase::failed;
    return STREAM_FAILED;
  }
  if (phase_ == Phase::tokens) hand_out(out);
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
    return fail_data(header_len_ < TOKEN_BYTES_OFFSET ? site::READ_RAW_SIZE : site::READ_TOKEN_BYTES);
  }
  const HeaderFields fields = parse_header(header_);
  raw_size_ = fields.raw_size;
  token_bytes_ = fields.token_bytes;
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

  auto book = std::make_unique<CodeBook>();
  MemoryReader reader(tree_bytes_);
  BitReader bits(reader);
  Failure failure;
  if (read_code_book(bits, token_bytes_, *book, failure) != 0) {
    bool cut_short = failure.err_site == site::BIT_STREAM_ENDED && tree_bytes_.size() < TREE_BYTES_MAX;
    if (cut_short && !input_ended) return STREAM_MORE;
    return fail_data(failure.err_site);
  }
  book_ = std::move(book);
  // The trees end inside byte bits_taken / 8; what follows it goes back to
  // the caller, and the rest of that byte holds the first codes.
  const std::uint64_t tree_bits = bits.bits_taken();
  const auto stopped_in = static_cast<std::size_t>(tree_bits / 8);
  const int used = static_cast<int>(tree_bits % 8);
  in.pos -= tree_bytes_.size() - stopped_in - (used != 0 ? 1 : 0);
  if (used != 0) {
    bits_ = static_cast<std::uint64_t>(tree_bytes_[stopped_in]) >> used;
    bits_in_buffer_ = 8 - used;
  }
  std::vector<std::uint8_t>().swap(tree_bytes_);

  decoding_.token_bytes_left = token_bytes_;
  decoding_.out.to_raw_size = raw_size_;
  decoding_.out.past_raw_size = std::int64_t{INT32_MAX} - raw_size_;
  if (token_bytes_ == 0) {
    phase_ = Phase::draining;
    if (raw_size_ > 0) stop_replay(site::TOKENS_RAN_OUT);  // the tokens ran out at once
    return STEP_DONE;
  }
  phase_ = Phase::tokens;
  return STEP_DONE;
}

int StreamDecoder::decode_tokens(StreamOut& out, StreamIn& in, bool input_ended) {
  MemoryReader piece(std::span<const std::uint8_t>(in.src + in.pos, in.left()));
  BitReader bits(piece);
  bits.bits = bits_;
  bits.bits_in_buffer = bits_in_buffer_;
  int result = STEP_DONE;
  for (;;) {
    DecodeStop stop;
    if (replaying_) {
      unpoison_bytes(decoding_.out.next, static_cast<std::size_t>(history_.get() + HISTORY_BYTES - decoding_.out.next));
      stop = zubo::decode_tokens(*book_, bits, decoding_);
      close_history();
    } else {
      // Once nothing is replayed, tokens are only counted.
      Decoding<NoOutput> counting;
      counting.walk = decoding_.walk;
      counting.token_bytes_left = decoding_.token_bytes_left;
      stop = zubo::decode_tokens(*book_, bits, counting);
      decoding_.walk = counting.walk;
      decoding_.token_bytes_left = counting.token_bytes_left;
    }
    if (stop == DecodeStop::count_met_zero) {
      // The bit stream has decoded cleanly.
      if (replaying_ && decoding_.out.to_raw_size > 0) stop_replay(site::TOKENS_RAN_OUT);  // the tokens ran out
      phase_ = Phase::draining;
      break;
    }
    if (stop == DecodeStop::raw_size) {
      replaying_ = false;  // the replay, like the dictionary decoder, stops once raw_size bytes are out
    } else if (stop == DecodeStop::outside_window) {
      // A damaged file can make the entropy decoder deliver any distance up
      // to 2^31 + 3; beyond the window there is nothing to read.
      stop_replay(site::DISTANCE_OUTSIDE_WINDOW);
    } else if (stop == DecodeStop::full) {
      if (!make_room(out)) {
        result = STREAM_MORE;
        break;
      }
    } else {
      // The bits ran out inside a token: the input's end makes that the end
      // of the bit stream, where the format's bit reader fails.
      result = input_ended ? fail_data(site::BIT_STREAM_ENDED) : STREAM_MORE;
      break;
    }
  }
  in.pos += static_cast<std::size_t>(piece.position());
  bits_ = bits.bits;
  bits_in_buffer_ = bits.bits_in_buffer;
  give_back(in, decoding_.walk.bits_awaited(), static_cast<std::size_t>(piece.position()));
  return result;
}

// Whole bytes in the bit buffer that are not needed yet go back to the
// caller's input.  Each call starts with less than a byte in the buffer
// beyond the bits it waits for, and those are the first it uses, so what
// goes back came from this call's input, the latest in the buffer's top
// bits.  The bits waited for stay: given back, they would be offered again
// one byte at a time and never be enough.
void StreamDecoder::give_back(StreamIn& in, int keep_bits, std::size_t pulled) {
  if (bits_in_buffer_ > keep_bits) {
    const auto bytes = std::min(static_cast<std::size_t>((bits_in_buffer_ - keep_bits) / 8), pulled);
    in.pos -= bytes;
    bits_in_buffer_ -= static_cast<int>(8 * bytes);
  }
  // The reader loads whole words; what lies above the bits it counts is
  // offered again, maybe elsewhere, next time.
  bits_ &= bits_in_buffer_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits_in_buffer_) - 1;
}

int StreamDecoder::drain(StreamOut& out) {
  hand_out(out);
  if (out_start_ != decoding_.out.next) return STREAM_MORE;
  if (replay_failed_) {
    // The bytes before the replay's failure are out, as the dictionary
    // decoder would have left them; that failure is the one told.
    failure_ = replay_failure_;
    phase_ = Phase::failed;
    return STREAM_FAILED;
  }
  // Bytes restored: raw_size less what was left to it, or nothing for a
  // raw_size of 0 or less.
  result_ = static_cast<std::int32_t>(std::max<std::int64_t>(0, std::int64_t{raw_size_} - decoding_.out.to_raw_size));
  phase_ = Phase::ended;
  return STREAM_ENDED;
}

int StreamDecoder::fail_data(std::int32_t site) {
  failure_ = Failure{0, site};  // a fault of the data: no error of the platform
  phase_ = Phase::failed;
  return STREAM_FAILED;
}

// Room for a whole block behind the newest byte; false while bytes that the
// caller has not taken stand in the way.
bool StreamDecoder::make_room(StreamOut& out) {
  hand_out(out);
  std::uint8_t* const next = decoding_.out.next;
  if (next - out_start_ > WINDOW_SIZE) return false;
  // Only the last window's worth is needed from here on.
  const std::ptrdiff_t shift = next - (history_.get() + WINDOW_SIZE);
  std::memmove(history_.get(), next - WINDOW_SIZE, WINDOW_SIZE);
  decoding_.out.next -= shift;
  out_start_ -= shift;
  close_history();
  return true;
}

void StreamDecoder::hand_out(StreamOut& out) {
  const std::size_t n = std::min(static_cast<std::size_t>(decoding_.out.next - out_start_), out.room());
  if (n == 0) return;
  std::memcpy(out.dst + out.pos, out_start_, n);
  out.pos += n;
  out_start_ += n;
}

void StreamDecoder::stop_replay(std::int32_t site) {
  replaying_ = false;
  if (!replay_failed_) replay_failure_ = Failure{0, site};
  replay_failed_ = true;
}

}  // namespace zubo
