/* The C interface from a C99 program, built as a user builds one: strict
 * C99 against the public header, linked with the shared library.  It checks
 * what a C caller relies on: round trips through buffers of the size the
 * library names, two streams back to back, a buffer one byte too small, the
 * file calls, both streams fed and drained a byte at a time, a damaged file
 * failing at the site the program reports for it (whole and as a stream),
 * and the version macros against the library that runs.
 *
 * usage: c_interface ZUBO_PROGRAM INPUT_FILE WORK_DIR
 * Prints one line per check and "N passed, N failed" last; exits 0 only when
 * every check passed. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zubo/c.h>

static int passed, failed;

static void check(int ok, const char *what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (ok)
    ++passed;
  else
    ++failed;
}

static unsigned char *read_all(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  unsigned char *bytes = NULL;
  long n;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    bytes = malloc((size_t)n + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
      free(bytes);
      bytes = NULL;
    }
    *size = (size_t)n;
  }
  fclose(f);
  return bytes;
}

static int write_all(const char *path, const unsigned char *bytes, size_t size) {
  FILE *f = fopen(path, "wb");
  int ok;
  if (f == NULL) return 0;
  ok = fwrite(bytes, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

/* The line the program prints for a result. */
static void line_of(zubo_result r, char *line, size_t size) {
  if (r.count >= 0)
    snprintf(line, size, "ok length=%d\n", (int)r.count);
  else
    snprintf(line, size, "%s error(%3d:%5d)\n", r.operation, (int)r.error_number, (int)r.site);
}

/* One step of a stream: compressing (stream is a zubo_cstream) or restoring
 * (a zubo_dstream, which ends with zubo_dstream_finish as a caller does at
 * the end of its input). */
static int cstream_step(void *stream, zubo_out_buffer *out, zubo_in_buffer *in, int end) {
  return zubo_cstream_compress(stream, out, in, end);
}
static int dstream_step(void *stream, zubo_out_buffer *out, zubo_in_buffer *in, int end) {
  return end ? zubo_dstream_finish(stream, out, in) : zubo_dstream_decompress(stream, out, in);
}

/* Runs a stream over size bytes, one byte of input and one byte of room per
 * call, into out (room for capacity bytes).  *out_size: the bytes written;
 * *used: where the input stood at the end. */
static void bytewise(void *stream, int (*step)(void *, zubo_out_buffer *, zubo_in_buffer *, int),
                     const unsigned char *bytes, size_t size, unsigned char *out, size_t capacity, size_t *out_size,
                     size_t *used) {
  zubo_in_buffer in;
  zubo_out_buffer room;
  int status = 0;
  in.src = bytes;
  in.pos = 0;
  room.dst = out;
  room.pos = 0;
  while (stream != NULL && status == 0 && room.pos < capacity) {
    in.size = in.pos < size ? in.pos + 1 : size;
    room.size = room.pos + 1;
    status = step(stream, &room, &in, in.size == size);
  }
  *out_size = room.pos;
  *used = in.pos;
}

static void progress(void *user, const zubo_progress *p) {
  uint64_t *last_in = user;
  *last_in = p->bytes_in;
}

