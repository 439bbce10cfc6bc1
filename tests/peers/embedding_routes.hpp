#pragma once
// The platform's embeddings route, answered with vectors a test can predict:
//   POST /v1/embeddings {"model", "input": [texts]} -> {"data": [{"embedding": [...], "index": i}],
//                                                       "model", "object": "list"}
// Each vector counts the text's words hashed into EMBEDDING_DIM buckets: a word is a run of ASCII
// letters and digits or of bytes above 0x7F, compared after ASCII lower-casing. A query written
// by the search ("<instruct>...\n<query>words") is counted on the words after "<query>" only, so
// that a query and a passage with the same words get the same vector.
// The route wants "Authorization: Bearer <DEFAULT_TOKEN>" (401 otherwise) and a body whose
// "input" is a list of texts (400 otherwise). Failures are scripted with
// platform.enqueue("POST", EMBEDDINGS_ROUTE, ...), answered before the counted vectors.
//
// A gate lets a test hold an indexing run in the middle of a file, without sleeping:
//   POST /test/embeddings-gate {"open": false} -> from now on every vector answer waits
//   POST /test/embeddings-gate {"step": true}  -> the answers waiting now go out; the gate stays shut
//   POST /test/embeddings-gate {"open": true}  -> the waiting answers go out and later ones are free
// Each call (an empty body changes nothing) answers {"requests": embeddings requests received so
// far}, so that a test can see when a run reached the gate. Holding uses the platform's held
// answers: release_held() and stop() let them go too.
#include <string>
#include <string_view>
#include <vector>

#include "fake_platform.hpp"

namespace orvel::test_peers {

inline constexpr const char* EMBEDDINGS_ROUTE = "/v1/embeddings";
inline constexpr std::size_t EMBEDDING_DIM = 16;

// The vector the route gives for one text.
std::vector<float> hashed_word_vector(std::string_view text);

// A valid answer holding these vectors.
Response embeddings_answer(const std::vector<std::vector<float>>& vectors);

// The embeddings route and its gate.
void install_embedding_routes(FakePlatform& platform);

}  // namespace orvel::test_peers
