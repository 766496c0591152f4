// The page's one global state. Modules change it and then call markChanged() (scheduler.js);
// nothing else holds data that the shell shows. (A live view keeps what it draws in its own DOM.)

export const VIEWS = [
  { id: "dashboard", label: "Overview", icon: "dashboard" },
  { id: "terminal", label: "Terminal", icon: "terminal" },
  { id: "processes", label: "Processes", icon: "processes" },
  { id: "services", label: "Systemd services", icon: "services" },
  { id: "files", label: "Files", icon: "files" },
  { id: "disk", label: "Disk usage", icon: "disk" },
  { id: "docker", label: "Container platform", icon: "docker" },
  { id: "logs", label: "Logs", icon: "logs" },
  { id: "network", label: "Network sockets", icon: "network" },
  { id: "cron", label: "Cron jobs", icon: "cron" },
  { id: "packages", label: "Packages", icon: "packages" },
  { id: "accounts", label: "Users & groups", icon: "accounts" },
  { id: "commands", label: "Saved commands", icon: "commands" },
  { id: "tunnels", label: "SSH tunnels", icon: "tunnels" },
  { id: "administration", label: "Administration", icon: "administration" },
];

export const PROGRESS_LABELS = {
  connect_server: "Connecting securely to your server…",
  accept_host_key: "Saving the server's host key…",
  replace_host_key: "Replacing the saved host key…",
  get_dashboard: "Updating the overview…",
  get_processes: "Reading the process list…",
  signal_process: "Applying the process action…",
  get_services: "Reading system services…",
  get_service_details: "Inspecting the service…",
  service_action: "Applying the service action…",
  get_docker: "Checking the container runtime…",
  docker_action: "Applying the Docker action…",
  container_exec: "Preparing the container shell…",
  docker_logs: "Fetching container logs…",
  docker_inspect: "Inspecting the Docker resource…",
  docker_pull: "Pulling the image on the server…",
  docker_create: "Creating the container…",
  get_logs: "Fetching the latest logs…",
  get_log_files: "Discovering log files…",
  get_ports: "Reading network connections…",
  list_remote_files: "Browsing the remote folder…",
  read_remote_file: "Opening the remote file…",
  write_remote_file: "Saving the remote file…",
  remote_file_action: "Updating the remote files…",
  upload_path: "Uploading to the server…",
  download_path: "Downloading from the server…",
  start_terminal: "Opening an interactive shell…",
  get_cron_jobs: "Reading cron schedules…",
  save_cron_job: "Saving the cron job…",
  cron_action: "Updating the cron job…",
  get_packages: "Reading APT packages…",
  get_package_details: "Reading package details…",
  package_action: "Running the package operation…",
  get_accounts: "Reading users and groups…",
  create_user: "Creating the Linux user…",
  account_action: "Updating the account…",
  reset_user_password: "Resetting the password…",
  get_compose_projects: "Loading Compose projects…",
  compose_action: "Running the Compose operation…",
  get_firewall: "Reading firewall rules…",
  firewall_action: "Updating the firewall…",
  get_authorized_keys: "Reading authorized SSH keys…",
  authorized_key_action: "Updating authorized SSH keys…",
  get_security_snapshot: "Checking updates and security status…",
  run_quick_action: "Running the server action…",
  run_saved_command: "Running the saved command…",
  start_tunnel: "Starting the SSH tunnel…",
};

export const SCALES = [0.8, 1, 1.2, 1.4, 1.6, 1.8, 2];
export const TOAST_MS = 2600;
export const DASHBOARD_TIMEOUT_MS = 20000;
const THEME_KEY = "quillmere-theme";
const SCALE_KEY = "quillmere-interface-scale";

function storedTheme() {
  try {
    return localStorage.getItem(THEME_KEY) === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

function storedScale() {
  try {
    const value = Number(localStorage.getItem(SCALE_KEY));
    return SCALES.includes(value) ? value : 1;
  } catch {
    return 1;
  }
}

export function storeSetting(key, value) {
  try {
    localStorage.setItem(key === "theme" ? THEME_KEY : SCALE_KEY, String(value));
  } catch {
    // Private storage can be unavailable; the setting then lasts for this session only.
  }
}

export const state = {
  booting: true,
  bootError: "",
  app: { version: 1, servers: [], sshKeys: [], sshConfigEntries: [], sshAgent: { running: false, keys: 0 } },
  credentials: { configured: false, unlocked: false },
  tabs: [], // {id, serverId, label, view, dashboard}
  currentTabId: null,
  viewVersion: 0,
  connected: new Set(),
  operation: null, // {id, label, serverId, cancelled}
  pendingLoad: null, // {serverId, view, version}
  viewError: "",
  connectError: null, // {serverId, message} of the last failed Connect
  cache: {}, // data of the views other than the overview
  search: "",
  placement: null, // {copyId, sourceId}: a fresh duplicate sits right after its source
  modal: null, // {type, ...data}
  dialogs: [], // confirmation, prompt, vault and host-key dialogs, topmost last
  toast: null, // {message, kind}
  theme: storedTheme(),
  scale: storedScale(),
  pollTimer: null,
  dragTab: null, // {id, dropIndex} while a tab is being dragged
};

export function randomId() {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

export function currentTab() {
  return state.tabs.find((tab) => tab.id === state.currentTabId) ?? null;
}

export function serverById(id) {
  return state.app.servers.find((server) => server.id === id) ?? null;
}

export function currentServer() {
  const tab = currentTab();
  return tab ? serverById(tab.serverId) : null;
}

export function currentView() {
  return currentTab()?.view ?? "dashboard";
}

export function isConnected(serverId) {
  return state.connected.has(serverId);
}

// get_dashboard's cards as a workspace tab keeps them for the overview: by kind, with the time
// they were read.
export function dashboardOf(cards, loadedAt = new Date().toISOString()) {
  return { cards: Object.fromEntries(cards.map((card) => [card.kind, card])), loadedAt, error: "" };
}

// The capabilities the last overview of the current tab reported, if any.
export function currentCapabilities() {
  const profile = currentTab()?.dashboard?.cards?.profile;
  return profile?.summary?.capabilities ?? null;
}
