// What the tool suites share: a private folder for the files they make, the programs that
// make them, and the server over a fixture library with a connected 1.x SDK client.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { startServer } from "../../test/harness.mjs";

export const work = mkdtempSync(join(tmpdir(), "lumetto-tool-files-"));

export const run = (program, args, input) =>
  execFileSync(program, args, { input, stdio: ["pipe", "pipe", "pipe"], maxBuffer: 1 << 26 });

// A lavfi test picture as H.264, with a silent sound track when asked.
export function clip(name, { size, seconds, rate = 5, sound = false }) {
  const path = join(work, name);
  const silence = sound ? ["-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-shortest"] : [];
  run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i",
                 `testsrc=size=${size}:rate=${rate}:duration=${seconds}`, ...silence,
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path]);
  return path;
}

// The server over the fixture, a client connected to it and the asset ids by key.
export async function openLibrary({ fixture, args = [] }) {
  const server = await startServer({ fixture, args });
  const ids = Object.fromEntries(server.assets.map((a) => [a.key, a.id]));
  const client = new Client({ name: "tools-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: `Bearer ${server.token}` } },
  });
  await client.connect(transport, { timeout: 30000 });
  return {
    server,
    client,
    ids,
    async close() {
      await client.close();
      assert.equal(await server.stop(), 0);
      rmSync(work, { recursive: true, force: true });
    },
  };
}
