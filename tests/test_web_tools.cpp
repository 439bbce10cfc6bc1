// The web search and page reading tools against the fake platform's scripted /v1/search and
// /v1/fetch: output formats, error texts, the extra call after a cut, and the per-turn repeat
// and limit rules.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "default_routes.hpp"
#include "model_routes.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "agent/web_tools.hpp"

using namespace orvel;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;

namespace {

// These tests queue scripted answers on a fake platform, call the tools and compare the exact
// French texts returned. They enter at two levels: `run_search_web` and `run_read_web_page` are
// called directly for output and error formats, while the fixture's `search` and `read` go through
// the `execute_` functions, which also apply the per-turn counts, repeats and limits. Queued
// answers are used in order, so a test scripts them before the calls that consume them. Waits are
// recorded instead of slept. `ADVICE` is the ending shared by the no-result messages.
const std::string ADVICE =
    " Essaie au plus une requête plus courte (2 à 4 mots-clés, sans guillemets). Après 3 recherches vides, la "
    "recherche web ne sera plus disponible pour cette question : réponds alors avec les documents du projet et tes "
    "connaissances, en indiquant clairement ce que tu n'as pas pu vérifier.";

// googletest builds a new fixture object for each test, so the counters, refusals and recorded
// waits start empty and stand for one turn.
class WebToolsTest : public testing_support::SharedPlatformTest {
protected:
    void SetUp() override {
        // Two hooks feed two lists, which tells the kinds of retry apart: `reach_waits` for a
        // platform that cannot be reached, `cut_waits` for an answer cut off midway. Neither hook
        // sleeps, so retries cost no test time.
        set_retry_wait_for_tests([this](std::chrono::milliseconds d) { record(reach_waits, d); });
        control.wait = [this](std::chrono::milliseconds d) { record(cut_waits, d); };
        web = std::make_unique<peers::ScriptedModel>(*platform_);
        context.base_url = platform_->base_url();
        context.search_url = platform_->base_url() + "/v1/search";
        context.session_id = "projet-1";
        context.conversation_id = "conversation-1";
        context.client = testing_support::client_for(*platform_);
    }
    void TearDown() override {
        platform_->release_held();
        // The hook set in `SetUp` captures `this` and lives outside the fixture, so it has to be
        // removed before the object is destroyed.
        set_retry_wait_for_tests(nullptr);
    }

    // Locked because a tool can run on another thread than the test body, as the cancellation test
    // does with `std::async`.
    void record(std::vector<std::chrono::milliseconds>& list, std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        list.push_back(d);
    }

    // Passes the fixture's `searches` and `refusals` on each call, so successive calls in a test
    // behave as calls of the same turn.
    Result<std::string> search(const SortedJson& arguments) {
        return execute_search_web(context, peers::DEFAULT_TOKEN, searches, refusals, arguments, control);
    }
    Result<std::string> search_for(const std::string& query) { return search(SortedJson{{"query", query}}); }
    Result<std::string> read(const SortedJson& arguments) {
        return execute_read_web_page(
            context, peers::DEFAULT_TOKEN, reads, refusals, arguments,
            [this](const std::string& stage, const std::string& detail) { progress.emplace_back(stage, detail); },
            control);
    }

