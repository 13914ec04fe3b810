// host_unit_test.cpp: the host's platform-free parts against the real
// compiled-in configuration: opening scope, grant, policy header, page
// store and its lookup, bridge messages, responder, menus and the
// compositing choice.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "host/app.h"
#include "host/bridge_protocol.h"
#include "host/csp.h"
#include "host/operations.h"
#include "host/page_server.h"
#include "host/permissions.h"
#include "host/process_tuning.h"
#include "host/rendering.h"
#include "product.h"

namespace kmr::host_test {
// Calls the host's decision code directly and compares its answers and error texts with tables of
// expected results. The permission, operation and page tests start from the compiled-in
// configuration, so a change there has to be matched here. RecordingTarget takes the place of a
// window and shows which call an operation led to. The page tests decompress the stored files and
// hash the resulting text again, which ties the script hash in the policy to the bytes that are
// served. The tests share helpers but no changing state, so they can run in any order.
host::PageStore rewritten_store();  // generated from pages/station.js, host 10.20.30.40
}

namespace {

using kmr::host::Json;
namespace host = kmr::host;
namespace config = kmr::config;

// Binary mode keeps the line ends as they are, since the result is compared byte for byte with the
// stored pages. A file that cannot be opened reads as an empty string.
std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(KMR_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A SHA-256 digest has 32 bytes, which make 44 base64 characters. EVP_EncodeBlock also writes a
// closing NUL, which its return value leaves out, so 45 of the 64 bytes are used.
std::string sha256_base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), n);
}

// Built from the configured grants and scope instead of sample ones, so the tests that use it
// check what the program is really set up to allow.
host::Permissions real_permissions() {
    auto p = host::Permissions::create(config::grants(), config::opening_scope());
    EXPECT_TRUE(p.has_value());
    return std::move(p).value();
}

// ------------------------------------------------------------ opening scope

TEST(OpeningScope, AcceptsAndRefusesTheConfiguredUrls) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://www.twitch.tv/kalimora", true},
        {"http://127.0.0.1:8020/stream", true},
        {"https://ab", true},
        {"mailto:xy", true},
        {"tel:12", true},
        {"https://a", false},   // one word character and nothing after it
        {"https://", false},    // nothing after the scheme part
        {"http://", false},
        {"mailto:x", false},
        {"mailto:", false},
        {"tel:1", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"ftp://example.org/x", false},
        {"HTTPS://example.org", false},  // the pattern is case-sensitive
        {" https://example.org", false},
        {"https://-bad", false},
        {"", false},
    };
    auto permissions = real_permissions();
    for (const auto& c : cases) {
        kmr::Status s = permissions.check_url(c.url);
        EXPECT_EQ(s.has_value(), c.allowed) << c.url;
        // The error is read only on a refusal, so a URL that is wrongly accepted fails the check
        // above without touching an error that is not there. The message starts with the URL as
        // given, so for the empty one it starts with a space.
        if (!s) {
            EXPECT_EQ(s.error().message, std::string(c.url) + " is not allowed by the opening scope");
        }
    }
}

// -------------------------------------------------------------------- grant

TEST(Grant, AllowsTheGrantedWindowOperationsOfWindowMainOnly) {
    auto permissions = real_permissions();
    // Each operation is tried three times, changing one argument at a time from the accepted call.
    // A refusal can therefore be put down to the window label or to the flag alone.
    for (const char* op : {"window.set_size", "window.hide", "window.show", "window.minimize",
                           "window.close", "window.set_always_on_top", "window.set_focus",
                           "window.start_dragging", "window.toggle_maximize", "opener.open_url",
                           "window.inner_size", "window.is_visible"}) {
        EXPECT_TRUE(permissions.check(op, "main", true).has_value()) << op;
        EXPECT_FALSE(permissions.check(op, "other", true).has_value()) << op;
        EXPECT_FALSE(permissions.check(op, "main", false).has_value()) << op;
    }
}

TEST(Grant, RefusesOperationsOutsideTheTableNamingThem) {
    auto permissions = real_permissions();
    // The names must match in full and in letter case: `window.SET_SIZE` is refused although
    // `window.set_size` is granted. `audio_play` is refused too, as it is a command and not an
    // entry of the operations table.
    for (const char* op : {"window.set_title", "window.set_position", "audio_play", "get_version",
                           "window.SET_SIZE", "", "shell.execute"}) {
        kmr::Status s = permissions.check(op, "main", true);
        ASSERT_FALSE(s.has_value()) << op;
        EXPECT_EQ(s.error().message, std::string(op) + " not allowed");
    }
}

