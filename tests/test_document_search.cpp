// The project-document search: keyword normalisation and terms, the fused ranking, the result
// text, the minimum score and the indexing note, the turn's repeat and limit rules, and the
// in-memory passages agreeing exactly with a scan of the index. Real SQLite indexes in temporary
// folders, the query embedded by the fake platform's embeddings route.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "agent/document_search.hpp"
#include "base/text.hpp"
#include "default_routes.hpp"
#include "documents/document_search.hpp"
#include "documents/index_progress.hpp"
#include "documents/keywords.hpp"
#include "documents/passage_index.hpp"
#include "documents/rag_db.hpp"
#include "documents/ranking.hpp"
#include "embedding_routes.hpp"
#include "os/env.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "test_support.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;

namespace {

// ---- keywords ------------------------------------------------------------------------------

TEST(DocumentKeywords, NormalisationFoldsLatinAccentsOnly) {
    // Accents are removed from letters such as é, ç and ñ, but œ, æ, ø, þ and ß are only
    // lower-cased and never spelled out. İ becomes i followed by a combining dot, which stays, and
    // the last sigma keeps its ordinary form because letters are lowered one by one. An invalid
    // byte becomes U+FFFD. The literal is split after \xFF because the b would otherwise be read
    // as another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Échéance", "echeance"},   {"ÉCHÉANCE", "echeance"}, {"œuvre", "œuvre"},
        {"Œuvre", "œuvre"},         {"ÆØÞß", "æøþß"},         {"Ça ÿ Ñ", "ca y n"},
        {"«»¿", "«»¿"},             {"İ", "i\xCC\x87"},       {"ΣΑΣ", "σασ"},
        {std::string("a\xFF" "b"), "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& [text, normalized] : cases) EXPECT_EQ(rag::normalize_for_keywords(text), normalized) << text;
}

// Terms keep their order of first appearance and are compared after normalisation, so "budget
// BUDGET" gives one term while "Budgets" remains a second one. The apostrophe and the point split
// words: "l'échéance" loses its "l", and "12.5" leaves "12" because the lone "5" is dropped. A
// query made up of stop words gives an empty list, not an error.
TEST(DocumentKeywords, QueryTerms) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"l'échéance de l'article 12.5", {"echeance", "article", "12"}},
        {"le la de", {}},
        {"où est le", {}},
        {"Contrats", {"contrats"}},
        {"budget BUDGET Budgets", {"budget", "budgets"}},
        {"mot_clé x²", {"mot_cle", "x²"}},
        {"Quelles sont les échéances ?", {"echeances"}},
    };
    for (const auto& [query, terms] : cases) EXPECT_EQ(rag::query_terms(query), terms) << query;
}

// A term matches from the start of a token and in that direction only: "contrat" finds "contrats",
// but "contrats" does not find "contrat". "contractuel" fails because it parts from "contrat" at
// the seventh letter. terms_found counts different terms and matches counts tokens, so "contrat
// budget" against "contrat, budget; contrat" gives 2 and 3.
TEST(DocumentKeywords, TermsMatchTokensThatBeginWithThem) {
    struct Case {
        std::string query, text;
        uint64_t found, matches;
    };
    const std::vector<Case> cases{
        {"Contrats", "Les contrats et CONTRATS signés", 1, 2},
        {"contrat", "contrats", 1, 1},
        {"contrats", "contrat", 0, 0},
        {"contrat", "contractuel", 0, 0},
        {"Échéance", "echeance puis ÉCHÉANCE", 1, 2},
        {"œuvre", "oeuvre", 0, 0},
        {"été", "Été", 1, 1},
        {"contrat budget", "contrat, budget; contrat", 2, 3},
        {"le la de", "le la de", 0, 0},
    };
    for (const Case& c : cases) {
        const auto terms = rag::query_terms(c.query);
        const rag::KeywordScore score = rag::keyword_score(terms, c.text);
        EXPECT_EQ(score.terms_found, c.found) << c.query << " / " << c.text;
        EXPECT_EQ(score.matches, c.matches) << c.query << " / " << c.text;
        const auto stream = rag::token_stream(rag::normalize_for_keywords(c.text));
        // The in-memory passages keep their text as such a stream, made in advance, so counting in
        // it must give the same figures as counting in the raw text.
        const rag::KeywordScore streamed = rag::keyword_score_of_stream(terms, stream);
        EXPECT_EQ(streamed.terms_found, score.terms_found);
        EXPECT_EQ(streamed.matches, score.matches);
    }
}

