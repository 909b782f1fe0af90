// The template command file written for a data file named on the command line: one field
// definition per column, the data-file line and a skeleton model; never overwrites a file.
#include "datainput/template.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "datainput/convert.h"
#include "jobcontrol/tokenizers.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::datainput {

using jobcontrol::NEXTFIELD;

namespace {

constexpr int kTemplateLineWidth = 5200;

using jobcontrol::trimRight;

std::string firstTrimmed(std::string_view s, std::size_t n) { return std::string(trimRight(s.substr(0, std::min(n, s.size())))); }

bool readLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kTemplateLineWidth) line.resize(kTemplateLineWidth);
  return true;
}

// Leading bytes of 128 and above (a byte-order mark) are dropped, with a note of the codes.
void dropByteOrderMark(std::string& labels, const std::string& dataFile) {
  std::size_t k = 0;
  while (k < labels.size() && static_cast<unsigned char>(labels[k]) >= 128) ++k;
  if (k == 0) return;
  std::cout << "Special character codes! IN " << dataFile;
  for (std::size_t j = 0; j < 5 && j < labels.size(); ++j) std::cout << ' ' << static_cast<int>(static_cast<unsigned char>(labels[j]));
  std::cout << std::endl;
  labels.erase(0, k);
}

// Blanks inside a label become "_" in place, from its first to its last non-blank.
void joinBlanksWithin(std::string& labels, std::size_t begin, std::size_t end) {
  if (begin >= end) return;
  const auto first = labels.find_first_not_of(' ', begin);
  const auto last = labels.find_last_not_of(' ', end - 1);
  if (first == std::string::npos || first >= end || last == std::string::npos || last < first) return;
  for (auto k = first; k < last; ++k)
    if (labels[k] == ' ') labels[k] = '_';
}

// In a comma-separated file, blanks inside a label become "_" (those around it are left to
// be skipped), so that a label such as "Dry weight" stays one field rather than two that
// would shift every later column.
void joinCsvLabels(std::string& labels) {
  for (std::size_t begin = 0; begin < labels.size();) {
    const auto comma = std::min(labels.find(',', begin), labels.size());
    joinBlanksWithin(labels, begin, comma);
    begin = comma + 1;
  }
}

// A label made into a field name: the first ".", "$", "/", "*" and ":" each become "_".
std::string fieldName(std::string label) {
  for (const char c : {'.', '$', '/', '*', ':'})
    if (const auto at = label.find(c); at != std::string::npos) label[at] = '_';
  return label;
}

// Characters the command-file reader acts on inside a word: "#" starts a comment, "!" a
// qualifier, "$" an argument substitution, a blank or tab ends the word, and a "." in the
// first word makes the line the data-file line.
constexpr std::string_view kReaderSpecials = "#!$.\t ";

// A field name the command-file reader reads back as the one name written.
std::string usableName(std::string name) {
  for (auto at = name.find_first_of(kReaderSpecials); at != std::string::npos; at = name.find_first_of(kReaderSpecials, at))
    name[at] = '_';
  return name;
}

// Whether the first value of a column makes it a variate: a number as the data reader reads
// one, or missing ("*"). Anything else, such as 0.0cwt or a date, is a label.
bool numericValue(const std::string& value) {
  double x = 0.0;
  return value == "*" || (value.find('/') == std::string::npos && READFREEREAL(value, x));
}

// The kind tag of a label's "!" suffix (the letter after "!").
std::string_view kindTag(char kind) {
  if (kind == 'A' || kind == 'a') return "   !A   # ";
  if (kind == 'I' || kind == 'i') return "   !I   # ";
  if (kind == 'P' || kind == 'p') return "   !P   # ";
  return "  *      # ";
}

// The definition line of one column from its label and first value. A label beginning with
// a character before "A" gets a leading "V"; a "!" after its first character gives the kind.
std::string definitionLine(const std::string& label, const std::string& value) {
  const bool prefixed = static_cast<unsigned char>(label[0]) < 'A';
  const std::string lead = prefixed ? "V" : "";
  if (const auto bang = label.find('!', 1); bang != std::string::npos) {
    const char kind = bang + 1 < label.size() ? label[bang + 1] : ' ';
    return lead + usableName(label.substr(0, bang)) + std::string(kindTag(kind)) + value;
  }
  if (prefixed) return lead + usableName(label) + "     # " + value;
  if (!numericValue(value)) return usableName(label) + "   !A   # " + value;
  return usableName(label) + "        # " + value;
}

