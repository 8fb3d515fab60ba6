/*
 * Starts a WebDriver process on a loopback port and drives a browser program through it with JSON
 * over HTTP. The service object owns the child process, and a session opened against it owns one
 * id on the driver. Session requests go through `call`, which adds the session's address, and on
 * to `send`, which turns a transport, status or parse failure into an error result. The functions
 * at the end build XPath strings for `find` and `present`. A session keeps only the service's
 * address, so it should end before the service does, or its closing request finds nobody
 * listening.
 */
#include "road/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "http/client.h"

namespace framewell::road {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The key WebDriver uses to mark an element reference in JSON. A reply holding it names an
// element, and the string under it becomes `Element::id` for later requests.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A port that was free a moment ago on 127.0.0.1.
int free_port() {
  // Port 0 stays in the zeroed address, so `bind` lets the kernel choose and `getsockname` reads
  // the choice back. A result of 0 means failure.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Returns what stands under "value" in the reply, or a null JSON value when that key is absent. A
// body that is not JSON is an error even with status 200, because parsing is checked before the
// status. For a JSON object in a failed reply, the message is built from its "error" and "message"
// fields; otherwise the raw body is quoted.
Result<json::Json> send(std::string_view method, const std::string& url,
                        const std::optional<json::Json>& body, std::chrono::milliseconds timeout) {
  auto client = http_client::direct_client();
  if (!client) return fail(std::move(client.error()));
  http_client::Request request{std::string(method), url};
  request.with_timeout(timeout);
  if (body) {
    request.with_header("Content-Type", "application/json; charset=utf-8");
    request.with_body(json::dump_compact(*body));
  }
  auto response = client->send(request);
  if (!response) return fail("{} {}: {}", method, url, response.error().message);
  auto document = json::parse(response->body);
  if (!document) return fail("{} {}: {} {}", method, url, response->status, response->body);
  if (response->status < 200 || response->status > 299) {
    const json::Json& value = document->contains("value") ? (*document)["value"] : *document;
    return fail("{} {}: {} {}", method, url, response->status,
                value.is_object() ? value.value("error", "") + ": " + value.value("message", "")
                                  : response->body);
  }
  return document->contains("value") ? (*document)["value"] : json::Json();
}

// XPath 1.0 string literals have no escape character, so text holding both kinds of quote must be
// joined from pieces. For example, a'b"c becomes concat('a', "'", 'b"c').
std::string xpath_literal(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return fmt::format("'{}'", text);
  if (text.find('"') == std::string_view::npos) return fmt::format("\"{}\"", text);
  std::string joined = "concat(";
  std::size_t start = 0;
  while (true) {
    auto quote = text.find('\'', start);
    // On the last round `quote` is npos, and `substr` cuts the huge length down to the rest of the
    // text. That rest may be empty, giving a harmless ''.
    joined += fmt::format("'{}'", text.substr(start, quote - start));
    if (quote == std::string_view::npos) break;
    joined += ", \"'\", ";
    start = quote + 1;
  }
  return joined + ")";
}

// `EVP_DecodeBlock` counts padding as decoded zero bytes, so the trailing '=' signs are subtracted
// afterwards. "TQ==" reports 3 bytes written, less 2 for padding, which leaves the single byte
// "M".
Result<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return fail("not base64");
  std::size_t padding = 0;
  for (auto at = text.rbegin(); at != text.rend() && *at == '='; ++at) ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace

// ---- the driver ------------------------------------------------------------------------

Result<WebDriverService> WebDriverService::start() {
  const char* configured = std::getenv("WEBKIT_WEBDRIVER_BIN");
  const std::string binary = configured != nullptr ? configured : "/usr/bin/WebKitWebDriver";
  const int port = free_port();
  if (port == 0) return fail("no free port for the WebDriver service");
  // Built before the fork, so the child has only to exec. If that fails, `_exit` leaves without
  // running the parent's exit handlers or flushing its copied buffers.
  const std::string port_argument = fmt::format("--port={}", port);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::execl(binary.c_str(), binary.c_str(), port_argument.c_str(), "--host=local",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // From here `service` owns the child, so giving up at the deadline also stops the process
  // through the destructor.
  WebDriverService service(pid, fmt::format("http://127.0.0.1:{}", port));
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    auto status = send("GET", service.base_url_ + "/status", std::nullopt, 2s);
    if (status && status->value("ready", false)) return service;
    // An early exit is noticed here instead of after the full 20 s. This `waitpid` has reaped the
    // child, so the pid is dropped: the system may reuse it, and the destructor would then signal
    // a stranger.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      service.pid_ = -1;
      return fail("{} ended at start", binary);
    }
    std::this_thread::sleep_for(100ms);
  }
  return fail("{} did not answer on {}", binary, service.base_url_);
}

// The source is left with -1, which its destructor ignores, so one object alone stops the process.
WebDriverService::WebDriverService(WebDriverService&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), base_url_(std::move(other.base_url_)) {}

// Asks the process to end, polls for up to 10 s, then kills it. Both ways reap the child, so no
// zombie remains.
WebDriverService::~WebDriverService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// ---- a session -------------------------------------------------------------------------

Result<Session> Session::open(const WebDriverService& driver, const std::filesystem::path& program,
                              const std::vector<std::string>& arguments) {
  json::Json options{{"binary", program.string()}, {"args", arguments}};
  json::Json capabilities{
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  auto created = send("POST", driver.base_url() + "/session", capabilities, 90s);
  if (!created) return fail("new session: {}", created.error());
  Session session(driver.base_url(), created->value("sessionId", ""));
  // An empty id marks a session that is not open, so the destructor on this path sends no request.
  if (session.id_.empty()) return fail("new session: no session id in {}", created->dump());
  return session;
}

Session::Session(Session&& other) noexcept
    : base_url_(std::move(other.base_url_)), id_(std::exchange(other.id_, {})) {}

// The session held so far is ended on the driver before the new one is taken over. Without the
// self check, assigning an object to itself would close its own session.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    base_url_ = std::move(other.base_url_);
    id_ = std::exchange(other.id_, {});
  }
  return *this;
}

