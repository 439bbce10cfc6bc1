#pragma once
// The update feed, the package signature and the installed versions (docs/updates.md).
//
// Installed layout, beside which updates are unpacked:
//   <root>/versions/<version>/...     one install tree per version (bin/, share/)
//   <root>/current -> versions/<v>    the version that starts; switched by one atomic rename
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/result.hpp"

namespace orvel {

// The platform key of this build in the feed's "platforms" object.
inline constexpr const char* UPDATE_PLATFORM_KEY = "linux-x86_64";

// A newer version offered by the feed, with what is needed to fetch and check its package.
struct AvailableUpdate {
    std::string version;
    std::string url;                // https only
    std::string signature;          // "release_signature": base64 Ed25519 signature of the package's statement (below)
    std::optional<uint64_t> size;   // the package's exact size, when the feed gives it
};

// A version text: one to four dot-separated decimal numbers ("0.0.62"); nothing when it is not.
std::optional<std::vector<uint32_t>> parse_version(std::string_view text);
// True when `candidate` is a strictly newer version than `running` (missing parts count as 0).
bool is_newer_version(const std::vector<uint32_t>& candidate, const std::vector<uint32_t>& running);

// Reads the feed: nothing when its version is not newer than `running_version`, the update when
// it is, an error text when the feed is not what docs/updates.md describes.
Result<std::optional<AvailableUpdate>> read_update_feed(std::string_view body, std::string_view platform_key,
                                                        std::string_view running_version);

// Where a package names the version it holds, relative to the install tree.
inline constexpr const char* PACKAGE_VERSION_FILE = "share/orvel/VERSION";

// What the release key signs for a package: the version it is offered as and the SHA-256 of its
// bytes, "orvel-desktopapp update\nversion <version>\nsha256 <64 hex digits>\n". The feed itself
// is not signed: a signature of the bytes alone would let a feed offer an old package as a newer
// version, which would then be installed under that version's name.
std::string update_statement(std::string_view version, ByteView package);

// Checks a downloaded package against its feed entry: the Ed25519 signature (base64, 64 bytes) of
// its statement for `update.version` under the public key (base64 of the raw 32-byte key), then the
// version the package holds in PACKAGE_VERSION_FILE, which must be that same version.
Status verify_update_package(ByteView package, const AvailableUpdate& update, std::string_view public_key_base64);

// The version a package (a gzip tarball of the install tree) holds in PACKAGE_VERSION_FILE, without
// the white space around it.
Result<std::string> package_version(std::string_view package);

// Unpacks the package (a gzip tarball of the install tree) into <root>/versions/<version> and
// switches <root>/current to it. Members that are links, devices, absolute or leaving the folder
// refuse the whole package. Until the final rename nothing that starts the program has changed: a
// failure or an interruption at any earlier point leaves the old version in place.
Status install_package(const std::filesystem::path& root, std::string_view version, std::string_view package);

// The folder that `current` points to, made absolute; nothing when there is no such link.
std::optional<std::filesystem::path> current_version_dir(const std::filesystem::path& root);

// The install root of a program running from <root>/versions/<v>/bin/<exe> with a <root>/current
// link; nothing for any other placement (a system package, a build folder).
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable);

}  // namespace orvel
