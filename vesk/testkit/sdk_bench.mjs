// Times an official SDK reading a streamed answer from a server (the fake) to its
// assembled end. Prints the mean seconds per read.
// Usage: node sdk_bench.mjs <anthropic|openai|codex> <base URL> <reads>
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";

const [kind, baseURL, reads] = process.argv.slice(2);
const messages = [{ role: "user", content: "hi" }];
let read;
if (kind === "anthropic") {
  const client = new Anthropic({ apiKey: "test-key", baseURL, maxRetries: 0 });
  read = () => client.messages.stream({ model: "claude-haiku-4-5", max_tokens: 1024, messages }).finalMessage();
} else if (kind === "codex") {
  const client = new OpenAI({ apiKey: "test-key", baseURL: `${baseURL}/backend-api/codex`, maxRetries: 0 });
  read = () => client.responses.stream({ model: "gpt-5.6-sol", input: "hi", store: false }).finalResponse();
} else {
  const client = new OpenAI({ apiKey: "test-key", baseURL: `${baseURL}/v1`, maxRetries: 0 });
  read = () => client.chat.completions.stream({ model: "gpt-4o-mini", messages }).finalChatCompletion();
}
await read();  // warm-up
const n = Number(reads);
const start = process.hrtime.bigint();
for (let i = 0; i < n; i++) await read();
process.stdout.write(`${Number(process.hrtime.bigint() - start) / 1e9 / n}\n`);
