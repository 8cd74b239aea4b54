#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <cstring>  // ctemplate's headers use strlen without it

#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include "util/error.h"

namespace norvak::web {

// The parsed page templates. Every template escapes each inserted value for the
// context it stands in (AUTOESCAPE: HTML text, attributes, URL attributes, scripts
// and event handlers, style attributes). Built once, then read-only: Render may be
// called from any number of threads at once.
class TemplateSet {
 public:
  TemplateSet();
  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Parses every built-in "templates/*.html" file, each named by its file name
  // without the folder and ".html" ("login", "layout_start"). Error "parsing
  // template %s" when one does not parse (details go to standard error).
  [[nodiscard]] util::Status Load();
  // The same for the given name → text pairs (tests).
  [[nodiscard]] util::Status LoadFromStrings(const std::map<std::string, std::string>& files);

  // Expands the template called name with dict into out. Error when there is no
  // such template or its expansion fails.
  [[nodiscard]] util::Status Render(std::string_view name, const ctemplate::TemplateDictionary& dict,
                                    std::string* out) const;

 private:
  std::unique_ptr<ctemplate::TemplateCache> cache_;
};

}  // namespace norvak::web
