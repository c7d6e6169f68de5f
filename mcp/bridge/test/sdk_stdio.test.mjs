// The 1.x TypeScript SDK speaking MCP over standard input and output to lumetto-mcp, which
// forwards to the real tool server, and follows it across a stop, a kill and a restart.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { NOT_RUNNING, bridgeProgram, removeDir, startServerIn, tempDir, withTimeout } from "./support.mjs";

let root, dataDir, exportDir, server, client, negotiated;

before(async () => {
  root = tempDir();
  dataDir = join(root, "data");
  exportDir = join(root, "export");
  server = await startServerIn(dataDir, exportDir);
  const transport = new StdioClientTransport({
    command: bridgeProgram,
    env: { LUMETTO_DATA_DIR: dataDir, HOME: root },
    stderr: "inherit",
  });
  transport.setProtocolVersion = (version) => (negotiated = version);
  client = new Client({ name: "bridge-test", version: "1.0.0" });
  await client.connect(transport, { timeout: 30000 });
});

after(async () => {
  await client?.close();
  await server?.stop();
  removeDir(root);
});

// Bounded, so a bridge that hangs fails the test instead of waiting for the SDK's minute.
const quick = { timeout: 5000 };

async function rejectsNotRunning(what) {
  const started = Date.now();
  await assert.rejects(client.listTools(undefined, quick), (error) => {
    assert.equal(error.code, -32000, what);
    assert.equal(error.message, `MCP error -32000: ${NOT_RUNNING}`, what);
    return true;
  });
  assert.ok(Date.now() - started < 3000, `${what}: the error came promptly`);
}

test("initializes at 2025-11-25, lists 27 tools, reads the instructions and calls a tool", async () => {
  assert.equal(negotiated, "2025-11-25");
  assert.deepEqual(client.getServerVersion(), { name: "lumetto", version: "0.1.0" });
  assert.match(client.getInstructions(), /^Lumetto is a photo app for people who take photos/);

  const { tools } = await client.listTools(undefined, quick);
  assert.equal(tools.length, 27);
  assert.equal(tools[0].name, "add_to_album");

  const refused = await client.callTool({ name: "get_photo", arguments: {} }, undefined, quick);
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^failed to deserialize parameters: /);
});

test("a stopped or killed app gives the not-running error, and a new one is reached", async () => {
  assert.equal(await server.stop(), 0);
  server = undefined;
  assert.equal(existsSync(join(dataDir, "mcp.json")), false);
  await rejectsNotRunning("stopped");

  const killed = await startServerIn(dataDir, exportDir);
  assert.equal((await client.listTools(undefined, quick)).tools.length, 27);
  await killed.kill();
  assert.equal(existsSync(join(dataDir, "mcp.json")), true);
  await rejectsNotRunning("killed, mcp.json left behind");

  server = await startServerIn(dataDir, exportDir);
  assert.notEqual(server.url, killed.url);
  assert.notEqual(server.token, killed.token);
  const { tools } = await withTimeout(client.listTools(undefined, quick), 6000, "tools/list");
  assert.equal(tools.length, 27);
});
