/*
 * Builds the JSON tool definitions offered to the model and decides which tool names count as
 * writes. Small helpers assemble schema fragments, `tool` wraps them in the function envelope, and
 * catalogue_tools joins the groups that a CatalogueShape calls for, then filters them for
 * read-only use. One list of names serves both that filter and is_write_tool, which the tool call
 * path asks before running anything. Definitions are built afresh at each call, so callers may
 * move or change what they receive without affecting shared state.
 */
#include "agent/tool_definitions.hpp"

#include <array>

namespace orvel {

namespace {

// The double braces matter: the JSON library reads a list of key-value pairs as an object, while
// {"type", "string"} alone would become an array of two strings.
SortedJson text_property() { return SortedJson{{"type", "string"}}; }

// Works on its own copy of the fragment, so the same base can carry a different description at
// each use; a description already present is replaced.
SortedJson described(SortedJson property, const char* description) {
    property["description"] = description;
    return property;
}

// Without max_items the maxItems key is left out altogether, which in JSON Schema means no upper
// limit.
SortedJson string_array(std::optional<int> max_items = std::nullopt) {
    SortedJson property{{"type", "array"}, {"items", {{"type", "string"}}}};
    if (max_items) property["maxItems"] = *max_items;
    return property;
}

// `names` starts as an explicit array so that an empty `required` list gives [] and not null. Each
// required name has to be spelled exactly like its property, as nothing here compares the two;
// properties not listed are optional for the model.
SortedJson object_schema(SortedJson properties, std::initializer_list<const char*> required) {
    SortedJson names = SortedJson::array();
    for (const char* name : required) names.push_back(name);
    return SortedJson{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

// The name ends up at function.name, the path that tool_name and allowed_in_read_only follow, so a
// change of nesting must be made in all three.
ToolDefinition tool(const char* name, const char* description, SortedJson parameters) {
    return ToolDefinition{
        {"type", "function"},
        {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// The figure of 15 000 characters is repeated in cut_call_text, so the model reads the same limit
// before and after a cut; change both together.
constexpr const char* WRITE_FILE_DESCRIPTION =
    "Écrit un fichier texte. Pour un long contenu (plus de 15 000 caractères environ), écris-le en plusieurs "
    "appels successifs : le premier sans append (crée ou remplace le fichier), les suivants avec append = true "
    "(ajoutent à la fin).";

// Text for the model only: it selects no reader and converts nothing, so it has to be updated by
// hand when the supported formats change.
constexpr const char* READ_OFFICE_FILE_DESCRIPTION = 
    "Lit un fichier Excel, Word, PowerPoint ou PDF avec le lecteur adapté à son format réel "
    "(.xlsx/.xlsm/.xls, .docx, .pptx, .pdf — texte extrait page par page ; également .odt/.ods/.odp "
    "OpenDocument, LibreOffice/OpenOffice, convertis automatiquement). Les fichiers iWork Apple (.pages, "
    ".numbers, .key) sont convertis pour la lecture en pilotant directement Pages/Numbers/Keynote s’ils "
    "sont installés (macOS, aucune installation supplémentaire nécessaire dans ce cas) ; sinon, comme "
    "pour les anciens .doc/.ppt et les fichiers OpenDocument, LibreOffice installé sur le poste prend le "
    "relais. Un PDF scanné (sans texte, uniquement des images) ne peut pas être lu ainsi.";

// The operations and their arguments are explained here because the schema types `operation` as
// plain text, without a list of values. Property names quoted here must match those in
// write_office_file_schema. The sentence about approval is only an instruction to the model; the
// user's question comes from is_write_tool and decide_write.
constexpr const char* WRITE_OFFICE_FILE_DESCRIPTION = 
    "Modifie un fichier bureautique. Excel: operation=write_cell avec sheet, cell, value. Word: "
    "operation=write_docx avec paragraphs. PowerPoint: operation=write_pptx avec slides [{title,body}]. "
    "PDF — operation=write_pdf avec pages (liste d'entrées, une par page : soit un texte, soit un objet "
    "{image, width?, height?} en cm pour une page entièrement occupée par une image — crée le PDF s'il "
    "n'existe pas, sinon ajoute ces pages à la suite) ; operation=merge_pdf avec sources (liste de "
    "chemins de PDF déjà existants, fusionnés dans l'ordre en un seul fichier à path) ; "
    "operation=insert_pdf_image avec image (chemin d'un jpg/png), page (numéro de page du PDF existant à "
    "modifier : 1 = première, -1 = dernière), et width/height en cm (optionnels, ~4cm de large par "
    "défaut, proportions conservées) — superpose l'image (ex. une signature) sur cette page précise sans "
    "toucher au reste de son contenu ni aux autres pages. Pour la position, utilise de préférence "
    "`position` (un des 9 repères ci-dessous — aucun calcul de coordonnées requis) ; `x`/`y` en cm "
    "(origine en bas à gauche de la page) ne sont utiles que pour un placement précis et remplacent alors "
    "`position`. Toujours demander l’approbation. Les fichiers iWork Apple (.pages, .numbers, .key) ne "
    "peuvent pas être écrits par cet outil (aucune bibliothèque fiable ne sait réécrire ce format "
    "propriétaire) : si on te demande de créer ou modifier un tel fichier, ne refuse jamais purement et "
    "simplement — crée systématiquement l’équivalent .docx/.xlsx/.pptx à la place (même nom de fichier, "
    "extension changée), sans redemander confirmation sur ce point précis, puis dis en une phrase à la "
    "personne qu’il s’agit d’un .docx/.xlsx/.pptx et que Pages/Numbers/Keynote l’ouvrent et "
    "l’enregistrent nativement (Fichier > Ouvrir, puis Fichier > Enregistrer pour retrouver le format "
    ".pages/.numbers/.key d’origine si elle le souhaite).";

constexpr const char* SEARCH_WEB_DESCRIPTION =
    "Recherche sur internet via Metasearch (SearXNG auto-hébergé) et renvoie les premiers résultats (titre, url, "
    "extrait). Lecture seule, aucune validation nécessaire.";

// `start` is the parameter declared in web_tools. The result of one call supplies its value for
// the next, which is how a long page is read in pieces.
constexpr const char* READ_WEB_PAGE_DESCRIPTION = 
    "Lit le texte d'une page web (HTML, texte ou PDF) à partir de son adresse, en général une URL obtenue "
    "avec search_web. À utiliser dès qu'une question demande un fait précis (chiffre, date, montant, "
    "texte réglementaire) : les extraits de search_web sont trop courts pour répondre de façon fiable. "
    "Renvoie au plus 20 000 caractères ; si la page est plus longue, le résultat indique la valeur de "
    "`start` à passer pour lire la suite. Lecture seule, aucune validation nécessaire.";

// The 25 is written by hand while the schema takes its limit from MAX_BATCH_PATHS, so the two have
// to be kept equal.
constexpr const char* READ_FILES_BATCH_DESCRIPTION =
    "Lit plusieurs fichiers de formation en une seule opération. Fournis jusqu'à 25 chemins déjà obtenus par "
    "list_directory. Les fichiers texte et les formats Excel/Word/PowerPoint sont pris en charge. Le résultat est "
    "limité par fichier pour préserver le contexte.";

// Names read_files_batch and read_office_file as the alternatives, so renaming either tool means
// editing this text too.
constexpr const char* SEARCH_PROJECT_DOCUMENTS_DESCRIPTION = 
    "Recherche dans les documents du projet déjà indexés (PDF/Word/Excel/PowerPoint), à la fois par le "
    "sens (trouve les reformulations et synonymes) et par mots-clés (trouve les références exactes : "
    "numéros, montants, noms propres). À utiliser en priorité, plutôt que read_files_batch ou "
    "read_office_file, pour un gros PDF ou un répertoire de plusieurs fichiers volumineux : renvoie "
    "seulement les quelques passages les plus pertinents, avec leur fichier, leur référence (page, "
    "feuille, diapositive), un score de pertinence et les termes trouvés, au lieu du contenu intégral. Si "
    "les passages ne répondent pas, reformule (synonymes, autre angle) ou lis le fichier. Formule la "
    "requête comme une question ou des mots-clés précis.";

// A writing tool left out of this list would be offered in read-only projects and run without
// asking the user. edit_file is listed although folder_tools does not define it, so a call by that
// name still goes through approval. The array size must equal the number of names: a larger one
// leaves null pointers that the comparison in is_write_tool would read.
constexpr std::array<const char*, 5> WRITE_TOOLS = {"write_file", "edit_file", "create_directory", "move_file",
                                                    "write_office_file"};

}  // namespace

// Shared by the tools that take a single path and nothing else; a property added here would appear
// in all of them.
SortedJson path_schema() { return object_schema({{"path", text_property()}}, {"path"}); }

// Only `path` and `operation` are required, since which other properties matter depends on the
// operation: `cell` for write_cell, `sources` for merge_pdf. The schema does not express that
// link; the description does.
ToolDefinition write_office_file_schema() {
    // Three rows by three columns give the nine positions that the description announces, with the
    // middle one called just "center".
    SortedJson positions = SortedJson::array({"top-left", "top-center", "top-right", "center-left", "center",
                                              "center-right", "bottom-left", "bottom-center", "bottom-right"});
    // The empty object given for `value` and for the items of `pages` is a JSON Schema that
    // accepts any type. A cell can thus receive a number or a text, and a page can be a text or an
    // {image, width, height} object.
    SortedJson properties{
        {"path", text_property()},
        {"operation", text_property()},
        {"sheet", text_property()},
        {"cell", text_property()},
        {"value", SortedJson::object()},
        {"paragraphs", string_array()},
        {"slides", {{"type", "array"}, {"items", {{"type", "object"}}}}},
        {"pages", {{"type", "array"}, {"items", SortedJson::object()}}},
        {"sources", string_array()},
        {"image", text_property()},
        {"page", {{"type", "integer"}}},
        {"position",
         {{"type", "string"},
          {"enum", std::move(positions)},
          {"description", "Repère de placement pour insert_pdf_image (défaut : bottom-right)."}}},
        {"x", {{"type", "number"}}},
        {"y", {{"type", "number"}}},
        {"width", {{"type", "number"}}},
        {"height", {{"type", "number"}}},
    };
    return tool("write_office_file", WRITE_OFFICE_FILE_DESCRIPTION,
                object_schema(std::move(properties), {"path", "operation"}));
}

// Compares whole names exactly, case included; an unknown name is not a write.
bool is_write_tool(std::string_view name) {
    for (const char* write_tool : WRITE_TOOLS)
        if (name == write_tool) return true;
    return false;
}

// A definition without a readable name is kept, because the filter removes only names found in the
// write list.
bool allowed_in_read_only(const ToolDefinition& definition) {
    if (!definition.is_object()) return true;
    auto function = definition.find("function");
    if (function == definition.end() || !function->is_object()) return true;
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) return true;
    // Reads the name by reference, without a copy; the view stays valid because `definition`
    // outlives the call.
    return !is_write_tool(name->get_ref<const std::string&>());
}

// The order of the pushes is the order in which the tools are listed to the model. Adding a tool
// that changes files here also requires its name in WRITE_TOOLS.
std::vector<ToolDefinition> folder_tools() {
    std::vector<ToolDefinition> tools;
    tools.push_back(tool("list_directory", "Liste les fichiers et dossiers.", path_schema()));
    tools.push_back(tool("read_text_file", "Lit un fichier texte.", path_schema()));
    tools.push_back(tool("read_multiple_files", "Lit plusieurs fichiers texte.",
                         object_schema({{"paths", string_array()}}, {"paths"})));
    // `append` is not required, so a call without it is valid; by the description, that form
    // creates or replaces the file.
    tools.push_back(tool("write_file", WRITE_FILE_DESCRIPTION,
                         object_schema({{"path", text_property()},
                                        {"content", text_property()},
                                        {"append", described({{"type", "boolean"}},
                                                             "true : ajoute content à la fin du fichier existant "
                                                             "au lieu de le remplacer.")}},
                                       {"path", "content"})));
    tools.push_back(tool("create_directory", "Crée un dossier.", path_schema()));
    tools.push_back(tool("move_file", "Déplace ou renomme un fichier.",
                         object_schema({{"source", text_property()}, {"destination", text_property()}},
                                       {"source", "destination"})));
    tools.push_back(tool("search_files", "Recherche des fichiers par nom.",
                         object_schema({{"path", text_property()}, {"pattern", text_property()}}, {"path", "pattern"})));
    tools.push_back(tool("get_file_info", "Retourne les informations d'un fichier.", path_schema()));
    tools.push_back(tool("read_office_file", READ_OFFICE_FILE_DESCRIPTION,
                         object_schema({{"path", text_property()}, {"sheet", text_property()}}, {"path"})));
    tools.push_back(write_office_file_schema());
    return tools;
}

// These tools need no project folder, so catalogue_tools includes them for every shape. The
// default of 0 for `start` is stated only in its description, not as a schema default.
std::vector<ToolDefinition> web_tools() {
    std::vector<ToolDefinition> tools;
    tools.push_back(tool("search_web", SEARCH_WEB_DESCRIPTION,
                         object_schema({{"query", described(text_property(), "Termes de recherche")}}, {"query"})));
    tools.push_back(tool(
        "read_web_page", READ_WEB_PAGE_DESCRIPTION,
        object_schema({{"url", described(text_property(), "Adresse complète de la page (http:// ou https://)")},
                       {"start", described({{"type", "integer"}},
                                           "Position (en caractères) à partir de laquelle lire, pour la suite "
                                           "d'une page longue. 0 par défaut.")}},
                      {"url"})));
    return tools;
}

// maxItems tells the model the limit; building the definition does not enforce it on the paths a
// call really sends.
ToolDefinition read_files_batch_tool() {
    return tool("read_files_batch", READ_FILES_BATCH_DESCRIPTION,
                object_schema({{"paths", string_array(MAX_BATCH_PATHS)}}, {"paths"}));
}

ToolDefinition search_project_documents_tool() {
    return tool("search_project_documents", SEARCH_PROJECT_DOCUMENTS_DESCRIPTION,
                object_schema({{"query", described(text_property(), "Question ou termes recherchés")}}, {"query"}));
}

// A searchable folder gives 10 folder tools, 2 web tools, the batch reader and the document
// search, 14 in all. Read-only then removes write_file, create_directory, move_file and
// write_office_file, which leaves 10. Without a folder only the 2 web tools remain, and
// documents_searchable has no effect.
std::vector<ToolDefinition> catalogue_tools(const CatalogueShape& shape) {
    std::vector<ToolDefinition> tools;
    if (shape.has_folder) tools = folder_tools();
    for (auto& definition : web_tools()) tools.push_back(std::move(definition));
    if (shape.has_folder) {
        tools.push_back(read_files_batch_tool());
        if (shape.documents_searchable) tools.push_back(search_project_documents_tool());
    }
    // Filtering comes last so that it covers every group added above, including any added later.
    if (!shape.read_only) return tools;
    std::vector<ToolDefinition> kept;
    // Moves the definitions out of `tools`, which is not used afterwards; their relative order is
    // preserved.
    for (auto& definition : tools)
        if (allowed_in_read_only(definition)) kept.push_back(std::move(definition));
    return kept;
}

// Makes the same shape checks as allowed_in_read_only, but answers a malformed definition with the
// empty text, so callers must treat an empty name as "no name".
std::string tool_name(const ToolDefinition& definition) {
    if (!definition.is_object()) return {};
    auto function = definition.find("function");
    if (function == definition.end() || !function->is_object()) return {};
    auto name = function->find("name");
    if (name == function->end() || !name->is_string()) return {};
    return name->get<std::string>();
}

}  // namespace orvel
