#pragma once
// Small text helpers shared by every module.
#include <string>
#include <string_view>

namespace orvel {

// Removes Unicode White_Space at both ends (not only ASCII blanks).
std::string trim_unicode(std::string_view text);
// Full Unicode lower-casing, the same whatever the user's language.
std::string lower_unicode(std::string_view text);
// White space removed from one end only, by the same rule.
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);
bool is_blank_unicode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Number of characters (code points) of a UTF-8 text; an invalid byte counts as one.
size_t utf8_length(std::string_view text);
// Byte length of the first `count` characters of a UTF-8 text (the whole text when shorter).
size_t utf8_prefix(std::string_view text, size_t count);

// Decodes %XX escapes (a malformed escape is kept as written); '+' is left as it is.
std::string percent_decode(std::string_view text);

// "{}" placeholders replaced in order: format_text("a {} b {}", x, y).
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values);

// "<strerror> (os error <errno>)": the form of every operating-system error text we show.
std::string os_error_text(int error_number);

// True when `text` begins with `prefix`, given in lower case, ASCII letters of `text` compared
// without case (URL schemes).
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace orvel
