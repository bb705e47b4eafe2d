// The dictionary encoder: a greedy parse over the input.
//
// At each coding position the encoder asks the match finder once for the
// longest earlier occurrence of the lookahead, shortens it to the bytes that
// are really left, and writes a match if at least MIN_MATCH bytes remain,
// else one literal.  It never looks further ahead for a better parse: the
// format fixes the parse, so any cleverness here would change the output.
//
// The format describes this over a 4096-byte ring window; here the input is
// read into a plain buffer that keeps at least the last window's worth of
// bytes behind the coding position, which gives the match finder contiguous
// bytes to compare.  The one subtlety of the ring is kept exactly: once the
// input ends, the window positions past it still hold what they last held
// (the input byte 4096 earlier, or the zero they started with), and the
// match finder compares the lookahead against those stale bytes like any
// other.  The buffer gets the same bytes appended behind the input's end, so
// near the end a farther candidate can win over a nearer one just as it
// does in the ring.
//
// Every core.  The match found at a position depends only on the input, not
// on the tokens before it, so the parse is a fixed walk from position to
// position: wherever two parses of the same input ever stand on the same
// position, they go on identically.  The encoder therefore cuts what lies
// ahead into as many segments as it has threads, one job each.  The first
// job parses from the true position; every other parses its segment
// speculatively, from its first byte, with its chains primed by the window
// before it.  Each job runs on into a short zone of the next segment and
// marks where its tokens start there, and the next job marks where its own
// start in the same zone; the first position both marked is where the true
// parse, having come that far, goes on as the next job did, so the two are
// spliced there.  Splicing job after job gives exactly the parse of one
// thread.  Where two never meet within the zone (long runs of one pattern
// can keep two parses out of step), the jobs from there on are thrown away
// and the next round starts where the true parse stands: the cost is at
// worst that of a single thread.
//
// Segments start on window boundaries: where a run repeats a short
// pattern, a parse from there keeps in step with the true parse more often
// than one from anywhere.  Once the input's end is in sight, what is left
// is split evenly over the threads, so that no core idles through the
// last rounds; a piece too small to pay for its set-up is not split off.
//
// The thread count is the most a round may use, not what it costs: a job
// (its match finder's tables, its counts) is made when a round first has
// work for it, threads are started ahead only for the jobs an announced
// size will give, and the input buffer of an input that announces no size
// grows with what it turns out to hold, up to a round's worth.  Five bytes
// compress in the same memory whatever the count asked for.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "common/parallel.h"
#include "common/sites.h"
#include "lz/lz.h"
#include "lz/match_finder.h"
#include "tokens/spool_entry.h"

namespace zubo {

namespace {

// Bytes the finder may read past a coding position: the lookahead and the
// tail of its widest compare.
constexpr std::int64_t READ_AHEAD = LOOKAHEAD_SIZE + 16;
// Bytes a job needs before its start: the window, to prime its chains.
constexpr std::int64_t HISTORY = WINDOW_SIZE + 64;
// A job runs on into the next segment by this share of its own length,
// looking for a place to meet the next job.
constexpr std::int64_t SYNC_ZONE_SHARE = 32;
// The smallest piece the end of the input is split into.  A job's set-up
// (a window of positions to prime its chains with, a thread to wake, a
// zone parsed twice) costs about as much as parsing a few kilobytes; at
// 64 KiB it is lost in the parse.
constexpr std::int64_t MIN_SPLIT = std::int64_t{64} << 10;

constexpr std::int64_t align_up(std::int64_t pos) { return (pos + WINDOW_SIZE - 1) / WINDOW_SIZE * WINDOW_SIZE; }

// Where a token's entry lies in its job's output: the entry's offset (for
// a literal, that of its run's head) and, for a literal, its index in the
// run; -1 for a match.
struct TokenStart {
  std::size_t entry = 0;
  std::int32_t literal = -1;
};

// Where a job's tokens start within a zone: a bit per position, and the
// first token in the zone, from which any other is found by walking the
// entries.  The bits of a 64 KiB zone take 8 KiB, kept from round to round.
struct Zone {
  std::int64_t from = 0, to = 0;  // the positions marked
  std::vector<std::uint64_t> marks;
  bool any = false;  // a token started in the zone
  std::int64_t first_pos = 0;
  TokenStart first;

