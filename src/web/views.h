#pragma once

// View models: what each template shows, computed in C++ from the records, and
// their transfer into a template dictionary. The templates only show, hide and
// repeat; every decision (labels, classes, which parts appear) is made here.

#include <cstdint>
#include <string>
#include <vector>

#include <cstring>  // ctemplate's headers use strlen without it

#include <ctemplate/template_dictionary.h>

namespace norvak::stacks {
struct Stack;
}

namespace norvak::web {

// The brand text: follows the page title in the document title and is the logo's
// alternative text.
inline constexpr char kBrandTitle[] = " — Norvak";
inline constexpr char kBrandName[] = "Norvak";
inline constexpr char kProductSite[] = "https://norvak.hu";

struct NavItem {
  std::string href;
  std::string label;
  bool active = false;
  bool operator==(const NavItem&) const = default;
};

// The common keys of every page with the shared layout.
struct LayoutView {
  std::string page;   // "dashboard", "stacks", "backups", "monitoring", "logs", "deploy"
  std::string title;  // the page title
  std::string customerName;
  std::string domain;
  std::string version;

  // The sidebar's navigation, the entry whose page matches marked active.
  std::vector<NavItem> Nav() const;
  // Fills the "layout_start" and "layout_end" includes of a page dictionary.
  void Fill(ctemplate::TemplateDictionary* page) const;
  bool operator==(const LayoutView&) const = default;
};

// The sidebar's version text: "v1.2.0" for a release ("1.2.0" or "v1.2.0"),
// "fejlesztői változat" for a development build ("dev", a bare commit).
std::string VersionLabel(const std::string& version);

// The login page ("login").
struct LoginView {
  std::string title = "Bejelentkezés";
  std::string customerName;
  std::string error;  // empty: no error box
  void Fill(ctemplate::TemplateDictionary* d) const;
};

}  // namespace norvak::web
