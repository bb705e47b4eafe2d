// Restoring on many threads ends exactly as restoring on one.
//
// The speculative decoder splits the bit stream into ranges that threads
// decode from guessed token starts, and settles them in order.  Nothing it
// settles may differ from what one thread decodes, and it must never go
// further than one thread would: on a damaged file the restore ends at the
// same bit with the same site, errno and bytes out.  So every case here is
// restored with 1 to 8 threads, the ranges and rounds forced small so that
// a file of a few kilobytes already gives many rounds of many ranges, in
// each of the three ways a restore runs (into an output that can take
// bytes back; into one that cannot, from an input read twice or once), and
// every outcome is held to the one-thread one.  The one-thread outcome of a
// sound file is held to the original, and the sound corpus files to their
// golden sums, so the yardstick is the format, not this decoder.
//
// A case where the rounds never ran would pass without testing anything:
// each sound file also shows, in the decoder's tally, that ranges other
// than a round's first were settled, except where its codes are known never
// to meet (every code word one length).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "common/sites.h"
#include "tests/support.h"

namespace zubo::test {
namespace {

constexpr unsigned MOST_THREADS = 8;

// Ranges of a few hundred bytes, rounds of a few kilobytes, and a sync
// distance short enough that ranges on random bytes often fail to meet, so
// that the doubling and the giving up run too.
LzhOptions forced(unsigned threads, SpeculativeDecoder::Tally* tally = nullptr) {
  LzhOptions options;
  options.threads = threads;
  options.speculation.sync_bits = 64;
  options.speculation.max_sync_bits = 1024;
  options.speculation.min_range_bytes = 16;
  options.speculation.check_round_bytes = 4096;
  options.speculation_tally = tally;
  return options;
}

struct Sample {
  std::string name;
  Bytes original;
  Bytes file;
  bool codes_meet = true;  // false where every code word has one length
};

Sample corpus_sample(const std::string& name) {
  Sample s{name, read_file(corpus_file(name)), {}};
  s.file = compress(s.original).out;
  EXPECT_EQ(sha256_hex(s.file), golden_sum(name)) << name << ": not the reference compressed file";
  return s;
}

Sample made_sample(const std::string& name, Bytes original, bool codes_meet = true) {
  Sample s{name, std::move(original), {}, codes_meet};
  s.file = compress(s.original).out;
  return s;
}

std::vector<Sample> samples() {
  std::vector<Sample> s;
  for (const char* name : {"alice29.txt", "xargs.1", "grammar.lsp"}) s.push_back(corpus_sample(name));
  s.push_back(made_sample("random", random_bytes(40000, 1)));
  s.push_back(made_sample("zeros", Bytes(60000, 0), false));
  s.push_back(made_sample("ab repeated", repeated(bytes_of("ab"), 60000), false));
  s.push_back(made_sample("random 3969-byte block repeated", repeated_block(3969, 60000, 2)));
  return s;
}

// One restore, the output held to a capacity (a full disk past it) and
// taking its bytes in blocks of `block`.
Outcome restore_with(std::span<const std::uint8_t> file, RestoreWay way, const LzhOptions& options,
                     std::size_t capacity = SIZE_MAX, std::size_t block = 1 << 12) {
  Outcome o;
  FullWriter out(capacity, block, way == RestoreWay::ONE_PASS);
  if (way == RestoreWay::SPILLED) {
    OnceReader in(file, 1000);
    o.result = lzh_dec(in, out, o.failure, options);
  } else {
    MemoryReader in(file);
    o.result = lzh_dec(in, out, o.failure, options);
  }
  o.out = std::move(out.stored);
  return o;
}

void expect_same(const Outcome& many, const Outcome& one) {
  EXPECT_EQ(many.result, one.result);
  EXPECT_EQ(many.failure.err_site, one.failure.err_site);
  EXPECT_EQ(many.failure.err_errno, one.failure.err_errno);
  EXPECT_EQ(many.out.size(), one.out.size());
  EXPECT_TRUE(many.out == one.out) << "the bytes differ";
}

// Restores `file` with 1 to MOST_THREADS threads in every way; each must end
// as one thread does.  Returns the one-thread outcomes, by way.
std::vector<Outcome> expect_same_with_any_threads(std::span<const std::uint8_t> file, std::size_t capacity,
                                                  SpeculativeDecoder::Tally* tally = nullptr) {
  std::vector<Outcome> ones;
  for (RestoreWay way : RESTORE_WAYS) {
    SCOPED_TRACE(name_of(way));
    ones.push_back(restore_with(file, way, forced(1), capacity));
    for (unsigned threads = 2; threads <= MOST_THREADS; ++threads) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      expect_same(restore_with(file, way, forced(threads, tally), capacity), ones.back());
      if (::testing::Test::HasFailure()) return ones;
    }
  }
  return ones;
}

TEST(SpeculativeRestore, SoundFilesRestoreAsOneThreadDoesAndRoundsSettleRanges) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    SpeculativeDecoder::Tally tally;
    for (const Outcome& one : expect_same_with_any_threads(s.file, SIZE_MAX, &tally)) {
      EXPECT_EQ(one.result, static_cast<std::int32_t>(s.original.size()));
      EXPECT_TRUE(one.out == s.original);
    }
    // Ranges beyond the first of their round were decoded from a guessed
    // start and kept: the speculation ran, and its results were used.
    if (s.codes_meet) {
      EXPECT_GT(tally.ranges_settled, tally.rounds) << "no range but the first was ever settled";
    }
  }
}

