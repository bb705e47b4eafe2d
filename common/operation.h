// The two operations, compressing and restoring, named once.
//
// The command line picks one by the first letter of its mode word and runs
// the entry of its two-entry table that the operation indexes, in this
// order: compressing first.  Every failure line names the operation that
// failed by the name given here ("lzh_enc error(...)"), and the table of
// sites records which operations can meet each site.  The library's
// results, the C interface, the table of sites and the programs all take
// the operation and its name from here.
#pragma once

#include <cstddef>

namespace zubo {

enum class Operation : unsigned char { compress = 0, decompress = 1 };

// The name a failure line gives the operation.  A string literal, so the C
// interface can hand it out as it is: it ends in a zero byte and lives for
// the whole run.
constexpr const char* name_of(Operation op) { return op == Operation::compress ? "lzh_enc" : "lzh_dec"; }

// A set of operations, one bit for each, for what more than one can meet.
using Operations = unsigned;
constexpr Operations only(Operation op) { return 1u << static_cast<unsigned>(op); }
inline constexpr Operations EITHER_OPERATION = only(Operation::compress) | only(Operation::decompress);

}  // namespace zubo
