#include "app/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/assets.h"
#include "app/centring.h"
#include "app/command_table.h"
#include "app/file_dialogs.h"
#include "app/startup.h"
#include "core/secret.h"
#include "core/task_runtime.h"
#include "core/text.h"

namespace qm {
namespace {

constexpr char kScheme[] = "quillmere";
constexpr char kPageUri[] = "quillmere://app/index.html";
constexpr char kBridgeName[] = "quillmere";
constexpr char kTitle[] = "Quillmere — Calm care for your servers";

struct NativeApp {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool shown = false;  // the window stays hidden until the page has drawn its shell
  std::unique_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<EventBatcher> events;
  TaskRuntime runtime;  // last: its tasks use everything above
};

// --- The page's files, answered from the executable -----------------------------------------

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = find_asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page file at %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The data lives as long as the process, so the stream borrows it without a copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  // WebKit wants the bare MIME type here (a "; charset=" suffix makes it reject stylesheets);
  // the full type travels in the headers.
  const std::string content_type(asset->mime_type);
  const std::string mime = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- Commands from the page -------------------------------------------------------------------

// A reply waiting to go back to the page; finished on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string envelope;
};

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  JSCValue* value = jsc_value_new_string(pending->context, pending->envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

// A string property of a message. Arguments may hold passwords, so the copy WebKit hands over is
// cleared before it is freed, and the returned text clears itself.
SecretText property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  SecretText text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    OPENSSL_cleanse(raw, std::strlen(raw));
    g_free(raw);
  }
  g_object_unref(value);
  return text;
}

// --- The page's own title bar and other window services ----------------------------------------

void begin_window_drag(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
}

void toggle_maximized(GtkWidget* window) {
  if (gtk_window_is_maximized(GTK_WINDOW(window))) {
    gtk_window_unmaximize(GTK_WINDOW(window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window));
  }
}

// The window is shown once, when the page asks (its shell is in place, so the first thing on the
// screen is the page itself, not an empty window or a boot screen), or by a fallback below.
void show_window(NativeApp& app) {
  if (app.shown) return;
  app.shown = true;
  gtk_widget_show(app.window);  // not show_all: the empty title bar stays hidden
}

// Runs on the main thread, where the message arrives. Returns an error text, or empty.
std::string run_window_operation(NativeApp& app, const std::string& operation, JSCValue* message) {
  if (operation == "show") {
    show_window(app);
  } else if (operation == "minimize") {
    gtk_window_iconify(GTK_WINDOW(app.window));
  } else if (operation == "toggleMaximize") {
    toggle_maximized(app.window);
  } else if (operation == "close") {
    // As the window manager's close button would, after the page's message has been answered.
    g_idle_add(
        [](gpointer window) {
          gtk_window_close(GTK_WINDOW(window));
          return G_SOURCE_REMOVE;
        },
        app.window);
  } else if (operation == "startDrag") {
    begin_window_drag(app.window);
  } else if (operation == "setZoom") {
    JSCValue* value = jsc_value_object_get_property(message, "value");
    const double zoom = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
    g_object_unref(value);
    if (!(zoom >= 0.5 && zoom <= 3)) return "The zoom factor must be between 0.5 and 3.";
    webkit_web_view_set_zoom_level(app.view, zoom);
  } else if (operation == "copyText") {
    const SecretText text = property_text(message, "value");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  } else {
    return "Unknown window operation " + operation + ".";
  }
  return {};
}

// The clipboard's text for a paste into a terminal, answered once GTK has it (the page's own
// clipboard reading would need a permission prompt in WebKitGTK).
void answer_clipboard_read(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), std::string()};
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        auto* waiting = static_cast<PendingReply*>(data);
        Json envelope = Json::object();
        envelope["ok"] = true;
        envelope["value"] = text ? decode_utf8_lossy(text) : std::string();
        waiting->envelope = envelope.dump();
        deliver_reply(waiting);
      },
      pending);
}

