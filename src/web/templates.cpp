/*
 * Parses the built-in HTML pages into a template cache and expands them by name. Load picks the
 * pages out of the embedded files and passes them to LoadFromStrings, which parses and then
 * freezes the cache; Render works on the frozen cache, so a load has to succeed first.
 */
#include "web/templates.h"

#include <ctemplate/template.h>

#include "util/gofmt.h"
#include "web/embedded.h"

namespace norvak::web {

namespace {
// Parsing and rendering must use the same mode, because ctemplate looks templates up by name and
// strip mode together.
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;
}

TemplateSet::TemplateSet() : cache_(std::make_unique<ctemplate::TemplateCache>()) {}
TemplateSet::~TemplateSet() = default;

util::Status TemplateSet::Load() {
  std::map<std::string, std::string> files;
  constexpr std::string_view kPrefix = "templates/", kSuffix = ".html";
  for (size_t i = 0; i < embedded::kFileCount; ++i) {
    std::string_view name = embedded::kFiles[i].name;
    // The style sheet shares the prefix but not the suffix, so it is skipped.
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    name.remove_prefix(kPrefix.size());
    name.remove_suffix(kSuffix.size());
    files.emplace(std::string(name), std::string(embedded::kFiles[i].data));
  }
  if (files.empty()) return util::Fail(util::Errorf("no built-in templates"));
  return LoadFromStrings(files);
}

util::Status TemplateSet::LoadFromStrings(const std::map<std::string, std::string>& files) {
  for (auto& [name, text] : files) {
    if (!cache_->StringToTemplateCache(name, text.data(), text.size(), kStrip))
      return util::Fail(util::Errorf("parsing template {}", name));
  }
  // Nothing is read from disk afterwards: includes resolve to the parsed set.
  cache_->Freeze();
  return {};
}

util::Status TemplateSet::Render(std::string_view name, const ctemplate::TemplateDictionary& dict,
                                 std::string* out) const {
  // The length is passed along because a string_view need not end in a null character.
  if (!cache_->ExpandNoLoad(ctemplate::TemplateString(name.data(), name.size()), kStrip, &dict,
                            nullptr, out))
    return util::Fail(util::Errorf("template {} is missing or failed to expand", util::Quote(name)));
  return {};
}

}  // namespace norvak::web
