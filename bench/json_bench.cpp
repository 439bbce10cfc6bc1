// Reading objects with many members: an object of N members "k<n>": n (80,000 members make about
// 870 KB), read by the library's own readers (the ordered object, whose insert looks for the key
// among every member first, and the sorted one) and by ours, alone and as the outside input that
// carries such objects (a gateway request's params, the update feed). Prints medians in ms.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bench_timing.hpp"
#include "files/gateway_protocol.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf("%-9s %9s %14s %12s %11s %13s %14s %12s\n", "members", "bytes", "ordered_json", "json", "parse_json",
                "strict", "gateway", "feed");
    for (std::size_t count : {10000, 20000, 40000, 80000}) {
        const std::string object = "{" + members(count) + "}";
        const std::string request = R"({"id":"1","method":"list","params":)" + object + "}";
        const std::string feed = R"({"version":"0.0.63","platforms":{"linux-x86_64":{"url":"https://m/p.tar.gz",)"
                                 R"("signature":"c2ln"}},)" + members(count) + "}";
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
}
