/*
 * Checks how requests to the platform are formed, sent, retried and put into words when they fail.
 * The first half runs tables through functions that need no peer: encoding, headers and body, and
 * the sentences built from a transport failure or an HTTP status. The second half sends real
 * requests to a fake platform or to a closed address, then counts what arrived and which waits
 * were asked for. The retry wait and the exchange log are shared by the whole process, so tests
 * that depend on them replace the wait or clear the log first.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/exchange_log.hpp"
#include "fake_platform.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"

using namespace orvel;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;

namespace {

// This ending and the two below carry their own leading separator, so an expected text is the
// head, the causes and at most one ending, joined with nothing between.
const std::string UNREACHABLE =
    " — la plateforme est injoignable (redémarrage en cours ou connexion internet coupée ?) ; réessaie dans un instant";
const std::string CUT =
    " — la connexion à la plateforme a été coupée en cours de route (réseau instable : Wi-Fi, VPN, mise en veille ?) ; "
    "vérifie ta connexion puis réessaie";
const std::string LATE = " — la plateforme n'a pas répondu à temps ; réessaie dans un instant";

// The size test must come first: for a text shorter than the suffix the subtraction would wrap
// round and compare would throw.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Records the retry waits instead of sleeping.
struct RecordedWaits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    // The hook keeps a pointer to this object, so the object must stay in place while the hook is
    // installed. The mutex covers a wait reported from another thread.
    RecordedWaits() {
        set_retry_wait_for_tests([this](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex);
            waits.push_back(d);
        });
    }
    // The destructor body runs before the members are destroyed, so the hook is gone before the
    // vector it writes to. This also holds when an ASSERT leaves the test early.
    ~RecordedWaits() { set_retry_wait_for_tests(nullptr); }
};

size_t log_entries_for(const std::string& path) {
    size_t n = 0;
    // The comparison adds 1 for an exact path match and 0 otherwise.
    for (const auto& e : snapshot_exchanges()) n += e.path == path;
    return n;
}

}  // namespace

TEST(PlatformRequests, PathSegmentsAndFormEncoding) {
    struct Case {
        std::string in, segment, form;
    };
    // The two encodings differ on purpose: a space is %20 in a path and + in a form, ~ stays only
    // in the path, * stays only in the form. A segment that is exactly . or .. has its dots
    // encoded, since a URL library could otherwise resolve it to another level, while the dot in
    // "abc-DEF_1.2~" stays. é is encoded as its two UTF-8 bytes.
    const std::vector<Case> cases = {
        {"abc-DEF_1.2~", "abc-DEF_1.2~", "abc-DEF_1.2%7E"},
        {"a/b", "a%2Fb", "a%2Fb"},
        {"a b?c#d%e&f=g+h", "a%20b%3Fc%23d%25e%26f%3Dg%2Bh", "a+b%3Fc%23d%25e%26f%3Dg%2Bh"},
        {"é", "%C3%A9", "%C3%A9"},
        {"..", "%2E%2E", ".."},
        {".", "%2E", "."},
        {"a*b", "a%2Ab", "a*b"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_segment(c.in), c.segment) << c.in;
        EXPECT_EQ(form_encode(c.in), c.form) << c.in;
    }
}

TEST(PlatformRequests, RequestConvention) {
    // Blanks around the base address are removed but its final slash is kept, which gives the
    // double slash below. The client may be null because nothing is sent.
    PlatformClient platform{" \thttps://plateforme:8446/pre/\n", nullptr};
    EXPECT_EQ(platform_url(platform.base_url, "/sessions"), "https://plateforme:8446/pre//sessions");

    // Keys are inserted out of order at both levels. The body must still come out sorted, alpha
    // before zeta and a before b, with é written as plain UTF-8.
    SortedJson body;
    body["zeta"] = 1;
    body["alpha"] = {{"b", 2}, {"a", "é"}};
    auto request = make_platform_request(platform, {"PATCH", "/sessions/" + path_segment("x/y"), "jeton", body});
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.url, "https://plateforme:8446/pre//sessions/x%2Fy");
    EXPECT_EQ(request.body, R"({"alpha":{"a":"é","b":2},"zeta":1})");
    EXPECT_EQ(request.headers,
              (HttpHeaders{{"Authorization", "Bearer jeton"}, {"Content-Type", "application/json"}}));

    // Without a token or a body, neither Authorization nor Content-Type is added, and the caller's
    // own header is all that remains.
    auto bare = make_platform_request(platform, {"GET", "/auth/config", std::nullopt, std::nullopt, {{"X-A", "1"}}});
    EXPECT_EQ(bare.headers, (HttpHeaders{{"X-A", "1"}}));
    EXPECT_TRUE(bare.body.empty());
}

TEST(PlatformRequests, DescribePlatformError) {
    // The kind and the message are fixed, so differences between the cases come from the causes
    // alone.
    auto error = [](std::vector<HttpErrorCause> causes) {
        return HttpError{HttpErrorKind::Other, "échec de la requête GET vers https://p/x", std::move(causes)};
    };
    struct Case {
        const char* name;
        HttpError failure;
        std::string expected;
        bool cut;
    };
    const std::string head = "recherche web : échec de la requête GET vers https://p/x";
    // The ending depends on the whole list of causes, not on the first: Connect wins even when it
    // follows a reset. A cause of kind Other can still count as a cut through its text. A socket
    // time-out reads as a cut, while the client's own time-out gets the late ending. Causes a,
    // empty, b, a are shown as "a ; b".
    const std::vector<Case> cases = {
        {"no causes", error({}), head, false},
        {"connect", error({{"Failed to connect", CauseKind::Connect}, {"Connection refused (os error 111)", CauseKind::Other}}),
         head + " (cause : Failed to connect ; Connection refused (os error 111))" + UNREACHABLE, false},
        {"connect wins over a reset", error({{"reset", CauseKind::ConnectionReset}, {"c", CauseKind::Connect}}),
         head + " (cause : reset ; c)" + UNREACHABLE, false},
        {"reset", error({{"Recv failure", CauseKind::Other}, {"Connection reset by peer (os error 104)", CauseKind::ConnectionReset}}),
         head + " (cause : Recv failure ; Connection reset by peer (os error 104))" + CUT, true},
        {"closed half-way, by text", error({{"hyper: connection closed before message completed", CauseKind::Other}}),
         head + " (cause : hyper: connection closed before message completed)" + CUT, true},
        {"socket time-out reads as a cut", error({{"Connection timed out (os error 110)", CauseKind::TimedOut}}),
         head + " (cause : Connection timed out (os error 110))" + CUT, true},
        {"client time-out", error({{"délai de la requête dépassé (600 s)", CauseKind::ClientTimeout}}),
         head + " (cause : délai de la requête dépassé (600 s))" + LATE, false},
        {"duplicates and empties dropped",
         error({{"a", CauseKind::Other}, {"", CauseKind::Other}, {"b", CauseKind::Other}, {"a", CauseKind::Other}}),
         head + " (cause : a ; b)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_platform_error("recherche web", c.failure), c.expected) << c.name;
        // This must agree with the ending chosen above: when Connect wins, the answer is false
        // although a reset is in the list.
        EXPECT_EQ(is_connection_cut(c.failure), c.cut) << c.name;
    }
}

TEST(PlatformRequests, DescribeHttpStatusAndErrorDetail) {
    // One character over the limit: 301 x are cut to 300 plus an ellipsis, while the 300 y below
    // pass untouched.
    const std::string long_text(301, 'x');
    struct Detail {
        std::string body;
        std::optional<std::string> detail;
    };
    // The keys are tried in the order error, detail, message, and a blank value passes on to the
    // next. An object under error gives its own message. JSON with none of these keys is shown as
    // it stands, an HTML page or a blank body gives nothing, and results are trimmed.
    const std::vector<Detail> details = {
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {R"({"error":{"message":"  trop gros  "}})", "trop gros"},
        {R"({"error":"","detail":"le détail"})", "le détail"},
        {R"({"error":"  ","message":" message "})", "message"},
        {R"({"error":"e","detail":"d"})", "e"},
        {"  <html><body>502</body></html>", std::nullopt},
        {long_text, std::string(300, 'x') + "…"},
        {std::string(300, 'y'), std::string(300, 'y')},
        {R"( ["a", "b"] )", R"(["a", "b"])"},
        {R"({"other":1})", R"({"other":1})"},
        {"  texte brut ", "texte brut"},
    };
    for (const auto& d : details) EXPECT_EQ(extract_error_detail(d.body), d.detail) << d.body;

    struct Status {
        uint16_t status;
        std::string body;
        std::string text;
    };
    // 502 and 503 share the sentence that suggests trying again. 504 advises splitting the request
    // only when the body gives no usable detail: "lent" replaces that advice. Other codes show the
    // number, the reason phrase and the detail if there is one.
    const std::vector<Status> statuses = {
        {503, "", "La recherche web n'a pas répondu (erreur 503). Réessaie dans un instant."},
        {502, R"({"detail":"amont"})", "La recherche web n'a pas répondu (erreur 502). Réessaie dans un instant. Détail : amont"},
        {504, "<html>gateway</html>",
         "La recherche web n'a pas terminé à temps (erreur 504). La demande est probablement trop longue : découpe-la."},
        {504, R"({"error":"lent"})", "La recherche web n'a pas terminé à temps (erreur 504). Détail : lent"},
        {429, R"({"message":"doucement"})", "La recherche web a répondu 429 Too Many Requests : doucement"},
        {404, "", "La recherche web a répondu 404 Not Found"},
    };
    for (const auto& s : statuses) EXPECT_EQ(describe_http_status("La recherche web", s.status, s.body), s.text);
}

// ---- against a real peer --------------------------------------------------------------------

TEST(PlatformRequestsWire, UnreachablePlatformIsTriedFourTimesWithGrowingWaits) {
    // Must be in place before the first send, or the test would really sleep 2 + 4 + 6 = 12
    // seconds.
    RecordedWaits waits;
    auto client = HttpClient::create({testing_support::short_timeouts(), {}, {}});
    ASSERT_TRUE(client.ok()) << client.error();
    PlatformClient platform{peers::FakePlatform::closed_url(), *client};
    // Entries left by earlier tests would otherwise be counted below.
    clear_exchanges();

    auto answer = send_platform_with_retry(platform, {"POST", "/v1/embeddings", "t", SortedJson{{"input", "x"}}},
                                           "appel d'embeddings");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind("appel d'embeddings : ", 0), 0u);
    EXPECT_TRUE(ends_with(answer.error(), UNREACHABLE)) << answer.error();
    // Four attempts have three gaps between them, so there is no wait after the last failure.
    EXPECT_EQ(waits.waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
    EXPECT_EQ(log_entries_for("/v1/embeddings"), 4u);
    // Each attempt leaves its own entry with its own error, not just the last one.
    for (const auto& e : snapshot_exchanges()) EXPECT_TRUE(e.error.has_value());

    // sent once: no retry and no wait
    waits.waits.clear();
    // This call does not go through the retry. The log still holds the four earlier entries, which
    // is why the count below goes by path.
    auto once = fetch_work_sessions(platform, "t");
    ASSERT_FALSE(once.ok());
    EXPECT_EQ(once.error().rfind("connexion à la gateway : ", 0), 0u);
    EXPECT_TRUE(ends_with(once.error(), UNREACHABLE));
    EXPECT_TRUE(waits.waits.empty());
    EXPECT_EQ(log_entries_for("/sessions"), 1u);
    clear_exchanges();
}

TEST(PlatformRequestsWire, AStoppedRequestIsNotSentAgainAfterItsWait) {
    std::atomic<bool> abort{false};
    int waits = 0;
    // The hook runs where the sleep would be, so raising the flag in it puts the stop exactly
    // between the first attempt and the second.
    set_retry_wait_for_tests([&](std::chrono::milliseconds) {
        ++waits;
        abort = true;  // the user stops the turn during the first wait
    });
    auto client = HttpClient::create({testing_support::short_timeouts(), {}, {}});
    ASSERT_TRUE(client.ok()) << client.error();
    // The target holds the address of the flag, so the change made inside the hook is seen once
    // the wait returns.
    WebRequestTarget target{*client, peers::FakePlatform::closed_url(), "s", "c", &abort};
    clear_exchanges();
    auto outcome = query_web_search(target, "t", "meteo");
    // The hook refers to local variables and must be removed before they go out of scope.
    set_retry_wait_for_tests(nullptr);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(waits, 1);
    // One wait and one exchange show that the flag is looked at after the wait and before sending
    // again.
    EXPECT_EQ(snapshot_exchanges().size(), 1u);
    clear_exchanges();
}

TEST(PlatformRequestsWire, AnswersAndBrokenExchangesAreNotRetried) {
    RecordedWaits waits;
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("GET", "/v1/search", peers::error_without_detail(500));
    platform.on("GET", "/v1/fetch", peers::cut_off(200, std::string(5000, 'x'), 100));
    WebRequestTarget target{testing_support::client_for(platform), platform.base_url(), "p1", "c1"};

    auto search = query_web_search(target, "t", "a b&c");
    // ok() means that an HTTP answer arrived, whatever its status, so a 500 is returned to the
    // caller and not sent again.
    ASSERT_TRUE(search.ok());
    EXPECT_EQ(search.value().status, 500);
    EXPECT_EQ(platform.count("GET", "/v1/search"), 1u);

    auto page = fetch_web_page(target, "t", " https://exemple.fr/a?b=c ", 40);
    ASSERT_FALSE(page.ok());
    // The request had already reached the platform when the body broke off. Such a cut is reported
    // at once, unlike a failed connection, which is retried.
    EXPECT_TRUE(is_connection_cut(page.error()));
    EXPECT_TRUE(ends_with(describe_platform_error("lecture de la page web", page.error()), CUT))
        << describe_platform_error("lecture de la page web", page.error());
    EXPECT_EQ(platform.count("GET", "/v1/fetch"), 1u);
    EXPECT_TRUE(waits.waits.empty());
}

TEST(PlatformRequestsWire, WebRequestsAndProjectListsReachTheirRoutes) {
    auto started = peers::FakePlatform::start();
    ASSERT_TRUE(started) << started.error();
    peers::FakePlatform& platform = **started;
    platform.on("GET", "/v1/search", peers::json(200, Json{{"results", Json::array()}}));
    platform.on("GET", "/v1/fetch", peers::json(200, Json{{"text", "page"}}));
    const Json project = Json::parse(R"({"id":"p/1","name":"n","working_dir":"","kind":"discussion","created_at":1})");
    // The list length depends on the raw query, so receiving one or two projects tells which form
    // of the request was sent.
    platform.on("GET", "/sessions", [&](const peers::RecordedRequest& r) {
        return r.query == "kinds=all" ? peers::json(200, Json::array({project, project})) : peers::json(200, Json::array({project}));
    });
    // the base address is trimmed when the address is formed
    WebRequestTarget target{testing_support::client_for(platform), "  " + platform.base_url() + " \n", "p1", "c1"};

    // The & inside the words must be sent as %26, or it would end the q parameter. Decoding it on
    // the other side gives back the original text.
    ASSERT_TRUE(query_web_search(target, "jeton", "prix du blé & orge").ok());
    auto search = platform.last();
    EXPECT_EQ(search->target, "/v1/search?q=prix+du+bl%C3%A9+%26+orge");
    EXPECT_EQ(search->param("q"), "prix du blé & orge");
    EXPECT_EQ(search->header("Authorization"), "Bearer jeton");
    EXPECT_EQ(search->header("X-Session-Id"), "p1");
    EXPECT_EQ(search->header("X-Conversation-Id"), "c1");
    EXPECT_EQ(search->header("X-Client-Crypto"), "1");

    // The page address is trimmed, then encoded whole with its own query, so its ?x=1 cannot be
    // mistaken for a parameter of the request. The start position follows as a separate parameter.
    ASSERT_TRUE(fetch_web_page(target, "jeton", "\t https://exemple.fr/a b?x=1 ", 4000).ok());
    auto fetch = platform.last();
    EXPECT_EQ(fetch->target, "/v1/fetch?url=https%3A%2F%2Fexemple.fr%2Fa+b%3Fx%3D1&start=4000");
    // The target is the one used for the search, but the project header goes out with the search
    // and not with the page request.
    EXPECT_FALSE(fetch->header("X-Session-Id").has_value());
    EXPECT_EQ(fetch->header("Authorization"), "Bearer jeton");

    PlatformClient p{"  " + platform.base_url(), target.client};
    auto work = fetch_work_sessions(p, "jeton");
    ASSERT_TRUE(work.ok()) << work.error();
    EXPECT_EQ(work->size(), 1u);
    EXPECT_EQ(platform.last()->target, "/sessions");
    auto all = fetch_all_sessions(p, "jeton");
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(platform.last()->target, "/sessions?kinds=all");
    EXPECT_EQ((*all)[0].id, "p/1");

    // an id with a slash or made of dots stays one segment of the path that is sent
    platform.on("DELETE", "/*", peers::json(200, Json::object()));
    // Placed raw in the path, "a/../b c" would spread over several segments and could name another
    // resource. Here its slashes become %2F and its space %20, while its inner dots stay. The name
    // target hides the request target declared above.
    for (auto [id, target] : {std::pair{"a/../b c", "/sessions/a%2F..%2Fb%20c"}, std::pair{"..", "/sessions/%2E%2E"}}) {
        auto deleted = send_platform(p, {"DELETE", "/sessions/" + path_segment(id), "jeton", std::nullopt});
        ASSERT_TRUE(deleted.ok()) << deleted.error();
        EXPECT_EQ(platform.last()->target, target);
    }
}
