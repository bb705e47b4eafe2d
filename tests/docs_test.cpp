// The documents a user reads against the code they describe: every site code
// that the code can report is explained in each of them, and none that it
// cannot.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "tests/support.h"
#include "zubo/zubo.h"

namespace {

const std::filesystem::path source_dir = ZUBO_SOURCE_DIR;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text from the first line that starts with `from` to the next line that
// starts with `to` (or to the end).
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  std::size_t start = text.find("\n" + from);
  if (start == std::string::npos) return {};
  std::size_t end = text.find("\n" + to, start + 1 + from.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A three-digit site code at the start of text, followed by `after`.
int code_at(std::string_view text, std::string_view after) {
  if (text.size() < 3 + after.size() || text.substr(3, after.size()) != after) return -1;
  int code = 0;
  for (char c : text.substr(0, 3)) {
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<int> codes_in_the_code() {
  std::set<int> codes;
  const std::string_view decl = "inline constexpr std::int32_t ";
  for (const std::string& line : lines_of(read_text(source_dir / "common" / "sites.h"))) {
    std::size_t eq = line.find(" = ");
    if (line.starts_with(decl) && eq != std::string::npos)
      codes.insert(code_at(std::string_view(line).substr(eq + 3), ";"));
  }
  return codes;
}

struct Document {
  const char* file;
  const char* section_start;  // where its list of site codes begins
  const char* section_end;
  // The code that an entry of the list starts with this line, or -1.
  int (*entry)(const std::string& previous, const std::string& line);
};

const Document documents[] = {
    // A table row: | 231 | lzh_enc | meaning |
    {"README.md", "## Site codes", "## ",
     [](const std::string&, const std::string& line) {
       return line.starts_with("| ") ? code_at(std::string_view(line).substr(2), " | ") : -1;
     }},
    // A tagged paragraph: .TP, then .B 231 alone on the next line.
    {"docs/zubo.1", ".SH \"SITE CODES\"", ".SH ",
     [](const std::string& previous, const std::string& line) {
       return previous == ".TP" && line.starts_with(".B ") && line.size() == 6
                  ? code_at(std::string_view(line).substr(3), "")
                  : -1;
     }},
};

std::set<int> codes_in(const Document& doc) {
  std::set<int> codes;
  std::vector<std::string> lines =
      lines_of(section(read_text(source_dir / doc.file), doc.section_start, doc.section_end));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    int code = doc.entry(lines[i - 1], lines[i]);
    if (code >= 0) codes.insert(code);
  }
  return codes;
}

TEST(Documents, ListEverySiteCodeOfTheCodeAndNoOther) {
  const std::set<int> in_code = codes_in_the_code();
  ASSERT_GE(in_code.size(), 30u);  // the list was read at all
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.file);
    std::set<int> documented = codes_in(doc);
    for (int code : in_code) EXPECT_TRUE(documented.contains(code)) << code << " is not documented";
    for (int code : documented) EXPECT_TRUE(in_code.contains(code)) << code << " is documented but not in the code";
  }
}

TEST(Documents, EverySiteCodeHasAMeaningInTheLibrary) {
  for (int code : codes_in_the_code()) EXPECT_FALSE(zubo::site_meaning(code).empty()) << code;
}

// The format document takes the worked example abcdabcd apart; its bytes, as
// the document prints them, must be the bytes the format defines.
TEST(Documents, TheFormatDocumentsExampleIsTheWorkedExample) {
  using zubo::test::from_hex;
  using zubo::test::to_hex;
  const std::string worked = "08 00 00 00 18 00 00 00 04 30 9c df 04 d7 1b 41 10 bc 49";
  std::string walk = section(read_text(source_dir / "docs" / "format.md"), "## 12.", "## 13.");
  ASSERT_FALSE(walk.empty());
  EXPECT_NE(walk.find("\n" + worked + "\n"), std::string::npos) << "the whole file";

  // The byte table: | byte | stream bits | bits 7..0 | hex | what it holds |
  std::string table;
  for (const std::string& line : lines_of(section(walk, "### 12.5", "### "))) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 5 || cells[1].find_first_of("0123456789") == std::string::npos ||
        cells[1].find_first_not_of(" 0123456789") != std::string::npos)
      continue;
    table += cells[4];
    // Each byte takes eight stream bits, the first as bit 0.
    std::string stream_bits, high_to_low;
    for (char c : cells[2])
      if (c == '0' || c == '1') stream_bits += c;
    for (char c : cells[3])
      if (c == '0' || c == '1') high_to_low += c;
    EXPECT_EQ(std::string(stream_bits.rbegin(), stream_bits.rend()), high_to_low) << line;
    EXPECT_EQ(high_to_low.size() == 8 ? std::stoi(high_to_low, nullptr, 2) : -1,
              from_hex(cells[4]).empty() ? -2 : from_hex(cells[4])[0])
        << line;
  }
  zubo::test::Bytes file = from_hex(worked);
  EXPECT_EQ(to_hex(from_hex(table)), to_hex(std::span(file).subspan(8)));
}

}  // namespace
