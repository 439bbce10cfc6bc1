#include "host/webkit.scheme.hpp"

#include <string>

#include "base/assets.hpp"

namespace orvel::host {

namespace {

// The MIME type without parameters ("text/javascript; charset=utf-8" -> "text/javascript"):
// WebKit takes the bare type here and reads the charset from the Content-Type header.
std::string bare_mime(std::string_view mime) {
    std::string_view type = mime.substr(0, mime.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    return std::string(type);
}

// "/", "" -> the document; other paths are taken as they are, after percent-decoding.
std::optional<std::string> asset_key_for(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_uri(uri)) return std::nullopt;
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
        path = decoded;
        g_free(decoded);
    } else {
        return std::nullopt;  // an escape that decodes to NUL or is malformed
    }
    if (path.empty() || path == "/") path = "/index.html";
    return path;
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", what.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    auto key = asset_key_for(request);
    auto asset = key ? orvel::assets::find(*key) : std::nullopt;
    // Page files only: resources ("resource:...") never start with '/'.
    if (!asset) return finish_not_found(request, webkit_uri_scheme_request_get_uri(request));

    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, bare_mime(asset->mime).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.starts_with(APP_ORIGIN); }

WebKitWebContext* create_web_context(const std::optional<std::filesystem::path>& data_dir) {
    WebKitWebsiteDataManager* manager =
        data_dir ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(), "hsts-cache-directory",
                                                   data_dir->c_str(), nullptr)
                 : webkit_website_data_manager_new(nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // A secure context (crypto.randomUUID, clipboard), but not "local": that would stop modules.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          APP_SCHEME);
    webkit_web_context_register_uri_scheme(context, APP_SCHEME, serve_asset, nullptr, nullptr);
    return context;
}

}  // namespace orvel::host
