#pragma once
// One indexing run: brings a project's index up to date with its folder. Walks the folder,
// forgets vanished files (only after a complete walk), leaves out excluded files, passes over
// unchanged ones, and for each other file asks the office worker for its passages, cuts the long
// ones into overlapping windows, embeds them and stores them in one transaction.
//
// Threads: runs on the calling (blocking) thread, one file, one worker process and one embeddings
// batch at a time. The cancel flag is read before and after each file and by the worker runner.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "documents/cancel_flag.hpp"
#include "documents/embeddings.hpp"
#include "documents/index_progress.hpp"
#include "documents/office_requests.hpp"

namespace orvel::rag {

inline constexpr std::size_t MAX_CHUNK_CHARS = 6000;
inline constexpr std::size_t CHUNK_WINDOW_STEP = 5600;
inline constexpr std::chrono::seconds INDEX_WORKER_IDLE_LIMIT{180};
inline constexpr std::chrono::seconds INDEX_WORKER_TOTAL_LIMIT{3600};
inline constexpr const char* NOT_SIGNED_IN_TEXT = "non authentifié";
inline constexpr const char* BAD_CHUNK_TEXT = "passage d'indexation vide ou illisible";
inline constexpr const char* UNREADABLE_CHUNKS_TEXT = "résultat d'indexation illisible";
inline constexpr const char* VECTOR_COUNT_TEXT = "nombre de vecteurs incohérent avec le nombre de passages";

// One passage of a document as the worker gives it.
struct IndexChunk {
    std::string unit;
    std::string label;
    std::string text;
};

// What a run needs of the project and the platform.
struct IndexRunContext {
    std::optional<OfficeClient> office;  // absent for a project without folder
    std::filesystem::path config_dir;
    std::string project_id;
    std::string base_url;  // handed to the worker for its OCR requests
    EmbeddingsTarget embeddings;
    InterpreterSources worker_sources = default_interpreter_sources();
    std::chrono::milliseconds worker_idle_limit = INDEX_WORKER_IDLE_LIMIT;
    std::chrono::milliseconds worker_total_limit = INDEX_WORKER_TOTAL_LIMIT;
};

// Receives each progress line of the run ("Indexation 3/40 : rapport.docx", and the same
// followed by " — " and the worker's own progress text).
using IndexEmitter = std::function<void(const std::string& detail)>;

// The worker's array read into passages, stopping at the first bad element.
Result<std::vector<IndexChunk>> parse_index_chunks(const Json& result);

// Passages of MAX_CHUNK_CHARS characters or more replaced, in place, by windows of at most that
// many characters starting CHUNK_WINDOW_STEP apart, labelled "<label> (j/m)".
std::vector<IndexChunk> cut_long_passages(std::vector<IndexChunk> chunks);

Result<IndexReport> index_project(const IndexRunContext& context, const std::string& token, const CancelFlag& cancel,
                                  const IndexEmitter& emit);

}  // namespace orvel::rag
