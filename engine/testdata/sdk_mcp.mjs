// An MCP tool server on 127.0.0.1 built on the official TypeScript SDK (streamable
// HTTP, stateless) behind a bearer check, for the engine's MCP client tests.
// Usage: node sdk_mcp.mjs <token> <requests.jsonl> <json|sse>
// Every HTTP request goes to the requests file as one JSON line {"rpc", "authorization",
// "version", "origin", "accept"} (the method of a reply the client closed early goes to <requests.jsonl>.dropped); "json" answers with JSON bodies, "sse" with event streams.
// The first line on standard output is the server's URL.
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [token, requestsFile, mode] = process.argv.slice(2);
// The smallest JPEG start and end markers, enough to be told apart from text.
const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0xff, 0xd9]);
const tools = [
  { name: "pictures", description: "Two texts and a picture.", inputSchema: { type: "object", properties: {} } },
  { name: "long", description: "A long text.", inputSchema: { type: "object", required: ["n"], properties: { n: { type: "integer" } } } },
  { name: "bare", description: "No schema." },
  { name: "huge", description: "A reply over 64 MiB.", inputSchema: { type: "object" } },
  { name: "fails", description: "A tool failure.", inputSchema: { type: "object" } },
  { name: "flaky", description: "Fails when asked to.", inputSchema: { type: "object", properties: { fail: { type: "boolean" } } } },
  { name: "slow", description: "Answers after 30 seconds.", inputSchema: { type: "object" } },
  { name: "broken", description: "Answers with a protocol error.", inputSchema: { type: "object" } },
];

function mcpServer() {
  const server = new Server({ name: "sdk-fake", version: "1.0.0" },
                             { capabilities: { tools: {} }, instructions: "Use the fake tools." });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args } = request.params;
    switch (name) {
      case "pictures":
        return { content: [
          { type: "text", text: "a" },
          { type: "audio", data: "AAAA", mimeType: "audio/wav" },
          { type: "image", data: jpeg.toString("base64"), mimeType: "image/jpeg" },
          { type: "text", text: "b" },
        ] };
      case "long":
        return { content: [{ type: "text", text: "가".repeat(args?.n ?? 30000) }] };
      case "huge":
        return { content: [{ type: "text", text: "x".repeat(64 * 1024 * 1024) }] };
      case "fails":
        return { content: [{ type: "text", text: "the photo is gone" }], isError: true };
      case "flaky":
        return args?.fail ? { content: [{ type: "text", text: "asked to fail" }], isError: true }
                          : { content: [] };
      case "broken":
        throw new Error("the tool broke");
      case "slow":
        await new Promise((r) => setTimeout(r, 30000));
        return { content: [{ type: "text", text: "late" }] };
      default:
        return { content: [{ type: "text", text: JSON.stringify(args ?? null) }] };
    }
  });
  return server;
}

const http = createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString("utf8");
  let body;
  try { body = JSON.parse(text); } catch { body = undefined; }
  appendFileSync(requestsFile, JSON.stringify({
    http: req.method,
    rpc: body?.method ?? null,
    arguments: body?.params?.arguments ?? null,
    authorization: req.headers.authorization ?? null,
    version: req.headers["mcp-protocol-version"] ?? null,
    origin: req.headers.origin ?? null,
    accept: req.headers.accept ?? null,
  }) + "\n");
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401).end();
    return;
  }
  res.on("close", () => {
    // A request the client gave up on before its answer.
    if (!res.writableFinished) appendFileSync(`${requestsFile}.dropped`, `${body?.method ?? null}\n`);
  });
  const server = mcpServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: mode === "json" });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
http.listen(0, "127.0.0.1", () => {
  process.stdout.write(`http://127.0.0.1:${http.address().port}/mcp\n`);
});
// Ends with its parent: standard input closes when the test program goes away.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