void guessColumns(Job& job, std::ostream& out, std::string labels, std::string record, const TEMPLATEREQUEST& r) {
  dropByteOrderMark(labels, r.DATAFILE);
  if (r.DATAFILE.size() == r.STEM.size() + 4 && r.DATAFILE.compare(r.STEM.size(), 4, ".csv") == 0) joinCsvLabels(labels);
  int labelPos = 1, valuePos = 1;
  std::string label, value;
  for (;;) {
    NEXTFIELD(job, labels, labelPos, label, ',', 0, kTemplateLineWidth);
    NEXTFIELD(job, record, valuePos, value, ',', 0, kTemplateLineWidth);
    if (label.empty() || value.empty() || label == "," || value == ",") break;
    out << definitionLine(fieldName(label), std::string(trimRight(value))) << '\n';
  }
}

void helpBlock(std::ostream& out) {
  out << "# The list of variable names with definitions must appear here. \n"
      << "# Common variable definitons include:\n"
      << "# yield         # for a variate\n"
      << "# Animal  !P    # for a subject defined in the pedigree file\n"
      << "# Row  n        # for a simple class factor coded 1:n\n"
      << "# Variety !A n  # for a class factor with alphanumeric class names\n"
      << "# Year !I n     # for a class factor with numeric class names\n";
}

// Creates `name` only when no file of that name exists (never overwrites).
bool createNew(const std::string& name, const std::string& text) {
  jobcontrol::ResultFile file(name, jobcontrol::ResultMode::kCreateNew);
  file << text;
  return file.commit();
}

}  // namespace

std::int32_t WRITETEMPLATE(Job& job, const TEMPLATEREQUEST& r) {
  std::ifstream data(r.DATAFILE);
  std::string labels, record;
  if (!data || !readLine(data, labels) || !readLine(data, record)) {
    std::cout << "Failed to read: " << r.DATAFILE << std::endl;
    return 9;
  }
  std::ostringstream out;
  out << "#!WORK 2  !REN  !ARG  \n"
      << "TITLE: " << trimRight(r.TITLE) << "  !DOPART $1\n"
      << " # " << firstTrimmed(labels, 80) << " ...\n"
      << " # " << firstTrimmed(record, 80) << " ...\n";
  if (r.GUESSCOLUMNS) {
    guessColumns(job, out, labels, record, r);
    out << "# Verify data fields are correctly classified as factors (!A !I !P *) or variates\n";
  } else {
    helpBlock(out);
  }
  out << r.DATAFILE << " !SKIP 1\n"
      << "Y ~ mu Fixed !r  Random !f Fixed   # Model Line\n"
      << "residual units\n";

  const std::string name = r.STEM + ".ks";
  std::error_code ec;
  if (std::filesystem::exists(name, ec) || !createNew(name, out.str())) {
    std::cout << "Failed to create template: " << name
              << (std::filesystem::exists(name, ec) ? " already exists" : " cannot be written") << std::endl;
    return 9;
  }
  std::cout << "Now edit " << name << " to specify your model and then run it." << std::endl;
  return 0;
}

bool MAKETEMPLATE(Job& job) {
  const jobcontrol::JOBFILES& f = job.files;
  std::string stem = f.JOBFILE.substr(0, static_cast<std::size_t>(f.INSTEMLEN));
  if (!stem.empty() && stem.back() == '.') stem.pop_back();
  const std::string dataFile = f.JOBFILE.substr(0, stem.size() + 4);
  std::cout << "Forming template command file " << stem << ".ks\n"
            << " from data file " << f.JOBFILE << '\n'
            << " assuming first line has simple column labels." << std::endl;
  jobcontrol::CLOSEINPUT(job, kCommandFile);
  return WRITETEMPLATE(job, TEMPLATEREQUEST{dataFile, stem, stem, true}) == 0;
}

}  // namespace korvane::datainput
