// redraw end to end: the 1.x SDK client against the real server, keys in the session's
// gnome-keyring (stored with secret-tool), and the scripted fake services of vesk's testkit
// answering as Gemini and OpenAI on 127.0.0.1. The window's answers come on the server's input.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { openLibrary, run, work } from "./library.mjs";

const answerTimeMs = 3000;
const service = "com.fernwhistle.lumetto";
const keyText = (provider) =>
  `the user has not given Lumetto a ${provider} key. Ask them to add one in the app: AI 서비스 at the top of the window. Nothing was sent.`;
const softer = "the service's picture was smaller than the photo, so the redrawn part is softer; " +
  "saving bigger (upscale) can help";

const storeKey = (account, key) =>
  run("secret-tool", ["store", "--label", account, "service", service, "account", account], key);
const clearKey = (account) => run("secret-tool", ["clear", "service", service, "account", account]);

const base64 = (args) => run("convert", args).toString("base64");

// The fakes: Gemini draws a 1024 x 1024 JPEG, OpenAI an 80 x 60 PNG.
async function startFakes() {
  const capture = join(work, "services.jsonl");
  const script = join(work, "services.json");
  writeFileSync(script, JSON.stringify({
    capture,
    routes: {
      "POST /v1beta/interactions": [{ body: {
        id: "i1",
        outputs: [{ type: "image", mime_type: "image/jpeg",
                    data: base64(["-size", "1024x1024", "xc:#2040e0", "JPG:-"]) }] } }],
      "POST /v1/images/edits": [{ body: {
        created: 1, data: [{ b64_json: base64(["-size", "80x60", "xc:#e04020", "PNG24:-"]) }] } }],
    },
  }));
  const child = spawn("node", [new URL("../../../vesk/testkit/fake_llm.mjs", import.meta.url).pathname,
                               script], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`fake services exited with ${code}`)));
  });
  return {
    base: `http://127.0.0.1:${port}`,
    requests: () => existsSync(capture)
      ? readFileSync(capture, "utf8").trim().split("\n").map((l) => JSON.parse(l)).filter((r) => r.path)
      : [],
    stop: () => child.stdin.end(),
  };
}

