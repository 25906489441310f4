/*
 * Registers typed options and parses an argument list into them. Each add method stores the
 * default in the caller's variable and keeps a Flag whose setter holds a raw pointer to that
 * variable, so the variables must outlive any parse. parse looks an option up by its long or short
 * name, works out its value text and hands it to the setter. Values are stored as they are met, so
 * an error part-way leaves the earlier ones in place. Registration order decides which of two
 * options with the same name is found, and the order of the help lines.
 */
#include "base/flags.h"

#include <charconv>

#include <fmt/format.h>

namespace base {

void FlagSet::addUint16(uint16_t* t, const std::string& name, char s, uint16_t def, const std::string& help) {
  *t = def;
  flags_.push_back(std::make_unique<Flag>(Flag{name, s, help, std::to_string(def), false, "uint16",
                                               [t](const std::string& v) -> Status {
                                                 // Parsed into a wider type so that a number above
                                                 // 65535 is seen rather than wrapped: "70000" is out
                                                 // of range, while "80x", "-1" and an empty value are
                                                 // invalid syntax.
                                                 unsigned long n = 0;
                                                 auto r = std::from_chars(v.data(), v.data() + v.size(), n);
                                                 // On overflow from_chars still moves past the
                                                 // digits, so a long run of digits gets past this
                                                 // check and is reported as out of range below.
                                                 if (v.empty() || r.ec == std::errc::invalid_argument ||
                                                     r.ptr != v.data() + v.size())
                                                   return fail(fmt::format("parsing \"{}\": invalid syntax", v));
                                                 if (r.ec == std::errc::result_out_of_range || n > 0xffff)
                                                   return fail(fmt::format("parsing \"{}\": value out of range", v));
                                                 *t = static_cast<uint16_t>(n);
                                                 return {};
                                               }}));
}

void FlagSet::addString(std::string* t, const std::string& name, char s, std::string def, const std::string& help) {
  *t = def;
  // An empty default is stored as empty text, which makes defaults() leave out the "(default ...)"
  // part.
  flags_.push_back(std::make_unique<Flag>(Flag{name, s, help, def.empty() ? "" : fmt::format("\"{}\"", def), false,
                                               "string", [t](const std::string& v) -> Status {
                                                 *t = v;
                                                 return {};
                                               }}));
}

void FlagSet::addBool(bool* t, const std::string& name, char s, bool def, const std::string& help) {
  *t = def;
  // Likewise, a default of false isn't shown in the help. The empty type name keeps a value
  // placeholder from being printed after the option.
  flags_.push_back(std::make_unique<Flag>(Flag{name, s, help, def ? "true" : "", true, "",
                                               [t](const std::string& v) -> Status {
                                                 if (v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE")
                                                   *t = true;
                                                 else if (v == "false" || v == "0" || v == "f" || v == "F" ||
                                                          v == "FALSE")
                                                   *t = false;
                                                 else
                                                   return fail(fmt::format("parsing \"{}\": invalid syntax", v));
                                                 return {};
                                               }}));
}

void FlagSet::addStringList(std::vector<std::string>* t, const std::string& name, char s, const std::string& help) {
  // Lists have no default; whatever the caller's vector held is dropped here, at registration, not
  // at parse time.
  t->clear();
  flags_.push_back(std::make_unique<Flag>(Flag{name, s, help, "", false, "strings", [t](const std::string& v) -> Status {
                                                 size_t start = 0;
                                                 for (;;) {
                                                   size_t comma = v.find(',', start);
                                                   // For the last piece comma is npos, and the huge
                                                   // count makes substr run to the end. "a,,b" gives
                                                   // "a", "" and "b", and an empty value adds one empty
                                                   // string.
                                                   t->push_back(v.substr(start, comma - start));
                                                   if (comma == std::string::npos) break;
                                                   start = comma + 1;
                                                 }
                                                 return {};
                                               }}));
}

// The pointer stays good when more options are added, since flags_ owns each Flag through a
// unique_ptr.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

FlagSet::Flag* FlagSet::findShort(char c) {
  for (auto& f : flags_)
    if (f->shortName == c) return f.get();
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult res;
  auto error = [&](std::string text) {
    res.outcome = Outcome::Error;
    res.error = std::move(text);
    return res;
  };
  // Names the option in both forms when it has a short one, whichever form the user typed, as in:
  // invalid argument "x" for "-l, --listenport" flag.
  auto invalid = [&](const Flag& f, const std::string& v, const Error& e) {
    std::string label = f.shortName ? fmt::format("-{}, --{}", f.shortName, f.name) : "--" + f.name;
    return error(fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", v, label, e.text()));
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      res.positional.insert(res.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 2 && a.starts_with("--")) {
      std::string body = a.substr(2);
      auto eq = body.find('=');
      // Without "=", eq is npos and the name is the whole body. Only the first "=" splits, so
      // "--name=a=b" gives the value "a=b".
      std::string name = body.substr(0, eq);
      Flag* f = find(name);
      if (!f) {
        // Tested after the lookup has failed, so that a registered "help" option takes precedence.
        if (name == "help") {
          res.outcome = Outcome::Help;
          return res;
        }
        return error("unknown flag: --" + name);
      }
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (f->isBool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it stands, even when it begins with a dash.
        value = args[++i];
      } else {
        return error("flag needs an argument: --" + name);
      }
      if (auto r = f->set(value); !r) return invalid(*f, value, r.error());
      continue;
    }
    // A lone "-" doesn't enter here and ends up among the positional arguments.
    if (a.size() > 1 && a[0] == '-') {
      // A cluster of short options; a value-taking one consumes the rest.
      for (size_t j = 1; j < a.size(); ++j) {
        char c = a[j];
        Flag* f = findShort(c);
        if (!f) {
          if (c == 'h') {
            res.outcome = Outcome::Help;
            return res;
          }
          return error(fmt::format("unknown shorthand flag: '{}' in {}", c, a));
        }
        std::string value;
        // Covers "-l=8119": with j at the "l", j + 2 is where "8119" starts. Setting j to the size
        // ends the cluster, as the value has used up the rest.
        if (j + 1 < a.size() && a[j + 1] == '=') {
          value = a.substr(j + 2);
          j = a.size();
        } else if (f->isBool) {
          value = "true";
        } else if (j + 1 < a.size()) {
          value = a.substr(j + 1);
          j = a.size();
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return error(fmt::format("flag needs an argument: '{}' in -{}", c, c));
        }
        if (auto r = f->set(value); !r) return invalid(*f, value, r.error());
      }
      continue;
    }
    res.positional.push_back(a);
  }
  return res;
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& f : flags_) {
    // The six spaces match the width of "  -l, ", so long names line up whether or not there is a
    // short one.
    std::string left = f->shortName ? fmt::format("  -{}, --{}", f->shortName, f->name) : fmt::format("      --{}", f->name);
    if (!f->typeName.empty()) left += " " + f->typeName;
    // Pads the left part to 30 columns; a longer one isn't cut and pushes its help text to the
    // right.
    out += fmt::format("{:<30} {}", left, f->help);
    if (!f->defText.empty()) out += fmt::format(" (default {})", f->defText);
    out += "\n";
  }
  return out;
}

}  // namespace base
