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
// Two parses at once.  The match found at a position depends only on the
// input, not on the tokens before it, so the parse is a fixed walk from
// position to position: wherever two parses of the same input ever stand on
// the same position, they go on identically.  The encoder therefore splits
// the input into pairs of segments.  One thread parses the first segment
// from the true position, and on into a short zone of the second; the other
// thread parses the second segment speculatively, from its first byte.  If
// the first parse lands on a position where the second one also has a
// token, the two are spliced there and the result is exactly the parse of
// one thread.  If it never does within the zone (long runs of one pattern
// can keep two parses out of step), the speculative half is thrown away and
// the next pair starts where the true parse stands, so the cost is at worst
// that of a single thread.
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
// The second parse of a round is tried for a meeting point within this
// share of a segment from its start.
constexpr std::int64_t SYNC_ZONE_SHARE = 32;

// Where a token starts, and where its entry lies in the job's output.
struct TokenStart {
  std::int64_t pos;
  std::size_t entry;     // offset of its entry (for a literal, of its run's head)
  std::int32_t literal;  // its index in that run, or -1 for a match
};

// One stretch of parsing.  buf[i] is input byte base + i; the input ends at
// input_end (unknown while it lies beyond the buffer), and the stale tail
// follows it.
struct Job {
  const std::uint8_t* buf = nullptr;
  std::int64_t base = 0;
  std::int64_t input_end = INT64_MAX;
  std::int64_t start = 0;  // the first token starts here
  std::int64_t stop = 0;   // no token starts at or after this
  std::int64_t record_from = 0, record_to = 0;  // token starts in here are recorded

  PageBuffer bytes;  // the tokens, as spool entries
  std::size_t begin = 0, size = 0;
  TokenCounts counts;
  std::int64_t token_bytes = 0;
  std::int64_t end = 0;  // where the next token starts
  std::vector<TokenStart> starts;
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
  Parser(Job& job, MatchFinder& finder, std::uint8_t* out)
      : job_(job), finder_(finder), buf_(job.buf),
        input_end_(std::min<std::int64_t>(job.input_end - job.base, INT32_MAX)), out_begin_(out), out_(out) {}

  // Parses while tokens start before limit; Record: noting where each starts.
  template <bool Record>
  void parse(std::int32_t& pos, std::int32_t limit);
  // Ends the entries: the literal run still open gets its head.
  std::uint8_t* finish() {
    out_.close_run();
    return out_.position();
  }

 private:
  std::size_t offset(const std::uint8_t* entry) const { return static_cast<std::size_t>(entry - out_begin_); }

  Job& job_;
  MatchFinder& finder_;
  const std::uint8_t* const buf_;
  const std::int64_t input_end_;  // relative to buf_
  std::uint8_t* const out_begin_;
  spool::SpoolWriter out_;
};

template <bool Record>
void Parser::parse(std::int32_t& pos_ref, std::int32_t limit) {
  const std::uint8_t* const buf = buf_;
  const std::int64_t input_end = input_end_;
  MatchFinder& finder = finder_;
  std::uint32_t* const litlen = job_.counts.litlen.data();
  std::uint32_t* const dist = job_.counts.dist.data();
  spool::SpoolWriter out = out_;
  std::int32_t pos = pos_ref;
  if (limit > input_end) limit = static_cast<std::int32_t>(input_end);

  std::uint32_t key = MatchFinder::hash(buf + pos);
  while (pos < limit) {
    const std::int64_t bytes_left = input_end - pos;
    std::int32_t match_pos = 0;
    // Fewer than MIN_MATCH bytes left make a literal whatever the search says.
    std::int32_t length = bytes_left >= MIN_MATCH ? finder.find(buf, pos, key, match_pos) : 0;
    if (length > bytes_left) length = static_cast<std::int32_t>(bytes_left);  // the candidate chosen on the full length stays
    if (length < MIN_MATCH) {
      const std::uint8_t byte = buf[pos];
      out.literal(byte);
      if constexpr (Record)
        job_.starts.push_back({job_.base + pos, offset(out.run_head_position()),
                               static_cast<std::int32_t>(out.run_length()) - 1});
      ++litlen[byte + static_cast<std::size_t>(LITERAL_BASE)];
      finder.insert(pos, key);
      ++pos;
      key = MatchFinder::hash(buf + pos);
      continue;
    }
    if constexpr (Record) job_.starts.push_back({job_.base + pos, offset(out.position()), -1});
    const auto length_token = static_cast<std::uint32_t>(length - MIN_MATCH);
    const auto distance_token = static_cast<std::uint32_t>(pos - match_pos - DIST_BIAS);
    out.match(length_token, distance_token);
    ++litlen[length_token];
    ++dist[static_cast<std::size_t>(std::bit_width(distance_token))];
    finder.insert(pos, key);
    for (std::int32_t covered = 1; covered < length; ++covered) finder.insert(buf, pos + covered);
    pos += length;
    key = MatchFinder::hash(buf + pos);
  }
  out_ = out;
  pos_ref = pos;
}

