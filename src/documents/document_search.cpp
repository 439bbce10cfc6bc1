/*
 * Answers a document search: the query is trimmed and embedded, the project's passages are ranked
 * against it, and the ranking is written as one French text. search_project_index drives the rest
 * and stops at the first failure, returning its text. No passages at all and passages that all
 * miss the minimum score give two different texts, so the reader can tell a missing index from an
 * unrelated question. The minimum score and the indexing progress are looked up again on each
 * search.
 */
#include "documents/document_search.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"
#include "documents/index_progress.hpp"
#include "documents/keywords.hpp"
#include "os/env.hpp"

namespace orvel::rag {

namespace {

std::string two_decimals(float value) {
    // The C library's spelling of NaN varies ("nan", "-nan"), so it is fixed here.
    if (std::isnan(value)) return "NaN";
    // Large enough for the longest float: a sign, 39 digits, the point and two decimals.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

std::string passage_block(const FoundPassage& passage, std::size_t term_count) {
    return "\n\n[S?] " + passage.file_path + " · " + passage.label + " — pertinence " +
           two_decimals(passage.similarity) + ", termes " + std::to_string(passage.terms_found) + "/" +
           std::to_string(term_count) + "\n" + passage.text;
}

bool is_relevant(const FoundPassage& passage, float minimum) {
    // One keyword found is enough, whatever the similarity. With a minimum of 0.5, a passage at
    // 0.31 stays if it has one term and goes if it has none. A NaN similarity fails the
    // comparison, so it too needs a term.
    return passage.terms_found > 0 || passage.similarity >= minimum;
}

std::string query_input(std::string_view trimmed) {
    return std::string("<instruct>") + QUERY_INSTRUCTION + "\n<query>" + std::string(trimmed);
}

}  // namespace

std::string no_relevant_passage_text() {
    return "Aucun passage suffisamment pertinent dans les documents du projet pour cette recherche. Reformule avec "
           "d'autres termes, ou indique à l'utilisateur que les documents ne semblent pas traiter ce point.";
}

std::optional<float> minimum_score_setting() {
    const std::optional<std::string> raw = env::get("RAG_MIN_SCORE");
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    const std::string trimmed = trim_unicode(*raw);
    std::string_view text = trimmed;
    // from_chars refuses a leading '+', so one is removed: "+0.5" reads as 0.5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    float value = 0.0f;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "0,5" stops at the comma and gives nothing, which
    // leaves the results unfiltered.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Written as a negation so that NaN, which from_chars can read, is refused too.
    if (!(value >= 0.0f && value <= 1.0f)) return std::nullopt;
    return value;
}

std::optional<std::string> indexing_note(const std::string& project_id) {
    const std::optional<IndexProgress> progress = get_index_progress(project_id);
    if (!progress) return std::nullopt;
    return "[Indexation des documents en cours : " + std::to_string(progress->done) + " sur " +
           std::to_string(progress->total) +
           " traités. Un document pas encore traité peut manquer dans ces résultats ; si l'information n'y est pas, "
           "dis-le à l'utilisateur plutôt que d'affirmer qu'elle n'existe pas dans ses documents.]";
}

std::string format_search_result(const std::vector<FoundPassage>& passages, std::size_t term_count,
                                 std::optional<float> minimum_score) {
    if (passages.empty()) return NO_RESULT_TEXT;
    std::string blocks;
    for (const FoundPassage& passage : passages)
        if (!minimum_score || is_relevant(passage, *minimum_score)) blocks += passage_block(passage, term_count);
    if (blocks.empty()) return no_relevant_passage_text();
    return RESULT_HEADER + blocks;
}

Result<std::string> search_project_index(const DocumentSearchTarget& target, std::string_view raw_query,
                                         std::string_view token) {
    const std::string trimmed = trim_unicode(raw_query);
    if (trimmed.empty()) return fail(EMPTY_QUERY_TEXT);
    auto vectors = embed_texts(target.embeddings, {query_input(trimmed)}, token);
    if (!vectors) return fail(vectors.error().text);
    // One text was sent, so front() is its vector; an empty answer has to be caught before that.
    if (vectors->empty()) return fail(MISSING_QUERY_VECTOR_TEXT);
    const std::vector<FoundPassage> passages =
        TRY(cached_top_passages(target.config_dir, target.project_id, vectors->front(), raw_query));
    // The term total comes from raw_query, the same text the ranking received, so "termes 2/3"
    // compares counts from one query.
    std::string body = format_search_result(passages, query_terms(raw_query).size(), minimum_score_setting());
    if (auto note = indexing_note(target.project_id)) return *note + "\n\n" + body;
    return body;
}

}  // namespace orvel::rag