TEST(DocumentKeywords, CosineSimilarity) {
    // The product is 28 and the two lengths multiply to 28 as well, but the square roots may
    // round, hence the tolerance. The cases below are exact: vectors of different lengths, empty
    // ones and zero ones give 0 instead of dividing by zero.
    EXPECT_FLOAT_EQ(rag::cosine_similarity({1, 2, 3}, {2, 4, 6}), 1.0f);
    EXPECT_EQ(rag::cosine_similarity({1, 0}, {0, 1}), 0.0f);
    EXPECT_EQ(rag::cosine_similarity({1, 2}, {1, 2, 3}), 0.0f);
    EXPECT_EQ(rag::cosine_similarity({}, {}), 0.0f);
    EXPECT_EQ(rag::cosine_similarity({0, 0}, {1, 1}), 0.0f);
    EXPECT_EQ(rag::cosine_similarity({1, 1}, {0, 0}), 0.0f);
}

// ---- ranking -------------------------------------------------------------------------------

TEST(DocumentRanking, EqualFusedScoresKeepTheReadingOrder) {
    // A: first by meaning, second by keywords; B: the other way round.
    const std::vector<rag::RankedCandidate> crossed{{0.9f, 1, 1}, {0.8f, 2, 2}};
    // Each candidate is first in one ranking and second in the other, so their fused scores are
    // equal and the lower index goes first. The swapped list below shows that neither ranking
    // breaks the tie.
    EXPECT_EQ(rag::fuse_rankings(crossed), (std::vector<std::size_t>{0, 1}));
    const std::vector<rag::RankedCandidate> swapped{{0.8f, 2, 2}, {0.9f, 1, 1}};
    EXPECT_EQ(rag::fuse_rankings(swapped), (std::vector<std::size_t>{0, 1}));
    // A keyword hit lifts a passage above a slightly closer one without any.
    const std::vector<rag::RankedCandidate> lifted{{0.9f, 0, 0}, {0.8f, 0, 0}, {0.7f, 1, 3}};
    // Index 2 has the lowest similarity but is the only one with a term, which puts it first; the
    // two without terms keep their order by similarity.
    EXPECT_EQ(rag::fuse_rankings(lifted), (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(rag::top_fused(lifted, 2), (std::vector<std::size_t>{2, 0}));
}

TEST(DocumentRanking, TheTopOfTheFusionIsTheFullSortsFirstPlacesOnRandomScores) {
    // A fixed seed, so a failing round can be run again with the same candidates.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<rag::RankedCandidate> candidates(1 + random() % 300);
        for (auto& c : candidates) {
            // Few distinct values, so that ties are common.
            c.similarity = static_cast<float>(random() % 7) / 7.0f;
            c.terms_found = random() % 3;
            // Taken as a multiple of terms_found, so a candidate without any term has no matches
            // either.
            c.matches = c.terms_found * (random() % 3);
        }
        std::vector<std::size_t> full = rag::fuse_rankings(candidates);
        // The minimum matters for lists shorter than six: resizing to 6 would pad them with zeros
        // that look like valid indexes.
        full.resize(std::min<std::size_t>(full.size(), 6));
        EXPECT_EQ(rag::top_fused(candidates, 6), full) << round;
    }
}

// ---- result text ---------------------------------------------------------------------------

TEST(DocumentSearchText, BlocksMarkersAndFigures) {
    // Counted in characters, not bytes: the header contains text for the model, and a change to
    // its wording has to be made here too.
    EXPECT_EQ(utf8_length(rag::RESULT_HEADER), 320u);
    // The similarity is printed with two decimals, so 0.8234 becomes 0.82 and -0.123 becomes
    // -0.12. A negative value is shown as it is when no minimum is set.
    const std::vector<rag::FoundPassage> passages{
        {"contrat-maintenance.pdf", "page 4", "Le préavis est de trois mois.\nDeuxième ligne.", 0.8234f, 2},
        {"notes.txt", "lignes 1-3", "Rien.", 1.0f, 0},
        {"autre.txt", "lignes 1-1", "Loin.", -0.123f, 0},
    };
    const std::string text = rag::format_search_result(passages, 3, std::nullopt);
    EXPECT_EQ(text, std::string(rag::RESULT_HEADER) +
                        "\n\n[S?] contrat-maintenance.pdf · page 4 — pertinence 0.82, termes 2/3\n"
                        "Le préavis est de trois mois.\nDeuxième ligne."
                        "\n\n[S?] notes.txt · lignes 1-3 — pertinence 1.00, termes 0/3\nRien."
                        "\n\n[S?] autre.txt · lignes 1-1 — pertinence -0.12, termes 0/3\nLoin.");
    // Without passages the header is left out and the fixed text stands alone.
    EXPECT_EQ(rag::format_search_result({}, 2, std::nullopt), rag::NO_RESULT_TEXT);
}

TEST(DocumentSearchText, TheMinimumScoreDropsWeakPassagesWithoutATerm) {
    const std::vector<rag::FoundPassage> passages{
        {"a.txt", "l", "A", 0.42f, 0}, {"b.txt", "l", "B", 0.42f, 1}, {"c.txt", "l", "C", 0.6f, 0}};
    // With a minimum of 0.5, a.txt goes because it has 0.42 and no term, while b.txt has the same
    // 0.42 but stays thanks to its term. The order given is kept, so b.txt still comes before
    // c.txt although it scores lower.
    const std::string kept = rag::format_search_result(passages, 1, 0.5f);
    EXPECT_EQ(kept.find("a.txt"), std::string::npos);
    EXPECT_LT(kept.find("b.txt"), kept.find("c.txt"));
    // When the minimum removes everything, the text differs from the one for an empty list of
    // passages.
    EXPECT_EQ(rag::format_search_result({passages[0]}, 1, 0.5f), rag::no_relevant_passage_text());

    // The environment belongs to the whole process, so the value found here is put back at the
    // end.
    const auto saved = env::raw("RAG_MIN_SCORE");
    // Blanks around the number and a plus sign are accepted, and both ends of the range 0 to 1
    // belong to it. Anything else counts as no minimum. "0" is a real setting and gives 0.0, which
    // is not the same as nullopt.
    const std::vector<std::pair<std::string, std::optional<float>>> settings{
        {"0.5", 0.5f}, {" 0.5 ", 0.5f}, {"+0.25", 0.25f}, {"0", 0.0f}, {"1", 1.0f}, {"1.5", std::nullopt},
        {"-0.1", std::nullopt}, {"abc", std::nullopt}, {"0.5x", std::nullopt}, {"", std::nullopt},
        {"NaN", std::nullopt}};
    for (const auto& [value, expected] : settings) {
        env::set("RAG_MIN_SCORE", value);
        EXPECT_EQ(rag::minimum_score_setting(), expected) << value;
    }
    env::unset("RAG_MIN_SCORE");
    EXPECT_EQ(rag::minimum_score_setting(), std::nullopt);
    if (saved) env::set("RAG_MIN_SCORE", *saved);
}

// ---- the search against a real index and the fake platform -------------------------------

class DocumentSearchTest : public testing_support::SharedPlatformTest {
protected:
    // The platform, the retry wait and the passage cache outlive a single test, so they are reset
    // here before the context is filled in. The embedding routes go in after the old routes are
    // cleared, or they would be removed with them. Both wait functions do nothing, so a test does
    // not pause for real time.
    void SetUp() override {
        platform_->clear_routes();
        platform_->clear();
        peers::install_embedding_routes(*platform_);
        set_retry_wait_for_tests([](std::chrono::milliseconds) {});
        context.client = testing_support::client_for(*platform_);
        context.embeddings_url = platform_->base_url() + peers::EMBEDDINGS_ROUTE;
        context.config_dir = dir.path();
        context.session_id = "projet-recherche";
        context.conversation_id = "conversation-1";
        control.wait = [](std::chrono::milliseconds) {};
        rag::drop_passage_cache();
    }
    void TearDown() override {
        set_retry_wait_for_tests(nullptr);
        // The progress is kept by session id, and the tests of this class share one id: left in
        // place, it would add the indexing note to the next test's results.
        rag::clear_index_progress(context.session_id);
        rag::drop_passage_cache();
    }

    // Stores one file's passages with the vectors the fake platform gives their texts.
    void store(const std::string& path, const std::vector<std::pair<std::string, std::string>>& labelled_texts) {
        // Opened for the same folder and session id as the context, so the search finds these
        // passages. The connection is closed on return.
        auto db = rag::open_index_db(dir.path(), context.session_id);
        ASSERT_TRUE(db) << db.error();
        std::vector<rag::EmbeddedChunk> chunks;
        // The vector is computed from the text itself, so a query with the same words as a passage
        // reaches a similarity of 1.00.
        for (const auto& [label, text] : labelled_texts)
            chunks.push_back({"u", label, text, peers::hashed_word_vector(text)});
        ASSERT_TRUE(rag::store_file_chunks(*db, path, 1, chunks));
    }

    // Takes the same entry as the tool, with the fixture's counters. Searches made in one test
    // therefore count as one turn, and asking the same query twice is refused as a repeat.
    Result<std::string> search(const std::string& query) {
        return execute_search_project_documents(context, peers::DEFAULT_TOKEN, searches, refusals,
                                                SortedJson{{"query", query}}, index_search_body(control));
    }

    // The "[S?] " lines of a result.
    static std::vector<std::string> marker_lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while ((at = text.find("[S?] ", at)) != std::string::npos) {
            // At the last line there may be no newline: end is then npos, substr runs to the end
            // of the text, and the next find starts at npos and ends the loop.
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end;
        }
        return lines;
    }

    testing_support::TempDir dir;
    AgentContext context;
    TurnCallControl control;
    // These two hold what the turn remembers: the searches made, and the calls refused with the
    // tools withdrawn. Each test gets a new fixture and so starts from nothing.
    ToolUsage searches;
    ToolRefusals refusals;
};