  void open(std::int64_t begin, std::int64_t end) {
    from = begin;
    to = std::max(begin, end);
    any = false;
    marks.assign(static_cast<std::size_t>((to - from + 63) / 64), 0);
  }
  void mark(std::int64_t pos, TokenStart where) {
    const auto bit = static_cast<std::uint64_t>(pos - from);
    marks[bit / 64] |= std::uint64_t{1} << (bit % 64);
    if (!any) {
      any = true;
      first_pos = pos;
      first = where;
    }
  }
};

// One stretch of parsing, kept from round to round with its match finder,
// its zones and, until the spool takes it, its buffer.  buf[i] is input
// byte base + i; the input ends at input_end (unknown while it lies beyond
// the buffer), and the stale tail follows it.
struct Job {
  const std::uint8_t* buf = nullptr;
  std::int64_t base = 0;
  std::int64_t input_end = INT64_MAX;
  std::int64_t start = 0;  // the first token starts here
  std::int64_t stop = 0;   // no token starts at or after this
  Zone head;  // at the start: where the job before may meet this one
  Zone tail;  // in the next segment: where this job may meet the next

  PageBuffer bytes;  // the tokens, as spool entries
  std::size_t begin = 0, size = 0;
  TokenCounts counts;
  std::int64_t token_bytes = 0;
  std::int64_t end = 0;  // where the next token starts
  MatchFinder finder;
};

// The bytes of entries a job may write.  Its tokens cover fewer than span
// input bytes: they start before stop, and the last may run on past it.  A
// literal is one byte, and a run's head one more; a match of at least
// MIN_MATCH bytes takes fewer bytes than it covers, and so pays for the head
// of the run before it.  What is left unpaid is a head per full run and the
// head of a last run that no match follows.
constexpr std::size_t job_capacity(const Job& job) {
  const std::int64_t span = job.stop - job.start + MAX_MATCH;
  return static_cast<std::size_t>(span + span / static_cast<std::int64_t>(spool::MAX_RUN_LITERALS) + 1);
}
static_assert(spool::MATCH_BYTES < MIN_MATCH, "a match pays for the head of the run before it");

// The parsing loop of one job, its state in locals while it runs: the
// token bytes it stores could otherwise alias any of it, and every piece
// would be reloaded after each store.
class Parser {
 public:
  Parser(Job& job, std::uint8_t* out)
      : job_(job), buf_(job.buf), input_end_(std::min<std::int64_t>(job.input_end - job.base, INT32_MAX)),
        out_begin_(out), out_(out) {}

  // Parses while tokens start before limit, marking in `zone` where each
  // starts if Mark.
  template <bool Mark>
  void parse(std::int32_t& pos, std::int32_t limit, Zone* zone);
  // Ends the entries: the literal run still open gets its head.
  std::uint8_t* finish() {
    out_.close_run();
    return out_.position();
  }

 private:
  std::size_t offset(const std::uint8_t* entry) const { return static_cast<std::size_t>(entry - out_begin_); }

