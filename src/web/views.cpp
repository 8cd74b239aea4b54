/*
 * Turns the layout and login views into the ctemplate dictionaries that their pages are expanded
 * with. Fill passes plain text and does no escaping here; that is left to the templates.
 * LayoutView::Fill gives the page its own values, then adds separate dictionaries for the included
 * start and end templates, with a row for each entry from Nav().
 */
#include "web/views.h"


namespace norvak::web {

namespace {

void set(ctemplate::TemplateDictionary* d, const char* key, const std::string& value) {
  // The length is passed along, so a NUL byte inside the value does not cut it short.
  d->SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
}

}  // namespace

std::string VersionLabel(const std::string& version) {
  // A release number: digits, a dot, a digit ("1.2.0", "v1.2.0", "1.2.0-rc1").
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view v = version;
  if (v.starts_with('v')) v.remove_prefix(1);
  size_t i = 0;
  while (i < v.size() && digit(v[i])) ++i;
  // The size check comes before v[i + 1] is read. "v1.2.0" loses its v, stops at i = 1 on the dot,
  // finds the 2 and gets one v back; "8de23dd" stops at the d and counts as a development build.
  if (i > 0 && i + 1 < v.size() && v[i] == '.' && digit(v[i + 1])) return "v" + std::string(v);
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
  // An include dictionary without a file name expands to nothing.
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
  // A section stays hidden until it gets a dictionary, so an empty error leaves no empty message
  // box.
  if (!error.empty()) set(d->AddSectionDictionary("ERROR"), "MESSAGE", error);
}

}  // namespace norvak::web
