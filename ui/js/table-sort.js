// Sorting the rows of a table by a clicked column header, and the header row that shows it.
//
//   const columns = [{id: "cpu", label: "CPU", value: (p) => p.cpuPercent, numeric: true}, …];
//   let sort = {column: "cpu", descending: true};
//   sort = toggleSort(sort, "memory", columns);            // a new column: its natural direction
//   const rows = sortItems(items, sort, columns);          // stable; null sort keeps the order
//   html`<thead>${sortableHeader(columns, sort, "processes-sort")}</thead>`
//
// Numbers start from the largest (the busiest process first), text from A; a second click on
// the same header turns the direction round. Columns without `value` are not sortable.

import { html } from "./dom.js";

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function toggleSort(sort, columnId, columns) {
  const column = columns.find((entry) => entry.id === columnId);
  if (!column?.value) return sort;
  if (sort?.column === columnId) return { column: columnId, descending: !sort.descending };
  return { column: columnId, descending: Boolean(column.numeric) };
}

export function sortItems(items, sort, columns) {
  const column = sort && columns.find((entry) => entry.id === sort.column);
  if (!column?.value) return items;
  const direction = sort.descending ? -1 : 1;
  const compare = column.numeric
    ? (a, b) => (Number(a) || 0) - (Number(b) || 0)
    : (a, b) => collator.compare(String(a ?? ""), String(b ?? ""));
  return items
    .map((item, index) => ({ item, index, value: column.value(item) }))
    .sort((a, b) => compare(a.value, b.value) * direction || a.index - b.index)
    .map((entry) => entry.item);
}

// One <tr> of <th>: sortable columns are buttons with data-action=`action` and data-column.
export function sortableHeader(columns, sort, action) {
  return html`<tr>${columns.map((column) => {
    const className = column.numeric ? "numeric" : "";
    if (!column.value) return html`<th scope="col" class="${className}">${column.label}</th>`;
    const active = sort?.column === column.id;
    const order = active ? (sort.descending ? "descending" : "ascending") : "none";
    return html`<th scope="col" class="${className}" aria-sort="${order}">
      <button type="button" class="sort-button ${active ? "active" : ""}" data-action="${action}" data-column="${column.id}">
        ${column.label}<span class="sort-mark" aria-hidden="true">${active ? (sort.descending ? "▼" : "▲") : ""}</span>
      </button>
    </th>`;
  })}</tr>`;
}
