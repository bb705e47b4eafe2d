// The two container operations: a whole compression or decompression.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/failure.h"
#include "common/stream.h"
#include "common/scratch.h"
#include "tokens/token_spool.h"
#include "lz/lz.h"

namespace zubo {

// Seams for tests; a default-constructed object is what the program uses.
struct Options {
  ScratchOpener make_scratch = nullptr;  // nullptr: the platform's tmpfile()
  LzLimits limits{};
  // Tokens (compressing) or pending output (restoring to a destination that
  // cannot take bytes back) kept in memory before the scratch file.
  std::size_t spool_memory = TokenSpool::DEFAULT_MEMORY;
};

// Compresses in into out.  Returns the number of whole bytes of the bit
// stream behind the 8-byte header (a final partial byte not counted), or -1
// with failure filled.
std::int32_t lzh_enc(ByteReader& in, ByteWriter& out, Failure& failure, const Options& options = {});

// Restores the compressed file in into out.  Returns the number of bytes
// written, or -1 with failure filled.
std::int32_t lzh_dec(ByteReader& in, ByteWriter& out, Failure& failure, const Options& options = {});

// The same over C streams opened in binary mode; neither stream is closed.
std::int32_t lzh_enc(std::FILE* in, std::FILE* out, Failure& failure, const Options& options = {});
std::int32_t lzh_dec(std::FILE* in, std::FILE* out, Failure& failure, const Options& options = {});

}  // namespace zubo
