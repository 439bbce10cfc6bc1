/*
 * Takes the files found in a project folder one by one and stores the passages of each changed
 * one, with their vectors, in the project's index database. index_project prepares the list and
 * keeps the counts; Run::handle carries one file from the up-to-date test through the worker, the
 * cutting and the embedding to the store. A failure of one file is noted and the loop goes on,
 * while a cancel or a lost sign-in ends it. The progress entry is set before the loop and cleared
 * after it, whichever way the loop ends.
 */
#include "documents/index_run.hpp"

#include <set>
#include <utility>

#include "base/text.hpp"
#include "documents/office_requests.hpp"
#include "documents/office_runner.hpp"
#include "documents/project_walk.hpp"
#include "documents/rag_db.hpp"
#include "files/fileops.hpp"

namespace orvel::rag {

namespace {

// The outcome of one file: its stored passage count, or why it failed (cancelled included).
struct FileOutcome {
    // Empty for a stored file and for a skipped one alike; the caller tells them apart by the
    // separate skipped flag.
    std::optional<std::string> error;
    std::size_t stored = 0;
    bool unauthorized = false;
};

FileOutcome failed_with(std::string error) { return FileOutcome{std::move(error)}; }

// A missing key and a value that is not a string both read as empty, so callers need only one
// test.
std::string text_or_empty(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Byte offsets of every character start, and the text's end.
std::vector<std::size_t> character_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, and the mask
    // leaves those out. "aé" is the bytes 61 C3 A9 and gives the offsets 0 and 1, then 3 for the
    // end.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
    offsets.push_back(text.size());
    return offsets;
}

void append_windows(const IndexChunk& chunk, std::size_t length, std::vector<IndexChunk>& out) {
    // length must be the number of characters in chunk.text: the offsets then have length + 1
    // entries, and at[length] is the end of the text.
    const std::vector<std::size_t> at = character_offsets(chunk.text);
    // Windows are added until the last one reaches the end. For 12000 characters, one window
    // covers 6000, two reach 11600 and three suffice: 0 to 6000, 5600 to 11600 and 11200 to 12000.
    // Neighbours share 400 characters, so a sentence cut at one edge can be whole in the next
    // window.
    std::size_t windows = 1;
    while (CHUNK_WINDOW_STEP * (windows - 1) + MAX_CHUNK_CHARS < length) ++windows;
    for (std::size_t j = 0; j < windows; ++j) {
        const std::size_t begin = CHUNK_WINDOW_STEP * j;
        const std::size_t end = std::min(begin + MAX_CHUNK_CHARS, length);
        out.push_back({chunk.unit,
                       chunk.label + " (" + std::to_string(j + 1) + "/" + std::to_string(windows) + ")",
                       chunk.text.substr(at[begin], at[end] - at[begin])});
    }
}

// The file's path resolved inside the project folder.
Result<std::filesystem::path> resolve_file(const OfficeClient& office, const std::string& path) {
    return confine_to_workdir(office.working_dir, path);
}

// Holds references only, so it must not outlive the arguments and locals of index_project.
struct Run {
    const IndexRunContext& context;
    const OfficeClient& office;
    const std::string& token;
    const CancelFlag& cancel;
    const IndexEmitter& emit;
    sql::Database& db;

    void send(const std::string& detail) const {
        if (emit) emit(detail);
    }

    Result<Json> run_worker(const std::filesystem::path& resolved, const std::string& detail) const {
        const Json request = {{"operation", "index_chunks"},
                              {"path", to_valid_utf8(resolved.string())},
                              {"workdir", TRY(worker_workdir_text(office))},
                              {"gateway_url", context.base_url},
                              {"auth_token", token}};
        WorkerRunOptions options;
        // The callback borrows detail by reference, so it may be called only while this function
        // runs.
        options.progress = [&](const std::string& text) { send(detail + " — " + text); };
        options.cancel = cancel;
        options.idle_limit = context.worker_idle_limit;
        options.total_limit = context.worker_total_limit;
        return execute_worker(request, office.config_dir, options, context.worker_sources);
    }

