// Office tool calls turned into worker requests: every path confined before a worker could start.
#include <gtest/gtest.h>

#include <filesystem>

#include "documents/office_requests.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;

namespace {

constexpr const char* OUTSIDE = "Chemin hors du dossier de travail autorisé";

class OfficeRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tmp / "projet");
        std::filesystem::create_directories(tmp / "autre");
        write_bytes(tmp / "autre" / "a.docx", "x");
        office = OfficeClient{tmp / "projet", tmp / "config"};
        root = std::filesystem::canonical(tmp / "projet");
    }
    std::string inside(const std::string& relative) const { return (root / relative).string(); }

    TempDir tmp;
    OfficeClient office;
    std::filesystem::path root;
};

}  // namespace

TEST_F(OfficeRequestTest, AReadCarriesTheResolvedPathTheAddressAndTheToken) {
    auto request = build_read_request(office, Json{{"path", "rapport.docx"}}, "https://plateforme", "jeton");
    ASSERT_TRUE(request.ok()) << request.error();
    // The worker reaches the path again from the canonical folder, without following links.
    EXPECT_EQ(*request, (Json{{"operation", "read"},
                              {"path", inside("rapport.docx")},
                              {"workdir", root.string()},
                              {"gateway_url", "https://plateforme"},
                              {"auth_token", "jeton"}}));

    // `sheet` only when it is a text.
    EXPECT_EQ(build_read_request(office, Json{{"path", "b.xlsx"}, {"sheet", "Budget"}}, "u", "t")->at("sheet"), "Budget");
    EXPECT_FALSE(build_read_request(office, Json{{"path", "b.xlsx"}, {"sheet", 2}}, "u", "t")->contains("sheet"));

    // An absolute path inside the folder is accepted; anything leaving it is refused.
    EXPECT_EQ(build_read_request(office, Json{{"path", inside("sous/dossier/a.pdf")}}, "u", "t")->at("path"),
              inside("sous/dossier/a.pdf"));
    for (std::string outside : {std::string("../autre/a.docx"), (tmp / "autre" / "a.docx").string(), std::string("/etc/passwd")})
        EXPECT_EQ(build_read_request(office, Json{{"path", outside}}, "u", "t").error(), OUTSIDE) << outside;
    EXPECT_EQ(build_read_request(office, Json{{"path", " "}}, "u", "t").error(), "path doit être une chaîne non vide");

    // A link inside the folder that leads out of it is refused too.
    std::filesystem::create_directory_symlink(tmp / "autre", tmp / "projet" / "lien");
    EXPECT_EQ(build_read_request(office, Json{{"path", "lien/a.docx"}}, "u", "t").error(), OUTSIDE);
}

TEST_F(OfficeRequestTest, AWriteConfinesEveryPathAndPassesTheRestUnchanged) {
    const Json arguments = {{"path", "rapports/2025/bilan.pdf"},
                            {"operation", "write_pdf"},
                            {"pages", {"texte", {{"image", "scan.png"}, {"width", 10}}, {{"width", 3}}}},
                            {"sources", {"a.pdf", inside("b.pdf")}},
                            {"image", "signature.png"},
                            {"position", "center"},
                            {"workdir", "/"},
                            {"gateway_url", "http://127.0.0.1:9"},
                            {"auth_token", "x"},
                            {"clé inconnue", true}};
    auto request = confine_write_request(office, arguments);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "projet" / "rapports" / "2025"));
    Json expected = arguments;
    expected["path"] = inside("rapports/2025/bilan.pdf");
    expected["pages"][1]["image"] = inside("scan.png");
    expected["sources"] = {inside("a.pdf"), inside("b.pdf")};
    expected["image"] = inside("signature.png");
    expected["workdir"] = root.string();  // never the model's own
    expected.erase("gateway_url");        // a write never calls the platform
    expected.erase("auth_token");
    EXPECT_EQ(*request, expected);

    // A plain-text `sources` goes to the worker as given; a non-text element is refused.
    auto merge = [](Json sources) {
        return Json{{"path", "m.pdf"}, {"operation", "merge_pdf"}, {"sources", std::move(sources)}};
    };
    EXPECT_EQ(confine_write_request(office, merge("a.pdf"))->at("sources"), "a.pdf");
    EXPECT_EQ(confine_write_request(office, merge({"a.pdf", 3})).error(),
              "sources doit être une liste de chaînes de caractères");
}

// Only the six write operations go through the write tool; anything else is refused before a
// folder is made or a worker starts.
TEST_F(OfficeRequestTest, AWriteRequestIsAWrite) {
    for (const char* operation : WRITE_OPERATIONS)
        EXPECT_TRUE(require_write_operation(Json{{"operation", operation}}).ok()) << operation;
    for (const Json& operation : {Json("read"), Json("index_chunks"), Json("READ"), Json("write_docx "), Json(3), Json()}) {
        Json arguments = {{"path", "neuf/scan.pdf"}, {"gateway_url", "http://127.0.0.1:9"}, {"auth_token", "x"}};
        if (!operation.is_null()) arguments["operation"] = operation;
        EXPECT_EQ(build_write_request(office, arguments, InterpreterSources{nullptr, nullptr}).error(),
                  "operation bureautique inconnue")
            << dump_json(operation);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "projet" / "neuf"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "config"));
}

TEST_F(OfficeRequestTest, APathOutsideTheFolderStopsTheWriteBeforeTheWorker) {
    const std::vector<Json> refused = {
        {{"path", "../autre/a.docx"}, {"operation", "write_docx"}},
        {{"path", "ok.pdf"}, {"operation", "insert_pdf_image"}, {"image", (tmp / "autre" / "s.png").string()}},
        {{"path", "ok.pdf"}, {"operation", "merge_pdf"}, {"sources", {"a.pdf", "../autre/b.pdf"}}},
        {{"path", "ok.pdf"}, {"operation", "write_pdf"}, {"pages", {{{"image", "/etc/x.png"}}}}},
    };
    for (const Json& arguments : refused) {
        // Any attempt to run a worker would fail differently: no interpreter is given.
        InterpreterSources none{nullptr, nullptr};
        EXPECT_EQ(build_write_request(office, arguments, none).error(), OUTSIDE) << dump_json(arguments);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "config" / "office_worker.py"));
}

TEST(OfficeClientAccess, AProjectWithoutFolderHasNoOfficeAccess) {
    EXPECT_EQ(office_client_or_error(std::nullopt).error(),
              "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.");
    EXPECT_TRUE(office_client_or_error(OfficeClient{"/p", "/c"}).ok());
}