    std::unique_ptr<peers::ScriptedModel> web;
    AgentContext context;
    TurnCallControl control;
    // Usage is kept per tool, whereas `refusals` is shared: its refused-call count and set of
    // exhausted tools cover both.
    ToolUsage searches, reads;
    ToolRefusals refusals;
    std::vector<std::pair<std::string, std::string>> progress;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> reach_waits, cut_waits;
};

peers::SearchHit hit(int n) {
    return {"Titre " + std::to_string(n), "https://exemple.fr/" + std::to_string(n), "Extrait " + std::to_string(n)};
}

// ---- search output -------------------------------------------------------------------------

TEST_F(WebToolsTest, SearchShowsTheFirstFiveResultsAfterTheWidenedQueryLine) {
    // Six hits go in and five come out. The second argument is the widened query quoted in the
    // heading line; the silent engine "alpha" goes unmentioned, because results were found.
    web->search(peers::search_answer({hit(1), hit(2), hit(3), hit(4), hit(5), hit(6)}, "impots 2024", {"alpha"}));
    auto result = run_search_web(context, "\"impôts 2024\" & taux", peers::DEFAULT_TOKEN, control);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result,
              "(Aucun résultat pour la requête exacte : résultats de la recherche élargie « impots 2024 », sans "
              "guillemets.)\n"
              "- Titre 1 (https://exemple.fr/1)\n  Extrait 1\n"
              "- Titre 2 (https://exemple.fr/2)\n  Extrait 2\n"
              "- Titre 3 (https://exemple.fr/3)\n  Extrait 3\n"
              "- Titre 4 (https://exemple.fr/4)\n  Extrait 4\n"
              "- Titre 5 (https://exemple.fr/5)\n  Extrait 5");

    auto request = web->search_requests().at(0);
    EXPECT_EQ(request.param("q"), "\"impôts 2024\" & taux");  // form-encoded, one parameter
    // An ampersand left unescaped in the query would split it and show up here as a second
    // parameter.
    EXPECT_EQ(request.params.size(), 1u);
    EXPECT_EQ(request.header("X-Session-Id"), "projet-1");
    EXPECT_EQ(request.header("X-Conversation-Id"), "conversation-1");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + peers::DEFAULT_TOKEN);
}

TEST_F(WebToolsTest, SearchResultFieldsThatAreNotTextReadAsEmpty) {
    web->search(peers::json(200, Json{{"results", Json::array({Json{{"title", 3}, {"url", "u"}}, "pas un objet"})}}));
    auto result = run_search_web(context, "q", peers::DEFAULT_TOKEN, control);
    ASSERT_TRUE(result) << result.error();
    // The numeric title is read as empty and its URL kept, while the entry that is not an object
    // still gives a line with both fields empty. Entries are thus blanked, not dropped.
    EXPECT_EQ(*result, "-  (u)\n  \n-  ()\n  ");
}

TEST_F(WebToolsTest, NoResultTextNamesSilentEnginesOrQuotes) {
    struct Case {
        peers::Response reply;
        std::string query;
        std::string expected;
    };
    // In order: silent engines are named; a quoted query adds "même sans guillemets"; a plain one
    // gets neither. The fourth reply has no `results` field and lists the number 1 as an engine,
    // which is skipped while "gamma" is kept. The last is a JSON array instead of an object and
    // counts as no result, not as an error.
    const Case cases[] = {
        {peers::search_answer({}, std::nullopt, {"alpha", "beta"}), "météo",
         "Aucun résultat pour « météo ». Moteurs de recherche qui n'ont pas répondu : alpha, beta — la recherche web "
         "est peut-être partiellement indisponible." + ADVICE},
        {peers::search_answer({}), "\"loi 1901\"", "Aucun résultat pour « \"loi 1901\" », même sans guillemets." + ADVICE},
        {peers::search_answer({}), "loi 1901", "Aucun résultat pour « loi 1901 »." + ADVICE},
        {peers::json(200, Json{{"unresponsive_engines", Json::array({1, "gamma"})}}), "x",
         "Aucun résultat pour « x ». Moteurs de recherche qui n'ont pas répondu : gamma — la recherche web est "
         "peut-être partiellement indisponible." + ADVICE},
        {peers::json(200, Json::array({1, 2})), "x", "Aucun résultat pour « x »." + ADVICE},
    };
    for (const auto& c : cases) {
        web->search(c.reply);
        auto result = run_search_web(context, c.query, peers::DEFAULT_TOKEN, control);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST_F(WebToolsTest, SearchFailures) {
    web->search(peers::error_json(500, "moteur en panne"));
    auto status = run_search_web(context, "q", peers::DEFAULT_TOKEN, control);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "La recherche web a répondu 500 Internal Server Error : moteur en panne");

    web->search(peers::not_json(200));
    auto unreadable = run_search_web(context, "q", peers::DEFAULT_TOKEN, control);
    ASSERT_FALSE(unreadable);
    // Just the prefix is compared, since what follows it is detail about the unreadable body.
    EXPECT_EQ(unreadable.error().rfind("réponse recherche web illisible : ", 0), 0u) << unreadable.error();

    // Replacing `base_url` is enough to make the search unreachable, although `search_url` still
    // holds the live address from `SetUp`.
    context.base_url = peers::FakePlatform::closed_url();
    auto unreachable = run_search_web(context, "q", peers::DEFAULT_TOKEN, control);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().rfind("recherche web : ", 0), 0u) << unreachable.error();
    EXPECT_NE(unreachable.error().find(UNREACHABLE_CLASS_TEXT), std::string::npos);
    // Three recorded waits, 12 seconds if they were slept. The list covers the whole test, so it
    // also shows that the error 500 and the unreadable body before it brought no such wait.
    EXPECT_EQ(reach_waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 6s}));
    EXPECT_TRUE(cut_waits.empty());
}

