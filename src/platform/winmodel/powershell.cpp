/*
 * Plays a small part of PowerShell against a SimMachine: the cmdlets that add, list and remove
 * NRPT rules, a Where-Object filter, and four native programs. A session's Execute cuts its text
 * into lines and hands each to runPowerShell, which splits it into pipeline stages and runs them
 * from left to right. tokenize and bind turn a cmdlet stage into named arguments, and rules travel
 * between stages as a list of copies. Failures come back as text in PowerShell's error layout,
 * which Execute gathers beside the normal output.
 */
#include "platform/winmodel/powershell.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "platform/winmodel/process.h"

namespace platform::winmodel {
namespace {

constexpr const char* NL = "\r\n";

// A Param keeps its leading dash in `text`, while a String holds the content without its quotes.
// bind takes Word and String alike as values, but filterRules insists on a String for its pattern.
struct Tok {
  enum Kind { Word, String, Param, Comma } kind;
  std::string text;
};

using Parsed = std::expected<std::vector<Tok>, std::string>;

// The dash is a word character, so that Add-DnsClientNrptRule and -Name each stay one token.
// Characters such as $, ; and parentheses are not, which makes tokenize refuse them. The cast
// matters because isalnum is undefined for negative char values.
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == ':' || c == '/' ||
         c == '\\' || c == '*' || c == '?' || c == '=';
}

// `at` counts from 0 and is printed from 1: for 4 the text says char:5 and puts four spaces before
// the ~. The error id depends on how `what` begins, so a reworded terminator message would change
// its id too.
std::string parseError(std::string_view what, std::string_view line, size_t at) {
  return fmt::format(
      "At line:1 char:{}{}+ {}{}+ {}~{}{}{}    + CategoryInfo          : ParserError: (:) [], "
      "ParentContainsErrorRecordException{}    + FullyQualifiedErrorId : {}{}",
      at + 1, NL, line, NL, std::string(at, ' '), NL, what, NL, NL,
      what.starts_with("The string") ? "TerminatorExpectedAtEndOfString" : "UnexpectedToken", NL);
}

// Length of a single quote at `i`: PowerShell takes the typographic single
// quotes U+2018..U+201B for the ASCII one.
size_t quoteLen(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  if (s[i] == '\'') return 1;
  // In UTF-8 these quotes are the three bytes E2 80 98 to E2 80 9B, hence a length of 3. Callers
  // must step by the returned length, or they would land inside the character.
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B)
    return 3;
  return 0;
}

// One pipeline stage's tokens. Only literals, bare words, commas and
// parameter names exist here; everything else is refused.
Parsed tokenize(std::string_view s, std::string_view line, size_t base) {
  // `line` is the whole command and `base` the place of `s` within it, so that errors show the
  // full line and a position counted from its start.
  std::vector<Tok> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (size_t open = quoteLen(s, i); open > 0) {
      std::string v;
      size_t start = i;
      i += open;
      for (;;) {
        if (i >= s.size())
          return std::unexpected(parseError("The string is missing the terminator: '.", line, base + start));
        // Opening and closing quotes need not be of the same kind: a typographic quote can end a
        // string that an ASCII one began.
        if (size_t q = quoteLen(s, i); q > 0) {
          // Two quotes in a row inside a string stand for one. In 'it''s' the first of the pair is
          // kept and both are stepped over, giving it's. A single quote ends the string.
          if (size_t q2 = quoteLen(s, i + q); q2 > 0) {
            v += s.substr(i, q);
            i += q + q2;
            continue;
          }
          i += q;
          break;
        }
        v += s[i++];
      }
      // After a closing quote only a blank, a comma or the end may follow, so 'a'b is refused with
      // b as the unexpected token.
      if (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',')
        return std::unexpected(
            parseError(fmt::format("Unexpected token '{}' in expression or statement.", s.substr(i)), line, base + i));
      // Quoted text stays a String even if it starts with a dash, so '-Force' is a value and does
      // not switch anything on.
      out.push_back({Tok::String, v});
    } else if (c == ',') {
      out.push_back({Tok::Comma, ","});
      ++i;
    } else if (isWordChar(c)) {
      size_t start = i;
      while (i < s.size() && isWordChar(s[i])) ++i;
      std::string w(s.substr(start, i - start));
      // A parameter needs a letter after the dash: -Name is one, while - and -1 are plain words
      // and so can be values.
      bool param = w.size() > 1 && w[0] == '-' && std::isalpha(static_cast<unsigned char>(w[1]));
      out.push_back({param ? Tok::Param : Tok::Word, w});
    } else {
      return std::unexpected(
          parseError(fmt::format("Unexpected token '{}' in expression or statement.", s.substr(i)), line, base + i));
    }
  }
  return out;
}

