// Writer and reader of the variance-parameter file.
#include "reml/ksv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "model/deps.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;
using model::kFree;
using model::kHeldThisUpdate;
using model::LINKFIRSTRECORD;
using model::LINKRECORDCOUNT;
using model::PTYPELETTERS;
using model::StrucWord;
using model::TermWord;
using model::VNAME;

namespace {

constexpr std::size_t kNameWidth = 64;

// One group of parameters as the file lists them: a term's single parameter or the
// parameters of one structure record.
struct Group {
  std::int32_t termVar = 0, compVar = 0, first = 0, count = 0;
  std::int32_t record = 0;  // STRUC record (1-based), 0 for a single parameter
};

std::vector<Group> groups(Job& job) {
  std::vector<Group> out;
  auto& m = job.model;
  auto walk = [&](const std::vector<model::TERMREC>& terms) {
    for (const model::TERMREC& t : terms) {
      const std::int32_t L = t.word(TermWord::kLink);
      if (L <= 0) continue;
      if (L <= 9999) {
        out.push_back(Group{std::abs(t.word(TermWord::kVariable)), 0, L, 1, 0});
        continue;
      }
      const std::int32_t f = LINKFIRSTRECORD(L), c = LINKRECORDCOUNT(L);
      for (std::int32_t r = f; r < f + c && r <= static_cast<std::int32_t>(m.STRUC.size()); ++r) {
        const model::STRUCREC& s = m.STRUC[r - 1];
        if (s.word(StrucWord::kNParameters) == 0) continue;
        out.push_back(Group{s.word(StrucWord::kTerm), s.word(StrucWord::kComponent),
                            s.word(StrucWord::kFirstParameter), s.word(StrucWord::kNParameters), r});
      }
    }
  };
  walk(m.MODELTERMS);
  walk(m.RESIDTERMS);
  return out;
}

std::string ksvPath(Job& job) {
  const auto& names = job.channels.names;
  if (jobcontrol::CHANNELOPEN(job, kKsv) && !names[kKsv].empty())
    return names[kKsv];
  return job.files.OUTSTEM + ".ksv";
}

// Letter k of the 20 type and constraint letters; "?" for a code outside them.
char letter(std::int32_t k) { return k >= 1 && k <= 20 ? PTYPELETTERS[k - 1] : '?'; }

// A parameter line's fields after the name: position, type letter, constraint letter, value.
struct Entry {
  std::int32_t position = 0;
  char type = 'V', code = 'P';
  float value = 0.0f;
};

bool parseFields(const std::string& rest, Entry& e) {
  std::string t = rest;
  std::replace(t.begin(), t.end(), ',', ' ');
  std::istringstream in(t);
  std::string typ, cod;
  if (!(in >> e.position >> typ >> cod >> e.value)) return false;
  e.type = typ[0];
  e.code = cod[0];
  return true;
}

std::int32_t indexIn(const char* letters, char c) {
  const char* p = std::strchr(letters, c);
  return p != nullptr && c != '\0' ? static_cast<std::int32_t>(p - letters) + 1 : 0;
}

}  // namespace

std::string KSVNAME(Job& job, std::int32_t termVar, std::int32_t compVar, std::int32_t m) {
  std::string name = VNAME(job, termVar);
  if (compVar != 0) {
    std::string comp = job.data.VARTABLE.size() >= static_cast<std::size_t>(std::abs(compVar))
                           ? job.data.VARTABLE[std::abs(compVar) - 1].NAME
                           : std::string();
    comp.resize(40, ' ');
    name.append(1, ';').append(comp);
    if (name.size() > kNameWidth) name.resize(kNameWidth);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    name.append(1, '_').append(std::to_string(m));
  }
  if (name.size() > kNameWidth) name.resize(kNameWidth);
  std::replace(name.begin(), name.end(), ',', '|');
  return name;
}

// The file is written whole to a temporary file in its own folder and then renamed over the
// old one: a crash or a full disk during the writing leaves the last complete file in place.
void WRITEKSV(Job& job) {
  const std::string path = ksvPath(job);
  const std::string temporary = path + ".tmp";
  std::ofstream o(temporary, std::ios::trunc);
  o << "# This file holds the latest set of variance parameter values.\n"
       "# It is written immediately before the first iteration\n"
       "#       unless !CONTINUE is set in which case it is read.\n"
       "# It is written immediately AFTER EVERY iteration.\n"
       "# Only edit parameter values.\n"
       "\n"
       "# Term, Position, PType, PZUF, value\n";
  const auto& m = job.model;
  for (const Group& g : groups(job))
    for (std::int32_t k = 0; k < g.count; ++k) {
      const std::int32_t p = g.first + k;
      o << '"' << KSVNAME(job, g.termVar, g.compVar, k + 1) << "\", " << p << ", "
        << letter(std::max(m.GAMMATYPE[p - 1], 1)) << ", "
        << letter(10 + std::max<std::int32_t>(m.GAMMASTR[p - 1] % kHeldThisUpdate, kFree)) << ", "
        << jobcontrol::fmtG(m.GAMMAS[p - 1], 14, 6) << '\n';
    }
  o.close();
  std::error_code ec;
  if (!o.fail()) std::filesystem::rename(temporary, path, ec);
  if (o.fail() || ec) {
    std::filesystem::remove(temporary, ec);
    QUEUEMESSAGE(job, "Failed to write " + path, jobcontrol::kAbort);
  }
}

