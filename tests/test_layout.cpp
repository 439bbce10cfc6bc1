// The sources' rooms and their rules (docs/architecture.md): each room includes only the rooms
// below it, only the shell reaches the application state and the command table, the business
// rooms never see the toolkit, and no module includes itself back through others.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ORVEL_SOURCE_DIR has to be a string literal defined by the build. Module names are paths
// relative to this directory, so a quoted include matches a module only when it is written from
// src, as in "agent/model_call.hpp".
const fs::path SOURCES = fs::path(ORVEL_SOURCE_DIR) / "src";

// A module is a header and its source file: "agent/model_call".
struct Module {
    // Set by read_modules. The hand-built graph in the last test leaves it empty, since
    // include_cycles reads only the quoted set.
    std::string room;
    std::set<std::string> quoted;  // modules it includes with "..."
    std::set<std::string> system;  // headers it includes with <...>
};

// The fakes are tested first because the first slash alone would put them in "os". So "os/fakes/x"
// gives "os/fakes", "agent/model_call" gives "agent", and a name without a slash, a file directly
// under src, gives "main".
std::string room_of(const std::string& module) {
    if (module.rfind("os/fakes/", 0) == 0) return "os/fakes";
    auto slash = module.find('/');
    return slash == std::string::npos ? "main" : module.substr(0, slash);
}

// Dropping the extension gives a header and its source file the same key. generic_string keeps
// forward slashes on every platform, which room_of relies on.
std::string module_name(const fs::path& file) {
    fs::path relative = fs::relative(file, SOURCES);
    return (relative.parent_path() / relative.stem()).generic_string();
}

std::map<std::string, Module> read_modules() {
    // Group 1 is the opening delimiter and tells quoted from system includes; group 2 is the
    // target. The match works line by line and does not evaluate #if, so an include counts
    // whichever branch it stands in.
    static const std::regex include_line(R"re(^\s*#\s*include\s*([<"])([^>"]+)[>"])re");
    std::map<std::string, Module> modules;
    for (const auto& entry : fs::recursive_directory_iterator(SOURCES)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".hpp" && path.extension() != ".cpp")) continue;
        const std::string name = module_name(path);
        // The header and the source file share this entry, so their includes are merged whichever
        // of the two the iterator meets first.
        Module& module = modules[name];
        module.room = room_of(name);
        std::ifstream in(path);
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include_line)) continue;
            const std::string target = match[2];
            if (match[1] == "<") {
                module.system.insert(target);
            } else {
                // replace_extension without an argument removes the extension: "base/json.hpp"
                // becomes "base/json", the form used as a key.
                const std::string included = fs::path(target).replace_extension().generic_string();
                // A source file including its own header would otherwise make the module point at
                // itself.
                if (included != name) module.quoted.insert(included);
            }
        }
    }
    return modules;
}

// Each row lists every room it may include, because the lookup does not follow rows through one
// another: "host" may include "shell" but not "agent", although "shell" may. A room's right to
// include itself is not listed; the test grants it.
const std::map<std::string, std::set<std::string>>& allowed_rooms() {
    static const std::map<std::string, std::set<std::string>> allowed = {
        {"base", {}},
        {"os", {"base"}},
        {"os/fakes", {"base", "os"}},
        {"platform", {"base", "os"}},
        {"files", {"base", "os"}},
        {"vault", {"base", "os", "platform"}},
        {"history", {"base", "os", "platform", "vault"}},
        {"documents", {"base", "os", "platform", "files"}},
        {"agent", {"base", "os", "platform", "files", "vault", "history", "documents"}},
        {"shell", {"base", "os", "platform", "files", "vault", "history", "documents", "agent"}},
        {"host", {"base", "os", "shell"}},
        {"main", {"base", "os", "shell", "host"}},
    };
    return allowed;
}

