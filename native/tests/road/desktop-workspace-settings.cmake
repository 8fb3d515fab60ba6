# The workspace settings of the desktop-entry test's program, filled in as a deployer fills
# workspace-settings.example.cmake: the road tests' stand-in server and a key of its own.
set(VELTO_RECORDING_SYSTEM_URL "http://127.0.0.1:${FRAMEWELL_ROAD_SERVER_PORT}")
set(VELTO_WORKSPACE_URL "http://127.0.0.1:${FRAMEWELL_ROAD_SERVER_PORT}")
set(VELTO_RECORDING_SYSTEM_API_KEY "desktop-api-key-5c1e9a3f7d2b8064")
set(VELTO_SENTRY_ENABLED "false")
