// The metadata file ".norvak.yml" of a stack and the field classification.

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>

#include "stacks/manager.h"
#include "stacks/stack_files.h"
#include "stacks/yaml_read.h"
#include "util/fs.h"
#include "util/gofmt.h"

namespace norvak::stacks {

namespace {

constexpr const char* kMetadataFile = ".norvak.yml";

// Loops because write(2) may take only part of the text: if 10 of 25 bytes go out, the next round
// sends the remaining 15. An interrupted call is retried; on another error the rest of the message
// is dropped silently, so a closed standard error does not make loading metadata fail.
void writeStderr(const std::string& s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Fills m key by key. An absent or null key leaves the member as it was, and a value of the wrong
// kind is recorded in r while reading goes on, so one bad key does not cost the others. The caller
// must check r.ok() afterwards and must pass a mapping as root.
void decodeMetadata(yamlread::Reader& r, const YAML::Node& root, Metadata& m) {
  r.str(root, "display_name", m.DisplayName);
  r.str(root, "description", m.Description);
  r.str(root, "category", m.Category);
  r.str(root, "subdomain", m.Subdomain);
  r.str(root, "url", m.URL);
  r.str(root, "slug", m.Slug);
  r.object(root, "resources", [&](const YAML::Node& n) {
    r.str(n, "mem_request", m.Resources.MemRequest);
    r.str(n, "mem_limit", m.Resources.MemLimit);
    // Only unquoted true/yes/on and false/no/off count, in either letter case; a quoted "true" is
    // recorded as a mismatch and the flag keeps its value.
    r.boolean(n, "pi_compatible", m.Resources.PiCompatible);
    r.boolean(n, "needs_hdd", m.Resources.NeedsHDD);
  });
  // A null list item still yields a DeployField with default values, while an item that is neither
  // null nor a mapping is recorded and skipped. The finished list replaces the old one as a whole.
  r.list(root, "deploy_fields", m.DeployFields, [&](const YAML::Node& n, DeployField& f) {
    r.str(n, "env_var", f.EnvVar);
    r.str(n, "label", f.Label);
    r.str(n, "type", f.Type);
    r.str(n, "generate", f.Generate);
    r.str(n, "default", f.Default);
    r.boolean(n, "required", f.Required);
    r.str(n, "placeholder", f.Placeholder);
    r.str(n, "description", f.Description);
    r.boolean(n, "locked_after_deploy", f.LockedAfterDeploy);
    r.list(n, "options", f.Options, [&](const YAML::Node& o, SelectOption& opt) {
      r.str(o, "value", opt.Value);
      r.str(o, "label", opt.Label);
    });
  });
  r.object(root, "app_info", [&](const YAML::Node& n) {
    r.str(n, "tagline", m.AppInfo.Tagline);
    r.strList(n, "use_cases", m.AppInfo.UseCases);
    r.strList(n, "first_steps", m.AppInfo.FirstSteps);
    r.strList(n, "prerequisites", m.AppInfo.Prerequisites);
    r.str(n, "default_creds", m.AppInfo.DefaultCreds);
    r.str(n, "docs_url", m.AppInfo.DocsURL);
  });
  r.list(root, "optional_config", m.OptionalConfig,
         [&](const YAML::Node& n, OptionalConfigGroup& g) {
           r.str(n, "group", g.Group);
           r.str(n, "description", g.Description);
           r.list(n, "fields", g.Fields, [&](const YAML::Node& fn, OptionalConfigField& f) {
             r.str(fn, "env_var", f.EnvVar);
             r.str(fn, "label", f.Label);
             r.str(fn, "type", f.Type);
             r.str(fn, "help_url", f.HelpURL);
             r.str(fn, "help_text", f.HelpText);
           });
         });
}

// Without the step up to the parent, a directory given with a trailing slash would have an empty
// name, and the default slug and display name would be empty too.
std::string baseName(const std::string& dir) {
  std::filesystem::path p(dir);
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" -> "a/b"
  return p.filename().string();
}

}  // namespace

// Splits on whitespace and joins the words with single spaces, so "  home  server " becomes "Home
// Server". Letters after the first are not lowered: "myAPP" gives "MyAPP".
std::string toTitleCase(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::string word = text.substr(i, j - i);
    // Only an ASCII first letter is raised; other first characters stay as they are.
    unsigned char c = static_cast<unsigned char>(word[0]);
    if (c < 0x80) word[0] = static_cast<char>(std::toupper(c));
    if (!out.empty()) out += ' ';
    out += word;
    i = j;
  }
  return out;
}

// Works in three stages: decode, remove fields with unusable variable names, then apply defaults
// and type rules. With base "my-app" the default display name is "My App" and the default slug
// stays "my-app".
Metadata ParseMetadata(std::string_view text, const std::string& base, std::string* problem) {
  std::string dashless = base;
  for (char& c : dashless)
    if (c == '-') c = ' ';
  const std::string defaultName = toTitleCase(dashless);

  Metadata m;
  std::string parseError;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty text loads as a null node, which is no error: the result is then made of defaults
    // alone.
    if (root.IsDefined() && !root.IsNull()) {
      if (!root.IsMap()) {
        // yaml-cpp counts lines from 0, hence the + 1.
        parseError = fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal !!{} into Metadata",
                                 root.Mark().line + 1, root.IsSequence() ? "seq" : "str");
      } else {
        yamlread::Reader r;
        decodeMetadata(r, root, m);
        if (!r.ok()) parseError = r.text();
      }
    }
  } catch (const YAML::Exception& e) {
    parseError = yamlread::parseErrorText(e);
  }

  // A variable name that "app.yaml" or the environment cannot carry is refused
  // here, with its field, so that no deploy or settings change ever writes it.
  std::vector<std::string> refused;
  // Generic because deploy fields and optional fields are different types that share only the
  // EnvVar member used here. It also runs after a decoding problem, since m may then hold part of
  // the fields.
  auto refuse = [&](auto& fields, const char* where) {
    std::erase_if(fields, [&](const auto& f) {
      if (IsStorableEnvName(f.EnvVar)) return false;
      refused.push_back(fmt::format("{}: env_var {} cannot be stored in app.yaml; field left out", where,
                                    util::Quote(f.EnvVar)));
      return true;
    });
  };
  refuse(m.DeployFields, "deploy_fields");
  for (auto& g : m.OptionalConfig) refuse(g.Fields, "optional_config");
  std::string refusal = fmt::format("{}", fmt::join(refused, "; "));

  // The target is overwritten even when all went well, so the caller sees "" rather than an old
  // message. The parse error comes first, then the refusals, separated by "; ".
  if (problem) {
    *problem = parseError;
    if (!refusal.empty()) *problem += (parseError.empty() ? "" : "; ") + refusal;
  }
  // Only a parse error ends here; refused fields alone do not. Members already decoded are kept,
  // but display name and slug are forced to the defaults, and the category default and type rules
  // below are not applied.
  if (!parseError.empty()) {
    m.DisplayName = defaultName;
    m.Slug = base;
    return m;
  }

  if (m.Slug.empty()) m.Slug = base;
  if (m.DisplayName.empty()) m.DisplayName = defaultName;
  if (m.Category.empty()) m.Category = "tools";
  // A "domain" field becomes both required and locked whatever the file says; a "secret" is locked
  // too but keeps the file's own "required" value.
  for (auto& f : m.DeployFields) {
    if (f.Type == "domain") {
      f.Required = true;
      f.LockedAfterDeploy = true;
    } else if (f.Type == "secret") {
      f.LockedAfterDeploy = true;
    }
  }
  return m;
}

