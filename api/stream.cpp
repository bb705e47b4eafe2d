// The public streams: the container's stream decoder and encoder behind
// the caller's buffers.
//
// The public buffers carry untyped pointers, as the C interface does, and
// the container works on bytes; each call converts them on the way in and
// writes the positions back on the way out.  Buffers that do not describe
// memory (a position past the end, a null pointer with a size) are refused
// before the container sees them, and the refusal is the stream's outcome
// from then on.  Neither stream reports the caller's errno otherwise: the
// decoder's failures are all of the data or of memory, and the encoder runs
// on a thread of its own, whose errno starts at 0.
#include <cerrno>

#include "api/operation.h"
#include "stream/stream_decoder.h"
#include "stream/stream_encoder.h"
#include "zubo/zubo.h"

namespace zubo {

namespace {

StreamIn stream_in(const InBuffer& in) { return {static_cast<const std::uint8_t*>(in.src), in.size, in.pos}; }
StreamOut stream_out(const OutBuffer& out) { return {static_cast<std::uint8_t*>(out.dst), out.size, out.pos}; }

bool describes_memory(const InBuffer& in, const OutBuffer& out) {
  return in.pos <= in.size && out.pos <= out.size && (in.src != nullptr || in.size == 0) &&
         (out.dst != nullptr || out.size == 0);
}

// A step of either stream: the container's over the converted buffers, or
// the refusal of buffers that do not describe memory.
template <class Step>
int step(bool& refused, OutBuffer& out, InBuffer& in, Step container_step) {
  if (refused || !describes_memory(in, out)) {
    refused = true;
    return STREAM_FAILED;
  }
  StreamIn i = stream_in(in);
  StreamOut o = stream_out(out);
  int r = container_step(o, i);
  in.pos = i.pos;
  out.pos = o.pos;
  return r;
}

Result outcome(int mode, bool refused, std::int32_t count, const Failure& failure) {
  return refused ? make_result(mode, -1, Failure{EINVAL, 0}) : make_result(mode, count, failure);
}

}  // namespace

class Decompressor::Impl {
 public:
  StreamDecoder decoder;
  bool refused = false;
};

Decompressor::Decompressor() : impl_(std::make_unique<Impl>()) {}
Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

int Decompressor::decompress(OutBuffer& out, InBuffer& in, bool end_of_input) {
  return step(impl_->refused, out, in, [&](StreamOut& o, StreamIn& i) { return impl_->decoder.decode(o, i, end_of_input); });
}

Result Decompressor::result() const {
  return outcome(MODE_DECOMPRESS, impl_->refused, impl_->decoder.result(), impl_->decoder.failure());
}

class Compressor::Impl {
 public:
  // The container's settings refer to the caller's progress callback, so
  // the stream keeps its own copy of them for as long as it lives.
  explicit Impl(const Options& caller_options) : options(caller_options), encoder(operation_options(options, 0)) {}
  Options options;
  StreamEncoder encoder;
  bool refused = false;
};

Compressor::Compressor(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

int Compressor::compress(OutBuffer& out, InBuffer& in, bool end_of_input) {
  return step(impl_->refused, out, in, [&](StreamOut& o, StreamIn& i) { return impl_->encoder.encode(o, i, end_of_input); });
}

Result Compressor::result() const {
  return outcome(MODE_COMPRESS, impl_->refused, impl_->encoder.result(), impl_->encoder.failure());
}

}  // namespace zubo
