// lumetto-mcp against a loopback fake of the tool server, for the replies the real server
// never sends, and against raw standard input.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import {
  NOT_RUNNING,
  removeDir,
  sleep,
  startBridge,
  startFake,
  tempDir,
  testBridgeProgram,
  withTimeout,
  writeConnection,
} from "./support.mjs";

const TOKEN = "f".repeat(64);
let fake, root, dataDir;
const stalled = [];

// Replies by the message's method (the id of a batch's first element for a batch).
const replies = {
  sse(m, res) {
    res.writeHead(200, { "Content-Type": "text/event-stream; charset=utf-8" });
    res.end(
      "event: message\n" +
        `data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}\r\n` +
        `Data: {"jsonrpc":"2.0","id":${m.id},"result":"capital"}\n` +
        "data:   \n" +
        `data: {"jsonrpc":"2.0",\ndata: "id":${m.id}}\n` +
        ": comment\n\n" +
        `data:{"result":{"b":2,"a":1},"jsonrpc":"2.0","id":${m.id}}\n\n`,
    );
  },
  unauthorized(m, res) {
    res.writeHead(401).end();
  },
  teapot(m, res) {
    res.writeHead(599).end("no json here");
  },
  bad(m, res) {
    res.writeHead(400, { "Content-Type": "application/json" });
    res.end(`\n  {"jsonrpc": "2.0", "id": ${JSON.stringify(m.id)}, "error": {"message": "nope", "code": -32600}}  \n`);
  },
  accepted(m, res) {
    res.writeHead(202).end();
  },
  garbage(m, res) {
    res.writeHead(200, { "Content-Type": "application/json" }).end("<html>not json</html>");
  },
  async initialize(m, res) {
    await sleep(m.params.ms ?? 0);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: m.params.version } }));
  },
  async slow(m, res) {
    await sleep(m.params?.ms ?? 400);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", id: m.id, result: "slow" }));
  },
  hang(m, res) {
    stalled.push(res);  // no head, ever
  },
  huge(m, res) {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(Buffer.alloc((64 << 20) + 1, 0x20));  // white space only, one byte past the cap
  },
  drip(m, res) {
    res.writeHead(200, { "Content-Type": "text/event-stream" });
    res.write(`data: {"jsonrpc":"2.0","id":${m.id},"result":"partial"}\n\n`);
    stalled.push(res);  // the stream never ends
  },
};

function echo(m, res) {
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ jsonrpc: "2.0", id: m.id ?? null, result: "echo" }));
}

before(async () => {
  fake = await startFake((m, req, res) => {
    const name = Array.isArray(m) ? "batch" : m?.method;
    return (replies[name] ?? echo)(m, res);
  });
  root = tempDir();
  dataDir = join(root, "data");
  writeConnection(dataDir, fake.url, TOKEN);
});

after(async () => {
  for (const res of stalled) res.destroy();
  await fake.close();
  removeDir(root);
});

const errorLine = (id, message) =>
  JSON.stringify({ error: { code: -32000, message }, id, jsonrpc: "2.0" });

test("replies are written as the server sends them, or as the bridge's own error", async () => {
  const bridge = startBridge({ dataDir });
  bridge.send({ jsonrpc: "2.0", id: 1, method: "sse" });
  bridge.send({ jsonrpc: "2.0", id: 2, method: "unauthorized" });
  bridge.send({ jsonrpc: "2.0", id: 3, method: "teapot" });
  bridge.send({ jsonrpc: "2.0", id: "b", method: "bad" });
  bridge.send({ jsonrpc: "2.0", method: "accepted" });
  bridge.send({ jsonrpc: "2.0", id: 5, method: "garbage" });
  bridge.send({ jsonrpc: "2.0", method: "unauthorized" });
  assert.equal(await bridge.end(), 0);

  const sse = bridge.lines.filter((l) => l.includes("notifications/progress") || l.includes('"id":1'));
  assert.deepEqual(sse, [
    '{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}}',
    '{"id":1,"jsonrpc":"2.0","result":{"a":1,"b":2}}',
  ]);
  const others = bridge.lines.filter((l) => !sse.includes(l)).sort();
  assert.deepEqual(
    others,
    [
      errorLine(2, "Lumetto returned HTTP 401 Unauthorized"),
      errorLine(3, "Lumetto returned HTTP 599 <unknown status code>"),
      '{"error":{"code":-32600,"message":"nope"},"id":"b","jsonrpc":"2.0"}',
    ].sort(),
  );
  assert.equal(bridge.stderr, "");
  assert.ok(bridge.lines.every((l) => !l.includes(TOKEN)));
});

