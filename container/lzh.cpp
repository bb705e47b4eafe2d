// The compressed file and the pipeline of stages.
//
// A compressed file is an 8-byte header, the input's size (raw_size) and the
// token stream's byte length (token_bytes), each a 32-bit little-endian
// integer, followed by the bit stream of the entropy coder.  There is no
// signature, version or checksum: the format is fixed, and the header holds
// exactly what the decoder needs to know where to stop.
//
// Compression runs its two stages through a token spool: the input is coded
// into tokens and then the tokens into bits.  The spool keeps a bounded
// amount in memory and moves the rest to an anonymous scratch file, so
// memory use does not grow with the input.  Decompression runs both stages
// in passes over the bit stream (decoder/passes.h, combined by
// container/restore.cpp) and needs the scratch file only to read an input
// a second time that can be read only once.  The scratch file is created first in either case, so that a
// platform that cannot give one fails the same way for every input.
//
// The header holds the input's size, which the file status announces for
// a regular file before a byte is read.  A pipe or a device announces none,
// nor does a file of the kernel's (it says 0 whatever it holds): its header
// is written once the parse has counted its bytes, which is before the
// first byte of the bit stream, so the output is still written front to
// back.  Whatever announced a size keeps that order too, and where it turns
// out to hold other than it announced (it changed while it was read), its
// true size is put back into the header at the end, which takes an output
// that can be rewritten in place.  That is also true of a directory, which
// announces a size and fails its first read: the output then holds that
// size and nothing more, as the format leaves it.
#include "container/lzh.h"

#include "common/sites.h"
#include "container/header.h"
#include "container/restore.h"
#include "huff/huff.h"

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace zubo {

namespace {

std::int32_t encode_stages(ByteReader& in, ByteWriter& out, Failure& failure, const LzhOptions& options) {
  InputStatus st;
  if (!in.status(st)) return fail(failure, site::INPUT_STATUS);
  // raw_size is a signed 32-bit field; a larger input has no faithful header.
  if (st.size > MAX_RAW_SIZE) return fail(failure, site::INPUT_TOO_LARGE);
  // An input that announces no size (a pipe, a device, a stream fed piece
  // by piece, a file of the kernel's that says 0) gets its header once the
  // parse has counted its bytes.  An empty regular file gets the same bytes
  // either way.  Whatever announces one, a directory too, gets it first.
  const bool sized = st.size > 0;
  if (sized && !write_raw_size(out, st.size)) return fail(failure, site::WRITE_RAW_SIZE);

  auto scratch = Scratch::create(options.make_scratch);
  if (!scratch) return fail(failure, site::ENC_SCRATCH_CREATE);
  TokenSpool tokens(scratch.get(), options.spool_memory);
  TokenCounts counts;
  LzEncodeResult lz;
  Workers workers(options.threads, options.start_thread);
  LzLimits limits = options.limits;
  if (sized) limits.expected_size = st.size;
  if (lz_encode(in, tokens, counts, lz, failure, limits, workers, options.progress) != 0) return -1;
  if (!sized && !write_raw_size(out, lz.bytes_read)) return fail(failure, site::WRITE_RAW_SIZE);
  if (!write_token_bytes(out, lz.token_bytes)) return fail(failure, site::WRITE_TOKEN_BYTES);
  if (!tokens.rewind()) return fail(failure, site::ENC_SCRATCH_REWIND);

  std::int32_t count = 0;
  auto tables = std::make_unique<CodeTables>();
  // The entropy coder hears of none of the input: all of it is read by now,
  // the header is out ahead of what it writes.
  ProgressFn coding_progress;
  if (options.progress) {
    coding_progress = [&](std::uint64_t, std::uint64_t bytes_out) {
      options.progress(static_cast<std::uint64_t>(lz.bytes_read), HEADER_BYTES + bytes_out);
    };
  }
  if (huff_encode(tokens, counts, out, count, *tables, failure, workers, coding_progress) != 0) return -1;
  report(options.progress, static_cast<std::uint64_t>(lz.bytes_read), HEADER_BYTES + static_cast<std::uint64_t>(count));

  // The header must hold the bytes actually coded, or the file would
  // restore to something else.  An output that cannot take the field back
  // in place (a pipe, a file opened for appending) fails here, never ok.
  if (sized && lz.bytes_read != st.size && !rewrite_raw_size(out, lz.bytes_read))
    return fail(failure, site::RAW_SIZE_UNRECORDED);
  return count;
}

std::int32_t decode_stages(ByteReader& in, ByteWriter& out, Failure& failure, const LzhOptions& options) {
  auto scratch = Scratch::create(options.make_scratch);
  if (!scratch) return fail(failure, site::DEC_SCRATCH_CREATE);
  HeaderFields header;
  if (read_header(in, header, failure) != 0) return -1;

  Workers workers(options.threads, options.start_thread);
  RestoreSettings settings;
  settings.workers = &workers;
  settings.speculation = options.speculation;
  settings.held_input_limit = options.held_input_limit;
  settings.tally = options.speculation_tally;
  settings.progress = options.progress;
  return restore(in, out, *scratch, header, failure, settings);
}

// The output keeps whatever was written before a failure, and a success is
// reported only once every byte has left our hands.
std::int32_t finish(std::int32_t result, ByteWriter& out, Failure& failure, std::int32_t flush_site) {
  bool flushed = out.flush();
  if (result >= 0 && !flushed) return fail(failure, flush_site);
  return result;
}

}  // namespace

// Running out of memory for the working buffers is a failure of the
// platform like any other: reported, never a crash.
template <class Stages>
std::int32_t guarded(Stages&& stages, Failure& failure, std::int32_t no_memory_site) {
  try {
    return stages();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return fail(failure, no_memory_site);
  }
}

std::int32_t lzh_enc(ByteReader& in, ByteWriter& out, Failure& failure, const LzhOptions& options) {
  failure.err_errno = 0;
  std::int32_t r = guarded([&] { return encode_stages(in, out, failure, options); }, failure, site::ENC_NO_MEMORY);
  return finish(r, out, failure, site::ENC_OUTPUT_FLUSH);
}

std::int32_t lzh_dec(ByteReader& in, ByteWriter& out, Failure& failure, const LzhOptions& options) {
  failure.err_errno = 0;
  std::int32_t r = guarded([&] { return decode_stages(in, out, failure, options); }, failure, site::DEC_NO_MEMORY);
  return finish(r, out, failure, site::DEC_OUTPUT_FLUSH);
}

std::int32_t lzh_enc(std::FILE* in, std::FILE* out, Failure& failure, const LzhOptions& options) {
  FileReader reader(in);
  FileWriter writer(out);
  return lzh_enc(reader, writer, failure, options);
}

std::int32_t lzh_dec(std::FILE* in, std::FILE* out, Failure& failure, const LzhOptions& options) {
  FileReader reader(in);
  FileWriter writer(out);
  return lzh_dec(reader, writer, failure, options);
}

}  // namespace zubo
