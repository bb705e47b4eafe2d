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

// The bytes of entries a job may write.  An input byte costs at most a
// little over one byte: a run head per 128 literals; a lone literal (two
// bytes) is followed by a match of at least four bytes (three).  The last
// token may run past stop.
std::size_t job_capacity(const Job& job) {
  const std::int64_t span = job.stop - job.start + MAX_MATCH;
  return static_cast<std::size_t>(span + span / 64 + 64);
}

// The parsing loop of one job, its state in locals while it runs: the
// token bytes it stores could otherwise alias any of it, and every piece
// would be reloaded after each store.
class Parser {
 public:
  Parser(Job& job, MatchFinder& finder, std::uint8_t* out)
      : job_(job), finder_(finder), buf_(job.buf), n_(std::min<std::int64_t>(job.input_end - job.base, INT32_MAX)),
        out_begin_(out), out_(out) {}

  // Parses while tokens start before limit; Record: noting where each starts.
  template <bool Record>
  void parse(std::int32_t& p, std::int32_t limit);
  // Writes the head of the literal run still open.
  void close_run() {
    if (run_len_ != 0) *run_ = static_cast<std::uint8_t>(run_len_ - 1);
    run_len_ = 0;
  }
  std::uint8_t* out() const { return out_; }

 private:
  Job& job_;
  MatchFinder& finder_;
  const std::uint8_t* const buf_;
  const std::int64_t n_;  // the input's end, relative to buf_
  std::uint8_t* const out_begin_;
  std::uint8_t* out_;
  std::uint8_t* run_ = nullptr;  // where the open run's head goes
  std::int32_t run_len_ = 0;     // literals in the open run; its head is written when it closes
};

template <bool Record>
void Parser::parse(std::int32_t& p_ref, std::int32_t limit) {
  const std::uint8_t* const buf = buf_;
  const std::int64_t n = n_;
  MatchFinder& finder = finder_;
  std::uint32_t* const litlen = job_.counts.litlen.data();
  std::uint32_t* const dist = job_.counts.dist.data();
  std::uint8_t* out = out_;
  std::uint8_t* run = run_;
  std::int32_t run_len = run_len_;
  std::int32_t p = p_ref;
  if (limit > n) limit = static_cast<std::int32_t>(n);

  std::uint32_t h = MatchFinder::hash(buf + p);
  while (p < limit) {
    const std::int64_t left = n - p;  // input bytes from p on
    std::int32_t match_pos = 0;
    // Fewer than MIN_MATCH bytes left make a literal whatever the search says.
    std::int32_t len = left >= MIN_MATCH ? finder.find(buf, p, h, match_pos) : 0;
    if (len > left) len = static_cast<std::int32_t>(left);  // the candidate chosen on the full length stays
    if (len < MIN_MATCH) {
      const std::uint8_t byte = buf[p];
      if (run_len == 0 || run_len == TokenSpool::MAX_RUN_HEAD + 1) {
        if (run_len != 0) *run = TokenSpool::MAX_RUN_HEAD;
        run = out++;
        run_len = 0;
      }
      if constexpr (Record) job_.starts.push_back({job_.base + p, static_cast<std::size_t>(run - out_begin_), run_len});
      *out++ = byte;
      ++run_len;
      ++litlen[byte + static_cast<std::size_t>(LITERAL_BASE)];
      finder.insert(p, h);
      ++p;
      h = MatchFinder::hash(buf + p);
      continue;
    }
    if (run_len != 0) {
      *run = static_cast<std::uint8_t>(run_len - 1);
      run_len = 0;
    }
    if constexpr (Record) job_.starts.push_back({job_.base + p, static_cast<std::size_t>(out - out_begin_), -1});
    auto sym = static_cast<std::uint32_t>(len - MIN_MATCH);
    auto dist_token = static_cast<std::uint32_t>(p - match_pos - DIST_BIAS);
    out[0] = static_cast<std::uint8_t>(TokenSpool::MATCH_HEAD + sym);
    out[1] = static_cast<std::uint8_t>(dist_token);
    out[2] = static_cast<std::uint8_t>(dist_token >> 8);
    out += 3;
    ++litlen[sym];
    ++dist[static_cast<std::size_t>(std::bit_width(dist_token))];
    finder.insert(p, h);
    for (std::int32_t k = 1; k < len; ++k) finder.insert(buf, p + k);
    p += len;
    h = MatchFinder::hash(buf + p);
  }
  out_ = out;
  run_ = run;
  run_len_ = run_len;
  p_ref = p;
}

