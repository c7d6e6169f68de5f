// The protocol's new generation (2026-07-28) through the 2.x client package, then by hand
// for what that client never sends.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";

import { post, startServer } from "./harness.mjs";

const NEW = "2026-07-28";
const KNOWN = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", NEW];
const VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
const CAPABILITIES_KEY = "io.modelcontextprotocol/clientCapabilities";

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  assert.equal(await server.stop(), 0);
});

test("the 2.x client connects, lists and calls", async () => {
  const seen = [];
  const client = new Client(
    { name: "client2-test", version: "1.0.0" },
    { versionNegotiation: { mode: { pin: NEW } } },
  );
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: `Bearer ${server.token}` } },
    fetch: (url, init) => {
      seen.push(new Headers(init?.headers));
      return fetch(url, init);
    },
  });
  await client.connect(transport, { timeout: 30000 });
  try {
    assert.equal(client.getProtocolEra(), "modern");
    assert.equal(client.getNegotiatedProtocolVersion(), NEW);
    assert.deepEqual(client.getDiscoverResult().serverInfo, { name: "lumetto", version: "0.1.0" });
    const { tools } = await client.listTools();
    assert.equal(tools.length, 27);
    const refused = await client.callTool({ name: "get_photo", arguments: {} });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /^failed to deserialize parameters: /);
    // It spoke the new form: its version in the routing header of every request.
    assert.ok(seen.some((h) => h.get("mcp-protocol-version") === NEW));
    assert.ok(seen.some((h) => h.get("mcp-method") === "tools/call"));
  } finally {
    await client.close();
  }
});

function newForm(method, params = {}, version = NEW) {
  return {
    body: {
      jsonrpc: "2.0",
      id: 7,
      method,
      params: { ...params, _meta: { [VERSION_KEY]: version, [CAPABILITIES_KEY]: {} } },
    },
    headers: { "MCP-Protocol-Version": version, "Mcp-Method": method },
  };
}

async function rpc({ body, headers }) {
  const res = await post(server, body, headers);
  return { status: res.status, body: await res.json() };
}

test("server/discover names the five versions and the identity", async () => {
  const { status, body } = await rpc(newForm("server/discover"));
  assert.equal(status, 200);
  assert.deepEqual(body.result.supportedVersions, KNOWN);
  assert.deepEqual(body.result.serverInfo, { name: "lumetto", version: "0.1.0" });
  assert.deepEqual(body.result.capabilities, { tools: {} });
  assert.equal(body.result.instructions.split("\n").length, 49);
});

test("tools/list in the new form carries ttlMs, cacheScope and resultType", async () => {
  const { body } = await rpc(newForm("tools/list"));
  assert.equal(body.result.tools.length, 27);
  assert.equal(body.result.ttlMs, 0);
  assert.equal(body.result.cacheScope, "public");
  assert.equal(body.result.resultType, "complete");

  const old = await post(server, { jsonrpc: "2.0", id: 8, method: "tools/list" }, {
    "MCP-Protocol-Version": "2025-06-18",
  });
  const oldBody = await old.json();
  for (const key of ["ttlMs", "cacheScope", "resultType"]) assert.equal(key in oldBody.result, false);
});

test("an unknown version in _meta is refused with -32022", async () => {
  const { status, body } = await rpc(newForm("tools/list", {}, "2027-01-01"));
  assert.equal(status, 200);
  assert.equal(body.id, 7);
  assert.equal(body.error.code, -32022);
  assert.equal(body.error.message, "Unsupported protocol version");
  assert.deepEqual(body.error.data, { requested: "2027-01-01", supported: KNOWN });
});

test("routing headers that disagree with the body are refused with 400", async () => {
  const call = newForm("tools/call", { name: "get_photo", arguments: {} });
  const cases = [
    { "MCP-Protocol-Version": "2025-11-25" },
    { "MCP-Protocol-Version": undefined },
    { "Mcp-Method": "tools/list" },
    { "Mcp-Name": "list_photos" },
    { "Mcp-Name": undefined },
  ];
  for (const change of cases) {
    const headers = { ...call.headers, "Mcp-Name": "get_photo", ...change };
    for (const key of Object.keys(headers)) if (headers[key] === undefined) delete headers[key];
    const res = await post(server, call.body, headers);
    assert.equal(res.status, 400, JSON.stringify(change));
    const body = await res.json();
    assert.equal(body.error.code, -32020);
    assert.equal(body.id, 7);
  }
  // The same call with matching headers, the name also in its base64 form, goes through.
  for (const name of ["get_photo", `=?base64?${Buffer.from("get_photo").toString("base64")}?=`]) {
    const res = await post(server, call.body, { ...call.headers, "Mcp-Name": name });
    assert.equal(res.status, 200);
    assert.equal((await res.json()).result.isError, true);
  }
});
