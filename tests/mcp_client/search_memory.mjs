// Drives search_memory with the official TypeScript MCP client over
// Streamable HTTP: list the tools (the client compiles every output schema
// and checks each structured result against its tool's), search in the
// json and the text form, read around the best hit, send a bad mode, and
// call a tool that answers with a tool error (the client checks an error's
// structured content against the schema too).
// Prints one JSON line with what the server answered. Talks to 127.0.0.1 only.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

// The mode of the json search: semantic unless named (a server without the
// real model makes no semantic hits of its own).
const [address, token, query, mode = 'semantic'] = process.argv.slice(2);
const url = new URL(address);
if (url.hostname !== '127.0.0.1') throw new Error(`refusing to talk to ${url.hostname}`);

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
transport.onerror = () => {};
const client = new Client({ name: 'sdk-search-client', version: '1.0.0' });
await client.connect(transport);

// A refusal: the protocol error the call threw, or the failed tool result
// (as protocol 2025-11-25 answers a refused argument).
async function failure(promise) {
  try {
    const result = await promise;
    return result.isError ? result : null;
  } catch (error) {
    return { code: error.code, message: error.message };
  }
}

const tools = await client.listTools();
const json = await client.callTool({ name: 'search_memory', arguments: { query, mode, limit: 2 } });
const text = await client.callTool({ name: 'search_memory', arguments: { query, response_format: 'text' } });
const best = json.structuredContent.results[0];
const around = await client.callTool({
  name: 'fetch_document',
  arguments: { around_chunk: best.chunk_id, before: 1, after: 1 },
});
const badMode = await failure(client.callTool({ name: 'search_memory', arguments: { query, mode: 'fuzzy' } }));
let toolError;
try {
  toolError = await client.callTool({ name: 'get_task_context', arguments: { task_id: 'task-none' } });
} catch (error) {
  toolError = { thrown: error.message };
}
await client.close();

process.stdout.write(
  JSON.stringify({
    toolNames: tools.tools.map((t) => t.name),
    json,
    text,
    around: around.structuredContent,
    badMode,
    toolError,
  }) + '\n',
);
