// The C interface and the calls into a caller's buffer, as a program uses
// them: only what include/zubo/c.h and include/zubo/zubo.h declare.  The
// bytes are held against the worked examples and the golden sums (through
// the entry points of api_test) and the outcomes against the program's.
#include "zubo/c.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"
#include "zubo/zubo.h"

namespace zubo::test {
namespace {

// Fill value for every byte of a GuardedBuffer. A write past the capacity shows as a changed guard
// byte, unless it happens to write this same value.
constexpr std::uint8_t GUARD = 0xa5;
// The number of guard bytes behind the capacity. A stray write that lands further than this past
// the end is not seen by guard_intact.
constexpr std::size_t GUARD_BYTES = 64;

// A buffer of `capacity` bytes with guard bytes behind it, to show that a
// call never writes past the capacity it was given.
struct GuardedBuffer {
  // The vector holds capacity plus GUARD_BYTES bytes. So with a capacity of 0, data() still points
  // at real memory, which lets the "into nothing" cases pass a valid pointer with a capacity of
  // zero.
  explicit GuardedBuffer(std::size_t capacity) : capacity(capacity), bytes(capacity + GUARD_BYTES, GUARD) {}
  std::uint8_t* data() { return bytes.data(); }
  // Looks only at the bytes from capacity onward, and returns false at the first one that no
  // longer holds GUARD.
  bool guard_intact() const {
    for (std::size_t i = capacity; i < bytes.size(); ++i)
      if (bytes[i] != GUARD) return false;
    return true;
  }
  // Copies the first n bytes. n must not exceed the vector's size; callers keep this by passing an
  // out_size the library reported as at most the capacity.
  Bytes first(std::size_t n) const { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); }
  std::size_t capacity;
  Bytes bytes;
};

// Passes out.capacity rather than the vector's full size, so the guard bytes lie outside the room
// the library is told it may use. A null options pointer is passed through unchanged.
zubo_result c_compress(const Bytes& in, GuardedBuffer& out, std::size_t& out_size,
                       const zubo_options* options = nullptr) {
  return zubo_compress_with(in.data(), in.size(), out.data(), out.capacity, &out_size, options);
}

// The restoring twin of c_compress: only the capacity is offered, and the guard bytes stay outside
// it.
zubo_result c_decompress(const Bytes& in, GuardedBuffer& out, std::size_t& out_size,
                         const zubo_options* options = nullptr) {
  return zubo_decompress_with(in.data(), in.size(), out.data(), out.capacity, &out_size, options);
}

// The line the program prints for an outcome.
std::string line_of(const zubo_result& r) {
  // 64 characters hold either form of the line. snprintf cuts a longer line at the array's end
  // rather than overrun it.
  char line[64];
  // A count of zero or more is success; a negative count selects the error form. For example,
  // count -1, operation "lzh_dec", error number 0 and site 252 print "lzh_dec error(  0:  252)\n",
  // with the error number padded to 3 columns and the site to 5.
  if (r.count >= 0)
    std::snprintf(line, sizeof line, "ok length=%d\n", r.count);
  else
    std::snprintf(line, sizeof line, "%s error(%3d:%5d)\n", r.operation, r.error_number, r.site);
  return line;
}

// Inputs large enough that the buffer fills in the middle of the bit stream
// and of the restored output (past the writer's 64 KiB block and the
// restorer's 1 MiB block), not only at the final flush.
Bytes mixed_input(std::size_t size) {
  // The repeated text gives the stream long compressible stretches between the random ones.
  Bytes text = read_file(corpus_file("alice29.txt"));
  // noise has exactly `size` bytes, and each round takes its first 50,000. So size must be at
  // least 50,000.
  Bytes noise = random_bytes(size, 7);
  Bytes out;
  // Each round appends the whole text and then 50,000 noise bytes. Once the total reaches size,
  // resize trims the excess from the last round.
  while (out.size() < size) {
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), noise.begin(), noise.begin() + 50'000);
  }
  out.resize(size);
  return out;
}

// Each case gives a capacity smaller than the full result, from zero up to one byte short, in both
// directions and on one and two threads. Every call must fail with the too-small site, write
// nothing past its capacity, and leave in the buffer a prefix of the full result.
TEST(CInterface, ABufferTooSmallIsRefusedWithItsOwnSiteAndNoWritePastIt) {
  // 2,500,000 bytes, so the restore capacities of 1,500,000 and size - 1 cut the output partway
  // through and right at its end.
  const Bytes original = mixed_input(2'500'000);
  Bytes packed;
  // The C++ call produces the reference stream that the prefix and exact-size checks compare
  // against.
  ASSERT_TRUE(zubo::compress(original, packed).ok());

  struct Case {
    const char* name;
    bool compress;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"compress into nothing", true, 0},
      {"compress, header cut", true, 5},
      {"compress, mid bit stream", true, 100'000},
      {"compress, one byte short", true, packed.size() - 1},
      {"restore into nothing", false, 0},
      {"restore, mid output", false, 1'500'000},
      {"restore, one byte short", false, original.size() - 1},
  };
  // Each thread count gets its own options object, freed at the end of the round.
  for (unsigned threads : {1u, 2u}) {
    zubo_options* options = zubo_options_create();
    ASSERT_NE(options, nullptr);
    zubo_options_set_threads(options, threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      GuardedBuffer out(c.capacity);
      // A non-zero start value. For capacities 0 and 5, an out_size left untouched would fail the
      // EXPECT_LE below.
      std::size_t out_size = 12345;
      zubo_result r = c.compress ? c_compress(original, out, out_size, options)
                                 : c_decompress(packed, out, out_size, options);
      EXPECT_EQ(r.count, -1);
      EXPECT_EQ(r.site, ZUBO_SITE_DST_TOO_SMALL);
      EXPECT_EQ(r.error_number, 0);
      EXPECT_STREQ(r.operation, c.compress ? "lzh_enc" : "lzh_dec");
      EXPECT_LE(out_size, c.capacity);
      EXPECT_TRUE(out.guard_intact());
      // What the buffer holds is the start of the whole result, as a file
      // that ran out of room would hold.
      const Bytes& whole = c.compress ? packed : original;
      // Compares the first out_size bytes written with the same number of leading bytes of the
      // full result. An out_size of 0 compares two empty vectors.
      EXPECT_TRUE(out.first(out_size) == Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(out_size)));
    }
    // The exact size is enough.
    GuardedBuffer exact_packed(packed.size()), exact_restored(original.size());
    std::size_t packed_size = 0, restored_size = 0;
    zubo_result c = c_compress(original, exact_packed, packed_size, options);
    // The reported count is the stream size less 9. A packed stream of N bytes therefore prints
    // "ok length=" followed by N - 9.
    EXPECT_EQ(line_of(c), "ok length=" + std::to_string(packed.size() - 9) + "\n");
    EXPECT_EQ(packed_size, packed.size());
    EXPECT_TRUE(exact_packed.first(packed_size) == packed);
    zubo_result d = c_decompress(packed, exact_restored, restored_size, options);
    // A restore's count is the number of bytes restored, here the whole original.
    EXPECT_EQ(d.count, static_cast<std::int32_t>(original.size()));
    EXPECT_TRUE(exact_restored.first(restored_size) == original);
    EXPECT_TRUE(exact_packed.guard_intact() && exact_restored.guard_intact());
    zubo_options_free(options);
  }
}

