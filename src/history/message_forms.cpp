// The forms a message takes between the stores, the model and the page, and automatic titles.
#include "history/message_forms.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <utility>

#include "base/text.hpp"
#include "vault/sealed.hpp"

namespace orvel {

// ---- message forms ---------------------------------------------------------------------------

SortedJson strip_message_meta(const SortedJson& message) {
    if (!message.is_object()) return SortedJson::object();
    SortedJson stripped = message;
    // Erasing a key that is absent does nothing, so a message that was never stored passes through
    // unchanged.
    for (const char* key : {"id", "created_at", "feedback"}) stripped.erase(key);
    return stripped;
}

namespace {

std::string described(const SortedJson& value) { return json_type_description(Json(value)); }

// Looks for `role` before the other keys, so an element with both a missing role and a bad
// `created_at` reports the role. A missing `content` is accepted and leaves the field at its
// initial value.
Result<ChatMessage> read_chat_message(const SortedJson& element) {
    if (!element.is_object()) return fail("invalid type: " + described(element) + ", expected struct ChatMessage");
    ChatMessage message;
    auto role = element.find("role");
    if (role == element.end()) return fail("missing field `role`");
    if (!role->is_string()) return fail("invalid type: " + described(*role) + ", expected a string");
    message.role = role->get<std::string>();
    for (auto it = element.begin(); it != element.end(); ++it) {
        if (it.key() == "role") continue;
        if (it.key() == "content") {
            message.content = it.value();
        } else if (it.key() == "created_at") {
            // A null time leaves `created_at` unset, just as an absent key does, and
            // messages_to_json writes null for both.
            if (it->is_number()) message.created_at = it->get<double>();
            else if (!it->is_null()) return fail("invalid type: " + described(*it) + ", expected f64");
        } else {
            // Keys without a field of their own are carried along here and come back out as
            // top-level keys in messages_to_json.
            message.extra.emplace(it.key(), it.value());
        }
    }
    return message;
}

// JSON has no way to write NaN or infinity, so these become null before they reach a document.
SortedJson number_or_null(double value) { return std::isfinite(value) ? SortedJson(value) : SortedJson(nullptr); }

}  // namespace

Result<std::vector<ChatMessage>> to_chat_messages(const std::vector<SortedJson>& messages) {
    std::vector<ChatMessage> records;
    records.reserve(messages.size());
    for (const auto& element : messages) {
        auto record = read_chat_message(element);
        if (!record) return fail(UNREADABLE_HISTORY_PREFIX + record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

std::string messages_to_json(std::vector<ChatMessage> messages) {
    Json array = Json::array();
    for (auto& message : messages) {
        Json object = Json::object();
        object["role"] = std::move(message.role);
        object["content"] = Json(message.content);
        // Records made by read_chat_message never hold `role`, `content` or `created_at` in
        // `extra`, so this loop cannot overwrite the two keys set above.
        for (auto& [key, value] : message.extra) object[key] = Json(value);
        object["created_at"] = message.created_at ? Json(number_or_null(*message.created_at)) : Json(nullptr);
        array.push_back(std::move(object));
    }
    return dump_json(array);
}

namespace {

SortedJson unreadable_message() { return SortedJson{{"role", "error"}, {"content", UNREADABLE_MESSAGE_TEXT}}; }

// Each step returns its own failure, but open_stored_message drops the reason and shows one fixed
// text. The label is built from the project id, so it has to match the one the text was sealed
// under.
Result<SortedJson> open_message_object(const Vault& vault, const ProjectRef& project, std::string_view sealed) {
    auto key = TRY(load_project_key(vault, project.id, project.wrapped_key));
    auto plaintext = TRY(open_value(key, sealed, label::project_text(project.id)));
    auto value = TRY(parse_json(plaintext));
    if (!value.is_object()) return fail("not an object");
    return SortedJson(value);
}

}  // namespace

SortedJson open_stored_message(const Vault& vault, const ProjectRef& project, std::string_view sealed,
                               const SortedJson& id, double created_at, const std::optional<SortedJson>& feedback) {
    auto opened = open_message_object(vault, project, sealed);
    SortedJson message = opened ? std::move(*opened) : unreadable_message();
    if (!message.contains("content")) message["content"] = nullptr;
    // Set after opening, so the stored id and time replace any values the sealed object may carry
    // under these keys.
    message["id"] = id;
    message["created_at"] = number_or_null(created_at);
    if (feedback) message["feedback"] = *feedback;
    return message;
}

// ---- automatic titles -------------------------------------------------------------------------

namespace {

constexpr std::size_t TITLE_MAX_CHARS = 60;

// Gives at least one line, even for empty text, and "a\n" gives "a" and "". The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// The words of a line (runs of Unicode white space between them dropped), joined by one space.
std::string collapse_white_space(std::string_view line) {
    std::string out;
    bool pending_space = false;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(line.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        // Advances `i` past one character and gives a negative `c` for malformed UTF-8, which
        // therefore counts as part of a word and is copied as it stands.
        U8_NEXT(reinterpret_cast<const uint8_t*>(line.data()), i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // White space is only noted here and written before the next word, so none appears at
            // either end: "  a \t b " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

}  // namespace

std::string shorten_title(std::string_view text) {
    std::string line;
    for (auto candidate : split_lines(text)) {
        if (is_blank_unicode(candidate)) continue;
        line = collapse_white_space(candidate);
        break;
    }
    if (line.empty()) return DEFAULT_CONVERSATION_TITLE;
    if (utf8_length(line) <= TITLE_MAX_CHARS) return line;

    // The limit counts characters while substr counts bytes, so utf8_prefix converts one to the
    // other and an accented letter is not split.
    std::string cut = line.substr(0, utf8_prefix(line, TITLE_MAX_CHARS));
    auto space = cut.rfind(' ');
    // Drops the word the cut may have broken. A single long word without spaces keeps its first 60
    // characters.
    if (space != std::string::npos && space != 0) cut.resize(space);
    while (!cut.empty() && std::string_view(" ,.:;").find(cut.back()) != std::string_view::npos) cut.pop_back();
    // The mark is added after the limit was applied, so a shortened title can reach 61 characters.
    return cut + "…";
}

// A workflow title wins over both text and images. The mark is not white space, so an empty
// workflow title gives "▶" and not the default title.
std::string derive_auto_title(const SortedJson& message, std::string_view text, const std::vector<std::string>& images) {
    if (message.is_object()) {
        auto workflow = message.find("workflow_title");
        if (workflow != message.end() && workflow->is_string())
            return shorten_title(WORKFLOW_TITLE_MARK + workflow->get<std::string>());
    }
    if (is_blank_unicode(text) && !images.empty()) return shorten_title(IMAGE_TITLE);
    return shorten_title(text);
}


// Goes through the JSON text so that the page gets exactly what messages_to_json writes,
// non-finite numbers as null included. A message that cannot be read fails the call, while text
// that does not parse back gives an empty list.
Result<Json> chat_messages_reply(const std::vector<SortedJson>& stored) {
    auto messages = TRY(to_chat_messages(stored));
    auto parsed = parse_json(messages_to_json(std::move(messages)));
    return parsed ? *parsed : Json::array();
}

}  // namespace orvel
