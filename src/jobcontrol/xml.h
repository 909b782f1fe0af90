// The XML report (run option X): a stream of elements written by routines anywhere in the
// program. The writer keeps the stack of open elements, indents each line by the nesting
// depth and escapes every text, so the report is well-formed whatever the titles and labels
// hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// "open" opens the element, "close" closes it (and every element opened inside it); any
// other text is the value of an element written whole. Closing a name that is not open
// closes every open element and writes "XML close error <name>" to the primary results.
// Does nothing while XML output is off.
void XMLELEMENT(Job& job, std::string_view name, std::string_view value);

void XMLINTEGER(Job& job, std::string_view name, std::int64_t value);

// A real in the report's number forms: F15.3 with `fixedPoint`, else by magnitude
// (G16.8, F12.0, F12.4, F12.7, G16.8).
void XMLREAL(Job& job, std::string_view name, double value, bool fixedPoint);

// A comment line.
void XMLLINE(Job& job, std::string_view text);

// Opens the report of a job (channel 20, stem + ".xml") with its declaration, the root
// element "OMReport" and the "Version" element; does nothing when a report is open.
void XMLOPENREPORT(Job& job);

// Closes "OMReport" (with anything still open inside it) and channel 20.
void XMLCLOSEREPORT(Job& job);

// The text with & < > " ' written as character entities.
std::string XMLESCAPE(std::string_view text);

}  // namespace korvane::jobcontrol
