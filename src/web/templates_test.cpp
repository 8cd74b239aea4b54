#include "web/templates.h"

#include <regex>

#include <gtest/gtest.h>

#include "util/strings.h"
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
    std::string out;
    ASSERT_TRUE(set.Render("stacks", d, &out));
    EXPECT_NE(out.find("<html lang=\"hu\">"), std::string::npos);
    EXPECT_NE(out.find("<meta charset=\"UTF-8\">"), std::string::npos);
    EXPECT_NE(out.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
    EXPECT_NE(out.find("<title>Oldal — Norvak</title>"), std::string::npos);
    EXPECT_NE(out.find("<link rel=\"stylesheet\" href=\"/static/style.css\">"), std::string::npos);
    EXPECT_NE(out.find("<div class=\"customer-name\">Kovács Kft.</div>"), std::string::npos);
    EXPECT_NE(out.find("<span class=\"version\" title=\"2.0.1\">v2.0.1</span>"), std::string::npos);
    EXPECT_NE(out.find("<a href=\"/logout\" class=\"logout-link\">Kijelentkezés</a>"), std::string::npos);
    EXPECT_NE(out.find("<main class=\"content\">"), std::string::npos);
    EXPECT_NE(out.find("window.checkBeforeDeploy"), std::string::npos);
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
