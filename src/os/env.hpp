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

// Notes the environment the process was started with, before start-up writes into it (config.json's
// values, the platform address, `enroll`'s). Called first thing; later calls change nothing.
void capture_start_environment();
// That environment as NAME=value lines: the one a new version of the program starts with, so that
// it reads config.json afresh instead of inheriting what this run wrote from it.
std::vector<std::string> start_environment();

// Tests: replace the whole store (the real environment is not touched); the values are also the
// environment the process counts as started with.
void reset_for_tests(const std::map<std::string, std::string>& values);

}  // namespace orvel::env
