// The documents quote the example jobs as they are: a fenced listing in README.md or docs/*.md
// whose introducing line ends with "`examples/<file>`:" must equal that file, and one
// introduced as "from `examples/<file>`:" must be a run of consecutive lines of it. A listing
// that drifts from its file misleads the reader who copies it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fenced listing that quotes a file of examples/.
struct Quote {
  std::string file;  // below examples/
  bool excerpt = false;
  std::size_t line = 0;  // 1-based line of the opening fence
  Lines body;
};

bool isFence(const std::string& line) { return line.rfind("```", 0) == 0; }

// The quoted file of an introducing line ending "`examples/<file>`:", with whether the line
// says "from" just before it.
std::optional<Quote> quotedFile(const std::string& intro) {
  const std::string tail = "`:";
  const std::string head = "`examples/";
  if (intro.size() < tail.size() || intro.compare(intro.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const std::size_t at = intro.rfind(head);
  if (at == std::string::npos) return std::nullopt;
  Quote q;
  q.file = intro.substr(at + head.size(), intro.size() - tail.size() - at - head.size());
  if (q.file.empty() || q.file.find('`') != std::string::npos) return std::nullopt;
  q.excerpt = at >= 5 && intro.compare(at - 5, 5, "from ") == 0;
  return q;
}

// Every listing of a document that quotes an example file.
std::vector<Quote> quotes(const Lines& doc) {
  std::vector<Quote> found;
  std::string intro;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!isFence(doc[i])) {
      if (doc[i].find_first_not_of(' ') != std::string::npos) intro = doc[i];
      continue;
    }
    std::size_t end = i + 1;
    while (end < doc.size() && !isFence(doc[end])) ++end;
    if (auto q = quotedFile(intro)) {
      q->line = i + 1;
      q->body.assign(doc.begin() + static_cast<std::ptrdiff_t>(i + 1),
                     doc.begin() + static_cast<std::ptrdiff_t>(std::min(end, doc.size())));
      found.push_back(*q);
    }
    intro.clear();
    i = end;
  }
  return found;
}

// Empty when the listing holds what it quotes, else what differs.
std::string mismatch(const Quote& q, const Lines& file) {
  if (q.excerpt) {
    const bool inside = !q.body.empty() &&
                        std::search(file.begin(), file.end(), q.body.begin(), q.body.end()) != file.end();
    return inside ? std::string() : "the listing is not a run of consecutive lines of the file";
  }
  for (std::size_t k = 0; k < std::max(q.body.size(), file.size()); ++k) {
    const std::string listed = k < q.body.size() ? q.body[k] : "(nothing)";
    const std::string actual = k < file.size() ? file[k] : "(nothing)";
    if (listed != actual)
      return "line " + std::to_string(k + 1) + " of the listing is \"" + listed + "\", of the file \"" + actual + "\"";
  }
  return {};
}

std::vector<fs::path> documents() {
  const fs::path root = KORVANE_SOURCE_DIR;
  std::vector<fs::path> docs = {root / "README.md"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "docs", ec))
    if (entry.path().extension() == ".md") docs.push_back(entry.path());
  std::sort(docs.begin(), docs.end());
  return docs;
}

TEST(DocListings, EveryQuotedExampleEqualsItsFile) {
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  bool dyestuffQuoted = false;
  for (const fs::path& doc : documents()) {
    for (const Quote& q : quotes(splitLines(fileText(doc)))) {
      SCOPED_TRACE(doc.filename().string() + " line " + std::to_string(q.line) + ": examples/" + q.file);
      ASSERT_TRUE(fs::is_regular_file(examples / q.file)) << "no such example file";
      EXPECT_EQ(mismatch(q, splitLines(fileText(examples / q.file))), "");
      dyestuffQuoted = dyestuffQuoted || (doc.filename() == "README.md" && q.file == "dyestuff.ks" && !q.excerpt);
    }
  }
  // The README's first listing is the one a new user copies; the check must reach it.
  EXPECT_TRUE(dyestuffQuoted);
}

// The checker itself, on a small document: what it takes as a quote and what it accepts.
TEST(DocListings, QuotesAreFoundAndComparedAsWritten) {
  const Lines file = {"Title", " A !A", " y", "data.csv", "y ~ mu !r A"};
  struct Case {
    std::string intro;
    Lines body;
    bool quoted;
    bool equal;
  };
  const Case cases[] = {
      {"The job, `examples/j.ks`:", file, true, true},
      {"The job, `examples/j.ks`:", {"Title", " A !A", " y", "data.csv"}, true, false},        // a line short
      {"The job, `examples/j.ks`:", {"Title", " A !A", " y ", "data.csv", "y ~ mu !r A"}, true, false},  // a blank
      {"Its model, from `examples/j.ks`:", {"data.csv", "y ~ mu !r A"}, true, true},
      {"Its model, from `examples/j.ks`:", {" y", "y ~ mu !r A"}, true, false},  // not consecutive
      {"`examples/j.ks` fits this model:", {"anything"}, false, false},
      {"A sketch:", {"anything"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intro);
    Lines doc = {"# Doc", "", c.intro, "", "```"};
    doc.insert(doc.end(), c.body.begin(), c.body.end());
    doc.push_back("```");
    const std::vector<Quote> found = quotes(doc);
    ASSERT_EQ(found.size(), c.quoted ? 1u : 0u);
    if (!c.quoted) continue;
    EXPECT_EQ(found[0].file, "j.ks");
    EXPECT_EQ(found[0].line, 5u);
    EXPECT_EQ(mismatch(found[0], file).empty(), c.equal);
  }
}

}  // namespace
