#pragma once
// The conversations a project keeps on the platform ("server", and the legacy "plain" or any
// other mode): titles and messages sealed with the project key, the platform's list and order.
#include <chrono>
#include <cstddef>
#include <memory>

#include "history/conversation_store.hpp"
#include "history/history_records.hpp"

namespace orvel {

inline constexpr const char* IMPORT_SUBJECT = "envoi des conversations";
inline constexpr std::size_t IMPORT_BATCH_SIZE = 20;
// One import request may take this long, whatever the client's usual limit.
inline constexpr std::chrono::milliseconds IMPORT_TIME_LIMIT{300'000};
// A message stored once the user has stopped the turn (the stop's own notice, an answer that
// arrived late) may wait this long: the stop must end the turn even when the platform is silent.
inline constexpr std::chrono::milliseconds STORE_AFTER_STOP_TIME_LIMIT{10'000};

// Creating: POST /sessions/{id}/conversations {} (retried while the platform is unreachable).
// Storing: POST .../{cid}/messages {role, enc[, title][, workflow_id]}. Loading opens each
// element that has a sealed `enc` (older ones come as stored). Removing: DELETE .../{cid}, an
// empty 2xx answer is a success. The import posts the transfer form to
// /sessions/{id}/conversations/import in batches of 20, one after the other.
// `legacy` (a project not encrypted yet: "plain" or an unknown mode): creation keeps the new
// conversation in the memory store, and nothing is imported.
std::unique_ptr<ConversationStore> platform_conversation_store(const HistoryAccess& access, bool legacy);

}  // namespace orvel
