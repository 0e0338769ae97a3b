/*
 * Checks how server addresses are read at three levels: a single hy2 line, the base64 decoder, and
 * a whole document fetched over HTTP. The first two are plain calls run from tables, where an
 * empty optional stands for refusal. The fetch tests start a local dev service, set its reply for
 * a path and hand the address to fetchNodes, which gives either a list of nodes or an error with a
 * Chinese text. A line that is no acceptable hy2 address just goes missing from the list, whereas
 * a bad status, a failed connection or an invalid address fails the whole fetch.
 */
#include "account/subscription.h"

#include <gtest/gtest.h>

#include "account_fixture.h"

using namespace tavrel;
using tavrel::dev::Reply;

namespace {

// Builds an expected node with the arguments in field order. The sni has no default here because
// the parser falls back to the host when the address gives none, and each row has to spell that
// result out.
Node node(std::string name, std::string host, std::string port, std::string auth, std::string sni,
          bool insecure = false, std::string pin = "") {
  return Node{std::move(name), std::move(host), std::move(port), std::move(auth),
              std::move(sni),  insecure,        std::move(pin)};
}

// Reduces nodes to their names in list order, so one comparison shows which servers survived and
// in what sequence.
std::vector<std::string> nodeNames(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Name);
  return out;
}

}  // namespace

