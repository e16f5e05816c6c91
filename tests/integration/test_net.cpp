// The HTTP transport and the verified download against real local servers:
// a static file server, a fault-injecting server, and an HTTPS server whose
// test CA a client is given as its only trusted bundle.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "support/net_servers.hpp"
#include "vintaro_launcher/net/net.hpp"
#ifndef _WIN32
#include "vintaro_launcher/net/transfer.hpp"
#endif
#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/os/proc.hpp"
#include "vintaro_launcher/release/accept.hpp"

namespace net = vintaro_launcher::net;
using namespace vintaro_nettest;
using namespace std::chrono_literals;

namespace {

using Kind = net::ErrorKind;

// What a call threw: the C++ type, the failure's kind and its message.
struct Outcome {
  std::string type;  // "ok", "NetError", "BodyError" (IncompleteBody included), "ProtocolError", "other"
  std::optional<Kind> kind;  // absent for "ok" and "other"
  std::string message;
  bool is(const char* t, Kind k) const { return type == t && kind == k; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.type << "/" << (o.kind ? net::kind_name(*o.kind) : "-") << ": " << o.message;
}

template <typename F>
Outcome outcome_of(F&& f) {
  try {
    f();
    return {"ok", std::nullopt, ""};
  } catch (const net::NetError& e) {
    return {"NetError", e.kind(), e.what()};
  } catch (const net::BodyError& e) {
    return {"BodyError", e.kind(), e.what()};
  } catch (const net::ProtocolError& e) {
    return {"ProtocolError", e.kind(), e.what()};
  } catch (const std::exception& e) {
    return {"other", std::nullopt, e.what()};
  }
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A loopback port on which nothing listens.
int closed_port() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  const SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  closesocket(fd);
  return ntohs(addr.sin_port);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
#endif
}

// A client that gives up on a silent server quickly.
const net::Client quick({.timeout = 400ms});

// Routes every request for a non-loopback host to `server` as its proxy,
// which records it (a plain GET, or the CONNECT of an https request): a
// request that should never have been sent shows up there.
struct LeakTrap {
  explicit LeakTrap(const FaultServer& server)
      : proxy_("http_proxy", "http://127.0.0.1:" + std::to_string(server.port())),
        https_proxy_("https_proxy", "http://127.0.0.1:" + std::to_string(server.port())),
        all_proxy_("all_proxy", "http://127.0.0.1:" + std::to_string(server.port())),
        no_proxy_("no_proxy", "127.0.0.1,localhost,::1"),
        upper_no_proxy_("NO_PROXY", "127.0.0.1,localhost,::1") {}
  EnvVar proxy_, https_proxy_, all_proxy_, no_proxy_, upper_no_proxy_;
};

// s escaped for a query parameter's value.
std::string query_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

#ifndef _WIN32
// Writes to files past `bytes` fail (EFBIG) while the object lives.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

struct Progress {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  net::DownloadProgress fn() {
    return [this](std::uint64_t done, std::optional<std::uint64_t> total) { calls.emplace_back(done, total); };
  }
};

class NetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new ScratchDir();
    write_file(*files_ / "data.bin", pattern(3 * net::BLOCK + 1234));
    write_file(*files_ / "empty.bin", "");
    write_file(*files_ / "m.json", R"({"schema": 1, "game": {"version": "1.0.0"}, "a": [1, 2]})");
    static_ = new StaticServer(files_->path());
    fault_ = new FaultServer();
  }
  static void TearDownTestSuite() {
    delete fault_;
    delete static_;
    delete files_;
  }
  void SetUp() override { seen_before_ = fault_->requests().size(); }

  // Requests the fault server received during this test.
  std::vector<RecordedRequest> new_requests() const {
    auto all = fault_->requests();
    return {all.begin() + static_cast<long>(seen_before_), all.end()};
  }

  static ScratchDir* files_;
  static StaticServer* static_;
  static FaultServer* fault_;
  std::size_t seen_before_ = 0;
  ScratchDir tmp_;
};

ScratchDir* NetTest::files_ = nullptr;
StaticServer* NetTest::static_ = nullptr;
FaultServer* NetTest::fault_ = nullptr;

// ---------------------------------------------------------------------------
// Normal paths against the static server

TEST_F(NetTest, GetBytesAndGetJsonReadWholeBodies) {
  EXPECT_EQ(net::get_bytes(static_->url("data.bin")), pattern(3 * net::BLOCK + 1234));
  EXPECT_EQ(net::get_bytes(net::bust(static_->url("data.bin")), true), pattern(3 * net::BLOCK + 1234));
  EXPECT_EQ(net::get_bytes(static_->url("empty.bin")), "");

  auto j = net::get_json(static_->url("m.json"));
  EXPECT_EQ(j.dump(), R"({"schema":1,"game":{"version":"1.0.0"},"a":[1,2]})");  // member order kept

  const std::string not_json = fault_->url("bytes?n=50");
  auto o = outcome_of([&] { net::get_json(not_json); });
  EXPECT_TRUE(o.is("NetError", Kind::bad_manifest)) << o;
  EXPECT_EQ(o.message, "resposta inválida (não-JSON) de " + not_json);
}

TEST_F(NetTest, OpenedResponseExposesStatusAndHeaders) {
  auto r = net::_open(fault_->url("bytes?n=10&cl=10"));
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("content-length"), "10");
  EXPECT_EQ(r->header("CONTENT-LENGTH"), "10");
  EXPECT_EQ(r->header("X-Nope"), std::nullopt);
  char buf[64];
  EXPECT_EQ(r->read(buf, sizeof buf), 10u);
  EXPECT_EQ(std::string(buf, 10), pattern(10));
  EXPECT_EQ(r->read(buf, sizeof buf), 0u);
  r->close();
}

TEST_F(NetTest, DownloadStreamsBlocksReportsProgressAndCreatesParents) {
  const std::string content = pattern(3 * net::BLOCK + 1234);
  const fs::path dest = tmp_ / "a/b/c/game.bin";
  Progress p;
  net::download(static_->url("data.bin"), dest,
                {.expected_sha256 = sha256_hex(content), .expected_size = content.size(), .progress = p.fn()});
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(tmp_ / "a/b/c/game.bin.part"));
  const std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> expected{
      {net::BLOCK, content.size()},
      {2 * net::BLOCK, content.size()},
      {3 * net::BLOCK, content.size()},
      {content.size(), content.size()}};
  EXPECT_EQ(p.calls, expected);
}

TEST_F(NetTest, DownloadOfAnEmptyFileMakesNoProgressCall) {
  Progress p;
  const fs::path dest = tmp_ / "empty";
  write_file(dest, "old content");
  net::download(static_->url("empty.bin"), dest,
                {.expected_sha256 = sha256_hex(""), .expected_size = 0, .progress = p.fn()});
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_TRUE(p.calls.empty());
  EXPECT_FALSE(fs::exists(tmp_ / "empty.part"));
}