TEST_F(WebToolsTest, SearchAndPageAreCalledOnceMoreAfterACut) {
    // The first answer breaks off and the second is whole, so success here depends on the extra
    // call.
    web->search(peers::cut_off(200, peers::search_answer({hit(1)}).body, 5)).search(peers::search_answer({hit(1)}));
    auto found = run_search_web(context, "q", peers::DEFAULT_TOKEN, control);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(cut_waits, (std::vector<std::chrono::milliseconds>{2s}));

    auto page = peers::page_answer({"https://a.fr", "A", "texte", std::nullopt, std::nullopt, std::nullopt});
    // Three answers are queued and the third is good: a tool that retried twice would succeed. The
    // request count of 2 below shows that it is never asked for.
    web->fetch(peers::cut_off(200, page.body, 3)).fetch(peers::cut_off(200, page.body, 3)).fetch(page);
    auto read = run_read_web_page(context, "https://a.fr", 0, peers::DEFAULT_TOKEN, control);
    ASSERT_FALSE(read);  // the second cut is final
    EXPECT_EQ(read.error().rfind("lecture de la page web : ", 0), 0u) << read.error();
    EXPECT_NE(read.error().find(CUT_CLASS_TEXT), std::string::npos) << read.error();
    EXPECT_EQ(web->fetch_requests().size(), 2u);
}

// ---- page output ---------------------------------------------------------------------------

