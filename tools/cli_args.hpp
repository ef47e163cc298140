// The publisher tools' command-line parser: positional arguments (one, one or more, or any number
// with a default), options with defaults, required options, flags, options read as real numbers,
// help texts and a description. Usage errors print the usage and "<prog>: error: ..." on standard
// error and end with 2; -h/--help prints the usage, the description and the help and ends with 0.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::cli {

// Declarations come first: a tool registers its positionals, options and flags, calls parse, then
// reads the results through the const getters. parse sorts the words into option values, kept in
// values_ under a normalised key, and free words, which it then deals out to the positionals in
// declaration order into lists_. Both maps are filled only there. The usage and help texts are
// built from the same declarations, so a new argument shows up in them without further work. Wrong
// input ends the process through fail, so code after parse can rely on required arguments being
// present.
class Args {
 public:
  enum class Count { One, OneOrMore, Any };

  Args(std::string prog, std::string description) : prog_(std::move(prog)), description_(std::move(description)) {}

  // A OneOrMore or Any positional takes all the free words still left, so a One declared after it
  // would be reported missing. dflt has an effect for Any alone.
  void positional(std::string name, std::string help, Count count = Count::One, std::vector<std::string> dflt = {}) {
    positionals_.push_back({std::move(name), std::move(help), count, std::move(dflt)});
  }
  void option(std::string name, std::string help, std::optional<std::string> dflt = std::nullopt,
              bool required = false, bool real = false) {
    options_.push_back({std::move(name), std::move(help), std::move(dflt), required, false, real});
  }
  void flag(std::string name, std::string help) { options_.push_back({std::move(name), std::move(help), {}, false, true, false}); }

