#pragma once
// The Python runtime of the office worker, installed by the program itself once per version: one
// archive downloaded from the runtime server, checked against the SHA-256 of the embedded manifest
// (runtime.lock.json), unpacked into a folder named after the version and marked complete with a
// ".ready" file written last. Later calls find the marked folder and return at once.
//
// Threads: safe from any thread. One process-wide lock serialises installations (download
// included); the ready test runs once without it and again under it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "documents/cancel_flag.hpp"
#include "files/own_folders.hpp"

namespace orvel {

// The platform key of this build's entry in the manifest.
inline constexpr const char* RUNTIME_PLATFORM_KEY = "linux-x86_64";

// What an installation works from. The defaults are the program's own; tests give their own
// manifest, certificate authorities and shorter limits.
struct RuntimeSettings {
    std::string manifest;                          // runtime.lock.json text
    std::string platform_key = RUNTIME_PLATFORM_KEY;
    std::optional<std::filesystem::path> ca_file;  // extra trust for the download; none: the system's
    std::chrono::milliseconds connect_limit{15'000};
    // A download that receives nothing for this long, or lasts longer than the total, is abandoned,
    // so that a stalled server cannot hold every office request behind the install lock.
    std::chrono::milliseconds idle_limit{60'000};
    std::chrono::milliseconds total_limit{15 * 60'000};
    CancelFlag cancel;  // the request's cancel flag, when it has one
};

// The embedded manifest and the default limits.
RuntimeSettings default_runtime_settings();

// The interpreter path; nothing when the manifest has no usable entry for this system; or an error.
Result<std::optional<std::filesystem::path>> ensure_python_runtime(const std::filesystem::path& app_dir);

// Where the runtime lives: ORVEL_RUNTIME_DIR when present, whatever its value, else the
// application folder.
std::filesystem::path runtime_root(const std::filesystem::path& app_dir);

// The program's own folders, which the model's tools never write in: the configuration folder, the
// runtime folder and those named at start-up.
OwnFolders program_own_folders(const std::filesystem::path& config_dir);
Result<std::optional<std::filesystem::path>> ensure_python_runtime(const std::filesystem::path& app_dir,
                                                                   const RuntimeSettings& settings);

// True when the interpreter is a regular file and the runtime folder's ".ready" holds the digest
// (white space trimmed, letter case ignored).
bool runtime_is_ready(const std::filesystem::path& interpreter, const std::filesystem::path& runtime_dir,
                      std::string_view expected_digest);

// Downloads the archive into `file`; the SHA-256 of the bytes received, in lowercase hexadecimal.
Result<std::string> download_runtime_archive(const std::string& url, const std::filesystem::path& file,
                                             const RuntimeSettings& settings);

Status check_archive_digest(std::string_view received, std::string_view expected);

// Unpacks the archive into "<runtime_dir>.extracting", moves it into place and writes ".ready".
// Links, absolute names and names that leave the folder are refused.
Status unpack_runtime_archive(const std::filesystem::path& archive, const std::filesystem::path& runtime_dir,
                              std::string_view expected_digest);

std::string runtime_install_error(const std::string& url, const std::string& cause);

// Removes every folder of `versions_dir` but `version`; files stay; failures are ignored.
void remove_old_runtimes(const std::filesystem::path& versions_dir, const std::string& version);

// The body of the start-up thread: one attempt, at most one line on standard error.
void prepare_python_at_startup(std::filesystem::path app_dir);

}  // namespace orvel
