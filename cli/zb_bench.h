// zb -b: compression and restoring measured in memory.
#pragma once

#include <string>
#include <vector>

namespace zb {

// Measures each file and prints one line of figures for it on standard
// output; a file that cannot be read or does not come back the same is
// reported on standard error.  True if every file was measured.
bool benchmark(const std::vector<std::string>& files, unsigned threads);

}  // namespace zb
