// Tool calls of a model answer. The first byte picks the form: the whole input as one element of
// `tool_calls` (read leniently), or as the arguments text of a call. The arguments come out as an
// object or as one of the texts the model is given back; source markers are numbered without
// touching anything else of the text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/tool_calls.hpp"
#include "base/json.hpp"

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

void check_arguments(const orvel::ToolCall& call, const std::optional<std::string>& finish_reason) {
    auto arguments = orvel::parse_tool_arguments(call, finish_reason);
    if (arguments) {
        if (!arguments->is_object()) std::abort();
        (void)orvel::annotate_tool_result(call.name, *arguments, "[S?] passage\ntexte");
        return;
    }
    const std::string& error = arguments.error();
    if (error.empty()) std::abort();
    if (!starts_with(error, orvel::INVALID_ARGUMENTS_PREFIX) && error != orvel::ARGUMENTS_NOT_OBJECT &&
        error.find(call.name) == std::string::npos)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::optional<std::string> finish_reason =
        (data[0] & 1) ? std::optional<std::string>("length") : std::optional<std::string>("stop");

    if (data[0] & 2) {
        auto element = orvel::parse_json(text);
        if (!element) return 0;
        check_arguments(orvel::read_tool_call(orvel::SortedJson(*element)), finish_reason);
    } else {
        orvel::ToolCall call;
        call.name = "read_file";
        call.arguments = std::string(text);
        check_arguments(call, finish_reason);
    }

    // Numbering changes only the markers at line starts.
    std::uint64_t next = 1;
    std::string numbered = orvel::number_source_markers(text, next);
    if (next == 1 && numbered != text) std::abort();
    return 0;
}
