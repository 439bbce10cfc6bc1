// The framework and plug-in commands as the window and the test page host both run them, here
// with no window: grants first, the application reads, events, the message and folder dialogs and
// the opener on blocking workers, and the window's own commands only when a window answers them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/framework_commands.hpp"
#include "os/fakes/recording_opener.hpp"
#include "os/fakes/scripted_dialogs.hpp"

namespace orvel::host {
namespace {

// Keeps the emitted events in order in memory, so a test can check both what was sent and that
// nothing was.
struct RecordedEvents : EventSink {
    std::vector<std::pair<std::string, Json>> emitted;
    void emit(const std::string& event, const Json& payload) override { emitted.emplace_back(event, payload); }
};

// Runs each command against a host built from real context and runtime objects, with the dialogs,
// the opener and the event sink replaced by recorders.
class FrameworkCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dialogs = std::make_unique<os::ScriptedDialogs>();
        auto opener = std::make_unique<os::RecordingOpener>();
        // The raw pointers are taken before ownership moves to the installed seams. They are good
        // only while these fakes stay installed, and the next SetUp installs new ones.
        dialogs_ = dialogs.get();
        opener_ = opener.get();
        os::set_dialogs(std::move(dialogs));
        os::set_opener(std::move(opener));
    }

    // The reply, whichever thread gives it.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        // The promise is shared because it cannot be copied, and because the callback then keeps
        // it alive if a reply comes after the wait below has given up.
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto future = promise->get_future();
        run_framework_command(host_, name, args, [promise](Result<Json> reply) { promise->set_value(std::move(reply)); });
        // A command that never replies becomes an ordinary failure after ten seconds instead of
        // hanging the whole run.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("no reply");
        return future.get();
    }

    AppContext context_;
    Runtime runtime_;
    RecordedEvents events_;
    int listens_ = 0;
    // Declared after the members it is given, since members are initialised in declaration order
    // and destroyed in reverse. The last initialiser is left empty, and the lambda counts the
    // calls made when a page starts listening.
    FrameworkHost host_{context_, runtime_, events_, [this] { ++listens_; }, {}};
    os::ScriptedDialogs* dialogs_ = nullptr;
    os::RecordingOpener* opener_ = nullptr;
};

TEST_F(FrameworkCommandsTest, RepliesWithoutAWindow) {
    struct Case {
        const char* name;
        Json args;
        Json reply;
    };
    // A null reply here is a success: a granted command that nothing can carry out answers null,
    // where a refused one gives an error. Listening returns the id that the caller supplied, 7 in
    // this case.
    const Case cases[] = {
        {"plugin:app|version", Json::object(), "0.0.62"},
        {"plugin:app|identifier", Json::object(), "com.pelmar.orvel-desktopapp"},
        {"plugin:app|supports_multiple_windows", Json::object(), true},
        {"plugin:event|listen", Json{{"event", "x"}, {"id", 7}}, 7},
        {"plugin:event|emit", Json{{"event", "x"}, {"payload", {1, "é"}}}, nullptr},
        // granted, but about the window or things this program does not have
        {"plugin:window|title", Json::object(), nullptr},
        {"plugin:menu|items", Json::object(), nullptr},
        {"plugin:dialog|open", Json{{"directory", false}}, nullptr},
    };
    for (const auto& c : cases) {
        auto reply = call(c.name, c.args);
        ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
        EXPECT_EQ(*reply, c.reply) << c.name;
    }
    // The table holds one listen and one emit, so each must have had its effect exactly once, and
    // the payload must arrive unchanged.
    EXPECT_EQ(listens_, 1);
    ASSERT_EQ(events_.emitted.size(), 1u);
    EXPECT_EQ(events_.emitted[0].first, "x");
    EXPECT_EQ(events_.emitted[0].second, Json::array({1, "é"}));
}