// Parses a job.  Its chains are primed with the window before its start,
// so that from there on it finds exactly what a parse from the first byte
// would find.
void run_job(Job& job, MatchFinder& finder_ref) {
  MatchFinder* const finder = &finder_ref;
  finder->reset();
  const std::uint8_t* const buf = job.buf;
  auto p = static_cast<std::int32_t>(job.start - job.base);
  const auto stop = static_cast<std::int32_t>(job.stop - job.base);
  for (std::int32_t q = static_cast<std::int32_t>(std::max<std::int64_t>(job.start - MAX_DISTANCE, 0) - job.base); q < p;
       ++q)
    finder->insert(buf, q);

  if (job.bytes.get_deleter().size < job_capacity(job)) job.bytes = allocate_pages(job_capacity(job));
  Parser parser(job, *finder, job.bytes.get());
  // Token starts are noted only within the zone where two parses may meet.
  const auto record_from = static_cast<std::int32_t>(std::clamp(job.record_from, job.start, job.stop) - job.base);
  const auto record_to = static_cast<std::int32_t>(std::clamp(job.record_to, job.start, job.stop) - job.base);
  parser.parse<false>(p, record_from);
  parser.parse<true>(p, record_to);
  parser.parse<false>(p, stop);
  parser.close_run();

  job.size = static_cast<std::size_t>(parser.out() - job.bytes.get());
  std::int64_t literals = 0, matches = 0;
  for (std::size_t s = 0; s < job.counts.litlen.size(); ++s)
    (s < static_cast<std::size_t>(LITERAL_BASE) ? matches : literals) += job.counts.litlen[s];
  job.token_bytes = 4 * literals + 8 * matches;
  job.end = job.base + p;
}

// Takes the counts of whole entries in [from, to) off the job.
void uncount(Job& job, std::size_t from, std::size_t to) {
  const std::uint8_t* b = job.bytes.get();
  while (from < to) {
    std::uint8_t head = b[from++];
    if (head <= TokenSpool::MAX_RUN_HEAD) {
      for (std::size_t i = 0; i <= head; ++i) --job.counts.litlen[b[from + i] + static_cast<std::size_t>(LITERAL_BASE)];
      job.token_bytes -= 4 * (head + std::int64_t{1});
      from += head + std::size_t{1};
    } else {
      std::uint32_t v = b[from] | static_cast<std::uint32_t>(b[from + 1]) << 8;
      --job.counts.litlen[head - TokenSpool::MATCH_HEAD];
      --job.counts.dist[static_cast<std::size_t>(std::bit_width(v))];
      job.token_bytes -= 8;
      from += 2;
    }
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
    const std::int32_t run = head + 1;
    uncount_literals(job, t.entry, t.literal, run);
    uncount(job, t.entry + 1 + static_cast<std::size_t>(run), end);
    head = static_cast<std::uint8_t>(t.literal - 1);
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
    const std::int32_t run = job.bytes[t.entry] + 1;
    uncount_literals(job, t.entry, 0, t.literal);
    from = t.entry + static_cast<std::size_t>(t.literal);
    job.bytes[from] = static_cast<std::uint8_t>(run - 1 - t.literal);
  }
  job.begin = from;
  job.size = end - from;
}