// Matches prefixes at the start of the name only. "glib" has no slash so that it also takes in
// "glib.h" and "glib-object.h".
bool is_toolkit_header(const std::string& header) {
    for (const char* prefix : {"gtk/", "gdk/", "webkit2/", "webkit/", "glib", "gio/", "jsc/", "libsecret/"})
        if (header.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(Layout, EachRoomIncludesOnlyTheRoomsBelowIt) {
    const auto modules = read_modules();
    // An empty scan, from a wrong source directory for instance, would yield no faults and pass;
    // this floor turns it into a failure.
    ASSERT_GT(modules.size(), 50u);
    std::vector<std::string> faults;
    for (const auto& [name, module] : modules) {
        auto allowed = allowed_rooms().find(module.room);
        // A new directory under src must get a row in allowed_rooms; until then each of its
        // modules is reported here.
        if (allowed == allowed_rooms().end()) {
            faults.push_back(name + ": room " + module.room + " is not on the map");
            continue;
        }
        for (const auto& included : module.quoted) {
            const std::string room = room_of(included);
            // "os" and "os/fakes" count as different rooms: the fakes may include "os", but an
            // "os" module including a fake is a fault.
            if (room != module.room && !allowed->second.count(room)) faults.push_back(name + " -> " + included);
        }
    }
    EXPECT_TRUE(faults.empty()) << [&] {
        std::string all;
        for (const auto& fault : faults) all += fault + "\n";
        return all;
    }();
}

TEST(Layout, OnlyTheShellReachesTheStateAndTheCommandTable) {
    // Stricter than the room table: "host" and "main" may include "shell", yet not these three
    // modules.
    const std::set<std::string> shell_only = {"shell/app_state", "shell/command_table", "shell/commands"};
    std::vector<std::string> faults;
    for (const auto& [name, module] : read_modules())
        for (const auto& included : module.quoted)
            if (shell_only.count(included) && module.room != "shell") faults.push_back(name + " -> " + included);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST(Layout, OnlyTheHostAndTheOsLayerSeeTheToolkit) {
    std::vector<std::string> faults;
    for (const auto& [name, module] : read_modules()) {
        // The comparison is exact, so "os/fakes" is not exempt.
        if (module.room == "host" || module.room == "os") continue;
        for (const auto& header : module.system)
            if (is_toolkit_header(header)) faults.push_back(name + " <" + header + ">");
    }
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// Tarjan's strongly connected components over the include graph: any component of more than
// one module is a cycle.
std::vector<std::vector<std::string>> include_cycles(const std::map<std::string, Module>& modules) {
    // index is the order of discovery and doubles as the visited mark; low is the smallest index
    // known to be reachable through modules still on the stack.
    std::map<std::string, int> index, low;
    std::set<std::string> on_stack;
    std::vector<std::string> stack;
    std::vector<std::vector<std::string>> cycles;
    int next = 0;
    std::function<void(const std::string&)> visit = [&](const std::string& v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack.insert(v);
        for (const auto& w : modules.at(v).quoted) {
            // An include that matches no file under src has no entry, and modules.at would throw
            // on it.
            if (!modules.count(w)) continue;
            if (!index.count(w)) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on_stack.count(w)) {
                // A module already off the stack belongs to a finished component. Using its index
                // could lower low[v] wrongly and keep v from closing its own component.
                low[v] = std::min(low[v], index[w]);
            }
        }
        // v can reach an older module, so it stays on the stack until that component's root pops
        // it.
        if (low[v] != index[v]) return;
        std::vector<std::string> component;
        std::string w;
        do {
            w = stack.back();
            stack.pop_back();
            on_stack.erase(w);
            component.push_back(w);
        } while (w != v);
        if (component.size() > 1) cycles.push_back(component);
    };
    // Starting from every unvisited module covers parts of the graph that no include connects.
    for (const auto& [name, module] : modules)
        if (!index.count(name)) visit(name);
    return cycles;
}

TEST(Layout, NoModuleIncludesItselfBackThroughOthers) {
    const auto cycles = include_cycles(read_modules());
    EXPECT_TRUE(cycles.empty()) << ::testing::PrintToString(cycles);
}

TEST(Layout, TheCycleFinderSeesACycle) {
    std::map<std::string, Module> modules;
    modules["a/x"].quoted = {"a/y"};
    modules["a/y"].quoted = {"a/z"};
    modules["a/z"].quoted = {"a/x"};
    // This module leads into the cycle but nothing leads back. It is visited first, with index 0;
    // x, y and z get 1, 2 and 3, z lowers its low to 1, and x pops all three. a/w is then popped
    // alone and dropped, hence one cycle of three.
    modules["a/w"].quoted = {"a/x"};
    const auto cycles = include_cycles(modules);
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].size(), 3u);
}

}  // namespace