// The restore into a buffer fails as the program does on the same file, and
// leaves in the buffer what the program leaves in its output file.  A
// failure of the data stands even when the buffer is also too small: a
// damaged bit stream fails whatever the room, and so does a stream whose
// tokens run out before the announced size, found before the last block
// of output is handed over.
TEST(CInterface, ADamagedStreamFailsWithTheProgramsSiteWhateverTheRoom) {
  const Bytes original = read_file(corpus_file("alice29.txt"));
  Bytes packed;
  ASSERT_TRUE(zubo::compress(original, packed).ok());
  // Returns a changed copy of packed and leaves packed itself untouched for the other cases.
  auto changed = [&](auto change) {
    Bytes b = packed;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes compressed;
  };
  // Every case but the last damages a copy of the stream: two kinds of cut, a flipped bit in byte
  // 2, or zeroed bytes 8 to 39. The intact case checks the success line against the program too.
  const Case cases[] = {
      {"header cut", Bytes(packed.begin(), packed.begin() + 6)},
      {"bit stream cut early", Bytes(packed.begin(), packed.begin() + 2000)},
      {"bit stream cut late", Bytes(packed.begin(), packed.end() - 100)},
      {"raw_size beyond the tokens", changed([](Bytes& b) { b[2] ^= 0x10; })},
      {"stored trees zeroed", changed([](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 40, 0); })},
      {"intact", packed},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "in.zb", c.compressed);
    // The program restores the same file; its printed line and its output file are the reference.
    RunResult program = run_zubo({"d", "in.zb", "out"}, dir.path());
    const Bytes program_output = read_file(dir / "out");
    // Reads failure from the printed line, since line_of puts " error(" only in a failure line.
    const bool program_failed = program.out.find(" error(") != std::string::npos;
    // zubo_raw_size gives -1 when the bytes cannot hold a header (see the raw-size test). room
    // then falls back to 0.
    std::int64_t announced = zubo_raw_size(c.compressed.data(), c.compressed.size());
    const std::size_t room = announced < 0 ? 0 : static_cast<std::size_t>(announced);
    // Each case is tried with the announced size as room and with a single byte.
    for (std::size_t capacity : {room, std::size_t{1}}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity));
      GuardedBuffer out(capacity);
      std::size_t out_size = 0;
      zubo_result r = c_decompress(c.compressed, out, out_size);
      EXPECT_TRUE(out.guard_intact());
      // If the program failed, or its output fits, the call must print the program's line.
      // Otherwise the program succeeded with more output than the capacity, and only the too-small
      // site is expected. For example, the intact stream at capacity 1 takes the else branch.
      if (program_failed || program_output.size() <= capacity) {
        EXPECT_EQ(line_of(r), program.out);
        if (program_output.size() <= capacity) {
          EXPECT_TRUE(out.first(out_size) == program_output);
        }
      } else {
        EXPECT_EQ(r.site, ZUBO_SITE_DST_TOO_SMALL);
      }
    }
  }
}

// A failure met before the buffer filled keeps its own site, though the
// final flush into a buffer too small fails too.
TEST(CInterface, AFailureBeforeTheBufferFillsKeepsItsSite) {
  zubo_options* options = zubo_options_create();
  // The folder does not exist, so creating a scratch file in it fails with ENOENT.
  ASSERT_EQ(zubo_options_set_scratch_dir(options, "/nonexistent/folder"), 0);
  std::uint8_t none[1];
  std::size_t out_size = 99;
  // The three input bytes meet the scratch failure, site 218, before the zero capacity is reported
  // as too small. out_size is still set to 0.
  zubo_result c = zubo_compress_with("abc", 3, none, 0, &out_size, options);
  EXPECT_EQ(c.site, 218);
  EXPECT_EQ(c.error_number, ENOENT);
  EXPECT_EQ(out_size, 0u);
  // Restoring this stream with the same options meets the scratch folder at site 247, before the
  // zero-capacity output is judged.
  const Bytes empty_stream = from_hex("00000000 00000000 0104");
  zubo_result d = zubo_decompress_with(empty_stream.data(), empty_stream.size(), none, 0, &out_size, options);
  EXPECT_EQ(d.site, 247);
  EXPECT_EQ(d.error_number, ENOENT);
  zubo_options_free(options);
}

