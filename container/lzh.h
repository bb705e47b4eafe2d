// The two container operations: a whole compression or decompression.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "common/failure.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/byte_io.h"
#include "common/scratch.h"
#include "decoder/passes.h"
#include "tokens/token_spool.h"
#include "lz/lz.h"

namespace zubo {

// How one operation runs.  A default-constructed object is what the
// program uses; the API fills threads, the scratch opener and progress from
// the caller's options, and tests lower the limits and budgets.
struct LzhOptions {
  // Threads the operation may run, its own included: 0 for one per core,
  // 1 for none beside the caller's.
  unsigned threads = 0;
  // Starts each thread of the operation's pool; empty: std::thread.  Tests
  // give one that the platform refuses.
  Workers::ThreadStarter start_thread;
  ScratchOpener make_scratch;  // empty: the platform's tmpfile()
  // Told, on the calling thread, how far the operation has come: input bytes
  // consumed and output bytes produced so far.  Empty: never called.
  ProgressFn progress;
  LzLimits limits{};
  // Tokens kept in memory, compressing, before the scratch file takes them.
  std::size_t spool_memory = TokenSpool::DEFAULT_MEMORY;
  // The sizes of the speculative decoder's rounds, restoring.
  SpeculationLimits speculation{};
  // Restoring: the input held to find the token of a byte the output
  // refused, before everything restored is written out at once.
  std::size_t held_input_limit = RestoreSettings{}.held_input_limit;
  // Where set, restoring adds the speculative decoder's tally to it.
  SpeculativeDecoder::Tally* speculation_tally = nullptr;
};

// Compresses in into out.  Returns the number of whole bytes of the bit
// stream behind the 8-byte header (a final partial byte not counted), or -1
// with failure filled.
std::int32_t lzh_enc(ByteReader& in, ByteWriter& out, Failure& failure, const LzhOptions& options = {});

// Restores the compressed file in into out.  Returns the number of bytes
// written, or -1 with failure filled.  A seekable input is left right
// behind the last byte of the bit stream.
std::int32_t lzh_dec(ByteReader& in, ByteWriter& out, Failure& failure, const LzhOptions& options = {});

// The same over C streams opened in binary mode; neither stream is closed.
std::int32_t lzh_enc(std::FILE* in, std::FILE* out, Failure& failure, const LzhOptions& options = {});
std::int32_t lzh_dec(std::FILE* in, std::FILE* out, Failure& failure, const LzhOptions& options = {});

}  // namespace zubo
