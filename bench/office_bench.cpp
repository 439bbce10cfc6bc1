// The cost of one office request beyond the bare Python work, and a 25-file batch read in
// parallel against the same files read one after another. With the argument "bombs": the peak
// memory of the worker reading documents that inflate far beyond their size, of a large ordinary
// workbook, and of three workbook bombs read at once. With "parts" [SCRIPT]: the peak memory and
// time of the worker script (by default this tree's) reading documents whose parts cost more
// parsed than their bytes say, and a long Word table.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BENCH=ON
//   cmake --build build-bench --target office_bench && PYTHON=/usr/bin/python3 build-bench/bench/office_bench
//   PYTHON=/usr/bin/python3 build-bench/bench/office_bench bombs
//   PYTHON=/usr/bin/python3 build-bench/bench/office_bench parts [SCRIPT]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "documents/office_runner.hpp"
#include "os/env.hpp"
#include "os/process.hpp"
#include "os/system_info.hpp"

using namespace orvel;
using orvel::bench::Clock;
using orvel::bench::median;
using orvel::bench::ms_since;

namespace {

bool run_python(const std::string& python, const std::string& code) {
    auto run = os::run_child(os::ChildSpec{python, {"-c", code}, std::nullopt, {}}, "");
    return run.ok() && run->exit_code == 0;
}

bool read_with_runner(const std::filesystem::path& app, const std::filesystem::path& file) {
    auto text = run_office_request(Json{{"operation", "read"}, {"path", file.string()}}, app);
    return text.ok();
}

// One document of tests/office/office_fixtures.py: `kind`, made at `file` with its size argument.
bool make_fixture(const std::string& python, const std::string& kind, const std::filesystem::path& file,
                  const std::string& size) {
    const std::string script = std::string(ORVEL_SOURCE_DIR) + "/tests/office/office_fixtures.py";
    auto made = os::run_child(os::ChildSpec{python, {script, kind, file.string(), size}, std::nullopt, {}}, "");
    if (made.ok() && made->exit_code == 0) return true;
    std::fprintf(stderr, "could not make %s\n", file.filename().c_str());
    return false;
}

// A hostile or costly document of the fixtures, as the benches below list them.
struct Document {
    std::string kind, name, size, what;
};

// Three workbook bombs read at once, as read_files_batch does: the peak of all workers together,
// sampled every 20 ms.
int batch_of_bombs(const std::string& python, const std::filesystem::path& dir) {
    const std::vector<std::pair<std::string, std::string>> bombs = {
        {"xlsx-wide-row", "1073741824"}, {"xlsx-wide-row", "1073741824"}, {"xlsx-distinct-texts", "115343360"}};
    std::vector<std::filesystem::path> files;
    for (const auto& [kind, size] : bombs) {
        files.push_back(dir / ("batch" + std::to_string(files.size()) + ".xlsx"));
        if (!make_fixture(python, kind, files.back(), size)) return 1;
    }
    std::atomic<bool> done{false};
    long peak = 0;
    std::thread sampler([&] {
        for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            peak = std::max(peak, os::descendants_resident_mib());
    });
    const auto start = Clock::now();
    std::vector<std::string> outcomes(files.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < files.size(); ++i)
        readers.emplace_back([&, i] {
            auto text = run_office_request(Json{{"operation", "read"}, {"path", files[i].string()}}, dir / "app");
            outcomes[i] = text.ok() ? "text of " + std::to_string(text->size()) + " bytes" : text.error();
        });
    for (auto& reader : readers) reader.join();
    done = true;
    sampler.join();
    std::printf("batch of 3 workbook bombs (two 1 GiB rows of cells, 110 MiB of short shared texts)\n"
                "    peak of the workers together %ld MiB, %.1f s\n", peak, ms_since(start) / 1000);
    for (std::size_t i = 0; i < files.size(); ++i) std::printf("    %s: %s\n", bombs[i].first.c_str(), outcomes[i].c_str());
    return 0;
}

// Each hostile document of tests/office/office_fixtures.py read through the runner. The runner
// starts a wrapper in place of Python that runs the real interpreter and records the peak resident
// size of its only child, the worker.
int bombs(const std::string& python, const std::filesystem::path& dir) {
    const std::filesystem::path wrapper = dir / "python", peaks = dir / "peaks";
    {
        std::ofstream out(wrapper);
        out << "#!" << python << "\nimport resource, subprocess, sys\n"
            << "code = subprocess.call([" << Json(python).dump() << "] + sys.argv[1:])\n"
            << "with open(" << Json(peaks.string()).dump() << ", 'a') as f:\n"
            << "    f.write('%d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
            << "sys.exit(code)\n";
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    std::vector<Document> documents = {
        {"docx-bomb", "bombe.docx", "1073741824", "word/document.xml inflating to 1 GiB"},
        {"docx-bomb", "grand.docx", "62914560", "word/document.xml of 60 MiB (within the bound)"},
        {"pptx-bomb", "bombe.pptx", "1073741824", "an unreferenced member inflating to 1 GiB"},
        {"pptx-bomb", "film.pptx", "419430400", "an unreferenced member of 400 MiB (within the bound)"},
        {"xlsx-rows", "lignes.xlsx", "1000000", "1,000,000 rows of three numbers"},
        {"xlsx-shared-texts", "export.xlsx", "200000", "200,000 rows, 1.2 million shared texts (89 MiB)"},
        {"pdf-bomb", "bombe.pdf", "1073741824", "a page inflating to 1 GiB"},
    };
    if (orvel::bench::tiny())
        for (Document& d : documents) d.size = d.kind == "xlsx-rows" ? "100" : "65536";
    for (const Document& d : documents) {
        const std::filesystem::path file = dir / d.name;
        if (!make_fixture(python, d.kind, file, d.size)) return 1;
        env::set("PYTHON", wrapper.string());
        const auto start = Clock::now();
        auto text = run_office_request(Json{{"operation", "read"}, {"path", file.string()}}, dir / "app");
        const double took = ms_since(start);
        env::set("PYTHON", python);
        std::ifstream in(peaks);
        long kib = 0;
        for (long value; in >> value;) kib = value;
        const std::string outcome = text.ok() ? "text of " + std::to_string(text->size()) + " bytes" : text.error();
        std::printf("%-12s %5.1f MB  %s\n    peak %ld MiB, %.1f s: %s\n", d.name.c_str(),
                    double(std::filesystem::file_size(file)) / 1e6, d.what.c_str(), kib / 1024, took / 1000,
                    outcome.c_str());
        std::filesystem::remove(file);
    }
    return batch_of_bombs(python, dir);
}

// The documents whose parts cost more parsed than their bytes say, and a long Word table, each
// read by the worker script started as the runner starts it (the request on standard input), by
// default the script of this source tree, or the one named (an older version, for "before"
// figures). A wrapper records the peak resident size of its only child, the worker.
int parts(const std::string& python, const std::filesystem::path& dir, const std::string& worker) {
    std::vector<Document> documents = {
        {"docx-table", "tableau.docx", "2300", "one table of 2,300 rows of 5 cells"},
        {"xlsx-bin-workbook", "classeur.xlsx", "629145600", "workbook part xl/wb.bin of 600 MiB"},
        {"xlsx-bin-chartsheet", "graphique.xlsx", "629145600", "chartsheet part .bin of 600 MiB"},
        {"pptx-bin-presentation", "presentation.pptx", "629145600", "presentation part .bin of 600 MiB"},
        {"xlsx-many-runs", "segments.xlsx", "12000000", "one shared text of 12 million runs"},
        {"pptx-many-runs", "segments.pptx", "62914560", "a slide of 60 MiB of runs"},
        {"docx-header", "entete.docx", "62914560", "a header of 60 MiB of empty paragraphs"},
        {"xlsx-many-formats", "formats.xlsx", "990000", "a stylesheet of 990,000 cell formats"},
    };
    if (orvel::bench::tiny())
        for (Document& d : documents) d.size = d.kind == "docx-table" ? "20" : d.kind == "xlsx-many-runs" || d.kind == "xlsx-many-formats" ? "1000" : "65536";
    const std::string wrapper =
        "import resource, subprocess, sys\n"
        "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"  // as the program caps its workers
        "code = subprocess.call(sys.argv[1:])\n"
        "sys.stderr.write('\\nPEAK %d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n";
    for (const Document& d : documents) {
        const std::filesystem::path file = dir / d.name;
        if (!make_fixture(python, d.kind, file, d.size)) return 1;
        const std::string request = dump_json(Json{{"operation", "read"}, {"path", file.string()}});
        const auto start = Clock::now();
        auto run = os::run_child(os::ChildSpec{python, {"-c", wrapper, python, "-u", worker}, std::nullopt, {}}, request);
        const double took = ms_since(start);
        if (!run.ok()) return 1;
        const auto at = run->stderr_text.rfind("\nPEAK ");
        const long kib = at == std::string::npos ? 0 : std::atol(run->stderr_text.c_str() + at + 6);
        std::string outcome = run->stdout_text;
        if (auto answer = parse_json(outcome); answer.ok() && answer->is_object()) {
            const Json& value = *answer;
            outcome = value.value("ok", false) && value.contains("result") && value["result"].is_string()
                          ? "text of " + std::to_string(value["result"].get<std::string>().size()) + " bytes"
                          : value.value("error", std::string("?"));
        }
        std::printf("%-18s %5.2f MB  %s\n    peak %ld MiB, %.1f s: %s\n", d.name.c_str(),
                    double(std::filesystem::file_size(file)) / 1e6, d.what.c_str(), kib / 1024, took / 1000,
                    outcome.c_str());
        std::filesystem::remove(file);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string python = env::get("PYTHON").value_or("/usr/bin/python3");
    env::set("PYTHON", python);
    const bool tiny = orvel::bench::tiny();
    const std::filesystem::path dir = orvel::bench::fresh_folder("orvel-office-bench");
    std::filesystem::create_directories(dir / "app");
    if (argc > 1 && std::string(argv[1]) == "bombs") {
        const int code = bombs(python, dir);
        std::filesystem::remove_all(dir);
        return code;
    }
    const std::string own_worker = std::string(ORVEL_SOURCE_DIR) + "/resources/office_worker.py";
    if (argc > 1 && std::string(argv[1]) == "parts") {
        const int code = parts(python, dir, argc > 2 ? argv[2] : own_worker);
        std::filesystem::remove_all(dir);
        return code;
    }
    // At the tiny size: 3 files, one round, then the documents of "bombs" at a tiny size too.
    const int files = tiny ? 3 : 25, rounds = tiny ? 1 : 15;
    const std::string make = "import docx\nfor i in range(" + std::to_string(files) + "):\n    d = docx.Document()\n"
                             "    for j in range(30): d.add_paragraph('Paragraphe %d du document %d.' % (j, i))\n"
                             "    d.save('" + (dir / "doc").string() + "%02d.docx' % i)\n";
    if (!run_python(python, make)) {
        std::fprintf(stderr, "python-docx is needed (%s)\n", python.c_str());
        return 1;
    }
    auto file = [&](int i) { return dir / ((i < 10 ? "doc0" : "doc") + std::to_string(i) + ".docx"); };
    const std::string bare = "import docx; print('\\n'.join(p.text for p in docx.Document('" + file(0).string() +
                             "').paragraphs))";

    read_with_runner(dir / "app", file(0));  // installs the script, compiles the worker once
    // The worker script started by hand with the same request: the script's own start-up cost
    // (its imports), apart from what the runner adds around it.
    const std::string request = dump_json(Json{{"operation", "read"}, {"path", file(0).string()}});
    const os::ChildSpec worker{python, {"-u", (dir / "app" / "office_worker.py").string()}, std::nullopt, {}};
    std::vector<double> runner, direct, script;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        if (!run_python(python, bare)) return 1;
        direct.push_back(ms_since(start));
        start = Clock::now();
        if (!os::run_child(worker, request).ok()) return 1;
        script.push_back(ms_since(start));
        start = Clock::now();
        if (!read_with_runner(dir / "app", file(0))) return 1;
        runner.push_back(ms_since(start));
    }
    const double bare_ms = median(direct), script_ms = median(script), ours_ms = median(runner);
    std::printf("one .docx read, median of %d: python3 -c %.1f ms, worker script by hand %.1f ms, runner %.1f ms\n",
                rounds, bare_ms, script_ms, ours_ms);
    std::printf("  runner against python3 -c: %+.1f %%; runner against the script by hand: %+.1f %%\n",
                100.0 * (ours_ms - bare_ms) / bare_ms, 100.0 * (ours_ms - script_ms) / script_ms);

    auto start = Clock::now();
    for (int i = 0; i < files; ++i) read_with_runner(dir / "app", file(i));
    const double sequential = ms_since(start);
    start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < files; ++i) threads.emplace_back([&, i] { read_with_runner(dir / "app", file(i)); });
    for (auto& t : threads) t.join();
    const double parallel = ms_since(start);
    std::printf("%d .docx files: one after another %.0f ms, in parallel %.0f ms, speed-up %.1fx (%u cores)\n",
                files, sequential, parallel, sequential / parallel, std::thread::hardware_concurrency());
    const int code = argc == 1 && tiny ? std::max(bombs(python, dir), parts(python, dir, own_worker)) : 0;
    std::filesystem::remove_all(dir);
    return code;
}
