#pragma once
// The platform's side of sealing what an account kept in the clear before it had a key vault:
//   POST /sessions/:id/encrypt          -> {name, working_dir, wrapped_key, key_check, conversations:
//                                          [{id, title, messages: [{id, enc}]}][, files_wrapped_key,
//                                          files_key_check]} replaces the project's record (storage
//                                          becomes "server") and its conversations by the sealed ones
//                                          (each message keeps the role and time it had); the clear
//                                          conversations are set aside until the completion request;
//                                          answers the record. 404 for an unknown id, 409 for a
//                                          project that is not "plain", 400 for a body without those
//                                          fields. The header x-files-key is recorded per project.
//   POST /account/encryption/complete   -> drops every clear copy set aside; answers {}
// Every route wants "Authorization: Bearer <DEFAULT_TOKEN>" and answers 401 otherwise.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "history_routes.hpp"
#include "session_routes.hpp"

namespace orvel::test_peers {

struct EncryptionRouteState {
    std::map<std::string, std::vector<PlatformConversation>> clear_copies;  // by project id
    std::map<std::string, std::string> files_keys;                          // x-files-key by project id
    int completions = 0;
    mutable std::mutex mutex;  // guards the three above
};

void install_encryption_routes(FakePlatform& platform, SessionRouteState& sessions, HistoryRouteState& history,
                               EncryptionRouteState& state);

}  // namespace orvel::test_peers