// Output that grows denser than the rounds before expected (text after
// packed data), or that is dense throughout (markup restores eight bytes
// or more from each byte read), is still restored in rounds: a range that
// runs out of room ends its round at a sound token start, and the next
// starts there at once; and a range that writes a buffer's share is worth
// its thread however little it reads.  Here a range must read or write
// 64 KiB to run, and the dense file gives ranges that write far more than
// that from less than that.
TEST(SpeculativeRestore, DenseOutputStaysOnManyThreads) {
  if (!shared_corpus_present()) GTEST_SKIP() << SHARED_CORPUS_ABSENT;
  const Bytes xml = read_file(corpus_file("xml"));
  const Bytes dense(xml.begin(), xml.begin() + (std::ptrdiff_t{2} << 20));
  // Made whole at its final size, then filled: growing the random bytes in
  // place leads GCC 12 to warn of a copy past their first buffer, which the
  // growth had replaced.
  const Bytes random = random_bytes(std::size_t{1} << 19, 5);
  Bytes denser_later(random.size() + (std::size_t{3} << 19));
  std::copy(random.begin(), random.end(), denser_later.begin());
  std::copy(xml.begin(), xml.begin() + (std::ptrdiff_t{3} << 19), denser_later.begin() + std::ssize(random));
  const struct {
    const char* name;
    const Bytes& original;
    bool outgrows;  // a round's range is bound to run out of room
  } cases[] = {{"dense throughout", dense, false}, {"denser after random bytes", denser_later, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = compress(c.original).out;
    for (unsigned threads : {2u, 3u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      SpeculativeDecoder::Tally tally;
      LzhOptions options;
      options.threads = threads;
      options.speculation.min_range_bytes = std::size_t{64} << 10;
      options.speculation_tally = &tally;
      const Outcome o = restore_with(file, RestoreWay::ONE_PASS, options);
      EXPECT_EQ(o.result, static_cast<std::int32_t>(c.original.size()));
      EXPECT_TRUE(o.out == c.original);
      EXPECT_GT(tally.ranges_settled, tally.rounds) << "no range but the first was ever settled";
      if (c.outgrows) {
        EXPECT_GT(tally.rounds_outgrown, 0u);
      }
    }
  }
}

// A range learns neither the count of token bytes left nor raw_size: a
// header that lies about either must still end where one thread ends.
TEST(SpeculativeRestore, HeaderFieldsThatLieEndAsOneThreadEnds) {
  const Sample s = corpus_sample("alice29.txt");
  using enum HeaderField;
  const std::int64_t raw = static_cast<std::int64_t>(s.original.size());
  const std::int64_t tokens = header_field(s.file, TOKEN_BYTES);
  const struct {
    const char* name;
    HeaderField at;
    std::int64_t value;
  } cases[] = {
      {"raw_size one larger", RAW_SIZE, raw + 1},           {"raw_size half", RAW_SIZE, raw / 2},
      {"raw_size 300", RAW_SIZE, 300},                      {"raw_size largest", RAW_SIZE, INT32_MAX},
      {"token_bytes +1", TOKEN_BYTES, tokens + 1},          {"token_bytes -8", TOKEN_BYTES, tokens - 8},
      {"token_bytes a third", TOKEN_BYTES, tokens / 24 * 8}, {"token_bytes +8", TOKEN_BYTES, tokens + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_with_any_threads(with_header_field(s.file, c.at, static_cast<std::uint32_t>(c.value)), SIZE_MAX);
    if (HasFailure()) return;
  }
}

TEST(SpeculativeRestore, CutFilesEndAsOneThreadEnds) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    for (std::size_t n = 9; n < s.file.size(); n += s.file.size() / 7 + 1) {
      SCOPED_TRACE("cut to " + std::to_string(n));
      const auto ones = expect_same_with_any_threads(std::span(s.file).first(n), SIZE_MAX);
      if (HasFailure()) return;
      EXPECT_EQ(ones[0].failure.err_site, site::BIT_STREAM_ENDED);
    }
  }
}

// A flipped bit can turn into a distance outside the window, a code word
// that runs into the end, or other bytes; ranges decoded from guesses meet
// it too and must leave it to the stream's own decoding.
TEST(SpeculativeRestore, FlippedBitsEndAsOneThreadEnds) {
  for (const char* name : {"alice29.txt", "grammar.lsp"}) {
    const Sample s = corpus_sample(name);
    SCOPED_TRACE(name);
    const std::size_t bits = 8 * s.file.size();
    for (std::size_t bit = 8 * 8 + 5; bit < bits; bit += bits / 23 + 1) {
      SCOPED_TRACE("bit " + std::to_string(bit));
      Bytes damaged = s.file;
      damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      expect_same_with_any_threads(damaged, SIZE_MAX);
      if (HasFailure()) return;
    }
  }
}

// An output that fills up: the bytes it holds, and the site that tells
// which kind of token met the full disk, are as with one thread.
TEST(SpeculativeRestore, FullOutputEndsAsOneThreadEnds) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    for (std::size_t capacity : {std::size_t{0}, std::min<std::size_t>(4095, s.original.size() / 2), s.original.size() / 3,
                                  s.original.size() - 1}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity));
      const auto ones = expect_same_with_any_threads(s.file, capacity);
      if (HasFailure()) return;
      EXPECT_EQ(ones[0].result, -1);
      EXPECT_EQ(ones[0].failure.err_errno, ENOSPC);
    }
  }
}

