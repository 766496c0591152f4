// What the page's terminal emulator shows, and real key presses into it, for the window tests
// that drive terminals (WebKitWebDriver sessions from harness.mjs).

// The emulator on screen: its lines (the whole active buffer), size and buffer kind; null when no
// terminal is shown.
export const emulator = (session) =>
  session.executeAsync(`const done = arguments[0];
    import("./app.js").then(({ modules }) => {
      const term = modules["js/views/terminal.js"].emulator();
      if (!term) return done(null);
      const buffer = term.buffer.active;
      const lines = [];
      for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
      done({ text: lines.join("\\n"), cols: term.cols, rows: term.rows, kind: buffer.type });
    });`);

// Polls the emulator until `check(screen)` holds; the error shows what the screen held last.
export async function waitForScreen(session, check, what, timeoutMs = 30000) {
  let last = null;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    last = await emulator(session);
    if (last && check(last)) return last;
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}; the screen holds:\n${last?.text.trimEnd()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Real key presses into the focused emulator; "\n" is Enter.
export async function typeKeys(session, text) {
  const actions = [];
  for (const character of text) {
    const value = character === "\n" ? "\uE007" : character;
    actions.push({ type: "keyDown", value }, { type: "keyUp", value });
  }
  await session.perform([{ type: "key", id: "keyboard", actions }]);
}
