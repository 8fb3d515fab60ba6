# Settings of a build for a real workspace. Copy this file to workspace-settings.cmake
# (git ignores that name), fill it in and configure with it:
#
#   cmake --preset release -DVELTO_WORKSPACE_SETTINGS=$PWD/workspace-settings.cmake
#   cmake --build --preset release --target velto-recorder
#
# A value left empty is not fixed by the build; with all of them empty the build is tied to
# no workspace (its page knows no server to sign in to). Each configure takes the file, and
# any -D<NAME>, from its own command line only: name the file every time. The copy holds the
# workspace server's API key: keep it out of version control and readable by you only.

# The workspace server's base address (https). Fixed in the page, which hands it to the
# program with sign-in, sync and diagnostics.
set(VELTO_RECORDING_SYSTEM_URL "")
# The workspace web app, opened in the browser for browser sign-in and a team's page.
set(VELTO_WORKSPACE_URL "")

# The workspace server's API key. Compiled into the program only, never into the page or its
# source maps, and hidden in every log line; VELTO_RECORDING_SYSTEM_API_KEY in the program's
# environment still wins. Anyone who has the program can read it out: use the key the
# workspace issues for its recorder clients, never an administrator's key.
set(VELTO_RECORDING_SYSTEM_API_KEY "")

# The public key updates must be signed with (the base64 text of the two-line
# minisign-style block) and the release manifest's address. Without a key, updates are off
# and the page shows no update notice; VELTO_UPDATER_PUBKEY at run time still wins.
set(VELTO_UPDATER_PUBKEY "")
set(VELTO_UPDATER_ENDPOINT "")  # empty: https://workspace.velto.app/download/latest.json

# Crash reports, for the program and the page: the service's DSN, "false" to turn them off,
# the environment tag (empty: production) and the share of reports sent (0 to 1, empty: 1).
# The VITE_SENTRY_* variables in the program's environment still win for the program.
set(VELTO_SENTRY_DSN "")
set(VELTO_SENTRY_ENABLED "")
set(VELTO_SENTRY_ENVIRONMENT "")
set(VELTO_SENTRY_SAMPLE_RATE "")
