// The project record: strict reading (object and array forms, defaults, errors) and writing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/session_info.hpp"

namespace orvel {
namespace {

const char* const ID = "0123456789abcdef0123456789abcdef";

Json minimal_record() {
    return Json{{"id", ID}, {"name", "Projet"}, {"working_dir", "/home/a/p"}, {"kind", "code"}, {"created_at", 1.5}};
}

TEST(SessionInfoRead, MissingOptionalFieldsTakeTheirDefaults) {
    auto info = deserialize_session_info(minimal_record());
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->id, ID);
    EXPECT_EQ(info->name, "Projet");
    EXPECT_EQ(info->working_dir, "/home/a/p");
    EXPECT_EQ(info->kind, "code");
    EXPECT_EQ(info->created_at, 1.5);
    EXPECT_EQ(info->estimated_cost_eur, 0);
    EXPECT_EQ(info->model, "deepseek-v4.1-flash");
    EXPECT_EQ(info->storage, "plain");
    EXPECT_EQ(info->wrapped_key, std::nullopt);
    EXPECT_EQ(serialize_session_info(*info).dump(),
              std::string(R"({"id":")") + ID +
                  R"(","name":"Projet","working_dir":"/home/a/p","kind":"code","created_at":1.5,)"
                  R"("estimated_cost_eur":0.0,"model":"deepseek-v4.1-flash","storage":"plain","wrapped_key":null})");
}

TEST(SessionInfoRead, ReadsEveryFieldAndDropsOtherKeys) {
    auto info = parse_session_info(R"({"key_check": "zzz", "wrapped_key": "d3JhcA==", "storage": "server",
        "model": "m", "estimated_cost_eur": 2, "created_at": 1700000000, "kind": "discussion",
        "working_dir": "", "name": "enc:abc", "id": "p1", "owner": {"id": 3}})");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->created_at, 1700000000.0);
    EXPECT_EQ(info->estimated_cost_eur, 2.0);
    EXPECT_EQ(info->model, "m");
    EXPECT_EQ(info->storage, "server");
    EXPECT_EQ(info->wrapped_key, "d3JhcA==");
    EXPECT_EQ(info->working_dir, "");

    Json out = serialize_session_info(*info);
    std::vector<std::string> keys;
    for (const auto& item : out.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "working_dir", "kind", "created_at",
                                              "estimated_cost_eur", "model", "storage", "wrapped_key"}));
    EXPECT_EQ(out["created_at"].dump(), "1700000000.0");
}

TEST(SessionInfoRead, NullWrappedKeyIsNone) {
    Json record = minimal_record();
    record["wrapped_key"] = nullptr;
    auto info = deserialize_session_info(record);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->wrapped_key, std::nullopt);
}

TEST(SessionInfoRead, RefusesUnreadableRecordsWithTheDecoderText) {
    auto without = [](const char* key) {
        Json r = minimal_record();
        r.erase(key);
        return r;
    };
    auto with = [](const char* key, Json value) {
        Json r = minimal_record();
        r[key] = std::move(value);
        return r;
    };
    struct Case {
        Json value;
        std::string error;
    } cases[] = {
        {without("created_at"), "missing field `created_at`"},
        {without("id"), "missing field `id`"},
        {without("kind"), "missing field `kind`"},
        {with("created_at", "x"), "invalid type: string \"x\", expected f64"},
        {with("created_at", nullptr), "invalid type: null, expected f64"},
        {with("estimated_cost_eur", nullptr), "invalid type: null, expected f64"},
        {with("name", 5), "invalid type: integer `5`, expected a string"},
        {with("model", nullptr), "invalid type: null, expected a string"},
        {with("wrapped_key", true), "invalid type: boolean `true`, expected a string"},
        {with("storage", Json::array()), "invalid type: sequence, expected a string"},
        {Json("p1"), "invalid type: string \"p1\", expected struct SessionInfo"},
        {Json(nullptr), "invalid type: null, expected struct SessionInfo"},
        {Json::array({ID, "n", "d"}), "invalid length 3, expected struct SessionInfo with 9 elements"},
        {Json::array(), "invalid length 0, expected struct SessionInfo with 9 elements"},
        {Json::array({ID, "n", "d", "k", 1, 0, "m", "s", nullptr, "extra"}),
         "invalid length 10, expected fewer elements in array"},
        {Json::array({ID, "n", "d", "k", "yesterday"}), "invalid type: string \"yesterday\", expected f64"},
    };
    for (const auto& c : cases) {
        auto info = deserialize_session_info(c.value);
        ASSERT_FALSE(info.ok()) << c.value.dump();
        EXPECT_EQ(info.error(), c.error) << c.value.dump();
    }
}

