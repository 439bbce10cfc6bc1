// The agent context of a project: which tools the model is offered per kind of project, the
// definitions' JSON, the addresses, the model name, the folders, and the approval sentences.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent_context.hpp"
#include "documents/rag_db.hpp"
#include "agent/approval_text.hpp"
#include "os/env.hpp"
#include "fake_platform.hpp"
#include "platform/platform_client.hpp"
#include "base/sqlite.hpp"
#include "test_support.hpp"
#include "agent/tool_definitions.hpp"

namespace orvel {
namespace {

using testing_support::TempDir;
namespace peers = test_peers;

// These tests build contexts with this address but send nothing to it; the one test that makes a
// request uses the fake platform's own address.
constexpr const char* BASE = "https://platform.test:8446";

// gtest builds a new fixture object for each test, so every test of this fixture starts with the
// platform address as the sole variable set, whatever an earlier test left behind.
struct EnvFixture : ::testing::Test {
    EnvFixture() { env::reset_for_tests({{"AUTH_PROXY_URL", BASE}}); }
    // Leaves an empty set of variables so that the next test does not inherit the address. The
    // plain TEST cases of this file have no such destructor and do this by hand.
    ~EnvFixture() override { env::reset_for_tests({}); }
};

// Keeps the catalogue's order, so comparing the result with a list of names checks the order of
// the tools as well as their presence.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool_name(tool));
    return names;
}

// Stands in for the real index check: it ignores the folder and the id and gives a fixed answer,
// so the catalogue can be tested with no database on disk. The answer is captured by value because
// the callable outlives this call.
DocumentSearchCheck searchable(bool answer) {
    return [answer](const std::filesystem::path&, const std::string&) { return answer; };
}

const std::vector<std::string> WEB_ONLY = {"search_web", "read_web_page"};
// The same order as ALL_TOOLS with write_file, create_directory, move_file and write_office_file
// taken out. A tool added to the program has to be entered here at its exact position, since the
// lists are compared element by element.
const std::vector<std::string> READ_ONLY_TOOLS = {"list_directory", "read_text_file", "read_multiple_files",
                                                  "search_files",   "get_file_info",  "read_office_file",
                                                  "search_web",     "read_web_page",  "read_files_batch"};
const std::vector<std::string> ALL_TOOLS = {"list_directory",   "read_text_file",    "read_multiple_files",
                                            "write_file",       "create_directory",  "move_file",
                                            "search_files",     "get_file_info",     "read_office_file",
                                            "write_office_file", "search_web",       "read_web_page",
                                            "read_files_batch"};

// Takes its list by value, so the shared constants stay unchanged. The document search is expected
// at the very end, after the web and batch tools.
std::vector<std::string> with_documents(std::vector<std::string> names) {
    names.push_back("search_project_documents");
    return names;
}

using AgentContextTest = EnvFixture;

// The folder decides first: with none, the model gets the two web tools even when the kind allows
// writing and the index has passages. With a folder, the kind decides whether the writing tools
// are there, and the index decides whether the document search is appended.
TEST_F(AgentContextTest, CatalogueFollowsFolderKindAndIndex) {
    struct Case {
        std::string folder, kind;
        bool indexed;
        std::vector<std::string> expected;
    };
    // Kinds are compared exactly: "read_write " with its trailing space and "READ_WRITE" both fall
    // back to the reading tools. The last row shows that a folder brings the file tools even for a
    // "discussion", so it is the empty folder, not that kind, that limits the model to the web.
    // The tests never create /p.
    const std::vector<Case> cases = {
        {"", "discussion", true, WEB_ONLY},
        {"", "read_write", true, WEB_ONLY},
        {"", "unrestricted", false, WEB_ONLY},
        {"/p", "read_only", false, READ_ONLY_TOOLS},
        {"/p", "read_only", true, with_documents(READ_ONLY_TOOLS)},
        {"/p", "read_write", false, ALL_TOOLS},
        {"/p", "unrestricted", true, with_documents(ALL_TOOLS)},
        {"/p", "uploaded_files", false, ALL_TOOLS},
        // Kinds the program does not know never get writes.
        {"/p", "Read_Only", false, READ_ONLY_TOOLS},
        {"/p", "READ_WRITE", false, READ_ONLY_TOOLS},
        {"/p", "read_write ", false, READ_ONLY_TOOLS},
        {"/p", "future_kind", true, with_documents(READ_ONLY_TOOLS)},
        {"/p", "", false, READ_ONLY_TOOLS},
        {"/p", "discussion", false, READ_ONLY_TOOLS},
    };
    for (const auto& c : cases) {
        auto context = build_tool_catalogue(c.folder, c.kind, "/cfg", "s1", "m", searchable(c.indexed));
        // The context may be read only once it is known to hold a value. ASSERT leaves the test
        // here, so the rows after a failing one are not run.
        ASSERT_TRUE(context) << context.error();
        EXPECT_EQ(names_of(context->tools), c.expected) << "folder '" << c.folder << "' kind '" << c.kind << "'";
        // An unrecognised kind is treated as read-only but reported as it was given: "Read_Only"
        // stays "Read_Only".
        EXPECT_EQ(context->kind, c.kind);
    }
}

// The writing kinds are a closed list, and any other text counts as read-only, including the empty
// one and "Unrestricted" with its capital. A new writing kind therefore stays without writes until
// it is added to that list.
TEST(ReadOnlyKind, OnlyKnownWritingKindsWrite) {
    for (const char* kind : {"read_write", "unrestricted", "uploaded_files"}) EXPECT_FALSE(is_read_only_kind(kind)) << kind;
    for (const char* kind : {"read_only", "Read_Only", "discussion", "Unrestricted", "", "x"})
        EXPECT_TRUE(is_read_only_kind(kind)) << kind;
}

TEST_F(AgentContextTest, AddressesModelAndFolders) {
    // Replaces the fixture's address by one with spaces around it and a final slash, to show which
    // parts of the context clean it and which keep it.
    env::reset_for_tests({{"AUTH_PROXY_URL", " https://platform.test/ "}});
    // The folder is resolved by its text: "./" disappears and "a/.." cancels out, so
    // /home/u/p/./a/../b becomes /home/u/p/b. No such folder has to exist on the machine.
    auto context = build_tool_catalogue("/home/u/p/./a/../b", "read_write", "/cfg", "s1", "  my-model ");
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->base_url, " https://platform.test/ ");
    EXPECT_EQ(context->chat_url, "https://platform.test//v1/chat/completions");
    EXPECT_EQ(context->search_url, "https://platform.test//v1/search");
    EXPECT_EQ(context->embeddings_url, "https://platform.test//v1/embeddings");
    // A project model that is not blank is passed on untouched, spaces included; see ModelName for
    // the blank ones.
    EXPECT_EQ(context->model, "  my-model ");
    EXPECT_EQ(context->session_id, "s1");
    EXPECT_EQ(context->config_dir, std::filesystem::path("/cfg"));
    // The builder leaves the conversation and the workflow unset; neither is among its arguments.
    EXPECT_EQ(context->conversation_id, "");
    EXPECT_FALSE(context->workflow);
    ASSERT_TRUE(context->session_dir);
    EXPECT_EQ(*context->session_dir, std::filesystem::path("/home/u/p/b"));
    // The office client comes with the folder and works in the same resolved path as the session,
    // not in the text that was passed in.
    ASSERT_TRUE(context->office);
    EXPECT_EQ(context->office->working_dir, std::filesystem::path("/home/u/p/b"));
    EXPECT_EQ(context->office->config_dir, std::filesystem::path("/cfg"));
    ASSERT_TRUE(context->client);
    // No certificate variable is set here, so a client is still made, but without the
    // workstation's certificate.
    EXPECT_FALSE(context->client->mutual_tls);

