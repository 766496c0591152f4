// Views that are still being built show a calm note instead of an error.
import { VIEWS } from "../state.js";
import { html } from "../dom.js";
import { icon } from "../icons.js";

export function render({ view, server }) {
  const entry = VIEWS.find((item) => item.id === view);
  return html`<section class="hero compact coming-soon">
    ${icon(entry.icon, "icon hero-icon")}
    <h1>${entry.label} is coming soon</h1>
    <p>This part of Quillmere is still being built. Everything else for ${server.name} keeps working meanwhile.</p>
  </section>`;
}
