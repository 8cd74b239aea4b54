// Scans and status refreshes against readers and writers running at the same time.

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "stacks/manager.h"
#include "stacks/test_fixture.h"

namespace norvak::stacks {
namespace {

using namespace std::chrono_literals;
using testfix::Env;
using testing::FakeRunner;

// A "docker ps" that hangs until released, as a stopped engine daemon does.
struct HungEngine {
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> listings{0};

  void Install(Env& e, std::string psOut) {
    e.runner->SetHandler([this, psOut](const util::Command& c) {
      if (!testfix::isEngineList(c)) return FakeRunner::Ok("");
      ++listings;
      released.wait();
      return FakeRunner::Ok(psOut);
    });
  }
  void WaitForListings(int n) {
    for (int i = 0; i < 1000 && listings.load() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(listings.load(), n);
  }
};

// Readers answer from the last known states while a scan and a refresh wait on the
// engine; the engine's answer then lands in one step.
TEST(ScanConcurrency, ReadersDoNotWaitForAHungEngine) {
  Env e;
  e.addStack("web", "display_name: Web\n", testfix::kDeployedApp);
  e.addStack("db", "display_name: DB\n");
  e.listing("web-app-1\timg:1\trunning\tUp 1 hour\tweb\n");
  e.make();
  ASSERT_TRUE(e.mgr->ScanStacks());
  ASSERT_EQ(e.mgr->GetStack("web")->State, kStateRunning);

  HungEngine engine;
  engine.Install(e, "web-app-1\timg:1\texited\tExited (0) 1 second ago\tweb\n");
  e.addStack("new");  // found by the hung scan, visible only once it is applied
  auto scan = std::async(std::launch::async, [&] { return e.mgr->ScanStacks(); });
  auto refresh = std::async(std::launch::async, [&] { return e.mgr->RefreshStatus(); });
  engine.WaitForListings(1);

  auto readers = std::async(std::launch::async, [&] {
    auto list = e.mgr->GetStacks();
    auto one = e.mgr->GetStack("web");
    auto cfg = e.mgr->LoadAppConfigByName("web");
    auto committed = e.mgr->CommittedMemory();
    (void)committed;
    return std::make_tuple(list, one, cfg);
  });
  ASSERT_EQ(readers.wait_for(5s), std::future_status::ready) << "readers waited for the engine";
  auto [list, one, cfg] = readers.get();
  EXPECT_EQ(list.size(), 2u);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->State, kStateRunning);
  EXPECT_TRUE(cfg);
  // The refresh waits for the scan, not beside it: one listing at a time.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine.listings.load(), 1);

