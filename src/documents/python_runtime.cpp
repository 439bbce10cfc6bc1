/*
 * Installs the application's own Python from an archive described by a manifest and returns the
 * interpreter's path. The steps run in a fixed order: look for a ready install, take the
 * process-wide lock, look again, download while hashing, compare the digest, unpack beside the
 * final folder, rename, and write the marker that makes the install count. An empty optional means
 * the manifest offers nothing for this platform, which is not an error. Cancellation is noticed by
 * polling, while waiting for the lock and during the transfer.
 */
#include "documents/python_runtime.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/assets.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t DOWNLOAD_BUFFER_BYTES = 256 * 1024;
// Holds the digest of the installed archive, so it tells which archive is there and not just that
// one is.
constexpr const char* READY_MARKER = ".ready";
// Also used as a value: install_archive recognises a cancellation by comparing the error with this
// text, so whatever reports one has to use this constant.
constexpr const char* CANCELLED_TEXT = "Traitement annulé.";

// The install lock: one installation at a time; waiting requests poll it to notice their cancel flag.
std::mutex& install_lock() {
    static std::mutex lock;
    return lock;
}

// `version` becomes a folder name, and `file` both the end of the address and the name of the
// partial download.
struct RuntimeAsset {
    std::string version;
    std::string base_url;
    std::string file;
    std::string sha256;
};

Result<std::string> text_field(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return fail(std::string("missing field `") + name + "`");
    std::string value;
    TRY(read_json_text(*found, value));
    return value;
}

// The manifest's entry for this platform, or nothing when it has none.
Result<std::optional<RuntimeAsset>> read_manifest(const std::string& manifest, const std::string& platform_key) {
    auto parsed = [&]() -> Result<std::optional<RuntimeAsset>> {
        Json root = TRY(parse_json_strict(manifest));
        if (!root.is_object()) return fail(json_invalid_type(root, "struct RuntimeManifest"));
        RuntimeAsset asset;
        asset.version = TRY(text_field(root, "version"));
        asset.base_url = TRY(text_field(root, "base_url"));
        auto platforms = root.find("platforms");
        if (platforms == root.end()) return fail("missing field `platforms`");
        if (!platforms->is_object()) return fail(json_invalid_type(*platforms, "a map"));
        // Every platform's entry is checked, not just the wanted one, so a malformed entry for
        // another platform fails the reading too.
        for (const auto& [key, entry] : platforms->items()) {
            if (!entry.is_object()) return fail(json_invalid_type(entry, "struct Asset"));
            std::string file = TRY(text_field(entry, "file"));
            std::string sha256 = TRY(text_field(entry, "sha256"));
            if (key == platform_key) {
                asset.file = std::move(file);
                asset.sha256 = std::move(sha256);
            }
        }
        // The asset already has its version and base address by now, but without an entry for this
        // platform it has no file, so nothing is returned.
        if (!platforms->contains(platform_key)) return std::optional<RuntimeAsset>();
        return std::optional<RuntimeAsset>(std::move(asset));
    }();
    // The parsing runs in a lambda so that each early return ends up here and gets the same
    // prefix.
    if (!parsed.ok()) return fail("runtime.lock.json invalide : " + parsed.error());
    return parsed;
}


// The layout the archive must have. It is used for the extracting folder as well as for the final
// one.
fs::path interpreter_in(const fs::path& runtime_dir) { return runtime_dir / "python" / "bin" / "python3"; }

// The environment variable replaces the base address only; the file name and the expected digest
// still come from the manifest. Trailing slashes are removed so that exactly one separates base
// and file.
std::string archive_address(const RuntimeAsset& asset) {
    std::string base = asset.base_url;
    if (auto chosen = env::get("PYTHON_RUNTIME_BASE_URL"); chosen && !is_blank_unicode(*chosen)) base = *chosen;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + asset.file;
}

// Hex digests may be written in either case. Letters outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// ---- download ----------------------------------------------------------------------------------

