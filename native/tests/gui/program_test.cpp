// The real program as a child process on the test's display and bus: it starts with its
// embedded page without reading the page's files, a second launch hands over to it and
// ends, the tray's items, chosen over D-Bus as a desktop's status bar would, show and
// minimize its window as the desktop sees it, and Quit ends it with status 0.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/context.h"
#include "base/version.h"
#include "support/fake_crash_ingest.h"
#include "support/private_folder.h"
#include "support/temp_home.h"

// Last: Xlib defines macros (None, Status, True) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace framewell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadlines for what the program does at its own pace. Generous: on a loaded machine the
// dependency check alone may time out its probe three times and wait out its rechecks
// (5 s + 15 s + 45 s) before it reports Ready, and a sanitizer build starts slowly.
constexpr auto kWait = 180s;
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/velto_framewell/Menu";

// Starts the program; with `folder`, inside that folder's namespace (exit status 126 when
// it cannot be entered).
pid_t launch(const std::vector<std::string>& extra_environment = {},
             const std::vector<std::string>& links = {}, support::PrivateFolder* folder = nullptr) {
  std::vector<char*> argv{const_cast<char*>(VELTO_RECORDER_BIN)};
  for (const auto& link : links) argv.push_back(const_cast<char*>(link.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (folder != nullptr && !folder->enter()) _exit(126);
    for (const auto& assignment : extra_environment) putenv(const_cast<char*>(assignment.c_str()));
    execv(VELTO_RECORDER_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status, or nothing when the process is still running after `timeout` (looked at
// once at least, so a zero `timeout` asks whether it has ended by now).
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

GVariant* call(GDBusConnection* bus, const char* destination, const char* path,
               const char* interface, const char* method, GVariant* parameters) {
  return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// The bus name the process with `pid` holds.
std::optional<std::string> bus_name_of(GDBusConnection* bus, pid_t pid) {
  GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", nullptr);
  if (names == nullptr) return std::nullopt;
  std::optional<std::string> found;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (!found && g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) found = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

struct MenuItem {
  int id = 0;
  std::string label;
};

// The tray menu's items as the status bar reads them (com.canonical.dbusmenu).
std::vector<MenuItem> menu_items(GDBusConnection* bus, const std::string& name) {
  const char* properties[] = {"label", nullptr};
  GVariant* layout = call(bus, name.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii^as)", 0, -1, properties));
  std::vector<MenuItem> items;
  if (layout == nullptr) return items;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize index = 0; index < g_variant_n_children(children); ++index) {
    GVariant* boxed = g_variant_get_child_value(children, index);
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem item;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &item.id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return items;
}

// The status bar of a desktop, as far as the indicator needs one: the StatusNotifier
// watcher, with a host registered, so the indicator exports itself over D-Bus the way it
// does on a desktop instead of falling back to an old-style tray icon. Served from a
// thread of its own.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher() {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
             GDBusMethodInvocation* invocation,
             gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
          [](GDBusConnection*, const char*, const char*, const char*, const char* property,
             GError**, gpointer) -> GVariant* {
            std::string_view name(property);
            if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (name == "ProtocolVersion") return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                        nullptr, nullptr, nullptr);
      g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(node);
      g_object_unref(bus);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~StatusNotifierWatcher() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  std::thread thread_;
};

// The program's window as the desktop sees it over X11, with the one thing of a window
// manager that these tests need (the virtual display runs none): a window that asks to be
// minimized (WM_CHANGE_STATE to IconicState, sent to the root window) is unmapped, as a
// desktop hides a minimized window, until it is mapped again.
class DesktopWindows {
 public:
  enum class State { Shown, Hidden, Minimized };

  DesktopWindows() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    XFlush(display_);
  }
  ~DesktopWindows() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  DesktopWindows(const DesktopWindows&) = delete;
  DesktopWindows& operator=(const DesktopWindows&) = delete;

  bool open() const { return display_ != nullptr; }

  // The top-level window of process `pid` titled `title`, once it exists.
  std::optional<::Window> wait_for_window(pid_t pid, std::string_view title) {
    std::optional<::Window> found;
    wait_until([&] { return (found = find(pid, title)).has_value(); });
    return found;
  }

  bool wait_for_state(::Window window, State state) {
    return wait_until([&] { return state_of(window) == state; });
  }

  // What a window manager's close button sends.
  void close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  // Checks `condition` as the desktop's events are served, until it holds or the wait ends.
  template <typename Condition>
  bool wait_until(Condition condition) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      serve();
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void serve() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state_ &&
          event.xclient.data.l[0] == IconicState) {
        minimized_.push_back(event.xclient.window);
        XUnmapWindow(display_, event.xclient.window);
      } else if (event.type == MapNotify) {
        std::erase(minimized_, event.xmap.window);
      }
    }
    XFlush(display_);
  }

  State state_of(::Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return State::Shown;
    }
    return std::ranges::find(minimized_, window) != minimized_.end() ? State::Minimized
                                                                     : State::Hidden;
  }

  std::optional<::Window> find(pid_t pid, std::string_view title) {
    ::Window root_return = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                   &count) == 0) {
      return std::nullopt;
    }
    std::optional<::Window> found;
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned index = 0; index < count && !found; ++index) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(display_, children[index], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &value) != Success) {
        continue;
      }
      const bool ours = value != nullptr && items == 1 &&
                        *reinterpret_cast<unsigned long*>(value) == static_cast<unsigned long>(pid);
      if (value != nullptr) XFree(value);
      char* name = nullptr;
      if (ours && XFetchName(display_, children[index], &name) != 0 && name != nullptr) {
        if (std::string_view(name) == title) found = children[index];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* display_;
  Atom change_state_ = 0;
  std::vector<::Window> minimized_;
};

