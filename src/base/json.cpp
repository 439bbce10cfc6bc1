#include "base/json.hpp"

#include <set>
#include <vector>

#include "base/text.hpp"

namespace orvel {

namespace {

// A SAX pass that refuses a key given twice in one object (nlohmann keeps the last one).
class DuplicateKeyCheck : public nlohmann::json_sax<Json> {
public:
    std::string duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            duplicate = k;
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }
    std::string error;

private:
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

bool json_depth_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Status check_json_depth(std::string_view text) {
    if (!json_depth_within_limit(text)) return fail(JSON_TOO_DEEP);
    return {};
}

Result<Json> parse_json_strict(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return fail("expected value at line 1 column 1");
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    TRY(check_json_depth(text));
    DuplicateKeyCheck check;
    bool ok = Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, true);
    if (!ok) {
        if (!check.duplicate.empty()) return fail("duplicate field `" + check.duplicate + "`");
        return fail(check.error.empty() ? std::string("invalid JSON") : check.error);
    }
    return parse_json(text);
}

Result<Json> parse_json(std::string_view text) {
    TRY(check_json_depth(text));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const SortedJson& value) {
    return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

std::string json_invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + json_type_description(found) + ", expected " + std::string(expected);
}

Status read_json_text(const Json& value, std::string& out) {
    if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

Status read_json_number(const Json& value, double& out) {
    if (!value.is_number()) return fail(json_invalid_type(value, "f64"));
    out = value.get<double>();
    return {};
}

Status read_json_optional_text(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

std::string json_type_description(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: return "string " + dump_json(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace orvel
