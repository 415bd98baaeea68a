#include "shell/desktop_automation.h"

#include <webkit2/webkit2.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

namespace zorvex::shell {
namespace {

// The one view a session may take. A weak pointer: the window may be destroyed first.
struct Offered {
  WebKitWebView* view = nullptr;
  bool taken = false;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* offered = static_cast<Offered*>(data);
  // A second browsing context (a driver's new window) has no view of its own in this program.
  if (offered->taken || offered->view == nullptr) return nullptr;
  offered->taken = true;
  return offered->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zorvex");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_create_web_view), data);
}

// The page's service settings point at loopback before its first request.
void add_storage_script(WebKitUserContentManager* manager) {
  const char* entries = std::getenv("VYT_TEST_PAGE_STORAGE");
  if (entries == nullptr) return;
  const std::string source = page_storage_script(entries);
  if (source.empty()) return;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::string page_storage_script(std::string_view entries) {
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(entries, error);
  if (error || !parsed.is_object()) return {};
  for (const auto& entry : parsed.get_object()) {
    if (!entry.value().is_string()) return {};
  }
  // Serialised JSON is also a script expression.
  return "(function(entries){try{for(const [key,value] of Object.entries(entries))"
         "if(localStorage.getItem(key)===null)localStorage.setItem(key,value);}catch(e){}})(" +
         boost::json::serialize(parsed) + ");";
}

bool automation_requested() {
  const char* value = std::getenv("VYT_TEST_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

WebKitWebView* make_main_view(WebKitWebContext* context, WebKitUserContentManager* manager) {
  const gboolean automated = automation_requested() ? TRUE : FALSE;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager,
                                            "is-controlled-by-automation", automated, nullptr));
  if (!automated) return view;
  webkit_web_context_set_automation_allowed(context, TRUE);
  add_storage_script(manager);
  // Lives as long as the process: the context it is attached to is the default one.
  auto* offered = new Offered{view, false};
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&offered->view));
  g_signal_connect(context, "automation-started", G_CALLBACK(&on_automation_started), offered);
  return view;
}

}  // namespace zorvex::shell
