// The project index: how fast a document search ranks the passages held in memory, next to a bare
// one-thread loop over the same vectors and the literal scan that reads every row from SQLite; and
// where the time of an indexing run goes.
//
//   index_bench search [passages] [dimension]   (default 100000 passages of 3584 components)
//   index_bench indexing [files]                (default 1000 small text files; needs PYTHON)
//
// Prints medians in milliseconds. See README.md for the figures and how to read them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_timing.hpp"
#include "documents/embeddings.hpp"
#include "documents/index_run.hpp"
#include "documents/keywords.hpp"
#include "documents/passage_index.hpp"
#include "documents/project_walk.hpp"
#include "documents/rag_db.hpp"
#include "default_routes.hpp"
#include "embedding_routes.hpp"
#include "fake_platform.hpp"
#include "os/atomic_file.hpp"
#include "platform/platform_client.hpp"

using namespace orvel;
using orvel::bench::Clock;
using orvel::bench::median;
using orvel::bench::ms_since;

namespace {

// Each call is timed on its own and the median taken, so one slow run, such as a first one with
// cold caches, does not move the figure. The callers pass odd counts, so `median` finds a true
// middle: of 7 sorted times it takes index 3, with three on either side. Keep new counts odd,
// since an even one would give the upper of the two middle values.
double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    if (orvel::bench::tiny()) runs = 1;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(ms_since(start));
    }
    return median(std::move(times));
}

const std::vector<std::string> FRENCH_SENTENCES{
    "Le présent contrat prend effet à la date de sa signature par les deux parties.",
    "Le préavis de résiliation est fixé à trois mois, notifié par lettre recommandée avec accusé de réception.",
    "Le prestataire s'engage à assurer la maintenance corrective et évolutive du logiciel.",
    "Les factures sont payables à trente jours fin de mois à compter de leur date d'émission.",
    "En cas de retard de paiement, des pénalités égales à trois fois le taux d'intérêt légal seront exigibles.",
    "Le budget prévisionnel pour l'exercice 2024 s'élève à douze mille euros hors taxes.",
    "Le comité de pilotage se réunit chaque trimestre pour examiner l'avancement du projet.",
    "Toute modification du périmètre fera l'objet d'un avenant signé par les parties.",
    "Les données personnelles sont traitées conformément au règlement général sur la protection des données.",
    "La responsabilité du prestataire est limitée au montant des sommes perçues au titre de l'année en cours.",
};

// Adds whole sentences until the text reaches 700 bytes, so a passage ends at most one sentence
// past that. The size is in UTF-8 bytes, where an accented letter counts for two. The draws
// advance the caller's generator: a fixed seed gives the same passages again only while the order
// of the draws is kept.
std::string french_passage(std::mt19937& random) {
    std::string text;
    while (text.size() < 700) text += FRENCH_SENTENCES[random() % FRENCH_SENTENCES.size()] + " ";
    return text;
}

