// The results panel ("Latest output"): what commands that produce output answered, as expandable
// blocks with the server (or project) name, an exit badge and the text. Saved commands,
// Administration's maintenance actions and the package actions all show it.
//
//   view.results = keptResults([{serverName, stdout, stderr, exitCode, error}]);
//   requestFocus("[data-results-panel]");             // brings it into view at the next render
//   html`...${resultsPanel(view.results)}`;             // in render(): nothing after a view change
//
//   showResults(container, items);                       // a mounted view: replaces the set
//
// The panel belongs to the view that shows it, so it goes when the view changes.
import { state } from "./state.js";
import { html } from "./dom.js";
import { icon } from "./icons.js";

// The block's text: the error, else both streams joined by a line break, else a note.
export function resultText({ stdout = "", stderr = "", error = null }) {
  if (error) return error;
  const text = [stdout, stderr].filter((part) => part).join("\n");
  return text || "Command completed without output.";
}

export function resultBadge({ exitCode, error = null }) {
  if (error) return { label: "failed", tone: "bad" };
  return { label: `exit ${exitCode}`, tone: exitCode === 0 ? "good" : "bad" };
}

export function resultsMarkup(results) {
  if (!results.length) return "";
  return html`<section class="results-panel" data-results-panel tabindex="-1" aria-label="Latest output">
    <header class="results-header">${icon("terminal")}<h2>Latest output</h2></header>
    ${results.map((result) => {
      const badge = resultBadge(result);
      return html`<details class="result" open>
        <summary><span class="result-name">${result.serverName}</span><span class="result-badge ${badge.tone}">${badge.label}</span></summary>
        <pre class="result-text mono" tabindex="0">${resultText(result)}</pre>
      </details>`;
    })}
  </section>`;
}

// Results kept in a rendered view's state, tied to the view they were produced in.
export function keptResults(items) {
  return { version: state.viewVersion, items };
}

export function resultsPanel(results) {
  if (!results || results.version !== state.viewVersion) return "";
  return resultsMarkup(results.items);
}

export function showResults(container, results) {
  container.innerHTML = String(resultsMarkup(results));
  if (results.length) container.firstElementChild?.scrollIntoView({ block: "nearest", behavior: "smooth" });
}
