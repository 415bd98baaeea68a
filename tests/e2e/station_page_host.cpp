// A window with the desktop window's station page surface over a plain stage, driven line by
// line from stdin with the `web_page` command's arguments as JSON ({"action", "url", "rect"});
// each answer goes to stdout as one line, {"ok": <result>} or {"error": "<code>"}. The first line
// out is "ready" once the window is on screen. Used by the station page e2e under Xvfb.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "platform/station_page.h"
#include "shell/station_page_surface.h"

namespace {

namespace bj = boost::json;
namespace sp = zorvex::platform::station_page;

// Holds the surface in one place that both the input watch and main can reach: main passes its
// address to on_input as the user data, so the Host has to outlive the main loop.
struct Host {
  std::unique_ptr<zorvex::shell::PageSurface> surface;
};

// Flushes after each answer, so a driver reading through a pipe isn't left waiting. Serialized
// JSON escapes newlines inside strings, which keeps an answer on one line.
void answer_line(const bj::object& answer) {
  std::cout << bj::serialize(answer) << std::endl;
}

// Each failed check answers and returns before the surface is touched. A missing or non-string
// action is a bad line, but a url or rect of the wrong shape counts as not given and check_request
// decides: "rect": [0, 0, 900] has three elements, so rect stays empty.
void handle(Host& host, const std::string& line) {
  bj::error_code failed;
  bj::value parsed = bj::parse(line, failed);
  if (failed || !parsed.is_object()) return answer_line({{"error", "bad-line"}});
  const bj::object& call = parsed.as_object();
  const bj::value* action = call.if_contains("action");
  if (action == nullptr || !action->is_string()) return answer_line({{"error", "bad-line"}});
  std::optional<std::string> url;
  if (const bj::value* given = call.if_contains("url"); given && given->is_string()) url = std::string(given->as_string());
  std::optional<std::array<double, 4>> rect;
  if (const bj::value* given = call.if_contains("rect"); given && given->is_array() && given->as_array().size() == 4) {
    rect.emplace();
    // to_number also converts JSON integers, so [0, 40, 900, 560] works as well as fractions.
    for (std::size_t i = 0; i < 4; ++i) (*rect)[i] = given->as_array()[i].to_number<double>();
  }
  auto request = sp::check_request(std::string(action->as_string()), url, rect, std::nullopt);
  if (!request) return answer_line({{"error", request.error().code}});
  // The callback captures nothing, so it doesn't depend on this call's locals. A successful answer
  // is JSON text and is parsed before nesting; otherwise null would come out as the string "null".
  sp::run(host.surface.get(), *request, [](zorvex::Result<std::string> answer) {
    if (!answer) return answer_line({{"error", answer.error().code}});
    answer_line({{"ok", bj::parse(*answer)}});
  });
}

// Handles one line per call. End of input or a read error ends the main loop and removes the
// watch; a blank line gets no answer.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  // The text is null when no full line was ready; otherwise it is ours to free, so it is copied
  // first.
  if (text) {
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) handle(*static_cast<Host*>(data), line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  zorvex::shell::allow_test_certificate(context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* overlay = gtk_overlay_new();
  // The stage: one flat colour the test tells from the page's.
  GtkWidget* stage = gtk_drawing_area_new();
  g_signal_connect(stage, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, 0x10 / 255.0, 0x15 / 255.0, 0x1d / 255.0);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(overlay), stage);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  gchar* filters = g_build_filename(g_get_user_cache_dir(), "zorvex-station-page-host", nullptr);
  Host host{zorvex::shell::make_station_page_surface(GTK_OVERLAY(overlay), context, filters)};
  g_free(filters);
  // Connected before the window is shown, so the first mapping can't be missed.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::cout << "ready" << std::endl;
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);

  GIOChannel* input = g_io_channel_unix_new(0);
  // Watching for hang-up as well as data wakes the loop when the driver closes its end.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, &host);
  gtk_main();
  g_io_channel_unref(input);
  host.surface.reset();
  return 0;
}
