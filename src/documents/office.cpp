#include "documents/office.hpp"

namespace orvel {

void prepare_python_at_startup(std::filesystem::path) {
    // The runtime is installed on first use until the background preparation is built.
}

}  // namespace orvel
