// What the tool suites share: a private folder for the files they make, the programs that
// make them, and the server over a fixture library with a connected 1.x SDK client.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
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

// A fake model hub on 127.0.0.1 serving one package file, the model table naming it, and a
// stand-in vision helper (a shell script) that the server runs instead of the real one.
export async function serveModel({ model, manifest, helper }) {
  const requests = [];
  const file = `${model.package}/manifest.json`;
  const path = `/${model.repository}/resolve/${model.revision}/${file}`;
  const hub = createServer((request, response) => {
    requests.push(request.url);
    if (request.url !== path) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": "application/octet-stream" }).end(manifest);
  });
  await new Promise((resolve) => hub.listen(0, "127.0.0.1", resolve));
  const table = join(work, `models-${model.name}.json`);
  writeFileSync(table, JSON.stringify([{
    ...model,
    files: [{ path: file, sha256: createHash("sha256").update(manifest).digest("hex"),
              size: manifest.length }],
  }]));
  const vision = join(work, `fake-vision-${model.name}`);
  writeFileSync(vision, helper);
  chmodSync(vision, 0o755);
  return { hub, requests, path, table, vision, base: `http://127.0.0.1:${hub.address().port}` };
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