TEST_F(NetTest, ProgressTotalComesFromExpectedSizeElseDigitsOnlyContentLength) {
  struct Case {
    std::string path;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"bytes?n=300", std::nullopt, 300},
      {"bytes?n=300", 300, 300},
      {"bytes?n=300&cl=0300", 300, 300},
      {"bytes?n=300&nocl=1", std::nullopt, std::nullopt},
      {"bytes?n=300&chunked=1", std::nullopt, std::nullopt},
      {"bytes?n=300&chunked=1", 300, 300},
  };
  for (const auto& c : cases) {
    Progress p;
    const fs::path dest = tmp_ / "p.bin";
    net::download(fault_->url(c.path), dest, {.expected_size = c.expected_size, .progress = p.fn()});
    ASSERT_EQ(p.calls.size(), 1u) << c.path;
    EXPECT_EQ(p.calls[0].first, 300u) << c.path;
    EXPECT_EQ(p.calls[0].second, c.total) << c.path;
    EXPECT_EQ(read_file(dest), pattern(300)) << c.path;
  }
}

TEST_F(NetTest, ConcurrentRequestsFromSeveralThreads) {
  const std::string content = pattern(3 * net::BLOCK + 1234);
  std::atomic<int> good{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;  // what each failed thread threw
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        const fs::path dest = tmp_ / ("t" + std::to_string(i));
        net::download(static_->url("data.bin"), dest, {.expected_sha256 = sha256_hex(content)});
        if (net::get_bytes(fault_->url("bytes?n=5000")) == pattern(5000) && read_file(dest) == content) ++good;
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mu);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Request headers

TEST_F(NetTest, SendsExactlyTheAgreedHeaders) {
  net::get_bytes(fault_->url("bytes?n=1"));
  net::get_bytes(fault_->url("bytes?n=2"), true);
  auto reqs = new_requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(starts_with(r.line, "GET ")) << r.line;
    EXPECT_TRUE(r.line.ends_with(" HTTP/1.1")) << r.line;
    EXPECT_EQ(r.header("User-Agent"), "VintaroLauncher");
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    // Kept alive for the next request (WinHTTP says "Keep-Alive", libcurl nothing).
    EXPECT_NE(r.header("Connection"), "close");
    EXPECT_FALSE(r.has_header("Accept"));
    EXPECT_FALSE(r.has_header("Cookie"));
    EXPECT_FALSE(r.has_header("Authorization"));
  }
  EXPECT_FALSE(reqs[0].has_header("Cache-Control"));
  EXPECT_FALSE(reqs[0].has_header("Pragma"));
  EXPECT_EQ(reqs[1].header("Cache-Control"), "no-cache, no-store, max-age=0");
  EXPECT_EQ(reqs[1].header("Pragma"), "no-cache");
}

// ---------------------------------------------------------------------------
// The connection pool

// Whether a reply leaves its connection for the next request, seen at the
// server: two requests on one connection share the client's port.
TEST_F(NetTest, AConnectionServesTheNextRequestOnlyAfterAReplyReadToItsEnd) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::uint64_t> range_from;
    bool read_body;
    bool kept;
  };
  const std::vector<Case> cases{
      {"200 read to its end", "bytes?n=300000&keep=1", std::nullopt, true, true},
      {"206 read to its end", "file?n=300000&keep=1", 1000, true, true},
      {"404 with a short body", "status?code=404&keep=1", std::nullopt, false, true},
      {"body cut short", "short?n=100&cl=5000&keep=1", std::nullopt, true, false},
      {"range answered with the whole file, left unread", "file?n=3000000&range=ignore&keep=1", 1000, false, false},
      {"server that closes after its reply", "bytes?n=5000", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_before_ = fault_->requests().size();
    outcome_of([&] {
      auto r = net::Client().open(fault_->url(c.path), false, c.range_from);
      std::vector<char> buf(65536);
      while (c.read_body && r->read(buf.data(), buf.size()) > 0) {
      }
    });
    EXPECT_EQ(net::get_bytes(fault_->url("bytes?n=10&keep=1")), pattern(10));
    const auto reqs = new_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].peer == reqs[1].peer, c.kept) << reqs[0].peer << " " << reqs[1].peer;
  }
}

TEST_F(NetTest, ThreadsShareAtMostTheirClientsConnections) {
  const net::Client client({.max_connections = 3});
  seen_before_ = fault_->requests().size();
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (client.get_bytes(fault_->url("bytes?n=200000&keep=1")) == pattern(200000)) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 30);
  std::set<int> peers;
  for (const auto& r : new_requests()) peers.insert(r.peer);
  EXPECT_LE(peers.size(), 3u);
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(NetTest, FollowsEveryRedirectStatusWithTheSameHeaders) {
  for (int code : {301, 302, 303, 307, 308}) {
    const std::string target = fault_->url("bytes?n=7");
    for (const std::string& location : {target, std::string("bytes?n=7")}) {  // absolute and relative
      const auto before = fault_->requests().size();
      EXPECT_EQ(net::get_bytes(fault_->url("redirect?code=" + std::to_string(code) + "&to=" +
                                           (location == target ? "http%3A%2F%2F127.0.0.1%3A" +
                                                                     std::to_string(fault_->port()) +
                                                                     "%2Fbytes%3Fn%3D7"
                                                               : "bytes%3Fn%3D7")),
                               true),
                pattern(7))
          << code;
      auto all = fault_->requests();
      ASSERT_EQ(all.size(), before + 2) << code;
      const auto& follow = all.back();
      EXPECT_EQ(follow.path, "/bytes?n=7");
      EXPECT_TRUE(starts_with(follow.line, "GET "));
      EXPECT_EQ(follow.header("User-Agent"), "VintaroLauncher");
      EXPECT_EQ(follow.header("Cache-Control"), "no-cache, no-store, max-age=0");
      EXPECT_EQ(follow.header("Pragma"), "no-cache");
    }
  }
}

TEST_F(NetTest, RedirectLimits) {
  // Ten redirects are followed; the eleventh fails with its own status.
  EXPECT_EQ(net::get_bytes(fault_->url("chain?i=0&stop=10&code=307")), "end");
  const std::string too_long = fault_->url("chain?i=0&stop=11&code=307");
  seen_before_ = fault_->requests().size();
  auto o = outcome_of([&] { net::get_bytes(too_long); });
  EXPECT_TRUE(o.is("NetError", Kind::http_status)) << o;
  EXPECT_EQ(o.message, "HTTP 307 em " + too_long);
  EXPECT_EQ(new_requests().size(), 11u);

  // The same target is never requested a fifth time through redirects.
  const std::string loop = fault_->url("loop?code=301");
  seen_before_ = fault_->requests().size();
  o = outcome_of([&] { net::get_bytes(loop); });
  EXPECT_TRUE(o.is("NetError", Kind::http_status)) << o;
  EXPECT_EQ(o.message, "HTTP 301 em " + loop);
  EXPECT_EQ(new_requests().size(), 5u);  // the original request and four repeats
}

