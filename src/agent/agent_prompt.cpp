/*
 * Turns a stored conversation into the messages a model call is sent. Small readers treat a key of
 * the wrong type like a missing one, so the later passes need no type checks of their own. One
 * pass replays the messages to rebuild the running workflow; another translates them while it
 * tracks the call ids that still wait for a result. Trimming works on the translated list: it
 * compacts older turns, then takes whole turns from the newest back until the budget is reached.
 * Nothing is kept between calls; the passes hand their state on through parameters.
 */
#include "agent/agent_prompt.hpp"

#include <algorithm>
#include <array>

#include "os/env.hpp"
#include "agent/model_call.hpp"
#include "base/text.hpp"
#include "agent/tool_dispatch.hpp"
#include "agent/workflow_plan.hpp"
#include "agent/turn_support.hpp"

namespace orvel {

namespace {

// ---- fixed texts ----------------------------------------------------------------------------

constexpr const char* FILES_TEXT =
    "Pour analyser beaucoup de fichiers, commence par list_directory puis utilise read_files_batch avec "
    "des lots de 25 chemins. Le résultat du lot contient un extrait pour chaque fichier : analyse ces "
    "extraits avant de demander un autre outil. Ne relis pas individuellement un fichier déjà traité, "
    "sauf si le lot indique une erreur ou si un détail précis manque réellement. Pour Excel, Word et "
    "PowerPoint, read_files_batch ou read_office_file détectent les formats modernes et anciens, ainsi "
    "que les formats OpenDocument .odt/.ods/.odp (LibreOffice/OpenOffice). Ne tente jamais read_text_file "
    "sur .xls, .xlsx, .xlsm, .doc, .docx, .pdf, .ppt, .pptx, .odt, .ods, .odp ou .zip : ce sont des "
    "formats binaires. Les anciens .doc/.ppt et les fichiers OpenDocument nécessitent LibreOffice. Pour "
    "une demande de classement, cite toujours les fichiers qui justifient chaque résultat.";

// "décrits plus bas" refers to CITATIONS_TEXT, so that text has to come later in any prompt that
// contains this one.
constexpr const char* DOCUMENTS_TEXT =
    "Quand une question peut porter sur les documents du projet, cherche d'abord dans ces documents : "
    "avec search_project_documents s'il est disponible (projet indexé), sinon en lisant les fichiers. "
    "N'utilise le web que pour ce que les documents ne contiennent pas, ou pour une information qui doit "
    "être à jour. Cite la source de chaque information, avec les repères décrits plus bas. Les passages "
    "renvoyés par search_project_documents portent un score de pertinence : ne présente pas un passage "
    "peu pertinent comme s'il répondait à la question. Si les documents et le web se contredisent, "
    "signale-le.";

constexpr const char* WEB_TEXT =
    "Pour une information récente, précise ou vérifiable, utilise search_web pour trouver des sources, "
    "puis read_web_page pour lire la ou les pages pertinentes avant de répondre : les extraits renvoyés "
    "par search_web sont trop courts pour affirmer un chiffre, une date, un montant ou une règle. "
    "Privilégie les sources officielles ou primaires.";

// The model is told to copy the markers unchanged because the displayed source list is built from
// them; a change to the marker form has to be made here too.
constexpr const char* CITATIONS_TEXT =
    "Les passages que te renvoient les outils (recherche dans les documents, lecture d'un fichier, page "
    "web lue) commencent par un repère entre crochets : [S1], [S2]… Cite chaque information tirée d'un de "
    "ces passages en plaçant son repère juste après, par exemple « le préavis est de 3 mois [S4] » ; pour "
    "plusieurs passages : [S4][S7]. Ne cite que des repères que tu as reçus, n'en invente jamais, et ne "
    "modifie pas leur forme. N'ajoute pas de liste des sources à la fin : l'application l'affiche "
    "elle-même à partir des repères. Les extraits de search_web ne portent pas de repère : lis la page "
    "avec read_web_page pour pouvoir la citer.";

constexpr const char* IMAGES_TEXT =
    "L'utilisateur peut joindre des images à ses messages (captures d'écran, photos, graphiques, "
    "documents photographiés) : tu les vois directement ; décris ou analyse ce qu'elles montrent, et "
    "dis-le si un détail est illisible plutôt que de le deviner.";

constexpr const char* HEAVY_REQUESTS_TEXT =
    "Quand une demande combine plusieurs tâches lourdes (par exemple rédiger un compte rendu complet et "
    "comparer plusieurs sources point par point), ne prépare pas tout d'un bloc dans ta réflexion : "
    "arrête brièvement un plan, puis rédige la réponse partie par partie. Si la demande est trop vaste "
    "pour une seule réponse, traite d'abord la partie principale et propose de poursuivre avec le reste.";

// build_system_prompt leaves FILES_TEXT and DOCUMENTS_TEXT out for this kind, because they name
// file tools that this text says do not exist.
constexpr const char* DISCUSSION_MODE_TEXT =
    "Ce projet est de type Discussion : aucun dossier n'est associé et aucun outil de fichier n'est "
    "disponible dans cette conversation. Réponds à partir de tes connaissances, et utilise la recherche "
    "web quand une information récente ou vérifiable est nécessaire. Ne propose jamais de lire, écrire ou "
    "lister des fichiers : ces outils n'existent pas dans ce contexte.";

constexpr const char* READ_ONLY_MODE_TEXT =
    "Ce projet est en lecture seule : tu ne peux ni créer, ni modifier, ni déplacer aucun fichier (les "
    "outils correspondants ne te sont pas proposés). N'annonce jamais une action d'écriture ; si "
    "l'utilisateur en demande une, explique-lui que ce projet ne le permet pas et suggère de créer un "
    "projet « Génération de contenu » ou « Libre / avancé » pour ça.";

constexpr const char* UNRESTRICTED_MODE_TEXT =
    "Ce projet est en mode Libre / avancé : chaque écriture de fichier que tu demandes est exécutée "
    "automatiquement, sans confirmation préalable de l'utilisateur. Assure-toi d'avoir bien compris la "
    "demande avant d'écrire ou de modifier un fichier.";

// build_workflow_message copies these one per line in this order, after the current plan, so a
// rule can be added here without touching other code.
constexpr const char* WORKFLOW_RULES[] = {
    "- Si aucun plan n'existe, appelle d'abord update_plan avec les étapes du workflow (reprends leurs intitulés, dans l'ordre), la première en in_progress.",
    "- Une seule étape in_progress à la fois. Dès qu'une étape est terminée, appelle update_plan pour la marquer done et passer la suivante in_progress (dans le même appel).",
    "- Ne marque done qu'une étape réellement effectuée, avec les outils si elle en demande.",
    "- S'il te manque une information pour une étape, marque-la blocked, pose ta question à l'utilisateur et arrête-toi : tu reprendras à sa réponse.",
    "- Une étape devenue sans objet : skipped. Si l'utilisateur demande d'arrêter le workflow, marque toutes les étapes restantes skipped.",
    "- Quand toutes les étapes sont faites, vérifie que le « Résultat attendu » est atteint, puis donne ta réponse finale.",
    "- Le plan s'affiche déjà à l'utilisateur : ne le recopie pas dans tes réponses.",
};


constexpr const char* BLANK_LINE = "\n\n";
// Counts user messages, not images, and messages without images count too: of five user messages,
// the third, fourth and fifth keep theirs.
constexpr size_t RECENT_USER_MESSAGES_WITH_IMAGES = 3;

// ---- reading loosely typed JSON -------------------------------------------------------------

const SortedJson* member(const SortedJson& object, const char* key) {
    // The result points into the object and holds only while that object lives unchanged. A key
    // whose value is JSON null gives a non-null pointer, so callers still test the type.
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// An empty string is a value here, not an absence: a stored message with an empty "workflow_title"
// still launches a workflow.
std::optional<std::string> text_member(const SortedJson& object, const char* key) {
    const SortedJson* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Only the JSON boolean true counts; the text "true" or the number 1 reads as false.
bool is_true(const SortedJson& object, const char* key) {
    const SortedJson* value = member(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

bool has_role(const SortedJson& message, std::string_view role) {
    auto found = text_member(message, "role");
    return found && *found == role;
}

// Passes on content of whatever type. An assistant message that only calls tools may have none,
// and then still gets a "content" key, set to null.
SortedJson content_or_null(const SortedJson& message) {
    const SortedJson* content = member(message, "content");
    return content ? *content : SortedJson(nullptr);
}

// Entries that are not strings are passed over, so the count shown by older_images_text covers
// only the URLs found here.
std::vector<std::string> image_urls(const SortedJson& message) {
    std::vector<std::string> urls;
    const SortedJson* images = member(message, "images");
    if (!images || !images->is_array()) return urls;
    for (const auto& image : *images)
        if (image.is_string()) urls.push_back(image.get<std::string>());
    return urls;
}

// ---- settings -------------------------------------------------------------------------------

// Decimal digits with an optional leading "+", nothing else; too large a number is invalid.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    // Takes off one sign only: "+5" gives 5, while "++5" fails in the loop and "+" alone fails on
    // the next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product would wrap silently. With value
        // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX; digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An unset variable and a malformed one both give the fallback, but "0" is valid and is returned
// as 0.
uint64_t unsigned_setting(const char* name, uint64_t fallback) {
    auto text = env::get(name);
    if (!text) return fallback;
    return parse_unsigned(*text).value_or(fallback);
}

// Clamps at 0: an output limit larger than the context then leaves no budget, where a plain
// unsigned subtraction would wrap to an enormous one.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// Compares against UINT64_MAX - b because a + b could already have wrapped by the time it was
// tested.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// ---- token estimate -------------------------------------------------------------------------

uint64_t estimate_all(const std::vector<ModelMessage>& messages) {
    uint64_t total = 0;
    for (const auto& message : messages) total = saturating_add(total, estimate_tokens(message));
    return total;
}

// ---- messages -------------------------------------------------------------------------------

// ---- plans ----------------------------------------------------------------------------------

// ---- workflow objective ---------------------------------------------------------------------

bool is_second_level_heading(std::string_view line) {
    // The length test comes first so that line[2] exists. "##" alone and "### Titre" are refused;
    // "##Titre" without a space is accepted.
    return line.size() > 2 && line.substr(0, 2) == "##" && line[2] != '#';
}

// Blanks after the marks are optional and only the start of the title is compared, with case:
// "##Objectif" and "## Objectifs du projet" both open the section, "## objectif" does not.
bool starts_objective(std::string_view line) {
    if (!is_second_level_heading(line)) return false;
    std::string_view rest = line.substr(2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return rest.substr(0, 8) == "Objectif";
}

bool ends_section(std::string_view line) {
    // Asks for a blank after the marks, unlike the opening test. "### Détail" and "# Titre"
    // therefore stay inside the section.
    return is_second_level_heading(line) && (line[2] == ' ' || line[2] == '\t');
}

// The returned views point into the given text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // "<=" lets the text after the last line break count as a line: "a\n" gives "a" and "", and an
    // empty text gives one empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// ---- running workflow -----------------------------------------------------------------------

struct PendingPlanCall {
    // Not empty, since collect_plan_calls passes over empty ids. A result without "tool_call_id"
    // is read as "" and so matches no entry.
    std::string id;
    // Kept as stored, either a JSON value or a string holding JSON text; plan_arguments sorts that
    // out once the result arrives.
    SortedJson arguments;
};

// Starts from a new WorkflowPlan, so no steps of an earlier workflow carry over. The text comes
// from the same extraction that elide_workflow_text uses, which lets that function recognise the
// launch message later.
WorkflowPlan launched_workflow(const SortedJson& message, std::string title) {
    WorkflowPlan workflow;
    workflow.title = std::move(title);
    workflow.note = text_member(message, "workflow_note").value_or("");
    workflow.workflow_text = extract_workflow_text(text_member(message, "content").value_or(""));
    workflow.goal = workflow_goal(workflow.workflow_text);
    return workflow;
}

void collect_plan_calls(const SortedJson& message, std::vector<PendingPlanCall>& pending) {
    const SortedJson* calls = member(message, "tool_calls");
    if (!calls || !calls->is_array()) return;
    for (const auto& call : *calls) {
        const SortedJson* function = member(call, "function");
        auto name = function ? text_member(*function, "name") : std::nullopt;
        auto id = text_member(call, "id");
        // Without an id no result could ever be matched to the call, so such a call cannot change
        // the plan.
        if (!name || *name != "update_plan" || !id || id->empty()) continue;
        const SortedJson* arguments = member(*function, "arguments");
        pending.push_back({*id, arguments ? *arguments : SortedJson(nullptr)});
    }
}

// Text that does not parse becomes null and goes to validate_plan like any other value, so the
// caller has a single failure path.
SortedJson plan_arguments(const SortedJson& raw) {
    if (!raw.is_string()) return raw;
    auto parsed = parse_json(raw.get_ref<const std::string&>());
    return parsed ? SortedJson(*parsed) : SortedJson(nullptr);
}

// A plan takes effect when its result is read, not when the call is. A call that was interrupted
// or answered with an error leaves the former plan in place.
void apply_plan_result(const SortedJson& message, std::optional<WorkflowPlan>& workflow,
                       std::vector<PendingPlanCall>& pending) {
    const std::string id = text_member(message, "tool_call_id").value_or("");
    auto call = std::find_if(pending.begin(), pending.end(), [&](const PendingPlanCall& p) { return p.id == id; });
    if (call == pending.end()) return;
    SortedJson arguments = plan_arguments(call->arguments);
    // Comes after the arguments are copied, because erasing invalidates `call`, and before the
    // checks below, so a failed call is used up as well.
    pending.erase(call);
    // The workflow can be gone by now: a "workflow_stop" message may stand between the call and
    // its result.
    if (!workflow || is_true(message, "is_error")) return;
    if (auto plan = validate_plan(arguments)) store_plan(*workflow, std::move(*plan));
}

// ---- history --------------------------------------------------------------------------------

std::string older_images_text(const SortedJson& message, size_t image_count) {
    // The note tells the model that images existed and how to get them back. When the message has
    // no text, the trim removes the line break the note would otherwise start with.
    return trim_unicode(text_member(message, "content").value_or("") + "\n[" + std::to_string(image_count) +
                        " image(s) jointe(s) à ce message, plus visible(s) maintenant : si tu en as besoin, demande à "
                        "l'utilisateur de la joindre à nouveau.]");
}

// Runs for every role and copies only the keys present. The ids it adds are answered by later tool
// messages; those left over are what interrupted_turn_note receives at the next user or assistant
// message.
void copy_call_keys(const SortedJson& stored, ModelMessage& added, std::vector<std::string>& pending_ids) {
    for (const char* key : {"tool_calls", "tool_call_id", "reasoning_content"})
        if (const SortedJson* value = member(stored, key)) added[key] = *value;
    const SortedJson* calls = member(added, "tool_calls");
    if (!calls || !calls->is_array()) return;
    for (const auto& call : *calls)
        if (auto id = text_member(call, "id")) pending_ids.push_back(*id);
}

// Older turns keep only what was said: no tool calls, no results, no empty assistant messages.
std::vector<ModelMessage> compact_turn(const std::vector<ModelMessage>& turn) {
    std::vector<ModelMessage> kept;
    for (const auto& message : turn) {
        // Results go together with the calls that the rebuilt assistant messages below lose;
        // keeping one without the other would break their pairing.
        if (has_role(message, "tool")) continue;
        if (!has_role(message, "assistant")) {
            kept.push_back(message);
            continue;
        }
        auto content = text_member(message, "content");
        // Typically a message that did nothing but call tools: its content is null or blank, and
        // without the calls nothing would remain.
        if (!content || is_blank_unicode(*content)) continue;
        // Built anew from two keys, so "tool_calls" and "reasoning_content" are dropped without
        // being named.
        kept.push_back({{"role", "assistant"}, {"content", *content}});
    }
    return kept;
}

}  // namespace

std::string build_system_prompt(std::string_view kind) {
    // Ends with a blank line, so each branch below appends its own text without a separator.
    const std::string general = std::string(FILES_TEXT) + BLANK_LINE + DOCUMENTS_TEXT + " " + WEB_TEXT + BLANK_LINE;
    std::string prompt;
    if (kind == "discussion")
        prompt = std::string(DISCUSSION_MODE_TEXT) + BLANK_LINE + WEB_TEXT + " " + CITATIONS_TEXT;
    else if (kind == "read_only")
        prompt = general + READ_ONLY_MODE_TEXT + BLANK_LINE + CITATIONS_TEXT;
    else if (kind == "unrestricted")
        prompt = general + UNRESTRICTED_MODE_TEXT + BLANK_LINE + CITATIONS_TEXT;
    else
        prompt = general + CITATIONS_TEXT;
    // Common to every kind. The branches end without a separator, hence the blank line in front.
    return prompt + BLANK_LINE + IMAGES_TEXT + BLANK_LINE + HEAVY_REQUESTS_TEXT;
}

// Reads the first objective section only, without its heading line. "## Objectif\nFaire A\n###
// Détail\nB\n## Étapes" gives "Faire A ### Détail B": the third-level heading is kept as text and
// "## Étapes" ends the section.
std::string workflow_goal(std::string_view workflow_text) {
    std::string collected;
    bool inside = false;
    for (std::string_view line : split_lines(workflow_text)) {
        if (!inside) {
            inside = starts_objective(line);
            continue;
        }
        if (ends_section(line)) break;
        collected.append(line);
        // Keeps the last word of one line apart from the first word of the next when the white
        // space is collapsed.
        collected += '\n';
    }
    return collapse_text(collected, PLAN_GOAL_MAX_CHARS);
}

// Replays the conversation in order. A titled user message creates the workflow, an assistant
// message queues its update_plan calls, and the matching tool message applies the plan. An
// ordinary user message changes nothing while the workflow is unfinished.
std::optional<WorkflowPlan> restore_workflow_state(const std::vector<SortedJson>& stored_messages) {
    std::optional<WorkflowPlan> workflow;
    std::vector<PendingPlanCall> pending;
    for (const auto& message : stored_messages) {
        if (has_role(message, "assistant")) {
            // Plan calls made while no workflow runs are ignored, so a later launch cannot pick
            // them up.
            if (workflow) collect_plan_calls(message, pending);
        } else if (has_role(message, "user")) {
            // Stop is tested before the title, so a message with both stops. A finished workflow
            // stays until the next user message that carries neither key, and a new title replaces
            // a running workflow outright.
            if (is_true(message, "workflow_stop"))
                workflow.reset();
            else if (auto title = text_member(message, "workflow_title"))
                workflow = launched_workflow(message, std::move(*title));
            else if (workflow && workflow->finished)
                workflow.reset();
        } else if (has_role(message, "tool")) {
            apply_plan_result(message, workflow, pending);
        }
    }
    return workflow;
}

ModelMessage build_workflow_message(const WorkflowPlan& workflow) {
    std::vector<std::string> lines;
    // WORKFLOW_POINTER_TEXT sends the model to « Workflow en cours », so this wording and that
    // text must change together.
    lines.push_back("Workflow en cours : « " + workflow.title + " »");
    lines.push_back("Objectif : " +
                    (workflow.goal.empty() ? std::string("voir la section « Objectif » du workflow.") : workflow.goal));
    if (!workflow.note.empty()) lines.push_back("Précisions de l'utilisateur au lancement : " + workflow.note);
    lines.push_back("");
    lines.push_back("Plan actuel :");
    // Missing steps and an empty list read the same to the model: no plan yet, the case in which
    // the first rule asks for update_plan.
    const bool has_steps = workflow.steps && !workflow.steps->empty();
    lines.push_back(has_steps ? format_plan_lines(*workflow.steps) : "Aucun plan pour l'instant.");
    lines.push_back("");
    lines.push_back("Règles pour suivre ce workflow :");
    for (const char* rule : WORKFLOW_RULES) lines.push_back(rule);
    lines.push_back("");
    lines.push_back("Texte du workflow :");
    lines.push_back("<workflow>");
    // The full text belongs here because elide_workflow_text can replace it in the launch message
    // with a pointer to this one.
    lines.push_back(workflow.workflow_text);
    lines.push_back("</workflow>");
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) content += (i > 0 ? "\n" : "") + lines[i];
    return {{"role", "system"}, {"content", std::move(content)}};
}

// Compares the whole workflow text, so launch messages of other workflows in the history keep
// theirs.
SortedJson elide_workflow_text(const SortedJson& message, std::string_view workflow_text) {
    if (!has_role(message, "user")) return message;
    auto content = text_member(message, "content");
    constexpr std::string_view OPEN = "<workflow>", CLOSE = "</workflow>";
    // Looks for the tag itself, since an equal extraction alone would not prove that there is a
    // block to cut out.
    if (!content || content->find(OPEN) == std::string::npos) return message;
    if (extract_workflow_text(*content) != workflow_text) return message;
    const size_t open = content->find(OPEN);
    // Starts after the opening tag, so a closing tag earlier in the message is not taken for the
    // end of the block.
    const size_t close = content->find(CLOSE, open + OPEN.size());
    std::string elided = content->substr(0, open) + WORKFLOW_POINTER_TEXT;
    // Text around the block survives: "Lance <workflow>X</workflow> vite" keeps "Lance " and "
    // vite" around the pointer. Without a closing tag, everything from the opening tag on is
    // replaced.
    if (close != std::string::npos) elided += content->substr(close + CLOSE.size());
    SortedJson copy = message;
    copy["content"] = std::move(elided);
    return copy;
}

ModelMessage build_user_content(const ModelMessage& message, const std::vector<std::string>& images) {
    if (images.empty()) return message;
    ModelMessage copy = message;
    // Only the content changes; the other keys stay. Images sent without text get an empty text.
    copy["content"] = image_content_parts(text_member(message, "content").value_or(""), images);
    return copy;
}

std::vector<ModelMessage> history_to_model_messages(const std::vector<SortedJson>& stored_messages) {
    // Counted beforehand because whether a message is recent depends on its distance from the end.
    const auto user_count = static_cast<size_t>(std::count_if(
        stored_messages.begin(), stored_messages.end(), [](const SortedJson& m) { return has_role(m, "user"); }));
    std::vector<ModelMessage> messages;
    std::vector<std::string> pending_ids;
    size_t users_seen = 0;
    for (const auto& stored : stored_messages) {
        auto role = text_member(stored, "role");
        if (!role) continue;
        ModelMessage added;
        if (*role == "assistant") {
            // Must run before this message is appended: calls still unanswered belong to the
            // messages before it, and the note has to follow them directly.
            interrupted_turn_note(messages, pending_ids);
            added = {{"role", "assistant"}, {"content", content_or_null(stored)}};
        } else if (*role == "user") {
            interrupted_turn_note(messages, pending_ids);
            // Counts each user message, with images or not. With five, the first two give 3 and 4
            // and are older; the third gives 5 and is recent. Adding 3 on the left avoids
            // user_count - 3, which would wrap for a shorter history.
            const bool recent = users_seen++ + RECENT_USER_MESSAGES_WITH_IMAGES >= user_count;
            const std::vector<std::string> images = image_urls(stored);
            if (images.empty())
                added = {{"role", "user"}, {"content", content_or_null(stored)}};
            else if (recent)
                added = {{"role", "user"},
                         {"content", image_content_parts(text_member(stored, "content").value_or(""), images)}};
            else
                added = {{"role", "user"}, {"content", older_images_text(stored, images.size())}};
        } else if (*role == "tool") {
            const std::string id = text_member(stored, "tool_call_id").value_or("");
            // A result is sent only while its call is waiting. A second result for the same id is
            // dropped too, since the first one removed the id.
            if (std::find(pending_ids.begin(), pending_ids.end(), id) == pending_ids.end()) continue;
            std::erase(pending_ids, id);
            auto content = text_member(stored, "content");
            added = {{"role", "tool"}, {"content", content ? SortedJson(truncate_tool_result(*content)) : SortedJson()}};
        } else {
            continue;
        }
        // Comes after the notes above, so this message's own new calls are not reported as
        // interrupted.
        copy_call_keys(stored, added, pending_ids);
        messages.push_back(std::move(added));
    }
    // Calls at the very end of the history have no later message to trigger the note, so they are
    // settled here.
    interrupted_turn_note(messages, pending_ids);
    return messages;
}

uint64_t model_history_tokens() { return unsigned_setting("MODEL_HISTORY_TOKENS", DEFAULT_HISTORY_TOKENS); }

// If the fixed messages alone reach the budget, any turn with a positive estimate is refused and
// the result is empty.
std::vector<ModelMessage> trim_history(const std::vector<ModelMessage>& fixed, const std::vector<ModelMessage>& history) {
    const uint64_t window = saturating_sub(model_context_tokens(), model_max_output_tokens());
    const uint64_t cap = saturating_sub(window, CONTEXT_RESERVE_TOKENS);
    const uint64_t fixed_tokens = estimate_all(fixed);
    // The history allowance is added to the fixed messages, but the cap on the whole still holds.
    // With a cap of 60000 and an allowance of 40000, fixed messages of 5000 give 45000; fixed
    // messages of 30000 give 60000, which leaves 30000 for history.
    const uint64_t budget = std::min(cap, saturating_add(fixed_tokens, model_history_tokens()));

    auto turns = split_turns(history);
    std::vector<ModelMessage> compacted;
    for (size_t i = 0; i < turns.size(); ++i) {
        // Only the newest turn keeps its tool traffic. Compacting comes before measuring, so older
        // turns cost less and more of them fit.
        auto kept = i + 1 < turns.size() ? compact_turn(turns[i]) : turns[i];
        for (auto& message : kept) compacted.push_back(std::move(message));
    }
    // Compaction produced one flat list, so the turn boundaries have to be found again.
    turns = split_turns(compacted);

    uint64_t total = fixed_tokens;
    size_t first_taken = turns.size();
    while (first_taken > 0) {
        total = saturating_add(total, estimate_all(turns[first_taken - 1]));
        // Leaves before first_taken moves, so the turn that does not fit stays out. Older, smaller
        // turns are not tried, which keeps the history without gaps: with 60 left and turns of 10,
        // 50 and 20, only the 20 is taken.
        if (total > budget) break;
        --first_taken;
    }
    std::vector<ModelMessage> taken;
    for (size_t i = first_taken; i < turns.size(); ++i)
        for (auto& message : turns[i]) taken.push_back(std::move(message));
    return taken;
}

}  // namespace orvel
