// Reads one recorded stream with an official SDK pointed at a local server that
// replays it, and prints what the SDK assembled as one JSON object.
// Usage: node sdk_oracle.mjs anthropic <fixture.sse>
import http from "node:http";
import fs from "node:fs";
import Anthropic from "@anthropic-ai/sdk";

const [kind, fixture] = process.argv.slice(2);
const bytes = fs.readFileSync(fixture);
const server = http.createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(bytes);
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const baseURL = `http://127.0.0.1:${server.address().port}`;

let out;
if (kind === "anthropic") {
  const client = new Anthropic({ apiKey: "test-key", baseURL, maxRetries: 0 });
  const message = await client.messages
    .stream({ model: "claude-haiku-4-5", max_tokens: 1024, messages: [{ role: "user", content: "hi" }] })
    .finalMessage();
  const blocks = message.content;
  out = {
    text: blocks.filter((b) => b.type === "text").map((b) => b.text).join(""),
    tool_calls: blocks.filter((b) => b.type === "tool_use").map((b) => ({ id: b.id, name: b.name, arguments: b.input })),
    reasoning: blocks.filter((b) => b.type === "thinking").map((b) => ({ text: b.thinking, signature: b.signature })),
    usage: {
      input_tokens: message.usage.input_tokens,
      output_tokens: message.usage.output_tokens,
      cache_read_tokens: message.usage.cache_read_input_tokens ?? 0,
      cache_write_tokens: message.usage.cache_creation_input_tokens ?? 0,
    },
    stop_reason: message.stop_reason,
  };
} else {
  throw new Error(`unknown kind ${kind}`);
}
process.stdout.write(JSON.stringify(out));
server.close();
