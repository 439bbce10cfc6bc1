/*
 * Turns one JSON message into one reply: the request is read and checked, the method it names runs
 * on the current project folder, and the outcome is returned with the request's id.
 * read_incoming_request goes over the text twice, first to check its shape and then to build the
 * value. In the first pass CountingIterator and RequestShape share a byte counter, which lets a
 * fault name its line and column. handle_gateway_request then picks one of the run functions and
 * turns their failures, like those of the reading, into error replies; serialize_gateway_reply
 * makes the text to send.
 */
#include "files/gateway_protocol.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <set>
#include <vector>

#include "files/fileops.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

// ---- reading a request --------------------------------------------------------------------------

// A character iterator that remembers how far the JSON reader has read, so that faults of shape
// found during the reading can say where they are.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // Copies share the counter through the pointer, which must outlive them all. It may be null
    // for an iterator that only marks the end.
    CountingIterator(const char* at, const char* begin, std::size_t* consumed)
        : at_(at), begin_(begin), consumed_(consumed) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        // Taking the larger value keeps the count from going back when an older copy is moved
        // forward again.
        if (consumed_) *consumed_ = std::max(*consumed_, static_cast<std::size_t>(at_ - begin_));
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only the position is compared, so an iterator with a counter can equal the end mark without
    // one.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_ = nullptr;
    const char* begin_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// " at line L column C" for a place counted in bytes from the start of the text.
std::string place_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

