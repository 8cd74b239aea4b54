#include "web/views.h"


namespace norvak::web {

namespace {

void set(ctemplate::TemplateDictionary* d, const char* key, const std::string& value) {
  d->SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
}

}  // namespace

std::string VersionLabel(const std::string& version) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!version.empty() && digit(version[0])) return "v" + version;
  if (version.size() > 1 && version[0] == 'v' && digit(version[1])) return version;
  return "fejlesztői változat";
}

std::vector<NavItem> LayoutView::Nav() const {
  std::vector<NavItem> nav = {
      {"/", "Vezérlőpult", page == "dashboard"},
      {"/stacks", "Alkalmazások", page == "stacks"},
      {"/backups", "Biztonsági mentés", page == "backups"},
      {"/monitoring", "Rendszermonitor", page == "monitoring"},
  };
  return nav;
}

void LayoutView::Fill(ctemplate::TemplateDictionary* page) const {
  set(page, "PAGE", this->page);
  set(page, "TITLE", title);
  set(page, "CUSTOMER_NAME", customerName);
  set(page, "DOMAIN", domain);
  set(page, "VERSION", version);
  // Included templates do not see the page's values: each gets its own.
  auto* start = page->AddIncludeDictionary("LAYOUT_START");
  start->SetFilename("layout_start");
  set(start, "TITLE", title);
  set(start, "BRAND_TITLE", kBrandTitle);
  set(start, "BRAND_NAME", kBrandName);
  set(start, "CUSTOMER_NAME", customerName);
  set(start, "VERSION", version);
  set(start, "VERSION_LABEL", VersionLabel(version));
  for (const NavItem& item : Nav()) {
    auto* row = start->AddSectionDictionary("NAV");
    set(row, "HREF", item.href);
    set(row, "LABEL", item.label);
    set(row, "CLASS", item.active ? "active" : "");
  }
  auto* end = page->AddIncludeDictionary("LAYOUT_END");
  end->SetFilename("layout_end");
}

void LoginView::Fill(ctemplate::TemplateDictionary* d) const {
  set(d, "TITLE", title);
  set(d, "BRAND_TITLE", kBrandTitle);
  set(d, "BRAND_NAME", kBrandName);
  set(d, "CUSTOMER_NAME", customerName);
  set(d, "PRODUCT_SITE", kProductSite);
  if (!error.empty()) set(d->AddSectionDictionary("ERROR"), "MESSAGE", error);
}

}  // namespace norvak::web
