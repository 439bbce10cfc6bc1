/*
 * Reads and writes build their requests in opposite ways. A read starts from an empty request and
 * takes only the path and the sheet from the arguments, while a write copies all the arguments,
 * then removes or overwrites what the model may not decide. Both then go to `run_office_request`,
 * and the first check that fails ends the call with its error before a worker is started.
 */
#include "documents/office_requests.hpp"

#include "base/text.hpp"
#include "documents/python_runtime.hpp"
#include "files/fileops.hpp"

namespace orvel {

namespace {

// A file name may hold bytes that are not UTF-8, which a JSON text cannot carry.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.string()); }

// A path given by the model, confined to the working folder, as the request's text.
Result<std::string> confined_path_text(const OfficeClient& office, const std::string& requested) {
    std::filesystem::path resolved = TRY(confine_to_workdir(office.working_dir, requested));
    return path_text(resolved);
}

Status confine_sources(const OfficeClient& office, Json& request) {
    auto sources = request.find("sources");
    if (sources == request.end() || !sources->is_array()) return {};
    // All entries are checked before the first is resolved, so a list such as ["a.pdf", 3] is
    // refused for its type, whatever its paths are.
    for (const Json& source : *sources)
        if (!source.is_string()) return fail(SOURCES_NOT_TEXTS);
    // The new list is built apart and put in place only when complete; an error halfway leaves the
    // request's own list as it was.
    Json resolved = Json::array();
    for (const Json& source : *sources) resolved.push_back(TRY(confined_path_text(office, source.get<std::string>())));
    *sources = std::move(resolved);
    return {};
}

// `holder` is either the whole request or one page of it, since both may carry an `image` key. The
// path is replaced in place.
Status confine_image(const OfficeClient& office, Json& holder) {
    auto image = holder.find("image");
    if (image == holder.end() || !image->is_string()) return {};
    *image = TRY(confined_path_text(office, image->get<std::string>()));
    return {};
}

Status confine_page_images(const OfficeClient& office, Json& request) {
    auto pages = request.find("pages");
    if (pages == request.end() || !pages->is_array()) return {};
    for (Json& page : *pages)
        if (page.is_object()) TRY(confine_image(office, page));
    return {};
}

}  // namespace

Status require_write_operation(const Json& arguments) {
    // On a JSON value that is not an object, `find` gives `end()`, so such arguments end in the
    // same error as a missing operation. Names must match exactly, case included.
    auto operation = arguments.find("operation");
    if (operation != arguments.end() && operation->is_string())
        for (const char* known : WRITE_OPERATIONS)
            if (operation->get_ref<const std::string&>() == known) return {};
    return fail(UNKNOWN_OFFICE_OPERATION);
}

Result<std::string> worker_workdir_text(const OfficeClient& office) {
    std::error_code ec;
    // Resolving links needs the folder to exist; a deleted project folder is reported here as a
    // system error text instead of an exception.
    std::filesystem::path canonical = std::filesystem::canonical(office.working_dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return path_text(canonical);
}

Result<OfficeClient> office_client_or_error(const std::optional<OfficeClient>& office) {
    if (!office) return fail(NO_OFFICE_FOLDER_TEXT);
    return *office;
}

Result<Json> build_read_request(const OfficeClient& office, const Json& arguments, const std::string& base_url,
                                const std::string& token) {
    std::string requested = TRY(require_path_arg(arguments));
    std::string relative = TRY(relative_to_workdir(office.working_dir, requested));
    std::filesystem::path resolved = TRY(as_text_result(resolve_in_workdir(office.working_dir, relative)));
    // Because the object is built from nothing, a `gateway_url` or `auth_token` placed in the
    // arguments never reaches the worker; the values come from the caller.
    Json request = {{"operation", "read"},
                    {"path", path_text(resolved)},
                    {"workdir", TRY(worker_workdir_text(office))},
                    {"gateway_url", base_url},
                    {"auth_token", token}};
    // A sheet that is not a text, such as the number 2, is left out without an error, and the
    // request is then the same as one without a sheet.
    if (auto sheet = arguments.find("sheet"); sheet != arguments.end() && sheet->is_string()) request["sheet"] = *sheet;
    return request;
}

Result<std::string> OfficeClient::read(const Json& arguments, const std::string& base_url, const std::string& token,
                                       const CancelFlag& cancel, const InterpreterSources& sources) const {
    Json request = TRY(build_read_request(*this, arguments, base_url, token));
    return run_office_request(request, config_dir, cancel, sources);
}

Result<Json> confine_write_request(const OfficeClient& office, const Json& arguments) {
    std::string requested = TRY(require_path_arg(arguments));
    // Checked before anything is made: another operation (a read, whose OCR would send the pages
    // to an address of the model's choosing) never runs through the write tool.
    TRY(require_write_operation(arguments));
    std::string relative = TRY(relative_to_workdir(office.working_dir, requested));
    const OwnFolders own = program_own_folders(office.config_dir);
    std::filesystem::path target = TRY(as_text_result(prepare_workdir_write(office.working_dir, relative, own)));
    // The copy carries the keys particular to each operation to the worker without this code
    // having to know them.
    Json request = arguments;
    // Only the program sets these; a write never calls the platform.
    request.erase("gateway_url");
    request.erase("auth_token");
    // Assigned after the copy, so these replace any `path` or `workdir` the model supplied.
    request["path"] = path_text(target);
    request["workdir"] = TRY(worker_workdir_text(office));
    TRY(confine_sources(office, request));
    TRY(confine_image(office, request));
    TRY(confine_page_images(office, request));
    return request;
}

Result<std::string> build_write_request(const OfficeClient& office, const Json& arguments,
                                        const InterpreterSources& sources) {
    Json request = TRY(confine_write_request(office, arguments));
    // The cancel flag is empty: a write is not tied to the asking turn's flag, but the idle and
    // total limits still apply.
    return run_office_request(request, office.config_dir, {}, sources);
}

}  // namespace orvel
