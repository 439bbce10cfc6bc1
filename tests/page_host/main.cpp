// The test page host: the program's start-up and command dispatcher with no window, behind the
// embedded page on 127.0.0.1, so that a headless browser drives the real core.
//
//   orvel_page_host [--port N] [--system-credentials]
//
// N = 0, the default, takes a free port. The credential store is one in memory, or with
// --system-credentials the program's own (the Secret Service of the session bus).
//
// Prints "ORVEL_PAGE_HOST http://127.0.0.1:<port>/" on standard output once it accepts requests.
// Routes:
//   GET  /, /<asset>            the embedded page; index.html gets the page API global first
//   POST /invoke/<command>      the JSON argument object -> 200 reply, or 422 {"error": text};
//                               "plugin:<module>|<command>" names run the window's framework
//                               commands (same grants, none about the window itself)
//   GET  /events                server-sent events, one {"event", "payload"} per core event
//   POST /test/dialog-answers   answers for the next dialogs ("yes", "no", "closed", a folder)
//   GET  /test/dialogs, /test/opened   the dialogs shown, what the opener was asked to open
//   POST /test/emit             {"event", "payload"}: emits an event as the core would
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "shell/dispatcher.hpp"
#include "event_stream.hpp"
#include "shell/framework_permissions.hpp"
#include "base/assets.hpp"
#include "host/framework_commands.hpp"
#include "base/json.hpp"
#include "os/credentials.hpp"
#include "os/opener.hpp"
#include "os/fakes/recording_opener.hpp"
#include "os/fakes/scripted_dialogs.hpp"
#include "page_api.hpp"
#include "shell/runtime.hpp"
#include "shell/startup.hpp"

namespace orvel::page_host {
namespace {

constexpr const char* JSON_TYPE = "application/json";
constexpr auto PING_INTERVAL = std::chrono::seconds(15);

struct Host {
    AppContext context;
    std::shared_ptr<AppState> state;
    EventStream events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};
    // The window's framework commands, without a window: no page readiness to track (the event
    // stream delivers every event), and no commands about the window itself.
    host::FrameworkHost framework{context, runtime, events, {}, {}};
    os::ScriptedDialogs* dialogs = nullptr;
    os::RecordingOpener* opener = nullptr;

    Host(AppContext c, std::shared_ptr<AppState> s) : context(std::move(c)), state(std::move(s)) {}
};

void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump_json(body), JSON_TYPE);
}

void reply_error(httplib::Response& res, const std::string& text) {
    Json body = Json::object();
    body["error"] = text;
    reply_json(res, 422, body);
}

// The request body as JSON; an empty body is null.
Result<Json> body_json(const httplib::Request& req) {
    if (req.body.empty()) return Json(nullptr);
    return parse_json_strict(req.body);
}

void serve_asset(const EventStream& events, const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    if (path == "/favicon.ico") {  // asked by browsers, never by the window
        res.status = 204;
        return;
    }
    auto asset = assets::find(path);
    if (!asset) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    if (path == "/index.html")
        res.set_content(inject_page_api(asset->bytes, events.page_cursor()), std::string(asset->mime));
    else
        res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->mime));
}

void send_reply(httplib::Response& res, const Result<Json>& reply, uint64_t events_emitted) {
    res.set_header("X-Orvel-Events", std::to_string(events_emitted));
    if (reply)
        reply_json(res, 200, *reply);
    else
        reply_error(res, reply.error());
}

// Runs one command as the window's bridge would and waits for its reply. The reply carries the
// number of events emitted until then, so the page can deliver them first.
void handle_invoke(Host& host, const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    auto args = body_json(req);
    if (!args) return reply_error(res, "corps de requête illisible : " + args.error());

    struct Outcome {
        Result<Json> reply;
        uint64_t events_emitted;
    };
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto deliver = [promise, &events = host.events](Result<Json> reply) {
        promise->set_value(Outcome{std::move(reply), events.count()});
    };
    if (is_framework_command_name(name))
        host::run_framework_command(host.framework, name, *args, deliver);
    else if (!dispatch_command(host.env, name, std::move(*args), deliver))
        return send_reply(res, fail(unknown_command_text(name)), host.events.count());
    Outcome outcome = future.get();
    send_reply(res, outcome.reply, outcome.events_emitted);
}

// A number from a header or a query parameter, when it is one.
std::optional<uint64_t> number_in(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stream starts after the last event the browser saw when it reconnects, else after the
// point the page was served with.
uint64_t stream_start(const EventStream& events, const httplib::Request& req) {
    std::optional<uint64_t> start = number_in(req.get_header_value("Last-Event-ID"));
    if (!start) start = number_in(req.get_param_value("from"));
    return std::min(start.value_or(events.page_cursor()), events.count());
}

void handle_events(Host& host, const httplib::Request& req, httplib::Response& res) {
    auto cursor = std::make_shared<uint64_t>(stream_start(host.events, req));
    auto opened = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [&host, cursor, opened](size_t, httplib::DataSink& sink) {
            if (!*opened) {
                *opened = true;
                const std::string hello = ": stream\n\n";
                return sink.write(hello.data(), hello.size());
            }
            auto frames = host.events.next_frames(*cursor, PING_INTERVAL);
            if (host.events.stopped()) return false;
            if (frames.empty()) {
                const std::string ping = ": ping\n\n";  // finds connections the browser closed
                return sink.write(ping.data(), ping.size());
            }
            std::string text;
            for (const auto& frame : frames) text += event_message(frame);
            if (!sink.write(text.data(), text.size())) return false;
            *cursor = frames.back().id;
            host.events.mark_sent(*cursor);
            return true;
        });
}

