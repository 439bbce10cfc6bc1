#include "base/json.hpp"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace orvel {

namespace {

// Builds the value of one JSON text as the reader meets it. The ordered object's own insert looks
// for the key among every member first, so a reader that inserts through it spends n² key
// comparisons on an object of n members (an 80,000-member object took seconds). Here a member is
// appended to its object directly, and the key given earlier is looked for among the first few
// members by a plain scan and past them through a hash index of the object's keys.
class ValueBuilder final : public nlohmann::json_sax<Json> {
public:
    // A key given twice in one object: refused, or (as nlohmann does) its last value kept at the
    // place of its first.
    enum class Duplicates { refuse, keep_last };

    explicit ValueBuilder(Duplicates duplicates) : duplicates_(duplicates) {}

    Json value;
    std::optional<std::string> duplicate;  // the key given twice, when refused
    std::string error;                     // the reader's own message

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool v) override { return place(Json(v)); }
    bool number_integer(number_integer_t v) override { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
    // The reader's buffer is cleared before its next token: its text can be taken.
    bool string(string_t& v) override { return place(Json(std::move(v))); }
    bool binary(binary_t& v) override { return place(Json(std::move(v))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        Open& object = open_.back();
        auto& members = members_of(*object.value);
        if (auto found = find_member(object, name)) {
            if (duplicates_ == Duplicates::refuse) {
                duplicate = name;
                return false;
            }
            slot_ = &members[*found].second;
            return true;
        }
        if (object.index) object.index->emplace(name, members.size());
        members.emplace_back(std::move(name), nullptr);
        slot_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    using Members = Json::object_t::Container;
    // Objects up to this many members are searched by a plain scan.
    static constexpr std::size_t SCANNED_MEMBERS = 16;

    struct Open {
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key -> member
    };

    static Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

    static std::optional<std::size_t> find_member(Open& object, const std::string& name) {
        const Members& members = members_of(*object.value);
        if (!object.index && members.size() <= SCANNED_MEMBERS) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == name) return i;
            return std::nullopt;
        }
        if (!object.index) {
            object.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < members.size(); ++i) object.index->emplace(members[i].first, i);
        }
        auto found = object.index->find(name);
        if (found == object.index->end()) return std::nullopt;
        return found->second;
    }

    // Puts a value where the reader is: the whole text, the next element of the open array, or the
    // member whose key came last. Returns where it went. A container stays open until its end, and
    // nothing is added to its parent meanwhile, so the address stays good.
    Json* put(Json&& v) {
        if (open_.empty()) {
            value = std::move(v);
            return &value;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool place(Json&& v) {
        put(std::move(v));
        return true;
    }
    bool open(Json&& empty) {
        open_.push_back(Open{put(std::move(empty)), nullptr});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Duplicates duplicates_;
    std::vector<Open> open_;
    Json* slot_ = nullptr;
};

Result<Json> build_value(std::string_view text, ValueBuilder::Duplicates duplicates) {
    ValueBuilder builder(duplicates);
    try {
        if (Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
            return std::move(builder.value);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (builder.duplicate) return fail("duplicate field `" + *builder.duplicate + "`");
    return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
}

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
    return build_value(text, ValueBuilder::Duplicates::refuse);
}

Result<Json> parse_json(std::string_view text) {
    TRY(check_json_depth(text));
    return build_value(text, ValueBuilder::Duplicates::keep_last);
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
