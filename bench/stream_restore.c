/* Restores one compressed file, and prints the CPU time the restore took
 * (user and system, in nanoseconds), for bench/compare.sh's stream case:
 *
 *   stream_restore file IN OUT     zubo_decompress_file_with() on one thread
 *   stream_restore stream IN OUT   through a zubo_dstream, the compressed
 *                                  bytes fed and the restored ones drained
 *                                  in pieces of 64 KiB, as an application
 *                                  that reads and writes files does
 *
 * Both read IN and write OUT through the C library, so the difference is
 * the stream's own: the time is taken around the restore alone, not the
 * program's start. */
#define _XOPEN_SOURCE 700 /* getrusage */

#include <zubo/c.h>

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

enum { PIECE_BYTES = 64 << 10 };

static long long cpu_ns(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000LL +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000LL;
}

static int by_stream(const char *in_path, const char *out_path) {
  static unsigned char in_bytes[PIECE_BYTES], out_bytes[PIECE_BYTES];
  FILE *in = fopen(in_path, "rb"), *out = fopen(out_path, "wb");
  zubo_dstream *stream = zubo_dstream_create();
  int status = 0, failed = in == NULL || out == NULL || stream == NULL;
  zubo_in_buffer src = {in_bytes, 0, 0};
  while (!failed && status == 0) {
    if (src.pos == src.size) {
      src.size = fread(in_bytes, 1, sizeof in_bytes, in);
      src.pos = 0;
    }
    zubo_out_buffer dst = {out_bytes, sizeof out_bytes, 0};
    status = src.size == 0 ? zubo_dstream_finish(stream, &dst, &src) : zubo_dstream_decompress(stream, &dst, &src);
    failed = status < 0 || fwrite(out_bytes, 1, dst.pos, out) != dst.pos;
  }
  if (in != NULL) fclose(in);
  if (out != NULL && fclose(out) != 0) failed = 1;
  zubo_dstream_free(stream);
  return failed ? 1 : 0;
}

static int by_file(const char *in_path, const char *out_path) {
  zubo_options *options = zubo_options_create();
  zubo_options_set_threads(options, 1);
  zubo_result r = zubo_decompress_file_with(in_path, out_path, options);
  zubo_options_free(options);
  return r.count < 0 ? 1 : 0;
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "file") != 0 && strcmp(argv[1], "stream") != 0)) {
    fprintf(stderr, "usage: stream_restore file|stream IN OUT\n");
    return 2;
  }
  long long start = cpu_ns();
  int failed = strcmp(argv[1], "file") == 0 ? by_file(argv[2], argv[3]) : by_stream(argv[2], argv[3]);
  printf("%lld\n", cpu_ns() - start);
  return failed;
}
