// How terminal output is cut into the pieces the emulator is fed with.
import { test } from "node:test";
import assert from "node:assert/strict";
import { textPieces } from "../../ui/js/terminal-sessions.js";

test("output pieces keep every character, in order, and never split a surrogate pair", () => {
  const emoji = "\u{1F600}"; // two code units
  const cases = [
    // [text, size, expected pieces]
    ["", 4, []],
    ["abc", 4, ["abc"]],
    ["abcdefgh", 4, ["abcd", "efgh"]],
    ["abcdefghi", 4, ["abcd", "efgh", "i"]],
    [`abc${emoji}de`, 4, ["abc", `${emoji}de`]],
    [`${emoji}${emoji}${emoji}`, 3, [emoji, emoji, emoji]],
    // A piece of one code unit cannot be shortened: the pair is split rather than stuck.
    [`${emoji}x`, 1, ["\uD83D", "\uDE00", "x"]],
  ];
  for (const [text, size, expected] of cases) {
    assert.deepEqual(textPieces(text, size), expected, `${JSON.stringify(text)} by ${size}`);
  }
  const long = Array.from({ length: 5000 }, (_, i) => `line ${i} é ${emoji}\r\n`).join("");
  const parts = textPieces(long, 1000);
  assert.equal(parts.join(""), long);
  assert.ok(parts.every((part) => part.length <= 1000 && part.length > 0));
  assert.ok(parts.every((part) => !/^[\uDC00-\uDFFF]/.test(part)), "no piece starts with a low surrogate");
});
