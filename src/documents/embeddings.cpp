/*
 * Turns a list of texts into float vectors through HTTP posts, one slice of the list at a time.
 * embed_texts cuts the slices, batch_body writes one as JSON, embed_batch posts it and checks the
 * status, and read_embeddings_answer validates the body before its vectors are appended. The first
 * failure at any stage ends the call, and the vectors of earlier slices are dropped with it.
 */
#include "documents/embeddings.hpp"

#include <thread>

#include "base/json.hpp"
#include "platform/platform_requests.hpp"

namespace orvel::rag {

namespace {

constexpr auto CUT_RETRY_DELAY = std::chrono::seconds(2);

HttpOutcome send_embeddings_request(const EmbeddingsTarget& target, std::string_view token, const std::string& body) {
    // The request is passed as a builder instead of a value, so the helper can make a new one each
    // time it needs to send.
    return send_with_reach_retry(*target.client, [&] {
        return HttpRequest{"POST",
                           target.url,
                           {{"Authorization", "Bearer " + std::string(token)},
                            {"Content-Type", "application/json"},
                            {"X-Session-Id", target.session_id},
                            {"X-Conversation-Id", target.conversation_id}},
                           body};
    });
}

void pause(const EmbeddingsTarget& target, std::chrono::milliseconds delay) {
    // Calling an empty std::function throws, so the real sleep takes its place.
    if (target.wait)
        target.wait(delay);
    else
        std::this_thread::sleep_for(delay);
}

// The range is not checked here: first + count must not go past texts.size().
std::string batch_body(const std::vector<std::string>& texts, std::size_t first, std::size_t count) {
    SortedJson input = SortedJson::array();
    for (std::size_t i = first; i < first + count; ++i) input.push_back(texts[i]);
    return dump_json(SortedJson{{"input", std::move(input)}, {"model", EMBEDDING_MODEL}});
}

Result<Vectors, EmbeddingsError> embed_batch(const EmbeddingsTarget& target, std::string_view token,
                                             const std::string& body, std::size_t count) {
    HttpOutcome outcome = send_embeddings_request(target, token, body);
    // Only a cut connection earns a second post; other transport errors and refused statuses do
    // not. The second outcome replaces the first, so a second cut falls through to the error
    // return below.
    if (!outcome && is_connection_cut(outcome.error())) {
        pause(target, CUT_RETRY_DELAY);
        outcome = send_embeddings_request(target, token, body);
    }
    if (!outcome) return EmbeddingsError{describe_platform_error(EMBEDDINGS_CALL_SUBJECT, outcome.error())};
    const HttpResponse& answer = *outcome;
    if (answer.status < 200 || answer.status > 299)
        return EmbeddingsError{describe_http_status(EMBEDDINGS_SERVICE_SUBJECT, answer.status, answer.body),
                               answer.status == 401};
    auto vectors = read_embeddings_answer(answer.body, count);
    if (!vectors) return EmbeddingsError{vectors.error()};
    return std::move(*vectors);
}

}  // namespace

Result<Vectors> read_embeddings_answer(std::string_view body, std::size_t batch_size) {
    auto parsed = parse_json(body);
    if (!parsed) return fail("réponse d'embeddings illisible : " + parsed.error());
    const Json& reply = *parsed;
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array())
        return fail("réponse d'embeddings sans champ data");
    const Json& data = reply["data"];
    // Vectors are tied to texts by position alone, so the counts must agree: 15 entries for 16
    // texts refuse the whole batch.
    if (data.size() != batch_size) return fail("nombre de vecteurs renvoyés incohérent avec le lot envoyé");
    Vectors vectors;
    vectors.reserve(batch_size);
    for (const Json& element : data) {
        if (!element.is_object() || !element.contains("embedding") || !element["embedding"].is_array())
            return fail("passage sans vecteur dans la réponse d'embeddings");
        const Json& numbers = element["embedding"];
        Vector vector;
        vector.reserve(numbers.size());
        for (const Json& number : numbers) {
            if (!number.is_number()) return fail("vecteur invalide");
            vector.push_back(static_cast<float>(number.get<double>()));
        }
        vectors.push_back(std::move(vector));
    }
    return vectors;
}

Result<Vectors, EmbeddingsError> embed_texts(const EmbeddingsTarget& target, const std::vector<std::string>& texts,
                                             std::string_view token) {
    if (!target.client)
        return EmbeddingsError{std::string(EMBEDDINGS_CALL_SUBJECT) + " : client HTTP indisponible"};
    Vectors all;
    all.reserve(texts.size());
    for (std::size_t first = 0; first < texts.size(); first += EMBEDDING_BATCH_SIZE) {
        // The last slice takes what is left: 40 texts start slices at 0, 16 and 32, with counts
        // 16, 16 and 8. An empty list never enters the loop and returns no vectors without sending
        // a request.
        const std::size_t count = std::min(EMBEDDING_BATCH_SIZE, texts.size() - first);
        Vectors batch = TRY(embed_batch(target, token, batch_body(texts, first, count), count));
        for (Vector& vector : batch) all.push_back(std::move(vector));
    }
    return all;
}

}  // namespace orvel::rag
