#include "api/stack_writer.h"

#include <algorithm>
#include <array>

#include "util/gofmt.h"
#include "util/json.h"

namespace norvak::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as an escape: control bytes, the quote, the backslash and
// the three characters a browser could take for markup.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

}  // namespace

// Two paths: plain ASCII is escaped here, anything else goes to the library as a whole. The scan
// finishes before the first byte is written, so switching to the library never leaves half a
// string in the buffer.
void StackWriter::String(std::string_view s) {
  // Texts with bytes above ASCII go through the JSON library, which replaces
  // invalid UTF-8; DumpJSON adds the HTML escapes and a line feed (dropped here).
  for (unsigned char c : s) {
    if (c >= 0x80) {
      std::string enc = util::DumpJSON(util::OrderedJson(std::string(s)));
      enc.pop_back();
      Raw(enc);
      return;
    }
  }
  // At most six bytes per input byte.
  reserve(s.size() * 6 + 2);
  // The pointer stays valid because the reserve above made room for the worst case. Nothing in the
  // loop may call Raw or reserve: a resize could move the buffer under p, and len_ is not up to
  // date until the end.
  char* p = buf_.data() + len_;
  *p++ = '"';
  for (unsigned char c : s) {
    if (!kNeedsEscape[c]) {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    // The backslash is already out; each case adds the rest of the escape. Only characters marked
    // in kNeedsEscape get this far.
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default:  // other control bytes and <, >, &
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xf];
    }
  }
  *p++ = '"';
  // Publishes what was written through p; until here the writer's length still excludes the
  // string.
  len_ = static_cast<size_t>(p - buf_.data());
}

// An empty vector gives [] and not null. The comma goes before each item but the first, so two
// items a and b give ["a","b"].
void StackWriter::stringList(const std::vector<std::string>& v) {
  Raw('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) Raw(',');
    String(v[i]);
  }
  Raw(']');
}

// The keys must keep this order: the text is meant to match the library form byte for byte, and a
// reordered key would break that even though the JSON means the same.
void StackWriter::deployField(const stacks::DeployField& f) {
  Raw('{');
  key("env_var"); String(f.EnvVar); Raw(',');
  key("label"); String(f.Label); Raw(',');
  key("type"); String(f.Type); Raw(',');
  key("generate"); String(f.Generate); Raw(',');
  key("default"); String(f.Default); Raw(',');
  key("required"); boolean(f.Required); Raw(',');
  key("placeholder"); String(f.Placeholder); Raw(',');
  key("description"); String(f.Description); Raw(',');
  key("locked_after_deploy"); boolean(f.LockedAfterDeploy);
  // The options key is left out when there are none. The comma belongs inside the branch, because
  // locked_after_deploy is otherwise the last member and must not be followed by one.
  if (!f.Options.empty()) {
    Raw(',');
    key("options");
    Raw('[');
    for (size_t i = 0; i < f.Options.size(); ++i) {
      if (i) Raw(',');
      Raw('{');
      key("value"); String(f.Options[i].Value); Raw(',');
      key("label"); String(f.Options[i].Label);
      Raw('}');
    }
    Raw(']');
  }
  Raw('}');
}

