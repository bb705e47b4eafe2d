// Site codes: one fixed three-digit number for every check that can fail.
//
// A user sees the code in the failure line "lzh_enc error(  0:  218)", and
// the library's Result::text() adds its meaning.  The numbers are part of
// what the program promises, so they never change; the names in the code
// say what each check guards.
//
// TABLE is the one list of them: code, name, the stage that reports it (its
// first digit), the operation that can fail with it, who can meet it, and
// its meaning.
// The constants below are looked up in it by name when the code compiles, so
// a number is written once, and a name that is not in the table does not
// compile.  The library's site_meaning() reads the table; the README and the
// man page list the same codes with the same meanings, which a test checks.
//
// To add a site: a row here, a constant under it, and the same row in the
// README's table and the man page's SITE CODES.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/operation.h"

namespace zubo::site {

// The stages, numbered as the first digit of their codes.
enum class Stage : std::int32_t {
  bit_packer = 1,
  container = 2,
  dictionary_encoder = 3,
  dictionary_decoder = 4,
  entropy_encoder = 5,
  entropy_decoder = 7,
};

// The operations whose failure line can carry a site.
inline constexpr Operations LZH_ENC = only(zubo::Operation::compress);
inline constexpr Operations LZH_DEC = only(zubo::Operation::decompress);
inline constexpr Operations BOTH = EITHER_OPERATION;

// Who can meet a site: the program and the library's whole operations, or
// only the stage functions that exchange the token stream as 4-byte
// integers, which the reference coders behind the tests and the
// token-replay fuzzer drive.
enum class Reach { users, reference_stages };

struct Site {
  std::int32_t code;
  std::string_view name;
  Stage stage;
  Operations operations;
  Reach reach;
  std::string_view meaning;  // lower case, no final stop: it follows a colon
};

inline constexpr Site TABLE[] = {
    {158, "FIELD_TOO_WIDE", Stage::bit_packer, BOTH, Reach::users,
     "a bit field or code word wider than the bit packer takes (a code tree deeper than 64 levels)"},
    {164, "WRITE_BIT_STREAM", Stage::bit_packer, LZH_ENC, Reach::users,
     "a byte of the bit stream could not be written to the output"},
    {171, "BIT_STREAM_TOO_LONG", Stage::bit_packer, LZH_ENC, Reach::users,
     "the bit stream would pass 2^31 - 1 bytes, more than the result can count"},
    {185, "BIT_STREAM_ENDED", Stage::bit_packer, LZH_DEC, Reach::users,
     "the compressed file ended (or could not be read) where more bits were needed"},

    {203, "ENC_NO_MEMORY", Stage::container, LZH_ENC, Reach::users, "the working memory for compressing could not be had"},
    {209, "INPUT_STATUS", Stage::container, LZH_ENC, Reach::users, "the input's file status could not be read"},
    {211, "INPUT_TOO_LARGE", Stage::container, LZH_ENC, Reach::users,
     "the input has 2^31 bytes or more: its size does not fit the header"},
    {213, "WRITE_RAW_SIZE", Stage::container, LZH_ENC, Reach::users, "the input's size could not be written to the output"},
    {218, "ENC_SCRATCH_CREATE", Stage::container, LZH_ENC, Reach::users, "the scratch file could not be created"},
    {224, "WRITE_TOKEN_BYTES", Stage::container, LZH_ENC, Reach::users,
     "the token stream's length could not be written to the output"},
    {227, "ENC_SCRATCH_REWIND", Stage::container, LZH_ENC, Reach::users,
     "the token stream could not be stored in the scratch file"},
    {229, "ENC_OUTPUT_FLUSH", Stage::container, LZH_ENC, Reach::users,
     "the compressed file could not be written out at the end"},
    {231, "RAW_SIZE_UNRECORDED", Stage::container, LZH_ENC, Reach::users,
     "the input's size changed while it was read (or a file announced a size it does not have), and the output "
     "cannot take the true size in place at its start (a pipe, a device, a file opened for appending)"},
    {235, "DST_TOO_SMALL", Stage::container, BOTH, Reach::users,
     "the result does not fit the buffer given for it"},
    {243, "DEC_NO_MEMORY", Stage::container, LZH_DEC, Reach::users, "the working memory for restoring could not be had"},
    {247, "DEC_SCRATCH_CREATE", Stage::container, LZH_DEC, Reach::users, "the scratch file could not be created"},
    {252, "READ_RAW_SIZE", Stage::container, LZH_DEC, Reach::users,
     "the header's size field could not be read (fewer than 4 bytes)"},
    {257, "READ_TOKEN_BYTES", Stage::container, LZH_DEC, Reach::users,
     "the header's token-stream length could not be read (fewer than 8 bytes)"},
    {266, "DEC_OUTPUT_FLUSH", Stage::container, LZH_DEC, Reach::users, "the restored file could not be written out at the end"},

    {303, "INPUT_ERROR_AT_FILL", Stage::dictionary_encoder, LZH_ENC, Reach::users,
     "reading the input failed within its first 128 bytes"},
    {316, "WRITE_LENGTH_TOKEN", Stage::dictionary_encoder, LZH_ENC, Reach::reference_stages,
     "a match length could not be written to the scratch file"},
    {325, "WRITE_DISTANCE_TOKEN", Stage::dictionary_encoder, LZH_ENC, Reach::reference_stages,
     "a match distance could not be written to the scratch file"},
    {336, "SPILL_TOKENS", Stage::dictionary_encoder, LZH_ENC, Reach::users, "tokens could not be moved to the scratch file"},
    {345, "INPUT_ERROR_AFTER_FILL", Stage::dictionary_encoder, LZH_ENC, Reach::users,
     "reading the input failed after its first 128 bytes"},
    {348, "INPUT_GREW_TOO_LARGE", Stage::dictionary_encoder, LZH_ENC, Reach::users,
     "2^31 bytes were read from an input that did not announce its size"},
    {352, "TOKENS_TOO_LONG", Stage::dictionary_encoder, LZH_ENC, Reach::users,
     "the token stream would reach 2^32 bytes, more than the header can hold"},

    {439, "TOKENS_RAN_OUT", Stage::dictionary_decoder, LZH_DEC, Reach::users,
     "the tokens ran out before the output reached its size"},
    {448, "DISTANCE_TOKEN_MISSING", Stage::dictionary_decoder, LZH_DEC, Reach::reference_stages,
     "the token stream ended between a match length and its distance"},
    {452, "DISTANCE_OUTSIDE_WINDOW", Stage::dictionary_decoder, LZH_DEC, Reach::users,
     "a match distance reaches outside the 4096-byte window (a damaged file)"},
    {457, "WRITE_MATCH_BYTE", Stage::dictionary_decoder, LZH_DEC, Reach::users,
     "a byte copied by a match could not be written to the output"},
    {467, "WRITE_LITERAL_BYTE", Stage::dictionary_decoder, LZH_DEC, Reach::users,
     "a literal byte could not be written to the output"},

    {502, "COUNT_DISTANCE_MISSING", Stage::entropy_encoder, LZH_ENC, Reach::reference_stages,
     "the scratch file ended between a match length and its distance (first pass)"},
    {514, "COUNT_UNREADABLE_TOKEN", Stage::entropy_encoder, LZH_ENC, Reach::reference_stages,
     "reading the scratch file failed, or it held a token outside its range (first pass)"},
    {566, "CODE_STREAM_ERROR", Stage::entropy_encoder, LZH_ENC, Reach::users,
     "the token stream read back from the scratch file was damaged or could not be read, or writing the output failed"},
    {571, "WRITE_LAST_BYTE", Stage::entropy_encoder, LZH_ENC, Reach::users,
     "the last, incomplete byte of the bit stream could not be written"},

    {718, "TREE_TOO_LARGE", Stage::entropy_decoder, LZH_DEC, Reach::users,
     "a stored code tree has more internal nodes than its alphabet allows (a damaged file)"},
    {733, "SINGLE_LEAF_WITHOUT_END", Stage::entropy_decoder, LZH_DEC, Reach::users,
     "a single-leaf literal/length tree whose tokens read no bit, with a token count that never meets 0 (a damaged "
     "file)"},
    {746, "DEC_SCRATCH_SPILL", Stage::entropy_decoder, LZH_DEC, Reach::users,
     "the compressed bytes of an input that can be read only once (a pipe), kept for the second pass into an output "
     "that cannot take bytes back, could not be stored in the scratch file or read back from it"},
    {765, "WRITE_DECODED_DISTANCE", Stage::entropy_decoder, LZH_DEC, Reach::reference_stages,
     "a decoded distance could not be written to the scratch file"},
};

// The row of a code, or nullptr for a code that is not in the table.
constexpr const Site* find(std::int32_t code) {
  for (const Site& s : TABLE)
    if (s.code == code) return &s;
  return nullptr;
}

namespace detail {
// Evaluated only while compiling: a name that is not in the table reaches
// the throw, which no constant expression may, and the build stops there.
consteval std::int32_t code_of(std::string_view name) {
  for (const Site& s : TABLE)
    if (s.name == name) return s.code;
  throw "no site of this name";
}

consteval bool table_is_sound() {
  for (std::size_t i = 0; i < std::size(TABLE); ++i) {
    const Site& s = TABLE[i];
    if (s.code < 100 || s.code > 999 || s.code / 100 != static_cast<std::int32_t>(s.stage)) return false;
    if (s.meaning.empty() || s.meaning.back() == '.') return false;
    for (std::size_t j = 0; j < i; ++j)
      if (TABLE[j].code >= s.code || TABLE[j].name == s.name) return false;
  }
  return true;
}
}  // namespace detail

static_assert(detail::table_is_sound(),
              "every code has three digits, the first its stage's, appears once in rising order, and has a meaning");

inline constexpr std::int32_t FIELD_TOO_WIDE = detail::code_of("FIELD_TOO_WIDE");
inline constexpr std::int32_t WRITE_BIT_STREAM = detail::code_of("WRITE_BIT_STREAM");
inline constexpr std::int32_t BIT_STREAM_TOO_LONG = detail::code_of("BIT_STREAM_TOO_LONG");
inline constexpr std::int32_t BIT_STREAM_ENDED = detail::code_of("BIT_STREAM_ENDED");

inline constexpr std::int32_t ENC_NO_MEMORY = detail::code_of("ENC_NO_MEMORY");
inline constexpr std::int32_t INPUT_STATUS = detail::code_of("INPUT_STATUS");
inline constexpr std::int32_t INPUT_TOO_LARGE = detail::code_of("INPUT_TOO_LARGE");
inline constexpr std::int32_t WRITE_RAW_SIZE = detail::code_of("WRITE_RAW_SIZE");
inline constexpr std::int32_t ENC_SCRATCH_CREATE = detail::code_of("ENC_SCRATCH_CREATE");
inline constexpr std::int32_t WRITE_TOKEN_BYTES = detail::code_of("WRITE_TOKEN_BYTES");
inline constexpr std::int32_t ENC_SCRATCH_REWIND = detail::code_of("ENC_SCRATCH_REWIND");
inline constexpr std::int32_t ENC_OUTPUT_FLUSH = detail::code_of("ENC_OUTPUT_FLUSH");
inline constexpr std::int32_t RAW_SIZE_UNRECORDED = detail::code_of("RAW_SIZE_UNRECORDED");
inline constexpr std::int32_t DST_TOO_SMALL = detail::code_of("DST_TOO_SMALL");
inline constexpr std::int32_t DEC_NO_MEMORY = detail::code_of("DEC_NO_MEMORY");
inline constexpr std::int32_t DEC_SCRATCH_CREATE = detail::code_of("DEC_SCRATCH_CREATE");
inline constexpr std::int32_t READ_RAW_SIZE = detail::code_of("READ_RAW_SIZE");
inline constexpr std::int32_t READ_TOKEN_BYTES = detail::code_of("READ_TOKEN_BYTES");
inline constexpr std::int32_t DEC_OUTPUT_FLUSH = detail::code_of("DEC_OUTPUT_FLUSH");

inline constexpr std::int32_t INPUT_ERROR_AT_FILL = detail::code_of("INPUT_ERROR_AT_FILL");
inline constexpr std::int32_t WRITE_LENGTH_TOKEN = detail::code_of("WRITE_LENGTH_TOKEN");
inline constexpr std::int32_t WRITE_DISTANCE_TOKEN = detail::code_of("WRITE_DISTANCE_TOKEN");
inline constexpr std::int32_t SPILL_TOKENS = detail::code_of("SPILL_TOKENS");
inline constexpr std::int32_t INPUT_ERROR_AFTER_FILL = detail::code_of("INPUT_ERROR_AFTER_FILL");
inline constexpr std::int32_t INPUT_GREW_TOO_LARGE = detail::code_of("INPUT_GREW_TOO_LARGE");
inline constexpr std::int32_t TOKENS_TOO_LONG = detail::code_of("TOKENS_TOO_LONG");

inline constexpr std::int32_t TOKENS_RAN_OUT = detail::code_of("TOKENS_RAN_OUT");
inline constexpr std::int32_t DISTANCE_TOKEN_MISSING = detail::code_of("DISTANCE_TOKEN_MISSING");
inline constexpr std::int32_t DISTANCE_OUTSIDE_WINDOW = detail::code_of("DISTANCE_OUTSIDE_WINDOW");
inline constexpr std::int32_t WRITE_MATCH_BYTE = detail::code_of("WRITE_MATCH_BYTE");
inline constexpr std::int32_t WRITE_LITERAL_BYTE = detail::code_of("WRITE_LITERAL_BYTE");

inline constexpr std::int32_t COUNT_DISTANCE_MISSING = detail::code_of("COUNT_DISTANCE_MISSING");
inline constexpr std::int32_t COUNT_UNREADABLE_TOKEN = detail::code_of("COUNT_UNREADABLE_TOKEN");
inline constexpr std::int32_t CODE_STREAM_ERROR = detail::code_of("CODE_STREAM_ERROR");
inline constexpr std::int32_t WRITE_LAST_BYTE = detail::code_of("WRITE_LAST_BYTE");

inline constexpr std::int32_t TREE_TOO_LARGE = detail::code_of("TREE_TOO_LARGE");
inline constexpr std::int32_t SINGLE_LEAF_WITHOUT_END = detail::code_of("SINGLE_LEAF_WITHOUT_END");
inline constexpr std::int32_t DEC_SCRATCH_SPILL = detail::code_of("DEC_SCRATCH_SPILL");
inline constexpr std::int32_t WRITE_DECODED_DISTANCE = detail::code_of("WRITE_DECODED_DISTANCE");

}  // namespace zubo::site
