#pragma once
// JSON conventions of the core.
//  - `Json` keeps keys in the order they were added: typed records (SessionInfo, ExchangeEntry...)
//    and command replies.
//  - `SortedJson` keeps keys in ascending byte order: objects built key by key (request bodies,
//    the status reply, stored messages). Converting one to `Json` keeps that order.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvel {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Arrays and objects read from outside may nest this deep and no deeper: writing, comparing or
// walking a value recurses once per level, so deeper text is refused before it is parsed.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;
inline constexpr const char* JSON_TOO_DEEP = "JSON trop imbriqué (plus de 256 niveaux)";

// True when no array or object in `text` opens deeper than MAX_JSON_DEPTH levels. Brackets inside
// strings do not count; the text need not be valid JSON (the parser judges that afterwards).
bool json_depth_within_limit(std::string_view text);
// The same check as a Status carrying JSON_TOO_DEEP.
Status check_json_depth(std::string_view text);

// Parses one JSON value, more strictly than nlohmann does on its own: a byte-order mark, a key
// given twice in one object, invalid UTF-8 or text after the value make the text unreadable.
// Surrounding spaces, tabs, carriage returns and newlines are allowed.
Result<Json> parse_json_strict(std::string_view text);

// Lenient parse for outside answers whose form we only read loosely; never throws. Both parses
// refuse text nested deeper than MAX_JSON_DEPTH with JSON_TOO_DEEP.
Result<Json> parse_json(std::string_view text);

// Writes a value compactly; invalid UTF-8 inside strings is replaced, never thrown on.
std::string dump_json(const Json& value);
std::string dump_json(const SortedJson& value);

// Name of a JSON value's type as error texts show it ("a string", "an integer"...).
std::string json_type_description(const Json& value);
// The strict readers' wrong-type text: "invalid type: <found>, expected <expected>".
std::string json_invalid_type(const Json& found, std::string_view expected);
// Reads a JSON string into `out`, or fails with the wrong-type text.
Status read_json_text(const Json& value, std::string& out);
// The same for a number ("f64") and for a string or null.
Status read_json_number(const Json& value, double& out);
Status read_json_optional_text(const Json& value, std::optional<std::string>& out);

}  // namespace orvel