Session::~Session() {
  close();
}

// Can be called repeatedly: with no open session it returns true and sends nothing. The id is
// cleared even when the request fails, so the destructor does not try again.
bool Session::close() {
  if (id_.empty()) return true;
  auto ended = send("DELETE", fmt::format("{}/session/{}", base_url_, id_), std::nullopt, 30s);
  id_.clear();
  return ended.has_value();
}

Result<json::Json> Session::call(std::string_view method, std::string_view path,
                                 const std::optional<json::Json>& body,
                                 std::chrono::milliseconds timeout) {
  if (id_.empty()) return fail("no session");
  return send(method, fmt::format("{}/session/{}{}", base_url_, id_, path), body, timeout);
}

// Looks at least once, even with a zero timeout, and retries about every 150 ms. Errors from the
// driver are retried like a missing element, and the last answer goes into the failure message.
Result<Element> Session::find(std::string_view xpath, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last;
  do {
    auto found = call("POST", "/element", json::Json{{"using", "xpath"}, {"value", xpath}});
    if (found && found->contains(kElementKey)) {
      return Element{(*found)[kElementKey].get<std::string>()};
    }
    last = found ? found->dump() : found.error();
    std::this_thread::sleep_for(150ms);
  } while (Clock::now() < deadline);
  return fail("nothing matches {} ({}); the page shows: {}", xpath, last, page_text());
}

// Asks once without waiting. A failed request also gives false, so false alone does not prove that
// the element is absent.
bool Session::present(std::string_view xpath) {
  auto found = call("POST", "/elements", json::Json{{"using", "xpath"}, {"value", xpath}});
  return found && found->is_array() && !found->empty();
}

Result<void> Session::click(const Element& element) {
  auto clicked = call("POST", fmt::format("/element/{}/click", element.id), json::Json::object());
  if (!clicked) return fail(std::move(clicked.error()));
  return {};
}

// Clears the field first, so the text replaces the old content instead of being added to it.
Result<void> Session::type(const Element& element, std::string_view text) {
  auto cleared = call("POST", fmt::format("/element/{}/clear", element.id), json::Json::object());
  if (!cleared) return fail(std::move(cleared.error()));
  auto typed = call("POST", fmt::format("/element/{}/value", element.id),
                    json::Json{{"text", std::string(text)}});
  if (!typed) return fail(std::move(typed.error()));
  return {};
}

Result<std::string> Session::text(const Element& element) {
  auto value = call("GET", fmt::format("/element/{}/text", element.id), std::nullopt);
  if (!value) return fail(std::move(value.error()));
  return value->is_string() ? value->get<std::string>() : std::string();
}