test("each request carries the token, the JSON types and the version learned last", async () => {
  const bridge = startBridge({ dataDir });
  const before = fake.requests.length;
  const init = (id, version) => ({ jsonrpc: "2.0", id, method: "initialize", params: { version } });
  const step = async (message, lines) => {
    bridge.send(message);
    await bridge.waitLines(lines);
  };
  await step({ jsonrpc: "2.0", id: 1, method: "ping" }, 1);
  await step(init(2, "v1"), 2);
  await step({ jsonrpc: "2.0", id: 3, method: "ping" }, 3);
  // A batch's reply teaches nothing, even with "initialize" inside.
  await step([init(4, "batch")], 4);
  await step({ jsonrpc: "2.0", id: 5, method: "ping" }, 5);
  await step(init(6, "v2"), 6);
  await step({ method: "ping", id: 7, jsonrpc: "2.0", params: { z: 1.0, a: 10, m: 1e3 } }, 7);
  assert.equal(await bridge.end(), 0);

  const sent = fake.requests.slice(before);
  assert.deepEqual(
    sent.map((r) => r.headers["mcp-protocol-version"]),
    [undefined, undefined, "v1", "v1", "v1", "v1", "v2"],
  );
  for (const r of sent) {
    assert.equal(r.method, "POST");
    assert.equal(r.url, "/mcp");
    assert.equal(r.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(r.headers["content-type"], "application/json");
    assert.equal(r.headers.accept, "application/json, text/event-stream");
    assert.equal(r.headers["mcp-session-id"], undefined);
  }
  // One after the other, on threads of their own, over the one kept connection.
  assert.deepEqual(new Set(sent.map((r) => r.connection)).size, 1);
  // Compact, members sorted; 1.0 keeps its fraction and 1e3 gains one. JSON.stringify
  // would write 1.0 as 1, so the test writes that line by hand.
  assert.equal(sent[6].body, '{"id":7,"jsonrpc":"2.0","method":"ping","params":{"a":10,"m":1000,"z":1}}');
  const raw = startBridge({ dataDir });
  raw.send('{"method":"ping","id":8,"jsonrpc":"2.0","params":{"z":1.0,"a":10,"m":1e3}}');
  assert.equal(await raw.end(), 0);
  assert.equal(fake.requests.at(-1).body, '{"id":8,"jsonrpc":"2.0","method":"ping","params":{"a":10,"m":1000.0,"z":1.0}}');
});

test("nothing after an initialize is read until its reply is written", async () => {
  const bridge = startBridge({ dataDir });
  const before = fake.requests.length;
  bridge.write(
    JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { version: "v9", ms: 300 } }) +
      "\n" +
      JSON.stringify({ jsonrpc: "2.0", id: 2, method: "ping" }) +
      "\n",
  );
  assert.equal(await bridge.end(), 0);
  assert.deepEqual(bridge.lines.map((l) => JSON.parse(l).id), [1, 2]);
  assert.equal(fake.requests[before + 1].headers["mcp-protocol-version"], "v9");
});

test("replies are written as they complete, and the end of input waits for them", async () => {
  const bridge = startBridge({ dataDir });
  bridge.send({ jsonrpc: "2.0", id: "first", method: "slow", params: { ms: 500 } });
  await sleep(50);
  bridge.send({ jsonrpc: "2.0", id: "second", method: "ping" });
  assert.equal(await bridge.end(), 0);
  assert.deepEqual(
    bridge.lines.map((l) => JSON.parse(l).id),
    ["second", "first"],
  );
});