// A window that records which of its operations ran.
class RecordingTarget : public host::OperationTarget {
public:
    mutable std::vector<std::string> calls;  // the getters, const, record too

    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    void set_focus() override { calls.push_back("set_focus"); }
    void minimize() override { calls.push_back("minimize"); }
    void close() override { calls.push_back("close"); }
    // The arguments become part of the recorded text, for example `set_size 360x48`, so one string
    // comparison covers both the call and the values that reached it.
    void set_size(int width, int height) override {
        calls.push_back("set_size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void set_always_on_top(bool on) override { calls.push_back(on ? "set_always_on_top on" : "set_always_on_top off"); }
    void start_dragging() override { calls.push_back("start_dragging"); }
    void toggle_maximize() override { calls.push_back("toggle_maximize"); }
    // The comma expression records the call first and then yields the fixed answer. The getters
    // below work the same way, and their answers are what the operation tests expect back.
    bool is_visible() const override { return record("is_visible"), true; }
    bool is_minimized() const override { return record("is_minimized"), false; }
    bool is_maximized() const override { return record("is_maximized"), false; }
    bool is_always_on_top() const override { return record("is_always_on_top"), false; }
    Json inner_size() const override { return record("inner_size"), Json{{"width", 400}, {"height", 460}}; }
    Json outer_position() const override { return record("outer_position"), Json{{"x", 1}, {"y", 2}}; }
    int scale_factor() const override { return record("scale_factor"), 2; }
    std::string title() const override { return record("title"), "Kalimora Player"; }
    // Only notes the URL and reports success; nothing is opened while the tests run.
    kmr::Status open_url(const std::string& url) override {
        calls.push_back("open_url " + url);
        return kmr::ok();
    }

private:
    void record(const char* call) const { calls.push_back(call); }
};

// Each row of the operations table is granted to `main`, dispatched to its
// window and offered by the bridge script; a name outside it is none of the three.
TEST(Operations, GrantDispatcherAndBridgeAreMadeFromTheOneTable) {
    auto permissions = real_permissions();
    const std::string script = host::bridge_script("kalimora://app", "abc123");
    // One object with the arguments of all the operations that take any, so the loop can run each
    // table row without knowing what it needs. The values have to be acceptable to the handlers,
    // or the row would fail.
    const Json args = {{"width", 360}, {"height", 48}, {"on", true}, {"url", "https://ab"}};
    std::set<std::string> names;
    for (const host::Operation& operation : host::operations()) {
        const std::string name(operation.name);
        // insert() returns false in `second` when the name is already in the set. Without this
        // check a doubled row would go unnoticed, because the set holds it once.
        EXPECT_TRUE(names.insert(name).second) << name << " is in the table twice";
        EXPECT_TRUE(permissions.check(name, "main", true).has_value()) << name;
        // A fresh window for each operation, so that exactly one recorded call means this
        // operation reached the window once and did nothing else to it.
        RecordingTarget window;
        auto answer = host::run_operation(window, name, args);
        // The text after << is evaluated only when the check fails, so error() is not read on a
        // result that holds a value.
        EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error().message;
        EXPECT_EQ(window.calls.size(), 1u) << name;
        // The quotes are part of the search, so a name that is only the beginning of a longer one
        // in the script does not count as found.
        EXPECT_NE(script.find("\"" + name + "\""), std::string::npos) << name << " is not in the bridge";
    }
    // The window changes, the queries and the opener the configuration grants.
    EXPECT_EQ(names.size(), 18u);
    // Each table name was found to be granted above, so equal counts leave no room for a grant
    // without an operation.
    EXPECT_EQ(config::grants().size(), names.size());

    for (const char* name : {"window.set_title", "window.set_position", "window.is_focused"}) {
        EXPECT_FALSE(permissions.check(name, "main", true).has_value()) << name;
        RecordingTarget window;
        // These names get the same arguments as the real operations, so the refusal comes from the
        // name. The empty call list shows that the window was not touched.
        auto answer = host::run_operation(window, name, args);
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error().message, std::string("unknown operation ") + name);
        EXPECT_TRUE(window.calls.empty()) << name;
        // Searched without quotes, unlike above: the name must not occur in the script in any
        // form.
        EXPECT_EQ(script.find(name), std::string::npos) << name;
    }
}

// What each operation does to its window and answers, and how a bad
// argument is refused before the window is touched.
TEST(Operations, HandlersActOnTheirWindowAndCheckTheirArguments) {
    // A null `error` marks a row that must succeed, and a null `answer` then stands for an
    // operation that returns nothing. Sizes are rounded, so 359.6 arrives as 360. A zero width, a
    // missing key and a value of the wrong type each have their own message, and the number 1 is
    // not taken for a boolean.
    const struct {
        const char* name;
        Json args;
        std::vector<std::string> calls;
        Json answer;
        const char* error;
    } cases[] = {
        {"window.set_size", {{"width", 359.6}, {"height", 48}}, {"set_size 360x48"}, nullptr, nullptr},
        {"window.set_size", {{"width", 0}, {"height", 48}}, {}, nullptr,
         "invalid args `width` for window.set_size: out of range"},
        {"window.set_size", {{"width", 360}}, {}, nullptr,
         "invalid args `height` for window.set_size: missing required key"},
        {"window.set_always_on_top", {{"on", false}}, {"set_always_on_top off"}, nullptr, nullptr},
        {"window.set_always_on_top", {{"on", 1}}, {}, nullptr,
         "invalid args `on` for window.set_always_on_top: expected a boolean, found number"},
        {"opener.open_url", {{"url", 7}}, {}, nullptr,
         "invalid args `url` for opener.open_url: expected a string, found number"},
        {"window.close", Json::object(), {"close"}, nullptr, nullptr},
        {"window.inner_size", Json::object(), {"inner_size"}, {{"width", 400}, {"height", 460}}, nullptr},
        {"window.scale_factor", Json::object(), {"scale_factor"}, 2, nullptr},
        {"window.title", Json::object(), {"title"}, "Kalimora Player", nullptr},
        {"window.is_visible", Json::object(), {"is_visible"}, true, nullptr},
    };
    for (const auto& c : cases) {
        RecordingTarget window;
        auto answer = host::run_operation(window, c.name, c.args);
        // Compared for failing rows as well: their expected list is empty, which proves that the
        // arguments are checked before the window is called.
        EXPECT_EQ(window.calls, c.calls) << c.name << " " << c.args;
        if (c.error) {
            ASSERT_FALSE(answer.has_value()) << c.name;
            EXPECT_EQ(answer.error().message, c.error);
        } else {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message;
            EXPECT_EQ(answer.value(), c.answer) << c.name;
        }
    }
}

TEST(Grant, InvalidScopePatternIsAnError) {
    // A bad pattern is reported when the permissions are created, not at the first URL check. The
    // empty grant list plays no part in it.
    auto p = host::Permissions::create({}, "(unclosed");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "invalid opening scope: (unclosed");
}

