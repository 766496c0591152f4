// The results panel ("Latest output"): what commands that produce output answered, as expandable
// blocks with the server (or project) name, an exit badge and the text. Used by saved commands,
// and by quick actions and Compose exec as they are built.
//
//   showResults(container, [{serverName, stdout, stderr, exitCode, error}]);   // replaces the set
//   showResults(container, []);                                                // clears it
//
// A new set scrolls into view. The panel belongs to the view that shows it, so it goes when the
// view changes.
import { html, when } from "./dom.js";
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
  return html`<section class="results-panel" aria-label="Latest output">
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

export function showResults(container, results) {
  container.innerHTML = String(resultsMarkup(results));
  if (results.length) container.firstElementChild?.scrollIntoView({ block: "nearest", behavior: "smooth" });
}
