#include "files/read_answer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/text.hpp"
#include "files/fileops.hpp"

namespace orvel {

namespace {

constexpr std::string_view ANSWER_START = R"({"content":")";
constexpr std::string_view ANSWER_END = R"("})";
// Bytes of the file per piece: at most six times as many in the piece of the answer.
constexpr std::size_t FILE_PIECE_BYTES = std::size_t{256} << 10;

FileOpError not_utf8_error() { return own_io_error("stream did not contain valid UTF-8"); }
FileOpError changed_error() { return own_io_error("le fichier a changé pendant son envoi"); }

// The text as it stands between the quotes of a JSON string, escaped by the JSON library itself.
std::string escaped(const std::string& text) {
    std::string quoted = dump_json(Json(text));
    return quoted.substr(1, quoted.size() - 2);
}

// The length of escaped(text), counted without making it: the library writes each control
// character through a formatted print, so measuring by escaping would double the answer's time.
// A count that disagreed with the library would cut every such answer short (tests compare both).
std::size_t escaped_size(std::string_view text) {
    std::size_t size = text.size();
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') size += 1;
        else if (static_cast<unsigned char>(c) < 0x20) size += 5;  // \u00XX
    }
    return size;
}

}  // namespace

FileResult<std::optional<ReadAnswer>> ReadAnswer::measure(ConfinedFile file, std::size_t max_bytes) {
    // A file known to be too large is refused before a byte of it is read.
    struct stat info {};
    if (::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return std::optional<ReadAnswer>();
    ReadAnswer answer(std::move(file), max_bytes);
    TRY(answer.restart());
    answer.measuring_ = true;
    while (!answer.ended_) {
        TRY(answer.next_piece());
        if (answer.too_large_) return std::optional<ReadAnswer>();
    }
    answer.size_ = answer.piece_start_ + answer.piece_size_;
    answer.measuring_ = false;
    TRY(answer.restart());
    return std::optional<ReadAnswer>(std::move(answer));
}

FileStatus ReadAnswer::restart() {
    if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return os_io_error(errno);
    piece_ = ANSWER_START;
    piece_size_ = piece_.size();
    piece_start_ = 0;
    cut_.clear();
    file_bytes_ = 0;
    file_reads_ = 0;
    ended_ = false;
    too_large_ = false;
    return {};
}

FileStatus ReadAnswer::next_piece() {
    piece_start_ += piece_size_;
    piece_.clear();
    piece_size_ = 0;
    while (piece_size_ == 0) {
        const std::string read = TRY(file_.read_bytes(FILE_PIECE_BYTES));
        file_bytes_ += read.size();
        if (file_bytes_ > max_bytes_) {
            too_large_ = true;
            return {};
        }
        if (!read.empty()) TRY(note_or_compare(read));
        std::string bytes = cut_ + read;
        if (read.empty()) {  // the end of the file
            if (!cut_.empty()) return not_utf8_error();
            if (!measuring_ && file_reads_ != digests_.size()) return changed_error();
            piece_ = ANSWER_END;
            piece_size_ = piece_.size();
            ended_ = true;
            return {};
        }
        // A character cut by the end of this read goes with the next one.
        const std::size_t whole = bytes.size() - cut_character_length(bytes);
        cut_ = bytes.substr(whole);
        bytes.resize(whole);
        if (!is_valid_utf8(bytes)) return not_utf8_error();
        if (measuring_) {
            piece_size_ = escaped_size(bytes);
        } else {
            piece_ = escaped(bytes);
            piece_size_ = piece_.size();
        }
    }
    return {};
}

FileStatus ReadAnswer::note_or_compare(const std::string& read) {
    const Digest digest = sha256(as_bytes(read));
    const std::size_t index = file_reads_++;
    if (measuring_) {
        digests_.push_back(digest);
        return {};
    }
    if (index >= digests_.size() || digests_[index] != digest) return changed_error();
    return {};
}

FileResult<std::string_view> ReadAnswer::bytes_at(std::size_t offset) {
    if (offset >= size_) return changed_error();
    if (offset < piece_start_) TRY(restart());
    while (offset >= piece_start_ + piece_.size()) {
        if (ended_) return changed_error();
        TRY(next_piece());
        if (too_large_) return changed_error();
    }
    if (piece_start_ + piece_.size() > size_ || (ended_ && piece_start_ + piece_.size() != size_))
        return changed_error();
    return std::string_view(piece_).substr(offset - piece_start_);
}

}  // namespace orvel