void StackWriter::metadata(const stacks::Metadata& m) {
  Raw('{');
  key("display_name"); String(m.DisplayName); Raw(',');
  key("description"); String(m.Description); Raw(',');
  key("category"); String(m.Category); Raw(',');
  key("subdomain"); String(m.Subdomain); Raw(',');
  if (!m.URL.empty()) {
    key("url"); String(m.URL); Raw(',');
  }
  key("slug"); String(m.Slug); Raw(',');
  key("resources");
  Raw('{');
  key("mem_request"); String(m.Resources.MemRequest); Raw(',');
  key("mem_limit"); String(m.Resources.MemLimit); Raw(',');
  key("pi_compatible"); boolean(m.Resources.PiCompatible); Raw(',');
  key("needs_hdd"); boolean(m.Resources.NeedsHDD);
  Raw("},");
  key("deploy_fields");
  Raw('[');
  for (size_t i = 0; i < m.DeployFields.size(); ++i) {
    if (i) Raw(',');
    deployField(m.DeployFields[i]);
  }
  Raw("],");
  key("app_info");
  Raw('{');
  key("tagline"); String(m.AppInfo.Tagline); Raw(',');
  key("use_cases"); stringList(m.AppInfo.UseCases); Raw(',');
  key("first_steps"); stringList(m.AppInfo.FirstSteps); Raw(',');
  key("prerequisites"); stringList(m.AppInfo.Prerequisites); Raw(',');
  key("default_creds"); String(m.AppInfo.DefaultCreds); Raw(',');
  key("docs_url"); String(m.AppInfo.DocsURL);
  Raw("},");
  key("optional_config");
  Raw('[');
  for (size_t g = 0; g < m.OptionalConfig.size(); ++g) {
    const auto& group = m.OptionalConfig[g];
    if (g) Raw(',');
    Raw('{');
    key("group"); String(group.Group); Raw(',');
    key("description"); String(group.Description); Raw(',');
    key("fields");
    Raw('[');
    for (size_t i = 0; i < group.Fields.size(); ++i) {
      const auto& f = group.Fields[i];
      if (i) Raw(',');
      Raw('{');
      key("env_var"); String(f.EnvVar); Raw(',');
      key("label"); String(f.Label); Raw(',');
      key("type"); String(f.Type); Raw(',');
      key("help_url"); String(f.HelpURL); Raw(',');
      key("help_text"); String(f.HelpText);
      Raw('}');
    }
    Raw("]}");
  }
  Raw("]}");
}

void StackWriter::appConfig(const stacks::AppConfig& c) {
  Raw('{');
  key("deployed"); boolean(c.Deployed); Raw(',');
  key("deployed_at"); String(c.DeployedAt); Raw(',');
  key("env");
  Raw('{');
  // A map has no index to test, so a flag tells whether a comma is due.
  bool first = true;
  for (const auto& [k, v] : c.Env) {  // std::map: sorted keys
    if (!first) Raw(',');
    first = false;
    // Variable names are data and may need escapes, so they go through String; key() copies its
    // text unescaped and suits only the fixed names.
    String(k);
    Raw(':');
    String(v);
  }
  Raw("},");
  key("locked_fields"); stringList(c.LockedFields);
  Raw('}');
}

void StackWriter::container(const stacks::ContainerInfo& c) {
  Raw('{');
  key("name"); String(c.Name); Raw(',');
  key("image"); String(c.Image); Raw(',');
  key("state"); String(c.State); Raw(',');
  key("status"); String(c.Status);
  Raw('}');
}

// Writes one record as a complete object with no trailing separator; the caller adds commas
// between records.
void StackWriter::Stack(const stacks::Stack& s) {
  Raw('{');
  key("name"); String(s.Name); Raw(',');
  key("meta"); metadata(s.Meta); Raw(',');
  key("compose_path"); String(s.ComposePath); Raw(',');
  key("state"); String(s.State); Raw(',');
  key("deployed"); boolean(s.Deployed); Raw(',');
  key("protected"); boolean(s.Protected); Raw(',');
  key("orphaned"); boolean(s.Orphaned); Raw(',');
  key("containers");
  // A missing list and an empty one both come out as null, unlike the other lists here, which give
  // [].
  if (s.Containers && !s.Containers->empty()) {
    Raw('[');
    for (size_t i = 0; i < s.Containers->size(); ++i) {
      if (i) Raw(',');
      container((*s.Containers)[i]);
    }
    Raw(']');
  } else {
    Raw("null");
  }
  Raw(',');
  // Without a deploy state the key is absent, not null. The comma at the end of the branch is
  // right because last_updated always follows.
  if (s.AppConfig) {
    key("app_config");
    appConfig(*s.AppConfig);
    Raw(',');
  }
  key("last_updated"); String(util::FormatRFC3339Nano(s.LastUpdated));
  Raw('}');
}