Metadata LoadMetadata(const std::string& dir) { return loadMetadata(dir, nullptr); }

// A file that cannot be read counts as absent: defaults are returned, nothing is reported and
// *broken stays false. *broken turns true for a parse error and also when a field was merely
// refused, although the returned record is still usable.
Metadata loadMetadata(const std::string& dir, bool* broken) {
  if (broken) *broken = false;
  const std::string base = baseName(dir);
  auto text = util::ReadFile((std::filesystem::path(dir) / kMetadataFile).string());
  if (!text) {
    std::string dashless = base;
    for (char& c : dashless)
      if (c == '-') c = ' ';
    // These are the values ParseMetadata gives for an empty text; change both places together.
    Metadata m;
    m.DisplayName = toTitleCase(dashless);
    m.Slug = base;
    m.Category = "tools";
    return m;
  }
  std::string problem;
  Metadata m = ParseMetadata(*text, base, &problem);
  // Reported straight on standard error (not through the logger) at every scan.
  if (!problem.empty()) {
    writeStderr(fmt::format("[ERROR] Failed to parse .norvak.yml in {}: {}\n", dir, problem));
    if (broken) *broken = true;
  }
  return m;
}

// Prerequisites, default credentials or a docs URL alone do not count: a record with only
// "docs_url" answers false.
bool Metadata::HasAppInfo() const {
  return !AppInfo.Tagline.empty() || !AppInfo.UseCases.empty() || !AppInfo.FirstSteps.empty();
}

bool Metadata::HasOptionalConfig() const { return !OptionalConfig.empty(); }

std::vector<DeployField> Metadata::UserFacingFields() const {
  std::vector<DeployField> out;
  for (const auto& f : DeployFields)
    if (f.Type != "domain" && f.Type != "secret") out.push_back(f);
  return out;
}

std::vector<DeployField> Metadata::AutoGeneratedFields() const {
  std::vector<DeployField> out;
  for (const auto& f : DeployFields)
    if (f.Type == "domain" || f.Type == "secret") out.push_back(f);
  return out;
}

// False for a stack whose fields are all of type "domain" or "secret", even though DeployFields is
// not empty.
bool Metadata::HasDeployFields() const { return !UserFacingFields().empty(); }

}  // namespace norvak::stacks
