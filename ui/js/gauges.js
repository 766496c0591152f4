// How a percentage is drawn: a ring (the overview's gauges) or a bar (the overview's meters, the
// fleet's tiles), coloured by how full it is — warning from 70 %, critical from 90 %.
import { html } from "./dom.js";

const clamp = (percent) => Math.max(0, Math.min(100, Number(percent) || 0));

export function fillLevel(percent) {
  const value = clamp(percent);
  return value >= 90 ? "critical" : value >= 70 ? "warning" : "";
}

export function ring(percent, tone = "") {
  const value = clamp(percent);
  const circumference = 2 * Math.PI * 42;
  return html`<svg class="ring ${tone} ${fillLevel(value)}" viewBox="0 0 100 100" aria-hidden="true">
    <circle class="ring-track" cx="50" cy="50" r="42" />
    <circle class="ring-value" cx="50" cy="50" r="42" stroke-dasharray="${((value / 100) * circumference).toFixed(2)} ${circumference.toFixed(2)}" />
  </svg>`;
}

export function bar(percent) {
  const value = clamp(percent);
  return html`<span class="bar ${fillLevel(value)}" role="presentation"><span class="bar-fill" style="width: ${value.toFixed(1)}%"></span></span>`;
}