TEST(CInterface, RawSizeIsWhatTheHeaderAnnouncesAndWhatARestoreWrites) {
  struct Case {
    std::string name;
    Bytes stream;
    std::int64_t raw_size;
    std::int32_t restored;  // what a restore returns
  };
  std::vector<Case> cases;
  // Each worked example adds a case whose announced and restored sizes both equal its input
  // length.
  for (const WorkedExample& ex : WORKED_EXAMPLES) {
    const auto size = static_cast<std::int32_t>(ex.input.size());
    cases.push_back({std::string(ex.name), ex.compressed(), size, size});
  }
  const Bytes a = worked_example("A").compressed();
  // The decoder reads the field as signed: a negative size restores nothing.
  cases.push_back({"A, size field 2^31", with_header_field(a, HeaderField::RAW_SIZE, 0x80000000u), 0, 0});
  // Also negative when read as signed, so the reported raw size and the restored count are both 0.
  cases.push_back({"A, size field 2^32 - 1", with_header_field(a, HeaderField::RAW_SIZE, 0xFFFFFFFFu), 0, 0});
  // INT32_MAX is positive, so it is reported as announced. The restore fails with -1 because the
  // example's tokens end long before that size.
  cases.push_back({"A, size field 2^31 - 1 (fails: the tokens run out)",
                   with_header_field(a, HeaderField::RAW_SIZE, 0x7FFFFFFFu), INT32_MAX, -1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& stream = c.stream;
    EXPECT_EQ(zubo_raw_size(stream.data(), stream.size()), c.raw_size);
    // The worked examples expect counts equal to their input lengths, so each of those inputs must
    // fit these 16 bytes.
    std::uint8_t out[16];
    std::size_t out_size = 0;
    zubo_result r = zubo_decompress(stream.data(), stream.size(), out, sizeof out, &out_size);
    EXPECT_EQ(r.count, c.restored);
  }
  // Every proper prefix of this eight-byte header, the empty one included, gives -1; all eight
  // bytes give 1.
  const Bytes header = from_hex("01 00 00 00 04 00 00 00");
  for (std::size_t cut = 0; cut < header.size(); ++cut) EXPECT_EQ(zubo_raw_size(header.data(), cut), -1) << cut;
  EXPECT_EQ(zubo_raw_size(header.data(), header.size()), 1);
  // A null pointer is refused with -1 even when a length of 8 is claimed.
  EXPECT_EQ(zubo_raw_size(nullptr, 8), -1);
}

// zubo_decompress_next walks streams stored one after another: each call
// restores one and says where it ended; behind the last, bytes that are no
// stream fail as a stream of those bytes fails, and take nothing.
TEST(CInterface, JoinedStreamsRestoreOneAfterAnotherAsTheirEndsAreTold) {
  const Bytes text = read_file(corpus_file("alice29.txt"));
  Bytes packed;
  ASSERT_TRUE(zubo::compress(text, packed).ok());
  const Bytes a = worked_example("A").compressed();
  Bytes joined = packed;
  joined.insert(joined.end(), a.begin(), a.end());
  // joined is the text's stream, then example A's stream, then three stray bytes.
  joined.insert(joined.end(), {1, 2, 3});

  zubo_options* options = zubo_options_create();
  ASSERT_NE(options, nullptr);
  ASSERT_EQ(zubo_options_set_threads(options, 2), 0);
  const std::uint8_t* at = joined.data();
  std::size_t left = joined.size();
  // Each round restores the stream at `at`: first the text's, then A's.
  for (const auto& [stream, original] : {std::pair{packed, text}, std::pair{a, worked_example("A").original()}}) {
    const std::size_t bound = zubo_decompress_bound(at, left);
    // The bound is the announced raw size plus 127. A announces 1 byte, so its bound is 128.
    ASSERT_EQ(bound, static_cast<std::size_t>(zubo_raw_size(at, left)) + 127);
    GuardedBuffer out(bound);
    std::size_t out_size = 0, used = 0;
    // used receives how many input bytes this stream took; out_size receives how many bytes it
    // wrote.
    zubo_result r = zubo_decompress_next(at, left, out.data(), out.capacity, &out_size, &used, options);
    ASSERT_EQ(r.count, static_cast<std::int32_t>(original.size())) << line_of(r);
    EXPECT_TRUE(out.first(out_size) == original);
    EXPECT_TRUE(out.guard_intact());
    // used must equal the stream's own length, so no byte of the following stream is taken.
    ASSERT_EQ(used, stream.size());
    // Advancing by used puts `at` on the first byte of the next stream.
    at += used;
    left -= used;
  }
  ASSERT_EQ(left, 3u);
  // Both counts start at 9, so the zeros checked below show the failing call reset them.
  std::size_t out_size = 9, used = 9;
  std::uint8_t out[8];
  // Three bytes cannot hold a header. The call fails with site 252, as a stream of those bytes
  // does, and consumes none of them.
  zubo_result r = zubo_decompress_next(at, left, out, sizeof out, &out_size, &used, nullptr);
  EXPECT_EQ(line_of(r), "lzh_dec error(  0:  252)\n");
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(out_size, 0u);
  // The counts may be left out, as the other calls allow.
  r = zubo_decompress_next(a.data(), a.size(), out, sizeof out, nullptr, nullptr, options);
  EXPECT_EQ(r.count, 1);
  zubo_options_free(options);

  // A null source, or 7 bytes (fewer than the 8 a header needs), gives a bound of 0.
  EXPECT_EQ(zubo_decompress_bound(nullptr, 8), 0u);
  EXPECT_EQ(zubo_decompress_bound(a.data(), 7), 0u);
}

// The bound is proved in the format document; here it is held against the
// inputs that come nearest to it: bytes that repeat nothing, with every
// byte value about as frequent (so the literal tree is full and its codes
// 8 bits long), and a few sizes around the edges of the fixed part.
TEST(CInterface, NoInputCompressesPastTheBound) {
  // An empty input still needs the fixed 544 bytes.
  EXPECT_EQ(zubo_compress_bound(0), 544u);
  // One extra byte per 1024 input bytes, plus the fixed part: 1024 gives 1024 + 1 + 544 = 1569.
  EXPECT_EQ(zubo_compress_bound(1024), 1024u + 1 + 544);
  // INT32_MAX is the largest size with a bound. The shift by 10 adds size / 1024.
  EXPECT_EQ(zubo_compress_bound(INT32_MAX), std::size_t{INT32_MAX} + (INT32_MAX >> 10) + 544);
  // Any size above INT32_MAX, SIZE_MAX included, gives 0.
  EXPECT_EQ(zubo_compress_bound(std::size_t{INT32_MAX} + 1), 0u);
  EXPECT_EQ(zubo_compress_bound(SIZE_MAX), 0u);
  // Sizes from nothing up to a million, with 255 and 256 around the count of byte values. Each is
  // tried with two seeds.
  for (std::size_t size : {0, 1, 2, 255, 256, 4096, 65'536, 1'000'000}) {
    for (std::uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(size) + " random bytes, seed " + std::to_string(seed));
      const Bytes input = random_bytes(size, seed);
      const std::size_t bound = zubo_compress_bound(size);
      GuardedBuffer out(bound);
      std::size_t out_size = 0;
      // The output buffer is exactly the bound, so a success with intact guards shows the bound
      // was enough.
      zubo_result r = c_compress(input, out, out_size);
      EXPECT_GE(r.count, 0) << line_of(r);
      EXPECT_LE(out_size, bound);
      EXPECT_TRUE(out.guard_intact());
    }
  }
}

// What listen heard: how many reports arrived, and a copy of the latest one.
struct Heard {
  int calls = 0;
  zubo_progress last{};
};

// user must point at a Heard. Copying *progress keeps the final report readable after the
// operation returns.
void listen(void* user, const zubo_progress* progress) {
  auto* heard = static_cast<Heard*>(user);
  ++heard->calls;
  heard->last = *progress;
}

// The settings change how a call runs, never what it writes.
TEST(CInterface, OptionsReachTheCallAndChangeNoByte) {
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const Bytes original = read_file(corpus_file("kennedy.xls"));
  Bytes expected;
  ASSERT_TRUE(zubo::compress(original, expected).ok());
  TempDir scratch;
  // 0 threads is tried too. The bytes must match the reference whatever the setting.
  for (unsigned threads : {1u, 2u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    zubo_options* options = zubo_options_create();
    ASSERT_NE(options, nullptr);
    Heard heard;
    EXPECT_EQ(zubo_options_set_threads(options, threads), 0);
    EXPECT_EQ(zubo_options_set_scratch_dir(options, scratch.path().c_str()), 0);
    EXPECT_EQ(zubo_options_set_progress(options, listen, &heard), 0);
    // Sized by the bound, which the previous test holds against the worst inputs.
    GuardedBuffer packed(zubo_compress_bound(original.size()));
    std::size_t packed_size = 0;
    zubo_result c = c_compress(original, packed, packed_size, options);
    ASSERT_GE(c.count, 0) << line_of(c);
    EXPECT_TRUE(packed.first(packed_size) == expected);
    EXPECT_GE(heard.calls, 1);
    EXPECT_EQ(heard.last.bytes_in, original.size());
    // The last report's bytes_out is the count plus 8; a count of 1000 would give 1008.
    EXPECT_EQ(heard.last.bytes_out, 8 + static_cast<std::uint64_t>(c.count));
    EXPECT_EQ(heard.last.total_in, original.size());

    // Cleared so that only the restore's reports are counted below.
    heard = {};
    Bytes compressed = packed.first(packed_size);
    // Room is exactly the announced raw size, with nothing to spare.
    GuardedBuffer restored(static_cast<std::size_t>(zubo_raw_size(compressed.data(), compressed.size())));
    std::size_t restored_size = 0;
    zubo_result d = c_decompress(compressed, restored, restored_size, options);
    EXPECT_EQ(d.count, static_cast<std::int32_t>(original.size()));
    EXPECT_TRUE(restored.first(restored_size) == original);
    EXPECT_GE(heard.calls, 1);
    EXPECT_EQ(heard.last.bytes_out, original.size());
    zubo_options_free(options);
  }
  // A scratch folder set back to the default uses the platform's again.
  zubo_options* options = zubo_options_create();
  // A folder that cannot be used is set first, then reset to the default by passing null.
  zubo_options_set_scratch_dir(options, "/nonexistent/folder");
  EXPECT_EQ(zubo_options_set_scratch_dir(options, nullptr), 0);
  std::uint8_t out[16];
  // Succeeds with count 2 after the reset, and out_size may be left out.
  EXPECT_EQ(zubo_compress_with("", 0, out, sizeof out, nullptr, options).count, 2);
  zubo_options_free(options);

  // Each setter refuses a null options object with -1, and freeing null is accepted.
  EXPECT_EQ(zubo_options_set_threads(nullptr, 1), -1);
  EXPECT_EQ(zubo_options_set_scratch_dir(nullptr, "/tmp"), -1);
  EXPECT_EQ(zubo_options_set_progress(nullptr, listen, nullptr), -1);
  zubo_options_free(nullptr);
}

TEST(CInterface, NullPointersAreRefusedNotFollowed) {
  std::uint8_t out[32];
  // Starts at 7, so a 0 afterwards shows that each refusal reset it.
  std::size_t out_size = 7;
  struct Case {
    const char* name;
    const void* src;
    std::size_t src_size;
    void* dst;
    std::size_t dst_capacity;
  };
  // A null source or a null destination under a non-zero size is refused before anything is read
  // or written.
  const Case refused[] = {
      {"no source", nullptr, 4, out, sizeof out},
      {"no destination", "abcd", 4, nullptr, 16},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    for (bool compress : {true, false}) {
      zubo_result r = compress ? zubo_compress(c.src, c.src_size, c.dst, c.dst_capacity, &out_size)
                               : zubo_decompress(c.src, c.src_size, c.dst, c.dst_capacity, &out_size);
      EXPECT_EQ(r.count, -1);
      // Site 0 with EINVAL marks a refused argument rather than a failure of the data.
      EXPECT_EQ(r.site, 0);
      EXPECT_EQ(r.error_number, EINVAL);
      EXPECT_STREQ(r.operation, compress ? "lzh_enc" : "lzh_dec");
      EXPECT_EQ(out_size, 0u);
    }
  }
  // Empty is not missing: no bytes need no pointer.
  zubo_result empty = zubo_compress(nullptr, 0, out, sizeof out, nullptr);
  EXPECT_EQ(empty.count, 2);
  EXPECT_STREQ(empty.operation, "");
  // No bytes at all restore as an empty stream does, failing at site 252 rather than with EINVAL.
  zubo_result header_only = zubo_decompress(nullptr, 0, nullptr, 0, &out_size);
  EXPECT_EQ(line_of(header_only), "lzh_dec error(  0:  252)\n");

  // A null path is reported as a failed open with EINVAL.
  zubo_result no_path = zubo_compress_file(nullptr, "out");
  EXPECT_STREQ(no_path.operation, "fopen");
  EXPECT_EQ(no_path.error_number, EINVAL);

  const Bytes packed = worked_example("A").compressed();
  zubo_header header{};
  // zubo_read_header refuses a null source, or a null place for the header, with -1.
  EXPECT_EQ(zubo_read_header(nullptr, 8, &header), -1);
  EXPECT_EQ(zubo_read_header(packed.data(), packed.size(), nullptr), -1);
}

TEST(CInterface, FileCallsWriteWhatTheProgramWrites) {
  TempDir dir;
  write_file(dir / "in", read_file(corpus_file("grammar.lsp")));
  // The program compresses the same input; its line and its file are the reference.
  RunResult program = run_zubo({"e", "in", "program.zb"}, dir.path());
  zubo_result c = zubo_compress_file((dir / "in").c_str(), (dir / "lib.zb").c_str());
  EXPECT_EQ(line_of(c), program.out);
  // The library's file must equal the program's byte for byte.
  EXPECT_TRUE(read_file(dir / "lib.zb") == read_file(dir / "program.zb"));
  zubo_result d = zubo_decompress_file((dir / "lib.zb").c_str(), (dir / "restored").c_str());
  EXPECT_EQ(d.count, 3721);
  EXPECT_TRUE(read_file(dir / "restored") == read_file(dir / "in"));

  // A missing input fails in fopen with ENOENT, and has no site.
  zubo_result missing = zubo_decompress_file((dir / "missing").c_str(), (dir / "out").c_str());
  EXPECT_EQ(missing.count, -1);
  EXPECT_STREQ(missing.operation, "fopen");
  EXPECT_EQ(missing.site, 0);
  EXPECT_EQ(missing.error_number, ENOENT);
}

TEST(CInterface, SiteMeaningsAreTheLibrarysAsZeroEndedStrings) {
  int known = 0;
  // Covers -1 and 0 to 999. Each C string must equal the C++ meaning, which is empty for sites
  // that have none.
  for (std::int32_t site = -1; site < 1000; ++site) {
    const char* meaning = zubo_site_meaning(site);
    // Never null, not even for unknown sites.
    ASSERT_NE(meaning, nullptr);
    EXPECT_EQ(std::string_view(meaning), zubo::site_meaning(site)) << site;
    if (*meaning != '\0') ++known;
  }
  EXPECT_GT(known, 30);
  EXPECT_STREQ(zubo_site_meaning(ZUBO_SITE_DST_TOO_SMALL), "the result does not fit the buffer given for it");
}

TEST(CInterface, TheVersionIsTheProjectsAndTheRunningLibrarys) {
  EXPECT_EQ(zubo_version(), unsigned{ZUBO_VERSION_NUMBER});
  // The number packs the parts as MAJOR*10000 + MINOR*100 + PATCH; 1.2.3 would give 10203.
  EXPECT_EQ(zubo_version(),
            unsigned{ZUBO_VERSION_MAJOR * 10000 + ZUBO_VERSION_MINOR * 100 + ZUBO_VERSION_PATCH});
  EXPECT_STREQ(ZUBO_VERSION_STRING, ZUBO_PROJECT_VERSION);
}

}  // namespace
}  // namespace zubo::test

