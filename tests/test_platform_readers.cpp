/*
 * Feeds hand-built HTTP answers, with no network, to the typed readers and to check_response, then
 * compares the values and the French error texts that come out. Each typed reader is wrapped in a
 * function giving its error text or <ok>, so one table of answers can be run through all five. The
 * first two tests fix the rules those readers share, on status codes and on undecodable bodies.
 * The later ones fix the JSON shape each reader demands and the wording of a status code.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/platform_readers.hpp"

using namespace orvel;

namespace {

HttpResponse answer(uint16_t status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.version = "HTTP/1.1";
    r.body = std::move(body);
    return r;
}

// Every reader, reduced to "its error text, or <ok>".
struct NamedReader {
    const char* name;
    std::function<std::string(const HttpResponse&)> error_of;
};

template <class T>
std::string error_text(const Result<T>& r) {
    // error() is read only on a failed result. No expected text equals <ok>, so a reader that
    // wrongly succeeds shows up in the comparison.
    return r.ok() ? "<ok>" : r.error();
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<NamedReader>& typed_readers() {
    static const std::vector<NamedReader> readers = {
        {"read_platform_json", [](const HttpResponse& a) { return error_text(read_platform_json(a)); }},
        {"read_login_result", [](const HttpResponse& a) { return error_text(read_login_result(a)); }},
        {"read_session_list", [](const HttpResponse& a) { return error_text(read_session_list(a)); }},
        {"read_session_info", [](const HttpResponse& a) { return error_text(read_session_info(a)); }},
        {"read_message_list", [](const HttpResponse& a) { return error_text(read_message_list(a)); }},
    };
    return readers;
}

// With start position 0, rfind can only match at index 0, so it does not search the rest of the
// text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(PlatformReaders, StatusRuleIsSharedByEveryTypedReader) {
    struct Case {
        uint16_t status;
        std::string body;
        std::string typed;    // expected from the five typed readers
        std::string checked;  // expected from check_response
    };
    // A 404 with a string under "error" gives "404 Not Found : projet introuvable" from the typed
    // readers and the bare detail from check_response. 401 ignores its body and reads the same in
    // both. An empty "error" string is kept, while a missing or non-string one becomes "erreur
    // inconnue". 302 counts as a failure, and 599, having no reason phrase, shows its number
    // alone.
    const std::vector<Case> cases = {
        {401, R"({"error":"jeton expiré"})", "non authentifié", "non authentifié"},
        {401, "", "non authentifié", "non authentifié"},
        {404, R"({"error":"projet introuvable"})", "404 Not Found : projet introuvable", "projet introuvable"},
        {403, R"({"error":""})", "403 Forbidden : ", ""},
        {500, "<html><body>Oups</body></html>", "500 Internal Server Error : erreur inconnue", "erreur inconnue"},
        {400, R"({"error":42})", "400 Bad Request : erreur inconnue", "erreur inconnue"},
        {409, R"(["error"])", "409 Conflict : erreur inconnue", "erreur inconnue"},
        {302, R"({"error":"ailleurs"})", "302 Found : ailleurs", "ailleurs"},
        {599, "", "599 : erreur inconnue", "erreur inconnue"},
    };
    for (const auto& c : cases) {
        HttpResponse a = answer(c.status, c.body);
        for (const auto& reader : typed_readers())
            EXPECT_EQ(reader.error_of(a), c.typed) << reader.name << " " << c.status << " " << c.body;
        auto checked = check_response(a);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), c.checked) << c.status;
    }
}

TEST(PlatformReaders, UndecodableSuccessIsUnreadableForTypedReadersOnly) {
    for (uint16_t status : {200, 201, 204}) {
        for (const char* body : {"", "pas du json", "{\"a\":1} trop"}) {
            HttpResponse a = answer(status, body);
            for (const auto& reader : typed_readers()) {
                std::string e = reader.error_of(a);
                EXPECT_TRUE(starts_with(e, "réponse de la gateway illisible : ")) << reader.name << ": " << e;
                // A longer text proves that a cause follows the prefix.
                EXPECT_GT(e.size(), std::string("réponse de la gateway illisible : ").size());
            }
            auto checked = check_response(a);
            ASSERT_TRUE(checked.ok());
            // A success status with an undecodable body becomes an empty object here, not an
            // error.
            EXPECT_EQ(*checked, Json::object());
        }
    }
    // a key given twice makes the answer unreadable, even for the any-JSON reader
    EXPECT_TRUE(starts_with(read_platform_json(answer(200, R"({"a":1,"a":2})")).error(),
                            "réponse de la gateway illisible : "));
    // A body that does parse is handed back, so the empty object above is a fallback and not a
    // fixed reply.
    EXPECT_EQ(*check_response(answer(200, R"({"ok":true})")), Json({{"ok", true}}));
}

TEST(PlatformReaders, ShapesOfTheTypedReaders) {
    // The project has no model key, which lets the test see the default. Listing it twice must
    // give two entries: equal ids are not merged.
    const std::string project = R"({"id":"p1","name":"Projet","working_dir":"","kind":"discussion","created_at":1.5})";
    auto list = read_session_list(answer(200, "[" + project + "," + project + "]"));
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "p1");
    EXPECT_EQ((*list)[0].model, DEFAULT_MODEL);

    EXPECT_TRUE(starts_with(read_session_list(answer(200, project)).error(), "réponse de la gateway illisible : "));
    EXPECT_TRUE(starts_with(read_session_info(answer(200, "[]")).error(), "réponse de la gateway illisible : "));
    auto one = read_session_info(answer(201, project));
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(one->name, "Projet");

    // Only the outer array is checked: an object, a number and a string all count as messages,
    // hence 3.
    auto messages = read_message_list(answer(200, R"([{"role":"user"},3,"x"])"));
    ASSERT_TRUE(messages.ok());
    EXPECT_EQ(messages->size(), 3u);
    EXPECT_TRUE(starts_with(read_message_list(answer(200, "{}")).error(), "réponse de la gateway illisible : "));

    EXPECT_EQ(*read_platform_json(answer(200, "[1,2]")), Json::parse("[1,2]"));
}

TEST(PlatformReaders, LoginResultNeedsItsThreeKeysAndANumericExpiry) {
    struct Case {
        const char* body;
        bool readable;
        double expires_at;
    };
    // Whole and fractional numbers are accepted and unknown keys are ignored. Digits inside a
    // string, null, a missing key, a numeric token or an array in place of the object make the
    // answer unreadable. The 0 in those rows is never compared.
    const std::vector<Case> cases = {
        {R"({"token":"t","username":"alice","expires_at":1700000000})", true, 1700000000},
        {R"({"token":"t","username":"alice","expires_at":1700000000.25,"extra":[1]})", true, 1700000000.25},
        {R"({"token":"t","username":"alice"})", false, 0},
        {R"({"token":"t","username":"alice","expires_at":"1700000000"})", false, 0},
        {R"({"token":"t","username":"alice","expires_at":null})", false, 0},
        {R"({"token":1,"username":"alice","expires_at":1})", false, 0},
        {R"({"username":"alice","expires_at":1})", false, 0},
        {R"(["t","alice",1])", false, 0},
    };
    for (const auto& c : cases) {
        auto login = read_login_result(answer(200, c.body));
        EXPECT_EQ(login.ok(), c.readable) << c.body << " " << (login.ok() ? "" : login.error());
        // Both conditions are needed: if a readable case fails, the value must not be
        // dereferenced, and the mismatch is already recorded above.
        if (c.readable && login.ok()) {
            EXPECT_EQ(login->token, "t");
            EXPECT_EQ(login->username, "alice");
            EXPECT_DOUBLE_EQ(login->expires_at, c.expires_at);
        } else if (!login.ok()) {
            EXPECT_TRUE(starts_with(login.error(), "réponse de la gateway illisible : ")) << login.error();
        }
    }
}

TEST(PlatformReaders, ReasonPhrases) {
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    // Without a known phrase the text is the number alone, with no trailing space.
    EXPECT_EQ(status_with_reason(299), "299");
}
