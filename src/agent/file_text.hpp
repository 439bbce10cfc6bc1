#pragma once
// The readable text of project files that are not plain text: HTML pages, and the bounded UTF-8
// reading of a file of the office folder that both the batch reader and the tools use.
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/turn.hpp"
#include "base/result.hpp"

namespace orvel {

// The bytes of an HTML page that are read for its text.
inline constexpr std::size_t HTML_MAX_BYTES = 4u * 1024 * 1024;

// The file as UTF-8 text, reading no more than max_bytes (a character cut at the end is dropped).
// Resolution errors keep their own text; opening and reading errors are "lecture impossible : ...".
Result<std::string> read_office_folder_text(const OfficeClient& office, std::string_view path, std::size_t max_bytes);

// The element's blocks (opening tag to closing tag) removed, names compared without case.
std::string remove_element_blocks(std::string_view text, std::string_view name);
// The readable text of HTML source (script and style removed, tags dropped, entities decoded,
// blank lines folded); the empty text when nothing readable is left.
std::string html_to_text(std::string_view html);
// The readable text of an HTML file of the office folder, the no-text notice, or an error text.
// At most HTML_MAX_BYTES of the file are read.
Result<std::string> extract_file_text(const AgentContext& context, std::string_view path);

}  // namespace orvel