// The limit on a reply's head covers a request's whole redirect chain: ten
// hops that each answer well within it cannot add up to ten times it.
TEST_F(NetTest, TheHeadLimitCoversTheWholeRedirectChain) {
  // Each hop alone is in time for the client's 400 ms; the chain is not.
  const std::string slow = fault_->url("slowchain?i=0&stop=6&gap_ms=150");
  auto o = outcome_of([&] { quick.get_bytes(slow); });
  EXPECT_TRUE(o.type == "NetError" && (o.kind == Kind::no_reply || o.kind == Kind::too_slow)) << o;
  EXPECT_TRUE(starts_with(o.message, "erro de rede em " + slow + ": ")) << o.message;
  // A chain in time is followed to its end.
  EXPECT_EQ(quick.get_bytes(fault_->url("slowchain?i=0&stop=3&gap_ms=20")), "end");
}

TEST_F(NetTest, RedirectToARemotePlainHttpHostIsRefusedBeforeAnyByteIsSent) {
  LeakTrap trap(*fault_);
#ifndef _WIN32
  // The trap works: a client that does not check sends the request to it.
  // (WinHTTP takes its proxy from the system's settings, never from these
  // variables: there the refusals below are checked without the trap.)
  auto control = vintaro_launcher::proc::run_capture({"curl", "-s", "-o", "/dev/null", "http://example.invalid/leak"},
                                                     std::chrono::seconds(20));
  ASSERT_TRUE(control.started);
  ASSERT_EQ(new_requests().size(), 1u) << "the leak trap did not catch the control request";
  EXPECT_EQ(new_requests()[0].path, "http://example.invalid/leak");
  seen_before_ = fault_->requests().size();
#endif

  const std::string url = net::bust(fault_->url("redirect?code=302&to=http%3A%2F%2FUpdates.Example.invalid%2Flanding"));
  auto o = outcome_of([&] { net::get_bytes(url, true); });
  EXPECT_TRUE(o.is("NetError", Kind::insecure_url)) << o;
  EXPECT_EQ(o.message, "recusando atualização por HTTP de host remoto (updates.example.invalid): exige HTTPS");
  auto reqs = new_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path.substr(0, 10), "/redirect?");

  // The URL itself, an unparseable URL and URLs without a scheme never reach the network.
  seen_before_ = fault_->requests().size();
  const std::string port = std::to_string(fault_->port());
  const std::pair<std::string, std::string> refused[] = {
      {"http://example.invalid/m.json", "recusando atualização por HTTP de host remoto (example.invalid): exige HTTPS"},
      {"http://127.0.0.2:" + port + "/bytes?n=1",
       "recusando atualização por HTTP de host remoto (127.0.0.2): exige HTTPS"},
      {"http://[::1:" + port + "/bytes?n=1", ""},
      {"127.0.0.1:" + port + "/bytes?n=1", ""},
      {"localhost:" + port + "/bytes?n=1", ""},
      {"//127.0.0.1:" + port + "/bytes?n=1", ""},
  };
  for (const auto& [bad, message] : refused) {
    o = outcome_of([&] { net::_open(bad); });
    EXPECT_TRUE(o.is("NetError", Kind::insecure_url)) << bad << ": " << o;
    if (!message.empty()) {
      EXPECT_EQ(o.message, message) << bad;
    }
  }
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(NetTest, SpellingsThatHideTheHostAreRefusedBeforeAnyRequest) {
  LeakTrap trap(*fault_);
  Outcome o;
  std::vector<RecordedRequest> reqs;
#ifndef _WIN32  // WinHTTP takes no proxy from these variables (see above)
  // The trap sees this client's https requests too, as the proxy's CONNECT.
  o = outcome_of([&] { quick.get_bytes("https://example.invalid/x"); });
  reqs = new_requests();
  ASSERT_EQ(reqs.size(), 1u) << "the leak trap did not catch the control request: " << o;
  EXPECT_TRUE(starts_with(reqs[0].line, "CONNECT example.invalid:443 ")) << reqs[0].line;
  seen_before_ = fault_->requests().size();
#endif

  const std::string port = std::to_string(fault_->port());
  const std::string here = "127.0.0.1:" + port;
  // No "//" authority, an empty host, or user information: each one a URL
  // that curl would connect somewhere with.
  const std::string spellings[] = {
      "https:/example.invalid/x",
      "https:///example.invalid/x",
      "HTTPS:/example.invalid/x",
      "http:/" + here + "/bytes?n=1",
      "http:" + here + "/bytes?n=1",
      "http:///" + here + "/bytes?n=1",
      "http://user@" + here + "/bytes?n=1",
      "http://user:pw@localhost:" + port + "/bytes?n=1",
      "http://@" + here + "/bytes?n=1",
      "https://user@example.invalid/x",
  };
  const fs::path dest = tmp_ / "game.bin";
  for (const auto& url : spellings) {
    o = outcome_of([&] { quick.get_bytes(url); });
    EXPECT_TRUE(o.is("NetError", Kind::insecure_url)) << url << ": " << o;
    o = outcome_of([&] { net::download(quick, url, dest); });
    EXPECT_TRUE(o.is("NetError", Kind::insecure_url)) << url << ": " << o;
    EXPECT_FALSE(fs::exists(tmp_ / "game.bin.part")) << url;
  }
  for (const auto& r : new_requests()) ADD_FAILURE() << "sent: " << r.line;

  // As redirect targets: only the redirect itself is requested.
  const std::string targets[] = {
      "https:/example.invalid/x",
      "http:" + here + "/bytes?n=1",
      "http://user@" + here + "/bytes?n=1",
      "//user@" + here + "/bytes?n=1",
  };
  for (const auto& target : targets) {
    seen_before_ = fault_->requests().size();
    o = outcome_of([&] { quick.get_bytes(fault_->url("redirect?code=302&to=" + query_escape(target))); });
    EXPECT_TRUE(o.is("NetError", Kind::insecure_url)) << target << ": " << o;
    reqs = new_requests();
    ASSERT_EQ(reqs.size(), 1u) << target;
    EXPECT_TRUE(starts_with(reqs[0].path, "/redirect?")) << target;
  }
}

