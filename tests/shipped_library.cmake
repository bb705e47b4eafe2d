# The shipped library holds what the product runs: none of the reference
# coders that tests, fuzzers and benchmarks hold the fast ones against.
#
#   cmake -DNM=<nm> -DLIBRARY=<libzubo.a> -P tests/shipped_library.cmake
execute_process(COMMAND "${NM}" -C --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read ${LIBRARY}")
endif()
if(NOT symbols MATCHES " T zubo::")
  message(FATAL_ERROR "${LIBRARY} defines nothing of zubo's")
endif()

# Classes by their members, functions by name (a function returning a
# string carries an ABI tag behind its name); the reference entropy encoder
# shares its name with the product's and is told apart by its input.
set(reference
  "zubo::LzWindow::"
  "zubo::TokenAppender::"
  "zubo::lz_encode_reference("
  "zubo::lz_decode("
  "zubo::huff_decode("
  "zubo::huff_encode(zubo::ByteReader&"
  "zubo::code_bits_string("
  "zubo::dist_code_bits_string("
  "zubo::dump_tree("
  "zubo::lzh_dec_by_stages("
  "zubo::read_tokens(")
set(found 0)
foreach(symbol IN LISTS reference)
  string(REGEX REPLACE "([][()&.*+?^$|\\])" "\\\\\\1" pattern "${symbol}")
  string(REPLACE "\\(" "(\\[abi:[a-z0-9]+\\])?\\(" pattern "${pattern}")
  if(symbols MATCHES " [TW] ${pattern}")
    message("${LIBRARY} carries ${symbol}")
    math(EXPR found "${found} + 1")
  endif()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "${found} reference coders in ${LIBRARY}")
endif()
message("no reference coder in ${LIBRARY}")
