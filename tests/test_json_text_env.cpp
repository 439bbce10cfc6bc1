// The shared helpers every reader of outside text leans on: Unicode trimming, UTF-8 repair, the
// strict JSON reader and the environment store.
#include <gtest/gtest.h>

#include <string>

#include "os/env.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvel {
namespace {

const std::string NBSP = "\xC2\xA0";          // U+00A0 no-break space
const std::string IDEO_SPACE = "\xE3\x80\x80";  // U+3000 ideographic space
const std::string LINE_SEP = "\xE2\x80\xA8";    // U+2028 line separator
const std::string ZWSP = "\xE2\x80\x8B";        // U+200B zero width space: not White_Space
const std::string REPLACEMENT = "\xEF\xBF\xBD";

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEndsAndKeepsInnerSpaces) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {NBSP + "alice" + NBSP, "alice"},
        {IDEO_SPACE + " \t\n" + LINE_SEP + "a b" + LINE_SEP + "\r\n" + IDEO_SPACE, "a b"},
        {" jean " + NBSP + " dupont ", "jean " + NBSP + " dupont"},
        {NBSP + IDEO_SPACE + LINE_SEP, ""},
        {"", ""},
        // Format characters are not white space: they stay.
        {ZWSP + "x" + ZWSP, ZWSP + "x" + ZWSP},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        // Invalid bytes at an end stop the trim instead of being eaten.
        {" \xFF x \xFF ", "\xFF x \xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.input), c.expected) << c.input;
    EXPECT_TRUE(is_blank_unicode(NBSP + " " + LINE_SEP));
    EXPECT_FALSE(is_blank_unicode(ZWSP));
}

TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"déjà vu", "déjà vu"},
        {"a\xFF" "b", "a" + REPLACEMENT + "b"},
        {"\xE2\x82", REPLACEMENT},                              // truncated 3-byte sequence
        {"x\xE2\x82y", "x" + REPLACEMENT + "y"},
        {"\xC0\xAF", REPLACEMENT + REPLACEMENT},                // overlong: never a valid lead
        {"\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT},  // encoded surrogate
        {"\xF4\x90\x80\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT},  // above U+10FFFF
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.input), c.expected) << c.input;
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
    }
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x94\x92"));  // 🔒
}

TEST(ParseJsonStrict, AcceptsOneValueWithJsonWhiteSpaceAround) {
    auto value = parse_json_strict(" \t\r\n{\"b\": [1, {\"x\": 1}, {\"x\": 2}], \"a\": \"é\"}\n ");
    ASSERT_TRUE(value.ok()) << value.error();
    // Keys keep their order; the same key in sibling objects is not a duplicate.
    EXPECT_EQ(dump_json(*value), "{\"b\":[1,{\"x\":1},{\"x\":2}],\"a\":\"é\"}");
}

TEST(ParseJsonStrict, RefusesWhatALenientReaderWouldSilentlyAccept) {
    struct Case {
        const char* why;
        std::string text;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"duplicate at top level", R"({"a": 1, "a": 1})"},
        {"duplicate in a nested object", R"({"a": {"k": 1, "j": 2, "k": 3}})"},
        {"duplicate in an object inside an array", R"([1, [{"k": null, "k": null}]])"},
        {"duplicate after a nested object closed", R"({"k": {"k": 1}, "x": 2, "k": 3})"},
        {"text after the value", R"({"a": 1} x)"},
        {"second value", "{} {}"},
        {"invalid UTF-8 in a string", "{\"a\": \"\xFF\"}"},
        {"NUL before the value", std::string("\0{}", 3)},
        {"no value", " \n "},
        {"lone surrogate escape", R"(["\ud800"])"},
        {"comment", "{} // note"},
        {"non-breaking space around the value", NBSP + "{}"},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_json_strict(c.text).ok()) << c.why;
    EXPECT_EQ(parse_json_strict(R"({"a": {"k": 1, "k": 2}})").error(), "duplicate field `k`");
}