using base::lower;

// PowerShell's -like: * and ?, case-insensitive.
bool like(std::string_view text, std::string_view pat) {
  if (pat.empty()) return text.empty();
  // The star is tried against every possible length, from nothing up to the whole rest of the
  // text. For CVL_* and cvl_a, four characters match one by one, then the star takes the a.
  if (pat[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (like(text.substr(i), pat.substr(1))) return true;
    return false;
  }
  // The pattern still wants a character here, and ? needs one as well, so an exhausted text cannot
  // match.
  if (text.empty()) return false;
  if (pat[0] != '?' &&
      std::tolower(static_cast<unsigned char>(pat[0])) != std::tolower(static_cast<unsigned char>(text[0])))
    return false;
  return like(text.substr(1), pat.substr(1));
}

// A cmdlet's arguments: parameter name (lower case) to its values; a switch
// has none.
struct Args {
  std::vector<std::pair<std::string, std::vector<std::string>>> named;
  // Null means the parameter was not given, while a switch that was given yields an empty list.
  // Callers therefore test the pointer and not the size. `name` must be in lower case, as bind
  // stores it.
  const std::vector<std::string>* get(std::string_view name) const {
    for (const auto& [k, v] : named)
      if (k == name) return &v;
    return nullptr;
  }
};

// The cmdlet's name appears twice: in front of the message and after the error id, as in
// NamedParameterNotFound,Get-DnsClientNrptRule.
std::string cmdletError(std::string_view cmdlet, std::string_view msg, std::string_view category, std::string_view id) {
  return fmt::format("{} : {}{}    + CategoryInfo          : {}{}    + FullyQualifiedErrorId : {},{}{}", cmdlet, msg,
                     NL, category, NL, id, cmdlet, NL);
}

// Binds tokens to the declared parameters; `switches` take no value.
std::expected<Args, std::string> bind(std::string_view cmdlet, const std::vector<Tok>& toks, size_t from,
                                      std::vector<std::string> params, std::vector<std::string> switches) {
  Args a;
  for (size_t i = from; i < toks.size();) {
    // Each round starts at a parameter name, so a stray value ends here, also one that follows a
    // switch, such as x in -Force x.
    if (toks[i].kind != Tok::Param)
      return std::unexpected(cmdletError(cmdlet,
                                         fmt::format("A positional parameter cannot be found that accepts argument "
                                                     "'{}'.",
                                                     toks[i].text),
                                         "InvalidArgument: (:) [], ParameterBindingException",
                                         "PositionalParameterNotFound"));
    const std::string& given = toks[i].text;
    std::string name = lower(given.substr(1));
    ++i;
    bool isSwitch = std::find(switches.begin(), switches.end(), name) != switches.end();
    if (!isSwitch && std::find(params.begin(), params.end(), name) == params.end())
      return std::unexpected(cmdletError(
          cmdlet, fmt::format("A parameter cannot be found that matches parameter name '{}'.", given.substr(1)),
          "InvalidArgument: (:) [], ParameterBindingException", "NamedParameterNotFound"));
    if (a.get(name))
      return std::unexpected(cmdletError(cmdlet,
                                         fmt::format("Cannot bind parameter because parameter '{}' is specified more "
                                                     "than once.",
                                                     given.substr(1)),
                                         "InvalidArgument: (:) [], ParameterBindingException",
                                         "ParameterAlreadyBound"));
    std::vector<std::string> values;
    if (!isSwitch) {
      for (;;) {
        // Checked for the first value and again after each comma, so -Name with nothing behind it
        // and -Name a, both fail. Callers can rely on a parameter that is not a switch having at
        // least one value.
        if (i >= toks.size() || (toks[i].kind != Tok::String && toks[i].kind != Tok::Word))
          return std::unexpected(cmdletError(
              cmdlet,
              fmt::format("Missing an argument for parameter '{}'. Specify a parameter of type 'System.String[]' "
                          "and try again.",
                          given.substr(1)),
              "InvalidArgument: (:) [], ParameterBindingException", "MissingArgument"));
        values.push_back(toks[i++].text);
        if (i < toks.size() && toks[i].kind == Tok::Comma) {
          ++i;
          continue;
        }
        break;
      }
    }
    a.named.emplace_back(name, std::move(values));
  }
  return a;
}

// No values give empty text and several give {a, b}. A single value gets braces only when
// bareSingle is false, so formatNrptRules prints one namespace as {a} but one name server as a.
std::string listValue(const std::vector<std::string>& v, bool bareSingle) {
  if (v.empty()) return "";
  if (v.size() == 1 && bareSingle) return v[0];
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out + "}";
}

// splitmix64: rule names differ and repeat from run to run.
Guid nextRuleName(SimMachine& m) {
  Guid g;
  for (int half = 0; half < 2; ++half) {
    // The advanced seed is stored in the machine, and the state file keeps it as next_nrpt_seed,
    // so a reloaded machine goes on with new names instead of repeating old ones. Each rule
    // advances it twice, once per half.
    uint64_t z = (m.nextNrptSeed += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Lowest byte first: the first round fills bytes 0 to 7 and the second 8 to 15.
    for (int i = 0; i < 8; ++i) g.bytes[half * 8 + i] = static_cast<uint8_t>(z >> (8 * i));
  }
  return g;
}

using Rules = std::vector<SimNrptRule>;
using Stage = std::expected<Rules, std::string>;

std::expected<std::string, std::string> addRule(SimMachine& m, const std::vector<Tok>& toks) {
  const char* cmdlet = "Add-DnsClientNrptRule";
  // -Comment is accepted but not stored, in line with the empty Comment that formatNrptRules
  // prints.
  auto a = bind(cmdlet, toks, 1, {"namespace", "nameservers", "displayname", "comment"}, {"passthru"});
  if (!a) return std::unexpected(a.error());
  auto* ns = a->get("namespace");
  if (!ns)
    return std::unexpected(cmdletError(cmdlet,
                                       "Cannot process command because of one or more missing mandatory "
                                       "parameters: Namespace.",
                                       "InvalidArgument: (:) [Add-DnsClientNrptRule], ParameterBindingException",
                                       "MissingMandatoryParameter"));
  for (const auto& n : *ns)
    if (n.empty())
      return std::unexpected(
          cmdletError(cmdlet,
                      "Cannot validate argument on parameter 'Namespace'. The argument is null, "
                      "empty, or an element of the argument collection contains a null value.",
                      "InvalidData: (:) [Add-DnsClientNrptRule], ParameterBindingValidationException",
                      "ParameterArgumentValidationError"));
  SimNrptRule r;
  r.namespaces = *ns;
  if (auto* s = a->get("nameservers")) {
    // One bad address refuses the whole command. IPv4::parse serves as a check only; the rule
    // keeps the text as it was given.
    for (const auto& v : *s)
      if (!IPv4::parse(v))
        return std::unexpected(
            cmdletError(cmdlet, "The parameter is incorrect.",
                        "InvalidArgument: (PS_DnsClientNrptRule:root/Microsoft/...S_DnsClientNrptRule) "
                        "[Add-DnsClientNrptRule], CimException",
                        "Windows System Error 87"));
    r.nameServers = *s;
  }
  if (auto* d = a->get("displayname")) r.displayName = d->front();
  // Comes after all the checks, so a refused command neither adds a rule nor uses up a name.
  r.name = nextRuleName(m);
  m.nrptRules.push_back(r);
  return a->get("passthru") ? formatNrptRules({r}) : std::string();
}

// Returns copies, so the stages that follow can filter them without touching the machine. A -Name
// that fits no rule gives an empty list and no error, unlike in removeRules.
Stage getRules(const SimMachine& m, const std::vector<Tok>& toks) {
  auto a = bind("Get-DnsClientNrptRule", toks, 1, {"name"}, {});
  if (!a) return std::unexpected(a.error());
  Rules out;
  for (const auto& r : m.nrptRules) {
    if (auto* names = a->get("name"); names && std::none_of(names->begin(), names->end(), [&](const std::string& n) {
                                        return iequals(n, r.name.str());
                                      }))
      continue;
    out.push_back(r);
  }
  return out;
}

// "?{$_.displayname -like 'CVL_*'}" and its Where-Object spellings.
Stage filterRules(std::string_view stage, std::string_view line, size_t base, Rules in) {
  auto open = stage.find('{');
  std::string head = lower(stage.substr(0, open));
  // Dropping the blanks lets "? {" and "Where-Object {" compare equal to the bare spellings.
  head.erase(std::remove(head.begin(), head.end(), ' '), head.end());
  // The test for a missing brace comes first. back() needs a stage that is not empty, which
  // runPowerShell has ensured.
  if (open == std::string_view::npos || (head != "?" && head != "where-object" && head != "where") ||
      stage.back() != '}')
    return std::unexpected(parseError("Missing closing '}' in statement block or type definition.", line, base));
  // The stage holds a { at `open` and ends in }, so it is at least open + 2 long and the
  // subtraction cannot wrap. In ?{} the body is empty and the next check refuses it.
  std::string_view body = stage.substr(open + 1, stage.size() - open - 2);
  while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
  if (!body.starts_with("$_."))
    return std::unexpected(parseError("Unexpected token in script block.", line, base + open));
  body.remove_prefix(3);
  auto toks = tokenize(body, line, base + open + 4);
  if (!toks) return std::unexpected(toks.error());
  // Exactly one comparison is understood: property, operator, quoted pattern. Conditions joined
  // with -and have more tokens and are refused.
  if (toks->size() != 3 || toks->at(0).kind != Tok::Word || toks->at(1).kind != Tok::Param ||
      toks->at(2).kind != Tok::String)
    return std::unexpected(parseError("Unexpected token in script block.", line, base + open));
  std::string prop = lower(toks->at(0).text), op = lower(toks->at(1).text), pat = toks->at(2).text;
  if (op != "-like" && op != "-notlike" && op != "-eq" && op != "-ne")
    return std::unexpected(parseError(
        fmt::format("Unexpected token '{}' in expression or statement.", toks->at(1).text), line, base + open));
  Rules out;
  for (auto& r : in) {
    std::string value;
    if (prop == "displayname")
      value = r.displayName;
    else if (prop == "name")
      value = r.name.str();
    else if (prop == "comment")
      value = "";
    // An unknown property is $null, which matches nothing.
    else
      continue;
    // Both pairs of operators share a positive test here; the next line turns it round for the
    // negative ones. With -notlike, a rule that does not match has hit false, which equals the
    // false on the right, so it is kept.
    bool hit = op == "-like" || op == "-notlike" ? like(value, pat) : iequals(value, pat);
    if (hit == (op == "-like" || op == "-eq")) out.push_back(std::move(r));
  }
  return out;
}

std::expected<std::string, std::string> removeRules(SimMachine& m, const std::vector<Tok>& toks, const Rules* piped) {
  const char* cmdlet = "Remove-DnsClientNrptRule";
  auto a = bind(cmdlet, toks, 1, {"name"}, {"force", "passthru"});
  if (!a) return std::unexpected(a.error());
  Rules targets;
  // A null `piped` means no earlier stage supplied rules, so -Name is required. An empty piped
  // list is valid input and removes nothing.
  if (piped) {
    targets = *piped;
  } else {
    auto* names = a->get("name");
    if (!names)
      return std::unexpected(cmdletError(cmdlet,
                                         "Cannot process command because of one or more missing mandatory "
                                         "parameters: Name.",
                                         "InvalidArgument: (:) [Remove-DnsClientNrptRule], ParameterBindingException",
                                         "MissingMandatoryParameter"));
    // All names are looked up before anything is erased, so one unknown name leaves every rule in
    // place.
    for (const auto& n : *names) {
      auto it = std::find_if(m.nrptRules.begin(), m.nrptRules.end(),
                             [&](const SimNrptRule& r) { return iequals(r.name.str(), n); });
      if (it == m.nrptRules.end())
        return std::unexpected(cmdletError(cmdlet,
                                           fmt::format("No MSFT_DnsClientNrptRule objects found with property 'Name' "
                                                       "equal to '{}'.  Verify the value of the property and retry.",
                                                       n),
                                           fmt::format("ObjectNotFound: ({}:String) [Remove-DnsClientNrptRule], "
                                                       "CimJobException",
                                                       n),
                                           "CmdletizationQuery_NotFound_Name"));
      targets.push_back(*it);
    }
  }
  // Without -Force the cmdlet asks for confirmation, which a piped session cannot give.
  if (!a->get("force") && !targets.empty())
    return std::unexpected(cmdletError(cmdlet,
                                       "PowerShell is in NonInteractive mode. Read and Prompt functionality "
                                       "is not available.",
                                       "InvalidOperation: (:) [Remove-DnsClientNrptRule], PSInvalidOperationException",
                                       "InvalidOperation"));
  // Targets are copies compared by name, so erasing does not disturb them and -PassThru can still
  // print them afterwards.
  for (const auto& t : targets) std::erase_if(m.nrptRules, [&](const SimNrptRule& r) { return r.name == t.name; });
  return a->get("passthru") ? formatNrptRules(targets) : std::string();
}

std::string notRecognised(std::string_view name) {
  return cmdletError(name,
                     fmt::format("The term '{}' is not recognized as the name of a cmdlet, function, script file, or "
                                 "operable program. Check the spelling of the name, or if a path was included, verify "
                                 "that the path is correct and try again.",
                                 name),
                     fmt::format("ObjectNotFound: ({}:String) [], CommandNotFoundException", name),
                     "CommandNotFoundException");
}

// Splits at "|" outside quotes and braces; each stage keeps its offset.
std::vector<std::pair<std::string_view, size_t>> splitPipeline(std::string_view line) {
  std::vector<std::pair<std::string_view, size_t>> out;
  size_t start = 0;
  int depth = 0;
  bool quoted = false;
  // Runs one step past the end so that the last stage is stored by the same code as the others. An
  // empty line thus gives one empty stage, and a line ending in | gives an empty last one.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size()) {
      char c = line[i];
      if (size_t q = quoteLen(line, i); q > 0) {
        quoted = !quoted;  // '' toggles twice and stays inside
        // The loop adds the remaining 1; for a typographic quote this steps over all three bytes.
        i += q - 1;
        continue;
      }
      if (quoted) continue;
      if (c == '{') ++depth;
      if (c == '}') --depth;
      // A pipe inside braces belongs to the script block and does not end the stage.
      if (c != '|' || depth > 0) continue;
    }
    std::string_view s = line.substr(start, i - start);
    size_t lead = 0;
    while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
    s.remove_prefix(lead);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // The offset includes the blanks cut from the front, so error positions still point at the
    // stage's first character.
    out.emplace_back(s, start + lead);
    start = i + 1;
  }
  return out;
}

}  // namespace

