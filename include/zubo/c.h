/* zubo: the C interface.
 *
 * zubo compresses one stream, or restores one compressed stream, per call,
 * in a format fixed to the bit: whichever call (or the zubo program) wrote a
 * compressed stream, it is the same bytes.  This header is C99 and C++; the
 * functions keep no state between calls and may be called from any number
 * of threads at once.
 *
 * Every operation returns a zubo_result.  On success its count is 0 or
 * more: after compression the number of whole bytes of the bit stream
 * behind the 8-byte header (what "zubo e" prints), after decompression the
 * number of bytes restored.  On failure the count is -1 and the site code
 * names the check that failed (zubo_site_meaning() says what it means),
 * exactly as "zubo d" or "zubo e" would print it.
 *
 * Settings (threads, the scratch folder, a progress callback) travel in an
 * opaque zubo_options object given to the calls whose names end in _with;
 * the plain calls use the defaults, which are the program's.  No setting
 * changes a byte of the output.
 *
 * The C++ interface, <zubo/zubo.h>, is written over this one in the header
 * itself, so the shared library exports these functions and nothing else:
 * a program links it whichever C++ standard library build it uses.
 *
 * A minimal round trip:
 *
 *     size_t bound = zubo_compress_bound(size), packed_size, restored_size;
 *     void *packed = malloc(bound);
 *     zubo_result r = zubo_compress(data, size, packed, bound, &packed_size);
 *     ... zubo_raw_size(packed, packed_size) bytes restore it ...
 */
#ifndef ZUBO_C_H
#define ZUBO_C_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ZUBO_VERSION_MAJOR * 10000 + ZUBO_VERSION_MINOR * 100 + ZUBO_VERSION_PATCH
 * of the library that is running, which may be newer than the header a
 * program was compiled with. */
ZUBO_API unsigned zubo_version(void);

/* The outcome of one operation. */
typedef struct zubo_result {
  int32_t count;         /* >= 0 on success, -1 on failure */
  int32_t site;          /* the site code of the failed check; 0 on success, and for "fopen" */
  int32_t error_number;  /* errno at the failure; 0 when the data was at fault */
  const char *operation; /* "lzh_enc", "lzh_dec" or "fopen" (a file could not be opened); "" on success.
                            A static string: it never needs freeing. */
} zubo_result;

/* The names of the two operations, as a failed result's operation gives them. */
#define ZUBO_OPERATION_COMPRESS "lzh_enc"
#define ZUBO_OPERATION_DECOMPRESS "lzh_dec"

/* The text of a result, as one line without its line end: "ok length=N"
 * on success; on failure what "zubo" prints ("lzh_dec error(  0:  185)"),
 * followed by the site's meaning and, where errno is not 0, the system's
 * text for it; "fopen error[<the system's text>]" for a file that could not
 * be opened.  Writes at most size bytes into buffer, the text cut short to
 * size - 1 bytes and ended by a zero byte (buffer may be NULL when size is
 * 0), and returns the length of the whole text, as snprintf does: a return
 * of size or more means that it was cut. */
ZUBO_API size_t zubo_result_text(zubo_result result, char *buffer, size_t size);

/* The site code of a result that does not fit the buffer given for it: the
 * one failure that a larger buffer mends. */
#define ZUBO_SITE_DST_TOO_SMALL 235
/* The site codes of working memory that could not be had, compressing and
 * restoring (errno ENOMEM). */
#define ZUBO_SITE_ENC_NO_MEMORY 203
#define ZUBO_SITE_DEC_NO_MEMORY 243

/* ---- Settings ----------------------------------------------------------- */

/* How far an operation has come, as its progress callback hears it.  Fields
 * may be added at the end in later versions; the library owns the object. */
typedef struct zubo_progress {
  uint64_t bytes_in;  /* input consumed so far */
  uint64_t bytes_out; /* output produced so far */
  uint64_t total_in;  /* the input's size where it is known up front, else 0 */
} zubo_progress;

/* Called on the thread that made the call while the operation runs, each
 * time a block of its work is done and the figures have moved: every few
 * hundred KiB to few MiB of input or output, which on a fast machine is up
 * to a hundred times a second or more.  A success is last heard of with its
 * final figures.  A callback that draws should pace its drawing itself.
 * user is the pointer given with the callback. */
typedef void (*zubo_progress_fn)(void *user, const zubo_progress *progress);

/* Settings of a call.  A call copies what it needs when it starts, so one
 * object may serve many calls, at once in different threads too, and may
 * be changed or freed once the calls that use it have returned. */
typedef struct zubo_options zubo_options;

/* A new object holding the defaults; NULL if memory ran out. */
ZUBO_API zubo_options *zubo_options_create(void);
/* Frees it; NULL is allowed. */
ZUBO_API void zubo_options_free(zubo_options *options);