TEST_F(NetTest, RedirectToANonHttpSchemeIsNotFollowed) {
  const std::string url = fault_->url("redirect?code=302&to=file%3A%2F%2F%2Fetc%2Fpasswd");
  auto o = outcome_of([&] { net::get_bytes(url); });
  EXPECT_TRUE(o.is("NetError", Kind::http_status)) << o;
  EXPECT_EQ(o.message, "HTTP 302 em " + url);
}

// ---------------------------------------------------------------------------
// Failures while the request is opened

TEST_F(NetTest, StatusFailuresNameTheUrlAsPassed) {
  for (int code : {404, 500, 401, 204}) {
    const std::string url = net::bust(fault_->url("status?code=" + std::to_string(code)));
    auto o = outcome_of([&] { net::get_bytes(url, true); });
    if (code == 204) {
      EXPECT_EQ(o.type, "ok");  // any 2xx is a success
      continue;
    }
    EXPECT_TRUE(o.is("NetError", Kind::http_status)) << code << ": " << o;
    EXPECT_EQ(o.message, "HTTP " + std::to_string(code) + " em " + url);
  }
  // A redirect's failure names the original URL, never the target.
  const std::string url = fault_->url("redirect?code=302&to=status%3Fcode%3D404");
  EXPECT_EQ(outcome_of([&] { net::get_bytes(url); }).message, "HTTP 404 em " + url);
}

TEST_F(NetTest, TransportFailuresBeforeTheHead) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/m.json";
  struct Case {
    std::string url;
    const char* type;
    Kind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {refused, "NetError", Kind::unreachable, "sem conexão com " + refused + " ("},
      // Connected, then no reply: silent past the timeout, or closed at once.
      {fault_->url("silent"), "NetError", Kind::no_reply, "erro de rede em " + fault_->url("silent") + ": "},
      {fault_->url("close"), "NetError", Kind::no_reply, "erro de rede em " + fault_->url("close") + ": "},
      {fault_->url("garbage"), "ProtocolError", Kind::protocol, ""},
  };
  for (const auto& c : cases) {
    auto o = outcome_of([&] { quick.get_bytes(c.url); });
    EXPECT_TRUE(o.is(c.type, c.kind)) << c.url << ": " << o;
    EXPECT_TRUE(starts_with(o.message, c.prefix)) << o.message;
  }
  try {
    quick.get_bytes(refused);
    ADD_FAILURE() << "a closed port answered";
  } catch (const net::NetError& e) {
    EXPECT_TRUE(e.cause() != nullptr);
  }
}

// ---------------------------------------------------------------------------
// Failures while the body is read: not NetError

TEST_F(NetTest, BodyFailuresAreNotNetErrors) {
  struct Case {
    std::string path;
    Kind kind;
  };
  const Case cases[] = {
      {"reset?n=300000&cl=600000", Kind::body_broken},
      {"short?n=500&cl=1000", Kind::body_cut},
#ifndef _WIN32  // WinHTTP under Wine takes a malformed chunk size for the body's end
      {"brokenchunk", Kind::body_broken},
#endif
  };
  for (const auto& c : cases) {
    auto o = outcome_of([&] { quick.get_bytes(fault_->url(c.path)); });
    EXPECT_TRUE(o.is("BodyError", c.kind)) << c.path << ": " << o;
  }
  // A cut body is the IncompleteBody type too, which the download relies on.
  EXPECT_THROW(quick.get_bytes(fault_->url("short?n=500&cl=1000")), net::IncompleteBody);
}

TEST_F(NetTest, ATransferThatKeepsReceivingIsNeverCutOff) {
  // Eight pieces 150 ms apart: far longer than the timeout in total, but no
  // window goes without a piece.
  EXPECT_EQ(quick.get_bytes(fault_->url("trickle?n=8000&pieces=8&gap_ms=150")), pattern(8000));
  // A slow link: 5 KB/s for two seconds against a floor of 1 KiB a second,
  // whole and as a download.
  const net::Client slow_link({.timeout = 1s});
  const std::string url = fault_->url("trickle?n=10000&pieces=20&gap_ms=100");
  EXPECT_EQ(slow_link.get_bytes(url), pattern(10000));
  net::download(slow_link, url, tmp_ / "slow.bin", {.expected_size = 10000});
  EXPECT_EQ(read_file(tmp_ / "slow.bin"), pattern(10000));
}

// A server that sends a byte now and then cannot keep a transfer open: the
// head must be complete within the timeout of the request, and a body must
// receive the floor in every window. Each case below would run for minutes
// (or for ever) under a timeout that every byte restarts.
TEST_F(NetTest, SlowServersEndInBoundedTime) {
  const net::Client client({.timeout = 1s});
  struct Case {
    std::string path;
    bool download;  // through the verified download, else as a whole body
    const char* type;
  };
  const Case cases[] = {
      {"slowhead?gap_ms=200", false, "NetError"},
      {"slowhead?gap_ms=200", true, "NetError"},
      // 100 bytes every 200 ms: 500 B/s, 200 s for the whole body.
      {"trickle?n=100000&pieces=1000&gap_ms=200", false, "NetError"},
      {"trickle?n=100000&pieces=1000&gap_ms=200", true, "BodyError"},
      {"stall?n=500&cl=1000", false, "NetError"},
      {"stall?n=500&cl=1000", true, "BodyError"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto o = outcome_of([&] {
      if (c.download) {
        net::download(client, fault_->url(c.path), tmp_ / "slow.bin");
      } else {
        client.get_bytes(fault_->url(c.path));
      }
    });
    const auto took = std::chrono::steady_clock::now() - started;
    // The manifest and its signature are read whole: too slow is "offline"
    // there; a file's download fails as a download.
    EXPECT_TRUE(o.is(c.type, Kind::too_slow)) << c.path << (c.download ? " (download)" : "") << ": " << o;
    EXPECT_LT(took, 20s) << c.path;
  }
}

// ---------------------------------------------------------------------------
// The verified download's failure table

TEST_F(NetTest, DownloadOpenFailureTouchesNeitherPartNorTarget) {
  const fs::path dest = tmp_ / "game.bin";
  write_file(dest, "installed");
  write_file(tmp_ / "game.bin.part", "stale");
  const std::string port = std::to_string(closed_port());
  const std::pair<std::string, Kind> cases[] = {{fault_->url("status?code=404"), Kind::http_status},
                                                {"http://127.0.0.1:" + port + "/x", Kind::unreachable},
                                                {"http://example.invalid/x", Kind::insecure_url}};
  for (const auto& [url, kind] : cases) {
    const auto o = outcome_of([&] { net::download(url, dest, {.progress = [](auto, auto) { FAIL(); }}); });
    EXPECT_TRUE(o.is("NetError", kind)) << url << ": " << o;
    EXPECT_EQ(read_file(dest), "installed");
    EXPECT_EQ(read_file(tmp_ / "game.bin.part"), "stale");
  }
}

TEST_F(NetTest, DownloadRefusesWrongSizeOrDigestAndRemovesThePart) {
  const std::string body = pattern(1001);
  // Without a Content-Length the body is read; one announced too long is
  // refused before that (DownloadStopsAtTheExpectedSize).
  const std::string url = fault_->url("bytes?n=1001&nocl=1");
  struct Case {
    const char* what;
    net::DownloadOptions opts;
    std::string message;
  };
  const std::string size_message = "tamanho divergente em " + url + ": 1001 != 1000";
  const std::string digest = sha256_hex(body);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_differs = digest;
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {"one byte more than expected", {.expected_sha256 = digest, .expected_size = 1000}, size_message},
      {"size and digest both wrong: the size is judged first",
       {.expected_sha256 = sha256_hex("x"), .expected_size = 1000}, size_message},
      {"digest of other content", {.expected_sha256 = sha256_hex("x"), .expected_size = 1001},
       "sha256 divergente em " + url + " (arquivo corrompido no download)"},
      {"last digit differs", {.expected_sha256 = last_differs}, "sha256 divergente em " + url +
                                                                     " (arquivo corrompido no download)"},
      {"upper-case digest", {.expected_sha256 = upper}, "sha256 divergente em " + url +
                                                            " (arquivo corrompido no download)"},
      {"empty digest", {.expected_sha256 = std::string()}, "sha256 divergente em " + url +
                                                               " (arquivo corrompido no download)"},
  };
  for (const auto& c : cases) {
    const fs::path dest = tmp_ / "game.bin";
    write_file(dest, "installed");
    Progress p;
    auto opts = c.opts;
    opts.progress = p.fn();
    auto o = outcome_of([&] { net::download(url, dest, opts); });
    EXPECT_TRUE(o.is("NetError", c.message == size_message ? Kind::size_mismatch : Kind::digest_mismatch))
        << c.what << ": " << o;
    EXPECT_EQ(o.message, c.message) << c.what;
    EXPECT_EQ(read_file(dest), "installed") << c.what;
    EXPECT_FALSE(fs::exists(tmp_ / "game.bin.part")) << c.what;
    ASSERT_FALSE(p.calls.empty());
    EXPECT_EQ(p.calls.back().first, 1001u) << c.what << ": the whole body is read before any check";
  }
}