class Program : public support::TempHomeTest {
 protected:
  void SetUp() override {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr) << "the test needs a session bus (run it through with_display)";
    watcher_ = std::make_unique<StatusNotifierWatcher>();
  }
  void TearDown() override {
    watcher_.reset();
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Waits until the program's tray menu answers on the bus.
  std::optional<std::string> wait_for_menu(pid_t pid) {
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      if (auto name = bus_name_of(bus_, pid); name && !menu_items(bus_, *name).empty()) {
        return name;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Chooses the tray's item with `label` as the status bar would.
  void click(const std::string& name, std::string_view label) {
    int id = -1;
    for (const auto& item : menu_items(bus_, name)) {
      if (item.label == label) id = item.id;
    }
    ASSERT_NE(id, -1) << "the tray has no item " << label;
    GVariant* clicked = call(bus_, name.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(clicked, nullptr);
    g_variant_unref(clicked);
  }
  void click_quit(const std::string& name) { click(name, "Quit"); }

  // The agent's file log, once it holds `text` (empty when it never does).
  std::string wait_for_log(std::string_view text) {
    auto path = config_dir() / "velto-framewell" / "recorder.log";
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      std::ifstream file(path);
      std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (log.find(text) != std::string::npos) return log;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
};

// The agent as a worker runs it: the stand-in engine's runtime in place of the packaged one.
const std::vector<std::string> kWithEngine{
    "VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE=" FAKE_ENGINE_RUNTIME_DIR,
    // The agent ends with _Exit, on purpose: what it still holds is not a leak.
    "ASAN_OPTIONS=detect_leaks=0"};
const std::string kClockInLink =
    "velto-recorder://clock-in?token=t0k3n&user_id=3f2504e0-4f89-11d3-9a0c-0305e82c3301"
    "&team_id=3f2504e0-4f89-11d3-9a0c-0305e82c3302";

TEST_F(Program, StartsFromItsEmbeddedPageAndQuitsFromTheTrayWithStatusZero) {
  // The program, and it alone, finds a copy of the page at the page's own path, so other
  // tests reading the page meanwhile are not counted.
  if (!support::PrivateFolder::available()) GTEST_SKIP() << "no mount namespace for the page";
  support::PrivateFolder page(FRAMEWELL_PAGE_DIR, home() / "page");
  support::OpenWatch watch(page.copy());

  pid_t pid = launch({}, {}, &page);
  auto name = wait_for_menu(pid);
  ASSERT_TRUE(name) << "the tray menu never appeared";
  std::vector<std::string> labels;
  int quit_id = -1;
  for (const auto& item : menu_items(bus_, *name)) {
    labels.push_back(item.label);
    if (item.label == "Quit") quit_id = item.id;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Window", "Minimize", "Quit"}));

  // A second launch hands over to the running program and ends at once.
  pid_t second = launch({}, {}, &page);
  EXPECT_EQ(wait_exit(second, kWait), 0);
  EXPECT_FALSE(wait_exit(pid, 0s).has_value()) << "the first program ended";

  GVariant* clicked = call(bus_, name->c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  auto status = wait_exit(pid, kWait);
  if (!status) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(status, 0);

  EXPECT_EQ(watch.opens(), 0) << "the program read its page from " << FRAMEWELL_PAGE_DIR;
}

// The tray's items as a worker meets them: Show Window brings back the window that closing
// hid, Minimize minimizes the shown window, and Show Window brings it back from there too.
TEST_F(Program, TheTrayShowsAHiddenWindowAndMinimizesAShownOne) {
  using State = DesktopWindows::State;
  DesktopWindows desktop;
  ASSERT_TRUE(desktop.open()) << "the test needs a display (run it through with_display)";
  pid_t pid = launch();
  auto name = wait_for_menu(pid);
  auto window = desktop.wait_for_window(pid, PRODUCT_NAME);
  ASSERT_TRUE(name) << "the tray menu never appeared";
  ASSERT_TRUE(window) << "the program's window never appeared";
  ASSERT_TRUE(desktop.wait_for_state(*window, State::Shown));

  desktop.close(*window);
  ASSERT_TRUE(desktop.wait_for_state(*window, State::Hidden)) << "closing did not hide it";
  click(*name, "Show Window");
  EXPECT_TRUE(desktop.wait_for_state(*window, State::Shown)) << "Show Window left it hidden";
  click(*name, "Minimize");
  EXPECT_TRUE(desktop.wait_for_state(*window, State::Minimized))
      << "Minimize did not minimize the shown window";
  click(*name, "Show Window");
  EXPECT_TRUE(desktop.wait_for_state(*window, State::Shown)) << "Show Window left it minimized";

  click_quit(*name);
  auto status = wait_exit(pid, kWait);
  if (!status) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(status, 0);
}

// The page compiled into the program shows and reports the program's own version, which
// its build hands over whatever else was configured.
TEST(ProgramPage, CarriesTheProgramsVersion) {
  int scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FRAMEWELL_PAGE_DIR "/assets")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("index-") || !name.ends_with(".js")) continue;
    ++scripts;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string script((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(script.find("\"" + std::string(PROGRAM_VERSION) + "\""), std::string::npos)
        << name << " does not carry version " << PROGRAM_VERSION;
  }
  EXPECT_EQ(scripts, 1);
}

TEST_F(Program, WithoutCloseToTrayASecondLaunchRunsOnItsOwn) {
  pid_t first = launch({"VELTO_DISABLE_CLOSE_TO_TRAY=1"});
  ASSERT_TRUE(wait_for_menu(first));
  pid_t second = launch({"VELTO_DISABLE_CLOSE_TO_TRAY=1"});
  // No single-instance guard: the second program comes up in the tray of its own and stays,
  // however long a loaded machine takes to get it there.
  EXPECT_TRUE(wait_for_menu(second)) << "the second program never showed its tray menu";
  EXPECT_FALSE(wait_exit(second, 0s).has_value()) << "the second program ended";
  for (pid_t pid : {first, second}) {
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid, kWait), 0);
  }
}

TEST_F(Program, StartsWithTheEngineRuntimeReadyAndFilesTheLaunchClockInAtSetUp) {
  pid_t pid = launch(kWithEngine, {kClockInLink});
  std::string log = wait_for_log("Recorder dependency status: Ready");
  auto name = wait_for_menu(pid);
  ASSERT_FALSE(log.empty()) << "the dependency check never reported Ready";
  ASSERT_TRUE(name) << "the tray menu never appeared";
  log = wait_for_log("Recorder dependency status: Ready");

  auto start = log.find("Recorder starting: version=11.4.0 os=linux arch=");
  auto stored = log.find("Workspace clock-in request stored from launch link (url_len=" +
                         std::to_string(kClockInLink.size()) + ")");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(stored, std::string::npos) << log;
  // Filed by the setup hook, which runs before the window's page can call any command.
  EXPECT_LT(start, stored);
  // The link carries the worker's token: only its length is logged.
  EXPECT_EQ(log.find("t0k3n"), std::string::npos);

  click_quit(*name);
  auto status = wait_exit(pid, kWait);
  if (!status) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(status, 0);
}

// Logout, `kill`, a service manager and a terminal end the program as the tray's Quit does:
// through the loop and its exit hook, with status 0.
TEST_F(Program, EndsCleanlyWithStatusZeroOnEveryEndingSignal) {
  const std::pair<int, std::string_view> cases[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : cases) {
    SCOPED_TRACE(name);
    pid_t pid = launch(kWithEngine);
    ASSERT_TRUE(wait_for_menu(pid)) << "the tray menu never appeared";
    kill(pid, number);
    auto status = wait_exit(pid, kWait);
    if (!status) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(wait_for_log(fmt::format("Received {}; quitting", name)).empty());
  }
}

// A setup hook that fails stops start-up with status 101, and the crash report carries the
// hook's own text.
TEST_F(Program, AFailedSetUpEndsWith101AndReportsTheHooksText) {
  test_support::FakeCrashIngest ingest;
  pid_t pid = launch({"VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE=screenpipe-runtime",
                      "VITE_SENTRY_DSN=" + ingest.dsn(), "ASAN_OPTIONS=detect_leaks=0"});
  auto status = wait_exit(pid, kWait);
  if (!status) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(status, 101);
  ASSERT_TRUE(ingest.wait_for(1, kWait)) << "no crash report arrived";
  std::vector<std::string> messages;
  for (const auto& envelope : ingest.envelopes()) {
    messages.push_back(envelope.event["message"].value("formatted", ""));
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Failed to setup app: error encountered during setup hook: "
                      "VELTO_RUVUZEPIPE_RUNTIME_OVERRIDE must be an absolute path, got "
                      "screenpipe-runtime"),
            messages.end())
      << ::testing::PrintToString(messages);
}

TEST_F(Program, ASecondLaunchWithAClockInLinkHandsItToTheFirstAndEnds) {
  pid_t first = launch(kWithEngine);
  auto name = wait_for_menu(first);
  ASSERT_TRUE(name) << "the tray menu never appeared";

  pid_t second = launch(kWithEngine, {kClockInLink});
  EXPECT_EQ(wait_exit(second, kWait), 0);
  EXPECT_FALSE(wait_for_log("workspace clock-in deep link received (url_len=" +
                            std::to_string(kClockInLink.size()) + ")")
                   .empty())
      << "the first instance never took the link";
  EXPECT_FALSE(wait_exit(first, 0s).has_value()) << "the first program ended";

  click_quit(*name);
  auto status = wait_exit(first, kWait);
  if (!status) kill(first, SIGKILL), waitpid(first, nullptr, 0);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace framewell
