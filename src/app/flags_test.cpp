/*
 * Table tests for the command line parser and an exact comparison of the help text. Each table row
 * holds an argument list and the expected result; a loop parses the list and compares. The outcome
 * and the error text are compared for every row, the parsed options just for rows that expect Run.
 * The arguments joined into a label identify the row when an expectation fails.
 */
#include <gtest/gtest.h>

#include "app/flags.h"

namespace norvak::app {
namespace {

using O = Flags::Outcome;

// Covers one and two dashes, inline and separate values, the places where parsing stops, help, and
// each kind of error message. For "-version=1 -config x" the inline "1" sets version, then "x" is
// consumed as the path, so both options show in one result.
TEST(ParseFlags, Forms) {
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config;
    bool version;
    std::string error;
    // Last and with a default, so that rows which don't concern this option can leave it out.
    bool hashPassword = false;
  };
  // Rows without a config option expect this default; "--config=" expects an empty path instead,
  // because a value given as empty still replaces the default.
  const std::string def = kDefaultConfigPath;
  const Case cases[] = {
      {{}, O::Run, def, false, ""},
      {{"-config", "/c.yaml"}, O::Run, "/c.yaml", false, ""},
      {{"--config", "/c.yaml"}, O::Run, "/c.yaml", false, ""},
      {{"-config=/c.yaml"}, O::Run, "/c.yaml", false, ""},
      {{"--config=/a=b"}, O::Run, "/a=b", false, ""},
      {{"--config="}, O::Run, "", false, ""},
      {{"-version"}, O::Run, def, true, ""},
      {{"--version"}, O::Run, def, true, ""},
      {{"--version=false"}, O::Run, def, false, ""},
      {{"-version=1", "-config", "x"}, O::Run, "x", true, ""},
      // A bool option does not take the next argument; parsing stops at "true".
      {{"-version", "true", "-bogus"}, O::Run, def, true, ""},
      // Arguments after the first non-option, or after "--", are ignored.
      {{"serve", "-version"}, O::Run, def, false, ""},
      {{"--", "-version"}, O::Run, def, false, ""},
      {{"-", "-version"}, O::Run, def, false, ""},
      {{"-config", "-version"}, O::Run, "-version", false, ""},
      {{"--hash-password"}, O::Run, def, false, "", true},
      {{"-hash-password=false", "-version"}, O::Run, def, true, "", false},
      {{"--hash-password", "-config", "x"}, O::Run, "x", false, "", true},
      {{"-hash-password=no"}, O::Error, def, false,
       "invalid boolean value \"no\" for -hash-password: parse error"},
      {{"-h"}, O::Help, def, false, ""},
      {{"--help"}, O::Help, def, false, ""},
      {{"-version", "-help"}, O::Help, def, true, ""},
      {{"-config"}, O::Error, def, false, "flag needs an argument: -config"},
      {{"--nope"}, O::Error, def, false, "flag provided but not defined: -nope"},
      {{"-v"}, O::Error, def, false, "flag provided but not defined: -v"},
      {{"-version=maybe"}, O::Error, def, false,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config"}, O::Error, def, false, "bad flag syntax: ---config"},
      {{"-=x"}, O::Error, def, false, "bad flag syntax: -=x"},
  };
  // Failures don't stop the loop, since EXPECT is used and not ASSERT: one run reports every row
  // that differs.
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    Flags f = ParseFlags(c.args);
    EXPECT_EQ(f.outcome, c.outcome) << label;
    EXPECT_EQ(f.error, c.error) << label;
    // For Help and Error rows the remaining columns are not compared, so the config and version
    // values written there have no effect on the result.
    if (c.outcome == O::Run) {
      EXPECT_EQ(f.configPath, c.config) << label;
      EXPECT_EQ(f.version, c.version) << label;
      EXPECT_EQ(f.hashPassword, c.hashPassword) << label;
    }
  }
}

// The snapshot may stand before or after the recover option, and both orders must give the same
// result. "--recover --snapshot" fails inside the loop for its missing value, before the check
// that ties the two options together is reached.
TEST(ParseFlags, RecoverAndItsSnapshot) {
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool recover;
    // Both strings are empty where nothing is expected: no snapshot chosen, or no error.
    std::string snapshot, error;
  } cases[] = {
      {{"--recover", "--config", "/c.yaml"}, O::Run, true, "", ""},
      {{"-recover", "-snapshot", "4f1c2a9b"}, O::Run, true, "4f1c2a9b", ""},
      {{"--snapshot=4f1c2a9b", "--recover"}, O::Run, true, "4f1c2a9b", ""},
      {{"-recover=false"}, O::Run, false, "", ""},
      // A snapshot alone would be ignored silently by a normal start.
      {{"--snapshot", "4f1c2a9b"}, O::Error, false, "", "-snapshot is given with -recover only"},
      {{"--recover", "--snapshot"}, O::Error, true, "", "flag needs an argument: -snapshot"},
      {{"--recover=later"}, O::Error, false, "", "invalid boolean value \"later\" for -recover: parse error"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    Flags f = ParseFlags(c.args);
    EXPECT_EQ(f.outcome, c.outcome) << label;
    EXPECT_EQ(f.error, c.error) << label;
    // The recover and snapshot columns count for Run rows alone; "--recover --snapshot" lists
    // recover as true, but its outcome is Error, so that value is not compared.
    if (c.outcome == O::Run) {
      EXPECT_EQ(f.recover, c.recover) << label;
      EXPECT_EQ(f.snapshot, c.snapshot) << label;
    }
  }
}

// Compares the whole text, so a change to any description, to the indentation or to
// kDefaultConfigPath has to be made here as well. The path is expected in double quotes, as
// util::Quote writes it.
TEST(Usage, NamesTheOptionsWithDescriptionsAndDefault) {
  EXPECT_EQ(Usage("norvak-controller"),
            "Usage of norvak-controller:\n"
            "  -config string\n"
            "    \tPath to configuration file (default "
            "\"/opt/docker/norvak-controller/controller.yaml\")\n"
            "  -hash-password\n"
            "    \tRead a password from standard input, print its bcrypt hash and exit\n"
            "  -recover\n"
            "    \tOn a new machine with an empty stacks directory: restore the stacks, database dumps and\n"
            "    \tconfiguration from the backups (the off-site repository when backup.remote.repo is set),\n"
            "    \tstart every deployed app, load its database and exit (0 only when every app came back)\n"
            "  -snapshot string\n"
            "    \tThe snapshot to recover from, with -recover (default: the newest)\n"
            "  -version\n"
            "    \tShow version and exit\n");
}

}  // namespace
}  // namespace norvak::app
