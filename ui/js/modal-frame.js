// The frame every modal shares: title with a close button, a scrolling body, a footer of buttons.
import { html, when } from "./dom.js";
import { icon } from "./icons.js";

export function modalFrame(type, title, body, footer, { wide = false, bodyClass = "" } = {}) {
  return html`<form class="modal ${when(wide, "modal-wide")}" role="dialog" aria-modal="true" aria-labelledby="modal-title" data-modal="${type}" novalidate>
    <header class="modal-header">
      <h2 id="modal-title">${title}</h2>
      <button type="button" class="icon-button" data-action="modal-close" aria-label="Close">${icon("close")}</button>
    </header>
    <div class="modal-body ${bodyClass}" data-scroll-key="modal">${body}</div>
    <footer class="modal-footer">${footer}</footer>
  </form>`;
}

export function formError(message) {
  return when(message, html`<p class="form-error" role="alert">${message}</p>`);
}
