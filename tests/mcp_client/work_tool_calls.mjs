// Calls a list of tools in order with the official TypeScript MCP client
// over Streamable HTTP and prints one JSON line: {results: [...]}, each the
// tool's result, or {thrown} when the client refused it (a structured
// result that does not match the tool's declared output schema is refused
// by the client, since it lists the tools first and compiles their schemas).
// Arguments: server address, bearer token, a JSON file [{name, arguments}].
// Talks to 127.0.0.1 only.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [address, token, callsFile] = process.argv.slice(2);
const url = new URL(address);
if (url.hostname !== '127.0.0.1') throw new Error(`refusing to talk to ${url.hostname}`);
const calls = JSON.parse(readFileSync(callsFile, 'utf8'));

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
transport.onerror = () => {};
const client = new Client({ name: 'call-tools-client', version: '1.0.0' });
await client.connect(transport);
await client.listTools();

const results = [];
for (const call of calls) {
  try {
    results.push(await client.callTool({ name: call.name, arguments: call.arguments ?? {} }));
  } catch (error) {
    results.push({ thrown: error.message, code: error.code ?? null });
  }
}
await client.close();
process.stdout.write(JSON.stringify({ results }) + '\n');