// Escapes are treated differently by position. A bad one in the user information, path or name
// refuses the whole line, but in the query it drops just its own pair, so ?sni=%zz&sni=good yields
// "good". Likewise a plus turns into a blank in the query and stays a plus in the user information
// and the name.
TEST(ParseHy2, Grammar) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Node> want;
  };
  const std::optional<Node> no;
  const Case cases[] = {
      {"every part", "hysteria2://pass@example.com:8443/?sni=s.example&insecure=1&pinSHA256=AB:cd-EF#My%20Node",
       node("My Node", "example.com", "8443", "pass", "s.example", true, "AB:cd-EF")},
      {"defaults from the host", "hysteria2://secret@h.example/?sni=&insecure=1#",
       node("h.example", "h.example", "443", "secret", "h.example", true)},
      {"short scheme", "hy2://a@h:1", node("h", "h", "1", "a", "h")},
      {"scheme in upper case", "HYSTERIA2://a@h", no},
      {"scheme in mixed case", "Hy2://a@h", no},
      {"other protocol", "vless://a@h:443", no},
      {"no authority marker", "hy2:a@h", no},

      // User information.
      {"escaped at sign and colon", "hy2://us%40er:p%3Ass@h", node("h", "h", "443", "us@er:p:ss", "h")},
      {"name and secret", "hy2://user:secret@h", node("h", "h", "443", "user:secret", "h")},
      {"last at sign splits", "hy2://a@b@h", node("h", "h", "443", "a@b", "h")},
      {"plus stays plus", "hy2://a+b@h", node("h", "h", "443", "a+b", "h")},
      {"no user information", "hy2://h:443", node("h", "h", "443", "", "h")},
      {"blank in user information", "hy2://pa ss@h", no},
      {"non-ASCII in user information", "hy2://密码@h", no},
      {"bad escape in user information", "hy2://p%zz@h", no},
      {"cut escape in user information", "hy2://p%4@h", no},

      // Host and port.
      {"IPv6 literal", "hy2://p@[2001:db8::1]:8443", node("2001:db8::1", "2001:db8::1", "8443", "p", "2001:db8::1")},
      {"IPv6 without port", "hy2://p@[::1]", node("::1", "::1", "443", "p", "::1")},
      {"IPv6 with zone", "hy2://p@[fe80::1%25eth0]:5", node("fe80::1%eth0", "fe80::1%eth0", "5", "p", "fe80::1%eth0")},
      {"IPv6 unclosed", "hy2://p@[::1:443", no},
      {"text after the bracket", "hy2://p@[::1]x:443", no},
      {"not an IPv6 address", "hy2://p@[zz]:443", no},
      {"IPv6 unbracketed", "hy2://p@::1", no},
      {"empty host", "hy2://p@:443", no},
      {"nothing after the scheme", "hy2://", no},
      {"blank in host", "hy2://p@a b", no},
      {"non-ASCII host", "hy2://p@例子.测试:443", node("例子.测试", "例子.测试", "443", "p", "例子.测试")},
      {"escaped non-ASCII host", "hy2://p@%E4%BE%8B.cn", node("例.cn", "例.cn", "443", "p", "例.cn")},
      {"escaped ASCII in host", "hy2://p@h%2Fx", no},
      {"port list and range", "hy2://p@h:443,20000-30000", node("h", "h", "443", "p", "h")},
      {"port range", "hy2://p@h:20000-30000", node("h", "h", "20000", "p", "h")},
      {"empty port", "hy2://p@h:", node("h", "h", "443", "p", "h")},
      {"letter in port", "hy2://p@h:44a", no},
      {"list without a first port", "hy2://p@h:,443", no},
      {"port out of range", "hy2://p@h:70000", no},

      // Path and query.
      {"path ignored", "hy2://p@h/any/path?sni=x", node("h", "h", "443", "p", "x")},
      {"bad escape in path", "hy2://p@h/%zz", no},
      {"first value counts", "hy2://p@h/?sni=a&sni=b", node("h", "h", "443", "p", "a")},
      {"form decoding", "hy2://p@h/?sni=a+b%21&pinSHA256=ab%3Acd", node("h", "h", "443", "p", "a b!", false, "ab:cd")},
      {"bad pair dropped", "hy2://p@h/?sni=%zz&sni=good", node("h", "h", "443", "p", "good")},
      {"pair with a semicolon dropped", "hy2://p@h/?obfs=salamander;x=1", node("h", "h", "443", "p", "h")},
      {"names are case-sensitive", "hy2://p@h/?SNI=x&Insecure=1", node("h", "h", "443", "p", "h")},
      {"obfs none", "hy2://p@h/?obfs=none", node("h", "h", "443", "p", "h")},
      {"obfs empty", "hy2://p@h/?obfs=", node("h", "h", "443", "p", "h")},
      {"obfs named", "hy2://p@h/?obfs=salamander&obfs-password=x", no},
      {"blanks in query and fragment", "hy2://p@h/?sni=a b#x y", node("x y", "h", "443", "p", "a b")},

      // Fragment and raw text.
      {"escaped UTF-8 name", "hy2://p@h#%E9%A6%99%E6%B8%AF%2001", node("香港 01", "h", "443", "p", "h")},
      {"raw UTF-8 name", "hy2://p@h#香港 01", node("香港 01", "h", "443", "p", "h")},
      {"plus stays in the name", "hy2://p@h#a+b", node("a+b", "h", "443", "p", "h")},
      {"bad escape in the name", "hy2://p@h#%zz", no},
      {"control character in the query", "hy2://p@h/?sni=a\tb", no},
      {"control character in the host", std::string("hy2://p@h\x7f"), no},
      {"control character in the name", "hy2://p@h#a\tb", node("a\tb", "h", "443", "p", "h")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseHy2(c.line), c.want) << c.line;
  }
}

TEST(ParseHy2, InsecureWords) {
  for (const char* word : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The result is dereferenced at once, so the word must not cost the line itself: "yes" still
    // gives a server, with Insecure false. Mixed case such as "tRue" does not count as true.
    EXPECT_TRUE(parseHy2(std::string("hy2://p@h/?insecure=") + word)->Insecure) << word;
  }
  for (const char* word : {"", "0", "yes", "tRue", "on", "false"}) {
    EXPECT_FALSE(parseHy2(std::string("hy2://p@h/?insecure=") + word)->Insecure) << word;
  }
}