// --------------------------------------------------------------- page store

constexpr const char* kFallbackVersion = "const FALLBACK_VERSION = \"";

// `text` without the line that holds `marker`, if there is one.
std::string without_line_of(std::string text, const std::string& marker) {
    // Finds the first occurrence only, and returns text without the marker unchanged. Files that
    // carry no version line are therefore compared in full.
    const auto at = text.find(marker);
    if (at == std::string::npos) return text;
    const auto start = text.rfind('\n', at) + 1;  // npos + 1 is the first line's 0
    // The newline itself stays, so `a`, marker line, `b` becomes `a`, empty line, `b`. When the
    // marker is on a last line without a newline, the length is larger than the rest of the text
    // and erase() stops at the end.
    return text.erase(start, text.find('\n', at) - start);
}

TEST(PageStore, DecompressedFilesEqualTheirSources) {
    auto store = config::page_store();
    // The four files of the table below plus the four scaled logos, which have their own test. A
    // file added to the pages changes this count.
    ASSERT_EQ(store.files.size(), 8u);
    struct Expect {
        const char* key;
        const char* source;
        const char* media_type;
    } expected[] = {{"/index.html", "src/index.html", "text/html"},
                    {"/style.css", "src/style.css", "text/css"},
                    {"/main.js", "src/main.js", "text/javascript"},
                    {"/logo.png", "src/logo.png", "image/png"}};
    for (const auto& e : expected) {
        auto file = std::find_if(store.files.begin(), store.files.end(),
                                 [&](const host::PageFile& f) { return f.key == e.key; });
        ASSERT_NE(file, store.files.end()) << e.key;
        EXPECT_EQ(file->media_type, e.media_type);
        // No file has hashes of its own here; the script's hash is kept in the list that applies
        // to every page.
        EXPECT_TRUE(file->script_hashes.empty()) << e.key;
        auto bytes = host::brotli_decompress(file->brotli);
        ASSERT_TRUE(bytes.has_value()) << e.key;
        std::string text(bytes->begin(), bytes->end());
        // A script built for another station differs from its source on purpose. Only its stream
        // URL is checked then, and `continue` skips both the comparison and the size check.
        if (std::string(e.key) == "/main.js" && std::string(KMR_STATION_HOST) != "") {
            // Built for another station: the stream URL points at its host.
            EXPECT_NE(text.find("://" KMR_STATION_HOST ":8020/stream"), std::string::npos);
            continue;
        }
        // The build writes its version into the script (checked below).
        EXPECT_EQ(without_line_of(text, kFallbackVersion), without_line_of(read_source(e.source), kFallbackVersion))
            << e.key;
        // This holds for logo.png too, although PNG data is already compressed.
        EXPECT_LT(file->brotli.size(), bytes->size()) << e.key << " is not compressed";
    }
}

