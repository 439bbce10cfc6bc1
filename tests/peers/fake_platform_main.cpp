// A fake platform for manual trials of the program:
//
//   fake_platform [--port N] [--dir D] [--no-client-cert] [--portal] [--needs-email]
//                 [--plain-data] [--encrypt-fails-once] [--demo] [--colleague NAME]...
//
// Makes a CA, a server certificate and a workstation certificate in D (default: a temporary
// folder removed at exit), serves the default routes (alice / secret) on https://127.0.0.1:N
// (N = 0, the default, takes a free port), prints the files and the environment lines for the
// program, and runs until SIGINT or SIGTERM. Alice's key vault, projects and conversations are
// kept in memory while it runs. --portal signs in through the portal instead of the
// password; --needs-email makes alice's account ask for an e-mail address. --plain-data gives
// alice a project and a workflow kept in the clear from before her key vault, which the program
// then offers to seal; --encrypt-fails-once refuses the first sealed project sent (503).
// --colleague NAME adds an account NAME / secret, a member of alice's organisation with a key
// vault, projects and workflows of its own (it may be given several times).
//
// The model is scripted: POST /test/model-answers with a JSON list of
//   {"body": <chat-completion answer>, "status": 200, "delay_ms": 0}
// (status and delay_ms optional) queues answers that /v1/chat/completions gives one per request,
// in order; 500 {"error": "aucune réponse scriptée"} once they are used up. --demo answers with
// the demonstration model instead (demo_model.hpp), for scripts/run --demo. The embeddings
// answers can be held and let go through POST /test/embeddings-gate (embedding_routes.hpp).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "default_routes.hpp"
#include "encryption_routes.hpp"
#include "embedding_routes.hpp"
#include "demo_model.hpp"
#include "fake_platform.hpp"
#include "history_routes.hpp"
#include "model_routes.hpp"
#include "org_routes.hpp"
#include "session_routes.hpp"
#include "storage_routes.hpp"
#include "vault_routes.hpp"
#include "workflow_routes.hpp"

namespace {

using orvel::test_peers::FakePlatform;
using orvel::test_peers::DefaultRouteOptions;
using orvel::test_peers::FakePlatformOptions;

int usage() {
    std::cerr << "usage : fake_platform [--port N] [--dir DOSSIER] [--no-client-cert] [--portal] [--needs-email] "
                 "[--plain-data] [--encrypt-fails-once] [--demo] [--colleague NOM]...\n";
    return 2;
}

struct Seeding {
    bool plain_data = false;
    bool encrypt_fails_once = false;
    bool demo = false;
    std::vector<std::string> colleagues;
};

bool parse_arguments(int argc, char** argv, FakePlatformOptions& options, DefaultRouteOptions& routes,
                     Seeding& seeding) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return false;
            options.port = static_cast<int>(port);
        } else if (arg == "--dir" && has_value) {
            options.pki_dir = argv[++i];
        } else if (arg == "--no-client-cert") {
            options.require_client_cert = false;
        } else if (arg == "--portal") {
            routes.portal = true;
        } else if (arg == "--needs-email") {
            routes.needs_email = true;
        } else if (arg == "--plain-data") {
            seeding.plain_data = true;
        } else if (arg == "--encrypt-fails-once") {
            seeding.encrypt_fails_once = true;
        } else if (arg == "--demo") {
            seeding.demo = true;
        } else if (arg == "--colleague" && has_value) {
            seeding.colleagues.emplace_back(argv[++i]);
        } else {
            return false;
        }
    }
    return true;
}

// Reads one {"body", "status", "delay_ms"} entry of /test/model-answers.
orvel::Result<orvel::test_peers::Response> scripted_answer(const orvel::Json& entry) {
    if (!entry.is_object() || !entry.contains("body")) return orvel::fail("réponse scriptée sans « body »");
    int status = 200;
    long delay_ms = 0;
    if (entry.contains("status")) {
        if (!entry["status"].is_number_integer()) return orvel::fail("« status » n'est pas un entier");
        status = entry["status"].get<int>();
    }
    if (entry.contains("delay_ms")) {
        if (!entry["delay_ms"].is_number_integer()) return orvel::fail("« delay_ms » n'est pas un entier");
        delay_ms = entry["delay_ms"].get<long>();
    }
    return orvel::test_peers::json(status, entry["body"]).delayed(std::chrono::milliseconds(delay_ms));
}

void install_model_script_route(FakePlatform& platform, orvel::test_peers::ScriptedModel& model) {
    platform.on("POST", "/test/model-answers", [&model](const orvel::test_peers::RecordedRequest& request) {
        auto body = request.json();
        if (!body || !body->is_array()) return orvel::test_peers::error_json(400, "liste de réponses attendue");
        std::vector<orvel::test_peers::Response> answers;
        for (const auto& entry : *body) {
            auto answer = scripted_answer(entry);
            if (!answer) return orvel::test_peers::error_json(400, answer.error());
            answers.push_back(std::move(*answer));
        }
        model.answer(std::move(answers));
        return orvel::test_peers::json(200, orvel::Json{{"pending", model.pending()}});
    });
}

