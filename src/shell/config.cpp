/*
 * Reads, checks and rewrites a small JSON record in the configuration folder. A load goes from the
 * file's bytes through the strict parser to an AppConfig; an update repeats that path under the
 * writers' lock, edits the record and writes all of it back. Throughout, a missing file counts as
 * an empty record, while one that exists but cannot be used is kept apart, so that an update does
 * not overwrite it.
 */
#include "shell/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "os/atomic_file.hpp"
#include "base/json.hpp"

namespace orvel {

namespace {

namespace fs = std::filesystem;

// Position ties the lists together: key i here, field i in both fields_of overloads and element i
// of the array form. Reordering just one of them would put values under the wrong name.
constexpr std::array<const char*, 5> CONFIG_KEYS = {
    "last_username", "auth_proxy_url", "auth_proxy_cert", "auth_proxy_key", "auth_proxy_ca"};

std::array<std::optional<std::string>*, 5> fields_of(AppConfig& config) {
    return {&config.last_username, &config.auth_proxy_url, &config.auth_proxy_cert, &config.auth_proxy_key,
            &config.auth_proxy_ca};
}

std::array<const std::optional<std::string>*, 5> fields_of(const AppConfig& config) {
    return {&config.last_username, &config.auth_proxy_url, &config.auth_proxy_cert, &config.auth_proxy_key,
            &config.auth_proxy_ca};
}

// Null is a success holding an absent value, unlike a number, boolean, array or object, which
// fails.
Result<std::optional<std::string>> read_optional_text(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
    return fail("invalid type: " + json_type_description(value) + ", expected a string");
}

// Serialises the writers. Readers need no lock: the file is only ever replaced by a rename.
std::mutex& config_write_mutex() {
    static std::mutex mutex;
    return mutex;
}

enum class FileState { Missing, Unreadable, Read };

struct FileContents {
    FileState state = FileState::Missing;
    std::string bytes;
};

FileContents read_config_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist there
        // either. Other errors, such as a refused permission, must not count as Missing, or an
        // update would start from an empty record and replace the file.
        bool missing = errno == ENOENT || errno == ENOTDIR;
        return {missing ? FileState::Missing : FileState::Unreadable, {}};
    }
    FileContents contents{FileState::Read, {}};
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Drops the bytes read so far, so that a partly read file is not parsed as if it were
            // whole.
            contents = {FileState::Unreadable, {}};
            break;
        }
        if (n == 0) break;
        contents.bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return contents;
}

// The stored record, or nothing when a file exists but cannot be read or parsed.
std::optional<AppConfig> read_stored_config(const fs::path& config_dir) {
    FileContents file = read_config_bytes(config_file_path(config_dir));
    if (file.state == FileState::Missing) return AppConfig{};
    if (file.state == FileState::Unreadable) return std::nullopt;
    auto parsed = parse_config(file.bytes);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

// Called with the writers' lock held.
Status write_config(const fs::path& config_dir, const AppConfig& config) {
    std::error_code ec;
    fs::create_directories(config_dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return write_own_file_atomically(config_file_path(config_dir), format_config(config));
}

}  // namespace

fs::path config_file_path(const fs::path& config_dir) { return config_dir / CONFIG_FILE_NAME; }

bool is_config_temp_name(std::string_view name) {
    if (is_temp_name(name)) return true;
    constexpr std::string_view earlier_prefix = "config.json.tmp-";
    constexpr std::size_t earlier_digits = 12;
    // The prefix has 16 characters, so a match has exactly 28: "config.json.tmp-0123456789ab"
    // passes, while a shorter tail or capital hex digits do not.
    if (!name.starts_with(earlier_prefix) || name.size() != earlier_prefix.size() + earlier_digits) return false;
    for (char c : name.substr(earlier_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<AppConfig> parse_config(std::string_view text) {
    Json value = TRY(parse_json_strict(text));
    AppConfig config;
    auto fields = fields_of(config);
    if (value.is_object()) {
        for (size_t i = 0; i < CONFIG_KEYS.size(); ++i) {
            auto it = value.find(CONFIG_KEYS[i]);
            // A missing key leaves its field absent; one value of the wrong type fails the whole
            // parse, so no half-filled record gets out.
            if (it != value.end()) *fields[i] = TRY(read_optional_text(*it));
        }
        return config;
    }
    if (value.is_array()) {
        if (value.size() != fields.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected 5 elements");
        for (size_t i = 0; i < fields.size(); ++i) *fields[i] = TRY(read_optional_text(value[i]));
        return config;
    }
    return fail("invalid type: " + json_type_description(value) + ", expected struct AppConfig");
}

std::string format_config(const AppConfig& config) {
    Json object = Json::object();
    auto fields = fields_of(config);
    for (size_t i = 0; i < CONFIG_KEYS.size(); ++i) {
        if (*fields[i])
            object[CONFIG_KEYS[i]] = **fields[i];
        else
            object[CONFIG_KEYS[i]] = nullptr;
    }
    // With the replace handler, invalid UTF-8 in a field becomes the replacement character; the
    // default handler would throw.
    return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

AppConfig load_config(const fs::path& config_dir) { return read_stored_config(config_dir).value_or(AppConfig{}); }

Status save_config(const fs::path& config_dir, const AppConfig& config) {
    // The same lock as update_config, so this write cannot land between another writer's read and
    // its write and then be lost.
    std::lock_guard lock(config_write_mutex());
    return write_config(config_dir, config);
}

Status update_config(const fs::path& config_dir, const std::function<void(AppConfig&)>& change,
                     UnreadablePolicy policy) {
    std::lock_guard lock(config_write_mutex());
    std::optional<AppConfig> stored = read_stored_config(config_dir);
    if (!stored) {
        if (policy == UnreadablePolicy::KeepFile) return {};
        return fail(CONFIG_UNREADABLE_TEXT);
    }
    // Runs with the lock held, and the mutex is not recursive: the change function must not call
    // save_config or update_config.
    change(*stored);
    return write_config(config_dir, *stored);
}

Status remember_last_username(const fs::path& config_dir, const std::string& username) {
    return update_config(
        config_dir, [&](AppConfig& config) { config.last_username = username; }, UnreadablePolicy::KeepFile);
}

Status save_enrolled_address(const fs::path& config_dir, const std::string& url) {
    return update_config(
        config_dir, [&](AppConfig& config) { config.auth_proxy_url = url; }, UnreadablePolicy::Fail);
}

}  // namespace orvel