TEST_F(WebToolsTest, PageTextHasItsPositionLineAndSourceHeader) {
    struct Case {
        peers::FetchedPage page;
        std::string expected;
    };
    // The end position is the next start when there is one (5000), otherwise the total (12000),
    // which also marks the end of the page. With start 0, no total and no next start, the position
    // line disappears; an empty title removes its separator too. "éèà" counts as 3 although it
    // takes 6 bytes in UTF-8. In the last case a start of 1 is enough to bring the line back.
    const Case cases[] = {
        {{"https://a.fr/p", "Titre", "début", 0, 12000, 5000},
         "Extrait : caractères 0 à 5000 sur 12000. Pour la suite, rappelle read_web_page avec start=5000.\n"
         "[S?] https://a.fr/p · Titre\ndébut"},
        {{"https://a.fr/p", "Titre", "fin", 10000, 12000, std::nullopt},
         "Extrait : caractères 10000 à 12000 sur 12000 (fin de la page).\n[S?] https://a.fr/p · Titre\nfin"},
        {{"https://a.fr/p", "", "page entière", 0, std::nullopt, std::nullopt}, "[S?] https://a.fr/p\npage entière"},
        // no start and no total: start reads 0, the total is the text's characters
        {{"https://a.fr/p", "T", "éèà", std::nullopt, std::nullopt, 2},
         "Extrait : caractères 0 à 2 sur 3. Pour la suite, rappelle read_web_page avec start=2.\n[S?] https://a.fr/p · "
         "T\néèà"},
        {{"https://a.fr/p", "T", "xyz", 1, std::nullopt, std::nullopt},
         "Extrait : caractères 1 à 3 sur 3 (fin de la page).\n[S?] https://a.fr/p · T\nxyz"},
    };
    for (const auto& c : cases) {
        web->fetch(peers::page_answer(c.page));
        // All cases ask for start 5000, yet the texts show 0, 10000 or 1: the position printed is
        // the one in the reply, not the one requested.
        auto result = run_read_web_page(context, "  https://a.fr/p?x=1&start=9 ", 5000, peers::DEFAULT_TOKEN, control);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
    auto request = web->fetch_requests().at(0);
    EXPECT_EQ(request.param("url"), "https://a.fr/p?x=1&start=9");  // trimmed, and kept whole
    EXPECT_EQ(request.param("start"), "5000");
    // The page address has its own `&start=9`. Exactly two parameters means it was escaped inside
    // `url` and did not compete with the tool's `start`.
    EXPECT_EQ(request.params.size(), 2u);
}

TEST_F(WebToolsTest, PageFailures) {
    struct Case {
        peers::Response reply;
        std::string expected;
        bool prefix_only = false;
    };
    // A 422 means the page itself cannot be read and quotes the platform's detail, or "raison
    // inconnue" without one. A 502 is worded as temporary and suggests trying again.
    const Case cases[] = {
        {peers::error_json(422, "PDF scanné sans texte"), "Page illisible (https://a.fr) : PDF scanné sans texte"},
        {peers::error_without_detail(422), "Page illisible (https://a.fr) : raison inconnue"},
        {peers::error_json(502, "amont"), "La lecture de page web n'a pas répondu (erreur 502). Réessaie dans un "
                                          "instant. Détail : amont"},
        {peers::not_json(200), "réponse de lecture de page illisible : ", true},
        // JSON that is not the expected object: empty fields, not an error
        {peers::json(200, Json::array()), "", false},
    };
    for (const auto& c : cases) {
        web->fetch(c.reply);
        auto result = run_read_web_page(context, "https://a.fr", 0, peers::DEFAULT_TOKEN, control);
        // An empty `expected` marks the case that must succeed; its output is the source header
        // and text with nothing in them.
        if (c.expected.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, "[S?] \n");
            continue;
        }
        ASSERT_FALSE(result) << c.expected;
        if (c.prefix_only)
            EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << result.error();
        else
            EXPECT_EQ(result.error(), c.expected);
    }
    // Counted just before the blank address, so the comparison after it isolates that call from
    // the requests of the loop.
    const auto sent = web->fetch_requests().size();
    auto blank = run_read_web_page(context, " \t ", 0, peers::DEFAULT_TOKEN, control);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), EMPTY_URL_TEXT);
    EXPECT_EQ(web->fetch_requests().size(), sent);  // nothing sent
}

// ---- per-turn rules --------------------------------------------------------------------------

TEST_F(WebToolsTest, RepeatedSearchIsRefusedWhateverItsCaseAndSpaces) {
    ASSERT_TRUE(search_for("Météo Paris"));
    // Trimmed and lower-cased, this equals the first query. The message quotes the query as it was
    // typed, hence the doubled spaces inside the guillemets.
    auto repeat = search_for(" météo paris ");
    ASSERT_FALSE(repeat);
    EXPECT_EQ(repeat.error(),
              "Cette recherche («  météo paris  ») a déjà été effectuée dans ce tour : les résultats seraient "
              "identiques. Réponds avec les informations déjà obtenues, ou reformule une requête nettement différente "
              "si c'est réellement nécessaire.");
    // A refused repeat goes to `refused_calls` and leaves `calls` at 1, so it does not use up the
    // search limit.
    EXPECT_EQ(searches.calls, 1u);
    EXPECT_EQ(refusals.refused_calls, 1u);
    EXPECT_EQ(web->search_requests().size(), 1u);

    // Lower-casing covers letters beyond ASCII.
    ASSERT_TRUE(search_for("ÉTÉ À ÖLAND"));
    EXPECT_FALSE(search_for("été à öland"));
    EXPECT_EQ(searches.calls, 2u);
    EXPECT_EQ(refusals.refused_calls, 2u);
}

