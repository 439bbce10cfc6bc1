/*
 * Compares exact, case-sensitive spellings, so an empty kind counts as read-only.
 */
#include "agent/turn.hpp"

namespace orvel {

bool is_read_only_kind(std::string_view kind) {
    return kind != "read_write" && kind != "unrestricted" && kind != "uploaded_files";
}

}  // namespace orvel
