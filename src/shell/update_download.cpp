/*
 * Fetches one HTTPS resource into memory with a libcurl easy handle that lives for a single call.
 * libcurl passes each received piece to a callback, which collects it in a sink on the caller's
 * stack until the byte limit would be passed. Afterwards the sink's flag, the transfer code and
 * the HTTP status are examined in that order, and the first one that fails decides the error text.
 */
#include "shell/update_download.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orvel {

namespace {

struct Sink {
    std::string body;
    uint64_t max_bytes = 0;
    bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    size_t bytes = size * count;
    // Tested before appending, so the body never grows past the limit: with a limit of 10 and 8
    // bytes held, a piece of 2 is kept and a piece of 3 ends the transfer.
    if (sink.body.size() + bytes > sink.max_bytes) {
        sink.too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink.body.append(data, bytes);
    return bytes;
}

std::string transfer_error(CURLcode code, const char* detail, const DownloadLimits& limits) {
    if (code == CURLE_OPERATION_TIMEDOUT)
        return "aucune donnée reçue depuis " + std::to_string(limits.stall.count()) + " s";
    std::string text = curl_easy_strerror(code);
    if (detail && *detail) text += " (" + std::string(detail) + ")";
    return text;
}

}  // namespace

Result<std::string> https_get(const std::string& url, const DownloadLimits& limits) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return fail("client HTTP indisponible");
    CURL* h = handle.get();
    Sink sink{.body = {}, .max_bytes = limits.max_bytes};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    // Lets libcurl refuse an announced length; on_data counts what really arrives, for answers
    // that announce none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    if (limits.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file->c_str());

    CURLcode code = curl_easy_perform(h);
    // Read before the general code: a refusal by on_data comes back as CURLE_WRITE_ERROR, whose
    // text would not mention the size.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail("réponse de plus de " + std::to_string(limits.max_bytes) + " octets");
    if (code != CURLE_OK) return fail(transfer_error(code, detail, limits));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return fail("le serveur a répondu " + std::to_string(status));
    return std::move(sink.body);
}

}  // namespace orvel