test("redraw asks the window first, sends nothing before a yes and stores one more spot", async () => {
  const fakes = await startFakes();
  const photo = join(work, "wall.png");
  run("convert", ["-size", "80x60", "xc:gray50", photo]);
  const saved = { ...process.env };
  Object.assign(process.env, { LUMETTO_GEMINI_BASE: fakes.base, LUMETTO_OPENAI_BASE: fakes.base });
  const opened = openLibrary({
    fixture: {
      assets: [
        // Stored bigger than its file, as a photo whose original is 4000 x 3000.
        { key: "big", path: photo, width: 4000, height: 3000 },
        { key: "small", path: photo, width: 80, height: 60 },
        { key: "clip", path: photo, kind: "video", width: 80, height: 60, duration_ms: 1000 },
      ],
    },
    args: ["--answer-time-ms", String(answerTimeMs)],
  });
  const library = await opened.finally(() => { process.env = saved; });
  const { client, server, ids } = library;
  const redraw = (args, options = {}) => client.callTool(
    { name: "redraw", arguments: { asset_id: ids.big, prompt: " 하늘을 노을로 \n", note: "하늘을 바꿨어요", ...args } },
    undefined, { timeout: 60000, ...options });
  const asks = () => server.events.filter((e) => e.event === "redraw-request");
  // Starts a call, waits for its request in the window and gives it the answer (none: silence).
  async function answered(args, yes, between = () => {}) {
    const seen = asks().length;
    const call = redraw(args);
    await server.waitForLines((e) => e.event === "redraw-request", seen + 1);
    const asked = asks()[seen].payload;
    assert.equal(fakes.requests().length, sent, "nothing leaves before the answer");
    between();
    if (yes !== undefined) {
      const replies = server.events.filter((e) => "answer_redraw" in e).length;
      server.send({ answer_redraw: { request_id: asked.request_id, yes } });
      await server.waitForLines((e) => "answer_redraw" in e, replies + 1);
      assert.equal(server.events.filter((e) => "answer_redraw" in e).at(-1).answer_redraw, true);
    }
    return { asked, result: await call };
  }
  // A refused or unanswered request leaves no entry to answer.
  function gone(asked) {
    const replies = server.events.filter((e) => "answer_redraw" in e).length;
    server.send({ answer_redraw: { request_id: asked.request_id, yes: true } });
    return server.waitForLines((e) => "answer_redraw" in e, replies + 1).then(() =>
      assert.equal(server.events.filter((e) => "answer_redraw" in e).at(-1).answer_redraw, false));
  }
  // Waits until no approval is pending; each look is answered on the server's output.
  async function noneWaiting() {
    for (let tries = 0; tries < 200; tries++) {
      const looks = server.events.filter((e) => "pending_approvals" in e).length;
      server.send({ pending_approvals: true });
      await server.waitForLines((e) => "pending_approvals" in e, looks + 1);
      if (server.events.filter((e) => "pending_approvals" in e).at(-1).pending_approvals === 0) return;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    assert.fail("an approval stayed pending");
  }
  const text = (result) => result.content[0].text;
  const look = (result) => JSON.parse(result.content.filter((c) => c.type === "text").at(-1).text);
  let sent = 0;
  try {
    // The private keyring starts empty.
    const refusals = [
      ["blank note before a blank prompt", { note: " \t", prompt: "  " }, [],
       "note is required: say what was changed and why for a beginner"],
      ["blank prompt", { prompt: "\u3000" }, [], "prompt is required: the user's words for what to change"],
      ["no key at all", {}, [], keyText("Gemini or OpenAI")],
      ["no key for the named one", { provider: "openai" }, [], keyText("OpenAI")],
      ["only OpenAI's key, Gemini named", { provider: "gemini" }, ["redraw.openai"], keyText("Google Gemini")],
      ["a video", { asset_id: ids.clip }, ["redraw.openai"], "only photos can be redrawn"],
      ["no such photo", { asset_id: "nope" }, ["redraw.openai"], "photo not found: nope"],
    ];
    for (const [name, args, keys, expected] of refusals) {
      for (const account of keys) storeKey(account, "sk-test-1");
      const result = await redraw(args);
      assert.equal(result.isError, true, name);
      assert.equal(text(result), expected, name);
    }
    assert.equal(asks().length, 0);

    // Only OpenAI has a key: it is asked for; a no ends the call and the entry.
    const declined = await answered({}, false);
    assert.equal(declined.asked.provider, "openai");
    assert.equal(text(declined.result),
                 "the user chose not to send the photo. Nothing was sent; do not ask again unless they do.");
    await gone(declined.asked);

    // With both keys Gemini comes first. The event as the window sees it.
    storeKey("redraw.gemini", "AIza-test-2");
    const first = await answered({}, true);
    assert.deepEqual(Object.keys(first.asked).sort(), ["asset_id", "estimate_usd", "model", "model_label",
                                                      "prompt", "provider", "request_id", "target"]);
    assert.match(first.asked.request_id, /^[0-9a-f]{32}$/);
    assert.deepEqual({ ...first.asked, request_id: undefined }, {
      request_id: undefined, asset_id: ids.big, prompt: "하늘을 노을로", target: null, provider: "gemini",
      model: "gemini-nano-banana-2.1", model_label: "Nano Banana 2.1", estimate_usd: 0.05,
    });
    assert.equal(first.result.isError, false, text(first.result));
    assert.equal(text(first.result), JSON.stringify({
      answer_size: [1024, 1024], model: "gemini-nano-banana-2.1", provider: "gemini",
      smaller_than_photo: softer, whole_photo: true,
    }));
    sent += 1;
    const gemini = fakes.requests().at(-1);
    assert.equal(gemini.path, "/v1beta/interactions");
    assert.equal(gemini.headers["x-goog-api-key"], "AIza-test-2");
    assert.equal(JSON.parse(gemini.body).input[0].text, "하늘을 노을로\n\nKeep every person's face " +
                 "exactly as it is, and change nothing that was not asked for.");
    assert.equal(look(first.result).version, 1);
    await server.waitForLines((e) => e.event === "asset-changed" && e.payload.version === 1);

    // Silence ends at the answer time; a call whose client went away ends when its
    // connection closes. Nothing sent, no entry left.
    const silent = await answered({}, undefined);
    assert.equal(text(silent.result), "the user did not answer in the app within 2 minutes. Nothing was sent.");
    await gone(silent.asked);
    const seen = asks().length;
    const leaving = new Client({ name: "leaving", version: "1.0.0" });
    await leaving.connect(new StreamableHTTPClientTransport(new URL(server.url), {
      requestInit: { headers: { Authorization: `Bearer ${server.token}` } },
    }), { timeout: 30000 });
    const abandoned = leaving.callTool({ name: "redraw", arguments: {
      asset_id: ids.big, prompt: "p", note: "n" } }, undefined, { timeout: 60000 });
    await server.waitForLines((e) => e.event === "redraw-request", seen + 1);
    const closing = Date.now();
    await leaving.close();
    await assert.rejects(abandoned);
    await noneWaiting();
    assert.ok(Date.now() - closing < answerTimeMs / 2, "the closed connection ended the wait");
    await gone(asks()[seen].payload);
    assert.equal(fakes.requests().length, sent);

    // A call the client aborts (the SDK sends notifications/cancelled and keeps its
    // connection): the entry goes at once, a later yes sends nothing, and the same client
    // goes on with the calls below.
    const abort = new AbortController();
    const aborted = redraw({}, { signal: abort.signal });
    await server.waitForLines((e) => e.event === "redraw-request", seen + 2);
    const aborting = Date.now();
    abort.abort();
    await assert.rejects(aborted);
    await noneWaiting();
    assert.ok(Date.now() - aborting < answerTimeMs / 2, "the cancellation ended the wait");
    await gone(asks()[seen + 1].payload);
    assert.equal(fakes.requests().length, sent);

    // OpenAI on a part: its spot comes after the first; a picture as big as the photo is not
    // called smaller. A third spot keeps the two before it in their order.
    const part = { kind: "brush", strokes: [[[0.5, 0.5]]], radius: 0.125 };
    const second = await answered({ provider: "openai", target: part }, true);
    assert.deepEqual(second.asked.target, part);
    assert.equal(second.result.isError, false, text(second.result));
    sent += 1;
    assert.ok(JSON.parse(fakes.requests().at(-1).body).mask, "OpenAI gets the part's mask");
    const third = await answered({ asset_id: ids.small, provider: "openai", target: part }, true);
    sent += 1;
    assert.equal(text(third.result), JSON.stringify({
      answer_size: [80, 60], model: third.asked.model, provider: "openai", whole_photo: false,
    }));
    const last = await answered({ prompt: "구름을 더", provider: "gemini" }, true);
    sent += 1;
    const spots = (result) => look(result).current_edits.find((op) => op.op === "erase").patches;
    const before = spots(second.result);
    assert.equal(before.length, 2);
    const after = spots(last.result);
    assert.deepEqual(after.slice(0, 2), before);
    assert.equal(after.length, 3);
    assert.deepEqual(after.map((p) => p.redrawn), [
      { prompt: "하늘을 노을로", provider: "gemini", model: "gemini-nano-banana-2.1" },
      { prompt: "하늘을 노을로", provider: "openai", model: second.asked.model },
      { prompt: "구름을 더", provider: "gemini", model: "gemini-nano-banana-2.1" },
    ]);
    for (const spot of after) assert.ok(existsSync(join(server.dataDir, "patches", ids.big, spot.file)));
    assert.equal(look(last.result).version, 3);

    // A key taken away while the user answered: redraw's own text, nothing sent.
    const removed = await answered({ provider: "gemini" }, true, () => clearKey("redraw.gemini"));
    assert.equal(text(removed.result), "Google Gemini 키가 없어요. 위쪽 AI 서비스에서 키를 넣어 주세요.");
    assert.equal(fakes.requests().length, sent);
  } finally {
    await library.close();
    fakes.stop();
  }
});