void handle_dialog_answers(Host& host, const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req);
    if (!body || !body->is_array()) return reply_error(res, "a JSON array of answers is expected");
    std::vector<std::string> answers;
    for (const auto& answer : *body) {
        if (!answer.is_string()) return reply_error(res, "each answer is a string");
        answers.push_back(answer.get<std::string>());
    }
    host.dialogs->push_answers(std::move(answers));
    reply_json(res, 200, nullptr);
}

void handle_shown_dialogs(Host& host, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& shown : host.dialogs->shown()) {
        Json item = Json::object();
        item["kind"] = shown.kind;
        item["title"] = shown.title;
        item["message"] = shown.message;
        item["buttons"] = shown.buttons;
        list.push_back(std::move(item));
    }
    reply_json(res, 200, list);
}

void handle_opened(Host& host, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& request : host.opener->opened()) {
        Json item = Json::object();
        item["kind"] = request.kind;
        item["target"] = request.target;
        list.push_back(std::move(item));
    }
    reply_json(res, 200, list);
}

void handle_emit(Host& host, const httplib::Request& req, httplib::Response& res) {
    auto body = body_json(req);
    if (!body || !body->is_object() || !(*body)["event"].is_string())
        return reply_error(res, "{\"event\": <name>, \"payload\": <json>} is expected");
    host.events.emit((*body)["event"].get<std::string>(), body->value("payload", Json(nullptr)));
    Json reply = Json::object();
    reply["count"] = host.events.count();
    reply_json(res, 200, reply);
}

void add_routes(httplib::Server& server, Host& host) {
    server.Post(R"(/invoke/([^/]+))",
                [&host](const httplib::Request& req, httplib::Response& res) { handle_invoke(host, req, res); });
    server.Get("/events",
               [&host](const httplib::Request& req, httplib::Response& res) { handle_events(host, req, res); });
    server.Post("/test/dialog-answers", [&host](const httplib::Request& req, httplib::Response& res) {
        handle_dialog_answers(host, req, res);
    });
    server.Get("/test/dialogs", [&host](const httplib::Request&, httplib::Response& res) {
        handle_shown_dialogs(host, res);
    });
    server.Get("/test/opened",
               [&host](const httplib::Request&, httplib::Response& res) { handle_opened(host, res); });
    server.Post("/test/emit",
                [&host](const httplib::Request& req, httplib::Response& res) { handle_emit(host, req, res); });
    server.Get(R"(/.*)", [&host](const httplib::Request& req, httplib::Response& res) {
        serve_asset(host.events, req, res);
    });
}

struct Options {
    int port = 0;
    // The program's own credential store (the Secret Service) instead of one in memory.
    bool system_credentials = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--system-credentials") {
            options.system_credentials = true;
            continue;
        }
        if (arg != "--port" || i + 1 >= argc) return std::nullopt;
        try {
            size_t used = 0;
            options.port = std::stoi(argv[++i], &used);
            if (argv[i][used] != '\0' || options.port < 0 || options.port > 65535) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return options;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one waiting thread, which stops
// the server so that main can leave through its normal path.
sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

int run(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: orvel_page_host [--port N] [--system-credentials]\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t signals = termination_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    auto dialogs = std::make_unique<os::ScriptedDialogs>();
    auto opener = std::make_unique<os::RecordingOpener>();
    auto* dialogs_view = dialogs.get();
    auto* opener_view = opener.get();
    os::set_dialogs(std::move(dialogs));
    os::set_opener(std::move(opener));
    if (!options->system_credentials) os::set_credentials(os::make_memory_credential_store());

    // Several hosts run one after another and beside the program under test: none of them takes
    // the loopback service's fixed port, which has tests of its own.
    BackgroundThreads threads = default_background_threads();
    threads.local_server = nullptr;
    AppContext context = build_app_context();
    auto state = setup_app(context, threads);
    auto host = std::make_unique<Host>(std::move(context), std::move(state));
    host->dialogs = dialogs_view;
    host->opener = opener_view;

    httplib::Server server;
    // Event streams and commands that wait (a portal sign-in) each hold a connection thread.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Head and body are separate writes; kept-alive requests would each wait for a delayed ack.
    server.set_tcp_nodelay(true);
    add_routes(server, *host);
    const int bound = options->port == 0 ? server.bind_to_any_port("127.0.0.1")
                                         : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
    if (bound < 0) {
        std::cerr << "orvel_page_host: cannot listen on 127.0.0.1:" << options->port << "\n";
        return 1;
    }

    // Commands may still be running on the runtime's workers (a pending sign-in) and idle
    // keep-alive connections hold server threads for seconds: the process ends at once, without
    // waiting for them (the core's files are written atomically and history.db is transactional).
    std::thread([&host, signals] {
        int received = 0;
        sigwait(&signals, &received);
        host->events.stop();
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();

    std::cout << "ORVEL_PAGE_HOST http://127.0.0.1:" << bound << "/" << std::endl;
    server.listen_after_bind();
    std::fflush(nullptr);
    std::_Exit(1);  // the server only stops on a signal
}

}  // namespace
}  // namespace orvel::page_host

int main(int argc, char** argv) { return orvel::page_host::run(argc, argv); }
