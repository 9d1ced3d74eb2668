// Drives the connector with the official TypeScript MCP client over both
// transports at once: one client over Streamable HTTP ("/mcp"), one over
// SSE ("/sse" + "/message"). Both list tools and prompts; then the script
// prints one JSON line with what they saw, waits for a notification pushed
// on the SSE client's stream (the test pushes it after reading that line),
// and prints a second line with it. Talks to 127.0.0.1 only.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [base] = process.argv.slice(2);
const origin = new URL(base);
if (origin.hostname !== '127.0.0.1') throw new Error(`refusing to talk to ${origin.hostname}`);

async function connect(name, transport) {
  const client = new Client({ name, version: '1.0.0' });
  const received = [];
  let wake = () => {};
  client.fallbackNotificationHandler = async (notification) => {
    received.push(notification);
    wake();
  };
  await client.connect(transport);
  const next = (ms) =>
    new Promise((resolve) => {
      if (received.length) return resolve(received.shift());
      const timer = setTimeout(() => resolve(null), ms);
      wake = () => {
        clearTimeout(timer);
        resolve(received.shift());
      };
    });
  return { client, transport, next };
}

async function lists(side) {
  return {
    tools: (await side.client.listTools()).tools.map((tool) => tool.name),
    prompts: (await side.client.listPrompts()).prompts.map((prompt) => prompt.name),
  };
}

const streamable = await connect('sdk-streamable', new StreamableHTTPClientTransport(new URL('/mcp', base)));
const sse = await connect('sdk-sse', new SSEClientTransport(new URL('/sse', base)));

process.stdout.write(
  JSON.stringify({
    streamable: { ...(await lists(streamable)), sessionId: streamable.transport.sessionId },
    sse: { ...(await lists(sse)), server: sse.client.getServerVersion() },
  }) + '\n',
);

const notification = await sse.next(15000);
process.stdout.write(JSON.stringify({ notification }) + '\n');

await streamable.client.close();
await sse.client.close();