TEST_F(FrameworkCommandsTest, RefusalsAndBadArguments) {
    struct Case {
        const char* name;
        Json args;
        const char* error;
    };
    // A refusal names the whole command, while an argument error names only the part after the
    // bar. An empty event name is rejected with the same wording as a missing one.
    const Case cases[] = {
        {"plugin:window|set_title", Json{{"title", "x"}}, "Command plugin:window|set_title not allowed"},
        {"plugin:updater|check", Json::object(), "Command plugin:updater|check not allowed"},
        {"plugin:event|emit", Json{{"event", ""}}, "invalid args `event` for command `emit`"},
        {"plugin:event|listen", Json::object(), "invalid args `event` for command `listen`"},
        {"plugin:opener|reveal_item_in_dir", Json::object(), "invalid args `path` for command `reveal_item_in_dir`"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.name, c.args);
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
    }
    auto file_url = call("plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(file_url.ok());
    // The file address must be stopped before it reaches the opener; an error returned after
    // opening it would not be enough.
    EXPECT_TRUE(opener_->opened().empty());
    EXPECT_TRUE(events_.emitted.empty());
}

TEST_F(FrameworkCommandsTest, DialogsAndOpenerReachTheInstalledSeams) {
    // The answers are consumed in order, one per dialog. "yes" comes back as the label of the
    // confirming button, "closed" as null, and the folder dialog returns its path as it is.
    dialogs_->push_answers({"yes", "closed", "/home/u/projet"});
    EXPECT_EQ(*call("plugin:dialog|message", Json{{"message", "Bonjour"}, {"okLabel", "D’accord"}}), "D’accord");
    EXPECT_EQ(*call("plugin:dialog|message", Json{{"message", "Fermé"}, {"title", "Titre"}}), nullptr);
    EXPECT_EQ(*call("plugin:dialog|open", Json{{"directory", true}, {"title", "Choisir"}}), "/home/u/projet");
    // Also pins the defaults: a message without a title is headed "ORVEL", and one without a
    // button label gets "Ok".
    const std::vector<os::ShownDialog> shown = {
        {"message", "ORVEL", "Bonjour", {"D’accord"}},
        {"message", "Titre", "Fermé", {"Ok"}},
        {"folder", "Choisir", "", {}},
    };
    EXPECT_EQ(dialogs_->shown(), shown);

    EXPECT_EQ(*call("plugin:opener|open_url", Json{{"url", "https://exemple.fr/aide"}}), nullptr);
    // A list of paths gives one reveal request per item, in the order of the list.
    EXPECT_EQ(*call("plugin:opener|reveal_item_in_dir", Json{{"paths", {"/a/b", "/c"}}}), nullptr);
    const std::vector<os::OpenRequest> opened = {
        {"url", "https://exemple.fr/aide"}, {"reveal", "/a/b"}, {"reveal", "/c"}};
    EXPECT_EQ(opener_->opened(), opened);

    // From here on the opener fails, and its text must reach the caller word for word.
    opener_->set_failure("échec de l’ouverture");
    auto refused = call("plugin:opener|open_url", Json{{"url", "mailto:a@b.fr"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "échec de l’ouverture");
}

TEST_F(FrameworkCommandsTest, WindowAnswersItsOwnCommandsOnly) {
    std::vector<std::string> asked;
    // The handler gets the key without the "plugin:" prefix. Returning nullopt means the window
    // does not answer, and the command falls back to its windowless reply, which is null for the
    // tray title.
    host_.window_commands = [&asked](const std::string& key, const Json&) -> std::optional<Result<Json>> {
        asked.push_back(key);
        if (key == "window|title") return Result<Json>(Json("orvel-desktopapp"));
        return std::nullopt;
    };
    EXPECT_EQ(*call("plugin:window|title"), "orvel-desktopapp");
    EXPECT_EQ(*call("plugin:tray|set_title", Json{{"title", "x"}}), nullptr);
    EXPECT_EQ(*call("plugin:app|version"), "0.0.62");
    // Refused although a handler is installed, and the list below shows that the handler was not
    // asked: the grant is checked first.
    EXPECT_FALSE(call("plugin:window|set_title", Json{{"title", "x"}}).ok());
    // The version is missing from the list too, since the application reads are answered without
    // consulting the window.
    EXPECT_EQ(asked, (std::vector<std::string>{"window|title", "tray|set_title"}));
}

}  // namespace
}  // namespace orvel::host
