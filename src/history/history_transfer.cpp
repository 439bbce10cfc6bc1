#include "history/history_transfer.hpp"

#include "history/local_history.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"

namespace orvel {

Result<std::vector<SortedJson>> export_session_conversations(const HistoryAccess& access, const ProjectRef& project) {
    return conversation_store(access, project.storage.mode)->export_all(project);
}

Status move_session_conversations(const HistoryAccess& access, const ProjectRef& project, ProjectStorage target) {
    const auto conversations = TRY(export_session_conversations(access, project));
    return conversation_store(access, target.mode)->import_all(project, conversations);
}

Result<SessionInfo> patch_session_storage(const PlatformClient& platform, std::string_view token,
                                          std::string_view session_id, std::string_view storage) {
    SortedJson body{{"storage", std::string(storage)}};
    const std::string path = "/sessions/" + path_segment(session_id) + "/storage";
    auto answer = TRY(send_platform(platform, {"PATCH", path, std::string(token), std::move(body)}, GATEWAY_SUBJECT));
    return read_session_info(answer);
}

Result<SessionInfo> undo_local_import(Result<SessionInfo> result, ProjectStorage old_storage, HistoryDb& db,
                                      std::string_view session_id) {
    if (!result && old_storage.mode != StorageMode::Local) {
        // The project stays where it was, so its only rows in history.db are the copies just
        // written: they go, rather than linger here as a second copy nobody sees. (When only the
        // answer was lost and the platform did take "local", the same change asked again brings
        // the conversations back from the platform.)
        (void)delete_local_session_history(db, session_id);
    }
    return result;
}

}  // namespace orvel
