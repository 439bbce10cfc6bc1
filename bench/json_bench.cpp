// Reading objects with many members: an object of N members "k<n>": n (80,000 members make about
// 870 KB), read by the library's own readers (the ordered object, whose insert looks for the key
// among every member first, and the sorted one) and by ours, alone and as the outside input that
// carries such objects (a gateway request's params, the update feed). Prints medians in ms.
//
//   json_bench [runs]           (default 5)
//   json_bench read [MiB] [n] [clients]
//                               the loopback service's /read of a file of MiB zero bytes (default
//                               64, each one "\u0000" in the answer) by `clients` clients at once
//                               (default 1, /status asked every 100 ms meanwhile), n times in a row
//                               (default 8)
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bench_timing.hpp"
#include "files/gateway_protocol.hpp"
#include "files/server.hpp"
#include "shell/update_package.hpp"

using namespace orvel;
using orvel::bench::Clock;
using orvel::bench::median;
using orvel::bench::ms_since;

namespace {

std::string members(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = (i * 7919) % count;
        text += (i ? ",\"k" : "\"k") + std::to_string(n) + "\":" + std::to_string(n);
    }
    return text;
}

double median_ms(int runs, const std::function<bool()>& read) {
    std::vector<double> times;
    if (orvel::bench::tiny()) runs = 1;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        if (!read()) {
            std::fprintf(stderr, "lecture refusée\n");
            std::exit(1);
        }
        times.push_back(ms_since(start));
    }
    return median(times);
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// One GET /read by a client that counts the answer's bytes without keeping them.
struct ReadOutcome {
    int status = 0;             // 0: no answer
    bool complete = false;      // every announced byte arrived
    std::size_t received = 0;
    double ms = 0;
};

ReadOutcome read_once(int port) {
    httplib::Client client(LOCAL_SERVICE_HOST, port);
    client.set_read_timeout(300, 0);
    ReadOutcome outcome;
    const auto start = Clock::now();
    auto result = client.Get("/read?path=zeros.bin", [&](const char*, std::size_t size) {
        outcome.received += size;
        return true;
    });
    outcome.ms = ms_since(start);
    if (!result) return outcome;
    outcome.status = result->status;
    outcome.complete = result->get_header_value("Content-Length") == std::to_string(outcome.received);
    return outcome;
}

// GET /status every 100 ms until told to stop: the longest wait and the answers other than 200.
struct StatusProbe {
    std::atomic<bool> stop{false};
    double worst_ms = 0;
    int refused = 0;
    int asked = 0;
    std::thread thread;

