// Compressing a stream that arrives piece by piece.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "common/byte_io.h"
#include "container/lzh.h"
#include "stream/stream_buffers.h"

namespace zubo {

class StreamEncoder {
 public:
  // Bytes of input gathered before the encoder takes them, in each of the
  // two buffers that take turns.
  static constexpr std::size_t STAGE_BYTES = std::size_t{256} << 10;

  // options.progress, if set, is called on the caller's thread, from within
  // encode().
  explicit StreamEncoder(LzhOptions options = {});
  // Stops the encoder wherever it stands; what it has not handed out is lost.
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Takes what it can of `in` and writes what output there is into `out`.
  // input_ended: nothing follows what `in` holds; input offered after that
  // is not taken.  The output is exactly what a whole compression writes for
  // a file of these bytes, and it appears once the input has ended, since
  // the header and the trees depend on all of it.  Returns STREAM_ENDED once
  // every byte is out, STREAM_MORE while it wants input or room,
  // STREAM_FAILED after a failure (then always).  The call may wait for the
  // encoder: while it takes the input, and once the input has ended, until
  // output is ready.  An exception thrown while compressing is thrown here.
  int encode(StreamOut& out, StreamIn& in, bool input_ended);

  // The count a whole compression returns once ended, -1 once failed, and
  // -1 before either.
  std::int32_t result() const { return result_; }
  const Failure& failure() const { return failure_; }

 private:
  // The encoder's input: what the caller hands over, a buffer at a time.
  class Input final : public ByteReader {
   public:
    explicit Input(StreamEncoder& owner) : owner_(owner) {}
    // A stream announces no size: the header is written once the input ends.
    bool status(InputStatus& st) override {
      st = InputStatus{};
      return true;
    }

   private:
    std::size_t underflow() override;
    StreamEncoder& owner_;
  };
  // The encoder's output: each block waits until the caller has taken it.
  class Output final : public ByteWriter {
   public:
    explicit Output(StreamEncoder& owner) : owner_(owner) {}

   private:
    bool sink(const std::uint8_t* data, std::size_t n) override;
    StreamEncoder& owner_;
  };

  bool start();
  void work();
  int finish();

  LzhOptions options_;
  ProgressFn progress_;  // the caller's
  Input input_{*this};
  Output output_{*this};
  std::thread worker_;
  bool started_ = false;

  // Shared with the worker, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::vector<std::uint8_t>, 2> stage_;
  int filling_ = 0;             // the buffer the caller fills while the worker reads the other
  std::size_t filled_ = 0;      // bytes in it
  bool handed_ = false;         // a buffer waits for the worker to take it
  std::size_t handed_size_ = 0;
  bool last_handed_ = false;    // the buffer handed is the last: the input ends behind it
  bool last_taken_ = false;     // the worker has taken the last buffer
  const std::uint8_t* out_data_ = nullptr;  // output waiting for the caller
  std::size_t out_left_ = 0;
  bool done_ = false;           // the worker has finished
  bool cancelled_ = false;
  bool progress_new_ = false;
  std::uint64_t progress_in_ = 0, progress_out_ = 0;
  std::int32_t worker_result_ = -1;
  Failure worker_failure_;
  std::exception_ptr worker_error_;

  // The caller's view.
  std::int32_t result_ = -1;
  Failure failure_;
  bool finished_ = false;
};

}  // namespace zubo
