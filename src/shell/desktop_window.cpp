// The desktop backend: one GTK window "main" holding a WebKitGTK view. The page comes from the
// embedded assets over the custom scheme "zorvex" (registered as secure, so the page is a secure
// context); calls arrive through the script-message handler "zorvex", which answers each one;
// events are delivered by running a call into the page. The shell API is injected as a user
// script at document start, for the app's origin only; navigation elsewhere and new windows are
// refused. The main view sits in an overlay, over which the station page is laid
// (station_page_surface.h).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend_host.h"
#include "shell/desktop_automation.h"
#include "shell/shims/shims.h"
#include "shell/station_page_surface.h"

namespace zorvex::shell {
namespace {

constexpr const char* kScheme = "zorvex";
constexpr const char* kOrigin = "zorvex://app";
constexpr const char* kHandlerName = "zorvex";
// Marks a reply of raw bytes; the page's desktop transport decodes what follows it.
constexpr std::string_view kBytesReplyPrefix = "bytes:";
// Marks a call with a raw body: the base64 of its binary frame (protocol.h) follows.
constexpr std::string_view kRawCallPrefix = "raw:";

std::string base64_text(const std::vector<std::uint8_t>& bytes) {
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  return text;
}

std::vector<std::uint8_t> base64_bytes(const std::string& text) {
  gsize length = 0;
  guchar* decoded = g_base64_decode(text.c_str(), &length);
  std::vector<std::uint8_t> bytes(decoded, decoded + length);
  g_free(decoded);
  return bytes;
}

// Owns a GObject reference.
template <class T>
struct GObjectRef {
  T* object = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* adopted) : object(adopted) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (object) g_object_unref(object);
  }
};

class DesktopWindow final : public BackendHost {
 public:
  explicit DesktopWindow(const AppContext& context) : context_(context) {}
  ~DesktopWindow() override;

  Result<std::string> open(ShellCore& core) override;
  void run() override { gtk_main(); }

  void post(std::function<void()> task) override;
  void send_to_page(std::uint64_t page, std::string message) override;
  void send_to_main_pages(std::string message) override;
  void save_dialog(const SaveDialogRequest& request, SaveDialogDone done) override;
  void present_window() override {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void clear_browsing_data() override {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    const auto kinds = static_cast<WebKitWebsiteDataTypes>(
        WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DISK_CACHE |
        WEBKIT_WEBSITE_DATA_COOKIES | WEBKIT_WEBSITE_DATA_DOM_CACHE);
    webkit_website_data_manager_clear(data, kinds, 0, nullptr, nullptr, nullptr);  // failures ignored
  }
  bool set_fullscreen(bool enabled) override {
    if (!window_) return false;
    enabled ? gtk_window_fullscreen(GTK_WINDOW(window_)) : gtk_window_unfullscreen(GTK_WINDOW(window_));
    return true;
  }
  void quit() override;

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_signal(gpointer self);

  void run_in_page(const std::string& message);
  void install_user_content(WebKitUserContentManager* manager);

  const AppContext& context_;
  ShellCore* core_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<PageSurface> station_page_;
  std::uint64_t page_ = 0;  // the current document; bumps on every committed load
  bool quitting_ = false;
};

DesktopWindow::~DesktopWindow() {
  if (window_) gtk_widget_destroy(window_);
}

Result<std::string> DesktopWindow::open(ShellCore& core) {
  core_ = &core;
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("shell-backend-failed", "no display for the desktop window");
  }
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, kScheme, &DesktopWindow::serve_asset, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  allow_test_certificate(web_context);

  GObjectRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  install_user_content(manager.object);

  view_ = make_main_view(web_context, manager.object);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&DesktopWindow::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopWindow::on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(context_.window.width),
                              static_cast<int>(context_.window.height));
  GdkGeometry minimum{};
  minimum.min_width = static_cast<int>(context_.window.min_width);
  minimum.min_height = static_cast<int>(context_.window.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  gchar* filters = g_build_filename(g_get_user_cache_dir(), context_.package.identifier.c_str(), "station-page", nullptr);
  station_page_ = make_station_page_surface(GTK_OVERLAY(overlay), web_context, filters);
  g_free(filters);
  core.manage(std::make_shared<PageSurfaceSlot>(PageSurfaceSlot{station_page_}));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&DesktopWindow::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&DesktopWindow::on_focus), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&DesktopWindow::on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopWindow::on_destroy), this);

  // A service stop or Ctrl+C asks to close, like the window's close button; a second one ends
  // the process.
  for (int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(signal, &DesktopWindow::on_signal, this);
  }

  const std::string start = std::string(kOrigin) + context_.window.page;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  return std::string();
}

void DesktopWindow::install_user_content(WebKitUserContentManager* manager) {
  const std::string source(desktop_shim_script());
  const std::string allowed = std::string(kOrigin) + "/*";
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::";
  signal += kHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&DesktopWindow::on_message), this);
}

