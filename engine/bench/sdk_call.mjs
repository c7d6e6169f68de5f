// The peer of BM_SessionCall_ListPhotos: @modelcontextprotocol/sdk's client calls
// list_photos `count` times over one connection and prints the mean seconds per call.
// Usage: node sdk_call.mjs <url> <token> <count>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, count] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
for (let i = 0; i < 20; ++i) await client.callTool({ name: "list_photos", arguments: {} });  // warm up
const start = process.hrtime.bigint();
for (let i = 0; i < Number(count); ++i) {
  const result = await client.callTool({ name: "list_photos", arguments: {} });
  if (result.isError) throw new Error("list_photos failed");
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(`${seconds / Number(count)}\n`);
await client.close();
