#pragma once
// The body of the project-document search, once the turn accepted the call: the query embedded,
// the project's passages ranked by meaning and by keywords, the best six written as blocks that
// each begin with the "[S?] " marker, and a note in front while the project is being indexed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "documents/embeddings.hpp"
#include "documents/passage_index.hpp"

namespace orvel::rag {

inline constexpr const char* QUERY_INSTRUCTION =
    "Given a question, retrieve passages from the user's documents that answer it.";
inline constexpr const char* EMPTY_QUERY_TEXT = "query ne peut pas être vide";
inline constexpr const char* MISSING_QUERY_VECTOR_TEXT = "vecteur de la requête manquant";
inline constexpr const char* NO_RESULT_TEXT =
    "Aucun résultat. Le projet n'a peut-être pas encore été indexé (bouton d'indexation côté interface), ou aucun "
    "passage ne correspond à cette recherche.";
inline constexpr const char* RESULT_HEADER =
    "Passages classés du plus au moins pertinent, par le sens et par mots-clés (pertinence : similarité de sens, "
    "plus elle est proche de 1, plus le passage correspond ; termes : mots de la recherche présents dans le "
    "passage). Un passage nettement moins pertinent que le premier et sans terme trouvé est en général hors sujet.";

// What the search reaches: the embeddings route and the project's index.
struct DocumentSearchTarget {
    EmbeddingsTarget embeddings;
    std::filesystem::path config_dir;
    std::string project_id;
};

std::string no_relevant_passage_text();

// RAG_MIN_SCORE read now: a decimal number from 0 to 1 once trimmed, else nothing.
std::optional<float> minimum_score_setting();

// The note put in front of the result while the project is being indexed, else nothing.
std::optional<std::string> indexing_note(const std::string& project_id);

// The result text of ranked passages: the no-result text, the no-relevant-passage text when the
// minimum score leaves none, or the header and one block per passage.
std::string format_search_result(const std::vector<FoundPassage>& passages, std::size_t term_count,
                                 std::optional<float> minimum_score);

// The whole search for a query exactly as the call gave it.
Result<std::string> search_project_index(const DocumentSearchTarget& target, std::string_view raw_query,
                                         std::string_view token);

}  // namespace orvel::rag
