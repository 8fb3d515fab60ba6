/*
 * Runs the HTTP client against real loopback sockets and checks both what the caller gets back and
 * what the peer saw. A networked test registers handlers on a local server, starts it, sends
 * through a client from `make_client`, then compares the `SendResult` with the values its handlers
 * captured by reference. Routes must be in place before `start()`, and a server's thread must be
 * joined before anything its handlers use goes away. Two further peers cover silence: one holds
 * requests inside the handler until it is destroyed, the other only listens. The charset and
 * status tests need no network: they decode hand-built `Response` values, and one passes the
 * decoded text on to `SigningSecrets` to check masking.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "http/signing_secrets.h"
#include "support/env_readers.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::http_client {
namespace {

using namespace std::chrono_literals;

// A plain local server the tests give routes to; it serves from its own thread.
class LocalServer {
 public:
  LocalServer() = default;
  // A `std::thread` destroyed while joinable terminates the process, so a test that leaves early
  // through a failed ASSERT still needs this stop.
  ~LocalServer() { stop(); }

  // Register handlers before `start()`: afterwards the serving thread reads the same route tables
  // without a lock.
  httplib::Server& routes() { return server_; }

  // Binding comes first and on the caller's thread, so `port_` is known before `url()` is used.
  // The environment reader is taken before the thread exists, and the final wait returns only once
  // the server is running, so neither a request nor a `stop()` can come ahead of the listening
  // loop.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    reading_.emplace();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: stopping makes `listen_after_bind` return, the join waits for that, and
  // only then is the environment released for changes. A second call, as when a derived class has
  // already stopped the server, finds no thread to join and an empty reader.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    reading_.reset();
  }
  // Usable only after `start()`; until then `port_` is still 0.
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  httplib::Server server_;
  // Held while the server runs: the environment stays as it is meanwhile.
  std::optional<support::EnvReader> reading_;
  std::thread thread_;
  int port_ = 0;
};

Client make_client(StallLimits limits = {}) {
  auto client = direct_client(limits);
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(HttpClient, IgnoresProxiesFromTheEnvironment) {
  // Nothing listens on port 9; a client that used these proxies would fail to connect. Set
  // before the server's thread starts and put back after it stops: the environment must not
  // change while another thread may read it.
  support::ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  support::ScopedEnv http_proxy("HTTP_PROXY", "http://127.0.0.1:9");
  // Both spellings are set because libcurl reads the plain-HTTP proxy from the lower-case name
  // only, while the other proxy variables are read in either case.
  support::ScopedEnv lower_http_proxy("http_proxy", "http://127.0.0.1:9");
  support::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  support::ScopedEnv no_proxy("NO_PROXY", "");
  // Declared after the `ScopedEnv` objects so that it is destroyed before them: its thread is
  // joined first, then the variables are restored.
  LocalServer server;
  server.routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  server.start();

  auto reply = make_client().send(Request{"GET", server.url("/ping")});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "pong");
}

TEST(HttpClient, DoesNotFollowRedirects) {
  LocalServer server;
  std::atomic<int> target_hits = 0;
  server.routes().Post("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  server.routes().Post("/new", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
  server.start();

  auto reply = make_client().send(Request{"POST", server.url("/old")});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // A client that followed the 302 with a GET, as is usual after a POST, would miss the POST-only
  // "/new" route and leave `target_hits` at 0. It would report 404 instead, so the status check
  // catches that case and the counter catches a repeated POST.
  EXPECT_EQ(reply->status, 302);
  // The server sends the name as "Location", so this lookup also relies on names being compared
  // without regard to case.
  EXPECT_EQ(reply->header("location"), "/new");
  EXPECT_EQ(target_hits, 0);
}

TEST(HttpClient, SendsOnlyTheHeadersItWasGiven) {
  LocalServer server;
  // The handler fills these before the server sends its reply and the test reads them only after
  // `send()` has returned that reply, so the two threads do not use them at the same time.
  httplib::Headers seen;
  std::string seen_body;
  server.routes().Post("/json", [&](const httplib::Request& req, httplib::Response&) {
    seen = req.headers;
    seen_body = req.body;
  });
  server.start();

  Request request{"POST", server.url("/json")};
  request.with_header("x-api-key", "key-1").with_bearer_auth("token-1").with_body(R"({"a":1})");
  auto reply = make_client().send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(seen_body, R"({"a":1})");
  EXPECT_EQ(seen.find("x-api-key")->second, "key-1");
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer token-1");
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(seen.find("Content-Length")->second, "7");
  // libcurl's own form content type and 100-continue handshake stay out.
  EXPECT_EQ(seen.count("Content-Type"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);
}

TEST(HttpClient, StreamsABodyPieceByPieceWithItsLength) {
  LocalServer server;
  std::string received;
  httplib::Headers seen;
  server.routes().Put("/object", [&](const httplib::Request& req, httplib::Response&) {
    received = req.body;
    seen = req.headers;
  });
  server.start();

  // The sizes add up to 100,000 + 3 + 70,000 = 170,003, the length declared below. They are
  // deliberately uneven: a large piece has to be handed over in several reads, and a tiny one must
  // not be taken for the end of the body.
  std::vector<std::string> pieces = {std::string(100'000, 'a'), std::string(3, 'b'),
                                     std::string(70'000, 'c')};
  std::size_t next = 0;
  std::size_t expected_length = 170'003;
  Request request{"PUT", server.url("/object")};
  request.with_streamed_body(
      StreamedBody{.length = expected_length, .next_piece = [&]() -> Result<std::string> {
                     // Past the last piece this returns an empty string, which is the end mark.
                     // `next` and `pieces` are captured by reference, which works because `send()`
                     // has finished with the callback by the time it returns.
                     return next < pieces.size() ? pieces[next++] : std::string();
                   }});
  auto reply = make_client().send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(received, pieces[0] + pieces[1] + pieces[2]);
  EXPECT_EQ(seen.find("Content-Length")->second, "170003");
  EXPECT_EQ(seen.count("Expect"), 0u);
  // Chunked transfer would mean the declared length was not used; a signed storage upload depends
  // on a plain Content-Length.
  EXPECT_EQ(seen.count("Transfer-Encoding"), 0u);
}

TEST(HttpClient, ABodyReadFailureAbortsTheRequest) {
  LocalServer server;
  server.routes().Put("/object", [](const httplib::Request&, httplib::Response&) {});
  server.start();

  int calls = 0;
  Request request{"PUT", server.url("/object")};
  // The first call supplies 5 of the 10 promised bytes and the second fails, so the request is
  // already under way when the source breaks. The source's own message has to reach the caller,
  // and the failure must not count as a time-out.
  request.with_streamed_body(StreamedBody{.length = 10, .next_piece = [&]() -> Result<std::string> {
                                            if (calls++ == 0) return std::string("12345");
                                            return fail("disk went away");
                                          }});
  auto reply = make_client().send(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message.find("disk went away"), std::string::npos)
      << reply.error().message;
  EXPECT_FALSE(reply.error().timed_out);
}

TEST(HttpClient, InvalidHeaderIsRefusedBeforeAnythingIsSent) {
  LocalServer server;
  std::atomic<int> hits = 0;
  server.routes().Get("/h", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server.start();

  struct Case {
    const char* name;
    Header header;
  };
  const Case cases[] = {
      {"line break in a value (header injection)", {"x-a", "v\r\nx-injected: 1", false}},
      {"blank in a name", {"x a", "v", false}},
      {"empty name", {"", "v", false}},
      {"colon in a name", {"x:a", "v", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{"GET", server.url("/h")};
    request.headers.push_back(c.header);
    auto reply = make_client().send(request);
    ASSERT_FALSE(reply.has_value());
    // The prefix shows that the refusal came from building the request and not from the
    // connection; the `hits` check after the loop confirms that no request reached the handler.
    EXPECT_TRUE(reply.error().message.starts_with("builder error")) << reply.error().message;
  }
  EXPECT_EQ(hits, 0);
}

TEST(HttpClient, RefusesSchemesOtherThanHttp) {
  // A path of this test's own, which nothing else run meanwhile may make.
  support::TempHome home;
  const auto target = home.path() / "should-not-be-written";
  auto reply = make_client().send(Request{"PUT", "file://" + target.string()}.with_body("x"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(HttpClient, FailureTextNeverHoldsTheAddress) {
  // Port 9 on loopback refuses connections; the query stands in for a signature.
  std::string url = "http://127.0.0.1:9/object?X-Amz-Signature=secret-signature";
  auto reply = make_client().send(Request{"GET", url});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message.find("secret-signature"), std::string::npos);
  EXPECT_FALSE(reply.error().timed_out);
}

// A server that accepts the request and never answers.
class StallingServer : public LocalServer {
 public:
  // The handler announces its arrival and then sleeps on the same condition variable that
  // `wait_for_arrivals` uses. With two kinds of waiter on one variable, `notify_all` is needed:
  // `notify_one` could wake only a stalled handler and leave the test waiting.
  StallingServer() {
    routes().Post("/stall", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mutex_);
      ++arrivals_;
      released_.notify_all();
      released_.wait(lock, [this] { return release_; });
    });
  }
  // Handlers must be released before `stop()`, or its join would wait forever for a handler that
  // never returns. `stop()` must also run here and not be left to the base destructor, because
  // `mutex_` and `released_` are destroyed before that one runs while a handler could still be
  // using them.
  ~StallingServer() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    stop();
  }

  // Whether `count` requests in all have reached the stalled handler within `limit`.
  bool wait_for_arrivals(int count, std::chrono::seconds limit) {
    // The predicate is checked before sleeping, so an arrival that came before this call is not
    // missed. The wait gives up the lock, which lets handlers count themselves in.
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, limit, [&] { return arrivals_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  // Only ever grows, so callers wait for a running total and not for new arrivals.
  int arrivals_ = 0;
  bool release_ = false;
};

// A loopback port that listens and never accepts: a connection made to it waits in the
// backlog, where the test finds it afterwards without any race with a server thread.
class Listener {
 public:
  // The port in `address` is left at 0, so the kernel picks a free one and `getsockname` reads it
  // back. The socket is non-blocking so that `connected()` can ask without waiting.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Whether any client has connected so far.
  bool connected() const {
    // Takes one connection off the backlog and closes it, so a later call reports only connections
    // still waiting. With none waiting, the non-blocking accept fails at once.
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, AStalledServerEndsInTheLowSpeedAbort) {
  StallingServer server;
  server.start();
  // The window is cut from the standard 120 seconds to 1 so the test ends quickly. The request
  // sets no time-out of its own and the connection succeeds, which leaves the low-speed abort as
  // the limit that ends it.
  auto client = make_client(
      StallLimits{.connect_timeout = 1s, .low_speed_bytes_per_second = 1, .low_speed_window = 1s});

  auto reply = client.send(Request{"POST", server.url("/stall")});
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().timed_out) << reply.error().message;
}

TEST(HttpClient, RequestTimeOutIsReportedAsATimeOut) {
  StallingServer server;
  server.start();
  Request request{"POST", server.url("/stall")};
  // The client keeps its standard limits, 30 seconds to connect and a 120-second low-speed window,
  // so only this time-out can end the request so soon.
  request.with_timeout(200ms);
  auto reply = make_client().send(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().timed_out) << reply.error().message;
}

TEST(HttpClient, CancellationStopsARequestInFlight) {
  StallingServer server;
  server.start();
  Listener idle;
  // The request's own token, or the token of the client copy that sends it.
  int sent = 0;
  for (bool through_client : {false, true}) {
    SCOPED_TRACE(through_client ? "client" : "request");
    std::stop_source stop;
    Request request{"POST", server.url("/stall")};
    // The server counts arrivals over both rounds: the first round waits for a total of 1, the
    // second for 2. Waiting for 1 again would succeed at once and cancel before the second request
    // had arrived.
    const int arrivals = ++sent;
    Client client = make_client();
    if (through_client) {
      client = client.with_cancel(stop.get_token());
    } else {
      request.with_cancel(stop.get_token());
    }
    // Cancelled once the server holds the request, so the transfer is surely under way.
    std::jthread canceller([&] {
      if (server.wait_for_arrivals(arrivals, 60s)) stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto reply = client.send(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "request cancelled");
    EXPECT_FALSE(reply.error().timed_out);
    // Far inside the stall limit the transfer would otherwise wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, StallLimits{}.low_speed_window / 2);

    // Once cancelled, the client starts nothing: not even a connection is made.
    request.url = idle.url("/stall");
    reply = client.send(request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "request cancelled");
    EXPECT_FALSE(idle.connected());
  }
}

TEST(HttpClient, ABodyCutShortKeepsTheStatus) {
  LocalServer server;
  server.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content_provider(100, "text/plain",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The reply declares 100 bytes. The first call, at offset 0, sends
                               // 10; the next sees offset 10 and gives up, which closes the
                               // connection 90 bytes short, after the 401 and the headers have
                               // gone out.
                               if (offset > 0) return false;
                               sink.write("0123456789", 10);
                               return true;
                             });
  });
  server.start();

  auto reply = make_client().send(Request{"GET", server.url("/cut")});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 401);
  EXPECT_TRUE(reply->body_error.has_value());
  EXPECT_FALSE(reply->text().has_value());
}

// A peer that never stops sending: the reply ends at the request's body limit, with a
// clear error, instead of growing memory without bound.
TEST(HttpClient, ReplyBodiesStopAtTheirLimit) {
  LocalServer server;
  std::atomic<bool> stopping = false;
  server.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      const std::string filler(65'536, 'a');
      while (!stopping) {
        // The write fails once the client has dropped the connection, which is what normally ends
        // this loop.
        if (!sink.write(filler.data(), filler.size())) break;
      }
      return false;
    });
  });
  server.routes().Get("/thousand", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'b'), "text/plain");
  });
  server.start();

  struct Case {
    const char* name;
    const char* path;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> body_error;
  };
  // A case without a limit keeps the request's default, 8 × 1024 × 1024 = 8388608 bytes. The limit
  // itself is still accepted: 1000 bytes pass under a limit of 1000 and fail under 999.
  const Case cases[] = {
      {"endless, default limit", "/endless", std::nullopt,
       "error reading response body: the reply body is larger than 8388608 bytes"},
      {"endless, own limit", "/endless", 100'000,
       "error reading response body: the reply body is larger than 100000 bytes"},
      {"exactly the limit", "/thousand", 1000, std::nullopt},
      {"one byte over", "/thousand", 999,
       "error reading response body: the reply body is larger than 999 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request("GET", server.url(c.path));
    if (c.limit) request.with_max_body_bytes(*c.limit);
    auto reply = make_client().send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body_error, c.body_error);
    EXPECT_LE(reply->body.size(), c.limit.value_or(DEFAULT_MAX_BODY_BYTES));
  }

  // A sink takes the pieces instead of memory; its failure ends the transfer.
  std::uint64_t sunk = 0;
  Request streamed("GET", server.url("/endless"));
  // Set well above the 300,000 bytes at which the sink fails, so the sink's error is the one
  // reported and not the size limit.
  streamed.with_max_body_bytes(1'000'000);
  streamed.body_sink = [&](std::string_view piece) -> Result<void> {
    sunk += piece.size();
    if (sunk > 300'000) return fail("disk full");
    return {};
  };
  auto reply = make_client().send(streamed);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body_error, "error reading response body: disk full");
  EXPECT_TRUE(reply->body.empty());
  EXPECT_GT(sunk, 300'000u);
  stopping = true;
}

TEST(HttpClient, ReusesItsConnection) {
  LocalServer server;
  std::vector<int> client_ports;
  std::mutex mutex;
  server.routes().Get("/port", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex);
    // The remote port is the client's end of the TCP connection, so equal ports mean the same
    // connection was used again.
    client_ports.push_back(req.remote_port);
  });
  server.start();

  // One client is kept for all three requests: each `make_client()` call creates a separate pool,
  // and connections are not shared between pools.
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(Request{"GET", server.url("/port")}).has_value());
  }
  ASSERT_EQ(client_ports.size(), 3u);
  EXPECT_EQ(client_ports[0], client_ports[1]);
  EXPECT_EQ(client_ports[1], client_ports[2]);
}

TEST(HttpClient, CopiesShareOnePoolAcrossThreads) {
  LocalServer server;
  std::atomic<int> hits = 0;
  server.routes().Get("/n", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server.start();

  auto client = make_client();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The client is captured by value, so each thread sends through its own copy of the handle.
    threads.emplace_back([client, &server] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(client.send(Request{"GET", server.url("/n")}).has_value());
      }
    });
  }
  // Destroying the `jthread` objects joins them, so the count is final when it is read: 8 threads
  // × 10 requests = 80.
  threads.clear();
  EXPECT_EQ(hits, 80);
}

// A reply as the client hands it over, with its body read whole.
Response reply_with(int status, std::string_view content_type, std::string body) {
  Response response;
  response.status = status;
  response.headers = {{"content-type", std::string(content_type), false}};
  response.body = std::move(body);
  return response;
}

TEST(HttpClientResponse, TextFollowsTheDeclaredCharset) {
  struct Case {
    const char* name;
    const char* content_type;
    // A `std::string` with an explicit length, because the UTF-16 bodies hold zero bytes that
    // would end a C string early.
    std::string body;
    std::string expected;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xffb"
  // would be read as one escape. In the surrogate case the units D83D and DE00 combine into
  // U+1F600, four bytes in UTF-8. The odd-length cases leave one byte without a partner, and it
  // must become U+FFFD instead of being dropped.
  const Case cases[] = {
      {"no charset reads UTF-8", "text/plain", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"invalid UTF-8 is replaced", "text/plain",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"latin1 is read as windows-1252", "text/plain; charset=ISO-8859-1", "caf\xe9 \x80",
       "caf\xc3\xa9 \xe2\x82\xac"},
      {"quoted charset", "text/html; charset=\"windows-1252\"", "\x93q\x94",
       "\xe2\x80\x9cq\xe2\x80\x9d"},
      {"unknown charset falls back to UTF-8", "text/plain; charset=klingon", "ok\xff",
       "ok\xef\xbf\xbd"},
      {"UTF-16 by its byte-order mark, whatever the label", "text/plain; charset=utf-8",
       std::string("\xff\xfeo\0k\0\xe9\0", 8), "ok\xc3\xa9"},
      {"UTF-16BE by its label, a surrogate pair", "text/plain; charset=UTF-16BE",
       std::string("\0a\xd8\x3d\xde\x00", 6), "a\xf0\x9f\x98\x80"},
      {"unlabelled UTF-16 by its zero bytes; a lone surrogate replaced", "text/plain",
       std::string("n\0o\0\x01\xdc", 6), "no\xef\xbf\xbd"},
      {"unlabelled UTF-16 of odd length; the last byte replaced", "text/plain",
       std::string("o\0k\0!", 5), "ok\xef\xbf\xbd"},
      {"unlabelled UTF-16BE of odd length", "text/plain", std::string("\0o\0k\0", 5),
       "ok\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_with(200, c.content_type, c.body).text(), c.expected);
  }
}

// `text` (UTF-8) as UTF-16 in the given byte order, with `before` and `after` around it.
std::string utf16(std::u16string_view text, bool little_endian, std::string_view before = "",
                  std::string_view after = "") {
  std::string out(before);
  for (char16_t unit : text) {
    // For U+4E00 the low byte is 00 and the high byte 4E, so little-endian output is 00 4E. A
    // one-byte `before` shifts all units off their even offsets.
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    out += little_endian ? low : high;
    out += little_endian ? high : low;
  }
  out += after;
  return out;
}

// A proxy that answers in UTF-16 echoes the signed request: the secret it carries is found
// between the zero bytes whatever else the reply holds, labelled UTF-8 or not, cut at
// either end.
TEST(HttpClientResponse, UnmarkedUtf16IsFoundByItsZeroBytesAndItsSecretMasked) {
  constexpr std::string_view kSecret = "Zq8xW3vT9sLk2Pm";
  // Must contain `kSecret` letter for letter, since the masking checks below look for that exact
  // text.
  const std::u16string echoed = u"denied: sig=Zq8xW3vT9sLk2Pm&x=1";
  const std::u16string cyrillic(2000, u'\u0416');          // no zero byte in either order
  const std::u16string han = u"\u4E00\u4E00\u4E00\u4E00";  // 00 4E in little-endian order
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
  };
  // In the first case the four `han` units, bytes 00 4E, would read as the letter N in big-endian
  // order, but the 32 ASCII units outvote them. In the second, only 31 of 8062 bytes are zero, so
  // a test on their share of the body would miss them. The last case has an even length although
  // its units are shifted, so the length alone cannot reveal the alignment.
  const Case cases[] = {
      {"a character with a zero low byte", "text/plain", utf16(han + u" " + echoed, true)},
      {"text mostly of another script", "text/plain", utf16(cyrillic + echoed + cyrillic, true)},
      {"labelled UTF-8", "application/json; charset=utf-8", utf16(echoed, true)},
      {"labelled UTF-8, big-endian", "text/plain; charset=UTF-8", utf16(echoed, false)},
      {"odd length, a byte too many at the end", "text/plain", utf16(echoed, true, "", "!")},
      {"odd length, a byte too many at the start", "text/plain", utf16(echoed, true, "!")},
      {"big-endian, a byte too many at the start", "text/plain", utf16(echoed, false, "!")},
      {"a byte too many at both ends", "text/plain", utf16(han + echoed, false, "!", "?")},
  };
  SigningSecrets secrets =
      SigningSecrets::of_address(std::string("https://s.example/o?sig=") + std::string(kSecret));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = reply_with(403, c.content_type, c.body).text();
    ASSERT_TRUE(text.has_value());
    // Pure ASCII shifted by a byte reads the same in the other order but for its ends.
    EXPECT_NE(text->find("denied: sig=Zq8xW3vT9sLk2Pm&x="), std::string::npos);
    // Masking works on the decoded text: in the raw body a zero byte separates the secret's
    // characters, so a search for the secret would not match there.
    const std::string masked = secrets.mask(*text);
    EXPECT_EQ(masked.find(kSecret), std::string::npos);
    EXPECT_NE(masked.find("sig=[REDACTED]&x="), std::string::npos);
  }
}

TEST(HttpClientStatus, StandardReasonPhrases) {
  struct Case {
    int status;
    const char* expected;
  };
  // 299 and 599 lie in known classes but have no phrase of their own, so they show that the lookup
  // does not fall back to the phrase of 200 or 500.
  const Case cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_with_reason(c.status), c.expected);
  }
}

}  // namespace
}  // namespace framewell::http_client
