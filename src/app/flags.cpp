/*
 * Turns the argument list into a Flags value and builds the help text that describes the same
 * options. ParseFlags walks the arguments once from the left, strips the dashes, splits off an
 * inline value and stores the result by name; boolean values go through parseBool. It neither
 * prints nor exits: the caller acts on the outcome field. A new option needs a branch in
 * ParseFlags and an entry in Usage.
 */
#include "app/flags.h"

#include "util/gofmt.h"

namespace norvak::app {

namespace {

// Reads a boolean option value the way strconv.ParseBool does.
bool parseBool(const std::string& v, bool* out) {
  // The match is exact, so "yes", "tRUE" or an empty value fits neither list, and out is then left
  // untouched.
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (v == t) return *out = true, true;
  for (const char* f : kFalse)
    if (v == f) return *out = false, true;
  return false;
}

}  // namespace

Flags ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  // Returns a copy of f, so an error result still carries the options read before the bad one.
  auto fail = [&f](std::string msg) {
    f.outcome = Flags::Outcome::Error;
    f.error = std::move(msg);
    return f;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" is too short to be an option and ends the parsing like "serve" does.
    if (s.size() < 2 || s[0] != '-') break;  // first non-option argument
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    // At most two dashes are stripped: "---config" leaves "-config" and "-=x" leaves "=x", both
    // rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "--config=/a=b" gives the value "/a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "config" || name == "snapshot") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Takes the next argument whatever it looks like, even "-version"; the increment keeps the
        // loop from reading it again as an option.
        value = args[++i];
      }
      (name == "config" ? f.configPath : f.snapshot) = value;
    } else if (name == "version" || name == "hash-password" || name == "recover") {
      bool b = true;
      if (hasValue && !parseBool(value, &b))
        return fail("invalid boolean value " + util::Quote(value) + " for -" + name + ": parse error");
      (name == "version" ? f.version : name == "recover" ? f.recover : f.hashPassword) = b;
    } else if (name == "h" || name == "help") {
      f.outcome = Flags::Outcome::Help;
      return f;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  // Checked after the loop, so the two options may come in either order.
  if (!f.snapshot.empty() && !f.recover) return fail("-snapshot is given with -recover only");
  return f;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n" +
         "  -config string\n"
         "    \tPath to configuration file (default " +
         util::Quote(kDefaultConfigPath) + ")\n" +
         "  -hash-password\n"
         "    \tRead a password from standard input, print its bcrypt hash and exit\n"
         "  -recover\n"
         "    \tOn a new machine with an empty stacks directory: restore the stacks, database dumps and\n"
         "    \tconfiguration from the backups (the off-site repository when backup.remote.repo is set),\n"
         "    \tstart every deployed app, load its database and exit (0 only when every app came back)\n"
         "  -snapshot string\n"
         "    \tThe snapshot to recover from, with -recover (default: the newest)\n"
         "  -version\n"
         "    \tShow version and exit\n";
}

}  // namespace norvak::app
