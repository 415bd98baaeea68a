/*
 * Shows one external https page as a WebKit view laid over the application's GTK overlay, and
 * keeps it from opening windows, dialogs, menus, downloads or fullscreen. Opening a page destroys
 * the previous view, builds a new one with its scripts, and loads the address at once or, while
 * blocking rules compile, when they are done. The view belongs to the overlay, and the surface
 * holds a plain pointer that the view's destroy signal clears. Work that finishes later reaches
 * the surface through a shared cell emptied on destruction, and tasks tied to one page also
 * compare a generation number. Everything runs on the GTK main loop, without locks.
 */
#include "shell/station_page_surface.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace zorvex::shell {
namespace {

// Upper limit for reading a title, so that a page whose scripts hang cannot keep the caller of
// status() waiting.
constexpr guint kTitleWaitMs = 2000;
constexpr const char* kTestCertificateVariable = "VYT_TEST_STATION_PAGE_CERT";
constexpr const char* kTestCertificateHost = "127.0.0.1";
// One fixed name for every set of rules, so saving a new set replaces the stored one and they do
// not pile up on disk.
constexpr const char* kFilterIdentifier = "station-page-blocking";

// A null address or one without a valid scheme gives an empty string, which matches none of the
// accepted schemes and is therefore refused by the checks below.
std::string scheme_of(const char* uri) {
  if (uri == nullptr) return {};
  gchar* scheme = g_uri_parse_scheme(uri);
  std::string text = scheme ? scheme : "";
  g_free(scheme);
  return text;
}

// Documents a page's frames may hold besides its https ones (blank and generated frames).
bool frame_document(const std::string& scheme) { return scheme == "about" || scheme == "data" || scheme == "blob"; }

// Divides as a double and rounds halves away from zero: 101 at scale 2 is 50.5 and becomes 51,
// where integer division would give 50. The scale must not be zero; widget_box() sees to that.
int scaled(std::int32_t value, int scale) { return static_cast<int>(std::lround(static_cast<double>(value) / scale)); }

// One read of the title: answered once, by the page or by the time limit, whichever comes first.
struct TitleRead {
  // Doubles as the "not answered yet" mark: answer() empties it, and any later call returns at
  // once.
  std::move_only_function<void(PageStatus)> done;
  std::string url;
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;

