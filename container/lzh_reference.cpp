/*
 * Decodes the slow way: both header fields are read as unsigned, every token is entropy-decoded
 * into a memory vector, and only then is that vector replayed through the dictionary decoder into
 * out, returning the replay's count.
 */
#include "container/lzh_reference.h"

#include <vector>

#include "common/sites.h"
#include "huff/huff_reference.h"
#include "lz/lz_reference.h"

namespace zubo {

std::int32_t lzh_dec_by_stages(ByteReader& in, ByteWriter& out, Failure& failure) {
  failure.err_errno = 0;
  std::uint32_t raw_size, token_bytes;
  // Each failure names the field that ran short, size first, then length.
  if (!in.get_u32(raw_size)) return fail_input(failure, site::READ_RAW_SIZE, in.error());
  if (!in.get_u32(token_bytes)) return fail_input(failure, site::READ_TOKEN_BYTES, in.error());
  std::vector<std::uint8_t> tokens;
  VectorWriter token_writer(tokens);
  if (huff_decode(in, token_writer, static_cast<std::int32_t>(token_bytes), failure) != 0) return -1;
  token_writer.flush();
  MemoryReader token_reader(tokens);
  std::int32_t n = lz_decode(token_reader, out, static_cast<std::int32_t>(raw_size), failure);
  out.flush();
  return n;
}

}  // namespace zubo
