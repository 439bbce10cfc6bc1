/*
 * Serves the current project folder over HTTP on a local port, with JSON replies. Each request
 * first passes the checks made on its headers alone; a write's body is then read, within a limit,
 * and `answer` hands the whole to handle_local_request, which picks the route. Routes return a
 * LocalReply, which `send` copies into the library's response. Handling runs under one mutex, but
 * a file's text is produced afterwards, while the connection sends it. The token, the folder cell
 * and the port are set before the listening thread starts, since connection threads read them
 * without a lock.
 */
#include "files/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "files/bounded_http_server.hpp"
#include "files/read_answer.hpp"
#include "os/atomic_file.hpp"

namespace orvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";
constexpr std::string_view BEARER_PREFIX = "Bearer ";
// The origin of the program's own page (its custom URI scheme); no other page may call us.
constexpr std::string_view APP_PAGE_ORIGIN = "orvel://app";
constexpr std::string_view BUSY_READING_TEXT = "trop de fichiers en cours d’envoi : réessayez dans un instant";
constexpr const char* FAILURE_TITLE = "Impossible de démarrer";
constexpr const char* ANOTHER_INSTANCE_TEXT =
    "Une autre instance de l'application est déjà lancée.\n\nCette fenêtre va se fermer : utilisez l'instance "
    "déjà ouverte.";

// ---- Request pieces -------------------------------------------------------------------------

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Both the early refusal and the routing rely on this list: a new writing route has to be added
// here to ask for the token and to have its body read.
bool is_guarded_write(std::string_view method, std::string_view path) {
    return method == "POST" && (path == "/write" || path == "/write_docx");
}

// Only A to Z are folded, whatever the locale, which is enough for header names; other bytes must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The values of every header of that name (in any ASCII case).
std::vector<std::string_view> header_values(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [header, value] : headers)
        if (equals_ignoring_ascii_case(header, name)) values.push_back(value);
    return values;
}

// The flag makes `send` add the WWW-Authenticate header that HTTP expects beside a 401.
LocalReply unauthorized() {
    LocalReply reply = respond_error_json(401, "unauthorized");
    reply.bearer_challenge = true;
    return reply;
}

// ---- Request bodies -------------------------------------------------------------------------

struct WriteBody {
    std::string path;
    std::string content;
};

struct WriteDocxBody {
    std::string path;
    std::vector<std::string> paragraphs;
};

// " at line L column C" of the body's last character that is not white space: where a reader
// notices a missing field or a wrong shape.
std::string end_position(std::string_view text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) end = 0;
    size_t line = 1, column = 0;
    for (size_t i = 0; i < text.size() && i <= end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The JSON library's own message without its "[json.exception...] " tag.
std::string reader_message(const std::string& message) {
    if (message.rfind("[json.exception.", 0) == 0) {
        size_t close = message.find("] ");
        if (close != std::string::npos) return message.substr(close + 2);
    }
    return message;
}

// Stops at the first item that is not a text. `out` may then hold the earlier ones, but the caller
// drops its body on failure.
Status read_paragraphs(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return fail(json_invalid_type(value, "a sequence"));
    out.clear();
    for (const Json& item : value) {
        std::string text;
        TRY(read_json_text(item, text));
        out.push_back(std::move(text));
    }
    return {};
}

// Both bodies have two required fields; an array of the two values in order is the same body.
template <class Body, class ReadSecond>
Result<Body> parse_two_field_body(std::string_view text, const char* body_name, const char* second_name,
                                  ReadSecond read_second) {
    auto parsed = parse_json_strict(text);
    if (!parsed) {
        std::string message = reader_message(parsed.error());
        // Only the duplicate field message gets a position here; the reader's other messages are
        // passed on as they are, less their tag.
        if (message.rfind("duplicate field", 0) == 0) message += end_position(text);
        return fail(message);
    }
    const Json& value = *parsed;
    // Both pointers lead into `parsed`, which therefore has to live until the two values have been
    // read.
    const Json* first = nullptr;
    const Json* second = nullptr;
    if (value.is_object()) {
        auto path = value.find("path");
        // The path is looked for first, so an empty object is reported as missing `path`, whatever
        // the second field is.
        if (path == value.end()) return fail("missing field `path`" + end_position(text));
        auto other = value.find(second_name);
        if (other == value.end()) return fail(std::string("missing field `") + second_name + "`" + end_position(text));
        first = &*path;
        second = &*other;
    } else if (value.is_array()) {
        if (value.size() != 2)
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + body_name +
                        " with 2 elements" + end_position(text));
        first = &value[0];
        second = &value[1];
    } else {
        return fail(json_invalid_type(value, std::string("struct ") + body_name) + end_position(text));
    }
    Body body;
    if (auto s = read_json_text(*first, body.path); !s) return fail(s.error() + end_position(text));
    if (auto s = read_second(*second, body); !s) return fail(s.error() + end_position(text));
    return body;
}

