/*
 * Compares the digest a service's local image was pulled by with the digest the registry names
 * now, stack by stack, and keeps the outcomes in memory. checkOne lists a stack's services,
 * inspects their images locally, asks the registry and pairs the two digests; store then saves the
 * result and passes the flag on to the Manager. Run and CheckStack hold runMu_ for their whole
 * length, while mu_ covers only short reads and writes of results_ and lastRun_. A RunMemo lives
 * for one such call and spares repeated questions to a registry.
 */
#include "updates/check.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "engine/engine.h"

namespace norvak::updates {

util::Result<std::vector<ServiceImage>> ParseComposeImages(std::string_view yaml) {
  std::vector<ServiceImage> out;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return util::Fail(util::Errorf("compose config: not a map"));
    YAML::Node services = root["services"];
    // A missing or null "services" counts as a stack without services, not as an error.
    if (!services || services.IsNull()) return out;
    if (!services.IsMap()) return util::Fail(util::Errorf("compose config: services is not a map"));
    for (const auto& kv : services) {
      if (!kv.first.IsScalar() || !kv.second.IsMap()) continue;
      YAML::Node image = kv.second["image"];
      if (!image || !image.IsScalar() || image.Scalar().empty()) continue;
      out.push_back(ServiceImage{kv.first.Scalar(), image.Scalar()});
    }
  } catch (const YAML::Exception& e) {
    return util::Fail(util::Errorf("compose config: {}", e.what()));
  }
  // StackUpdate::Key joins services in list order, so a fixed order keeps the key equal from one
  // check to the next.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Service < b.Service; });
  return out;
}

bool StackUpdate::Available() const {
  return std::any_of(Services.begin(), Services.end(), [](const auto& s) { return s.Available(); });
}

std::string StackUpdate::Key() const {
  std::string key;
  // With app going from sha256:old to sha256:new and db unchanged, the key is "app=sha256:new".
  for (const auto& s : Services) {
    if (!s.Available()) continue;
    if (!key.empty()) key += ',';
    key += s.Service + "=" + s.Latest;
  }
  return key;
}

std::optional<std::string> LocalDigestFor(const ImageRef& ref, const std::vector<std::string>& repoDigests,
                                          const std::string& latest) {
  std::optional<std::string> first;
  for (const auto& rd : repoDigests) {
    const size_t at = rd.find('@');
    if (at == std::string::npos) continue;
    // Both sides are put in normal form, so the repo digest "nginx@sha256:.." matches the
    // reference "docker.io/library/nginx:1".
    auto name = ParseImageRef(rd.substr(0, at));
    if (!name || name->Name() != ref.Name()) continue;
    std::string digest = rd.substr(at + 1);
    if (digest == latest) return digest;
    if (!first) first = std::move(digest);
  }
  return first;
}

Checker::Checker(stacks::Manager& stacks, util::Logger& logger, CheckerOptions opts)
    : stacks_(stacks), logger_(logger), opts_(std::move(opts)) {
  if (!opts_.runner) opts_.runner = util::DefaultRunner();
  if (!opts_.registry) opts_.registry = NewHTTPRegistry();
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.images) {
    // The lambda keeps a pointer to the Manager, so the Manager must outlive this Checker.
    opts_.images = [m = &stacks_](const stacks::Stack& s, const util::Context& ctx)
        -> util::Result<std::vector<ServiceImage>> {
      std::string out;
      const std::string dir = s.Dir();
      if (auto st = m->composeExecCustomEnv(dir, m->stackEnv(dir), {"config"}, &out, ctx); !st)
        return util::Fail(util::Wrap(st.error(), "compose config"));
      return ParseComposeImages(out);
    };
  }
}