TEST(SessionInfoRead, AKeyGivenTwiceIsRefused) {
    auto info = parse_session_info(
        R"({"id": "a", "name": "n", "working_dir": "", "kind": "k", "created_at": 1, "id": "b"})");
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), "duplicate field `id`");
    // Also when the repeated key is one the record drops.
    EXPECT_FALSE(parse_session_info(
                     R"({"id": "a", "name": "n", "working_dir": "", "kind": "k", "created_at": 1,
                         "key_check": 1, "key_check": 2})")
                     .ok());
    EXPECT_FALSE(parse_session_info("\xEF\xBB\xBF{}").ok());
}

TEST(SessionInfoRead, ArrayFormFillsLaterFieldsWithDefaults) {
    auto five = deserialize_session_info(Json::array({ID, "n", "", "discussion", 3}));
    ASSERT_TRUE(five.ok()) << five.error();
    EXPECT_EQ(five->kind, "discussion");
    EXPECT_EQ(five->created_at, 3.0);
    EXPECT_EQ(five->model, DEFAULT_MODEL);
    EXPECT_EQ(five->storage, "plain");
    EXPECT_EQ(five->wrapped_key, std::nullopt);

    auto seven = deserialize_session_info(Json::array({ID, "n", "/d", "code", 3, 0.25, "m"}));
    ASSERT_TRUE(seven.ok()) << seven.error();
    EXPECT_EQ(seven->estimated_cost_eur, 0.25);
    EXPECT_EQ(seven->model, "m");
    EXPECT_EQ(seven->storage, "plain");

    auto nine = deserialize_session_info(Json::array({ID, "n", "/d", "code", 3, 0, "m", "local", "wk"}));
    ASSERT_TRUE(nine.ok()) << nine.error();
    EXPECT_EQ(nine->storage, "local");
    EXPECT_EQ(nine->wrapped_key, "wk");
}

TEST(SessionInfoWrite, NonFiniteNumbersAreWrittenAsNull) {
    SessionInfo info;
    info.id = "p";
    info.created_at = std::numeric_limits<double>::quiet_NaN();
    info.estimated_cost_eur = -std::numeric_limits<double>::infinity();
    info.wrapped_key = "k";
    Json out = serialize_session_info(info);
    EXPECT_TRUE(out["created_at"].is_null());
    EXPECT_TRUE(out["estimated_cost_eur"].is_null());
    EXPECT_EQ(out["wrapped_key"], "k");

    info.created_at = 0.1;
    info.estimated_cost_eur = 12.5;
    out = serialize_session_info(info);
    EXPECT_EQ(out["created_at"].dump(), "0.1");
    EXPECT_EQ(out["estimated_cost_eur"].dump(), "12.5");
}

TEST(SessionInfoWrite, WrittenRecordReadsBackEqual) {
    SessionInfo info{ID, "Mon \"projet\" é", "C:\\dossier", "code", 1712345678.123, 0.0042, "m", "none", "wk"};
    auto back = parse_session_info(serialize_session_info(info).dump());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->id, info.id);
    EXPECT_EQ(back->name, info.name);
    EXPECT_EQ(back->working_dir, info.working_dir);
    EXPECT_EQ(back->created_at, info.created_at);
    EXPECT_EQ(back->estimated_cost_eur, info.estimated_cost_eur);
    EXPECT_EQ(back->storage, info.storage);
    EXPECT_EQ(back->wrapped_key, info.wrapped_key);
}

TEST(SessionInfo, StorageModeIsReadFromTheExactText) {
    const struct {
        const char* text;
        StorageMode mode;
    } cases[] = {{"server", StorageMode::Server},     {"local", StorageMode::Local},
                 {"none", StorageMode::MemoryOnly},   {"plain", StorageMode::Plain},
                 {"Server", StorageMode::Unrecognised}, {"local ", StorageMode::Unrecognised},
                 {"", StorageMode::Unrecognised},     {"memory", StorageMode::Unrecognised}};
    for (const auto& c : cases) EXPECT_EQ(parse_storage_mode(c.text), c.mode) << c.text;
}

}  // namespace
}  // namespace orvel