// The field's name serves both to find the value in an object and to word the error; in an array
// only the position counts.
Result<WriteBody> parse_write_body(std::string_view text) {
    return parse_two_field_body<WriteBody>(text, "WriteBody", "content", [](const Json& v, WriteBody& body) {
        return read_json_text(v, body.content);
    });
}

Result<WriteDocxBody> parse_write_docx_body(std::string_view text) {
    return parse_two_field_body<WriteDocxBody>(text, "WriteDocxBody", "paragraphs",
                                               [](const Json& v, WriteDocxBody& body) {
                                                   return read_paragraphs(v, body.paragraphs);
                                               });
}

// The body as UTF-8 text, or the reply that refuses it.
Result<std::string> read_body_text(const LocalRequest& request) {
    // Requests answered before routing carry no reader and count as having an empty body.
    if (!request.read_body) return std::string();
    auto bytes = request.read_body();
    if (!bytes) return fail("lecture du corps impossible : " + bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("lecture du corps impossible : stream did not contain valid UTF-8");
    return std::move(*bytes);
}

// ---- Routes ---------------------------------------------------------------------------------

LocalReply file_error(const FileOpError& error) { return respond_error_json(400, format_fileop_error(error)); }

LocalReply ok_reply() { return respond_json(Json{{"ok", true}}); }

// No folder chosen gives a null `working_dir`, not an error. A folder's name may hold bytes that
// are not UTF-8, which JSON text cannot carry, hence the conversion.
LocalReply status_route(const std::optional<fs::path>& folder) {
    Json body = Json::object();
    body["working_dir"] = folder ? Json(to_valid_utf8(folder->string())) : Json(nullptr);
    body["port"] = LOCAL_SERVICE_PORT;
    return respond_json(body);
}

// Without a usable `path` in the query, the project folder itself is listed.
LocalReply list_route(const fs::path& folder, std::string_view target) {
    auto names = list_workdir(folder, parse_path_query(target).value_or("."));
    if (!names) return file_error(names.error());
    return respond_json_list(*names);
}

// The file's text, sent piece by piece (files/read_answer.hpp), or the refusal of a file of more
// than `max_bytes`: no more than one byte past the limit is read, even from a file that grows.
LocalReply read_route(const fs::path& folder, std::string_view target, std::size_t max_bytes) {
    auto file = open_workdir_file(folder, parse_path_query(target).value_or(""));
    if (!file) return file_error(file.error());
    // There are three outcomes to tell apart: an error while reading, an empty optional for a file
    // past the limit, and an answer ready to send. The last has already been checked whole, so a
    // file that is not UTF-8 still gets a proper 400 instead of a broken reply.
    auto answer = ReadAnswer::measure(std::move(file).value(), max_bytes);
    if (!answer) return file_error(answer.error());
    if (!*answer) return respond_error_json(400, read_too_large_text(max_bytes));
    LocalReply reply;
    // Shared ownership keeps the open file alive after this reply is gone: the library's content
    // provider holds its own copy of the pointer until the sending ends.
    reply.streamed = std::make_shared<ReadAnswer>(std::move(**answer));
    return reply;
}

// Unlike /read, the extracted text is held whole and sent as an ordinary JSON body.
LocalReply read_docx_route(const fs::path& folder, std::string_view target) {
    auto text = read_workdir_docx(folder, parse_path_query(target).value_or(""));
    if (!text) return file_error(text.error());
    return respond_json(Json{{"content", *text}});
}

// The body is parsed in full before the file operation is called, so malformed JSON leaves the
// folder untouched.
LocalReply write_route(const fs::path& folder, std::string_view body_text) {
    auto body = parse_write_body(body_text);
    if (!body) return respond_error_json(400, "json invalide : " + body.error());
    if (auto written = write_workdir_file(folder, body->path, body->content); !written)
        return file_error(written.error());
    return ok_reply();
}

LocalReply write_docx_route(const fs::path& folder, std::string_view body_text) {
    auto body = parse_write_docx_body(body_text);
    if (!body) return respond_error_json(400, "json invalide : " + body.error());
    if (auto written = write_workdir_docx(folder, body->path, body->paragraphs); !written)
        return file_error(written.error());
    return ok_reply();
}

}  // namespace