  engine.release.set_value();
  ASSERT_TRUE(scan.get());
  ASSERT_TRUE(refresh.get());
  EXPECT_EQ(engine.listings.load(), 2);
  EXPECT_EQ(e.mgr->GetStack("web")->State, kStateStopped);
  EXPECT_TRUE(e.mgr->GetStack("new"));
}

// Files written moments before a scan are read again at the next one (their time
// stamps cannot show a second change within the same clock tick); waiting past
// that window makes the counts below exact.
void settle() { std::this_thread::sleep_for(150ms); }

// A rescan of unchanged stacks parses no file; a rewritten, added or removed file
// is read again, and a file that does not parse is reported at every scan.
TEST(ScanConcurrency, FilesAreParsedOnlyWhenChanged) {
  Env e;
  for (int i = 0; i < 5; ++i) e.addStack("s" + std::to_string(i), "display_name: S\n", testfix::kDeployedApp);
  e.addStack("broken", "display_name: [\n");
  e.listing("");
  e.make();
  settle();
  ASSERT_TRUE(e.mgr->ScanStacks());
  const uint64_t first = e.mgr->StackFileReads();
  EXPECT_EQ(first, 12u);

  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_EQ(e.mgr->StackFileReads(), first + 1) << "only the broken metadata is read again";

  // Same size, new content: the stamp still differs (modification/change time).
  e.tmp.Write("stacks/s1/.norvak.yml", "display_name: T\n");
  // Replaced by rename (new inode), as atomic writers do.
  e.tmp.Write("stacks/s2/app.yaml.tmp", "deployed: false\n");
  std::filesystem::rename(e.tmp.path() / "stacks/s2/app.yaml.tmp", e.tmp.path() / "stacks/s2/app.yaml");
  std::filesystem::remove(e.tmp.path() / "stacks/s3/app.yaml");
  e.tmp.Write("stacks/s4/app.yaml", "deployed: true\nenv: {A: b}\n");
  settle();
  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_EQ(e.mgr->StackFileReads(), first + 1 + 5);
  EXPECT_EQ(e.mgr->GetStack("s1")->Meta.DisplayName, "T");
  EXPECT_FALSE(e.mgr->GetStack("s2")->Deployed);
  EXPECT_FALSE(e.mgr->GetStack("s3")->Deployed);
  EXPECT_FALSE(e.mgr->GetStack("s3")->AppConfig);
  EXPECT_EQ(e.mgr->GetStack("s4")->AppConfig->Env.at("A"), "b");
  EXPECT_TRUE(e.mgr->GetStack("s0")->Deployed);

  // A stack that goes and comes back is read afresh.
  std::filesystem::rename(e.tmp.path() / "stacks/s0", e.tmp.path() / "s0.away");
  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_FALSE(e.mgr->GetStack("s0"));
  std::filesystem::rename(e.tmp.path() / "s0.away", e.tmp.path() / "stacks/s0");
  const uint64_t before = e.mgr->StackFileReads();
  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_EQ(e.mgr->StackFileReads(), before + 3);  // s0's two files and the broken one
  EXPECT_TRUE(e.mgr->GetStack("s0")->Deployed);
}

// Two writes of the same size in quick succession, with a scan between them: the
// second is seen although size, inode and (within one tick) the times are equal.
TEST(ScanConcurrency, SecondQuickRewriteIsSeen) {
  Env e;
  e.addStack("web", "", "deployed: true\n");
  e.listing("");
  e.make();
  for (int round = 0; round < 5; ++round) {
    e.tmp.Write("stacks/web/app.yaml", "deployed: true\n");
    ASSERT_TRUE(e.mgr->ScanStacks());
    ASSERT_TRUE(e.mgr->GetStack("web")->Deployed);
    e.tmp.Write("stacks/web/app.yaml", "deployed: no\n\n\n");  // the same 15 bytes
    ASSERT_TRUE(e.mgr->ScanStacks());
    EXPECT_FALSE(e.mgr->GetStack("web")->Deployed) << "round " << round;
  }
}

// A deploy that writes "app.yaml" and sets the registry while a scan waits on the
// engine (having read the old file) is not undone by that scan.
TEST(ScanConcurrency, DeployDuringAScanKeepsItsState) {
  Env e;
  e.addStack("notes", "display_name: Notes\n");
  e.listing("");
  e.make();
  e.mgr->SetTotalMemoryReader([]() -> util::Result<int64_t> { return 8192; });
  ASSERT_TRUE(e.mgr->ScanStacks());
  ASSERT_FALSE(e.mgr->GetStack("notes")->Deployed);

  std::promise<void> upSeen;
  std::future<util::Result<std::string>> deploy;
  bool first = true;
  e.runner->SetHandler([&](const util::Command& c) {
    if (testfix::isEngineList(c) && first) {
      first = false;
      // The scan has read the old "app.yaml"; the deploy runs now, up to its
      // compose command, and then waits for the scan to finish.
      deploy = std::async(std::launch::async, [&] { return e.mgr->DeployStack("notes", {}); });
      upSeen.get_future().wait_for(10s);
      return FakeRunner::Ok("");
    }
    if (testfix::isCompose(c) && testfix::composeArgs(c) == std::vector<std::string>{"up", "-d"})
      upSeen.set_value();
    return FakeRunner::Ok("");
  });
  ASSERT_TRUE(e.mgr->ScanStacks());
  auto warning = deploy.get();
  ASSERT_TRUE(warning) << warning.error().text();
  auto s = e.mgr->GetStack("notes");
  EXPECT_TRUE(s->Deployed);
  ASSERT_TRUE(s->AppConfig);
  EXPECT_TRUE(s->AppConfig->Deployed);
  EXPECT_EQ(s->State, kStateStopped);

  // The next scan reads the new file and agrees.
  e.listing("");
  ASSERT_TRUE(e.mgr->ScanStacks());
  EXPECT_TRUE(e.mgr->GetStack("notes")->Deployed);
}

}  // namespace
}  // namespace norvak::stacks