TEST(Base64, PaddedAndUnpadded) {
  struct Case {
    const char* in;
    bool padded;
    // No value means the text was refused. That differs from an empty string, which is the valid
    // result of decoding nothing.
    std::optional<std::string> want;
  };
  // Each character carries six bits. "aGk" has 18, which is the two bytes of "hi" and two spare
  // bits. "aGlhY" makes three bytes and leaves six bits over, too few for a fourth, so it is
  // refused. In "aGl=" the spare bits are 01 instead of 00, and the text is still accepted.
  const Case cases[] = {
      {"aGk=", true, "hi"},
      {"aGk", true, std::nullopt},  // padding required
      {"aGk", false, "hi"},
      {"aGk=", false, std::nullopt},  // "=" refused without padding
      {"aG\r\nk=", true, "hi"},       // line breaks skipped
      {"aGk=aGk=", true, std::nullopt},  // nothing after the padding
      {"a===", true, std::nullopt},
      {"aGlh", false, "hia"},
      {"aGlhY", false, std::nullopt},  // one sextet cannot make a byte
      {"aGl-", false, std::nullopt},   // URL-safe alphabet not accepted
      {"aGl=", true, "hi"},            // unused bits are not checked
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.in, c.padded), c.want) << c.in << (c.padded ? " padded" : " raw");
  }
}

// One small document in every form a subscription server may send it.
TEST(FetchNodes, DocumentForms) {
  // The three bytes "e~~" in the first name encode as "ZX5+", which puts a plus sign in the base64
  // text. The vless line is there to be skipped, so two names are expected from three lines.
  const std::string doc =
      "hysteria2://pw@one.example:443#one~~\n"
      "vless://id@other.example:443\n"
      "hy2://pw@two.example:8443/?insecure=1#two";
  const std::string b64 = dev::base64Encode(doc);
  ASSERT_NE(b64.find_first_of("+/"), std::string::npos);  // so the URL-safe form differs
  // Without padding at the end, the "base64 unpadded" row would send the same text as the "base64"
  // row.
  ASSERT_TRUE(b64.ends_with("="));
  std::string wrapped;
  // substr stops at the end of the text, so the last piece may be shorter than 76; it gets its
  // line break too.
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  std::string urlSafe = b64;
  // Swaps in the two characters of the URL-safe alphabet. The decoder takes just the standard one,
  // and the undecoded text is no server line either, so the fetch succeeds with an empty list.
  for (auto& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const std::vector<std::string> both = {"one~~", "two"};
  const Case cases[] = {
      {"plain", doc, both},
      {"plain with CRLF and blanks", "  hysteria2://pw@one.example:443#one~~ \r\nvless://x@y\r\n\r\n\thy2://pw@two.example:8443/?insecure=1#two\r\n", both},
      {"base64", b64, both},
      {"base64 unpadded", b64.substr(0, b64.find('=')), both},
      {"base64 in lines of 76", wrapped, both},
      {"URL-safe base64", urlSafe, {}},
      {"empty", "", {}},
  };
  auto svc = tavrel::testing::startDevService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->setReply("/doc", Reply{200, c.body, "text/plain"});
    auto nodes = fetchNodes(httpClient::shared(), svc->origin() + "/doc");
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
    EXPECT_EQ(nodeNames(*nodes), c.want);
  }
  // The table compared names alone. This pass checks a complete node that came through base64,
  // including the sni taken from the host.
  svc->setReply("/doc", Reply{200, b64, "text/plain"});
  auto nodes = fetchNodes(httpClient::shared(), svc->origin() + "/doc");
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1], node("two", "two.example", "8443", "pw", "two.example", true));
}

TEST(FetchNodes, SendsOnlyTheUserAgent) {
  auto svc = tavrel::testing::startDevService();
  // The account's token is part of the document's path, which is why the request is looked up
  // under /sub/tok below.
  svc->setAccount("a@b", "pw", "tok");
  svc->setDocument("hy2://p@h#n", true);
  auto nodes = fetchNodes(httpClient::shared(), svc->documentURL());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  EXPECT_EQ(nodeNames(*nodes), std::vector<std::string>{"n"});
  const auto seen = svc->requests("/sub/tok");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), "v2rayN/7.0");
  // nullopt means the header was absent from the request, not sent with an empty value.
  EXPECT_EQ(seen[0].header("Accept"), std::nullopt);
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST(FetchNodes, CompressedBody) {
  // gzip of "hy2://p@h#gz\n"
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xa8\x34\xb2\xd2\xd7\x2f\x70\xc8\x50\x4e"
      "\xaf\xe2\x02\x00\xac\x6a\xc6\x10\x0d\x00\x00\x00",
      33);
  auto svc = tavrel::testing::startDevService();
  // The gzip text above is built with an explicit length of 33, since its fourth byte is NUL and
  // would otherwise end the string there. The octet-stream type keeps the dev service from
  // compressing the reply a second time, as it does with text.
  Reply r(200, gz, "application/octet-stream");
  r.headers.emplace_back("Content-Encoding", "gzip");
  svc->setReply("/gz", r);
  auto nodes = fetchNodes(httpClient::shared(), svc->origin() + "/gz");
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  EXPECT_EQ(nodeNames(*nodes), std::vector<std::string>{"gz"});
}