void answer_window_operation(NativeApp& app, JSCValue* message, WebKitScriptMessageReply* reply) {
  const std::string operation(property_text(message, "window"));
  if (operation == "readClipboard") return answer_clipboard_read(message, reply);
  if (is_file_dialog(operation)) {  // answered once the user has chosen (app/file_dialogs.h)
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    auto* waiting = webkit_script_message_reply_ref(reply);
    show_file_dialog(GTK_WINDOW(app.window), operation,
                     std::string(property_text(message, "value")), [waiting, context](Json chosen) {
                       Json envelope = Json::object();
                       envelope["ok"] = true;
                       envelope["value"] = std::move(chosen);
                       g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply,
                                       new PendingReply{waiting, context, envelope.dump()},
                                       nullptr);
                     });
    return;
  }
  const std::string error = run_window_operation(app, operation, message);
  Json envelope = Json::object();
  envelope["ok"] = error.empty();
  envelope[error.empty() ? "value" : "error"] = error.empty() ? Json() : Json(error);
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), envelope.dump()};
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply, pending, nullptr);
}

// The page posts {command, args} with the arguments as JSON text and gets back the JSON text of
// {"ok": true, "value": ...} or {"ok": false, "error": ...}. Window services arrive as
// {window: operation, value} and answer the same way.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* app = static_cast<NativeApp*>(data);
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "Malformed call to Quillmere.");
    return TRUE;
  }
  if (jsc_value_object_has_property(message, "window")) {
    answer_window_operation(*app, message, reply);
    return TRUE;
  }
  const std::string command(property_text(message, "command"));
  // Read by dispatch before it returns; cleared when this handler ends.
  const SecretText args = property_text(message, "args");
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                   {}};
  app->dispatcher->dispatch(command, args, [pending](Reply result) {
    Json envelope = Json::object();
    envelope["ok"] = result.ok;
    envelope[result.ok ? "value" : "error"] = std::move(result.body);
    pending->envelope = envelope.dump();
    // Always through the main loop, even when the answer comes at once on the main thread:
    // WebKit expects the reply after the message handler has returned.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply, pending, nullptr);
  });
  wipe_stack_below();  // what reading the arguments left there
  return TRUE;
}

// --- Events to the page -----------------------------------------------------------------------

// The page has run a batch: the next may go (events that came meanwhile waited, and a
// transfer's progress collapsed into its latest event). A page that is still busy with the
// output it was given (a terminal's emulator far behind) answers with a promise, and the batch
// counts as run when that settles: until then the output waits here, where the producers are
// held back, instead of piling up in the page.
void on_events_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, nullptr)) {
    g_object_unref(value);
  }
  static_cast<NativeApp*>(data)->events->delivered();
}

// One batch at a time, with a bounded amount of output: the page runs it as one task on its
// main thread, and clicks wait for that task.
gboolean flush_events(gpointer data) {
  auto* app = static_cast<NativeApp*>(data);
  auto batch = app->events->take_batch(Delivery::Acknowledged, kStreamBytesPerBatch);
  if (batch.empty()) return G_SOURCE_REMOVE;
  Json list = Json::array();
  for (auto& event : batch) list.push_back(Json::array({event.name, std::move(event.payload)}));
  const std::string body =
      "return window.__quillmereEvents && window.__quillmereEvents(" + list.dump() + ");";
  webkit_web_view_call_async_javascript_function(app->view, body.c_str(),
                                                 static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, nullptr, on_events_delivered, app);
  return G_SOURCE_REMOVE;
}

// --- Automation (WebKitWebDriver) -------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<NativeApp*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quillmere");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// --- Window placement ---------------------------------------------------------------------------

GdkMonitor* choose_monitor(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window)) {
    if (GdkMonitor* current = gdk_display_get_monitor_at_window(display, gdk_window)) {
      return current;
    }
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

Size outer_size(GtkWidget* window, Size inner) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window) return inner;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  return frame.width > 0 ? Size{frame.width, frame.height} : inner;
}

