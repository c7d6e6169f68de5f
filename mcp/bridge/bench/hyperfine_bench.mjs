// What the bridge adds to a request: a message through lumetto-mcp beside the same POST
// by curl straight to the server (loopback, hyperfine). Each side starts one process; the
// last pair sends 100 requests from one process (the bridge at once, curl one by one
// over one connection). Run by hand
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
  const file = (name, text) => {
    const path = join(server.dataDir, name);
    writeFileSync(path, text);
    return path;
  };
  console.log(`load: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  const env = { ...process.env, LUMETTO_DATA_DIR: server.dataDir };
  // ping: what the bridge adds; tools/list: an 83 KB reply parsed and written again.
  for (const [method, count, runs] of [["ping", 1, 100], ["tools/list", 1, 100], ["tools/list", 100, 20]]) {
    const body = `{"id":1,"jsonrpc":"2.0","method":"${method}"}`;
    const name = `${method.replace("/", "_")}-${count}`;
    const input = file(`${name}.jsonl`, `${body}\n`.repeat(count));
    const bodyFile = file(`${name}.json`, body);
    const curl =
      `curl -s --noproxy '*' -H 'Authorization: Bearer ${server.token}' ` +
      `-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' ` +
      `--data-binary @${bodyFile} ${`${server.url} `.repeat(count)}>/dev/null`;
    spawnSync(
      "hyperfine",
      ["--shell", "sh", "--warmup", "3", "--runs", String(runs),
       "-n", `bridge, ${count} × ${method}`, `${bridge} <${input} >/dev/null`,
       "-n", `curl, ${count} × ${method}`, curl],
      { stdio: "inherit", env },
    );
  }
} finally {
  await server.stop();
}
