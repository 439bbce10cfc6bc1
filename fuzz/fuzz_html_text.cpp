// HTML text extraction: valid UTF-8 comes out valid, blank lines are folded, nothing trails, and
// a text that holds no markup any more reads to itself again.
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/batch_reader.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view html(reinterpret_cast<const char*>(data), size);
    std::string text = orvel::html_to_text(html);
    if (orvel::is_valid_utf8(html) && !orvel::is_valid_utf8(text)) std::abort();
    if (text.find("\n\n\n") != std::string::npos) std::abort();
    if (!text.empty() && orvel::trim_end_unicode(text).size() != text.size()) std::abort();
    if (orvel::is_valid_utf8(text) && text.find_first_of("<&") == std::string::npos && orvel::html_to_text(text) != text)
        std::abort();
    return 0;
}
