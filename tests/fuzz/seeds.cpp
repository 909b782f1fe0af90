// Makes the seed corpus of the fuzz targets from the example jobs:
//   fuzz_seeds <examples folder> <jobfile corpus> <datafile corpus> <pedigree corpus> <relfile corpus>
// A job seed is an example command file whose data-file name is replaced by the harness's
// name for that kind of file, a NUL byte and the data file's bytes. A data seed is a
// kind byte and a data file: the examples' data files, and one small file of each kind that
// fits the data target's fields. A pedigree seed is a kind byte (the pedigree line of the
// pedigree target) and a pedigree file: the example pedigree under every line, and a small
// pedigree that fits each line's own layout. A relationship-file seed is a kind byte (the file
// name and qualifiers of the relationship-file target) and a file: the example GRM read as a
// matrix and with qualifiers, and a small inverse in triplets.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/framedrecords.h"

namespace fs = std::filesystem;

namespace {

using korvane_test::framedRecords;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The harness's data-file name for a data file of this extension.
std::string harnessName(const fs::path& data) {
  const std::string ext = data.extension().string();
  if (ext == ".csv" || ext == ".dsv" || ext == ".bin") return "data" + ext;
  return "data.txt";
}

// One job seed per command file whose data-file line names a file of the folder.
int jobSeeds(const fs::path& examples, const fs::path& out) {
  int made = 0;
  for (const auto& entry : fs::directory_iterator(examples)) {
    if (entry.path().extension() != ".ks") continue;
    std::istringstream lines(readFile(entry.path()));
    std::string command, line, data;
    while (std::getline(lines, line)) {
      const std::size_t start = line.find_first_not_of(' ');
      const std::size_t end = line.find_first_of(" !", start);
      const std::string word = start == std::string::npos ? std::string() : line.substr(start, end - start);
      if (data.empty() && word.find('.') != std::string::npos && fs::is_regular_file(examples / word)) {
        data = readFile(examples / word);
        line = harnessName(word) + (end == std::string::npos ? std::string() : line.substr(end));
      }
      command += line + '\n';
    }
    if (data.empty()) continue;
    writeFile(out / entry.path().stem(), command + '\0' + data);
    ++made;
  }
  return made;
}

// A job whose VPREDICT block holds a directive of every kind, on a small data set: the harness
// evaluates the directives, so their grammar and numbers are explored with the rest.
int vpredictSeed(const fs::path& out) {
  const std::string job =
      "Two random terms\n block !I\n plot !I\n y\ndata.txt\ny ~ mu !r block plot\n"
      "VPREDICT !DEFINE\n"
      "F total block + plot + Residual\n"
      "F c 2*0.5 + 99*1\n"
      "F s 2:3 + 1\n"
      "H share block total\n"
      "H h 3 5 ?\n"
      "S sd block\n"
      "X prod 2:3*4\n"
      "R r 2 3 4\n"
      "K idx 1 2\n"
      "M q idx 2:4 !DI\n"
      "C cp 9=2\n"
      "D 9\n"
      "W vvp 2:5\n"
      "F\n"
      "H\n";
  const std::string data = "1 1 3.1\n1 2 2.9\n2 1 3.4\n2 2 3.0\n3 1 2.2\n3 2 2.5\n";
  writeFile(out / "vpredict", job + '\0' + data);
  return 1;
}

// The kind bytes follow the data lines of the data target.
int dataSeeds(const fs::path& examples, const fs::path& out) {
  const std::string header = "site block x1 x2 when y\n";
  writeFile(out / "text", std::string(1, '\0') + header + "north 1 2.5 3 15/03/2020 7.25\nsouth 2 * 4.5 2020-03-16 NA\n");
  writeFile(out / "csv", std::string(1, '\1') + header + "north,1,2.5,3,15-Mar-2020,7.25\n\"so uth\",2,,4.5,16/03/2020,8\n");
  writeFile(out / "dsv", std::string(1, '\2') + "north;1;2,5;3;15/03/2020;7,25\nsouth;2;3,5;4,5;16/03/2020;8\n");
  writeFile(out / "fixed", std::string(1, '\3') + "nort 1  2.5  3.0 15/03/2020  7.25\nsout 2  3.5  4.5 16/03/2020  8.00\n");
  writeFile(out / "binary", std::string(1, '\4') + framedRecords({{1, 1, 2.5f, 3, 44000, 7.25f}, {2, 2, 3.5f, 4.5f, 44001, 8}}));
  writeFile(out / "multiple", std::string(1, '\5') + header + "north 1 2.5\n 3 15/03/2020 7.25\n!INCLUDE data.csv\n");
  int made = 6;
  for (const auto& entry : fs::directory_iterator(examples)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".csv" && ext != ".txt") continue;
    writeFile(out / entry.path().filename(), std::string(1, ext == ".csv" ? '\1' : '\0') + readFile(entry.path()));
    ++made;
  }
  return made;
}

