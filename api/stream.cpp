// The C interface's streams: the container's stream decoder and encoder
// behind the caller's buffers.
//
// The public buffers carry untyped pointers and the container works on
// bytes; each call converts them on the way in and writes the positions
// back on the way out.  Buffers that do not describe memory (a position
// past the end, a null pointer with a size) are refused before the
// container sees them, and the refusal is the stream's outcome from then
// on; so is a progress callback's request to stop.  Neither stream reports
// the caller's errno otherwise: the decoder's failures are all of the data
// or of memory, and the encoder runs on a thread of its own, whose errno
// starts at 0.  Nothing leaves as an exception: what the compressing
// thread throws reaches the call that waits for it, which reports it as
// the want of memory it is (the library throws nothing else).
#include <cerrno>
#include <new>
#include <optional>

#include "api/operation.h"
#include "stream/stream_decoder.h"
#include "stream/stream_encoder.h"
#include "zubo/c.h"

// A stream and, once it was refused or stopped, the outcome it keeps.
struct zubo_dstream {
  zubo::StreamDecoder decoder;
  std::optional<zubo_result> stopped;
};

struct zubo_cstream {
  explicit zubo_cstream(const zubo::LzhOptions& options) : encoder(options) {}
  zubo::StreamEncoder encoder;
  std::optional<zubo_result> stopped;
};

namespace zubo {
namespace {

StreamIn stream_in(const zubo_in_buffer* in) {
  return in != nullptr ? StreamIn{static_cast<const std::uint8_t*>(in->src), in->size, in->pos} : StreamIn{};
}
StreamOut stream_out(const zubo_out_buffer* out) {
  return out != nullptr ? StreamOut{static_cast<std::uint8_t*>(out->dst), out->size, out->pos} : StreamOut{};
}

bool describes_memory(const StreamIn& in, const StreamOut& out) {
  return in.pos <= in.size && out.pos <= out.size && (in.src != nullptr || in.size == 0) &&
         (out.dst != nullptr || out.size == 0);
}

// A step of either stream: the container's over the converted buffers, or
// the refusal of buffers that do not describe memory.  A caller that stops
// the stream from its progress callback does so once the step's work is
// done, so the positions are written back all the same.
template <class Stream, class Step>
int step(Stream& stream, Operation op, zubo_out_buffer* out, zubo_in_buffer* in, Step container_step) noexcept {
  if (stream.stopped) return STREAM_FAILED;
  StreamIn i = stream_in(in);
  StreamOut o = stream_out(out);
  if (!describes_memory(i, o)) {
    stream.stopped = invalid_argument(op);
    return STREAM_FAILED;
  }
  int r;
  try {
    r = container_step(o, i);
  } catch (const Cancelled&) {
    stream.stopped = cancelled(op);
    r = STREAM_FAILED;
  } catch (...) {
    stream.stopped = no_memory(op);
    r = STREAM_FAILED;
  }
  if (in != nullptr) in->pos = i.pos;
  if (out != nullptr) out->pos = o.pos;
  return r;
}

int decompress_step(zubo_dstream* stream, zubo_out_buffer* out, zubo_in_buffer* in, bool end) noexcept {
  if (stream == nullptr) return STREAM_FAILED;
  return step(*stream, Operation::decompress, out, in,
              [&](StreamOut& o, StreamIn& i) { return stream->decoder.decode(o, i, end); });
}

}  // namespace
}  // namespace zubo

using zubo::Operation;

extern "C" {

zubo_dstream* zubo_dstream_create(void) { return new (std::nothrow) zubo_dstream; }

void zubo_dstream_free(zubo_dstream* stream) { delete stream; }

int zubo_dstream_decompress(zubo_dstream* stream, zubo_out_buffer* out, zubo_in_buffer* in) {
  return zubo::decompress_step(stream, out, in, false);
}

int zubo_dstream_finish(zubo_dstream* stream, zubo_out_buffer* out, zubo_in_buffer* in) {
  return zubo::decompress_step(stream, out, in, true);
}

zubo_result zubo_dstream_result(const zubo_dstream* stream) {
  if (stream == nullptr) return zubo::invalid_argument(Operation::decompress);
  if (stream->stopped) return *stream->stopped;
  return zubo::make_result(Operation::decompress, stream->decoder.result(), stream->decoder.failure());
}

zubo_cstream* zubo_cstream_create(void) { return zubo_cstream_create_with(nullptr); }

// The encoder keeps its own copy of the container's settings, callbacks
// included, for as long as it lives.
zubo_cstream* zubo_cstream_create_with(const zubo_options* options) {
  try {
    return new zubo_cstream(zubo::operation_options(options, 0));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void zubo_cstream_free(zubo_cstream* stream) { delete stream; }

int zubo_cstream_compress(zubo_cstream* stream, zubo_out_buffer* out, zubo_in_buffer* in, int end_of_input) {
  if (stream == nullptr) return zubo::STREAM_FAILED;
  return zubo::step(*stream, Operation::compress, out, in, [&](zubo::StreamOut& o, zubo::StreamIn& i) {
    return stream->encoder.encode(o, i, end_of_input != 0);
  });
}

zubo_result zubo_cstream_result(const zubo_cstream* stream) {
  if (stream == nullptr) return zubo::invalid_argument(Operation::compress);
  if (stream->stopped) return *stream->stopped;
  return zubo::make_result(Operation::compress, stream->encoder.result(), stream->encoder.failure());
}

}  // extern "C"
