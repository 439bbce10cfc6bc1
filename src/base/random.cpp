#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace orvel {

Status try_random_bytes(void* out, size_t size) {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t filled = 0;
    while (filled < size) {
        // Large requests come back in pieces (at most 32 MiB each, or less when a signal arrives).
        ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        filled += static_cast<size_t>(n);
    }
    return {};
}

void random_bytes(void* out, size_t size) {
    if (try_random_bytes(out, size).ok()) return;
    std::fputs("générateur aléatoire du système indisponible\n", stderr);
    std::abort();
}

std::vector<uint8_t> random_bytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    random_bytes(bytes.data(), size);
    return bytes;
}

}  // namespace orvel