// Looks up the body directly instead of through `find`, which calls this function when it fails
// and could otherwise recurse. Failures come back as text, since the result serves as a
// diagnostic.
std::string Session::page_text() {
  auto body = call("POST", "/element", json::Json{{"using", "xpath"}, {"value", "//body"}});
  if (!body || !body->contains(kElementKey)) return "(no page)";
  auto value = text(Element{(*body)[kElementKey].get<std::string>()});
  return value ? *value : value.error();
}

// The script limit is set on the driver before each run. The HTTP request waits 10 s longer, so a
// slow script is reported by the driver rather than cut off as a transport timeout.
Result<json::Json> Session::execute_async(std::string_view script, const json::Json& args,
                                          std::chrono::milliseconds timeout) {
  auto limits = call("POST", "/timeouts", json::Json{{"script", timeout.count()}});
  if (!limits) return fail(std::move(limits.error()));
  return call("POST", "/execute/async", json::Json{{"script", std::string(script)}, {"args", args}},
              timeout + 10s);
}

namespace {

// The driver's screenshot waits for the window's next paint. The program draws without
// compositing, so a page at rest paints nothing and the shot would wait for ever: while it
// is taken, a transparent pixel in a corner changes every animation frame, for at most 10 s.
constexpr std::string_view kKeepPainting = R"js(
  const done = arguments[arguments.length - 1];
  let pixel = document.getElementById("road-keep-painting");
  if (!pixel) {
    pixel = document.createElement("div");
    pixel.id = "road-keep-painting";
    pixel.style.cssText =
      "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
    document.body.appendChild(pixel);
  }
  const until = performance.now() + 10000;
  let frame = 0;
  const paint = () => {
    if (!pixel.isConnected || performance.now() > until) return pixel.remove();
    pixel.style.background = ++frame % 2 ? "rgba(0,0,0,0.004)" : "rgba(0,0,0,0)";
    requestAnimationFrame(paint);
  };
  requestAnimationFrame(paint);
  done(true);
)js";
// Removing the pixel also ends the paint loop, which stops at its next frame once the pixel is no
// longer connected.
constexpr std::string_view kStopPainting = R"js(
  document.getElementById("road-keep-painting")?.remove();
  arguments[arguments.length - 1](true);
)js";

}  // namespace

// The painting script reports done at once while its frames go on, so the picture is requested
// during the painting. The stop script runs before the picture is checked, which removes the pixel
// after a failed shot too. Its own result is ignored because the loop ends by itself in any case.
Result<void> Session::screenshot(const std::filesystem::path& file) {
  if (auto painting = execute_async(kKeepPainting, json::Json::array()); !painting) {
    return fail("screenshot: {}", painting.error());
  }
  auto picture = call("GET", "/screenshot", std::nullopt);
  (void)execute_async(kStopPainting, json::Json::array());
  if (!picture) return fail(std::move(picture.error()));
  if (!picture->is_string()) return fail("screenshot: {}", picture->dump());
  auto bytes = decode_base64(picture->get<std::string>());
  if (!bytes) return fail("screenshot: {}", bytes.error());
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << *bytes;
  return {};
}

// ---- what a worker sees ----------------------------------------------------------------

std::string button(std::string_view label) {
  return fmt::format("//button[normalize-space(.)={}]", xpath_literal(label));
}

// Covers an input or textarea tied to its label by `for` or named by `aria-label`, and an input
// nested inside its label. The union is in document order, so `find` gets the earliest match on
// the page.
std::string input_labelled(std::string_view label) {
  const std::string text = xpath_literal(label);
  return fmt::format(
      "//input[@id=//label[normalize-space(.)={0}]/@for] | //label[normalize-space(.)={0}]//input"
      " | //input[@aria-label={0}] | //textarea[@id=//label[normalize-space(.)={0}]/@for]"
      " | //textarea[@aria-label={0}]",
      text);
}

// Matches the innermost elements holding the text. An ancestor's text includes that of its
// descendants, so an element is dropped when one of its children also matches: for "Total" in a p
// inside a div, the p is kept and the div is not.
std::string with_text(std::string_view text) {
  const std::string literal = xpath_literal(text);
  return fmt::format(
      "//body//*[contains(normalize-space(.), {0})][not(*[contains(normalize-space(.), {0})])]",
      literal);
}

}  // namespace framewell::road