/* The setters return 0, or -1 when options is NULL or memory ran out (the
 * setting then stays as it was). */

/* The most threads an operation runs at once, the caller's included: 0 (the
 * default) for one per core the machine offers, 1 for none beside the
 * caller's.  An operation runs no more than the machine has cores, nor than
 * its work can use, and reserves nothing for threads it does not run. */
ZUBO_API int zubo_options_set_threads(zubo_options *options, unsigned threads);
/* The folder of the scratch file, for sandboxes without a writable /tmp;
 * the string is copied.  NULL or "" (the default): the platform's
 * temporary folder. */
ZUBO_API int zubo_options_set_scratch_dir(zubo_options *options, const char *dir);
/* The progress callback and the pointer handed to it; a NULL callback (the
 * default) is never called. */
ZUBO_API int zubo_options_set_progress(zubo_options *options, zubo_progress_fn callback, void *user);

/* A progress callback that may stop the operation: called as the one above,
 * it returns 0 to let the operation go on, anything else to stop it there.
 * A stopped operation fails with site 0 and error_number ECANCELED; its
 * output keeps what was written before (a stream fails, and stays failed).
 * An options object holds one progress callback: setting either kind
 * replaces the other. */
typedef int (*zubo_cancellable_progress_fn)(void *user, const zubo_progress *progress);
ZUBO_API int zubo_options_set_cancellable_progress(zubo_options *options, zubo_cancellable_progress_fn callback,
                                                   void *user);

/* ---- Sizes -------------------------------------------------------------- */

/* The most bytes an input of raw_size bytes compresses to, header included:
 * raw_size + raw_size / 1024 + 544.  0 when raw_size is more than the
 * format holds (2^31 - 1 bytes); compressing such an input fails. */
ZUBO_API size_t zubo_compress_bound(size_t raw_size);

/* The number of bytes the header of a compressed stream announces: what
 * zubo_decompress restores from a stream that zubo wrote.  -1 when size is
 * under the 8 bytes of the header (or compressed is NULL).  A size field
 * above 2^31 - 1, which no compressor writes, restores nothing and gives 0.
 * A damaged stream may fail, or restore up to 127 bytes more than this (its
 * last match written whole). */
ZUBO_API int64_t zubo_raw_size(const void *compressed, size_t size);

/* The most bytes zubo_decompress writes for the compressed stream at
 * compressed, whatever its bit stream holds: zubo_raw_size plus what a last
 * match writes past it (at most 127), never more than 2^31 - 1, where the
 * count stops.  0 when size is under the 8 bytes of the header (or
 * compressed is NULL).  A buffer this large never fails with
 * ZUBO_SITE_DST_TOO_SMALL.  It is what the header claims, not what the data
 * proves: a damaged stream may announce 2 GiB in a few bytes and fail
 * before restoring any of it. */
ZUBO_API size_t zubo_decompress_bound(const void *compressed, size_t size);
/* What the 8-byte header at the start of a compressed stream says. */
typedef struct zubo_header {
  /* The size it announces, as the decoder reads it: signed, and a size of 0
   * or less restores nothing. */
  int32_t raw_size;
  /* The length of the token stream the bit stream codes: 4 bytes per
   * literal and 8 per match, counted modulo 2^32. */
  uint32_t token_bytes;
  /* 1 when no compressor writes these two fields together (a length that is
   * no multiple of 4, a negative size, a size the tokens can neither reach
   * nor stay within): the bytes are not a compressed stream, or its header
   * is damaged; else 0.  The format has no signature, so 0 proves nothing;
   * only decoding the whole stream does.  zubo_decompress() restores such a
   * stream all the same, as the format says. */
  int impossible;
} zubo_header;

/* Reads the header at the start of compressed into *header: 0, or -1 (and
 * *header untouched) when size is under its 8 bytes or a pointer is NULL. */
ZUBO_API int zubo_read_header(const void *compressed, size_t size, zubo_header *header);

/* ---- Buffers ------------------------------------------------------------ */

/* Every call restores one compressed stream, as the format says; bytes
 * behind it change nothing.  Several streams stored back to back (as cat joins
 * files) restore one after another through a zubo_dstream: once it returns
 * 1, in->pos stands where the next begins, and a new zubo_dstream restores
 * from there. */

/* Compress src_size bytes at src into dst, or restore them.  Nothing is
 * written past dst_capacity; a result that does not fit fails with site
 * ZUBO_SITE_DST_TOO_SMALL.  zubo_compress_bound(src_size) bytes are always
 * enough to compress, zubo_decompress_bound(src, src_size) to restore, and
 * zubo_raw_size(src, src_size) to restore a stream that zubo wrote.
 * *dst_size is set to the number of bytes written, the header included,
 * also on failure (the bytes a file written by the program would hold; a
 * damaged compressed stream leaves none); dst_size may be NULL.  src
 * may be NULL when src_size is 0, dst when dst_capacity is 0; otherwise a
 * NULL pointer fails with error_number EINVAL and site 0.  Memory for the
 * work is taken per call, none of it growing with the output. */
