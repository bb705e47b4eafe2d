// The C interface: a thin layer over the C++ one.
//
// Each C call turns its arguments into the C++ types (spans, paths, an
// Options value) and its Result back into a zubo_result, so both interfaces
// run the same code and give the same bytes and outcomes.  Two things are
// the C layer's own.  Nothing may leave it as an exception, since a C
// caller cannot catch one: the operations report their failures in their
// results already, and the little memory this layer takes itself (a copy
// of the caller's settings, a path) is reported as the operation's
// no-memory failure when it cannot be had.  And the operation names and
// site meanings it hands out are static strings ending in a zero byte,
// which the C caller never frees.
#include "zubo/c.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/sites.h"
#include "zubo/zubo.h"

struct zubo_options {
  zubo::Options options;
  zubo_progress_fn progress = nullptr;
  void* progress_user = nullptr;
};

struct zubo_dstream {
  zubo::Decompressor stream;
};

// A compressing stream, and the outcome the C layer gives it when its
// thread threw, which the C++ stream passes on as the exception.
struct zubo_cstream {
  explicit zubo_cstream(const zubo::Options& options) : stream(options) {}
  zubo::Compressor stream;
  bool failed = false;
  zubo_result failure{};
};

namespace zubo {
namespace {

static_assert(ZUBO_SITE_DST_TOO_SMALL == site::DST_TOO_SMALL);

enum class Operation { compress, decompress };

const char* c_operation_name(std::string_view name) {
  if (name == "lzh_enc") return "lzh_enc";
  if (name == "lzh_dec") return "lzh_dec";
  if (name == "fopen") return "fopen";
  return "";
}

zubo_result to_c(const Result& r) {
  if (r.ok()) return zubo_result{r.count, 0, 0, ""};
  return zubo_result{r.count, r.site, r.error_number, c_operation_name(r.operation)};
}

zubo_result failure(Operation op, std::int32_t site, int error_number) {
  return zubo_result{-1, site, error_number, op == Operation::compress ? "lzh_enc" : "lzh_dec"};
}

zubo_result no_memory(Operation op) {
  return failure(op, op == Operation::compress ? site::ENC_NO_MEMORY : site::DEC_NO_MEMORY, ENOMEM);
}

// The C++ settings for one call.  The progress callback is wrapped here,
// per call, so that the object the caller gave is only read.
Options options_of(const zubo_options* c) {
  if (c == nullptr) return {};
  Options o = c->options;
  if (c->progress != nullptr) {
    o.progress = [fn = c->progress, user = c->progress_user](const Progress& p) {
      zubo_progress progress{p.bytes_in, p.bytes_out, p.total_in};
      fn(user, &progress);
    };
  }
  return o;
}

// src_used, where given, is set to the input a restore took.
zubo_result buffers(Operation op, const void* src, std::size_t src_size, void* dst, std::size_t dst_capacity,
                    std::size_t* dst_size, const zubo_options* options, std::size_t* src_used = nullptr) noexcept {
  if (dst_size != nullptr) *dst_size = 0;
  if (src_used != nullptr) *src_used = 0;
  if ((src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0)) return failure(op, 0, EINVAL);
  try {
    std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(src), src_size);
    std::span<std::uint8_t> out(static_cast<std::uint8_t*>(dst), dst_capacity);
    std::size_t written = 0, used = 0;
    Options o = options_of(options);
    Result r = op == Operation::compress ? compress(in, out, written, o) : decompress(in, out, written, used, o);
    if (dst_size != nullptr) *dst_size = written;
    if (src_used != nullptr) *src_used = used;
    return to_c(r);
  } catch (const std::bad_alloc&) {
    return no_memory(op);
  }
}

zubo_result files(Operation op, const char* in_path, const char* out_path, const zubo_options* options) noexcept {
  if (in_path == nullptr || out_path == nullptr) return zubo_result{-1, 0, EINVAL, "fopen"};
  try {
    Options o = options_of(options);
    std::filesystem::path in(in_path), out(out_path);
    return to_c(op == Operation::compress ? compress_file(in, out, o) : decompress_file(in, out, o));
  } catch (const std::bad_alloc&) {
    return no_memory(op);
  }
}

// The C buffers as the C++ ones; a NULL buffer is one with nothing in it.
InBuffer in_of(const zubo_in_buffer* in) { return in != nullptr ? InBuffer{in->src, in->size, in->pos} : InBuffer{}; }
OutBuffer out_of(const zubo_out_buffer* out) {
  return out != nullptr ? OutBuffer{out->dst, out->size, out->pos} : OutBuffer{};
}

// One step of a stream, the positions written back.
template <class Step>
int stream_step(zubo_out_buffer* out, zubo_in_buffer* in, Step step) {
  InBuffer i = in_of(in);
  OutBuffer o = out_of(out);
  int r = step(o, i);
  if (in != nullptr) in->pos = i.pos;
  if (out != nullptr) out->pos = o.pos;
  return r;
}

int decompress_step(zubo_dstream* stream, zubo_out_buffer* out, zubo_in_buffer* in, bool end) noexcept {
  if (stream == nullptr) return -1;
  return stream_step(out, in, [&](OutBuffer& o, InBuffer& i) { return stream->stream.decompress(o, i, end); });
}

}  // namespace
}  // namespace zubo

using zubo::Operation;