  ~TitleRead() { g_object_unref(cancellable); }
  void answer(std::string title) {
    // After a timeout the cancelled script evaluation still reports back, and this turns its late
    // answer away.
    if (!done) return;
    // Removing the timer also frees the share of this object that the timer holds, so the caller
    // must hold another one while answer() runs. The timer's own callback sets the field to 0
    // first, because its source ends by returning G_SOURCE_REMOVE.
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    // The callback is moved out and cleared before it runs, so nothing it does can lead to a
    // second answer.
    auto finish = std::move(done);
    done = nullptr;
    finish(PageStatus{std::move(url), std::move(title)});
  }
};

// The overlay, the context and the view are plain pointers, while the filter and its store are
// references released in the destructor. The context must outlive the surface, because nothing
// here holds a reference to it.
class StationPageSurface final : public PageSurface {
 public:
  StationPageSurface(GtkOverlay* overlay, WebKitWebContext* context, std::string filter_directory)
      : overlay_(overlay), context_(context), filter_directory_(std::move(filter_directory)) {
    // The overlay may go before the surface does. With the pointer cleared, open() and place()
    // fail instead of using a dead widget, and the destructor skips disconnecting.
    g_signal_connect(overlay_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<StationPageSurface*>(self)->overlay_ = nullptr;
                     }),
                     this);
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(&StationPageSurface::on_child_position), this);
  }
  ~StationPageSurface() override {
    *alive_ = nullptr;
    // Destroying the view emits "destroy" with this object as its data, so it has to happen while
    // the members still exist. The overlay outlives the surface, so its handlers, which also carry
    // this pointer, are disconnected next.
    close();
    if (overlay_) g_signal_handlers_disconnect_by_data(overlay_, this);
    if (filter_) webkit_user_content_filter_unref(filter_);
    if (store_) g_object_unref(store_);
  }

  // Also turns false when GTK destroys the view from outside, for example together with its
  // window.
  bool exists() override { return view_ != nullptr; }
  Result<void> open(const std::string& url, const PageRect& rect, const std::vector<PageScript>& scripts,
                    const std::string& blocking_rules) override;
  Result<void> place(const PageRect& rect) override;
  void focus() override {
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  // Applies to the current page only; open() shows each new page whatever was set before.
  void set_visible(bool visible) override {
    if (view_) gtk_widget_set_visible(GTK_WIDGET(view_), visible);
  }
  Result<void> run_script(std::string_view source) override;
  void close() override {
    // Otherwise a compilation still running could load the closed page's address into a page
    // opened after it.
    waiting_uri_.clear();
    if (view_) gtk_widget_destroy(GTK_WIDGET(view_));  // the destroy handler forgets it
  }
  void status(std::move_only_function<void(PageStatus)> done) override;

 private:
  WebKitWebView* build_view(const std::vector<PageScript>& scripts);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer);
  // Returning TRUE marks the request as handled, so WebKit's default handler does not run after
  // the denial.
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // TRUE tells WebKit the signal was dealt with, so the page does not enter fullscreen.
  static gboolean refuse(WebKitWebView*, gpointer) { return TRUE; }
  // The page takes exactly its box; the overlay would give it its natural size.
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer self) {
    auto* surface = static_cast<StationPageSurface*>(self);
    // Other children of the overlay are left to its usual placement.
    if (child != GTK_WIDGET(surface->view_)) return FALSE;
    *allocation = GdkRectangle{surface->box_.x, surface->box_.y, surface->box_.width, surface->box_.height};
    return TRUE;
  }
  static gboolean refuse_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }
  // A new window's https address loads in the page itself, as a task of its own.
  void load_later(std::string uri);
  // Compiles the blocking rules; the page waiting for them loads once they are in place (or, when
  // they do not compile, without them: the failure goes to stderr).
  void compile_rules(const std::string& rules);
  void rules_compiled(WebKitUserContentFilter* filter);

  GtkOverlay* overlay_;
  WebKitWebContext* context_;
  WebKitWebView* view_ = nullptr;
  // Set by place() and read when the overlay next lays out its children.
  WidgetBox box_;
  std::string filter_directory_;
  WebKitUserContentFilterStore* store_ = nullptr;
  WebKitUserContentFilter* filter_ = nullptr;
  // Compared in open(), so pages with the same rules share one compilation. It is set when the
  // compilation starts.
  std::string rules_;         // the rules compiled or being compiled
  bool compiling_ = false;
  std::string waiting_uri_;   // the page's address while its rules compile
  // Cleared when the surface goes, so that a compilation or a task finishing later finds no one.
  std::shared_ptr<StationPageSurface*> alive_ = std::make_shared<StationPageSurface*>(this);
  // Bumps with every page, so a task meant for an earlier page leaves a later one alone.
  std::uint64_t generation_ = 0;
};

// Returns a view not yet owned by anyone; adding it to the overlay is what takes ownership. The
// caller has to store it in view_, which the signal handlers compare against.
WebKitWebView* StationPageSurface::build_view(const std::vector<PageScript>& scripts) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  for (const PageScript& script : scripts) {
    // Runs before the page's own scripts. The two null lists mean no restriction by address.
    WebKitUserScript* user_script = webkit_user_script_new(
        script.source.c_str(), script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  // Rules that are already compiled are in place before the first load. Rules still compiling are
  // added by rules_compiled().
  if (filter_) webkit_user_content_manager_add_filter(manager, filter_);
  // Both properties can be set only at construction, so the view is created through g_object_new.
  // It then keeps its own reference to the manager, and the local one is released.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  gtk_widget_set_name(GTK_WIDGET(view), kStationPageLabel);
  // The handlers receive a bare pointer to this surface. That holds because the destructor
  // destroys the view before the surface is gone.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&StationPageSurface::on_decide_policy), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&StationPageSurface::on_script_dialog), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(&StationPageSurface::on_permission), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(&StationPageSurface::refuse_menu), this);
  g_signal_connect(view, "enter-fullscreen", G_CALLBACK(&StationPageSurface::refuse), this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     auto* surface = static_cast<StationPageSurface*>(self);
                     // Clears the pointer only if it still refers to the widget being destroyed,
                     // so an older view cannot make the surface forget a newer one.
                     if (GTK_WIDGET(surface->view_) == widget) surface->view_ = nullptr;
                   }),
                   this);
  return view;
}

Result<void> StationPageSurface::open(const std::string& url, const PageRect& rect, const std::vector<PageScript>& scripts,
                                      const std::string& blocking_rules) {
  // Comes before the checks, so a failed open leaves no page behind, not even the previous one.
  close();
  if (!overlay_) return fail("web-page-failed");
  if (scheme_of(url.c_str()) != "https") return fail("web-page-invalid");
  // Tasks queued by the previous page carry the old number and drop out when they run.
  ++generation_;
  // Must be set before place(), which fails without a view, and before the overlay asks for the
  // child's position.
  view_ = build_view(scripts);
  gtk_overlay_add_overlay(overlay_, GTK_WIDGET(view_));
  if (auto placed = place(rect); !placed) return placed;
  if (blocking_rules != rules_) compile_rules(blocking_rules);
  // The load waits for the compilation so that the page's first requests already meet the rules.
  // The view is shown meanwhile, still blank.
  if (compiling_) {
    waiting_uri_ = url;
  } else {
    webkit_web_view_load_uri(view_, url.c_str());
  }
  gtk_widget_show(GTK_WIDGET(view_));
  return {};
}

