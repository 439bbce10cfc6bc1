// The embeddings client against the fake platform's embeddings route: batches of 16 in order,
// the headers, the answer's shape checks, the extra request after a cut, and the 401 flag.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "default_routes.hpp"
#include "documents/embeddings.hpp"
#include "embedding_routes.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"

using namespace orvel;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;

namespace {

// Drives the embeddings client over HTTP against a scripted local platform, and checks both the
// requests that arrive and the result handed back. Before each test the shared platform is
// emptied, given a working embeddings route and set as the target. A test can then enqueue
// answers, which are served before that route takes over again, so one queued failure followed by
// success means a second request was made. Both wait hooks feed one recorder, which lets the tests
// compare exact pauses without sleeping. The answer reader is also called directly on literal
// bodies, with no network involved.
class EmbeddingsTest : public testing_support::SharedPlatformTest {
protected:
    void SetUp() override {
        // The platform is shared between tests, so routes and recorded requests from an earlier
        // one must go first. Clearing the routes after the install would remove the embeddings
        // route too.
        platform_->clear_routes();
        platform_->clear();
        peers::install_embedding_routes(*platform_);
        set_retry_wait_for_tests([this](std::chrono::milliseconds d) { record(d); });
        target.client = testing_support::client_for(*platform_);
        target.url = platform_->base_url() + peers::EMBEDDINGS_ROUTE;
        target.session_id = "projet-1";
        target.conversation_id = "conversation-1";
        target.wait = [this](std::chrono::milliseconds d) { record(d); };
    }
    // The hook captures this fixture by pointer and would outlive it. Without the reset, a retry
    // in a later test could call into a destroyed object.
    void TearDown() override { set_retry_wait_for_tests(nullptr); }

    // The lock covers appends only. Tests read the list without it, once the client call has
    // returned.
    void record(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        waits.push_back(d);
    }

    static std::vector<std::string> numbered_texts(std::size_t count) {
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < count; ++i) texts.push_back("passage numero " + std::to_string(i));
        return texts;
    }

    // Gives one entry per recorded request, holding its number of texts. Repeated requests count
    // too, so the length of the result is also the number of attempts that reached the route.
    std::vector<std::size_t> batch_sizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& request : platform_->requests())
            if (request.path == peers::EMBEDDINGS_ROUTE) sizes.push_back((*request.json())["input"].size());
        return sizes;
    }

    rag::EmbeddingsTarget target;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
};

TEST_F(EmbeddingsTest, TextsGoInBatchesOfSixteenAndComeBackInOrder) {
    // The counts sit on the edges of a batch: 16 still fits in one request, 17 spills a single
    // text into a second, and 33 gives two full batches and one text.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases{
        {1, {1}}, {16, {16}}, {17, {16, 1}}, {33, {16, 16, 1}}};
    for (const auto& [count, sizes] : cases) {
        // Forgets the previous case's requests, so the sizes read below belong to this count
        // alone. The installed route survives this call, unlike clear_routes().
        platform_->clear();
        const auto texts = numbered_texts(count);
        auto vectors = rag::embed_texts(target, texts, peers::DEFAULT_TOKEN);
        ASSERT_TRUE(vectors) << vectors.error().text;
        ASSERT_EQ(vectors->size(), count);
        // The expected vector is computed from the text itself, so a vector placed at the wrong
        // index, even across a batch boundary, shows up here.
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ((*vectors)[i], peers::hashed_word_vector(texts[i])) << i;
        EXPECT_EQ(batch_sizes(), sizes) << count;
    }
}

TEST_F(EmbeddingsTest, EachRequestCarriesTheModelTheTokenAndTheProjectHeaders) {
    ASSERT_TRUE(rag::embed_texts(target, {"un", "deux"}, peers::DEFAULT_TOKEN));
    auto request = platform_->last();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->header("Authorization"), "Bearer " + std::string(peers::DEFAULT_TOKEN));
    EXPECT_EQ(request->header("X-Session-Id"), "projet-1");
    EXPECT_EQ(request->header("X-Conversation-Id"), "conversation-1");
    EXPECT_FALSE(request->header("X-Client-Timeout"));
    // The whole body is compared, so an additional field would fail the test as surely as a
    // missing one.
    EXPECT_EQ(*request->json(), (Json{{"input", {"un", "deux"}}, {"model", "bge-multilingual-gemma2"}}));
}

