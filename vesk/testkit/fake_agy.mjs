#!/usr/bin/env node
// A stand-in for the Antigravity CLI (`agy`, which has no npm or Debian package)
// for the client's tests: it takes the documented command line and prints the
// documented stream-json events. What it does comes from the JSON file named by
// FAKE_AGY_SCRIPT:
//   {"record": "<file>",          // argv and environment written here as JSON
//    "events": [{...} | "raw"],   // printed one per line (default: a short turn)
//    "delay_ms": 0,               // between events
//    "stall_ms": 0,               // before the first event
//    "long_line_bytes": 0,        // a line of this many bytes first
//    "stderr": "", "exit": 0,     // at the end
//    "grandchild_pid_file": ""}   // leaves a child holding stdout, its pid here
import { spawn } from "node:child_process";
import fs from "node:fs";

const script = JSON.parse(fs.readFileSync(process.env.FAKE_AGY_SCRIPT, "utf8"));
const argv = process.argv.slice(2);
if (script.record) {
  fs.writeFileSync(script.record, JSON.stringify({ argv, env: process.env, cwd: process.cwd() }));
}
const printAt = argv.indexOf("--print");
if (printAt < 0 || printAt !== argv.length - 2) {
  process.stderr.write("error: --print <prompt> must come last\n");
  process.exit(2);
}
const conversation = argv.includes("--conversation") ? argv[argv.indexOf("--conversation") + 1] : "conv-fake-1";
const events = script.events ?? [
  { event: "init", conversation_id: conversation },
  { event: "step_update", step_update: { step_type: "tool", tool_info: { name: "read_file", parameters: { path: "a.txt" } } } },
  { event: "step_update", step_update: { step_type: "agent_response", text_delta: "hello " } },
  { event: "step_update", step_update: { step_type: "agent_response", text_delta: "from agy" } },
  { event: "result", result: { status: "SUCCESS", response: "", num_turns: 2,
                               usage: { input_tokens: 12, output_tokens: 4, cache_read_tokens: 3 } } },
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const write = (text) => new Promise((r) => process.stdout.write(text, r));

if (script.grandchild_pid_file) {
  const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { stdio: ["ignore", "inherit", "ignore"] });
  fs.writeFileSync(script.grandchild_pid_file, String(child.pid));
  child.unref();
}
if (script.stall_ms) await sleep(script.stall_ms);
if (script.long_line_bytes) await write("x".repeat(script.long_line_bytes) + "\n");
for (const e of events) {
  await write((typeof e === "string" ? e : JSON.stringify(e)) + "\n");
  if (script.delay_ms) await sleep(script.delay_ms);
}
if (script.stderr) process.stderr.write(script.stderr);
process.exit(script.exit ?? 0);