    // Steps from the up-to-date query to the store; `skipped` is set for an unchanged file.
    FileOutcome handle(const WalkedFile& file, const std::string& detail, bool& skipped) const {
        // Asked first because it is the cheap test: an unchanged file costs neither a worker
        // process nor an embeddings request.
        auto up_to_date = is_file_up_to_date(db, file.path, file.mtime);
        if (!up_to_date) return failed_with(up_to_date.error());
        if (*up_to_date) {
            skipped = true;
            return {};
        }
        auto resolved = resolve_file(office, file.path);
        if (!resolved) return failed_with(resolved.error());
        auto result = run_worker(*resolved, detail);
        if (!result) return failed_with(result.error());
        // parse_index_chunks walks its argument without checking its kind, so anything but an
        // array has to be refused here.
        if (!result->is_array()) return failed_with(UNREADABLE_CHUNKS_TEXT);
        auto parsed = parse_index_chunks(*result);
        if (!parsed) return failed_with(parsed.error());
        std::vector<IndexChunk> chunks = cut_long_passages(std::move(*parsed));

        std::vector<EmbeddedChunk> embedded;
        // A file without passages sends no request but still goes to the store with an empty list,
        // and the run counts it as both indexed and empty.
        if (!chunks.empty()) {
            std::vector<std::string> texts;
            for (const IndexChunk& chunk : chunks) texts.push_back(chunk.text);
            auto vectors = embed_texts(context.embeddings, texts, token);
            if (!vectors) return FileOutcome{vectors.error().text, 0, vectors.error().unauthorized};
            // The loop below pairs passages and vectors by index, so a shorter list would be read
            // past its end.
            if (vectors->size() != chunks.size()) return failed_with(VECTOR_COUNT_TEXT);
            for (std::size_t i = 0; i < chunks.size(); ++i)
                embedded.push_back({chunks[i].unit, chunks[i].label, chunks[i].text, std::move((*vectors)[i])});
        }
        if (auto stored = store_file_chunks(db, file.path, file.mtime, embedded); !stored)
            return failed_with(stored.error());
        return FileOutcome{std::nullopt, embedded.size()};
    }
};

// Deletes what the index keeps of files the walk no longer finds; counts those that had passages.
Result<uint64_t> forget_vanished(sql::Database& db, const std::vector<WalkedFile>& walked) {
    std::set<std::string> present;
    for (const WalkedFile& file : walked) present.insert(file.path);
    uint64_t removed = 0;
    for (const std::string& path : TRY(load_known_paths(db))) {
        if (present.count(path)) continue;
        TRY(delete_file_chunks(db, path));
        // Read before the file row is deleted, so that the count concerns the passages. A vanished
        // file that had none is forgotten without being counted.
        if (db.changes() > 0) ++removed;
        TRY(delete_file_row(db, path));
    }
    return removed;
}

}  // namespace

// One bad element refuses the whole list. Only the text is required; a missing unit or label is
// kept as an empty string.
Result<std::vector<IndexChunk>> parse_index_chunks(const Json& result) {
    std::vector<IndexChunk> chunks;
    for (const Json& element : result) {
        if (!element.is_object()) return fail(BAD_CHUNK_TEXT);
        std::string text = text_or_empty(element, "text");
        if (text.empty()) return fail(BAD_CHUNK_TEXT);
        chunks.push_back({text_or_empty(element, "unit"), text_or_empty(element, "label"), std::move(text)});
    }
    return chunks;
}

std::vector<IndexChunk> cut_long_passages(std::vector<IndexChunk> chunks) {
    std::vector<IndexChunk> out;
    out.reserve(chunks.size());
    for (IndexChunk& chunk : chunks) {
        const std::size_t length = utf8_length(chunk.text);
        // The length is in characters, not bytes: 5000 "é" take 10000 bytes and stay whole.
        // Exactly 6000 characters go to append_windows and come back as a single window marked
        // "(1/1)".
        if (length < MAX_CHUNK_CHARS)
            out.push_back(std::move(chunk));
        else
            append_windows(chunk, length, out);
    }
    return out;
}

Result<IndexReport> index_project(const IndexRunContext& context, const std::string& token, const CancelFlag& cancel,
                                  const IndexEmitter& emit) {
    if (!context.office) return fail(NO_OFFICE_FOLDER_TEXT);
    const OfficeClient& office = *context.office;
    const ProjectWalk walk = TRY(walk_project_files(office.working_dir));
    sql::Database db = TRY(open_index_db(context.config_dir, context.project_id));

    IndexReport report;
    report.walk_complete = walk.complete;
    // A walk that stopped early says nothing of the files it did not reach: forgetting them
    // would wipe their passages from the index.
    if (walk.complete) report.removed = TRY(forget_vanished(db, walk.files));

    const FileStates states = TRY(load_file_states(db));
    // Points into walk.files, which is const and outlives the loop, so the pointers stay valid.
    std::vector<const WalkedFile*> to_handle;
    for (const WalkedFile& file : walk.files) {
        auto state = states.find(file.path);
        if (state != states.end() && state->second.excluded)
            ++report.excluded;
        else
            to_handle.push_back(&file);
    }
    // Excluded files count as discovered but not in the total of the progress: 10 found with 2
    // excluded give 10 and 8.
    report.discovered = walk.files.size();
    const uint64_t total = to_handle.size();
    // From here to clear_index_progress, errors must leave the loop by break and not by return, or
    // the project would go on showing a run in progress.
    set_index_progress(context.project_id, {"", 0, total});

    const Run run{context, office, token, cancel, emit, db};
    std::optional<std::string> run_error;
    for (uint64_t i = 0; i < total; ++i) {
        if (is_cancelled(cancel)) {
            report.cancelled = true;
            break;
        }
        const WalkedFile& file = *to_handle[i];
        // The entry gives the files already finished while the text gives the current one: for the
        // third of 40, done is 2 and the line reads "Indexation 3/40".
        set_index_progress(context.project_id, {file.path, i, total});
        const std::string detail =
            "Indexation " + std::to_string(i + 1) + "/" + std::to_string(total) + " : " + file.path;
        run.send(detail);

        bool skipped = false;
        const FileOutcome outcome = run.handle(file, detail, skipped);
        // Tested before the error, so that a file interrupted by a cancel is not recorded as
        // failed. The flag is read again because it may have been set while the file was handled;
        // such a file is left out of the counts even if it was stored.
        if (is_cancelled(cancel) || outcome.error == OFFICE_CANCELLED_TEXT) {
            report.cancelled = true;
            break;
        }
        if (outcome.unauthorized) {
            // A lost sign-in fails every file that follows the same way: the run stops here.
            run_error = NOT_SIGNED_IN_TEXT;
            break;
        }
        // Must come before the success branch, since a skipped file has no error and no stored
        // passages and would count as indexed and empty. In the failure branch, an error while
        // recording the failure is ignored; the report still lists the file.
        if (skipped) {
            ++report.skipped;
        } else if (outcome.error) {
            (void)record_index_failure(db, file.path, file.mtime, *outcome.error);
            report.failed.push_back(file.path + " : " + *outcome.error);
        } else {
            ++report.indexed;
            if (outcome.stored == 0) ++report.empty;
        }
    }

    // The error of this count is looked at only after the progress entry is cleared, and a lost
    // sign-in is reported ahead of it. A cancelled run also comes this way and returns a normal
    // report with its totals and the cancelled mark.
    auto counts = count_indexed(db);
    clear_index_progress(context.project_id);
    if (run_error) return fail(*run_error);
    if (!counts) return std::move(counts).take_error();
    report.total_files = counts->files;
    report.total_chunks = counts->chunks;
    return report;
}

}  // namespace orvel::rag
