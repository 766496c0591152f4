// The keyboard inside the server rail and the workspace tab strip. Each is one Tab stop (the
// current entry or tab); arrow keys, Home and End move inside it, as in desktop lists. In the rail,
// Right and Left move between an entry and its buttons; F2 edits or renames, Delete removes or
// closes (each asks first where it would lose anything).

const RAIL_KEYS = { ArrowDown: 1, ArrowUp: -1, Home: -Infinity, End: Infinity };
const STRIP_KEYS = { ArrowRight: 1, ArrowLeft: -1, Home: -Infinity, End: Infinity };

// Focuses the item `step` places from `current` in `items` (clamped at both ends).
function focusStep(items, current, step) {
  const index = items.indexOf(current);
  const next = items[Math.max(0, Math.min(items.length - 1, index + step))];
  next?.focus();
}

function click(container, action) {
  container.querySelector(`[data-action="${action}"]`)?.click();
}

function railKey(event, entry) {
  const entries = [...entry.closest(".rail-list").querySelectorAll(".server-entry")];
  const buttons = [...entry.querySelectorAll(".server-actions button")];
  const onEntry = event.target === entry;
  if (event.key in RAIL_KEYS) focusStep(entries, entry, RAIL_KEYS[event.key]);
  else if (event.key === "ArrowRight") focusStep(buttons, onEntry ? null : event.target, onEntry ? 0 : 1);
  else if (event.key === "ArrowLeft" && !onEntry) {
    if (buttons.indexOf(event.target) === 0) entry.focus();
    else focusStep(buttons, event.target, -1);
  } else if (event.key === "F2") click(entry, "server-edit");
  else if (event.key === "Delete") click(entry, "server-delete");
  else return false;
  return true;
}

function stripKey(event, label) {
  const tab = label.closest(".tab");
  if (event.key in STRIP_KEYS) {
    focusStep([...label.closest(".tabs").querySelectorAll(".tab-label")], label, STRIP_KEYS[event.key]);
  } else if (event.key === "F2") click(tab, "tab-rename");
  else if (event.key === "Delete") click(tab, "tab-close");
  else return false;
  return true;
}

// Handles the key when it belongs to the rail or the strip; says whether it did.
export function moveInList(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return false;
  const entry = event.target.closest?.(".server-entry");
  if (entry) return railKey(event, entry);
  const label = event.target.closest?.(".tab-label");
  return label ? stripKey(event, label) : false;
}
