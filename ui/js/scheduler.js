// When the page draws. A module that changes the state calls markChanged(); the shell then renders
// once, in the next animation frame, however many changes came before it:
//
//   state.toast = { message, kind };
//   markChanged();
//
// renderNow() renders pending changes at once. The delegated input handlers of main.js call it
// after every click, key and form event, so the answer to an input (an opened dialog and its
// focus) is in place before the next input arrives; elsewhere, reach for it only when code must
// read the new DOM before the next frame, and say why.
//
// requestFocus(selector) focuses the first element matching the selector after the next render.
// perFrame(write) is for live views fed by a stream: it hands everything pushed during one frame
// to `write` in one batch.
//
// This module imports nothing, so any module can mark changes without importing the renderer.

let renderer = null;
let scheduled = 0;
let changed = false;
let focusRequest = null;

// The shell's render function, installed once at start-up; it receives the pending focus request.
export function setRenderer(render) {
  renderer = render;
}

function flush() {
  if (scheduled) cancelAnimationFrame(scheduled);
  scheduled = 0;
  if (!changed) return;
  changed = false;
  const focus = focusRequest;
  focusRequest = null;
  renderer?.(focus);
}

export function markChanged() {
  changed = true;
  scheduled ||= requestAnimationFrame(flush);
}

export function renderNow() {
  flush();
}

export function requestFocus(selector) {
  focusRequest = selector;
  markChanged();
}

// Collects pushed items and calls write(items) once per animation frame while any are waiting.
// cancel() drops what is waiting (call it when the view that writes goes away).
export function perFrame(write) {
  let items = [];
  let frame = 0;
  return {
    push(item) {
      items.push(item);
      frame ||= requestAnimationFrame(() => {
        frame = 0;
        const batch = items;
        items = [];
        write(batch);
      });
    },
    cancel() {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      items = [];
    },
  };
}
