#pragma once
// A WebSocket gateway on 127.0.0.1 for the tests: TLS with a required client certificate, one
// connection at a time, driven step by step by the test that owns it (no thread of its own).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvel::test_peers {

struct GatewayPeerOptions {
    std::filesystem::path server_cert;  // PEM chain
    std::filesystem::path server_key;
    std::filesystem::path client_ca;    // the only CA whose client certificates are accepted
};

class GatewayPeer {
public:
    // Listens on an ephemeral port of 127.0.0.1.
    static Result<std::unique_ptr<GatewayPeer>> start(const GatewayPeerOptions& options);
    ~GatewayPeer();

    std::uint16_t port() const;
    // "wss://127.0.0.1:<port><path>"
    std::string url(const std::string& path = "/gateway") const;

    // Accepts the next TCP connection and runs the TLS and WebSocket handshakes on it. The error
    // says which step failed (a refused certificate, a peer that went away, the time-out).
    Status accept_client(std::chrono::milliseconds timeout);
    // True when a TCP connection waits to be accepted. Does not wait.
    bool connection_pending() const;
    // The upgrade request of the last accepted connection: its target and its header names.
    std::string upgrade_target() const;
    std::vector<std::string> upgrade_header_names() const;

    Status send_text(const std::string& text, std::chrono::milliseconds timeout);
    Status send_binary(const std::string& bytes, std::chrono::milliseconds timeout);
    // The next message, which must be text.
    Result<std::string> receive_text(std::chrono::milliseconds timeout);
    // send_text, then receive_text.
    Result<std::string> request(const std::string& text, std::chrono::milliseconds timeout);

    // Ends the connection with a closing handshake.
    Status close_connection(std::chrono::milliseconds timeout);
    // Ends the connection by closing the socket, without a closing handshake.
    void drop_connection();

    struct Impl;

private:
    explicit GatewayPeer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::test_peers
