/*
 * Reads a batch of files in parallel and joins their texts into one result, and forwards single
 * Office reads and writes to functions supplied by the caller. Each file gets a worker thread that
 * picks a reader by extension and sends one result through a shared channel. The calling thread
 * receives the results, reports progress and puts each in the slot of its request. Workers borrow
 * the caller's context, so they are all joined before the batch returns.
 */
#include "agent/batch_reader.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>
#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/file_text.hpp"
#include "files/fileops.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

enum class FileKind { PlainText, WebPage, Office, Other };

// The extension is compared in lower case, and a path without one counts as Other, which gets two
// attempts at reading.
FileKind file_kind(std::string_view path) {
    std::optional<std::string> extension = lower_extension(path);
    if (!extension) return FileKind::Other;
    static const std::array<std::string_view, 7> plain = {"md", "txt", "csv", "tsv", "xml", "rst", "json"};
    static const std::array<std::string_view, 7> office = {"xls", "doc", "ppt", "xlsx", "xlsm", "docx", "pptx"};
    if (std::find(plain.begin(), plain.end(), *extension) != plain.end()) return FileKind::PlainText;
    if (*extension == "htm" || *extension == "html") return FileKind::WebPage;
    if (std::find(office.begin(), office.end(), *extension) != office.end()) return FileKind::Office;
    return FileKind::Other;
}

std::string cut_batch_text(std::string text) {
    // The limit is in characters while resize takes bytes; utf8_prefix converts, so the cut does
    // not split a character.
    if (utf8_length(text) <= BATCH_TEXT_MAX_CHARS) return text;
    text.resize(utf8_prefix(text, BATCH_TEXT_MAX_CHARS));
    return text + BATCH_CUT_MARK;
}

Result<std::string> read_batch_file(const BatchReadJob& job) {
    const AgentContext& context = *job.context;
    if (!context.office) return fail(NO_OFFICE_FOLDER_TEXT);
    const OfficeClient& office = *context.office;
    // Enough bytes for one character more than the cut keeps, so the cut still shows.
    const std::size_t text_bytes = 4 * (BATCH_TEXT_MAX_CHARS + 1);
    auto read_office = [&] {
        Json arguments = Json::object();
        arguments["path"] = job.path;
        // Calling an empty std::function would throw, so its absence is reported as an ordinary
        // failure.
        if (!job.office_reader) return Result<std::string>(fail(OFFICE_UNAVAILABLE));
        return job.office_reader(office, arguments, context.base_url, job.token, job.cancel);
    };
    switch (file_kind(job.path)) {
        case FileKind::PlainText:
            return read_office_folder_text(office, job.path, text_bytes);
        case FileKind::WebPage:
            return extract_file_text(context, job.path);
        case FileKind::Office:
            return read_office();
        case FileKind::Other: {
            // The type is unknown, so the Office reader goes first and plain text is the fallback.
            // If both fail, the caller sees the error of the text read.
            auto text = read_office();
            if (text.ok()) return text;
            return read_office_folder_text(office, job.path, text_bytes);
        }
    }
    return fail(NO_OFFICE_FOLDER_TEXT);
}

}  // namespace

// ---- Office access ---------------------------------------------------------------------------

OfficeReader unavailable_office_reader() {
    return [](const OfficeClient&, const Json&, const std::string&, const std::string&,
              const CancelFlag&) -> Result<std::string> {
        return fail(OFFICE_UNAVAILABLE);
    };
}

OfficeWriter unavailable_office_writer() {
    return [](const OfficeClient&, const Json&) -> Result<std::string> { return fail(OFFICE_UNAVAILABLE); };
}

// ---- Channel ---------------------------------------------------------------------------------

std::shared_ptr<BatchChannel> BatchChannel::create() { return std::shared_ptr<BatchChannel>(new BatchChannel()); }

// The count changes under the lock because receive() reads it to decide whether more results can
// come.
BatchChannel::Sender::Sender(std::shared_ptr<BatchChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex_);
    ++channel_->senders_;
}

// Delegates so that each copy counts itself, to match the decrement in its destructor.
BatchChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

BatchChannel::Sender::~Sender() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex_);
    // Without this wake-up, a receiver waiting on an empty queue would never learn that the last
    // sender has gone.
    if (--channel_->senders_ == 0) channel_->ready_.notify_all();
}

void BatchChannel::Sender::send(BatchReadResult result) const {
    std::lock_guard lock(channel_->mutex_);
    // Once the receiver has closed, results are dropped rather than queued for nobody.
    if (!channel_->receiver_open_) return;
    channel_->queue_.push_back(std::move(result));
    channel_->ready_.notify_all();
}

