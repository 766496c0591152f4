// Boots the page: asks the backend for its state and shows the saved servers.
import { invoke, errorText } from "./bridge.js";

const app = document.getElementById("app");

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function serverItem(server) {
  const item = element("li", "server");
  item.dataset.serverId = server.id;
  item.append(
    element("span", "server-name", server.name),
    element("span", "server-address", `${server.username}@${server.host}:${server.port}`),
  );
  const meta = element("div", "server-meta");
  if (server.groupName) meta.append(element("span", "chip group", server.groupName));
  for (const tag of server.tags) meta.append(element("span", "chip", `#${tag}`));
  item.append(meta);
  return item;
}

function render(state) {
  const header = element("header", "page-header");
  const count = state.servers.length;
  header.append(
    element("h1", "", "Servers"),
    element("span", "count", count === 1 ? "1 server" : `${count} servers`),
  );
  const content = element("section", "content");
  if (count === 0) {
    const empty = element("div", "empty");
    empty.append(
      element("h2", "", "No servers yet"),
      element("p", "", "Saved server profiles will appear here."),
    );
    content.append(empty);
  } else {
    const list = element("ul", "server-list");
    list.setAttribute("aria-label", "Saved servers");
    list.append(...state.servers.map(serverItem));
    content.append(list);
  }
  app.replaceChildren(header, content);
}

function renderFailure(error) {
  const failure = element("div", "failure");
  failure.setAttribute("role", "alert");
  failure.append(element("h2", "", "Quillmere could not load its data"), element("p", "", errorText(error)));
  const content = element("section", "content");
  content.append(failure);
  app.replaceChildren(content);
}

async function boot() {
  try {
    render(await invoke("get_state"));
  } catch (error) {
    renderFailure(error);
  } finally {
    app.setAttribute("aria-busy", "false");
  }
}

boot();
