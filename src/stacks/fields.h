#pragma once

// The field lists of the stack records: each member with its key in the stack
// files and the JSON answers, in declared order. The YAML readers of ".norvak.yml"
// and "app.yaml", the app.yaml writer, the JSON tree and the stack list writer all
// walk these lists, so a member added to a record and to its list reaches every
// one of them. A record without a list cannot be read or written at all (the
// walkers do not compile), which is the point.

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "stacks/types.h"

namespace norvak::stacks {

// What the writers do with a member that is empty (an empty list) or absent (a
// null pointer): write it as it is, leave the key out, or write null.
enum class WhenEmpty { Write, Omit, Null };

template <class T, class M>
struct Field {
  constexpr Field(const char* k, M T::*m, WhenEmpty e = WhenEmpty::Write) : key(k), member(m), empty(e) {}
  const char* key;
  M T::*member;
  WhenEmpty empty;
};

// Fields<T>::list: a tuple of Field, one per member of T.
template <class T>
struct Fields;

template <class T>
concept Record = requires { Fields<T>::list; };

template <>
struct Fields<SelectOption> {
  static constexpr auto list = std::tuple{
      Field{"value", &SelectOption::Value},
      Field{"label", &SelectOption::Label},
  };
};

template <>
struct Fields<DeployField> {
  static constexpr auto list = std::tuple{
      Field{"env_var", &DeployField::EnvVar},
      Field{"label", &DeployField::Label},
      Field{"type", &DeployField::Type},
      Field{"generate", &DeployField::Generate},
      Field{"default", &DeployField::Default},
      Field{"required", &DeployField::Required},
      Field{"placeholder", &DeployField::Placeholder},
      Field{"description", &DeployField::Description},
      Field{"locked_after_deploy", &DeployField::LockedAfterDeploy},
      Field{"options", &DeployField::Options, WhenEmpty::Omit},
  };
};

template <>
struct Fields<ResourceHints> {
  static constexpr auto list = std::tuple{
      Field{"mem_request", &ResourceHints::MemRequest},
      Field{"mem_limit", &ResourceHints::MemLimit},
      Field{"pi_compatible", &ResourceHints::PiCompatible},
      Field{"needs_hdd", &ResourceHints::NeedsHDD},
  };
};

template <>
struct Fields<AppInfo> {
  static constexpr auto list = std::tuple{
      Field{"tagline", &AppInfo::Tagline},
      Field{"use_cases", &AppInfo::UseCases},
      Field{"first_steps", &AppInfo::FirstSteps},
      Field{"prerequisites", &AppInfo::Prerequisites},
      Field{"default_creds", &AppInfo::DefaultCreds},
      Field{"docs_url", &AppInfo::DocsURL},
  };
};

template <>
struct Fields<OptionalConfigField> {
  static constexpr auto list = std::tuple{
      Field{"env_var", &OptionalConfigField::EnvVar},
      Field{"label", &OptionalConfigField::Label},
      Field{"type", &OptionalConfigField::Type},
      Field{"help_url", &OptionalConfigField::HelpURL},
      Field{"help_text", &OptionalConfigField::HelpText},
  };
};

template <>
struct Fields<OptionalConfigGroup> {
  static constexpr auto list = std::tuple{
      Field{"group", &OptionalConfigGroup::Group},
      Field{"description", &OptionalConfigGroup::Description},
      Field{"fields", &OptionalConfigGroup::Fields},
  };
};

template <>
struct Fields<Metadata> {
  static constexpr auto list = std::tuple{
      Field{"display_name", &Metadata::DisplayName},
      Field{"description", &Metadata::Description},
      Field{"category", &Metadata::Category},
      Field{"subdomain", &Metadata::Subdomain},
      Field{"url", &Metadata::URL, WhenEmpty::Omit},  // the app's own address, when not its subdomain
      Field{"slug", &Metadata::Slug},
      Field{"resources", &Metadata::Resources},
      Field{"deploy_fields", &Metadata::DeployFields},
      Field{"app_info", &Metadata::AppInfo},
      Field{"optional_config", &Metadata::OptionalConfig},
  };
};

template <>
struct Fields<AppConfig> {
  static constexpr auto list = std::tuple{
      Field{"deployed", &AppConfig::Deployed},
      Field{"deployed_at", &AppConfig::DeployedAt},
      Field{"env", &AppConfig::Env},
      Field{"locked_fields", &AppConfig::LockedFields},
  };
};

template <>
struct Fields<ContainerInfo> {
  static constexpr auto list = std::tuple{
      Field{"name", &ContainerInfo::Name},
      Field{"image", &ContainerInfo::Image},
      Field{"state", &ContainerInfo::State},
      Field{"status", &ContainerInfo::Status},
  };
};

// "containers" is null when there are none; "app_config" is left out when absent.
template <>
struct Fields<Stack> {
  static constexpr auto list = std::tuple{
      Field{"name", &Stack::Name},
      Field{"meta", &Stack::Meta},
      Field{"compose_path", &Stack::ComposePath},
      Field{"state", &Stack::State},
      Field{"deployed", &Stack::Deployed},
      Field{"protected", &Stack::Protected},
      Field{"orphaned", &Stack::Orphaned},
      Field{"update_available", &Stack::UpdateAvailable},
      Field{"containers", &Stack::Containers, WhenEmpty::Null},
      Field{"app_config", &Stack::AppConfig, WhenEmpty::Omit},
      Field{"last_updated", &Stack::LastUpdated},
  };
};

// Calls fn(field, member) for each member of rec in declared order; member is a
// const reference when rec is const.
template <class T, class Fn>
  requires Record<std::remove_const_t<T>>
void ForEachField(T& rec, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); },
             Fields<std::remove_const_t<T>>::list);
}

namespace fields_detail {
template <class V>
struct isSharedPtr : std::false_type {};
template <class V>
struct isSharedPtr<std::shared_ptr<V>> : std::true_type {};
}  // namespace fields_detail

// True when a member is empty (a text, list or map without entries) or absent (a
// null pointer, or a pointer to an empty list): what WhenEmpty decides about.
template <class V>
bool IsEmptyMember(const V& v) {
  if constexpr (fields_detail::isSharedPtr<V>::value) {
    return !v || IsEmptyMember(*v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace norvak::stacks
