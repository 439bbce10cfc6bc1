#pragma once
// Opening folders, files and addresses with the system (xdg-open / GIO), and "reveal in folder".
#include <memory>
#include <string>

#include "result.hpp"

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

std::unique_ptr<Opener> make_system_opener();
Opener& opener();
void set_opener(std::unique_ptr<Opener> opener);

}  // namespace orvel::os