std::string formatNrptRules(const std::vector<SimNrptRule>& rules) {
  // No rules print nothing at all, not even the blank lines that surround a listing.
  if (rules.empty()) return "";
  // Names are padded to 32 columns so that the colons line up. Fields the model does not hold are
  // still printed, empty or with a fixed value, and keep their place in the order.
  auto line = [](std::string_view k, std::string_view v) { return fmt::format("{:<32} : {}{}", k, v, NL); };
  std::string out = NL;
  for (const auto& r : rules) {
    out += line("Name", r.name.str());
    out += line("Version", std::to_string(r.version));
    out += line("Namespace", listValue(r.namespaces, false));
    for (auto k : {"IPsecCARestriction", "DirectAccessDnsServers"}) out += line(k, "");
    out += line("DirectAccessEnabled", "False");
    for (auto k : {"DirectAccessProxyType", "DirectAccessProxyName", "DirectAccessQueryIPsecEncryption",
                   "DirectAccessQueryIPsecRequired"})
      out += line(k, "");
    out += line("NameServers", listValue(r.nameServers, true));
    out += line("DnssecEnabled", "False");
    for (auto k : {"DnssecQueryIPsecEncryption", "DnssecQueryIPsecRequired", "DnssecValidationRequired"})
      out += line(k, "");
    out += line("NameEncoding", "Disable");
    out += line("DisplayName", r.displayName);
    out += line("Comment", "");
    out += NL;
  }
  return out + NL;
}

