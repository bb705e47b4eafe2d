// The two operations, compressing and restoring, as one enum.
//
// The command line picks one by the first letter of its mode word and runs
// the entry of its two-entry table that the operation indexes, in this
// order: compressing first.  The table of sites records which operations
// can meet each site.  The library's results, the C interface, the table
// of sites and the programs all take the operation from here.
//
// The names a failure line gives them ("lzh_enc error(...)") are part of
// the public C interface, which C callers compare against, so they are
// written once, in <zubo/c.h>; api/operation.h turns an Operation into
// its name.
#pragma once

namespace zubo {

enum class Operation : unsigned char { compress = 0, decompress = 1 };

// A set of operations, one bit for each, for what more than one can meet.
using Operations = unsigned;
constexpr Operations only(Operation op) { return 1u << static_cast<unsigned>(op); }
inline constexpr Operations EITHER_OPERATION = only(Operation::compress) | only(Operation::decompress);

}  // namespace zubo
