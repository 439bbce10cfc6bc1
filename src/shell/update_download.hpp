#pragma once
// The update feed and packages over HTTPS, on an easy handle of their own: the system's roots (or,
// for a test build, one CA file instead), a size limit, and an end to a download that makes no
// progress.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvel {

struct DownloadLimits {
    uint64_t max_bytes = 0;
    std::chrono::seconds stall{60};          // no byte received for that long ends the download
    std::chrono::seconds connect{30};
    std::optional<std::filesystem::path> ca_file;  // replaces the system's roots when given
};

inline DownloadLimits download_limits(uint64_t max_bytes) {
    DownloadLimits limits;
    limits.max_bytes = max_bytes;
    return limits;
}

// GETs `url` (https only, redirects to https followed) and gives the body of a 2xx answer, or an
// error text.
Result<std::string> https_get(const std::string& url, const DownloadLimits& limits);

}  // namespace orvel
