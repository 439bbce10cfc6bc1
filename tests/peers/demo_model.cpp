/*
 * Plays a chat model that keeps no state: demo_model_answer reads the conversation in each request
 * and chooses the next step from how it ends. A question leads to a directory listing, the listing
 * to the reading of one file, and the file's text to a final answer with figures counted from it.
 * The client therefore has to send back the earlier messages, with the tool calls and their ids,
 * or the chain can't go on. install_demo_model puts this behind the chat route, after a token and
 * body check.
 */
#include "demo_model.hpp"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "default_routes.hpp"
#include "model_routes.hpp"

namespace orvel::test_peers {

namespace {

// The order is the reading preference: listed_files uses the index as the rank, so moving an entry
// changes which file gets read.
const char* const TEXT_EXTENSIONS[] = {".md", ".txt", ".csv", ".json", ".py", ".cpp", ".hpp", ".js", ".html", ".xml", ".yml", ".yaml", ".toml", ".ini", ".sh"};

// Content may be absent, null or a list of parts in a chat message; these give empty text instead
// of an exception.
std::string text_of(const Json& message) {
    auto content = message.find("content");
    return content != message.end() && content->is_string() ? content->get<std::string>() : std::string();
}

bool offers_tool(const Json& body, const std::string& name) {
    auto tools = body.find("tools");
    if (tools == body.end() || !tools->is_array()) return false;
    for (const auto& tool : *tools)
        if (tool.contains("function") && tool["function"].value("name", "") == name) return true;
    return false;
}

// The name of the tool whose result `message` is, from the assistant call before it.
std::string tool_name_of(const Json& messages, size_t index) {
    // A tool result carries the id of its call, not the tool's name, so the name has to be looked
    // up in the call.
    std::string id = messages[index].value("tool_call_id", "");
    // Searches from the nearest message back, which matters because calls() is given the same
    // fixed ids in each turn: the latest call with that id wins. The test runs before the
    // decrement, so index 0 is visited and the unsigned counter doesn't wrap inside the loop.
    for (size_t i = index; i-- > 0;) {
        const Json& m = messages[i];
        if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
        for (const auto& call : m["tool_calls"])
            if (call.value("id", "") == id) return call["function"].value("name", "");
    }
    // An empty name matches no step of demo_model_answer, which then ends with its general closing
    // sentence.
    return "";
}

Json says(const std::string& text) {
    return chat_answer(Json{{"role", "assistant"}, {"content", text}}, "stop");
}

// The chat-completions format carries arguments as JSON text, not as an object, hence dump();
// demo_model_answer parses that text again to recover the path.
Json calls(const std::string& id, const std::string& name, const Json& arguments) {
    Json call = {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
    return chat_answer(Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({call})}}, "tool_calls");
}

// Blank lines inside the text are kept, but a final newline adds none: "a\nb\n" gives two lines,
// and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The files of a listing ("[FILE] name" lines), the likeliest to read first.
std::vector<std::string> listed_files(const std::string& listing, size_t& folders) {
    std::vector<std::string> files;
    folders = 0;
    for (const auto& line : lines_of(listing)) {
        // 7 is the length of "[FILE] " with its space. Lines with neither prefix are ignored.
        if (line.rfind("[FILE] ", 0) == 0) files.push_back(line.substr(7));
        if (line.rfind("[DIR] ", 0) == 0) ++folders;
    }
    // Notes first, then other text, then the rest.
    auto rank = [](const std::string& name) {
        for (size_t i = 0; i < std::size(TEXT_EXTENSIONS); ++i) {
            std::string_view ext = TEXT_EXTENSIONS[i];
            // "notes.md" ranks 0, "data.csv" 2 and "photo.png" 15, after the text files. The name
            // must be longer than the extension, so a file called just ".md" isn't ranked as text.
            if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) return i;
        }
        return std::size(TEXT_EXTENSIONS);
    };
    // A stable sort keeps the listing's order among equal ranks, so the same listing leads to the
    // same file.
    std::stable_sort(files.begin(), files.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return files;
}

// The first "[S<n>]" of a tool result: the number the core gave the passage.
std::string source_marker(const std::string& text) {
    // Goes on past a "[S" that isn't a marker: in "[Section] [S12]" the first hit has no digits,
    // so the search resumes and returns "[S12]".
    for (size_t at = text.find("[S"); at != std::string::npos; at = text.find("[S", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > at + 2 && end < text.size() && text[end] == ']') return text.substr(at, end - at + 1);
    }
    return "[S1]";
}

// A "|" in the text would open another table column. Up to 80 bytes stay whole; 81 become 77 plus
// three dots.
std::string cell(std::string text) {
    std::replace(text.begin(), text.end(), '|', '/');
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    return text;
}

Json answer_from_reading(const std::string& file, const std::string& result, size_t files, size_t folders) {
    std::vector<std::string> body;
    // Lines that start with "[S" are taken for passage markers and left out, so that they don't
    // swell the line and word counts.
    for (const auto& line : lines_of(result))
        if (line.rfind("[S", 0) != 0) body.push_back(line);
    size_t words = 0;
    std::string first;
    for (const auto& line : body) {
        std::istringstream in(line);
        for (std::string w; in >> w;) ++words;
        // Takes the first line with more than blanks and "#", without its heading marks: "## Plan"
        // gives "Plan", while a lone "###" is passed over.
        if (first.empty() && line.find_first_not_of(" \t#") != std::string::npos)
            first = line.substr(line.find_first_not_of(" \t#"));
    }
    // Searches the full result, since `body` has lost the marker lines.
    std::string marker = source_marker(result);
    std::ostringstream out;
    out << "J'ai parcouru le dossier du projet et lu **" << file << "** " << marker << ".\n\n"
        << "| Élément | Valeur |\n|---|---|\n"
        << "| Fichiers dans le dossier | " << files << " |\n"
        << "| Sous-dossiers | " << folders << " |\n"
        << "| Lignes de " << cell(file) << " | " << body.size() << " |\n"
        << "| Mots | " << words << " |\n"
        << "| Début du fichier | " << cell(first.empty() ? "(vide)" : first) << " |\n\n"
        << "Je suis le modèle de démonstration de la plateforme de test : mes réponses suivent un script "
           "(lister, lire, résumer), mais tout le reste (connexion, coffre, projet, outils, historique) est "
           "le vrai programme.";
    return says(out.str());
}

}  // namespace