    // An empty folder is a valid input: the call succeeds, and both the session folder and the
    // office client are absent instead of being set to an empty path.
    auto no_folder = build_tool_catalogue("", "read_write", "/cfg", "s1", "m");
    ASSERT_TRUE(no_folder);
    EXPECT_FALSE(no_folder->session_dir);
    EXPECT_FALSE(no_folder->office);
}

TEST(SessionDir, NormalisedLexicallyAndMadeAbsolute) {
    EXPECT_EQ(absolute_session_dir("/p/./a/../b"), std::filesystem::path("/p/b"));
    // Going above the root stays at the root, doubled slashes merge, and the final slash is
    // dropped. That last point matters because std::filesystem treats "/x/y/" and "/x/y" as
    // different paths.
    EXPECT_EQ(absolute_session_dir("/../../x//y/"), std::filesystem::path("/x/y"));
    EXPECT_EQ(absolute_session_dir("/a/.."), std::filesystem::path("/"));
    // A relative path is taken from the current directory. "rel" need not exist, since "rel/.." is
    // cancelled in the text without looking at the disk.
    const std::filesystem::path current = std::filesystem::current_path();
    EXPECT_EQ(absolute_session_dir("rel/../other"), (current / "other").lexically_normal());
}

TEST(ModelName, ProjectModelThenSettingThenDefault) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string project_model, expected;
    };
    // A project model made of blanks counts as absent and gives way to MODEL_NAME. A variable set
    // to the empty text is still set, so the result is empty and not the default. A value that is
    // not valid UTF-8, here because of the byte ff, counts as unset and leads to the default.
    const std::vector<Case> cases = {
        {{}, "proj", "proj"},
        {{{"MODEL_NAME", "env-model"}}, "proj", "proj"},
        {{{"MODEL_NAME", "env-model"}}, "   ", "env-model"},
        {{{"MODEL_NAME", "env-model"}}, "", "env-model"},
        {{{"MODEL_NAME", ""}}, " \t", ""},
        {{}, " ", "deepseek-v4.1-flash"},
        {{{"MODEL_NAME", "bad\xff"}}, "", "deepseek-v4.1-flash"},
    };
    for (const auto& c : cases) {
        // Replaces the whole set for each row, so a row with no variables does not see the
        // MODEL_NAME of the row before it.
        env::reset_for_tests(c.env);
        EXPECT_EQ(choose_model_name(c.project_model), c.expected) << "'" << c.project_model << "'";
    }
    env::reset_for_tests({});
}

