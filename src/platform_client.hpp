#pragma once
// The one handle through which every platform request goes: a base address paired with an HTTP
// client configured from the workstation's certificate settings.
#include <memory>
#include <string>

#include "result.hpp"

namespace orvel {

// The configured HTTP client (TLS identity, extra trusted roots, default header, time-outs).
// Shared by every copy of a PlatformClient and safe to use from several threads.
struct HttpClient {
    bool mutual_tls = false;
    std::string identity_pem;  // certificate chain then private key, when mutual_tls
    std::string ca_pem;        // extra trusted roots, when mutual_tls
};

struct PlatformClient {
    std::string base_url;  // as the caller gave it (never trimmed here)
    std::shared_ptr<const HttpClient> client;
};

struct LoginResult {
    std::string token;
    std::string username;
    std::string expires_at;
};

inline constexpr const char* UNAUTHENTICATED = "non authentifié";

// Reads AUTH_PROXY_CERT, AUTH_PROXY_KEY and AUTH_PROXY_CA: mutual TLS when all three are set,
// plain HTTPS otherwise.
Result<std::shared_ptr<const HttpClient>> build_mtls_client();

}  // namespace orvel
