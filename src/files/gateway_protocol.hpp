#pragma once
// The requests the gateway sends over its connection, and their replies: one JSON text message in,
// one JSON text message out, worked on the current project folder through the confined file
// operations. Nothing here touches the network.
#include <optional>
#include <string>
#include <string_view>

#include "files/fileops.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace orvel {

// One request: {"id": text, "method": text, "params": any} or ["id", "method", params].
struct IncomingRequest {
    std::string id;
    std::string method;
    Json params;  // null when absent
};

// One reply: exactly one of `result` and `error` is set.
struct GatewayReply {
    std::string id;
    std::optional<Json> result;
    std::optional<std::string> error;
};

// Reads a message as a request. The error names the first fault and its place
// ("missing field `id` at line 1 column 2"); the working folder plays no part.
Result<IncomingRequest> read_incoming_request(std::string_view text);

// The reply to one message. Never fails: every problem becomes the reply's error.
GatewayReply handle_gateway_request(std::string_view text, const WorkingDirCell& working_dir);

// The `path` text of the params, or "" when params is not an object or `path` is not a text.
std::string get_path_param(const Json& params);
// {"ok": true}
Json make_ok_result();
// {"content": text}
Json make_content_result(std::string text);

// Compact JSON, keys in the order id, result, error, an absent key left out, UTF-8 unescaped.
std::string serialize_gateway_reply(const GatewayReply& reply);

}  // namespace orvel
