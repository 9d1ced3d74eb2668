// An agent that keeps writing: creates a task every `interval` ms with the
// official TypeScript MCP client over Streamable HTTP, until the file
// `stopFile` appears, and times each call from asking to its answer. With
// "search" after the stop file it keeps searching instead (search_memory),
// for "harbour note N" or, when given, each of the queries ("a|b|c") in turn.
// Usage: node create_tasks_steadily.mjs <http://127.0.0.1:port/mcp> <token> <interval ms> <stopFile> [search [queries]]
// Prints one JSON line: {calls, failed, slowest_ms, failures: [first texts],
// durations_ms: [each call's time, in order], started_ms: [each call's
// start, Unix time in ms]}.
// Talks to 127.0.0.1 only.
import { existsSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [address, token, interval, stopFile, what, queryList] = process.argv.slice(2);
const queries = queryList ? queryList.split('|') : null;
const searching = what === 'search';
const url = new URL(address);
if (url.hostname !== '127.0.0.1') throw new Error(`refusing to talk to ${url.hostname}`);

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
transport.onerror = () => {};
const client = new Client({ name: searching ? 'steady-searcher' : 'steady-task-writer', version: '1.0.0' });
await client.connect(transport);
await client.listTools();

let calls = 0;
let failed = 0;
let slowest = 0;
const failures = [];
const durations = [];
const started = [];
while (!existsSync(stopFile)) {
  const asked = performance.now();
  started.push(Date.now());
  let failure = null;
  try {
    const result = await client.callTool(
      searching
        ? {
            name: 'search_memory',
            arguments: { query: queries ? queries[calls % queries.length] : `harbour note ${calls % 50}`, limit: 10 },
          }
        : { name: 'create_task', arguments: { title: `Call the harbour master (${calls})` } },
    );
    if (result.isError) failure = JSON.stringify(result.content);
  } catch (error) {
    failure = String(error.message ?? error);
  }
  const took = performance.now() - asked;
  slowest = Math.max(slowest, took);
  durations.push(Math.round(took * 10) / 10);
  calls += 1;
  if (failure !== null) {
    failed += 1;
    if (failures.length < 5) failures.push(failure);
  }
  await sleep(Number(interval));
}
await client.close();
process.stdout.write(JSON.stringify({ calls, failed, slowest_ms: Math.round(slowest), failures, durations_ms: durations, started_ms: started }) + '\n');
