// Restoring arbitrary bytes as a stream, cut into pieces, against the
// whole operation and against the format's two stages.
//
// The streaming decoder stops and resumes wherever its input or its output
// room runs out, so every piece of its state is saved and taken up again
// many times over; any input on which it ends otherwise than the one-pass
// restorer and the reference stages (the count, the site, the errno), hands
// out other bytes, stands still while offered both input and room, or stops
// elsewhere in the input than the format's bit reader, is a fault of the
// stream.  Where the whole operation leaves no output (a fault of the bit
// stream), the bytes the stream handed out must be the replay of the tokens
// the reference decoded before the fault.
//
// How the input and the room are cut is drawn from a hash of the input, so
// that each input is replayed exactly and its mutations are cut anew:
// single bytes, small or large random pieces, or all input at once with
// single bytes of room.  The header is capped (fuzz::cap_header) so that
// the reference stages are never asked for gigabytes.
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "container/lzh.h"
#include "container/lzh_reference.h"
#include "stream/stream_decoder.h"
#include "fuzz/harness.h"
#include "huff/huff_reference.h"
#include "lz/lz_reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  std::int32_t result = 0;
  zubo::Failure failure;
  Bytes out;
  std::uint64_t in_used = 0;
};

// The tokens the reference entropy decoder writes before it stops, replayed
// by the reference dictionary decoder.
Bytes replay_of_tokens_decoded(const Bytes& file) {
  zubo::MemoryReader in(file);
  std::uint32_t raw_size, token_bytes;
  if (!in.get_u32(raw_size) || !in.get_u32(token_bytes)) return {};
  Bytes tokens, out;
  zubo::VectorWriter token_writer(tokens);
  zubo::Failure failure;
  zubo::huff_decode(in, token_writer, static_cast<std::int32_t>(token_bytes), failure);
  token_writer.flush();
  zubo::MemoryReader token_reader(tokens);
  zubo::VectorWriter out_writer(out);
  zubo::lz_decode(token_reader, out_writer, static_cast<std::int32_t>(raw_size), failure);
  out_writer.flush();
  return out;
}

Outcome by_stream(const Bytes& file, std::uint64_t hash) {
  std::mt19937_64 rng(hash);
  std::size_t in_max = 1, out_max = 1;
  switch (hash % 5) {
    case 0:
      break;  // single bytes
    case 1:
      in_max = out_max = 16;
      break;
    case 2:
      in_max = out_max = 4096;
      break;
    case 3:
      in_max = SIZE_MAX;  // all at once, single bytes of room
      break;
    default:
      in_max = out_max = 1 << 16;
      break;
  }
  auto piece = [&](std::size_t max) { return max == 1 || max == SIZE_MAX ? max : 1 + rng() % max; };
  Outcome o;
  zubo::StreamDecoder decoder;
  zubo::StreamIn in{file.data(), 0, 0};
  Bytes room;
  int idle = 0;
  for (;;) {
    in.size = in.pos + std::min(piece(in_max), file.size() - in.pos);
    room.resize(piece(out_max));
    zubo::StreamOut out{room.data(), room.size(), 0};
    const std::size_t before = in.pos;
    int r = decoder.decode(out, in, in.size == file.size());
    o.out.insert(o.out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
    if (r != zubo::STREAM_MORE) break;
    idle = in.pos == before && out.pos == 0 ? idle + 1 : 0;
    ZUBO_FUZZ_CHECK(idle < 3, in.pos, file.size());
  }
  o.result = decoder.result();
  o.failure = decoder.failure();
  o.in_used = in.pos;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zubo;
  Bytes file(data, data + size);
  fuzz::cap_header(file);
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (std::uint8_t b : file) hash = (hash ^ b) * 1099511628211ull;

  // A failure of the data reports errno 0, as in a fresh process.
  errno = 0;
  Outcome staged;
  {
    MemoryReader in(file);
    VectorWriter out(staged.out);
    staged.result = lzh_dec_by_stages(in, out, staged.failure);
    staged.in_used = in.position();
  }
  Outcome whole;
  errno = 0;
  {
    MemoryReader in(file);
    VectorWriter out(whole.out);
    whole.result = lzh_dec(in, out, whole.failure);
  }
  Outcome streamed = by_stream(file, hash);

  for (const Outcome* o : {&whole, &staged}) {
    ZUBO_FUZZ_CHECK(streamed.result == o->result, streamed.result, o->result);
    ZUBO_FUZZ_CHECK(streamed.failure.err_site == o->failure.err_site, streamed.failure.err_site, o->failure.err_site);
    ZUBO_FUZZ_CHECK(streamed.failure.err_errno == o->failure.err_errno, streamed.failure.err_errno,
                    o->failure.err_errno);
  }
  // Positioned right behind the last byte the format's bit reader took.
  if (streamed.result >= 0) ZUBO_FUZZ_CHECK(streamed.in_used == staged.in_used, streamed.in_used, staged.in_used);
  if (whole.result >= 0 || !whole.out.empty()) {
    ZUBO_FUZZ_CHECK(streamed.out.size() == whole.out.size(), streamed.out.size(), whole.out.size());
    for (std::size_t i = 0; i < whole.out.size(); ++i) ZUBO_FUZZ_CHECK(streamed.out[i] == whole.out[i], i, whole.out[i]);
  } else if (!streamed.out.empty()) {
    const Bytes replay = replay_of_tokens_decoded(file);
    ZUBO_FUZZ_CHECK(streamed.out.size() <= replay.size(), streamed.out.size(), replay.size());
    for (std::size_t i = 0; i < streamed.out.size(); ++i) ZUBO_FUZZ_CHECK(streamed.out[i] == replay[i], i, replay[i]);
  }
  return 0;
}
