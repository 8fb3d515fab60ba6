import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { before, describe, it } from "node:test";
import { API_KEY, buildPage } from "./harness.mjs";

let root;

before(() => {
  root = buildPage("http://127.0.0.1:3001");
});

function builtFiles(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? builtFiles(join(folder, entry.name)) : [join(folder, entry.name)],
  );
}

describe("release build", () => {
  it("carries no API key: the page asks the native side for it", () => {
    for (const file of builtFiles(root)) {
      assert.equal(readFileSync(file).includes(API_KEY), false, `${file} holds the API key`);
    }
  });

  it("ships source maps without the page's sources", () => {
    const maps = builtFiles(root).filter((file) => file.endsWith(".map"));
    assert.ok(maps.length > 0, "the build makes a map for crash reports");
    for (const file of maps) {
      const map = JSON.parse(readFileSync(file, "utf8"));
      assert.equal(map.sourcesContent, undefined, `${file} carries sources`);
    }
  });
});
