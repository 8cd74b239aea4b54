#pragma once

#include <string>
#include <vector>

namespace norvak::app {

inline constexpr char kDefaultConfigPath[] = "/opt/docker/norvak-controller/controller.yaml";

// The command line, read the way the usual single-dash flag parsers read it:
// "-config x", "--config=x", "-version", "--version=false"; parsing stops at the
// first argument that is not an option (or after "--"), and the rest is ignored.
struct Flags {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  std::string configPath = kDefaultConfigPath;
  bool version = false;
  // "-hash-password": read a password from standard input, print its bcrypt hash
  // for web.password_hash, exit (the configuration is not read).
  bool hashPassword = false;
  // "-recover": on a new machine, bring every app back with its data from the
  // backups (the off-site repository when configured), then exit; "-snapshot ID"
  // picks the snapshot (default: the newest).
  bool recover = false;
  std::string snapshot;
  std::string error;  // for Error: e.g. "flag provided but not defined: -foo"
};

Flags ParseFlags(const std::vector<std::string>& args);  // args without the program name

// "Usage of <program>:\n" and the options with their descriptions and default.
std::string Usage(const std::string& program);

}  // namespace norvak::app
