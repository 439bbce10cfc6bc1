/*
 * Routes a tool call by name to the function that carries it out and brings what comes back into
 * one ToolOutcome. execute_tool_call tries the plan tool, then the refused-call limit, then the
 * names it knows itself, and leaves the rest to run_folder_tool, which also answers unknown names.
 * The web and document searches each get their own usage record from the TurnState, but share the
 * refusals record whose count the limit test reads. The last functions prepare the next model
 * call, dropping exhausted tools and cutting long results.
 */
#include "agent/tool_dispatch.hpp"

#include <utility>

#include "agent/document_search.hpp"
#include "documents/python_runtime.hpp"
#include "agent/web_tools.hpp"
#include "agent/workflow_plan.hpp"

namespace orvel {

namespace {

// In UTF-8 a continuation byte has the top bits 10, and a byte with other top bits begins a
// character. "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

std::uint64_t character_count(std::string_view text) {
    std::uint64_t count = 0;
    for (char byte : text) count += starts_character(byte);
    return count;
}

// The byte length of the first `max` characters.
std::size_t prefix_length(std::string_view text, std::uint64_t max) {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!starts_character(text[i])) continue;
        // Stops at the first byte of the character after the last one kept, so a cut here never
        // splits a character. "aéb" with max 2: "a" and "é" are counted, byte 2 is skipped, and
        // "b" returns 3.
        if (seen == max) return i;
        ++seen;
    }
    return text.size();
}

// For tools that return plain text: an error passes through unchanged, and a success gets an
// unread count of 0.
ToolOutcome as_outcome(Result<std::string> result) {
    if (!result.ok()) return std::move(result).take_error();
    return ToolText{std::move(result).value(), 0};
}

std::string missing_folder_text(std::string_view name) {
    return "Outil « " + std::string(name) + " » indisponible : ce projet n'a pas de dossier associé.";
}

// The tools that work in the project folder, and any name no tool answers to.
ToolOutcome run_folder_tool(const TurnState& turn, std::string_view name, const SortedJson& arguments) {
    // Tested before the name, so without a folder even an unknown name gets this text.
    if (!turn.context.session_dir) return fail(missing_folder_text(name));
    const std::filesystem::path& folder = *turn.context.session_dir;
    const ToolArgs args(arguments);
    if (name == "list_directory") return as_outcome(list_directory(args, folder));
    // Returned without as_outcome, so the result keeps the unread count it brings.
    if (name == "read_multiple_files") return read_multiple_files(args, folder);
    if (name == "search_files") return as_outcome(search_files(args, folder));
    if (name == "get_file_info") return as_outcome(get_file_info(args, folder));
    // The writes keep out of the program's own folders, as they stand at the call.
    auto own = [&] { return program_own_folders(turn.context.config_dir); };
    // own() is called only in the three write branches, so the read tools never build the list.
    if (name == "write_file") return as_outcome(write_file(args, folder, own()));
    if (name == "create_directory") return as_outcome(create_directory(args, folder, own()));
    if (name == "move_file") return as_outcome(move_file(args, folder, own()));
    return fail("outil inconnu : " + std::string(name));
}

ToolOutcome run_office_tool(TurnState& turn, std::string_view name, const SortedJson& arguments) {
    if (!turn.context.office) return fail(NO_OFFICE_FOLDER_TEXT);
    const ToolArgs args(arguments);
    if (name == "read_office_file")
        return as_outcome(read_office_file(args, turn.context, turn.token, turn.backends.office_reader,
                                           borrowed_cancel_flag(turn.backends.control.cancel)));
    // Whatever is not read_office_file is taken as a write, so callers must pass only the two
    // office names.
    return as_outcome(write_office_file(args, turn.context, turn.backends.office_writer));
}