// An output that refuses a write as a full disk does, taking its bytes in
// blocks as a C stream buffers them: the format's decoder, writing byte by
// byte through such a stream, meets the refusal at the byte after the last
// whole block the output took, and the token holding that byte names the
// site (a byte past the end is met as the output closes).  The restore
// must end the same on 1 to 8 threads, in every way, and also when it may
// hold almost no input to find that token again: then it writes out
// everything at every turn, and keeps the kind of a token it is inside.
TEST(SpeculativeRestore, RefusedWriteIsMetWhereTheFormatsStreamMeetsIt) {
  std::set<std::int32_t> sites_met;
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    for (std::size_t block : {std::size_t{512}, std::size_t{4096}}) {
      const std::size_t size = s.original.size();
      for (std::size_t capacity : {std::size_t{0}, 3 * block + 100, size / 2 + 7, size - 1}) {
        SCOPED_TRACE("block " + std::to_string(block) + ", capacity " + std::to_string(capacity));
        Outcome format;
        {
          MemoryReader in(s.file);
          FullWriter out(capacity, block);
          format.result = lzh_dec_by_stages(in, out, format.failure);
          // The format's decoder does not look at the close; zubo tells it.
          if (format.result >= 0 && out.error()) {
            format.result = -1;
            format.failure = Failure{ENOSPC, site::DEC_OUTPUT_FLUSH};
          }
          format.out = std::move(out.stored);
        }
        sites_met.insert(format.failure.err_site);
        for (RestoreWay way : RESTORE_WAYS) {
          SCOPED_TRACE(name_of(way));
          for (unsigned threads = 1; threads <= MOST_THREADS; ++threads) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            expect_same(restore_with(s.file, way, forced(threads), capacity, block), format);
          }
          for (unsigned threads : {1u, 2u}) {
            SCOPED_TRACE("little input held, threads " + std::to_string(threads));
            LzhOptions options = forced(threads);
            options.held_input_limit = 0;
            expect_same(restore_with(s.file, way, options, capacity, block), format);
          }
        }
        // Restoring from an input read once into one that takes bytes back
        // holds the input it copies, in small pieces that tokens straddle.
        LzhOptions options = forced(1);
        options.held_input_limit = 0;
        Outcome piecewise;
        OnceReader in(s.file, 1000);
        FullWriter out(capacity, block, true);
        piecewise.result = lzh_dec(in, out, piecewise.failure, options);
        piecewise.out = std::move(out.stored);
        expect_same(piecewise, format);
        if (HasFailure()) return;
      }
    }
  }
  // The cases reach a refused byte in a literal, in a match, and past the end.
  EXPECT_TRUE(sites_met.contains(site::WRITE_LITERAL_BYTE));
  EXPECT_TRUE(sites_met.contains(site::WRITE_MATCH_BYTE));
  EXPECT_TRUE(sites_met.contains(site::DEC_OUTPUT_FLUSH));
}

