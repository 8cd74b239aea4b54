// Deployment: memory admission, deploy-field resolution, "app.yaml" and "up -d".

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "stacks/deploy.h"
#include "stacks/manager.h"
#include "system/info.h"
#include "util/gofmt.h"
#include "util/strings.h"
#include "util/elapsed.h"
#include "util/random.h"

namespace norvak::stacks {
namespace {

// randomAlphanumeric maps random bytes onto these 62 characters. Its reject limit of 248 is a
// multiple of 62, so a change in the number of characters here needs a new limit there.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Used when the configured reserve is 0, so a configured 0 means this default and not "reserve
// nothing".
constexpr int64_t kDefaultReservedMemoryMB = 384;
// Shown to the user as the result of a successful deploy; it is not an error.
constexpr const char* kPeakLoadWarning =
    "Az alkalmazások csúcsterhelése meghaladhatja a rendelkezésre álló memóriát. "
    "Normál használat mellett ez nem okoz problémát.";

// A plain decimal number: optional sign, digits with an optional fraction, an
// optional exponent. No blanks, no hexadecimal, no inf or nan.
std::optional<double> parseDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." alone
  // does not.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Whatever is left over refuses the whole text: "512 M" arrives here as "512 " and fails on the
  // blank.
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating NUL, which a view cut out of a longer text does not have.
  std::string text(s);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // A well-formed number can still overflow: "1e999" becomes infinity and is refused.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The leading integer of a generator parameter: leading blanks and a sign are
// accepted and reading stops at the first non-digit. nullopt when there is no
// digit; values beyond int64 saturate.
std::optional<int64_t> leadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && util::IsSpace(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    int d = s[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. v * 10 + d fits exactly
    // when v <= (max - d) / 10: with v = 922337203685477580 a 7 still gives max itself, while an 8
    // saturates. Once v is at max, later digits leave it there.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
      v = std::numeric_limits<int64_t>::max();
    } else if (v != std::numeric_limits<int64_t>::max()) {
      v = v * 10 + d;
    }
  }
  // v is at most max, so the negation cannot overflow.
  return neg ? -v : v;
}


// Accepts 1 to kMaxGeneratedLength. Because leadingInt stops at the first non-digit, "24abc"
// counts as 24. A number too big for int64 saturates and so gets the "at most" error, while zero,
// a negative or no number gets the plain one.
util::Result<int64_t> generatorLength(std::string_view kind, const std::string& param) {
  auto n = leadingInt(param);
  if (!n || *n <= 0) return util::Fail(util::Errorf("invalid {} length: {}", kind, util::Quote(param)));
  if (*n > kMaxGeneratedLength) {
    return util::Fail(util::Errorf("invalid {} length: {} (at most {})", kind, util::Quote(param),
                                   kMaxGeneratedLength));
  }
  return *n;
}

bool isRedactedKey(const std::string& key, const std::vector<DeployField>& fields) {
  std::string lower = util::AsciiLower(key);
  for (const char* word : {"pass", "secret", "token", "key", "auth", "credential", "private", "cert"})
    if (lower.find(word) != std::string::npos) return true;
  for (const auto& f : fields) {
    // A value sent for a secret field is ignored, but it is still a secret.
    if (f.EnvVar == key && (f.Type == "password" || f.Type == "secret")) return true;
  }
  return false;
}

// Memory arithmetic that saturates instead of wrapping: hints are read from catalog
// metadata and may be absurdly large (or negative).
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    // A difference overflows only when the signs differ; taking away a negative b goes past the
    // top, a positive b past the bottom.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace

int64_t ParseMemoryMB(const std::string& text) {
  std::string_view s = util::TrimSpace(text);
  if (s.empty()) return 0;
  // The upper-case copy serves only to recognise the unit. The number is cut from the original
  // text, which has the same length.
  std::string upper(s);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double factor = 1;
  std::string_view number = s;
  if (upper.ends_with("GB")) {
    number = s.substr(0, s.size() - 2);
    factor = 1024;
  } else if (upper.ends_with("G")) {
    number = s.substr(0, s.size() - 1);
    factor = 1024;
  } else if (upper.ends_with("MB")) {
    number = s.substr(0, s.size() - 2);
  } else if (upper.ends_with("M")) {
    number = s.substr(0, s.size() - 1);
  }
  auto v = parseDecimal(number);
  if (!v) return 0;
  // Truncation comes after scaling, so "1.5G" gives 1536 and not 1024. A negative hint keeps its
  // sign: "-512M" gives -512.
  double mb = std::trunc(*v * factor);
  // Out of range of the integer type: not a readable hint.
  if (mb >= 9.2e18 || mb <= -9.2e18) return 0;
  // The bound above lies just under 2^63 (about 9.22e18), so this conversion is defined; a double
  // outside int64 would make it undefined.
  return static_cast<int64_t>(mb);
}

util::Result<std::string> randomAlphanumeric(int64_t length) {
  std::string out;
  if (length <= 0) return out;
  out.reserve(static_cast<size_t>(length));
  // 248 = 4 * 62: bytes at or above it are rejected so that every index is equally
  // likely.
  constexpr unsigned kLimit = 248;
  unsigned char buf[256];
  while (static_cast<int64_t>(out.size()) < length) {
    // About 1 byte in 32 is rejected (8 of 256 values), so 8 spare bytes usually save a second
    // read: 24 characters ask for 32 bytes. When too many are rejected, or the length exceeds one
    // buffer, the outer loop reads again.
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(length) - out.size() + 8);
    if (auto st = util::FillRandom(buf, want); !st) return util::Fail(st.error());
    for (size_t i = 0; i < want && static_cast<int64_t>(out.size()) < length; ++i) {
      if (buf[i] < kLimit) out.push_back(kAlphabet[buf[i] % kAlphabet.size()]);
    }
  }
  return out;
}

