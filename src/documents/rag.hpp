#pragma once
// The project-document index.
#include <atomic>
#include <memory>
#include <string>

namespace orvel {

// The one running indexing of the application.
struct IndexJob {
    std::string session_id;
    std::shared_ptr<std::atomic<bool>> cancel;
};

}  // namespace orvel
