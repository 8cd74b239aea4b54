#include "web/templates.h"

#include <regex>

#include <gtest/gtest.h>

#include "backup/manager.h"
#include "util/strings.h"
#include "web/backup_view.h"
#include "web/funcmap.h"
#include "web/pages.h"
#include "web/views.h"

namespace norvak::web {
namespace {

const char* const kHostile[] = {
    "\"><img src=x onerror=alert(1)>",
    "');alert(1);//",
    "javascript:alert(1)",
    "</script><script>alert(1)</script>",
    "' onmouseover='alert(1)",
    "JaVaScRiPt:alert(1)",
    "&lt;b&gt;",
};

// A page that puts one outside value into every kind of place a page puts values:
// text, a quoted attribute, a URL attribute, a quoted string in an event handler,
// a string in a script and a style attribute.
constexpr char kContexts[] = R"tmpl({{%AUTOESCAPE context="HTML"}}<p class="text">{{V}}</p>
<span title="{{V}}">t</span>
<a href="{{V}}">u</a>
<img src="{{V}}" alt="">
<a href="/stacks/{{V_SEGMENT}}/logs">n</a>
<button onclick="stackAction('{{V}}', 'start')">b</button>
<div data-href="{{V_APP_URL}}">d</div>
<div style="width: {{V}}%">s</div>
<script>var name = "{{V}}"; var other = '{{V}}';</script>
)tmpl";

std::string renderContexts(const TemplateSet& set, const std::string& v) {
  ctemplate::TemplateDictionary d("contexts");
  d.SetValue("V", v);
  // Values inside addresses are encoded by the view models first.
  d.SetValue("V_SEGMENT", pathSegmentEscape(v));
  d.SetValue("V_APP_URL", appPageURL(v));
  std::string out;
  EXPECT_TRUE(set.Render("contexts", d, &out));
  return out;
}

// Every tag of out, each as its name and its attributes' names; a tag that does not
// read as a plain tag with quoted attributes gives the name "<broken>".
std::vector<std::pair<std::string, std::vector<std::string>>> tags(const std::string& out) {
  std::vector<std::pair<std::string, std::vector<std::string>>> result;
  const std::regex tag("<[^>]*>"), whole(R"(<(/?[a-z]+)((?:\s+[a-z-]+="[^"]*")*)\s*>)"),
      attrName(R"(\s+([a-z-]+)=")");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), tag); it != std::sregex_iterator(); ++it) {
    std::string t = it->str();
    std::smatch m;
    if (!std::regex_match(t, m, whole)) {
      result.push_back({"<broken>", {t}});
      continue;
    }
    std::vector<std::string> names;
    std::string attrs = m[2];
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attrName); a != std::sregex_iterator(); ++a)
      names.push_back((*a)[1]);
    result.push_back({m[1], names});
  }
  return result;
}

// The value of the first attribute called name in out.
std::string attr(const std::string& out, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "<missing>";
  return m[1];
}

