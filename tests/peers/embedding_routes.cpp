/*
 * Answers embedding requests without a model: each text becomes a vector of word counts, so texts
 * that share words get vectors that point in similar directions. A second route works a gate
 * through a flag shared by both handlers. While it is shut, replies are still computed but marked
 * as held, and they wait for gate_call to release them.
 */
#include "embedding_routes.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

#include "default_routes.hpp"

namespace orvel::test_peers {
namespace {

// Bytes above 0x7F belong to words so that accented letters, which take several bytes in UTF-8,
// don't split them.
bool is_word_byte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte > 0x7F;
}

std::uint32_t fnv1a(std::string_view word) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char byte : word) {
        // Folds ASCII capitals, so "Plan" and "plan" share a slot.
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
        // The product wraps modulo 2^32, as this hash requires; the type must stay unsigned.
        hash = (hash ^ byte) * 16777619u;
    }
    return hash;
}

// Drops the instruction before a query, whose words would otherwise be counted too:
// "<instruct>find <query>red car" leaves "red car". Text without the opening tag is returned
// whole.
std::string_view query_part(std::string_view text) {
    constexpr std::string_view marker = "<query>";
    if (text.rfind("<instruct>", 0) != 0) return text;
    auto at = text.find(marker);
    return at == std::string_view::npos ? text : text.substr(at + marker.size());
}

Response embeddings(const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    auto body = request.json();
    if (!body || !body->is_object() || !body->contains("input") || !(*body)["input"].is_array())
        return error_json(400, "champ input manquant");
    std::vector<std::vector<float>> vectors;
    for (const Json& text : (*body)["input"]) {
        // One entry that isn't text refuses the whole batch.
        if (!text.is_string()) return error_json(400, "texte attendu");
        vectors.push_back(hashed_word_vector(text.get<std::string>()));
    }
    return embeddings_answer(vectors);
}

// {"open": bool} shuts or opens the gate, {"step": true} lets the waiting answers go; opening
// lets them go too. The release comes after the flag changes, so an answer that saw the gate
// shut is released by it.
Response gate_call(FakePlatform& platform, std::atomic<bool>& shut, const RecordedRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return error_json(400, "objet JSON attendu");
    auto open = body->find("open");
    if (open != body->end()) {
        if (!open->is_boolean()) return error_json(400, "« open » n'est pas un booléen");
        shut = !open->get<bool>();
        if (!shut) platform.release_held();
    }
    auto step = body->find("step");
    // A step leaves the flag alone, so later replies are held again if the gate is shut.
    if (step != body->end() && *step == true) platform.release_held();
    // An empty object changes nothing and just reads the count, so a test can see how many
    // requests have arrived.
    return json(200, Json{{"requests", platform.count("POST", EMBEDDINGS_ROUTE)}});
}

}  // namespace

std::vector<float> hashed_word_vector(std::string_view text) {
    text = query_part(text);
    std::vector<float> vector(EMBEDDING_DIM, 0.0f);
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]))) ++end;
        // Repeats add up, and different words may land on the same slot. The counts aren't
        // normalized; text without words gives a zero vector.
        vector[fnv1a(text.substr(i, end - i)) % EMBEDDING_DIM] += 1.0f;
        i = end;
    }
    return vector;
}

Response embeddings_answer(const std::vector<std::vector<float>>& vectors) {
    Json data = Json::array();
    for (std::size_t i = 0; i < vectors.size(); ++i)
        data.push_back(Json{{"embedding", vectors[i]}, {"index", i}, {"object", "embedding"}});
    return json(200, Json{{"data", std::move(data)}, {"model", "bge-multilingual-gemma2"}, {"object", "list"}});
}

void install_embedding_routes(FakePlatform& platform) {
    // Shared ownership keeps the flag alive in both handlers after this function returns. Each
    // installation has its own gate, open at first.
    auto shut = std::make_shared<std::atomic<bool>>(false);
    platform.on("POST", EMBEDDINGS_ROUTE, [shut](const RecordedRequest& request) {
        Response reply = embeddings(request);
        // Applies to error replies as well as to vectors.
        reply.hold = *shut;
        return reply;
    });
    // Holds a reference, so `platform` must stay in place as long as this route can be called.
    platform.on("POST", "/test/embeddings-gate", [shut, &platform](const RecordedRequest& request) {
        return gate_call(platform, *shut, request);
    });
}

}  // namespace orvel::test_peers
