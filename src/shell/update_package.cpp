/*
 * Decides whether a feed offers a newer version, checks a package's signature and inner version,
 * and installs it beside the running one. read_update_feed yields the AvailableUpdate that
 * verify_update_package checks the bytes against; install_package takes its bytes and version as
 * given, so verification has to come first. An install unpacks into a staging folder under
 * `versions`, renames that to the version number, then replaces the `current` link, so the link is
 * moved only to a fully unpacked version. Older folders are deleted last.
 */
#include "shell/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "os/atomic_file.hpp"

namespace orvel {

namespace fs = std::filesystem;

// ---- versions ----------------------------------------------------------------------------------

std::optional<std::vector<uint32_t>> parse_version(std::string_view text) {
    // "1.4.0" gives {1, 4, 0}. A part must be digits to its end and fit 32 bits, so "1.2b", "-1"
    // and "4294967296" are refused, as is a fifth part.
    std::vector<uint32_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        uint32_t number = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (part.empty() || error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(number);
        if (parts.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) return parts;
        // After a trailing dot, as in "1.", this equals the text's length; the next round then
        // finds an empty part and refuses the text.
        start = dot + 1;
    }
}

// Compares number by number from the left, a missing part counting as 0: {1, 10} is newer than {1,
// 9}, while {1, 2} and {1, 2, 0} are equal, so neither is newer than the other.
bool is_newer_version(const std::vector<uint32_t>& candidate, const std::vector<uint32_t>& running) {
    for (size_t i = 0; i < std::max(candidate.size(), running.size()); ++i) {
        uint32_t a = i < candidate.size() ? candidate[i] : 0;
        uint32_t b = i < running.size() ? running[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

// ---- the feed ----------------------------------------------------------------------------------

namespace {

// An absent key, a value that is not a string and an empty string all give the same error, so
// callers hold a non-empty text on success.
Result<std::string> text_field(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return fail(std::string("flux de mise à jour sans « ") + key + " »");
    return found->get<std::string>();
}

// Takes the version from the caller because it stands at the top of the feed, outside the platform
// entries. Any field that fails refuses the whole entry; no partly filled update is returned.
Result<AvailableUpdate> read_platform_entry(const Json& feed, std::string_view platform_key, std::string version) {
    auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object()) return fail("flux de mise à jour sans « platforms »");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end() || !entry->is_object())
        return fail("flux de mise à jour sans paquet pour " + std::string(platform_key));
    AvailableUpdate update;
    update.version = std::move(version);
    update.url = TRY(text_field(*entry, "url"));
    // "signature" (of the package bytes alone) is left to the versions before the statement.
    update.signature = TRY(text_field(*entry, "release_signature"));
    if (!starts_with_ignoring_ascii_case(update.url, "https://"))
        return fail("adresse de paquet refusée (HTTPS seulement) : " + update.url);
    // The size is optional, and leaving it out keeps the field's initial value. A size that is
    // present but negative, fractional or a string is an error and is not ignored.
    if (auto size = entry->find("size"); size != entry->end()) {
        if (!size->is_number_unsigned()) return fail("flux de mise à jour : « size » n'est pas un entier positif");
        update.size = size->get<uint64_t>();
    }
    return update;
}

}  // namespace

Result<std::optional<AvailableUpdate>> read_update_feed(std::string_view body, std::string_view platform_key,
                                                        std::string_view running_version) {
    auto parsed = parse_json_strict(body);
    if (!parsed) return fail("flux de mise à jour illisible : " + parsed.error());
    const Json& feed = *parsed;
    if (!feed.is_object()) return fail("flux de mise à jour illisible : objet JSON attendu");
    std::string version_text = TRY(text_field(feed, "version"));
    auto offered = parse_version(version_text);
    if (!offered) return fail("version invalide dans le flux de mise à jour : " + version_text);
    auto running = parse_version(running_version);
    if (!running) return fail("version en cours invalide : " + std::string(running_version));
    // Success with an empty optional means nothing newer is offered. This is decided before the
    // platform entry is read, so a feed without a package for this platform is an error only when
    // its version is newer.
    if (!is_newer_version(*offered, *running)) return std::optional<AvailableUpdate>{};
    return std::optional<AvailableUpdate>(TRY(read_platform_entry(feed, platform_key, std::move(version_text))));
}

// ---- the signature -----------------------------------------------------------------------------

namespace {

// A key or signature that cannot be used, or does not match, is returned as an error text; a
// failure to set up OpenSSL's own objects goes to crypto_failure instead. The lengths 32 and 64
// are those of a raw Ed25519 public key and signature.
Status verify_ed25519(std::string_view message, std::string_view signature_base64, std::string_view public_key_base64) {
    auto key_bytes = base64_decode(public_key_base64);
    if (!key_bytes || key_bytes->size() != 32) return fail("clé publique de mise à jour invalide");
    auto signature = base64_decode(signature_base64);
    if (!signature || signature->size() != 64) return fail("signature du paquet illisible");

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()), EVP_PKEY_free);
    if (!key) return fail("clé publique de mise à jour invalide");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context) crypto_failure("EVP_MD_CTX_new");
    // The digest argument stays null because Ed25519 does its own hashing. OpenSSL supports it
    // only through the one-shot EVP_DigestVerify, hence the whole message in one call.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        crypto_failure("EVP_DigestVerifyInit");
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    // Only 1 means a match; 0 and negative results are both refused.
    if (EVP_DigestVerify(context.get(), signature->data(), signature->size(), bytes, message.size()) != 1)
        return fail("signature du paquet invalide");
    return {};
}

}  // namespace