TEST(AgentContextErrors, MissingPlatformAddressOrBadCertificates) {
    // An absent address and one that is not valid UTF-8 give the same message. The other arguments
    // are good ones, so the address is the sole cause of the refusal.
    for (const auto& variables : std::vector<std::map<std::string, std::string>>{{}, {{"AUTH_PROXY_URL", "\xff"}}}) {
        env::reset_for_tests(variables);
        auto context = build_tool_catalogue("/p", "read_write", "/cfg", "s1", "m");
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error(), "AUTH_PROXY_URL manquant : ce poste n'est pas enrôlé");
    }
    TempDir dir;
    // The address is valid this time, so the builder gets as far as the certificates. The
    // temporary folder is empty and none of the three files exists.
    env::reset_for_tests({{"AUTH_PROXY_URL", BASE},
                          {"AUTH_PROXY_CERT", (dir / "missing.pem").string()},
                          {"AUTH_PROXY_KEY", (dir / "missing.key").string()},
                          {"AUTH_PROXY_CA", (dir / "ca.pem").string()}});
    auto context = build_tool_catalogue("/p", "read_write", "/cfg", "s1", "m");
    ASSERT_FALSE(context);
    // Searching backwards from position 0 can match nowhere but at the start, so this is a test of
    // the prefix. The rest of the message is left open and printed on failure.
    EXPECT_EQ(context.error().rfind("lecture du certificat du poste : ", 0), 0u) << context.error();
    env::reset_for_tests({});
}

// The context's own client talks mutual TLS to the platform when the workstation is enrolled.
TEST(AgentContextClient, ReachesThePlatformWithTheWorkstationCertificate) {
    auto platform = peers::FakePlatform::start();
    ASSERT_TRUE(platform) << platform.error();
    (*platform)->on("POST", "/v1/chat/completions", peers::json(200, Json{{"ok", true}}));
    // The three files belong to the fake platform itself, so both ends of the connection accept
    // each other's certificates.
    env::reset_for_tests({{"AUTH_PROXY_URL", (*platform)->base_url()},
                          {"AUTH_PROXY_CERT", (*platform)->client_cert_path().string()},
                          {"AUTH_PROXY_KEY", (*platform)->client_key_path().string()},
                          {"AUTH_PROXY_CA", (*platform)->ca_pem_path().string()}});
    auto context = build_tool_catalogue("", "discussion", "/cfg", "s1", "m");
    // Cleared before the request is sent: the context must carry the address and the certificates
    // it read while it was built, and not go back to the environment later.
    env::reset_for_tests({});
    ASSERT_TRUE(context) << context.error();
    // Checked before sending, so that a client built without the certificate is reported as such
    // and not as a failed request.
    ASSERT_TRUE(context->client->mutual_tls);
    HttpOutcome outcome = context->client->send({"POST", context->chat_url, {}, "{}"});
    ASSERT_TRUE(outcome) << outcome.error().description;
    EXPECT_EQ(outcome.value().status, 200);
}

