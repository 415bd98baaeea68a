// The desktop window's main view, and the one road by which a test's WebDriver may drive it.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace zorvex::shell {

/// Whether a test's WebDriver started this run: VYT_TEST_AUTOMATION=1 in the environment, which
/// only the end-to-end tests set. Off otherwise, so an installed application never accepts a
/// remote automation session.
bool automation_requested();

/// The script that sets the page's local storage entries named in `entries` (a JSON object of
/// strings) where they are unset, as the tests' browser pages get them from an init script; empty
/// when `entries` is not such an object.
std::string page_storage_script(std::string_view entries);

/// The main view over `context` and `manager`. Under automation the view is marked as controlled
/// by it, the context allows automation, and the view is handed to the first session that asks
/// for a browsing context (the driver starts the program, then asks for its window); the page's
/// local storage entries named in VYT_TEST_PAGE_STORAGE are set before its scripts run.
WebKitWebView* make_main_view(WebKitWebContext* context, WebKitUserContentManager* manager);

}  // namespace zorvex::shell
