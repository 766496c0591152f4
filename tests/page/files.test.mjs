// The file browser's pure rules: parent folders and breadcrumbs, paging without duplicates, the
// search over loaded names, the conflict question and dropped-file URIs.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  parentPath, childPath, breadcrumbs, appendNew, matchesSearch, freshLimit, ownerText, ownerDefault,
  conflictQuestion, droppedPaths, displayPath, entryPath, transferFraction,
} from "../../ui/js/file-rules.js";

test("files: the parent of a folder, and a child in it", () => {
  for (const [path, parent] of [["/", "/"], ["/etc", "/"], ["/etc/ssh", "/etc"], ["/etc/ssh/", "/etc"], ["/a//b", "/a/"]]) {
    assert.equal(parentPath(path), parent, path);
  }
  assert.equal(childPath("/", "new"), "/new");
  assert.equal(childPath("/srv/", "new"), "/srv/new");
});

test("files: breadcrumbs start at root and open each segment", () => {
  assert.deepEqual(breadcrumbs("/"), [{ label: "root", path: "/" }]);
  assert.deepEqual(breadcrumbs("/srv/www"), [
    { label: "root", path: "/" },
    { label: "srv", path: "/srv" },
    { label: "www", path: "/srv/www" },
  ]);
  // Escaped bytes of a name that is not UTF-8 read as U+FFFD.
  assert.equal(breadcrumbs("/srv/bad\uefff")[2].label, "bad\ufffd");
  assert.equal(displayPath("/a\uef80\uef81b"), "/a\ufffdb");
});

test("files: load more never shows an entry twice, even when the folder changed", () => {
  const entry = (name, extra = {}) => ({ name, path: `/d/${name}`, ...extra });
  const shown = [entry("a"), entry("b"), entry("bad\ufffd", { rawPath: "/d/bad\uefff" })];
  // A file was created meanwhile, so the next page repeats b and the raw name.
  const next = [entry("b"), entry("bad\ufffd", { rawPath: "/d/bad\uefff" }), entry("c")];
  assert.deepEqual(appendNew(shown, next).map(entryPath), ["/d/a", "/d/b", "/d/bad\uefff", "/d/c"]);
  assert.equal(freshLimit(0), 100);
  assert.equal(freshLimit(250), 250);
});

test("files: search is a case-insensitive filter over names", () => {
  assert.ok(matchesSearch({ name: "Nginx.conf" }, " nginx "));
  assert.ok(matchesSearch({ name: "x" }, ""));
  assert.ok(!matchesSearch({ name: "hosts" }, "nginx"));
});

test("files: owners read uid:gid with a dash for a missing part", () => {
  assert.equal(ownerText({ uid: 0, gid: null }), "0:—");
  assert.equal(ownerDefault({ uid: 1000, gid: null }), "1000:0");
});

test("files: the conflict question lists five paths and how many more", () => {
  const paths = ["/srv/1", "/srv/2", "/srv/3", "/srv/4", "/srv/5"];
  const many = conflictQuestion({ count: 7, paths });
  assert.equal(many.title, "Replace remote files?");
  assert.equal(many.message, "7 remote files already exist. Replace them?");
  assert.deepEqual(many.detail.split("\n"), [...paths.map((path) => `• ${path}`), "…and 2 more."]);
  const one = conflictQuestion({ count: 1, paths: ["/srv/a"] });
  assert.equal(one.message, "1 remote file already exists. Replace it?");
  assert.equal(one.detail, "• /srv/a");
});

test("files: dropped files arrive as file URIs", () => {
  const list = "# comment\r\nfile:///home/me/My%20Notes.txt\r\nhttps://example.com/x\nfile:///tmp/dir\n";
  assert.deepEqual(droppedPaths(list), ["/home/me/My Notes.txt", "/tmp/dir"]);
  assert.deepEqual(droppedPaths(""), []);
});

test("files: the meter is empty without a total", () => {
  assert.equal(transferFraction({ completedBytes: 5, totalBytes: 0 }), 0);
  assert.equal(transferFraction({ completedBytes: 5, totalBytes: 10 }), 0.5);
});
