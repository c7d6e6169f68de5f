// The fake itself: replies in order with the last repeating, queries ignored,
// texts filled from the request, every request captured, unknown routes 404.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { once } from "node:events";

async function startFake(routes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vesk-fake-test-"));
  const capture = path.join(dir, "capture.jsonl");
  fs.writeFileSync(path.join(dir, "script.json"), JSON.stringify({ capture, routes }));
  const child = spawn(process.execPath, [new URL("./fake_llm.mjs", import.meta.url).pathname,
                                         path.join(dir, "script.json")], { stdio: ["pipe", "pipe", "inherit"] });
  const [chunk] = await once(child.stdout, "data");
  const base = `http://127.0.0.1:${parseInt(chunk.toString(), 10)}`;
  return {
    base,
    captured: () => fs.readFileSync(capture, "utf8").trim().split("\n").map((l) => JSON.parse(l)),
    stop: () => { child.stdin.end(); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

test("replies in order, captured", async () => {
  const fake = await startFake({
    "POST /oauth/token": [
      { status: 401, body: "key ${header:x-api-key} body ${body}" },
      { status: 200, body: { access_token: "a" }, headers: { "x-extra": "1" } },
    ],
    "GET /v1/models": [{ chunks: [{ data: "data: 1\n\n" }, { data: "data: 2\n\n", delay_ms: 5 }] }],
  });
  try {
    const first = await fetch(`${fake.base}/oauth/token?beta=true`, {
      method: "POST", headers: { "x-api-key": "k1" }, body: "grant=x",
    });
    assert.equal(first.status, 401);
    assert.equal(await first.text(), "key k1 body grant=x");
    for (let i = 0; i < 2; i++) {
      const next = await fetch(`${fake.base}/oauth/token`, { method: "POST", body: "" });
      assert.equal(next.status, 200);
      assert.equal(next.headers.get("x-extra"), "1");
      assert.deepEqual(await next.json(), { access_token: "a" });
    }
    const streamed = await fetch(`${fake.base}/v1/models`);
    assert.equal(await streamed.text(), "data: 1\n\ndata: 2\n\n");
    assert.equal((await fetch(`${fake.base}/nowhere`)).status, 404);
    const log = fake.captured();
    assert.equal(log.length, 5);
    assert.deepEqual([log[0].method, log[0].path, log[0].query, log[0].body], ["POST", "/oauth/token", "beta=true", "grant=x"]);
    assert.equal(log[0].headers["x-api-key"], "k1");
  } finally {
    fake.stop();
  }
});

test("recorded files in pieces, replies closed early noted", async () => {
  const fake = await startFake({
    "POST /v1/chat/completions": [
      { file: "fixtures/openai_tools.sse", chunk_bytes: 5 },
      { chunks: [{ data: "data: 1\n\n" }, { data: "data: 2\n\n", delay_ms: 5000 }] },
    ],
  });
  try {
    const whole = await fetch(`${fake.base}/v1/chat/completions`, { method: "POST", body: "{}" });
    assert.equal(await whole.text(), fs.readFileSync(new URL("./fixtures/openai_tools.sse", import.meta.url), "utf8"));
    const controller = new AbortController();
    const cut = await fetch(`${fake.base}/v1/chat/completions`, { method: "POST", body: "{}", signal: controller.signal });
    const reader = cut.body.getReader();
    await reader.read();
    controller.abort();
    for (let i = 0; i < 100 && !fake.captured().some((l) => l.closed); i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(fake.captured().filter((l) => l.closed), [{ closed: "/v1/chat/completions" }]);
  } finally {
    fake.stop();
  }
});
