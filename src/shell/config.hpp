#pragma once
// config.json: what this workstation needs to reach the platform before anyone signs in (the
// platform address, the paths of its certificate, key and CA files) and the last user name.
// It never holds a password, a token or conversation content.
//
// Every writer goes through `update_config`, which holds one process-wide lock across
// read-change-write (sign-in runs on a worker while enrolment runs on the UI thread, and each
// rewrites the whole file) and replaces the file atomically (a crash mid-write must not lose the
// enrolled address).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvel {

struct AppConfig {
    std::optional<std::string> last_username;
    std::optional<std::string> auth_proxy_url;
    std::optional<std::string> auth_proxy_cert;
    std::optional<std::string> auth_proxy_key;
    std::optional<std::string> auth_proxy_ca;

    bool operator==(const AppConfig&) const = default;
};

inline constexpr const char* CONFIG_FILE_NAME = "config.json";

// Error of a writer that must not replace an existing file it could not read: writing the record
// would erase the platform address and certificate paths kept in it.
inline constexpr const char* CONFIG_UNREADABLE_TEXT =
    "le fichier config.json existant est illisible ; il n’a pas été modifié";

std::filesystem::path config_file_path(const std::filesystem::path& config_dir);

// The temporary files a killed write of config.json leaves in the configuration folder: ours
// (is_temp_name), and "config.json.tmp-<12 hex digits>" of earlier versions.
bool is_config_temp_name(std::string_view name);

// The accepted forms: an object whose five keys are each missing, null or a string (other keys
// skipped whatever their value), or an array of exactly five nulls or strings. A byte-order mark,
// a key given twice, invalid UTF-8, text after the value or any other shape is refused.
Result<AppConfig> parse_config(std::string_view text);
// Pretty form: two-space indent, every key present (null when absent), non-ASCII as raw UTF-8,
// no newline after the closing brace.
std::string format_config(const AppConfig& config);

// Never fails: a missing, unreadable or invalid file gives all five fields absent.
AppConfig load_config(const std::filesystem::path& config_dir);
// Creates the folder and its parents, then replaces the whole file atomically. Errors are the
// operating system's text.
Status save_config(const std::filesystem::path& config_dir, const AppConfig& config);

// What a writer does when config.json exists but cannot be read or parsed.
enum class UnreadablePolicy {
    KeepFile,  // leave the file as it is and report success
    Fail,      // leave the file as it is and fail with CONFIG_UNREADABLE_TEXT
};

// The one entry point of every writer: under the process-wide lock, reads the file (no file:
// an empty record), applies `change` and writes the result.
Status update_config(const std::filesystem::path& config_dir,
                     const std::function<void(AppConfig&)>& change, UnreadablePolicy policy);

// After a successful sign-in. An unreadable existing file is left alone silently; write errors
// are returned for the caller to ignore or log.
Status remember_last_username(const std::filesystem::path& config_dir, const std::string& username);
// After enrolment, with the address already trimmed. Errors are returned bare; the caller adds
// its own prefix.
Status save_enrolled_address(const std::filesystem::path& config_dir, const std::string& url);

}  // namespace orvel
