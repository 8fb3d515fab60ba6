#include "platform/tray/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/files/fs.h"

namespace framewell::platform::tray {

namespace {

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(TrayConfig config) : config_(std::move(config)) {}
  ~AppIndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  Result<void> build() {
    // The indicator takes icons by name from a folder, so the icon is written once per
    // session to the user's runtime folder.
    std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / (config_.id + "-tray");
    // Owner-only whatever the umask; the desktop's status bar reads it as the same user.
    if (auto made = fs::create_owner_only_dirs(folder); !made) {
      return fail("cannot create the tray icon folder: {}", made.error());
    }
    std::string icon_name = config_.id + "-icon";
    std::string icon_path = (folder / (icon_name + ".png")).string();
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(config_.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_width,
                                 config_.icon_height, config_.icon_width * 4, nullptr, nullptr);
    GError* save_error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &save_error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string reason = save_error != nullptr ? save_error->message : "unknown error";
      g_clear_error(&save_error);
      return fail("cannot write the tray icon: {}", reason);
    }
    // The file was made through the umask; nobody else may change what the tray shows.
    if (::chmod(icon_path.c_str(), 0600) != 0) {
      return fail("cannot write the tray icon: {}", std::strerror(errno));
    }

    // The indicator looks for its folder in the icon theme's search path and, when it is not
    // there yet, reads past the end of that list (an uninstrumented out-of-bounds read that
    // crashes where no status bar is running and it falls back to a plain tray icon). With
    // the folder already listed the search stops on it.
    add_to_icon_search_path(folder);
    indicator_ =
        app_indicator_new_with_path(config_.id.c_str(), icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    if (indicator_ == nullptr) return fail("cannot create the status-bar indicator");
    app_indicator_set_title(indicator_, config_.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (std::size_t index = 0; index < config_.items.size(); ++index) {
      GtkWidget* item = gtk_menu_item_new_with_label(config_.items[index].text.c_str());
      g_object_set_data(G_OBJECT(item), "velto-menu-index", GSIZE_TO_POINTER(index));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                         auto* tray = static_cast<AppIndicatorTray*>(data);
                         auto position = GPOINTER_TO_SIZE(
                             g_object_get_data(G_OBJECT(chosen), "velto-menu-index"));
                         if (tray->config_.on_menu) {
                           tray->config_.on_menu(tray->config_.items[position].id);
                         }
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  static void add_to_icon_search_path(const std::filesystem::path& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr) return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool listed = false;
    for (gint index = 0; index < count && !listed; ++index) {
      listed = folder == paths[index];
    }
    g_strfreev(paths);
    if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
  }

  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Tray>> setup_tray(TrayConfig config) {
  if (config.icon_rgba == nullptr || config.icon_width <= 0 || config.icon_height <= 0) {
    return fail("no default icon");
  }
  auto tray = std::make_unique<AppIndicatorTray>(std::move(config));
  if (auto built = tray->build(); !built) return fail(built.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace framewell::platform::tray