ZUBO_API zubo_result zubo_compress(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                   size_t *dst_size);
ZUBO_API zubo_result zubo_decompress(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                     size_t *dst_size);

/* The same with settings; options may be NULL for the defaults. */
ZUBO_API zubo_result zubo_compress_with(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                        size_t *dst_size, const zubo_options *options);
ZUBO_API zubo_result zubo_decompress_with(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                          size_t *dst_size, const zubo_options *options);

/* zubo_decompress_with, which also tells where the compressed stream ended:
 * *src_used is set to the bytes of src that it took (its header and its bit
 * stream to the last byte), 0 after a failure; src_used may be NULL.  A call
 * restores one compressed stream, whatever follows it; where streams were
 * stored one after another (as "cat a.zb b.zb" joins them), the next one
 * starts at src + *src_used. */
ZUBO_API zubo_result zubo_decompress_next(const void *src, size_t src_size, void *dst, size_t dst_capacity,
                                          size_t *dst_size, size_t *src_used, const zubo_options *options);

/* Into memory that grows as the output comes, through a callback of the
 * caller's; nothing is taken for what a header merely announces, so a
 * damaged header that claims 2 GiB costs nothing.  The call hands out its
 * output in blocks: append(user, offset, data, size) keeps the first offset
 * bytes of the output, which are at the start of the memory it returned
 * last, puts the size bytes at data behind them (anything it held past
 * offset is dropped: a restore that fails on a damaged bit stream starts
 * over at 0), and returns the memory that now holds the offset + size bytes
 * (realloc's answer, say); the call may change bytes of that memory, below
 * offset + size, until it calls again.  NULL fails the call as memory that
 * cannot be had does (site ZUBO_SITE_ENC_NO_MEMORY or
 * ZUBO_SITE_DEC_NO_MEMORY, errno ENOMEM).  size is never 0.  The callback is
 * called from one thread at a time, not always the caller's (the output of
 * a restore is written by a thread of its own), and only while the call
 * runs.  *dst_size is set to the bytes of the output once the call returns,
 * on failure too; they are the first bytes of the memory append returned
 * last.  src may be NULL when src_size is 0; a NULL append fails with
 * error_number EINVAL and site 0. */
typedef void *(*zubo_append_fn)(void *user, size_t offset, const void *data, size_t size);
ZUBO_API zubo_result zubo_compress_append(const void *src, size_t src_size, zubo_append_fn append, void *user,
                                          size_t *dst_size, const zubo_options *options);
ZUBO_API zubo_result zubo_decompress_append(const void *src, size_t src_size, zubo_append_fn append, void *user,
                                            size_t *dst_size, const zubo_options *options);

/* ---- Open files ----------------------------------------------------------- */

/* Between C streams opened in binary mode, read and written from their
 * current positions.  Neither is closed; the output is flushed.
 * zubo_compress_stdio reads its input to the end.  zubo_decompress_stdio
 * leaves an input that is a regular file right behind the last byte of the
 * compressed stream, so that streams stored one after another restore in
 * turn; from a pipe or a device it reads ahead, and where it leaves the
 * input is unspecified.  A NULL stream fails with error_number EINVAL and
 * site 0.  options may be NULL for the defaults. */
ZUBO_API zubo_result zubo_compress_stdio(FILE *in, FILE *out, const zubo_options *options);
ZUBO_API zubo_result zubo_decompress_stdio(FILE *in, FILE *out, const zubo_options *options);

/* ---- Files -------------------------------------------------------------- */

/* Between files named by path, as the program does: the output is created,
 * or cut to length 0 if it exists.  A file that cannot be opened fails with
 * operation "fopen" and its errno; an output that is the input itself (by
 * any name) is refused with EINVAL before anything is opened for writing.
 * After any other failure the output keeps what was written before it. */
ZUBO_API zubo_result zubo_compress_file(const char *in_path, const char *out_path);
ZUBO_API zubo_result zubo_decompress_file(const char *in_path, const char *out_path);
ZUBO_API zubo_result zubo_compress_file_with(const char *in_path, const char *out_path, const zubo_options *options);
ZUBO_API zubo_result zubo_decompress_file_with(const char *in_path, const char *out_path,
                                               const zubo_options *options);

/* ---- Streams ------------------------------------------------------------ */

