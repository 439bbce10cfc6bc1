/*
 * Takes a command name and raw JSON arguments to a single reply. start_command does the shared
 * part: it extracts the declared arguments, runs the guards in the order of the spec, then calls
 * the body, which may leave work in finish_on_worker. run_command finishes that work on the
 * calling thread, whereas dispatch_command passes it to a blocking worker, so that a UI command
 * does not hold up the serial queue. Both parts go through run_guarded, which turns a standard
 * exception into an error reply.
 */
#include "shell/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>

#include "base/text.hpp"

namespace orvel {

namespace {

using K = ArgKind;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view description) {
    return format_text("invalid args `{}` for command `{}`: {}", {key, command, description});
}

std::string invalid_type(const Json& found, std::string_view expected) { return json_invalid_type(found, expected); }

// Checks one present, non-null value against its kind; the mismatch description, or nothing.
std::optional<std::string> mismatch(const Json& v, ArgKind kind) {
    // Required and optional kinds share their checks, because extract_args has dealt with null
    // before calling this.
    switch (kind) {
        case K::String:
        case K::OptString:
            if (!v.is_string()) return invalid_type(v, "a string");
            return std::nullopt;
        case K::Bool:
        case K::OptBool:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            return std::nullopt;
        case K::Int:
        case K::OptInt:
            // Tested before the integer check, which also accepts unsigned numbers:
            // 9223372036854775808 would pass it although it does not fit in int64_t.
            if (v.is_number_unsigned() &&
                v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return "invalid value: " + json_type_description(v) + ", expected i64";
            if (!v.is_number_integer()) return invalid_type(v, "i64");
            return std::nullopt;
        case K::OptByte:
            if (!v.is_number_integer()) return invalid_type(v, "u8");
            // 255 passes, while 256 and -1 are reported as invalid values; 1.5 was already refused
            // above as a wrong type.
            if (v.is_number_unsigned() ? v.get<uint64_t>() > 255 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 255))
                return "invalid value: " + json_type_description(v) + ", expected u8";
            return std::nullopt;
        case K::OptObject:
            if (!v.is_object()) return invalid_type(v, "a map");
            return std::nullopt;
        case K::OptArray:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            return std::nullopt;
        case K::OptStrings:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            // The text describes the first item that is not a string, not the array. An empty
            // array passes.
            for (const auto& item : v)
                if (!item.is_string()) return invalid_type(item, "a string");
            return std::nullopt;
    }
    // Reached only by a kind without a case above, which would go unchecked: a new kind needs its
    // own case.
    return std::nullopt;
}

// A kind added here also needs its type name in extract_args, where whatever is neither String nor
// Bool is described as i64.
bool is_required(ArgKind kind) { return kind == K::String || kind == K::Bool || kind == K::Int; }

}  // namespace

std::string unknown_command_text(std::string_view name) { return format_text("Command {} not found", {name}); }

Result<Args> extract_args(const CommandSpec& spec, const Json& args) {
    // A payload such as an array or a string does no harm to a command without arguments. For the
    // others the error names the first declared key.
    if (!args.is_null() && !args.is_object()) {
        if (spec.args.empty()) return Args(Json::object());
        return fail(format_text("command {} expected a value for key {} but the IPC call used a bytes payload",
                                {spec.name, spec.args.front().key}));
    }
    // Holds the declared keys and nothing else: undeclared ones are dropped, and an optional one
    // that is absent or null is stored as null, so a body finds each key it declared.
    Json values = Json::object();
    for (const auto& arg : spec.args) {
        std::string key(arg.key);
        const bool present = args.is_object() && args.contains(key);
        const Json* v = present ? &args.at(key) : nullptr;
        if (!v || v->is_null()) {
            if (is_required(arg.kind)) {
                // A required key that is absent and one that is null get different texts.
                if (!v) return fail(format_text("command {} missing required key {}", {spec.name, arg.key}));
                return fail(invalid_args(arg.key, spec.name, invalid_type(*v, arg.kind == K::String ? "a string"
                                                                           : arg.kind == K::Bool ? "a boolean"
                                                                                                 : "i64")));
            }
            values[key] = nullptr;
            continue;
        }
        if (auto problem = mismatch(*v, arg.kind)) return fail(invalid_args(arg.key, spec.name, *problem));
        values[key] = *v;
    }
    return Args(std::move(values));
}

namespace {

// What one call answered, or what is left to run before it answers.
struct CallOutcome {
    Result<Json> reply;
    // When set, the callers run it and answer with its result, ignoring reply.
    std::function<Result<Json>()> rest;
};

// Runs a part of a call; a body never throws by design, and a library exception is still answered,
// not lost.
Result<Json> run_guarded(const std::function<Result<Json>()>& part) {
    try {
        return part();
    } catch (const std::exception& e) {
        return fail("erreur interne : " + std::string(e.what()));
    }
}

CallOutcome start_command(CommandEnv& env, const CommandSpec& spec, const Json& raw_args) {
    std::function<Result<Json>()> rest;
    Result<Json> reply = run_guarded([&]() -> Result<Json> {
        // The arguments and the call end with this lambda, before rest runs: work that a body
        // leaves for later must own what it takes from them.
        Args args = TRY(extract_args(spec, raw_args));
        Checked checked;
        for (Guard guard : spec.guards) TRY(run_guard(guard, env.state, checked));
        // Comes after the guards, so a failed guard is reported first.
        if (!spec.body) return fail("fonction pas encore disponible : " + std::string(spec.name));
        CommandCall call{env, args, std::move(checked)};
        Result<Json> answered = spec.body(call);
        rest = std::move(call.finish_on_worker);
        return answered;
    });
    // An error from the body is final, and work it had already set aside must not run.
    if (!reply) rest = nullptr;
    return {std::move(reply), std::move(rest)};
}

}  // namespace

Result<Json> run_command(CommandEnv& env, const CommandSpec& spec, const Json& raw_args) {
    CallOutcome outcome = start_command(env, spec, raw_args);
    if (outcome.rest) return run_guarded(outcome.rest);
    return std::move(outcome.reply);
}

bool dispatch_command(CommandEnv& env, const std::string& name, Json args, ReplyFn reply) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    // The job keeps a reference to env and the pointer to the spec, so both must outlive it.
    auto job = [&env, spec, args = std::move(args), reply = std::move(reply)]() mutable {
        CallOutcome outcome = start_command(env, *spec, args);
        if (!outcome.rest) {
            reply(std::move(outcome.reply));
            return;
        }
        env.runtime.spawn_blocking([rest = std::move(outcome.rest), reply = std::move(reply)] {
            reply(run_guarded(rest));
        });
    };
    if (spec->mode == RunMode::UI)
        env.runtime.run_serial(std::move(job));
    else
        env.runtime.spawn_blocking(std::move(job));
    // Says only that the call was handed over; the result arrives through reply, possibly after
    // this returns.
    return true;
}

}  // namespace orvel