  Job& job_;
  const std::uint8_t* const buf_;
  const std::int64_t input_end_;  // relative to buf_
  std::uint8_t* const out_begin_;
  spool::SpoolWriter out_;
};

template <bool Mark>
void Parser::parse(std::int32_t& pos_ref, std::int32_t limit, Zone* zone) {
  const std::uint8_t* const buf = buf_;
  const std::int64_t input_end = input_end_;
  const Chains finder = job_.finder.chains();
  std::uint32_t* const litlen = job_.counts.litlen.data();
  std::uint32_t* const dist = job_.counts.dist.data();
  spool::SpoolWriter out = out_;
  std::int32_t pos = pos_ref;
  if (limit > input_end) limit = static_cast<std::int32_t>(input_end);

  std::uint32_t key = finder.hash(buf + pos);
  while (pos < limit) {
    // Most positions are followed by the next one: its chain head loads
    // while this position is searched.
    const std::uint32_t next_key = finder.hash(buf + pos + 1);
    finder.prefetch(next_key);
    const std::int64_t bytes_left = input_end - pos;
    std::int32_t match_pos = 0;
    // Fewer than MIN_MATCH bytes left make a literal whatever the search says.
    std::int32_t length = bytes_left >= MIN_MATCH ? finder.find(buf, pos, key, match_pos) : 0;
    if (length > bytes_left) length = static_cast<std::int32_t>(bytes_left);  // the candidate chosen on the full length stays
    if (length < MIN_MATCH) {
      const std::uint8_t byte = buf[pos];
      out.literal(byte);
      if constexpr (Mark)
        zone->mark(job_.base + pos, {offset(out.run_head_position()), static_cast<std::int32_t>(out.run_length()) - 1});
      ++litlen[byte + static_cast<std::size_t>(LITERAL_BASE)];
      finder.insert(pos, key);
      ++pos;
      key = next_key;
      continue;
    }
    if constexpr (Mark) zone->mark(job_.base + pos, {offset(out.position()), -1});
    const auto length_token = static_cast<std::uint32_t>(length - MIN_MATCH);
    const auto distance_token = static_cast<std::uint32_t>(pos - match_pos - DIST_BIAS);
    out.match(length_token, distance_token);
    ++litlen[length_token];
    ++dist[static_cast<std::size_t>(std::bit_width(distance_token))];
    finder.insert(pos, key);
    key = finder.hash(buf + pos + length);
    finder.prefetch(key);
    for (std::int32_t covered = 1; covered < length; ++covered) finder.insert(buf, pos + covered);
    pos += length;
  }
  out_ = out;
  pos_ref = pos;
}

// Parses a job into its buffer, which has job_capacity() bytes.  Its chains
// are primed with the window before its start, so that from there on it
// finds exactly what a parse from the first byte would find.
void run_job(Job& job) {
  const std::int64_t primed_from = std::max<std::int64_t>(job.start - MAX_DISTANCE, 0);
  const auto first_linked = static_cast<std::int32_t>(primed_from - job.base);
  const Chains chains = job.finder.reset(job.stop - primed_from + MAX_MATCH, first_linked);
  const std::uint8_t* const buf = job.buf;
  auto pos = static_cast<std::int32_t>(job.start - job.base);
  for (std::int32_t primed = first_linked; primed < pos; ++primed) chains.insert(buf, primed);

  job.counts = TokenCounts{};
  job.begin = 0;
  Parser parser(job, job.bytes.get());
  auto relative = [&](std::int64_t at) { return static_cast<std::int32_t>(std::clamp(at, job.start, job.stop) - job.base); };
  parser.parse<true>(pos, relative(job.head.to), &job.head);
  parser.parse<false>(pos, relative(job.tail.from), nullptr);
  parser.parse<true>(pos, relative(job.tail.to), &job.tail);
  parser.parse<false>(pos, relative(job.stop), nullptr);

  job.size = static_cast<std::size_t>(parser.finish() - job.bytes.get());
  std::int64_t literals = 0, matches = 0;
  for (std::size_t symbol = 0; symbol < job.counts.litlen.size(); ++symbol)
    (symbol < static_cast<std::size_t>(LITERAL_BASE) ? matches : literals) += job.counts.litlen[symbol];
  job.token_bytes = LITERAL_TOKEN_BYTES * literals + MATCH_TOKEN_BYTES * matches;
  job.end = job.base + pos;
}

// Takes the counts of whole entries in [from, to) off the job.  The job
// wrote them itself, so every one is sound.
void uncount(Job& job, std::size_t from, std::size_t to) {
  const std::uint8_t* at = job.bytes.get() + from;
  const std::uint8_t* const end = job.bytes.get() + to;
  while (at < end) {
    at = spool::read_entry(
        at, end,
        [&](const std::uint8_t* literals, std::size_t count) {
          for (std::size_t i = 0; i < count; ++i) --job.counts.litlen[literals[i] + static_cast<std::size_t>(LITERAL_BASE)];
          job.token_bytes -= LITERAL_TOKEN_BYTES * static_cast<std::int64_t>(count);
          return true;
        },
        [&](std::uint32_t length_token, std::uint32_t distance_token) {
          --job.counts.litlen[length_token];
          --job.counts.dist[static_cast<std::size_t>(std::bit_width(distance_token))];
          job.token_bytes -= MATCH_TOKEN_BYTES;
          return true;
        });
  }
}

// Takes the literals [first, last) of the run whose head is at `head` off.
void uncount_literals(Job& job, std::size_t head, std::int32_t first, std::int32_t last) {
  for (std::int32_t i = first; i < last; ++i)
    --job.counts.litlen[job.bytes[head + 1 + static_cast<std::size_t>(i)] + static_cast<std::size_t>(LITERAL_BASE)];
  job.token_bytes -= LITERAL_TOKEN_BYTES * std::int64_t{last - first};
}

// Keeps the job's tokens before t.
void keep_before(Job& job, const TokenStart& t) {
  const std::size_t end = job.begin + job.size;
  std::size_t cut = t.entry;
  if (t.literal > 0) {
    std::uint8_t& head = job.bytes[t.entry];
    const auto run = static_cast<std::int32_t>(spool::run_literals(head));
    uncount_literals(job, t.entry, t.literal, run);
    uncount(job, t.entry + 1 + static_cast<std::size_t>(run), end);
    head = spool::run_head(static_cast<std::size_t>(t.literal));
    cut = t.entry + 1 + static_cast<std::size_t>(t.literal);
  } else {
    uncount(job, t.entry, end);
  }
  job.size = cut - job.begin;
}

// Keeps the job's tokens from t on.
void keep_from(Job& job, const TokenStart& t) {
  const std::size_t end = job.begin + job.size;
  uncount(job, job.begin, t.entry);
  std::size_t from = t.entry;
  if (t.literal > 0) {
    // The run loses its first literals: a new head takes the place of the
    // last literal dropped.
    const auto run = static_cast<std::int32_t>(spool::run_literals(job.bytes[t.entry]));
    uncount_literals(job, t.entry, 0, t.literal);
    from = t.entry + static_cast<std::size_t>(t.literal);
    job.bytes[from] = spool::run_head(static_cast<std::size_t>(run - t.literal));
  }
  job.begin = from;
  job.size = end - from;
}

// The first position that both zones marked (they cover the same
// positions), or -1.
std::int64_t meeting_point(const Zone& before, const Zone& after) {
  for (std::size_t i = 0; i < before.marks.size(); ++i) {
    if (const std::uint64_t both = before.marks[i] & after.marks[i]; both != 0)
      return before.from + static_cast<std::int64_t>(64 * i) + std::countr_zero(both);
  }
  return -1;
}

// Where the token that starts at `pos`, marked in the job's zone, lies:
// found by walking the entries from the first token of the zone.
TokenStart locate(const Job& job, const Zone& zone, std::int64_t pos) {
  const std::uint8_t* const bytes = job.bytes.get();
  const std::uint8_t* const end = bytes + job.begin + job.size;
  std::size_t entry = zone.first.entry;
  std::int64_t at = zone.first_pos;                             // where the walk stands
  std::int32_t skipped = std::max(zone.first.literal, 0);  // literals of the run before it
  for (;;) {
    std::int64_t covered = 0;
    bool run = false;
    const std::uint8_t* next = spool::read_entry(
        bytes + entry, end,
        [&](const std::uint8_t*, std::size_t count) {
          covered = static_cast<std::int64_t>(count) - skipped;
          run = true;
          return true;
        },
        [&](std::uint32_t length_token, std::uint32_t) {
          covered = std::int64_t{length_token} + MIN_MATCH;
          return true;
        });
    if (pos < at + covered) return {entry, run ? static_cast<std::int32_t>(skipped + (pos - at)) : -1};
    at += covered;
    entry = static_cast<std::size_t>(next - bytes);
    skipped = 0;
  }
}

// The input, read in large pieces into a buffer that keeps the window
// before the true position.
class Input {
 public:
  // The buffer starts at `buffer_size` bytes and grows, doubling, up to
  // `full_size` as the input turns out to need it.
  Input(ByteReader& in, std::int64_t max_input, std::size_t buffer_size, std::size_t full_size)
      : in_(in), max_input_(max_input), buffer_size_(buffer_size), full_size_(std::max(buffer_size, full_size)) {}