// The kind bytes follow the pedigree lines of the pedigree target; the example pedigree has a
// header line and comma-separated fields.
int pedigreeSeeds(const fs::path& examples, const fs::path& out) {
  constexpr int kPedigreeLines = 9;
  const std::string example = readFile(examples / "animal_ped.csv");
  for (int kind = 0; kind < kPedigreeLines; ++kind)
    writeFile(out / ("example" + std::to_string(kind)), std::string(1, static_cast<char>(kind)) + example);
  writeFile(out / "plain", std::string(1, '\1') + "F001 0 0\nF007 0 0\nA001 F001 F007\nA002 A001 0\n");
  writeFile(out / "groups", std::string(1, '\2') + "G1,0,0\nG2,0,0\nF001,G1,G2\nF007,G2,0\nA001,F001,F007\n");
  writeFile(out / "grandsire", std::string(1, '\3') + "id,sire,mgs\nF001,0,0\nF007,0,0\nA001,F001,F007\n");
  writeFile(out / "inbred", std::string(1, '\5') + "f001 0 0\nf007 0 0\na001 f001 f007\n");
  writeFile(out / "xlinked", std::string(1, '\6') + "F001 0 0 1 0\nF007 0 0 2 0.5\nA001 F001 F007 2 3\n");
  return kPedigreeLines + 5;
}

// The kind byte's low three bits pick the file name (0 g.grm, 1 g.giv), the next three the
// qualifiers (0 none, 1 !ADD, 6 !PSD): see the relationship-file target.
int relfileSeeds(const fs::path& examples, const fs::path& out) {
  const std::string grm = readFile(examples / "gblup.grm");
  writeFile(out / "grm", std::string(1, '\0') + grm);
  writeFile(out / "grm-add", std::string(1, static_cast<char>(1 * 8)) + grm);
  writeFile(out / "grm-psd", std::string(1, static_cast<char>(6 * 8)) + grm);
  writeFile(out / "giv", std::string(1, '\1') + "1 1 2\n2 1 -1\n2 2 2\n3 3 1.5\n");
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: fuzz_seeds <examples folder> <jobfile corpus> <datafile corpus> <pedigree corpus> <relfile corpus>\n";
    return 2;
  }
  const fs::path examples = argv[1], jobs = argv[2], data = argv[3], pedigrees = argv[4], relfiles = argv[5];
  for (const fs::path& corpus : {jobs, data, pedigrees, relfiles}) fs::create_directories(corpus);
  const int j = jobSeeds(examples, jobs) + vpredictSeed(jobs), d = dataSeeds(examples, data), p = pedigreeSeeds(examples, pedigrees);
  const int r = relfileSeeds(examples, relfiles);
  std::cout << "fuzz_seeds: " << j << " job seeds, " << d << " data seeds, " << p << " pedigree seeds, " << r
            << " relationship-file seeds\n";
  return j > 0 && d > 0 ? 0 : 1;
}
