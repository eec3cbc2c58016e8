/*
 * Checks the JSON and text helpers against exact output text. json::write escapes '<', '&' and '>'
 * and can sort keys or indent. parseDocument needs the whole input to be one value, while
 * parseFirstValue ignores what follows the first value. The Fields reader matches keys without
 * regard to case. text::trimSpace removes ASCII and Unicode space from both ends. Any change to
 * escaping, layout or error messages shows up here.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "util/json.hpp"
#include "util/text.hpp"

namespace orx {

TEST(Json, WritesEscapedAndOptionallySorted) {
    boost::json::object o;
    o["z"] = "<a&b>";
    o["a"] = 1;
    o["m"] = boost::json::array{true, nullptr, 1.5};
    EXPECT_EQ(json::write(o), R"({"z":"\u003ca\u0026b\u003e","a":1,"m":[true,null,1.5]})");
    EXPECT_EQ(json::write(o, {.sortKeys = true}), R"({"a":1,"m":[true,null,1.5],"z":"\u003ca\u0026b\u003e"})");
    boost::json::object nested;
    nested["b"] = boost::json::object{{"z", 1}, {"a", 2}};
    nested["a"] = 0;
    EXPECT_EQ(json::write(nested, {.sortKeys = true}), R"({"a":0,"b":{"z":1,"a":2}})");  // records keep their order
    // With indent 2 each member and array element gets its own line, each nested level adds two
    // spaces, and a space follows every colon.
    EXPECT_EQ(json::write(o, {.sortKeys = true, .indent = 2}),
              "{\n  \"a\": 1,\n  \"m\": [\n    true,\n    null,\n    1.5\n  ],\n  \"z\": \"\\u003ca\\u0026b\\u003e\"\n}");
    EXPECT_EQ(json::write(boost::json::string("line\n\x01\xe2\x80\xa8")), R"("line\n\u0001\u2028")");
}

TEST(Json, DocumentVersusFirstValue) {
    EXPECT_TRUE(json::parseDocument(R"( {"a":1} )"));
    auto trailing = json::parseDocument(R"({"a":1} x)");
    ASSERT_FALSE(trailing);
    // Text after the value is refused with a message naming the first extra character; empty input
    // gets its own end-of-input message.
    EXPECT_EQ(trailing.error().message, "invalid character 'x' after top-level value");
    EXPECT_EQ(json::parseDocument("").error().message, "unexpected end of JSON input");
    // parseFirstValue stops after the first complete value, so the same trailing "x" passes, while
    // an object cut short still fails.
    EXPECT_TRUE(json::parseFirstValue(R"({"a":1} x)"));
    EXPECT_FALSE(json::parseFirstValue("{\"a\":"));
}

TEST(Json, LenientFields) {
    auto doc = json::parseDocument(R"({"USERNAME":"a","username":"b","Count":7,"n":null,"x":"y"})");
    ASSERT_TRUE(doc);
    auto f = json::Fields::of(*doc, "R");
    ASSERT_TRUE(f);
    std::string name = "keep", missing = "keep", n = "keep";
    std::int64_t count = 0;
    // "userName" matches both "USERNAME" and "username" because keys are compared without regard
    // to case.
    EXPECT_TRUE(f->text("userName", name));
    EXPECT_EQ(name, "b");  // the last matching key wins
    // A missing key counts as success and leaves the target as it was.
    EXPECT_TRUE(f->text("absent", missing));
    EXPECT_EQ(missing, "keep");
    EXPECT_TRUE(f->text("n", n));
    EXPECT_EQ(n, "keep");  // null leaves the field
    EXPECT_TRUE(f->integer("count", count));
    EXPECT_EQ(count, 7);
    // A type mismatch fails, and the message names the record given to Fields::of ("R") and the
    // key as the document spells it.
    auto wrong = f->integer("x", count);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "json: cannot unmarshal string into field R.x of type int");
    // Fields::of needs an object; an array yields no reader.
    EXPECT_FALSE(json::Fields::of(boost::json::array{}, "R"));
}

TEST(Text, TrimsUnicodeSpace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b\t\n", "a b"},
        {"\xe3\x80\x80name\xc2\xa0", "name"},  // ideographic space, no-break space
        {"\xe2\x80\x83", ""},                   // em space alone
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},       // a Chinese character is not space
        {"x\xe3\x80", "x\xe3\x80"},             // a cut sequence is kept
    };
    // Trimming works on both ends only, so the inner space in "a b" stays; each failure prints its
    // input.
    for (auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.out) << c.in;
}

}  // namespace orx
