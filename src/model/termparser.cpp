// The model-term parser: one term of the command line into a variable-table entry, with the
// interactions, design and variance functions it needs.
#include "model/termparser.h"

#include <iostream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "model/deps.h"
#include "model/functerms.h"
#include "model/termtext.h"

namespace korvane::model {

using datainput::kDesignFunction;
using datainput::kInteraction;
using datainput::kVarianceFunction;
using datainput::VarWord;
using jobcontrol::kAbort;
using jobcontrol::kWarning;
using jobcontrol::QUEUEMESSAGE;

namespace {

// Longest piece of text handed on to the resolving steps: PARSETERM cuts a longer one to this
// width after termLabel has had the chance to take its initial values out.
constexpr std::size_t kPieceWidth = 128;
// FINDTERM compares names over this many leading characters, and PARSETERM tries the direct lookup
// of a whole piece just for pieces that fit in it.
constexpr std::size_t kNameWidth = 40;

// A text shorter than the prefix gives false, since substr stops at the end of the text.
bool begins(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Takes out the character at 1-based column q. The blank added at the end keeps the string as long
// as it was, while len, the used length, shrinks by one; columns right of q move one to the left,
// so a caller's later column numbers must be adjusted.
void eraseColumn(std::string& line, std::int32_t& len, int q) {
  line.erase(q - 1, 1);
  line.push_back(' ');
  --len;
}

// A design-function name (with its "(") that occurs in the keyword table.
bool isDesignName(std::string_view nameWithParen) {
  // The "(" in the search text marks the end of the name, so the beginning of a longer keyword is
  // not taken for a match.
  return DFUNCTABLE.find(nameWithParen) != std::string_view::npos;
}

// The components of a term at depth 0, split at ".".
std::vector<std::string> components(std::string_view piece) {
  // Starts with one empty component, so the result has at least one element and callers may use
  // the first without a check; "at(site,2).ar1(row)" gives "at(site,2)" and "ar1(row)".
  std::vector<std::string> out(1);
  int depth = 0;
  for (char c : piece) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && (c == '.' || c == ':')) {
      out.emplace_back();
      continue;
    }
    out.back().push_back(c);
  }
  return out;
}

// Step 2: the extent of the term from `pos`; rewrites ":" and blanks inside parentheses and
// expands A.(B C D). Returns false after an Abort.
bool termExtent(Job& job, std::int32_t& pos, int& last, int& op) {
  std::string& line = JOBLINE(job);
  std::int32_t& len = JOBLINELEN(job);
  // EXPANDNESTING rewrites the line, which makes the columns, depth and operator found so far
  // meaningless; the scan then starts again from pos with all of them reset.
  for (bool restart = true; restart;) {
    restart = false;
    op = 0;
    int depth = 0;
    int q = pos;
    for (;; ++q) {
      if (q >= len || q > kLineWidth) {
        if (depth > 0) {
          QUEUEMESSAGE(job, "Unbalanced () in model term " + SLICE(line, pos, q - 1), kAbort);
          return false;
        }
        break;
      }
      char c = AT(line, q);
      // The change is made in the line itself, so the text later sliced from it has just "." as
      // the joiner outside parentheses.
      if (depth == 0 && c == ':') PUT(line, q, c = '.');
      if (depth == 0 && c == '.' && AT(line, q + 1) == '(') {
        if (!EXPANDNESTING(job, line, len, pos)) return false;
        while (pos < len && AT(line, pos) == ' ') ++pos;
        restart = true;
        break;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth < 0) {
          QUEUEMESSAGE(job, "Unbalanced () in model term " + SLICE(line, pos, q), kAbort);
          return false;
        }
      } else if (depth == 0) {
        // A bracket of a random group also ends a term written against it, as in [B C].
        if (c == ' ' || c == ',' || c == '+' || c == '~' || c == '[' || c == ']') break;
        // A later operator overwrites an earlier one: a term with both "*" and "/" gets the code
        // of the one furthest right. Inside parentheses neither character counts.
        if (c == '*') op = 1;
        if (c == '/') op = 2;
      } else if (c == ' ') {
        // Inside parentheses a blank is a separator: the first becomes a comma and one that
        // follows a comma is removed, so "at(A 1  2)" becomes "at(A,1,2)". After a removal q steps
        // back, because the next character has moved into the same column and must still be
        // examined.
        if (AT(line, q - 1) == ',') {
          eraseColumn(line, len, q--);
        } else {
          PUT(line, q, ',');
        }
      }
    }
    last = q - 1;
  }
  while (last >= pos && (AT(line, last) == ',' || AT(line, last) == '+' || AT(line, last) == '-')) --last;
  return true;
}

