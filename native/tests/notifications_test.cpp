// The notifier against a notification server on a private session bus: what reaches the
// server is what a markup-reading server shows as the plain text the caller gave.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/notifications.h"

// POSIX leaves declaring this to the program. The bus daemon is started with it, so it inherits
// this process's environment.
extern char** environ;

namespace framewell {
namespace {

using namespace std::chrono_literals;

// GDBus checks incoming calls against these signatures before handle_call runs, and its replies
// against the out types. A change to the Notify arguments here therefore needs the same change in
// the format string that unpacks them.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
  </interface>
</node>)";

struct Received {
  std::string app_name;
  std::string summary;
  std::string body;
};

// A notification server that reads body markup, on a private bus of its own.
class FakeNotificationServer {
 public:
  // The bus must be up and its address in the environment before serve() connects, and the context
  // and loop must exist before the thread uses them. The wait ends once the name is owned, or
  // after 60 seconds, in which case ready() returns false instead of the test hanging.
  FakeNotificationServer() {
    start_private_bus();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [this] { return name_owned_; });
  }

  ~FakeNotificationServer() {
    // The loop's own thread holds the context, so the quit is queued there as a source and runs
    // between other callbacks. G_SOURCE_REMOVE makes it run once.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    // Only after the join, because serve() uses both the loop and the context until it returns.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    // Connections to the bus (libnotify keeps one for the process's life) simply see it go.
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return name_owned_;
  }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // A session bus of its own, whose address this process then uses.
  void start_private_bus() {
    int address_pipe[2];
    ASSERT_EQ(::pipe(address_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is where --print-address=1
    // writes the bus address.
    posix_spawn_file_actions_adddup2(&actions, address_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, address_pipe[0]);
    char program[] = "dbus-daemon";
    char session[] = "--session";
    // Without forking, the spawned process stays the daemon itself, so bus_pid_ is the right
    // process for the destructor to signal and reap.
    char nofork[] = "--nofork";
    char print[] = "--print-address=1";
    char* argv[] = {program, session, nofork, print, nullptr};
    ASSERT_EQ(::posix_spawnp(&bus_pid_, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(address_pipe[1]);
    // The address is one line, read up to its newline. The parent has closed its own write end, so
    // a daemon that exits early ends the read with an empty address instead of blocking it.
    std::string address;
    char c = 0;
    while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(address_pipe[0]);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  void serve() {
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. This must come before both registrations, or the callbacks would go to a
    // context that loop_ does not run.
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable{handle_call, nullptr, nullptr, {}};
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const guint object =
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The object is registered before the name is requested, so whoever sees the name owned can
    // already call its methods. The callback is dispatched by loop_, so name_owned_ also shows
    // that the loop is running.
    const guint owner = g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* server = static_cast<FakeNotificationServer*>(self);
          std::lock_guard lock(server->mutex_);
          server->name_owned_ = true;
          server->changed_.notify_all();
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(connection, object);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  static void handle_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self) {
    auto* server = static_cast<FakeNotificationServer*>(self);
    const std::string name(method);
    if (name == "GetCapabilities") {
      // With body-markup announced, characters such as < and & in a body count as markup, so plain
      // text has to arrive escaped.
      const gchar* capabilities[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "velto", "1", "1.2"));
    } else if (name == "Notify") {
      const gchar* app = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // The & formats borrow pointers from parameters, and each null skips a value: here the
      // replaced id, the icon, the actions, the hints and the timeout. Received copies the
      // strings, so they outlive the call.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                    nullptr, nullptr, nullptr);
      {
        std::lock_guard lock(server->mutex_);
        server->received_.push_back({app, summary, body});
      }
      // The reply follows the push, so a caller that waits for it finds the notification in
      // received() without further waiting. Every notification gets id 1.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else {
      // A null value sends an empty reply, which fits CloseNotification as it declares no out
      // argument.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  pid_t bus_pid_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_, as is received_: the server thread writes them and the test's thread reads
  // them.
  bool name_owned_ = false;
  std::vector<Received> received_;
};

TEST(NotificationServer, ReceivesTheTextsEscapedAndAtOnce) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.ready());
  platform::LibnotifyNotifier notifier;
  ASSERT_TRUE(
      notifier.show("Velto Workspace update required", "Version <b>9</b> & 'more' is ready."));
  // Read without a wait or retry, so this also checks that show() returns only after the server
  // has the notification.
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].app_name, "Velto Workspace");
  EXPECT_EQ(received[0].summary, "Velto Workspace update required");
  EXPECT_EQ(received[0].body, "Version &lt;b&gt;9&lt;/b&gt; &amp; &apos;more&apos; is ready.");
}

}  // namespace
}  // namespace framewell