/* A stream takes its input and writes its output in pieces of any size, down
 * to a single byte, through buffers the caller owns: each call reads from
 * src + pos up to src + size and writes from dst + pos up to dst + size, and
 * advances each pos past what it used.  Input a call did not take stays the
 * caller's, to be offered again.  The stream calls return
 *    1  once the stream has ended and succeeded, with every byte handed out;
 *    0  while it wants more input or more room (offer either, or both);
 *   -1  once it has failed, and from then on.
 * The stream's result then tells the outcome as the whole operation tells
 * it.  in or out may be NULL for no input or no room.  A pos beyond its size,
 * or a NULL src or dst under a nonzero size, fails the stream with
 * error_number EINVAL and site 0.  A stream is used by one thread at a time;
 * any number of streams may run at once, and each stream's outcome is the
 * same however its pieces were cut. */
typedef struct zubo_in_buffer {
  const void *src;
  size_t size;
  size_t pos;
} zubo_in_buffer;

typedef struct zubo_out_buffer {
  void *dst;
  size_t size;
  size_t pos;
} zubo_out_buffer;

/* Restoring.  A restoring stream gives exactly the bytes and the outcome of
 * zubo_decompress_file() on a file of the same bytes, in about 70 KiB of
 * memory whatever the input.  Once ended, in->pos stands right behind the
 * last byte of the compressed stream; what follows it is not taken (another
 * compressed stream, say, which a new zubo_dstream restores from there).
 *
 * Output handed out before a failure is provisional.  A damaged bit stream
 * fails wherever the damage lies, and by then the stream has handed out
 * the bytes it restored before it, where zubo_decompress_file() leaves its
 * output empty.  A caller that must not keep such bytes holds them back
 * until the stream returns 1.  (A stream whose tokens run out before the
 * announced size, or reach outside the window, keeps the bytes before that,
 * as the file does.) */
typedef struct zubo_dstream zubo_dstream;

/* A new restoring stream; NULL if memory ran out. */
ZUBO_API zubo_dstream *zubo_dstream_create(void);
/* Frees it, wherever it stands; NULL is allowed. */
ZUBO_API void zubo_dstream_free(zubo_dstream *stream);
/* Restores what it can from in into out.  A compressed stream cut short
 * waits here for more input; zubo_dstream_finish() says that none follows. */
ZUBO_API int zubo_dstream_decompress(zubo_dstream *stream, zubo_out_buffer *out, zubo_in_buffer *in);
/* The same, where nothing follows what in holds: a compressed stream that
 * has not ended by its end fails as restoring a file cut there fails.  Call
 * it again, with more room, while it returns 0. */
ZUBO_API int zubo_dstream_finish(zubo_dstream *stream, zubo_out_buffer *out, zubo_in_buffer *in);
/* The outcome once a call returned 1 (the count of bytes restored) or -1;
 * while the stream runs, a count of -1 with site 0 and error_number 0. */
ZUBO_API zubo_result zubo_dstream_result(const zubo_dstream *stream);

/* Compressing.  A compressing stream gives exactly the bytes and the count of
 * zubo_compress_file() on a file of the same bytes.  Its output appears once
 * the input has ended, since the header and the code trees depend on all of
 * it; until then the input is coded as it comes, on a thread the stream
 * owns, with its tokens kept in memory up to a budget and in the scratch
 * file beyond it, as for a file.  A call may wait while the stream takes its
 * input and, once the input has ended, until output is ready. */
typedef struct zubo_cstream zubo_cstream;

/* A new compressing stream, with the defaults or with the settings given
 * (copied; options may be NULL); NULL if memory ran out.  The progress
 * callback, if any, is called from within zubo_cstream_compress(). */
ZUBO_API zubo_cstream *zubo_cstream_create(void);
ZUBO_API zubo_cstream *zubo_cstream_create_with(const zubo_options *options);
/* Stops the stream wherever it stands and frees it; NULL is allowed. */
ZUBO_API void zubo_cstream_free(zubo_cstream *stream);
/* Takes what it can of in and hands out what output there is into out.
 * end_of_input nonzero: nothing follows what in holds; input offered after
 * that is not taken. */
ZUBO_API int zubo_cstream_compress(zubo_cstream *stream, zubo_out_buffer *out, zubo_in_buffer *in,
                                   int end_of_input);
/* The outcome once a call returned 1 (the count "zubo e" prints) or -1;
 * while the stream runs, a count of -1 with site 0 and error_number 0. */
ZUBO_API zubo_result zubo_cstream_result(const zubo_cstream *stream);

/* ---- Failures ----------------------------------------------------------- */

/* What a site code means, in a few words; "" for a code that zubo does not
 * have.  A static string: it never needs freeing. */
ZUBO_API const char *zubo_site_meaning(int32_t site);

#ifdef __cplusplus
}
#endif

#endif /* ZUBO_C_H */