// The logo's copies for each box at scales 1 and 2, made by the build from
// logo.png: square PNG files of the size their names say.
TEST(PageStore, HoldsTheLogosCopiesAtTheirSizes) {
    auto store = config::page_store();
    // The sizes are two boxes and their doubles: 28 and 56, 160 and 320.
    for (std::uint32_t size : {28u, 56u, 160u, 320u}) {
        const std::string key = "/logo-" + std::to_string(size) + ".png";
        auto file = std::find_if(store.files.begin(), store.files.end(),
                                 [&](const host::PageFile& f) { return f.key == key; });
        ASSERT_NE(file, store.files.end()) << key;
        EXPECT_EQ(file->media_type, "image/png") << key;
        auto bytes = host::brotli_decompress(file->brotli);
        ASSERT_TRUE(bytes.has_value()) << key;
        // The last header field read below takes up bytes 20 to 23. The assertion stops the test
        // before a shorter file could be read past its end.
        ASSERT_GT(bytes->size(), 24u) << key;
        // A PNG file starts with a byte that is not text, so the letters are looked for from the
        // second byte on.
        EXPECT_EQ(std::string(bytes->begin() + 1, bytes->begin() + 4), "PNG") << key;
        // PNG stores its numbers with the highest byte first. A width of 320 is stored as 0, 0, 1,
        // 64, which gives 1 * 256 + 64. Each byte is widened to 32 unsigned bits before the shift,
        // so a high first byte cannot run into a sign bit.
        auto be32 = [&](std::size_t at) {
            return std::uint32_t{(*bytes)[at]} << 24 | std::uint32_t{(*bytes)[at + 1]} << 16 |
                   std::uint32_t{(*bytes)[at + 2]} << 8 | std::uint32_t{(*bytes)[at + 3]};
        };
        // The width follows the 8-byte signature and the 4-byte length and 4-byte type of the
        // first chunk, so it starts at 16; the height is the next four bytes.
        EXPECT_EQ(be32(16), size) << key << ": width";
        EXPECT_EQ(be32(20), size) << key << ": height";
    }
}

TEST(PageStore, TheScriptCarriesTheBuildsVersionAndIsHashedAsServed) {
    auto store = config::page_store();
    auto script = std::find_if(store.files.begin(), store.files.end(), [](const auto& f) { return f.key == "/main.js"; });
    ASSERT_NE(script, store.files.end());
    auto bytes = host::brotli_decompress(script->brotli);
    ASSERT_TRUE(bytes.has_value());
    std::string text(bytes->begin(), bytes->end());
    // The closing quote and semicolon belong to the search, so a longer version that only begins
    // with the product version does not match.
    EXPECT_NE(text.find(kFallbackVersion + std::string(kmr::product_version) + "\";"), std::string::npos);
    ASSERT_EQ(store.every_page_hashes.size(), 1u);
    // The hash is taken from the decompressed text, with the version already written in. A browser
    // hashes the script it receives, so a hash of the source file would not match and the policy
    // would block the script.
    EXPECT_EQ(store.every_page_hashes[0], "'sha256-" + sha256_base64(text) + "'");
    // 8 characters for the opening quote and `sha256-`, 44 for the base64 digest and 1 for the
    // closing quote.
    EXPECT_EQ(store.every_page_hashes[0].size(), 53u);
}