// Shrinks the window until its outer size fits the monitor's work area and centres it, before
// it is first shown.
void fit_and_centre(GtkWidget* window) {
  gtk_widget_realize(window);
  if (GdkMonitor* monitor = choose_monitor(window)) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const Rect work_area{area.x, area.y, area.width, area.height};
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    const Size inner{width, height};
    if (auto fitted = fitted_inner_size({inner, outer_size(window, inner)}, work_area)) {
      gtk_window_resize(GTK_WINDOW(window), static_cast<int>(fitted->width),
                        static_cast<int>(fitted->height));
      gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    }
    const Rect target = centre_in(outer_size(window, Size{width, height}), work_area);
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    if (target.x != x || target.y != y) {
      gtk_window_move(GTK_WINDOW(window), static_cast<int>(target.x), static_cast<int>(target.y));
    }
  }
}

// The window's icon: the page's own SVG at the sizes docks and task switchers ask for, or the
// themed icon an installed copy brings when no SVG loader is there.
void set_window_icon(GtkWindow* window) {
  const std::string icon_name(kApplicationId);
  gtk_window_set_icon_name(window, icon_name.c_str());
  const auto svg = find_asset("/icon.svg");
  if (!svg) return;
  GList* icons = nullptr;
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) break;
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool loaded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data.data()),
                                svg->data.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

GtkWidget* create_main_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  set_window_icon(GTK_WINDOW(window));
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
  GdkGeometry hints{};
  hints.min_width = 640;
  hints.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window, "main");
  // The page draws its own title bar; an empty, never shown title bar widget keeps GTK's
  // client-side frame (resize edges) without a second bar.
  gtk_window_set_titlebar(GTK_WINDOW(window), gtk_event_box_new());
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

// The page's own storage (its two settings) lives in Quillmere's data folder, not in a folder
// WebKit would name after the program.
WebKitWebContext* create_context(const std::filesystem::path& data_dir) {
  const std::string web_data = (data_dir / "web-view").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory",
      (data_dir / "web-view" / "cache").string().c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

WebKitWebView* create_view(NativeApp& app, const std::filesystem::path& data_dir,
                           Automation automation) {
  WebKitWebContext* context = create_context(data_dir);
  webkit_web_context_register_uri_scheme(context, kScheme, answer_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation == Automation::On) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::quillmere",
                   G_CALLBACK(on_script_message), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName,
                                                                         nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", automation == Automation::On, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  // Without accelerated compositing the web process holds about 70 MB less and starts as fast;
  // the page draws nothing that needs the GPU. Under WebDriver WebKit's default stays: its
  // automation waits for composited frames, and a page at rest without them never gives one.
  if (automation == Automation::Off) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return view;
}

// Should the page never ask to be shown (it failed to load or to start), the window appears
// anyway, with whatever the page managed to draw.
constexpr guint kShowAnywayMs = 4000;

gboolean show_anyway(gpointer data) {
  show_window(*static_cast<NativeApp*>(data));
  return G_SOURCE_REMOVE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
  show_window(*static_cast<NativeApp*>(data));
  return FALSE;  // WebKit shows its error page
}

// A page process that crashed leaves a blank window: say so on standard error and load the page
// again, as a reload would.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(
      stderr, "The page's process %s; loading the page again.\n",
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
  webkit_web_view_reload(view);
}

}  // namespace

int run_window(Automation automation) {
  auto app = std::make_unique<NativeApp>();
  app->window = create_main_window();

  auto data_dir = resolve_data_dir();
  auto state = data_dir ? start_up(*data_dir) : fail(data_dir.error());
  if (!state) {
    std::fprintf(stderr, "%s: %s\n", kStartupFailure.data(), state.error().c_str());
    return 1;
  }
  app->state = std::move(*state);
  app->events =
      std::make_unique<EventBatcher>([raw = app.get()] { g_idle_add(flush_events, raw); });
  app->dispatcher = std::make_unique<Dispatcher>(app->runtime);
  register_commands(*app->dispatcher, *app->state, *app->events);

  app->view = create_view(*app, *data_dir, automation);
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
  gtk_widget_show(GTK_WIDGET(app->view));
  g_signal_connect(app->view, "load-failed", G_CALLBACK(on_load_failed), app.get());
  g_signal_connect(app->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  webkit_web_view_load_uri(app->view, kPageUri);
  fit_and_centre(app->window);
  g_timeout_add(kShowAnywayMs, show_anyway, app.get());
  gtk_main();
  // Closing the window ends the process at once: every command has already written its
  // changes, and open sessions end with the process rather than delaying it.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qm
