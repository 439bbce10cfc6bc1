/*
 * Checks the guards that return a field of the shared application state or the message to show
 * when it is not set, then the helpers that depend on the open project. Each test builds its own
 * bare state or vault, so none relies on another. Fields are filled one at a time through set, and
 * the same guard is asked again to see its answer change.
 */
#include <gtest/gtest.h>

#include "shell/app_state.hpp"
#include "vault/sealed.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;

TEST(AppStateGuards, ReportTheirTextsUntilTheFieldIsSet) {
    TempDir dir;
    // dir is declared first, so the state built on its path is destroyed before it.
    auto state = testing_support::bare_state(dir.path());
    EXPECT_TRUE(require_idle(*state).ok());
    EXPECT_EQ(require_token(*state).error(), "non authentifié");
    EXPECT_EQ(require_session(*state).error(), "Aucun projet ouvert.");
    EXPECT_EQ(require_platform(*state).error(), "Ce poste n'est pas enrôlé (variables AUTH_PROXY_* manquantes).");
    EXPECT_EQ(require_unlocked_vault(*state).error(), "conversations verrouillées");

    state->login.set(LoginResult{"jeton", "alice", 1893456000});
    EXPECT_EQ(*require_token(*state), "jeton");
    SessionInfo project = testing_support::project_record("p1", "Projet", "/tmp/p", "read_only", 3.0);
    project.wrapped_key = "clé";
    state->current_session.set(project);
    auto copy = require_session(*state);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->wrapped_key, project.wrapped_key);
    EXPECT_EQ(copy->working_dir, "/tmp/p");
}

TEST(AppStateGuards, InvalidateAgentContextOnlyForTheOpenProject) {
    TempDir dir;
    auto state = testing_support::bare_state(dir.path());
    // The pointer is kept to show that the very same context stays in place until the id matches
    // the open project.
    auto context = orvel::testing_support::agent_context_for("p1");
    state->agent_context.set(context);
    invalidate_agent_context(*state, "p1");  // no open project: nothing happens
    EXPECT_EQ(state->agent_context.get(), context);
    state->current_session.set(testing_support::project_record("p1", "n", "", "discussion", 0));
    invalidate_agent_context(*state, "p2");
    EXPECT_EQ(state->agent_context.get(), context);
    invalidate_agent_context(*state, "p1");
    EXPECT_EQ(state->agent_context.get(), nullptr);
}

// A value counts as sealed when base64 text follows the prefix. If it cannot be opened, the name
// becomes a visible marker and the folder empty, so sealed text is never used as a path; other
// values pass unchanged.
TEST(AppStateGuards, OpenSessionInfoFallsBackForSealedValuesItCannotOpen) {
    Vault vault;
    struct Case {
        std::string name, folder, expected_name, expected_folder;
    };
    const std::vector<Case> cases = {
        {"Mon projet", "/home/a/p", "Mon projet", "/home/a/p"},
        {"orve1:", "orve1:", "orve1:", "orve1:"},  // the bare prefix is plain text
        {"orve1:AAAA+/==", "orve1:QUJD", "🔒 Projet illisible", ""},
        {"orve1:pas du base64", "orve1:é", "orve1:pas du base64", "orve1:é"},
    };
    for (const auto& c : cases) {
        SessionInfo info = testing_support::project_record("p1", c.name, c.folder, "read_write");
        auto opened = open_session_info(vault, info);
        EXPECT_EQ(opened.name, c.expected_name) << c.name;
        EXPECT_EQ(opened.working_dir, c.expected_folder) << c.folder;
        EXPECT_EQ(opened.id, "p1");
        EXPECT_EQ(opened.kind, "read_write");
    }
}
