#pragma once
// Office files that attack their reader (bombs, cut archives), made at test time by
// tests/office/office_fixtures.py with the test's Python.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os/process.hpp"

namespace orvel::testing_support {

// kind: one of the KINDS of office_fixtures.py ("docx-bomb", "xlsx-wide-row", "plain", …); size:
// its optional size argument (inflated bytes, or rows).
inline bool make_office_fixture(const std::string& kind, const std::filesystem::path& path,
                                const std::string& size = "") {
    const char* named = std::getenv("PYTHON");
    const std::string python = named && *named ? named : "/usr/bin/python3";
    const std::string script = std::string(ORVEL_SOURCE_DIR) + "/tests/office/office_fixtures.py";
    std::vector<std::string> arguments = {script, kind, path.string()};
    if (!size.empty()) arguments.push_back(size);
    auto run = os::run_child(os::ChildSpec{python, arguments, std::nullopt, {}}, "");
    return run.ok() && run->exit_code == 0;
}

}  // namespace orvel::testing_support
