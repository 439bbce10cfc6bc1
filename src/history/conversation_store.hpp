#pragma once
// One place where a project's conversations live: the platform, history.db on this computer, or
// this run's memory. Every history operation goes through this interface; which implementation
// serves a project is decided once, from its StorageMode (history.hpp: conversation_store).
//
// The transfer form (export_all / import_all) carries each title and message sealed with the
// project key, whatever store it comes from:
//   conversation {id, title (sealed), created_at, updated_at, messages}
//   message      {role (clear), enc (sealed message text), created_at}
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "history/history_records.hpp"

namespace orvel {

class ConversationStore {
public:
    virtual ~ConversationStore() = default;

    // A new empty conversation object; the caller requires a string `id` in it.
    virtual Result<SortedJson> create(const ProjectRef& project) = 0;
    // Stores one message at the end of a conversation (with the automatic title when given);
    // gives the message as the page sees it. On failure nothing is stored.
    virtual Result<SortedJson> store(const ProjectRef& project, std::string_view conversation_id,
                                     const SortedJson& message, const std::optional<std::string>& title) = 0;
    // The conversation's messages, oldest first, opened.
    virtual Result<std::vector<SortedJson>> load(const ProjectRef& project, std::string_view conversation_id) = 0;
    // The project's conversation objects in list order, titles opened.
    virtual Result<std::vector<SortedJson>> list(const ProjectRef& project) = 0;
    // Whether the id names a conversation of the project.
    virtual Result<bool> contains(const ProjectRef& project, std::string_view conversation_id) = 0;
    virtual Status rename(const ProjectRef& project, std::string_view conversation_id, std::string_view title) = 0;
    virtual Status remove(const ProjectRef& project, std::string_view conversation_id) = 0;

    // Every conversation in transfer form (the old store of a mode change).
    virtual Result<std::vector<SortedJson>> export_all(const ProjectRef& project) = 0;
    // Writes conversations in transfer form (the new store of a mode change); the first failure
    // ends it. history.db takes all of them or none, replacing a conversation already there under
    // the same id; the platform keeps the batches it accepted before the failure.
    virtual Status import_all(const ProjectRef& project, const std::vector<SortedJson>& conversations) = 0;
    // Drops what this computer keeps of the project once it has left this store.
    virtual Status discard_all(const ProjectRef& project) = 0;
};

}  // namespace orvel
