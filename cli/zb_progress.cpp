// The progress line: where a long operation stands, on the user's terminal.
//
// The library calls back on the calling thread between large blocks (every
// few megabytes, a few dozen times a second at full speed).  Redrawing that
// often would cost the terminal more than it tells the user, so the line is
// redrawn at most every REDRAW_INTERVAL; the first call of a run draws at
// once, so that every operation that reports at all shows on the screen the
// same way, however fast the machine.
//
// The line names its phase.  Compressing writes nothing until it has read
// all of its input (the header and the code trees depend on all of it), so
// a figure for the output would stand at 0 through most of the run: while
// nothing has come out, the line says "reading" and shows the input alone;
// then "writing", with both sides.  A line on the screen is redrawn at once
// when its operation changes phase.  The rate is always the input's, over
// the whole operation.  The line returns to its column with
// a carriage return and is cleared by overwriting it with spaces, which
// every terminal understands; it is cut to the terminal's width, since a
// line that wraps cannot be returned to.
//
// Only the caller decides whether to draw at all: standard error must be a
// terminal, and the user must not have asked for quiet.
#include "cli/zb_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace zb {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);
constexpr std::size_t DEFAULT_COLUMNS = 80;

std::size_t terminal_columns() {
  struct winsize w {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
  return DEFAULT_COLUMNS;
}

void write_all(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that takes no more: the line is not worth a failure
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  if (bytes < 1000)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1000 * 1000)
    std::snprintf(text, sizeof text, "%.1f kB", b / 1e3);
  else if (bytes < 1000 * 1000 * 1000)
    std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
  else
    std::snprintf(text, sizeof text, "%.2f GB", b / 1e9);
  return text;
}

std::function<void(const zubo::Progress&)> ProgressLine::start(const std::string& name, std::uint64_t total_in) {
  if (!enabled_) return {};
  name_ = name;
  total_in_ = total_in;
  started_ = Clock::now();
  phase_ = Phase::none;
  return [this](const zubo::Progress& p) { update(p); };
}

void ProgressLine::update(const zubo::Progress& p) {
  const Clock::time_point now = Clock::now();
  const Phase phase = p.bytes_out == 0 ? Phase::reading : Phase::writing;
  const bool writing = phase == Phase::writing;
  // A line that shows this operation never shows it in a phase it has left.
  const bool stale = phase != phase_ && shown_columns_ != 0;
  phase_ = phase;
  if (!stale && ever_drawn_ && now - last_drawn_ < REDRAW_INTERVAL) return;
  last_drawn_ = now;
  ever_drawn_ = true;

  const std::uint64_t total = total_in_ != 0 ? total_in_ : p.total_in;
  // A rate from the first instants of an operation says nothing; it starts
  // from a millisecond so that it stays finite.
  const double seconds = std::max(std::chrono::duration<double>(now - started_).count(), 1e-3);
  char figures[112];
  int at = 0;
  // While writing, an input read whole would show 100% for as long as the
  // output takes: the share is shown only while the input is still read.
  if (total != 0 && !(writing && p.bytes_in >= total)) {
    auto percent = static_cast<unsigned>(std::min<std::uint64_t>(100, p.bytes_in * 100 / total));
    at = std::snprintf(figures, sizeof figures, " %3u%%", percent);
  }
  const auto figures_left = sizeof figures - static_cast<std::size_t>(at);
  const double rate = static_cast<double>(p.bytes_in) / 1e6 / seconds;
  if (writing)
    std::snprintf(figures + at, figures_left, "  writing %s -> %s  %.1f MB/s", human_bytes(p.bytes_in).c_str(),
                  human_bytes(p.bytes_out).c_str(), rate);
  else
    std::snprintf(figures + at, figures_left, "  reading %s  %.1f MB/s", human_bytes(p.bytes_in).c_str(), rate);

  // The figures always show; the name gives way, keeping its end.
  const std::size_t room = terminal_columns() - 1;
  const std::string prefix = "zb: ", tail = figures;
  std::string name = name_;
  const std::size_t fixed = prefix.size() + tail.size();
  if (fixed + name.size() > room) {
    std::size_t keep = room > fixed + 3 ? room - fixed - 3 : 0;
    name = "..." + name.substr(name.size() - std::min(keep, name.size()));
  }
  std::string line = prefix + name + tail;
  if (line.size() > room) line.resize(room);
  std::string drawing(1, '\r');
  drawing += line;
  if (line.size() < shown_columns_) drawing.append(shown_columns_ - line.size(), ' ');
  shown_columns_ = std::max(shown_columns_, line.size());
  write_all(drawing);
}

void ProgressLine::finish() {
  if (shown_columns_ == 0) return;
  std::string clearing(shown_columns_ + 2, ' ');
  clearing.front() = '\r';
  clearing.back() = '\r';
  write_all(clearing);
  shown_columns_ = 0;
}

}  // namespace zb