// ---- the project index ---------------------------------------------------------------------

void make_index(const std::filesystem::path& file, int passages) {
    // The index lies in a "rag" folder that does not exist in a new temporary directory, and
    // SQLite does not create missing folders.
    std::filesystem::create_directories(file.parent_path());
    auto db = sql::Database::open(file.string());
    ASSERT_TRUE(db) << db.error();
    // A reduced table with just the columns these tests need. The ASSERT macros return from this
    // helper alone, which is why it returns void; its caller carries on after a failure.
    ASSERT_TRUE(db->exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, file_path TEXT NOT NULL)"));
    // Rows alternate between two files: three passages give doc0.pdf, doc1.pdf and doc0.pdf again.
    for (int i = 0; i < passages; ++i)
        ASSERT_TRUE(db->exec("INSERT INTO chunks (file_path) VALUES ('doc" + std::to_string(i % 2) + ".pdf')"));
}

TEST(ProjectIndex, OffersDocumentSearchOnlyWhenPassagesExist) {
    TempDir dir;
    const auto config = dir.path();
    // The slash, colon and dot of the project id are dropped from the file name, so "a/b:c.d"
    // gives abcd.sqlite3 directly in the rag folder, not in a subfolder named after the id.
    EXPECT_EQ(rag::index_database_path(config, "a/b:c.d"), config / "rag" / "abcd.sqlite3");

    // A plain SQLite open creates the file it does not find, so the answer alone is not enough:
    // the next line looks at the disk as well.
    EXPECT_FALSE(index_holds_passages(config, "missing"));
    EXPECT_FALSE(std::filesystem::exists(rag::index_database_path(config, "missing"))) << "a check must not create the index";

    // A well-formed index without rows is not enough. The test is on the passages, not on the
    // existence of the file or its table.
    make_index(rag::index_database_path(config, "empty"), 0);
    EXPECT_FALSE(index_holds_passages(config, "empty"));

    make_index(rag::index_database_path(config, "full"), 3);
    EXPECT_TRUE(index_holds_passages(config, "full"));

    // This needs the rag folder made by the calls above, because a stream creates no folder. The
    // unnamed stream is closed at the end of the statement, so the text is on disk before the
    // check reads it. An unreadable file gives false, not an error.
    std::ofstream(rag::index_database_path(config, "garbage")) << "not a database at all, just text";
    EXPECT_FALSE(index_holds_passages(config, "garbage"));

    // An indexing of the project that has stored nothing yet already offers the search.
    auto state = testing_support::bare_state(config);
    // The check is made before any job is recorded and must still see the one set below, so it has
    // to look at the live indexing state at each call.
    const DocumentSearchCheck check = document_search_check(state->indexing);
    EXPECT_FALSE(check(config, "empty"));
    // The job counts for its own project alone: "empty" changes from false to true, "other" stays
    // false, and "full" is true through its stored passages without any job.
    state->indexing.set(IndexJob{"empty", std::make_shared<std::atomic<bool>>(false)});
    EXPECT_TRUE(check(config, "empty"));
    EXPECT_FALSE(check(config, "other"));
    EXPECT_TRUE(check(config, "full"));

    env::reset_for_tests({{"AUTH_PROXY_URL", BASE}});
    // No check is passed here, so the builder uses its default one, which reads the index files
    // under the given configuration folder.
    auto indexed = build_tool_catalogue("/p", "read_only", config, "full", "m");
    auto not_indexed = build_tool_catalogue("/p", "read_only", config, "empty", "m");
    // Cleared before the assertion, which would otherwise leave the test with the address still
    // set.
    env::reset_for_tests({});
    ASSERT_TRUE(indexed && not_indexed);
    EXPECT_EQ(names_of(indexed->tools), with_documents(READ_ONLY_TOOLS));
    EXPECT_EQ(names_of(not_indexed->tools), READ_ONLY_TOOLS);
}

