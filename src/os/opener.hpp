#pragma once
// Opening folders, files and addresses with the system (xdg-open / GIO), and "reveal in folder".
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace orvel::os {

class Opener {
public:
    virtual ~Opener() = default;
    virtual Status open_path(const std::string& path) = 0;
    virtual Status open_url(const std::string& url) = 0;
    virtual Status reveal_in_folder(const std::string& path) = 0;
};

// Addresses the page may open: mailto:, tel:, http:, https: only.
bool url_allowed_for_opener(const std::string& url);

// Runs `xdg-open`. It waits at most a couple of seconds for the launcher's answer: a launcher that
// is still running then (it may stay with the application it started) counts as a success.
std::unique_ptr<Opener> make_system_opener();
// The same with another launcher program (searched on PATH when relative) and wait.
std::unique_ptr<Opener> make_system_opener(const std::filesystem::path& launcher, std::chrono::milliseconds wait);
Opener& opener();
void set_opener(std::unique_ptr<Opener> opener);

}  // namespace orvel::os
