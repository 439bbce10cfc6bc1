/*
 * Keeps a copy of the process environment behind one mutex. The public functions load that copy on
 * first use and then work on it, and changes also reach the real environment until the store is
 * frozen. A second copy, taken at load, is left alone by set and unset, so loading has to happen
 * before anything writes to the environment directly.
 */
#include "os/env.hpp"

#include <cstdlib>
#include <mutex>

#include "base/text.hpp"

extern char** environ;

namespace orvel::env {

namespace {

struct Store {
    std::mutex mutex;
    bool loaded = false;
    bool frozen = false;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> at_start;  // as the process received them
};

Store& store() {
    static Store s;
    return s;
}

// Called with the lock held.
void load_locked(Store& s) {
    // Loading happens once; later changes made to `environ` by other code are not seen here.
    if (s.loaded) return;
    s.loaded = true;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first '=', so "A=b=c" gives the name "A" and the value "b=c". For a
        // repeated name, emplace keeps the first entry.
        s.values.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    s.at_start = s.values;
}

std::vector<std::string> as_lines(const std::map<std::string, std::string>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (auto& [k, v] : values) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

std::optional<std::string> raw(const std::string& name) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    auto it = s.values.find(name);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> get(const std::string& name) {
    auto value = raw(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool exists(const std::string& name) { return raw(name).has_value(); }

void set(const std::string& name, const std::string& value) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    s.values[name] = value;
    // setenv fails on an empty name, a name containing '=', or lack of memory. Aborting keeps the
    // copy and the real environment from drifting apart unnoticed.
    if (!s.frozen && setenv(name.c_str(), value.c_str(), 1) != 0) std::abort();
}

void unset(const std::string& name) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    s.values.erase(name);
    if (!s.frozen) unsetenv(name.c_str());
}

void freeze_process_environment() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    s.frozen = true;
}

std::vector<std::string> child_environment() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    return as_lines(s.values);
}

void capture_start_environment() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    load_locked(s);
}

std::vector<std::string> start_environment() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    return as_lines(s.at_start);
}

void reset_for_tests(const std::map<std::string, std::string>& values) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    // Counting as loaded stops a later call from adding the real variables, and frozen keeps set
    // and unset in tests away from them.
    s.loaded = true;
    s.frozen = true;
    s.values = values;
    s.at_start = values;
}

}  // namespace orvel::env
