// The floor of mcp_bench: the official TypeScript SDK's stateless Streamable
// HTTP server (a fresh server and transport per request, JSON replies)
// answering one trivial tool. Listens on 127.0.0.1 on a free port and prints
// the port on its first line; stops when its standard input closes.
//
// Usage: node mcp_bench_sdk_server.mjs <node_modules folder holding the SDK>
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = process.argv[2];
const sdk = (file) => import(pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', file)).href);
const { McpServer } = await sdk('server/mcp.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');

function makeServer() {
  const server = new McpServer({ name: 'sdk-floor', version: '1.0.0' });
  server.registerTool('ping_tool', { description: 'Answers pong.' }, async () => ({
    content: [{ type: 'text', text: 'pong' }],
  }));
  return server;
}

const listener = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      res.writeHead(400).end();
      return;
    }
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  });
});
listener.keepAliveTimeout = 60000;
listener.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${listener.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