base::Result<std::string> runPowerShell(SimMachine& m, const std::string& command) {
  auto fail = [](std::string text) -> base::Result<std::string> {
    return std::unexpected(base::Error(std::move(text)));
  };
  auto stages = splitPipeline(command);
  // A blank command succeeds with no output. In a longer pipeline, an empty stage is an error.
  if (stages.size() == 1 && stages[0].first.empty()) return std::string();
  // Done for all stages before the first one runs, so a line with an empty stage changes nothing
  // in the machine.
  for (const auto& [s, at] : stages)
    if (s.empty()) return fail(parseError("An empty pipe element is not allowed.", command, at));

  // Unset until a stage has produced rules. That differs from an empty list: a filter needs it
  // set, and removeRules takes its targets from it instead of from -Name.
  std::optional<Rules> piped;
  for (size_t i = 0; i < stages.size(); ++i) {
    auto [text, at] = stages[i];
    bool last = i + 1 == stages.size();
    if (text.starts_with("?") || iequals(text.substr(0, 5), "where")) {
      // A filter with nothing before it is reported as an unknown command, named by its text up to
      // the first blank or brace.
      if (!piped) return fail(notRecognised(text.substr(0, text.find_first_of(" {"))));
      auto r = filterRules(text, command, at, std::move(*piped));
      if (!r) return fail(r.error());
      piped = std::move(*r);
      if (last) return formatNrptRules(*piped);
      continue;
    }
    auto toks = tokenize(text, command, at);
    if (!toks) return fail(toks.error());
    if (toks->empty() || toks->front().kind == Tok::Comma) return fail(parseError("Unexpected token.", command, at));
    std::string name = toks->front().text;
    std::string lname = lower(name);
    std::string prog = programName(name);
    // Native programs are run only as a whole command: first stage here, and last by the check
    // that follows.
    if (i == 0 && (prog == "ipconfig" || prog == "netsh" || prog == "route" || prog == "arp")) {
      // Tested before the program runs, so a refused pipeline has no effect on the machine.
      if (!last) return fail(notRecognised(stages[1].first.substr(0, stages[1].first.find(' '))));
      std::vector<std::string> args;
      for (size_t k = 1; k < toks->size(); ++k) args.push_back((*toks)[k].text);
      // A native program's output is ordinary output, whatever its exit status.
      if (prog == "ipconfig") return runIpconfig(m, args).output;
      if (prog == "netsh") return runNetsh(m, nullptr, args).output;
      if (prog == "route") return runRoute(m, args).output;
      return runArp(m, args).output;
    }
    if (lname == "add-dnsclientnrptrule" && i == 0) {
      // The same order matters here: a rule added before this test would stay although the command
      // fails.
      if (!last) return fail(notRecognised(stages[1].first));
      auto r = addRule(m, *toks);
      if (!r) return fail(r.error());
      return *r;
    }
    if (lname == "get-dnsclientnrptrule" && i == 0) {
      auto r = getRules(m, *toks);
      if (!r) return fail(r.error());
      piped = std::move(*r);
      if (last) return formatNrptRules(*piped);
      continue;
    }
    if (lname == "remove-dnsclientnrptrule") {
      // Works as the first stage with -Name, or behind Get-DnsClientNrptRule and its filters with
      // their rules.
      auto r = removeRules(m, *toks, piped ? &*piped : nullptr);
      if (!r) return fail(r.error());
      if (!last) return fail(notRecognised(stages[i + 1].first));
      return *r;
    }
    // Also reached by a cmdlet or program that is known but not allowed at this place, such as
    // Get-DnsClientNrptRule as a second stage.
    return fail(notRecognised(name));
  }
  return std::string();
}