TEST(PageStore, StationHostRewriteIsHashedAsRewritten) {
    auto store = kmr::host_test::rewritten_store();
    ASSERT_EQ(store.files.size(), 1u);
    auto bytes = host::brotli_decompress(store.files[0].brotli);
    ASSERT_TRUE(bytes.has_value());
    std::string text(bytes->begin(), bytes->end());
    EXPECT_NE(text.find(R"(streamUrl: "http://10.20.30.40:8020/stream")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(nowPlayingUrl: "http://10.20.30.40:9001/nowplaying.json")"), std::string::npos);
    // This URL has the same loopback host as the stream but another port. It must survive, which
    // shows that the rewrite goes by the particular URL and not by the host alone.
    EXPECT_NE(text.find(R"(otherUrl: "http://127.0.0.1:1234/")"), std::string::npos) << "only the two URLs change";
    EXPECT_EQ(text.find("127.0.0.1:8020"), std::string::npos);
    ASSERT_EQ(store.every_page_hashes.size(), 1u);
    // Holds only if the hash was made after the hosts were replaced; one made before would belong
    // to a text that is never served.
    EXPECT_EQ(store.every_page_hashes[0], "'sha256-" + sha256_base64(text) + "'");
}

// ------------------------------------------------------------ serving, CSP

// The policy every test of the page expects, with the script hash `hash`.
std::string expected_policy(const std::string& hash) {
    std::string policy = read_source("tests/support/expected-csp.txt");
    // Drops the newlines that end the text file, as the header value has none.
    policy.erase(policy.find_last_not_of('\n') + 1);
    // Replaces the first placeholder only. If the file holds none, find() returns npos and
    // replace() throws, so the test fails instead of comparing with a policy that lacks the hash.
    return policy.replace(policy.find("SCRIPT_HASH"), std::string("SCRIPT_HASH").size(), hash);
}

TEST(PageServer, ServesThePageKeysWithMediaTypeAndPolicyOnHtmlOnly) {
    auto store = config::page_store();
    host::PageServer server(store, config::policy());
    // The hash comes from the store itself, because it changes with the script and its version.
    // That it is the right hash is checked in the page store tests.
    std::string policy = expected_policy(store.every_page_hashes.at(0));
    // The empty path and `/` both lead to the index page, and a key is also found without its
    // leading slash.
    struct Case {
        std::string path;
        const char* media_type;
        bool html;
    } cases[] = {{"", "text/html", true},          {"/", "text/html", true},
                 {"/index.html", "text/html", true}, {"index.html", "text/html", true},
                 {"/style.css", "text/css", false}, {"/main.js", "text/javascript", false},
                 {"/logo.png", "image/png", false}, {"/logo-160.png", "image/png", false},
                 {"/logo-28.png", "image/png", false}};
    for (const auto& c : cases) {
        auto page = server.serve(c.path);
        ASSERT_TRUE(page.has_value()) << c.path << ": " << page.error().message;
        EXPECT_EQ(page->media_type, c.media_type) << c.path;
        EXPECT_FALSE(page->body.empty());
        // The policy governs a document and what it loads, so it goes out with the HTML page; on
        // the other files even an empty header would fail the test.
        if (c.html)
            EXPECT_EQ(page->content_security_policy, policy) << c.path;
        else
            EXPECT_FALSE(page->content_security_policy.has_value()) << c.path;
    }
}

TEST(PageServer, AnswersNothingButThePageKeys) {
    host::PageServer server(config::page_store(), config::policy());
    // The length is given because a plain literal would end at the NUL and become the valid key
    // `/index.html`: 11 characters plus the NUL make 12.
    const std::string nul_path("/index.html\0", 12);
    // Paths are compared as they stand. Percent escapes are not decoded, dot segments not resolved
    // and queries not cut off, so `/%69ndex.html` and `/main.js?x=1` are unknown keys.
    // `/logo-100.png` has the right form but a size that is not stored.
    const std::string cases[] = {"..",
                                 "/..",
                                 "/../index.html",
                                 "/%2e%2e/index.html",
                                 "%2e%2e",
                                 "/index.html%00",
                                 nul_path,
                                 std::string("\0", 1),
                                 "/index.html/",
                                 "//index.html",
                                 "/INDEX.HTML",
                                 "/Index.html",
                                 "/index.htm",
                                 "/index.html ",
                                 "/./index.html",
                                 "/src/index.html",
                                 "/etc/passwd",
                                 "/%69ndex.html",
                                 "/main.js?x=1",
                                 "/logo-100.png",
                                 "/logo-160.PNG"};
    for (const auto& path : cases) {
        auto page = server.serve(path);
        EXPECT_FALSE(page.has_value()) << "answered " << path;
        if (!page) {
            // rfind() with position 0 can match only at the very start, so this tests for the
            // prefix.
            EXPECT_EQ(page.error().message.rfind("page file not found: ", 0), 0u);
        }
    }
}

TEST(PageServer, CorruptStoredBytesAreAnErrorNotAnAnswer) {
    // Static, so the bytes stay valid for as long as the store and the server may refer to them.
    static const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
    host::PageStore store;
    // The key is a valid one, so the lookup succeeds and the failure comes from decompressing. The
    // message then says corrupt, not missing.
    store.files.push_back({"/index.html", "text/html", garbage, {}});
    host::PageServer server(store, config::policy());
    auto page = server.serve("/index.html");
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().message, "page file /index.html is corrupt");
}

TEST(Csp, PerFileHashesFollowTheEveryPageHashesInScriptSrc) {
    // The directives keep their given order, and the extra hashes are added after the existing
    // sources of `script-src`; `default-src` stays as it is.
    host::ContentSecurityPolicy policy = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
    EXPECT_EQ(host::csp_header(policy, {"'sha256-A'", "'sha256-B'"}),
              "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'");
    // With no hashes to add, no stray space may be left at the end.
    EXPECT_EQ(host::csp_header(policy, {}), "default-src 'self'; script-src 'self'");
}

// --------------------------------------------------------- bridge messages

TEST(BridgeProtocol, ParsesCallsAndRefusesForeignOrMalformedOnes) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    auto call = host::parse_bridge_call(
        R"({"id":1,"kind":"command","name":"audio_play","args":{"url":"u"},"token":")" + token + "\"}",
        token);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->kind, host::BridgeCall::Kind::Command);
    EXPECT_EQ(call->name, "audio_play");
    EXPECT_EQ(call->args, Json({{"url", "u"}}));

    // `op` selects an operation and `command`, as above, a command. The array sent as arguments is
    // not an error: it is replaced by an empty object, so handlers can look up keys without
    // checking the type first.
    auto op = host::parse_bridge_call(
        R"({"id":2,"kind":"op","name":"window.show","args":[1,2],"token":")" + token + "\"}", token);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->kind, host::BridgeCall::Kind::Operation);
    EXPECT_EQ(op->args, Json::object()) << "non-object arguments arrive as {}";

    // A wrong token and an absent one are told apart: the first row is well formed but foreign,
    // the second is malformed. `[]` is valid JSON and still refused, as a message has to be an
    // object.
    struct Bad {
        std::string text;
        const char* error;
    } bad[] = {
        {R"({"id":3,"kind":"command","name":"x","args":{},"token":"guess"})", "bridge call from outside the page"},
        {R"({"id":3,"kind":"command","name":"x","args":{}})", "malformed bridge message"},
        {R"({"kind":"eval","name":"x","token":")" + token + "\"}", "malformed bridge message"},
        {R"({"kind":"command","name":7,"token":")" + token + "\"}", "malformed bridge message"},
        {"not json", "malformed bridge message"},
        {"[]", "malformed bridge message"},
    };
    for (const auto& b : bad) {
        auto parsed = host::parse_bridge_call(b.text, token);
        ASSERT_FALSE(parsed.has_value()) << b.text;
        EXPECT_EQ(parsed.error().message, b.error) << b.text;
    }
}