  // The first lookahead's worth is read on its own: a read error there is
  // told apart from one later on.  Returns the site of a failure, or 0.
  std::int32_t open();
  // Has bytes [from - HISTORY, to) in the buffer, or up to the end of the
  // input.  Returns the site of a failure, or 0.
  std::int32_t cover(std::int64_t from, std::int64_t to);

  const std::uint8_t* data() const { return buf_.get(); }
  std::int64_t base() const { return base_; }
  bool ended() const { return ended_; }
  std::int64_t end() const { return base_ + filled_; }  // the input's end once ended()
  bool read_error() const { return in_.error(); }

 private:
  void append_stale_tail();

  ByteReader& in_;
  const std::int64_t max_input_;
  std::size_t buffer_size_;
  const std::size_t full_size_;
  PageBuffer buf_;
  std::int64_t base_ = 0;    // input position of buf_[0]
  std::int64_t filled_ = 0;  // input bytes in buf_
  bool ended_ = false;
};

std::int32_t Input::open() {
  buf_ = allocate_pages(buffer_size_);
  filled_ = static_cast<std::int64_t>(in_.read(buf_.get(), LOOKAHEAD_SIZE));
  if (in_.error()) return site::INPUT_ERROR_AT_FILL;
  if (filled_ > max_input_) return site::INPUT_GREW_TOO_LARGE;
  if (filled_ < LOOKAHEAD_SIZE) {
    ended_ = true;
    append_stale_tail();
  }
  return 0;
}

std::int32_t Input::cover(std::int64_t from, std::int64_t to) {
  if (ended_ || base_ + filled_ >= to) return 0;
  // Slide down, keeping the window before `from`.
  std::int64_t keep = std::max<std::int64_t>(0, from - HISTORY);
  if (keep > base_) {
    std::int64_t shift = keep - base_;
    std::memmove(buf_.get(), buf_.get() + shift, static_cast<std::size_t>(filled_ - shift));
    base_ = keep;
    filled_ -= shift;
  }
  for (;;) {
    std::int64_t want = std::min<std::int64_t>(to - base_, static_cast<std::int64_t>(buffer_size_) - READ_AHEAD) - filled_;
    while (want > 0) {
      const std::size_t got = in_.read(buf_.get() + filled_, static_cast<std::size_t>(want));
      filled_ += static_cast<std::int64_t>(got);
      want -= static_cast<std::int64_t>(got);
      if (base_ + filled_ > max_input_) return site::INPUT_GREW_TOO_LARGE;
      // A read that failed ends the input like its end does; the caller
      // reports it once the bytes before it are coded.
      if (got == 0 || in_.error()) {
        ended_ = true;
        append_stale_tail();
        return 0;
      }
    }
    // Full, and the input goes on beyond what it announced (or it announced
    // nothing): the buffer grows towards what a round takes, by doubling,
    // so that its size follows the input and the copies cost at most as
    // much again as the bytes read.
    if (base_ + filled_ >= to || buffer_size_ >= full_size_) return 0;
    const std::size_t larger_size = std::min(full_size_, 2 * buffer_size_);
    PageBuffer larger = allocate_pages(larger_size);
    std::memcpy(larger.get(), buf_.get(), static_cast<std::size_t>(filled_));
    buf_ = std::move(larger);
    buffer_size_ = larger_size;
  }
}

// The window bytes past the end of the input: input byte n - 4096 at the
// place of byte n, or zero where there was none.
void Input::append_stale_tail() {
  for (std::int64_t i = filled_; i < filled_ + READ_AHEAD; ++i) {
    std::int64_t older = base_ + i - WINDOW_SIZE;
    buf_[static_cast<std::size_t>(i)] = older >= 0 ? buf_[static_cast<std::size_t>(i - WINDOW_SIZE)] : 0;
  }
}

class Splicer {
 public:

  Splicer(TokenSpool& out, TokenCounts& counts, const LzLimits& limits) : out_(out), counts_(counts), limits_(limits) {}
  // Appends a job's tokens.  Returns the site of a failure, or 0.
  std::int32_t append(Job& job) {
    token_bytes_ += job.token_bytes;
    if (token_bytes_ > limits_.max_token_bytes) return site::TOKENS_TOO_LONG;
    counts_ += job.counts;
    if (!out_.adopt(std::move(job.bytes), job.begin, job.size, job.counts)) return site::SPILL_TOKENS;
    return 0;
  }
  std::int64_t token_bytes() const { return token_bytes_; }

 private:
  TokenSpool& out_;
  TokenCounts& counts_;
  const LzLimits& limits_;
  std::int64_t token_bytes_ = 0;
};

// How a round cuts what lies ahead into jobs: the first starts at the true
// position, job j > 0 at start + j * piece rounded up to a window boundary,
// and the last ends at `end`.
struct Plan {
  std::int64_t piece = 0;
  std::size_t jobs = 1;
  std::int64_t end = 0;
  std::int64_t boundary(std::int64_t true_pos, std::size_t j) const {
    return j == 0 ? true_pos : align_up(true_pos + static_cast<std::int64_t>(j) * piece);
  }
};

}  // namespace

int lz_encode(ByteReader& in, TokenSpool& tokens_out, TokenCounts& counts, LzEncodeResult& result,
              Failure& failure, const LzLimits& limits, Workers& workers, const ProgressFn& progress) {
  result = LzEncodeResult{};
  const std::size_t threads = workers.count();
  // A multiple of the window, so that every boundary lies on one.
  const std::int64_t segment = align_up(std::max<std::int64_t>(limits.segment, 2 * WINDOW_SIZE));
  const std::int64_t min_split = std::min(MIN_SPLIT, segment);
  // A round reads up to a window boundary past `threads` segments, and the
  // last token may start just before it.
  const auto round_bytes = static_cast<std::int64_t>(threads) * segment + WINDOW_SIZE;
  const std::int64_t full_buffer = HISTORY + round_bytes + MAX_MATCH + 4 * READ_AHEAD;
  // An input that announces its size gets a buffer of that size to begin
  // with: a small file never maps more than it needs.  One that announces
  // none starts with a job's worth.
  const std::int64_t buffer_bytes =
      std::min(full_buffer, (limits.expected_size >= 0 ? limits.expected_size : segment) + HISTORY + WINDOW_SIZE +
                                MAX_MATCH + 4 * READ_AHEAD);
  // An input announced large enough to split is sure to want the threads:
  // they start while its first round is read, as many as its jobs can be.
  if (limits.expected_size > 2 * min_split)
    workers.start_for(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(threads),
                                                                      limits.expected_size / min_split)));
  Input input(in, limits.max_input, static_cast<std::size_t>(buffer_bytes), static_cast<std::size_t>(full_buffer));
  if (std::int32_t site = input.open(); site != 0) return fail(failure, site);
  Splicer splicer(tokens_out, counts, limits);
  std::vector<Job> jobs;  // one more each time a round first has work for it

  std::int64_t true_pos = 0;  // where the true parse stands
  for (;;) {
    if (std::int32_t site = input.cover(true_pos, true_pos + round_bytes + MAX_MATCH + 2 * READ_AHEAD); site != 0)
      return fail(failure, site);
    const std::int64_t input_end = input.ended() ? input.end() : INT64_MAX;
    if (true_pos >= input_end) break;
    report(progress, static_cast<std::uint64_t>(true_pos), 0);

    Plan plan;
    if (input.ended() && input_end - true_pos <= round_bytes - WINDOW_SIZE) {
      // The end is in sight: what is left, split evenly.
      const std::int64_t left = input_end - true_pos;
      plan.jobs = static_cast<std::size_t>(std::clamp<std::int64_t>(left / min_split, 1, static_cast<std::int64_t>(threads)));
      plan.piece = align_up((left + static_cast<std::int64_t>(plan.jobs) - 1) / static_cast<std::int64_t>(plan.jobs));
      while (plan.jobs > 1 && plan.boundary(true_pos, plan.jobs - 1) >= input_end) --plan.jobs;
      plan.end = input_end;
    } else {
      // Where the buffer does not reach as far as the round wants (the
      // input announced less than it holds, or ended just beyond the
      // round), the round ends where it does.
      const std::int64_t reach = std::min(input.end(), input_end) - MAX_MATCH - 2 * READ_AHEAD;
      plan.piece = segment;
      plan.jobs = threads;
      while (plan.jobs > 1 && plan.boundary(true_pos, plan.jobs) > reach) --plan.jobs;
      plan.end = std::min(plan.boundary(true_pos, plan.jobs), reach);
    }

    const std::int64_t zone = plan.piece / SYNC_ZONE_SHARE;
    if (jobs.size() < plan.jobs) {
      jobs.resize(plan.jobs);
      tokens_out.keep_spares(plan.jobs);
    }
    for (std::size_t j = 0; j < plan.jobs; ++j) {
      Job& job = jobs[j];
      job.buf = input.data();
      job.base = input.base();
      job.input_end = input_end;
      job.start = plan.boundary(true_pos, j);
      const bool last = j + 1 == plan.jobs;
      const std::int64_t next = last ? plan.end : plan.boundary(true_pos, j + 1);
      job.stop = last ? plan.end : next + zone;
      job.head.open(job.start, j == 0 ? job.start : job.start + zone);
      job.tail.open(next, last ? next : next + zone);
      if (!job.bytes || job.bytes.get_deleter().size < job_capacity(job)) job.bytes = tokens_out.recycle(job_capacity(job));
    }
    workers.for_each(plan.jobs, [&](std::size_t j) { run_job(jobs[j]); });

    // Splice job after job where they meet; the first pair that never
    // meets ends the round.
    std::size_t kept = 1;
    for (; kept < plan.jobs; ++kept) {
      Job& before = jobs[kept - 1];
      Job& after = jobs[kept];
      const std::int64_t meet = meeting_point(before.tail, after.head);
      if (meet < 0) {
        ++result.splices_missed;
        break;
      }
      keep_before(before, locate(before, before.tail, meet));
      keep_from(after, locate(after, after.head, meet));
      ++result.splices;
    }
    for (std::size_t j = 0; j < kept; ++j)
      if (std::int32_t site = splicer.append(jobs[j]); site != 0) return fail(failure, site);
    true_pos = jobs[kept - 1].end;
  }
  result.token_bytes = static_cast<std::uint32_t>(splicer.token_bytes());
  result.bytes_read = input.end();
  // A read that failed ended the input early; coding what came before it
  // would make a file that silently lacks the rest.
  if (input.read_error()) return fail(failure, site::INPUT_ERROR_AFTER_FILL);
  return 0;
}

}  // namespace zubo
