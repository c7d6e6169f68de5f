// @vitest-environment node
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { claudeCodeSnippet, claudeDesktopSnippet, shellQuoted } from './snippets';

const paths = [
  '/opt/Lumetto/lumetto-mcp',
  '/home/kim/My Apps/lumetto-mcp',
  '/tmp/a"b$HOME`id`\\c/lumetto-mcp',
  "/tmp/it's/lumetto-mcp",
];

describe('bridge snippets', () => {
  it.each(paths)('bash reads %s back unchanged from the double quotes', (path) => {
    expect(execFileSync('/bin/bash', ['-c', 'printf %s ' + shellQuoted(path)]).toString()).toBe(path);
  });

  it('the Claude Code line', () => {
    expect(claudeCodeSnippet('/a b/lumetto-mcp')).toBe(
      'claude mcp remove lumetto 2>/dev/null; claude mcp add lumetto -- "/a b/lumetto-mcp"',
    );
  });

  it.each(paths)('the Claude Desktop JSON parses back to %s', (path) => {
    expect(JSON.parse(claudeDesktopSnippet(path))).toEqual({ mcpServers: { lumetto: { command: path } } });
  });

  it('the Claude Desktop JSON has one key per line, two spaces deep', () => {
    expect(claudeDesktopSnippet('/x')).toBe(
      '{\n  "mcpServers": {\n    "lumetto": {\n      "command": "/x"\n    }\n  }\n}',
    );
  });
});
