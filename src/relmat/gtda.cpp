// The genomic eigen-transformation of a data set (a GTDA line before the field definitions):
// with G = U D U', the records of the data are rotated to U'y for every variate and U'X for
// the indicator columns of every factor, written as a binary data file <stem>.bin with a
// template command file that fits them with the diagonal relationship matrix D (the
// eigenvalue file). REML is invariant to the rotation, so the template's fit gives the
// variance estimates of the direct fit with G. Output names keep to the working folder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/framedrecord.h"
#include "jobcontrol/job.h"
#include "jobcontrol/output.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/tokenizers.h"
#include "relmat/relfile.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPatternChars = 64;
constexpr std::size_t kMaxPatternFields = 120;

enum class FieldUse : char { Skip = '-', Factor = 'F', Variate = 'V' };

// The pattern: a count (1 when none) then F, V or another character for that many fields.
std::vector<FieldUse> parsePattern(const std::string& pattern) {
  std::vector<FieldUse> uses;
  std::size_t k = 0, count = 0;
  for (const char c : pattern.substr(0, kPatternChars)) {
    if (c == ' ') break;
    if (c >= '0' && c <= '9') {
      count = count * 10 + static_cast<std::size_t>(c - '0');
      continue;
    }
    const FieldUse use = c == 'F' ? FieldUse::Factor : c == 'V' ? FieldUse::Variate : FieldUse::Skip;
    for (std::size_t r = 0; r < std::max<std::size_t>(count, 1) && uses.size() < kMaxPatternFields; ++r) uses.push_back(use);
    count = 0;
    ++k;
  }
  while (!uses.empty() && uses.back() == FieldUse::Skip) uses.pop_back();
  return uses;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void syntaxText(std::ostream& ksr) {
  const std::string p9(9, ' '), p12(12, ' ');
  ksr << " Failed to find or make a transformed data file.\n"
      << " Syntax: GTDA GRMfile DATAfile [!SKIP n] PATTERN [!OFFSET a]\n"
      << p9 << "GRMfile is the basename of a GRM file (without the .bgrm extension).\n"
      << p12 << "If the derived _D.bgrm and _U.bgrm files are not present, they will be\n"
      << p12 << "created from an eigen factorization of the GRM matrix.\n"
      << p12 << "Any offset supplied will be added to the diagonal of the GRM before factorization.\n"
      << p9 << "DATAfile is a binary (.bin) or ASCII numeric data file containing\n"
      << p12 << "only numeric data: variates or factors.\n"
      << p9 << "If !SKIP n  is specified, the first n lines of the ASCII data file are ignored.\n"
      << p9 << "PATTERN is a string of letters corresponding to fields in the data.\n"
      << p12 << "V indicates a variate (response variable), F indicates a CLASS factor,\n"
      << p9 << "- is a field to be ignored.\n"
      << p9 << "A binary data file is formed with name  <DATA>_<PATTERN>_<GRM>.bin \n"
      << p12 << "containing the factors and variates premultiplied by U',\n"
      << p12 << "and a matching template .ks file is also created\n"
      << p12 << "if these files are not present.\n";
}

// The framed records of a binary file, checked (RecordFile lives with the binary readers).
bool readRecord(std::ifstream& in, std::vector<float>& values) {
  std::int32_t bytes = 0, tail = 0;
  if (!in.read(reinterpret_cast<char*>(&bytes), 4)) return false;
  if (bytes < 0 || bytes % 4 != 0) return false;
  values.resize(static_cast<std::size_t>(bytes / 4));
  in.read(reinterpret_cast<char*>(values.data()), bytes);
  in.read(reinterpret_cast<char*>(&tail), 4);
  return static_cast<bool>(in) && tail == bytes;
}

struct GtdaData {
  std::vector<std::vector<double>> Y;       // by variate field, N values
  std::vector<std::vector<std::int32_t>> F;  // by factor field, N codes
  std::vector<int> variateFields, factorFields;
  std::string heading;
};

// Reads N records of the data file into the variate and factor columns; false on a fault.
bool readData(Job& job, const std::string& name, std::int32_t skip, const std::vector<FieldUse>& uses, std::int64_t N,
              GtdaData& d, std::string& why) {
  for (std::size_t f = 0; f < uses.size(); ++f) {
    if (uses[f] == FieldUse::Variate) d.variateFields.push_back(static_cast<int>(f + 1));
    if (uses[f] == FieldUse::Factor) d.factorFields.push_back(static_cast<int>(f + 1));
  }
  d.Y.assign(d.variateFields.size(), std::vector<double>(static_cast<std::size_t>(N), 0.0));
  d.F.assign(d.factorFields.size(), std::vector<std::int32_t>(static_cast<std::size_t>(N), 0));
  const bool binary = name.size() >= 4 && name.substr(name.size() - 4) == ".bin";
  std::ifstream in(name, binary ? std::ios::binary : std::ios::in);
  if (!in) return why = "Failed to open " + name + " for reading G identifiers", false;
  std::string line;
  for (std::int32_t k = 0; k < skip && !binary; ++k) {
    if (!std::getline(in, line)) return why = "Data file " + name + " ends in its heading lines", false;
    d.heading = line.substr(0, 32);
    CHANNEL(job, kKsr) << line.substr(0, 32) << '\n';
  }
  const bool csv = name.size() >= 4 && name.substr(name.size() - 4) == ".csv";
  // A data line that cannot be read: the screen is told at once, and the call fails with the
  // line's fault rather than rotating a data set whose later records are left zero.
  const auto badLine = [&](const std::string& fault) {
    CHANNEL(job, kScreen) << "Data file ended with an error!\n";
    why = fault;
    return false;
  };
  std::vector<float> record;
  for (std::int64_t r = 0; r < N; ++r) {
    std::vector<double> items;
    if (binary) {
      if (!readRecord(in, record)) break;
      items.assign(record.begin(), record.end());
    } else {
      if (!std::getline(in, line)) break;
      if (csv) std::replace(line.begin(), line.end(), ',', ' ');
      for (const std::string& w : words(line)) {
        char* end = nullptr;
        const double v = std::strtod(w.c_str(), &end);
        if (end == w.c_str() || *end != '\0' || !std::isfinite(v))
          return badLine("Data file " + name + ": item " + w + " is not a number");
        items.push_back(v);
      }
    }
    if (items.size() < uses.size())
      return badLine("Data file " + name + ": record " + std::to_string(r + 1) + " has fewer fields than the pattern");
    for (std::size_t v = 0; v < d.variateFields.size(); ++v) d.Y[v][r] = items[d.variateFields[v] - 1];
    for (std::size_t f = 0; f < d.factorFields.size(); ++f) {
      const double x = items[d.factorFields[f] - 1];
      d.F[f][r] = std::isfinite(x) && std::abs(x) < 2e9 ? static_cast<std::int32_t>(x) : 0;
    }
  }
  return true;
}

bool exists(const std::string& name) {
  std::error_code ec;
  return fs::is_regular_file(name, ec);
}

// The GRM base name as the files written from it are named: in the working folder.
std::string localBase(const std::string& grm) { return jobcontrol::FILENAMEPART(grm); }

// Eigen files of the GRM, made in the working folder when missing; false on failure (with its
// lines written). The GRM itself is read where it is named, its binary form made from the
// text form in the working folder when it has none.
bool eigenFiles(Job& job, const std::string& grm, float offset) {
  std::ostream& ksr = CHANNEL(job, kKsr);
  const std::string local = localBase(grm);
  if (exists(local + "_D.bgrm") && exists(local + "_U.bgrm")) {
    ksr << ' ' << local << "_D.bgrm and _U.bgrm exist and are not reformed.\n";
    return true;
  }
  std::string binary = grm + ".bgrm";
  if (!exists(binary)) binary = local + ".bgrm";
  if (!exists(binary) && (!exists(grm + ".grm") || !GRMTOBGRM(job, grm))) {
    ksr << " Failed to find GRM file " << grm << ".bgrm needed to form\n " << local << "_D.bgrm and " << local
        << "_U.bgrm needed to transform the data.\n";
    return false;
  }
  return GRMEIGEN(job, binary, offset);
}

// The rotated records and the template; false on failure.
bool transform(Job& job, const std::string& grm, const std::string& dataName, const std::string& pattern,
               const std::string& stem, std::int32_t skip, std::string& why) {
  std::ostream& ksr = CHANNEL(job, kKsr);
  const std::vector<FieldUse> uses = parsePattern(pattern);
  if (std::find(uses.begin(), uses.end(), FieldUse::Variate) == uses.end()) return why = "Invalid PATTERN: " + pattern, false;
  const std::string uName = localBase(grm) + "_U.bgrm", dName = localBase(grm) + "_D.bgrm";
  ksr << "GRM eigen vectors read from " << uName << "\nGetting size from corresponding _D file\n";
  std::ifstream dIn(dName, std::ios::binary), uIn(uName, std::ios::binary);
  std::vector<float> rec;
  if (!readRecord(dIn, rec) || rec.size() != 1) return why = "Failed to open " + dName, false;
  std::int32_t N = 0;
  std::memcpy(&N, rec.data(), 4);
  if (N < 1) return why = "Invalid order in " + dName, false;
  std::vector<float> U(static_cast<std::size_t>(N) * N);  // column k = eigenvector k
  for (std::int32_t k = 0; k < N; ++k) {
    if (!readRecord(uIn, rec) || rec.size() != static_cast<std::size_t>(N)) return why = "Eigenvector file " + uName + " is damaged or short", false;
    std::copy(rec.begin(), rec.end(), U.begin() + static_cast<std::ptrdiff_t>(k) * N);
  }
  ksr << "Original data file:" << dataName << '\n';
  GtdaData d;
  if (!readData(job, dataName, skip, uses, N, d, why)) return false;
  // Indicator columns of every factor, level by level.
  std::vector<std::int32_t> levels;
  for (const auto& codes : d.F) levels.push_back(std::max<std::int32_t>(0, *std::max_element(codes.begin(), codes.end())));
  const std::string binName = stem + ".bin";
  jobcontrol::ResultFile out(binName);
  if (!out.opened()) return why = "Failed to open " + binName + " for writing G identifiers", false;
  ksr << "Transformed data written to " << binName << '\n';
  std::vector<float> record;
  for (std::int32_t i = 0; i < N; ++i) {
    const float* u = U.data() + static_cast<std::size_t>(i) * N;
    record.assign(1, static_cast<float>(i + 1));
    for (const auto& y : d.Y) {
      double s = 0.0;
      for (std::int32_t r = 0; r < N; ++r) s += u[r] * y[r];
      record.push_back(static_cast<float>(s));
    }
    for (std::size_t f = 0; f < d.F.size(); ++f)
      for (std::int32_t l = 1; l <= levels[f]; ++l) {
        double s = 0.0;
        for (std::int32_t r = 0; r < N; ++r) s += d.F[f][r] == l ? u[r] : 0.0;
        record.push_back(static_cast<float>(s));
      }
    jobcontrol::WRITEFRAMEDRECORD(out, record.data(), static_cast<std::int32_t>(record.size() * sizeof(float)));
  }
  // The template: never over an existing file (then it goes to the screen).
  const std::string ksName = stem + ".ks";
  jobcontrol::ResultFile ksFile(ksName, jobcontrol::ResultMode::kCreateNew);
  std::ostream& t = ksFile.opened() ? static_cast<std::ostream&>(ksFile) : CHANNEL(job, kScreen);
  t << " !RENAME !ARGS \n " << grm << ' ' << dataName.substr(0, 32) << ' ' << pattern << "  !DOPART $1\n! " << d.heading
    << "\n ID !I " << N << '\n';
  for (int f : d.variateFields) t << " tY" << f << '\n';
  for (std::size_t f = 0; f < d.factorFields.size(); ++f) t << " tF" << d.factorFields[f] << " !G " << levels[f] << '\n';
  if (d.factorFields.empty()) t << " tF\n";
  t << ' ' << localBase(grm) << "_D.bgrm\n " << binName << '\n'
    << "# tY1 ~ mu !r grm1(ID) !f tF1  # Style for univariate analysis\n  \n"
    << "# tY1 ty2 ~ Trait !r us(Trait).grm1(ID) !f Trait.tF1       # Style for\n"
    << "# residual units.us(Tr)                        # multivariate analysis\n";
  std::size_t fields = 1 + d.Y.size();
  for (std::int32_t l : levels) fields += static_cast<std::size_t>(l);
  ksr << "transformed data written: " << fields << " fields ID, tY, tCG\n";
  const bool written = jobcontrol::FINISHRESULT(job, out);
  if (ksFile.opened() && jobcontrol::FINISHRESULT(job, ksFile)) ksr << "Korvane template written to " << ksName << '\n';
  return written;
}

}  // namespace

