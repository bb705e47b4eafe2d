// zb's progress line on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "zubo/zubo.h"

namespace zb {

// One line on standard error, redrawn in place while an operation runs and
// cleared when it ends.  Disabled, it hands the library no callback at all.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}

  // The callback for the operation on `name` about to start; total_in is the
  // input's size where known, else 0.  Empty when the line is disabled.
  std::function<void(const zubo::Progress&)> start(const std::string& name, std::uint64_t total_in);
  // Clears the line, if the operation drew it.
  void finish();

 private:
  void update(const zubo::Progress& p);

  using Clock = std::chrono::steady_clock;
  // What the operation is busy with: reading its input while nothing has
  // come out (compressing holds all of its output back until the input has
  // ended), then writing its output.
  enum class Phase { none, reading, writing };
  bool enabled_;
  std::string name_;
  std::uint64_t total_in_ = 0;
  Clock::time_point started_{};
  Phase phase_ = Phase::none;
  // The last drawing, in this operation or an earlier one: a run over many
  // small files redraws no more often than one long operation.
  Clock::time_point last_drawn_{};
  bool ever_drawn_ = false;
  std::size_t shown_columns_ = 0;  // what the next clearing must cover
};

// "12.3 MB": a byte count in decimal units, as the rates are given.
std::string human_bytes(std::uint64_t bytes);

}  // namespace zb
