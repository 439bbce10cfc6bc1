// The gateway's requests: a message is read as a request or refused with a text, and whatever it
// holds, the reply is one JSON text that reads back strictly with the request's id ("?" when the
// message could not be read). Reading requests work on a small project folder made for the run;
// writing ones are answered as if no project were open, so that the fuzzer never writes files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "base/json.hpp"
#include "files/gateway_protocol.hpp"

namespace {

namespace fs = std::filesystem;
using Folder = orvel::Guarded<std::optional<fs::path>>;

// A project folder with two files, removed when the run ends.
struct Project {
    fs::path root;
    orvel::WorkingDirCell cell;
    Project() {
        std::string pattern = (fs::temp_directory_path() / "orvel-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
        fs::create_directories(root / "sous dossier");
        std::ofstream(root / "a.txt") << "texte é\n";
        std::ofstream(root / "sous dossier" / "b.md") << "# titre\n";
        cell = std::make_shared<Folder>(root);
    }
    ~Project() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

bool writes(const std::string& method) { return method.find("write") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Project project;
    static const orvel::WorkingDirCell no_project = std::make_shared<Folder>();
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto request = orvel::read_incoming_request(text);
    if (!request && request.error().empty()) std::abort();

    const bool on_project = request && !writes(request->method);
    orvel::GatewayReply reply = orvel::handle_gateway_request(text, on_project ? project.cell : no_project);
    if (reply.result.has_value() == reply.error.has_value()) std::abort();
    if (reply.id != (request ? request->id : std::string("?"))) std::abort();

    auto written = orvel::parse_json_strict(orvel::serialize_gateway_reply(reply));
    if (!written || !written->is_object() || written->value("id", std::string("\x01")) != reply.id) std::abort();
    return 0;
}