// Step 1: deprecated function names in the rest of the line.
void deprecatedNames(Job& job, std::int32_t pos) {
  std::string& line = JOBLINE(job);
  const std::size_t from = pos > 0 ? pos - 1 : 0;
  if (auto k = line.find("ped(", from); k != std::string::npos) {
    QUEUEMESSAGE(job, "ped() function is deprecated, Use nrm() instead.", kWarning);
    line.replace(k, 3, "nrm");
  }
  if (auto k = line.find("xfa(", from); k != std::string::npos) {
    QUEUEMESSAGE(job, "xfa() design function is deprecated, Use xtd() instead.", kWarning);
    line.replace(k, 3, "xtd");
  }
}

// Variance-function variant from a name's final letter: 1 for "v", 2 for "h".
std::int32_t variantOf(std::string_view name) {
  // A one-letter name has no room for a variant letter and gives 0; "ar1v" gives 1, "ar1h" gives 2
  // and "ar1" gives 0.
  if (name.size() < 2) return 0;
  return name.back() == 'v' ? 1 : name.back() == 'h' ? 2 : 0;
}

// The name of a function with initial values written inside its parentheses: a variance
// function (its first two letters in the table), not a design function and not and().
bool takesInitialValues(std::string_view name) {
  // The design-function test comes first because the table test uses just two letters, which a
  // design function's name could share with a variance function.
  if (name.size() < 2 || isDesignName(std::string(name) + "(")) return false;
  return VFUNCTABLE.find(name.substr(0, 2)) != std::string_view::npos;
}