TEST(TemplateEscaping, EveryContextKeepsHostileTextsInert) {
  TemplateSet set;
  ASSERT_TRUE(set.LoadFromStrings({{"contexts", kContexts}}));
  for (const char* v : kHostile) {
    SCOPED_TRACE(v);
    std::string out = renderContexts(set, v);
    SCOPED_TRACE(out);
    // No markup of the value's own: exactly the page's tags and attributes.
    EXPECT_EQ(tags(out), tags(renderContexts(set, "plain")));
    // The page's application link stays on this site.
    EXPECT_TRUE(attr(out, "data-href").starts_with("/apps/"));
    EXPECT_EQ(attr(out, "data-href").find_first_of(":/\\?#", 6), std::string::npos);
    // Addresses never carry a script scheme.
    for (const char* a : {"href", "src"})
      EXPECT_EQ(util::AsciiLower(attr(out, a)).find("javascript:"), std::string::npos) << a;
    // The handler's string and the script's strings cannot be closed by the value.
    std::string onclick = attr(out, "onclick");
    EXPECT_EQ(std::count(onclick.begin(), onclick.end(), '\''), 4) << onclick;
    std::smatch script;
    ASSERT_TRUE(std::regex_search(out, script, std::regex("<script>([^<]*)</script>")));
    EXPECT_TRUE(std::regex_match(std::string(script[1]),
                                 std::regex(R"(var name = "([^"'\\<>&]|\\.)*"; var other = '([^"'\\<>&]|\\.)*';)")))
        << script[1];
    // The style value is reduced to harmless characters.
    std::string style = attr(out, "style");
    EXPECT_EQ(style.find_first_of("\"'<>();:"), style.find(':'));  // only the page's own ':'
  }
}

TEST(TemplateEscaping, PlainValuesComeThroughReadable) {
  TemplateSet set;
  ASSERT_TRUE(set.LoadFromStrings({{"contexts", kContexts}}));
  std::string out = renderContexts(set, "Árvíztűrő");
  EXPECT_NE(out.find("<p class=\"text\">Árvíztűrő</p>"), std::string::npos);
  EXPECT_NE(out.find("var name = \"Árvíztűrő\""), std::string::npos) << out;
}

TEST(TemplateEscaping, TheBuiltInPagesEscapeEveryValue) {
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  for (const char* v : kHostile) {
    SCOPED_TRACE(v);
    LayoutView layout{"logs", v, v, v, v};
    DashboardView dash;
    dash.layout = layout;
    // An event's text carries an application's name from the catalog.
    dash.notifications = NotificationsCardView::Build({{util::Clock::now(), v, v}});
    ctemplate::TemplateDictionary d("dashboard");
    dash.Fill(&d);
    std::string page;
    ASSERT_TRUE(set.Render("dashboard", d, &page));
    LoginView login;
    login.customerName = v;
    login.error = v;
    ctemplate::TemplateDictionary ld("login");
    login.Fill(&ld);
    std::string loginPage;
    ASSERT_TRUE(set.Render("login", ld, &loginPage));
    // The same tags and attributes as with a plain text: nothing of the value became markup.
    LayoutView plainLayout{"logs", "x", "x", "x", "x"};
    DashboardView plainDash;
    plainDash.layout = plainLayout;
    plainDash.notifications = NotificationsCardView::Build({{util::Clock::now(), "x", "x"}});
    ctemplate::TemplateDictionary pd("dashboard");
    plainDash.Fill(&pd);
    std::string plainPage;
    ASSERT_TRUE(set.Render("dashboard", pd, &plainPage));
    EXPECT_EQ(tags(page), tags(plainPage));
    LoginView plainLogin;
    plainLogin.customerName = plainLogin.error = "x";
    ctemplate::TemplateDictionary pld("login");
    plainLogin.Fill(&pld);
    std::string plainLoginPage;
    ASSERT_TRUE(set.Render("login", pld, &plainLoginPage));
    EXPECT_EQ(tags(loginPage), tags(plainLoginPage));
    for (const std::string& out : {page, loginPage}) {
      EXPECT_EQ(out.find("href=\"javascript:"), std::string::npos);
      EXPECT_EQ(out.find("src=\"javascript:"), std::string::npos);
    }
  }
}

// One tag of a whole page: its name and attributes in order (boolean ones with
// no value), or the name "<broken>" and the whole tag when it does not read as a
// tag with quoted attributes.
struct Tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
};

std::vector<Tag> parseTags(const std::string& out) {
  std::vector<Tag> tags;
  const std::regex tag("<[^>]*>"), whole(R"re(<(/?[a-zA-Z0-9]+)((?:\s+[a-zA-Z-]+(?:="[^"]*")?)*)\s*/?>)re"),
      attribute(R"re(\s+([a-zA-Z-]+)(?:="([^"]*)")?)re");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), tag); it != std::sregex_iterator(); ++it) {
    std::string t = it->str();
    if (t == "<!DOCTYPE html>") continue;
    std::smatch m;
    if (!std::regex_match(t, m, whole)) {
      tags.push_back({"<broken>", {{t, ""}}});
      continue;
    }
    Tag parsed{util::AsciiLower(m[1].str()), {}};
    std::string attrs = m[2];
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attribute); a != std::sregex_iterator(); ++a)
      parsed.attrs.emplace_back(util::AsciiLower((*a)[1].str()), (*a)[2].str());
    tags.push_back(std::move(parsed));
  }
  return tags;
}

