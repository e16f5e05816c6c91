// Pure rules of the transport (locality, secure-transport rule, cache
// busting) and of manifest signature verification.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/net_servers.hpp"
#include "vintaro_launcher/net/net.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/net/sig.hpp"
#include "vintaro_launcher/release/source.hpp"

namespace net = vintaro_launcher::net;
namespace sig = vintaro_launcher::sig;
using vintaro_nettest::read_file;
using vintaro_nettest::ScratchDir;
using vintaro_nettest::write_file;

namespace {

// Turns each pair of hex digits into one byte; an odd last digit is ignored.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Standard Base64 with '=' padding, written here so that keys and signatures are built without the
// code under test. A 32-byte key becomes 10 full groups plus 2 bytes, which is 44 characters
// ending in one '='; a 64-byte signature becomes 21 groups plus 1 byte, which is 88 characters
// ending in "==".
std::string b64(const std::string& raw) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing the test as i + 2 < size avoids the unsigned underflow that size - 2 would cause for
  // short input.
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                 static_cast<unsigned char>(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // One leftover byte fills two characters and two '='; two leftover bytes fill three characters
  // and one '='.
  if (raw.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Locality and the secure-transport rule

TEST(HostIsLocal, Table) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost/m.json", true},
      {"http://LocalHost:8000/m.json", true},
      {"http://127.0.0.1:8000/x", true},
      {"http://[::1]:8000/x", true},
      {"http://[::1]/x", true},
      {"http://dev.localhost:9/x", true},
      {"http://A.B.LOCALHOST/x", true},
      // Spellings two parsers may read as different hosts are never local:
      // user information, no "//" authority, an empty host.
      {"http://user:pw@localhost:1/x", false},
      {"http://@localhost:1/x", false},
      {"file:///srv/releases/manifest.json", false},
      {"/relative/path", false},
      {"http:///x", false},
      {"https:/example.org/x", false},
      {"https:///example.org/x", false},
      {"http:/localhost/x", false},
      {"http:localhost/x", false},
      {"http://:8000/x", false},
      {"http://127.0.0.2/x", false},
      {"http://0.0.0.0/x", false},
      {"http://localhost./x", false},
      {"http://localhost.example.com/x", false},
      {"http://mylocalhost/x", false},
      {"http://[::2]/x", false},
      {"http://localhost@evil.example/x", false},  // user information is not the host
      {"http://evil.example#@localhost/x", false},
      {"http://evil.example/?u=http://localhost", false},
      {"https://updates.example.com/x", false},
      {"http://[::1/x", false},  // unbalanced bracket: cannot be parsed, so never local
      {"http://::1]/x", false},
      {"http://[::1]evil.example/x", false},  // only a port may follow an IPv6 literal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::host_is_local(c.url), c.local) << c.url;
    // is_remote must be the exact negation of host_is_local for every URL.
    EXPECT_EQ(net::is_remote(c.url), !c.local) << c.url;
  }
}

TEST(RequireSecure, PassesHttpsAnywhereAndAnySchemeOnLocalHosts) {
  // https passes for any host whatever the case of the scheme; any scheme, even ftp, passes for a
  // local host.
  for (const char* url : {"https://updates.example.com/stable/linux/manifest.json", "HTTPS://updates.example.com/x",
                          "hTtPs://10.0.0.1/x", "http://localhost:8000/x", "http://LOCALHOST/x",
                          "http://127.0.0.1:1/x", "http://[::1]:8/x", "http://build.localhost/x",
                          "ftp://localhost/x"}) {
    EXPECT_NO_THROW(net::_require_secure(url)) << url;
  }
}

TEST(RequireSecure, RefusesNonHttpsToRemoteHostsNamingTheHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  // The message names the host in lower case, without its port and without the brackets of an IPv6
  // literal. A misspelled scheme such as "httpss" is treated like any non-https scheme.
  const Case cases[] = {
      {"http://updates.example.com/x", "updates.example.com"},
      {"http://Updates.Example.COM:8080/x", "updates.example.com"},
      {"http://127.0.0.2/x", "127.0.0.2"},
      {"http://0.0.0.0:8000/x", "0.0.0.0"},
      {"http://localhost./x", "localhost."},
      {"http://[2001:db8::1]:80/x", "2001:db8::1"},
      {"ftp://mirror.example.com/x", "mirror.example.com"},
      {"httpss://example.com/x", "example.com"},
  };
  for (const auto& c : cases) {
    try {
      net::_require_secure(c.url);
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const net::NetError& e) {
      EXPECT_EQ(e.kind(), net::ErrorKind::insecure_url) << c.url;
      EXPECT_EQ(std::string(e.what()),
                std::string("recusando atualização por HTTP de host remoto (") + c.host + "): exige HTTPS")
          << c.url;
    }
  }
}

TEST(RequireSecure, RefusesSpellingsThatHideTheHost) {
  struct Case {
    const char* url;
    const char* message;
  };
  // Three refusals, each with its own exact message. A missing "//" or an empty host quotes the
  // whole URL. Credentials, even an empty "@", name only the host that follows them.
  const Case cases[] = {
      {"https:/example.org/x", "recusando URL sem autoridade (//host): https:/example.org/x"},
      {"http:127.0.0.1/x", "recusando URL sem autoridade (//host): http:127.0.0.1/x"},
      {"file:/srv/releases/x", "recusando URL sem autoridade (//host): file:/srv/releases/x"},
      {"/relative/path", "recusando URL sem autoridade (//host): /relative/path"},
      {"https:///example.org/x", "recusando URL com host vazio: https:///example.org/x"},
      {"file:///srv/releases/x", "recusando URL com host vazio: file:///srv/releases/x"},
      {"https://:443/x", "recusando URL com host vazio: https://:443/x"},
      {"http://user@127.0.0.1:8000/", "recusando URL com credenciais (usuário@host) para 127.0.0.1"},
      {"https://user:pw@updates.example.com/x", "recusando URL com credenciais (usuário@host) para updates.example.com"},
      {"https://@updates.example.com/x", "recusando URL com credenciais (usuário@host) para updates.example.com"},
  };
  for (const auto& c : cases) {
    try {
      net::_require_secure(c.url);
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const net::NetError& e) {
      EXPECT_EQ(e.kind(), net::ErrorKind::insecure_url) << c.url;
      EXPECT_EQ(std::string(e.what()), c.message) << c.url;
    }
  }
}

TEST(RequireSecure, UnparseableUrlIsANetErrorNotAPass) {
  // An unbalanced bracket, or text after an IPv6 literal other than a port, must raise
  // insecure_url rather than slip through as a pass.
  for (const char* url : {"http://[::1/x", "http://::1]/x", "https://[::1/x", "http://[::1]evil.example/"}) {
    try {
      net::_require_secure(url);
      ADD_FAILURE() << "accepted " << url;
    } catch (const net::NetError& e) {
      EXPECT_EQ(e.kind(), net::ErrorKind::insecure_url) << url;
    }
  }
}

// ---------------------------------------------------------------------------
// Failure kinds

// ---------------------------------------------------------------------------
// Payload and launcher-download URLs: each path segment percent-encoded

TEST(ReleaseUrls, NamesArePercentEncodedSegmentBySegment) {
  // The base URL ends in a slash, and the expected URLs show no doubled slash after it.
  vintaro_launcher::release::Source src;
  src.base_url = "https://cdn.example/";
  src.channel = "live";
  src.platform = "linux";
  // Letters, digits and -_.~ stay as they are, and "/" stays as the separator between segments.
  // Every other byte, including '%' and each byte of UTF-8, becomes an upper-case %XX, and a
  // leading slash is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"bin/game", "bin/game"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"Leia-me agora.txt", "Leia-me%20agora.txt"},
      {"mapa#2.dat", "mapa%232.dat"},
      {"100%.txt", "100%25.txt"},
      {"what?.txt", "what%3F.txt"},
      {"a+b&c=d;e,f", "a%2Bb%26c%3Dd%3Be%2Cf"},
      {"dados/canção é.ogg", "dados/can%C3%A7%C3%A3o%20%C3%A9.ogg"},
      {"x:y@z/[1]'!$*()", "x%3Ay%40z/%5B1%5D%27%21%24%2A%28%29"},
      {"back\\slash", "back%5Cslash"},
      {"/lead/slash", "lead/slash"},
  };
  for (const auto& [name, encoded] : cases) {
    // Payload files go under channel/platform/payload/, while launcher downloads sit directly
    // under channel/platform/.
    EXPECT_EQ(src.payload_url(name), "https://cdn.example/live/linux/payload/" + encoded) << name;
    EXPECT_EQ(src.launcher_download_url(name), "https://cdn.example/live/linux/" + encoded) << name;
  }
}