// ---- Streams through the C interface --------------------------------------

namespace zubo::test {
namespace {

// A damaged file restored as a C stream, its input offered in pieces and
// its end told with zubo_dstream_finish, ends with the program's line, and
// where the program leaves bytes in its output, with those bytes.
TEST(CInterfaceStreams, ADamagedFileEndsAsTheProgramEndsIt) {
  const Bytes packed = compress(read_file(corpus_file("alice29.txt"))).out;
  Bytes raw_size_beyond = packed;
  // The same damage as the raw_size case of the buffer test.
  raw_size_beyond[2] ^= 0x10;
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"header cut", Bytes(packed.begin(), packed.begin() + 6)},
      {"bit stream cut", Bytes(packed.begin(), packed.begin() + 2000)},
      {"raw_size beyond the tokens", raw_size_beyond},
      {"intact", packed},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "in.zb", c.file);
    RunResult program = run_zubo({"d", "in.zb", "out"}, dir.path());
    zubo_dstream* ds = zubo_dstream_create();
    ASSERT_NE(ds, nullptr);
    // 777 bytes of room, so each step drains only part of what it could restore.
    Bytes restored, room(777);
    zubo_in_buffer in{c.file.data(), 0, 0};
    int status = 0;
    while (status == 0) {
      // Offers up to 1000 more bytes than the stream has taken so far, stopping at the file's end.
      // Bytes offered but not taken are offered again.
      in.size = std::min(c.file.size(), in.pos + 1000);
      zubo_out_buffer out{room.data(), room.size(), 0};
      // Once the whole file is offered, finish is called instead, to tell the stream no more input
      // follows. 0 keeps the loop going; anything else ends it.
      status = in.size == c.file.size() ? zubo_dstream_finish(ds, &out, &in) : zubo_dstream_decompress(ds, &out, &in);
      // Whatever the step wrote, out.pos bytes, is kept. room is reused on every step.
      restored.insert(restored.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos));
    }
    EXPECT_EQ(line_of(zubo_dstream_result(ds)), program.out);
    const Bytes program_output = read_file(dir / "out");
    // Compared only where the program left output in its file.
    if (!program_output.empty()) {
      EXPECT_TRUE(restored == program_output);
    }
    zubo_dstream_free(ds);
  }
}