std::optional<BatchReadResult> BatchChannel::receive() {
    std::unique_lock lock(mutex_);
    // Queued results are still handed out after the last sender has gone; only an empty queue
    // without senders ends the stream.
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    BatchReadResult result = std::move(queue_.front());
    queue_.pop_front();
    return result;
}

void BatchChannel::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    queue_.clear();
}

// ---- Worker ----------------------------------------------------------------------------------

void file_read_worker(BatchReadJob job) {
    Result<std::string> text = fail(std::string());
    try {
        text = read_batch_file(job);
    } catch (const std::exception& error) {
        // An exception that left a thread's function would end the whole program, so it becomes
        // this file's error text.
        text = fail(std::string("lecture impossible : ") + error.what());
    }
    BatchReadResult result{job.path, job.index, !text.ok(), {}};
    // Only text that was read is cut; error messages pass whole.
    result.text = text.ok() ? cut_batch_text(std::move(text).value()) : text.error();
    job.sender.send(std::move(result));
}

// ---- Tools -----------------------------------------------------------------------------------

Result<std::string> read_files_batch(const ToolArgs& args, const AgentContext& context, const std::string& token,
                                     const ToolProgress& progress, const OfficeReader& office_reader,
                                     const CancelFlag& cancel) {
    // The whole list is checked before any thread starts, so these early returns leave nothing to
    // join.
    const Json* paths = args.find("paths");
    if (paths == nullptr || !paths->is_array()) return fail("paths doit être un tableau");
    if (paths->empty()) return fail("paths ne peut pas être vide");
    if (paths->size() > MAX_BATCH_FILES) return fail("maximum de " + std::to_string(MAX_BATCH_FILES) + " fichiers par lot");
    std::vector<std::string> requested;
    for (const Json& path : *paths) {
        if (!path.is_string()) return fail("chaque chemin doit être une chaîne");
        requested.push_back(path.get<std::string>());
    }

    auto channel = BatchChannel::create();
    std::vector<std::thread> workers;
    {
        // The block ends this sender's life before receiving starts. While it lived, the sender
        // count could not reach zero and receive() could wait forever for a worker that ended
        // without sending.
        BatchChannel::Sender sender(channel);
        for (std::size_t i = 0; i < requested.size(); ++i) {
            BatchReadJob job{requested[i], i, &context, token, sender, office_reader, cancel};
            try {
                // The thread gets its own copy of the job, so `job` is intact for the handler
                // below if no thread could be started.
                workers.emplace_back(file_read_worker, job);
            } catch (const std::system_error&) {
                file_read_worker(std::move(job));  // no thread to be had: read it here
            }
        }
    }

    const std::size_t total = requested.size();
    // One slot per request, so the output follows the requested order however the workers finish,
    // and a path given twice appears twice.
    std::vector<std::optional<std::string>> blocks(total);
    for (std::size_t received = 0; received < total; ++received) {
        std::optional<BatchReadResult> result = channel->receive();
        // No sender is left although results are missing; the slots still empty are skipped below.
        if (!result) break;
        if (progress) {
            // Shows the file's place in the request, not the number finished: the third of five
            // may be reported first, as 3/5.
            progress("tool", "Lecture " + std::to_string(result->index + 1) + "/" + std::to_string(total) +
                                 " terminée : " + result->path);
        }
        if (result->index < total) {
            blocks[result->index] =
                "===== " + result->path + " =====\n" + (result->is_error ? "[ERREUR] " : "") + result->text;
        }
    }
    channel->close_receiver();
    // Required before returning: destroying a joinable std::thread terminates the program, and the
    // jobs point to `context`.
    for (std::thread& worker : workers) worker.join();

    std::string out;
    bool first = true;
    for (const auto& block : blocks) {
        if (!block) continue;
        if (!first) out += "\n\n";
        out += *block;
        first = false;
    }
    return out;
}

Result<std::string> read_office_file(const ToolArgs& args, const AgentContext& context, const std::string& token,
                                     const OfficeReader& office_reader, const CancelFlag& cancel) {
    if (!context.office) return fail(NO_OFFICE_FOLDER_TEXT);
    if (!office_reader) return fail(OFFICE_UNAVAILABLE);
    // The arguments go on whole and unchecked here; judging "path" and the rest is left to the
    // supplied reader.
    return office_reader(*context.office, args.object(), context.base_url, token, cancel);
}

Result<std::string> write_office_file(const ToolArgs& args, const AgentContext& context,
                                      const OfficeWriter& office_writer) {
    if (!context.office) return fail(NO_OFFICE_FOLDER_TEXT);
    if (!office_writer) return fail(OFFICE_UNAVAILABLE);
    return office_writer(*context.office, args.object());
}

}  // namespace orvel