// The number a size argument begins with; digits that would pass the largest 32-bit value
// leave it at the value read so far (no term has so many levels).
std::int32_t literalSize(std::string_view text) {
  std::int32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // The limit is 214748363, the largest value for which another digit surely fits: 10 times it
    // plus 9 is 2147483639. From 214748364 on the next digit is not taken, whatever it is.
    if (n > (INT32_MAX - 9) / 10) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// TERMLABEL: finds the label of the term starting at `first` and moves initial values written
// inside variance functions into !ASSIGN strings, making those functions' entries at once.
// Returns the label; `last` receives its end column; `created` the entry made (0 = none).
std::string termLabel(Job& job, int first, int& last, std::int32_t& created) {
  std::string& line = JOBLINE(job);
  std::int32_t& len = JOBLINELEN(job);
  created = 0;
  // compStart is the column where the current component begins and argStart the first column
  // inside its outermost parenthesis; together they delimit the function name and its argument.
  int depth = 0, compStart = first, argStart = 0;
  bool variance = false;
  int q = first;
  for (; q < len; ++q) {
    char c = AT(line, q);
    if (depth == 0) {
      if (c == ':') PUT(line, q, c = '.');
      if (c == '.') compStart = q + 1;
      if (c == ' ' || c == ',') break;
    }
    if (c == '(') {
      if (++depth == 1) {
        // Decided once for each outermost parenthesis, from the name before it, so the commas of a
        // design function such as at(site,2) stay in the label.
        variance = takesInitialValues(SLICE(line, compStart, q - 1));
        argStart = q + 1;
      }
    } else if (c == ')') {
      --depth;
    } else if (depth == 1 && variance && q > argStart && (c == ' ' || c == ',' || c == '!')) {
      int close = q;
      while (close < len && AT(line, close) != ')') ++close;
      if (AT(line, close) != ')') {
        QUEUEMESSAGE(job, "Failed to parse model term " + SLICE(line, first, q), kAbort);
        return {};
      }
      // A blank or comma just separates and is dropped, but "!" belongs to the constraint codes
      // and is kept. For "ar1(row,0.5)" the values are "0.5", the argument is "row" and the
      // function label is "ar1(row)".
      const std::string values = SLICE(line, c == '!' ? q : q + 1, close - 1);
      const std::string argText = SLICE(line, argStart, q - 1);
      const std::string funcText = SLICE(line, compStart, q - 1) + ")";
      // Values written as "&name" refer to an argument string that exists already. When there is
      // none of that name, or the values are written out, a new string is made of the text.
      std::int32_t strnum = values[0] == '&' ? FINDASSIGN(job, TRIM(values.substr(1))) : 0;
      if (strnum == 0) {
        const std::string name = std::string("FMT_") + static_cast<char>('a' + ASSIGNCOUNT(job));
        strnum = ASSIGNNEW(job, name, values);
      }
      // A negative x is a plain size and a positive one an entry number. With 0 no entry is made
      // here, although the values are still removed from the line, and resolvePiece later deals
      // with the component.
      std::int32_t x = argText[0] >= '0' && argText[0] <= '9' ? -literalSize(argText) : FINDTERM(job, argText);
      if (x != 0) {
        if (FINDTERM(job, funcText) != 0) {
          QUEUEMESSAGE(job, "Make subtle change to model term label " + funcText, kWarning);
          QUEUEMESSAGE(job, " when setting initial parameter values " + SLICE(line, first, close), kWarning);
        }
        const std::string name = SLICE(line, compStart, argStart - 2);
        std::int32_t code = strnum;
        // Each further function with values overwrites created, so the caller receives the last
        // entry made.
        created = MAKEFUNCTERM(job, x, variantOf(name), code, 0.0, funcText);
      }
      // Erasing at the fixed column q works because the remaining text moves left each time.
      // Stepping q back lets the loop meet the ")" next and close the depth.
      for (int k = q; k < close; ++k) eraseColumn(line, len, q);
      --q;  // the ")" now stands at q
    }
  }
  last = q - 1;
  return SLICE(line, first, last);
}

// A function component such as ar1(row), at(site,2), us(Trait), lin(x) or Zero(3): makes its
// entry. Returns 0 when it cannot be resolved (the caller reports it).
std::int32_t resolveFunction(Job& job, std::string text, const std::string& term) {
  // text is a copy because the renaming below changes it. The component must have a name before
  // "(" and end with ")", and empty parentheses are refused too.
  const auto open = text.find('(');
  if (open == std::string::npos || open == 0 || text.back() != ')') return 0;
  std::string name = text.substr(0, open);
  std::string args = text.substr(open + 1, text.size() - open - 2);
  if (args.empty()) return 0;
  std::int32_t x = 0, ivalue = 0;
  double rvalue = 0.0;

  // The second argument: a quoted level label of x or a number.
  auto secondArgument = [&](std::string_view second) -> bool {
    if (!second.empty() && (second[0] == '\'' || second[0] == '"')) {
      const auto close = second.find(second[0], 1);
      if (close == std::string_view::npos) return false;
      ivalue = LABELCODE(job, x, second.substr(1, close - 1));
      rvalue = ivalue;
      return true;
    }
    PARSESIGNED(second, ivalue, rvalue);
    return true;
  };

  if (args.find('(') == std::string::npos) {
    // A first character below "A" means a number rather than a name, so zero(abc) goes on to the
    // ordinary resolution.
    if ((name == "Zero" || name == "zero") && static_cast<unsigned char>(args[0]) < 'A') {
      PARSESIGNED(args, ivalue, rvalue);
      std::string zname = text;
      // The entry is stored under the lower-case spelling, so Zero(3) and zero(3) share one entry.
      zname[0] = 'z';
      if (const std::int32_t e = FINDTERM(job, zname)) return e;
      return APPENDVAR(job, 7, ivalue, 0, -8, static_cast<float>(rvalue), zname);
    }
    if (name == "ped") {
      name = "nrm";
      // The label is changed together with the name, so the entry is made as nrm(...).
      text.replace(0, 3, "nrm");
      QUEUEMESSAGE(job, "Replace model function ped() with nrm()", kWarning);
    } else if (name == "xfa") {
      QUEUEMESSAGE(job, "Replace design function xfa() with xtd()", kWarning);
    }
    // The complete argument is tried as a name before it is taken apart. The order of the cases
    // matters: split at the first comma, then a plain size, then an interaction.
    x = FINDTERM(job, args);
    const auto comma = args.find(',');
    if (x == 0 && comma != std::string::npos) {
      x = FINDTERM(job, args.substr(0, comma));
      if (x != 0 && !secondArgument(args.substr(comma + 1))) return 0;
    } else if (x == 0 && static_cast<unsigned char>(args[0]) < 'A') {
      // A size is passed as a negative number, to keep it apart from an entry number: an argument
      // of 5 gives x = -5.
      x = -literalSize(args);
    } else if (x == 0 && args.find('.') != std::string::npos) {
      const std::vector<std::string> parts = components(args);
      x = FINDTERM(job, parts[0]);
      std::string joined = parts[0];
      // Joins from left to right and reuses entries that exist: for "A.B.C" it looks for A.B,
      // makes it if needed, and then does the same for A.B.C. An unknown factor sets x to 0, which
      // ends the loop and fails the function.
      for (std::size_t k = 1; k < parts.size() && x != 0; ++k) {
        const std::int32_t b = FINDTERM(job, parts[k]);
        joined += "." + parts[k];
        const std::int32_t have = FINDTERM(job, joined);
        x = b == 0 ? 0 : have != 0 ? have : MAKEINTERACTION(job, x, b, joined);
      }
    }
  } else {
    // A function of a function: the inner design function first.
    const auto innerEnd = args.find(')');
    if (innerEnd == std::string::npos) return 0;
    const std::string inner = args.substr(0, innerEnd + 1);
    x = FINDTERM(job, inner);
    if (x == 0) {
      const auto innerOpen = inner.find('(');
      // An inner function that is not yet an entry can be made here when it is a design function;
      // an inner variance function has to exist already.
      if (innerOpen == std::string::npos || !isDesignName(inner.substr(0, innerOpen + 1))) return 0;
      std::string innerArgs = inner.substr(innerOpen + 1, inner.size() - innerOpen - 2);
      double innerValue = 0.0;
      if (const auto c = innerArgs.find(','); c != std::string::npos) {
        std::int32_t iv = 0;
        PARSESIGNED(innerArgs.substr(c + 1), iv, innerValue);
        innerArgs.resize(c);
      }
      const std::int32_t a = FINDTERM(job, innerArgs);
      if (a == 0) return 0;
      std::int32_t sc = 0;
      x = MAKEFUNCTERM(job, a, -1, sc, innerValue, inner);
      if (x == 0) return 0;
    }
    // What follows the inner function is a list of further factors, a second argument, or both.
    // For "lin(x).B,2" the rest is ".B,2": B is joined to lin(x) first, and ",2" remains for the
    // second argument.
    std::string rest = args.substr(innerEnd + 1);
    if (!rest.empty() && rest[0] == '.') {
      std::string joined = inner;
      const auto endFactors = rest.find(',');
      const std::vector<std::string> parts = components(rest.substr(1, endFactors == std::string::npos ? std::string::npos : endFactors - 1));
      for (const std::string& part : parts) {
        std::int32_t b = FINDTERM(job, part);
        // A factor with parentheses is resolved by this same method; the full term is passed along
        // so that messages can name it.
        if (b == 0 && part.find('(') != std::string::npos) b = resolveFunction(job, part, term);
        if (b == 0) {
          std::ostream& out = jobcontrol::CHANNEL(job, kKsr);
          out << " Note: Failed to parse \"" << part << "\" in model term \"" << term << "\"\n";
          out << "        Try predefining it by putting -\"" << part << "\" earlier in the model\n";
          QUEUEMESSAGE(job, "Failed to parse " + term, kAbort);
          return 0;
        }
        joined += "." + part;
        const std::int32_t have = FINDTERM(job, joined);
        x = have != 0 ? have : MAKEINTERACTION(job, x, b, joined);
      }
      rest = endFactors == std::string::npos ? std::string() : rest.substr(endFactors);
    }
    if (!rest.empty() && rest[0] == ',' && !secondArgument(rest.substr(1))) return 0;
  }
  if (x == 0) return 0;

  std::int32_t strcode = 0;
  if (isDesignName(name + "(")) return MAKEFUNCTERM(job, x, -1, strcode, rvalue, text);

  // A variance function: idh is dia, a final v or h the variant, final digits the order.
  if (name.size() < 2) return 0;
  // This must come before variantOf, which would read the final "h" of idh as variant 2. The label
  // is renamed as well, so idh(A) and dia(A) lead to the same entry.
  if (begins(name, "idh")) {
    name.replace(0, 3, "dia");
    text.replace(0, 3, "dia");
    if (const std::int32_t e = FINDTERM(job, text)) return e;
  }
  const std::int32_t variant = variantOf(name);
  std::string base = variant > 0 ? name.substr(0, name.size() - 1) : name;
  // Takes off at most three trailing characters that sort no higher than "9", which removes the
  // order: "ar1v" loses its variant letter to become "ar1" and then "ar". The order is not lost,
  // as text with the full name goes to MAKEFUNCTERM.
  for (int k = 0; k < 3 && !base.empty() && static_cast<unsigned char>(base.back()) <= '9'; ++k) base.pop_back();
  if (base.empty() || (VFUNCTABLE.find(base) == std::string_view::npos && !begins(name, "mrm"))) return 0;
  return MAKEFUNCTERM(job, x, variant, strcode, rvalue, text);
}

// Steps 7 and 8: the entry of a piece, joining its components into interactions.
std::int32_t resolvePiece(Job& job, const std::string& piece, std::int32_t labelVar,
                          std::vector<std::int32_t>& compVars) {
  const std::vector<std::string> comps = components(piece);
  compVars.assign(comps.size(), 0);
  // If the whole piece is an entry already, nothing new is made and unknown components are no
  // error: their places in compVars stay 0.
  std::int32_t whole = FINDTERM(job, piece);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // The entry termLabel has just made is preferred when its name is this component, ahead of a
    // lookup by text.
    std::int32_t v = labelVar != 0 && VNAME(job, labelVar) == comps[i] ? labelVar : FINDTERM(job, comps[i]);
    if (v == 0 && whole == 0) v = resolveFunction(job, comps[i], piece);
    // resolveFunction may have queued an Abort of its own; returning here avoids a second message
    // about the same component.
    if (job.JOBSTATUS > 0) return 0;
    if (v == 0 && whole == 0) {
      QUEUEMESSAGE(job, (i == 0 ? "Failed to recognise first component of model term "
                                : "Failed to recognise model term ") + comps[i],
                   kAbort);
      return 0;
    }
    compVars[i] = v;
  }
  if (whole != 0) return whole;
  std::int32_t left = compVars[0];
  std::string text = comps[0];
  for (std::size_t k = 1; k < comps.size(); ++k) {
    text += "." + comps[k];
    // Each partial product is an entry of its own: A.B.C needs A.B, which then serves as the left
    // side of the join with C.
    const std::int32_t have = FINDTERM(job, text);
    left = have != 0 ? have : MAKEINTERACTION(job, left, compVars[k], text);
  }
  return left;
}