namespace {

// These overloads list the compared fields by hand. A field added to a writer above must be added
// here as well, or a change in it would go unnoticed by sameJSON.
bool same(const stacks::SelectOption& a, const stacks::SelectOption& b) {
  return a.Value == b.Value && a.Label == b.Label;
}

// The four-iterator form of std::equal also checks the lengths, so option lists of different size
// differ without reading past the shorter one.
bool same(const stacks::DeployField& a, const stacks::DeployField& b) {
  return a.EnvVar == b.EnvVar && a.Label == b.Label && a.Type == b.Type &&
         a.Generate == b.Generate && a.Default == b.Default && a.Required == b.Required &&
         a.Placeholder == b.Placeholder && a.Description == b.Description &&
         a.LockedAfterDeploy == b.LockedAfterDeploy &&
         std::equal(a.Options.begin(), a.Options.end(), b.Options.begin(), b.Options.end(),
                    [](const auto& x, const auto& y) { return same(x, y); });
}

bool same(const stacks::OptionalConfigField& a, const stacks::OptionalConfigField& b) {
  return a.EnvVar == b.EnvVar && a.Label == b.Label && a.Type == b.Type &&
         a.HelpURL == b.HelpURL && a.HelpText == b.HelpText;
}

bool same(const stacks::OptionalConfigGroup& a, const stacks::OptionalConfigGroup& b) {
  return a.Group == b.Group && a.Description == b.Description &&
         std::equal(a.Fields.begin(), a.Fields.end(), b.Fields.begin(), b.Fields.end(),
                    [](const auto& x, const auto& y) { return same(x, y); });
}

bool same(const stacks::Metadata& a, const stacks::Metadata& b) {
  const auto& ra = a.Resources;
  const auto& rb = b.Resources;
  const auto& ia = a.AppInfo;
  const auto& ib = b.AppInfo;
  return a.DisplayName == b.DisplayName && a.Description == b.Description &&
         a.Category == b.Category && a.Subdomain == b.Subdomain && a.URL == b.URL && a.Slug == b.Slug &&
         ra.MemRequest == rb.MemRequest && ra.MemLimit == rb.MemLimit &&
         ra.PiCompatible == rb.PiCompatible && ra.NeedsHDD == rb.NeedsHDD &&
         std::equal(a.DeployFields.begin(), a.DeployFields.end(), b.DeployFields.begin(),
                    b.DeployFields.end(), [](const auto& x, const auto& y) { return same(x, y); }) &&
         ia.Tagline == ib.Tagline && ia.UseCases == ib.UseCases && ia.FirstSteps == ib.FirstSteps &&
         ia.Prerequisites == ib.Prerequisites && ia.DefaultCreds == ib.DefaultCreds &&
         ia.DocsURL == ib.DocsURL &&
         std::equal(a.OptionalConfig.begin(), a.OptionalConfig.end(), b.OptionalConfig.begin(),
                    b.OptionalConfig.end(), [](const auto& x, const auto& y) { return same(x, y); });
}

}  // namespace

// The metadata comes last, so a difference in any of the other members ends the comparison before
// its lists are walked.
bool sameJSON(const stacks::Stack& a, const stacks::Stack& b) {
  return a.Name == b.Name && a.ComposePath == b.ComposePath && a.State == b.State &&
         a.Deployed == b.Deployed && a.Protected == b.Protected && a.Orphaned == b.Orphaned &&
         a.Containers == b.Containers && a.AppConfig == b.AppConfig &&
         a.LastUpdated == b.LastUpdated && same(a.Meta, b.Meta);
}

// Position counts: the same stacks in another order are not equal, and two empty lists are.
bool sameJSON(const std::vector<stacks::Stack>& a, const std::vector<stacks::Stack>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return sameJSON(x, y); });
}

std::string stackListBody(const std::vector<stacks::Stack>& list) {
  StackWriter w;
  // An estimate, not a limit, as the buffer still grows on demand. For 3 stacks it asks for 64 +
  // 6144 = 6208 bytes, and the initial 4096 double to 8192; an empty list needs no growth.
  w.Reserve(64 + list.size() * 2048);
  w.Raw("{\"ok\":true,\"data\":[");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) w.Raw(',');
    w.Stack(list[i]);
  }
  w.Raw("]}\n");
  return w.Take();
}

// Starts from the writer's initial buffer without an estimate and lets it grow if the record is
// longer.
std::string stackBody(const stacks::Stack& s) {
  StackWriter w;
  w.Raw("{\"ok\":true,\"data\":");
  w.Stack(s);
  w.Raw("}\n");
  return w.Take();
}

}  // namespace norvak::api