TEST(ErrorKinds, EveryKindHasItsOwnStableName) {
  using K = net::ErrorKind;
  const std::pair<K, const char*> names[] = {
      {K::unreachable, "unreachable"},     {K::no_reply, "no_reply"},
      {K::http_status, "http_status"},     {K::insecure_url, "insecure_url"},
      {K::protocol, "protocol"},           {K::body_cut, "body_cut"},
      {K::body_broken, "body_broken"},     {K::too_slow, "too_slow"},
      {K::too_large, "too_large"},
      {K::size_mismatch, "size_mismatch"}, {K::digest_mismatch, "digest_mismatch"},
      {K::bad_signature, "bad_signature"}, {K::remote_without_key, "remote_without_key"},
      {K::downgrade, "downgrade"},         {K::bad_manifest, "bad_manifest"},
      {K::unsafe_path, "unsafe_path"},     {K::io, "io"},
      {K::no_space, "no_space"},
  };
  // The table lists every kind: they are numbered from 0 without gaps.
  ASSERT_EQ(static_cast<std::size_t>(K::no_space) + 1, std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // With the size check above, each kind's value must equal its index, so adding a kind,
    // reordering kinds or leaving a gap fails here.
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i) << names[i].second;
    EXPECT_STREQ(net::kind_name(names[i].first), names[i].second);
  }
}

