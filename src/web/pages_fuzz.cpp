// libFuzzer target for the pages rendered from an application's metadata
// (norvak_pages_fuzz, built by scripts/fuzz.sh; seeds in pages_corpus/). The
// input is a ".norvak.yml"; its metadata fills the deploy page (memory block
// included), the application page and the applications list. Each page is rendered
// a second time from the same metadata with every text made benign (each byte
// outside letters, digits, white space and "._:/-" becomes "x"), and the hostile
// page may hold no tag, no attribute and no script or style address that the
// benign page lacks;
// every address it links to is a path of this site, an http(s) address or "#";
// every bar width is a number from 0 to 100.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "stacks/stack_files.h"
#include "util/strings.h"
#include "web/pages.h"
#include "web/templates.h"
#include "web/views.h"
#include "testing/fuzz_check.h"

namespace {

namespace st = norvak::stacks;
namespace web = norvak::web;


std::string benign(std::string s) {
  for (char& c : s) {
    // White space stays: readers trim it (a memory hint "512M\v" is 512 MB), and
    // changing it would change what the page shows, not only how it is escaped.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      norvak::util::IsSpace(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
    if (!keep) c = 'x';
  }
  return s;
}

void benign(std::vector<std::string>& v) {
  for (auto& s : v) s = benign(s);
}

st::Metadata benign(st::Metadata m) {
  for (std::string* s : {&m.DisplayName, &m.Description, &m.Category, &m.Subdomain, &m.Slug,
                         &m.Resources.MemRequest, &m.Resources.MemLimit, &m.AppInfo.Tagline, &m.AppInfo.DefaultCreds,
                         &m.AppInfo.DocsURL})
    *s = benign(*s);
  benign(m.AppInfo.UseCases);
  benign(m.AppInfo.FirstSteps);
  benign(m.AppInfo.Prerequisites);
  for (auto& f : m.DeployFields) {
    for (std::string* s : {&f.EnvVar, &f.Label, &f.Type, &f.Generate, &f.Default, &f.Placeholder, &f.Description})
      *s = benign(*s);
    for (auto& o : f.Options) o = {benign(o.Value), benign(o.Label)};
  }
  for (auto& g : m.OptionalConfig) {
    g.Group = benign(g.Group);
    g.Description = benign(g.Description);
    for (auto& f : g.Fields)
      for (std::string* s : {&f.EnvVar, &f.Label, &f.Type, &f.HelpURL, &f.HelpText}) *s = benign(*s);
  }
  return m;
}

struct Tag {
  std::string name;
  std::set<std::string> attrs;
  bool operator<(const Tag& o) const { return std::tie(name, attrs) < std::tie(o.name, o.attrs); }
};

struct Page {
  std::set<Tag> tags;
  std::set<std::string> scriptAddresses;  // src of scripts, href of style sheets
  std::vector<std::string> links;         // href, src and action values
  std::vector<std::string> widths;        // "width: N%" figures of style attributes
};

// Reads the tags of a rendered page: every "<" the page holds is the template's
// (values are escaped), so a plain scan suffices; a tag that does not read as
// name plus quoted attributes is recorded as "<broken>".
Page scan(std::string_view html) {
  Page p;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (html.substr(i).starts_with("!--")) {
      i = html.find("-->", i);
      if (i == std::string_view::npos) break;
      continue;
    }
    Tag t;
    size_t j = i;
    while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) || html[j] == '/' || html[j] == '!'))
      ++j;
    t.name = std::string(html.substr(i, j - i));
    bool broken = t.name.empty();
    std::string lastSrc;
    while (!broken && j < html.size() && html[j] != '>') {
      if (html[j] == ' ' || html[j] == '\n' || html[j] == '\t' || html[j] == '/') {
        ++j;
        continue;
      }
      size_t a = j;
      while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) || html[j] == '-')) ++j;
      std::string attr(html.substr(a, j - a));
      if (attr.empty()) {
        broken = true;
        break;
      }
      std::string value;
      if (j < html.size() && html[j] == '=') {
        if (j + 1 >= html.size() || html[j + 1] != '"') {
          broken = true;
          break;
        }
        size_t end = html.find('"', j + 2);
        if (end == std::string_view::npos) {
          broken = true;
          break;
        }
        value = std::string(html.substr(j + 2, end - j - 2));
        j = end + 1;
      }
      if (attr == "href" || attr == "src" || attr == "action") p.links.push_back(value);
      if ((t.name == "script" && attr == "src") || (t.name == "link" && attr == "href")) p.scriptAddresses.insert(value);
      if (attr == "style") {
        for (size_t w = value.find("width:"); w != std::string::npos; w = value.find("width:", w + 1))
          p.widths.push_back(value.substr(w + 6, value.find('%', w) == std::string::npos ? std::string::npos
                                                                                           : value.find('%', w) - w - 6));
      }
      t.attrs.insert(attr);
    }
    if (broken) t = Tag{"<broken>", {}};
    p.tags.insert(t);
    i = j;
  }
  return p;
}