bool is_number_character(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Follows the reading of one message and checks its shape as it goes: which members the request
// has, given twice or of the wrong type, and how many elements its array form holds.
class RequestShape : public nlohmann::json_sax<Json> {
public:
    // consumed is the caller's counter, kept by reference because it moves on while the reader
    // calls the methods below. Returning false from one of them ends the reading.
    RequestShape(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

    std::optional<std::string> fault;  // the first fault of shape, with its place
    std::string syntax_error;          // the JSON reader's own message
    std::set<std::string> members;     // "id", "method", "params" present (object form)
    // Counts the direct elements of the outer array only: ["a","b",[1,2]] gives 3.
    std::size_t array_length = 0;
    // The bytes read when the outermost bracket closed; faults known only at the end, a missing
    // field or a wrong length, are placed here.
    std::size_t container_end = 0;

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) override { return number(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(Json(v)); }
    bool string(string_t& v) override { return scalar(Json(v)); }
    bool binary(binary_t&) override { return scalar(Json(nullptr)); }

    // An empty container stands for the whole value, since the checks need only its type.
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        // Names inside nested objects do not count: an "id" within params is not the request's id.
        if (depth_ != 1) return true;
        // Recorded for unknown names too; otherwise the value of an unknown member that follows
        // "id" would be checked as if it were the id.
        current_member_ = name;
        if (!is_member(name)) return true;
        // Only the three known members are refused when repeated.
        if (!members.insert(name).second) return stop("duplicate field `" + name + "`", consumed_);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        syntax_error = e.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (auto bracket = syntax_error.find("] "); syntax_error.rfind("[json.exception", 0) == 0 &&
                                                    bracket != std::string::npos)
            syntax_error.erase(0, bracket + 2);
        return false;
    }

private:
    enum class Form { unknown, object, array };

    static bool is_member(const std::string& name) {
        return name == "id" || name == "method" || name == "params";
    }

    // Since false ends the reading, no later fault can replace this one.
    bool stop(const std::string& message, std::size_t offset) {
        fault = message + place_text(text_, offset);
        return false;
    }

    // Which member the value at depth 1 fills: "id" and "method" must be texts.
    bool needs_text() const {
        if (form_ == Form::object) return current_member_ == "id" || current_member_ == "method";
        // In array form the first two elements are id and method; the third, the params, may be of
        // any type.
        return array_length < 2;
    }

    bool member_value(const Json& value, std::size_t end) {
        // Must come before the count is raised. For ["a",5] the count is still 1 when 5 arrives,
        // so 5 is held to be the method and refused.
        bool text_needed = needs_text();
        if (form_ == Form::array) ++array_length;
        if (text_needed && !value.is_string())
            return stop(json_invalid_type(value, "a string"), end);
        return true;
    }

    // Reached by a lone text, number, true, false or null; only an object or an array can hold a
    // request.
    bool top_level_value(const Json& value, std::size_t end) {
        return stop(json_invalid_type(value, "struct IncomingRequest"), end);
    }

    bool number(const Json& value) {
        std::size_t end = consumed_;
        // The reader looks one character past a number before it knows the number has ended.
        if (end > 0 && end <= text_.size() && !is_number_character(text_[end - 1])) --end;
        return value_at(value, end);
    }
    // Texts and literals end with their own last character, so the count needs no correction.
    bool scalar(const Json& value) { return value_at(value, consumed_); }

    bool value_at(const Json& value, std::size_t end) {
        if (depth_ == 0) return top_level_value(value, end);
        if (depth_ == 1) return member_value(value, end);
        return true;
    }

    bool open(const Json& empty) {
        if (depth_ == 0) {
            form_ = empty.is_object() ? Form::object : Form::array;
        } else if (depth_ == 1) {
            // Checked before the depth is raised, while the container still counts as a member: an
            // object given as "id" is refused at its opening brace.
            if (!member_value(empty, consumed_)) return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 0) container_end = consumed_;
        return true;
    }

    std::string_view text_;
    const std::size_t& consumed_;
    int depth_ = 0;
    Form form_ = Form::unknown;
    std::string current_member_;
};

// ---- the methods --------------------------------------------------------------------------------

std::string text_param(const Json& params, const char* name, std::string fallback) {
    // A parameter of the wrong type is treated like a missing one: for list, both {} and
    // {"path":5} mean ".".
    if (!params.is_object()) return fallback;
    auto found = params.find(name);
    if (found == params.end() || !found->is_string()) return fallback;
    return found->get<std::string>();
}

std::vector<std::string> paragraphs_param(const Json& params) {
    std::vector<std::string> paragraphs;
    if (!params.is_object()) return paragraphs;
    auto found = params.find("paragraphs");
    if (found == params.end() || !found->is_array()) return paragraphs;
    // Elements that are not texts are left out, so ["a",1,"b"] gives two paragraphs. A missing
    // list gives none, and the document is still written.
    for (const auto& element : *found)
        if (element.is_string()) paragraphs.push_back(element.get<std::string>());
    return paragraphs;
}

FileResult<Json> run_read(const std::filesystem::path& folder, const Json& params) {
    auto content = read_workdir_file(folder, get_path_param(params));
    if (!content) return std::move(content).take_error();
    return make_content_result(std::move(*content));
}

FileResult<Json> run_write(const std::filesystem::path& folder, const Json& params) {
    // A write without content writes an empty text.
    TRY(write_workdir_file(folder, get_path_param(params), text_param(params, "content", "")));
    return make_ok_result();
}

FileResult<Json> run_list(const std::filesystem::path& folder, const Json& params) {
    auto names = list_workdir(folder, text_param(params, "path", "."));
    if (!names) return std::move(names).take_error();
    // The names are the result themselves, not wrapped in an object as the content of a read is.
    return Json(std::move(*names));
}

FileResult<Json> run_status(const std::filesystem::path& folder) {
    Json result = Json::object();
    // A folder name may hold bytes that are not UTF-8, which JSON text cannot carry.
    result["working_dir"] = to_valid_utf8(folder.string());
    return result;
}

FileResult<Json> run_read_docx(const std::filesystem::path& folder, const Json& params) {
    return make_content_result(TRY(read_workdir_docx(folder, get_path_param(params))));
}

FileResult<Json> run_write_docx(const std::filesystem::path& folder, const Json& params) {
    TRY(write_workdir_docx(folder, get_path_param(params), paragraphs_param(params)));
    return make_ok_result();
}

GatewayReply failed_reply(std::string id, std::string error) {
    // A failed reply has an error and no result; a successful one is the reverse.
    return GatewayReply{std::move(id), std::nullopt, std::move(error)};
}

}  // namespace