// Which failures heal by themselves: the transfer's own trouble and the
// server's 5xx, never a refusal, a wrong file or a full disk.
TEST(RetryRule, WhichFailuresAreTriedAgain) {
  using K = net::ErrorKind;
  struct Case {
    std::function<void()> raise;
    bool retried;
  };
  // Retried: cut or broken bodies, a slow body or slow head, no reply, and HTTP 500 to 599. Not
  // retried: 4xx statuses, exhausted redirects, an unreachable host, an insecure URL, size or
  // digest mismatches, a full disk, a protocol error and any exception that is not a network
  // error.
  const Case cases[] = {
      {[] { throw net::IncompleteBody("cut"); }, true},
      {[] { throw net::BodyError("reset"); }, true},
      {[] { throw net::BodyError("slow", K::too_slow); }, true},
      {[] { throw net::NetError(K::no_reply, "silent"); }, true},
      {[] { throw net::HttpStatusError(500, "500"); }, true},
      {[] { throw net::HttpStatusError(503, "503"); }, true},
      {[] { throw net::HttpStatusError(599, "599"); }, true},
      {[] { throw net::HttpStatusError(404, "404"); }, false},
      {[] { throw net::HttpStatusError(416, "416"); }, false},
      {[] { throw net::NetError(K::http_status, "redirects exhausted"); }, false},
      {[] { throw net::NetError(K::unreachable, "refused"); }, false},
      {[] { throw net::NetError(K::too_slow, "head too slow"); }, true},
      {[] { throw net::NetError(K::insecure_url, "http"); }, false},
      {[] { throw net::NetError(K::size_mismatch, "size"); }, false},
      {[] { throw net::NetError(K::digest_mismatch, "digest"); }, false},
      {[] { throw net::NoSpace(2, 1, "full"); }, false},
      {[] { throw net::ProtocolError("not http"); }, false},
      {[] { throw std::runtime_error("other"); }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    try {
      cases[i].raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(net::is_retryable(e), cases[i].retried) << i << ": " << e.what();
    }
  }
  // Twice by default, one second and then four after the failure.
  const net::RetryPolicy policy;
  // The default policy waits 1 s before the first retry and 4 s before the second.
  EXPECT_EQ(policy.delays, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(4)}));
}