// `levels` arrays inside one object member: {"x":[[...]]}.
std::string nested(std::size_t levels) {
    return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(JsonDepth, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    struct Case {
        const char* why;
        std::string text;
        bool within;
    } cases[] = {
        {"exactly the limit", "{\"x\":" + std::string(MAX_JSON_DEPTH - 1, '[') + std::string(MAX_JSON_DEPTH - 1, ']') + "}",
         true},
        {"one level more", nested(MAX_JSON_DEPTH), false},
        {"objects count as well", std::string(MAX_JSON_DEPTH + 1, '{'), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"an escaped backslash does end it", "[\"\\\\\"," + std::string(1000, '[') + "]", false},
        {"siblings do not add up", "[" + std::string(2000, ' ') + [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "[[]],";
             return s;
         }() + "0]",
         true},
        {"stray closing brackets do not buy depth", std::string(1000, ']') + std::string(MAX_JSON_DEPTH + 1, '['),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(json_depth_within_limit(c.text), c.within) << c.why;
}

TEST(JsonDepth, BothParsesRefuseAVeryDeepValueWithTheText) {
    const std::string deep = nested(200000);
    for (auto parsed : {parse_json(deep), parse_json_strict(deep)}) {
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), "JSON trop imbriqué (plus de 256 niveaux)");
    }
    auto at_limit = parse_json_strict(nested(MAX_JSON_DEPTH - 1));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(dump_json(*at_limit), nested(MAX_JSON_DEPTH - 1));
}

// An object of `count` members "k<n>": <n>, in an order that is not the keys' sorted order.
std::string many_key_object(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = (i * 7919) % count;  // 7919 is prime: every n once
        text += (i ? ",\"k" : "\"k") + std::to_string(n) + "\":" + std::to_string(n);
    }
    return text + "}";
}

// Objects with many members (gateway messages, the update feed, platform replies) are read in
// linear time (bench/json_bench.cpp keeps the figure) and keep their order.
TEST(JsonManyKeys, AnObjectOfEightyThousandMembersKeepsItsOrder) {
    const std::string text = many_key_object(80000);
    EXPECT_GT(text.size(), 800'000u);
    for (auto parsed : {parse_json_strict(text), parse_json(text)}) {
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->size(), 80000u);
        EXPECT_EQ(dump_json(*parsed), text);
        EXPECT_EQ(parsed->at("k79999"), 79999);
    }
    // A key given again at the end: the strict reader names it; the lenient one keeps the key at its
    // first place with its last value, as the library's own reader does.
    const std::string repeated = text.substr(0, text.size() - 1) + ",\"k0\":\"fin\"}";
    EXPECT_EQ(parse_json_strict(repeated).error(), "duplicate field `k0`");
    auto lenient = parse_json(repeated);
    ASSERT_TRUE(lenient.ok()) << lenient.error();
    EXPECT_EQ(lenient->size(), 80000u);
    EXPECT_EQ(lenient->at("k0"), "fin");
}

TEST(JsonManyKeys, TheLenientReaderBuildsWhatTheLibrarysReaderBuilds) {
    // Small and middling objects (the index of keys starts past a few members), nested, with keys
    // given again at several depths.
    for (const std::string& text : {
             std::string(R"({"a":1,"b":{"a":2,"a":3},"a":[{"x":1,"x":{"y":2}}],"c":null,"b":4})"),
             many_key_object(40).insert(1, R"("k3":"avant",)").insert(1, R"("k39":{"k39":[1]},)"),
             many_key_object(2000).insert(1, R"("k1999":"avant",)") + "",
         }) {
        auto ours = parse_json(text);
        ASSERT_TRUE(ours.ok()) << ours.error();
        EXPECT_EQ(dump_json(*ours), dump_json(Json::parse(text))) << text.substr(0, 80);
    }
}

TEST(EnvStore, ExistenceIsSeparateFromHavingAUsableValue) {
    const std::string empty = "ORVEL_TEST_ENV_EMPTY", bytes = "ORVEL_TEST_ENV_BYTES", none = "ORVEL_TEST_ENV_NONE";
    env::set(empty, "");
    env::set(bytes, "caf\xE9");  // Latin-1, not UTF-8
    env::unset(none);

    EXPECT_TRUE(env::exists(empty));
    EXPECT_EQ(env::get(empty), std::optional<std::string>(""));

    EXPECT_TRUE(env::exists(bytes));
    EXPECT_EQ(env::get(bytes), std::nullopt);
    EXPECT_EQ(env::raw(bytes), std::optional<std::string>("caf\xE9"));

    EXPECT_FALSE(env::exists(none));
    EXPECT_EQ(env::raw(none), std::nullopt);

    bool listed = false;
    for (const auto& line : env::child_environment()) listed = listed || line == empty + "=";
    EXPECT_TRUE(listed);

    env::unset(empty);
    env::unset(bytes);
    EXPECT_FALSE(env::exists(empty));
    EXPECT_FALSE(env::exists(bytes));
}

}  // namespace
}  // namespace orvel
