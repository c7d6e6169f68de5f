// A fake of the LLM services and the OpenAI sign-in service on 127.0.0.1 for
// the library's tests. Usage: node fake_llm.mjs <script.json>
//
// The script: {"capture": "<file>", "routes": {"POST /oauth/token": [reply, ...]}}.
// Routes match the method and the path (a query string is ignored). Replies are
// used in order; the last one repeats. A reply:
//   {"status": 200, "headers": {...}, "body": "text" | {json},
//    "chunks": [{"data": "...", "delay_ms": 10}],  // sent in parts instead of body
//    "stall_ms": 0,                                  // wait before the head
//    "cut": true,                                    // close after the chunks, mid-body
//    "repeat": {"data": "...", "count": 1000},       // a long body, written in pieces
//    "file": "fixtures/x.sse", "chunk_bytes": 512}   // a recorded body (path from this folder
//                                                    // or absolute), in pieces of that size
// Texts may hold ${header:name} and ${body}, filled from the request.
// Every request goes to the capture file as one JSON line:
// {"method", "path", "query", "headers", "body"}; a reply the client closed
// before its end adds {"closed": "<path>"}.
// The first line on standard output is the port.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";

const script = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const queues = new Map(Object.entries(script.routes ?? {}).map(([k, v]) => [k, [...v]]));

function fill(text, req, body) {
  return text.replace(/\$\{header:([^}]+)\}/g, (_, name) => req.headers[name.toLowerCase()] ?? "")
             .replace(/\$\{body\}/g, body);
}

// Writes a piece, waiting while the client is slow (or until it goes away).
async function send(res, piece) {
  if (res.write(piece) || res.destroyed) return;
  await new Promise((r) => { res.once("drain", r); res.once("close", r); });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", async () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const url = new URL(req.url, "http://127.0.0.1");
    if (script.capture) {
      fs.appendFileSync(script.capture, JSON.stringify({
        method: req.method, path: url.pathname, query: url.search.slice(1), headers: req.headers, body,
      }) + "\n");
    }
    const queue = queues.get(`${req.method} ${url.pathname}`);
    if (!queue || queue.length === 0) {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: `no route for ${req.method} ${url.pathname}` } }));
      return;
    }
    const reply = queue.length > 1 ? queue.shift() : queue[0];
    if (reply.stall_ms) await new Promise((r) => setTimeout(r, reply.stall_ms));
    if (res.destroyed) return;
    const headers = { ...(reply.headers ?? {}) };
    res.on("close", () => {
      if (!res.writableFinished && script.capture) {
        fs.appendFileSync(script.capture, JSON.stringify({ closed: url.pathname }) + "\n");
      }
    });
    if (reply.chunks || reply.repeat || reply.cut || reply.file) {
      res.writeHead(reply.status ?? 200, headers);
      if (reply.file) {
        const bytes = fs.readFileSync(path.resolve(path.dirname(new URL(import.meta.url).pathname), reply.file));
        const size = reply.chunk_bytes ?? bytes.length;
        for (let at = 0; at < bytes.length && !res.destroyed; at += size) {
          await send(res, bytes.subarray(at, at + size));
        }
      }
      for (const chunk of reply.chunks ?? []) {
        if (chunk.delay_ms) await new Promise((r) => setTimeout(r, chunk.delay_ms));
        if (res.destroyed) return;
        res.write(fill(chunk.data, req, body));
      }
      if (reply.repeat) {
        const piece = Buffer.from(reply.repeat.data);
        for (let i = 0; i < reply.repeat.count && !res.destroyed; i++) {
          await send(res, piece);
        }
      }
      if (reply.cut) {
        res.socket?.destroy();
        return;
      }
      res.end();
      return;
    }
    let text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body ?? {});
    text = fill(text, req, body);
    if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) {
      headers["content-type"] = "application/json";
    }
    res.writeHead(reply.status ?? 200, headers);
    res.end(text);
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
// Ends with its parent: standard input closes when the test program goes away.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