void READKSV(Job& job, std::int32_t& HOLDOFF) {
  (void)HOLDOFF;  // only the factor-analytic extension changes it
  std::string path = ksvPath(job);
  std::string& cont = job.files.CONTINUEFILE;
  while (!cont.empty() && cont.back() == ' ') cont.pop_back();
  bool named = false;
  if (cont.empty()) {
    CHANNEL(job, kKsr) << " Note: Updating initial parameter values from .ksv file if present.\n";
  } else {
    std::error_code ec;
    std::string tryName = cont;
    if (!std::ifstream(tryName) && tryName.find(".ksv") == std::string::npos) tryName += ".ksv";
    if (std::ifstream(tryName)) {
      cont = tryName;
      path = tryName;
      named = true;
      CHANNEL(job, kKsr) << " Note: Updating initial parameter values from " << tryName << '\n';
    } else {
      std::string padded = cont;
      padded.resize(64, ' ');
      CHANNEL(job, kKsr) << "Warning: Failed to open named KSV file: " << padded << '\n'
                         << "         Using default KSV file if present.\n";
    }
  }
  // The lines by name; a name met twice keeps its first line.
  std::map<std::string, std::pair<Entry, std::string>> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 120) line.resize(120);
    if (line.empty() || line[0] != '"') continue;
    const std::size_t q = line.find("\",");
    if (q == std::string::npos) continue;
    std::string name = line.substr(1, q - 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    Entry e;
    if (line.find(" NaN ") != std::string::npos) {
      QUEUEMESSAGE(job, "Nan in .ksv file: " + line.substr(0, 70), jobcontrol::kError);
      e.position = -1;
    } else if (!parseFields(line.substr(q + 2), e)) {
      e.position = -2;
    }
    lines.emplace(name, std::make_pair(e, line));
  }
  auto& m = job.model;
  std::int32_t notUpdated = 0, typeChanged = 0, codeChanged = 0;
  for (const Group& g : groups(job)) {
    model::STRUCREC* rec = g.record > 0 ? &m.STRUC[g.record - 1] : nullptr;
    const bool ante = rec != nullptr && rec->word(model::StrucWord::kClass) == model::kClassAnte;
    bool complete = true;
    std::int32_t stopped = g.first;  // the parameter at which the lookup stopped
    for (std::int32_t k = 0; k < g.count; ++k) {
      const std::int32_t p = stopped = g.first + k;
      const auto it = lines.find(KSVNAME(job, g.termVar, g.compVar, k + 1));
      if (it == lines.end() || it->second.first.position < 0) {
        if (it != lines.end() && it->second.first.position == -2)
          CHANNEL(job, kKsr) << " Failed to read values from .ksv file: " << it->second.second << '\n';
        complete = false;
        break;
      }
      const Entry& e = it->second.first;
      const std::int32_t type = indexIn(PTYPELETTERS, e.type);
      const std::int32_t code = indexIn(PTYPELETTERS + 10, e.code);
      // The U and I letters of an ante-dependence record say that the file holds that
      // record in the form its iterations use, which the record takes on below.
      const bool anteForm = ante && (type == model::kTypeU || type == model::kTypeI);
      if (type != std::max(m.GAMMATYPE[p - 1], 1) && !anteForm) ++typeChanged;
      if (code != std::max<std::int32_t>(m.GAMMASTR[p - 1] % kHeldThisUpdate, kFree)) ++codeChanged;
      m.GAMMATYPE[p - 1] = type;
      m.GAMMASTR[p - 1] = code;
      m.GAMMAS[p - 1] = static_cast<double>(e.value);
      if (std::abs(e.value) > 1e10f)
        QUEUEMESSAGE(job, "Initial value for variance parameter in .ksv file seems unreasonable!",
                     jobcontrol::kError);
    }
    if (!complete) ++notUpdated;
    if (ante && m.GAMMATYPE[stopped - 1] == model::kTypeI) rec->word(model::StrucWord::kVariant) = model::kClassAnte;
  }
  if (named) WRITEKSV(job);
  std::ostream& o = CHANNEL(job, kKsr);
  if (notUpdated > 0)
    o << " Note:" << jobcontrol::fmtI(notUpdated, 4)
      << " variance parameters were not updated when reading .ksv file!\n";
  if (typeChanged > 0)
    o << " Note:" << jobcontrol::fmtI(typeChanged, 4)
      << " variance parameter TYPE codes were changed when reading the .ksv file!\n"
      << "        It is generally unsafe to change TYPE codes.\n";
  if (codeChanged > 0)
    o << " Note:" << jobcontrol::fmtI(codeChanged, 4)
      << " variance parameter constraint codes were changed when reading the .ksv file!\n";
}

}  // namespace korvane::reml