// Builds the exact text the signature covers: three lines, each ended by a newline, with the
// package present only through its SHA-256. The signing side has to produce the same bytes, so
// changing even a space here makes existing signatures fail. Having the version in the text stops
// a signature from being reused for the same package under another number.
std::string update_statement(std::string_view version, ByteView package) {
    const Digest digest = sha256(package);
    return "orvel-desktopapp update\nversion " + std::string(version) + "\nsha256 " +
           to_hex(ByteView(digest.data(), digest.size())) + "\n";
}

Status verify_update_package(ByteView package, const AvailableUpdate& update, std::string_view public_key_base64) {
    // Checked first, so that the archive reader below is given only bytes the signature covers.
    TRY(verify_ed25519(update_statement(update.version, package), update.signature, public_key_base64));
    const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
    std::string own = TRY(package_version(bytes));
    // Compared as text, more strictly than is_newer_version: a package that says "1.2" is refused
    // for an update announced as "1.2.0".
    if (own != update.version) return fail("le paquet contient la version " + own + " et non " + update.version);
    return {};
}

// ---- unpacking and switching -------------------------------------------------------------------

namespace {

// The leading dot keeps these names apart from version folders, since parse_version refuses a text
// that starts with a dot. Both clean-up functions recognise staging folders by this prefix.
constexpr const char* STAGING_PREFIX = ".staging-";

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string fs_error(const std::string& what, const std::error_code& ec) {
    return what + " : " + os_error_text(ec.value());
}

// A member name that stays inside the folder: relative, no "..", no empty name.
Result<fs::path> safe_member_path(const char* name) {
    if (!name || !*name) return fail("paquet refusé : membre sans nom");
    // Normalising first means only the final position counts: "a/../b" becomes "b" and passes,
    // while "a/../../b" becomes "../b" and is refused below.
    fs::path path = fs::path(name).lexically_normal();
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory())
        return fail(std::string("paquet refusé : chemin absolu ") + name);
    for (const auto& part : path)
        if (part == "..") return fail(std::string("paquet refusé : chemin sortant du dossier ") + name);
    // An entry such as "./" stands for the unpack folder itself; the empty path tells unpack_entry
    // that there is nothing to create.
    if (path.empty() || path == ".") return fs::path{};
    // "dir/" normalises to "dir/" with an empty last element.
    if (path.filename().empty()) path = path.parent_path();
    return path;
}

Status write_member(archive* reader, const fs::path& target, mode_t mode) {
    // O_EXCL makes a second member with the same name an error, where it would otherwise overwrite
    // the first.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail("écriture de " + target.string() + " : " + os_error_text(errno));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    Status outcome;
    while (outcome.ok()) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        // A libarchive warning also counts as failure here, so a member read with doubts does not
        // get installed.
        if (status != ARCHIVE_OK) {
            outcome = fail(std::string("paquet illisible : ") + archive_error_string(reader));
        } else if (::lseek(fd, offset, SEEK_SET) < 0 ||
                   write_all(fd, {static_cast<const char*>(block), size}) != 0) {
            outcome = fail("écriture de " + target.string() + " : " + os_error_text(errno));
        }
    }
    // Flushed while the descriptor is open, so a write error that shows up late still fails the
    // install before any switch.
    if (outcome.ok() && ::fsync(fd) != 0) outcome = fail("écriture de " + target.string() + " : " + os_error_text(errno));
    ::close(fd);
    return outcome;
}

