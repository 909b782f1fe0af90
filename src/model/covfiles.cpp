#include "model/covfiles.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace korvane::model {

namespace {

// Splits a line into blank-, TAB- or comma-separated items.
std::vector<std::string_view> items(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == ',' || line[p] == '\r'))
      ++p;
    const std::size_t start = p;
    while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != ',' && line[p] != '\r')
      ++p;
    if (p > start) out.push_back(line.substr(start, p - start));
  }
  return out;
}

bool toNumber(std::string_view item, double& value) {
  if (!item.empty() && item.front() == '+') item.remove_prefix(1);
  const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
  return ec == std::errc() && end == item.data() + item.size();
}

}  // namespace

MBFLAYOUT MBFFIELDS(std::int32_t key, bool nokey, std::int32_t field, std::int32_t rfield,
                    std::int32_t ncols, std::int32_t skip) {
  MBFLAYOUT l;
  l.ncols = ncols;
  l.skip = skip;
  l.key = key > 0 ? key : (nokey ? 0 : 1);
  if (rfield >= 0) {
    l.first = rfield + l.key;
  } else {
    l.first = field > 0 ? field : l.key + 1;
  }
  return l;
}

bool READMBFROWS(const std::string& path, const MBFLAYOUT& layout, MBFROWS& out,
                 std::string& problem) {
  out = MBFROWS{};
  problem.clear();
  std::ifstream in(path);
  if (!in) {
    problem = "cannot open " + path;
    return false;
  }
  std::string line;
  std::int64_t lineNo = 0;
  for (std::int32_t k = 0; k < layout.skip; ++k, ++lineNo) {
    if (!std::getline(in, line)) {
      problem = path + " ends before its " + std::to_string(layout.skip) + " skipped lines";
      return false;
    }
  }
  const std::int32_t last = layout.first + layout.ncols - 1;  // fields read per row
  std::vector<double> fields(last);
  double prevKey = 0.0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::int64_t rowLine = lineNo;
    std::int32_t got = 0;
    // A free-form read: a row may run over several lines; blank lines are passed over.
    for (;;) {
      for (std::string_view item : items(line)) {
        if (got == last) break;
        double v = 0.0;
        if (!toNumber(item, v)) {
          problem = path + " line " + std::to_string(lineNo) + ": item '" + std::string(item) +
                    "' is not a number";
          return false;
        }
        fields[got++] = v;
      }
      if (got == last || !std::getline(in, line)) break;
      ++lineNo;
    }
    if (got == 0) break;  // only blank lines were left
    if (got < last) {
      problem = path + " line " + std::to_string(rowLine) + ": last row has " +
                std::to_string(got) + " of its " + std::to_string(last) + " values and is ignored";
      break;
    }
    const double key = layout.key == 0 ? static_cast<double>(out.count + 1) : fields[layout.key - 1];
    if (out.count > 0 && key <= prevKey) out.unsorted = true;
    prevKey = key;
    out.rows.push_back(key);
    for (std::int32_t c = 0; c < layout.ncols; ++c) out.rows.push_back(fields[layout.first - 1 + c]);
    ++out.count;
  }
  return true;
}

}  // namespace korvane::model