util::Result<StackUpdate> Checker::checkOne(const stacks::Stack& s, const util::Context& ctx, RunMemo& memo) {
  auto services = opts_.images(s, ctx);
  if (!services) return util::Fail(services.error());
  StackUpdate result;
  result.Stack = s.Name;
  for (const auto& svc : *services) {
    if (ctx.Done()) break;
    auto ref = ParseImageRef(svc.Image);
    if (!ref || !ref->Digest.empty()) continue;  // unreadable, or pinned by digest: nothing to follow
    auto local = engine::InspectImage(*opts_.runner, svc.Image, ctx);
    if (!local || local->RepoDigests.empty()) continue;  // not pulled here
    if (memo.unreachable.count(ref->Domain)) continue;
    bool down = false;
    // Holds an error only until one of the two branches below replaces it.
    util::Result<std::string> latest = util::Fail(util::Errorf("not asked"));
    if (auto known = memo.digests.find(svc.Image); known != memo.digests.end()) latest = known->second;
    else latest = opts_.registry->CurrentDigest(*ref, ctx, &down);
    // Only digests are remembered. An image the registry refused is asked for again when another
    // stack uses it.
    if (latest) memo.digests[svc.Image] = *latest;
    if (!latest) {
      if (down) {
        memo.unreachable[ref->Domain] = latest.error().text();
        logger_.Printf("[WARN] Update check: registry {} cannot be reached, skipped in this run: {}", ref->Domain,
                       latest.error().text());
      } else {
        logger_.Printf("[WARN] Update check of {} ({}): {}", s.Name, svc.Image, latest.error().text());
      }
      continue;
    }
    auto current = LocalDigestFor(*ref, local->RepoDigests, *latest);
    if (!current) continue;
    result.Services.push_back(ServiceUpdate{svc.Service, svc.Image, *current, *latest});
  }
  result.CheckedAt = opts_.now();
  return result;
}

void Checker::store(const std::string& name, std::optional<StackUpdate> result) {
  bool available = false;
  {
    util::MutexLock lock(mu_);
    if (result) {
      available = result->Available();
      results_[name] = std::move(*result);
    } else {
      results_.erase(name);
    }
  }
  // Called after mu_ is released, so readers of the results do not wait for the Manager.
  stacks_.SetUpdateAvailable(name, available);
}

util::Status Checker::Run(const util::Context& ctx) {
  util::MutexLock run(runMu_);
  RunMemo memo;
  int withUpdates = 0, checked = 0;
  std::set<std::string> deployed;
  for (const auto& s : stacks_.GetStacks()) {
    if (!s.Deployed) continue;
    // Recorded before the check, so a stack whose images cannot be listed is not taken for stale
    // below and keeps its earlier result.
    deployed.insert(s.Name);
    if (ctx.Done()) return util::Fail(util::Errorf("update check cancelled"));
    auto r = checkOne(s, ctx, memo);
    // checkOne leaves its loop when the context is done and returns the services compared so far.
    // Without this second test such a partial result would replace a complete one.
    if (ctx.Done()) return util::Fail(util::Errorf("update check cancelled"));
    if (!r) {
      logger_.Printf("[WARN] Update check of {}: {}", s.Name, r.error().text());
      continue;
    }
    ++checked;
    if (r->Available()) {
      ++withUpdates;
      for (const auto& svc : r->Services)
        if (svc.Available())
          logger_.Printf("[INFO] Update available for {}: {} ({} -> {})", s.Name, svc.Image, svc.Current, svc.Latest);
    }
    store(s.Name, std::move(*r));
  }
  // Stacks no longer deployed (or gone) have nothing to update.
  std::vector<std::string> stale;
  {
    util::MutexLock lock(mu_);
    // store takes mu_ itself and erases from results_, so the names are only collected here and
    // dropped once the lock is released and the iteration is over.
    for (const auto& [name, _] : results_)
      if (!deployed.count(name)) stale.push_back(name);
    lastRun_ = opts_.now();
  }
  for (const auto& name : stale) store(name, std::nullopt);
  logger_.Printf("[INFO] Update check: {} of {} stacks have updates", withUpdates, checked);
  return {};
}

util::Status Checker::CheckStack(const std::string& name, const util::Context& ctx) {
  util::MutexLock run(runMu_);
  auto s = stacks_.GetStack(name);
  if (!s || !s->Deployed) {
    store(name, std::nullopt);
    return util::Fail(util::Errorf(util::ErrorKind::NotFound, "stack {} is not deployed", util::Quote(name)));
  }
  // A fresh memo, so the registry is asked again and not answered for by an earlier run.
  RunMemo memo;
  auto r = checkOne(*s, ctx, memo);
  if (!r) return util::Fail(r.error());
  store(name, std::move(*r));
  return {};
}

void Checker::MarkUpdated(const std::string& name) {
  std::optional<StackUpdate> r = Get(name);
  if (!r) return;
  // Changes a copy. With Current equal to Latest everywhere, Available() is false and store clears
  // the Manager's flag too.
  for (auto& svc : r->Services) svc.Current = svc.Latest;
  store(name, std::move(r));
}

std::optional<StackUpdate> Checker::Get(const std::string& name) const {
  util::MutexLock lock(mu_);
  auto it = results_.find(name);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, StackUpdate> Checker::All() const {
  util::MutexLock lock(mu_);
  return results_;
}

util::TimePoint Checker::LastRun() const {
  util::MutexLock lock(mu_);
  return lastRun_;
}

}  // namespace norvak::updates