// ---------------------------------------------------------------------------
// The floor rate of a body

TEST(BodyPace, FewerThanTheFloorInAnyWholeWindowIsTooSlow) {
  using namespace std::chrono_literals;
  using D = net::BodyPace::Duration;
  struct Case {
    const char* name;
    std::vector<std::pair<D, std::uint64_t>> arrivals;  // (when, bytes)
    D at;
    bool too_slow;
    D time_left;
  };
  // Each case uses a 30 s window and a floor of 1024 bytes. An arrival counts while it is less
  // than 30 s old, so the burst at 1 s still counts at 30 s but no longer at 31 s. time_left is
  // how long until the counted bytes fall below the floor, or until the first window ends. For
  // example, at 45 s the last case holds 1800 bytes (20, 30 and 40 s); when the 30 s bytes leave
  // at 60 s only 600 remain, so 15 s are left.
  const Case cases[] = {
      {"nothing yet, window not over", {}, 10s, false, 20s},
      {"nothing in the first window", {}, 30s, true, 0s},
      {"a trickle below the floor", {{1s, 100}, {10s, 100}, {20s, 100}, {29s, 100}}, 30s, true, 0s},
      {"the floor exactly, in time", {{5s, 1024}}, 30s, false, 5s},
      {"a burst, then silence a whole window", {{1s, 100000}}, 31s, true, 0s},
      {"a burst, then silence less than a window", {{1s, 100000}}, 30s, false, 1s},
      // The window slides: bytes before its start do not count.
      {"steady, then a slow tail", {{1s, 5000}, {20s, 5000}, {40s, 500}}, 51s, true, 0s},
      {"steady, window still holds the last burst", {{1s, 5000}, {20s, 5000}, {40s, 500}}, 49s, false, 1s},
      {"slow but above the floor", {{10s, 600}, {20s, 600}, {30s, 600}, {40s, 600}}, 45s, false, 15s},
  };
  for (const auto& c : cases) {
    net::BodyPace pace(30s, 1024);
    for (const auto& [when, bytes] : c.arrivals) pace.add(bytes, when);
    EXPECT_EQ(pace.too_slow(c.at), c.too_slow) << c.name;
    EXPECT_EQ(pace.time_left(c.at), c.time_left) << c.name;
  }
}

TEST(BodyPace, ManyArrivalsKeepFewSamplesAndNeverCountEarly) {
  using namespace std::chrono_literals;
  net::BodyPace pace(30s, 1024);
  // 1 KiB every millisecond for a minute: merged, the first window still
  // ends above the floor, and a silence after it fires a window later.
  for (int ms = 0; ms < 60000; ++ms) pace.add(1024, std::chrono::milliseconds(ms));
  // Arrivals go on until 59.999 s, so the last window stays above the floor through 89 s, and
  // exactly 30 s after the last arrival the pace becomes too slow. Merging samples must not move
  // that moment earlier.
  EXPECT_FALSE(pace.too_slow(60s));
  EXPECT_FALSE(pace.too_slow(89s));
  EXPECT_TRUE(pace.too_slow(std::chrono::milliseconds(90000)));
}

// ---------------------------------------------------------------------------
// Cache busting

