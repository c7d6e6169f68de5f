// Reads one recorded Codex Responses stream with the official openai SDK pointed
// at a local server that replays it, and prints what the SDK assembled.
// Usage: node codex_oracle.mjs <fixture.sse>
import http from "node:http";
import fs from "node:fs";
import OpenAI from "openai";

const bytes = fs.readFileSync(process.argv[2]);
const server = http.createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(bytes);
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const client = new OpenAI({ apiKey: "test-key", baseURL: `http://127.0.0.1:${server.address().port}/codex`, maxRetries: 0 });
const response = await client.responses.stream({ model: "gpt-5.6-sol", input: "hi", store: false }).finalResponse();
const items = response.output ?? [];
process.stdout.write(JSON.stringify({
  text: response.output_text,
  tool_calls: items.filter((i) => i.type === "function_call").map((i) => ({ id: i.call_id, name: i.name, arguments: i.arguments })),
  usage: {
    input_tokens: response.usage?.input_tokens ?? 0,
    output_tokens: response.usage?.output_tokens ?? 0,
    cached_tokens: response.usage?.input_tokens_details?.cached_tokens ?? 0,
  },
  status: response.status,
}));
server.close();