// Step 9: the section, row and column factors of the first residual term.
void firstResidualTerm(Job& job, const std::string& piece, const std::vector<std::int32_t>& cv) {
  MODELSTATE& m = job.model;
  const int n = static_cast<int>(cv.size());
  // Acts just while no residual term is stored, so it must be called before the term is appended;
  // later terms leave the layout as it is.
  if (!m.RESIDTERMS.empty() || n < 2 || n > 3) return;
  m.COLVAR = BASEVARIABLE(job, cv[n - 1]);
  if (begins(piece, "at(") || begins(piece, "sat(")) m.SECTIONVAR = BASEVARIABLE(job, cv[0]);
  // With two components the first is either the row factor or the section. "ar1(r).ar1(c)" gives
  // row r and column c, while "at(s,1).ar1(c)" gives section s and column c and sets no row; three
  // components supply the row from the middle one.
  if (m.SECTIONVAR == 0 || n == 3) m.ROWVAR = BASEVARIABLE(job, cv[n - 2]);
}

// Appends the term of one level of a level list to the caller's list.
void appendLevelTerm(Job& job, std::int32_t var, std::int32_t mode, std::int32_t sign) {
  MODELSTATE& m = job.model;
  // Modes other than response, model and residual append nothing. A response is stored without its
  // sign.
  if (mode == kResponseMode) {
    if (static_cast<int>(m.RESPONSES.size()) >= kMaxResponses) {
      QUEUEMESSAGE(job, "Limit of 20 responses exceeded", kAbort);
      return;
    }
    RESPONSEREC r{};
    r.word(ResponseWord::kVariable) = var;
    m.RESPONSES.push_back(r);
    m.NTRAITS = static_cast<std::int32_t>(m.RESPONSES.size());
  } else if (mode == kModelMode || mode == kResidualMode) {
    std::vector<TERMREC>& list = mode == kModelMode ? m.MODELTERMS : m.RESIDTERMS;
    if (static_cast<int>(list.size()) >= kMaxTerms) {
      QUEUEMESSAGE(job, mode == kModelMode ? "Limit of 250 MODEL terms exceeded"
                                           : "Limit of 250 RESIDUAL terms exceeded",
                   kAbort);
      return;
    }
    TERMREC t;
    // The sign of the term is kept as the sign of the entry number, so readers of this word must
    // take its absolute value to reach the entry.
    t.word(TermWord::kVariable) = var * sign;
    if (mode == kModelMode) {
      // The same word has two uses: the current random flag for a model term, the number of levels
      // for a residual term.
      t.word(TermWord::kSize) = m.RANDOMFLAG;
      t.word(TermWord::kGroup) = m.CURGROUP;
    } else {
      t.word(TermWord::kSize) = VLEVELS(job, var);
    }
    list.push_back(t);
  }
}

