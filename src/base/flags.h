#pragma once
// POSIX-style command-line options with long and short names: "--name=v",
// "--name v", "-n v", "-nv", "-n=v"; boolean options take no value (or
// "--name=false"); "--" ends the options; options and positional arguments
// may be interleaved.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  void addUint16(uint16_t* target, const std::string& name, char shortName, uint16_t def, const std::string& help);
  void addString(std::string* target, const std::string& name, char shortName, std::string def,
                 const std::string& help);
  void addBool(bool* target, const std::string& name, char shortName, bool def, const std::string& help);
  // Repeatable; each value is split at commas.
  void addStringList(std::vector<std::string>* target, const std::string& name, char shortName,
                     const std::string& help);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;  // for Outcome::Error, e.g. "unknown flag: --x"
    std::vector<std::string> positional;
  };
  // `args` excludes the program path. "-h"/"--help" give Outcome::Help
  // unless defined as options.
  ParseResult parse(const std::vector<std::string>& args);

  // "  -l, --listenport uint16   help (default 8119)" lines.
  std::string defaults() const;

 private:
  struct Flag {
    std::string name;
    char shortName = 0;
    std::string help;
    std::string defText;
    bool isBool = false;
    std::string typeName;
    std::function<Status(const std::string&)> set;
  };
  Flag* find(const std::string& name);
  Flag* findShort(char c);
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace base
