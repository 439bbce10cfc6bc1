// Opening the project folder, a file of it, and the tutorial pages with the system.
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "shell/commands.hpp"
#include "os/env.hpp"
#include "files/fileops.hpp"
#include "os/opener.hpp"
#include "shell/startup.hpp"
#include "base/text.hpp"

namespace orvel::commands {

namespace {

// The working folder of the open project, or the page's text when there is none.
Result<std::string> project_folder(const AppState& state) {
    // The folder is copied out while the session is held, so the disk work that follows does not
    // keep it locked. No open session and a session without a folder both come out empty.
    auto folder = state.current_session.with([](const std::optional<SessionInfo>& s) {
        return s ? s->working_dir : std::string();
    });
    if (folder.empty()) return fail(NO_FOLDER_TEXT);
    return folder;
}

// The extension of the last component of `path`, ASCII-lower-cased; empty when there is none.
std::string file_extension(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // ".profile" has its only dot at 0 and counts as having no extension. ".." needs its own test,
    // since its last dot is at 1. "a.tar.GZ" gives "gz", and "notes." gives nothing through the
    // empty check below.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    std::string ext(name.substr(dot + 1));
    if (ext.empty() || !is_valid_utf8(ext)) return {};
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Expects the lower-cased form file_extension returns. The array size must match the entries: a
// larger one would be filled up with empty views, which a file without extension would then match.
bool extension_opens_from_a_source(const std::string& ext) {
    static const std::array<std::string_view, 23> allowed = {
        "md",  "pdf", "doc", "odt",  "rtf",  "xls",  "ods",  "csv",  "tsv",  "ppt",   "odp",    "txt",
        "xml", "htm", "key", "docx", "xlsx", "xlsm", "pptx", "json", "html", "pages", "numbers"};
    return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

// stat follows symbolic links, so a link to a folder counts as one. Any failure, a missing path
// included, reads as false.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Json> open_project_folder(CommandCall& call) {
    std::string folder = TRY(project_folder(call.state()));
    if (!is_directory(folder)) return fail("Le dossier du projet est introuvable : " + folder);
    if (auto s = os::opener().open_path(folder); !s) return fail("ouverture du dossier impossible : " + s.error());
    return Json(nullptr);
}

Result<Json> open_project_file(CommandCall& call) {
    const std::string& path = call.args.str("path");
    std::string folder = TRY(project_folder(call.state()));
    // Judged from the text of the path alone, so a refused type costs no access to the disk.
    if (!extension_opens_from_a_source(file_extension(path)))
        return fail("Ce type de fichier ne s'ouvre pas depuis une source : " + path);
    auto resolved = TRY(confine_to_workdir(folder, path));
    // Refuses folders too: one named "report.pages" passes the extension test but is not a regular
    // file.
    if (!is_regular_file(resolved.string())) return fail("Fichier introuvable dans le dossier du projet : " + path);
    if (auto s = os::opener().open_path(to_valid_utf8(resolved.string())); !s)
        return fail("ouverture du fichier impossible : " + s.error());
    return Json(nullptr);
}

// Builds the page's address from the scheme and host of the platform's address alone; any path
// after the host is dropped. An address without "://" is refused rather than completed.
Result<std::string> tutorials_address(std::optional<int64_t> tuto) {
    std::string address = env::get("AUTH_PROXY_URL").value_or(default_platform_address());
    address = trim_unicode(address);
    while (!address.empty() && address.back() == '/') address.pop_back();
    const std::string invalid = "adresse du serveur invalide : " + address;
    auto sep = address.find("://");
    if (sep == std::string::npos) return fail(invalid);
    std::string scheme = address.substr(0, sep);
    std::string host = address.substr(sep + 3);
    host = host.substr(0, host.find('/'));
    if (scheme == "https") {
        auto colon = host.rfind(':');
        // Cuts the port, so "host:8446" becomes "host". A colon with a "]" after it lies inside a
        // bracketed IPv6 host: "[a::b]" stays whole while "[a::b]:8446" loses its port. With other
        // schemes the port is kept.
        if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
            if (colon == 0) return fail(invalid);
            host.resize(colon);
        }
    }
    if (host.empty()) return fail(invalid);
    std::string url = scheme + "://" + host + "/tutoriels";
    // 3 adds "#tuto-3"; a number outside 1 to 6 is not an error and opens the page at its top.
    if (tuto && *tuto >= 1 && *tuto <= 6) url += "#tuto-" + std::to_string(*tuto);
    return url;
}

Result<Json> open_tutorials(CommandCall& call) {
    std::string url = TRY(tutorials_address(call.args.opt_int("tuto")));
    if (auto s = os::opener().open_url(url); !s) return fail("ouverture du navigateur impossible : " + s.error());
    return Json(nullptr);
}

}  // namespace orvel::commands
