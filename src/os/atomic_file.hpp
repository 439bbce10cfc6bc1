#pragma once
// Every file we write in place goes through here: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the target, so a failed or
// interrupted write never leaves a truncated file behind.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/text.hpp"

namespace orvel {

// Errors are the operating system's text, "<message> (os error <code>)".
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; errors are the operating system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes every byte to an open descriptor, retrying after signals; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

}  // namespace orvel
