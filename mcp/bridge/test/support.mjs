// Helpers of the bridge's node tests: the bridge as a child process, a loopback fake of
// the tool server, and mcp_test_server in a data folder the test chooses. Every wait is
// bounded so a hang fails the test.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const bridgeProgram = process.env.LUMETTO_MCP;
export const testBridgeProgram = process.env.LUMETTO_MCP_TEST_BRIDGE;
export const serverProgram = process.env.MCP_TEST_SERVER;
if (!bridgeProgram || !testBridgeProgram || !serverProgram) {
  throw new Error("LUMETTO_MCP, LUMETTO_MCP_TEST_BRIDGE and MCP_TEST_SERVER name the programs");
}

export const NOT_RUNNING =
  "Lumetto 앱이 실행 중이 아닙니다. Lumetto 앱을 먼저 실행한 뒤 다시 시도하세요. " +
  "(The Lumetto app is not running. Open it and try again.)";

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing in ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function tempDir() {
  return mkdtempSync(join(tmpdir(), "lumetto-bridge-test-"));
}

export function writeConnection(dataDir, url, token) {
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "mcp.json"), JSON.stringify({ url, token }, null, 2), { mode: 0o600 });
}

// The bridge with a private data folder (and HOME); output lines collected as they come.
export function startBridge({ dataDir, env = {}, program = bridgeProgram } = {}) {
  const child = spawn(program, [], {
    env: { PATH: process.env.PATH, HOME: dataDir, LUMETTO_DATA_DIR: dataDir, ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  let stderr = "";
  child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  return {
    child,
    lines,
    get stderr() {
      return stderr;
    },
    write(text) {
      child.stdin.write(text);
    },
    send(message) {
      child.stdin.write((typeof message === "string" ? message : JSON.stringify(message)) + "\n");
    },
    // Resolves with the output once it has `count` lines.
    async waitLines(count, ms = 5000) {
      const reached = new Promise((resolve) => {
        const check = () => (lines.length >= count ? resolve(lines.slice()) : waiters.push(check));
        check();
      });
      return withTimeout(reached, ms, `${count} output lines`);
    },
    // Ends the input and gives the exit status.
    async end(ms = 10000) {
      child.stdin.end();
      return withTimeout(exited, ms, "bridge exit");
    },
    exited,
  };
}

// A fake tool server on 127.0.0.1: `route(message, req, res)` answers each POST; every
// request is logged with its headers, raw body and connection number.
export async function startFake(route) {
  const requests = [];
  const open = new Set();
  const connections = new WeakMap();
  let connectionCount = 0;
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks).toString("utf8");
    const connection = connections.get(req.socket);
    requests.push({ method: req.method, url: req.url, headers: req.headers, body, connection });
    await route(JSON.parse(body), req, res);
  });
  server.on("connection", (socket) => {
    connections.set(socket, ++connectionCount);
    open.add(socket);
    socket.once("close", () => open.delete(socket));
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    requests,
    sockets: open,
    async close() {
      for (const socket of open) socket.destroy();
      server.close();
      await once(server, "close");
    },
  };
}

// mcp_test_server serving `dataDir`; stop() ends it cleanly (mcp.json removed), kill()
// leaves mcp.json behind with nothing listening.
export async function startServerIn(dataDir, exportDir) {
  const child = spawn(serverProgram, ["--data-dir", dataDir, "--export-dir", exportDir], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const first = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`mcp_test_server exited with ${code}`)));
  });
  const hello = await withTimeout(first, 30000, "mcp_test_server start");
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(code ?? signal)));
  const connection = JSON.parse(readFileSync(join(dataDir, "mcp.json"), "utf8"));
  return {
    url: hello.url,
    token: connection.token,
    async stop() {
      child.stdin.end();
      return withTimeout(exited, 30000, "mcp_test_server stop");
    },
    async kill() {
      child.kill("SIGKILL");
      return withTimeout(exited, 30000, "mcp_test_server kill");
    },
  };
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}