TEST_F(DocumentSearchTest, AnEmptyIndexHasNoResultWithTheNoteWhileIndexing) {
    auto empty = search("préavis");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, rag::NO_RESULT_TEXT);

    // The note reads these as 3 files treated out of 40. The query below differs from the first
    // one, since a repeat would be refused before reaching the index.
    rag::set_index_progress(context.session_id, {"a.txt", 3, 40});
    auto noted = search("résiliation");
    ASSERT_TRUE(noted) << noted.error();
    EXPECT_EQ(*noted,
              "[Indexation des documents en cours : 3 sur 40 traités. Un document pas encore traité peut manquer dans "
              "ces résultats ; si l'information n'y est pas, dis-le à l'utilisateur plutôt que d'affirmer qu'elle "
              "n'existe pas dans ses documents.]\n\n" +
                  std::string(rag::NO_RESULT_TEXT));
    // The query went to the embeddings route with the instruction in front.
    auto request = platform_->last();
    ASSERT_TRUE(request);
    // The request was sent although the index is empty, so the query is embedded even when there
    // is nothing to compare it with.
    EXPECT_EQ((*request->json())["input"][0],
              "<instruct>Given a question, retrieve passages from the user's documents that answer it.\n"
              "<query>résiliation");
}

TEST_F(DocumentSearchTest, PassagesComeInFusedOrderAndSixAtMost) {
    store("contrat.txt", {{"lignes 1-2", "préavis de résiliation du contrat"},
                          {"lignes 3-4", "la facture annuelle"}});
    store("notes/budget.txt", {{"lignes 1-1", "budget prévisionnel"},
                               {"lignes 2-2", "réunion du comité"},
                               {"lignes 3-3", "préavis"},
                               {"lignes 4-4", "divers"},
                               {"lignes 5-5", "autre chose"}});
    auto found = search("préavis de résiliation du contrat");
    ASSERT_TRUE(found) << found.error();
    const auto lines = marker_lines(*found);
    // Seven passages are stored, so one is left out.
    ASSERT_EQ(lines.size(), 6u);
    // "de" and "du" are stop words, which leaves 3 terms, and the passage's text is the query
    // itself, hence 1.00 and 3/3.
    EXPECT_EQ(lines[0], "[S?] contrat.txt · lignes 1-2 — pertinence 1.00, termes 3/3");
    // The passage "préavis" contains one of the three terms, which lifts it to second place. Its
    // similarity is not fixed here, so only the text around the figure is checked.
    EXPECT_EQ(lines[1].rfind("[S?] notes/budget.txt · lignes 3-3 — ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(", termes 1/3"), std::string::npos);
    EXPECT_NE(found->find("— pertinence 1.00, termes 3/3\npréavis de résiliation du contrat\n\n[S?] "),
              std::string::npos);
}

TEST_F(DocumentSearchTest, AQueryOfStopWordsRanksBySimilarityAlone) {
    store("a.txt", {{"l1", "le la de"}, {"l2", "sans rapport"}});
    auto found = search("le la de");
    ASSERT_TRUE(found) << found.error();
    const auto lines = marker_lines(*found);
    ASSERT_EQ(lines.size(), 2u);
    // No terms remain, so the figures read 0/0 and the similarity decides alone. The vector is
    // made from the whole text, stop words included, which is why the identical passage still gets
    // 1.00.
    EXPECT_EQ(lines[0], "[S?] a.txt · l1 — pertinence 1.00, termes 0/0");
    EXPECT_NE(lines[1].find(", termes 0/0"), std::string::npos);
}

TEST_F(DocumentSearchTest, RepeatsAreRefusedAndTheTwelfthSearchWithdrawsTheTool) {
    std::vector<std::string> ran;
    // Takes the place of the real search and notes the queries that get through, so the rules for
    // repeats and limits can be checked without an index.
    const DocumentSearchBody counting = [&](const AgentContext&, std::string_view query, std::string_view) {
        ran.emplace_back(query);
        return Result<std::string>(std::string("ok"));
    };
    auto run = [&](const std::string& query) {
        return execute_search_project_documents(context, "t", searches, refusals, SortedJson{{"query", query}},
                                                counting);
    };
    ASSERT_TRUE(run("Budget 2024"));
    auto repeat = run(" budget 2024");
    ASSERT_FALSE(repeat);
    // The repeat is recognised despite the leading blank and the lower case, but the message
    // quotes the query as it was typed, hence the two blanks after the opening quote mark.
    EXPECT_EQ(repeat.error(),
              "Cette recherche dans les documents du projet («  budget 2024 ») a déjà été effectuée dans ce tour : les "
              "résultats seraient identiques. Réponds avec les passages déjà obtenus, ou reformule une requête "
              "nettement différente si c'est réellement nécessaire.");
    // A refused repeat adds to the refusals and does not use up one of the twelve searches.
    EXPECT_EQ(searches.calls, 1u);
    EXPECT_EQ(refusals.refused_calls, 1u);

    // An empty query counts as a search and is never a repeat.
    for (int i = 0; i < 2; ++i) {
        // A number in place of the text is treated as an empty query. The real body is used here
        // because it is the one that answers with the text for an empty query.
        auto empty = execute_search_project_documents(context, "t", searches, refusals, SortedJson{{"query", 3}},
                                                      index_search_body(control));
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error(), rag::EMPTY_QUERY_TEXT);
    }
    EXPECT_EQ(searches.calls, 3u);
    // The count stands at 1 + 2 = 3, so these eight bring it to 11, one short of the limit.
    for (int i = 4; i <= 11; ++i) ASSERT_TRUE(run("requête " + std::to_string(i)));
    EXPECT_FALSE(refusals.exhausted_tools.count("search_project_documents"));
    // The twelfth search still runs and gives its result; the tool is withdrawn afterwards, and
    // the thirteenth is the first one refused.
    ASSERT_TRUE(run("requête 12"));
    EXPECT_TRUE(refusals.exhausted_tools.count("search_project_documents"));
    auto over = run("requête 13");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(),
              "Limite de 12 recherches dans les documents du projet atteinte pour cette réponse. N'effectue plus de "
              "nouvelle recherche : réponds maintenant avec les passages déjà réunis, même partiels, en précisant si "
              "besoin ce qui reste incertain.");
    EXPECT_EQ(refusals.refused_calls, 2u);
    // 1 + 8 + 1 queries reached the counting body: the two empty ones went to the real body, and
    // the repeat and the thirteenth reached neither.
    EXPECT_EQ(ran.size(), 10u);
}