TEST_F(NetTest, DownloadOfABodyShorterThanAnnounced) {
  // A body cut short is a failure whatever the checks, and what arrived
  // stays in the part for the next attempt to resume.
  const std::string url = fault_->url("short?n=500&cl=1000");
  const fs::path dest = tmp_ / "game.bin";
  write_file(dest, "installed");
  const std::pair<const char*, net::DownloadOptions> cases[] = {
      {"with a size", {.expected_size = 1000}},
      {"with a digest only", {.expected_sha256 = sha256_hex(pattern(1000))}},
      {"without checks", {}},
  };
  for (const auto& [what, opts] : cases) {
    fs::remove(tmp_ / "game.bin.part");
    auto o = outcome_of([&] { net::download(url, dest, opts); });
    EXPECT_TRUE(o.is("BodyError", Kind::body_cut)) << what << ": " << o;
    EXPECT_EQ(read_file(dest), "installed") << what;
    EXPECT_EQ(read_file(tmp_ / "game.bin.part"), pattern(500)) << what;
  }
}

TEST_F(NetTest, DownloadLosingTheConnectionLeavesThePartAndARetryRecovers) {
  const fs::path dest = tmp_ / "game.bin";
  for (const std::string path : {"reset?n=300000&cl=600000", "stall?n=300000&cl=600000"}) {
    write_file(dest, "installed");
    auto o = outcome_of([&] {
      net::download(quick, fault_->url(path), dest,
                    {.expected_sha256 = sha256_hex(pattern(600000)), .expected_size = 600000});
    });
    // A silent server falls below the floor rate: cut off like a reset one.
    const Kind kind = path.starts_with("stall") ? Kind::too_slow : Kind::body_broken;
    EXPECT_TRUE(o.is("BodyError", kind)) << path << ": " << o;
    EXPECT_EQ(read_file(dest), "installed") << path;
    ASSERT_TRUE(fs::exists(tmp_ / "game.bin.part")) << path;
    const std::string part = read_file(tmp_ / "game.bin.part");
    EXPECT_LT(part.size(), 600000u);
    EXPECT_EQ(part, pattern(part.size())) << "the part holds the bytes received so far";
    if (std::string(path).starts_with("stall")) {
      EXPECT_GE(part.size(), net::BLOCK);
    }

    net::download(quick, fault_->url("bytes?n=600000"), dest,
                  {.expected_sha256 = sha256_hex(pattern(600000)), .expected_size = 600000});
    EXPECT_EQ(read_file(dest), pattern(600000));
    EXPECT_FALSE(fs::exists(tmp_ / "game.bin.part"));
  }
}

TEST_F(NetTest, DownloadFailuresAfterStreamingLeaveTheTargetAlone) {
  // A failing progress callback reaches the caller unchanged.
  const fs::path dest = tmp_ / "game.bin";
  write_file(dest, "installed");
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  EXPECT_THROW(net::download(fault_->url("bytes?n=1000"), dest, {.progress = [](auto, auto) { throw Boom(); }}),
               Boom);
  EXPECT_EQ(read_file(dest), "installed");
  EXPECT_TRUE(fs::exists(tmp_ / "game.bin.part"));

  Outcome o;
#ifndef _WIN32  // no per-process file size limit there
  // A full disk: the file size limit makes every write past 500 bytes fail.
  const fs::path full = tmp_ / "full.bin";
  write_file(full, "installed");
  {
    FileSizeLimit limit(500);
    o = outcome_of([&] { net::download(fault_->url("bytes?n=1000"), full, {.expected_size = 1000}); });
  }
  EXPECT_EQ(o.type, "other") << o;
  EXPECT_TRUE(starts_with(o.message, "falha ao gravar " + (tmp_ / "full.bin.part").string() + ": ")) << o;
  EXPECT_EQ(read_file(full), "installed");
#endif

  // A rename that fails (the target is a non-empty directory) leaves the
  // complete, verified part in place.
  const fs::path blocked = tmp_ / "blocked";
  fs::create_directories(blocked / "inside");
  o = outcome_of([&] {
    net::download(fault_->url("bytes?n=1000"), blocked, {.expected_sha256 = sha256_hex(pattern(1000))});
  });
  EXPECT_EQ(o.type, "other") << o;
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(read_file(tmp_ / "blocked.part"), pattern(1000));
}

// ---------------------------------------------------------------------------
// Resumed transfers

