#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace {

using platform::parseURL;

TEST(ParseURL, SplitsAbsoluteURLs) {
    struct URLCase {
        std::string in;
        std::string scheme, host, port, path, query, fragment;
    };
    const URLCase cases[] = {
        {"https://kavrel.example", "https", "kavrel.example", "", "", "", ""},
        {"HTTP://LocalHost:8080/v1/x", "http", "LocalHost", "8080", "/v1/x", "", ""},
        {"http://user:pw@127.0.0.1:9/a?b=1&c#frag", "http", "127.0.0.1", "9", "/a", "b=1&c", "frag"},
        {"http://[::1]:8080", "http", "::1", "8080", "", "", ""},
        {"http://[::1]/", "http", "::1", "", "/", "", ""},
        {"http://[fe80::1%25en0]:80/", "http", "fe80::1%en0", "80", "/", "", ""},
        {"http://a@b@host/", "http", "host", "", "/", "", ""},
        {"http://host:/p", "http", "host", "", "/p", "", ""},
        {"http://:80", "http", "", "80", "", "", ""},
        {"http:///path", "http", "", "", "/path", "", ""},
        {"https://caf%C3%A9.example/%41", "https", "café.example", "", "/%41", "", ""},
        {"http://abc.onion/x?", "http", "abc.onion", "", "/x", "", ""},
        {"http://h/a#b%20c", "http", "h", "", "/a", "", "b c"},
        {"Web+Cal.1://h", "web+cal.1", "h", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parseURL(c.in);
        ASSERT_TRUE(u.has_value()) << u.error().message();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->rawQuery, c.query);
        EXPECT_EQ(u->fragment, c.fragment);
    }
}

TEST(ParseURL, ReferencesWithoutAuthorityHaveNoHost) {
    struct RefCase {
        std::string in;
        std::string scheme, opaque, path;
    };
    const RefCase cases[] = {
        {"example.com", "", "", "example.com"},
        {"example.com/v1", "", "", "example.com/v1"},
        {"localhost:8080", "localhost", "8080", ""},
        {"mailto:a@b", "mailto", "a@b", ""},
        {"ftp:/x", "ftp", "", "/x"},
        {"/just/a/path", "", "", "/just/a/path"},
        {"///triple", "", "", "///triple"},
        {"", "", "", ""},
        // A colon after the first segment does not make a scheme.
        {"a/b:c", "", "", "a/b:c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto u = parseURL(c.in);
        ASSERT_TRUE(u.has_value()) << u.error().message();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, "");
        EXPECT_EQ(u->opaque, c.opaque);
        EXPECT_EQ(u->path, c.path);
    }
    // A relative reference that starts with "//" names a host.
    auto u = parseURL("//h:1/p");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->host, "h");
    EXPECT_EQ(u->port, "1");
}

