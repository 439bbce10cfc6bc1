// The page's framework and plug-in calls: the grant table, the name form, and the opener's
// address rule. Everything that can change the window, the other dialogs, `open_path` and the
// updater stay refused.
#include <gtest/gtest.h>

#include <string>

#include "shell/framework_permissions.hpp"

namespace orvel {
namespace {

// The sum runs over the command lists of all modules, so adding or dropping a grant fails here
// until the number is changed with it. The second loop ties the table to the lookup: each pair
// listed must also be granted by framework_command_granted.
TEST(FrameworkPermissions, GrantTableHoldsTheNinetyThreeCommands) {
    size_t total = 0;
    for (const auto& grant : framework_grants()) total += grant.commands.size();
    EXPECT_EQ(total, 93u);
    for (const auto& grant : framework_grants())
        for (auto command : grant.commands)
            EXPECT_TRUE(framework_command_granted(grant.module, command)) << grant.module << "|" << command;
}

TEST(FrameworkPermissions, DecisionPerCall) {
    struct Case {
        const char* name;
        bool allowed;
    };
    // A read of the window, such as title, is granted while the matching change, set_title, is
    // not. The malformed rows cover a missing bar, an empty module, an empty command, a second bar
    // and a capital letter in the module name.
    const Case cases[] = {
        {"plugin:app|version", true},
        {"plugin:app|identifier", true},
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:window|title", true},
        {"plugin:window|inner_size", true},
        {"plugin:window|is_maximized", true},
        {"plugin:window|internal_toggle_maximize", true},
        {"plugin:dialog|message", true},
        {"plugin:dialog|open", true},
        {"plugin:opener|reveal_item_in_dir", true},
        {"plugin:tray|set_title", true},
        // changes to the window are not granted
        {"plugin:window|set_title", false},
        {"plugin:window|set_size", false},
        {"plugin:window|close", false},
        {"plugin:window|show", false},
        {"plugin:window|set_focus", false},
        // other dialogs, open_path, the updater
        {"plugin:dialog|ask", false},
        {"plugin:dialog|confirm", false},
        {"plugin:opener|open_path", false},
        {"plugin:updater|check", false},
        {"plugin:updater|download", false},
        {"plugin:updater|install", false},
        {"plugin:updater|download_and_install", false},
        // malformed names and unknown modules
        {"plugin:window", false},
        {"plugin:|title", false},
        {"plugin:window|", false},
        {"plugin:window|title|x", false},
        {"plugin:Window|title", false},
        {"plugin:shell|execute", false},
        {"plugin:fs|read_file", false},
    };
    for (const auto& c : cases) {
        // The arguments are an empty object, so each answer here rests on the name. The call
        // open_url is absent from the table because its answer depends on its argument; the next
        // test covers it.
        Status status = check_framework_call(c.name, Json::object());
        EXPECT_EQ(status.ok(), c.allowed) << c.name;
        if (!c.allowed) {
            // The refusal repeats the name exactly as sent, even a malformed one: "plugin:window|"
            // gives "Command plugin:window| not allowed".
            EXPECT_EQ(status.error(), std::string("Command ") + c.name + " not allowed");
        }
    }
}

TEST(FrameworkPermissions, OpenUrlOnlyForTheFourAddressKinds) {
    struct Case {
        Json args;
        bool allowed;
    };
    // A url that is missing, empty or not a text is refused just like one with the wrong scheme,
    // and so is a bare path, which has no scheme at all.
    const Case cases[] = {
        {{{"url", "https://example.org/page?q=1"}}, true},
        {{{"url", "http://example.org"}}, true},
        {{{"url", "mailto:someone@example.org"}}, true},
        {{{"url", "tel:+33123456789"}}, true},
        {{{"url", "file:///etc/passwd"}}, false},
        {{{"url", "javascript:alert(1)"}}, false},
        {{{"url", "ftp://example.org"}}, false},
        {{{"url", "orvel://app/index.html"}}, false},
        {{{"url", "/usr/bin/xterm"}}, false},
        {{{"url", ""}}, false},
        {{{"url", 42}}, false},
        {Json::object(), false},
    };
    for (const auto& c : cases) {
        Status status = check_framework_call("plugin:opener|open_url", c.args);
        EXPECT_EQ(status.ok(), c.allowed) << c.args.dump();
    }
    // A refused address has its own text, which names the address instead of the command.
    Status refused = check_framework_call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
}

TEST(FrameworkPermissions, OnlyPluginNamesAreFrameworkCommands) {
    EXPECT_TRUE(is_framework_command_name("plugin:app|version"));
    EXPECT_FALSE(is_framework_command_name("get_status"));
    // The word without its colon does not count as a framework name.
    EXPECT_FALSE(is_framework_command_name("plugin"));
    // The name is split at the colon and the bar, giving "opener" and "open_url" without either
    // separator.
    auto parsed = parse_framework_command("plugin:opener|open_url");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->module, "opener");
    EXPECT_EQ(parsed->command, "open_url");
}

}  // namespace
}  // namespace orvel