Status unpack_entry(archive* reader, archive_entry* entry, const fs::path& dir) {
    const char* name = archive_entry_pathname(entry);
    fs::path relative = TRY(safe_member_path(name));
    // Tested apart from the type below, because a hard link entry can carry the type of a regular
    // file.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry))
        return fail(std::string("paquet refusé : lien ") + name);
    mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return fail(std::string("paquet refusé : fichier spécial ") + name);
    // Comes after the link and type checks, so an entry for the folder itself has to pass them
    // too.
    if (relative.empty()) return {};
    const fs::path target = dir / relative;
    std::error_code ec;
    // Parents come from the package's own folders or are made here; none can be a link.
    fs::create_directories(type == AE_IFDIR ? target : target.parent_path(), ec);
    if (ec) return fail(fs_error("création de " + target.string(), ec));
    if (type == AE_IFDIR) return {};
    // Only the execute bits of the archive matter: 0700 becomes 0755 and 0640 becomes 0644. Other
    // bits, such as set-user-ID or group write, are not carried over.
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    return write_member(reader, target, mode);
}

// The reader works on the caller's bytes without copying them, so `package` must outlive the
// returned pointer. Only tar, plain or gzip-compressed, is enabled.
Result<ArchivePtr> open_tarball(std::string_view package) {
    ArchivePtr reader(archive_read_new(), archive_read_free);
    if (!reader) return fail("paquet illisible : mémoire insuffisante");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return fail(std::string("paquet illisible : ") + archive_error_string(reader.get()));
    return reader;
}

// Stops at the first bad entry and leaves what was already written; install_package removes the
// staging folder in that case.
Status unpack_tarball(std::string_view package, const fs::path& dir) {
    ArchivePtr reader = TRY(open_tarball(package));
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return {};
        if (status != ARCHIVE_OK) return fail(std::string("paquet illisible : ") + archive_error_string(reader.get()));
        TRY(unpack_entry(reader.get(), entry, dir));
    }
}

// Flushes a folder's entries, such as a fresh rename, to disk. It is best effort: a failure is not
// reported and does not stop the install.
void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Leftovers of an install that was interrupted (the program killed while unpacking).
void remove_staging_folders(const fs::path& versions) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(versions, ec))
        if (item.path().filename().string().starts_with(STAGING_PREFIX)) fs::remove_all(item.path(), ec);
}

// Keeps the version now current and the one it replaced (which may still be running).
void remove_older_versions(const fs::path& versions, const fs::path& kept_new, const std::optional<fs::path>& kept_old) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(versions, ec)) {
        if (item.path() == kept_new || (kept_old && item.path() == *kept_old)) continue;
        // Staging folders are left to remove_staging_folders, which the next install runs.
        if (item.path().filename().string().starts_with(STAGING_PREFIX)) continue;
        fs::remove_all(item.path(), ec);
    }
}

// The link is made under a temporary name and renamed over `current`. The rename replaces the old
// link in one step, so a reader finds either the old version or the new one, and never a missing
// link.
Status switch_current(const fs::path& root, const std::string& version) {
    const fs::path link = root / temp_name_beside("current");
    std::error_code ec;
    // The link's target is relative, for example "versions/1.4.0", so it still holds if the whole
    // root is moved.
    fs::create_directory_symlink(fs::path("versions") / version, link, ec);
    if (ec) return fail(fs_error("lien de la nouvelle version", ec));
    fs::rename(link, root / "current", ec);
    if (ec) {
        fs::remove(link, ec);
        return fail(fs_error("bascule vers la nouvelle version", ec));
    }
    sync_folder(root);
    return {};
}

}  // namespace

// Gives nothing when `current` is missing or is not a symbolic link. A relative target is resolved
// against the root: with root /opt/app and target "versions/1.4.0" the result is
// /opt/app/versions/1.4.0. Whether that folder exists is not checked.
std::optional<fs::path> current_version_dir(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
    auto target = fs::read_symlink(root / "current", ec);
    if (ec) return std::nullopt;
    return (target.is_absolute() ? target : root / target).lexically_normal();
}