test("lines that are not one JSON value are dropped; failures without an id stay silent", async () => {
  const empty = join(root, "empty");
  // The default folder under HOME holds a valid file; LUMETTO_DATA_DIR wins over it.
  writeConnection(join(root, "home", ".local", "share", "com.fernwhistle.lumetto"), fake.url, TOKEN);
  const bridge = startBridge({ dataDir: empty, env: { HOME: join(root, "home") } });
  const before = fake.requests.length;
  bridge.write(
    [
      "",
      "   \t",
      "not json",
      '{"id":1} trailing',
      '{"jsonrpc":"2.0","id":null,"method":"ping"}',
      '{"jsonrpc":"2.0","method":"ping"}',
      '[{"jsonrpc":"2.0","id":2,"method":"ping"}]',
      '"just text"',
      "42",
      '{"method":"ping","jsonrpc":"2.0","id":{"b":1,"a":[]}}\r',
      '{"jsonrpc":"2.0","id":9,"method":"ping"}',  // last line without a line end
    ].join("\n"),
  );
  assert.equal(await bridge.end(), 0);
  assert.equal(fake.requests.length, before);
  assert.deepEqual(bridge.lines.sort(), [errorLine(9, NOT_RUNNING), errorLine({ a: [], b: 1 }, NOT_RUNNING)].sort());
  assert.equal(bridge.stderr, "");
});

test("invalid UTF-8 stops the bridge at once, without waiting for replies in flight", async () => {
  const bridge = startBridge({ dataDir });
  bridge.send({ jsonrpc: "2.0", id: 1, method: "slow", params: { ms: 5000 } });
  bridge.write(Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x7d, 0x0a]));
  const started = Date.now();
  assert.equal(await withTimeout(bridge.exited, 3000, "exit after bad UTF-8"), 1);
  assert.ok(Date.now() - started < 3000);
  assert.equal(bridge.stderr, "Error: stream did not contain valid UTF-8\n");
  assert.deepEqual(bridge.lines, []);
});

test("a closed standard output does not stop the bridge", async () => {
  const bridge = startBridge({ dataDir });
  const before = fake.requests.length;
  bridge.child.stdout.destroy();
  for (let id = 1; id <= 3; ++id) bridge.send({ jsonrpc: "2.0", id: `closed-${id}`, method: "ping" });
  await sleep(200);  // replies written into the closed pipe
  bridge.send({ jsonrpc: "2.0", id: "closed-4", method: "slow", params: { ms: 200 } });
  assert.equal(await bridge.end(), 0);
  const ids = fake.requests.slice(before).map((r) => JSON.parse(r.body).id).sort();
  assert.deepEqual(ids, ["closed-1", "closed-2", "closed-3", "closed-4"]);
  assert.equal(bridge.stderr, "");
});

test("nothing listening, a reply past the size cap, and a head or body that never comes", async () => {
  const stale = join(root, "stale");
  writeConnection(stale, "http://127.0.0.1:9/mcp", TOKEN);
  const refused = startBridge({ dataDir: stale });
  refused.send({ jsonrpc: "2.0", id: 1, method: "ping" });
  assert.equal(await refused.end(), 0);
  assert.deepEqual(refused.lines, [errorLine(1, NOT_RUNNING)]);

  const bridge = startBridge({
    dataDir,
    program: testBridgeProgram,
    // Long enough that a loaded machine still delivers the heads of "drip" and "huge".
    env: { LUMETTO_MCP_TEST_REPLY_LIMIT_MS: "3000" },
  });
  const started = Date.now();
  bridge.send({ jsonrpc: "2.0", id: "head", method: "hang" });
  bridge.send({ jsonrpc: "2.0", id: "body", method: "drip" });
  bridge.send({ jsonrpc: "2.0", id: "huge", method: "huge" });
  assert.equal(await bridge.end(20000), 0);
  assert.ok(Date.now() - started < 15000);
  assert.deepEqual(bridge.lines.sort(), [
    errorLine("body", "error decoding response body"),
    errorLine("huge", "error decoding response body"),
    errorLine("head", `error sending request for url (${fake.url})`),
  ]);
});

test("proxy settings of the environment are not used", async () => {
  const proxy = await startFake((m, req, res) => res.writeHead(502).end());
  try {
    const env = { http_proxy: proxy.url, HTTP_PROXY: proxy.url, ALL_PROXY: proxy.url, all_proxy: proxy.url };
    const bridge = startBridge({ dataDir, env });
    bridge.send({ jsonrpc: "2.0", id: "direct", method: "ping" });
    assert.equal(await bridge.end(), 0);
    assert.deepEqual(bridge.lines, ['{"id":"direct","jsonrpc":"2.0","result":"echo"}']);
    assert.equal(proxy.requests.length, 0);
  } finally {
    await proxy.close();
  }
});