util::Result<std::string> generateValue(const std::string& spec) {
  if (spec.empty()) return util::Fail(util::Errorf("empty generator spec"));
  // Only the first colon separates, so "static:a:b:c" yields "a:b:c". The type before it is
  // compared with its letter case, so "Hex" is unknown.
  size_t colon = spec.find(':');
  if (colon == std::string::npos) {
    return util::Fail(
        util::Errorf("invalid generator spec: {} (expected type:param)", util::Quote(spec)));
  }
  std::string type = spec.substr(0, colon);
  std::string param = spec.substr(colon + 1);
  if (type == "static") return param;
  if (type == "password") {
    auto n = generatorLength("password", param);
    if (!n) return util::Fail(n.error());
    return randomAlphanumeric(*n);
  }
  if (type == "hex") {
    auto n = generatorLength("hex", param);
    if (!n) return util::Fail(n.error());
    // The parameter counts bytes, not characters: "hex:16" gives 32 digits.
    std::vector<unsigned char> bytes(static_cast<size_t>(*n));
    if (auto st = util::FillRandom(bytes.data(), bytes.size()); !st) {
      return util::Fail(util::Wrap(st.error(), "reading random bytes"));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
    return out;
  }
  return util::Fail(util::Errorf("unknown generator type: {}", util::Quote(type)));
}

// An empty function brings back the system's own reading. The member is assigned without a lock,
// so call this before deploys start.
void Manager::SetTotalMemoryReader(TotalMemoryReader reader) {
  totalMemoryReader_ = std::move(reader);
}

// Goes by the registry's Deployed flag, not by app.yaml, which is why DeployStack sets that flag
// before it releases admissionMu_. Hints of 1G and 512M add up to 1536; an unreadable hint counts
// as 0. Takes mu_ itself, so the caller must not hold it.
MemoryCommitment Manager::CommittedMemory() const {
  std::shared_lock lock(mu_);
  MemoryCommitment c;
  for (const auto& [name, st] : stacks_) {
    if (!st.Deployed) continue;
    c.RequestMB = addSat(c.RequestMB, ParseMemoryMB(st.Meta.Resources.MemRequest));
    c.LimitMB = addSat(c.LimitMB, ParseMemoryMB(st.Meta.Resources.MemLimit));
  }
  return c;
}

// The registry supplies only the directory; metadata and app config are loaded from there on each
// call. The second part is empty when there is no readable app.yaml.
util::Result<std::pair<Metadata, std::optional<AppConfig>>> Manager::GetDeployFields(
    const std::string& name) const {
  auto st = GetStack(name);
  if (!st) return util::Fail(
      util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  std::string dir = st->Dir();
  return std::pair<Metadata, std::optional<AppConfig>>{LoadMetadata(dir), LoadAppConfig(dir)};
}

util::Result<std::string> Manager::DeployStack(const std::string& name,
                                               const std::map<std::string, std::string>& values) {
  if (!GetStack(name)) return util::Fail(
      util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  // One deploy of a stack at a time: a second one waits and then finds it deployed.
  // (Looked up first so that unknown names never get a lock of their own.)
  auto stackMu = stackLock(name);
  std::lock_guard stackGuard(*stackMu);
  auto st = GetStack(name);
  if (!st) return util::Fail(
      util::Errorf(util::ErrorKind::NotFound, "stack {} not found", util::Quote(name)));
  const std::string dir = st->Dir();
  Metadata meta = LoadMetadata(dir);
  std::optional<AppConfig> existing = LoadAppConfig(dir);
  if (existing && existing->Deployed) {
    return util::Fail(
        util::Errorf(util::ErrorKind::Conflict, "stack {} is already deployed; use update instead",
                     util::Quote(name)));
  }
  if (!existing) {
    // A file that does not parse may still hold the values a running stack was
    // deployed with (generated passwords among them): never write over it.
    const std::string path = (std::filesystem::path(dir) / "app.yaml").string();
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec))
      return util::Fail(util::Errorf(
          "reading app config: {} exists but does not parse; fix or remove it first", path));
  }

  // Memory admission, held until this stack counts as deployed (or has failed):
  // another deploy checking meanwhile must see this one's reservation.
  std::unique_lock admission(admissionMu_);
  std::string warning;
  util::Result<int64_t> total =
      totalMemoryReader_ ? totalMemoryReader_() : system::GetTotalMemoryMB();
  if (!total) {
    logger_.Printf("[WARN] Cannot read system memory: {} — skipping memory check",
                   total.error().text());
  } else {
    int64_t reserved = cfg_.System.ReservedMemoryMB != 0 ? cfg_.System.ReservedMemoryMB
                                                         : kDefaultReservedMemoryMB;
    int64_t usable = subSat(*total, reserved);
    MemoryCommitment committed = CommittedMemory();
    int64_t newReq = ParseMemoryMB(meta.Resources.MemRequest);
    int64_t newLimit = ParseMemoryMB(meta.Resources.MemLimit);
    logger_.Printf(
        "[INFO] Memory check: total={}MB, reserved={}MB, usable={}MB, committed_req={}MB, "
        "new_req={}MB, remaining={}MB",
        *total, reserved, usable, committed.RequestMB, newReq,
        subSat(subSat(usable, committed.RequestMB), newReq));
    if (newReq > 0 && usable < addSat(committed.RequestMB, newReq)) {
      return util::Fail(util::Errorf(
          util::ErrorKind::InvalidInput,
          "Nincs elég memória az alkalmazás telepítéséhez. Szükséges: {} MB, Elérhető: {} MB "
          "(összesen: {} MB, ebből {} MB már foglalt, {} MB rendszer számára fenntartva)",
          newReq, subSat(usable, committed.RequestMB), *total, committed.RequestMB, reserved));
    }
    if (newLimit > 0 && *total < addSat(committed.LimitMB, newLimit)) warning = kPeakLoadWarning;
  }

  logger_.Printf("[DEBUG] Deploy {}: received {} user values", name, values.size());
  // The values themselves only at logging.level debug.
  for (const auto& [key, value] : values) {
    if (!cfg_.IsDebug()) break;
    // Keys come from the request: one with control characters is quoted so that
    // it cannot start a log line of its own.
    const std::string shownKey = util::LogSafe(key);
    if (isRedactedKey(key, meta.DeployFields)) {
      logger_.Printf("[DEBUG]   {} = [REDACTED, len={}]", shownKey, value.size());
    } else {
      logger_.Printf("[DEBUG]   {} = {}", shownKey, util::Quote(value));
    }
  }

  // Resolve every deploy field in metadata order.
  std::map<std::string, std::string> env;
  std::vector<std::string> locked;
  for (const auto& f : meta.DeployFields) {
    std::string value;
    auto given = values.find(f.EnvVar);
    if (f.Type == "domain") {
      value = cfg_.Customer.Domain;
    } else if (f.Type == "secret") {
      // A retry after a failed deploy keeps the value the first attempt wrote: a
      // database may have initialised its volume with it and accepts no other.
      const std::string* kept = nullptr;
      if (existing) {
        if (auto it = existing->Env.find(f.EnvVar); it != existing->Env.end() && !it->second.empty())
          kept = &it->second;
      }
      if (kept) {
        value = *kept;
      } else {
        auto gen = generateValue(f.Generate);
        if (!gen) return util::Fail(util::Wrap(gen.error(), "generating {}", f.EnvVar));
        value = std::move(*gen);
      }
    } else if (f.Type == "password") {
      if (given == values.end() || given->second.empty()) {
        return util::Fail(util::Errorf(
            util::ErrorKind::InvalidInput,
            "a(z) {} mező kitöltése kötelező — használja a Generálás gombot vagy írjon be egy "
            "jelszót",
            util::Quote(f.Label)));
      }
      value = given->second;
    } else {
      value = given != values.end() ? given->second : f.Default;
    }

    if (f.Required && value.empty()) {
      return util::Fail(
          util::Errorf(util::ErrorKind::InvalidInput, "a(z) {} ({}) mező kitöltése kötelező",
                       util::Quote(f.Label), f.EnvVar));
    }
    if (f.Type == "path" && !value.empty()) {
      struct stat sb;
      if (::stat(value.c_str(), &sb) != 0 && errno == ENOENT) {
        return util::Fail(util::Errorf(util::ErrorKind::InvalidInput,
                                       "path {} does not exist for field {}", util::Quote(value),
                                       util::Quote(f.Label)));
      }
    }
    if (!value.empty()) env[f.EnvVar] = value;
    if (f.LockedAfterDeploy) locked.push_back(f.EnvVar);
  }

  AppConfig state;
  state.Deployed = true;
  state.DeployedAt = util::FormatRFC3339Local(util::Clock::now());
  state.Env = env;
  state.LockedFields = locked;
  if (auto saved = SaveAppConfig(dir, state); !saved) {
    return util::Fail(util::Wrap(saved.error(), "saving app config"));
  }

  std::vector<std::string> names;
  names.reserve(env.size());
  for (const auto& [k, v] : env) names.push_back(k);
  logger_.Printf("[INFO] Deploying stack {} with {} env vars: [{}]", name, env.size(),
                 fmt::join(names, ", "));

  {
    std::unique_lock lock(mu_);
    if (auto it = stacks_.find(name); it != stacks_.end()) {
      it->second.Deployed = true;
      it->second.AppConfig = std::make_shared<const AppConfig>(state);
    }
  }
  admission.unlock();  // committed: CommittedMemory counts it from here on

  if (cfg_.IsDebug()) checkLocalImages(name, dir);

  auto start = std::chrono::steady_clock::now();
  auto up = composeExecWithEnv(dir, env, {"up", "-d"});
  if (!up) {
    logger_.Printf("[ERROR] Stack {} deploy failed after {:.1f}s: {}", name, util::SecondsSince(start),
                   up.error().text());
    {
      std::unique_lock lock(mu_);
      if (auto it = stacks_.find(name); it != stacks_.end()) {
        it->second.Deployed = false;
        it->second.AppConfig = nullptr;
      }
    }
    state.Deployed = false;
    if (auto saved = SaveAppConfig(dir, state); !saved) {
      // app.yaml still says deployed: true, so a later deploy would be refused.
      logger_.Printf("[ERROR] Failed to save app.yaml for {} after the failed deploy: {}", name,
                     saved.error().text());
    }
    return util::Fail(util::Wrap(up.error(), "docker compose up failed"));
  }

  logger_.Printf("[INFO] Stack {} deployed successfully (took {:.1f}s)", name,
                 util::SecondsSince(start));
  logPostStartStatus(name, dir, stackEnv(dir));
  if (auto refreshed = RefreshStatus(); !refreshed) return util::Fail(refreshed.error());
  return warning;
}

}  // namespace norvak::stacks
