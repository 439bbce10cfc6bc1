#pragma once
// The loopback file service: a small HTTP/1.1 server on 127.0.0.1 that lets programs on this
// computer list and read the open project's folder and, with the bearer token from
// LOCAL_AGENT_WRITE_TOKEN, write text files and Word documents there. Every path goes through the
// confined file operations, so no request reaches a file outside the folder. The program's fixed
// port doubles as its single-instance lock.
//
// Only requests addressed to 127.0.0.1 or localhost at the service's port are answered, and none
// from another web page than the program's own, so a page whose name was rebound to 127.0.0.1 reads
// nothing. Each connection has a deadline for its whole request, a reply is cut once its client
// takes nothing of it for a while, connections are bounded in number and requests in size, so slow
// clients cannot stall the others. Replies are whole: a Range header is not looked at.
//
// Requests are handled one at a time; the working folder is copied out of its cell for each
// request, so a project switch applies from the next request on. The text of a /read goes out piece
// by piece on its connection's thread once its file is checked, beside the next requests: each
// connection holds one piece at most, whatever the file, and /read answers hold at most
// `max_long_replies` of the connections, so the other requests still find one.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/fileops.hpp"
#include "base/json.hpp"
#include "os/dialogs.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr int LOCAL_SERVICE_PORT = 8765;
inline constexpr const char* LOCAL_SERVICE_HOST = "127.0.0.1";
// The largest file GET /read sends; a larger one is refused before it is read. Its answer is made
// piece by piece as it is sent (files/read_answer.hpp), never held whole.
inline constexpr std::size_t LOCAL_READ_MAX_BYTES = std::size_t{64} << 20;

// "fichier trop volumineux pour être lu ici (plus de 64 Mio)" for the refused /read.
std::string read_too_large_text(std::size_t max_bytes);

// One received request, independent of the HTTP library.
struct LocalRequest {
    std::string method;
    std::string target;  // as received: the path, then "?" and the query when there is one
    std::vector<std::pair<std::string, std::string>> headers;
    // The raw body; called at most once, and only once the token check has passed. Empty: no body.
    std::function<Result<std::string>()> read_body;
};

class ReadAnswer;

// One reply: always sent as "application/json; charset=utf-8".
struct LocalReply {
    int status = 200;
    std::string body;
    bool bearer_challenge = false;  // a 401: WWW-Authenticate "Bearer"
    // GET /read: the answer sent in place of `body`, made while it is sent.
    std::shared_ptr<ReadAnswer> streamed;
};

// Routes one request: GET /status, /list, /read, /read_docx; POST /write, /write_docx (token).
// GET /read refuses a file of more than `max_read_bytes`.
LocalReply handle_local_request(const LocalRequest& request, const std::optional<std::string>& write_token,
                                const WorkingDirCell& working_dir, std::size_t max_read_bytes = LOCAL_READ_MAX_BYTES);

// True when exactly one Authorization header (name in any ASCII case) holds "Bearer " followed by
// the configured token, compared in constant time. No token, or a blank one, accepts nothing.
bool write_token_accepted(const std::optional<std::string>& write_token,
                          const std::vector<std::pair<std::string, std::string>>& headers);

// The percent-decoded value of the query parameter `path`, or nothing (see the query rules in the
// .cpp: the first pair named `path` decides, a pair without "=" ends the search, "+" stays).
std::optional<std::string> parse_path_query(std::string_view target);

LocalReply respond_error_json(int status, std::string_view text);
LocalReply respond_json(const Json& value);
LocalReply respond_json_list(const std::vector<std::string>& names);

// ---- The listener --------------------------------------------------------------------------

class LocalService;

// The outcome of binding: a running service, or the system's error.
struct LocalServiceStart {
    std::unique_ptr<LocalService> service;
    int error_number = 0;    // errno of the failed bind (EADDRINUSE: another instance holds the port)
    std::string error_text;  // its text, for the message and the log line
};

// What one client may take of the service.
struct LocalServiceLimits {
    std::chrono::milliseconds request_deadline{10000};  // a whole request, headers and body
    std::chrono::milliseconds reply_idle_limit{30000};  // a reply the client takes nothing of that long is cut
    std::size_t max_connections = 32;                   // served at once; more are turned away
    std::size_t max_long_replies = 8;                   // /read answers sent at once; more -> 503
    std::size_t max_header_lines = 100;
    std::size_t max_header_bytes = 32 * 1024;
    std::size_t max_body_bytes = 64 * 1024 * 1024;       // of a write; more -> 413
    std::size_t max_read_bytes = LOCAL_READ_MAX_BYTES;   // of a file sent by /read; more -> 400
};

// The refusal of a request that is not addressed to this service by its loopback name and port
// (421: a page whose name was rebound to 127.0.0.1), or that comes from another page than the
// program's own (403), or nothing.
std::optional<LocalReply> refuse_foreign_request(const std::vector<std::pair<std::string, std::string>>& headers,
                                                 int port);

// Binds host:port (port 0 lets the system choose) and serves on a thread of its own until stopped.
LocalServiceStart start_local_service(const std::string& host, int port, std::optional<std::string> write_token,
                                      WorkingDirCell working_dir, LocalServiceLimits limits = {});

class LocalService {
public:
    ~LocalService();  // stops and waits for the serving thread
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    int port() const;
    // Blocks until the service has stopped.
    void wait();
    // Stops accepting connections and waits for the serving thread to end.
    void stop();

    struct Impl;

private:
    explicit LocalService(std::unique_ptr<Impl> impl);
    friend LocalServiceStart start_local_service(const std::string&, int, std::optional<std::string>, WorkingDirCell,
                                                 LocalServiceLimits);
    std::unique_ptr<Impl> impl_;
};

// Tells the user that the service could not start (one line on standard error, then a warning
// dialog that waits for OK). The caller then ends the process.
void report_local_service_failure(int port, const LocalServiceStart& failure, os::Dialogs& dialogs);

// The program's service thread: binds 127.0.0.1:8765 and serves until the process ends. When the
// port cannot be bound (another instance runs) the user is told and the process exits with code 1.
void run_local_server(std::optional<std::string> write_token, WorkingDirCell working_dir);

}  // namespace orvel
