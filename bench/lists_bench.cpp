// The conversation list and the opening of one conversation, for projects of 20, 2,000 and
// 10,000 conversations kept on this computer (history.db, costs asked of the fake platform, which
// is up or down) or on the fake platform. Titles are sealed, as the program stores them. Prints
// medians: the list (read, titles opened, costs merged, JSON written) and one open (the id
// checked, the messages loaded).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_timing.hpp"
#include "history/history.hpp"
#include "history/history_list.hpp"
#include "history/local_history.hpp"
#include "peers/default_routes.hpp"
#include "peers/fake_platform.hpp"
#include "peers/history_routes.hpp"
#include "os/atomic_file.hpp"
#include "platform/platform_client.hpp"
#include "vault/envelope.hpp"
#include "vault/sealed.hpp"
#include "vault/vault.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using orvel::bench::Clock;
using orvel::bench::median;
using orvel::bench::ms_since;

namespace {

// Odd, so that the median is a real middle value, the fourth of seven.
constexpr int RUNS = 7;

// 32 hexadecimal digits and the closing zero byte fill the 33 bytes exactly. Adding 1 keeps the
// first id from being all zeros: 0 gives an id ending in 01, and 19 one ending in 14.
std::string numbered_id(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n + 1);
    return id;
}

// Both stay at zero when a measure fails, so a row of 0.00 ms means an error and not a fast run.
struct Figures {
    double list_ms = 0;
    double open_ms = 0;
};

// Median list and open times; the opened conversation is the middle one of the list.
Figures measure(const HistoryAccess& access, const ProjectRef& project, const std::string& opened) {
    std::vector<double> lists, opens;
    for (int run = 0; run < (orvel::bench::tiny() ? 1 : RUNS); ++run) {
        auto start = Clock::now();
        auto entries = collect_conversations(access, project);
        if (!entries) {
            std::fprintf(stderr, "list: %s\n", entries.error().c_str());
            return {};
        }
        auto infos = read_conversation_infos(*entries);
        if (!infos) return {};
        // Built only so that its cost counts in the list time; the text itself is not used.
        const std::string json = conversation_info_to_json(*infos);
        lists.push_back(ms_since(start));

        // The clock starts again here, so the open time leaves out the list. It does include
        // choosing the store for the project's storage mode.
        start = Clock::now();
        auto store = conversation_store(access, project.storage.mode);
        auto known = store->contains(project, opened);
        // Two cases end here: the store could not answer, or it answered that it has no such
        // conversation.
        if (!known || !*known) {
            std::fprintf(stderr, "open: not found\n");
            return {};
        }
        // An empty conversation counts as a failure, because `main` stores a message in the one
        // opened here.
        auto messages = load_conversation(access, project, opened);
        if (!messages || messages->empty()) return {};
        opens.push_back(ms_since(start));
    }
    return {median(lists), median(opens)};
}

}  // namespace

int main() {
    // Declared before the platform, so that it is destroyed after it: the routes answer from this
    // object, which the loop below goes on filling after they are installed.
    peers::HistoryRouteState routes;
    auto started = peers::FakePlatform::start();
    if (!started) {
        std::fprintf(stderr, "fake platform: %s\n", started.error().c_str());
        return 1;
    }
    peers::FakePlatform& platform = **started;
    peers::install_history_routes(platform, routes);

    SecretKey master = SecretKey::random();
    auto vault = std::make_shared<Vault>(key_id(master), master);
    KnownConversations known;
    HttpClientOptions options;
    options.identity_pem = read_whole_file(platform.client_cert_path()).value_or("") +
                           read_whole_file(platform.client_key_path()).value_or("");
    options.extra_roots_pem = read_whole_file(platform.ca_pem_path()).value_or("");
    auto client = HttpClient::create(options);
    if (!client) return 1;
    // Both share one HTTP client and differ only in the address, so the "down" rows show the cost
    // of a platform that cannot be reached.
    auto up = std::make_shared<PlatformClient>(PlatformClient{platform.base_url(), *client});
    auto down = std::make_shared<PlatformClient>(PlatformClient{peers::FakePlatform::closed_url(), *client});

    std::printf("%-9s %-13s %12s %12s %14s\n", "count", "storage", "list", "open", "list/entry");
    for (int count : orvel::bench::tiny() ? std::vector<int>{20} : std::vector<int>{20, 2000, 10000}) {
        const std::filesystem::path dir = orvel::bench::fresh_folder("orvel-lists-bench-" + std::to_string(count));
        auto db = std::make_shared<HistoryDb>();
        auto opened = sql::Database::open((dir / "history.db").string());
        if (!opened) return 1;
        db->db = std::move(*opened);
        // The tables must exist before the first insert below.
        if (!db->db.exec(HISTORY_SCHEMA)) return 1;

        HistoryAccess access;
        access.token = peers::DEFAULT_TOKEN;
        access.vault = vault;
        access.history_db = db;
        access.known = &known;

        const std::string local_id = "local-" + std::to_string(count);
        const std::string server_id = "server-" + std::to_string(count);
        // Each project has its own key, kept wrapped by the vault. That is why the same title is
        // sealed twice below, once for each project, and then reused for all its conversations.
        const ProjectRef local{local_id, "local", new_project_key(*vault, local_id).wrapped_key};
        const ProjectRef server{server_id, "server", new_project_key(*vault, server_id).wrapped_key};
        const std::string title = *seal_project_text(*vault, local_id, local.wrapped_key, "Rapport trimestriel");
        const std::string server_title = *seal_project_text(*vault, server_id, server.wrapped_key, "Rapport trimestriel");
        for (int n = 0; n < count; ++n) {
            if (!insert_local_conversation(*db, numbered_id(n), local_id, title, n, n)) return 1;
            routes.add(server_id, peers::PlatformConversation{numbered_id(n), server_title, double(n), double(n), {}});
            // Costs are filed by conversation id alone. The local and the platform conversations
            // use the same ids, so one entry serves both lists.
            routes.costs[numbered_id(n)] = 0.01;
        }
        // For 20 conversations this is number 10, whose id ends in 0b.
        const std::string middle = numbered_id(count / 2);
        access.platform = up;
        SortedJson question{{"role", "user"}, {"content", "Bonjour"}};
        // Only the middle conversation gets a message, in both storages. This must come before the
        // measures, and while the platform is up, since the second message goes there.
        if (!store_message(access, local, middle, question)) return 1;
        if (!store_message(access, server, middle, question)) return 1;

        // The last column turns milliseconds into microseconds per conversation: a list of 5 ms
        // for 2,000 entries prints 2.5 µs.
        auto print = [&](const char* storage, Figures f) {
            std::printf("%-9d %-13s %9.2f ms %9.2f ms %11.1f µs\n", count, storage, f.list_ms, f.open_ms,
                        1000.0 * f.list_ms / count);
        };
        print("local", measure(access, local, middle));
        access.platform = down;
        print("local (down)", measure(access, local, middle));
        // The platform must be back before this last measure, whose conversations are held there.
        access.platform = up;
        print("platform", measure(access, server, middle));
        std::filesystem::remove_all(dir);
    }
    return 0;
}