// What the transfer callbacks share: the file, the running digest and the watch on progress.
struct Transfer {
    int fd = -1;
    EVP_MD_CTX* digest = nullptr;
    // The errno value of a failed write, 0 when there was none.
    int write_error = 0;
    const RuntimeSettings* settings = nullptr;
    Clock::time_point start;
    // Set at the start and again at each piece of the body, so the idle limit also covers the time
    // before the first byte.
    Clock::time_point last_data;
    std::string stop_reason;  // set when the progress watch stops the transfer
};

// Called by curl for each piece of the body. Returning a count other than the one received makes
// curl abort the transfer, which is how a full disk stops the download; the cause is kept in
// write_error because curl only reports a general write failure.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->last_data = Clock::now();
    EVP_DigestUpdate(transfer->digest, data, bytes);
    if (int error = write_all(transfer->fd, std::string_view(data, bytes)); error != 0) {
        transfer->write_error = error;
        return 0;
    }
    return bytes;
}

// Called by curl during the transfer, also when no data arrives, which is what makes a stalled
// connection detectable. The byte counters are ignored in favour of the time left by write_body:
// with an idle limit of 30 s and the last data at 12 s, the first call from 42 s on stops it. A
// cancellation is tested first and so wins over both limits. A result other than 0 aborts the
// transfer.
int watch_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    const RuntimeSettings& settings = *transfer->settings;
    const Clock::time_point now = Clock::now();
    if (is_cancelled(settings.cancel)) {
        transfer->stop_reason = CANCELLED_TEXT;
    } else if (now - transfer->last_data >= settings.idle_limit) {
        transfer->stop_reason = "téléchargement interrompu : aucune donnée reçue depuis " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.idle_limit).count()) +
                                " s";
    } else if (now - transfer->start >= settings.total_limit) {
        // duration_cast drops the fraction, so a limit of 90 s would read as 1 min.
        transfer->stop_reason = "téléchargement interrompu : durée maximale de " +
                                std::to_string(std::chrono::duration_cast<std::chrono::minutes>(settings.total_limit).count()) +
                                " min dépassée";
    }
    return transfer->stop_reason.empty() ? 0 : 1;
}

// Finishes the context, so it can be called once per digest. Only `length` bytes of the buffer are
// filled: 32 for SHA-256, giving 64 hex digits.
std::string hex_digest(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return to_hex(ByteView(digest, length));
}

// ---- unpacking ---------------------------------------------------------------------------------

// A member name that stays inside the extracting folder: relative, without "..", not empty.
std::optional<fs::path> safe_member_path(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path relative;
    // Rebuilds the name from its parts: "./python//bin/" becomes "python/bin". Any ".." is
    // refused, even in "a/../b", which would stay inside.
    for (const fs::path& part : fs::path(name)) {
        if (part == "..") return std::nullopt;
        if (part.empty() || part == ".") continue;
        relative /= part;
    }
    // A name made only of "." parts ends up here; extract_members tells it apart from a refused
    // one.
    if (relative.empty()) return std::nullopt;
    return relative;
}

// Each block is written at the offset it was read with, so gaps in a sparse file stay where they
// were. Any status but OK, a warning included, ends the unpacking.
Status copy_entry_data(archive* reader, archive* writer) {
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return {};
        if (status != ARCHIVE_OK) return fail(std::string("extraction : ") + archive_error_string(reader));
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
            return fail(std::string("extraction : ") + archive_error_string(writer));
    }
}

