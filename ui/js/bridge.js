// The one way the page talks to the backend, whichever front end serves it:
//   invoke(command, args) -> Promise of the result; rejects with the error object of a failed
//                            command, or a plain string for a bad call.
//   listen(event, handler) -> function that stops listening.
// In the native window calls go through WebKit's script message handler and events arrive as
// batches evaluated by the backend; in browser mode calls are HTTP POSTs and events one streamed
// fetch of /events, both carrying the token as "Authorization: Bearer". A browser opens at most
// six connections to one address, and a call holds its connection until the command answers; so
// while several calls are out (the fleet page's, one per server), further ones ask for their
// answer on the open event stream ("X-Quillmere-Reply") and give their connection back at once.
import { eventStreamParser } from "./event-stream.js";

const nativeHandler = globalThis.webkit?.messageHandlers?.quillmere;
const handlers = new Map();
const TOKEN_KEY = "quillmere-token";

// Browser mode prints its address with the token in the fragment (#token=...), which browsers
// never send to a server. The page keeps it in memory and in this tab's session storage, so a
// reload still works, and takes it out of the address bar.
function takeToken() {
  let token = "";
  try {
    token = sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    // Storage may be switched off; the token then lives as long as the page.
  }
  const given = /^#token=([0-9A-Za-z]+)$/.exec(location.hash)?.[1];
  if (given) {
    token = given;
    try {
      sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // As above.
    }
    history.replaceState(null, "", location.pathname + location.search);
  }
  return token;
}

const token = nativeHandler || !globalThis.location ? "" : takeToken();

// A handler that cannot keep up with what it was given (a terminal's emulator far behind) returns
// a promise that settles once it has caught up; deliver returns those promises.
function deliver(event, payload) {
  const busy = [];
  for (const handler of handlers.get(event) ?? []) {
    try {
      const result = handler(payload);
      if (typeof result?.then === "function") busy.push(result);
    } catch (error) {
      console.error(`Handler for ${event} failed`, error);
    }
  }
  return busy;
}

async function invokeNative(command, args) {
  const reply = JSON.parse(await nativeHandler.postMessage({ command, args: JSON.stringify(args) }));
  if (reply.ok) return reply.value;
  throw reply.error;
}

const NOT_ANSWERING = "Quillmere is not answering. Is quillmere --serve still running?";
// Calls answered on their own connection at most at once: with the event stream's that leaves one
// of the browser's six for anything else.
const kDirectCalls = 4;
let directCalls = 0;
let streamOpen = false; // /events is connected: replies can come that way
const awaitingReplies = new Map(); // reply id -> {resolve, reject}
// Every page's event stream gets every reply, so a page's reply ids are its own.
const replyPrefix = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
let nextReplyId = 1;

function settleReply({ id, ok, value, error }) {
  const waiting = awaitingReplies.get(id);
  if (!waiting) return;
  awaitingReplies.delete(id);
  if (ok) waiting.resolve(value);
  else waiting.reject(error);
}

// The stream broke: replies still awaited on it will not come.
function dropAwaitedReplies() {
  streamOpen = false;
  for (const waiting of awaitingReplies.values()) waiting.reject(NOT_ANSWERING);
  awaitingReplies.clear();
}

async function invokeHttp(command, args) {
  const byEvent = streamOpen && directCalls >= kDirectCalls;
  const replyId = byEvent ? `${replyPrefix}-${nextReplyId++}` : null;
  const reply = byEvent && new Promise((resolve, reject) => awaitingReplies.set(replyId, { resolve, reject }));
  if (!byEvent) directCalls += 1;
  let response;
  try {
    response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Authorization: `Bearer ${token}`,
        ...(byEvent ? { "X-Quillmere-Reply": replyId } : {}),
      },
      body: JSON.stringify(args),
      credentials: "omit",
    });
  } catch {
    awaitingReplies.delete(replyId);
    throw NOT_ANSWERING;
  } finally {
    if (!byEvent) directCalls -= 1;
  }
  if (byEvent && response.status === 202) return reply;
  awaitingReplies.delete(replyId);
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

let streaming = false;

// One stream carries every event; it is opened again a second after it ends or fails.
async function streamEventsHttp() {
  if (streaming) return;
  streaming = true;
  const onEvent = (event, data) => {
    let payload;
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
    if (event === "invoke-reply") settleReply(payload);
    else deliver(event, payload);
  };
  for (;;) {
    // A fresh parser for each stream: a broken one may end in the middle of an event.
    const parse = eventStreamParser(onEvent);
    try {
      const response = await fetch("/events", {
        headers: { Authorization: `Bearer ${token}` },
        credentials: "omit",
        cache: "no-store",
      });
      // Refused for the token, the address or the origin: asking again will not help.
      if ([401, 403, 421].includes(response.status)) return;
      if (response.ok && response.body) {
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        streamOpen = true;
        for (let piece = await reader.read(); !piece.done; piece = await reader.read()) {
          parse(piece.value);
        }
      }
    } catch {
      // The server went away or the stream broke: try again below.
    }
    dropAwaitedReplies();
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

const kLongestHoldMs = 5000;

if (nativeHandler) {
  // The backend calls window.__quillmereEvents([[name, payload], ...]) once per batch and sends
  // the next when it has returned, or when the promise it returned has settled: while a handler
  // is behind, the output waits in the backend (which holds its producers back), not here.
  globalThis.__quillmereEvents = (batch) => {
    const busy = [];
    for (const [event, payload] of batch) busy.push(...deliver(event, payload));
    if (!busy.length) return undefined;
    // A handler that never settles must not stop every other event: after a few seconds the
    // next batch goes anyway.
    const valve = new Promise((resolve) => setTimeout(resolve, kLongestHoldMs));
    return Promise.race([Promise.allSettled(busy), valve]).then(() => undefined);
  };
}

export const transport = nativeHandler ? "native" : "http";

export function invoke(command, args = {}) {
  return nativeHandler ? invokeNative(command, args) : invokeHttp(command, args);
}

export function listen(event, handler) {
  if (!handlers.has(event)) {
    handlers.set(event, new Set());
    if (!nativeHandler) streamEventsHttp();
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

// Puts text on the clipboard: through the window when there is one (WebKit gives the page no
// clipboard of its own there), else through the browser.
export function copyText(text) {
  return transport === "native" ? windowControl("copyText", text) : navigator.clipboard.writeText(text);
}