extern "C" {

unsigned zubo_version(void) { return ZUBO_VERSION_NUMBER; }

zubo_options* zubo_options_create(void) { return new (std::nothrow) zubo_options; }

void zubo_options_free(zubo_options* options) { delete options; }

int zubo_options_set_threads(zubo_options* options, unsigned threads) {
  if (options == nullptr) return -1;
  options->options.threads = threads;
  return 0;
}

int zubo_options_set_scratch_dir(zubo_options* options, const char* dir) {
  if (options == nullptr) return -1;
  try {
    options->options.scratch_dir = dir != nullptr ? dir : "";
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int zubo_options_set_progress(zubo_options* options, zubo_progress_fn callback, void* user) {
  if (options == nullptr) return -1;
  options->progress = callback;
  options->progress_user = user;
  return 0;
}

size_t zubo_compress_bound(size_t raw_size) { return zubo::compress_bound(raw_size); }

int64_t zubo_raw_size(const void* compressed, size_t size) {
  if (compressed == nullptr) return -1;
  return zubo::raw_size({static_cast<const std::uint8_t*>(compressed), size});
}

size_t zubo_decompress_bound(const void* compressed, size_t size) {
  if (compressed == nullptr) return 0;
  return zubo::decompress_bound({static_cast<const std::uint8_t*>(compressed), size});
}

int zubo_read_header(const void* compressed, size_t size, zubo_header* header) {
  if (compressed == nullptr || header == nullptr) return -1;
  zubo::StreamHeader read;
  if (!zubo::read_header({static_cast<const std::uint8_t*>(compressed), size}, read)) return -1;
  *header = zubo_header{read.raw_size, read.token_bytes, read.impossible ? 1 : 0};
  return 0;
}

zubo_result zubo_compress(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return zubo::buffers(Operation::compress, src, src_size, dst, dst_capacity, dst_size, nullptr);
}

zubo_result zubo_decompress(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size) {
  return zubo::buffers(Operation::decompress, src, src_size, dst, dst_capacity, dst_size, nullptr);
}

zubo_result zubo_compress_with(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size,
                               const zubo_options* options) {
  return zubo::buffers(Operation::compress, src, src_size, dst, dst_capacity, dst_size, options);
}

zubo_result zubo_decompress_with(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size,
                                 const zubo_options* options) {
  return zubo::buffers(Operation::decompress, src, src_size, dst, dst_capacity, dst_size, options);
}

zubo_result zubo_decompress_next(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size,
                                 size_t* src_used, const zubo_options* options) {
  return zubo::buffers(Operation::decompress, src, src_size, dst, dst_capacity, dst_size, options, src_used);
}

zubo_result zubo_compress_file(const char* in_path, const char* out_path) {
  return zubo::files(Operation::compress, in_path, out_path, nullptr);
}

zubo_result zubo_decompress_file(const char* in_path, const char* out_path) {
  return zubo::files(Operation::decompress, in_path, out_path, nullptr);
}

zubo_result zubo_compress_file_with(const char* in_path, const char* out_path, const zubo_options* options) {
  return zubo::files(Operation::compress, in_path, out_path, options);
}

zubo_result zubo_decompress_file_with(const char* in_path, const char* out_path, const zubo_options* options) {
  return zubo::files(Operation::decompress, in_path, out_path, options);
}

zubo_dstream* zubo_dstream_create(void) { return new (std::nothrow) zubo_dstream; }

void zubo_dstream_free(zubo_dstream* stream) { delete stream; }

int zubo_dstream_decompress(zubo_dstream* stream, zubo_out_buffer* out, zubo_in_buffer* in) {
  return zubo::decompress_step(stream, out, in, false);
}

int zubo_dstream_finish(zubo_dstream* stream, zubo_out_buffer* out, zubo_in_buffer* in) {
  return zubo::decompress_step(stream, out, in, true);
}

zubo_result zubo_dstream_result(const zubo_dstream* stream) {
  if (stream == nullptr) return zubo::failure(Operation::decompress, 0, EINVAL);
  return zubo::to_c(stream->stream.result());
}

zubo_cstream* zubo_cstream_create(void) { return zubo_cstream_create_with(nullptr); }

zubo_cstream* zubo_cstream_create_with(const zubo_options* options) {
  try {
    return new zubo_cstream(zubo::options_of(options));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void zubo_cstream_free(zubo_cstream* stream) { delete stream; }

int zubo_cstream_compress(zubo_cstream* stream, zubo_out_buffer* out, zubo_in_buffer* in, int end_of_input) {
  if (stream == nullptr) return -1;
  if (stream->failed) return -1;
  try {
    return zubo::stream_step(out, in, [&](zubo::OutBuffer& o, zubo::InBuffer& i) {
      return stream->stream.compress(o, i, end_of_input != 0);
    });
  } catch (...) {
    // What the compressing thread throws reaches this call; the library
    // itself throws nothing but the want of memory.
    stream->failed = true;
    stream->failure = zubo::no_memory(Operation::compress);
    return -1;
  }
}

zubo_result zubo_cstream_result(const zubo_cstream* stream) {
  if (stream == nullptr) return zubo::failure(Operation::compress, 0, EINVAL);
  return stream->failed ? stream->failure : zubo::to_c(stream->stream.result());
}

// The meanings are string literals, so each view ends where a zero byte
// follows.
const char* zubo_site_meaning(int32_t site) {
  std::string_view meaning = zubo::site_meaning(site);
  return meaning.empty() ? "" : meaning.data();
}

}  // extern "C"
