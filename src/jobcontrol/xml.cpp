// The XML report writer: the stack of open elements, indentation and escaping of every text.
#include "jobcontrol/xml.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/output.h"

namespace korvane::jobcontrol {

namespace {

constexpr int kUnit = XMLSTATE::XMLUNIT;

std::ostream& report(Job& job) { return CHANNEL(job, kUnit); }

std::string indent(std::size_t n) { return std::string(n, ' '); }

// Closes the innermost open element, its tag one column deeper than the depth it leaves.
void closeInnermost(Job& job, std::size_t blanks) {
  auto& stack = job.run.xml.XMLSTACK;
  report(job) << indent(blanks) << "</" << stack.back() << ">\n";
  stack.pop_back();
}

void closeElement(Job& job, std::string_view name) {
  auto& stack = job.run.xml.XMLSTACK;
  const auto found = std::find(stack.begin(), stack.end(), name);  // the outermost of that name
  const bool open = found != stack.end();
  // Elements inside it are closed first; when the name is not open, every element counts as inside.
  const std::size_t keep = open ? static_cast<std::size_t>(found - stack.begin()) + 1 : 0;
  while (stack.size() > keep) closeInnermost(job, stack.size() + 1);
  if (!open) {
    CHANNEL(job, kKsr) << "XML close error " << name << '\n';
    return;
  }
  closeInnermost(job, stack.size());
}

void valueLine(Job& job, std::string_view name, std::string_view text) {
  report(job) << indent(job.run.xml.XMLSTACK.size() + 1) << '<' << name << '>' << text << "</" << name << ">\n";
}

std::string realText(double value, bool fixedPoint) {
  const double a = std::fabs(value);
  if (fixedPoint) return fmtF(value, 15, 3);
  if (std::isnan(value) || a >= 1e10) return fmtG(value, 16, 8);
  if (a >= 1000) return fmtF(value, 12, 0);
  if (a >= 1) return fmtF(value, 12, 4);
  if (a >= 0.001) return fmtF(value, 12, 7);
  return fmtG(value, 16, 8);
}

}  // namespace

std::string XMLESCAPE(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        out.push_back(static_cast<unsigned char>(c) < 0x20 && c != '\t' ? ' ' : c);
    }
  }
  return out;
}

void XMLELEMENT(Job& job, std::string_view name, std::string_view value) {
  if (!job.run.XMLON) return;
  auto& stack = job.run.xml.XMLSTACK;
  if (value == "open") {
    report(job) << indent(stack.size() + 1) << '<' << name << ">\n";
    stack.emplace_back(name);
    QUEUEMESSAGE(job, "XML code generation based on Ombrix source code.", kNote);
  } else if (value == "close") {
    closeElement(job, name);
  } else {
    valueLine(job, name, XMLESCAPE(trimRight(value)));
  }
}

void XMLINTEGER(Job& job, std::string_view name, std::int64_t value) {
  if (job.run.XMLON) valueLine(job, name, std::to_string(value));
}

void XMLREAL(Job& job, std::string_view name, double value, bool fixedPoint) {
  if (!job.run.XMLON) return;
  report(job) << indent(job.run.xml.XMLSTACK.size() + 1) << '<' << name << "> "
              << trimRight(realText(value, fixedPoint)) << " </" << name << ">\n";
}

void XMLLINE(Job& job, std::string_view text) {
  if (!job.run.XMLON) return;
  // "--" may not occur inside a comment.
  std::string body(text);
  for (auto at = body.find("--"); at != std::string::npos; at = body.find("--", at)) body[at + 1] = ' ';
  report(job) << "<!-- " << body << " -->\n";
}

void XMLOPENREPORT(Job& job) {
  if (!job.run.XMLON || !job.run.xml.XMLSTACK.empty()) return;
  OPENOUTPUT(job, kUnit);
  if (!CHANNELOPEN(job, kUnit)) {
    job.run.XMLON = false;  // the Abort of OPENOUTPUT names the file
    return;
  }
  report(job) << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
  XMLELEMENT(job, "OMReport", "open");
  XMLELEMENT(job, "Version", "Korvane " + job.platform.VERSIONTEXT);
}

void XMLCLOSEREPORT(Job& job) {
  if (!job.run.XMLON || job.run.xml.XMLSTACK.empty()) return;
  XMLELEMENT(job, "OMReport", "close");
  CLOSECHANNEL(job, kUnit);
}

}  // namespace korvane::jobcontrol
