// Site codes: one fixed three-digit number for every check that can fail.
//
// A user sees the code in the failure line "lzh_enc error(  0:  218)"; the
// README lists them all with their meanings.  The first digit names the
// stage: 1 the bit packer, 2 the container, 3 the dictionary encoder, 4 the
// dictionary decoder, 5 the entropy encoder, 7 the entropy decoder.
#pragma once

#include <cstdint>

namespace zubo::site {

// Bit packer.
inline constexpr std::int32_t PUT_BITS_WRITE = 164;   // a completed byte could not be written
inline constexpr std::int32_t GET_BITS_END = 185;     // a byte was needed and the input had none
inline constexpr std::int32_t BIT_WIDTH = 158;        // a field wider than the packer takes
inline constexpr std::int32_t BIT_STREAM_TOO_LONG = 171;  // the bit stream would pass 2^31 - 1 bytes

// Container, compression.
inline constexpr std::int32_t ENC_NO_MEMORY = 203;     // the working memory could not be had
inline constexpr std::int32_t INPUT_STATUS = 209;     // the input's file status cannot be read
inline constexpr std::int32_t INPUT_TOO_LARGE = 211;  // the input has 2^31 bytes or more
inline constexpr std::int32_t WRITE_RAW_SIZE = 213;
inline constexpr std::int32_t ENC_SCRATCH = 218;      // the scratch file cannot be created
inline constexpr std::int32_t WRITE_TOKEN_BYTES = 224;
inline constexpr std::int32_t ENC_SCRATCH_REWIND = 227;  // the token stream did not reach the scratch file
inline constexpr std::int32_t ENC_OUTPUT_FLUSH = 229;    // the compressed file could not be written out
inline constexpr std::int32_t RAW_SIZE_UNRECORDED = 231;  // the size coded differs from the one announced, and the header cannot be rewritten in place
// Either operation, into a caller's buffer.
inline constexpr std::int32_t DST_TOO_SMALL = 235;      // the result does not fit the caller's buffer

// Container, decompression.
inline constexpr std::int32_t DEC_NO_MEMORY = 243;     // the working memory could not be had
inline constexpr std::int32_t DEC_SCRATCH = 247;
inline constexpr std::int32_t READ_RAW_SIZE = 252;
inline constexpr std::int32_t READ_TOKEN_BYTES = 257;
inline constexpr std::int32_t DEC_OUTPUT_FLUSH = 266;    // the restored file could not be written out

// Dictionary encoder.
inline constexpr std::int32_t INPUT_ERROR_AT_FILL = 303;
inline constexpr std::int32_t WRITE_LENGTH_TOKEN = 316;
inline constexpr std::int32_t WRITE_DISTANCE_TOKEN = 325;
inline constexpr std::int32_t WRITE_LITERAL_TOKEN = 336;
inline constexpr std::int32_t INPUT_ERROR_LATER = 345;   // a read failed after the initial fill
inline constexpr std::int32_t INPUT_GREW_TOO_LARGE = 348;  // 2^31 bytes were read
inline constexpr std::int32_t TOKENS_TOO_LONG = 352;     // the token stream would reach 2^32 bytes

// Dictionary decoder.
inline constexpr std::int32_t READ_TOKEN = 439;
inline constexpr std::int32_t READ_DISTANCE_TOKEN = 448;
inline constexpr std::int32_t DISTANCE_OUTSIDE_WINDOW = 452;
inline constexpr std::int32_t WRITE_MATCH_BYTE = 457;
inline constexpr std::int32_t WRITE_LITERAL_BYTE = 467;

// Entropy encoder.
inline constexpr std::int32_t COUNT_READ_DISTANCE = 502;
inline constexpr std::int32_t COUNT_READ_ERROR = 514;
inline constexpr std::int32_t CODE_STREAM_ERROR = 566;
inline constexpr std::int32_t WRITE_LAST_BYTE = 571;     // the incomplete last byte could not be written

// Entropy decoder.
inline constexpr std::int32_t TREE_TOO_LARGE = 718;      // a stored tree opens more nodes than its table holds
inline constexpr std::int32_t DECODE_WITHOUT_INPUT = 733;  // a single-leaf tree with tokens to decode
inline constexpr std::int32_t WRITE_FIRST_TOKEN = 746;
inline constexpr std::int32_t WRITE_DIST_TOKEN = 765;

}  // namespace zubo::site
