// Runs a script of tool calls with the official TypeScript MCP client over
// Streamable HTTP, one client per bearer token. Each client lists the tools
// first, so the SDK compiles every output schema and checks each structured
// result against its tool's. A step is {token, name, arguments} or
// {parallel: [steps]} (sent at once, to race). A step whose call is refused
// with a JSON-RPC error records {rpcError: {code, message}}.
// A step {token, method, params} asks for a list (tools/list or
// resources/list) with those params; a step {token, raw} sends the JSON-RPC
// message `raw` as it is on the client's session and records the body the
// server answered with as {reply}.
// Usage: node call_tools.mjs <http://127.0.0.1:port/mcp> <steps.json>
// Prints one JSON line: {results: [...]} in step order. Talks to 127.0.0.1 only.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [address, stepsFile] = process.argv.slice(2);
const url = new URL(address);
if (url.hostname !== '127.0.0.1') throw new Error(`refusing to talk to ${url.hostname}`);
const steps = JSON.parse(readFileSync(stepsFile, 'utf8'));

// The body of the last reply to a POST, which the client may not accept as
// a message (a reply to a null id is none).
let lastPostBody = null;
async function recordingFetch(input, init) {
  const response = await fetch(input, init);
  if (init?.method === 'POST') lastPostBody = await response.clone().text();
  return response;
}

const clients = new Map();
async function clientFor(token) {
  if (!clients.has(token)) {
    const transport = new StreamableHTTPClientTransport(url, {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
      fetch: recordingFetch,
    });
    transport.onerror = () => {};
    const client = new Client({ name: 'work-tools-client', version: '1.0.0' });
    await client.connect(transport);
    await client.listTools();
    clients.set(token, { client, transport });
  }
  return clients.get(token);
}

const lists = {
  'tools/list': (client, params) => client.listTools(params),
  'resources/list': (client, params) => client.listResources(params),
};

async function run(step) {
  if (step.parallel) return Promise.all(step.parallel.map(run));
  const { client, transport } = await clientFor(step.token);
  if (step.raw) {
    lastPostBody = null;
    await transport.send(step.raw).catch(() => {});
    return { reply: lastPostBody === null ? null : JSON.parse(lastPostBody) };
  }
  try {
    if (step.method) return await lists[step.method](client, step.params ?? {});
    return await client.callTool({ name: step.name, arguments: step.arguments ?? {} });
  } catch (error) {
    return { rpcError: { code: error.code, message: error.message } };
  }
}

const results = [];
for (const step of steps) results.push(await run(step));
for (const { client } of clients.values()) await client.close();
process.stdout.write(JSON.stringify({ results }) + '\n');
