#pragma once
// The project record (a work session as the platform describes it).
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr const char* DEFAULT_MODEL = "deepseek-v4.1-flash";

// Where a project keeps its conversations, read from the record's `storage` text (exact bytes):
// "server", "local", "none", the legacy "plain" (kept on the platform unsealed), anything else.
// The text itself stays in the record: it is what goes back to the platform and to the page.
enum class StorageMode { Server, Local, MemoryOnly, Plain, Unrecognised };

StorageMode parse_storage_mode(std::string_view storage);

struct SessionInfo {
    std::string id;
    std::string name;         // may arrive sealed with the project key
    std::string working_dir;  // sealed like the name; empty: the project has no folder
    std::string kind;
    double created_at = 0;
    double estimated_cost_eur = 0;
    std::string model = DEFAULT_MODEL;
    std::string storage = "plain";
    std::optional<std::string> wrapped_key;
};

// Strict reader: exact keys, a key given twice or a wrong type makes the record unreadable; the
// array form holds the fields in declaration order.
Result<SessionInfo> deserialize_session_info(const Json& value);
// The same from JSON text, read strictly first so that a key given twice is caught (an already
// parsed value has lost its duplicates).
Result<SessionInfo> parse_session_info(std::string_view json_text);
// The nine keys in declaration order; non-finite numbers and an absent wrapped_key as null.
Json serialize_session_info(const SessionInfo& info);

}  // namespace orvel