// Every element of a whole page as its tag name and attribute names, plus every
// address's scheme and the type and source of every script: what an outside text
// could add if it escaped its place.
std::map<std::string, int> pageStructure(const std::string& out) {
  std::map<std::string, int> result;
  for (const Tag& t : parseTags(out)) {
    std::string key = t.name;
    for (const auto& [name, value] : t.attrs) {
      key += " " + name;
      if (name == "href" || name == "src" || name == "action") {
        auto colon = value.find(':');
        if (colon != std::string::npos && value.find_first_of("/?#") > colon)
          ++result["scheme " + util::AsciiLower(value.substr(0, colon))];
      }
      if (t.name == "script" && (name == "type" || name == "src")) key += "=" + value;
    }
    ++result[key];
  }
  return result;
}

// What hostile has that plain lacks (empty: inert).
std::vector<std::string> extraStructure(const std::string& hostile, const std::string& plain) {
  auto h = pageStructure(hostile), p = pageStructure(plain);
  std::vector<std::string> extra;
  for (const auto& [k, n] : h)
    if (n > p[k]) extra.push_back(k);
  return extra;
}

// The ways a page could run code of its own under the pages' policy: an inline
// script (anything but a JSON data block), an event attribute, a script address.
std::vector<std::string> inlineCode(const std::string& out) {
  std::vector<std::string> found;
  for (const Tag& t : parseTags(out)) {
    bool src = false, json = false;
    for (const auto& [name, value] : t.attrs) {
      if (name.starts_with("on")) found.push_back(t.name + " " + name);
      bool address = name == "href" || name == "src" || name == "action" || name == "formaction" || name == "data-href";
      if (address && util::AsciiLower(value).find("javascript:") != std::string::npos)
        found.push_back(t.name + " " + name + "=" + value);
      src = src || name == "src";
      json = json || (name == "type" && value == "application/json");
    }
    if (t.name == "script" && !src && !json) found.push_back("inline script");
  }
  return found;
}

// One stack with every outside text (names, metadata, stored values, container
// names and statuses) set to v.
stacks::Stack stackWith(const std::string& v, bool deployed) {
  stacks::Stack s;
  s.Name = v;
  s.ComposePath = "/srv/stacks/x/docker-compose.yml";
  s.State = deployed ? "running" : stacks::kStateNotDeployed;
  s.Deployed = deployed;
  s.Orphaned = deployed;
  s.UpdateAvailable = deployed;
  auto& m = s.Meta;
  m.DisplayName = m.Description = m.Category = m.Subdomain = m.Slug = v;
  m.Resources.MemRequest = "64M";
  m.AppInfo = {v, {v, v}, {v}, {v}, v, v};
  stacks::DeployField text{v, v, "text", "", v, true, v, v, true, {}};
  stacks::DeployField pass{"PASS", v, "password", "", v, false, v, v, false, {}};
  stacks::DeployField select{"SIZE", v, "select", "", "", false, "", v, false, {{v, v}}};
  stacks::DeployField flag{"FLAG", v, "boolean", "", "", false, "", v, false, {}};
  stacks::DeployField secret{"KEY", v, "secret", "hex:8", "", false, "", "", false, {}};
  m.DeployFields = {text, pass, select, flag, secret};
  m.OptionalConfig = {{v, v, {{v, v, "text", v, v}, {"SMTP_PASS", v, "secret_input", v, v}}}};
  auto containers = std::make_shared<std::vector<stacks::ContainerInfo>>();
  containers->push_back({v, v, "running", v});
  s.Containers = containers;
  auto ac = std::make_shared<stacks::AppConfig>();
  ac->Deployed = deployed;
  ac->Env = {{v, v}, {"SMTP_PASS", v}};
  s.AppConfig = ac;
  return s;
}