namespace {

// Holds the host weakly, so an open session does not keep the simulated machine alive. Once the
// host is gone or Exit has been called, Execute answers that the pipe has ended.
class SimPowerShellSession : public PowerShellSession {
 public:
  explicit SimPowerShellSession(std::weak_ptr<ModelHost> host) : host_(std::move(host)) {}

  // The instance reads its standard input line by line: a carriage return
  // or line feed in the text starts a new command, which runs whatever came
  // before it. A failing line does not stop the ones after it; the output
  // of every line is kept, also when one failed.
  PowerShellResult Execute(const std::string& command) override {
    auto h = host_.lock();
    if (!h || closed_) return std::unexpected(PowerShellError{base::Error("The pipe has been ended."), {}});
    return h->with([&](SimMachine& m) -> PowerShellResult {
      // The whole text is logged once, before faults are looked at, so commands that an injected
      // fault stops are in the log too.
      m.powerShellLog.push_back(command);
      // This fault stops the whole text before any line runs, while the faults in the loop replace
      // single lines.
      if (auto f = m.takeFault("ps.Execute")) return std::unexpected(PowerShellError{*f, {}});
      std::string output;
      std::vector<std::string> errors;
      size_t start = 0;
      // "a\r\nb" gives a, an empty piece between the two line ends, and b; the blank check drops
      // the empty one. When start equals the size, substr still works and gives an empty last
      // piece.
      while (start <= command.size()) {
        size_t end = command.find_first_of("\r\n", start);
        if (end == std::string::npos) end = command.size();
        std::string line = command.substr(start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        // The fault takes the line's place: the line does not run, and the fault supplies both its
        // output and its error text.
        if (auto f = SimMachine::takeCommandFault(m.powerShellFaults, line)) {
          output += f->standardOutput;
          errors.push_back(f->output);
          continue;
        }
        auto r = runPowerShell(m, line);
        if (r) output += *r;
        else errors.push_back(r.error().text());
      }
      // One failing line makes the whole result an error, but the output of the other lines goes
      // with it, and the changes they made to the machine remain.
      if (errors.empty()) return output;
      std::string text;
      for (const auto& e : errors) text += (text.empty() ? "" : NL) + e;
      return std::unexpected(PowerShellError{base::Error(text), output});
    });
  }
  void Exit() override { closed_ = true; }

 private:
  std::weak_ptr<ModelHost> host_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<PowerShellSession>> SimPowerShellFactory::Start() {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  auto started = h->with([](SimMachine& m) -> base::Status {
    // Checked before the counter, so a start that fails this way is not counted.
    if (auto f = m.takeFault("ps.Start")) return std::unexpected(*f);
    ++m.powerShellSessionsStarted;
    return {};
  });
  if (!started) return std::unexpected(started.error());
  // The session gets the factory's own handle and not the locked `h`, which would hold the host
  // for the session's lifetime only if it were stored.
  return std::unique_ptr<PowerShellSession>(std::make_unique<SimPowerShellSession>(host_));
}

}  // namespace platform::winmodel