TEST_F(NetTest, DownloadResumesAPartOnlyWhereTheServerContinuesIt) {
  const std::size_t n = 3 * net::BLOCK + 1000;
  const std::size_t kept = 500000;
  const std::string whole = pattern(n);
  const fs::path dest = tmp_ / "game.bin";
  const fs::path part = tmp_ / "game.bin.part";
  struct Case {
    const char* range;       // how the server answers the range
    std::size_t requests;    // requests the download makes
    bool resumed;            // the kept bytes are continued
  };
  const Case cases[] = {
      {"ok", 1, true},       // 206 with "bytes 500000-.../n": appended
      {"wrong", 2, false},   // 206 with another range: asked again without one
      {"ignore", 1, false},  // 200: the whole file replaces the part
      {"416", 2, false},     // range refused: asked again without one
  };
  std::size_t seen = fault_->requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    write_file(dest, "installed");
    write_file(part, pattern(kept));
    Progress p;
    net::download(fault_->url("file?n=" + std::to_string(n) + "&range=" + c.range), dest,
                  {.expected_sha256 = sha256_hex(whole), .expected_size = n, .progress = p.fn()});
    EXPECT_EQ(read_file(dest), whole);
    EXPECT_FALSE(fs::exists(part));

    const auto all = fault_->requests();
    const std::vector<RecordedRequest> reqs(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=500000-");
    if (reqs.size() > 1) {
      EXPECT_FALSE(reqs[1].has_header("Range"));
    }
    ASSERT_FALSE(p.calls.empty());
    // Progress counts the kept bytes as read: it starts past them when they
    // are continued, from the first block otherwise, and never goes back.
    EXPECT_EQ(p.calls.front().first > kept, c.resumed) << p.calls.front().first;
    for (std::size_t i = 1; i < p.calls.size(); ++i) EXPECT_GT(p.calls[i].first, p.calls[i - 1].first);
    EXPECT_EQ(p.calls.back().first, n);
    EXPECT_EQ(p.calls.back().second, n);
  }
}

TEST_F(NetTest, AResumeIsVerifiedAsAWholeFile) {
  const std::size_t n = 600000;
  const std::string whole = pattern(n);
  const std::string url = fault_->url("file?n=" + std::to_string(n));
  const net::DownloadOptions opts{.expected_sha256 = sha256_hex(whole), .expected_size = n};
  const fs::path dest = tmp_ / "game.bin";
  const fs::path part = tmp_ / "game.bin.part";
  write_file(dest, "installed");

  // A kept prefix that is not the file's: the server continues it, the whole
  // fails its digest, and the part goes so that the next attempt starts clean.
  write_file(part, std::string(300000, 'x'));
  auto o = outcome_of([&] { net::download(url, dest, opts); });
  EXPECT_TRUE(o.is("NetError", Kind::digest_mismatch)) << o;
  EXPECT_EQ(read_file(dest), "installed");
  EXPECT_FALSE(fs::exists(part));
  net::download(url, dest, opts);
  EXPECT_EQ(read_file(dest), whole);
  auto reqs = new_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=300000-");
  EXPECT_FALSE(reqs[1].has_header("Range"));

  // A part as long as the file or longer has no rest to ask for; an empty
  // one has nothing to keep.
  for (const std::size_t size : {n, n + 10, std::size_t{0}}) {
    write_file(part, pattern(size));
    const std::size_t before = fault_->requests().size();
    net::download(url, dest, opts);
    EXPECT_EQ(read_file(dest), whole);
    EXPECT_FALSE(fault_->requests().back().has_header("Range")) << size;
    EXPECT_EQ(fault_->requests().size(), before + 1);
  }
}

// A kept part is continued only where the result can be checked, and a
// resumed reply that is refused takes the part with it, so that no later
// attempt meets the same refusal again.
TEST_F(NetTest, OnlyAVerifiableResumeIsTriedAndARefusedOneStartsOver) {
  const std::size_t n = 600000;
  const std::string whole = pattern(n);
  const fs::path dest = tmp_ / "game.bin";
  const fs::path part = tmp_ / "game.bin.part";
  struct Case {
    const char* name;
    const char* range;  // how the server answers a range
    bool digest;        // the download knows the file's digest
    const char* failure;  // the first attempt's failure kind, or nullptr
  };
  const Case cases[] = {
      // Without a digest an old part and a new rest would splice into a file
      // of neither version: the whole body is fetched instead.
      {"no digest", "ok", false, nullptr},
      // A 206 that announces (or carries) the whole file is refused.
      {"206 announcing the whole file", "longcl", true, "size_mismatch"},
      {"206 carrying the whole file", "longbody", true, "size_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dest, "installed");
    write_file(part, std::string(300000, 'o'));  // what an older version left
    net::DownloadOptions opts{.expected_size = n};
    if (c.digest) opts.expected_sha256 = sha256_hex(whole);
    const std::string url = fault_->url("file?n=" + std::to_string(n) + "&range=" + c.range);
    const std::size_t seen = fault_->requests().size();
    auto o = outcome_of([&] { net::download(url, dest, opts); });
    if (c.failure) {
      EXPECT_EQ(o.kind ? net::kind_name(*o.kind) : "", std::string(c.failure)) << o;
      EXPECT_EQ(read_file(dest), "installed");
      EXPECT_FALSE(fs::exists(part));
      // The next attempt starts from empty and succeeds.
      net::download(url, dest, opts);
    } else {
      EXPECT_EQ(o.type, "ok") << o;
    }
    EXPECT_EQ(read_file(dest), whole);
    const auto all = fault_->requests();
    const std::vector<RecordedRequest> reqs(all.begin() + static_cast<long>(seen), all.end());
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front().has_header("Range"), c.digest);
    EXPECT_FALSE(reqs.back().has_header("Range"));
  }
}