TEST(Bust, AppendsAOneTimeParameterWithTheRightSeparator) {
  struct Case {
    const char* url;
    const char* prefix;
  };
  // Any '?' in the URL, even one inside the fragment or at the very end, makes the separator '&';
  // otherwise it is '?'.
  const Case cases[] = {
      {"http://h/m.json", "http://h/m.json?_="},
      {"http://h/m.json?a=1", "http://h/m.json?a=1&_="},
      {"http://h/m.json#frag?x", "http://h/m.json#frag?x&_="},  // a "?" anywhere selects "&"
      {"http://h/m.json?", "http://h/m.json?&_="},
  };
  for (const auto& c : cases) {
    // The nanosecond clock read before and after the call brackets the number that bust appends.
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string busted = net::bust(c.url);
    const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_EQ(busted.rfind(c.prefix, 0), 0u) << busted;
    const std::string number = busted.substr(std::string(c.prefix).size());
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << busted;
    const long long ns = std::stoll(number);
    EXPECT_GE(ns, before);
    EXPECT_LE(ns, after);
  }
  // Two calls in a row must give different URLs.
  EXPECT_NE(net::bust("http://h/a"), net::bust("http://h/a"));
}

// ---------------------------------------------------------------------------
// Strict Base64

TEST(B64DecodeStrict, AcceptsCanonicalStandardBase64) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // Only canonical padded standard Base64 is accepted, and empty text decodes to empty bytes.
  const Case cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    auto got = sig::b64decode_strict(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(B64DecodeStrict, RefusesEverythingElse) {
  for (const char* text : {
           "TQ",        // no padding
           "TQ=",       // short padding
           "TQ===",     // too much padding
           "T===",      // a single data character cannot hold a byte
           "====",      // padding only
           "TR==",      // non-zero pad bits
           "TWF=",      // non-zero pad bits
           "TQ==TQ==",  // padding in the middle
           "T=Q=",      // "=" inside
           "-_-_",      // URL-safe alphabet
           "TW\nFu",    // inner line break
           "TWFu\n",    // trailing line break (trimming is the caller's job)
           " TWFu",     // leading space
           "TW u",      // inner space
           "TWF\xc3\xa7",  // outside ASCII
       }) {
    EXPECT_FALSE(sig::b64decode_strict(text).has_value()) << text;
  }
  // The explicit length keeps the embedded NUL inside the string, so the decoder sees it rather
  // than a shorter text.
  EXPECT_FALSE(sig::b64decode_strict(std::string("TW\0u", 4)).has_value());
}

// ---------------------------------------------------------------------------
// Ed25519 verification

namespace {

// A public key, a message and a signature, each as hex text.
struct Vector {
  const char* name;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1, TEST 1 to 3.
const Vector RFC8032[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

}  // namespace

TEST(Verify, Rfc8032Vectors) {
  for (const auto& v : RFC8032) {
    // A 32-byte key must encode to 44 characters, the size that verify expects.
    const std::string key = b64(from_hex(v.pub));
    const std::string msg = from_hex(v.msg);
    const std::string signature = from_hex(v.sig);
    ASSERT_EQ(key.size(), 44u);
    EXPECT_TRUE(sig::verify(key, msg, b64(signature))) << v.name;

    std::string flipped_sig = signature;
    // Flipping one bit of the signature, adding a byte to the message, or using a different key
    // must each make verification fail.
    flipped_sig[10] = static_cast<char>(flipped_sig[10] ^ 0x01);
    EXPECT_FALSE(sig::verify(key, msg, b64(flipped_sig))) << v.name;
    EXPECT_FALSE(sig::verify(key, msg + "x", b64(signature))) << v.name;
    // The signature of another vector's key does not carry over.
    const auto& other = RFC8032[(&v - RFC8032 + 1) % 3];
    EXPECT_FALSE(sig::verify(b64(from_hex(other.pub)), msg, b64(signature))) << v.name;
  }
}

TEST(Verify, MalformedInputsAreFalse) {
  const auto& v = RFC8032[1];
  const std::string raw_key = from_hex(v.pub);
  const std::string key = b64(raw_key);
  const std::string msg = from_hex(v.msg);
  const std::string raw_sig = from_hex(v.sig);
  const std::string good_sig = b64(raw_sig);
  ASSERT_TRUE(sig::verify(key, msg, good_sig));

  std::string url_safe = key;
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Without a '+' or '/' in the key, the url-safe case would equal the good key and prove nothing.
  ASSERT_NE(url_safe, key) << "the vector's key should contain + or /";

  struct Case {
    const char* what;
    std::optional<std::string> key;
    std::string signature;
  };
  // verify returns false, without throwing, for an absent, empty or url-safe key, a key holding a
  // line break, a wrong length, missing padding, and a signature that is broken, of the wrong
  // length, empty or in hex.
  const Case cases[] = {
      {"absent key", std::nullopt, good_sig},
      {"empty key", std::string(), good_sig},
      {"url-safe key", url_safe, good_sig},
      {"key with line break", key.substr(0, 20) + "\n" + key.substr(20), good_sig},
      {"key with trailing newline", key + "\n", good_sig},
      {"31-byte key", b64(raw_key.substr(0, 31)), good_sig},
      {"33-byte key", b64(raw_key + "x"), good_sig},
      {"key without padding", key.substr(0, 43), good_sig},
      {"signature with inner line break", key, good_sig.substr(0, 40) + "\n" + good_sig.substr(40)},
      {"63-byte signature", key, b64(raw_sig.substr(0, 63))},
      {"65-byte signature", key, b64(raw_sig + "x")},
      {"empty signature", key, ""},
      {"signature in hex", key, v.sig},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sig::verify(c.key, msg, c.signature)) << c.what;
  }
}

TEST(VerifyAny, KeyRotationAndUnusableKeys) {
  const auto& current = RFC8032[1];
  const auto& next = RFC8032[2];
  const std::string cur_key = b64(from_hex(current.pub));
  const std::string next_key = b64(from_hex(next.pub));
  const std::string msg = from_hex(next.msg);
  const std::string signature = b64(from_hex(next.sig));  // made with the next key

  using Keys = std::optional<std::vector<std::string>>;
  std::string url_safe_next = next_key;
  for (auto& c : url_safe_next) c = c == '+' ? '-' : c == '/' ? '_' : c;

  struct Case {
    const char* what;
    Keys keys;
    bool ok;
  };
  // verify_any succeeds when any key in the list verifies. Unusable keys such as empty, broken or
  // url-safe ones are skipped rather than ending the search, while an absent or empty list fails.
  // The last case expects success only if the url-safe spelling happens to equal the standard one.
  const Case cases[] = {
      {"absent list", std::nullopt, false},
      {"empty list", std::vector<std::string>{}, false},
      {"only empty keys", std::vector<std::string>{"", ""}, false},
      {"current only", std::vector<std::string>{cur_key}, false},
      {"current then next", std::vector<std::string>{cur_key, next_key}, true},
      {"empty then next", std::vector<std::string>{"", next_key}, true},
      {"broken key then next", std::vector<std::string>{cur_key.substr(0, 20) + "\n" + cur_key.substr(20), next_key},
       true},
      {"url-safe key then next", std::vector<std::string>{"-_" + cur_key.substr(2), next_key}, true},
      {"next written url-safe", std::vector<std::string>{cur_key, url_safe_next},
       url_safe_next == next_key},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sig::verify_any(c.keys, msg, signature), c.ok) << c.what;
  }
}

// Signatures made by the openssl command line over a manifest-like file.
TEST(Verify, SignaturesFromOpensslCli) {
  ScratchDir dir;
  // Needs the openssl command on the path; each run must start, finish within 20 s and exit with
  // code 0.
  const auto run = [](const std::vector<std::string>& argv) {
    auto r = vintaro_launcher::proc::run_capture(argv, std::chrono::seconds(20));
    ASSERT_TRUE(r.started && !r.timed_out && r.exit_code == 0) << argv[0] << " " << argv[1] << ": " << r.err;
  };
  const std::string manifest = "{\n  \"schema\": 1,\n  \"game\": {\"version\": \"1.2.3\"}\n}\n";
  write_file(dir / "manifest.json", manifest);
  std::vector<std::string> keys;
  for (const char* name : {"current", "next"}) {
    const std::string k = (dir / name).string();
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", k});
    run({"openssl", "pkey", "-in", k, "-pubout", "-outform", "DER", "-out", k + ".pub.der"});
    const std::string der = read_file(k + ".pub.der");
    // An Ed25519 public key in DER form is 44 bytes, a fixed header followed by the 32-byte raw
    // key, so the last 32 bytes are the key.
    ASSERT_EQ(der.size(), 44u);
    keys.push_back(b64(der.substr(der.size() - 32)));
  }
  // -rawin signs the file's bytes as they are, which is what verify checks against the manifest
  // text.
  run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (dir / "next").string(), "-in",
       (dir / "manifest.json").string(), "-out", (dir / "manifest.json.sig.bin").string()});
  const std::string signature = b64(read_file(dir / "manifest.json.sig.bin"));
  ASSERT_EQ(signature.size(), 88u);
  ASSERT_EQ(signature.substr(86), "==");

  EXPECT_TRUE(sig::verify(keys[1], manifest, signature));
  EXPECT_FALSE(sig::verify(keys[0], manifest, signature));
  EXPECT_TRUE(sig::verify_any(keys, manifest, signature));

  std::string crlf = manifest;
  crlf.replace(crlf.find('\n'), 1, "\r\n");
  // Changing one line end, adding a space or adding a newline to the signature changes the checked
  // bytes, so each attempt fails; no input is trimmed.
  EXPECT_FALSE(sig::verify_any(keys, crlf, signature));
  EXPECT_FALSE(sig::verify_any(keys, manifest + " ", signature));
  EXPECT_FALSE(sig::verify_any(keys, manifest, signature + "\n"));  // trimming belongs to the reader
}

