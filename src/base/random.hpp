#pragma once
// The system random generator (getrandom). Its loss stops the program with
// "générateur aléatoire du système indisponible"; `try_random_bytes` reports it instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvel {

void random_bytes(void* out, size_t size);
std::vector<uint8_t> random_bytes(size_t size);
Status try_random_bytes(void* out, size_t size);

}  // namespace orvel
