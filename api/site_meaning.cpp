// The meaning of a site code, as the library's failure text gives it: read
// from the one table of sites, which the documents are checked against.
#include <string_view>

#include "common/sites.h"
#include "zubo/zubo.h"

namespace zubo {

std::string_view site_meaning(std::int32_t code) {
  const site::Site* s = site::find(code);
  return s != nullptr ? s->meaning : std::string_view{};
}

}  // namespace zubo