TEST_F(DocumentSearchTest, AFailedSearchMayBeAskedAgain) {
    store("a.txt", {{"l1", "préavis"}});
    // One queued 503 is enough to make the search fail. A second attempt within the same search
    // would have met the normal route and succeeded.
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::error_json(503, "occupé"));
    auto failed = search("préavis");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Le service d'embeddings n'a pas répondu (erreur 503). Réessaie dans un instant. Détail : occupé");
    // Case is ignored when repeats are looked for, so this would be refused if the failed query
    // had been remembered. The failed search still counts: two calls, no refusal.
    auto again = search("Préavis");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(marker_lines(*again).size(), 1u);
    EXPECT_EQ(searches.calls, 2u);
    EXPECT_EQ(refusals.refused_calls, 0u);
}

TEST_F(DocumentSearchTest, ARowOfAnotherTypeFailsWithTheLibrarysText) {
    store("a.txt", {{"l1", "préavis"}});
    {
        auto db = rag::open_index_db(dir.path(), context.session_id);
        ASSERT_TRUE(db);
        // SQLite does not hold the column to the type of its values, so text can be put where the
        // vector's bytes belong.
        ASSERT_TRUE(db->exec("UPDATE chunks SET embedding = 'texte'"));
    }
    auto failed = search("préavis");
    ASSERT_FALSE(failed);
    // The row is not skipped: the whole search fails, and the message names the column, counted
    // from 0.
    EXPECT_EQ(failed.error(), "Invalid column type Text at index: 3, name: embedding");
}