TEST(BridgeProtocol, ScriptCarriesOriginAndTokenAsStringLiterals) {
    std::string script = host::bridge_script("kalimora://app", "abc123");
    EXPECT_NE(script.find(R"(const ORIGIN = "kalimora://app";)"), std::string::npos);
    EXPECT_NE(script.find(R"(const TOKEN = "abc123";)"), std::string::npos);
    EXPECT_EQ(script.find("@KMR_"), std::string::npos);
    // Two tokens made one after the other must differ, so a token from one call cannot pass for
    // that of another.
    auto a = host::make_bridge_token(), b = host::make_bridge_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

// ------------------------------------------------------ responder and menus

TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
    std::vector<std::pair<bool, Json>> answers;
    // Collects what the responders send, in order. It holds a reference to `answers`, which is
    // declared first and so outlives the responders in the scopes below.
    auto sink = [&](bool ok, Json value) { answers.emplace_back(ok, std::move(value)); };
    {
        host::Responder r("get_version", sink);
        // The first answer counts. The scopes matter here: a responder that reaches the end of its
        // scope unanswered sends a rejection from its destructor.
        r.resolve(kmr::product_version);
        r.reject("late");  // ignored: already answered
    }
    { host::Responder r("audio_play", sink); }
    { host::Responder("Audio_Play", sink).no_such_command(); }
    // One answer for each of the three responders. A late rejection that got through, or a second
    // one sent on destruction, would raise the count.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], std::make_pair(true, Json(kmr::product_version)));
    EXPECT_EQ(answers[1], std::make_pair(false, Json("command audio_play gave no answer")));
    // The name comes back with the letter case it was called with, so the caller can see the
    // misspelling.
    EXPECT_EQ(answers[2], std::make_pair(false, Json("unknown command Audio_Play")));
}

TEST(Menu, ItemsAndMenusAreValidated) {
    EXPECT_EQ(host::make_menu_item("", "Quit", true).error().message, "menu item id is empty");
    EXPECT_EQ(host::make_menu_item("quit", "", true).error().message, "menu item text is empty");
    auto show = host::make_menu_item("show", "Show Player", true);
    auto quit = host::make_menu_item("quit", "Quit", false);
    // Both results are dereferenced below, so the test has to stop here if either item was
    // refused.
    ASSERT_TRUE(show && quit);
    EXPECT_FALSE(quit->enabled);
    auto menu = host::make_menu({*show, *quit});
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->items.size(), 2u);
    EXPECT_EQ(host::make_menu({}).error().message, "menu has no items");
    // Items are told apart by their id. The same item twice is enough to refuse the whole menu.
    EXPECT_EQ(host::make_menu({*show, *show}).error().message, "duplicate menu item id show");
}

TEST(CommandLine, OnlyTheAutomationFlagIsRead) {
    const char* with[] = {"kalimora-player", "--foo", "--automation"};
    // Only the exact text counts: a value behind an equals sign or a different number of dashes is
    // not the flag.
    const char* without[] = {"kalimora-player", "--automation=1", "automation", "-automation"};
    EXPECT_TRUE(host::automation_requested(3, with));
    EXPECT_FALSE(host::automation_requested(4, without));
    // The flag is in the array but beyond the count of 1, so it must not be seen.
    EXPECT_FALSE(host::automation_requested(1, with));
}

TEST(Config, ContextHasTheWindowAndIdentity) {
    auto context = config::make_context();
    ASSERT_TRUE(context.has_value()) << context.error().message;
    EXPECT_EQ(context->identity.product_name, "Kalimora Player");
    EXPECT_EQ(context->identity.version, kmr::product_version);
    EXPECT_EQ(context->identity.identifier, "com.kalimora.player");
    ASSERT_EQ(context->windows.size(), 1u);
    const auto& w = context->windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Kalimora Player");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(400, 460));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(340, 400));
    EXPECT_FALSE(w.decorations);
    ASSERT_TRUE(context->default_icon.has_value());
    // 32 pixels wide and 32 high with 4 bytes each: 32 * 32 * 4 = 4,096.
    EXPECT_EQ(context->default_icon->rgba.size(), 4096u);
    EXPECT_EQ(context->default_icon->width, 32);
}

TEST(Rendering, SoftwareOrNoGlPaintsWithoutCompositingAndAGpuKeepsWebKitsDefault) {
    using host::Compositing;
    // A null `line` leaves the text unchecked. The AMD row names LLVM just as llvmpipe does and is
    // still a GPU, so that word alone must not decide. An empty renderer name is treated like a
    // missing one: no GL, so no compositing.
    const struct {
        std::optional<std::string> renderer;
        Compositing expected;
        const char* line;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::Never,
         "Rendering: llvmpipe (LLVM 15.0.6, 256 bits) draws in software, so the page is painted "
         "without compositing"},
        {"softpipe", Compositing::Never, nullptr},
        {"Software Rasterizer", Compositing::Never, nullptr},
        {"swrast", Compositing::Never, nullptr},
        {"Google SwiftShader", Compositing::Never, nullptr},
        {"Microsoft Basic Render Driver", Compositing::Never, nullptr},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Compositing::WebKitDefault,
         "Rendering: Mesa Intel(R) UHD Graphics 620 (KBL GT2) is a GPU, so WebKit composites the page"},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", Compositing::WebKitDefault, nullptr},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2", Compositing::WebKitDefault, nullptr},
        {"virgl (Intel(R) UHD Graphics)", Compositing::WebKitDefault, nullptr},
        {"", Compositing::Never, "Rendering: no GL, so the page is painted without compositing"},
        {std::nullopt, Compositing::Never, "Rendering: no GL, so the page is painted without compositing"},
    };
    for (const auto& c : cases) {
        auto choice = host::choose_rendering(c.renderer, true);
        EXPECT_EQ(choice.compositing, c.expected) << c.renderer.value_or("(none)");
        EXPECT_TRUE(choice.animation_frame_rates);
        if (c.line) {
            EXPECT_EQ(host::describe(choice), c.line);
        }
    }
}

