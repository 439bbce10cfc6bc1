// Word documents (ZIP, then XML). An even first byte: the rest is a file that reads to a text or
// is refused with a text. An odd one: the rest, cut at NUL bytes, is a list of paragraphs that is
// written and read back as the same text (made valid UTF-8, without line feeds and the control
// characters XML cannot hold).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "files/fileops.hpp"

namespace {

namespace fs = std::filesystem;

// One file per fuzzing process, removed when the run ends.
struct Scratch {
    fs::path file = fs::temp_directory_path() / ("orvel-fuzz-" + std::to_string(::getpid()) + ".docx");
    ~Scratch() {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
};

std::string kept_in_paragraph(std::string_view text) {
    std::string out;
    for (char c : orvel::to_valid_utf8(text))
        if (c != '\n' && (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\r')) out += c;
    return out;
}

void read_any_file(const Scratch& scratch, std::string_view bytes) {
    std::ofstream(scratch.file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto text = orvel::read_docx_text(scratch.file);
    if (!text && text.error_text().empty()) std::abort();
}

void write_and_read(const Scratch& scratch, std::string_view rest) {
    std::vector<std::string> paragraphs;
    std::string expected;
    size_t start = 0;
    while (true) {
        size_t end = rest.find('\0', start);
        std::string_view piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        paragraphs.emplace_back(piece);
        if (paragraphs.size() > 1) expected += '\n';
        expected += kept_in_paragraph(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!orvel::write_docx_file(paragraphs, scratch.file)) std::abort();
    auto text = orvel::read_docx_text(scratch.file);
    if (!text || *text != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch scratch;
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        write_and_read(scratch, rest);
    else
        read_any_file(scratch, rest);
    return 0;
}
