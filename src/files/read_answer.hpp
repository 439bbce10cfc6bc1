#pragma once
// The answer of the loopback service's GET /read, {"content":"<the file's text>"}, made piece by
// piece from the open file while it is sent. JSON writes each control character as "\u00XX", so the
// answer for a file of the largest size sent may be six times that size: it is never held whole.
//
// The file is read twice: once before the answer starts, to check that it is UTF-8 text within the
// limit, to measure the answer (its length is sent first) and to note a digest of each piece read,
// then piece by piece as the answer goes out, each piece compared with its digest before a byte of
// it is made. A file changed in between, even in place with the same size and times, cuts the
// answer short (the client sees fewer bytes than announced) before the first changed piece: only
// text that was checked is sent, and never other text as complete.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "files/confined_file.hpp"

namespace orvel {

class ReadAnswer {
public:
    // Reads the whole file once, at most max_bytes + 1 of its bytes and one piece at a time.
    // Nothing when it holds more than max_bytes; "stream did not contain valid UTF-8" when it is not
    // UTF-8 text; the system's error when it cannot be read (a folder, for one).
    static FileResult<std::optional<ReadAnswer>> measure(ConfinedFile file, std::size_t max_bytes);

    // The answer's length in bytes.
    std::size_t size() const { return size_; }

    // The answer's bytes from `offset` (below size()) on: at least one, at most one piece. Going back
    // reads the file again from its start. Fails once the file no longer gives the measured answer.
    FileResult<std::string_view> bytes_at(std::size_t offset);

private:
    ReadAnswer(ConfinedFile file, std::size_t max_bytes) : file_(std::move(file)), max_bytes_(max_bytes) {}

    FileStatus restart();
    // Moves on to the next piece of the answer.
    FileStatus next_piece();
    // While measuring, notes the digest of a piece read from the file; then, fails when a piece
    // read again differs from the one read at the same place while measuring.
    FileStatus note_or_compare(const std::string& read);

    ConfinedFile file_;
    std::size_t max_bytes_;
    std::size_t size_ = 0;
    std::string piece_;              // the current piece of the answer (not made while measuring)
    std::size_t piece_size_ = 0;     // its length
    std::size_t piece_start_ = 0;    // where it starts in the answer
    std::string cut_;                // the start of a character cut by the end of the last read
    std::uint64_t file_bytes_ = 0;   // read from the file in this pass
    std::size_t file_reads_ = 0;     // pieces read from the file in this pass
    std::vector<Digest> digests_;    // of each piece read while measuring
    bool ended_ = false;             // the current piece is the answer's end
    bool too_large_ = false;         // this pass found more than max_bytes
    bool measuring_ = false;         // the first pass: pieces are counted, not made
};

}  // namespace orvel
