// The window with the page inside it, in-process: the fixture page is embedded into this
// test like the program's page, and drives its scenarios through the real bridge.
#include <gtk/gtk.h>
#include <httplib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app/context.h"
#include "base/concurrency/blocking_pool.h"
#include "platform/shell/shell.h"
#include "support/private_folder.h"
#include "support/temp_home.h"

namespace framewell::page {
const platform::shell::EmbeddedAssetTable& fixture_page();
}

namespace framewell {
namespace {

using platform::shell::Invocation;
using platform::shell::Shell;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// One shell around the fixture page, with test commands: "report" collects what the page
// reports, "echo", "fail" and "ordered" answer, "emit_ticks" emits numbered events from a
// worker thread before answering.
class ShellHarness {
 public:
  explicit ShellHarness(bool close_to_tray = true) {
    static std::atomic<int> counter{0};
    ApplicationContext context = run::inner(page::fixture_page());
    platform::shell::ShellConfig config;
    config.identifier =
        "com.velto.test.shell" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    config.product_name = context.product_name;
    config.window = context.window;
    config.content_security_policy = context.content_security_policy;
    config.assets = context.assets;
    config.window_icon = context.default_window_icon;
    config.single_instance = false;
    platform::shell::ShellHooks hooks;
    hooks.setup = [close_to_tray](Shell& shell) -> Result<void> {
      if (close_to_tray) shell.attach_close_to_tray();
      return {};
    };
    hooks.on_exit = [this] { exit_hook_ran = true; };
    shell = std::make_unique<Shell>(std::move(config), std::move(hooks));
    shell->set_program_commands([this](Invocation& call) { return command(call); });
  }

  // Runs the event loop here while `scenario` runs on a thread of its own; the scenario
  // ends the loop with shell->exit(). Returns the loop's exit status.
  int run(std::function<void()> scenario) {
    std::thread driver([this, scenario = std::move(scenario)] {
      wait_report("ready");
      scenario();
    });
    int status = shell->run();
    driver.join();
    return status;
  }

  template <typename Function>
  auto on_gtk(Function function) {
    using Output = decltype(function());
    auto task = std::make_shared<std::packaged_task<Output()>>(std::move(function));
    auto future = task->get_future();
    shell->post([task] { (*task)(); });
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }

  void eval(std::string script) {
    on_gtk([this, script] {
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(shell->native_web_view()), script.c_str(),
                                          -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return 0;
    });
  }

  json::Json wait_report(const std::string& step) {
    std::unique_lock lock(mutex_);
    json::Json found;
    bool arrived = changed_.wait_for(lock, kWait, [&] {
      for (auto it = reports_.begin(); it != reports_.end(); ++it) {
        if ((*it)["step"] == step) {
          found = (*it)["result"];
          reports_.erase(it);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(arrived) << "no report " << step;
    return found;
  }

  GtkWindow* window() { return GTK_WINDOW(shell->native_window()); }

  // The reply of the `index`th call of "held" (counting from 0), once that call has come.
  std::function<void(Result<json::OrderedJson>)> held_reply(std::size_t index) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] { return held_.size() > index; }))
        << "call " << index << " of held never came";
    return index < held_.size() ? held_[index] : std::function<void(Result<json::OrderedJson>)>{};
  }

  std::unique_ptr<Shell> shell;
  std::atomic<bool> exit_hook_ran{false};

