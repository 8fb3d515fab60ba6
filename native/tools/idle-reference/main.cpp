// The reference scripts/measure-idle sets beside the agent's idle figures: a bare WebKitGTK
// window with the agent's window settings (its size, fixed and centred, painted without
// compositing: platform/shell and app/context) showing one still page of three, so that
// the agent's cost at rest reads as a ratio to what the web engine itself costs on the same
// machine in the same sitting.
//
//   idle-reference blank|field|clock
//
//   blank   an empty page (the agent signed in, at rest);
//   field   a focused text field, its caret blinking (the agent's sign-in page);
//   clock   a text clock updated once a second (the agent's running shift).
//
// Prints "Page loaded" once the page has loaded; runs until it is ended by a signal.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

// The agent's window (app/context.cpp).
constexpr int kWidth = 560;
constexpr int kHeight = 700;

constexpr const char* kBlank = "<!doctype html><html><body></body></html>";
constexpr const char* kField =
    "<!doctype html><html><body>"
    "<label>E-mail <input id=field type=email autofocus></label>"
    "<script>document.getElementById('field').focus();</script>"
    "</body></html>";
constexpr const char* kClock =
    "<!doctype html><html><body><p id=clock></p><script>"
    "const clock = document.getElementById('clock');"
    "const tick = () => { clock.textContent = new Date().toLocaleTimeString(); };"
    "tick(); setInterval(tick, 1000);"
    "</script></body></html>";

const char* g_page = nullptr;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("Page loaded");
  std::fflush(stdout);
}

void on_activate(GtkApplication* app, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "idle-reference");
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, g_page, "about:blank");
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "blank") == 0) g_page = kBlank;
  if (argc == 2 && std::strcmp(argv[1], "field") == 0) g_page = kField;
  if (argc == 2 && std::strcmp(argv[1], "clock") == 0) g_page = kClock;
  if (g_page == nullptr) {
    std::fprintf(stderr, "usage: idle-reference blank|field|clock\n");
    return 2;
  }
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
