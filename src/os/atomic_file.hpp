#pragma once
// Every file we replace goes through here: the bytes go to a temporary file in the same folder,
// are flushed to disk, and the temporary file is renamed over the target, then the folder itself is
// flushed, so a failed or interrupted write never leaves a truncated file behind.
//
// Temporary files are hidden and carry the program's mark (".orvel-tmp-<16 hex>-<name>"). Only the
// program's own folders are tidied of those a killed process left behind; a user's folder is never
// tidied by name, since a user may name a file anything, our mark included.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

namespace orvel {

// A temporary file younger than this may belong to a write still running in another process.
inline constexpr std::chrono::seconds kStaleTempFileAge{300};

// Errors are the operating system's text, "<message> (os error <code>)". Removes nothing else.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The same write into one of the program's own folders (configuration, application data), whose
// stale temporary files (is_temp_name) are removed first.
Status write_own_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Which names a tidying removes.
using TempNameTest = bool (*)(std::string_view name);

// The tidying of one of the program's own folders, given by its path (a folder that cannot be
// opened is left alone). Never for a folder of the user's.
void remove_stale_temp_files(const std::filesystem::path& folder, TempNameTest is_ours);

// Reads a whole file; errors are the operating system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes every byte to an open descriptor, retrying after signals; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// ---- Relative to an open folder ----------------------------------------------------------------

// ".orvel-tmp-<16 random hex digits>-<name>", shortened so that it stays a valid file name.
std::string temp_name_beside(std::string_view name);
// True for a name that temp_name_beside gives.
bool is_temp_name(std::string_view name);

// Replaces (or creates) the entry `name` of the folder `dir_fd` (which may be an O_PATH descriptor)
// with `bytes` through a temporary file renamed over it. An existing file keeps its permissions
// and, where allowed, its owner; a new one is made with 0644 less the umask. 0, or the errno.
int replace_file_at(int dir_fd, const std::string& name, std::string_view bytes);

// Removes the regular files of the folder whose names `is_ours` accepts and that were last changed
// more than `min_age` ago. Failures are ignored: this is tidying, not the write itself. Only for the
// program's own folders.
void remove_stale_temp_files_at(int dir_fd, TempNameTest is_ours = is_temp_name,
                                std::chrono::seconds min_age = kStaleTempFileAge);

}  // namespace orvel
