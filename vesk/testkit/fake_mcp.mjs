// A small MCP tool server on 127.0.0.1 for the Claude Code CLI tests, built on the
// official TypeScript SDK (streamable HTTP, stateless), behind a bearer check.
// Usage: node fake_mcp.mjs <token> <calls.jsonl>
// One tool, "ping", answers "pong: <text>"; every call goes to the calls file as one
// JSON line {"tool", "arguments", "authorization"}. The first line on standard
// output is the server's URL.
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [token, callsFile] = process.argv.slice(2);
const tools = [{
  name: "ping",
  description: "Answers pong.",
  inputSchema: { type: "object", properties: { text: { type: "string" } } },
}];

function mcpServer(authorization) {
  const server = new Server({ name: "lumetto", version: "0.1.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    appendFileSync(callsFile, JSON.stringify({
      tool: request.params.name, arguments: request.params.arguments ?? {}, authorization,
    }) + "\n");
    return { content: [{ type: "text", text: `pong: ${request.params.arguments?.text ?? ""}` }] };
  });
  return server;
}

const http = createServer(async (req, res) => {
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401).end();
    return;
  }
  if (req.method !== "POST") {
    res.writeHead(405).end();
    return;
  }
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const server = mcpServer(req.headers.authorization);
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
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