// The search of the project's index, unless a test put another backend in its place.
ToolOutcome run_document_search(TurnState& turn, const SortedJson& arguments, const ToolProgress& progress) {
    // A replacement receives the whole turn and so can reach the usage and refusal records that
    // the index search is handed as arguments.
    if (turn.backends.document_search) return as_outcome(turn.backends.document_search(turn, arguments, progress));
    return as_outcome(execute_search_project_documents(turn.context, turn.token, turn.document_searches,
                                                       turn.refusals, arguments,
                                                       index_search_body(turn.backends.control)));
}

}  // namespace

TurnState start_turn_state(AgentContext context, std::string token, ToolBackends backends) {
    TurnState turn;
    // Copied before the context is moved away, since the moved-from parameter could hold emptied
    // texts. Plan updates then work on turn.workflow, not on the copy in turn.context.
    turn.workflow = context.workflow;
    turn.context = std::move(context);
    turn.token = std::move(token);
    turn.backends = std::move(backends);
    return turn;
}

ToolOutcome execute_tool_call(TurnState& turn, std::string_view name, const SortedJson& arguments,
                              const ToolProgress& progress) {
    // The plan is bookkeeping, not an action: it runs even once the limit is reached.
    if (name == UPDATE_PLAN_TOOL) return as_outcome(run_update_plan(turn.workflow, arguments, progress));
    // The count is read before the call runs: the call that raises it from 3 to 4 still gets its
    // own answer, and the next one gets this text. Returning here leaves the count unchanged.
    if (turn.refusals.refused_calls >= REFUSED_CALLS_LIMIT) return fail(REFUSED_CALLS_LIMIT_TEXT);

    if (name == SEARCH_WEB_TOOL)
        return as_outcome(execute_search_web(turn.context, turn.token, turn.web_searches, turn.refusals, arguments,
                                             turn.backends.control));
    if (name == READ_WEB_PAGE_TOOL)
        return as_outcome(execute_read_web_page(turn.context, turn.token, turn.page_reads, turn.refusals, arguments,
                                                progress, turn.backends.control));
    if (name == SEARCH_DOCUMENTS_TOOL) return run_document_search(turn, arguments, progress);
    if (name == "read_files_batch")
        return as_outcome(
            read_files_batch(ToolArgs(arguments), turn.context, turn.token, progress, turn.backends.office_reader,
                             borrowed_cancel_flag(turn.backends.control.cancel)));
    if (name == "read_office_file" || name == "write_office_file") return run_office_tool(turn, name, arguments);
    if (name == "read_text_file") return read_text_file(ToolArgs(arguments), turn.context);
    return run_folder_tool(turn, name, arguments);
}

std::vector<ToolDefinition> filter_exhausted_tools(const std::vector<ToolDefinition>& tools,
                                                   const std::set<std::string>& exhausted) {
    if (exhausted.empty()) return tools;
    std::vector<ToolDefinition> kept;
    for (const ToolDefinition& tool : tools) {
        // Stays empty when a test below fails, so a malformed definition is kept unless the set
        // holds an empty name.
        std::string name;
        if (tool.is_object()) {
            auto function = tool.find("function");
            if (function != tool.end() && function->is_object()) {
                auto found = function->find("name");
                if (found != function->end() && found->is_string()) name = found->get<std::string>();
            }
        }
        if (!exhausted.count(name)) kept.push_back(tool);
    }
    return kept;
}

std::string truncate_tool_result(std::string_view text, std::uint64_t unread_chars) {
    const std::uint64_t total = character_count(text) + unread_chars;
    if (total <= TOOL_RESULT_MAX_CHARS) return std::string(text);
    std::string cut(text.substr(0, prefix_length(text, TOOL_RESULT_MAX_CHARS)));
    // Covers both the characters cut here and those never held. With a maximum of 100, 120 held
    // and 50 unread keep 100 and report 70; 80 held and 50 unread keep all 80 and report 50.
    const std::uint64_t removed = total - character_count(cut);
    return cut + "\n\n[Résultat tronqué pour le contexte du modèle : " + std::to_string(removed) +
           " caractères supplémentaires conservés uniquement dans l’audit.]";
}

std::string truncate_tool_result(const ToolText& result) { return truncate_tool_result(result.text, result.unread_chars); }

}  // namespace orvel