 private:
  bool command(Invocation& call) {
    if (call.name == "report") {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(call.args);
      }
      changed_.notify_all();
      call.reply(json::OrderedJson(nullptr));
      return true;
    }
    if (call.name == "echo") {
      base::blocking_pool().submit([call] { call.reply(json::OrderedJson(call.args)); });
      return true;
    }
    if (call.name == "fail") {
      call.reply(fail("plain \"text\", unchanged"));
      return true;
    }
    if (call.name == "ordered") {
      json::OrderedJson value;
      value["z"] = 1;
      value["a"] = 2;
      call.reply(value);
      return true;
    }
    if (call.name == "held") {
      {
        std::lock_guard lock(mutex_);
        held_.push_back(call.reply);
      }
      changed_.notify_all();
      return true;
    }
    if (call.name == "emit_ticks") {
      int count = call.args.value("count", 0);
      base::blocking_pool().submit([this, call, count] {
        for (int i = 0; i < count; ++i) shell->emit("tick", i);
        call.reply(json::OrderedJson(nullptr));
      });
      return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<json::Json> reports_;
  std::vector<std::function<void(Result<json::OrderedJson>)>> held_;
};

class ShellWindow : public support::TempHomeTest {};

TEST_F(ShellWindow, ShowsTheEmbeddedPageAt560By700WithoutReadingAFile) {
  // This thread, and the window and web processes it starts, find a copy of the page at the
  // page's own path, so the tests that read the fixture page meanwhile are not counted.
  if (!support::PrivateFolder::available()) GTEST_SKIP() << "no mount namespace for the page";
  support::PrivateFolder page(FRAMEWELL_FIXTURE_PAGE_DIR, home() / "page");
  support::OpenWatch watch(page.copy());
  ASSERT_TRUE(page.enter());
  ShellHarness harness;
  int status = harness.run([&] {
    auto [width, height, resizable, title] = harness.on_gtk([&] {
      int w = 0, h = 0;
      gtk_window_get_size(harness.window(), &w, &h);
      return std::tuple{w, h, gtk_window_get_resizable(harness.window()),
                        std::string(gtk_window_get_title(harness.window()))};
    });
    EXPECT_EQ(width, 560);
    EXPECT_EQ(height, 700);
    EXPECT_FALSE(resizable);
    EXPECT_EQ(title, "Velto Workspace");

    // A screenshot of the window as the X server shows it: the page's colour fills it. The
    // page paints when the compositor gets to it: look again until it shows or time is up.
    auto pixel_now = [&] {
      return harness.on_gtk([&] {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(harness.window()));
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, 560, 700);
        std::tuple<int, int, int> pixel{-1, -1, -1};
        if (shot == nullptr) return pixel;
        gdk_pixbuf_save(shot, GUI_TEST_OUTPUT_DIR "/shell-window.png", "png", nullptr, nullptr);
        const guchar* row = gdk_pixbuf_get_pixels(shot) + 350 * gdk_pixbuf_get_rowstride(shot);
        const guchar* at = row + 280 * gdk_pixbuf_get_n_channels(shot);
        pixel = {at[0], at[1], at[2]};
        g_object_unref(shot);
        return pixel;
      });
    };
    const std::tuple<int, int, int> page_colour{0x52, 0x00, 0xe3};
    auto pixel = pixel_now();
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         pixel != page_colour && std::chrono::steady_clock::now() < deadline; pixel = pixel_now()) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pixel, page_colour) << "the page's colour never filled the window";
    harness.shell->exit(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(harness.exit_hook_ran);
  EXPECT_EQ(watch.opens(), 0);
}

// The view paints without compositing (a software GL renderer redrew every frame of the
// page); an animation on the page must still reach the screen, frame after frame.
TEST_F(ShellWindow, AnAnimationIsDrawnWithoutCompositing) {
  ShellHarness harness;
  int status = harness.run([&] {
    EXPECT_EQ(harness.on_gtk([&] {
      return webkit_settings_get_hardware_acceleration_policy(
          webkit_web_view_get_settings(WEBKIT_WEB_VIEW(harness.shell->native_web_view())));
    }),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Through the animation interface: the page's content-security policy keeps out the
    // inline style sheet a CSS animation would need.
    harness.eval(
        "const box = document.createElement('div');"
        "box.style.cssText = 'position:fixed;left:0;top:0;width:40px;height:40px';"
        "document.body.append(box);"
        "box.animate([{background: '#000'}, {background: '#fff'}],"
        "  {duration: 800, iterations: Infinity, easing: 'steps(2, jump-none)'});");
    const auto red_at_corner = [&] {
      return harness.on_gtk([&] {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(harness.window()));
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 10, 10, 1, 1);
        if (shot == nullptr) return -1;
        const int red = gdk_pixbuf_get_pixels(shot)[0];
        g_object_unref(shot);
        return red;
      });
    };
    // Both colours of the box show up on the screen, whichever comes first.
    std::set<int> seen;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline &&
           !(seen.contains(0) && seen.contains(255))) {
      seen.insert(red_at_corner());
      // A poll interval, so the loop leaves the GTK thread time to paint.
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen.contains(0));
    EXPECT_TRUE(seen.contains(255));
    harness.shell->exit(0);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ShellWindow, PageCallsGetTheirRepliesAndFailuresAsText) {
  ShellHarness harness;
  harness.run([&] {
    harness.eval("fixture.calls()");
    json::Json calls = harness.wait_report("calls");
    EXPECT_EQ(calls["platform"], "linux");
    EXPECT_EQ(calls["echo"],
              json::Json::parse(R"({"ok":true,"value":{"text":"hello","nested":{"n":1}}})"));
    EXPECT_EQ(calls["failure"],
              (json::Json{{"ok", false}, {"error", "plain \"text\", unchanged"}}));
    EXPECT_EQ(calls["unknown"],
              (json::Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(
        calls["component"],
        (json::Json{{"ok", false}, {"error", "Command plugin:store|load not allowed by ACL"}}));
    EXPECT_EQ(calls["ordered"], R"({"z":1,"a":2})");
    // The page keeps its own state (the unfinished review) in local storage.
    EXPECT_EQ(calls["storage"], "kept");
    harness.shell->exit(0);
  });
}

TEST_F(ShellWindow, EventsFromAnotherThreadArriveInEmissionOrderWhileListened) {
  ShellHarness harness;
  harness.run([&] {
    harness.eval("fixture.events(300)");
    json::Json seen = harness.wait_report("events");
    json::Json expected = json::Json::array();
    for (int i = 0; i < 300; ++i) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(harness.shell->listeners().has_listener("tick"));
    harness.shell->exit(0);
  });
}

// A loopback server that any page may read (CORS), counting what reached it.
struct CountingServer {
  explicit CountingServer(int port) {
    server.set_keep_alive_max_count(1);
    server.Get("/ok", [this](const httplib::Request&, httplib::Response& response) {
      ++hits;
      response.set_header("Access-Control-Allow-Origin", "*");
      response.set_content("ok", "text/plain");
    });
    bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                      : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound > 0) thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~CountingServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  httplib::Server server;
  std::thread thread;
  int bound = -1;
  std::atomic<int> hits{0};
};

TEST_F(ShellWindow, PolicyLetsThePageFetchListedLoopbackOriginsOnly) {
  // 55321 is one of the development services the policy names; the other port is not.
  CountingServer allowed(55321);
  ASSERT_EQ(allowed.bound, 55321) << "port 55321 is taken on this machine";
  CountingServer unlisted(0);
  ASSERT_GT(unlisted.bound, 0);
  ShellHarness harness;
  harness.run([&] {
    harness.eval("fixture.fetches('http://127.0.0.1:55321/ok', 'http://127.0.0.1:" +
                 std::to_string(unlisted.bound) + "/ok')");
    json::Json fetches = harness.wait_report("fetches");
    EXPECT_EQ(fetches["allowed"], (json::Json{{"ok", true}, {"body", "ok"}}));
    EXPECT_EQ(fetches["blocked"]["ok"], false);
    harness.shell->exit(0);
  });
  EXPECT_EQ(allowed.hits, 1);
  EXPECT_EQ(unlisted.hits, 0);
}

TEST_F(ShellWindow, RefusesNavigationAwayFromItsOwnPages) {
  CountingServer elsewhere(0);
  ASSERT_GT(elsewhere.bound, 0);
  ShellHarness harness;
  harness.run([&] {
    for (std::string target : {"http://127.0.0.1:" + std::to_string(elsewhere.bound) + "/ok",
                               std::string("file:///etc/hostname")}) {
      SCOPED_TRACE(target);
      harness.eval("fixture.leave('" + target + "')");
      json::Json href = harness.wait_report("leave");
      EXPECT_EQ(href, "velto://app/index.html");
    }
    harness.shell->exit(0);
  });
  EXPECT_EQ(elsewhere.hits, 0);
}

// Call ids start again with every page: a reply owed to the page before a reload must not
// answer the new page's call that happens to carry the same id.
TEST_F(ShellWindow, AReplyOwedToThePageBeforeAReloadIsDropped) {
  ShellHarness harness;
  harness.run([&] {
    harness.eval("fixture.hold()");
    auto stale = harness.held_reply(0);
    harness.on_gtk([&] {
      webkit_web_view_reload(WEBKIT_WEB_VIEW(harness.shell->native_web_view()));
      return 0;
    });
    harness.wait_report("ready");
    harness.eval("fixture.hold()");
    auto fresh = harness.held_reply(1);
    stale(json::OrderedJson("for the page before"));
    fresh(json::OrderedJson("for this page"));
    EXPECT_EQ(harness.wait_report("held"), (json::Json{{"ok", true}, {"value", "for this page"}}));
    harness.shell->exit(0);
  });
}

TEST_F(ShellWindow, CloseRequestHidesTheWindowUntilShownAgain) {
  ShellHarness harness;
  int status = harness.run([&] {
    harness.on_gtk([&] {
      gtk_window_close(harness.window());
      return 0;
    });
    EXPECT_FALSE(
        harness.on_gtk([&] { return gtk_widget_get_visible(GTK_WIDGET(harness.window())); }));
    harness.shell->show_and_focus_main();
    EXPECT_TRUE(
        harness.on_gtk([&] { return gtk_widget_get_visible(GTK_WIDGET(harness.window())); }));
    harness.shell->exit(7);
  });
  EXPECT_EQ(status, 7);
}

TEST_F(ShellWindow, WithoutCloseToTrayClosingTheWindowEndsTheLoop) {
  ShellHarness harness(/*close_to_tray=*/false);
  int status =
      harness.run([&] { harness.shell->post([&] { gtk_window_close(harness.window()); }); });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(harness.exit_hook_ran);
  EXPECT_EQ(harness.shell->get_window("main"), nullptr);
}

TEST_F(ShellWindow, MonitorsAreAskedOnTheGtkThreadFromAnyThread) {
  ShellHarness harness;
  auto source = harness.shell->display_source();
  Result<platform::MonitorList> from_worker = fail("not asked");
  Result<platform::MonitorList> from_gtk = fail("not asked");
  int status = harness.run([&] {
    from_worker = source->monitors();
    from_gtk = harness.on_gtk([&] { return source->monitors(); });
    harness.shell->exit(0);
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(from_worker.has_value()) << from_worker.error();
  ASSERT_TRUE(from_gtk.has_value()) << from_gtk.error();
  // The virtual display is one 1280x1024 screen at scale 1.
  ASSERT_EQ(from_worker->monitors.size(), 1U);
  const platform::Monitor& monitor = from_worker->monitors[0];
  EXPECT_EQ(monitor.x, 0);
  EXPECT_EQ(monitor.y, 0);
  EXPECT_EQ(monitor.width, 1280U);
  EXPECT_EQ(monitor.height, 1024U);
  EXPECT_EQ(monitor.scale_factor, 1.0);
  EXPECT_EQ(from_gtk->monitors, from_worker->monitors);

  // Once the loop has ended nothing can answer: the source says so at once, rather than
  // running out its wait for a window system that will never take the question.
  const auto after_the_loop = source->monitors();
  ASSERT_FALSE(after_the_loop.has_value());
  EXPECT_EQ(after_the_loop.error(), "the shell is gone");
}

}  // namespace
}  // namespace framewell
