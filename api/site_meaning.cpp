#include <string_view>

#include "common/sites.h"
#include "zubo/zubo.h"

namespace zubo {

namespace {

struct SiteMeaning {
  std::int32_t site;
  std::string_view meaning;
};

constexpr SiteMeaning meanings[] = {
    {site::BIT_WIDTH, "a bit field or code word is wider than the bit packer takes"},
    {site::PUT_BITS_WRITE, "a byte of the bit stream could not be written to the output"},
    {site::BIT_STREAM_TOO_LONG, "the bit stream would pass 2^31 - 1 bytes"},
    {site::GET_BITS_END, "the compressed data ended where more bits were needed"},
    {site::ENC_NO_MEMORY, "the working memory for compressing could not be had"},
    {site::INPUT_STATUS, "the input's file status could not be read"},
    {site::INPUT_TOO_LARGE, "the input has 2^31 bytes or more; its size does not fit the header"},
    {site::WRITE_RAW_SIZE, "the input's size could not be written to the output"},
    {site::ENC_SCRATCH, "the scratch file could not be created"},
    {site::WRITE_TOKEN_BYTES, "the token stream's length could not be written to the output"},
    {site::ENC_SCRATCH_REWIND, "the token stream could not be stored in the scratch file"},
    {site::ENC_OUTPUT_FLUSH, "the compressed data could not be written out at the end"},
    {site::RAW_SIZE_UNRECORDED,
     "the input's size changed while it was read and the output cannot take the true size in place"},
    {site::DST_TOO_SMALL, "the result does not fit the buffer given for it"},
    {site::DEC_NO_MEMORY, "the working memory for restoring could not be had"},
    {site::DEC_SCRATCH, "the scratch file could not be created"},
    {site::READ_RAW_SIZE, "the header's size field could not be read"},
    {site::READ_TOKEN_BYTES, "the header's token-stream length could not be read"},
    {site::DEC_OUTPUT_FLUSH, "the restored data could not be written out at the end"},
    {site::INPUT_ERROR_AT_FILL, "reading the input failed within its first 128 bytes"},
    {site::WRITE_LENGTH_TOKEN, "a match length could not be written to the scratch file"},
    {site::WRITE_DISTANCE_TOKEN, "a match distance could not be written to the scratch file"},
    {site::WRITE_LITERAL_TOKEN, "tokens could not be moved to the scratch file"},
    {site::INPUT_ERROR_LATER, "reading the input failed after its first 128 bytes"},
    {site::INPUT_GREW_TOO_LARGE, "2^31 bytes were read from the input; its size does not fit the header"},
    {site::TOKENS_TOO_LONG, "the token stream would reach 2^32 bytes; its length does not fit the header"},
    {site::READ_TOKEN, "the tokens ran out before the output reached its size"},
    {site::READ_DISTANCE_TOKEN, "the token stream ended between a match length and its distance"},
    {site::DISTANCE_OUTSIDE_WINDOW, "a match distance reaches outside the window"},
    {site::WRITE_MATCH_BYTE, "a byte copied by a match could not be written to the output"},
    {site::WRITE_LITERAL_BYTE, "a literal byte could not be written to the output"},
    {site::COUNT_READ_DISTANCE, "the scratch file ended between a match length and its distance"},
    {site::COUNT_READ_ERROR, "reading the scratch file failed"},
    {site::CODE_STREAM_ERROR, "the token stream read back was damaged or could not be read, or writing the output failed"},
    {site::WRITE_LAST_BYTE, "the last, incomplete byte of the bit stream could not be written"},
    {site::TREE_TOO_LARGE, "a stored code tree has more internal nodes than its alphabet allows"},
    {site::DECODE_WITHOUT_INPUT, "a single-leaf literal/length tree comes with tokens to decode"},
    {site::WRITE_FIRST_TOKEN, "restored bytes held back could not be written to the scratch file"},
    {site::WRITE_DIST_TOKEN, "a decoded distance could not be written to the scratch file"},
};

}  // namespace

std::string_view site_meaning(std::int32_t code) {
  for (const auto& m : meanings)
    if (m.site == code) return m.meaning;
  return {};
}

}  // namespace zubo
