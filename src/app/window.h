// The native front end: one GTK window hosting a WebKit view of the embedded page.
#pragma once

namespace qm {

enum class Automation { Off, On };

// Expects gtk_init to have succeeded. Creates the main window, runs the start-up hook (its
// failure ends the run before the page appears), fits and centres the window, shows it once the
// page has drawn its shell (the page asks with the window operation "show"), and runs the main
// loop until the window closes. Returns the process exit code on failure only.
int run_window(Automation automation);

}  // namespace qm