Result<IncomingRequest> read_incoming_request(std::string_view text) {
    // The JSON reader would skip a UTF-8 byte order mark without complaint, so it is refused here
    // by its three bytes.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return fail("expected value at line 1 column 1");
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    // Comes before both passes, so a text refused here is never parsed.
    TRY(check_json_depth(text));

    std::size_t consumed = 0;
    RequestShape shape(text, consumed);
    CountingIterator first(text.data(), text.data(), &consumed);
    // The end mark gets no counter, as it is only compared with.
    CountingIterator last(text.data() + text.size(), text.data(), nullptr);
    // The final true asks for strict reading: anything but white space after the value is an
    // error.
    bool read = Json::sax_parse(first, last, &shape, nlohmann::detail::input_format_t::json, true);
    // Tested before read, because a fault of shape also makes read false but leaves no message
    // from the reader.
    if (shape.fault) return fail(*shape.fault);
    if (!read) return fail(shape.syntax_error.empty() ? std::string("invalid JSON") : shape.syntax_error);

    // The first pass has settled that this is an object or an array and that any id and method are
    // texts, so the conversions below meet the type they expect.
    auto value = TRY(parse_json(text));
    IncomingRequest request;
    if (value.is_array()) {
        // Two elements are enough, as params may be left out. A longer array has been read to its
        // end, so the message gives the real count.
        if (shape.array_length < 2 || shape.array_length > 3)
            return fail("invalid length " + std::to_string(shape.array_length) +
                        ", expected struct IncomingRequest with 3 elements" + place_text(text, shape.container_end));
        request.id = value[0].get<std::string>();
        request.method = value[1].get<std::string>();
        if (shape.array_length == 3) request.params = value[2];
        return request;
    }
    // When both are missing, "id" is the one reported.
    for (const char* name : {"id", "method"})
        if (!shape.members.count(name))
            return fail(std::string("missing field `") + name + "`" + place_text(text, shape.container_end));
    request.id = value["id"].get<std::string>();
    request.method = value["method"].get<std::string>();
    if (auto params = value.find("params"); params != value.end()) request.params = *params;
    return request;
}

GatewayReply handle_gateway_request(std::string_view text, const WorkingDirCell& working_dir) {
    auto request = read_incoming_request(text);
    // Without a valid request no id is taken over, even if one was read before the fault, so the
    // reply carries "?".
    if (!request) return failed_reply("?", "requête invalide : " + request.error());

    std::optional<std::filesystem::path> folder;
    // Taken once into a local value, so the whole request works on one folder even if the setting
    // changes meanwhile. The cell itself may be null.
    if (working_dir) folder = working_dir->get();
    // This comes before the method is looked at, so without a folder even "status" or an unknown
    // method gets this answer.
    if (!folder || folder->empty()) return failed_reply(request->id, "no_working_dir");

    const std::string& method = request->method;
    const Json& params = request->params;
    std::optional<FileResult<Json>> outcome;
    if (method == "read") outcome.emplace(run_read(*folder, params));
    else if (method == "write") outcome.emplace(run_write(*folder, params));
    else if (method == "list") outcome.emplace(run_list(*folder, params));
    else if (method == "status") outcome.emplace(run_status(*folder));
    else if (method == "read_docx") outcome.emplace(run_read_docx(*folder, params));
    else if (method == "write_docx") outcome.emplace(run_write_docx(*folder, params));
    else return failed_reply(request->id, "méthode inconnue : " + method);

    if (!*outcome) return failed_reply(request->id, outcome->error_text());
    // The first star opens the optional, the second the result inside it, which the test above has
    // found to be a success.
    return GatewayReply{request->id, std::move(**outcome), std::nullopt};
}

std::string get_path_param(const Json& params) { return text_param(params, "path", ""); }

Json make_ok_result() {
    Json result = Json::object();
    result["ok"] = true;
    return result;
}

Json make_content_result(std::string text) {
    Json result = Json::object();
    result["content"] = std::move(text);
    return result;
}

std::string serialize_gateway_reply(const GatewayReply& reply) {
    Json out = Json::object();
    out["id"] = reply.id;
    // Only what is set is written, so the receiver can tell success from failure by which member
    // is present.
    if (reply.result) out["result"] = *reply.result;
    if (reply.error) out["error"] = *reply.error;
    return dump_json(out);
}

}  // namespace orvel
