// The one way the page talks to the backend, whichever front end serves it:
//   invoke(command, args) -> Promise of the result; rejects with the error object of a failed
//                            command, or a plain string for a bad call.
//   listen(event, handler) -> function that stops listening.
// In the native window calls go through WebKit's script message handler and events arrive as
// batches evaluated by the backend; in browser mode calls are HTTP POSTs and events an
// EventSource stream.

const nativeHandler = globalThis.webkit?.messageHandlers?.quillmere;
const handlers = new Map();

function deliver(event, payload) {
  for (const handler of handlers.get(event) ?? []) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`Handler for ${event} failed`, error);
    }
  }
}

async function invokeNative(command, args) {
  const reply = JSON.parse(await nativeHandler.postMessage({ command, args: JSON.stringify(args) }));
  if (reply.ok) return reply.value;
  throw reply.error;
}

async function invokeHttp(command, args) {
  let response;
  try {
    response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
      credentials: "same-origin",
    });
  } catch {
    throw "Quillmere is not answering. Is quillmere --serve still running?";
  }
  const text = await response.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw text || `Quillmere answered with status ${response.status}.`;
  }
  if (response.ok) return body;
  throw body;
}

let eventSource = null;

function subscribeHttp(event) {
  eventSource ??= new EventSource("/events");
  eventSource.addEventListener(event, (message) => deliver(event, JSON.parse(message.data)));
}

if (nativeHandler) {
  // The backend evaluates window.__quillmereEvents([[name, payload], ...]) once per batch.
  globalThis.__quillmereEvents = (batch) => {
    for (const [event, payload] of batch) deliver(event, payload);
  };
}

export const transport = nativeHandler ? "native" : "http";

export function invoke(command, args = {}) {
  return nativeHandler ? invokeNative(command, args) : invokeHttp(command, args);
}

export function listen(event, handler) {
  if (!handlers.has(event)) {
    handlers.set(event, new Set());
    if (!nativeHandler) subscribeHttp(event);
  }
  handlers.get(event).add(handler);
  return () => handlers.get(event)?.delete(handler);
}

// Window services of the native front end (minimise, maximise, close, drag, zoom, clipboard).
export async function windowControl(operation, value) {
  if (!nativeHandler) throw "This needs the Quillmere window.";
  const reply = JSON.parse(await nativeHandler.postMessage({ window: operation, value }));
  if (!reply.ok) throw reply.error;
  return reply.value;
}
