// The product's views, registered once at start-up (main.js imports this module). Views that
// are not built yet show the coming-soon note (registry.js).
import { registerView } from "./registry.js";
import * as overview from "./overview.js";
import * as disk from "./disk.js";
import * as administration from "./administration.js";
import * as processes from "./processes.js";
import * as services from "./services.js";
import * as network from "./network.js";
import * as files from "./files.js";
import * as packages from "./packages.js";
import * as cron from "./cron.js";
import * as accounts from "./accounts.js";
import * as containers from "./containers.js";
import * as commands from "./commands.js";
import * as tunnels from "./tunnels.js";
import * as terminal from "./terminal.js";
import * as logs from "./logs.js";

registerView("dashboard", overview);
registerView("disk", disk);
registerView("administration", administration);
registerView("processes", processes);
registerView("services", services);
registerView("network", network);
registerView("files", files);
registerView("packages", packages);
registerView("cron", cron);
registerView("accounts", accounts);
registerView("docker", containers);
registerView("commands", commands);
registerView("tunnels", tunnels);
registerView("terminal", terminal);
registerView("logs", logs);