// Step 6: a level list at(X, levels) or sat(X, levels). Returns the last level's entry.
std::int32_t levelList(Job& job, std::string piece, std::int32_t mode, std::int32_t sign,
                       std::vector<std::int32_t>& cv) {
  const auto open = piece.find('(');
  const auto close = piece.find(')');
  if (close == std::string::npos) {
    std::ostream& out = jobcontrol::CHANNEL(job, kKsr);
    out << " Error: Failed to parse model term " << piece.substr(0, 20) << "...\n";
    out << "Expected to find a closing bracket;  Argument list may be too long.\n";
    return 0;
  }
  const std::string head = piece.substr(0, open + 1);
  const auto argEnd = piece.find_first_of(", ", open);
  std::int32_t x = 0;
  // No separator before the closing bracket means that no levels were given, and the list is
  // written out in full: "at(site).B" with 3 levels of site becomes "at(site,1:3).B" and then
  // takes the same path as a list given by the user.
  if (argEnd == std::string::npos || argEnd > close) {
    x = FINDTERM(job, piece.substr(open + 1, close - open - 1));
    if (x == 0) return 0;
    const std::int32_t n = VLEVELS(job, x);
    if (n == 1)
      QUEUEMESSAGE(job, "Expected a factor as argument in " + piece.substr(0, close + 1), kWarning);
    piece = head + piece.substr(open + 1, close - open - 1) + ",1:" + std::to_string(n) + piece.substr(close);
  } else {
    x = FINDTERM(job, piece.substr(open + 1, argEnd - open - 1));
    if (x == 0) return 0;
  }
  const auto comma = piece.find(',', open);
  if (comma == std::string::npos) return 0;
  const auto listEnd = piece.find(')', comma);
  if (listEnd == std::string::npos) return 0;
  const std::string xtext = piece.substr(open + 1, comma - open - 1);
  // Begins with the ")" and includes the components after it, so head + xtext + "," + level + rest
  // is a complete term for one level.
  const std::string rest = piece.substr(listEnd);

  // The levels: quoted labels, numbers and ranges a:b; a level 0 ends the list.
  std::vector<std::string> levels;
  for (std::size_t q = comma + 1; q < listEnd;) {
    if (piece[q] == ',' || piece[q] == ' ') {
      ++q;
      continue;
    }
    std::size_t end = piece.find_first_of(", )", q);
    if (piece[q] == '\'' || piece[q] == '"') {
      end = piece.find(piece[q], q + 1);
      if (end == std::string::npos || end > listEnd) return 0;
      const std::string label = piece.substr(q, end - q + 1);
      // A label that is not a level of x ends the list in the same way as a level 0; the levels
      // before it are kept.
      if (LABELCODE(job, x, label.substr(1, label.size() - 2)) == 0) break;
      // The quotes stay on, because resolveFunction recognises a label by them.
      levels.push_back(label);
      q = end + 1;
      continue;
    }
    const std::string item = piece.substr(q, end - q);
    std::int32_t a = 0, b = 0;
    double r = 0;
    PARSESIGNED(item, a, r);
    b = a;
    // Without a colon b stays equal to a and gives one level; "2:4" gives 2, 3 and 4, and a range
    // whose end is below its start gives none.
    if (const auto colon = item.find(':'); colon != std::string::npos) PARSESIGNED(item.substr(colon + 1), b, r);
    if (a == 0) break;
    // Every level becomes a term of its own: a range longer than the term table would never
    // fit (and one up to the largest integer would not end).
    if (std::int64_t{b} - a + 1 + static_cast<std::int64_t>(levels.size()) > kMaxTerms) {
      QUEUEMESSAGE(job, "Level list " + item.substr(0, 24) + " of " + piece.substr(0, open) + "() gives more than " +
                            std::to_string(kMaxTerms) + " terms",
                   kAbort);
      return 0;
    }
    // The 64-bit counter can pass b even when b is the largest 32-bit integer, so the loop ends.
    for (std::int64_t l = a; l <= b; ++l) levels.push_back(std::to_string(l));
    q = end;
  }
  // Stays 0 when the list has no levels, which the caller reports as a failed term.
  std::int32_t var = 0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const std::string levelPiece = head + xtext + "," + levels[k] + rest;
    var = resolvePiece(job, levelPiece, 0, cv);
    if (job.JOBSTATUS > 0 || var == 0) return 0;
    // Comes before the append below, which makes RESIDTERMS non-empty; the layout is therefore
    // taken from the first level's term.
    if (mode == kResidualMode) firstResidualTerm(job, levelPiece, cv);
    // The last level is not appended but returned, so that PARSETERM hands it to its caller like
    // the entry of an ordinary term. For levels 1:3, two terms are appended here and the third is
    // returned.
    if (k + 1 < levels.size()) appendLevelTerm(job, var, mode, sign);
  }
  return var;
}

