/*
 * Pins down the rules that decide who may reach the view server and what it hands out: listen
 * addresses, loopback detection, admitted origins, tokens, file lookup and content types. Most
 * tests run a table of inputs through one function and print the offending input on a mismatch.
 * The file lookup tests share a fixture that builds a real folder tree on disk, because the
 * answers depend on which files and links exist.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "view/access_rules.h"

namespace lirex::view {
namespace {

TEST(ListenAddress, NumericAddressesWithAPortOnly)
{
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        uint16_t port;
    };
    // An IPv6 host needs brackets, since in ::1:80 the port cannot be told from the address; the
    // parsed host comes back without them. 65535 is the highest port and 65536 is refused rather
    // than wrapped to 0. localhost is the one name accepted.
    const Case cases[] = {
        {"127.0.0.1:8765", true, "127.0.0.1", 8765}, {"[::1]:0", true, "::1", 0},
        {"localhost:80", true, "localhost", 80},     {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"127.0.0.1", false, "", 0},                 {"127.0.0.1:65536", false, "", 0},
        {"example.com:80", false, "", 0},            {"::1:80", false, "", 0},
        {":80", false, "", 0},                       {"127.0.0.1:8x", false, "", 0},
        {"127.0.0.1:", false, "", 0},                {"[::1]80", false, "", 0},
    };
    for (const auto& c : cases) {
        const auto a = parse_listen_address(c.text);
        // ASSERT ends the test at the first wrong verdict, while the EXPECTs below let the loop go
        // on.
        ASSERT_EQ(a.has_value(), c.valid) << c.text;
        if (a) {
            EXPECT_EQ(a->host, c.host) << c.text;
            EXPECT_EQ(a->port, c.port) << c.text;
        }
    }
}

TEST(ListenAddress, LoopbackIsOnlyThisMachine)
{
    for (const char* host : {"127.0.0.1", "127.255.0.3", "::1", "localhost"})
        EXPECT_TRUE(is_loopback(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.168.1.2", "128.0.0.1", "::ffff:10.0.0.1"})
        EXPECT_FALSE(is_loopback(host)) << host;
    EXPECT_EQ(origin_of("::1", 8765), "http://[::1]:8765");
}

TEST(OriginPolicy, AbsentOwnOrAllowedOnly)
{
    const OriginPolicy policy({"https://app.example.test"});
    struct Case {
        const char* origin;
        const char* host;
        bool admitted;
    };
    // An own origin must agree with Host in scheme, name and port, so port 9999 or https alone is
    // enough to refuse. A listed origin matches as a whole string, not as a prefix.
    const Case cases[] = {
        {"", "127.0.0.1:8765", true},  // a native client
        {"http://127.0.0.1:8765", "127.0.0.1:8765", true},
        {"http://localhost:8765", "localhost:8765", true},
        {"http://[::1]:8765", "[::1]:8765", true},
        {"https://app.example.test", "127.0.0.1:8765", true},
        {"http://example.invalid", "127.0.0.1:8765", false},
        {"null", "127.0.0.1:8765", false},
        {"http://127.0.0.1:9999", "127.0.0.1:8765", false},
        {"https://127.0.0.1:8765", "127.0.0.1:8765", false},
        {"https://app.example.test.evil", "127.0.0.1:8765", false},
        // A name the attacker points at this machine: Host and Origin
        // agree, and still it is not the page's own.
        {"http://rebind.example.invalid:8765", "rebind.example.invalid:8765", false},
        {"http://127.0.0.1:8765", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy.admits(c.origin, c.host), c.admitted) << c.origin << " from " << c.host;
}

TEST(Token, RandomHexComparedWhole)
{
    const std::string a = make_token();
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, make_token());
    EXPECT_TRUE(tokens_equal(a, a));
    // The last entry changes just the final digit, to e when it was f and to f otherwise, so it
    // differs from the token whatever was drawn.
    for (const std::string& wrong : {std::string(), a.substr(0, 63), a + "0", std::string(64, '0'),
                                     a.substr(0, 63) + (a.back() == 'f' ? "e" : "f")})
        EXPECT_FALSE(tokens_equal(wrong, a)) << wrong;
    EXPECT_FALSE(tokens_equal("", ""));  // a server without a token admits no change
}

class ServedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/lirex-view-rules-XXXXXX";
        base_ = mkdtemp(pattern);
        std::filesystem::create_directories(base_ / "web/sub");
        // Each temporary stream closes at the end of its statement, so the contents are on disk
        // before a test reads them.
        std::ofstream(base_ / "web/index.html") << "page";
        std::ofstream(base_ / "web/sub/a b.js") << "js";
        std::ofstream(base_ / "secret.txt") << "secret";
        std::filesystem::create_symlink(base_ / "secret.txt", base_ / "web/link.js");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    std::string root() const { return (base_ / "web").string(); }
    std::filesystem::path base_;
};

TEST_F(ServedFolder, FilesInsideOnly)
{
    EXPECT_EQ(resolve_under(root(), "/"), root() + "/index.html");
    EXPECT_EQ(resolve_under(root(), "/sub/a%20b.js"), root() + "/sub/a b.js");
    // Dot segments are refused, not normalised: /./index.html names an existing file and still
    // gets nothing. Percent escapes are judged by what they decode to, so %2e%2e counts as two
    // dots.
    for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/%2E%2E/../secret.txt", "/sub%2f..%2f..%2fsecret.txt",
                             "/sub/..", "/./index.html", "//index.html", "/sub\\..\\..\\secret.txt", "/index.html%00",
                             "/%zz", "/%2", "/missing.html", "/sub", "index.html", "",
                             // a link inside the folder to a file outside it
                             "/link.js"})
        EXPECT_FALSE(resolve_under(root(), path).has_value()) << path;
}

TEST(ContentType, KnownKindsOnly)
{
    EXPECT_EQ(content_type_of("/x/view.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_of("/x/index.html"), "text/html; charset=utf-8");
    EXPECT_FALSE(content_type_of("/etc/passwd").has_value());
    // The last extension decides, here .map, not the .js before it.
    EXPECT_FALSE(content_type_of("/x/a.js.map").has_value());
}

}  // namespace
}  // namespace lirex::view
