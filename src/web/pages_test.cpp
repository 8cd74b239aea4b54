/*
 * Checks that what the admin pages show agrees with the data behind them. A test fills plain model
 * structs such as a stack, a host reading or a backup status, lets a view's Build turn them into
 * display strings and flags, and compares those word for word. Many tests go on to Fill a template
 * dictionary, Render the page and search the HTML, which also covers escaping and the parts shown
 * conditionally; the TemplateSet has to Load before it can Render. The last test instead sends
 * requests through a whole Server. Test data lives in locals, so the tests can run in any order.
 */
#include "web/pages.h"

#include <cmath>
#include <map>
#include <memory>
#include <regex>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include "backup/manager.h"
#include "stacks/test_fixture.h"
#include "web/backup_view.h"
#include "web/server.h"
#include "web/templates.h"
#include "util/zone.h"

namespace norvak::web {
namespace {

// Runs MemoryInfo::Compute over a table of figures in MB and compares the results field by field.
// The limits that matter: usable memory is the total less the reserve, a request blocks when the
// sum after it exceeds the usable part, and the overcommit warning compares the sum of limits with
// the full total. Sums and products stop at the int64 maximum instead of wrapping.
TEST(MemoryInfo, TheAdmissionArithmeticForDisplay) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::optional<int64_t> total;
    int64_t reserved, committedReq, committedLimit;
    const char *request, *limit;
    MemoryInfo want;
  };
  // The first row, traced: 4096 - 512 leaves 3584 usable; 2048 committed plus 1G (1024) gives
  // 3072; 3072 * 100 / 3584 is 85 and 2048 * 100 / 3584 is 57, both cut down to whole numbers. In
  // the second row 5000 already exceeds 3584, yet without a new request nothing is blocked. With
  // zero usable memory both percentages are 0, so there is no division by zero. The two peak rows
  // give 3500 + 1024 = 4524, above 4096, and 3072 + 1024 = 4096, which just fits.
  const Case cases[] = {
      {"fits", 4096, 512, 2048, 0, "1G", "", {true, 4096, 512, 3584, 2048, 1024, 3072, 85, 57, false, false}},
      {"no request never blocks", 4096, 512, 5000, 0, "", "", {true, 4096, 512, 3584, 5000, 0, 5000, 139, 139, false, false}},
      {"reserve at or above the total", 4096, 4096, 0, 0, "100M", "", {true, 4096, 4096, 0, 0, 100, 100, 0, 0, true, false}},
      {"peak above the total", 4096, 0, 0, 3500, "", "1G", {true, 4096, 0, 4096, 0, 0, 0, 0, 0, false, true}},
      {"peak just fits", 4096, 0, 0, 3072, "", "1G", {true, 4096, 0, 4096, 0, 0, 0, 0, 0, false, false}},
      {"total unreadable", std::nullopt, 512, 2048, 0, "1G", "", {}},
      // Sums that wrapped said this fits while the deploy refuses it.
      {"huge committed requests", 4096, 512, kMax - 10, 0, "1G", "",
       {true, 4096, 512, 3584, kMax - 10, 1024, kMax, kMax / 3584, kMax / 3584, true, false}},
      {"huge limits", 4096, 512, 0, kMax, "", "1G", {true, 4096, 512, 3584, 0, 0, 0, 0, 0, false, true}},
      // Absurd hints saturate: the sum stays the largest figure, so the request is
      // blocked instead of wrapping into room to spare.
      {"huge hints", 4096, 512, 9000000000000000000, 0, "9000000000000000000M", "9000000000000000000M",
       {true, 4096, 512, 3584, 9000000000000000000, 9000000000000000000, INT64_MAX, INT64_MAX / 3584,
        INT64_MAX / 3584, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stacks::ResourceHints hints;
    hints.MemRequest = c.request;
    hints.MemLimit = c.limit;
    // The pair in braces holds the committed requests and the committed limits. The new stack's
    // own hints come separately as text, so parsing "1G" into 1024 is covered here as well.
    MemoryInfo m = MemoryInfo::Compute(c.total, c.reserved, {c.committedReq, c.committedLimit}, hints);
    const MemoryInfo& w = c.want;
    EXPECT_EQ(m.Available, w.Available);
    EXPECT_EQ(m.TotalMB, w.TotalMB);
    EXPECT_EQ(m.UsableMB, w.UsableMB);
    EXPECT_EQ(m.CommittedMB, w.CommittedMB);
    EXPECT_EQ(m.NewRequestMB, w.NewRequestMB);
    EXPECT_EQ(m.AfterMB, w.AfterMB);
    EXPECT_EQ(m.Percent, w.Percent);
    EXPECT_EQ(m.CommittedPercent, w.CommittedPercent);
    EXPECT_EQ(m.Blocked, w.Blocked);
    EXPECT_EQ(m.OvercommitWarn, w.OvercommitWarn);
  }
  // The second bar segment of the first case is 85 - 57 percent wide.
  EXPECT_EQ(subtract(85, 57), 28);
  // The difference is clamped at both ends: a result below zero comes out as 0, since a bar
  // segment cannot have a negative width, and one beyond the int64 range stays at the maximum.
  EXPECT_EQ(subtract(INT64_MIN, 1), 0);
  EXPECT_EQ(subtract(INT64_MAX, -1), INT64_MAX);
}

// Follows extreme figures through Compute, DeployView and the template to the finished HTML. The
// previous test covers the numbers alone; this one makes sure that a negative amount or a
// saturated percentage does not reach the visible text or the style attributes.
TEST(MemoryInfo, TheDeployPageShowsNoNegativeFigureOrWidthAndBlocksAHugeRequest) {
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  struct Case {
    const char* what;
    int64_t committed;
    const char* request;
    bool blocked;
  };
  // Positive and negative extremes are both needed. The huge ones must disable the deploy button,
  // while a negative request or commitment must neither block the deploy nor print a minus sign.
  const Case cases[] = {
      {"huge request", 0, "9000000000000000000M", true},
      {"huge committed, huge request", 9000000000000000000, "9000000000000000000M", true},
      {"negative request", 3000, "-9000000000000000000M", false},
      {"negative committed", -9000000000000000000, "100M", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stacks::Stack s;
    s.Name = "app";
    s.Meta.DisplayName = "App";
    s.Meta.Resources.MemRequest = c.request;
    MemoryInfo m = MemoryInfo::Compute(4096, 512, {c.committed, 0}, s.Meta.Resources);
    DeployView v = DeployView::Build(LayoutView{"deploy", "App", "c", "d", "1"}, s, s.Meta, std::nullopt, m);
    ctemplate::TemplateDictionary d("deploy");
    v.Fill(&d);
    std::string out;
    ASSERT_TRUE(set.Render("deploy", d, &out));
    // Comparing the search result with c.blocked tests both directions: the disabled button with
    // its "not enough memory" title must be there when blocked and absent otherwise.
    EXPECT_EQ(out.find("disabled title=\"Nincs elég memória\"") != std::string::npos, c.blocked) << out;
    EXPECT_EQ(out.find("MB (-"), std::string::npos) << out.substr(out.find("memory-summary"), 600);
    std::smatch w;
    // Visits the whole-number widths in the page one after another. The pattern accepts a minus
    // sign on purpose, so that a negative width is found and fails the check instead of being
    // skipped. The suffix is converted to a new string before rest is overwritten, which matters
    // because the match refers into rest.
    for (std::string rest = out; std::regex_search(rest, w, std::regex("width: (-?[0-9]+)%")); rest = w.suffix()) {
      EXPECT_GE(std::stoll(w[1]), 0);
      EXPECT_LE(std::stoll(w[1]), 100);
    }
  }
}

// Feeds one bad value at a time into the floating-point readings of a host, while the integer
// memory sizes stay good. A bad percentage must give a dash and a bar of width 0 without spoiling
// the good figures beside it: 4096 of 8192 MB still reads "4.0 GB / 8.0 GB".
TEST(HostView, FiguresThatAreNotFiniteOrPlausibleShowADashAndNoBar) {
  const double nan = std::nan(""), inf = INFINITY;
  // NaN and the infinities are not finite, 1e308 is finite but absurd, and -5 and 250 are ordinary
  // numbers that lie outside 0 to 100 percent. A check for finiteness alone would let the last
  // three through.
  for (double bad : {nan, inf, -inf, 1e308, -5.0, 250.0}) {
    SCOPED_TRACE(bad);
    system::SystemInfo i;
    i.TotalMemMB = 8192;
    i.UsedMemMB = 4096;
    i.MemPercent = i.CPUPercent = i.DiskPercent = i.HDDPercent = bad;
    i.DiskUsedGB = i.DiskTotalGB = i.HDDUsedGB = i.HDDTotalGB = bad;
    i.LoadAvg1 = i.LoadAvg5 = i.LoadAvg15 = bad;
    i.TemperatureCelsius = bad;
    i.HDDConfigured = true;
    HostView v = HostView::Build(i, true);
    for (const UsageRow* u : {&v.mem, &v.cpu, &v.disk, &v.hdd}) {
      EXPECT_EQ(u->width, "0") << u->text;
      EXPECT_EQ(u->text.find("nan"), std::string::npos) << u->text;
      EXPECT_EQ(u->text.find("inf"), std::string::npos) << u->text;
      // Printed in full, 1e308 has over three hundred digits, so the length bound catches a huge
      // number that the searches for "nan" and "inf" would miss.
      EXPECT_LT(u->text.size(), 40u) << u->text;
    }
    EXPECT_EQ(v.cpuText, "–");
    EXPECT_EQ(v.mem.text, "4.0 GB / 8.0 GB (–)");
    // NaN compares unequal to everything, so it enters this branch together with the infinities
    // and 1e308.
    if (bad != -5.0 && bad != 250.0) {  // sizes and loads: those two are plausible, or at least finite
      EXPECT_EQ(v.disk.text, "– / – (–)");
      EXPECT_EQ(v.load, "– / – / –");
    }
    // Minus five is left out because it can be a real temperature, although it is no valid
    // percentage. 250 must give a dash here.
    if (bad != -5.0) EXPECT_EQ(v.tempText, "–");
  }
  // Plausible figures come through, rounded, with their bars.
  system::SystemInfo ok;
  ok.TotalMemMB = 8192;
  ok.UsedMemMB = 2048;
  ok.MemPercent = 25;
  ok.DiskTotalGB = 100;
  ok.DiskUsedGB = 42.5;
  ok.DiskPercent = 42.5;
  // The text rounds and the bar does not: 42.5 percent is written as "42%" while the width keeps
  // 42.5.
  HostView v = HostView::Build(ok, true);
  EXPECT_EQ(v.mem.text, "2.0 GB / 8.0 GB (25%)");
  EXPECT_EQ(v.mem.width, "25");
  EXPECT_EQ(v.disk.text, "42.5 GB / 100 GB (42%)");
  EXPECT_EQ(v.disk.width, "42.5");
}

// Turns whole seconds since the epoch into a TimePoint, so the backup tests can use fixed times
// that lie a known distance apart.
util::TimePoint at(int64_t unix) { return util::TimePoint(std::chrono::seconds(unix)); }

// Renders the backups page from a finished view and returns the HTML. It uses EXPECT rather than
// ASSERT because a fatal assertion returns without a value and therefore does not compile in a
// function that returns a string. After a failure it still returns whatever was rendered.
std::string renderBackups(const BackupsView& v) {
  TemplateSet set;
  EXPECT_TRUE(set.Load());
  ctemplate::TemplateDictionary d("backups");
  v.Fill(&d);
  std::string out;
  EXPECT_TRUE(set.Render("backups", d, &out));
  return out;
}

// The form starts from the catalog's defaults: a select's default option is
// chosen, a boolean whose default is true is ticked; without a default the
// browser's first option stays.
TEST(DeployView, TheFormStartsFromTheCatalogsDefaults) {
  stacks::Stack s;
  s.Name = "ticker";
  stacks::Metadata meta;
  meta.DisplayName = "Ticker";
  // Builds a deploy field whose label equals its variable name. Select fields get the options "2"
  // and "5"; with "5" as the default, the expected choice is not the one a browser would preselect
  // by itself.
  auto field = [](std::string env, std::string type, std::string def) {
    stacks::DeployField f;
    f.EnvVar = std::move(env);
    f.Label = f.EnvVar;
    f.Type = std::move(type);
    f.Default = std::move(def);
    if (f.Type == "select") f.Options = {{"2", "2 másodperc"}, {"5", "5 másodperc"}};
    return f;
  };
  // Covers a select with and without a default, and a boolean that starts on and one that starts
  // off.
  meta.DeployFields = {field("INTERVAL", "select", "5"), field("PLAIN", "select", ""),
                       field("SHOW_DATE", "boolean", "true"), field("DEBUG", "boolean", "false")};
  DeployView v = DeployView::Build(LayoutView{}, s, meta, std::nullopt, MemoryInfo{});
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  ctemplate::TemplateDictionary d("deploy");
  v.Fill(&d);
  std::string page;
  ASSERT_TRUE(set.Render("deploy", d, &page));
  // Counts the places where the text occurs, moving on one character after each hit. A count is
  // needed because both selects offer "5", and a plain find could not show that just one of them
  // is marked.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = page.find(what); p != std::string::npos; p = page.find(what, p + 1)) ++n;
    return n;
  };
  // INTERVAL has to mark its "5". The next check finds no second " selected>" in the page, which
  // shows that PLAIN, having no default, is left to the browser.
  EXPECT_EQ(count("<option value=\"5\" selected>"), 1u) << page;
  EXPECT_EQ(count(" selected>"), 1u);
  EXPECT_NE(page.find(R"(id="field-SHOW_DATE" name="SHOW_DATE" value="true" checked)"), std::string::npos);
  // The closing bracket right after the value shows that no checked attribute follows for DEBUG.
  // The SHOW_DATE line above expects checked in that same place.
  EXPECT_NE(page.find(R"(id="field-DEBUG" name="DEBUG" value="true">)"), std::string::npos);

  // Several spellings count as on, with a capital letter accepted in "True". The word has to match
  // as a whole: "truthy" begins like "true" and is still off.
  for (const char* on : {"true", "True", "1", "yes", "on"}) EXPECT_TRUE(booleanDefaultOn(on)) << on;
  for (const char* off : {"", "false", "0", "no", "truthy"}) EXPECT_FALSE(booleanDefaultOn(off)) << off;
}

// The app's link: the catalog's own address when it gives an http(s) one, with
// ${NAME} filled in from the app's settings (else the field's default), else
// https://<subdomain>.<domain>; another scheme, a secret setting or a setting
// without a value is never a link.
TEST(StackCardView, TheLinkGoesWhereTheAppAnswers) {
  struct Case {
    const char* url;
    const char* subdomain;
    std::map<std::string, std::string> env;  // empty: no app.yaml
    const char* href;
    const char* text;
  } cases[] = {
      {"http://127.0.0.1:8081/", "hello", {}, "http://127.0.0.1:8081/", "127.0.0.1:8081"},
      {"", "hello", {}, "https://hello.demo.localhost", "hello.demo.localhost"},
      {"javascript:alert(1)", "hello", {}, "https://hello.demo.localhost", "hello.demo.localhost"},
      {"javascript:alert(1)", "", {}, "", ""},
      // The port chosen at deploy; before a deploy, the field's default.
      {"http://127.0.0.1:${PAGE_PORT}/", "", {{"PAGE_PORT", "8083"}}, "http://127.0.0.1:8083/", "127.0.0.1:8083"},
      {"http://127.0.0.1:${PAGE_PORT}/", "", {}, "http://127.0.0.1:8081/", "127.0.0.1:8081"},
      // A value cannot change the address's shape: it is percent-encoded.
      {"http://127.0.0.1:${PAGE_PORT}/", "", {{"PAGE_PORT", "1@evil.test/x"}},
       "http://127.0.0.1:1%40evil.test%2Fx/", "127.0.0.1:1%40evil.test%2Fx"},
      {"${SCHEME}//127.0.0.1/", "", {{"SCHEME", "javascript:"}}, "", ""},
      // Secrets never reach a link; an unknown or malformed reference is no link.
      {"http://x.test/?k=${PAGE_PASSWORD}", "hello", {{"PAGE_PASSWORD", "pw"}},
       "https://hello.demo.localhost", "hello.demo.localhost"},
      {"http://x.test/${UNKNOWN}", "", {}, "", ""},
      {"http://x.test/${PAGE_PORT", "", {}, "", ""},
      {"http://x.test/$PAGE_PORT", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    stacks::Stack s;
    s.Name = "hello";
    s.Meta.URL = c.url;
    s.Meta.Subdomain = c.subdomain;
    // PAGE_PORT has a default, so its reference resolves to 8081 even before a deploy.
    // PAGE_PASSWORD is declared as a password, and that type is what keeps its value "pw" out of
    // the address in the row that refers to it.
    s.Meta.DeployFields.push_back({.EnvVar = "PAGE_PORT", .Type = "select", .Default = "8081"});
    s.Meta.DeployFields.push_back({.EnvVar = "PAGE_PASSWORD", .Type = "password"});
    // A row with settings also makes the stack deployed, so the link takes the values from
    // AppConfig. Without settings AppConfig is not set, and the field defaults are the source.
    if (!c.env.empty()) {
      s.Deployed = true;
      s.AppConfig = std::make_shared<stacks::AppConfig>(stacks::AppConfig{.Deployed = true, .Env = c.env});
    }
    auto v = StackCardView::Build(s, "demo.localhost");
    EXPECT_EQ(v.subdomainURL, c.href) << c.url;
    EXPECT_EQ(v.subdomainText, c.text) << c.url;
  }
}

// The settings form names the app.yaml version it was made from, and its button
// says that saving restarts an app that runs.
TEST(LastUpdateView, OutcomeWordsAndShortImageIDs) {
  // Pairs the outcome codes with the words shown for them. "unchanged" is not a failure, but
  // "not_started" is, even though it left the app as it was.
  struct Case {
    const char* outcome;
    const char* label;
    bool failed;
  };
  const Case cases[] = {
      {"updated", "Sikeres", false},
      {"unchanged", "Nem volt újabb változat", false},
      {"not_started", "Nem indult el, semmi sem változott", true},
      {"rolled_back", "Nem sikerült, visszaállítva az előző változatra", true},
      {"rollback_failed", "Nem sikerült, és a visszaállítás sem: az alkalmazás leállítva", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    LastUpdateItem item;
    item.outcome = c.outcome;
    // The app image gets a new ID and the db image keeps its own, so both values of the changed
    // flag are covered. The db ID is also shorter than the twelve digits that are displayed.
    item.images = {{"app", "sha256:0123456789abcdef0123", "sha256:fedcba9876543210fedc"}, {"db", "sha256:aa", "sha256:aa"}};
    LastUpdateView v = LastUpdateView::Build(item);
    EXPECT_EQ(v.label, c.label);
    EXPECT_EQ(v.failed, c.failed);
    ASSERT_EQ(v.images.size(), 2u);
    // The "sha256:" prefix is dropped and the first twelve digits stay: 0123456789abcdef0123
    // becomes 0123456789ab.
    EXPECT_EQ(v.images[0].before, "0123456789ab");
    EXPECT_EQ(v.images[0].after, "fedcba987654");
    EXPECT_TRUE(v.images[0].changed);
    EXPECT_FALSE(v.images[1].changed);
  }
}

// Renders the settings form for a running and a stopped app. The version string given to Build
// must reach the page unchanged as data-version, and the save button must mention the restart just
// when the app is running.
TEST(AppInfoView, TheSettingsFormNamesItsVersionAndTheRestart) {
  for (const char* state : {"running", "stopped"}) {
    stacks::Stack s;
    s.Name = "web";
    s.Deployed = true;
    s.State = state;
    // One optional group with one text field gives the page a settings form to render.
    s.Meta.OptionalConfig = {{"SMTP", "", {{"SMTP_HOST", "Szerver", "text", "", ""}}}};
    AppInfoView v = AppInfoView::Build(LayoutView{}, s, {{"SMTP_HOST", "mail"}}, "0123456789abcdef");
    TemplateSet set;
    ASSERT_TRUE(set.Load());
    ctemplate::TemplateDictionary d("app_info");
    v.Fill(&d);
    std::string page;
    ASSERT_TRUE(set.Render("app_info", d, &page));
    // state is a char pointer, so it is wrapped in a std::string to compare the text rather than
    // the addresses. The expected label must appear twice, as the button's text and in
    // data-save-label.
    const std::string label = std::string(state) == "running" ? "Mentés és újraindítás" : "Mentés";
    EXPECT_NE(page.find(R"(data-version="0123456789abcdef")"), std::string::npos) << state;
    EXPECT_NE(page.find(">" + label + "</button>"), std::string::npos) << state;
    EXPECT_NE(page.find("data-save-label=\"" + label + "\""), std::string::npos) << state;
  }
}

// A deployed stack with a newer image carries "Frissítés elérhető" on the list, the
// dashboard and its page, whose update button says what changes; a stack without
// one, or not deployed, carries neither.
TEST(UpdateAvailable, BadgeOnEveryPageAndTheButtonSaysWhatChanges) {
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  // The view parameter is generic because the list, dashboard and app page views are different
  // types; a Fill method is what the lambda asks of them. The name picks both the dictionary and
  // the template.
  auto render = [&](const std::string& name, const auto& view) {
    ctemplate::TemplateDictionary d(name);
    view.Fill(&d);
    std::string page;
    EXPECT_TRUE(set.Render(name, d, &page)) << name;
    return page;
  };
  const std::string badge = "Frissítés elérhető";
  for (bool available : {true, false}) {
    stacks::Stack s;
    s.Name = "web";
    s.Deployed = true;
    s.State = "running";
    s.Meta.Slug = "web";
    s.UpdateAvailable = available;
    AppInfoView app = AppInfoView::Build(LayoutView{}, s, {});
    // The changes are set by hand after Build, in both rounds of the loop. When no update is
    // available the button text must therefore be missing because of the flag, not because the
    // list is empty.
    app.updateChanges = {{"app", "127.0.0.1:5000/web:1", "sha256:0123456789abcdef0000", "sha256:fedcba9876543210ffff"},
                         {"db", "postgres:15", "sha256:aaaaaaaaaaaaaaaa", "sha256:bbbbbbbbbbbbbbbb"}};
    const std::map<std::string, std::string> pages = {
        {"stacks", render("stacks", StacksView::Build(LayoutView{}, {s}))},
        {"dashboard", render("dashboard", DashboardView::Build(LayoutView{}, {s}))},
        {"app_info", render("app_info", app)}};
    for (const auto& [name, page] : pages)
      EXPECT_EQ(page.find(badge) != std::string::npos, available) << name;
    // Unlike the last-update view, this label keeps the "sha256:" prefix and shortens just the
    // digits to twelve. It names the services, app and db, but not their image references.
    const std::string button =
        "Frissítés: app sha256:0123456789ab → sha256:fedcba987654, db sha256:aaaaaaaaaaaa → sha256:bbbbbbbbbbbb";
    EXPECT_EQ(pages.at("app_info").find(">" + button + "</button>") != std::string::npos, available);
  }
  stacks::Stack fresh;
  fresh.Name = "new";
  fresh.UpdateAvailable = true;  // not deployed: nothing to update
  EXPECT_EQ(render("stacks", StacksView::Build(LayoutView{}, {fresh})).find(badge), std::string::npos);
  // With no known changes the label is the bare word, without a colon or an empty list after it.
  EXPECT_EQ(UpdateButtonLabel({}), "Frissítés");
}

// The dashboard card of the unattended updates: the window, the last night and
// each stack's outcome; a configuration without unattended updates has no card.
TEST(AutoUpdateCard, LastNightsOutcomes) {
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  auto page = [&](const DashboardView& v) {
    ctemplate::TemplateDictionary d("dashboard");
    v.Fill(&d);
    std::string out;
    EXPECT_TRUE(set.Render("dashboard", d, &out));
    return out;
  };
  // This view has no autoUpdates, so it proves that the card is missing by default. The copy made
  // from it below gets the card added, which makes the card the one difference between the two
  // pages.
  DashboardView none = DashboardView::Build(LayoutView{}, {});
  EXPECT_EQ(page(none).find("Automatikus frissítések"), std::string::npos);

  // The end time is built from a civil time in the controller's zone, so the expected "03:42" does
  // not depend on the zone of the machine that runs the tests.
  const util::TimePoint ended = absl::ToChronoTime(
      absl::FromCivil(absl::CivilSecond(2027, 1, 3, 3, 42, 0), util::ControllerZone()));
  DashboardView v = none;
  v.autoUpdates = AutoUpdateCardView::Build(AutoUpdateSummary{
      "03:00-05:00", "2027-01-03", ended,
      {{"web", "updated", ""}, {"db", "failed", "update of db failed (exited); rolled back"}, {"wiki", "skipped", "the update window closed"}}});
  const std::string out = page(v);
  EXPECT_NE(out.find("Automatikus frissítések"), std::string::npos);
  EXPECT_NE(out.find("03:00-05:00"), std::string::npos);
  // The night as a whole carries the failure class because one stack, db, failed, even though web
  // was updated. The stacks keep their own classes in the rows checked next.
  EXPECT_NE(out.find(R"(<span class="backup-status-fail">2027-01-03 03:42</span>)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(web:</span> <span class="backup-status-ok">frissítve</span>)"), std::string::npos);
  EXPECT_NE(out.find(R"(db:</span> <span class="backup-status-fail">sikertelen, visszaállítva</span> <span class="hint">update of db failed (exited); rolled back</span>)"),
            std::string::npos);
  EXPECT_NE(out.find("kihagyva"), std::string::npos);

  // Three states follow from which fields are filled. No night means it has not run yet, a night
  // without an end time means it is still in progress, and a night with an end time but no results
  // means there was nothing to update.
  EXPECT_EQ(AutoUpdateCardView::Build(AutoUpdateSummary{"03:00-05:00", "", {}, {}}).lastText, "Még nem futott");
  EXPECT_EQ(AutoUpdateCardView::Build(AutoUpdateSummary{"03:00-05:00", "2027-01-03", {}, {}}).lastText,
            "2027-01-03: folyamatban");
  EXPECT_EQ(AutoUpdateCardView::Build(AutoUpdateSummary{"03:00-05:00", "2027-01-03", ended, {}}).lastText,
            "2027-01-03 03:42: nem volt frissítés");
}

// Builds the backups page from a status that mixes a good dump with a failed one and a complete
// snapshot with one that lacks statistics. Unknown figures must show a dash, since a zero would
// look like a measured value.
TEST(BackupsView, RowsOfFailedDumpsAndSnapshotsWithoutStatistics) {
  backup::FullBackupStatus st;
  st.Running = true;
  st.DBDumpSchedule = "02:30";
  st.ResticSchedule = "03:00";
  st.PruneSchedule = "daily";
  st.Retention = {7, 4, 6};
  st.RepoPath = "/srv/backup/repo";
  st.BackupPaths = {"/stacks", "/dumps"};
  backup::DBDumpStatus dump;
  dump.LastRun = at(1798100000);
  backup::DumpResult ok;
  ok.DB.StackName = "shop";
  ok.DB.Type = "postgres";
  ok.Size = 2048;
  ok.Validation.Valid = true;
  ok.Validation.TableCount = 12;
  backup::DumpResult bad;
  bad.DB.StackName = "blog";
  bad.DB.Type = "mariadb";
  // The angle brackets test escaping. The view keeps the error text as it is, and the rendered
  // title further down must hold it as &lt;boom&gt;.
  bad.Error = util::Errorf("exec failed: <boom>");
  dump.Results = {ok, bad};
  st.LastDBDump = dump;
  backup::DumpFileInfo file;  // ignored: the last run's results win
  file.StackName = "old";
  st.DumpFiles = {file};
  // Apart from the ID and time, the two records differ in their counts, added size, duration and
  // last flag. The second one has zero counts, no size and the flag off, and its three statistics
  // columns must show dashes.
  backup::SnapshotRecord fresh{"0123456789abcdef", at(1798100000), 3, 4, "1.5 MB", std::chrono::seconds(2), true, true};
  backup::SnapshotRecord loaded{"abcd1234", at(1798000000), 0, 0, "", {}, true, false};
  st.SnapshotHistory = {fresh, loaded};
  st.LastCheckTime = at(1798000000);
  st.LastCheckOK = false;

  BackupsView v = BackupsView::Build(LayoutView{"backups", "Biztonsági mentés", "c", "d", "1"}, &st, at(1798100100));
  // "1 mentve, 1 hibás": a failed dump is not counted as saved.
  EXPECT_EQ(v.dbCount, 1);
  EXPECT_EQ(v.dbFailed, 1);
  ASSERT_EQ(v.dbRows.size(), 2u);
  EXPECT_EQ(v.dbRows[0].size, "2.0 KB");
  EXPECT_EQ(v.dbRows[0].check, "12 tábla");
  EXPECT_EQ(v.dbRows[0].kindLabel, "PostgreSQL");
  EXPECT_EQ(v.dbRows[0].status, "OK");
  EXPECT_EQ(v.dbRows[1].size, "–");
  EXPECT_EQ(v.dbRows[1].time, "–");
  EXPECT_EQ(v.dbRows[1].check, "–");
  EXPECT_EQ(v.dbRows[1].status, "Hiba");
  EXPECT_EQ(v.dbRows[1].statusTitle, "exec failed: <boom>");
  ASSERT_EQ(v.snapshots.size(), 2u);
  // The table shows the first eight characters of the snapshot ID.
  EXPECT_EQ(v.snapshots[0].id, "01234567");
  EXPECT_EQ(v.snapshots[0].added, "+1.5 MB");
  EXPECT_EQ(v.snapshots[1].added, "–");
  EXPECT_EQ(v.snapshots[1].filesNew, "–");
  EXPECT_EQ(v.snapshots[1].filesChanged, "–");
  EXPECT_EQ(v.pruneLabel, "naponta");
  EXPECT_EQ(v.retention, "7 napi · 4 heti · 6 havi");
  // rfind with position 0 tests for a prefix. The failed check must start with "Hiba (", while the
  // text after it is left open.
  EXPECT_EQ(v.integrity.rfind("Hiba (", 0), 0u);
  EXPECT_EQ(v.localText, "Helyi mentés");  // no backup run yet

  std::string page = renderBackups(v);
  // While a run is in progress the button is disabled and the page polls.
  EXPECT_NE(page.find("id=\"backup-page-btn\" class=\"btn btn-primary\" disabled data-running=\"1\""),
            std::string::npos);
  EXPECT_NE(page.find(">Mentés folyamatban...</button>"), std::string::npos);
  EXPECT_NE(page.find("title=\"exec failed: &lt;boom&gt;\""), std::string::npos);
  EXPECT_NE(page.find("Összesen: 2 pillanatkép</p>"), std::string::npos);  // no statistics: no size

  // Without a backup Manager only the notice.
  BackupsView none = BackupsView::Build<backup::FullBackupStatus>(LayoutView{"backups", "t", "c", "d", "1"}, nullptr);
  std::string notice = renderBackups(none);
  EXPECT_NE(notice.find("Biztonsági mentés nincs beállítva"), std::string::npos);
  EXPECT_EQ(notice.find("backup-page-btn"), std::string::npos);
}

// Takes the remote copy card through its four states, never, running, ok and fail, after first
// checking that it is absent when no remote is configured.
TEST(BackupsView, RemoteCopyCard) {
  backup::FullBackupStatus st;
  st.Retention = {7, 4, 6};
  const LayoutView layout{"backups", "Biztonsági mentés", "c", "d", "1"};
  // No remote configured: no card, the repository card says so.
  std::string page = renderBackups(BackupsView::Build(layout, &st, at(1798100100)));
  EXPECT_EQ(page.find("id=\"backup-remote\""), std::string::npos);
  EXPECT_NE(page.find("Nincs beállítva"), std::string::npos);

  backup::RemoteStatus r;
  // The repository address contains a quote, a closing bracket and a script tag, so it would break
  // out of either an attribute or an element if it were written to the page unescaped.
  r.Repo = "sftp:backup@vault:/r\"><script>alert(1)</script>";
  st.RemoteEnabled = true;
  st.Remote = r;
  // Zero stands for an attempt or a success that has not happened. The failing row has an attempt
  // later than its last success, together with an error text.
  struct Case {
    bool running;
    int64_t attempt, success;
    std::string error, state;
  } cases[] = {
      {false, 0, 0, "", "never"},
      {true, 0, 0, "", "running"},
      {false, 1798100000, 1798100000, "", "ok"},
      {false, 1798100000, 1797000000, "restic copy failed: <img src=x onerror=alert(1)>", "fail"},
  };
  for (const auto& c : cases) {
    st.Remote->Running = c.running;
    st.Remote->LastAttempt = c.attempt ? at(c.attempt) : util::TimePoint{};
    st.Remote->LastSuccess = c.success ? at(c.success) : util::TimePoint{};
    st.Remote->LastError = c.error;
    // The count is 3 in every state, so the dash expected before the first attempt has to come
    // from the missing attempt and not from a missing number.
    st.Remote->SnapshotCount = 3;
    BackupsView v = BackupsView::Build(layout, &st, at(1798100100));
    ASSERT_TRUE(v.remote);
    EXPECT_EQ(v.remote->state, c.state);
    page = renderBackups(v);
    EXPECT_NE(page.find("<h2>Távoli másolat</h2>"), std::string::npos) << c.state;
    // The state appears on two elements, the card and the status line, and both must carry the
    // same value.
    EXPECT_NE(page.find("id=\"backup-remote\" data-remote-state=\"" + c.state + "\""), std::string::npos);
    EXPECT_NE(page.find("id=\"status-remote\" data-remote-state=\"" + c.state + "\""), std::string::npos);
    // Outside values never become markup.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("data-remote-field=\"last_error\"") != std::string::npos, !c.error.empty()) << c.state;
    // Counts only after an attempt.
    EXPECT_EQ(v.remote->snapshots, c.attempt ? "3" : "–");
  }
}

// Checks when the dashboard warns about the remote copy. It depends on whether a remote is
// enabled, whether anything was tried, and how old the last success is compared with the limit of
// 36 hours given to BuildBackupSummary.
TEST(BackupSummary, RemoteCopyWarning) {
  backup::FullBackupStatus st;
  const auto now = at(1798100000);
  struct Case {
    bool enabled;
    int64_t successAgoH, attemptAgoH;  // -1: never
    bool warn;
  } cases[] = {
      {false, -1, 5, false},  // no remote: no warning
      {true, -1, -1, false},  // nothing tried since start
      {true, -1, 1, true},    // tried, never succeeded
      {true, 35, 1, false},
      {true, 37, 1, true},    // older than 36 hours
  };
  for (const auto& c : cases) {
    st.RemoteEnabled = c.enabled;
    backup::RemoteStatus r;
    // Times are counted back from the same now that is passed in, so 35 and 37 hours fall reliably
    // on either side of the limit. A value of -1 leaves the field at its default, which is read as
    // never.
    if (c.successAgoH >= 0) r.LastSuccess = now - std::chrono::hours(c.successAgoH);
    if (c.attemptAgoH >= 0) r.LastAttempt = now - std::chrono::hours(c.attemptAgoH);
    st.Remote = r;
    auto v = BuildBackupSummary(true, &st, 36, now);
    EXPECT_EQ(!v.remoteWarning.empty(), c.warn) << c.successAgoH << "/" << c.attemptAgoH << ": " << v.remoteWarning;
  }
}

// The page never claims more than is true: the last successful run is the one
// shown as such (with its duration), a failed or cancelled run after it is shown
// with its reason, counts say how many dumps failed, the repository's size
// carries the space on disk, and a failed check shows restic's reason.
TEST(BackupsView, TellsTheTruthAboutTheLastRuns) {
  // These three statuses have to be complete before the case table is built, because the table
  // copies them and also takes its expected text from failed.Error. The failed and cancelled runs
  // lie 86400 seconds, one day, after the good one.
  backup::BackupStatus success;
  success.LastRun = at(1798000000);
  success.Success = true;
  // 75 seconds must be shown as "1m 15s". The case after a restart has no duration to show and
  // expects a dash.
  success.Duration = std::chrono::seconds(75);
  backup::BackupStatus failed;
  failed.LastRun = at(1798086400);
  failed.Error = "restic check failed: exit status 1 — Fatal: repository contains <errors>";
  backup::BackupStatus cancelled;
  cancelled.LastRun = at(1798086400);
  cancelled.Cancelled = true;
  struct Case {
    const char* name;
    // last is the most recent run of any outcome and lastOK the most recent good one. In the first
    // two cases the two differ: the page must take the time and duration from lastOK and the
    // problem text from last.
    std::optional<backup::BackupStatus> last, lastOK;
    bool dumpCancelled;
    std::string localText, lastTime, lastDuration, problem, dbStatus;
  } cases[] = {
      {"a failed run after a good one", failed, success, false, "Helyi mentés sikertelen", fmtTime(at(1798000000)),
       "1m 15s", failed.Error, "Hiba"},
      {"cancelled by shutdown", cancelled, success, true, "Helyi mentés megszakítva", fmtTime(at(1798000000)),
       "1m 15s", "megszakítva", "megszakítva"},
      {"after a restart with only the repository's snapshot", std::nullopt,
       backup::BackupStatus{at(1798000000), std::nullopt, true, {}, std::nullopt, "", false}, false, "Helyi mentés",
       fmtTime(at(1798000000)), "–", "", "Hiba"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backup::FullBackupStatus st;
    st.LastBackup = c.last;
    st.LastSuccessfulBackup = c.lastOK;
    st.RepoStats = backup::RepoStats{"1.3 GB", 5, std::nullopt, "54.0 MB"};
    st.LastCheckTime = at(1798086400);
    st.LastCheckError = "restic check failed: exit status 1 — Fatal: repository contains errors";
    backup::DBDumpStatus dump;
    // A cancelled dump run changes how its unfinished dump is described: the wiki row reads
    // "megszakítva" instead of "Hiba", and the dashboard text replaces its counts with the same
    // word.
    dump.Cancelled = c.dumpCancelled;
    backup::DumpResult ok;
    ok.DB.StackName = "shop";
    ok.DB.Type = "postgres";
    ok.Validation.Valid = true;
    ok.Validation.TableCount = 2;
    backup::DumpResult bad;
    bad.DB.StackName = "wiki";
    bad.DB.Type = "mariadb";
    bad.Error = util::Errorf("dump failed: exit status 2 — mariadb-dump: Got error: 1045");
    dump.Results = {ok, bad};
    st.LastDBDump = dump;
    // One dump file stands beside two results. The expected counts and rows follow the results, as
    // one saved and one failed.
    st.DumpFiles.resize(1);

    BackupsView v = BackupsView::Build(LayoutView{"backups", "t", "c", "d", "1"}, &st, at(1798090000));
    EXPECT_EQ(v.localText, c.localText);
    EXPECT_TRUE(v.hasLast);
    EXPECT_EQ(v.lastTime, c.lastTime);
    EXPECT_EQ(v.lastDuration, c.lastDuration);
    EXPECT_EQ(v.hasLastProblem, !c.problem.empty());
    EXPECT_EQ(v.lastProblemText, c.problem);
    EXPECT_EQ(v.dbCount, 1);
    EXPECT_EQ(v.dbFailed, 1);
    ASSERT_EQ(v.dbRows.size(), 2u);
    EXPECT_EQ(v.dbRows[0].check, "2 tábla");
    EXPECT_EQ(v.dbRows[1].status, c.dbStatus);
    EXPECT_EQ(v.repoSize, "1.3 GB (lemezen 54.0 MB)");
    EXPECT_EQ(v.integrityError, st.LastCheckError);
    EXPECT_EQ(BuildBackupSummary(true, &st).dbText, c.dumpCancelled ? "megszakítva" : "1 mentve, 1 hibás");

    std::string page = renderBackups(v);
    EXPECT_NE(page.find("1 hibás</span>"), std::string::npos);
    EXPECT_NE(page.find("1.3 GB (lemezen 54.0 MB)"), std::string::npos);
    EXPECT_NE(page.find("Fatal: repository contains errors</span>"), std::string::npos);
    // The case after a restart has no problem to report, so the element with the reason is looked
    // for just in the other two.
    if (!c.problem.empty()) {
      EXPECT_NE(page.find("id=\"last-backup-problem\""), std::string::npos);
      // The reason is outside text: escaped.
      EXPECT_EQ(page.find("<errors>"), std::string::npos);
    }
  }
}

// Builds the dashboard's backup card from little data: backups switched off, switched on with no
// status yet, and then a failed run while another one is in progress.
TEST(BackupSummary, DashboardCard) {
  EXPECT_FALSE(BuildBackupSummary<backup::FullBackupStatus>(false, nullptr).enabled);
  BackupSummaryView never = BuildBackupSummary<backup::FullBackupStatus>(true, nullptr);
  EXPECT_EQ(never.lastText, "Még nem futott");
  EXPECT_EQ(never.lastClass, "backup-status-none");
  backup::FullBackupStatus st;
  backup::BackupStatus failed;
  failed.Success = false;
  // The repository figures are set on the failed run alone and not on the status itself, so the
  // card must be able to take them from there. No size on disk is given, and the text has no part
  // for it.
  failed.RepoStats = backup::RepoStats{"1.2 GB", 4, std::nullopt};
  st.LastBackup = failed;
  st.LastDBDump = backup::DBDumpStatus{};
  // Three default results carry no error and therefore count as saved, giving "3 mentve" with no
  // failed part.
  st.LastDBDump->Results.resize(3);
  st.Running = true;
  BackupSummaryView v = BuildBackupSummary(true, &st);
  EXPECT_EQ(v.lastText, "Sikertelen");
  EXPECT_EQ(v.lastClass, "backup-status-fail");
  EXPECT_EQ(v.dbText, "3 mentve");
  EXPECT_EQ(v.repoText, "1.2 GB (4 pillanatkép)");
  EXPECT_TRUE(v.running);
}

// Builds a plain GET request. The decoded path, the raw path and the full target are set to the
// same text, so it suits paths without a query or escapes.
http::Request get(const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.path = r.rawPath = r.target = path;
  return r;
}

// Drives the real Server to check that a page is the same while its data is unchanged and is new
// once the data changes. Two sources of change are covered: the stacks known to the manager and
// the host reading.
TEST(PageReuse, AChangedViewIsRenderedAfreshAndAnUnchangedOneReused) {
  stacks::testfix::Env env;
  env.addStack("web", "display_name: Web\nslug: web\n", stacks::testfix::kDeployedApp);
  auto& mgr = env.make();
  ASSERT_TRUE(mgr.ScanStacks());
  config::Config cfg;
  cfg.Customer.Domain = "example.test";
  // The options lambda captures cpu by reference, so assigning to it later changes what the server
  // reads next. It is declared before the server so that it outlives it.
  double cpu = 10;
  ServerOptions opts;
  opts.systemInfo = [&] {
    system::SystemInfo i;
    i.TotalMemMB = 1024;
    i.CPUPercent = cpu;
    return i;
  };
  auto s = Server::NewServer(cfg, &mgr, nullptr, nullptr, env.logger, "1", opts);
  ASSERT_TRUE(s);
  Server& server = **s;
  std::string first = server.ServeHTTP(get("/stacks")).body;
  EXPECT_EQ(server.ServeHTTP(get("/stacks")).body, first);
  // A new stack on disk shows up after the rescan.
  env.addStack("blog", "display_name: Blog\nslug: blog\n");
  // Adding the stack writes it to the fixture, but the manager learns of it through the scan, so
  // the rescan has to come before the next request.
  ASSERT_TRUE(mgr.ScanStacks());
  std::string second = server.ServeHTTP(get("/stacks")).body;
  EXPECT_NE(second.find(">Blog</div>"), std::string::npos);
  EXPECT_EQ(first.find(">Blog</div>"), std::string::npos);
  // The dashboard follows the host reading.
  std::string dash = server.ServeHTTP(get("/")).body;
  EXPECT_NE(dash.find(">10%</div>"), std::string::npos);
  // No scan is needed for the host figures. The next request must show 55% and no longer contain
  // 10%, which a page kept from the first request would still have.
  cpu = 55;
  dash = server.ServeHTTP(get("/")).body;
  EXPECT_NE(dash.find(">55%</div>"), std::string::npos);
  EXPECT_EQ(dash.find(">10%</div>"), std::string::npos);
}

}  // namespace
}  // namespace norvak::web
