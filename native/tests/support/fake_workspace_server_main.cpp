// fake-workspace-server [--port N] [--seed FILE]
//
// Runs the stand-in workspace server as its own process, for the demo (scripts/run) and for
// tests that cannot link it (the page's end-to-end tests). Prints the address it listens on
// as one line on standard output, then serves until SIGTERM or SIGINT.
//
// --seed FILE starts it with the accounts and the workday of a JSON file
// ({"accounts": [{"email", "password", "user_id"}], "workday": {...}}); POST /__fake/seed
// adds the same at run time. GET /__fake/summary shows what the server has received (a
// page that reloads itself; /__fake/summary.json for programs). GET /login is the web
// application's browser sign-in page that the agent's "Sign in with Velto" opens; it hands
// the session back through the agent's velto-recorder:// return link.
//
// Tests script replies through POST /__fake/script, read what it recorded with
// GET /__fake/requests and clear it with POST /__fake/reset. POST /__fake/workday seeds a
// stateful workday (teams, tasks, one shift, its report) and POST /__fake/workday/end-shift
// ends its open shift as the web app would.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/fake_workspace_server.h"
#include "support/workspace_model.h"

namespace {

int usage() {
  std::fputs("usage: fake-workspace-server [--port N] [--seed FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  framewell::test_support::FakeWorkspaceServerOptions options;
  options.control_routes = true;
  std::optional<nlohmann::json> seed;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (argument == "--seed" && i + 1 < argc) {
      std::ifstream file(argv[++i]);
      seed = nlohmann::json::parse(file, nullptr, false);
      if (!file || seed->is_discarded()) {
        std::fprintf(stderr, "fake-workspace-server: %s is not a JSON file\n", argv[i]);
        return 1;
      }
    } else {
      return usage();
    }
  }

  // Blocked before the server's threads exist, so they inherit the mask and the signals
  // are only ever taken here by sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  framewell::test_support::FakeWorkspaceServer server(options);
  if (!server.is_listening()) {
    std::fprintf(stderr, "fake-workspace-server: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  if (seed && !server.model().seed(*seed)) {
    std::fputs("fake-workspace-server: the seed is not an object of accounts and a workday\n",
               stderr);
    return 1;
  }
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