// Every built-in page rendered from its view with every outside text set to v.
std::map<std::string, std::string> renderEveryPage(const TemplateSet& set, const std::string& v) {
  std::map<std::string, std::string> pages;
  auto render = [&](const std::string& name, const auto& view) {
    ctemplate::TemplateDictionary d(name);
    view.Fill(&d);
    // The server gives every page its session's token this way.
    d.SetTemplateGlobalValue("CSRF_TOKEN", v);
    EXPECT_TRUE(set.Render(name, d, &pages[name])) << name;
  };
  LayoutView layout{"stacks", v, v, v, v};
  stacks::Stack deployed = stackWith(v, true), fresh = stackWith(v, false);
  render("dashboard", [&] {
    DashboardView d = DashboardView::Build(layout, {deployed, fresh});
    d.autoUpdates = AutoUpdateCardView::Build(
        AutoUpdateSummary{v, v, util::Clock::now(), {{v, "failed", v}, {v, "updated", ""}, {v, "skipped", v}}});
    return d;
  }());
  render("stacks", StacksView::Build(layout, {deployed, fresh}));
  render("app_info", [&] {
    AppInfoView a = AppInfoView::Build(layout, deployed, deployed.AppConfig->Env);
    a.restore = true;
    a.lastUpdate = LastUpdateView::Build({util::Clock::now(), v, v, {{v, v, v + "x"}}, v});
    a.stack.orphaned = false;  // the update button shows
    a.updateChanges = {{v, v, v, v}};
    return a;
  }());
  render("deploy", DeployView::Build(layout, fresh, fresh.Meta, std::nullopt,
                                     MemoryInfo::Compute(4096, 512, {1024, 0}, fresh.Meta.Resources)));
  render("logs", LogsView{layout, StackCardView::Build(deployed, v), v});
  system::SystemInfo info;
  info.TotalMemMB = 4096;
  render("monitoring", MonitoringView{layout, HostView::Build(info, true)});
  backup::FullBackupStatus st;
  st.Running = true;
  st.DBDumpSchedule = st.ResticSchedule = st.PruneSchedule = st.RepoPath = v;
  st.BackupPaths = {v};
  backup::DumpResult dump;
  dump.DB.StackName = v;
  dump.DB.Type = v;
  dump.Error = util::Errorf("{}", v);
  st.LastDBDump = backup::DBDumpStatus{};
  st.LastDBDump->Results = {dump};
  st.SnapshotHistory = {{v, util::Clock::now(), 1, 2, v, std::chrono::seconds(1), true, true}};
  render("backups", BackupsView::Build(layout, &st));
  LoginView login;
  login.customerName = login.error = v;
  render("login", login);
  return pages;
}

TEST(TemplateEscaping, EveryBuiltInPageKeepsHostileTextsInertAndRunsNoInlineCode) {
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  const auto plain = renderEveryPage(set, "plain");
  ASSERT_EQ(plain.size(), 8u);
  for (const auto& [name, out] : plain) {
    SCOPED_TRACE(name);
    // The policy allows scripts from this origin's files only.
    EXPECT_EQ(inlineCode(out), std::vector<std::string>{});
    // The pages after login load the shared script and carry the token for it.
    if (name != "login") {
      EXPECT_NE(out.find("<script src=\"/static/norvak.js\"></script>"), std::string::npos);
      EXPECT_NE(out.find("<meta name=\"csrf-token\" content=\"plain\">"), std::string::npos);
    }
  }
  for (const char* v : kHostile) {
    SCOPED_TRACE(v);
    const auto hostile = renderEveryPage(set, v);
    for (const auto& [name, out] : hostile) {
      SCOPED_TRACE(name);
      EXPECT_EQ(extraStructure(out, plain.at(name)), std::vector<std::string>{});
      EXPECT_EQ(inlineCode(out), std::vector<std::string>{});
    }
  }
}