TEST(ParseURL, RejectsMalformedText) {
    struct BadCase {
        std::string in;
        std::string want;
    };
    const BadCase cases[] = {
        {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
        {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
        {"http://host:80x/", R"(parse "http://host:80x/": invalid port ":80x" after host)"},
        {"http://host:8:9/", R"(parse "http://host:8:9/": invalid port ":8:9" after host)"},
        {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        {"http://a%41/", R"(parse "http://a%41/": invalid URL escape "%41")"},
        {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
        {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
        {"http://h\x7f", R"(parse "http://h\x7f": net/url: invalid control character in URL)"},
        {"://h", R"(parse "://h": missing protocol scheme)"},
        {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
        {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
        {"http://u^s@h/", R"(parse "http://u^s@h/": net/url: invalid userinfo)"},
        {"http://[127.0.0.1]/", ""},
        {"http://[::1%25%C3%A9]/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::quote(c.in));
        auto u = parseURL(c.in);
        ASSERT_FALSE(u.has_value());
        if (!c.want.empty()) {
            EXPECT_EQ(u.error().message(), c.want);
        }
    }
}

TEST(CanonicalHost, WritesEachAddressOneWay) {
    struct HostCase {
        std::string in;
        std::string want;
    };
    const HostCase cases[] = {
        {"LocalHost", "localhost"},
        {"Caf\xc3\xa9.Example", "caf\xc3\xa9.example"},
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F000001", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"4294967295", "255.255.255.255"},
        {"0", "0.0.0.0"},
        {"1.2.65535", "1.2.255.255"},
        // Not numbers of the right size: names, only lower-cased.
        {"4294967296", "4294967296"},
        {"1.2.65536", "1.2.65536"},
        {"256.1.1.1", "256.1.1.1"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"08", "08"},
        {"0x", "0x"},
        {"0X1G", "0x1g"},
        {"1.2.3.", "1.2.3."},
        {"1..2", "1..2"},
        {"127.0.0.1.", "127.0.0.1."},
        {"1e1", "1e1"},
        // IPv6: no zone; the standard form where it is shorter.
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::1", "::1"},
        {"FE80::1%Eth0", "fe80::1"},
        {"::FFFF:127.0.0.1", "::ffff:127.0.0.1"},
        {"::ffff:7f00:1", "::ffff:7f00:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::canonicalHost(c.in), c.want);
    }
}

TEST(EncodeQuery, SortsKeysAndFormEncodes) {
    EXPECT_EQ(platform::encodeQuery({}), "");
    EXPECT_EQ(platform::encodeQuery({{"b", "2"}, {"a", "1"}, {"B", "3"}}), "B=3&a=1&b=2");
    EXPECT_EQ(platform::encodeQuery({{"q", "a b&c=d/é~-_.*+"}}), "q=a+b%26c%3Dd%2F%C3%A9~-_.%2A%2B");
    EXPECT_EQ(platform::encodeQuery({{"k ey", ""}}), "k+ey=");
}

TEST(PercentDecode, DecodesEscapesAndKeepsPlus) {
    struct DecodeCase {
        std::string in;
        std::string want;
        bool ok;
    };
    const DecodeCase cases[] = {
        {"a%2Fb", "a/b", true},
        {"a+b", "a+b", true},
        {"%7e%7E", "~~", true},
        {"%C3%A9", "é", true},
        {"", "", true},
        {"%", "", false},
        {"%2", "", false},
        {"%g1", "", false},
        {"ok%zzok", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = platform::percentDecode(c.in);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(OriginURL, JoinsOnlyPathsThatStayOnTheBaseOrigin) {
    struct JoinCase {
        std::string base, target;
        std::string want;  // the URL, or the start of the error ("path ...", "base URL ...")
    };
    const JoinCase cases[] = {
        // Accepted: the base's text up to its path, then path and query as written.
        {"http://127.0.0.1:8080", "/v1/catalog", "http://127.0.0.1:8080/v1/catalog"},
        {"http://127.0.0.1:8080/kavrel", "/api/x", "http://127.0.0.1:8080/kavrel/api/x"},
        {"http://127.0.0.1:8080/kavrel/", "/api/x", "http://127.0.0.1:8080/kavrel/api/x"},
        {"HTTPS://Kavrel.Example", "/a/%2E%2e%2Fb?q=1&r=%20", "HTTPS://Kavrel.Example/a/%2E%2e%2Fb?q=1&r=%20"},
        {"http://h", "/@127.0.0.2:9/x", "http://h/@127.0.0.2:9/x"},
        {"http://h", "/v1/items/{id}/...", "http://h/v1/items/{id}/..."},
        {"http://h", "/caf\xC3\xA9/a//b/", "http://h/caf\xC3\xA9/a//b/"},
        {"http://h", "/", "http://h/"},
        // Paths that would name another host or port, or leave the base path.
        {"http://127.0.0.1:8080", "@127.0.0.2:9/x", "path \"@127.0.0.2:9/x\": it does not begin with \"/\""},
        {"http://127.0.0.1:8", "0/x", "path \"0/x\": it does not begin with \"/\""},
        {"http://h", "", "path \"\": it does not begin with \"/\""},
        {"http://h", "//127.0.0.2/x", "path \"//127.0.0.2/x\": it begins with \"//\", which names a host"},
        {"http://h/kavrel", "/../other/x", "path \"/../other/x\": it has a dot segment"},
        {"http://h/kavrel", "/a/..", "path \"/a/..\": it has a dot segment"},
        {"http://h/kavrel", "/./x", "path \"/./x\": it has a dot segment"},
        {"http://h/kavrel", "/%2e%2e/x", "path \"/%2e%2e/x\": it has a dot segment"},
        {"http://h/kavrel", "/.%2E/x", "path \"/.%2E/x\": it has a dot segment"},
        {"http://h/kavrel", "/%2E", "path \"/%2E\": it has a dot segment"},
        // Bytes a path cannot hold, and broken escapes.
        {"http://h", "/x#frag", "path \"/x#frag\": it holds \"#\", which a request path cannot hold"},
        {"http://h", "/a b", "path \"/a b\": it holds \" \", which a request path cannot hold"},
        {"http://h", "/a\r\nX-Injected: 1", "path \"/a\\r\\nX-Injected: 1\": it holds \"\\r\""},
        {"http://h", "/a\tb", "path \"/a\\tb\": it holds \"\\t\""},
        {"http://h", std::string("/a\0b", 4), "path \"/a\\x00b\": it holds \"\\x00\""},
        {"http://h", "/a\\..\\b", "path \"/a\\\\..\\\\b\": it holds \"\\\\\""},
        {"http://h", "/a%zz", "path \"/a%zz\": it holds the malformed percent escape \"%zz\""},
        {"http://h", "/a%2", "path \"/a%2\": it holds the malformed percent escape \"%2\""},
        // The query the client writes: anything but "#", space and controls.
        {"http://h", "/x?a=1?b", "http://h/x?a=1?b"},
        {"http://h", "/x?a#b", "path \"/x?a#b\": its query holds \"#\""},
        {"http://h", "/x?a b", "path \"/x?a b\": its query holds \" \""},
        {"http://h", "/../x?q=1", "path \"/../x\": it has a dot segment"},
        // Bases that cannot take a path.
        {"http://h?x=1", "/a", "base URL \"http://h?x=1\" has a query or fragment"},
        {"http://h#f", "/a", "base URL \"http://h#f\" has a query or fragment"},
        {"ftp://h", "/a", "base URL \"ftp://h\" is no absolute http or https URL"},
        {"/relative", "/a", "base URL \"/relative\" is no absolute http or https URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + platform::quote(c.target));
        auto got = platform::originURL(c.base, c.target);
        if (!c.want.starts_with("path ") && !c.want.starts_with("base URL ")) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want) << got.error().message();
        }
    }
}

TEST(EffectivePort, IsTheWrittenPortOrTheSchemesDefault) {
    struct PortCase {
        std::string url, want;
    };
    const PortCase cases[] = {
        {"http://h", "80"},         {"https://h", "443"},       {"http://h:8080", "8080"},
        {"http://h:080/x", "80"},   {"https://h:443", "443"},   {"http://h:0", "0"},
        {"http://h:/x", "80"},      {"ftp://h", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parseURL(c.url);
        ASSERT_TRUE(u.has_value()) << u.error().message();
        EXPECT_EQ(platform::effectivePort(*u), c.want);
    }
}

}  // namespace
