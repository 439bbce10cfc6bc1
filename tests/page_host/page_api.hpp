#pragma once
// The page API global of the page host: the same shape as the window's, relayed over HTTP so
// that an ordinary browser can run the unchanged page against the real core.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::page_host {

// The script that defines the page API global; its event stream starts after event
// `events_from`.
std::string page_api_script(uint64_t events_from);

// The document with the page API script put first in its head, before any page script.
std::string inject_page_api(std::string_view html, uint64_t events_from);

}  // namespace orvel::page_host
