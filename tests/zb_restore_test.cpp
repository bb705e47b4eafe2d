// zb's restoring of joined streams from a pipe, at every point where the
// copy kept in the scratch file can give way to the restoring stream: none
// of it, inside a header, inside a stream, between two streams, all of it.
// zb_test drives the program; a pipe there always fits the copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "cli/zb_restore.h"
#include "tests/support.h"

namespace zubo::test {
namespace {

struct Restored {
  bool ok = false;
  Bytes out;
  std::vector<zb::StreamSeen> seen;
  zb::Complaint complaint;
};

// Restores `input` fed through a pipe, copying at most `copied` bytes of it.
Restored restore_from_pipe(const Bytes& input, std::uint64_t copied) {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  std::thread feed([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      ssize_t n = write(ends[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(ends[1]);
  });
  std::FILE* out = std::tmpfile();
  zb::RestoreJob job;
  job.fd = ends[0];
  job.input_name = "in";
  job.out = out;
  job.output_name = "out";
  job.threads = 1;
  job.copied_input_bytes = copied;
  Restored r;
  r.ok = zb::restore_streams(job, r.seen, r.complaint);
  feed.join();
  close(ends[0]);
  std::fflush(out);
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) r.out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(out);
  return r;
}

TEST(ZbRestore, JoinedStreamsFromAPipeWhereverTheCopyGivesWay) {
  const Bytes word = worked_example("abcdabcd").compressed();
  const Bytes a = worked_example("A").compressed();
  Bytes text_zb;
  const Bytes text = read_file(corpus_file("alice29.txt"));
  ASSERT_TRUE(zubo::compress(text, text_zb).ok());
  Bytes joined = word;
  joined.insert(joined.end(), text_zb.begin(), text_zb.end());
  joined.insert(joined.end(), a.begin(), a.end());
  Bytes restored = worked_example("abcdabcd").original();
  restored.insert(restored.end(), text.begin(), text.end());
  restored.push_back('A');

  const std::uint64_t copies[] = {0, 3, 19, 20, 1000, joined.size() - a.size(), joined.size() - 1, joined.size(),
                                  joined.size() + 1};
  for (std::uint64_t copied : copies) {
    SCOPED_TRACE(copied);
    const Restored r = restore_from_pipe(joined, copied);
    ASSERT_TRUE(r.ok) << r.complaint.what;
    EXPECT_TRUE(r.out == restored);
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[1].offset, word.size());
    EXPECT_EQ(r.seen[1].compressed_bytes, text_zb.size());
    EXPECT_EQ(r.seen[2].offset, word.size() + text_zb.size());
    EXPECT_EQ(r.seen[2].restored_bytes, 1);

    Bytes trailing = joined;
    trailing.push_back('x');
    const Restored t = restore_from_pipe(trailing, copied);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.complaint.what, "the bytes from offset " + std::to_string(joined.size()) +
                                    " on do not restore as a compressed stream: 1 bytes, too few for a header");
  }
}

}  // namespace
}  // namespace zubo::test
