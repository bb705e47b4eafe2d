// The documents a user reads against the code they describe: every site in
// the table of sites is explained in each of them, in the table's words,
// and no other code is.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "api/operation.h"
#include "common/sites.h"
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

// What a document says of a site: the operation and the meaning, as the
// table words them.
struct Entry {
  std::string operation;
  std::string meaning;
  bool operator==(const Entry&) const = default;
};

std::string operation_name(zubo::Operations ops) {
  if (ops == zubo::site::BOTH) return "both";
  for (zubo::Operation op : {zubo::Operation::compress, zubo::Operation::decompress})
    if (ops == zubo::only(op)) return zubo::name_of(op);
  return "?";
}

std::map<int, Entry> table_entries() {
  std::map<int, Entry> entries;
  for (const zubo::site::Site& s : zubo::site::TABLE)
    entries[s.code] = {operation_name(s.operations), std::string(s.meaning)};
  return entries;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Document {
  const char* file;
  const char* section_start;  // where its list of site codes begins
  const char* section_end;
  // The entry that starts at lines[i], with the code it is for, or -1.
  int (*entry)(const std::vector<std::string>& lines, std::size_t i, Entry& entry);
};

const Document documents[] = {
    // A table row: | 231 | lzh_enc | meaning |
    {"README.md", "## Site codes", "## ",
     [](const std::vector<std::string>& lines, std::size_t i, Entry& entry) {
       const std::string& line = lines[i];
       const int code = line.starts_with("| ") ? code_at(std::string_view(line).substr(2), " | ") : -1;
       if (code < 0) return -1;
       std::vector<std::string> cells;
       std::istringstream row(line.substr(1));
       for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
       auto trimmed = [](const std::string& cell) { return cell.size() >= 2 ? cell.substr(1, cell.size() - 2) : cell; };
       if (cells.size() != 3) return -1;
       entry = {trimmed(cells[1]), replace_all(trimmed(cells[2]), "\u2212", "-")};
       return code;
     }},
    // A tagged paragraph: .TP, then .B 231 alone on a line, then
    // "(lzh_enc) Meaning." on the next.
    {"docs/zubo.1", ".SH \"SITE CODES\"", ".SH ",
     [](const std::vector<std::string>& lines, std::size_t i, Entry& entry) {
       const std::string& line = lines[i];
       if (i == 0 || lines[i - 1] != ".TP" || !line.starts_with(".B ") || line.size() != 6 || i + 1 == lines.size())
         return -1;
       const int code = code_at(std::string_view(line).substr(3), "");
       std::string text = lines[i + 1];
       const std::pair<std::string_view, std::string_view> groff[] = {
           {"\\(ha", "^"}, {"\\(mi", "-"}, {"\\~", " "}, {"\\-", "-"}};
       for (auto [from, to] : groff) text = replace_all(text, from, to);
       const std::size_t close = text.find(") ");
       if (!text.starts_with("(") || close == std::string::npos || !text.ends_with(".")) return code;
       std::string meaning = text.substr(close + 2, text.size() - close - 3);
       if (!meaning.empty()) meaning[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(meaning[0])));
       entry = {text.substr(1, close - 1), meaning};
       return code;
     }},
};

std::vector<std::string> site_section(const Document& doc) {
  return lines_of(section(read_text(source_dir / doc.file), doc.section_start, doc.section_end));
}

std::map<int, Entry> entries_in(const Document& doc) {
  std::map<int, Entry> entries;
  const std::vector<std::string> lines = site_section(doc);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Entry entry;
    const int code = doc.entry(lines, i, entry);
    if (code >= 0) entries[code] = entry;
  }
  return entries;
}

TEST(Documents, ListEverySiteOfTheTableWithItsMeaningAndNoOther) {
  const std::map<int, Entry> table = table_entries();
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.file);
    const std::map<int, Entry> documented = entries_in(doc);
    ASSERT_FALSE(documented.empty()) << "the list was not found";
    for (const auto& [code, entry] : table) {
      auto it = documented.find(code);
      if (it == documented.end()) {
        ADD_FAILURE() << code << " is not documented";
        continue;
      }
      EXPECT_EQ(it->second.operation, entry.operation) << code;
      EXPECT_EQ(it->second.meaning, entry.meaning) << code;
    }
    for (const auto& [code, entry] : documented)
      EXPECT_TRUE(table.contains(code)) << code << " is documented but not in the table";
  }
}

TEST(Documents, NameTheSitesOnlyTheReferenceStagesReport) {
  std::set<int> reference_only;
  for (const zubo::site::Site& s : zubo::site::TABLE)
    if (s.reach == zubo::site::Reach::reference_stages) reference_only.insert(s.code);
  ASSERT_FALSE(reference_only.empty());
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.file);
    // The paragraph that starts "Sites 316, 325, ... and 765 belong".
    std::string paragraph;
    for (const std::string& line : site_section(doc)) {
      if (line.starts_with("Sites ")) paragraph = line;
      else if (!paragraph.empty() && paragraph.find(" belong") == std::string::npos) paragraph += " " + line;
    }
    const std::size_t end = paragraph.find(" belong");
    ASSERT_NE(end, std::string::npos) << "no paragraph names them";
    std::set<int> named;
    for (std::size_t i = 0; i + 3 <= end; ++i) {
      const int code = code_at(std::string_view(paragraph).substr(i, 3), "");
      if (code >= 0 && (i == 0 || !std::isdigit(static_cast<unsigned char>(paragraph[i - 1])))) named.insert(code);
    }
    EXPECT_EQ(named, reference_only);
  }
}

TEST(Documents, EverySiteHasItsMeaningInTheLibraryAndNoOtherCodeHasOne) {
  for (const zubo::site::Site& s : zubo::site::TABLE) EXPECT_EQ(zubo::site_meaning(s.code), s.meaning) << s.code;
  for (int code : {0, 99, 100, 999, 1000, -164})
    EXPECT_TRUE(zubo::site_meaning(code).empty()) << code;
}

// The format document takes the worked example abcdabcd apart; its bytes, as
// the document prints them, must be the bytes the format defines.
TEST(Documents, TheFormatDocumentsExampleIsTheWorkedExample) {
  using zubo::test::from_hex;
  using zubo::test::to_hex;
  const std::string worked(zubo::test::worked_example("abcdabcd").compressed_hex);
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

// zb's options as its code declares them (the long ones in its table for
// getopt_long), each of which its man page and its --help must name.
TEST(Documents, EveryOptionOfZbIsInItsManPageAndHelp) {
  const std::string code = read_text(source_dir / "cli" / "zb.cpp");
  const std::string page = read_text(source_dir / "docs" / "zb.1");
  const std::string help = section(code, "constexpr const char* HELP", ")\";");
  std::vector<std::string> longs;
  const std::string table = section(code, "  static const option longs[] = {", "  };");
  for (std::size_t at = table.find("{\""); at != std::string::npos; at = table.find("{\"", at + 1))
    longs.push_back(table.substr(at + 2, table.find('"', at + 2) - at - 2));
  ASSERT_GE(longs.size(), 15u);  // the table was read at all
  for (const std::string& name : longs) {
    SCOPED_TRACE(name);
    std::string escaped;  // as troff writes it: every dash escaped
    for (char c : "--" + name) escaped += c == '-' ? "\\-" : std::string(1, c);
    EXPECT_NE(page.find(escaped), std::string::npos) << "not in docs/zb.1";
    EXPECT_NE(help.find("--" + name), std::string::npos) << "not in zb --help";
  }
}

}  // namespace
