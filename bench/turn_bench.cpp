// A chat turn of N model rounds (the model lists a folder N times, then answers) against the fake
// platform, next to the same request bodies replayed with bare libcurl: once on one kept-alive
// connection (the floor), once with a new connection and a fresh CA store for every call (what
// each model call used to cost). Prints medians per model call.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "agent/agent_loop.hpp"
#include "history/history.hpp"
#include "os/atomic_file.hpp"
#include "peers/default_routes.hpp"
#include "peers/fake_platform.hpp"
#include "peers/model_routes.hpp"
#include "platform/platform_client.hpp"
#include "vault/envelope.hpp"
#include "vault/vault.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using orvel::bench::Clock;
using orvel::bench::median;
using orvel::bench::ms_since;

namespace {

constexpr int RUNS = 7;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The test CA added to the store the system's roots were loaded into, as the client did before
// it kept its connections.
CURLcode add_test_root(CURL*, void* ssl_ctx, void* root) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)), static_cast<X509*>(root));
    return CURLE_OK;
}

X509* read_root(const std::filesystem::path& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return nullptr;
    X509* root = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return root;
}

// POSTs each body to the chat route. `keep`: one handle for every call of every run (one
// connection, the test CA as the only root). Otherwise a new handle per call that loads the
// system's roots, adds the test CA and keeps nothing: what every model call cost before.
double replay(const peers::FakePlatform& platform, const std::vector<std::string>& bodies, bool keep) {
    static CURL* kept = curl_easy_init();
    static X509* root = read_root(platform.ca_pem_path());
    const std::string url = platform.base_url() + peers::CHAT_ROUTE;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-Client-Crypto: 1");
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + peers::DEFAULT_TOKEN).c_str());
    auto start = Clock::now();
    for (const auto& body : bodies) {
        CURL* h = keep ? kept : curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_SSLCERT, platform.client_cert_path().c_str());
        curl_easy_setopt(h, CURLOPT_SSLKEY, platform.client_key_path().c_str());
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        if (keep) {
            curl_easy_setopt(h, CURLOPT_CAINFO, platform.ca_pem_path().c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_test_root);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, root);
        }
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        if (curl_easy_perform(h) != CURLE_OK) std::fprintf(stderr, "replay: request failed\n");
        if (!keep) curl_easy_cleanup(h);
    }
    double took = ms_since(start);
    curl_slist_free_all(headers);
    return took;
}

void script_turn(peers::ScriptedModel& model, int rounds) {
    for (int i = 0; i < rounds; ++i)
        model.answer(peers::model_calls_tools({{"c" + std::to_string(i), "list_directory", Json{{"path", "."}}}}));
    model.answer(peers::model_says("Voici le contenu du dossier."));
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto started = peers::FakePlatform::start();
    if (!started) {
        std::fprintf(stderr, "fake platform: %s\n", started.error().c_str());
        return 1;
    }
    peers::FakePlatform& platform = **started;
    peers::ScriptedModel model(platform);

    MemoryStore memory;
    SecretKey master = SecretKey::random();
    HistoryAccess access;
    access.vault = std::make_shared<Vault>(key_id(master), master);
    access.memory = &memory;
    access.token = peers::DEFAULT_TOKEN;
    const ProjectRef project{"projet-banc", "none", std::nullopt};

    const std::filesystem::path folder = orvel::bench::fresh_folder("orvel-turn-bench");
    for (int i = 0; i < 12; ++i) std::ofstream(folder / ("note-" + std::to_string(i) + ".txt")) << "texte " << i;

    HttpClientOptions options;
    options.identity_pem = read_whole_file(platform.client_cert_path()).value_or("") +
                           read_whole_file(platform.client_key_path()).value_or("");
    options.extra_roots_pem = read_whole_file(platform.ca_pem_path()).value_or("");
    auto client = HttpClient::create(options);
    if (!client) {
        std::fprintf(stderr, "client: %s\n", client.error().c_str());
        return 1;
    }

    AgentContext context;
    context.base_url = platform.base_url();
    context.chat_url = context.base_url + peers::CHAT_ROUTE;
    context.model = "modele-de-banc";
    context.kind = "read_write";
    context.session_id = project.id;
    context.session_dir = folder;
    context.client = *client;
    TurnApp app;
    std::atomic<bool> cancelled{false};

    replay(platform, {}, true);  // nothing sent: makes the kept handle before the first run
    std::printf("%-7s %12s %12s %12s %12s\n", "rounds", "turn/call", "kept/call", "fresh/call", "turn-kept");
    const bool tiny = orvel::bench::tiny();
    for (int rounds : tiny ? std::vector<int>{0, 2} : std::vector<int>{0, 10, 20, 40}) {
        std::vector<double> ours, kept, fresh;
        for (int run = 0; run < (tiny ? 1 : RUNS); ++run) {
            auto made = create_conversation(access, project);
            if (!made) return 1;
            const std::string id = (*made)["id"];
            ConversationStorage storage{&access, &project, id};
            context.conversation_id = id;
            std::vector<SortedJson> messages{SortedJson{{"role", "system"}, {"content", "Assistant de banc."}},
                                             SortedJson{{"role", "user"}, {"content", "Que contient le dossier ?"}}};
            const size_t seen = model.bodies().size();
            script_turn(model, rounds);
            auto start = Clock::now();
            if (!start_agent_turn(context, messages, peers::DEFAULT_TOKEN, cancelled, app, storage)) return 1;
            const double turn_ms = ms_since(start);

            std::vector<std::string> bodies;
            auto all = model.bodies();
            for (size_t i = seen; i < all.size(); ++i) bodies.push_back(all[i].dump());
            const double calls = double(bodies.size());
            script_turn(model, rounds);
            const double kept_ms = replay(platform, bodies, true);
            script_turn(model, rounds);
            const double fresh_ms = replay(platform, bodies, false);
            ours.push_back(turn_ms / calls);
            kept.push_back(kept_ms / calls);
            fresh.push_back(fresh_ms / calls);
        }
        std::printf("%-7d %9.2f ms %9.2f ms %9.2f ms %9.2f ms\n", rounds, median(ours), median(kept), median(fresh),
                    median(ours) - median(kept));
    }
    std::filesystem::remove_all(folder);
    return 0;
}
