#pragma once
// The process environment as a lock-guarded settings store. The environment is a configuration
// bus that changes while threads run (start-up, `enroll`); glibc's setenv is not safe beside
// concurrent getenv, so every read and write of our variables goes through this store, and the
// real environment is touched only until `freeze_process_environment` (before any thread starts).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::env {

// Raw bytes of a variable, or nothing when it does not exist at all.
std::optional<std::string> raw(const std::string& name);
// The value when it exists and is valid UTF-8; an absent or non-Unicode variable gives nothing.
std::optional<std::string> get(const std::string& name);
// A variable exists even when empty or not valid Unicode.
bool exists(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);

// From now on `set` changes only the store, not the real environment.
void freeze_process_environment();
// The whole environment as NAME=value lines, for child processes.
std::vector<std::string> child_environment();

// Tests: replace the whole store (the real environment is not touched).
void reset_for_tests(const std::map<std::string, std::string>& values);

}  // namespace orvel::env
