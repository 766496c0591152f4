// Live views: views that own their part of the DOM, for content a re-render must never rebuild —
// a terminal's canvas, a followed log and its text selection, an editor with its undo history, a
// table refreshed in place. A live view is a module in views/ that exports
//
//   mount(host, context)  draw into `host` (an empty element of the content area) and start work;
//   update(context)       called after every render of the shell while mounted: compare with what
//                         is shown and change only that (cheap when nothing changed);
//   unmount()             stop timers and release what mount() took; the host is removed after.
//
// and, like a markup view, may export `subtitle`, `load`, `hasData` and `actions`. `context` is
// {server, tab, connected, view, pending, listen}. The shell never touches the host while the
// view stays mounted; it mounts afresh when the workspace tab or the view changes. Stream events
// go straight to the view: context.listen(event, handler) subscribes like bridge.js listen() and
// ends with the mount. A handler writes into the host itself — batched with perFrame()
// (scheduler.js) when the stream is fast — and calls markChanged() only for state the shell shows.
// Data that must outlive the view (a terminal's scroll-back while another tab is shown) lives in
// a module that listens from start-up and hands it to the view in mount().
import { listen } from "./bridge.js";

let mounted = null; // {key, module, host, stops, subscribe}

function mount(slot, { key, module, context }) {
  const host = document.createElement("div");
  host.className = "live-view";
  host.dataset.liveView = context.view;
  slot.replaceChildren(host);
  const stops = [];
  const subscribe = (event, handler) => {
    const stop = listen(event, handler);
    stops.push(stop);
    return stop;
  };
  mounted = { key, module, host, stops, subscribe };
  module.mount(host, { ...context, listen: subscribe });
}

// Shows a live view in `slot`: mounts it when it is not the one mounted there, else updates it.
export function showLiveView(slot, live) {
  if (mounted?.key === live.key && mounted.host.parentNode === slot) {
    mounted.module.update?.({ ...live.context, listen: mounted.subscribe });
    return;
  }
  unmountLiveView();
  mount(slot, live);
}

export function unmountLiveView() {
  if (!mounted) return;
  const { module, host, stops } = mounted;
  mounted = null;
  try {
    module.unmount?.();
  } finally {
    for (const stop of stops) stop();
    host.remove();
  }
}
