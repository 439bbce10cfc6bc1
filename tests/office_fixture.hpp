#pragma once
// Office files that attack their reader (bombs, cut archives), made at test time by
// tests/office/office_fixtures.py with the test's Python.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/process.hpp"

namespace orvel::testing_support {

// kind: "docx-bomb", "pptx-bomb", "xlsx-rows", "pdf-bomb", "cut-pptx" or "cut-docx".
inline bool make_office_fixture(const std::string& kind, const std::filesystem::path& path) {
    const char* named = std::getenv("PYTHON");
    const std::string python = named && *named ? named : "/usr/bin/python3";
    const std::string script = std::string(ORVEL_SOURCE_DIR) + "/tests/office/office_fixtures.py";
    auto run = os::run_child(os::ChildSpec{python, {script, kind, path.string()}, std::nullopt, {}}, "");
    return run.ok() && run->exit_code == 0;
}

}  // namespace orvel::testing_support