// ---- Handling one request -------------------------------------------------------------------

bool write_token_accepted(const std::optional<std::string>& write_token,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
    // With no token set, or a blank one, every write is refused; otherwise an empty token would be
    // matched by a bare "Bearer ".
    if (!write_token || is_blank_unicode(*write_token)) return false;
    const std::string* value = nullptr;
    int count = 0;
    // All the headers are gone through, because a repeated Authorization is refused rather than
    // settled by taking the first or the last. Exactly one match also means that `value` is not
    // null below.
    for (const auto& [name, header_value] : headers) {
        if (!equals_ignoring_ascii_case(name, "Authorization")) continue;
        ++count;
        value = &header_value;
    }
    if (count != 1) return false;
    // The scheme is compared with its exact case and its single space; whatever follows, further
    // spaces included, is taken as the token.
    if (value->size() < BEARER_PREFIX.size() || value->compare(0, BEARER_PREFIX.size(), BEARER_PREFIX) != 0)
        return false;
    std::string_view presented = std::string_view(*value).substr(BEARER_PREFIX.size());
    // An ordinary comparison may stop at the first differing byte, so its duration would tell how
    // much of the token was right.
    return equal_constant_time(as_bytes(presented), as_bytes(*write_token));
}

std::optional<LocalReply> refuse_foreign_request(const std::vector<std::pair<std::string, std::string>>& headers,
                                                 int port) {
    // A page whose name was rebound to 127.0.0.1 still sends its own name as the Host.
    const std::string port_text = ":" + std::to_string(port);
    // A missing or repeated Host becomes an empty text, which matches neither name. The port has
    // to be there: when listening on 8080, "LOCALHOST:8080" passes and "localhost" alone does not.
    auto hosts = header_values(headers, "Host");
    const std::string host = hosts.size() == 1 ? lower_ascii(hosts.front()) : std::string();
    if (host != "127.0.0.1" + port_text && host != "localhost" + port_text)
        return respond_error_json(421, "hôte non autorisé");
    // Browsers name the calling page in Origin: only our own page may call.
    auto origins = header_values(headers, "Origin");
    // A request without Origin passes, since programs other than browsers do not usually send one;
    // two Origin headers are refused even when both name our page.
    if (!origins.empty() && (origins.size() != 1 || origins.front() != APP_PAGE_ORIGIN))
        return respond_error_json(403, "origine non autorisée");
    return std::nullopt;
}

std::string read_too_large_text(std::size_t max_bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    // 2097152 is written "2 Mio", while 2097153, not a whole number of MiB, is written "2097153
    // octets".
    const std::string limit = max_bytes % MIB == 0 ? std::to_string(max_bytes / MIB) + " Mio"
                                                   : std::to_string(max_bytes) + " octets";
    return "fichier trop volumineux pour être lu ici (plus de " + limit + ")";
}

