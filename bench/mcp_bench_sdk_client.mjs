// The agent's side of mcp_bench: the official TypeScript SDK's client over
// Streamable HTTP, as an agent uses it (connect, list the tools, so that the
// client checks each structured result against its tool's output schema,
// then call one tool back to back). Prints one JSON line: the latency of
// every call in milliseconds and the number of calls that failed.
// Talks to 127.0.0.1 only.
//
// Usage: node mcp_bench_sdk_client.mjs <node_modules folder holding the SDK> <url> <token or "-"> <tool>
//        <file of a JSON array of arguments, one object per call, used in turn> <seconds>
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, address, token, tool, argumentsFile, seconds] = process.argv.slice(2);
const url = new URL(address);
if (url.hostname !== '127.0.0.1') throw new Error(`refusing to talk to ${url.hostname}`);
const sdk = (file) => import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const headers = token === '-' ? {} : { Authorization: `Bearer ${token}` };
const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
transport.onerror = () => {};
const client = new Client({ name: 'bench-agent', version: '1.0.0' });
await client.connect(transport);
await client.listTools();

const calls = JSON.parse(readFileSync(argumentsFile, 'utf8'));
const latencies = [];
let failures = 0;
const run = async (until, keep) => {
  for (let n = 0; performance.now() < until; ++n) {
    const start = performance.now();
    try {
      const result = await client.callTool({ name: tool, arguments: calls[n % calls.length] });
      const ms = performance.now() - start;
      if (result.isError) ++failures;
      else if (keep) latencies.push(ms);
    } catch {
      ++failures;
    }
  }
};
await run(performance.now() + 500, false);  // warm-up
await run(performance.now() + Number(seconds) * 1000, true);
await client.close();
process.stdout.write(JSON.stringify({ latencies, failures }) + '\n');