TEST(CInterfaceStreams, SettingsReachTheCompressingStream) {
  const Bytes input = read_file(corpus_file("grammar.lsp"));
  Bytes room(1 << 16);
  struct Heard {
    std::uint64_t calls = 0, last_in = 0;
  } heard;
  zubo_options* options = zubo_options_create();
  ASSERT_EQ(zubo_options_set_threads(options, 1), 0);
  // The lambda captures nothing, so it converts to the plain function pointer the C call takes.
  ASSERT_EQ(zubo_options_set_progress(
                options,
                [](void* user, const zubo_progress* p) {
                  auto* h = static_cast<Heard*>(user);
                  ++h->calls;
                  h->last_in = p->bytes_in;
                },
                &heard),
            0);
  zubo_cstream* cs = zubo_cstream_create_with(options);
  // Freeing the options at once shows the stream does not need them afterwards.
  zubo_options_free(options);  // the stream keeps its own copy
  ASSERT_NE(cs, nullptr);
  zubo_in_buffer in{input.data(), input.size(), 0};
  zubo_out_buffer out{room.data(), room.size(), 0};
  // The last argument 1 marks the end of input. The call returns 1 once the stream is complete in
  // out.
  EXPECT_EQ(zubo_cstream_compress(cs, &out, &in, 1), 1);
  zubo_result r = zubo_cstream_result(cs);
  zubo_cstream_free(cs);
  room.resize(out.pos);
  EXPECT_TRUE(room == compress(input).out);
  EXPECT_EQ(r.count, compress(input).result);
  EXPECT_STREQ(r.operation, "");
  EXPECT_GT(heard.calls, 0u);
  EXPECT_EQ(heard.last_in, input.size());

  zubo_options* no_scratch = zubo_options_create();
  ASSERT_EQ(zubo_options_set_scratch_dir(no_scratch, "/nonexistent/folder"), 0);
  cs = zubo_cstream_create_with(no_scratch);
  zubo_options_free(no_scratch);
  // The same input is offered again from its start.
  in.pos = 0;
  // With no room the call cannot wait for output: it says 0 while the
  // compressing thread has yet to meet the scratch folder, or already -1.
  const int first_step = zubo_cstream_compress(cs, nullptr, &in, 1);
  EXPECT_TRUE(first_step == 0 || first_step == -1) << first_step;
  zubo_out_buffer some{room.data(), room.size(), 0};
  // Given room and no further input, the call reports the failure with -1.
  EXPECT_EQ(zubo_cstream_compress(cs, &some, nullptr, 1), -1);
  // The line names error 2 at the scratch site 218, the same failure the buffer call meets.
  EXPECT_EQ(line_of(zubo_cstream_result(cs)), "lzh_enc error(  2:  218)\n");
  zubo_cstream_free(cs);
}