// ---- definitions ---------------------------------------------------------------------------

std::string definition_of(const std::string& name) {
    // Both flags are set so that the tools depending on a folder or on an index are in the list
    // too. An unknown name gives an empty text, in which the searches below find nothing, so a
    // renamed tool fails the test without an exception.
    for (const auto& tool : catalogue_tools({.has_folder = true, .documents_searchable = true}))
        if (tool_name(tool) == name) return dump_json(tool);
    return {};
}

TEST(ToolDefinitions, SerialisedWithSortedKeys) {
    // The whole text is compared, so this also fixes the key order: "function" comes before
    // "type", and "description" before "name", at every level.
    EXPECT_EQ(definition_of("list_directory"),
              R"({"function":{"description":"Liste les fichiers et dossiers.","name":"list_directory",)"
              R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},)"
              R"("type":"function"})");
    EXPECT_EQ(definition_of("read_files_batch").find(R"("paths":{"items":{"type":"string"},"maxItems":25,"type":"array"})") !=
                  std::string::npos,
              true);
    EXPECT_NE(definition_of("write_file").find(
                  R"("append":{"description":"true : ajoute content à la fin du fichier existant au lieu de le remplacer.","type":"boolean"})"),
              std::string::npos);
    // Sorting applies to the keys of objects, not to arrays: "path" stays before "content", and
    // "source" before "destination" below.
    EXPECT_NE(definition_of("write_file").find(R"("required":["path","content"])"), std::string::npos);
    EXPECT_NE(definition_of("move_file").find(R"("required":["source","destination"])"), std::string::npos);
    EXPECT_NE(definition_of("read_web_page").find(R"("required":["url"])"), std::string::npos);
    EXPECT_NE(definition_of("read_web_page").find("valeur de `start` à passer"), std::string::npos);
    EXPECT_NE(definition_of("read_office_file").find(R"("required":["path"])"), std::string::npos);
    EXPECT_NE(definition_of("search_project_documents")
                  .find(R"("query":{"description":"Question ou termes recherchés","type":"string"})"),
              std::string::npos);
}

TEST(ToolDefinitions, WriteOfficeFile) {
    const ToolDefinition definition = write_office_file_schema();
    const auto& function = definition.at("function");
    EXPECT_EQ(function.at("name"), "write_office_file");
    const std::string description = function.at("description");
    // The size is in UTF-8 bytes, where an accented letter such as é counts for two. Any rewording
    // of the description has to update this number.
    EXPECT_EQ(description.size(), 1932u);
    EXPECT_EQ(description.rfind("Modifie un fichier bureautique. Excel: operation=write_cell", 0), 0u);
    const auto& parameters = function.at("parameters");
    std::vector<std::string> properties;
    // The iteration follows the sorted keys, so the expected names are alphabetical whatever the
    // order in which the schema declares them.
    for (const auto& [name, schema] : parameters.at("properties").items()) properties.push_back(name);
    EXPECT_EQ(properties, (std::vector<std::string>{"cell", "height", "image", "operation", "page", "pages",
                                                    "paragraphs", "path", "position", "sheet", "slides", "sources",
                                                    "value", "width", "x", "y"}));
    EXPECT_EQ(dump_json(parameters.at("required")), R"(["path","operation"])");
    // In JSON Schema an empty object accepts any value, so a cell may receive text, a number or a
    // boolean. The elements of "pages" are left open in the same way.
    EXPECT_EQ(dump_json(parameters.at("properties").at("value")), "{}");
    EXPECT_EQ(dump_json(parameters.at("properties").at("pages")), R"({"items":{},"type":"array"})");
    EXPECT_EQ(dump_json(parameters.at("properties").at("position")),
              R"({"description":"Repère de placement pour insert_pdf_image (défaut : bottom-right).",)"
              R"("enum":["top-left","top-center","top-right","center-left","center","center-right",)"
              R"("bottom-left","bottom-center","bottom-right"],"type":"string"})");
}