void failTerm(Job& job, const std::string& piece) {
  QUEUEMESSAGE(job, "Failed to parse Model Term " + piece.substr(0, kPieceWidth), kAbort);
  if (piece.find('_') != std::string::npos) QUEUEMESSAGE(job, "Try deleting _ from the factor name. ", kAbort);
}

}  // namespace

std::int32_t FINDTERM(Job& job, std::string_view text) {
  const std::string name = TRIM(text);
  if (name.empty()) return 0;
  const std::int32_t v = FINDVAR(job, name.substr(0, std::min(name.size(), kNameWidth)));
  const bool composite = name.find_first_of(".(") != std::string::npos;
  // For a name with "." or "(" a hit counts just when the stored name equals the text over the
  // compared width. A plain name is accepted as FINDVAR matched it.
  if (v != 0 && composite && VNAME(job, v) != name.substr(0, std::min(name.size(), kNameWidth))) return 0;
  return v;
}

std::int32_t BASEVARIABLE(Job& job, std::int32_t v) {
  if (v <= 0) return v;
  // The order of the steps matters: an interaction leads to the entry in its column word, which
  // may itself be a function to follow further. Each step tests v > 0 again, since the word just
  // read need not be an entry number.
  if (VKIND(job, v) == kInteraction) v = VWORD(job, v, VarWord::kColumn);
  if (v > 0 && VKIND(job, v) == kDesignFunction) v = VWORD(job, v, VarWord::kTable);
  // A variance function stands for its argument entry (word 4); the data column is read
  // from that entry wherever it is needed.
  if (v > 0 && VKIND(job, v) == kVarianceFunction) v = VWORD(job, v, VarWord::kTable);
  return v;
}