const web::TemplateSet& templates() {
  static web::TemplateSet* set = [] {
    auto* s = new web::TemplateSet();
    NORVAK_FUZZ_CHECK(s->Load().has_value());
    return s;
  }();
  return *set;
}

std::vector<std::string> render(const st::Metadata& meta) {
  st::Stack s;
  s.Name = "fuzz-app";
  s.Meta = meta;
  s.ComposePath = "/srv/stacks/fuzz-app/docker-compose.yml";
  web::LayoutView layout{"deploy", meta.DisplayName, "Kovács Kft.", "example.hu", "1.0.0"};
  std::vector<std::string> pages;
  auto memory = web::MemoryInfo::Compute(8192, 512, st::MemoryCommitment{4096, 6000}, meta.Resources);
  {
    auto v = web::DeployView::Build(layout, s, meta, std::nullopt, memory);
    ctemplate::TemplateDictionary d("deploy");
    v.Fill(&d);
    std::string out;
    NORVAK_FUZZ_CHECK(templates().Render("deploy", d, &out).has_value());
    pages.push_back(std::move(out));
  }
  {
    std::map<std::string, std::string> current;
    for (const auto& g : meta.OptionalConfig)
      for (const auto& f : g.Fields) current[f.EnvVar] = meta.Description;
    auto v = web::AppInfoView::Build(layout, s, current);
    v.restore = true;
    ctemplate::TemplateDictionary d("app_info");
    v.Fill(&d);
    std::string out;
    NORVAK_FUZZ_CHECK(templates().Render("app_info", d, &out).has_value());
    pages.push_back(std::move(out));
  }
  {
    auto v = web::StacksView::Build(layout, {s});
    ctemplate::TemplateDictionary d("stacks");
    v.Fill(&d);
    std::string out;
    NORVAK_FUZZ_CHECK(templates().Render("stacks", d, &out).has_value());
    pages.push_back(std::move(out));
  }
  return pages;
}

bool safeLink(const std::string& v) {
  if (v.empty() || v == "#") return true;
  if (v.starts_with("//")) return false;
  return v.starts_with("/") || v.starts_with("http://") || v.starts_with("https://") || v.starts_with("#");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  const st::Metadata meta = st::ParseMetadata(text, "fuzz-app", &problem);
  const auto hostile = render(meta);
  const auto plain = render(benign(meta));
  for (size_t k = 0; k < hostile.size(); ++k) {
    const Page h = scan(hostile[k]), b = scan(plain[k]);
    for (const auto& t : h.tags) {
      if (b.tags.count(t) == 1) continue;
      std::fprintf(stderr, "page %zu: tag <%s", k, t.name.c_str());
      for (const auto& a : t.attrs) std::fprintf(stderr, " %s", a.c_str());
      std::fprintf(stderr, "> is not on the benign page\n");
      NORVAK_FUZZ_CHECK(b.tags.count(t) == 1);
    }
    for (const auto& a : h.scriptAddresses) NORVAK_FUZZ_CHECK(b.scriptAddresses.count(a) == 1);
    for (const auto& l : h.links) NORVAK_FUZZ_CHECK(safeLink(l));
    for (const auto& w : h.widths) {
      std::string_view n = w;
      while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
      NORVAK_FUZZ_CHECK(!n.empty() && n.size() <= 5);
      for (char c : n) NORVAK_FUZZ_CHECK((c >= '0' && c <= '9') || c == '.');
      NORVAK_FUZZ_CHECK(std::stod(std::string(n)) <= 100);
    }
  }
  return 0;
}