  // Parses or ends the process (usage error: 2, help: 0).
  void parse(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    std::vector<std::string> free;
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string& x = a[i];
      if (x == "-h" || x == "--help") {
        std::fputs(help().c_str(), stdout);
        std::exit(0);
      }
      // Words after -- become positionals even with a leading dash, which is how a file named -x
      // can be passed.
      if (x == "--") {
        free.insert(free.end(), a.begin() + long(i) + 1, a.end());
        break;
      }
      // A lone dash and negative numbers such as -5 are free words, not options.
      if (x.size() > 1 && x[0] == '-' && !number(x)) {
        const size_t eq = x.find('=');
        const std::string name = x.substr(0, eq);
        const Option* o = find(name);
        if (!o) fail("unrecognized arguments: " + x);
        if (o->is_flag) {
          if (eq != std::string::npos) fail("argument " + name + ": ignored explicit argument '" + x.substr(eq + 1) + "'");
          values_[key(o->name)] = "1";
          continue;
        }
        std::string v;
        if (eq != std::string::npos) {
          v = x.substr(eq + 1);
        } else {
          // The next word serves as the value unless it looks like an option: --shift -2 takes -2,
          // while --shift --out is an error.
          if (i + 1 >= a.size() || (a[i + 1].size() > 1 && a[i + 1][0] == '-' && !number(a[i + 1])))
            fail("argument " + name + ": expected one argument");
          v = a[++i];
        }
        if (o->real && !number(v)) fail("argument " + name + ": invalid float value: '" + v + "'");
        // A repeated option overwrites its earlier value, so the last one given wins.
        values_[key(o->name)] = v;
      } else {
        free.push_back(x);
      }
    }
    // Missing names are gathered across positionals and options first, so that one message lists
    // them all.
    std::vector<std::string> missing;
    size_t at = 0;
    for (const auto& p : positionals_) {
      if (p.count == Count::One) {
        if (at < free.size()) lists_[p.name] = {free[at++]};
        else missing.push_back(p.name);
      } else {
        std::vector<std::string> rest(free.begin() + long(std::min(at, free.size())), free.end());
        at = free.size();
        if (rest.empty() && p.count == Count::OneOrMore) missing.push_back(p.name);
        lists_[p.name] = rest.empty() ? p.dflt : rest;
      }
    }
    for (const auto& o : options_)
      if (o.required && !values_.count(key(o.name))) missing.push_back(o.name);
    if (!missing.empty()) {
      std::string s;
      for (const auto& m : missing) s += (s.empty() ? "" : ", ") + m;
      fail("the following arguments are required: " + s);
    }
    // Words are left over only when no positional takes the rest: two free words for a single One
    // leave the second here.
    if (at < free.size()) {
      std::string s;
      for (size_t i = at; i < free.size(); ++i) s += (s.empty() ? "" : " ") + free[i];
      fail("unrecognized arguments: " + s);
    }
  }

  // Looks for a given value, then the option's default, then a positional's first word, and
  // returns an empty string otherwise. The default is found by the exact declared name, dashes
  // included.
  std::string get(const std::string& name) const {
    if (auto it = values_.find(key(name)); it != values_.end()) return it->second;
    if (const Option* o = find(name); o && o->dflt) return *o->dflt;
    if (auto it = lists_.find(name); it != lists_.end() && !it->second.empty()) return it->second[0];
    return {};
  }
  // True only for a value given on the command line; a default does not count.
  bool has(const std::string& name) const { return values_.count(key(name)) > 0; }
  bool on(const std::string& flag) const { return values_.count(key(flag)) > 0; }
  // An empty or non-numeric text reads as 0. parse checks the given values of options declared
  // real, but not their defaults.
  double real(const std::string& name) const { return std::strtod(get(name).c_str(), nullptr); }
  // Throws std::out_of_range for a name that is not a declared positional.
  const std::vector<std::string>& list(const std::string& name) const { return lists_.at(name); }

  std::string usage() const {
    std::string u = "usage: " + prog_ + " [-h]";
    for (const auto& o : options_) {
      std::string part = o.name + (o.is_flag ? "" : " " + metavar(o.name));
      u += " " + (o.required ? part : "[" + part + "]");
    }
    for (const auto& p : positionals_) {
      if (p.count == Count::One) u += " " + p.name;
      else if (p.count == Count::OneOrMore) u += " " + p.name + " [" + p.name + " ...]";
      else u += " [" + p.name + " ...]";
    }
    return u + "\n";
  }
  std::string help() const {
    std::string h = usage() + "\n" + description_ + "\n";
    if (!positionals_.empty()) {
      h += "\npositional arguments:\n";
      for (const auto& p : positionals_) h += line(p.name, p.help);
    }
    h += "\noptions:\n" + line("-h, --help", "show this help message and exit");
    for (const auto& o : options_) h += line(o.name + (o.is_flag ? "" : " " + metavar(o.name)), o.help);
    return h;
  }
  [[noreturn]] void fail(const std::string& error) const {
    std::fputs(usage().c_str(), stderr);
    std::fprintf(stderr, "%s: error: %s\n", prog_.c_str(), error.c_str());
    std::exit(2);
  }

 private:
  struct Positional {
    std::string name, help;
    Count count;
    std::vector<std::string> dflt;
  };
  // Filled by position in option and flag, so the order of these fields must match those two
  // initialisers.
  struct Option {
    std::string name, help;
    std::optional<std::string> dflt;
    bool required, is_flag, real;
  };
  // Drops leading dashes and turns underscores into dashes, so --out_dir and --out-dir both give
  // out-dir.
  static std::string key(const std::string& name) {
    std::string k = name;
    while (!k.empty() && k[0] == '-') k.erase(0, 1);
    for (auto& c : k)
      if (c == '_') c = '-';
    return k;
  }
  static std::string metavar(const std::string& name) {
    std::string m = key(name);
    for (auto& c : m) c = c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }
  // The whole text must convert: 1e3 and -2.5 pass, while 3x, nan and an empty text do not.
  static bool number(const std::string& s) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && !std::isnan(v);
  }
  // Help text starts at column 24. A left part of 21 characters makes 23 with the indent and gets
  // one space; one of 22 pushes the help onto its own line.
  static std::string line(const std::string& left, const std::string& help) {
    std::string l = "  " + left;
    if (help.empty()) return l + "\n";  // an option without help is listed alone
    if (l.size() < 24) l.resize(24, ' ');
    else l += "\n" + std::string(24, ' ');
    return l + help + "\n";
  }
  const Option* find(const std::string& name) const {
    for (const auto& o : options_)
      if (o.name == name) return &o;
    return nullptr;
  }
  std::string prog_, description_;
  std::vector<Positional> positionals_;
  std::vector<Option> options_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> lists_;
};

}  // namespace pelorin::cli