int main(int argc, char **argv) {
  char path[4096], other[4096], command[8192], line[128], program_line[128];
  unsigned char *input, *packed, *restored, *small, *again, *program_out;
  size_t input_size, bound, packed_size = 0, restored_size = 0, small_size = 0, n = 0, used = 0;
  int64_t raw;
  zubo_header header;
  zubo_result r;
  zubo_options *options;
  zubo_cstream *cstream;
  zubo_dstream *dstream;
  uint64_t last_in = 0;
  FILE *f;

  if (argc != 4) {
    fprintf(stderr, "usage: c_interface ZUBO_PROGRAM INPUT_FILE WORK_DIR\n");
    return 2;
  }
  input = read_all(argv[2], &input_size);
  if (input == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }

  check(zubo_version() == ZUBO_VERSION_MAJOR * 10000 + ZUBO_VERSION_MINOR * 100 + ZUBO_VERSION_PATCH,
        "the version macros are the running library's");
  snprintf(line, sizeof line, "%d.%d.%d", ZUBO_VERSION_MAJOR, ZUBO_VERSION_MINOR, ZUBO_VERSION_PATCH);
  check(strcmp(line, ZUBO_VERSION_STRING) == 0, "ZUBO_VERSION_STRING spells the version numbers");

  /* A round trip through buffers of the sizes the library names. */
  bound = zubo_compress_bound(input_size);
  packed = malloc(bound);
  r = zubo_compress(input, input_size, packed, bound, &packed_size);
  check(r.count >= 0 && packed_size <= bound && strcmp(r.operation, "") == 0, "compress into the bound");
  raw = zubo_raw_size(packed, packed_size);
  check(raw == (int64_t)input_size, "zubo_raw_size reads the input's size from the header");
  check(zubo_raw_size(packed, 7) == -1, "zubo_raw_size of a cut header is -1");
  header.impossible = 7;
  check(zubo_read_header(packed, packed_size, &header) == 0 && header.raw_size == (int32_t)input_size &&
            header.token_bytes % 4 == 0 && header.impossible == 0,
        "zubo_read_header reads the fields of a header the compressor wrote, and finds it possible");
  check(zubo_read_header(packed, 7, &header) == -1, "zubo_read_header of a cut header is -1");
  restored = malloc(input_size + 1);
  r = zubo_decompress(packed, packed_size, restored, (size_t)raw, &restored_size);
  check(r.count == (int32_t)input_size && restored_size == input_size && memcmp(restored, input, input_size) == 0,
        "restore into the announced size");

  /* Two copies back to back: each restore says where its stream ended. */
  again = malloc(2 * packed_size);
  memcpy(again, packed, packed_size);
  memcpy(again + packed_size, packed, packed_size);
  check(zubo_decompress_bound(again, 2 * packed_size) == (size_t)raw + 127,
        "zubo_decompress_bound is the announced size and a last match");
  r = zubo_decompress_next(again, 2 * packed_size, restored, input_size, &restored_size, &used, NULL);
  check(r.count == (int32_t)input_size && used == packed_size, "zubo_decompress_next tells where the first copy ended");
  r = zubo_decompress_next(again + used, 2 * packed_size - used, restored, input_size, &restored_size, &used, NULL);
  check(r.count == (int32_t)input_size && used == packed_size && memcmp(restored, input, input_size) == 0,
        "the second copy restores from there");
  free(again);

  /* One byte too small, both ways: refused, nothing past the buffer. */
  small = malloc(packed_size + 16);
  memset(small, 0xa5, packed_size + 16);
  r = zubo_compress(input, input_size, small, packed_size - 1, &small_size);
  check(r.count == -1 && r.site == ZUBO_SITE_DST_TOO_SMALL && small_size <= packed_size - 1 &&
            small[packed_size - 1] == 0xa5,
        "compress into one byte too few fails with ZUBO_SITE_DST_TOO_SMALL");
  free(small);
  small = malloc(input_size + 16);
  memset(small, 0xa5, input_size + 16);
  r = zubo_decompress(packed, packed_size, small, input_size - 1, &small_size);
  check(r.count == -1 && r.site == ZUBO_SITE_DST_TOO_SMALL && strcmp(r.operation, "lzh_dec") == 0 &&
            small[input_size - 1] == 0xa5,
        "restore into one byte too few fails with ZUBO_SITE_DST_TOO_SMALL");
  check(strlen(zubo_site_meaning(r.site)) > 0, "the site has a meaning");

  /* Settings, with a progress callback. */
  options = zubo_options_create();
  check(options != NULL && zubo_options_set_threads(options, 1) == 0 &&
            zubo_options_set_progress(options, progress, &last_in) == 0,
        "options are made and set");
  again = malloc(bound);
  r = zubo_compress_with(input, input_size, again, bound, &n, options);
  check(r.count >= 0 && n == packed_size && memcmp(again, packed, n) == 0 && last_in == input_size,
        "compress with options: the same bytes, and progress heard to the end");
  free(again);
  zubo_options_free(options);

  /* The file calls write what the program writes. */
  snprintf(path, sizeof path, "%s/c.zb", argv[3]);
  r = zubo_compress_file(argv[2], path);
  program_out = read_all(path, &n);
  check(r.count >= 0 && program_out != NULL && n == packed_size && memcmp(program_out, packed, n) == 0,
        "zubo_compress_file writes the bytes of zubo_compress");
  free(program_out);
  snprintf(other, sizeof other, "%s/c.out", argv[3]);
  r = zubo_decompress_file(path, other);
  program_out = read_all(other, &n);
  check(r.count == (int32_t)input_size && program_out != NULL && n == input_size &&
            memcmp(program_out, input, n) == 0,
        "zubo_decompress_file restores the input");
  free(program_out);
  snprintf(other, sizeof other, "%s/missing", argv[3]);
  r = zubo_decompress_file(other, path);
  check(r.count == -1 && strcmp(r.operation, "fopen") == 0 && r.error_number != 0, "a missing file is an fopen failure");

  /* Both streams, a byte at a time. */
  again = malloc(bound);
  cstream = zubo_cstream_create();
  bytewise(cstream, cstream_step, input, input_size, again, bound, &n, &used);
  r = zubo_cstream_result(cstream);
  zubo_cstream_free(cstream);
  check(r.count >= 0 && n == packed_size && memcmp(again, packed, n) == 0 && used == input_size,
        "a compressing stream fed and drained a byte at a time writes the bytes of zubo_compress");
  free(again);
  dstream = zubo_dstream_create();
  bytewise(dstream, dstream_step, packed, packed_size, restored, input_size + 1, &restored_size, &used);
  r = zubo_dstream_result(dstream);
  zubo_dstream_free(dstream);
  check(r.count == (int32_t)input_size && restored_size == input_size && memcmp(restored, input, input_size) == 0 &&
            used == packed_size,
        "a restoring stream fed and drained a byte at a time restores the input and stops at its end");

  /* A damaged file: cut inside its bit stream, restored by the library and
   * by the program, gives the same line. */
  snprintf(path, sizeof path, "%s/damaged.zb", argv[3]);
  check(write_all(path, packed, packed_size / 2), "a damaged file is written");
  r = zubo_decompress(packed, packed_size / 2, restored, input_size, &restored_size);
  line_of(r, line, sizeof line);
  snprintf(command, sizeof command, "\"%s\" d \"%s\" \"%s/damaged.out\" > \"%s/line\"", argv[1], path, argv[3],
           argv[3]);
  program_line[0] = '\0';
  if (system(command) != -1) {
    snprintf(other, sizeof other, "%s/line", argv[3]);
    f = fopen(other, "r");
    if (f != NULL) {
      if (fgets(program_line, sizeof program_line, f) == NULL) program_line[0] = '\0';
      fclose(f);
    }
  }
  printf("library: %sprogram: %s", line, program_line);
  check(r.count == -1 && strcmp(line, program_line) == 0, "a damaged file fails at the program's site");
  dstream = zubo_dstream_create();
  bytewise(dstream, dstream_step, packed, packed_size / 2, restored, input_size + 1, &restored_size, &used);
  r = zubo_dstream_result(dstream);
  zubo_dstream_free(dstream);
  line_of(r, line, sizeof line);
  check(r.count == -1 && strcmp(line, program_line) == 0, "a damaged file fails at the program's site as a stream");

  free(input);
  free(packed);
  free(restored);
  free(small);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
