// Many clients at once, one request per connection, as an AI client that sends its tool calls
// in parallel: counts every reply, every stored version and every asset-changed event of
// mcp_test_server, and the calls per second beside the 1.x SDK's own server (sdk_peer.mjs)
// under the same client. Loopback only, a fixed number of calls, each with a time limit.
//   node mcp/bench/load_bench.mjs build/release/mcp/mcp_test_server [clients] [lists] [edits]
// (lists and edits per client; 16, 1000 and 60 unless given)
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [program, clients = 16, lists = 1000, edits = 60] = process.argv.slice(2);
if (!program) throw new Error("usage: load_bench.mjs <mcp_test_server> [clients] [lists] [edits]");
const kCallLimitMs = 30000;

const work = mkdtempSync(join(tmpdir(), "lumetto-load-bench-"));
const photo = join(work, "grey.jpg");
execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "color=gray:s=64x48", "-frames:v", "1",
                        photo]);

function firstLine(child) {
  const lines = createInterface({ input: child.stdout });
  const rest = [];
  const first = new Promise((resolve, reject) => {
    lines.once("line", (line) => {
      lines.on("line", (next) => rest.push(next));
      resolve(line);
    });
    child.once("exit", (code) => reject(new Error(`exited with ${code} before it listened`)));
  });
  return { first, rest };
}

// One POST on a fresh connection: the status and body, or null when no reply came.
function post(url, token, body) {
  return new Promise((resolve) => {
    const req = request(url, {
      method: "POST",
      agent: false,
      timeout: kCallLimitMs,
      headers: {
        Authorization: `Bearer ${token}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        "MCP-Protocol-Version": "2025-11-25",
        Connection: "close",
      },
    }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
      res.on("error", () => resolve(null));
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(null));
    req.end(body);
  });
}

const call = (id, name, args) =>
  JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });

// Each client makes its calls one after another, edits spread among the lists.
async function load(url, token, assetId) {
  const every = Math.max(1, Math.floor((+lists + +edits) / Math.max(1, +edits)));
  const counts = { lists: 0, edits: 0, listReplies: 0, editReplies: 0 };
  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: +clients }, async (_, c) => {
    let made = { lists: 0, edits: 0 };
    for (let i = 0; made.lists < +lists || made.edits < +edits; ++i) {
      const editing = made.edits < +edits && ((i + c) % every === 0 || made.lists >= +lists);
      const body = editing
        ? call(i, "apply_edits", { asset_id: assetId, ops: [{ op: "exposure", ev: 0.1 }], note: "n" })
        : call(i, "list_albums", {});
      ++made[editing ? "edits" : "lists"];
      ++counts[editing ? "edits" : "lists"];
      const reply = await post(url, token, body);
      if (reply?.status === 200 && JSON.parse(reply.body).result) {
        ++counts[editing ? "editReplies" : "listReplies"];
      }
    }
  }));
  counts.seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return counts;
}

const ours = spawn(program, ["--data-dir", join(work, "data"), "--export-dir", join(work, "export"),
                             photo], { stdio: ["pipe", "pipe", "inherit"] });
let peer;
try {
  const ourLines = firstLine(ours);
  const hello = JSON.parse(await ourLines.first);
  const token = JSON.parse(readFileSync(join(work, "data", "mcp.json"), "utf8")).token;
  const assetId = hello.assets[0].id;

  peer = spawn("node", [join(here, "sdk_peer.mjs"), join(here, "..", "testdata", "tools_list.json"),
                        token], { stdio: ["ignore", "pipe", "inherit"] });
  const peerUrl = await firstLine(peer).first;

  console.log(`load: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  console.log(`${clients} clients, each ${lists} list_albums and ${edits} apply_edits calls, ` +
              "one request per connection");
  const mine = await load(hello.url, token, assetId);
  const history = JSON.parse((await post(hello.url, token,
                                         call(0, "get_edit_history", { asset_id: assetId }))).body);
  const versions = JSON.parse(history.result.content[0].text).versions.length;
  const events = () => ourLines.rest.filter((line) => JSON.parse(line).event === "asset-changed").length;
  for (let i = 0; i < 200 && events() < versions; ++i) await new Promise((r) => setTimeout(r, 10));
  const theirs = await load(peerUrl, token, assetId);

  const rate = (c) => ((c.lists + c.edits) / c.seconds).toFixed(0);
  const lost = (c) => c.lists + c.edits - c.listReplies - c.editReplies;
  console.log(`ours  ${rate(mine).padStart(6)} calls/s  replies lost ${lost(mine)}  ` +
              `(list_albums ${mine.lists - mine.listReplies}, apply_edits ${mine.edits - mine.editReplies})  ` +
              `versions stored ${versions}, edit replies ${mine.editReplies}, asset-changed ${events()}`);
  console.log(`peer  ${rate(theirs).padStart(6)} calls/s  replies lost ${lost(theirs)}  ` +
              "(the SDK's server answers every call with one fixed result)");
} finally {
  peer?.kill();
  ours.stdin.end();
  await new Promise((resolve) => ours.once("exit", resolve));
  rmSync(work, { recursive: true, force: true });
}