TEST_F(EmbeddingsTest, AnswerShapes) {
    struct Case {
        std::string body;
        std::size_t batch;
        std::string error;  // empty: accepted
        rag::Vectors vectors = {};
    };
    // An empty vector is accepted and numbers are narrowed to float. The index field is ignored:
    // entries marked 1 then 0 come back in array order, as {1} then {2}. A single bad element
    // refuses the whole answer.
    const std::vector<Case> cases{
        {R"({"data":[{"embedding":[]}]})", 1, "", {{}}},
        {R"({"data":[{"embedding":[0,-1,2.5]}]})", 1, "", {{0.0f, -1.0f, 2.5f}}},
        {R"({"data":[{"embedding":[0.1]}]})", 1, "", {{0.1f}}},
        {R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[2]}]})", 2, "", {{1.0f}, {2.0f}}},
        {R"({"data":[{"embedding":[1]}]})", 2, "nombre de vecteurs renvoyés incohérent avec le lot envoyé"},
        {R"({"data":{}})", 1, "réponse d'embeddings sans champ data"},
        {R"([1])", 1, "réponse d'embeddings sans champ data"},
        {R"({"data":[3]})", 1, "passage sans vecteur dans la réponse d'embeddings"},
        {R"({"data":[{"embedding":"x"}]})", 1, "passage sans vecteur dans la réponse d'embeddings"},
        {R"({"data":[{"embedding":[1,"2"]}]})", 1, "vecteur invalide"},
        {R"({"data":[{"embedding":[null]}]})", 1, "vecteur invalide"},
    };
    for (const Case& c : cases) {
        auto vectors = rag::read_embeddings_answer(c.body, c.batch);
        if (c.error.empty()) {
            ASSERT_TRUE(vectors) << c.body << " : " << vectors.error();
            EXPECT_EQ(*vectors, c.vectors) << c.body;
        } else {
            ASSERT_FALSE(vectors) << c.body;
            EXPECT_EQ(vectors.error(), c.error) << c.body;
        }
    }
    auto unreadable = rag::read_embeddings_answer("pas du json", 1);
    ASSERT_FALSE(unreadable);
    // Finding the prefix at position 0 is a starts-with check. The rest is the parser's own
    // detail, so it is left unpinned.
    EXPECT_EQ(unreadable.error().rfind("réponse d'embeddings illisible : ", 0), 0u) << unreadable.error();
}

TEST_F(EmbeddingsTest, AFailedLaterBatchReturnsNoVectorAtAll) {
    // Twenty texts make batches of 16 and 4. The first gets its 16 vectors, the second only 2 for
    // 4 texts, and that mismatch discards the 16 already received.
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::embeddings_answer(std::vector<std::vector<float>>(16, {1.0f})));
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::embeddings_answer({{1.0f}, {2.0f}}));
    auto vectors = rag::embed_texts(target, numbered_texts(20), peers::DEFAULT_TOKEN);
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error().text, "nombre de vecteurs renvoyés incohérent avec le lot envoyé");
}

TEST_F(EmbeddingsTest, RefusalsReadAsTheServiceStatusAndA401IsMarked) {
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::error_json(401, "jeton expiré"));
    auto refused = rag::embed_texts(target, {"x"}, peers::DEFAULT_TOKEN);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().unauthorized);
    EXPECT_EQ(refused.error().text.rfind("Le service d'embeddings a répondu 401", 0), 0u) << refused.error().text;
    EXPECT_NE(refused.error().text.find("jeton expiré"), std::string::npos);

    // Only one refusal is queued. A repeated request would reach the working route and succeed, so
    // the failure below also shows that a 503 answer is not retried.
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::error_json(503, "occupé"));
    auto busy = rag::embed_texts(target, {"x"}, peers::DEFAULT_TOKEN);
    ASSERT_FALSE(busy);
    EXPECT_FALSE(busy.error().unauthorized);
    EXPECT_EQ(busy.error().text, "Le service d'embeddings n'a pas répondu (erreur 503). Réessaie dans un instant. Détail : occupé");
}

TEST_F(EmbeddingsTest, ACutAnswerIsAskedAgainOnceAfterTwoSeconds) {
    const std::string whole = R"({"data":[{"embedding":[1,2,3]}]})";
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::cut_off(200, whole, 10));
    auto vectors = rag::embed_texts(target, {"x"}, peers::DEFAULT_TOKEN);
    ASSERT_TRUE(vectors) << vectors.error().text;
    EXPECT_EQ(batch_sizes().size(), 2u);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{2000ms});

    waits.clear();
    // With two cut answers in a row the call fails after a single wait. A third request would have
    // found the working route, so the retry limit is what ends it.
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, {peers::cut_off(200, whole, 10), peers::cut_off(200, whole, 10)});
    auto twice = rag::embed_texts(target, {"x"}, peers::DEFAULT_TOKEN);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text.rfind("appel d'embeddings : ", 0), 0u) << twice.error().text;
    EXPECT_EQ(waits.size(), 1u);
}

TEST_F(EmbeddingsTest, AnUnreachablePlatformIsTriedFourTimes) {
    // A separate platform is started and stopped to obtain an address where nothing listens any
    // more. Stopping the shared one would break the other tests.
    auto stopped = peers::FakePlatform::start();
    ASSERT_TRUE(stopped) << stopped.error();
    target.url = (*stopped)->base_url() + peers::EMBEDDINGS_ROUTE;
    (*stopped)->stop();
    auto vectors = rag::embed_texts(target, {"x"}, peers::DEFAULT_TOKEN);
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error().text.rfind("appel d'embeddings : ", 0), 0u) << vectors.error().text;
    // Four attempts leave three gaps, each two seconds longer than the one before.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 6000ms}));
}

}  // namespace
