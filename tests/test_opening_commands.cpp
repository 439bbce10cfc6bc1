/*
 * Runs the commands that open a project file, the project folder or the tutorials page, without
 * launching anything on the machine. Command tests go by name through run_command, then compare
 * the error text or the requests kept by a recording opener. The address rules are tested directly
 * on commands::tutorials_address. The opener and the environment values are set through free
 * functions, outside any fixture, so a test installs what it relies on before its first call.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "os/env.hpp"
#include "os/fakes/recording_opener.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;

namespace {

// Members initialise in declaration order: state needs dir, and env needs state, events and
// runtime, so env must stay below them.
struct OpenFixture {
    TempDir dir;
    std::shared_ptr<AppState> state = testing_support::bare_state(dir.path());
    testing_support::NullEvents events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};
    os::RecordingOpener* opener;

    // The raw pointer is taken before the move, which empties the unique_ptr. It doesn't own the
    // opener, so it must not be used once another opener has been installed.
    OpenFixture() {
        auto recording = std::make_unique<os::RecordingOpener>();
        opener = recording.get();
        os::set_opener(std::move(recording));
    }
    void open_project(const std::string& folder) {
        state->current_session.set(testing_support::project_record("p1", "Projet", folder, "read_only", 1.0));
    }
    // The find_command result is dereferenced unchecked, so name must be a registered command.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return run_command(env, *find_command(name), args);
    }
};

}  // namespace

TEST(OpeningCommands, ProjectFileChecksTypeConfinementAndExistence) {
    OpenFixture f;
    auto root = f.dir / "projet";
    // create_directories makes the last component a directory too, so plans.pdf has an accepted
    // suffix but isn't a regular file.
    std::filesystem::create_directories(root / "docs" / "plans.pdf");
    std::ofstream(root / "Rapport.PDF") << "x";
    std::ofstream(root / "deck.key") << "x";
    std::ofstream(root / ".key") << "x";
    f.open_project(root.string());

    struct Case {
        std::string path, expected;  // expected: "" for success, else the error text
    };
    // The order of checks shows in the texts: archive.zip was never created yet fails on its type,
    // and ../dehors.pdf fails on confinement before existence. The file .key does exist, but
    // std::filesystem sees a leading-dot name as having no extension.
    const std::vector<Case> cases = {
        {"Rapport.PDF", ""},
        {"deck.key", ""},
        {".key", "Ce type de fichier ne s'ouvre pas depuis une source : .key"},
        {"notes.markdown", "Ce type de fichier ne s'ouvre pas depuis une source : notes.markdown"},
        {"archive.zip", "Ce type de fichier ne s'ouvre pas depuis une source : archive.zip"},
        {"LISEZMOI", "Ce type de fichier ne s'ouvre pas depuis une source : LISEZMOI"},
        {"../dehors.pdf", "Chemin hors du dossier de travail autorisé"},
        {"docs/plans.pdf", "Fichier introuvable dans le dossier du projet : docs/plans.pdf"},
        {"absent.txt", "Fichier introuvable dans le dossier du projet : absent.txt"},
    };
    for (const auto& c : cases) {
        auto r = f.call("open_project_file", {{"path", c.path}});
        EXPECT_EQ(r.ok() ? "" : r.error(), c.expected) << c.path;
    }
    auto opened = f.opener->opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].kind, "path");
    // The expected path starts from the canonical root, so it still matches when the temporary
    // directory is reached through a symbolic link.
    EXPECT_EQ(opened[0].target, (std::filesystem::canonical(root) / "Rapport.PDF").string());
}

TEST(OpeningCommands, ProjectFolderMustStillExist) {
    OpenFixture f;
    auto root = f.dir / "projet";
    std::filesystem::create_directories(root);
    f.open_project(root.string());
    EXPECT_TRUE(f.call("open_project_folder").ok());
    f.opener->set_failure("aucun gestionnaire");
    EXPECT_EQ(f.call("open_project_folder").error(), "ouverture du dossier impossible : aucun gestionnaire");
    std::filesystem::remove_all(root);
    // Nothing here clears the opener failure set above, yet the missing-folder text must be the
    // one returned.
    EXPECT_EQ(f.call("open_project_folder").error(), "Le dossier du projet est introuvable : " + root.string());
}

TEST(OpeningCommands, TutorialsAddressFollowsThePlatformAddress) {
    struct Case {
        std::optional<std::string> platform;
        std::optional<int64_t> tuto;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"https://plateforme.test:8446/", std::nullopt, "https://plateforme.test/tutoriels"},
        {"http://plateforme.test:8080/api", std::nullopt, "http://plateforme.test:8080/tutoriels"},
        {"https://[::1]:8446", std::nullopt, "https://[::1]/tutoriels"},
        {"https://[::1]", std::nullopt, "https://[::1]/tutoriels"},
        {"https://p.test", 3, "https://p.test/tutoriels#tuto-3"},
        {"https://p.test", 0, "https://p.test/tutoriels"},
        {"https://p.test", 7, "https://p.test/tutoriels"},
        {"  https://p.test//  ", std::nullopt, "https://p.test/tutoriels"},
        {"   ", std::nullopt, "adresse du serveur invalide : "},
        {"plateforme.test", std::nullopt, "adresse du serveur invalide : plateforme.test"},
        {"https://:8446", std::nullopt, "adresse du serveur invalide : https://:8446"},
        {"https:///x", std::nullopt, "adresse du serveur invalide : https:///x"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars;
        if (c.platform) vars["AUTH_PROXY_URL"] = *c.platform;
        env::reset_for_tests(vars);
        auto url = commands::tutorials_address(c.tuto);
        EXPECT_EQ(url.ok() ? *url : url.error(), c.expected) << c.platform.value_or("<unset>");
    }
    env::reset_for_tests({});
    auto fallback = commands::tutorials_address(std::nullopt);
    ASSERT_TRUE(fallback.ok());
    // With position 0, rfind can match only at the start, making this a prefix test; the default
    // host itself isn't checked.
    EXPECT_EQ(fallback->rfind("https://", 0), 0u);
    EXPECT_EQ(fallback->find(":8446"), std::string::npos);
}

TEST(OpeningCommands, TutorialsOpenTheBrowser) {
    OpenFixture f;
    env::reset_for_tests({{"AUTH_PROXY_URL", "https://p.test:8446"}});
    ASSERT_TRUE(f.call("open_tutorials", {{"tuto", 2}}).ok());
    EXPECT_EQ(f.opener->opened().back(), (os::OpenRequest{"url", "https://p.test/tutoriels#tuto-2"}));
    // The command rejects 300 outright, whereas tutorials_address given 7 merely omits the
    // fragment.
    EXPECT_FALSE(f.call("open_tutorials", {{"tuto", 300}}).ok());
    f.opener->set_failure("pas de navigateur");
    // Leaving out tuto is valid: the call gets as far as the opener, whose reason ends the
    // message.
    EXPECT_EQ(f.call("open_tutorials").error(), "ouverture du navigateur impossible : pas de navigateur");
}