TEST(ToolDefinitions, ReadOnlyFilterComparesNamesExactly) {
    // The name is taken as JSON and not as a string, so that the test can also build a definition
    // whose name is a number.
    auto named = [](const SortedJson& name) { return ToolDefinition{{"type", "function"}, {"function", {{"name", name}}}}; };
    // edit_file is in the filter although the catalogue lists above do not offer it.
    for (const char* name : {"write_file", "edit_file", "create_directory", "move_file", "write_office_file"})
        EXPECT_FALSE(allowed_in_read_only(named(name))) << name;
    for (const char* name : {"Write_file", "write_files", "read_text_file", "edit_file ", ""})
        EXPECT_TRUE(allowed_in_read_only(named(name))) << name;
    // The filter works by exclusion: a definition with no readable name matches none of the
    // writing tools, so it passes, and reading it must not throw whatever its shape.
    EXPECT_TRUE(allowed_in_read_only(named(42)));
    EXPECT_TRUE(allowed_in_read_only(ToolDefinition{{"type", "function"}}));
    EXPECT_TRUE(allowed_in_read_only(ToolDefinition{{"function", "write_file"}}));
    EXPECT_TRUE(allowed_in_read_only(ToolDefinition("write_file")));
}

// ---- approval sentences --------------------------------------------------------------------

TEST(ApprovalText, OneSentencePerWriteTool) {
    struct Case {
        std::string tool;
        SortedJson arguments;
        std::string expected;
    };
    // Lengths are in characters: "éàü" is six bytes but counts for 3. Appending needs the boolean
    // true, so the text "true" gives the sentence for a replacement. A path that is missing or not
    // a text becomes "(non précisé)", content that is not a text counts for 0, and edits are
    // counted in an array alone. Braces inside a path are shown as they are and not taken for a
    // placeholder.
    const std::vector<Case> cases = {
        {"write_file", {{"path", "a/b.txt"}, {"content", "éàü"}},
         "Le modèle demande d’écrire le fichier « a/b.txt » (3 caractères)."},
        {"write_file", {{"path", "log.txt"}, {"content", "xy"}, {"append", true}},
         "Le modèle demande d’ajouter 2 caractères à la fin du fichier « log.txt »."},
        {"write_file", {{"path", "log.txt"}, {"content", "xy"}, {"append", "true"}},
         "Le modèle demande d’écrire le fichier « log.txt » (2 caractères)."},
        {"write_file", SortedJson::object(), "Le modèle demande d’écrire le fichier « (non précisé) » (0 caractères)."},
        {"write_file", {{"path", 7}, {"content", 12}},
         "Le modèle demande d’écrire le fichier « (non précisé) » (0 caractères)."},
        {"write_file", "not an object", "Le modèle demande d’écrire le fichier « (non précisé) » (0 caractères)."},
        {"edit_file", {{"path", "x.md"}, {"edits", SortedJson::array({1, 2, 3})}},
         "Le modèle demande de modifier « x.md » (3 modification(s))."},
        {"edit_file", {{"path", "x.md"}, {"edits", {{"a", 1}}}},
         "Le modèle demande de modifier « x.md » (0 modification(s))."},
        {"create_directory", {{"path", "../out"}}, "Le modèle demande de créer le dossier « ../out »."},
        {"move_file", {{"source", "a"}}, "Le modèle demande de déplacer « a » vers « (non précisé) »."},
        {"move_file", {{"source", "a"}, {"destination", "b"}}, "Le modèle demande de déplacer « a » vers « b »."},
        {"write_office_file", {{"path", "r.docx"}},
         "Le modèle demande de créer ou remplacer le document bureautique « r.docx »."},
        {"Write_File", {{"path", "x"}},
         "Le modèle demande une action pouvant modifier les fichiers avec l’outil « Write_File »."},
        {"write_file", {{"path", "{} « x »"}, {"content", ""}},
         "Le modèle demande d’écrire le fichier « {} « x » » (0 caractères)."},
    };
    // Tool names are compared exactly, so "Write_File" gets the general sentence, which quotes the
    // name as received.
    for (const auto& c : cases) EXPECT_EQ(describe_write_action(c.tool, c.arguments), c.expected) << c.tool;
}

}  // namespace
}  // namespace orvel
