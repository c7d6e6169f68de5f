// The fake Anthropic service of vesk/testkit for the chat suites: its event streams and a
// running fake with its captured requests.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { withTimeout } from './harness.mjs';

const fakeLlm = new URL('../../vesk/testkit/fake_llm.mjs', import.meta.url).pathname;

// One Anthropic event stream: streamed text pieces (each after a pause of `delay` ms), then tool calls.
export function anthropicTurn({ text = [], calls = [], stop = 'end_turn', input = 1200, output = 80, delay = 120 }) {
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`;
  const chunks = [{ data: event('message_start', { message: { id: 'msg', role: 'assistant', usage: { input_tokens: input } } }) }];
  let index = 0;
  if (text.length > 0) {
    chunks.push({ data: event('content_block_start', { index, content_block: { type: 'text', text: '' } }) });
    for (const piece of text) {
      chunks.push({ data: event('content_block_delta', { index, delta: { type: 'text_delta', text: piece } }), delay_ms: delay });
    }
    chunks.push({ data: event('content_block_stop', { index }) });
    index += 1;
  }
  for (const call of calls) {
    chunks.push({ data: event('content_block_start', { index, content_block: { type: 'tool_use', id: `call_${index}`, name: call.name, input: {} } }) });
    chunks.push({ data: event('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(call.input) } }) });
    chunks.push({ data: event('content_block_stop', { index }) });
    index += 1;
  }
  chunks.push({ data: event('message_delta', { delta: { stop_reason: stop }, usage: { output_tokens: output } }) });
  chunks.push({ data: event('message_stop', {}) });
  return { status: 200, headers: { 'content-type': 'text/event-stream' }, chunks };
}

// Starts the fake with its routes; resolves with its base URL, the capture file and a stop.
export async function startFake(routes) {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-fake-llm-'));
  const capture = join(folder, 'capture.jsonl');
  const script = join(folder, 'script.json');
  writeFileSync(script, JSON.stringify({ capture, routes }));
  const child = spawn(process.execPath, [fakeLlm, script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await withTimeout(
    new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve)),
    10000, 'fake_llm start');
  const requests = () => {
    try {
      return readFileSync(capture, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
    } catch {
      return [];
    }
  };
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    stop() {
      child.stdin.end();
      child.kill('SIGTERM');
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
