// Restoring a compressed stream piece by piece, in bounded memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/failure.h"
#include "container/header.h"
#include "decoder/token_decoder.h"
#include "stream/stream_buffers.h"
#include "tokens/token.h"

namespace zubo {

class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Takes what it can of `in` and writes what it can into `out`; any
  // amount of either, down to a single byte, moves the stream on.
  // input_ended: nothing follows what `in` holds, so a stream that is not
  // complete by its end fails as it would on a file cut there.  Returns
  // STREAM_ENDED once the whole bit stream has decoded and every restored
  // byte is out, STREAM_MORE while it wants input or room, STREAM_FAILED
  // after a failure (then always).  Once ended, `in` is positioned right
  // behind the last byte the stream used.
  //
  // Bytes handed out before a failure are provisional: a damaged bit stream
  // fails wherever the damage lies, and by then the bytes restored before
  // it are out.  (Restoring a whole file leaves no output in that case.)
  int decode(StreamOut& out, StreamIn& in, bool input_ended);

  // The bytes restored (the count a whole decompression returns) once
  // ended, -1 once failed, and -1 before either.
  std::int32_t result() const { return result_; }
  const Failure& failure() const { return failure_; }

 private:
  enum class Phase : std::uint8_t { header, trees, tokens, draining, ended, failed };

  int run(StreamOut& out, StreamIn& in, bool input_ended);
  int read_header(StreamIn& in, bool input_ended);
  int read_trees(StreamIn& in, bool input_ended);
  int decode_tokens(StreamOut& out, StreamIn& in, bool input_ended);
  int drain(StreamOut& out);
  int fail_data(std::int32_t site);
  void give_back(StreamIn& in, int keep_bits, std::size_t pulled);

  // The replay.
  bool make_room(StreamOut& out);
  void hand_out(StreamOut& out);
  void close_history();
  void stop_replay(std::int32_t site);

  Phase phase_ = Phase::header;
  std::array<std::uint8_t, HEADER_BYTES> header_{};
  std::size_t header_len_ = 0;
  std::int32_t raw_size_ = 0;
  std::uint32_t token_bytes_ = 0;

  std::vector<std::uint8_t> tree_bytes_;  // the stored trees, gathered until they can be read whole
  std::unique_ptr<CodeBook> book_;

  // The bit reader's buffer between calls: bits not yet used, the next one
  // in bit 0, the bits above bits_in_buffer_ 0.
  std::uint64_t bits_ = 0;
  int bits_in_buffer_ = 0;
  // Where decoding stands: inside a token, the count, and the room to
  // raw_size.
  Decoding<std::uint8_t> decoding_;

  // Restored bytes: the last window's worth (at first the zeros of the
  // cleared window) in front of the newest, [out_start_, decoding_.out.next)
  // not yet handed out.
  std::unique_ptr<std::uint8_t[]> history_;
  std::uint8_t* out_start_;
  bool replaying_ = true;
  bool replay_failed_ = false;
  Failure replay_failure_;  // the replay's first failure, told once the bit stream has decoded cleanly

  Failure failure_;
  std::int32_t result_ = -1;
};

}  // namespace zubo