// Parses a job.  Its chains are primed with the window before its start,
// so that from there on it finds exactly what a parse from the first byte
// would find.
void run_job(Job& job, MatchFinder& finder_ref) {
  MatchFinder* const finder = &finder_ref;
  finder->reset();
  const std::uint8_t* const buf = job.buf;
  auto pos = static_cast<std::int32_t>(job.start - job.base);
  const auto stop = static_cast<std::int32_t>(job.stop - job.base);
  for (auto primed = static_cast<std::int32_t>(std::max<std::int64_t>(job.start - MAX_DISTANCE, 0) - job.base);
       primed < pos; ++primed)
    finder->insert(buf, primed);

  if (job.bytes.get_deleter().size < job_capacity(job)) job.bytes = allocate_pages(job_capacity(job));
  Parser parser(job, *finder, job.bytes.get());
  // Token starts are noted only within the zone where two parses may meet.
  const auto record_from = static_cast<std::int32_t>(std::clamp(job.record_from, job.start, job.stop) - job.base);
  const auto record_to = static_cast<std::int32_t>(std::clamp(job.record_to, job.start, job.stop) - job.base);
  parser.parse<false>(pos, record_from);
  parser.parse<true>(pos, record_to);
  parser.parse<false>(pos, stop);

  job.size = static_cast<std::size_t>(parser.finish() - job.bytes.get());
  std::int64_t literals = 0, matches = 0;
  for (std::size_t symbol = 0; symbol < job.counts.litlen.size(); ++symbol)
    (symbol < static_cast<std::size_t>(LITERAL_BASE) ? matches : literals) += job.counts.litlen[symbol];
  job.token_bytes = 4 * literals + 8 * matches;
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
          job.token_bytes -= 4 * static_cast<std::int64_t>(count);
          return true;
        },
        [&](std::uint32_t length_token, std::uint32_t distance_token) {
          --job.counts.litlen[length_token];
          --job.counts.dist[static_cast<std::size_t>(std::bit_width(distance_token))];
          job.token_bytes -= 8;
          return true;
        });
  }
}

// Takes the literals [first, last) of the run whose head is at `head` off.
void uncount_literals(Job& job, std::size_t head, std::int32_t first, std::int32_t last) {
  for (std::int32_t i = first; i < last; ++i)
    --job.counts.litlen[job.bytes[head + 1 + static_cast<std::size_t>(i)] + static_cast<std::size_t>(LITERAL_BASE)];
  job.token_bytes -= 4 * std::int64_t{last - first};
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

// The first position where both parses have a token, in either's recorded
// starts (ascending), or none.
std::pair<const TokenStart*, const TokenStart*> meeting_point(const Job& first, const Job& second) {
  auto in_first = first.starts.begin();
  auto in_second = second.starts.begin();
  while (in_first != first.starts.end() && in_second != second.starts.end()) {
    if (in_first->pos == in_second->pos) return {&*in_first, &*in_second};
    if (in_first->pos < in_second->pos)
      ++in_first;
    else
      ++in_second;
  }
  return {nullptr, nullptr};
}

// The input, read in large pieces into a buffer that keeps the window
// before the true position.
class Input {
 public:
  Input(ByteReader& in, std::int64_t max_input, std::int64_t segment)
      : in_(in), max_input_(max_input),
        buffer_size_(static_cast<std::size_t>(HISTORY + 2 * segment + segment / SYNC_ZONE_SHARE + 2 * WINDOW_SIZE +
                                              4 * READ_AHEAD + 2 * MAX_MATCH)) {}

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
  const std::size_t buffer_size_;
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
      break;
    }
  }
  return 0;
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

}  // namespace