LocalReply handle_local_request(const LocalRequest& request, const std::optional<std::string>& write_token,
                                const WorkingDirCell& working_dir, std::size_t max_read_bytes) {
    const std::string_view path = path_of(request.target);
    // The token is checked here as well as before the body is read, so that a caller reaching this
    // function directly meets the same rule. It comes ahead of the folder check, so a caller
    // without the token does not learn whether a folder is open.
    if (is_guarded_write(request.method, path) && !write_token_accepted(write_token, request.headers))
        return unauthorized();

    // The folder is taken once, so the whole request works on the same one even if another project
    // is opened meanwhile. A null cell counts as no folder.
    const std::optional<fs::path> folder = working_dir ? working_dir->get() : std::nullopt;
    const bool get = request.method == "GET";
    const bool known = (get && (path == "/status" || path == "/list" || path == "/read" || path == "/read_docx")) ||
                       is_guarded_write(request.method, path);
    // Past this point the method and the path are known to go together, which lets the last return
    // of each branch stand without a test: /read_docx for GET, /write_docx for POST. A new route
    // added to `known` needs its own test before them.
    if (!known) return respond_error_json(404, "not_found");
    // Status has to come before the folder check, as it is also the way to learn that no folder is
    // set.
    if (path == "/status") return status_route(folder);
    if (!folder) return respond_error_json(400, "no_working_dir");

    if (get) {
        if (path == "/list") return list_route(*folder, request.target);
        if (path == "/read") return read_route(*folder, request.target, max_read_bytes);
        return read_docx_route(*folder, request.target);
    }
    auto body = read_body_text(request);
    if (!body) return respond_error_json(400, body.error());
    if (path == "/write") return write_route(*folder, *body);
    return write_docx_route(*folder, *body);
}

