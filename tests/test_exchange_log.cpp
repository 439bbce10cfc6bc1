/*
 * Exercises the log of exchanges with the platform: how bodies are masked and cut for display, how
 * a bounded list of entries is numbered and read, and how real requests are recorded. The log is
 * shared by the whole process and reached through free functions, so tests that look at its
 * entries call clear_exchanges first and take ids from what the log returns. In the wire tests a
 * request appears as an entry at version 0, and the same entry moves to version 1 once an answer
 * or a failure arrives. The increment tests follow the log by a mark, an id and version pair that
 * each read hands back for the next one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/dispatcher.hpp"
#include "platform/exchange_log.hpp"
#include "fake_platform.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "test_support.hpp"

using namespace orvel;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;

namespace {

// Lists the keys in the order the object iterates them. The tests compare this with lists that are
// not alphabetical, so they also pin the order in which the page receives the fields.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The single entry whose path is `path`.
std::optional<ExchangeEntry> entry_for(const std::string& path) {
    // The loop runs to the end, so if a path occurs twice the newest entry wins, as snapshots go
    // from oldest to newest. The result is a copy and does not follow later changes to the log: a
    // test has to call again to see an answer arrive.
    std::optional<ExchangeEntry> found;
    for (auto& e : snapshot_exchanges())
        if (e.path == path) found = e;
    return found;
}

// The count is of repetitions, not bytes: "é" repeated 250000 times gives 250000 characters but
// 500000 bytes, which lets a test tell a cut by characters from a cut by bytes.
std::string utf8_chars(const std::string& unit, size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Runs a command body through a real dispatcher call record.
struct CommandFixture {
    // The order of these members matters because C++ initialises them as declared: state needs the
    // directory's path, env needs state, events and runtime, and call needs env and args.
    testing_support::TempDir dir;
    std::shared_ptr<AppState> state = testing_support::bare_state(dir.path());
    testing_support::NullEvents events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};
    // An empty object carries no `after` mark, and exchange_log_entries then answers with a plain
    // array of entries instead of an increment.
    Args args{Json::object()};
    CommandCall call{env, args};
};

}  // namespace

TEST(ExchangeLog, LoggedBodyTexts) {
    const std::string mask = "•••••• (masqué)";
    struct Case {
        std::string body;
        // No value means there is no body to show, which the log keeps apart from a text that
        // happens to be short.
        std::optional<std::string> logged;
    };
    // Only string values under the listed keys are masked, and the key match is case-sensitive:
    // `Password` keeps its "k" while `password` does not. In the last case the length 4 is
    // explicit, and the literal is split so that the `b` is not read as a further hex digit of
    // \xff. Each of the two invalid bytes becomes one replacement character, EF BF BD.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        // sign-in body: compact, sorted, password masked
        {R"({ "username" : "u", "password" : "p" })", R"({"password":")" + mask + R"(","username":"u"})"},
        // a secret given as a number, true or null is kept
        {R"({"password":5,"token":true,"code":null})", R"({"code":null,"password":5,"token":true})"},
        // secrets are searched inside objects and arrays of the body object
        {R"({"items":[{"token":"t"},{"x":{"access_token":"a"}}]})",
         R"({"items":[{"token":")" + mask + R"("},{"x":{"access_token":")" + mask + R"("}}]})"},
        {R"({"code":"c","code_verifier":"v","new_password":"n","current_password":"o","Password":"k"})",
         R"({"Password":"k","code":")" + mask + R"(","code_verifier":")" + mask + R"(","current_password":")" + mask +
             R"(","new_password":")" + mask + R"("})"},
        // a listed key holding an object is searched inside
        {R"({"token":{"password":"p","n":1}})", R"({"token":{"n":1,"password":")" + mask + R"("}})"},
        // an array body is logged as sent, unmasked
        {R"([ {"token": "t"} ])", R"([ {"token": "t"} ])"},
        {R"("texte")", R"("texte")"},
        {"pas du json", "pas du json"},
        {std::string("a\xff" "b\xc3", 4), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_body_text(c.body), c.logged) << c.body;
}

TEST(ExchangeLog, ABodyNestedTooDeepIsReplacedByAMarkNeverShownUnmasked) {
    // The password stands before the deep part on purpose. Text that is not JSON is logged as it
    // is, so treating a body that is too deep in the same way would put the password in the log.
    const std::string deep = R"({"password":"p","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_EQ(log_body_text(deep), "[corps trop imbriqué : non repris dans le journal]");
    // Just within the limit the body is still masked and shown.
    const std::string fits = R"({"password":"p","x":)" + std::string(255, '[') + std::string(255, ']') + "}";
    auto logged = log_body_text(fits);
    ASSERT_TRUE(logged);
    // The quotes are part of the search: a bare p would also be found in the key `password`, which
    // stays visible.
    EXPECT_EQ(logged->find("\"p\""), std::string::npos);
    EXPECT_NE(logged->find("masqué"), std::string::npos);
}

TEST(ExchangeLog, LongBodiesAreCutByCharactersAndStayMasked) {
    // an object of more than 200000 characters (two bytes each): masked, compact, then cut
    std::string padding = utf8_chars("é", 250000);
    // The password comes last in the body, well past the cut. Finding it masked at the start of
    // the logged text shows that sorting and masking happen on the whole body before it is
    // shortened.
    std::string body = R"({"zz":")" + padding + R"(","password":"secret"})";
    auto logged = log_body_text(body);
    ASSERT_TRUE(logged.has_value());
    // The raw string needs the delimiter j because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    std::string start = R"j({"password":"•••••• (masqué)","zz":")j";
    ASSERT_EQ(logged->rfind(start, 0), 0u);
    std::string mark = "\n[… tronqué dans le journal]";
    ASSERT_GT(logged->size(), mark.size());
    EXPECT_EQ(logged->substr(logged->size() - mark.size()), mark);
    // the kept part is exactly 200000 characters
    std::string kept = logged->substr(0, logged->size() - mark.size());
    size_t chars = 0;
    // Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. For "é",
    // bytes C3 A9, C3 & C0 is C0 and counts, while A9 & C0 is 80 and does not.
    for (unsigned char c : kept) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, MAX_LOGGED_CHARS);

    // plain text of exactly the limit is kept whole; one more character is cut
    std::string exact = utf8_chars("a", MAX_LOGGED_CHARS);
    EXPECT_EQ(log_body_text(exact), exact);
    // The limit is inclusive. The extra "é" is removed with both its bytes, so the cut does not
    // leave half a character in front of the mark.
    EXPECT_EQ(log_body_text(exact + "é"), exact + mark);
}

TEST(ExchangeLog, IdsAreNeverReusedAndTheRingKeepsTheNewest) {
    clear_exchanges();
    // The first id is read from the log, not assumed to be 1, because earlier tests in the same
    // process have already used ids and clearing does not give them back.
    uint64_t first = record_local_storage("t", "w", "", {});
    // Together with the entry above this makes MAX_EXCHANGES + 1 records, exactly one more than
    // the ring holds, so a single entry has to go.
    for (size_t i = 1; i < MAX_EXCHANGES + 1; ++i) record_local_storage("t", "w", "", {});
    auto entries = snapshot_exchanges();
    ASSERT_EQ(entries.size(), MAX_EXCHANGES);
    EXPECT_EQ(entries.front().id, first + 1);  // the oldest was dropped
    EXPECT_EQ(entries.back().id, first + MAX_EXCHANGES);
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].id, entries[i - 1].id + 1);

    CommandFixture f;
    EXPECT_EQ(*commands::clear_exchange_log(f.call), Json(nullptr));
    EXPECT_EQ(*commands::exchange_log_entries(f.call), Json::array());
    // Clearing empties the list but not the counter. If ids restarted, a reader still holding a
    // mark from before the clear could take new entries for ones it had already read.
    EXPECT_EQ(record_local_storage("t", "w", "", {}), first + MAX_EXCHANGES + 1);
}

TEST(ExchangeLog, EntriesAsThePageReadsThem) {
    clear_exchanges();
    uint64_t id = record_local_storage("Message enregistré", "history.db", "",
                                       {{"history.db", "le message", "scellé avec la clé du projet"}});
    // Built by hand and appended directly, so that every field has a known value without a network
    // exchange. The id is left unset because append_exchange assigns it.
    ExchangeEntry request;
    request.method = "POST";
    request.path = "/auth/login";
    request.at = 12.5;
    request.request = ExchangeRequest{std::nullopt, 0};
    request.response = ExchangeResponse{200, std::string("{}"), 2, 7};
    request.trace = Json{{"stored", false}};
    request.version = 1;
    uint64_t second = append_exchange(request);
    EXPECT_EQ(second, id + 1);

    CommandFixture f;
    auto listed = commands::exchange_log_entries(f.call);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    const Json& local = (*listed)[0];
    // Both kinds of entry share id, version, at, response, trace and error. A local one adds
    // `local` and has no method, path or request keys at all, and a request entry has no `local`,
    // so a reader can tell them apart by the keys present.
    EXPECT_EQ(keys_of(local), (std::vector<std::string>{"id", "version", "at", "response", "trace", "error", "local"}));
    EXPECT_EQ(local["id"], id);
    EXPECT_EQ(local["version"], 0);
    // The bound fits a clock in milliseconds since 1970. The same time in seconds would be near
    // 1.7e9 and fail here.
    EXPECT_GT(local["at"].get<double>(), 1.6e12);
    EXPECT_TRUE(local["response"].is_null() && local["trace"].is_null() && local["error"].is_null());
    EXPECT_EQ(dump_json(local["local"]),
              R"({"title":"Message enregistré","where":"history.db","detail":"","stored":[{"where":"history.db",)"
              R"("what":"le message","form":"scellé avec la clé du projet"}]})");

    const Json& sent = (*listed)[1];
    EXPECT_EQ(keys_of(sent),
              (std::vector<std::string>{"id", "version", "at", "method", "path", "request", "response", "trace", "error"}));
    EXPECT_EQ(dump_json(sent["request"]), R"({"body":null,"bytes":0})");
    // The response body stays a string holding "{}", not a parsed object, whereas the trace below
    // is nested as real JSON.
    EXPECT_EQ(dump_json(sent["response"]), R"({"status":200,"body":"{}","bytes":2,"duration_ms":7})");
    EXPECT_EQ(dump_json(sent["trace"]), R"({"stored":false})");
    clear_exchanges();
}

TEST(ExchangeLog, PathKeepsQueryButNotHostOrFragment) {
    EXPECT_EQ(exchange_path_of("https://h:8446/sessions?kinds=all#frag"), "/sessions?kinds=all");
    EXPECT_EQ(exchange_path_of("https://h"), "/");
    // The path is not normalised or decoded: the double slash, the plus sign and %26 stay as they
    // were sent.
    EXPECT_EQ(exchange_path_of("https://h/pre//v1/search?q=a+b%26c"), "/pre//v1/search?q=a+b%26c");
}

TEST(ExchangeLog, ConcurrentWritersKeepIdsInOrder) {
    clear_exchanges();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop) record_local_storage("t", "w", "", {});
        });
    // Clearing every millisecond makes appends, clears and snapshots overlap, so a snapshot may
    // start at whatever id came after the latest clear.
    std::thread clearer([&] {
        while (!stop) {
            clear_exchanges();
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto entries = snapshot_exchanges();
        EXPECT_LE(entries.size(), MAX_EXCHANGES);
        // Checks that ids rise within a snapshot, which holds only if taking an id and inserting
        // the entry are one step with respect to other writers. Otherwise a later id could be
        // stored first.
        for (size_t k = 1; k < entries.size(); ++k) ASSERT_GT(entries[k].id, entries[k - 1].id);
    }
    // Has to come before the joins, since the writer and clearer loops end only when they see this
    // flag.
    stop = true;
    for (auto& w : writers) w.join();
    clearer.join();
    clear_exchanges();
}

// ---- logged_send against the fake platform ---------------------------------------------------

TEST(ExchangeLogWire, RequestEntryIsInTheLogBeforeTheAnswerThenCompletedOnce) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    // The fake platform receives the request but holds the answer back until release_held, which
    // gives the test a stable moment to look at the pending entry.
    platform.on("GET", "/slow", peers::never_answers(peers::json(200, Json{{"ok", true}})));
    auto client = testing_support::client_for(platform);
    ASSERT_TRUE(client);
    clear_exchanges();

    // Sending blocks until the answer comes, so it needs its own thread while the test inspects
    // the log.
    std::thread sender([&] {
        auto outcome = logged_send(*client, {"GET", platform.base_url() + "/slow", {}, {}});
        EXPECT_TRUE(outcome.ok());
    });
    // Once the platform has seen the request, an entry written before sending must already be
    // there. Looking without this wait would race with the sender thread.
    ASSERT_TRUE(platform.wait_for("GET", "/slow", 1, 5s));
    auto pending = entry_for("/slow");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->version, 0u);
    EXPECT_FALSE(pending->response || pending->error);
    EXPECT_EQ(dump_json(exchange_entry_json(*pending)["request"]), R"({"body":null,"bytes":0})");
    // Must precede the join, because the sender cannot finish while its answer is held.
    platform.release_held();
    sender.join();
    auto done = entry_for("/slow");
    ASSERT_TRUE(done && done->response);
    EXPECT_EQ(done->version, 1u);
    EXPECT_EQ(done->response->status, 200);
    EXPECT_EQ(done->response->body, R"({"ok":true})");
    // The size of {"ok":true} in bytes: two braces, four for the quoted key, one colon and four
    // for true.
    EXPECT_EQ(done->response->bytes, 11u);
    EXPECT_EQ(done->method, "GET");
}

TEST(ExchangeLogWire, TraceHeaderMaskedSignInAndConnectFailure) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("POST", "/auth/login",
                peers::json(200, Json{{"token", "jeton-secret"}, {"username", "u"}, {"expires_at", 1}})
                    .with_header("X-Data-Trace", R"({"kept":"nothing","n":[1,2]})"));
    platform.on("GET", "/bad-trace", peers::json(200, Json::object()).with_header("X-Data-Trace", "pas du json"));
    platform.on("GET", "/no-trace", peers::json(200, Json::object()));
    PlatformClient p = testing_support::platform_client_for(platform);
    clear_exchanges();

    // The sorted type puts password before username whatever the order written here, the same
    // order the log shows.
    SortedJson body{{"username", "u"}, {"password", "mot de passe"}};
    auto answer = send_platform(p, {"POST", "/auth/login", std::nullopt, body});
    ASSERT_TRUE(answer.ok()) << answer.error();
    // the platform received the real password; the log shows the mask
    EXPECT_EQ(platform.last()->json().value()["password"], "mot de passe");
    auto login = entry_for("/auth/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->request->body, R"j({"password":"•••••• (masqué)","username":"u"})j");
    // The byte count is that of the body really sent, with the real password in it, and not of the
    // masked text, whose length differs.
    EXPECT_EQ(login->request->bytes, dump_json(body).size());
    EXPECT_EQ(login->response->body, R"j({"expires_at":1,"token":"•••••• (masqué)","username":"u"})j");
    EXPECT_EQ(dump_json(*login->trace), R"({"kept":"nothing","n":[1,2]})");

    // A trace header that does not parse leaves the trace null without failing the exchange, so
    // the caller still gets its answer.
    ASSERT_TRUE(send_platform(p, {"GET", "/bad-trace", "t", std::nullopt}).ok());
    ASSERT_TRUE(send_platform(p, {"GET", "/no-trace", "t", std::nullopt}).ok());
    EXPECT_TRUE(exchange_entry_json(*entry_for("/bad-trace"))["trace"].is_null());
    EXPECT_TRUE(exchange_entry_json(*entry_for("/no-trace"))["trace"].is_null());

    // no answer: the entry gets the failure's description
    PlatformClient closed{peers::FakePlatform::closed_url(), p.client};
    auto refused = send_platform(closed, {"GET", "/sessions", "t", std::nullopt});
    ASSERT_FALSE(refused.ok());
    auto failed = entry_for("/sessions");
    ASSERT_TRUE(failed && failed->error);
    // A failure completes the entry just as an answer does: one version step, with error filled in
    // place of response.
    EXPECT_EQ(failed->version, 1u);
    EXPECT_FALSE(failed->response);
    // The caller's message contains the logged description but may wrap it in more text, hence a
    // search and not an equality.
    EXPECT_NE(refused.error().find(*failed->error), std::string::npos);

    // a request the client cannot build is not journaled
    size_t before = snapshot_exchanges().size();
    // The space makes the host invalid, so the request fails while being built and nothing goes
    // out.
    PlatformClient broken{"https://exa mple", p.client};
    auto unbuilt = send_platform(broken, {"GET", "/x", "t", std::nullopt});
    ASSERT_FALSE(unbuilt.ok());
    // rfind from position 0 is a test for a prefix: it can match only at the very start.
    EXPECT_EQ(unbuilt.error().rfind("connexion à la gateway : ", 0), 0u);
    EXPECT_EQ(unbuilt.error().find("(cause"), std::string::npos);
    EXPECT_EQ(snapshot_exchanges().size(), before);
    clear_exchanges();
}

// ---- reading by increment --------------------------------------------------------------------

namespace {

// Reads the log as a follower would, passing the mark of its last read. With a mark the command
// returns an object holding entries, the new mark (id and version) and reset, instead of the plain
// array.
Result<Json> entries_after(uint64_t id, uint64_t version) {
    CommandFixture f;
    Args args{Json{{"after", Json{{"id", id}, {"version", version}}}}};
    CommandCall call{f.env, args};
    return commands::exchange_log_entries(call);
}

std::vector<uint64_t> ids_in(const Json& increment) {
    std::vector<uint64_t> ids;
    for (const auto& entry : increment["entries"]) ids.push_back(entry["id"].get<uint64_t>());
    return ids;
}

}  // namespace

// A reader that follows the log by its marks sees each new entry once, an entry again when its
// answer arrives, and is told to start over after a clear or when the ring dropped entries it
// had not read yet.
TEST(ExchangeLogWire, ReadingAfterAMarkGivesOnlyNewerOrChangedEntries) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("GET", "/slow", peers::never_answers(peers::json(200, Json{{"ok", true}})));
    auto client = testing_support::client_for(platform);
    ASSERT_TRUE(client);
    clear_exchanges();
    const uint64_t a = record_local_storage("a", "w", "", {});
    const uint64_t b = record_local_storage("b", "w", "", {});

    // the first read of a log cleared before: everything, and start from it
    Json first = *entries_after(0, 0);
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"entries", "id", "version", "reset"}));
    EXPECT_EQ(ids_in(first), (std::vector<uint64_t>{a, b}));
    EXPECT_EQ(first["id"], b);
    EXPECT_TRUE(first["reset"].get<bool>());
    // This version belongs to the log as a whole, not to an entry: it grows when a request is
    // appended and is what later reveals that an entry changed.
    const uint64_t v0 = first["version"];

    Json nothing = *entries_after(b, v0);
    EXPECT_EQ(ids_in(nothing), std::vector<uint64_t>{});
    EXPECT_EQ(nothing["id"], b);
    EXPECT_EQ(nothing["version"], v0);
    EXPECT_FALSE(nothing["reset"].get<bool>());

    std::thread sender([&] { EXPECT_TRUE(logged_send(*client, {"GET", platform.base_url() + "/slow", {}, {}}).ok()); });
    ASSERT_TRUE(platform.wait_for("GET", "/slow", 1, 5s));
    // Reads again from the old mark while the answer is held, so the new entry is delivered once
    // without a response.
    Json sent = *entries_after(b, v0);
    ASSERT_EQ(sent["entries"].size(), 1u);
    const uint64_t c = sent["id"];
    EXPECT_EQ(sent["entries"][0]["id"], c);
    EXPECT_TRUE(sent["entries"][0]["response"].is_null());
    const uint64_t v1 = sent["version"];
    EXPECT_GT(v1, v0);
    platform.release_held();
    sender.join();

    // The id alone would not bring this entry back, as it is not greater than c. It is returned
    // because its change came after v1.
    Json answered = *entries_after(c, v1);  // the same entry, now with its answer
    ASSERT_EQ(ids_in(answered), std::vector<uint64_t>{c});
    EXPECT_EQ(answered["entries"][0]["version"], 1);
    EXPECT_EQ(answered["entries"][0]["response"]["status"], 200);
    EXPECT_FALSE(answered["reset"].get<bool>());
    const uint64_t v2 = answered["version"];

    clear_exchanges();
    Json cleared = *entries_after(c, v2);
    EXPECT_EQ(ids_in(cleared), std::vector<uint64_t>{});
    // The mark keeps the last id handed out even though the log is empty, so the next entry still
    // counts as newer.
    EXPECT_EQ(cleared["id"], c);
    EXPECT_TRUE(cleared["reset"].get<bool>());
    const uint64_t v3 = cleared["version"];

    // entries after the mark pushed out of the ring before they were read
    for (size_t i = 0; i < MAX_EXCHANGES + 5; ++i) record_local_storage("n", "w", "", {});
    Json overrun = *entries_after(c, v3);
    EXPECT_TRUE(overrun["reset"].get<bool>());
    EXPECT_EQ(overrun["entries"].size(), MAX_EXCHANGES);
    EXPECT_EQ(overrun["id"], overrun["entries"].back()["id"]);
    // dropping entries the reader already holds is no reason to start over
    const uint64_t d = record_local_storage("d", "w", "", {});
    Json next = *entries_after(overrun["id"], overrun["version"]);
    EXPECT_FALSE(next["reset"].get<bool>());
    EXPECT_EQ(ids_in(next), std::vector<uint64_t>{d});
    clear_exchanges();
}

TEST(ExchangeLog, AMarkMustHoldTwoCounts) {
    // The three marks are a missing id, a negative id and a version given as text.
    for (const Json& after : {Json{{"version", 1}}, Json{{"id", -1}, {"version", 1}}, Json{{"id", 1}, {"version", "1"}}}) {
        CommandFixture f;
        Args args{Json{{"after", after}}};
        CommandCall call{f.env, args};
        auto read = commands::exchange_log_entries(call);
        ASSERT_FALSE(read.ok()) << after;
        // The compared prefix stops before the field's name, because the faulty field is not the
        // same in each case.
        EXPECT_EQ(read.error().rfind("invalid args `after` for command `exchange_log_entries`: field `", 0), 0u)
            << read.error();
    }
}
