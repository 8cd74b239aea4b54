#pragma once

// What a registry holds now for an image reference, asked without a pull: the
// digest of the manifest (or manifest list / OCI index) that a pull of the
// reference would fetch, as the registry's manifest endpoint names it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace norvak::updates {

// An image reference in the engine's normal form: "nginx" is docker.io,
// "library/nginx", tag "latest".
struct ImageRef {
  std::string Domain;  // "docker.io", "127.0.0.1:5000", "ghcr.io"
  std::string Path;    // "library/nginx", "test/busybox"
  std::string Tag;     // "latest" when none is given
  std::string Digest;  // "sha256:..." when the reference pins one (then Tag may be empty)
  // Domain + "/" + Path: what the engine's RepoDigests entries name before the "@".
  std::string Name() const { return Domain + "/" + Path; }
  bool operator==(const ImageRef&) const = default;
};

// Reads a reference as the engine does: the first part is a registry when it holds
// a "." or a ":" or is "localhost"; otherwise the image lives on docker.io, where a
// one-part name gets "library/". Error (InvalidInput): an empty name, upper-case
// letters in the path, or a malformed tag or digest.
[[nodiscard]] util::Result<ImageRef> ParseImageRef(std::string_view ref);

// A registry the engine talks to over plain HTTP (and HTTPS without a certificate
// check) unless configured otherwise: localhost and the loopback addresses
// (127.0.0.0/8, ::1), with or without a port.
bool IsInsecureRegistry(std::string_view domain);

// The user name and password the engine's client keeps for a registry.
struct Credentials {
  std::string Username;
  std::string Password;
};
// The "auths" of a client configuration file (config.json): per registry host
// (keys normalised: scheme and path dropped, "index.docker.io" as "docker.io"),
// from "auth" (base64 of "user:password") or "username"/"password". Entries the
// file keeps in a credential helper are not readable here and are left out (such a
// registry is asked anonymously). Error: the text is not JSON of that shape.
[[nodiscard]] util::Result<std::map<std::string, Credentials>> ParseDockerAuths(std::string_view text);
// The client configuration's path: $DOCKER_CONFIG/config.json, else
// $HOME/.docker/config.json.
std::string DockerConfigPath();

// One challenge of a WWW-Authenticate header: the scheme ("bearer" or "basic",
// lower case) and its parameters (realm, service, scope).
struct AuthChallenge {
  std::string Scheme;
  std::map<std::string, std::string> Params;
};
std::optional<AuthChallenge> ParseAuthChallenge(std::string_view header);

// The manifest media types a pull accepts, as one Accept header's value.
extern const char* const kManifestAccept;

// Asks registries for the current digest of a reference.
class Registry {
 public:
  virtual ~Registry() = default;
  // The digest ("sha256:...") of what ref names in its registry now. Errors: the
  // registry answered with a refusal ("manifest unknown", "unauthorized") or could
  // not be reached; *unreachable (when given) tells the second case (connection,
  // TLS or time-out failures, answers 5xx).
  [[nodiscard]] virtual util::Result<std::string> CurrentDigest(const ImageRef& ref, const util::Context& ctx,
                                                                bool* unreachable) = 0;
};

// The registry's HTTP API (/v2/<path>/manifests/<tag>, HEAD first, GET when the
// answer carries no Docker-Content-Digest), with the token or basic login its 401
// asks for, using the credentials of the client configuration read at each call.
// Insecure registries are tried over HTTPS without a certificate check, then over
// plain HTTP, as the engine does. Credentials are sent only over HTTPS or to a
// loopback address. Each request has the time limit given.
std::unique_ptr<Registry> NewHTTPRegistry(std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace norvak::updates