// The dev service's server addresses read back as the server they describe.
TEST(FetchNodes, DevServiceURIsReadBack) {
  // The address needs brackets, and the secret holds an at sign, a colon and a slash. Unless
  // nodeURI escapes these, the parser would split the line in the wrong place.
  dev::ServerEntry entry{"::1", 4443, "p@ss:w/rd", "本地 1", "test.local", "AB:CD", true};
  EXPECT_EQ(parseHy2(dev::nodeURI(entry)), node("本地 1", "::1", "4443", "p@ss:w/rd", "test.local", true, "AB:CD"));
}

TEST(FetchNodes, Failures) {
  auto svc = tavrel::testing::startDevService();
  tavrel::testing::TempDir dir;
  // The file holds a valid server line, so following the redirect would return a node and fail the
  // test visibly.
  tavrel::testing::writeFile(dir / "doc", "hy2://p@h#local-file\n");
  // The body is a valid server line as well; the status alone must decide that the fetch fails.
  svc->setReply("/gone", Reply{404, "hy2://p@h#x", "text/plain"});
  svc->setReply("/to-file", Reply::redirect("file://" + (dir / "doc")));
  // The listener shows whether a connection was made at all. An error from fetchNodes would not
  // tell a refused redirect from an ftp transfer that was tried and failed.
  tavrel::testing::SilentListener ftp;
  svc->setReply("/to-ftp", Reply::redirect("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/doc"));
  // Each /hop/N points to N-1, and /hop/0 answers with a server. Starting at /hop/10 thus takes
  // ten redirects, the most that is followed, and /hop/11 takes one too many.
  for (int i = 1; i <= 11; ++i) {
    svc->setReply("/hop/" + std::to_string(i),
                  Reply::redirect("/hop/" + std::to_string(i - 1)));
  }
  svc->setReply("/hop/0", Reply{200, "hy2://p@h#end", "text/plain"});

  struct Case {
    const char* name;
    std::string url;
    std::string wantError;  // empty: succeeds
  };
  const Case cases[] = {
      {"status other than 200", svc->origin() + "/gone", "获取节点失败（404）"},
      {"nothing listening", "http://127.0.0.1:1/doc", "获取节点失败，请检查网络"},
      {"redirect to a file", svc->origin() + "/to-file", "获取节点失败，请检查网络"},
      {"redirect to ftp", svc->origin() + "/to-ftp", "获取节点失败，请检查网络"},
      {"ten redirects", svc->origin() + "/hop/10", ""},
      {"eleven redirects", svc->origin() + "/hop/11", "获取节点失败，请检查网络"},
      {"a file address", "file://" + (dir / "doc"), "地址无效：unsupported scheme \"file\""},
      {"malformed address", "http://[::1/doc", "地址无效："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nodes = fetchNodes(httpClient::shared(), c.url);
    if (c.wantError.empty()) {
      ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
      EXPECT_EQ(nodeNames(*nodes), std::vector<std::string>{"end"});
    } else {
      ASSERT_FALSE(nodes.has_value());
      // Compares the start of the text, because the message for a malformed address goes on with
      // details the row leaves out.
      EXPECT_TRUE(nodes.error().text().starts_with(c.wantError)) << nodes.error().text();
    }
  }
  EXPECT_FALSE(ftp.connected()) << "followed a redirect to ftp";
}