// WEBKIT_FORCE_COMPOSITING_MODE set by the user wins over the renderer, as
// WebKit itself reads it: any value but "0".
TEST(Rendering, CompositingForcedInTheEnvironmentWinsOverTheRenderer) {
    using host::Compositing;
    // A null value is an unset variable. That differs from one set to the empty string, which
    // counts as forced.
    const struct {
        const char* value;
        bool forced;
    } values[] = {{nullptr, false}, {"0", false}, {"1", true}, {"", true}, {"yes", true}};
    for (const auto& v : values)
        EXPECT_EQ(host::compositing_forced(v.value), v.forced) << (v.value ? v.value : "(unset)");

    const struct {
        std::optional<std::string> renderer;
        const char* line;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)",
         "Rendering: llvmpipe (LLVM 15.0.6, 256 bits); WEBKIT_FORCE_COMPOSITING_MODE is set, so WebKit "
         "composites the page"},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2",
         "Rendering: NVIDIA GeForce GTX 1650/PCIe/SSE2; WEBKIT_FORCE_COMPOSITING_MODE is set, so WebKit "
         "composites the page"},
        {std::nullopt, "Rendering: no GL; WEBKIT_FORCE_COMPOSITING_MODE is set, so WebKit composites the page"},
    };
    for (const auto& c : cases) {
        // The last argument says that compositing is forced. It turns llvmpipe and the missing
        // renderer, which are otherwise painted without compositing, to WebKit's default, and the
        // line then gives the variable as the reason.
        auto choice = host::choose_rendering(c.renderer, true, true);
        EXPECT_EQ(choice.compositing, Compositing::WebKitDefault) << c.line;
        EXPECT_TRUE(choice.compositing_forced);
        EXPECT_EQ(host::describe(choice), c.line);
    }
}

