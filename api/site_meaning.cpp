// The meaning of a site code, as the library's failure text gives it: read
// from the one table of sites, which the documents are checked against.
#include <string_view>

#include "common/sites.h"
#include "zubo/c.h"

// The meanings are string literals, so each view ends where a zero byte
// follows.
extern "C" const char* zubo_site_meaning(int32_t code) {
  const zubo::site::Site* s = zubo::site::find(code);
  return s != nullptr ? s->meaning.data() : "";
}