TEST(Layout, TitleSidebarVersionAndNavigation) {
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  struct Case {
    const char* page;
    const char* active;  // href of the marked entry, or null
  };
  const Case cases[] = {{"dashboard", "/"},         {"stacks", "/stacks"}, {"backups", "/backups"},
                        {"monitoring", "/monitoring"}, {"logs", nullptr},  {"deploy", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    ctemplate::TemplateDictionary d("stacks");
    LayoutView{c.page, "Oldal", "Kovács Kft.", "kovacs.hu", "2.0.1"}.Fill(&d);
    d.SetTemplateGlobalValue("CSRF_TOKEN", "tok-1");
    std::string out;
    ASSERT_TRUE(set.Render("stacks", d, &out));
    EXPECT_NE(out.find("<html lang=\"hu\">"), std::string::npos);
    EXPECT_NE(out.find("<meta charset=\"UTF-8\">"), std::string::npos);
    EXPECT_NE(out.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
    EXPECT_NE(out.find("<title>Oldal — Norvak</title>"), std::string::npos);
    EXPECT_NE(out.find("<link rel=\"stylesheet\" href=\"/static/style.css\">"), std::string::npos);
    EXPECT_NE(out.find("<div class=\"customer-name\">Kovács Kft.</div>"), std::string::npos);
    EXPECT_NE(out.find("<span class=\"version\" title=\"2.0.1\">v2.0.1</span>"), std::string::npos);
    // Logging out is a POST carrying the session's token.
    EXPECT_TRUE(std::regex_search(out, std::regex(
        "<form method=\"POST\" action=\"/logout\" class=\"logout-form\">\\s*"
        "<input type=\"hidden\" name=\"csrf_token\" value=\"tok-1\">\\s*"
        "<button type=\"submit\" class=\"logout-link\">Kijelentkezés</button>\\s*</form>")));
    EXPECT_EQ(out.find("href=\"/logout\""), std::string::npos);
    EXPECT_NE(out.find("<meta name=\"csrf-token\" content=\"tok-1\">"), std::string::npos);
    EXPECT_NE(out.find("<main class=\"content\">"), std::string::npos);
    EXPECT_NE(out.find("<script src=\"/static/norvak.js\"></script>"), std::string::npos);
    std::smatch m;
    std::string rest = out;
    std::vector<std::string> active;
    while (std::regex_search(rest, m, std::regex("<a href=\"([^\"]*)\" class=\"active\">"))) {
      active.push_back(m[1]);
      rest = m.suffix();
    }
    if (c.active)
      EXPECT_EQ(active, std::vector<std::string>{c.active});
    else
      EXPECT_TRUE(active.empty());
    for (const char* label : {">Vezérlőpult<", ">Alkalmazások<", ">Biztonsági mentés<", ">Rendszermonitor<"})
      EXPECT_NE(out.find(label), std::string::npos) << label;
  }
}

TEST(VersionLabel, ReleasesShowTheirNumberDevelopmentBuildsSayWhatTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.0", "v1.2.0"}, {"v1.2.0", "v1.2.0"}, {"0~dev", "fejlesztői változat"}, {"dev", "fejlesztői változat"},
      {"8de23dd", "fejlesztői változat"}, {"", "fejlesztői változat"}, {"v", "fejlesztői változat"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(VersionLabel(in), want) << in;
}

TEST(TemplateSet, ABrokenTemplateFailsToLoadAndAMissingOneToRender) {
  TemplateSet broken;
  EXPECT_FALSE(broken.LoadFromStrings({{"bad", "{{%AUTOESCAPE context=\"HTML\"}}{{#OPEN}}never closed"}}));
  TemplateSet set;
  ASSERT_TRUE(set.Load());
  ctemplate::TemplateDictionary d("x");
  std::string out;
  auto st = set.Render("nope", d, &out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("\"nope\""), std::string::npos);
}

}  // namespace
}  // namespace norvak::web