TEST_F(NetTest, ACutTransferIsResumedWhereItBroke) {
  // Cut at 90 %, cut again 50000 bytes later, then finished: each attempt
  // keeps what arrived and asks only for what the part lacks.
  const std::size_t n = 4 * net::BLOCK;
  const std::string whole = pattern(n);
  const fs::path dest = tmp_ / "game.bin";
  const fs::path part = tmp_ / "game.bin.part";
  const std::string file = "file?n=" + std::to_string(n);
  const std::size_t cut = n * 9 / 10;
  const std::size_t cuts[] = {cut, 50000};
  std::size_t have = 0;
  for (const std::size_t more : cuts) {
    auto o = outcome_of([&] {
      net::download(fault_->url(file + "&cut=" + std::to_string(more)), dest,
                    {.expected_sha256 = sha256_hex(whole), .expected_size = n});
    });
    EXPECT_TRUE(o.is("BodyError", Kind::body_cut)) << o;
    have += more;
    EXPECT_EQ(read_file(part), pattern(have));
  }
  Progress p;
  net::download(fault_->url(file), dest, {.expected_sha256 = sha256_hex(whole), .expected_size = n, .progress = p.fn()});
  EXPECT_EQ(read_file(dest), whole);
  EXPECT_FALSE(fs::exists(part));
  const auto reqs = new_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].has_header("Range"));
  EXPECT_EQ(reqs[1].header("Range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(reqs[2].header("Range"), "bytes=" + std::to_string(have) + "-");
  ASSERT_FALSE(p.calls.empty());
  EXPECT_EQ(p.calls.front().first, n) << "the rest arrives as one last block";
}

// ---------------------------------------------------------------------------
// Bounded input: endless bodies, announced lengths, planted links

// Bytes a server may have sent past what the client read: socket buffers
// on both sides and one receive block of the client.
constexpr long long SLACK = 32ll << 20;

TEST_F(NetTest, WholeBodiesStopAtTheirCap) {
  struct Case {
    std::string path;
    std::size_t cap;
    bool fits;
  };
  const Case cases[] = {
      {"bytes?n=1000", 1000, true},          {"bytes?n=1000&nocl=1", 1000, true},
      {"bytes?n=1000", 999, false},          {"bytes?n=1000&nocl=1", 999, false},
      {"bytes?n=1000&chunked=1", 999, false}, {"endless?cl=1000&tag=announced", 999, false},
  };
  for (const auto& c : cases) {
    const std::string url = fault_->url(c.path);
    auto o = outcome_of([&] { net::get_bytes(url, false, c.cap); });
    if (c.fits) {
      EXPECT_EQ(o.type, "ok") << c.path << ": " << o;
      continue;
    }
    EXPECT_TRUE(o.is("NetError", Kind::too_large)) << c.path << ": " << o;
    EXPECT_EQ(o.message, "resposta grande demais de " + url + " (mais de " + std::to_string(c.cap) + " bytes)");
  }

  // A Content-Length above the cap fails before the body is read.
  EXPECT_LT(fault_->bytes_sent("tag=announced"), SLACK);

  // An endless body: the read stops one byte past the cap.
  const std::string url = fault_->url("endless?tag=whole");
  auto o = outcome_of([&] { net::get_bytes(url, false, 100000); });
  EXPECT_TRUE(o.is("NetError", Kind::too_large)) << o;
  const long long sent = fault_->bytes_sent("tag=whole");
  EXPECT_GE(sent, 100001);
  EXPECT_LT(sent, 100000 + SLACK);
}

TEST_F(NetTest, FetchManifestCapsTheManifestAndTheSignature) {
  namespace rel = vintaro_launcher::release;
  const std::pair<const char*, const char*> cases[] = {{"endless", "manifest.json"}, {"endless-sig", "manifest.json.sig"}};
  for (const auto& [folder, file] : cases) {
    rel::Source src;
    src.base_url = fault_->url(folder);
    src.channel = "c";
    src.platform = "p";
    src.pubkey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    src.install_dir = tmp_ / "game";
    auto o = outcome_of([&] { vintaro_launcher::updater::fetch_manifest(src); });
    EXPECT_TRUE(o.is("NetError", Kind::too_large)) << folder << ": " << o;
    const long long cap = std::string(file).ends_with(".sig") ? vintaro_launcher::updater::SIGNATURE_MAX_BYTES
                                                                : vintaro_launcher::updater::MANIFEST_MAX_BYTES;
    // The signature is asked for beside the manifest: "?" (the cache
    // buster) tells the manifest's request from the signature's.
    const long long sent = fault_->bytes_sent(std::string("/") + folder + "/c/p/" + file + "?");
    EXPECT_GT(sent, cap) << folder;
    EXPECT_LT(sent, cap + SLACK) << folder;
  }
}

TEST_F(NetTest, DownloadStopsAtTheExpectedSize) {
  const fs::path dest = tmp_ / "game.bin";
  write_file(dest, "installed");

  // An endless body: one byte past the size is read, then it fails.
  std::string url = fault_->url("endless?tag=download");
  Progress p;
  auto o = outcome_of([&] { net::download(url, dest, {.expected_size = 1000000, .progress = p.fn()}); });
  EXPECT_TRUE(o.is("NetError", Kind::size_mismatch)) << o;
  EXPECT_EQ(o.message, "tamanho divergente em " + url + ": 1000001 != 1000000");
  ASSERT_FALSE(p.calls.empty());
  EXPECT_EQ(p.calls.back().first, 1000001u);
  const long long sent = fault_->bytes_sent("tag=download");
  EXPECT_GT(sent, 1000000);
  EXPECT_LT(sent, 1000000 + SLACK);
  EXPECT_EQ(read_file(dest), "installed");
  EXPECT_FALSE(fs::exists(tmp_ / "game.bin.part"));

  // A Content-Length above the size fails before the body is read: no
  // progress, and the part of an earlier attempt stays as it was.
  write_file(tmp_ / "game.bin.part", "stale");
  for (const std::string path : {"bytes?n=1001", "endless?cl=1001&tag=download-announced"}) {
    url = fault_->url(path);
    Progress q;
    o = outcome_of([&] { net::download(url, dest, {.expected_size = 1000, .progress = q.fn()}); });
    EXPECT_TRUE(o.is("NetError", Kind::size_mismatch)) << path << ": " << o;
    EXPECT_EQ(o.message, "tamanho divergente em " + url + ": Content-Length 1001 != 1000");
    EXPECT_TRUE(q.calls.empty()) << path;
    EXPECT_EQ(read_file(tmp_ / "game.bin.part"), "stale");
    EXPECT_EQ(read_file(dest), "installed");
  }
  EXPECT_LT(fault_->bytes_sent("tag=download-announced"), SLACK);
}

TEST_F(NetTest, DownloadNeverWritesThroughALinkAtThePart) {
  const fs::path victim = tmp_ / "victim";
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    const fs::path dest = tmp_ / "game.bin";
    fs::remove(victim);
    if (!dangling) write_file(victim, "keep me");
    VTEST_SYMLINK_OR_SKIP(victim, tmp_ / "game.bin.part", false);
    net::download(fault_->url("bytes?n=1000"), dest, {.expected_sha256 = sha256_hex(pattern(1000))});
    EXPECT_EQ(read_file(dest), pattern(1000));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
    EXPECT_EQ(fs::exists(victim), !dangling);
    if (!dangling) {
      EXPECT_EQ(read_file(victim), "keep me");
    }
  }
}