// Fills an index on disk, then answers one query over the same passages in three ways: a bare
// loop, the search in memory and the scan of the database. Returns 0, or 1 when the index cannot
// be opened, filled or loaded.
int search_bench(std::size_t passages, std::size_t dimension) {
    const auto folder = orvel::bench::fresh_folder("orvel-index-bench");
    const std::string project = "bench";
    std::mt19937 random(1);
    std::normal_distribution<float> normal;
    {
        // The enclosing block ends this handle's life once the rows are written; the measures
        // below open the index afresh.
        auto db = rag::open_index_db(folder, project);
        if (!db) return std::fprintf(stderr, "%s\n", db.error().c_str()), 1;
        const std::size_t per_file = 100;
        // Passages are stored as documents of 100 pages, the last one taking what is left: 250
        // passages give document-0 and document-1 with 100 pages and document-2 with 50. Page
        // labels start again at 1 in each document.
        for (std::size_t first = 0; first < passages; first += per_file) {
            std::vector<rag::EmbeddedChunk> chunks;
            for (std::size_t i = first; i < std::min(passages, first + per_file); ++i) {
                std::vector<float> vector(dimension);
                for (float& value : vector) value = normal(random);
                chunks.push_back({"pages", "page " + std::to_string(i - first + 1), french_passage(random), std::move(vector)});
            }
            if (!rag::store_file_chunks(*db, "dossier/document-" + std::to_string(first / per_file) + ".pdf", 1, chunks))
                return 1;
        }
    }
    std::vector<float> query(dimension);
    for (float& value : query) value = normal(random);
    // These words occur in the sentences above ("préavis de résiliation" in the second, "contrat"
    // in the first), so the text part of the query has passages to match.
    const std::string words = "préavis de résiliation du contrat de maintenance";

    auto db = rag::open_index_db(folder, project);
    auto snapshot = rag::load_passage_snapshot(*db);
    if (!snapshot) return std::fprintf(stderr, "%s\n", snapshot.error().c_str()), 1;
    // A reference into the snapshot, which must stay alive as long as `held` is read, down to the
    // memory figures at the end.
    const rag::PassageSnapshot& held = **snapshot;
    // Four bytes per float component: the default 100000 passages of 3584 components make
    // 1,433,600,000 bytes, or 1367.2 MiB. This is the yardstick for the memory held.
    const double vector_bytes = static_cast<double>(passages) * static_cast<double>(dimension) * 4.0;

    // Writing the result to a volatile variable keeps the compiler from dropping the loop as work
    // nobody uses.
    volatile float sink = 0.0f;
    const double bare = median_ms(7, [&] {
        float best = -2.0f;
        for (std::size_t row = 0; row < held.size(); ++row) {
            // The vectors lie end to end in one array, and the offset, counted in floats, gives
            // where this row's begins. The inner loop then reads `dimension` floats from there, so
            // the query and the stored vectors must have the same length.
            const float* v = held.components.data() + held.vector_offsets[row];
            float dot = 0.0f;
            for (std::size_t i = 0; i < dimension; ++i) dot += query[i] * v[i];
            best = std::max(best, dot);
        }
        sink = best;
    });
    (void)rag::cached_top_passages(folder, project, query, words);  // loads the cache
    const double fast = median_ms(7, [&] { (void)rag::cached_top_passages(folder, project, query, words); });
    const double scan = median_ms(3, [&] { (void)rag::scanned_top_passages(*db, query, words); });

    // The thread count is what the machine offers, not a measure of how many threads the search
    // used.
    std::printf("passages %zu, dimension %zu, threads %u\n", passages, dimension, std::thread::hardware_concurrency());
    std::printf("bare one-thread loop       %10.1f ms\n", bare);
    // Below 1 the search beats the bare loop: 50 ms against 200 ms prints 0.25x. The next line
    // divides the other way round, so there a larger number favours the search in memory.
    std::printf("search, passages in memory %10.1f ms  (%.2fx the bare loop)\n", fast, fast / bare);
    std::printf("literal scan from SQLite   %10.1f ms  (%.1fx slower than in memory)\n", scan, scan / fast);
    std::printf("memory held                %10.1f MiB (%.3fx the vectors' %.1f MiB)\n",
                static_cast<double>(held.memory_bytes()) / 1048576.0, static_cast<double>(held.memory_bytes()) / vector_bytes,
                vector_bytes / 1048576.0);
    rag::drop_passage_cache();
    std::filesystem::remove_all(folder);
    return 0;
}