// The first position where both parses have a token, in either's recorded
// starts (ascending), or none.
std::pair<const TokenStart*, const TokenStart*> meeting_point(const Job& a, const Job& b) {
  auto i = a.starts.begin();
  auto j = b.starts.begin();
  while (i != a.starts.end() && j != b.starts.end()) {
    if (i->pos == j->pos) return {&*i, &*j};
    if (i->pos < j->pos)
      ++i;
    else
      ++j;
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
    std::size_t n = in_.read(buf_.get() + filled_, static_cast<std::size_t>(want));
    filled_ += static_cast<std::int64_t>(n);
    want -= static_cast<std::int64_t>(n);
    if (base_ + filled_ > max_input_) return site::INPUT_GREW_TOO_LARGE;
    // A read that failed ends the input like its end does; the caller
    // reports it once the bytes before it are coded.
    if (n == 0 || in_.error()) {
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
    for (std::size_t s = 0; s < counts_.litlen.size(); ++s) counts_.litlen[s] += job.counts.litlen[s];
    for (std::size_t k = 0; k < counts_.dist.size(); ++k) counts_.dist[k] += job.counts.dist[k];
    if (!out_.adopt(std::move(job.bytes), job.begin, job.size, job.counts)) return site::WRITE_LITERAL_TOKEN;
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
              Failure& failure, const LzLimits& limits, const Workers& workers, const ProgressFn& progress) {
  result = LzEncodeResult{};
  const std::int64_t segment = std::max<std::int64_t>(limits.segment, 2 * WINDOW_SIZE);
  const std::int64_t sync_zone = segment / SYNC_ZONE_SHARE;
  Input input(in, limits.max_input, segment);
  if (std::int32_t site = input.open(); site != 0) return fail(failure, site);
  Splicer splicer(tokens_out, counts, limits);
  // One match finder per thread, kept from round to round.
  auto finders = std::make_unique<MatchFinder[]>(2);

  std::int64_t s = 0;  // where the true parse stands
  for (;;) {
    // The pair's second segment starts on a window boundary: where a run
    // repeats a short pattern, a parse from there keeps in step with the
    // true parse more often than one from anywhere.
    const std::int64_t b = (s + segment + WINDOW_SIZE - 1) / WINDOW_SIZE * WINDOW_SIZE;
    const std::int64_t e = b + segment;
    if (std::int32_t site = input.cover(s, e + sync_zone + MAX_MATCH + 2 * READ_AHEAD); site != 0)
      return fail(failure, site);
    const std::int64_t input_end = input.ended() ? input.end() : INT64_MAX;
    if (s >= input_end) break;
    report(progress, static_cast<std::uint64_t>(s), 0);

    Job a;
    a.buf = input.data();
    a.base = input.base();
    a.input_end = input_end;
    a.start = s;
    if (input_end - s <= 3 * segment || !workers.parallel()) {
      // The rest, or with one thread the next two segments, by one thread.
      a.stop = std::min(input_end, workers.parallel() ? INT64_MAX : e);
      a.bytes = tokens_out.recycle(job_capacity(a));
      run_job(a, finders[0]);
      if (std::int32_t site = splicer.append(a); site != 0) return fail(failure, site);
      if (a.stop == input_end) break;
      s = a.end;
      continue;
    }
    Job b_job;
    b_job.buf = a.buf;
    b_job.base = a.base;
    b_job.input_end = a.input_end;
    a.stop = b + sync_zone;
    a.record_from = b;
    a.record_to = b + sync_zone;
    b_job.start = b;
    b_job.stop = e;
    b_job.record_from = b;
    b_job.record_to = b + sync_zone;
    a.bytes = tokens_out.recycle(job_capacity(a));
    b_job.bytes = tokens_out.recycle(job_capacity(b_job));
    workers.run_both([&] { run_job(a, finders[0]); }, [&] { run_job(b_job, finders[1]); });

    auto [in_a, in_b] = meeting_point(a, b_job);
    if (in_a != nullptr) {
      keep_before(a, *in_a);
      keep_from(b_job, *in_b);
      if (std::int32_t site = splicer.append(a); site != 0) return fail(failure, site);
      if (std::int32_t site = splicer.append(b_job); site != 0) return fail(failure, site);
      s = b_job.end;
      ++result.rounds_spliced;
    } else {
      // The parses never met: the true one goes on from where it stands.
      if (std::int32_t site = splicer.append(a); site != 0) return fail(failure, site);
      s = a.end;
      ++result.rounds_unspliced;
    }
  }
  result.token_bytes = static_cast<std::uint32_t>(splicer.token_bytes());
  result.bytes_read = input.end();
  // A read that failed ended the input early; coding what came before it
  // would make a file that silently lacks the rest.
  if (input.read_error()) return fail(failure, site::INPUT_ERROR_LATER);
  return 0;
}

}  // namespace zubo
