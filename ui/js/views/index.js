// The product's views, registered once at start-up (main.js imports this module). Views that
// are not built yet show the coming-soon note (registry.js).
import { registerView } from "./registry.js";
import * as overview from "./overview.js";
import * as files from "./files.js";

registerView("dashboard", overview);
registerView("files", files);