// "/read?x=1&path=a%20b" gives "a b". The first `path` decides. The search ends with nothing at a
// pair without "=", so "?x&path=a" has no path, and a value that is not UTF-8 once decoded gives
// nothing as well.
std::optional<std::string> parse_path_query(std::string_view target) {
    size_t mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    for (;;) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        if (pair.substr(0, equals) == "path") {
            std::string decoded = percent_decode(pair.substr(equals + 1));
            if (!is_valid_utf8(decoded)) return std::nullopt;
            return decoded;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

LocalReply respond_error_json(int status, std::string_view text) {
    LocalReply reply = respond_json(Json{{"error", std::string(text)}});
    // The status is set afterwards because respond_json builds a new reply with the default one.
    reply.status = status;
    return reply;
}

LocalReply respond_json(const Json& value) {
    LocalReply reply;
    // A value the JSON library refuses to write gives an empty object, so callers building a reply
    // need not expect an exception from here.
    try {
        reply.body = dump_json(value);
    } catch (const std::exception&) {
        reply.body = "{}";
    }
    return reply;
}

LocalReply respond_json_list(const std::vector<std::string>& names) {
    Json list = Json::array();
    for (const auto& name : names) list.push_back(name);
    return respond_json(list);
}

// ---- The listener --------------------------------------------------------------------------

struct LocalService::Impl {
    // The limits are handed over by position, so their order has to follow that of HttpLimits.
    explicit Impl(const LocalServiceLimits& limits)
        : server(HttpLimits{limits.request_deadline, limits.reply_idle_limit, limits.max_connections,
                            limits.max_long_replies, limits.max_header_lines, limits.max_header_bytes}),
          max_body_bytes(limits.max_body_bytes),
          max_read_bytes(limits.max_read_bytes) {}

    BoundedHttpServer server;
    std::size_t max_body_bytes;
    std::size_t max_read_bytes;
    std::optional<std::string> write_token;
    WorkingDirCell working_dir;
    int port = 0;
    std::mutex handling;  // one request handled at a time
    std::thread thread;
    // Guards `ended` alone, which the listening thread sets and start_local_service watches; it is
    // separate from `handling`, so a long request does not delay either.
    std::mutex state;
    bool ended = false;

    // The library's map keeps repeated headers as separate entries, and so does this copy: the
    // checks on Host, Origin and Authorization count them.
    static std::vector<std::pair<std::string, std::string>> headers_of(const httplib::Request& req) {
        return {req.headers.begin(), req.headers.end()};
    }

    void send(const LocalReply& reply, httplib::Response& res) {
        res.status = reply.status;
        if (reply.bearer_challenge) res.set_header("WWW-Authenticate", "Bearer");
        if (!reply.streamed) return res.set_content(reply.body, JSON_CONTENT_TYPE);
        // Made as the connection takes it, on the connection's thread; a failure cuts the answer.
        res.set_content_provider(reply.streamed->size(), JSON_CONTENT_TYPE,
                                 [answer = reply.streamed](size_t offset, size_t length, httplib::DataSink& sink) {
                                     auto bytes = answer->bytes_at(offset);
                                     if (!bytes) return false;
                                     // The piece may be longer than the library asks for, so it is
                                     // trimmed; the library comes back with a later offset for the
                                     // rest. Returning false ends the connection's reply early,
                                     // and the client sees fewer bytes than announced.
                                     const std::string_view part = bytes->substr(0, length);
                                     return sink.write(part.data(), part.size());
                                 });
    }

    // The body has been read (or failed to read) by the connection's thread; handling is serialised.
    void answer(const httplib::Request& req, httplib::Response& res, std::function<Result<std::string>()> body) {
        LocalRequest request{req.method, req.target, headers_of(req), std::move(body)};
        // A file's answer may take long to send: it needs a place of its own first, so that reads
        // never hold every connection and the other requests are still answered beside them.
        if (req.method == "GET" && path_of(req.target) == "/read" && !server.take_long_reply_place())
            return send(respond_error_json(503, BUSY_READING_TEXT), res);
        // Taken only once the body is in and a place for a long reply is held, so a slow client
        // does not keep the others waiting on the lock. It is released before a file's text goes
        // out.
        std::lock_guard lock(handling);
        // An exception from a route becomes a 500 reply here instead of travelling up into the
        // library.
        try {
            send(handle_local_request(request, write_token, working_dir, max_read_bytes), res);
        } catch (const std::exception&) {
            send(respond_error_json(500, "erreur interne"), res);
        }
    }

    // The refusal of a request before its body is read: another host or page, a missing token, a
    // body announced too large.
    std::optional<LocalReply> refusal_before_body(const httplib::Request& req) {
        auto headers = headers_of(req);
        // The order decides which refusal is given: a foreign host or page first, then a missing
        // token, then the size. A stranger's request is thus turned away without a word about the
        // token.
        if (auto foreign = refuse_foreign_request(headers, port)) return foreign;
        if (!is_guarded_write(req.method, path_of(req.target))) return std::nullopt;
        if (!write_token_accepted(write_token, headers)) return unauthorized();
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            // Eighteen digits always fit in 64 bits, so strtoull cannot overflow; anything longer
            // is refused unread. A body sent without a length passes here and is counted as it
            // arrives.
            if (length.size() > 18 || std::strtoull(length.c_str(), nullptr, 10) > max_body_bytes) return too_large();
        }
        return std::nullopt;
    }

    static LocalReply too_large() { return respond_error_json(413, "corps de requête trop volumineux"); }

    void install_routes() {
        // Five seconds is the longest wait for a single read or write on the socket, not for the
        // whole request.
        server.set_read_timeout(5, 0);
        server.set_write_timeout(5, 0);
        server.set_payload_max_length(max_body_bytes);
        // The port is the single-instance lock: the library's default SO_REUSEPORT would let a
        // second instance listen beside the first. SO_REUSEADDR alone still lets a new instance
        // start while closed connections of the last one linger.
        server.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Everything but an accepted write is answered before the library looks at routes or bodies.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (auto refused = refusal_before_body(req)) {
                send(*refused, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (is_guarded_write(req.method, path_of(req.target))) return httplib::Server::HandlerResponse::Unhandled;
            answer(req, res, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        });
        // A client that waits for "100 Continue" is refused before it sends its body.
        server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
            auto refused = refusal_before_body(req);
            // 100 tells the client to go ahead with its body; another status is sent as the final
            // reply.
            if (!refused) return 100;
            send(*refused, res);
            return refused->status;
        });
        // The pattern can match every path because the handler above has let only the writing
        // paths through; handle_local_request tells them apart.
        server.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
            std::string bytes;
            bool over = false;
            bool complete = reader([&](const char* data, size_t size) {
                // The size is tested before appending, so the buffer stays within the limit: with
                // a limit of 10 and 8 bytes held, a block of 3 is not added and the reading stops.
                over = bytes.size() + size > max_body_bytes;
                if (!over) bytes.append(data, size);
                return !over;
            });
            // This has to be tested before `complete`: stopping the reader makes it report failure
            // too, and the client would be told of a broken connection instead of a body too
            // large.
            if (over) return send(too_large(), res);
            Result<std::string> body = complete ? Result<std::string>(std::move(bytes))
                                                : Result<std::string>(fail("connexion interrompue avant la fin du corps"));
            // Capturing the local body by reference works because `answer` calls the function
            // before it returns.
            answer(req, res, [&body] { return std::move(body); });
        });
        // A write without a body at all.
        server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, [&req]() -> Result<std::string> { return req.body; });
        });
    }
};