// Times the steps of indexing one by one, then a whole run, against a platform served from this
// computer. The embedding figure therefore holds the cost of the request and of the local answer,
// not that of a real model.
int indexing_bench(std::size_t files) {
    auto started = test_peers::FakePlatform::start();
    if (!started) return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;
    test_peers::FakePlatform& platform = **started;
    test_peers::install_embedding_routes(platform);
    HttpClientOptions options;
    // The certificate and its private key go into one PEM text, one after the other.
    options.identity_pem = read_whole_file(platform.client_cert_path()).value_or("") +
                           read_whole_file(platform.client_key_path()).value_or("");
    options.extra_roots_pem = read_whole_file(platform.ca_pem_path()).value_or("");
    auto client = HttpClient::create(std::move(options));
    if (!client) return std::fprintf(stderr, "%s\n", client.error().c_str()), 1;

    const auto root = orvel::bench::fresh_folder("orvel-indexing-bench");
    const auto project_dir = root / "projet";
    std::mt19937 random(2);
    // A hundred notes go in each folder: note 250 lands in dossier-2. Note 0 must exist, because
    // it is the sample for the extraction measure.
    for (std::size_t i = 0; i < files; ++i) {
        std::filesystem::create_directories(project_dir / ("dossier-" + std::to_string(i / 100)));
        std::ofstream(project_dir / ("dossier-" + std::to_string(i / 100)) / ("note-" + std::to_string(i) + ".txt"))
            << french_passage(random) << "\n";
    }
    rag::IndexRunContext context;
    context.office = OfficeClient{project_dir, root / "config"};
    context.config_dir = root / "config";
    context.project_id = "bench";
    context.base_url = platform.base_url();
    context.embeddings = {*client, platform.base_url() + test_peers::EMBEDDINGS_ROUTE, "bench", "", {}};

    // The parts, each on its own.
    const auto sample = project_dir / "dossier-0" / "note-0.txt";
    // The path names no file, so the worker has nothing to extract and the time left is that of
    // starting it and getting its answer.
    const double worker_start = median_ms(5, [&] {
        (void)execute_worker({{"operation", "index_chunks"}, {"path", (root / "absent.txt").string()}}, context.config_dir, {});
    });
    // This time includes the worker's start, which is why the printed extraction is the difference
    // of the two: 95 ms here and 80 ms above give 15 ms.
    const double worker_file = median_ms(5, [&] {
        (void)execute_worker({{"operation", "index_chunks"}, {"path", sample.string()}}, context.config_dir, {});
    });
    const double embedding = median_ms(9, [&] { (void)rag::embed_texts(context.embeddings, {french_passage(random)}, test_peers::DEFAULT_TOKEN); });
    const double walk = median_ms(5, [&] { (void)rag::walk_project_files(project_dir); });
    // A separate index, so that these trial rows do not end up in the one the whole run fills.
    auto scratch = rag::open_index_db(root / "scratch", "bench");
    std::vector<float> vector(test_peers::EMBEDDING_DIM, 1.0f);
    int stored = 0;
    // The counter gives each run a new file name (f0, f1 and so on), so each one adds an entry and
    // none replaces an earlier one.
    const double storage = median_ms(9, [&] {
        (void)rag::store_file_chunks(*scratch, "f" + std::to_string(stored++), 1, {{"lines", "lignes 1-1", french_passage(random), vector}});
    });

    // The whole run.
    const auto start = Clock::now();
    // Timed once, without a median: a second run would find the files already in the index and
    // would not measure the same work.
    auto report = rag::index_project(context, test_peers::DEFAULT_TOKEN, {}, {});
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!report) return std::fprintf(stderr, "%s\n", report.error().c_str()), 1;

    const double n = static_cast<double>(files);
    // An estimate from the medians: the walk happens once, the storage once per file. With a walk
    // of 20 ms and 0.5 ms of storage, 1000 files give 520 ms, which is 5 % of a run of 10,400 ms.
    const double ours = walk + n * storage;
    // Failed files do not change the exit code, and their time stays in the total, so read this
    // line before trusting the figures per file.
    std::printf("files %zu: indexed %llu, failed %zu\n", files, static_cast<unsigned long long>(report->indexed),
                report->failed.size());
    std::printf("whole run                    %10.0f ms (%.1f ms per file)\n", total, total / n);
    std::printf("worker start (per file)      %10.1f ms\n", worker_start);
    std::printf("worker extraction (per file) %10.1f ms\n", worker_file - worker_start);
    std::printf("embedding (per file)         %10.1f ms\n", embedding);
    std::printf("storage (per file)           %10.2f ms\n", storage);
    std::printf("walk (whole folder)          %10.1f ms\n", walk);
    std::printf("our own part (walk + storage)%10.0f ms = %.1f %% of the run\n", ours, 100.0 * ours / total);
    std::filesystem::remove_all(root);
    return 0;
}

}  // namespace

// Exits with 0 on success, 1 when a bench fails and 2 for an unknown mode. When both modes run,
// the second starts only if the first returned 0.
int main(int argc, char** argv) {
    // At the tiny size, with no mode named, both modes run.
    if (argc == 1 && orvel::bench::tiny()) return search_bench(200, 16) || indexing_bench(3);
    const std::string mode = argc > 1 ? argv[1] : "search";
    if (mode == "search")
        return search_bench(argc > 2 ? std::stoul(argv[2]) : 100000, argc > 3 ? std::stoul(argv[3]) : 3584);
    if (mode == "indexing") return indexing_bench(argc > 2 ? std::stoul(argv[2]) : 1000);
    std::fprintf(stderr, "usage: index_bench search [passages] [dimension] | indexing [files]\n");
    return 2;
}