// ---- the in-memory passages against the scan of the index ---------------------------------

std::string random_text(std::mt19937& random) {
    // Chosen to meet the rules for keywords: accents and capitals, singular and plural, œ beside
    // oe, an elision, and stop words, so that some queries end up with no term at all.
    static const std::vector<std::string> words{
        "contrat",  "contrats", "préavis", "résiliation", "Échéance", "echeance", "budget", "2024",  "12",
        "article",  "œuvre",    "oeuvre",  "facture",     "le",       "de",       "la",     "CONTRAT", "maintenance",
        "comité",   "réunion",  "l'été",   "x²",          "mot_clé",  "À",        "Ça",     "loyer"};
    std::string text;
    // One to twelve words. The remainder of the generator's output is used directly because the
    // standard fixes the sequence of mt19937, so a seed gives the same texts everywhere.
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += (i ? " " : "") + words[random() % words.size()];
    return text;
}

std::vector<float> random_vector(std::mt19937& random, std::size_t dim) {
    std::vector<float> vector(dim);
    // Small integers make equal similarities, and so ties, common.
    for (float& value : vector) value = static_cast<float>(static_cast<int>(random() % 5) - 2);
    return vector;
}

void expect_same(const std::vector<rag::FoundPassage>& fast, const std::vector<rag::FoundPassage>& scanned,
                 const std::string& query) {
    ASSERT_EQ(fast.size(), scanned.size()) << query;
    for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].file_path, scanned[i].file_path) << query << " #" << i;
        EXPECT_EQ(fast[i].label, scanned[i].label) << query << " #" << i;
        EXPECT_EQ(fast[i].text, scanned[i].text) << query << " #" << i;
        // Compares the bits of the two floats, not their closeness: both paths must do the same
        // operations in the same order, since a rounding difference could change how ties are
        // broken.
        EXPECT_EQ(std::memcmp(&fast[i].similarity, &scanned[i].similarity, sizeof(float)), 0) << query << " #" << i;
        EXPECT_EQ(fast[i].terms_found, scanned[i].terms_found) << query << " #" << i;
    }
}