LocalService::LocalService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must be joined before its std::thread is destroyed, or the program would be
// terminated; it also uses Impl until it ends.
LocalService::~LocalService() { stop(); }

int LocalService::port() const { return impl_->port; }

void LocalService::wait() {
    // The test lets `wait` be called again after the thread has been joined, as happens when the
    // destructor follows an explicit wait.
    if (impl_->thread.joinable()) impl_->thread.join();
}

void LocalService::stop() {
    impl_->server.stop();
    wait();
}

LocalServiceStart start_local_service(const std::string& host, int port, std::optional<std::string> write_token,
                                      WorkingDirCell working_dir, LocalServiceLimits limits) {
    auto impl = std::make_unique<LocalService::Impl>(limits);
    impl->write_token = std::move(write_token);
    impl->working_dir = std::move(working_dir);
    // The socket options are applied when the socket is created, so they have to be installed
    // before binding.
    impl->install_routes();

    LocalServiceStart start;
    // A failed name lookup may leave errno alone. Cleared first, a value still at 0 after the
    // failure means that the address was not found, and a stale error is not reported in its
    // place.
    errno = 0;
    // Port 0 asks the system for a free port, and the number obtained is kept; the library gives a
    // negative number on failure, hence the comparison with 0.
    bool bound = port == 0 ? (impl->port = impl->server.bind_to_any_port(host)) > 0
                           : impl->server.bind_to_port(host, port);
    if (!bound) {
        start.error_number = errno;
        start.error_text = errno != 0 ? os_error_text(errno) : "adresse " + host + " introuvable";
        return start;
    }
    if (port != 0) impl->port = port;

    // The thread keeps this plain pointer because `impl` is moved into the service below; moving
    // the unique_ptr leaves the Impl at the same address.
    LocalService::Impl* raw = impl.get();
    try {
        raw->thread = std::thread([raw] {
            raw->server.listen_after_bind();
            std::lock_guard lock(raw->state);
            raw->ended = true;
        });
    } catch (const std::system_error& e) {
        start.error_text = e.what();
        return start;
    }
    // `stop` only reaches a server that runs: wait until it does (or has already ended).
    for (;;) {
        if (raw->server.is_running()) break;
        {
            // The inner block releases the lock before the sleep, so the listening thread can set
            // `ended` meanwhile.
            std::lock_guard lock(raw->state);
            if (raw->ended) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    start.service.reset(new LocalService(std::move(impl)));
    return start;
}

// The port doubles as the single-instance lock, so an address already in use is explained to the
// user as another instance running; other failures show the system's text. The line on stderr
// gives the raw error in both cases.
void report_local_service_failure(int port, const LocalServiceStart& failure, os::Dialogs& dialogs) {
    const std::string port_text = std::to_string(port);
    std::string line = format_text("[orvel-deskapp] impossible de démarrer le serveur local (port {}) : {}\n",
                                   {port_text, failure.error_text});
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    const std::string text =
        failure.error_number == EADDRINUSE
            ? std::string(ANOTHER_INSTANCE_TEXT)
            : format_text("Impossible de démarrer le serveur local de l'application (port {}) : {}\n\nL'application "
                          "va se fermer.",
                          {port_text, failure.error_text});
    dialogs.message(FAILURE_TITLE, text, os::DialogKind::Warning, {"OK"});
}

// Blocks its thread for as long as the service runs, and ends the whole process if the service
// cannot start.
void run_local_server(std::optional<std::string> write_token, WorkingDirCell working_dir) {
    auto started = start_local_service(LOCAL_SERVICE_HOST, LOCAL_SERVICE_PORT, std::move(write_token),
                                       std::move(working_dir));
    if (!started.service) {
        report_local_service_failure(LOCAL_SERVICE_PORT, started, os::dialogs());
        // The window's loop runs on: leave at once, without running exit handlers from this thread.
        std::fflush(nullptr);
        // _Exit does not promise to write out buffered streams, hence the flush of all of them
        // just before.
        std::_Exit(1);
    }
    started.service->wait();
}

}  // namespace orvel