TEST(RangeContinues, OnlyTheRestOfTheFileFromTheOffset) {
  using vintaro_launcher::net::detail::range_continues;
  struct Case {
    std::optional<std::string> header;
    std::uint64_t offset;
    std::optional<std::uint64_t> expected_size;
    bool continues;
  };
  // A range continues only when the header is exactly "bytes <offset>-<total - 1>/<total>" and the
  // total matches the expected size when one is given; without an expected size, "500-999/1000"
  // still passes. A range that starts over, stops short, has another or unknown total, uses
  // another unit, carries trailing space, is inverted or overflows fails, as does an absent
  // header.
  const Case cases[] = {
      {"bytes 500-999/1000", 500, 1000, true},
      {"bytes 500-999/1000", 500, std::nullopt, true},
      {"bytes 0-999/1000", 500, 1000, false},     // the whole file again
      {"bytes 500-899/1000", 500, 1000, false},   // stops short of the end
      {"bytes 500-999/1200", 500, 1000, false},   // another file's length
      {"bytes 500-999/*", 500, 1000, false},      // length unknown
      {"bytes */1000", 500, 1000, false},         // an unsatisfied range
      {"items 500-999/1000", 500, 1000, false},
      {"bytes 500-999/1000 ", 500, 1000, false},
      {"bytes 500-499/500", 500, std::nullopt, false},
      {"bytes 500-18446744073709551616/1", 500, std::nullopt, false},
      {std::nullopt, 500, 1000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(range_continues(c.header, c.offset, c.expected_size), c.continues) << c.header.value_or("<absent>");
  }
}