// Unpacks every member under `target`, refusing links, special files and names that leave it.
Status extract_members(archive* reader, const fs::path& target) {
    archive* writer = archive_write_disk_new();
    // Names are checked above and joined onto the (absolute) extracting folder; the writer still
    // refuses to follow a link or a ".." on its own.
    archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Run as a lambda so that each early return still passes through the closing and freeing of
    // the writer below.
    auto result = [&]() -> Status {
        archive_entry* entry;
        for (;;) {
            int status = archive_read_next_header(reader, &entry);
            if (status == ARCHIVE_EOF) return {};
            if (status != ARCHIVE_OK) return fail(std::string("extraction : ") + archive_error_string(reader));
            const char* raw_name = archive_entry_pathname(entry);
            const std::string name = raw_name ? raw_name : "";
            const auto type = archive_entry_filetype(entry);
            // A hard link can carry the type of a regular file, so the link fields are tested
            // besides the type.
            if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
                return fail("extraction : lien ou fichier spécial refusé dans l’archive : " + name);
            auto relative = safe_member_path(name);
            if (!relative) {
                // An entry for the archive's own top folder, such as "./", has nothing to create
                // and is passed over.
                if (fs::path(name).lexically_normal() == "." || fs::path(name).lexically_normal() == "./") continue;
                return fail("extraction : chemin refusé dans l’archive : " + name);
            }
            // Without the new name the member would be written relative to the process's working
            // directory.
            archive_entry_set_pathname(entry, (target / *relative).c_str());
            if (archive_write_header(writer, entry) != ARCHIVE_OK)
                return fail(std::string("extraction : ") + archive_error_string(writer));
            if (type == AE_IFREG) TRY(copy_entry_data(reader, writer));
            if (archive_write_finish_entry(writer) != ARCHIVE_OK)
                return fail(std::string("extraction : ") + archive_error_string(writer));
        }
    }();
    archive_write_close(writer);
    archive_write_free(writer);
    return result;
}

Status unpack_into(const fs::path& archive_path, const fs::path& extracting) {
    // Opened here first so that a missing or unreadable archive gives the system's text.
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    // Only gzip and tar are enabled, so an archive of another kind ends in an extraction error.
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    Status result = archive_read_open_fd(reader, fd, 64 * 1024) == ARCHIVE_OK
                        ? extract_members(reader, extracting)
                        : Status(fail(std::string("extraction : ") + archive_error_string(reader)));
    // The reader works on a descriptor it does not own, so it is freed first and the descriptor
    // closed after it.
    archive_read_free(reader);
    ::close(fd);
    return result;
}

// Looks at the entry itself, so a link in the interpreter's place does not count. A missing path
// gives false as well.
bool is_regular_file_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Downloads to a ".part" file, which is removed whatever the outcome. The digest is compared
// before anything is unpacked, so a damaged download never reaches the extraction.
Status install_archive(const RuntimeAsset& asset, const fs::path& versions_dir, const fs::path& runtime_dir,
                       const std::string& url, const RuntimeSettings& settings) {
    const fs::path part = versions_dir / (asset.file + ".part");
    auto attempt = [&]() -> Status {
        std::string received = TRY(download_runtime_archive(url, part, settings));
        TRY(check_archive_digest(received, asset.sha256));
        return unpack_runtime_archive(part, runtime_dir, asset.sha256);
    }();
    std::error_code ignored;
    fs::remove(part, ignored);
    if (!attempt.ok()) {
        // A cancellation is passed on bare; any other cause is wrapped with the address it came
        // from.
        if (attempt.error() == CANCELLED_TEXT) return attempt;
        return fail(runtime_install_error(url, attempt.error()));
    }
    return {};
}

}  // namespace

fs::path runtime_root(const fs::path& app_dir) {
    if (auto root = env::raw("ORVEL_RUNTIME_DIR")) return fs::path(*root);
    return app_dir;
}

// Both are named because the runtime can lie outside the configuration folder when
// ORVEL_RUNTIME_DIR is set.
OwnFolders program_own_folders(const fs::path& config_dir) {
    return program_folders({config_dir, runtime_root(config_dir)});
}

RuntimeSettings default_runtime_settings() {
    RuntimeSettings settings;
    if (auto manifest = assets::find("resource:runtime.lock.json")) settings.manifest = std::string(manifest->bytes);
    return settings;
}

Result<std::optional<fs::path>> ensure_python_runtime(const fs::path& app_dir) {
    return ensure_python_runtime(app_dir, default_runtime_settings());
}