    explicit StatusProbe(int port)
        : thread([this, port] {
              while (!stop) {
                  httplib::Client client(LOCAL_SERVICE_HOST, port);
                  client.set_read_timeout(120, 0);
                  const auto start = Clock::now();
                  auto result = client.Get("/status");
                  worst_ms = std::max(worst_ms, ms_since(start));
                  ++asked;
                  if (!result || result->status != 200) ++refused;
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~StatusProbe() { finish(); }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

int read_bench(std::size_t mib, int count, int clients) {
    const std::filesystem::path dir = orvel::bench::fresh_folder("orvel-read-bench");
    {
        int fd = ::open((dir / "zeros.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) return 1;
        ::close(fd);
    }
    auto cell = std::make_shared<Guarded<std::optional<std::filesystem::path>>>(dir);
    auto started = start_local_service(LOCAL_SERVICE_HOST, 0, std::nullopt, cell);
    if (!started.service) {
        std::fprintf(stderr, "service: %s\n", started.error_text.c_str());
        return 1;
    }
    const int port = started.service->port();
    const double rss_before = status_mib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    std::printf("/read of %zu MiB of zero bytes by %d client(s) at once, %d time(s) in a row (RSS before: %.0f MiB)\n",
                mib, clients, count, rss_before);
    std::printf("%-4s %9s %8s %8s %14s %10s %16s %14s\n", "n", "complete", "refused", "cut", "answer", "slowest",
                "peak RSS growth", "/status worst");
    for (int i = 1; i <= count; ++i) {
        std::vector<ReadOutcome> outcomes(static_cast<std::size_t>(clients));
        const auto start = Clock::now();
        double status_worst = 0;
        int status_refused = 0, status_asked = 0;
        {
            StatusProbe probe(port);
            std::vector<std::thread> threads;
            for (auto& outcome : outcomes) threads.emplace_back([&outcome, port] { outcome = read_once(port); });
            for (auto& thread : threads) thread.join();
            probe.finish();
            status_worst = probe.worst_ms;
            status_refused = probe.refused;
            status_asked = probe.asked;
        }
        const double took = ms_since(start);
        int complete = 0, refused = 0, cut = 0;
        std::size_t answer = 0;
        for (const auto& outcome : outcomes) {
            if (outcome.status == 200 && outcome.complete) {
                ++complete;
                answer = outcome.received;
            } else if (outcome.status == 503) {
                ++refused;
            } else {
                ++cut;
            }
        }
        std::printf("%-4d %9d %8d %8d %10.1f MiB %7.0f ms %12.0f MiB %8.0f ms (%d/%d not 200)\n", i, complete, refused,
                    cut, answer / 1048576.0, took, status_mib("VmHWM") - rss_before, status_worst, status_refused,
                    status_asked);
    }
    std::printf("RSS after the requests: %.0f MiB (%+.0f MiB)\n", status_mib("VmRSS"),
                status_mib("VmRSS") - rss_before);
    std::filesystem::remove_all(dir);
    return 0;
}

int members_bench(int runs) {
    const bool tiny = orvel::bench::tiny();
    std::printf("%-9s %9s %14s %12s %11s %13s %14s %12s\n", "members", "bytes", "ordered_json", "json", "parse_json",
                "strict", "gateway", "feed");
    const std::vector<std::size_t> counts =
        tiny ? std::vector<std::size_t>{100} : std::vector<std::size_t>{10000, 20000, 40000, 80000};
    for (std::size_t count : counts) {
        const std::string object = "{" + members(count) + "}";
        const std::string request = R"({"id":"1","method":"list","params":)" + object + "}";
        const std::string feed = R"({"version":"0.0.63","platforms":{"linux-x86_64":{"url":"https://m/p.tar.gz",)"
                                 R"("release_signature":"c2ln"}},)" + members(count) + "}";
        // The library's ordered reader is quadratic: one run is enough to see it.
        const double ordered = median_ms(1, [&] { return Json::parse(object).size() == count; });
        const double sorted = median_ms(runs, [&] { return SortedJson::parse(object).size() == count; });
        const double lenient = median_ms(runs, [&] { return parse_json(object).ok(); });
        const double strict = median_ms(runs, [&] { return parse_json_strict(object).ok(); });
        const double gateway = median_ms(runs, [&] { return read_incoming_request(request).ok(); });
        const double update = median_ms(runs, [&] { return read_update_feed(feed, "linux-x86_64", "0.0.62").ok(); });
        std::printf("%-9zu %9zu %11.1f ms %9.1f ms %8.1f ms %10.1f ms %11.1f ms %9.1f ms\n", count, object.size(),
                    ordered, sorted, lenient, strict, gateway, update);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = orvel::bench::tiny();
    // At the tiny size, with no mode named, both modes run.
    if (argc == 1 && tiny) return members_bench(1) || read_bench(1, 2, 1) || read_bench(1, 1, 4);
    if (argc > 1 && std::string(argv[1]) == "read")
        return read_bench(argc > 2 ? std::stoul(argv[2]) : 64, argc > 3 ? std::atoi(argv[3]) : 8,
                          argc > 4 ? std::atoi(argv[4]) : 1);
    return members_bench(argc > 1 ? std::atoi(argv[1]) : 5);
}