// A hard link placed at the part (to a file outside the install directory)
// is neither appended to nor overwritten: the part is always a file of its
// own.
TEST_F(NetTest, DownloadNeverWritesThroughAHardLinkAtThePart) {
  const fs::path victim = tmp_ / "victim";
  const fs::path dest = tmp_ / "game.bin";
  const fs::path part = tmp_ / "game.bin.part";
  for (const bool digest : {true, false}) {
    SCOPED_TRACE(digest ? "resumable" : "written afresh");
    fs::remove(part);
    write_file(victim, "keep me");
    std::error_code ec;
    fs::create_hard_link(victim, part, ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    net::DownloadOptions opts{.expected_size = 1000};
    if (digest) opts.expected_sha256 = sha256_hex(pattern(1000));
    net::download(fault_->url("file?n=1000"), dest, opts);
    EXPECT_EQ(read_file(dest), pattern(1000));
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
  }
}

TEST_F(NetTest, DownloadPutsTheFileInPlaceWithItsMode) {
  for (const bool executable : {false, true}) {
    const fs::path dest = tmp_ / (executable ? "game" : "data.bin");
    net::download(fault_->url("bytes?n=1000"), dest, {.executable = executable});
    EXPECT_EQ(read_file(dest), pattern(1000));
#ifndef _WIN32  // Windows files carry no execute bits
    const auto perms = fs::status(dest).permissions();
    EXPECT_EQ((perms & fs::perms::owner_exec) != fs::perms::none, executable) << dest;
    EXPECT_EQ((perms & fs::perms::others_exec) != fs::perms::none, executable) << dest;
#endif
  }
}

TEST_F(NetTest, APayloadNameThatNeedsEncodingIsFetchedAsItself) {
  namespace rel = vintaro_launcher::release;
#ifdef _WIN32  // "?" cannot stand in a Windows file name
  const std::string name = "Leia-me agora #2 100% x+y&z é.txt";
#else
  const std::string name = "Leia-me agora #2 100% ?x+y&z é.txt";
#endif
  fs::create_directories(*files_ / "c/p/payload/dados");
  write_file(*files_ / "c/p/payload/dados" / vintaro_launcher::platform::path_from_utf8(name), "the right file");
  rel::Source src;
  src.base_url = static_->url("");
  src.channel = "c";
  src.platform = "p";
  const fs::path dest = tmp_ / "out.txt";
  net::download(src.payload_url("dados/" + name), dest, {.expected_size = 14});
  EXPECT_EQ(read_file(dest), "the right file");
}

// ---------------------------------------------------------------------------
// TLS

namespace {

struct Pki {
  ScratchDir dir;
  fs::path ca, cert, key;
  std::string error;
};

std::unique_ptr<Pki> make_pki() {
  auto pki = std::make_unique<Pki>();
  const auto p = [&](const char* name) { return vtest::host_path(pki->dir / name); };
  write_file(pki->dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
  const std::vector<std::vector<std::string>> steps{
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=Vintaro Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
       "-out", p("srv.crt"), "-days", "2", "-extfile", p("ext.cnf")},
  };
  for (const auto& argv : steps) {
    const auto r = vtest::run_host(argv, std::chrono::seconds(30));
    if (r.exit_code != 0) {
      pki->error = argv[1] + ": " + r.err;
      return pki;
    }
  }
  pki->ca = pki->dir / "ca.crt";
  pki->cert = pki->dir / "srv.crt";
  pki->key = pki->dir / "srv.key";
  return pki;
}

}  // namespace

TEST(NetTls, UntrustedCertificateIsANoConnectionFailureAndNothingIsRequested) {
  auto pki = make_pki();
  ASSERT_TRUE(pki->error.empty()) << pki->error;
  FaultServer server({pki->cert, pki->key});
  const std::string url = server.url("bytes?n=10");
  auto o = outcome_of([&] { net::get_bytes(url); });
  EXPECT_TRUE(o.is("NetError", Kind::unreachable)) << o;
  EXPECT_TRUE(starts_with(o.message, "sem conexão com " + url + " (")) << o.message;
  EXPECT_TRUE(server.requests().empty());
}

TEST(NetTls, ACertificateFromTheGivenBundleIsTrusted) {
#ifdef _WIN32
  GTEST_SKIP() << "WinHTTP trusts the system's certificate store only: a client's own bundle is refused there";
#endif
  auto pki = make_pki();
  ASSERT_TRUE(pki->error.empty()) << pki->error;
  FaultServer tls_server({pki->cert, pki->key});
  FaultServer plain_server;
  ScratchDir work;
  const net::Client client({.ca_file = pki->ca});
  const std::string port = std::to_string(tls_server.port());
  const std::string base = "https://localhost:" + port + "/";
#ifndef _WIN32
  const std::size_t loads_before = net::detail::trust_store_loads();
#endif

  EXPECT_EQ(client.get_bytes(base + "bytes?n=100000"), pattern(100000));
  // Upper-case scheme is https too.
  EXPECT_EQ(client.get_bytes("HTTPS://localhost:" + port + "/bytes?n=10"), pattern(10));
  // https to plain http on the loopback: followed.
  EXPECT_EQ(client.get_bytes(base + "redirect?code=302&to=http%3A%2F%2F127.0.0.1%3A" +
                             std::to_string(plain_server.port()) + "%2Fbytes%3Fn%3D9"),
            pattern(9));
  // https to plain http on another host: refused, naming that host.
  auto o = outcome_of([&] { client.get_bytes(base + "redirect?code=301&to=http%3A%2F%2Fmirror.example.invalid%2Fx"); });
  EXPECT_TRUE(o.is("NetError", Kind::insecure_url)) << o;
  EXPECT_EQ(o.message, "recusando atualização por HTTP de host remoto (mirror.example.invalid): exige HTTPS");
  // The certificate names localhost only: the same server by address fails the host-name check.
  const std::string by_ip = "https://127.0.0.1:" + port + "/bytes?n=10";
  o = outcome_of([&] { client.get_bytes(by_ip); });
  EXPECT_TRUE(o.is("NetError", Kind::unreachable)) << o;
  EXPECT_TRUE(starts_with(o.message, "sem conexão com " + by_ip + " (")) << o.message;
  // Downloads work over TLS as well.
  const fs::path dest = work / "tls.bin";
  net::download(client, base + "bytes?n=700000", dest,
                {.expected_sha256 = sha256_hex(pattern(700000)), .expected_size = 700000});
  EXPECT_EQ(read_file(dest), pattern(700000));
#ifndef _WIN32
  // Read once for all of these connections, not once per request.
  EXPECT_EQ(net::detail::trust_store_loads() - loads_before, 1u);
#endif
  // The bundle is the client's own: a client without it still refuses the
  // server, also while the pool holds connections verified with it.
  EXPECT_TRUE(outcome_of([&] { net::get_bytes(base + "bytes?n=10"); }).is("NetError", Kind::unreachable));

  // Nothing was sent to the plain server except the loopback redirect target.
  auto reqs = plain_server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/bytes?n=9");
}

}  // namespace
