/*
 * Turns a write tool's name and arguments into one French sentence for the user. Each known tool
 * has its own sentence, filled by helpers that replace a missing or ill-typed value with a fixed
 * text or 0, so odd arguments from the model still give a readable sentence.
 */
#include "agent/approval_text.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace orvel {

namespace {

// Stands in for any missing text, so the sentence shows the gap instead of empty quotation marks.
constexpr const char* UNSPECIFIED = "(non précisé)";

const SortedJson* member(const SortedJson& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
}

std::string text_argument(const SortedJson& arguments, const char* key) {
    const SortedJson* value = member(arguments, key);
    return value && value->is_string() ? value->get<std::string>() : UNSPECIFIED;
}

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
uint64_t character_count(const std::string& text) {
    uint64_t count = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

uint64_t content_length(const SortedJson& arguments) {
    const SortedJson* value = member(arguments, "content");
    // Reads the text by reference, since the content may be a whole file and only its length is
    // needed.
    return value && value->is_string() ? character_count(value->get_ref<const std::string&>()) : 0;
}

uint64_t edit_count(const SortedJson& arguments) {
    const SortedJson* value = member(arguments, "edits");
    return value && value->is_array() ? value->size() : 0;
}

// Anything but a JSON true describes a full write, the same as when the key is absent.
bool appends(const SortedJson& arguments) {
    const SortedJson* value = member(arguments, "append");
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

std::string describe_write_action(std::string_view tool_name, const SortedJson& arguments) {
    if (tool_name == "write_file") {
        const std::string count = std::to_string(content_length(arguments));
        const std::string path = text_argument(arguments, "path");
        // Values fill the placeholders in order, so the two sentences need count and path in
        // opposite orders.
        if (appends(arguments))
            return format_text("Le modèle demande d’ajouter {} caractères à la fin du fichier « {} ».", {count, path});
        return format_text("Le modèle demande d’écrire le fichier « {} » ({} caractères).", {path, count});
    }
    if (tool_name == "edit_file")
        return format_text("Le modèle demande de modifier « {} » ({} modification(s)).",
                           {text_argument(arguments, "path"), std::to_string(edit_count(arguments))});
    if (tool_name == "create_directory")
        return format_text("Le modèle demande de créer le dossier « {} ».", {text_argument(arguments, "path")});
    if (tool_name == "move_file")
        return format_text("Le modèle demande de déplacer « {} » vers « {} ».",
                           {text_argument(arguments, "source"), text_argument(arguments, "destination")});
    if (tool_name == "write_office_file")
        return format_text("Le modèle demande de créer ou remplacer le document bureautique « {} ».",
                           {text_argument(arguments, "path")});
    // A tool without a sentence of its own is still announced, by name.
    return format_text("Le modèle demande une action pouvant modifier les fichiers avec l’outil « {} ».", {tool_name});
}

}  // namespace orvel
