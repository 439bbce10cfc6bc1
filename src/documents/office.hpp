#pragma once
// Office documents through the embedded Python worker script.
#include <filesystem>

namespace orvel {

// Prepares the Python runtime in the background at start-up; failures are only logged and the
// preparation is tried again at first use.
void prepare_python_at_startup(std::filesystem::path config_dir);

}  // namespace orvel
