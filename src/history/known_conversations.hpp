#pragma once
// The conversation ids of one platform project as its list last gave them, with those made or
// removed here since: opening a conversation of that list checks the id here instead of asking
// the platform for the whole list again. Only the last project listed is kept, under the login
// token it was listed with; an id not found here is looked up in a fresh list.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

class KnownConversations {
public:
    void replace(std::string_view token, std::string_view project_id, std::vector<std::string> ids) {
        std::lock_guard lock(mutex_);
        held_ = true;
        token_ = token;
        project_ = project_id;
        ids_ = std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    }
    void add(std::string_view token, std::string_view project_id, std::string_view id) {
        std::lock_guard lock(mutex_);
        if (holds(token, project_id)) ids_.emplace(id);
    }
    void remove(std::string_view token, std::string_view project_id, std::string_view id) {
        std::lock_guard lock(mutex_);
        if (holds(token, project_id)) ids_.erase(std::string(id));
    }
    bool knows(std::string_view token, std::string_view project_id, std::string_view id) const {
        std::lock_guard lock(mutex_);
        return holds(token, project_id) && ids_.count(std::string(id)) > 0;
    }

private:
    bool holds(std::string_view token, std::string_view project_id) const {
        return held_ && token_ == token && project_ == project_id;
    }

    mutable std::mutex mutex_;
    bool held_ = false;
    std::string token_;
    std::string project_;
    std::set<std::string> ids_;
};

}  // namespace orvel
