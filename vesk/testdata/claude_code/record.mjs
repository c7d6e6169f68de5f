// Re-records the stream-json files recorded_*.jsonl beside this script from the
// real Claude Code CLI (node_modules) talking to the kit's fake Anthropic API.
// Run it where only loopback is reachable:
//   vesk/testkit/loopback_only.sh node vesk/testdata/claude_code/record.mjs
// Two turns, each a text, a tool use the CLI runs itself, its result and a
// closing text from another model:
//   recorded_print.jsonl    -p with the prompt as an argument, Read allowed;
//   recorded_control.jsonl  stream-json on standard input too: an initialize
//                           request, the prompt, and the CLI asking leave for
//                           Write over stdio, which is given.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

if (process.env.VESK_LOOPBACK_ONLY !== "1") {
  console.error("run me through vesk/testkit/loopback_only.sh");
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, "../../..");
const claude = path.join(root, "node_modules/.bin/claude");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "claude-record-"));
// Recorded paths name this folder; the files name a fixed one instead.
const shownWork = "/tmp/claude-record";

function sse(events) {
  return events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join("");
}

function answer(id, model, usage, blocks, stop) {
  const events = [["message_start", { type: "message_start", message: {
    id, type: "message", role: "assistant", model, content: [], stop_reason: null, stop_sequence: null, usage } }]];
  blocks.forEach((block, index) => {
    if (block.text !== undefined) {
      events.push(["content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } }]);
      events.push(["ping", { type: "ping" }]);
      for (const piece of block.text) {
        events.push(["content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: piece } }]);
      }
    } else {
      events.push(["content_block_start", { type: "content_block_start", index,
        content_block: { type: "tool_use", id: block.id, name: block.name, input: {} } }]);
      for (const piece of block.json) {
        events.push(["content_block_delta", { type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: piece } }]);
      }
    }
    events.push(["content_block_stop", { type: "content_block_stop", index }]);
  });
  events.push(["message_delta", { type: "message_delta", delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: usage.output_tokens + 14 } }]);
  events.push(["message_stop", { type: "message_stop" }]);
  return sse(events);
}

function script(name, tool) {
  const file = path.join(work, `${name}-`);
  fs.writeFileSync(file + "1.sse", answer("msg_01", "claude-sonnet-4-5",
    { input_tokens: 120, cache_creation_input_tokens: 40, cache_read_input_tokens: 0, output_tokens: 3 },
    [{ text: ["메모를 ", "볼게요."] }, { id: "toolu_01", name: tool.name, json: tool.json }], "tool_use"));
  fs.writeFileSync(file + "2.sse", answer("msg_02", "claude-haiku-4-5",
    { input_tokens: 200, cache_creation_input_tokens: 0, cache_read_input_tokens: 160, output_tokens: 9 },
    [{ text: ["사진을 ", "밝게 할게요."] }], "end_turn"));
  const reply = (n) => ({ status: 200, headers: { "content-type": "text/event-stream" }, file: `${file}${n}.sse`, chunk_bytes: 97 });
  const scriptFile = path.join(work, `${name}.json`);
  fs.writeFileSync(scriptFile, JSON.stringify({ capture: path.join(work, `${name}.capture`),
    routes: { "POST /v1/messages": [reply(1), reply(2)] } }));
  return scriptFile;
}

async function startFake(scriptFile) {
  const fake = spawn(process.execPath, [path.join(root, "vesk/testkit/fake_llm.mjs"), scriptFile], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise((resolve) => readline.createInterface({ input: fake.stdout }).once("line", resolve));
  return { fake, base: `http://127.0.0.1:${Number(first)}` };
}

// Runs the CLI to its exit (at most a minute) and gives its output lines.
function runClaude(base, args, talk) {
  const env = {
    PATH: `${path.dirname(process.execPath)}:/usr/bin:/bin`, HOME: path.join(work, "home"),
    ANTHROPIC_BASE_URL: base, ANTHROPIC_API_KEY: "sk-ant-fake-0000000000",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_TELEMETRY: "1", DISABLE_AUTOUPDATER: "1",
  };
  const child = spawn(claude, args, { cwd: work, env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    talk?.onLine(line, child);
  });
  if (talk) talk.start(child);
  else child.stdin.end();
  const timer = setTimeout(() => child.kill(), 60000);
  return new Promise((resolve, reject) => child.on("close", (code) => {
    clearTimeout(timer);
    if (code !== 0) reject(new Error(`claude exited with ${code}`));
    else resolve(lines);
  }));
}

async function record(name, tool, args, talk) {
  const { fake, base } = await startFake(script(name, tool));
  try {
    const lines = await runClaude(base, ["-p", "--output-format", "stream-json", "--verbose", "--model", "claude-sonnet-4-5", ...args], talk);
    const text = lines.join("\n").replaceAll(work, shownWork)
      .replaceAll(work.replace(/[^A-Za-z0-9]/g, "-"), shownWork.replace(/[^A-Za-z0-9]/g, "-")) + "\n";
    fs.writeFileSync(path.join(here, `recorded_${name}.jsonl`), text);
    console.log(`recorded_${name}.jsonl: ${lines.length} lines`);
  } finally {
    fake.kill();
  }
}

fs.mkdirSync(path.join(work, "home"));
fs.writeFileSync(path.join(work, "note.txt"), "brighten by 0.4\n");

await record("print", { name: "Read", json: [`{"file_path": "${work}/`, `note.txt"}`] },
  ["--allowedTools", "Read", "--", "read note.txt"]);

const send = (child, message) => child.stdin.write(JSON.stringify(message) + "\n");
await record("control",
  { name: "Write", json: [`{"file_path": "${work}/done.txt", `, `"content": "bright\\n"}`] },
  ["--input-format", "stream-json", "--permission-prompt-tool", "stdio"], {
  start: (child) => send(child, { type: "control_request", request_id: "init_1", request: { subtype: "initialize" } }),
  onLine: (line, child) => {
    const event = JSON.parse(line);
    if (event.type === "control_response" && event.response?.request_id === "init_1") {
      send(child, { type: "user", message: { role: "user", content: "write done.txt" }, parent_tool_use_id: null, session_id: "" });
    } else if (event.type === "control_request" && event.request?.subtype === "can_use_tool") {
      send(child, { type: "control_response", response: { subtype: "success", request_id: event.request_id,
        response: { behavior: "allow", updatedInput: event.request.input } } });
    } else if (event.type === "result") {
      child.stdin.end();
    }
  },
});
fs.rmSync(work, { recursive: true, force: true });