void StationPageSurface::compile_rules(const std::string& rules) {
  rules_ = rules;
  compiling_ = true;
  if (!store_) store_ = webkit_user_content_filter_store_new(filter_directory_.c_str());
  // Copies the text, so the asynchronous save does not depend on the caller's string.
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store_, kFilterIdentifier, source, nullptr,
      +[](GObject* store, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated shared pointer passed as data, so it is freed on every way
        // out of the callback.
        std::unique_ptr<std::shared_ptr<StationPageSurface*>> alive(static_cast<std::shared_ptr<StationPageSurface*>*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        if (error) {
          std::fprintf(stderr, "station page blocking rules did not compile: %s\n", error->message);
          g_error_free(error);
        }
        // The outer pointer is the callback's data, the inner one the cell that the destructor
        // empties. If the surface is gone, nobody takes the filter, and the reference returned by
        // the finish call is released here.
        if (**alive) {
          (**alive)->rules_compiled(filter);
        } else if (filter) {
          webkit_user_content_filter_unref(filter);
        }
      },
      new std::shared_ptr<StationPageSurface*>(alive_));
  g_bytes_unref(source);
}

// Takes over the caller's reference. The filter is null when the compilation failed, and the
// waiting page then loads without one.
void StationPageSurface::rules_compiled(WebKitUserContentFilter* filter) {
  compiling_ = false;
  if (filter_) webkit_user_content_filter_unref(filter_);
  filter_ = filter;
  // The page may have been closed during the compilation. The filter is kept, and build_view()
  // gives it to the next page.
  if (!view_) return;
  // Has to come before the load below, or the first requests would go out unfiltered.
  if (filter_) webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view_), filter_);
  if (!waiting_uri_.empty()) webkit_web_view_load_uri(view_, waiting_uri_.c_str());
  waiting_uri_.clear();
}

Result<void> StationPageSurface::place(const PageRect& rect) {
  if (!view_ || !overlay_) return fail("web-page-failed");
  GtkWidget* area = GTK_WIDGET(overlay_);
  // The overlay's current size matters only for an empty rectangle, which stands for the whole
  // area.
  box_ = widget_box(rect, gtk_widget_get_scale_factor(area), gtk_widget_get_allocated_width(area),
                    gtk_widget_get_allocated_height(area));
  // Nothing moves yet: the new layout pass asks on_child_position(), which returns the box stored
  // above.
  gtk_widget_queue_resize(area);
  return {};
}

