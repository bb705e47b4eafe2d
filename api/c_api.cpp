// The C interface's own pieces: the version, the settings object, and the
// text of a result.
//
// The operations themselves are in api.cpp and the streams in stream.cpp;
// the C++ interface is written over all of them in its header.  Nothing
// leaves this layer as an exception, since a C caller cannot catch one:
// the little memory it takes itself (the scratch folder's name) is reported
// by the setter's -1.  The operation names and site meanings it hands out
// are static strings ending in a zero byte, which the caller never frees.
#include "zubo/c.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "api/operation.h"

extern "C" {

unsigned zubo_version(void) { return ZUBO_VERSION_NUMBER; }

zubo_options* zubo_options_create(void) { return new (std::nothrow) zubo_options; }

void zubo_options_free(zubo_options* options) { delete options; }

int zubo_options_set_threads(zubo_options* options, unsigned threads) {
  if (options == nullptr) return -1;
  options->threads = threads;
  return 0;
}

int zubo_options_set_scratch_dir(zubo_options* options, const char* dir) {
  if (options == nullptr) return -1;
  try {
    options->scratch_dir = dir != nullptr ? dir : "";
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int zubo_options_set_progress(zubo_options* options, zubo_progress_fn callback, void* user) {
  if (options == nullptr) return -1;
  options->progress = callback;
  options->cancellable_progress = nullptr;
  options->progress_user = user;
  return 0;
}

int zubo_options_set_cancellable_progress(zubo_options* options, zubo_cancellable_progress_fn callback, void* user) {
  if (options == nullptr) return -1;
  options->progress = nullptr;
  options->cancellable_progress = callback;
  options->progress_user = user;
  return 0;
}

// The line of the command line (which prints the same fields with the
// same formats), then what a reader needs that the program's fixed line
// leaves out: the site's meaning and errno's text.
size_t zubo_result_text(zubo_result result, char* buffer, size_t size) {
  if (buffer == nullptr) size = 0;
  const char* operation = result.operation != nullptr ? result.operation : "";
  int n;
  if (result.count >= 0) {
    n = std::snprintf(buffer, size, "ok length=%d", static_cast<int>(result.count));
  } else if (std::strcmp(operation, zubo::OPEN_FAILURE) == 0) {
    n = std::snprintf(buffer, size, "%s error[%s]", operation, std::strerror(result.error_number));
  } else {
    const char* meaning = zubo_site_meaning(result.site);
    n = std::snprintf(buffer, size, "%s error(%3d:%5d)%s%s%s%s%s", operation, static_cast<int>(result.error_number),
                      static_cast<int>(result.site), *meaning != '\0' ? ": " : "", meaning,
                      result.error_number != 0 ? " (" : "",
                      result.error_number != 0 ? std::strerror(result.error_number) : "",
                      result.error_number != 0 ? ")" : "");
  }
  return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // extern "C"
