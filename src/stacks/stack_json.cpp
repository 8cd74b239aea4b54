/*
 * Turns the stack records into JSON by hand, one overload per record type. The Stack overload is
 * the outermost: it calls those for metadata, containers and app config, and the metadata overload
 * calls the one for deploy fields. Keys appear in the order of the assignments, so moving a line
 * changes the output. The functions only read their argument and share no state.
 */
#include "stacks/stack_json.h"

#include "util/gofmt.h"

namespace norvak::stacks {

namespace {

// Starting from array() makes an empty list come out as [] instead of null.
util::OrderedJson strList(const std::vector<std::string>& v) {
  util::OrderedJson a = util::OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// Empty texts are still written as "", so apart from "options" a reader finds the same keys on
// every field.
util::OrderedJson ToJSON(const DeployField& f) {
  util::OrderedJson j;
  j["env_var"] = f.EnvVar;
  j["label"] = f.Label;
  j["type"] = f.Type;
  j["generate"] = f.Generate;
  j["default"] = f.Default;
  j["required"] = f.Required;
  j["placeholder"] = f.Placeholder;
  j["description"] = f.Description;
  j["locked_after_deploy"] = f.LockedAfterDeploy;
  if (!f.Options.empty()) {
    util::OrderedJson opts = util::OrderedJson::array();
    for (const auto& o : f.Options) {
      util::OrderedJson oj;
      oj["value"] = o.Value;
      oj["label"] = o.Label;
      opts.push_back(std::move(oj));
    }
    j["options"] = std::move(opts);
  }
  return j;
}

util::OrderedJson ToJSON(const Metadata& m) {
  util::OrderedJson j;
  j["display_name"] = m.DisplayName;
  j["description"] = m.Description;
  j["category"] = m.Category;
  j["subdomain"] = m.Subdomain;
  // Left out when empty, unlike "subdomain" and the other texts here, which are written as "".
  if (!m.URL.empty()) j["url"] = m.URL;
  j["slug"] = m.Slug;
  util::OrderedJson res;
  res["mem_request"] = m.Resources.MemRequest;
  res["mem_limit"] = m.Resources.MemLimit;
  res["pi_compatible"] = m.Resources.PiCompatible;
  res["needs_hdd"] = m.Resources.NeedsHDD;
  j["resources"] = std::move(res);
  // Made as an array up front, so metadata without deploy fields gives [] and not null; the
  // optional groups and their fields below do the same.
  util::OrderedJson fields = util::OrderedJson::array();
  for (const auto& f : m.DeployFields) fields.push_back(ToJSON(f));
  j["deploy_fields"] = std::move(fields);
  util::OrderedJson info;
  info["tagline"] = m.AppInfo.Tagline;
  info["use_cases"] = strList(m.AppInfo.UseCases);
  info["first_steps"] = strList(m.AppInfo.FirstSteps);
  info["prerequisites"] = strList(m.AppInfo.Prerequisites);
  info["default_creds"] = m.AppInfo.DefaultCreds;
  info["docs_url"] = m.AppInfo.DocsURL;
  j["app_info"] = std::move(info);
  util::OrderedJson groups = util::OrderedJson::array();
  for (const auto& g : m.OptionalConfig) {
    util::OrderedJson gj;
    gj["group"] = g.Group;
    gj["description"] = g.Description;
    util::OrderedJson gf = util::OrderedJson::array();
    for (const auto& f : g.Fields) {
      util::OrderedJson fj;
      fj["env_var"] = f.EnvVar;
      fj["label"] = f.Label;
      fj["type"] = f.Type;
      fj["help_url"] = f.HelpURL;
      fj["help_text"] = f.HelpText;
      gf.push_back(std::move(fj));
    }
    gj["fields"] = std::move(gf);
    groups.push_back(std::move(gj));
  }
  j["optional_config"] = std::move(groups);
  return j;
}

util::OrderedJson ToJSON(const AppConfig& c) {
  util::OrderedJson j;
  j["deployed"] = c.Deployed;
  j["deployed_at"] = c.DeployedAt;
  // Starts as an object so that a record without variables gives {} rather than null.
  util::OrderedJson env = util::OrderedJson::object();
  for (const auto& [k, v] : c.Env) env[k] = v;  // std::map: sorted keys
  j["env"] = std::move(env);
  j["locked_fields"] = strList(c.LockedFields);
  return j;
}

util::OrderedJson ToJSON(const ContainerInfo& c) {
  util::OrderedJson j;
  j["name"] = c.Name;
  j["image"] = c.Image;
  j["state"] = c.State;
  j["status"] = c.Status;
  return j;
}

util::OrderedJson ToJSON(const Stack& s) {
  util::OrderedJson j;
  j["name"] = s.Name;
  j["meta"] = ToJSON(s.Meta);
  j["compose_path"] = s.ComposePath;
  j["state"] = s.State;
  j["deployed"] = s.Deployed;
  j["protected"] = s.Protected;
  j["orphaned"] = s.Orphaned;
  // An unset container list and a set but empty one both come out as null; the first test must
  // stay first, because the second dereferences the list.
  if (s.Containers && !s.Containers->empty()) {
    util::OrderedJson cs = util::OrderedJson::array();
    for (const auto& c : *s.Containers) cs.push_back(ToJSON(c));
    j["containers"] = std::move(cs);
  } else {
    j["containers"] = nullptr;
  }
  // Tests whether a config record exists, not whether the stack is deployed: a record with
  // deployed false is still written.
  if (s.AppConfig) j["app_config"] = ToJSON(*s.AppConfig);
  j["last_updated"] = util::FormatRFC3339Nano(s.LastUpdated);
  return j;
}

}  // namespace norvak::stacks