TEST_F(WebToolsTest, EmptyQueryIsCountedButNeverARepeat) {
    ASSERT_TRUE(search_for(""));
    ASSERT_TRUE(search(SortedJson{{"query", 42}}));  // not a text: the empty query
    ASSERT_TRUE(search(SortedJson::object()));
    EXPECT_EQ(searches.calls, 3u);
    EXPECT_EQ(refusals.refused_calls, 0u);
    // The empty query is not remembered, which is why three in a row are sent instead of the
    // second being refused as a repeat.
    EXPECT_TRUE(searches.seen.empty());
    auto requests = web->search_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].param("q"), "");
    // three empty answers: the tool is withdrawn
    EXPECT_EQ(searches.empty_results, 3u);
    EXPECT_TRUE(refusals.exhausted_tools.count("search_web"));
}

TEST_F(WebToolsTest, EighthSearchRunsThenTheToolIsWithdrawnAndANinthIsRefused) {
    // Different queries with one hit each keep the repeat rule and the three-empty-results rule
    // out of play, leaving the limit of 8 as the sole cause of withdrawal.
    for (int i = 1; i <= 8; ++i) {
        web->search(peers::search_answer({hit(i)}));
        // Checked before the call, so in the eighth round it shows that seven searches leave the
        // tool available.
        EXPECT_FALSE(refusals.exhausted_tools.count("search_web")) << i;
        ASSERT_TRUE(search_for("requête " + std::to_string(i))) << i;
    }
    EXPECT_TRUE(refusals.exhausted_tools.count("search_web"));
    EXPECT_EQ(searches.empty_results, 0u);
    auto ninth = search_for("requête 9");
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(),
              "Limite de 8 recherches web atteinte pour cette réponse. N'effectue plus de nouvelle recherche : réponds "
              "maintenant avec les informations déjà réunies, même partielles, en précisant si besoin ce qui reste "
              "incertain.");
    // Unlike a repeat, a call over the limit is counted: 9 calls and 1 refusal, with 8 requests
    // sent.
    EXPECT_EQ(searches.calls, 9u);
    EXPECT_EQ(refusals.refused_calls, 1u);
    EXPECT_EQ(web->search_requests().size(), 8u);
}

TEST_F(WebToolsTest, FailedSearchCountsButIsNotAnEmptyResult) {
    web->search(peers::error_json(500, "panne"));
    ASSERT_FALSE(search_for("a"));
    EXPECT_EQ(searches.calls, 1u);
    // A failure uses up one call but does not bring the tool closer to withdrawal for three empty
    // results.
    EXPECT_EQ(searches.empty_results, 0u);
    EXPECT_EQ(refusals.refused_calls, 0u);  // a failure is not a refusal
}