TEST(CInterfaceStreams, BuffersThatDescribeNoMemoryFailTheStream) {
  std::uint8_t byte = 0;
  struct Case {
    const char* name;
    zubo_in_buffer in;
    zubo_out_buffer out;
  };
  // Each case describes no valid memory: a position past its size, or a null pointer under a
  // non-zero size.
  const Case cases[] = {
      {"input position past its size", {&byte, 1, 2}, {&byte, 1, 0}},
      {"output position past its size", {&byte, 1, 0}, {&byte, 0, 1}},
      {"no input bytes under a size", {nullptr, 5, 0}, {&byte, 1, 0}},
      {"no room under a size", {&byte, 1, 0}, {nullptr, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zubo_dstream* ds = zubo_dstream_create();
    zubo_cstream* cs = zubo_cstream_create();
    zubo_in_buffer in = c.in;
    zubo_out_buffer out = c.out;
    // Both stream kinds refuse the same buffers, with EINVAL at site 0.
    EXPECT_EQ(zubo_dstream_decompress(ds, &out, &in), -1);
    EXPECT_EQ(zubo_cstream_compress(cs, &out, &in, 0), -1);
    for (zubo_result r : {zubo_dstream_result(ds), zubo_cstream_result(cs)}) {
      EXPECT_EQ(r.count, -1);
      EXPECT_EQ(r.site, 0);
      EXPECT_EQ(r.error_number, EINVAL);
    }
    // And it stays failed, whatever comes next.
    zubo_in_buffer sound{&byte, 1, 0};
    // A sound input does not revive a failed stream: finishing still returns -1.
    EXPECT_EQ(zubo_dstream_finish(ds, &out, &sound), -1);
    EXPECT_EQ(zubo_cstream_compress(cs, &out, &sound, 1), -1);
    zubo_dstream_free(ds);
    zubo_cstream_free(cs);
  }
  // Missing buffers are empty ones; a missing stream is refused.
  zubo_dstream* ds = zubo_dstream_create();
  // Null buffers count as empty ones. The step returns 0, and the result shows site 0 while the
  // stream runs.
  EXPECT_EQ(zubo_dstream_decompress(ds, nullptr, nullptr), 0);
  EXPECT_EQ(line_of(zubo_dstream_result(ds)), "lzh_dec error(  0:    0)\n");  // still running
  // Finishing with no input at all fails at site 252, as restoring zero bytes does in the buffer
  // call.
  EXPECT_EQ(zubo_dstream_finish(ds, nullptr, nullptr), -1);
  EXPECT_EQ(line_of(zubo_dstream_result(ds)), "lzh_dec error(  0:  252)\n");
  zubo_dstream_free(ds);
  // Null streams are refused with -1, and freeing null is accepted.
  EXPECT_EQ(zubo_dstream_decompress(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(zubo_cstream_compress(nullptr, nullptr, nullptr, 1), -1);
  zubo_dstream_free(nullptr);
  zubo_cstream_free(nullptr);
}


// ---- Memory grown through the caller's callback ---------------------------

// Memory grown with realloc, as a C caller grows it, which gives out after
// `limit` bytes as memory that has run out does.
struct Grown {
  // Owned here and freed by the destructor. Copying is deleted so that only one object ever frees
  // it.
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  std::size_t limit = SIZE_MAX;
  std::size_t most_asked = 0;  // the largest offset + size asked for
  Grown() = default;
  Grown(const Grown&) = delete;
  ~Grown() { std::free(data); }
  Bytes first(std::size_t n) const { return Bytes(data, data + n); }

  // Copies size bytes to offset, growing the memory with realloc when needed, and returns the
  // start of all the memory, which may have moved. Returning null tells the caller the request
  // failed.
  static void* append(void* user, std::size_t offset, const void* bytes, std::size_t size) {
    auto* g = static_cast<Grown*>(user);
    // Recorded before any refusal, so a request that is then refused still shows here.
    g->most_asked = std::max(g->most_asked, offset + size);
    // Refuses a zero size, an offset beyond what is held (which would leave a gap), and anything
    // that would end past limit.
    if (size == 0 || offset > g->capacity || offset + size > g->limit) return nullptr;
    if (offset + size > g->capacity) {
      // Grows to double the capacity or to what is needed, whichever is larger: from 100 bytes, a
      // need of 150 gives 200; from 0, a need of 10 gives 10.
      const std::size_t capacity = std::max(2 * g->capacity, offset + size);
      auto* grown = static_cast<std::uint8_t*>(std::realloc(g->data, capacity));
      // On failure the old block stays in data, and the destructor still frees it.
      if (grown == nullptr) return nullptr;
      g->data = grown;
      g->capacity = capacity;
    }
    std::memcpy(g->data + offset, bytes, size);
    return g->data;
  }
};

struct AppendOutcome {
  zubo_result result;
  Bytes out;
  std::size_t most_asked;
};

AppendOutcome append_run(bool compressing, const Bytes& in, std::size_t limit = SIZE_MAX,
                         const zubo_options* options = nullptr) {
  Grown g;
  g.limit = limit;
  // A non-zero start, so the size returned shows the call set it.
  std::size_t size = 12345;
  const zubo_result r = compressing ? zubo_compress_append(in.data(), in.size(), Grown::append, &g, &size, options)
                                    : zubo_decompress_append(in.data(), in.size(), Grown::append, &g, &size, options);
  return {r, g.first(size), g.most_asked};
}

AppendOutcome buffer_run(bool compressing, const Bytes& in) {
  // The same call through the plain buffer functions, with room from the matching bound;
  // most_asked stays 0 because nothing grows.
  GuardedBuffer out(compressing ? zubo_compress_bound(in.size()) : zubo_decompress_bound(in.data(), in.size()));
  std::size_t size = 0;
  const zubo_result r = compressing ? zubo_compress(in.data(), in.size(), out.data(), out.capacity, &size)
                                    : zubo_decompress(in.data(), in.size(), out.data(), out.capacity, &size);
  return {r, out.first(size), 0};
}

void expect_same(const zubo_result& a, const zubo_result& b) {
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.site, b.site);
  EXPECT_EQ(a.error_number, b.error_number);
  EXPECT_STREQ(a.operation, b.operation);
}

TEST(CInterfaceAppend, WritesWhatTheBufferCallsWriteAndFailsWhereTheyFail) {
  const Bytes alice = read_file(corpus_file("alice29.txt"));
  const Bytes packed = buffer_run(true, alice).out;
  // The first half of the stream.
  Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  Bytes wrong_distance = packed;
  // Flips bit 0x40 of the byte a third of the way into the stream.
  wrong_distance[wrong_distance.size() / 3] ^= 0x40;
  const struct {
    const char* name;
    bool compressing;
    Bytes in;
  } cases[] = {
      {"compress nothing", true, {}},
      {"compress A", true, bytes_of("A")},
      {"compress alice29.txt", true, alice},
      {"restore the empty file", false, worked_example("empty").compressed()},
      {"restore alice29.txt", false, packed},
      {"restore a header alone", false, Bytes(packed.begin(), packed.begin() + 8)},
      {"restore a bit stream cut in half", false, cut},
      {"restore a bit stream with a flipped bit", false, wrong_distance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppendOutcome grown = append_run(c.compressing, c.in);
    const AppendOutcome buffered = buffer_run(c.compressing, c.in);
    expect_same(grown.result, buffered.result);
    // Compared as hex, so a mismatch shows the differing bytes.
    EXPECT_EQ(to_hex(grown.out), to_hex(buffered.out));
  }
}

TEST(CInterfaceAppend, TakesNoMemoryForWhatAHeaderAnnounces) {
  // 2 GiB announced, and a bit stream that ends at once: the call asks for
  // no more than it wrote, which is nothing.
  Bytes lie = from_hex("ff ff ff 7f 00 00 00 40");
  // Zero padding up to 64 bytes.
  lie.resize(64, 0);
  const AppendOutcome o = append_run(false, lie);
  EXPECT_EQ(o.result.count, -1);
  EXPECT_TRUE(o.out.empty());
  // 0 shows the callback was never asked for any memory, not even in a request it refused.
  EXPECT_EQ(o.most_asked, 0u);
}

TEST(CInterfaceAppend, MemoryThatRunsOutFailsAsTheOperationsOwn) {
  // 4 MiB of zero bytes restore on more than one thread, the output
  // written by a thread of the operation's own.
  const Bytes zeros(std::size_t{4} << 20, 0);
  const Bytes packed = buffer_run(true, zeros).out;
  zubo_options* two = zubo_options_create();
  ASSERT_NE(two, nullptr);
  zubo_options_set_threads(two, 2);
  const struct {
    const char* name;
    bool compressing;
    const Bytes& in;
    std::size_t limit;
    std::int32_t site;
  } cases[] = {
      {"compressing", true, zeros, 4, ZUBO_SITE_ENC_NO_MEMORY},
      {"restoring", false, packed, std::size_t{1} << 20, ZUBO_SITE_DEC_NO_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppendOutcome o = append_run(c.compressing, c.in, c.limit, two);
    EXPECT_EQ(o.result.count, -1);
    EXPECT_EQ(o.result.site, c.site);
    EXPECT_EQ(o.result.error_number, ENOMEM);
    // Whatever was kept stays within the limit the callback enforced.
    EXPECT_LE(o.out.size(), c.limit);
  }
  zubo_options_free(two);
}

TEST(CInterfaceAppend, ArgumentsThatDescribeNothingAreRefused) {
  std::size_t size = 7;
  Grown g;
  // A null callback is refused with EINVAL, and size is reset to 0.
  zubo_result r = zubo_compress_append(bytes_of("x").data(), 1, nullptr, nullptr, &size, nullptr);
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.site, 0);
  EXPECT_EQ(r.error_number, EINVAL);
  EXPECT_STREQ(r.operation, ZUBO_OPERATION_COMPRESS);
  EXPECT_EQ(size, 0u);
  r = zubo_decompress_append(nullptr, 5, Grown::append, &g, &size, nullptr);
  EXPECT_EQ(r.error_number, EINVAL);
  EXPECT_STREQ(r.operation, ZUBO_OPERATION_DECOMPRESS);
  // A null source with a size of 5 is refused before the callback is ever called.
  EXPECT_EQ(g.most_asked, 0u);
}

// ---- Open C streams -------------------------------------------------------

TEST(CInterfaceStdio, RoundTripsFromWhereTheStreamsStandAndRefusesNull) {
  const Bytes alice = read_file(corpus_file("alice29.txt"));
  const Bytes packed = buffer_run(true, alice).out;
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in != nullptr && out != nullptr);
  // Bytes before the stream, and a second copy behind it, stay unread.
  std::fwrite("head", 1, 4, in);
  std::fwrite(packed.data(), 1, packed.size(), in);
  std::fwrite(packed.data(), 1, packed.size(), in);
  std::fseek(in, 4, SEEK_SET);
  zubo_result r = zubo_decompress_stdio(in, out, nullptr);
  EXPECT_EQ(r.count, static_cast<std::int32_t>(alice.size()));
  // The input is left just past the first stream, so the next call starts on the second copy.
  EXPECT_EQ(std::ftell(in), static_cast<long>(4 + packed.size()));
  r = zubo_decompress_stdio(in, out, nullptr);
  EXPECT_EQ(r.count, static_cast<std::int32_t>(alice.size()));
  std::rewind(out);
  // One byte more than two texts, so fread's count shows nothing extra was written.
  Bytes restored(2 * alice.size() + 1);
  EXPECT_EQ(std::fread(restored.data(), 1, restored.size(), out), 2 * alice.size());
  EXPECT_TRUE(std::equal(alice.begin(), alice.end(), restored.begin()));
  EXPECT_TRUE(std::equal(alice.begin(), alice.end(), restored.begin() + static_cast<std::ptrdiff_t>(alice.size())));

  // Writes the text over the start of the same file and rewinds, so the compress reads from offset
  // 0.
  std::rewind(in);
  std::fwrite(alice.data(), 1, alice.size(), in);
  std::fflush(in);
  std::rewind(in);
  std::FILE* packed_out = std::tmpfile();
  r = zubo_compress_stdio(in, packed_out, nullptr);
  EXPECT_EQ(r.count, buffer_run(true, alice).result.count);
  // The output position after the compress equals the reference stream's size.
  EXPECT_EQ(std::ftell(packed_out), static_cast<long>(packed.size()));

  for (bool compressing : {true, false}) {
    // A null input for the compress, a null output for the restore.
    r = compressing ? zubo_compress_stdio(nullptr, out, nullptr) : zubo_decompress_stdio(in, nullptr, nullptr);
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.site, 0);
    EXPECT_EQ(r.error_number, EINVAL);
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(packed_out);
}

// ---- The text of a result -------------------------------------------------

TEST(CInterfaceResultText, IsTheProgramsLineWithMeaningsAndIsCutAsSnprintfCuts) {
  const struct {
    zubo_result result;
    std::string text;
  } cases[] = {
      {{10, 0, 0, ""}, "ok length=10"},
      {{0, 0, 0, ""}, "ok length=0"},
      {{-1, 0, ENOENT, "fopen"}, std::string("fopen error[") + std::strerror(ENOENT) + "]"},
      {{-1, 185, 0, "lzh_dec"},
       "lzh_dec error(  0:  185): the compressed file ended (or could not be read) where more bits were needed"},
      {{-1, 218, ENOENT, "lzh_enc"},
       std::string("lzh_enc error(  2:  218): the scratch file could not be created (") + std::strerror(ENOENT) + ")"},
      {{-1, 0, ECANCELED, "lzh_enc"}, std::string("lzh_enc error(125:    0) (") + std::strerror(ECANCELED) + ")"},
      {{-1, 999, 0, "lzh_dec"}, "lzh_dec error(  0:  999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // With a null buffer and size 0, the call only returns the text's full length.
    EXPECT_EQ(zubo_result_text(c.result, nullptr, 0), c.text.size());
    for (std::size_t size : {std::size_t{1}, std::size_t{5}, c.text.size(), c.text.size() + 1, std::size_t{300}}) {
      // Eight spare 'x' bytes past size reveal any write beyond it.
      std::vector<char> buffer(size + 8, 'x');
      EXPECT_EQ(zubo_result_text(c.result, buffer.data(), size), c.text.size());
      // At most size - 1 characters plus the terminator are kept, as with snprintf: size 5 keeps 4
      // characters, size 1 only the terminator.
      const std::size_t kept = std::min(size - 1, c.text.size());
      EXPECT_EQ(std::string(buffer.data()), c.text.substr(0, kept));
      EXPECT_EQ(buffer[size], 'x');  // nothing written past size
    }
    // The C++ Result with the same fields must give the same text.
    Result r;
    r.count = c.result.count;
    r.site = c.result.site;
    r.error_number = c.result.error_number;
    r.operation = c.result.operation;
    EXPECT_EQ(r.text(), c.text);
  }
}

// ---- A progress callback that stops the operation -------------------------

struct Stopper {
  int calls = 0;
  int stop_at = 1;  // the call that asks to stop
  // Answers 0 until the stop_at-th call, then 1; with stop_at 2 the replies are 0, then 1.
  static int ask(void* user, const zubo_progress*) {
    auto* s = static_cast<Stopper*>(user);
    return ++s->calls >= s->stop_at ? 1 : 0;
  }
};

TEST(CInterfaceCancel, AProgressCallbackThatAsksStopsEveryOperationThere) {
  const Bytes input = read_file(corpus_file("ptt5"));
  Bytes big;
  while (big.size() < (std::size_t{6} << 20)) big.insert(big.end(), input.begin(), input.end());
  const Bytes packed = buffer_run(true, big).out;
  TempDir dir;
  write_file(dir / "big", big);
  write_file(dir / "big.zb", packed);
  for (unsigned threads : {1u, 2u}) {
    for (int stop_at : {1, 2}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", stopped at call " + std::to_string(stop_at));
      zubo_options* options = zubo_options_create();
      ASSERT_NE(options, nullptr);
      zubo_options_set_threads(options, threads);
      const struct {
        const char* name;
        bool compressing;
        // std::function holds lambdas of different types in one array.
        std::function<zubo_result()> run;
      } cases[] = {
          {"compress into a buffer", true,
           [&] {
             Bytes out(zubo_compress_bound(big.size()));
             return zubo_compress_with(big.data(), big.size(), out.data(), out.size(), nullptr, options);
           }},
          {"restore into a buffer", false,
           [&] {
             Bytes out(big.size());
             return zubo_decompress_with(packed.data(), packed.size(), out.data(), out.size(), nullptr, options);
           }},
          {"compress a file", true,
           [&] { return zubo_compress_file_with((dir / "big").c_str(), (dir / "out").c_str(), options); }},
          {"restore a file", false,
           [&] { return zubo_decompress_file_with((dir / "big.zb").c_str(), (dir / "out").c_str(), options); }},
          {"compress into growing memory", true, [&] { return append_run(true, big, SIZE_MAX, options).result; }},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stopper stopper;
        stopper.stop_at = stop_at;
        // A fresh Stopper for each case restarts the count of calls.
        ASSERT_EQ(zubo_options_set_cancellable_progress(options, Stopper::ask, &stopper), 0);
        const zubo_result r = c.run();
        EXPECT_EQ(r.count, -1);
        EXPECT_EQ(r.site, 0);
        EXPECT_EQ(r.error_number, ECANCELED);
        EXPECT_STREQ(r.operation, c.compressing ? ZUBO_OPERATION_COMPRESS : ZUBO_OPERATION_DECOMPRESS);
        EXPECT_EQ(stopper.calls, stop_at);  // never asked again once it said stop
      }
      // A plain callback set afterwards replaces the one that stops.
      std::uint64_t heard = 0;
      // Replacing the stopping callback means the compress below must run to the end.
      zubo_options_set_progress(
          options, [](void* user, const zubo_progress* p) { *static_cast<std::uint64_t*>(user) = p->bytes_in; },
          &heard);
      Bytes out(zubo_compress_bound(big.size()));
      EXPECT_GE(zubo_compress_with(big.data(), big.size(), out.data(), out.size(), nullptr, options).count, 0);
      // The last report covers the whole input.
      EXPECT_EQ(heard, big.size());
      zubo_options_free(options);
    }
  }
}

TEST(CInterfaceCancel, ACompressingStreamThatIsStoppedStaysFailed) {
  const Bytes input = read_file(corpus_file("alice29.txt"));
  zubo_options* options = zubo_options_create();
  ASSERT_NE(options, nullptr);
  Stopper stopper;
  // stop_at keeps its default of 1, so the very first report stops the compress.
  zubo_options_set_cancellable_progress(options, Stopper::ask, &stopper);
  zubo_cstream* stream = zubo_cstream_create_with(options);
  zubo_options_free(options);  // the stream keeps its own copy
  ASSERT_NE(stream, nullptr);
  Bytes out(zubo_compress_bound(input.size()));
  zubo_in_buffer in{input.data(), input.size(), 0};
  zubo_out_buffer room{out.data(), out.size(), 0};
  int r = 0;
  while (r == 0) r = zubo_cstream_compress(stream, &room, &in, 1);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(stopper.calls, 1);
  EXPECT_EQ(in.pos, input.size());  // what the step took is told, stopped or not
  // A stopped stream answers -1 to any further step.
  EXPECT_EQ(zubo_cstream_compress(stream, &room, &in, 1), -1);
  const zubo_result result = zubo_cstream_result(stream);
  EXPECT_EQ(result.count, -1);
  EXPECT_EQ(result.site, 0);
  EXPECT_EQ(result.error_number, ECANCELED);
  zubo_cstream_free(stream);
}

}  // namespace
}  // namespace zubo::test