Json demo_model_answer(const Json& body) {
    const Json empty = Json::array();
    // `empty` is a named object so that this reference stays valid when the body has no message
    // list.
    const Json& messages = body.contains("messages") && body["messages"].is_array() ? body["messages"] : empty;
    // The size stands for "no user message", as no index can equal it.
    size_t last_user = messages.size();
    for (size_t i = messages.size(); i-- > 0;)
        if (messages[i].value("role", "") == "user") {
            last_user = i;
            break;
        }
    bool tools = offers_tool(body, "list_directory") && offers_tool(body, "read_text_file");
    // The script needs both tools, so one alone gets the introduction. The empty case must leave
    // here, before messages.back() is called.
    if (!tools || body.value("tool_choice", "") == "none" || messages.empty())
        return says("Bonjour ! Je suis le modèle de démonstration de la plateforme de test.\n\n"
                    "| Pour essayer | Comment |\n|---|---|\n"
                    "| Lecture de fichiers | créer un projet avec un dossier, puis poser une question |\n"
                    "| Historique | les conversations restent dans la liste à gauche |\n\n"
                    "Dans un projet avec un dossier, je liste le dossier, je lis un fichier et je réponds en le citant.");

    const Json& last = messages.back();
    // A new question, or an ending that isn't a tool result, starts the script from the listing.
    if (last_user + 1 == messages.size() || last.value("role", "") != "tool")
        return calls("demo_liste", "list_directory", Json{{"path", "."}});

    std::string tool = tool_name_of(messages, messages.size() - 1);
    if (tool == "list_directory") {
        size_t folders = 0;
        auto files = listed_files(text_of(last), folders);
        // Must precede files.front(), which is undefined on an empty vector.
        if (files.empty())
            return says("Le dossier du projet ne contient aucun fichier à lire (" + std::to_string(folders) +
                        " sous-dossier(s)). Ajoute un fichier texte puis repose ta question.");
        return calls("demo_lecture", "read_text_file", Json{{"path", files.front()}});
    }
    if (tool == "read_text_file") {
        std::string file;
        size_t files = 0, folders = 0;
        // Stops at the current question, so listings from earlier turns don't count. Going
        // backwards without a break, it keeps the turn's earliest listing; with none, both counts
        // stay 0.
        for (size_t i = messages.size() - 1; i-- > last_user;) {
            if (messages[i].value("role", "") != "tool") continue;
            if (tool_name_of(messages, i) == "list_directory") files = listed_files(text_of(messages[i]), folders).size();
        }
        // There are at least two messages here, because tool_name_of found the call in an earlier
        // one. The path is taken from the message just before the result.
        for (const auto& call : messages[messages.size() - 2].value("tool_calls", Json::array())) {
            // With exceptions off, unreadable arguments give a discarded value that is no object,
            // and `file` stays empty.
            auto arguments = Json::parse(call["function"].value("arguments", "{}"), nullptr, false);
            if (arguments.is_object()) file = arguments.value("path", "");
        }
        return answer_from_reading(file, text_of(last), files, folders);
    }
    return says("L'outil « " + tool + " » a répondu ; je n'ai rien de plus à ajouter dans cette démonstration.");
}

void install_demo_model(FakePlatform& platform) {
    platform.on("POST", CHAT_ROUTE, [](const RecordedRequest& request) {
        // Compares with alice's token alone, so a colleague's token gets 401 on this route.
        if (!has_default_token(request)) return unauthorized();
        auto body = request.json();
        if (!body || !body->is_object()) return error_json(400, "corps JSON attendu");
        return json(200, demo_model_answer(*body));
    });
}

}  // namespace orvel::test_peers
