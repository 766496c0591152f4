// Build tool: bundles the page for embedding. Usage: node tools/bundle-page.mjs UI_DIR OUT_DIR
//
// OUT_DIR receives what the executable serves:
//   app.js      every module under UI_DIR/js as one minified ES module. It runs js/main.js first,
//               then any module main.js does not reach, and exports `modules`: each module's
//               namespace under its path ("js/state.js"), the very instances the page runs, for
//               tests and benchmarks (`import("./app.js").then(({ modules }) => modules[…])`).
//   app.css     styles.css, then every stylesheet under UI_DIR/js (a view's own styles sit next to
//               its module) in path order, then any stylesheet a module imports, minified.
//   index.html  UI_DIR/index.html loading app.js and app.css instead of the sources.
//   and every other file of UI_DIR outside js/ (the icon), as it is.
// New modules and stylesheets are found by walking js/, and npm packages ("@xterm/xterm", or
// "@xterm/xterm/css/xterm.css" in a stylesheet's @import) come from the project's node_modules,
// so adding either needs no change here or in the build files.
import { build } from "esbuild";
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [uiDir, outDir] = process.argv.slice(2).map((dir) => path.resolve(dir));
if (!uiDir || !outDir) {
  console.error("usage: node tools/bundle-page.mjs UI_DIR OUT_DIR");
  process.exit(2);
}
const projectRoot = path.dirname(path.dirname(fileURLToPath(import.meta.url)));

// The engines the page meets: WebKitGTK 2.50 in the window, a current Chromium in browser mode.
const target = ["safari17", "chrome120"];

function filesUnder(dir, suffix) {
  return readdirSync(path.join(uiDir, dir), { recursive: true })
    .map((name) => path.posix.join(dir, name.split(path.sep).join("/")))
    .filter((name) => name.endsWith(suffix))
    .sort();
}

// The bundle's entry: the stylesheets (esbuild puts them into app.css in this order), main.js,
// then every module, named in the `modules` table.
function entryScript() {
  const sheets = ["styles.css", ...filesUnder("js", ".css")].map((file) => `import "./${file}";`);
  const modules = filesUnder("js", ".js");
  const imports = modules.map((file, index) => `import * as m${index} from "./${file}";`);
  const table = modules.map((file, index) => `  ${JSON.stringify(file)}: m${index},`);
  return [...sheets, 'import "./js/main.js";', ...imports, "export const modules = {", ...table, "};", ""].join(
    "\n",
  );
}

function pageDocument() {
  const replacements = [
    ['<link rel="stylesheet" href="styles.css" />', '<link rel="stylesheet" href="app.css" />'],
    ['<script type="module" src="js/main.js"></script>', '<script type="module" src="app.js"></script>'],
  ];
  let page = readFileSync(path.join(uiDir, "index.html"), "utf8");
  for (const [from, to] of replacements) {
    if (!page.includes(from)) throw new Error(`index.html no longer holds ${from}`);
    page = page.replace(from, to);
  }
  return page;
}

rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
await build({
  stdin: { contents: entryScript(), resolveDir: uiDir, sourcefile: "page.js", loader: "js" },
  bundle: true,
  format: "esm",
  minify: true,
  target,
  legalComments: "none",
  logLevel: "warning",
  nodePaths: [path.join(projectRoot, "node_modules")],
  outfile: path.join(outDir, "app.js"),
});
writeFileSync(path.join(outDir, "index.html"), pageDocument());
for (const name of readdirSync(uiDir, { recursive: true })) {
  const relative = name.split(path.sep).join("/");
  const source = path.join(uiDir, name);
  if (["index.html", "styles.css"].includes(relative) || relative.startsWith("js/")) continue;
  if (!statSync(source).isFile()) continue;
  mkdirSync(path.dirname(path.join(outDir, name)), { recursive: true });
  copyFileSync(source, path.join(outDir, name));
}
