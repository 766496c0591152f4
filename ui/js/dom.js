// Markup helpers. The page is rebuilt from its state as one string of HTML, so every value
// that comes from a server, a profile or the user is escaped on its way in: `html` escapes each
// interpolated value unless it is already markup (made by `html` or `raw`).

class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

function escapeHtml(value) {
  return String(value)
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

function piece(value) {
  if (value === null || value === undefined || value === false) return "";
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(piece).join("");
  return escapeHtml(value);
}

export function html(strings, ...values) {
  let text = strings[0];
  values.forEach((value, index) => {
    text += piece(value) + strings[index + 1];
  });
  return new Markup(text);
}

// Trusted markup, such as the built-in icons.
export function raw(text) {
  return new Markup(text);
}

// Attribute helpers for boolean attributes.
export const when = (condition, markup) => (condition ? markup : "");
