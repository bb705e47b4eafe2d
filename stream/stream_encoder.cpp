// The streaming compressor: the whole compression on a thread of its own,
// fed and drained by the caller.
//
// The encoder pulls its input (the dictionary coder reads as it parses) and
// pushes its output, and what it writes first, the header and the trees,
// depends on every input byte.  Turning it inside out into a machine that
// the caller drives piece by piece would mean a second encoder; instead the
// stream runs the one compression there is, unchanged, on a worker thread
// that the stream owns, and meets the caller at two handoffs:
//
// - Input: two buffers of STAGE_BYTES take turns.  The caller's pieces, of
//   any size, are copied into one while the encoder reads the other, and
//   the caller waits only when both are in use, so memory stays bounded and
//   a caller that hands single bytes pays a copy, not a thread switch.
// - Output: each block the encoder's writer would send to a file waits
//   until the caller has copied it into its own room, over as many calls as
//   that takes.  The encoder stands still meanwhile, so nothing is held but
//   the writer's one block.
//
// The stream announces no size, so the header is written once the input has
// ended, holding the number of bytes given: the output is byte for byte what
// compressing a file of the same bytes writes.  Tokens stay in memory up to
// the spool's budget and go to the scratch file beyond it, as they do for a
// file.  The worker's outcome, its failure record or whatever it throws,
// reaches the caller in the call that finds it finished; destroying the
// stream stops the worker wherever it waits and joins it.
#include "stream/stream_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "common/sites.h"

namespace zubo {

StreamEncoder::StreamEncoder(LzhOptions options) : options_(std::move(options)) {
  // The encoder tells its progress on its own thread; the caller hears of it
  // on the caller's, from within encode().
  progress_ = std::move(options_.progress);
  options_.progress = nullptr;
  if (progress_) {
    options_.progress = [this](std::uint64_t in, std::uint64_t out) {
      std::lock_guard lock(mutex_);
      progress_in_ = in;
      progress_out_ = out;
      progress_new_ = true;
    };
  }
}

StreamEncoder::~StreamEncoder() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool StreamEncoder::start() {
  started_ = true;
  try {
    for (auto& buffer : stage_) buffer.resize(STAGE_BYTES);
    worker_ = std::thread([this] { work(); });
    return true;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::system_error& e) {
    errno = e.code().value();
  }
  // Without its buffers or its thread the stream cannot compress at all.
  finished_ = true;
  fail(failure_, site::ENC_NO_MEMORY);
  return false;
}

void StreamEncoder::work() {
  std::int32_t result = -1;
  Failure failure;
  std::exception_ptr error;
  try {
    result = lzh_enc(input_, output_, failure, options_);
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  worker_result_ = result;
  worker_failure_ = failure;
  worker_error_ = error;
  done_ = true;
  changed_.notify_all();
}

std::size_t StreamEncoder::Input::underflow() {
  StreamEncoder& s = owner_;
  std::unique_lock lock(s.mutex_);
  if (s.last_taken_) return 0;
  // The block read before this one is done with: its buffer is the caller's
  // to fill again once this one is taken.
  s.changed_.wait(lock, [&] { return s.handed_ || s.cancelled_; });
  if (s.cancelled_) {
    error_ = true;  // the input breaks off: the encoder fails as on a read error
    errno = ECANCELED;
    return 0;
  }
  const std::uint8_t* block = s.stage_[static_cast<std::size_t>(s.filling_ ^ 1)].data();
  std::size_t size = s.handed_size_;
  s.handed_ = false;
  s.last_taken_ = s.last_handed_;
  s.changed_.notify_all();
  pos_ = block;
  end_ = block + size;
  return size;
}

bool StreamEncoder::Output::sink(const std::uint8_t* data, std::size_t n) {
  StreamEncoder& s = owner_;
  std::unique_lock lock(s.mutex_);
  s.out_data_ = data;
  s.out_left_ = n;
  s.changed_.notify_all();
  s.changed_.wait(lock, [&] { return s.out_left_ == 0 || s.cancelled_; });
  if (s.out_left_ == 0) return true;
  s.out_left_ = 0;
  errno = ECANCELED;
  return false;
}

int StreamEncoder::encode(StreamOut& out, StreamIn& in, bool input_ended) {
  if (finished_) return result_ >= 0 ? STREAM_ENDED : STREAM_FAILED;
  if (!started_ && !start()) return STREAM_FAILED;

  std::unique_lock lock(mutex_);
  int r = STREAM_MORE;
  for (;;) {
    // Output first: the worker waits for it.
    if (out_left_ != 0 && out.room() != 0) {
      std::size_t n = std::min(out_left_, out.room());
      std::memcpy(out.dst + out.pos, out_data_, n);
      out.pos += n;
      out_data_ += n;
      out_left_ -= n;
      if (out_left_ == 0) changed_.notify_all();
    }
    // Input, into the buffer the worker is not reading; it is handed over
    // once full, or once it holds the last bytes.
    if (!handed_ && !last_handed_) {
      std::size_t n = std::min(STAGE_BYTES - filled_, in.left());
      if (n != 0) std::memcpy(stage_[static_cast<std::size_t>(filling_)].data() + filled_, in.src + in.pos, n);
      filled_ += n;
      in.pos += n;
      bool last = input_ended && in.left() == 0;
      if (filled_ == STAGE_BYTES || last) {
        handed_ = true;
        handed_size_ = filled_;
        last_handed_ = last;
        filling_ ^= 1;
        filled_ = 0;
        changed_.notify_all();
        continue;
      }
    }
    if (done_ && out_left_ == 0) {
      r = finish();
      break;
    }
    if (!last_handed_ && !input_ended && in.left() == 0) break;  // every byte offered is taken
    if (out.room() == 0 && (out_left_ != 0 || last_handed_)) break;  // output is all that can come now
    changed_.wait(lock);
  }
  bool tell = progress_new_;
  progress_new_ = false;
  std::uint64_t done_in = progress_in_, done_out = progress_out_;
  std::exception_ptr error = finished_ ? worker_error_ : nullptr;
  lock.unlock();
  if (finished_ && worker_.joinable()) worker_.join();
  if (error) std::rethrow_exception(error);
  if (tell) progress_(done_in, done_out);
  return r;
}

int StreamEncoder::finish() {
  finished_ = true;
  result_ = worker_error_ ? -1 : worker_result_;
  failure_ = worker_failure_;
  return result_ >= 0 ? STREAM_ENDED : STREAM_FAILED;
}

}  // namespace zubo
