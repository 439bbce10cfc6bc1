#pragma once
// Texts turned into embedding vectors by the platform's embeddings route, in batches of 16, one
// batch after the other. Keeps no state between calls; every wait blocks the calling thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform_client.hpp"

namespace orvel::rag {

inline constexpr const char* EMBEDDING_MODEL = "bge-multilingual-gemma2";
inline constexpr std::size_t EMBEDDING_BATCH_SIZE = 16;
inline constexpr const char* EMBEDDINGS_CALL_SUBJECT = "appel d'embeddings";
inline constexpr const char* EMBEDDINGS_SERVICE_SUBJECT = "Le service d'embeddings";

using Vector = std::vector<float>;
using Vectors = std::vector<Vector>;

// Where the requests go and with which headers.
struct EmbeddingsTarget {
    std::shared_ptr<const HttpClient> client;
    std::string url;              // the platform address followed by "/v1/embeddings"
    std::string session_id;       // X-Session-Id
    std::string conversation_id;  // X-Conversation-Id
    // The wait before the one extra request after a cut connection; empty: a real sleep.
    std::function<void(std::chrono::milliseconds)> wait;
};

// A failed call. `unauthorized` marks a 401 answer, whose text is the service's status text like
// any other refusal: a caller that stops on a lost sign-in tells it apart with this flag.
struct EmbeddingsError {
    std::string text;
    bool unauthorized = false;
};
inline const std::string& error_text_of(const EmbeddingsError& error) { return error.text; }

// One vector per text, in order; nothing at all when any batch fails.
Result<Vectors, EmbeddingsError> embed_texts(const EmbeddingsTarget& target, const std::vector<std::string>& texts,
                                             std::string_view token);

// The vectors of one answer body for a batch of `batch_size` texts.
Result<Vectors> read_embeddings_answer(std::string_view body, std::size_t batch_size);

}  // namespace orvel::rag
