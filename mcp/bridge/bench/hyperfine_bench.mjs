// What the bridge adds to a request: tools/list through lumetto-mcp beside the same POST
// by curl straight to the server (loopback, hyperfine). Each side starts one process and
// makes one connection; the second pair sends 100 requests from one process. Run by hand
// from a release build:
//   MCP_TEST_SERVER=build/release/mcp/mcp_test_server \
//     node mcp/bridge/bench/hyperfine_bench.mjs build/release/mcp/bridge/lumetto-mcp
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { startServer } from "../../test/harness.mjs";

const bridge = resolve(process.argv[2]);
const server = await startServer();
try {
  const body = '{"id":1,"jsonrpc":"2.0","method":"tools/list"}';
  const file = (name, text) => {
    const path = join(server.dataDir, name);
    writeFileSync(path, text);
    return path;
  };
  const one = file("one.jsonl", `${body}\n`);
  const hundred = file("hundred.jsonl", `${body}\n`.repeat(100));
  const bodyFile = file("body.json", body);
  const curl = (count) =>
    `curl -s --noproxy '*' -H 'Authorization: Bearer ${server.token}' ` +
    `-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' ` +
    `--data-binary @${bodyFile} ${`${server.url} `.repeat(count)}>/dev/null`;
  const through = (input) => `${bridge} <${input} >/dev/null`;

  console.log(`load: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  const env = { ...process.env, LUMETTO_DATA_DIR: server.dataDir };
  for (const [count, input, runs] of [[1, one, 100], [100, hundred, 20]]) {
    spawnSync(
      "hyperfine",
      ["--shell", "sh", "--warmup", "3", "--runs", String(runs),
       "-n", `bridge, ${count} request(s)`, through(input),
       "-n", `curl, ${count} request(s)`, curl(count)],
      { stdio: "inherit", env },
    );
  }
} finally {
  await server.stop();
}