TEST(PassageCache, GivesExactlyTheScansPassagesAndFollowsChangesToTheIndex) {
    testing_support::TempDir dir;
    const std::string project = "projet-aleatoire";
    rag::drop_passage_cache();
    std::mt19937 random(2024);
    auto db = rag::open_index_db(dir.path(), project);
    ASSERT_TRUE(db) << db.error();
    // Files are named by their number, so filling a number that is already there replaces that
    // file's passages.
    auto fill = [&](int files, int first) {
        for (int f = first; f < first + files; ++f) {
            std::vector<rag::EmbeddedChunk> chunks;
            for (int p = 0; p < 25; ++p) {
                // Now and then a vector of another length, which scores 0 but can rank by keywords.
                const std::size_t dim = random() % 40 == 0 ? 7 : 12;
                // The elements of a braced list are evaluated from left to right, so the text is
                // drawn before the vector and the seed gives the same index each time.
                chunks.push_back({"u", "passage " + std::to_string(p), random_text(random), random_vector(random, dim)});
            }
            ASSERT_TRUE(rag::store_file_chunks(*db, "dossier/f" + std::to_string(f) + ".txt", 1, chunks));
        }
    };
    fill(200, 0);  // 5,000 passages: enough for the scoring to be shared among threads

    auto compare = [&](int queries) {
        for (int q = 0; q < queries; ++q) {
            const std::string query = random_text(random);
            // Every tenth query has a zero vector, which gives all passages a similarity of 0 and
            // leaves the ranking to the keywords and the reading order.
            const std::vector<float> vector = q % 10 == 9 ? std::vector<float>(12, 0.0f) : random_vector(random, 12);
            // The first call answers from the passages kept in memory, the second reads the index
            // through the open connection; both are given the same vector and query.
            auto fast = rag::cached_top_passages(dir.path(), project, vector, query);
            auto scanned = rag::scanned_top_passages(*db, vector, query);
            ASSERT_TRUE(fast) << fast.error();
            ASSERT_TRUE(scanned) << scanned.error();
            ASSERT_EQ(fast->size(), 6u);
            expect_same(*fast, *scanned, query);
        }
    };
    compare(40);

    // Another connection replaces a file's passages and adds files: the next search sees them.
    fill(3, 199);
    // File 199 has been replaced and 200 and 201 added, so with f5 removed there are 201 files, or
    // 5,025 passages. The cache is not dropped in between: it has to notice the change by itself.
    ASSERT_TRUE(rag::delete_file_chunks(*db, "dossier/f5.txt"));
    compare(20);

    // The cache belongs to the whole process, while the folder it was read from disappears with
    // this test.
    rag::drop_passage_cache();
}

