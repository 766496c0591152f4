// Updates a list of rows in place, by key, for tables a view refreshes while the user works in
// them (a process list every 5 seconds, a growing file list):
//
//   updateRows(tbody, processes, {
//     key: (process) => process.pid,
//     row: (process) => html`<tr><td>${process.pid}</td><td>${process.cpu}</td><td>${menu}</td></tr>`,
//   });
//
// `row` gives the markup of one row element (a <tr>, <li> or <div>) whose children are its
// cells; the container holds only these rows. A row whose markup is unchanged is not touched;
// in a changed row only the cells whose markup changed are replaced; new rows are inserted in
// order and rows of keys that are gone removed. Row nodes keep their identity, so an open menu in
// an unchanged cell, the focused button and the container's scroll position survive a refresh.

const built = new WeakMap(); // row element -> {markup, attributes, cells}: what it was built from

function parse(markup) {
  const template = document.createElement("template");
  template.innerHTML = markup;
  const element = template.content.firstElementChild;
  const attributes = [...element.attributes].map(({ name, value }) => `${name}=${value}`).join("\n");
  built.set(element, { markup, attributes, cells: [...element.children].map((cell) => cell.outerHTML) });
  return element;
}

// Brings `current` to the markup of `fresh` cell by cell and returns it; a row it did not build
// or whose shape changed gives way to `fresh`.
function patch(current, fresh) {
  const before = built.get(current);
  const after = built.get(fresh);
  if (!before || current.tagName !== fresh.tagName || before.cells.length !== after.cells.length) return fresh;
  if (before.attributes !== after.attributes) {
    for (const { name } of [...current.attributes]) if (!fresh.hasAttribute(name)) current.removeAttribute(name);
    for (const { name, value } of fresh.attributes) current.setAttribute(name, value);
  }
  const cells = [...current.children];
  [...fresh.children].forEach((cell, index) => {
    if (before.cells[index] !== after.cells[index]) cells[index].replaceWith(cell);
  });
  built.set(current, after);
  return current;
}

// Keys must be unique among the items.
export function updateRows(container, items, { key, row }) {
  const active = container.contains(document.activeElement) ? document.activeElement : null;
  const existing = new Map([...container.children].map((node) => [node.dataset.key, node]));
  const ids = items.map((item) => String(key(item)));
  const kept = new Set(ids);
  let cursor = container.firstElementChild;
  items.forEach((item, index) => {
    // Rows on their way out do not count as out of place.
    while (cursor && !kept.has(cursor.dataset.key)) cursor = cursor.nextElementSibling;
    const id = ids[index];
    const markup = String(row(item));
    let node = existing.get(id);
    if (!node) node = parse(markup);
    else if (built.get(node)?.markup !== markup) {
      const fresh = patch(node, parse(markup));
      if (fresh !== node) {
        if (cursor === node) cursor = fresh;
        node.replaceWith(fresh);
        node = fresh;
      }
    }
    node.dataset.key = id;
    if (node === cursor) cursor = cursor.nextElementSibling;
    else container.insertBefore(node, cursor);
  });
  for (const node of [...container.children]) if (!kept.has(node.dataset.key)) node.remove();
  // Moving a row takes the focus from the button in it.
  if (active?.isConnected && document.activeElement !== active) active.focus({ preventScroll: true });
}
