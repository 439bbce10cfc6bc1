/*
 * Converts a project record between JSON and SessionInfo. Text first goes through the strict
 * parser, then the parsed value is dispatched on its shape: an object is matched by key name, an
 * array by position, and both paths end in the same field reader. The name table, the reader's
 * switch and the array form share one index order, so a new field must take the same place in
 * each. Writing goes the other way and emits the full set of keys, whatever was present on input.
 */
#include "platform/session_info.hpp"

#include <array>
#include <cmath>
#include <set>

namespace orvel {

// Bytes are compared exactly, so "Server" or " local" gives Unrecognised rather than a nearby
// mode.
StorageMode parse_storage_mode(std::string_view storage) {
    if (storage == "server") return StorageMode::Server;
    if (storage == "local") return StorageMode::Local;
    if (storage == "none") return StorageMode::MemoryOnly;
    if (storage == "plain") return StorageMode::Plain;
    return StorageMode::Unrecognised;
}

namespace {

// The reader's texts follow the usual wording of strict JSON decoders ("missing field `id`",
// "invalid type: integer `5`, expected a string"), which the platform reply readers pass on.
constexpr const char* RECORD_EXPECTATION = "struct SessionInfo";
constexpr const char* ARRAY_EXPECTATION = "struct SessionInfo with 9 elements";
// The first five names, `id` to `created_at`, must be present. The other four keep the defaults of
// SessionInfo when absent, so an object without `storage` reads as "plain".
constexpr size_t REQUIRED_FIELDS = 5;

constexpr std::array<const char*, 9> FIELD_NAMES = {
    "id", "name", "working_dir", "kind", "created_at", "estimated_cost_eur", "model", "storage", "wrapped_key"};

Error invalid_type(const Json& value, std::string_view expected) { return fail(json_invalid_type(value, expected)); }

Status read_text(const Json& value, std::string& out) { return read_json_text(value, out); }

// Reads field number `index` (declaration order) into the record.
Status read_field(size_t index, const Json& value, SessionInfo& info) {
    switch (index) {
        case 0: return read_text(value, info.id);
        case 1: return read_text(value, info.name);
        case 2: return read_text(value, info.working_dir);
        case 3: return read_text(value, info.kind);
        case 4: return read_json_number(value, info.created_at);
        case 5: return read_json_number(value, info.estimated_cost_eur);
        case 6: return read_text(value, info.model);
        case 7: return read_text(value, info.storage);
        // Only index 8, `wrapped_key`, arrives here, because both callers keep the index below
        // FIELD_NAMES.size(). A tenth name would also land here until it had its own case.
        default: return read_json_optional_text(value, info.wrapped_key);
    }
}

Result<SessionInfo> read_object(const Json& object) {
    SessionInfo info;
    std::set<size_t> seen;
    for (const auto& [key, value] : object.items()) {
        size_t index = 0;
        while (index < FIELD_NAMES.size() && key != FIELD_NAMES[index]) ++index;
        if (index == FIELD_NAMES.size()) continue;  // other keys (such as key_check) are dropped
        if (!seen.insert(index).second) return fail("duplicate field `" + key + "`");
        TRY(read_field(index, value, info));
    }
    // Checked after the loop because keys may come in any order. The first gap in declaration
    // order is reported, so an empty object gives "missing field `id`".
    for (size_t index = 0; index < REQUIRED_FIELDS; ++index)
        if (!seen.count(index)) return fail(std::string("missing field `") + FIELD_NAMES[index] + "`");
    return info;
}

Result<SessionInfo> read_array(const Json& array) {
    // Five to nine elements are accepted. An array of six fills the record up to
    // `estimated_cost_eur` and leaves the model, the storage and the wrapped key at their
    // defaults.
    if (array.size() < REQUIRED_FIELDS)
        return fail("invalid length " + std::to_string(array.size()) + ", expected " + ARRAY_EXPECTATION);
    if (array.size() > FIELD_NAMES.size())
        return fail("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
    SessionInfo info;
    for (size_t index = 0; index < array.size(); ++index) TRY(read_field(index, array[index], info));
    return info;
}

// JSON has no notation for NaN or infinity, so such a value is written as null.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

Result<SessionInfo> deserialize_session_info(const Json& value) {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return invalid_type(value, RECORD_EXPECTATION);
}

Result<SessionInfo> parse_session_info(std::string_view json_text) {
    Json value = TRY(parse_json_strict(json_text));
    return deserialize_session_info(value);
}

Json serialize_session_info(const SessionInfo& info) {
    Json out = Json::object();
    out["id"] = info.id;
    out["name"] = info.name;
    out["working_dir"] = info.working_dir;
    out["kind"] = info.kind;
    out["created_at"] = number_or_null(info.created_at);
    out["estimated_cost_eur"] = number_or_null(info.estimated_cost_eur);
    out["model"] = info.model;
    out["storage"] = info.storage;
    out["wrapped_key"] = info.wrapped_key ? Json(*info.wrapped_key) : Json(nullptr);
    return out;
}

}  // namespace orvel
