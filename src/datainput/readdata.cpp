// The data-file reader: the data-file line and its qualifiers, then the file itself (text,
// delimited, fixed-format or binary) record by record into DATAARRAY, with the filter,
// missing-value and transformation steps of every record.
#include "datainput/readdata.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <vector>

#include "datainput/convert.h"
#include "datainput/datalines.h"
#include "datainput/fielddefs.h"
#include "datainput/formatparser.h"
#include "datainput/hugevector.h"
#include "datainput/levels.h"
#include "datainput/summary.h"
#include "jobcontrol/tokenizers.h"
#include "datainput/transforms.h"
#include "datainput/vartable.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/timer.h"

namespace korvane::datainput {

using jobcontrol::kDelimitedFields;
using jobcontrol::NEXTFIELD;

using jobcontrol::CHANNEL;
using jobcontrol::GETQUALIFIER;
using jobcontrol::kAbort;
using jobcontrol::QUEUEMESSAGE;
using jobcontrol::fmtF;
using jobcontrol::fmtI;
using jobcontrol::trimRight;

namespace {

// Serves twice: it is the PHASECODE while command lines are read, and nextLine stores it as a
// positive JOBSTATUS when the command file runs out too early.
constexpr std::int32_t kLinesPhase = 24021;
constexpr std::size_t kListedNameWidth = 16;  // characters of a relationship matrix's name listed
constexpr std::int32_t kRecordsPhase = 24100;
constexpr std::int32_t kItemFailure = 24150;
constexpr std::int32_t kAllocationFailure = 24080;

// Settings of one data file, decided by its name and the qualifiers.
struct FileMode {
  bool binary = false;
  char separator = ',';
  bool delimited = false;
  bool fixed = false;
  bool multiple = false;
  std::int32_t special = 0;
  // Values taken from each record of the file. It equals NFIELDS, or COUNTASSIGNS(job) when
  // transformations exist and REA is not set; set once before the record loop.
  std::int32_t fieldsRead = 0;
};

// Counters of the record loop.
struct ReadCounts {
  // Number of the current record, counting from 1, and of the records kept so far. It is raised
  // before a record is converted and lowered again when a transformation drops that record, so at
  // the end it equals the rows held in DATAARRAY.
  std::int32_t record = 0;
  std::int64_t emptyFields = 0;
  std::int64_t continued = 0;
};

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A relationship-matrix file line: the name ends ".g??" or ".sg??", ".bg??", ".dg??".
bool isRelationshipLine(const std::string& name) {
  // Positions count from 1. Taking n as at least 4 keeps n - 3 from wrapping round for short
  // names, and at() gives a blank outside the name. For "ped.grm" n is 7, so '.' is found at 4 and
  // 'g' at 5; for "ped.sgrm" n is 8, and the second test finds '.', 's' and 'g' at 4, 5 and 6.
  const std::size_t n = std::max<std::size_t>(name.size(), 4);
  auto at = [&](std::size_t pos) { return pos >= 1 && pos <= name.size() ? name[pos - 1] : ' '; };
  if (at(n - 3) == '.' && at(n - 2) == 'g') return true;
  if (n >= 5 && at(n - 4) == '.' && at(n - 2) == 'g' && (at(n - 3) == 's' || at(n - 3) == 'b' || at(n - 3) == 'd'))
    return true;
  return false;
}

std::string& JOBLINE(Job& job) { return job.line.JOBLINE; }

// Must follow every direct replacement of JOBLINE. The length excludes trailing blanks and is one
// more than the text: "!CSV  " gives 5.
void resetJobLineLength(Job& job) {
  job.line.JOBLINELEN = static_cast<std::int32_t>(trimRight(JOBLINE(job)).size()) + 1;
}

// Qualifier lines after the data line, and the Korvane_qual environment variable.
// Returns false at the end of the command file.
bool readQualifierLines(Job& job) {
  // SKI is cleared first because READDATA later skips that many heading lines, and a count left
  // from before must not apply to this file. The first parse then takes the qualifiers on the
  // data-file line itself, which is still in JOBLINE.
  jobcontrol::SETQUALIFIER(job, "SKI", 0);
  jobcontrol::PARSEQUALIFIERS(job);
  // The environment text overwrites JOBLINE, so it can be handled only after the data-file line
  // was parsed and READDATA has copied the file name out of it.
  if (const char* env = std::getenv("Korvane_qual"); env != nullptr && !trimRight(env).empty()) {
    job.line.set(env);
    resetJobLineLength(job);
    jobcontrol::PARSEQUALIFIERS(job);
  }
  // Reads on until a line that does not begin with '!'. That line is left unparsed in JOBLINE for
  // whatever follows the data section.
  for (;;) {
    jobcontrol::NEXTJOBLINE(job, kCommandFile);
    if (job.JOBSTATUS != 0) return false;
    std::string& line = JOBLINE(job);
    if (line[0] != '!') return true;
    // A line starting "!X" ends the qualifiers too, and is handed on with those two characters
    // replaced by "PL": "!X y" becomes "PL y".
    if (line[1] == 'X') {
      line.replace(0, 2, "PL");
      return true;
    }
    jobcontrol::PARSEQUALIFIERS(job);
  }
}

bool openCopies(Job& job) {
  DATASTATE& d = job.data;
  const std::string& stem = job.files.OUTSTEM;
  if (GETQUALIFIER(job, "SAV") >= 1) {
    d.SAVENAME = stem + "_SAVE.bin";
    d.SAVEFILE = std::make_unique<jobcontrol::ResultFile>(d.SAVENAME);
    if (!d.SAVEFILE->opened()) {
      // A non-null SAVEFILE stands for an open copy: endOfReading finishes and reports whatever
      // file the pointer holds. PRNTFILE follows the same rule.
      d.SAVEFILE.reset();
      QUEUEMESSAGE(job, "Failed to open " + d.SAVENAME, kAbort);
      return false;
    }
  }
  if (GETQUALIFIER(job, "PRI") >= 1) {
    d.PRNTNAME = stem + "_PRNT.csv";
    d.PRNTFILE = std::make_unique<jobcontrol::ResultFile>(d.PRNTNAME);
    if (!d.PRNTFILE->opened()) {
      d.PRNTFILE.reset();
      QUEUEMESSAGE(job, "Failed to open " + d.PRNTNAME, kAbort);
      return false;
    }
  }
  return true;
}

// Entries read from the file: those before the first built-in or model entry.
std::int32_t lastDataEntry(const Job& job) {
  // The count stops at the first entry of kind kBuiltin or above, so data entries have to come
  // first in the table. The result is 0 when there are none.
  std::int32_t e = 0;
  while (e < job.data.NVARS && VAR(job, e + 1).word(VarWord::kKind) < kBuiltin) ++e;
  return e;
}

bool allocateData(Job& job, std::int64_t capacity) {
  DATASTATE& d = job.data;
  // The floor of 16 matters to growData as well: its integer step of 3/2 would leave a capacity of
  // 1 at 1 and the record loop would never gain room.
  d.DATACAPACITY = std::max<std::int64_t>(capacity, 16);
  const std::size_t need = static_cast<std::size_t>(d.NFIELDS) * static_cast<std::size_t>(d.DATACAPACITY);
  // An array left from an earlier call with the same number of fields is used again if it is large
  // enough. Its whole size then counts as capacity: 200 floats with 7 fields hold 28 records. Old
  // values are not cleared, since each stored record overwrites its row.
  if (d.DATAROWS == d.NFIELDS && d.DATAARRAY.size() >= need) {
    d.DATACAPACITY = static_cast<std::int64_t>(d.DATAARRAY.size()) / std::max(d.NFIELDS, 1);
    return true;
  }
  try {
    // The old block is given up before the new one is requested, so that the two need not fit in
    // memory together.
    d.DATAARRAY.clear();
    d.DATAARRAY.shrink_to_fit();
    resizeOnHugePages(d.DATAARRAY, need, 0.0f);
  } catch (const std::bad_alloc&) {
    QUEUEMESSAGE(job, "Failed to allocate space for data", kAbort);
    job.JOBSTATUS = kAllocationFailure;
    return false;
  }
  d.DATAROWS = d.NFIELDS;
  return true;
}

bool growData(Job& job) {
  DATASTATE& d = job.data;
  // Grows by half, for example 16, 24, 36. Records lie one after another with NFIELDS floats each,
  // so the added space is at the end and stored rows keep their offsets.
  const std::int64_t capacity = 3 * d.DATACAPACITY / 2;
  if (job.TRACEFLAG != 0)
    CHANNEL(job, job.LISTUNIT) << "MXDATA, IREC, grow " << d.DATACAPACITY / 2 << ' ' << d.DATACAPACITY << '\n';
  try {
    resizeOnHugePages(d.DATAARRAY, static_cast<std::size_t>(d.NFIELDS) * static_cast<std::size_t>(capacity), 0.0f);
  } catch (const std::bad_alloc&) {
    QUEUEMESSAGE(job, "Failed to allocate space for data", kAbort);
    job.JOBSTATUS = kAllocationFailure;
    return false;
  }
  // Changed only after the resize succeeded, so the capacity never promises more rows than the
  // array has.
  d.DATACAPACITY = capacity;
  return true;
}

// The capacity estimate from the file size.
std::int64_t estimateRecords(const Job& job, std::int64_t bytes, bool binary) {
  // Only a starting size, since growData makes up for a low estimate. Binary counts 4 bytes a
  // value and ignores the record markers, so 280 bytes with 5 fields give 14. Text allows 2 bytes
  // a field and counts factors twice: 10000 bytes with 4 fields, one a factor, give 10000 / 5 / 2
  // = 1000. The text estimate is never below 100 or the largest declared level count.
  const DATASTATE& d = job.data;
  std::int64_t factors = 0, largest = 100;
  const std::int32_t last = lastDataEntry(job);
  for (std::int32_t e = 1; e <= last; ++e) {
    const VARREC& v = VAR(job, e);
    if (v.word(VarWord::kKind) == kIntFactor || v.word(VarWord::kKind) == kAlphaFactor) {
      ++factors;
      largest = std::max<std::int64_t>(largest, v.word(VarWord::kLevels));
    }
  }
  const std::int64_t fields = std::max(d.NFIELDS, 1);
  if (binary) return bytes / fields / 4;
  return std::max(largest, bytes / (fields + factors) / 2);
}

// Stores the record held in Rvec unless a transformation drops it; writes the copies.
void storeRecord(Job& job, ReadCounts& counts) {
  // The caller has already counted this record and made room for it. Transformations work on Rvec
  // in place, so the array and both copies receive the transformed values.
  DATASTATE& d = job.data;
  float* rec = d.Rvec.data();
  std::int32_t drop = 0;
  if (d.NTRANSFORMS > 0) APPLYTRANSFORMS(job, rec, static_cast<std::int32_t>(d.Rvec.size()), counts.record, drop);
  if (drop != 0) {
    // Taking the count back makes the next record use the same number and the same row.
    --counts.record;
    return;
  }
  // Record 3 of a 5-field file starts at offset 2 * 5 = 10. Rvec may be longer than NFIELDS; the
  // values beyond are working space and are not stored.
  std::copy_n(rec, d.NFIELDS,
              d.DATAARRAY.begin() + static_cast<std::ptrdiff_t>(counts.record - 1) * d.NFIELDS);
  PRINTRECORD(job, rec);
  SAVERECORD(job, rec);
  if (job.run.option('L') != 0 && counts.record <= 4) {
    std::ostream& out = CHANNEL(job, job.LISTUNIT);
    for (std::int32_t k = 0; k < d.NFIELDS; ++k)
      out << jobcontrol::fmtF(rec[k], 8, 2) << ((k % 10 == 9 || k + 1 == d.NFIELDS) ? "\n" : "");
  }
}

// One framed record of a binary file into Rvec; 1 read, 0 end of file, -1 fault.
int readBinaryRecord(std::istream& in, std::int64_t& left, std::int32_t fields, float* rec) {
  // Each record is a 4-byte length, the values, and the same length again. left holds the bytes
  // not yet consumed, so only a file that stops exactly between two records counts as ended;
  // anything shorter than the two markers is a fault.
  if (left == 0) return 0;
  std::int32_t length = 0;
  if (left < 8 || !in.read(reinterpret_cast<char*>(&length), 4)) return -1;
  left -= 4;
  // The length must cover the wanted values, and with its trailing marker must fit in what is
  // left. With 5 fields and a length of 24, 20 bytes are needed and 28 must remain. A negative
  // length fails the first test, so the seek below never moves backwards.
  if (length < 4LL * fields || length + 4LL > left) return -1;
  if (!in.read(reinterpret_cast<char*>(rec), 4LL * fields)) return -1;
  // Steps over values beyond the wanted fields, here 24 - 20 = 4 bytes, so that the next read
  // meets the trailing marker.
  in.seekg(length - 4LL * fields, std::ios::cur);
  std::int32_t trailer = 0;
  if (!in.read(reinterpret_cast<char*>(&trailer), 4) || trailer != length) return -1;
  left -= length + 4LL;
  return 1;
}

// A binary record holding an infinite value or one that is not a number would only make
// the fit fail later: it is refused, naming the field and the record.
bool finiteRecord(Job& job, const float* rec, std::int32_t fields, std::int32_t record) {
  for (std::int32_t k = 0; k < fields; ++k) {
    if (std::isfinite(rec[k])) continue;
    QUEUEMESSAGE(job, "Value " + std::to_string(k + 1) + " of binary record " + std::to_string(record) +
                          " is not a finite number", kAbort);
    QUEUEMESSAGE(job, "in " + job.data.DATAFILENAME, kAbort);
    return false;
  }
  return true;
}

void readBinary(Job& job, const FileMode& mode, std::int64_t bytes, ReadCounts& counts) {
  DATASTATE& d = job.data;
  std::istream* in = jobcontrol::INPUT(job, kDataFile);
  std::int64_t left = bytes;
  for (;;) {
    // Room is made before the record is read, because storeRecord writes without checking the
    // capacity. A dropped record frees its row, so the test does not fire again for it.
    if (counts.record == d.DATACAPACITY && !growData(job)) return;
    const int got = readBinaryRecord(*in, left, mode.fieldsRead, d.Rvec.data());
    if (got == 0) return;
    if (got < 0) {
      CHANNEL(job, kKsr) << " Failed to read " << mode.fieldsRead << " fields from record "
                         << counts.record + 1 << " of binary data file.\n";
      QUEUEMESSAGE(job, "Short or corrupt binary data file: " + d.DATAFILENAME, kAbort);
      QUEUEMESSAGE(job, "record " + std::to_string(counts.record + 1) + " is cut or wrongly framed", kAbort);
      // A positive status set earlier is kept; otherwise the fault is given status 1, so the job
      // cannot pass as complete.
      job.JOBSTATUS = job.JOBSTATUS > 0 ? job.JOBSTATUS : 1;
      return;
    }
    ++counts.record;
    if (!finiteRecord(job, d.Rvec.data(), mode.fieldsRead, counts.record)) return;
    storeRecord(job, counts);
  }
}

// Reads the next data line for a record that continues; false at the end of the file.
bool continueRecord(Job& job, const FileMode& mode, std::int32_t& channel, int& pos) {
  // INCLUDEDATA replaces DATALINE and may switch the channel, which is why channel is passed by
  // reference. Any position in the old line is then meaningless, so scanning restarts at column 1.
  INCLUDEDATA(job, channel, mode.special);
  pos = 1;
  return job.JOBSTATUS == 0;
}

// Scan bound of the data line for NEXTFIELD: its length + 1, and at least 3 so that a line
// of a single character still yields its item.
int scanBound(const DATASTATE& d) { return std::max(d.DATALINELEN, 3); }

bool restBlank(const DATASTATE& d, int pos) {
  // pos counts from 1, and a position past the end of the line counts as blank.
  for (std::size_t k = static_cast<std::size_t>(std::max(pos, 1) - 1); k < d.DATALINE.size(); ++k)
    if (d.DATALINE[k] != ' ') return false;
  return true;
}

// The next item of a free or delimited text record.
void nextTextItem(Job& job, const FileMode& mode, std::int32_t& channel, int& pos, std::string& item,
                  ReadCounts& counts) {
  DATASTATE& d = job.data;
  const int options = mode.delimited ? kDelimitedFields : 0;
  // While INCLUDEFLAG is set, a line that is used up is replaced before an item is sought. At the
  // end of the file the item is left empty, and the negative JOBSTATUS is dealt with in readText.
  if (d.INCLUDEFLAG != 0 && restBlank(d, pos) && !continueRecord(job, mode, channel, pos)) {
    item.clear();
    return;
  }
  NEXTFIELD(job, d.DATALINE, pos, item, mode.separator, options, scanBound(d));
  // An empty item with text still behind it is a real empty field, like the second of "4,,7", and
  // is returned as it is. Only an empty item at the end of the line can mean that the record goes
  // on elsewhere.
  if (!item.empty() || !restBlank(d, pos)) return;
  if (d.INCLUDEFLAG != 0 || mode.multiple) {
    if (mode.multiple && d.INCLUDEFLAG == 0) ++counts.continued;
    if (!continueRecord(job, mode, channel, pos)) {
      item.clear();
      return;
    }
    // The result of this second attempt is final: an item that is empty again is returned empty
    // instead of trying a further line.
    NEXTFIELD(job, d.DATALINE, pos, item, mode.separator, options, scanBound(d));
    return;
  }
  // Counted so that endOfReading can suggest !MULTIPLE when lines were shorter than the field
  // list.
  ++counts.emptyFields;
}

// Columns of a fixed-format field; decimals are applied after conversion.
void fixedItem(const Job& job, std::int32_t field, std::string& item, std::int32_t& decimals) {
  const DATASTATE& d = job.data;
  item.clear();
  decimals = 0;
  if (field < 1 || field > static_cast<std::int32_t>(d.FORMATTABLE.size())) return;
  // The three numbers are the first column, the last column and the implied decimals. Columns 3 to
  // 7 are taken as substr(2, 5). A first column below 1 gives an empty item, as does a line that
  // ends before the field; a line that ends inside it gives the part present.
  const auto& f = d.FORMATTABLE[field - 1];
  if (f[0] < 1) return;
  if (static_cast<std::size_t>(f[0]) <= d.DATALINE.size())
    item = d.DATALINE.substr(f[0] - 1, f[1] - f[0] + 1);
  // For an all-blank field the search returns npos, and the minimum turns that into the item's
  // full size, so the item becomes empty.
  item.erase(0, std::min(item.size(), item.find_first_not_of(' ')));
  // Implied decimals apply only when no point was typed. With 2 decimals "1234" becomes 12.34 in
  // readTextRecord, while "12.3" stays 12.3.
  decimals = item.find('.') == std::string::npos ? f[2] : 0;
}

// The first-record check of the separator.
void checkSeparator(Job& job, FileMode& mode) {
  // Runs on the first record before any item is taken, and its changes to mode hold for the rest
  // of the file. A semicolon replaces the comma only if the line has no comma at all; when both
  // occur the comma stays and a note is written.
  const std::string& line = job.data.DATALINE;
  std::ostream& out = CHANNEL(job, kKsr);
  if (mode.separator == ',' && line.find(';') != std::string::npos) {
    if (line.find(',') != std::string::npos)
      out << " Note: " << "Set filetype to !DSV if this file is not COMMA delimited" << '\n';
    else
      mode.separator = ';';
  }
  if (mode.separator == ';') {
    out << "Note: !DSV filetype uses ; as field delimiter, COMMA as decimal place.\n"
        << std::string(10, ' ') << "Filetype is set to !DSV\n";
    mode.delimited = true;
  }
  // A file with a single field has no separator to find, so the test needs two or more fields.
  // Cancelling clears only the delimited setting; the separator character is kept and the items
  // are read as free format.
  if (mode.delimited && mode.fieldsRead >= 2 && line.find(mode.separator) == std::string::npos) {
    out << " Note: Seperator \"" << mode.separator << "\" not found on first line of data.\n"
        << std::string(9, ' ') << "CSV input mode cancelled!\n";
    mode.delimited = false;
  }
}

// Converts the items of one text record into Rvec.
void readTextRecord(Job& job, const FileMode& mode, std::int32_t& channel, ReadCounts& counts) {
  DATASTATE& d = job.data;
  int pos = 1;
  // n counts values over all entries while e counts table entries. They part at a kGroup entry,
  // which takes kLevels values: one with 3 levels starting at value 4 fills values 4, 5 and 6
  // under the same e.
  std::int32_t n = 0;
  std::string item;
  const std::int32_t last = lastDataEntry(job);
  for (std::int32_t e = 1; e <= last && n < mode.fieldsRead; ++e) {
    const VARREC& v = VAR(job, e);
    // Skipped items are read and thrown away to move pos past them. A fixed format needs no such
    // step, because its table names the columns of each value directly.
    if (!mode.fixed)
      for (std::int32_t s = 0; s < v.word(VarWord::kSkip); ++s)
        nextTextItem(job, mode, channel, pos, item, counts);
    const std::int32_t items = v.word(VarWord::kKind) == kGroup ? std::max(v.word(VarWord::kLevels), 0) : 1;
    for (std::int32_t k = 0; k < items && n < mode.fieldsRead; ++k) {
      ++n;
      std::int32_t decimals = 0;
      if (mode.fixed) fixedItem(job, n, item, decimals);
      else nextTextItem(job, mode, channel, pos, item, counts);
      float& value = d.Rvec[static_cast<std::size_t>(n) - 1];
      std::int32_t level = 0;
      CONVERTITEM(job, e, item, value, level, counts.record, d.DATALINE);
      // Scaling waits until after conversion so that the missing-value code can be recognised and
      // left as it is; multiplied, it would no longer compare equal to MISSINGVALUE.
      if (decimals >= 1 && value != MISSINGVALUE) value *= static_cast<float>(std::pow(0.1, decimals));
      if (job.TRACEFLAG != 0 && (counts.record == 1 || (counts.record == 2 && e < 10)) && k == 0)
        CHANNEL(job, job.LISTUNIT) << "E24 item" << jobcontrol::fmtI(n, 4) << jobcontrol::fmtI(level, 9) << ' '
                                   << item << '\n';
    }
  }
}

void readText(Job& job, FileMode& mode, ReadCounts& counts) {
  DATASTATE& d = job.data;
  // Reading starts on the main unit. INCLUDEDATA may change the variable, and it is kept across
  // records so that the next record goes on from the same place.
  std::int32_t channel = d.DATAUNITS[0];
  for (;;) {
    INCLUDEDATA(job, channel, mode.special);
    // The first line of a record is fetched here, before the record is counted, so reaching the
    // end of the file between records adds no empty record.
    if (job.JOBSTATUS != 0) return;
    if (counts.record == d.DATACAPACITY && !growData(job)) return;
    ++counts.record;
    if (counts.record == 1) checkSeparator(job, mode);
    readTextRecord(job, mode, channel, counts);
    // Noted before the status is cleared and the transformations run. A negative status means the
    // file ended part-way: the record is still stored with what it has, whereas a positive one is
    // reported after storing and ends the loop.
    const bool failed = job.JOBSTATUS > 0;
    if (job.JOBSTATUS < 0) job.JOBSTATUS = 0;  // the file ended inside a continued record
    storeRecord(job, counts);
    if (failed || job.JOBSTATUS > 0) {
      QUEUEMESSAGE(job, "Failed to read data line: " + d.DATALINE.substr(0, 40), kAbort);
      QUEUEMESSAGE(job, "in " + DATALINEPLACE(job), kAbort);
      return;
    }
  }
}

void endOfReading(Job& job, const FileMode& mode, const ReadCounts& counts) {
  DATASTATE& d = job.data;
  std::ostream& out = CHANNEL(job, kKsr);
  // Reached after either reader, however it stopped, so both input channels are closed and the
  // copies finished on failures too.
  jobcontrol::CLOSEINPUT(job, kDataFile);
  jobcontrol::CLOSEINPUT(job, kIncludeFile);
  if (d.SAVEFILE) {
    if (jobcontrol::FINISHRESULT(job, *d.SAVEFILE))
      out << "Transformed data saved as 32bit REALs to file " << d.SAVENAME << '\n';
    d.SAVEFILE.reset();
  }
  if (job.TRACEFLAG != 0) jobcontrol::STEPTIMER(job, "Setup D");
  if (job.QUOTEERRORS >= 1) QUEUEMESSAGE(job, "Unmatched quote found while reading data.", jobcontrol::kError);
  if (job.BLANKSFIXED >= 1) QUEUEMESSAGE(job, "Embedded blanks in data changed to UnderScore", jobcontrol::kWarning);
  if (d.PRNTFILE) {
    if (jobcontrol::FINISHRESULT(job, *d.PRNTFILE)) out << "Transformed data saved to file " << d.PRNTNAME << '\n';
    d.PRNTFILE.reset();
  }
  // The two notes exclude each other: once records were continued over lines under !MULTIPLE, the
  // advice to set it would be pointless.
  if (mode.multiple && counts.continued >= 1) {
    out << " Note: " << counts.continued << " records read from multiple lines.\n";
  } else if (counts.emptyFields >= 1) {
    out << " Note: " << counts.emptyFields << " empty data fields. \n"
        << std::string(9, ' ') << "Set  !MULTIPLE if values to be taken from multiple lines\n";
  }
}

void labelLengthNote(Job& job) {
  const DATASTATE& d = job.data;
  // MAXLABELSEEN starts at 4 in resetReader. With LABELLEN 8 and a longest label of 12 the note is
  // written and suggests 12.
  if (d.LABELLEN >= d.MAXLABELSEEN) return;
  CHANNEL(job, kKsr) << "\n Note: Class labels have been truncated to " << d.LABELLEN << " characters\n"
                     << std::string(7, ' ') << "Set !LL " << d.MAXLABELSEEN << " to retain the full name.\n";
}

// Reads the next command line for the relationship lines; false at the end of the file.
bool nextLine(Job& job) {
  jobcontrol::NEXTJOBLINE(job, 7);
  if (job.JOBSTATUS < 0) {
    // A negative status only marks the end of the command file. Here that is an error, so it is
    // turned into a positive code.
    job.JOBSTATUS = kLinesPhase;
    QUEUEMESSAGE(job, "The command file ends before the data file line", kAbort);
  }
  return job.JOBSTATUS == 0;
}

// The pedigree line (when a pedigree factor was declared) and the relationship-file lines
// ahead of the data-file line, each handed to the relationship-matrix reader that the driver
// installed (which also sizes the relationship-matrix table); a line whose reader is missing
// ends the cycle with an Abort. Leaves the data-file line in JOBLINE.
bool relationshipLines(Job& job) {
  jobcontrol::ROUTINES& r = job.routines;
  // Cleared before the readers run, so that matrices of an earlier cycle are not listed or counted
  // again.
  job.relmat.NRELMAT = 0;
  if ((job.data.PEDIGREEFLAG & 1) != 0) {
    if (!r.READPEDIGREE) {
      QUEUEMESSAGE(job, "Pedigree files cannot be read in this build: " + DATAFILENAMEOF(JOBLINE(job)), kAbort);
      return false;
    }
    r.READPEDIGREE(job);
    // The data file is later attached to this same channel, so whatever a reader left open there
    // is closed first. PHASECODE is also set back after each reader.
    jobcontrol::CLOSEINPUT(job, kDataFile);
    if (job.JOBSTATUS != 0) return false;
    job.PHASECODE = kLinesPhase;
    if (!nextLine(job)) return false;
  }
  // The loop ends at the first name without a relationship-matrix ending, and that line is taken
  // as the data-file line. Each nextLine call replaces JOBLINE, so a reader must be finished with
  // its line before then.
  while (isRelationshipLine(DATAFILENAMEOF(JOBLINE(job)))) {
    if (!r.READGSTRUCT) {
      QUEUEMESSAGE(job, "Relationship matrices are not available yet: " + DATAFILENAMEOF(JOBLINE(job)), kAbort);
      return false;
    }
    r.READGSTRUCT(job);
    jobcontrol::CLOSEINPUT(job, kDataFile);
    if (job.JOBSTATUS != 0) return false;
    job.PHASECODE = kLinesPhase;
    if (!nextLine(job)) return false;
  }
  return true;
}

// The relationship matrices read for the job, one line each in the primary results: the
// pedigree's as " NRM  ", the k-th relationship file's as " GRM"k (the number grmk( uses), with
// name, order, log-determinant and the count of rows that carry no variance (genetic groups).
void listRelationshipMatrices(Job& job) {
  const relmat::RELMATSTATE& t = job.relmat;
  if (t.MAXRELMAT <= 0) return;
  std::ostream& ksr = CHANNEL(job, kKsr);
  for (std::int32_t k = 1; k <= t.NRELMAT; ++k) {
    const relmat::RELMATENTRY& e = t.entry(k);
    const std::int64_t logDet = relmat::field(e, relmat::kLogDet);
    // kLogDet holds a position in the work store, counted from 1, not the value itself. An entry
    // without one is passed over, as is a pedigree entry of order below 1. Other entries are
    // numbered one lower than their place: entry 3 is listed as GRM2.
    if (logDet < 1 || (k == relmat::kPedigreeEntry && relmat::field(e, relmat::kOrder) < 1)) continue;
    ksr << (k == relmat::kPedigreeEntry ? std::string(" NRM  ") : " GRM" + std::to_string(k - 1) + ' ')
        << jobcontrol::padText(std::string_view(t.RELMATNAME[k - 1]).substr(0, kListedNameWidth), kListedNameWidth) << fmtI(relmat::field(e, relmat::kOrder), 7)
        << fmtF(job.work.R(logDet), 12, 4) << fmtI(relmat::field(e, relmat::kNoVariance), 4) << '\n';
  }
}

// Opens the data file on channel 8; false (with the Aborts) when it is not there.
bool openDataFile(Job& job, bool binary, std::int64_t& bytes) {
  DATASTATE& d = job.data;
  const std::string& name = d.DATAFILENAME;
  std::error_code ec;
  // The error-code form is used so that an unreachable path does not throw; it simply fails the
  // regular-file test and gets the not-found messages.
  const auto status = std::filesystem::status(name, ec);
  if (!name.empty() && std::filesystem::is_directory(status)) {
    QUEUEMESSAGE(job, "The data file is a folder, not a file: " + name, kAbort);
    return false;
  }
  const bool exists = !name.empty() && std::filesystem::is_regular_file(status);
  if (!exists) {
    QUEUEMESSAGE(job, "Failed to find data file: " + name, kAbort);
    QUEUEMESSAGE(job, "Check spelling of filename: " + name, kAbort);
    CHANNEL(job, kKsr) << " Data file not found in " << std::filesystem::current_path(ec).string() << ": "
                       << name << '\n';
    return false;
  }
  // The size serves two purposes: the capacity estimate, and for binary files the exact byte
  // budget by which readBinaryRecord recognises the end.
  bytes = static_cast<std::int64_t>(std::filesystem::file_size(name, ec));
  if (job.TRACEFLAG != 0)
    CHANNEL(job, job.LISTUNIT) << " Data File: " << name << " has length " << bytes << " bytes\n";
  auto in = std::make_unique<std::ifstream>(name, binary ? std::ios::binary : std::ios::in);
  if (!*in) {
    QUEUEMESSAGE(job, "Failed to open data file: " + name, kAbort);
    QUEUEMESSAGE(job, "Check spelling of filename: " + name, kAbort);
    return false;
  }
  // In a text file the mark would otherwise become part of the first item. In a binary file the
  // first bytes are a record length and must not be touched.
  if (!binary) jobcontrol::SKIPBYTEORDERMARK(*in);
  jobcontrol::ATTACHINPUT(job, kDataFile, std::move(in));
  CHANNEL(job, kKsr) << " Data File: " << name << '\n';
  if (job.TRACEFLAG != 0) jobcontrol::STEPTIMER(job, "Setup A");
  return true;
}

// Skips the leading lines of a text file; false when the file ends there.
bool skipLines(Job& job, std::int32_t n) {
  std::istream* in = jobcontrol::INPUT(job, kDataFile);
  std::string line;
  for (std::int32_t k = 0; k < n; ++k) {
    if (!std::getline(*in, line)) {
      job.JOBSTATUS = -1;
      return false;
    }
    // Heading lines count too, so DATARECORD keeps pace with the lines of the file.
    ++job.data.DATARECORD;
    if (job.run.option('L') != 0) CHANNEL(job, job.LISTUNIT) << " Skipping: " << line.substr(0, 50) << '\n';
  }
  return true;
}

// Has to run after the set-up and before the first record. ERRORCOUNT in particular must start at
// 0, because READDATA turns any count left after reading into a failed job.
void resetReader(Job& job) {
  DATASTATE& d = job.data;
  d.INCLUDEFLAG = 0;
  d.DATACARRY.clear();
  d.RECORDREST.clear();
  d.RECORDOPEN = false;
  d.INCLUDERECORD = 0;
  d.INCLUDECHAIN.clear();
  job.QUOTEERRORS = 0;
  job.BLANKSFIXED = 0;
  job.ERRORCOUNT = 0;
  job.PHASECODE = kRecordsPhase;
  d.PEDIDSMISSING = 0;
  d.MAXLABELSEEN = 4;
  d.LONGLABELS.clear();
}

}  // namespace

std::string DATAFILENAMEOF(const std::string& line) {
  // The name ends at the first '!', less trailing blanks and one pair of matching quotes: '"my
  // data.csv" !SKIP 1' gives my data.csv. A line that begins with '!' is kept whole, and a lone
  // quote is not stripped.
  const auto bang = line.find('!');
  std::string name = bang == std::string::npos || bang == 0 ? line : line.substr(0, bang);
  name = std::string(trimRight(name));
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  return name;
}

void READDATA(Job& job) {
  DATASTATE& d = job.data;
  if (job.JOBSTATUS != 0) {
    // The command file ended inside the field definitions: there is no data-file line.
    job.PHASECODE = kLinesPhase;
    QUEUEMESSAGE(job, "The command file ends before the data file line", kAbort);
    return;
  }
  job.TRACEFLAG = job.run.option('D') != 0 ? -1 : 0;
  job.model.NTRAITS = 0;
  job.model.MODELTERMS.clear();
  job.model.RESIDTERMS.clear();
  job.model.GLMTRAITS = 0;
  job.PHASECODE = kLinesPhase;
  jobcontrol::SETQUALIFIER(job, "MAX", 13);
  if (!relationshipLines(job)) return;
  jobcontrol::FLUSHMESSAGES(job, kKsr);
  listRelationshipMatrices(job);

  job.ERRORCOUNT = 0;
  // Must come before readQualifierLines, which overwrites JOBLINE. DATAFILENAME is also what the
  // later messages quote.
  d.DATAFILENAME = DATAFILENAMEOF(JOBLINE(job));
  d.DATARECORD = 0;
  const std::string& name = d.DATAFILENAME;
  const std::size_t bin = name.find(".bin");
  FileMode mode;
  mode.binary = bin != std::string::npos && bin + 4 == name.size();
  std::int64_t bytes = 0;
  if (!openDataFile(job, mode.binary, bytes)) return;
  // The ending of the name sets the defaults, and the qualifiers read next can change them. A
  // semicolon from either source implies delimited input, which is settled only after all of them
  // are known.
  if (endsWith(name, ".dsv")) mode.separator = ';';
  mode.delimited = endsWith(name, ".csv");

  if (!readQualifierLines(job)) return;
  if (GETQUALIFIER(job, "CSV") == 2) mode.separator = ';';
  if (GETQUALIFIER(job, "CSV") >= 1) mode.delimited = true;
  if (GETQUALIFIER(job, "DSV") >= 1) mode.separator = ';';
  if (mode.separator == ';') mode.delimited = true;
  mode.fixed = (GETQUALIFIER(job, "FOR") & 1) != 0;
  mode.multiple = GETQUALIFIER(job, "MUL") >= 1;
  mode.special = GETQUALIFIER(job, "SPE");
  if (!openCopies(job)) return;

  if (mode.binary) {
    const std::int32_t last = lastDataEntry(job);
    for (std::int32_t e = 1; e <= last; ++e) {
      VARREC& v = VAR(job, e);
      if (v.word(VarWord::kKind) == kIntFactor || v.word(VarWord::kKind) == kAlphaFactor) {
        // Binary values are stored as plain numbers with no level look-up, so factors become
        // variates without a table. The laying out and packing of level tables are skipped for
        // binary files to match.
        v.word(VarWord::kKind) = kVariate;
        v.word(VarWord::kTable) = 0;
      }
    }
  } else {
    // A file that ends among its heading lines holds no records: the same Abort as a file
    // whose records cannot be read (the phases after the data would otherwise meet no data).
    const std::int32_t skip = GETQUALIFIER(job, "SKI");
    if (skip >= 1 && !skipLines(job, skip)) {
      QUEUEMESSAGE(job, "Failed to read any data records", kAbort);
      return;
    }
  }
  if (!allocateData(job, estimateRecords(job, bytes, mode.binary))) return;
  // With transformations and no REA, only the number of values given by COUNTASSIGNS is read from
  // each record. Rvec still spans all NFIELDS, as storeRecord copies that many.
  const bool readAll = d.NTRANSFORMS == 0 || GETQUALIFIER(job, "REA") != 0;
  mode.fieldsRead = readAll ? d.NFIELDS : COUNTASSIGNS(job);
  d.RVECSIZE = std::max(d.RVECSIZE, d.NFIELDS);
  d.Rvec.assign(static_cast<std::size_t>(d.RVECSIZE), MISSINGVALUE);
  // The tables must be laid out before the first item is converted, since new levels are added to
  // them while reading.
  if (!mode.binary && !LAYOUTLEVELTABLES(job)) return;

  resetReader(job);
  ReadCounts counts;
  if (mode.binary) readBinary(job, mode, bytes, counts);
  else readText(job, mode, counts);
  endOfReading(job, mode, counts);

  d.NRECORDS = d.NDATAROWS = counts.record;
  // Item errors are only counted during the loop, so reading goes on past a bad value and the job
  // is marked as failed here.
  if (job.ERRORCOUNT >= 1) job.JOBSTATUS = kItemFailure;
  if (d.PEDIDSMISSING >= 1) {
    CHANNEL(job, kKsr) << ' ' << d.PEDIDSMISSING << " identifiers of the data file are not in the pedigree file.\n";
    QUEUEMESSAGE(job, "Data file inconsistent with Pedigree file", kAbort);
    return;
  }
  std::cout << ' ' << counts.record << " records read\n";
  if (counts.record == 1) {
    // After a failed line the reading has said where it stopped.
    if (job.JOBSTATUS <= 0) {
      QUEUEMESSAGE(job, "Only one data record was read; a fit needs two or more", kAbort);
      QUEUEMESSAGE(job, "from " + d.DATAFILENAME, kAbort);
    }
    return;
  }
  if (counts.record < 1) {
    QUEUEMESSAGE(job, "Failed to read any data records", kAbort);
    return;
  }
  DATASUMMARY(job);
  labelLengthNote(job);
  // Packing comes last because a table takes no new codes afterwards. It also advances IWUSED, so
  // later work storage starts above the packed tables.
  if (!mode.binary) PACKLEVELTABLES(job);
  d.Rvec.clear();
  d.Rvec.shrink_to_fit();
}

}  // namespace korvane::datainput