Result<std::optional<fs::path>> ensure_python_runtime(const fs::path& app_dir, const RuntimeSettings& settings) {
    std::optional<RuntimeAsset> found = TRY(read_manifest(settings.manifest, settings.platform_key));
    // A blank version or digest counts as no runtime for this platform. An empty version would
    // also make runtime_dir the same as versions_dir, the folder that holds all the versions.
    if (!found || is_blank_unicode(found->version) || is_blank_unicode(found->sha256))
        return std::optional<fs::path>();
    const RuntimeAsset& asset = *found;
    const fs::path versions_dir = runtime_root(app_dir) / "python-runtime";
    const fs::path runtime_dir = versions_dir / asset.version;
    const fs::path interpreter = interpreter_in(runtime_dir);
    // Tested without the lock first, so that a finished install never waits behind another
    // request.
    if (runtime_is_ready(interpreter, runtime_dir, asset.sha256)) return std::optional<fs::path>(interpreter);

    // Polled rather than a timed wait, so the wait stays cancellable and thread checkers can follow
    // the lock (the timed lock of this C library is not one they see).
    std::unique_lock lock(install_lock(), std::defer_lock);
    while (!lock.try_lock()) {
        if (is_cancelled(settings.cancel)) return fail(CANCELLED_TEXT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Another request may have finished the same install while this one waited for the lock.
    if (runtime_is_ready(interpreter, runtime_dir, asset.sha256)) return std::optional<fs::path>(interpreter);

    const std::string url = archive_address(asset);
    std::error_code ec;
    fs::create_directories(versions_dir, ec);
    if (ec) return fail("préparation du module Python : " + os_error_text(ec.value()));
    TRY(install_archive(asset, versions_dir, runtime_dir, url, settings));
    // Comes only after a successful install, so a failed update leaves the earlier versions on
    // disk.
    remove_old_runtimes(versions_dir, asset.version);
    return std::optional<fs::path>(interpreter);
}

// Needs both the interpreter and a marker with the expected digest. A manifest with a new digest
// therefore causes a new install even under the same version. Case and surrounding blanks in the
// marker don't matter.
bool runtime_is_ready(const fs::path& interpreter, const fs::path& runtime_dir, std::string_view expected_digest) {
    std::error_code ec;
    if (!fs::is_regular_file(interpreter, ec)) return false;
    auto marker = read_whole_file(runtime_dir / READY_MARKER);
    if (!marker.ok() || !is_valid_utf8(*marker)) return false;
    return equal_ignoring_ascii_case(trim_unicode(*marker), trim_unicode(expected_digest));
}

// Writes the body to `file` and returns the hex SHA-256 of what was received. The file is
// truncated at the start, so an earlier partial download is overwritten, not resumed. Removing the
// file after a failure is left to the caller.
Result<std::string> download_runtime_archive(const std::string& url, const fs::path& file,
                                             const RuntimeSettings& settings) {
    CURL* curl = curl_easy_init();
    if (!curl) return fail("client HTTP indisponible");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        curl_easy_cleanup(curl);
        return fail(os_error_text(errno));
    }
    Transfer transfer;
    transfer.fd = fd;
    transfer.digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(transfer.digest, EVP_sha256(), nullptr);
    transfer.settings = &settings;
    transfer.start = transfer.last_data = Clock::now();

    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // An HTTP status of 400 or more becomes a failure, so that an error page isn't stored as the
    // archive.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    // The first address may use plain HTTP, but a redirect is followed only to HTTPS.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BUFFER_BYTES));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this watch_transfer would never run, and neither
    // cancelling nor the time limits would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (settings.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file->c_str());

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Finished after a failed transfer too; the value is returned only when everything succeeded.
    std::string digest = hex_digest(transfer.digest);
    EVP_MD_CTX_free(transfer.digest);

    auto outcome = [&]() -> Result<std::string> {
        // Tested from the most precise cause to the least: when the watch or a write stops the
        // transfer, curl's own code says only that it was aborted.
        if (!transfer.stop_reason.empty()) return fail(transfer.stop_reason);
        if (transfer.write_error != 0) return fail(os_error_text(transfer.write_error));
        if (code != CURLE_OK) {
            // curl doesn't fill the buffer for every error, hence the general text as a fallback.
            const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
            // Once the answer's head has come, a failure is a cut body.
            const bool body_started = status > 0 && status < 400;
            return fail((body_started ? "téléchargement interrompu : " : "téléchargement : ") + cause);
        }
        // Write errors that the system reports late show up here, before the file is taken for
        // complete.
        if (::fsync(fd) != 0) return fail(os_error_text(errno));
        return digest;
    }();
    ::close(fd);
    return outcome;
}

Status check_archive_digest(std::string_view received, std::string_view expected) {
    if (equal_ignoring_ascii_case(received, trim_unicode(expected))) return {};
    return fail("empreinte inattendue (" + std::string(received) + ", attendu " + std::string(expected) +
                ") : fichier altéré ou incomplet");
}

// Unpacks into a neighbour of the final folder and then renames it, so that runtime_dir never
// holds a half-unpacked tree. A version "3.12" is unpacked in "3.12.extracting"; with the same
// parent folder, the rename needs no copying.
Status unpack_runtime_archive(const fs::path& archive_path, const fs::path& runtime_dir,
                              std::string_view expected_digest) {
    fs::path extracting = runtime_dir;
    extracting += ".extracting";
    std::error_code ec;
    // An interrupted run may have left this folder behind, and its files must not mix with the new
    // ones.
    fs::remove_all(extracting, ec);
    fs::create_directories(extracting, ec);
    if (ec) return fail(os_error_text(ec.value()));
    auto moved = [&]() -> Status {
        TRY(unpack_into(archive_path, extracting));
        // Tested before the existing runtime is removed, so an archive with another layout leaves
        // that one in place.
        if (!is_regular_file_no_follow(interpreter_in(extracting)))
            return fail("archive inattendue : interpréteur Python introuvable");
        std::error_code error;
        // symlink_status sees a dangling link too, which would otherwise stand in the way of the
        // rename.
        if (fs::symlink_status(runtime_dir, error).type() != fs::file_type::not_found) {
            fs::remove_all(runtime_dir, error);
            if (error) return fail(os_error_text(error.value()));
        }
        fs::rename(extracting, runtime_dir, error);
        if (error) return fail(os_error_text(error.value()));
        // Written last: a folder without a matching marker is never taken for a complete runtime.
        return write_file_atomically(runtime_dir / READY_MARKER, trim_unicode(expected_digest));
    }();
    // After the rename this folder no longer exists, so when only the marker failed there is
    // nothing to remove; the runtime then stays without a valid marker and is installed again at
    // the next request.
    if (!moved.ok()) fs::remove_all(extracting, ec);
    return moved;
}

std::string runtime_install_error(const std::string& url, const std::string& cause) {
    return "installation du module Python de l’application (téléchargé une seule fois depuis " + url + ") : " + cause;
}

// Removes each folder beside the current version, abandoned ".extracting" ones included; plain
// files and links stay. Errors are ignored, since the new runtime works without this cleaning.
void remove_old_runtimes(const fs::path& versions_dir, const std::string& version) {
    std::error_code ec;
    fs::directory_iterator entries(versions_dir, ec);
    if (ec) return;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *entries;
        std::error_code ignored;
        if (entry.path().filename().string() == version || !entry.is_directory(ignored) || entry.is_symlink(ignored))
            continue;
        fs::remove_all(entry.path(), ignored);
    }
}

// A failure is only logged, as later calls to ensure_python_runtime try again. When the manifest
// has nothing for this platform, nothing is printed.
void prepare_python_at_startup(fs::path app_dir) {
    auto runtime = ensure_python_runtime(app_dir);
    std::string line;
    if (!runtime.ok())
        line = "[orvel-deskapp] module Python non installé (nouvel essai au premier usage) : " + runtime.error() + "\n";
    else if (*runtime)
        line = "[orvel-deskapp] module Python prêt : " + (*runtime)->string() + "\n";
    if (!line.empty()) {
        // The line goes out in one call, so output from other threads through the same stream
        // can't split it.
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace orvel
