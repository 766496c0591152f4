// quillmere: the desktop application, or with --serve the same backend in browser mode.
#include <execinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/browser_mode.h"
#include "app/command_table.h"
#include "app/sse_hub.h"
#include "app/startup.h"
#include "app/window.h"
#include "core/task_runtime.h"

namespace {

constexpr char kUsage[] =
    "Usage: quillmere [--serve [--port N]]\n"
    "Look after Linux servers over SSH: profiles, terminals, files, services, logs and more.\n"
    "\n"
    "Without options Quillmere opens its window (or, with no display, starts as with --serve).\n"
    "\n"
    "  --serve       run without a window and serve the same page on 127.0.0.1 for a browser on\n"
    "                this machine; prints the address to open, which carries the access token\n"
    "  --port N      with --serve: listen on port N instead of a free one\n"
    "  --version     print the version and exit\n"
    "  -h, --help    print this help and exit\n"
    "\n"
    "Profiles and the encrypted credential vault live in $XDG_DATA_HOME/org.quillmere.Quillmere\n"
    "(by default ~/.local/share/org.quillmere.Quillmere); host keys are checked against\n"
    "~/.ssh/known_hosts.\n";

struct Options {
  bool serve = false;
  bool automation = false;
  qm::ServeOptions serve_options;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--automation") {
      // Lets WebKitWebDriver drive the window, for end-to-end tests.
      options.automation = true;
    } else if (arg == "--port") {
      const std::string_view value = i + 1 < argc ? argv[++i] : "";
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
        std::fprintf(stderr, "The port must be a number from 1 to 65535.\n");
        return false;
      }
      options.serve_options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("Quillmere %s\n", QM_VERSION);
      std::exit(0);
    } else {
      std::fprintf(stderr, "Unknown option %s; quillmere --help lists the options.\n", argv[i]);
      return false;
    }
  }
  return true;
}

int serve(const qm::ServeOptions& options) {
  auto data_dir = qm::resolve_data_dir();
  auto state = data_dir ? qm::start_up(*data_dir) : qm::fail(data_dir.error());
  if (!state) {
    std::fprintf(stderr, "%s: %s\n", qm::kStartupFailure.data(), state.error().c_str());
    return 1;
  }
  qm::SseHub events;
  qm::TaskRuntime runtime;
  qm::Dispatcher dispatcher(runtime);
  qm::register_commands(dispatcher, **state, events);
  const int code = qm::run_browser_mode(dispatcher, events, options);
  // As with the window: running commands end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}

// A crash prints where it happened on standard error (addresses that addr2line turns into
// lines), then ends the process as the signal would have. Sanitizer builds keep their own report.
void on_crash(int signal) {
  static constexpr char kHeader[] = "Quillmere stopped on a fatal signal. Where it was:\n";
  (void)!::write(STDERR_FILENO, kHeader, sizeof kHeader - 1);
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
  ::raise(signal);  // the handler was reset on entry: this time the default action runs
}

void report_crashes() {
#if !defined(__SANITIZE_ADDRESS__)
  void* warm_up[1];
  ::backtrace(warm_up, 1);  // loads the unwinder now: a signal handler must not load libraries
  static char alternate_stack[64 * 1024];  // a stack overflow leaves no stack for the handler
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_crash;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    ::sigaction(signal, &action, nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  report_crashes();
  // A server or relay that closes its end must fail one write, not end the whole program.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  if (options.serve) return serve(options.serve_options);
  // Docks and task switchers match the window to the installed desktop file by this name
  // (WM_CLASS on X11, the application id on Wayland).
  g_set_prgname(std::string(qm::kApplicationId).c_str());
  g_set_application_name("Quillmere");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "No display is available, so Quillmere starts in browser mode instead.\n");
    return serve(options.serve_options);
  }
  gdk_set_program_class("Quillmere");  // after GTK's own start-up, which sets it from the name
  return qm::run_window(options.automation ? qm::Automation::On : qm::Automation::Off);
}
