#pragma once
// Reading many project files at once for the model (read_files_batch), the HTML text extraction
// shared with read_text_file, and the office tools' entry points.
//
// Threads: read_files_batch starts one thread per requested file (at most 25); each thread reads
// its file, cuts the text and sends one BatchReadResult on a channel whose only receiver is the
// caller's thread, which also reports the progress. Every thread has ended when the call returns.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/turn.hpp"
#include "agent/file_text.hpp"
#include "agent/fs_tools.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "documents/cancel_flag.hpp"

namespace orvel {

inline constexpr std::size_t MAX_BATCH_FILES = 25;
// A successful text longer than this (in characters) is cut and marked.
inline constexpr std::size_t BATCH_TEXT_MAX_CHARS = 1800;
inline constexpr const char* BATCH_CUT_MARK = "\n[contenu tronqué]";
inline constexpr const char* OFFICE_UNAVAILABLE =
    "Les documents bureautiques ne peuvent pas encore être lus ni écrits par cette version de l’application.";

// The office worker's reading of one document: the office access, the call's arguments
// ({"path": ...}), the platform's base address, the login token and the turn's cancel flag; the
// text or an error text.
using OfficeReader =
    std::function<Result<std::string>(const OfficeClient& office, const Json& arguments, const std::string& base_url,
                                      const std::string& token, const CancelFlag& cancel)>;
// The office write: the office access and the call's arguments; the success or error text.
using OfficeWriter = std::function<Result<std::string>(const OfficeClient& office, const Json& arguments)>;

// Backends that answer OFFICE_UNAVAILABLE, for callers that run no worker.
OfficeReader unavailable_office_reader();
OfficeWriter unavailable_office_writer();

// The one message of a batch worker.
struct BatchReadResult {
    std::string path;
    std::size_t index = 0;
    bool is_error = false;
    std::string text;
};

// A multi-producer, single-consumer queue of batch results. receive() gives nothing once every
// sender is gone and the queue is empty; a result sent after the receiver is gone is dropped.
class BatchChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<BatchChannel> channel);
        Sender(const Sender& other);
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender();
        void send(BatchReadResult result) const;

    private:
        std::shared_ptr<BatchChannel> channel_;
    };

    static std::shared_ptr<BatchChannel> create();
    std::optional<BatchReadResult> receive();
    void close_receiver();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<BatchReadResult> queue_;
    std::size_t senders_ = 0;
    bool receiver_open_ = true;
};

// What one batch worker is given.
struct BatchReadJob {
    std::string path;
    std::size_t index = 0;
    const AgentContext* context = nullptr;  // outlives the worker
    std::string token;
    BatchChannel::Sender sender;
    OfficeReader office_reader;
    CancelFlag cancel;  // the turn's
};

// Reads one file (kind chosen by extension), cuts a successful text, sends one result.
void file_read_worker(BatchReadJob job);

// The progress of a tool: a stage ("tool") and a detail.
using ToolProgress = std::function<void(const std::string& stage, const std::string& detail)>;

// The read_files_batch tool. The turn's cancel flag reaches each office read.
Result<std::string> read_files_batch(const ToolArgs& args, const AgentContext& context, const std::string& token,
                                     const ToolProgress& progress,
                                     const OfficeReader& office_reader = unavailable_office_reader(),
                                     const CancelFlag& cancel = {});

// The office tools.
Result<std::string> read_office_file(const ToolArgs& args, const AgentContext& context, const std::string& token,
                                     const OfficeReader& office_reader = unavailable_office_reader(),
                                     const CancelFlag& cancel = {});
Result<std::string> write_office_file(const ToolArgs& args, const AgentContext& context,
                                      const OfficeWriter& office_writer = unavailable_office_writer());

}  // namespace orvel