// A read that fails part way: the errno told is the read's, wherever the
// threads happened to be reading ahead.
TEST(SpeculativeRestore, ReadErrorEndsAsOneThreadEnds) {
  const Sample s = corpus_sample("alice29.txt");
  for (std::size_t good : {std::size_t{100}, s.file.size() / 2, s.file.size() - 1}) {
    SCOPED_TRACE("good " + std::to_string(good));
    auto run = [&](unsigned threads) {
      Outcome o;
      FailingReader in(Bytes(s.file.begin(), s.file.begin() + static_cast<std::ptrdiff_t>(good)), EIO);
      FullWriter out(SIZE_MAX, 1 << 12, true);
      o.result = lzh_dec(in, out, o.failure, forced(threads));
      o.out = std::move(out.stored);
      return o;
    };
    const Outcome one = run(1);
    EXPECT_EQ(one.failure.err_site, site::BIT_STREAM_ENDED);
    EXPECT_EQ(one.failure.err_errno, EIO);
    for (unsigned threads = 2; threads <= MOST_THREADS; ++threads) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      expect_same(run(threads), one);
    }
  }
}

// An input that delivers `good` bytes, then fails one read as a read error
// does, and from then on finds its end, as a C stream does whose device
// failed once: a later read reports no error of its own, and leaves errno
// as it was.
class FailsOnceReader final : public ByteReader {
 public:
  FailsOnceReader(std::span<const std::uint8_t> good, int error_number) : good_(good), error_number_(error_number) {}
  bool failed() const { return reads_ > 1; }

 private:
  std::size_t underflow() override {
    if (++reads_ == 1 && !good_.empty()) {
      pos_ = good_.data();
      end_ = good_.data() + good_.size();
      return good_.size();
    }
    error_ = true;
    if (reads_ == 2) errno = error_number_;
    return 0;
  }
  std::span<const std::uint8_t> good_;
  int error_number_;
  int reads_ = 0;
};

// The errno of a failed read is the read's, even where the restore met the
// failure long before the bytes ran out: threads read the input ahead in
// rounds, and the caller's progress callback, which may leave any errno
// behind, runs between the read and the end of the bytes before it.  Each
// case must show that the callback did run in that stretch, or it would
// prove nothing.
TEST(SpeculativeRestore, ReadErrorIsToldWithTheReadsErrnoWhateverRanSince) {
  const Sample text = corpus_sample("alice29.txt");
  // Past two output blocks, so that a restore in one pass hands blocks on
  // (and tells its progress) between its rounds.
  const Sample longer = made_sample("alice29.txt repeated", repeated(text.original, std::size_t{3} << 19));
  const struct {
    RestoreWay way;
    const Sample& sample;
  } cases[] = {{RestoreWay::ONE_PASS, longer}, {RestoreWay::SPILLED, text}};
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.way));
    int reached = 0;  // restores whose callback ran after the read failed
    for (std::size_t good : {c.sample.file.size() / 2, c.sample.file.size() - 100}) {
      for (unsigned threads = 1; threads <= MOST_THREADS; ++threads) {
        SCOPED_TRACE("good " + std::to_string(good) + ", threads " + std::to_string(threads));
        FailsOnceReader in(std::span(c.sample.file).first(good), EIO);
        FullWriter out(SIZE_MAX, 1 << 12, c.way == RestoreWay::ONE_PASS);
        LzhOptions options = forced(threads);
        bool after_failure = false;
        options.progress = [&](std::uint64_t, std::uint64_t) {
          after_failure = after_failure || in.failed();
          errno = ENOTTY;  // as a callback that asked whether a stream is a terminal leaves it
        };
        Failure failure;
        EXPECT_EQ(lzh_dec(in, out, failure, options), -1);
        EXPECT_EQ(failure.err_site, site::BIT_STREAM_ENDED);
        EXPECT_EQ(failure.err_errno, EIO);
        reached += after_failure;
      }
    }
    EXPECT_GT(reached, 0) << "the callback never ran between the failed read and the end";
  }
}

}  // namespace
}  // namespace zubo::test
