/*
 * Pins the text that the engine parsers accept and the exact docker argument lists that the
 * command builders produce. The parser tests feed literal tab-separated listings straight to the
 * parse functions, so no runner is involved. The command tests either compare a built command or
 * pass a fake runner and look at the calls it recorded or the error made from its result. No
 * docker is started by the shown tests.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testing/fake_runner.h"

namespace norvak::engine {
namespace {

TEST(EngineParse, ContainerRowsKeepTabsInTheProjectColumnAndSkipShortLines) {
  // Five input lines give three rows: the two-column line and the blank one are dropped. The
  // "plain" line survives because its trailing tab still makes a fifth, empty column, and "odd"
  // has a sixth piece that must stay joined to the fifth.
  auto rows = ParseContainerRows(
      "web_app_1\timg:1\trunning\tUp 2 hours (healthy)\tweb\n"
      "short\tline\n"
      "\n"
      "plain\tbusybox\texited\tExited (0) 1 minute ago\t\n"
      "odd\ti\trunning\tUp\tpro\tject\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "web_app_1");
  EXPECT_EQ(rows[0].Status, "Up 2 hours (healthy)");
  EXPECT_EQ(rows[0].Project, "web");
  EXPECT_EQ(rows[1].Project, "");
  EXPECT_EQ(rows[2].Project, "pro\tject");
}

TEST(EngineParse, StatsRowsNeedFiveColumns) {
  auto rows = ParseStatsRows("a\t0.15%\t12MiB / 1GiB\t1kB / 2kB\t0B / 0B\nbroken\t1%\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MemUsage, "12MiB / 1GiB");
  EXPECT_EQ(rows[0].BlockIO, "0B / 0B");
}

TEST(EngineParse, ContainerDetailsOfAnUpdate) {
  // The second line covers the odd values: "<no value>" is what a Go template prints for a missing
  // key, two tabs in a row mean an empty health, and "x" is no number. Each must become a default
  // without costing the row. Both names lose their leading "/".
  auto rows = ParseContainerDetails(
      "abc\t/shop_app_1\tsha256:11\treg/app:latest\tapp\trunning\thealthy\t2\t2027-01-02T10:00:00.5Z\n"
      "def\t/shop_db_1\tsha256:22\treg/pg:15\t<no value>\trestarting\t\tx\t0001-01-01T00:00:00Z\n"
      "short\tline\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "shop_app_1");
  EXPECT_EQ(rows[0].ImageID, "sha256:11");
  EXPECT_EQ(rows[0].Reference, "reg/app:latest");
  EXPECT_EQ(rows[0].Service, "app");
  EXPECT_EQ(rows[0].Health, "healthy");
  EXPECT_EQ(rows[0].RestartCount, 2);
  EXPECT_EQ(rows[1].Service, "");  // no such label
  EXPECT_EQ(rows[1].Health, "");
  EXPECT_EQ(rows[1].RestartCount, 0);  // unreadable count
  EXPECT_EQ(rows[1].StartedAt, "0001-01-01T00:00:00Z");
}

TEST(EngineCommands, UpdateCommandLines) {
  testing::FakeRunner fake;
  ASSERT_TRUE(TagImage(fake, "sha256:11", "reg/app:latest"));
  ASSERT_TRUE(ImageID(fake, "reg/app:latest"));
  ASSERT_TRUE(ProjectContainerIDs(fake, "shop"));
  // An empty ID list must succeed without reaching the runner, since "docker inspect" without a
  // target is an error. Five functions are called here but four calls are expected, and calls[3]
  // is therefore the inspect of "a" and "b".
  ASSERT_TRUE(InspectContainers(fake, {}));  // nothing to run
  ASSERT_TRUE(InspectContainers(fake, {"a", "b"}));
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"tag", "sha256:11", "reg/app:latest"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"image", "inspect", "--format", "{{.Id}}", "reg/app:latest"}));
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"ps", "-a", "-q", "--no-trunc", "--filter",
                                                     "label=com.docker.compose.project=shop"}));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"inspect", "--format", kInspectDetailFormat, "a", "b"}));
}

TEST(EngineCommands, ExecPassesSecretsByNameOnly) {
  // The "-e" argument carries the bare name, without "=value", because command-line arguments can
  // be read in the process list.
  auto cmd = ExecCommand("c1", {"MYSQL_PWD"}, {"mariadb-dump", "-u", "root", "db"});
  EXPECT_EQ(cmd.program, "docker");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"exec", "-e", "MYSQL_PWD", "c1", "mariadb-dump", "-u",
                                                "root", "db"}));
}

TEST(EngineCommands, ComposeForms) {
  // The two-word form is split, with "compose" as the first argument; the hyphenated form is a
  // program of its own and adds no argument.
  EXPECT_EQ(ComposeCommand("docker compose", {"up", "-d"}).args,
            (std::vector<std::string>{"compose", "up", "-d"}));
  auto v1 = ComposeCommand("docker-compose", {"down"});
  EXPECT_EQ(v1.program, "docker-compose");
  EXPECT_EQ(v1.args, (std::vector<std::string>{"down"}));
}

TEST(EngineCommands, AKillAtTheLimitSaysSoInsteadOfTheSignal) {
  testing::FakeRunner runner;
  // Reports both a signal and a timeout, as a run killed at its limit does. The error must name
  // the limit, and the "stderr: " line stays even when nothing was captured.
  runner.SetHandler([](const util::Command&) {
    util::ProcessResult r;
    r.started = true;
    r.signal = 9;
    r.timedOut = true;
    return r;
  });
  auto out = Output(runner, {"ps"}, std::chrono::seconds(30));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exec docker ps: timed out after 30s\nstderr: ");
}

}  // namespace
}  // namespace norvak::engine