void DesktopWindow::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto asset = window->context_.find_asset(path ? path : "");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  const auto size = static_cast<gint64>(bytes->size());
  GBytes* held = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      bytes);
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(held));
  g_bytes_unref(held);
  GObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.object, size));
  // WebKit takes this as the bare MIME type: a "; charset=" parameter would make a style sheet
  // fail its type check. Our text assets are all UTF-8, the web's default for them.
  const std::string media_type(asset->media_type.substr(0, asset->media_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response.object, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of our own, WebKit reads the type from them, not from the call above.
  soup_message_headers_append(headers, "Content-Type", media_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (media_type == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                window->context_.content_security_policy("").c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.object, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.object);
}

gboolean DesktopWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "shell-message-invalid");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  const std::string message(text);
  g_free(text);
  // The reply object and the context that makes its value live until the one answer.
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 &webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> context(
      static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))), &g_object_unref);
  auto answer_page = [held, context](std::uint64_t id, Reply answer) {
    // A reply value crosses into the page as plain data, and an ArrayBuffer does not survive
    // that; raw bytes travel as base64 text behind a prefix no JSON reply starts with.
    const std::string text_reply = answer.kind == Reply::Kind::Bytes
                                       ? std::string(kBytesReplyPrefix) + base64_text(answer.bytes)
                                       : reply_message(id, answer);
    GObjectRef<JSCValue> result(jsc_value_new_string(context.get(), text_reply.c_str()));
    webkit_script_message_reply_return_value(held.get(), result.object);
  };
  const PageRef page{window->page_, window->context_.window.label};
  if (message.starts_with(kRawCallPrefix)) {
    window->core_->handle_page_binary(page, base64_bytes(message.substr(kRawCallPrefix.size())), std::move(answer_page));
  } else {
    window->core_->handle_page_message(page, message, std::move(answer_page));
  }
  return TRUE;
}

gboolean DesktopWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request =
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
  const std::string uri = webkit_uri_request_get_uri(request);
  const std::string prefix = std::string(kOrigin) + "/";
  if (!uri.starts_with(prefix)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void DesktopWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the listeners of the previous one are gone with it.
  window->core_->page_closed(window->page_);
  ++window->page_;
}

gboolean DesktopWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  // The window never closes by itself: the core decides (ShellCore exits when not prevented).
  window->core_->window_event(WindowEvent::Kind::CloseRequested);
  return TRUE;
}

gboolean DesktopWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  static_cast<DesktopWindow*>(self)->core_->window_event(WindowEvent::Kind::Focused,
                                                         event->in != 0);
  return FALSE;
}

gboolean DesktopWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // The window manager may end fullscreen on its own (a key of its own, another window): the page
  // must hear of it to show the right state.
  const bool left_fullscreen = (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0 &&
                               (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) == 0;
  if (left_fullscreen) static_cast<DesktopWindow*>(self)->core_->dispatch_window_event("native-fullscreen-exited", "null");
  return FALSE;
}

void DesktopWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  window->window_ = nullptr;
  window->view_ = nullptr;
  // Destroyed from outside (the window manager): end like an exit with 0.
  if (!window->quitting_) window->core_->exit(0);
}

gboolean DesktopWindow::on_signal(gpointer self) {
  static_cast<DesktopWindow*>(self)->core_->signal_received();
  return G_SOURCE_CONTINUE;
}

void DesktopWindow::post(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void DesktopWindow::run_in_page(const std::string& message) {
  if (!view_) return;
  // The message is JSON written by the shell, so it is also a valid script expression.
  const std::string script = "window.__zorvexDeliver(" + message + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void DesktopWindow::send_to_page(std::uint64_t page, std::string message) {
  if (page == page_) run_in_page(message);
}

void DesktopWindow::send_to_main_pages(std::string message) { run_in_page(message); }

void DesktopWindow::save_dialog(const SaveDialogRequest& request, SaveDialogDone done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.empty() ? "Save" : request.title.c_str(), GTK_WINDOW(window_),
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* file_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
  if (!request.default_name.empty()) {
    gtk_file_chooser_set_current_name(file_chooser, request.default_name.c_str());
  }
  for (const SaveFilter& entry : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const std::string& extension : entry.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(file_chooser, filter);  // takes the floating reference
  }
  auto* held = new SaveDialogDone(std::move(done));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<SaveDialogDone> finish(static_cast<SaveDialogDone*>(data));
                     std::optional<std::filesystem::path> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         chosen = std::filesystem::path(name);
                         g_free(name);
                       }
                     }
                     (*finish)(chosen);
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void DesktopWindow::quit() {
  if (quitting_) return;
  quitting_ = true;
  if (window_) {
    GtkWidget* window = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(window);
  }
  gtk_main_quit();
}

}  // namespace

std::unique_ptr<BackendHost> make_desktop_window(const AppContext& context) {
  return std::make_unique<DesktopWindow>(context);
}

}  // namespace zorvex::shell
