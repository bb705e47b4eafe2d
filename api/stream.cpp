// The public streams: the container's stream decoder and encoder behind
// the caller's buffers.
//
// The public buffers carry untyped pointers, as the C interface does, and
// the container works on bytes; each call converts them on the way in and
// writes the positions back on the way out.  Neither stream reports the
// caller's errno: the decoder's failures are all of the data, and the
// encoder runs on a thread of its own, whose errno starts at 0.
#include "api/operation.h"
#include "container/stream_decoder.h"
#include "container/stream_encoder.h"
#include "zubo/zubo.h"

namespace zubo {

namespace {

StreamIn stream_in(const InBuffer& in) { return {static_cast<const std::uint8_t*>(in.src), in.size, in.pos}; }
StreamOut stream_out(const OutBuffer& out) { return {static_cast<std::uint8_t*>(out.dst), out.size, out.pos}; }

}  // namespace

class Decompressor::Impl {
 public:
  StreamDecoder decoder;
};

Decompressor::Decompressor() : impl_(std::make_unique<Impl>()) {}
Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

int Decompressor::decompress(OutBuffer& out, InBuffer& in, bool end_of_input) {
  StreamIn i = stream_in(in);
  StreamOut o = stream_out(out);
  int r = impl_->decoder.decode(o, i, end_of_input);
  in.pos = i.pos;
  out.pos = o.pos;
  return r;
}

Result Decompressor::result() const {
  return make_result(MODE_DECOMPRESS, impl_->decoder.result(), impl_->decoder.failure());
}

class Compressor::Impl {
 public:
  explicit Impl(const Options& options) : encoder(operation_options(options, 0)) {}
  StreamEncoder encoder;
};

Compressor::Compressor(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

int Compressor::compress(OutBuffer& out, InBuffer& in, bool end_of_input) {
  StreamIn i = stream_in(in);
  StreamOut o = stream_out(out);
  int r = impl_->encoder.encode(o, i, end_of_input);
  in.pos = i.pos;
  out.pos = o.pos;
  return r;
}

Result Compressor::result() const {
  return make_result(MODE_COMPRESS, impl_->encoder.result(), impl_->encoder.failure());
}

}  // namespace zubo
