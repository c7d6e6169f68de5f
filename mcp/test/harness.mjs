// Starts mcp_test_server in a private folder and gives its URL and token (from mcp.json,
// as every client reads them). Each wait is bounded so a hang fails the test.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const program = process.env.MCP_TEST_SERVER;
if (!program) throw new Error("MCP_TEST_SERVER names the mcp_test_server program");

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

export async function startServer({ photos = [], args = [], fixture } = {}) {
  const root = mkdtempSync(join(tmpdir(), "lumetto-mcp-test-"));
  const dataDir = join(root, "data");
  if (fixture) {
    const file = join(root, "fixture.json");
    writeFileSync(file, JSON.stringify(fixture));
    args = [...args, "--fixture", file];
  }
  const child = spawn(
    program,
    ["--data-dir", dataDir, "--export-dir", join(root, "export"), ...args, ...photos],
    { stdio: ["pipe", "pipe", "inherit"] },
  );
  const lines = createInterface({ input: child.stdout });
  const events = [];
  const first = new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`mcp_test_server exited with ${code}`)));
  });
  const hello = await withTimeout(first, 30000, "mcp_test_server start");
  lines.on("line", (line) => events.push(JSON.parse(line)));
  const connection = JSON.parse(readFileSync(join(dataDir, "mcp.json"), "utf8"));
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  return {
    url: hello.url,
    token: connection.token,
    assets: hello.assets,
    dataDir,
    events,
    send(command) {
      child.stdin.write(JSON.stringify(command) + "\n");
    },
    // Waits (at most `ms`) until `count` output lines after the first pass the test.
    async waitForLines(test, count = 1, ms = 10000) {
      const deadline = Date.now() + ms;
      while (events.filter(test).length < count) {
        if (Date.now() > deadline) throw new Error(`waited ${ms} ms for ${count} lines`);
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    },
    async stop() {
      child.stdin.end();
      const code = await withTimeout(exited, 30000, "mcp_test_server stop");
      rmSync(root, { recursive: true, force: true });
      return code;
    },
  };
}

export function post(server, body, headers = {}) {
  return fetch(server.url, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${server.token}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      ...headers,
    },
    body: typeof body === "string" ? body : JSON.stringify(body),
    signal: AbortSignal.timeout(30000),
  });
}
