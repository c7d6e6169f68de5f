// The texts that register the bridge program with an outside AI client.

/** A path inside a shell's double quotes: the four characters special there are escaped. */
export const shellQuoted = (path: string): string => '"' + path.replace(/[\\"$`]/g, '\\$&') + '"';

export const claudeCodeSnippet = (bridgePath: string): string =>
  'claude mcp remove lumetto 2>/dev/null; claude mcp add lumetto -- ' + shellQuoted(bridgePath);

export const claudeDesktopSnippet = (bridgePath: string): string =>
  JSON.stringify({ mcpServers: { lumetto: { command: bridgePath } } }, null, 2);