// On entry pos is the column where the term starts; on success it is the last column used. var is
// set just when an entry was found or made, so after a failure or a blank piece it keeps the
// caller's value.
void PARSETERM(Job& job, std::int32_t& pos, std::int32_t& var, std::int32_t mode, std::int32_t sign) {
  deprecatedNames(job, pos);
  int last = pos, op = 0;
  if (!termExtent(job, pos, last, op)) return;
  std::string& line = JOBLINE(job);
  // Taken after termExtent, which can move pos forward when it expands a nested term.
  const int first = pos;
  SUBTERMSTATE& st = job.model.SUBTERM;

  std::string piece;
  std::int32_t labelVar = 0;
  // A COUNTER other than 0 means that an earlier call began to expand a term with "*" or "/" and
  // subterms are still due, so this call has to continue even if it finds no operator.
  if (op != 0 || st.COUNTER != 0) {
    piece = NEXTSUBTERM(st, line, first, last, op == 1 ? 0 : op == 2 ? 1 : 2);
    // While subterms remain, pos goes back to the column before the term so that the same text is
    // read again; after the last one it moves to the end of the term.
    pos = st.COUNTER == 0 ? last : first - 1;
  } else {
    piece = SLICE(line, first, last);
    const auto open = piece.find('(');
    if (open != std::string::npos &&
        (piece.find(',', open) != std::string::npos || piece.size() > kPieceWidth)) {
      // termLabel may shorten the line and changes last to match, so pos can be set from last just
      // after it.
      piece = termLabel(job, first, last, labelVar);
    }
    pos = last;
  }
  if (piece.size() > kPieceWidth) piece.resize(kPieceWidth);
  if (job.JOBSTATUS > 0) return failTerm(job, piece);
  if (TRIM(piece).empty()) {
    std::cout << " Model parsing at " << SLICE(line, 1, last) << '\n';
    return;
  }

  std::vector<std::int32_t> cv;
  std::int32_t result = 0;
  if (piece.size() <= kNameWidth && (result = FINDTERM(job, piece)) != 0) {
    if (mode == kResidualMode) {
      // The entry is known already, but the layout needs the components one by one; the call is
      // made to fill cv and its result is not used.
      resolvePiece(job, piece, 0, cv);
      firstResidualTerm(job, piece, cv);
    }
    var = result;
    return;
  }
  // These go to levelList even with a single level, as one piece may stand for several terms; the
  // earlier lookup has already returned for a piece that is an entry.
  if (begins(piece, "at(") || begins(piece, "sat(")) {
    result = levelList(job, piece, mode, sign, cv);
  } else {
    result = resolvePiece(job, piece, labelVar, cv);
    if (result != 0 && mode == kResidualMode) firstResidualTerm(job, piece, cv);
  }
  if (result == 0) return failTerm(job, piece);
  if (job.JOBSTATUS > 0) return;
  var = result;
}

}  // namespace korvane::model