Result<void> StationPageSurface::run_script(std::string_view source) {
  if (!view_) return fail("web-page-failed");
  // The length is passed because a string_view need not end in a null byte. There is no completion
  // callback, so success means only that the script was handed over; its result and its errors go
  // nowhere.
  webkit_web_view_evaluate_javascript(view_, source.data(), static_cast<gssize>(source.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

void StationPageSurface::status(std::move_only_function<void(PageStatus)> done) {
  // Without a page the callback runs before this call returns; otherwise it runs later from the
  // main loop.
  if (!view_) return done(PageStatus{});
  const gchar* uri = webkit_web_view_get_uri(view_);
  // Held by the page's answer and by the timer; the last of the two to run frees it.
  auto* read = new std::shared_ptr<TitleRead>(std::make_shared<TitleRead>());
  (*read)->done = std::move(done);
  (*read)->url = uri ? uri : "";
  (*read)->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kTitleWaitMs,
      +[](gpointer data) -> gboolean {
        // The destroy notification frees this share after the callback returns, so the object
        // stays alive throughout.
        auto& held = *static_cast<std::shared_ptr<TitleRead>*>(data);
        // Must precede answer(), which would otherwise remove the source that is running right
        // now.
        held->timer = 0;
        // Stops the evaluation, whose callback still runs with an error and frees its own share.
        // The caller gets the address with an empty title.
        g_cancellable_cancel(held->cancellable);
        held->answer("");
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<TitleRead>(*read), +[](gpointer data) { delete static_cast<std::shared_ptr<TitleRead>*>(data); });
  webkit_web_view_evaluate_javascript(
      view_, "document.title", -1, nullptr, nullptr, (*read)->cancellable,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Keeps the read alive past answer(), which drops the timer's share, and frees this share
        // at the end.
        std::unique_ptr<std::shared_ptr<TitleRead>> held(static_cast<std::shared_ptr<TitleRead>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string title;
        // An error, a cancellation or a result that is not a string leaves the title empty.
        if (value && jsc_value_is_string(value)) {
          gchar* text = jsc_value_to_string(value);
          title = text;
          g_free(text);
        }
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        (*held)->answer(std::move(title));
      },
      read);
}

gboolean StationPageSurface::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer self) {
  // Returning FALSE leaves the decision to WebKit, which goes ahead; TRUE means it was made here.
  auto* surface = static_cast<StationPageSurface*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A viewer saves nothing: what it cannot show is dropped, not downloaded. The top document
    // itself is https only (a frame's document may be generated).
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const bool top = webkit_response_policy_decision_is_main_frame_main_resource(response);
    // Both conditions must hold: a type WebKit can display and, for the top document, an https
    // address. An http page at the top is dropped, while a generated document inside a frame
    // passes.
    if (webkit_response_policy_decision_is_mime_type_supported(response) && (!top || scheme_of(uri) == "https")) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The two remaining kinds, navigation and new window, both arrive as navigation decisions, so
  // the cast holds for either.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string scheme = scheme_of(uri);
  // The window itself is always refused. An https target replaces the current page instead, and
  // any other scheme is dropped.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (scheme == "https") surface->load_later(uri);
    return TRUE;
  }
  // This step does not tell a frame from the top document; the response branch above makes that
  // distinction.
  if (scheme == "https" || frame_document(scheme)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void StationPageSurface::load_later(std::string uri) {
  struct Task {
    // Carries its own share of the cell, so it can tell whether the surface still exists without
    // touching it.
    std::shared_ptr<StationPageSurface*> alive;
    std::uint64_t generation;
    std::string uri;
  };
  // Runs from the main loop after the policy handler has returned, so the new load does not start
  // in the middle of WebKit's decision.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        const auto* task = static_cast<Task*>(data);
        StationPageSurface* surface = *task->alive;
        // If a link is followed on page 3 and open() brings up page 4 before this runs, 3 differs
        // from 4 and the address is dropped.
        if (surface && surface->view_ && surface->generation_ == task->generation) {
          webkit_web_view_load_uri(surface->view_, task->uri.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      new Task{alive_, generation_, std::move(uri)}, +[](gpointer data) { delete static_cast<Task*>(data); });
}

gboolean StationPageSurface::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // No dialog shows: leaving the page is always allowed, a confirm is declined, a prompt gets
  // nothing, an alert returns at once.
  const WebKitScriptDialogType kind = webkit_script_dialog_get_dialog_type(dialog);
  // Only these two kinds take a yes or no. The others return with nothing set, and TRUE keeps
  // WebKit from showing its own dialog.
  if (kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  return TRUE;
}

}  // namespace

// Turns a rectangle in device pixels into widget units. At scale 2, x 200, y 100, width 801 and
// height 600 become 100, 50, 401 and 300, since 400.5 rounds up.
WidgetBox widget_box(const PageRect& rect, int scale, int client_width, int client_height) {
  // Keeps the divisions in scaled() away from zero and negative factors.
  scale = std::max(1, scale);
  // A rectangle without area means the whole client area, which is already in widget units and so
  // is not scaled.
  if (rect.width < 1 || rect.height < 1) return {0, 0, client_width, client_height};
  // A small but real size must not vanish: width 1 at scale 3 rounds to 0 and is raised to 1.
  return {scaled(rect.x, scale), scaled(rect.y, scale), std::max(1, scaled(rect.width, scale)),
          std::max(1, scaled(rect.height, scale))};
}

std::unique_ptr<PageSurface> make_station_page_surface(GtkOverlay* overlay, WebKitWebContext* context,
                                                       const std::string& filter_directory) {
  return std::make_unique<StationPageSurface>(overlay, context, filter_directory);
}

// Does nothing unless the environment variable names a certificate file. Even then the exception
// covers the loopback address alone, and other hosts are verified as usual.
void allow_test_certificate(WebKitWebContext* context) {
  const char* path = std::getenv(kTestCertificateVariable);
  if (path == nullptr || *path == '\0') return;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(path, &error);
  // An unreadable file is reported on stderr and otherwise ignored, so pages still open under
  // normal verification.
  if (certificate == nullptr) {
    std::fprintf(stderr, "%s: %s\n", kTestCertificateVariable, error ? error->message : "unreadable");
    if (error) g_error_free(error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, kTestCertificateHost);
  // The context keeps its own reference to the certificate, so the local one can go.
  g_object_unref(certificate);
}

}  // namespace zorvex::shell
