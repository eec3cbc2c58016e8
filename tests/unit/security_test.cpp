/*
 * Checks the security layer. installKeys and ValidDeviceCredential are tried on malformed keys.
 * readKeySettings takes each key from the environment first and from a key file next, and the file
 * must be readable by its owner only. Tokens issued by GenerateToken are run through
 * ValidateToken, and Bearer reads the Authorization header. The tests change process-wide state
 * (the installed keys and environment variables), so each installs what it needs and unsets the
 * variables it set.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "api/security.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace orx::api {
namespace {

// Current Unix time in whole seconds, the unit of the exp, nbf and iat claims built below.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Wraps claim text in braces: payload(R"("username":"u")") gives {"username":"u"}.
std::string payload(const std::string& extra) { return "{" + extra + "}"; }

http::Request withAuthorization(const std::string& value) {
    http::Request r;
    r.set(http::field::authorization, value);
    return r;
}

}  // namespace

TEST(Keys, InstallChecks) {
    const std::string a = test::kAuthKeyHex, d = test::kDeviceKeyHex;
    struct Case {
        std::string auth, device, error;
    } cases[] = {
        {"", d, "auth key (ORX_AUTH_KEY) is missing or invalid: it must be 64 hexadecimal digits"},
        {a.substr(2), d, "auth key (ORX_AUTH_KEY) is missing or invalid: it must be 64 hexadecimal digits"},
        {a + "00", d, "auth key (ORX_AUTH_KEY) is missing or invalid: it must be 64 hexadecimal digits"},
        {"zz" + a.substr(2), d, "auth key (ORX_AUTH_KEY) is missing or invalid: it must be 64 hexadecimal digits"},
        {a, d.substr(1), "device key (ORX_DEVICE_KEY) is missing or invalid: it must be 64 hexadecimal digits"},
        {a, "", "device key (ORX_DEVICE_KEY) is missing or invalid: it must be 64 hexadecimal digits"},
        {a, a, "auth and device keys must differ"},
        {a, "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100", ""},
    };
    // A key must be exactly 64 hexadecimal digits: two digits fewer, two more, or a non-hex prefix
    // all fail the same check. The two keys must also differ, and an upper-case key is accepted by
    // installKeys.
    for (const auto& c : cases) {
        auto s = installKeys({c.auth, c.device});
        if (c.error.empty()) {
            EXPECT_TRUE(s);
        } else {
            ASSERT_FALSE(s) << c.auth << " " << c.device;
            EXPECT_EQ(s.error().message, c.error);
        }
    }
    // An upper-case device key setting: only the lower-case text is accepted.
    EXPECT_TRUE(ValidDeviceCredential(d));
    std::string upper = d;
    // The unsigned char cast keeps std::toupper defined for every byte value.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Only the exact 64-character lower-case text passes; an upper-cased copy, one digit fewer or
    // more, and the empty string all fail.
    EXPECT_FALSE(ValidDeviceCredential(upper));
    EXPECT_FALSE(ValidDeviceCredential(d.substr(1)));
    EXPECT_FALSE(ValidDeviceCredential(d + "0"));
    EXPECT_FALSE(ValidDeviceCredential(""));
}

TEST(Keys, EnvironmentThenKeyFile) {
    test::TempDir dir;
    auto file = dir.path / "keys";
    {
        // The file allows comment lines and spaces around the name and the "=", as the device line
        // shows.
        std::ofstream out(file);
        out << "# keys\nORX_AUTH_KEY=" << test::kAuthKeyHex << "\n ORX_DEVICE_KEY = " << test::kDeviceKeyHex << "\n";
    }
    ::chmod(file.c_str(), 0600);
    ::setenv("ORX_KEY_FILE", file.c_str(), 1);
    ::unsetenv("ORX_AUTH_KEY");
    ::unsetenv("ORX_DEVICE_KEY");
    // ORX_KEY_FILE points at the 0600 file and both key variables are cleared, so both keys must
    // come from the file.
    auto s = readKeySettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->authKeyHex, test::kAuthKeyHex);
    EXPECT_EQ(s->deviceKeyHex, test::kDeviceKeyHex);

    // An auth key of 64 'a' digits in the environment replaces only the auth key; the device key
    // still comes from the file.
    std::string envAuth(64, 'a');
    ::setenv("ORX_AUTH_KEY", envAuth.c_str(), 1);  // the environment wins per key
    s = readKeySettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->authKeyHex, envAuth);
    EXPECT_EQ(s->deviceKeyHex, test::kDeviceKeyHex);
    ::unsetenv("ORX_AUTH_KEY");

    ::chmod(file.c_str(), 0644);
    // After chmod 0644 the file is readable by others, and readKeySettings refuses it with the
    // path in the message.
    s = readKeySettings();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "key file " + file.string() + " must have permission 0600 (it is readable by others)");

    ::setenv("ORX_KEY_FILE", (dir.path / "absent").c_str(), 1);
    // A key file that does not exist leaves no auth key, so InitSecurity fails with a message
    // about it.
    auto init = InitSecurity();
    ASSERT_FALSE(init);
    EXPECT_NE(init.error().message.find("auth key"), std::string::npos);
    ::unsetenv("ORX_KEY_FILE");
}

TEST(Tokens, IssuedTokenHasTheFixedShape) {
    test::installTestKeys();
    // The name contains '<' and '>' to show it is carried unchanged into both the username and the
    // subject claims.
    auto token = GenerateToken("op<1>");
    ASSERT_TRUE(token);
    auto parts = std::vector<std::string>{};
    size_t start = 0;
    // Splits on '.' into the header, payload and signature segments; the token must have exactly
    // three.
    for (size_t dot; (dot = token->find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(token->substr(start, dot - start));
    parts.push_back(token->substr(start));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");  // {"alg":"HS256","typ":"JWT"}
    auto claims = ValidateToken(*token);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->Username, "op<1>");
    EXPECT_EQ(claims->Subject, "op<1>");
    ASSERT_TRUE(claims->ExpiresAt && claims->IssuedAt);
    // The token lives 604800 seconds, seven days, counted from its issue time.
    EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 604800);
    // The issue time must be within two seconds of now, which allows for a second boundary between
    // issuing and checking.
    EXPECT_LE(std::abs(*claims->IssuedAt - now()), 2);
    // A same token re-signed with another auth key is refused.
    ASSERT_TRUE(installKeys({std::string(64, '1'), test::kDeviceKeyHex}));
    EXPECT_FALSE(ValidateToken(*token));
    test::installTestKeys();
    EXPECT_TRUE(ValidateToken(*token));
}

TEST(Tokens, ValidationRules) {
    test::installTestKeys();
    const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
    // Builds the exp claim text; exp(100) gives "exp":100.
    auto exp = [](std::int64_t t) { return "\"exp\":" + std::to_string(t); };
    // signToken builds a token from the given header and payload JSON; "good" has a username and
    // an exp one minute ahead.
    std::string good = signToken(hs256, payload(R"("username":"u",)" + exp(now() + 60)));
    struct Case {
        std::string name, token;
        bool valid;
    } cases[] = {
        {"good", good, true},
        {"HS384 header", signToken(R"({"alg":"HS384","typ":"JWT"})", payload(R"("username":"u",)" + exp(now() + 60))), false},
        {"alg none", signToken(R"({"alg":"none"})", payload(R"("username":"u",)" + exp(now() + 60))), false},
        {"expired a second ago", signToken(hs256, payload(R"("username":"u",)" + exp(now() - 1))), false},
        {"no exp", signToken(hs256, payload(R"("username":"u")")), false},
        {"empty username", signToken(hs256, payload(R"("username":"",)" + exp(now() + 60))), false},
        {"not yet valid", signToken(hs256, payload(R"("username":"u","nbf":)" + std::to_string(now() + 60) + "," + exp(now() + 120))), false},
        {"iat in the future is not examined", signToken(hs256, payload(R"("username":"u","iat":)" + std::to_string(now() + 600) + "," + exp(now() + 60))), true},
        {"exp as string", signToken(hs256, payload(R"("username":"u","exp":"99999999999")")), false},
        {"tampered payload", good.substr(0, good.find('.') + 1) + "eyJ1c2VybmFtZSI6IngifQ" + good.substr(good.rfind('.')), false},
        {"two parts", good.substr(0, good.rfind('.')), false},
        {"empty", "", false},
        {"leading space", " " + good, false},
    };
    // The refused cases are a header other than HS256, a missing or string exp, an empty username,
    // and an exp one second past. Also refused are an nbf in the future, a new payload under the
    // old signature, two segments, an empty string and a leading space. An iat in the future alone
    // does not refuse.
    for (const auto& c : cases) {
        auto r = ValidateToken(c.token);
        EXPECT_EQ(r.has_value(), c.valid) << c.name;
        // Every refusal in the table reports this same text, so the cause cannot be told from the
        // message.
        if (!r) EXPECT_EQ(r.error().message, "invalid or expired login token");
    }
}

TEST(Tokens, BearerTakesTheTokenUntouched) {
    struct Case {
        std::string header, token;
    } cases[] = {
        {"Bearer abc", "abc"}, {"Bearer  abc", " abc"}, {"Bearer ", ""},
        {"bearer abc", ""},    {"Bearer\tabc", ""},     {"Bearer", ""}, {"Basic abc", ""},
    };
    // Only the case-sensitive prefix "Bearer" with one space counts. Everything after it is
    // returned untouched, so a second space stays in the token and "Bearer " alone gives an empty
    // token.
    for (const auto& c : cases) EXPECT_EQ(Bearer(withAuthorization(c.header)), c.token) << c.header;
    // A request without an Authorization header also gives an empty token.
    EXPECT_EQ(Bearer(http::Request{}), "");
}

}  // namespace orx::api
