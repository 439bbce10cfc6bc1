// Bridge arguments: any JSON payload is either refused with a text or gives arguments whose
// accessors all work for the command's declared kinds.
#include <cstdlib>
#include <string_view>

#include "shell/dispatcher.hpp"
#include "base/json.hpp"

// The first input byte picks a command and the rest is its JSON payload, so one corpus covers
// different commands; text that is not JSON ends the run early, before extraction.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto& table = orvel::command_table();
    // The remainder keeps the index inside the table: with 10 commands, byte 23 would pick entry
    // 3.
    const auto& spec = table[data[0] % table.size()];
    auto payload = orvel::parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!payload) return 0;
    auto args = orvel::extract_args(spec, *payload);
    if (!args) {
        if (args.error().empty()) std::abort();
        return 0;
    }
    // Walks the declared arguments, not the payload's keys, so optional ones the payload left out
    // are read too. Values are dropped: only a crash or an escaping exception counts as a failure
    // here.
    for (const auto& arg : spec.args) {
        using K = orvel::ArgKind;
        switch (arg.kind) {
            case K::String: (void)args->str(arg.key); break;
            case K::OptString: (void)args->opt_str(arg.key); break;
            case K::Bool: (void)args->boolean(arg.key); break;
            case K::OptBool: (void)args->opt_bool(arg.key); break;
            case K::Int: (void)args->integer(arg.key); break;
            case K::OptInt:
            case K::OptByte: (void)args->opt_int(arg.key); break;
            case K::OptObject:
            case K::OptArray: (void)args->opt_json(arg.key); break;
            case K::OptStrings: (void)args->opt_strings(arg.key); break;
        }
    }
    return 0;
}