TEST(Rendering, AWebKitWithoutAnimationFrameRatesIsNamedOnTheRenderingLine) {
    // The lines are those of the normal choice with one more clause after a semicolon. The missing
    // frame rates change the text for all three kinds of renderer but not what is said about
    // compositing.
    const struct {
        std::optional<std::string> renderer;
        const char* line;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)",
         "Rendering: llvmpipe (LLVM 15.0.6, 256 bits) draws in software, so the page is painted "
         "without compositing; this WebKit gives animations no frame rate of their own, so the page's "
         "looping animations are drawn at the display's rate"},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2",
         "Rendering: NVIDIA GeForce GTX 1650/PCIe/SSE2 is a GPU, so WebKit composites the page; this "
         "WebKit gives animations no frame rate of their own, so the page's looping animations are "
         "drawn at the display's rate"},
        {std::nullopt,
         "Rendering: no GL, so the page is painted without compositing; this WebKit gives animations "
         "no frame rate of their own, so the page's looping animations are drawn at the display's rate"},
    };
    for (const auto& c : cases) {
        auto choice = host::choose_rendering(c.renderer, false);
        EXPECT_FALSE(choice.animation_frame_rates);
        EXPECT_EQ(host::describe(choice), c.line);
    }
}


TEST(ProcessTuning, TheWebViewsProcessesGetTheLimitsUnlessTheUserTunesMallocAlready) {
    // The thresholds are 2 MiB and 4 MiB, written in bytes.
    const std::string limits = "glibc.malloc.mmap_threshold=2097152:glibc.malloc.trim_threshold=4194304";
    // No expected value means that the variable is left alone, which is the case as soon as it
    // holds any `glibc.malloc` setting, even one for something else such as `arena_max`. Other
    // settings are kept in front and the limits are joined on with a colon; an empty variable gets
    // the limits without one.
    const struct {
        std::optional<std::string_view> existing;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, limits},
        {"", limits},
        {"glibc.pthread.rseq=0", "glibc.pthread.rseq=0:" + limits},
        {"glibc.malloc.arena_max=2", std::nullopt},
        {"glibc.pthread.rseq=0:glibc.malloc.mmap_threshold=65536", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::tunables_for_web_processes(c.existing), c.expected) << c.existing.value_or("(unset)");
}

}  // namespace
