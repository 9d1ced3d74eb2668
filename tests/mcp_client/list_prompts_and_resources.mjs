// Drives the connector with the official TypeScript MCP client over
// Streamable HTTP: initialise, list prompts and resources, get a prompt, read
// a resource, and try a read without the token. Prints one JSON line with
// what the server answered. Talks to 127.0.0.1 only.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [address, token] = process.argv.slice(2);
const url = new URL(address);
if (url.hostname !== '127.0.0.1') throw new Error(`refusing to talk to ${url.hostname}`);

async function connect(headers) {
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  // The optional listening stream is not part of this run.
  transport.onerror = () => {};
  const client = new Client({ name: 'sdk-test-client', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

async function failure(promise) {
  try {
    await promise;
    return null;
  } catch (error) {
    return { code: error.code, message: error.message };
  }
}

const withToken = await connect({ Authorization: `Bearer ${token}` });
const out = {
  serverVersion: withToken.client.getServerVersion(),
  capabilities: withToken.client.getServerCapabilities(),
  instructions: withToken.client.getInstructions(),
  sessionId: withToken.transport.sessionId,
  prompts: await withToken.client.listPrompts(),
  resources: await withToken.client.listResources(),
  prompt: await withToken.client.getPrompt({ name: 'seed_facts', arguments: { domain: 'health' } }),
  resource: await withToken.client.readResource({ uri: 'vault://documents/notes.md' }),
  missingResource: await failure(withToken.client.readResource({ uri: 'vault://documents/none.md' })),
};
await withToken.client.close();

const anonymous = await connect({});
out.refused = await failure(anonymous.client.getPrompt({ name: 'seed_facts' }));
await anonymous.client.close();

process.stdout.write(JSON.stringify(out) + '\n');
