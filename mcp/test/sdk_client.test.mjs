// The server as the 1.x TypeScript SDK's client sees it: handshake at 2025-11-25, tools,
// instructions, a refused call, and the bearer token.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { startServer } from "./harness.mjs";

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  assert.equal(await server.stop(), 0);
});

function transportWith(headers, seen) {
  return new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers },
    fetch: (url, init) => {
      seen?.push(new Headers(init?.headers));
      return fetch(url, init);
    },
  });
}

async function connect(headers, seen) {
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  const transport = transportWith(headers, seen);
  await client.connect(transport, { timeout: 30000 });
  return { client, transport };
}

test("connects at 2025-11-25, lists 27 tools and reads the instructions", async () => {
  const seen = [];
  const { client, transport } = await connect({ Authorization: `Bearer ${server.token}` }, seen);
  try {
    assert.equal(transport.protocolVersion, "2025-11-25");
    assert.deepEqual(client.getServerVersion(), { name: "lumetto", version: "0.1.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const instructions = client.getInstructions();
    assert.match(instructions, /^Lumetto is a photo app for people who take photos/);
    assert.equal(instructions.split("\n").length, 49);

    const { tools, nextCursor } = await client.listTools();
    assert.equal(tools.length, 27);
    assert.equal(nextCursor, undefined);
    assert.equal(tools[0].name, "add_to_album");
    assert.equal(tools.at(-1).name, "transcribe_video");

    // Arguments that do not fit come back as a tool result marked as an error.
    const refused = await client.callTool({ name: "get_photo", arguments: {} });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /^failed to deserialize parameters: /);

    assert.ok(seen.length >= 3);
    for (const headers of seen) assert.equal(headers.get("origin"), null);
  } finally {
    await client.close();
  }
});

test("a wrong or missing token fails the connection with 401", async () => {
  for (const headers of [{ Authorization: `Bearer ${"0".repeat(64)}` }, {}]) {
    const client = new Client({ name: "sdk-test", version: "1.0.0" });
    await assert.rejects(client.connect(transportWith(headers), { timeout: 30000 }), (error) => {
      assert.equal(error.code, 401);
      return true;
    });
  }
});
