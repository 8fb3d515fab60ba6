// A small W3C WebDriver client for the program's own window: starts WebKitWebDriver on a
// free loopback port, opens a session whose "browser" is the program (started by the
// driver with "--automation"), and finds, clicks, types into and photographs the page's
// elements. Requests go through the agent's own HTTP client (libcurl).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::road {

// The WebKitWebDriver process. Stopping it ends its sessions and the programs they started.
class WebDriverService {
 public:
  // Starts /usr/bin/WebKitWebDriver (or WEBKIT_WEBDRIVER_BIN) and waits until it answers
  // /status. The driver and the programs it starts inherit this process's environment.
  static Result<WebDriverService> start();
  WebDriverService(WebDriverService&& other) noexcept;
  WebDriverService& operator=(WebDriverService&&) = delete;
  WebDriverService(const WebDriverService&) = delete;
  ~WebDriverService();

  const std::string& base_url() const { return base_url_; }

 private:
  WebDriverService(pid_t pid, std::string base_url) : pid_(pid), base_url_(std::move(base_url)) {}
  pid_t pid_ = -1;
  std::string base_url_;
};

// An element reference of the current page.
struct Element {
  std::string id;
};

class Session {
 public:
  // Starts `program` with `arguments` under the driver and opens a session on its window.
  static Result<Session> open(const WebDriverService& driver, const std::filesystem::path& program,
                              const std::vector<std::string>& arguments);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  // Ends the session, which closes the program the driver started.
  ~Session();
  // Ends the session now; false when the driver did not confirm it.
  bool close();

  // The first element the XPath expression selects, waiting up to `timeout` for one to
  // appear; the error says what was looked for.
  Result<Element> find(std::string_view xpath,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether the expression selects anything now.
  bool present(std::string_view xpath);
  Result<void> click(const Element& element);
  Result<void> type(const Element& element, std::string_view text);
  Result<std::string> text(const Element& element);
  // The page's text, for messages.
  std::string page_text();
  // Runs `script` (a function body; `arguments` holds `args`; the last argument is the
  // callback to call with the result) and waits for its result.
  Result<json::Json> execute_async(std::string_view script, const json::Json& args,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A PNG of the window's page, written to `file`.
  Result<void> screenshot(const std::filesystem::path& file);

 private:
  Session(std::string base_url, std::string id)
      : base_url_(std::move(base_url)), id_(std::move(id)) {}
  Result<json::Json> call(std::string_view method, std::string_view path,
                          const std::optional<json::Json>& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string base_url_;
  std::string id_;
};

// XPath helpers for what a worker sees: a button by its visible text (exact), an input by
// its label's text, and any element whose text contains `text`.
std::string button(std::string_view label);
std::string input_labelled(std::string_view label);
std::string with_text(std::string_view text);

}  // namespace framewell::road
