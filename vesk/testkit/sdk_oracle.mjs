// Reads one recorded stream with an official SDK and prints what the SDK
// assembled as one JSON object: text, tool calls with parsed arguments, reasoning
// with signatures, usage and stop reason.
// Usage: node sdk_oracle.mjs <anthropic|openai|gemini|codex> <fixture.sse> [base URL]
// Without a base URL a local server replays the fixture; with one, the SDK asks
// that server (the fake, serving the same fixture).
import http from "node:http";
import fs from "node:fs";
import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";
import { GoogleGenAI } from "@google/genai";

const [kind, fixture, given] = process.argv.slice(2);
let server;
let baseURL = given;
if (!baseURL) {
  const bytes = fs.readFileSync(fixture);
  server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.end(bytes);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  baseURL = `http://127.0.0.1:${server.address().port}`;
}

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
} else if (kind === "openai") {
  const client = new OpenAI({ apiKey: "test-key", baseURL: `${baseURL}/v1`, maxRetries: 0 });
  const completion = await client.chat.completions
    .stream({ model: "gpt-4o-mini", messages: [{ role: "user", content: "hi" }], stream_options: { include_usage: true } })
    .finalChatCompletion();
  const choice = completion.choices[0];
  out = {
    text: choice.message.content ?? "",
    tool_calls: (choice.message.tool_calls ?? []).map((c) => ({
      id: c.id, name: c.function.name, arguments: JSON.parse(c.function.arguments),
    })),
    reasoning: [],
    usage: {
      input_tokens: completion.usage.prompt_tokens,
      output_tokens: completion.usage.completion_tokens,
      cached_tokens: completion.usage.prompt_tokens_details?.cached_tokens ?? 0,
    },
    stop_reason: choice.finish_reason,
  };
} else if (kind === "gemini") {
  const ai = new GoogleGenAI({ apiKey: "test-key", httpOptions: { baseUrl: baseURL } });
  const stream = await ai.models.generateContentStream({ model: "gemini-3.8-flash", contents: "hi" });
  let text = "";
  const calls = [];
  let usage = {};
  let finish = "";
  for await (const chunk of stream) {
    text += chunk.text ?? "";
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (part.functionCall) {
        calls.push({ id: part.functionCall.id ?? "", name: part.functionCall.name,
                     arguments: part.functionCall.args ?? {}, signature: part.thoughtSignature ?? "" });
      }
    }
    if (chunk.usageMetadata) usage = chunk.usageMetadata;
    finish = chunk.candidates?.[0]?.finishReason ?? finish;
  }
  out = {
    text,
    tool_calls: calls,
    reasoning: [],
    usage: {
      input_tokens: usage.promptTokenCount ?? 0,
      output_tokens: (usage.candidatesTokenCount ?? 0) + (usage.thoughtsTokenCount ?? 0),
    },
    stop_reason: finish,
  };
} else if (kind === "codex") {
  // The Responses stream of the ChatGPT Codex endpoint.
  const client = new OpenAI({ apiKey: "test-key", baseURL: `${baseURL}/codex`, maxRetries: 0 });
  const response = await client.responses.stream({ model: "gpt-5.6-sol", input: "hi", store: false }).finalResponse();
  out = {
    text: response.output_text,
    tool_calls: (response.output ?? []).filter((i) => i.type === "function_call").map((i) => ({
      id: i.call_id, name: i.name, arguments: JSON.parse(i.arguments),
    })),
    reasoning: [],
    usage: {
      input_tokens: response.usage?.input_tokens ?? 0,
      output_tokens: response.usage?.output_tokens ?? 0,
      cached_tokens: response.usage?.input_tokens_details?.cached_tokens ?? 0,
    },
    stop_reason: response.status,
  };
} else {
  throw new Error(`unknown kind ${kind}`);
}
process.stdout.write(JSON.stringify(out));
server?.close();
