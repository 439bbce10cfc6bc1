#pragma once
// The gateway connection: a WebSocket with mutual TLS over which the platform asks for files of
// the current project folder. The connection is kept up for the life of the process: whenever it
// ends or cannot be made, a new attempt follows after a fixed wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "files/fileops.hpp"

namespace orvel {

// Where the gateway is and the device identity it is reached with (PEM texts).
struct GatewaySettings {
    std::string url, cert, key, ca;
};

// What may change between the program and the tests.
struct GatewayOptions {
    std::chrono::milliseconds retry_delay{3000};
    // Limits on the network steps before the WebSocket is open (name resolution and TCP connection,
    // TLS handshake, WebSocket handshake).
    std::chrono::milliseconds handshake_timeout{30000};
    // An open connection from which nothing arrives for this long, not even the answer to a ping
    // (one is sent after half of it in silence), is closed and made again.
    std::chrono::milliseconds idle_timeout{30000};
    // Receives every diagnostic line, "[gateway_client] " included, without the line break.
    // Empty: standard error.
    std::function<void(const std::string& line)> log;
};

// The parts of the gateway's address that the connection uses.
struct GatewayUrl {
    bool secure = false;     // "wss"
    std::string host;        // an IPv6 address without its brackets
    std::uint16_t port = 0;  // the URL's own, else 80 / 443
    std::string authority;   // the Host header: host and port as written, without user information
    std::string target;      // path and query, "/" when there is no path
    bool host_is_ip = false;
};
Result<GatewayUrl> parse_gateway_url(std::string_view url);

// The credentials read from the three PEM files at one attempt, in DER form.
struct GatewayCredentials {
    std::vector<std::string> trust_anchors;  // every CERTIFICATE section of `ca`
    std::vector<std::string> chain;          // every CERTIFICATE section of `cert`, in file order
    std::string key;                         // the first PRIVATE KEY (PKCS#8) section of `key`
};
// Reads ca, then cert, then key; the first failure is returned.
Result<GatewayCredentials> load_gateway_credentials(const GatewaySettings& settings);

// "aucune clé privée trouvée dans le fichier fourni"
Error make_missing_key_error();

// The body of the gateway thread: connects, serves, reconnects, forever. It returns only when its
// asynchronous runtime cannot be made (one line on standard error).
void run_gateway_client(std::string url, std::string cert, std::string key, std::string ca,
                                     WorkingDirCell working_dir);

// The same loop on a thread of its own that can be stopped (tests, tools).
class GatewayClient {
public:
    static std::unique_ptr<GatewayClient> start(GatewaySettings settings, WorkingDirCell working_dir,
                                                GatewayOptions options = {});
    ~GatewayClient();  // stops
    GatewayClient(const GatewayClient&) = delete;
    GatewayClient& operator=(const GatewayClient&) = delete;

    // Ends the loop wherever it is (connecting, serving, waiting) and joins the thread. The open
    // connection, if any, is dropped without a closing handshake.
    void stop();

    struct Loop;

private:
    GatewayClient() = default;
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace orvel