void MAKEGTDA(Job& job) {
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << jobcontrol::trimRight(job.line.JOBLINE) << '\n';
  float v = 0.0f;
  const std::int32_t skip = job.line.JOBLINE.find("!SKIP") != std::string::npos ? jobcontrol::FINDQUALVALUE(job, "!SKIP", v) : 0;
  float offset = 0.0f;
  if (job.line.JOBLINE.find("!OFF") != std::string::npos) {
    constexpr float kBare = -3.0e38f;
    offset = kBare;
    const std::int32_t w = jobcontrol::FINDQUALVALUE(job, "!OFF", offset);
    if (offset == kBare) offset = static_cast<float>(w);
  }
  const std::vector<std::string> items = words(job.line.JOBLINE);
  const std::string grm = items.size() > 1 ? items[1] : "", dataName = items.size() > 2 ? items[2] : "",
                    pattern = items.size() > 3 ? items[3] : "";
  auto fail = [&](const std::string& why) {
    if (!why.empty()) ksr << ' ' << why << '\n';
    syntaxText(ksr);
    job.JOBSTATUS = 1;
  };
  if (grm.empty()) return fail("");
  std::string stem;
  if (!dataName.empty()) {
    if (pattern.empty()) return fail("Error: PATTERN field missing from this statement.");
    const std::size_t dot = dataName.rfind('.');
    stem = jobcontrol::FILENAMEPART((dot == std::string::npos ? dataName : dataName.substr(0, dot)) + "_" + pattern + "_" + grm);
    if (exists(stem + ".bin")) {
      ksr << " Nothing to do since " << stem << ".bin exists.\n Delete the file if it needs to be rebuilt\n";
      return;
    }
    if (!exists(dataName)) return fail("Data file " + dataName + " not found.");
  }
  if (!eigenFiles(job, grm, offset)) return fail("");
  if (dataName.empty()) {
    ksr << " No data file and PATTERn specified so there is nothing (more) to do.\n";
    return;
  }
  std::string why;
  if (!transform(job, grm, dataName, pattern, stem, skip, why)) fail(why);
}

}  // namespace korvane::relmat
