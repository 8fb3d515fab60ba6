// What the programs we start (the browser opener, the capture engine, our tools) see of our
// environment: all of it except the variables that hold keys, tokens, passwords or
// credentials. A browser, xdg-open's helpers or an engine plug-in has no use for the
// workspace server's API key, and whatever they write down (crash reports, shell history,
// a profile's logs) must not carry it.
//
// The rule, in one place: a variable is withheld when
//   - its name is one of AGENT_SECRET_VARIABLES, the agent's own settings that hold a key,
//     a token or a DSN (so a later rename that loses the telling word still keeps it back); or
//   - its name, split at every character that is not an ASCII letter or digit and read
//     without regard to case, has a part that ends in one of SECRET_NAME_WORDS, or in one of
//     them followed by "S" (API_KEY, PUBKEY, GITHUB_TOKEN, PGPASSWORD, DB_PASS, SENTRY_DSN,
//     GOOGLE_APPLICATION_CREDENTIALS, API_KEYS).
// "AUTH" is deliberately no such word: XAUTHORITY and SSH_AUTH_SOCK are addresses the
// desktop needs, not secrets. A secret under a name that says nothing (a DATABASE_URL with a
// password inside) is not recognised: none of ours is named so.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace framewell::environment {

// Named here because base sees no other folder; a test holds this list to the names their
// readers use (app/runtime_settings.h, platform/components/updater.h, crash reporting and
// the engine launch).
inline constexpr std::array<std::string_view, 4> AGENT_SECRET_VARIABLES = {
    "VELTO_RECORDING_SYSTEM_API_KEY",
    "VELTO_UPDATER_PUBKEY",
    "VITE_SENTRY_DSN",
    "RUVUZEPIPE_API_KEY",
};

inline constexpr std::array<std::string_view, 8> SECRET_NAME_WORDS = {
    "KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASS", "CREDENTIAL", "DSN",
};

// True when the rule above withholds the variable `name`.
bool holds_secret(std::string_view name);

// The "NAME=value" entries of `entries` (a null-terminated array, as environ) in their
// order, without those whose name holds_secret; an entry with no '=' or an empty name is
// left out too, since no program can read it by name.
std::vector<std::string> child_environment(const char* const* entries);

// child_environment of this process's own environment.
std::vector<std::string> child_environment();

// `entries` as the null-terminated array posix_spawn and execve take; the pointers point
// into `entries`, which must outlive the array and stay unchanged.
std::vector<char*> as_environment_block(std::vector<std::string>& entries);

}  // namespace framewell::environment