Status install_package(const fs::path& root, std::string_view version_text, std::string_view package) {
    // Only a version text made of numbers and dots names a folder.
    if (!parse_version(version_text)) return fail("version invalide : " + std::string(version_text));
    const std::string version(version_text);
    const fs::path versions = root / "versions";
    const fs::path target = versions / version;
    const auto previous = current_version_dir(root);
    // The target folder is deleted further down, so going on here would remove the version
    // `current` points at.
    if (previous && *previous == target.lexically_normal()) return fail("la version " + version + " est déjà installée");

    std::error_code ec;
    fs::create_directories(versions, ec);
    if (ec) return fail(fs_error("création de " + versions.string(), ec));
    // Has to run before this install makes its own staging folder, which carries the same prefix
    // and would be deleted too.
    remove_staging_folders(versions);
    const fs::path staging = versions / (STAGING_PREFIX + version + "-" + random_hex(6));
    fs::create_directory(staging, ec);
    if (ec) return fail(fs_error("création de " + staging.string(), ec));

    Status unpacked = unpack_tarball(package, staging);
    if (unpacked.ok()) {
        sync_folder(staging);
        fs::remove_all(target, ec);  // an earlier unpack of the same version that was never switched to
        // Both names lie in the same folder, so this is a plain rename with no copying, and the
        // version name appears only once everything is unpacked. The removal above is needed
        // because a folder cannot be renamed onto one that has content.
        fs::rename(staging, target, ec);
        if (ec) unpacked = fail(fs_error("mise en place de la version " + version, ec));
    }
    if (!unpacked) {
        fs::remove_all(staging, ec);
        return unpacked;
    }
    // Flushed before the switch, so that the link is not on disk ahead of the folder it names.
    sync_folder(versions);
    TRY(switch_current(root, version));
    // Runs only after a successful switch: when the switch fails, the earlier versions are all
    // still there.
    remove_older_versions(versions, target, previous);
    return {};
}

// Walks the archive in memory, writing nothing to disk, and stops at the first member named
// PACKAGE_VERSION_FILE. The text is not parsed as a version here; verify_update_package compares
// it with the announced one.
Result<std::string> package_version(std::string_view package) {
    constexpr std::size_t MAX_VERSION_BYTES = 64;
    ArchivePtr reader = TRY(open_tarball(package));
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return fail(std::string("paquet sans version (") + PACKAGE_VERSION_FILE + ")");
        if (status != ARCHIVE_OK) return fail(std::string("paquet illisible : ") + archive_error_string(reader.get()));
        const char* name = archive_entry_pathname(entry);
        // Normalised so that a name stored with a leading "./" matches as well.
        if (!name || fs::path(name).lexically_normal() != PACKAGE_VERSION_FILE) continue;
        // The declared size is limited to the buffer's length, so one read can take the whole
        // text: 64 bytes pass, 65 are refused.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) > la_int64_t{MAX_VERSION_BYTES})
            return fail(std::string("paquet refusé : ") + PACKAGE_VERSION_FILE + " n'est pas une version");
        std::string text(MAX_VERSION_BYTES, '\0');
        la_ssize_t read = archive_read_data(reader.get(), text.data(), text.size());
        if (read < 0) return fail(std::string("paquet illisible : ") + archive_error_string(reader.get()));
        // Cuts off the zero bytes the buffer was filled with, which would otherwise make the later
        // comparison fail.
        text.resize(static_cast<std::size_t>(read));
        return trim_unicode(text);
    }
}

// Works on the path's text: /opt/app/versions/1.4.0/bin/x gives /opt/app. A path that goes through
// the link, /opt/app/current/bin/x, gives nothing, because the folder above `current` is not named
// "versions"; callers need the resolved path.
std::optional<fs::path> install_root_of(const fs::path& executable) {
    // <root>/versions/<v>/bin/<exe>
    fs::path version_dir = executable.parent_path().parent_path();
    fs::path versions = version_dir.parent_path();
    if (versions.filename() != "versions") return std::nullopt;
    fs::path root = versions.parent_path();
    // The folder names alone are not enough: a root without a `current` link is not taken for a
    // self-updating install.
    if (!current_version_dir(root)) return std::nullopt;
    return root;
}

}  // namespace orvel