TEST(PassageCache, SingleAndSharedScoringAgree) {
    std::mt19937 random(5);
    rag::PassageSnapshot snapshot;
    // The snapshot keeps all passages end to end in flat arrays. Passage i lies between offsets i
    // and i + 1, so each offset list starts with 0 and ends up one entry longer than the number of
    // passages.
    snapshot.vector_offsets.push_back(0);
    snapshot.stream_offsets.push_back(0);
    for (int i = 0; i < 9001; ++i) {
        // Every 97th vector, beginning with the first, has 3 values against the query's 16, so it
        // scores 0 and the offsets are not evenly spaced.
        const std::size_t dim = i % 97 == 0 ? 3 : 16;
        for (float value : random_vector(random, dim)) snapshot.components.push_back(value);
        snapshot.row_ids.push_back(i + 1);
        const std::size_t at = snapshot.vector_offsets.back();
        snapshot.squares.push_back(0.0f);
        // Adds up the squares of this passage's own values, from its first component to its last.
        // Another order of addition could round differently and break the comparison of bits
        // below.
        for (std::size_t k = at; k < snapshot.components.size(); ++k)
            snapshot.squares.back() += snapshot.components[k] * snapshot.components[k];
        snapshot.vector_offsets.push_back(snapshot.components.size());
        snapshot.streams += rag::token_stream(rag::normalize_for_keywords(random_text(random)));
        snapshot.stream_offsets.push_back(snapshot.streams.size());
    }
    const std::vector<float> query = random_vector(random, 16);
    const std::vector<std::string> terms = rag::query_terms("contrat préavis échéance");
    const auto one = rag::score_passages(snapshot, query, terms, 1);
    // 9,001 passages do not divide by 7 (7 × 1,285 = 8,995), so the shares are uneven and the
    // remaining 6 must be scored too.
    const auto many = rag::score_passages(snapshot, query, terms, 7);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(std::memcmp(&one[i].similarity, &many[i].similarity, sizeof(float)), 0) << i;
        ASSERT_EQ(one[i].terms_found, many[i].terms_found) << i;
        ASSERT_EQ(one[i].matches, many[i].matches) << i;
        const float* v = snapshot.components.data() + snapshot.vector_offsets[i];
        const float expected =
            rag::cosine_similarity(query, v, snapshot.vector_offsets[i + 1] - snapshot.vector_offsets[i]);
        // The sum of squares stored in advance must lead to the same bits as the plain function,
        // which works from the vector alone.
        ASSERT_EQ(std::memcmp(&one[i].similarity, &expected, sizeof(float)), 0) << i;
    }
}

}  // namespace