int lz_encode(ByteReader& in, TokenSpool& tokens_out, TokenCounts& counts, LzEncodeResult& result,
              Failure& failure, const LzLimits& limits, Workers& workers, const ProgressFn& progress) {
  result = LzEncodeResult{};
  const std::int64_t segment = std::max<std::int64_t>(limits.segment, 2 * WINDOW_SIZE);
  const std::int64_t sync_zone = segment / SYNC_ZONE_SHARE;
  Input input(in, limits.max_input, segment);
  if (std::int32_t site = input.open(); site != 0) return fail(failure, site);
  Splicer splicer(tokens_out, counts, limits);
  // One match finder per thread, kept from round to round.
  auto finders = std::make_unique<MatchFinder[]>(2);

  std::int64_t true_pos = 0;  // where the true parse stands
  for (;;) {
    // The pair's second segment starts on a window boundary: where a run
    // repeats a short pattern, a parse from there keeps in step with the
    // true parse more often than one from anywhere.
    const std::int64_t second_start = (true_pos + segment + WINDOW_SIZE - 1) / WINDOW_SIZE * WINDOW_SIZE;
    const std::int64_t second_end = second_start + segment;
    if (std::int32_t site = input.cover(true_pos, second_end + sync_zone + MAX_MATCH + 2 * READ_AHEAD); site != 0)
      return fail(failure, site);
    const std::int64_t input_end = input.ended() ? input.end() : INT64_MAX;
    if (true_pos >= input_end) break;
    report(progress, static_cast<std::uint64_t>(true_pos), 0);

    Job first;
    first.buf = input.data();
    first.base = input.base();
    first.input_end = input_end;
    first.start = true_pos;
    // Once the buffer reaches the input's end (at most two segments and a
    // little ahead), one thread parses the rest; with one thread, it parses
    // two segments a round.
    if (input.ended() || !workers.parallel()) {
      first.stop = std::min(input_end, workers.parallel() ? INT64_MAX : second_end);
      first.bytes = tokens_out.recycle(job_capacity(first));
      run_job(first, finders[0]);
      if (std::int32_t site = splicer.append(first); site != 0) return fail(failure, site);
      if (first.stop == input_end) break;
      true_pos = first.end;
      continue;
    }
    Job second;
    second.buf = first.buf;
    second.base = first.base;
    second.input_end = first.input_end;
    first.stop = second_start + sync_zone;
    first.record_from = second_start;
    first.record_to = second_start + sync_zone;
    second.start = second_start;
    second.stop = second_end;
    second.record_from = second_start;
    second.record_to = second_start + sync_zone;
    first.bytes = tokens_out.recycle(job_capacity(first));
    second.bytes = tokens_out.recycle(job_capacity(second));
    workers.for_each(2, [&](std::size_t i) { run_job(i == 0 ? first : second, finders[i]); });

    auto [in_first, in_second] = meeting_point(first, second);
    if (in_first != nullptr) {
      keep_before(first, *in_first);
      keep_from(second, *in_second);
      if (std::int32_t site = splicer.append(first); site != 0) return fail(failure, site);
      if (std::int32_t site = splicer.append(second); site != 0) return fail(failure, site);
      true_pos = second.end;
      ++result.rounds_spliced;
    } else {
      // The parses never met: the true one goes on from where it stands.
      if (std::int32_t site = splicer.append(first); site != 0) return fail(failure, site);
      true_pos = first.end;
      ++result.rounds_unspliced;
    }
  }
  result.token_bytes = static_cast<std::uint32_t>(splicer.token_bytes());
  result.bytes_read = input.end();
  // A read that failed ended the input early; coding what came before it
  // would make a file that silently lacks the rest.
  if (input.read_error()) return fail(failure, site::INPUT_ERROR_AFTER_FILL);
  return 0;
}

}  // namespace zubo
