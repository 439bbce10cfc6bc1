#pragma once
// Where a project's conversations live: the platform, history.db, or memory only.
#include <string>
#include <vector>

#include "json.hpp"

namespace orvel {

// The history schema run on every history database at start-up (624 bytes).
extern const char* const HISTORY_SCHEMA;

// A conversation of a project whose storage mode is "none": kept in memory, lost at exit.
struct MemoryConversation {
    std::string id;
    std::string title;
    bool auto_title = true;
    double created_at = 0;
    double updated_at = 0;
    std::vector<Json> messages;
};

}  // namespace orvel