// A project and a workflow stored before the account had a key vault: nothing in them is sealed.
void seed_plain_data(orvel::test_peers::SessionRouteState& sessions, orvel::test_peers::HistoryRouteState& history,
                     orvel::test_peers::WorkflowRouteState& workflows) {
    using orvel::Json;
    sessions.add(orvel::test_peers::session_record("ancien-projet", "Ancien projet", "", "discussion", "plain",
                                                   std::nullopt));
    orvel::test_peers::PlatformConversation conversation;
    conversation.id = "ancienne-conversation";
    conversation.title = "Conversation d'avant";
    conversation.messages = {Json{{"id", 1}, {"role", "user"}, {"content", "Bonjour d'avant"}, {"created_at", 1.6e9}},
                             Json{{"id", 2}, {"role", "assistant"}, {"content", "Réponse d'avant"}, {"created_at", 1.6e9}}};
    history.add("ancien-projet", conversation);
    workflows.add(Json{{"id", "ancien-workflow"}, {"title", "Résumer"}, {"kind", "prompt"},
                       {"content", "Résume le texte."}, {"created_at", 1.6e9}, {"updated_at", 1.6e9}, {"mine", true}});
}

void print_setup(const FakePlatform& platform) {
    const auto& pki = platform.pki();
    std::cout << "Plateforme de test : " << platform.base_url()
              << (platform.requires_client_cert() ? " (certificat du poste exigé)" : " (sans certificat du poste)")
              << "\n"
              << "  CA             : " << pki.ca_cert.string() << "\n"
              << "  poste          : " << pki.client.cert.string() << " + " << pki.client.key.string() << "\n"
              << "  poste étranger : " << pki.foreign_client.cert.string() << " + "
              << pki.foreign_client.key.string() << "\n"
              << "  utilisateur    : " << orvel::test_peers::DEFAULT_USER << " / "
              << orvel::test_peers::DEFAULT_PASSWORD << "\n\n"
              << "export AUTH_PROXY_URL=" << platform.base_url() << "\n"
              << "export AUTH_PROXY_CERT=" << pki.client.cert.string() << "\n"
              << "export AUTH_PROXY_KEY=" << pki.client.key.string() << "\n"
              << "export AUTH_PROXY_CA=" << pki.ca_cert.string() << "\n"
              << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    FakePlatformOptions options;
    DefaultRouteOptions routes;
    Seeding seeding;
    if (!parse_arguments(argc, argv, options, routes, seeding)) return usage();

    // Blocked before any thread starts, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto started = FakePlatform::start(options);
    if (!started) {
        std::cerr << "fake_platform : " << started.error() << "\n";
        return 1;
    }
    FakePlatform& platform = **started;
    orvel::test_peers::install_default_routes(platform, routes);
    // The project routes come after the vault's, whose plain GET /sessions they replace.
    auto vault = std::make_shared<orvel::test_peers::VaultRouteState>();
    orvel::test_peers::install_vault_routes(platform, vault);
    orvel::test_peers::SessionRouteState sessions;
    orvel::test_peers::install_session_routes(platform, sessions);
    orvel::test_peers::HistoryRouteState history;
    orvel::test_peers::install_history_routes(platform, history);
    // After the vault's, whose plain GET /workflows this store replaces.
    auto workflows = std::make_shared<orvel::test_peers::WorkflowRouteState>();
    orvel::test_peers::install_workflow_routes(platform, workflows);
    // alice administers one organisation, alone in it until a test adds colleagues.
    auto organization = std::make_shared<orvel::test_peers::OrganizationRouteState>();
    organization->add_member(orvel::test_peers::DEFAULT_USER, "admin");
    for (const auto& name : seeding.colleagues) {
        orvel::test_peers::add_colleague(name);
        workflows->add_account(orvel::test_peers::colleague_token(name), name);
        organization->add_member(name);
    }
    orvel::test_peers::install_organization_routes(platform, workflows, organization);
    // The account-data answer is drawn from what the routes above hold.
    orvel::test_peers::StorageRouteState storage;
    storage.vault = vault;
    storage.workflows = workflows;
    orvel::test_peers::install_storage_routes(platform, sessions, history, storage);
    orvel::test_peers::EncryptionRouteState encryption;
    orvel::test_peers::install_encryption_routes(platform, sessions, history, encryption);
    if (seeding.plain_data) seed_plain_data(sessions, history, *workflows);
    if (seeding.encrypt_fails_once)
        platform.enqueue("POST", "/sessions/:id/encrypt", orvel::test_peers::error_json(503, "chiffrement indisponible"));
    orvel::test_peers::ScriptedModel model(platform);
    install_model_script_route(platform, model);
    orvel::test_peers::install_embedding_routes(platform);
    if (seeding.demo) orvel::test_peers::install_demo_model(platform);
    print_setup(platform);

    int received = 0;
    sigwait(&stop_signals, &received);
    platform.stop();
    return 0;
}