TEST_F(WebToolsTest, PageReadsAreKeyedByTrimmedAddressAndStart) {
    auto page = [](uint64_t start) {
        return peers::page_answer({"https://a.fr", "A", "texte", start, 12000, std::nullopt});
    };
    // Three answers for the three reads that go out; the four repeats further down are refused
    // without a request.
    web->fetch(page(0)).fetch(page(5000)).fetch(page(0));
    ASSERT_TRUE(read(SortedJson{{"url", "https://a.fr"}}));
    ASSERT_TRUE(read(SortedJson{{"url", "https://a.fr"}, {"start", 5000}}));
    ASSERT_TRUE(read(SortedJson{{"url", "https://A.fr"}}));  // the address is not lower-cased
    // Trimmed address and start 0 give the same key as the first read, where `start` was absent.
    auto repeat = read(SortedJson{{"url", " https://a.fr "}, {"start", -3}});  // negative: 0
    ASSERT_FALSE(repeat);
    EXPECT_EQ(repeat.error(),
              "Cette page («  https://a.fr  ») a déjà été lue à cette position dans ce tour. Utilise le texte déjà "
              "obtenu, ou passe `start` pour lire la suite.");
    // A fraction, a string and a null all fall back to 0. The string "5000" does not become 5000,
    // although that position has been read too, as both lead to a refusal.
    for (const SortedJson& start : {SortedJson(2.5), SortedJson("5000"), SortedJson(nullptr)}) {
        auto again = read(SortedJson{{"url", "https://a.fr"}, {"start", start}});
        ASSERT_FALSE(again) << start;  // each reads as start 0
    }
    EXPECT_EQ(reads.calls, 3u);
    // One refusal for the negative start and three from the loop.
    EXPECT_EQ(refusals.refused_calls, 4u);
    auto requests = web->fetch_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].param("start"), "5000");
    // Seven calls, three progress entries: a refused repeat reports nothing.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[1], (std::pair<std::string, std::string>{"tool", "Lecture de la page https://a.fr"}));
}

TEST_F(WebToolsTest, TenthReadWithdrawsTheToolAndABlankAddressCounts) {
    // The blank address is refused before any request but takes the first of the ten reads, so the
    // loop starts at 2.
    auto blank = read(SortedJson{{"url", "   "}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), EMPTY_URL_TEXT);
    EXPECT_EQ(reads.calls, 1u);
    for (int i = 2; i <= 10; ++i) {
        web->fetch(peers::page_answer({"https://a.fr", "", "x", std::nullopt, std::nullopt, std::nullopt}));
        // Checked before each read: still available after nine calls, withdrawn after the tenth.
        EXPECT_FALSE(refusals.exhausted_tools.count("read_web_page")) << i;
        ASSERT_TRUE(read(SortedJson{{"url", "https://a.fr/" + std::to_string(i)}})) << i;
    }
    EXPECT_TRUE(refusals.exhausted_tools.count("read_web_page"));
    auto eleventh = read(SortedJson{{"url", "https://a.fr/11"}});
    ASSERT_FALSE(eleventh);
    EXPECT_EQ(eleventh.error(),
              "Limite de 10 lectures de pages web atteinte pour cette réponse. Réponds maintenant avec les "
              "informations déjà réunies, en citant tes sources.");
    // The eleventh read is the one refusal; the blank address was an error and is not counted as
    // such.
    EXPECT_EQ(refusals.refused_calls, 1u);
    // Ten reads were allowed, minus the blank one that sent nothing.
    EXPECT_EQ(web->fetch_requests().size(), 9u);
}

TEST_F(WebToolsTest, CancellingTheTurnAbortsAPageReadInFlight) {
    web->fetch(peers::never_answers(peers::page_answer({"https://a.fr", "", "x", {}, {}, {}})));
    TurnCancel cancel;
    // The control keeps a pointer to the flag, so `cancel` must outlive the call. It is declared
    // before `pending`, whose destructor waits for the async thread, so this holds even when an
    // assertion leaves the test early.
    control.cancel = &cancel.cancelled;
    // Set before the thread starts, because the read uses `control` from there.
    control.wait = nullptr;
    auto pending = std::async(std::launch::async, [&] { return read(SortedJson{{"url", "https://a.fr"}}); });
    // Waits until the request has reached the platform. Cancelling earlier could stop the read
    // before it was sent, which is a different path from the one tested.
    ASSERT_TRUE(platform_->wait_for("GET", peers::FETCH_ROUTE, 1, 5s));
    std::this_thread::sleep_for(100ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancelled = true;
    // The 5 seconds merely bound a hang; promptness is what the 500 ms check below measures, from
    // just before the flag was set.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
    auto result = pending.get();
    ASSERT_FALSE(result);
    // The abort must come back as a cancelled turn, not as a cut or unreachable platform.
    EXPECT_EQ(result.error(), TURN_CANCELLED_TEXT);
}

}  // namespace
