// Drives `morvane-backend mcp` with the stock MCP client, so that the server
// is checked against a real client's framing, handshake and error handling,
// not only against our own expectations.
//
// Usage: node client_test.mjs <path to morvane-backend>   (or MORVANE_BIN)

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const providers = path.resolve(here, '../fixtures/providers');

const bin = process.argv[2] || process.env.MORVANE_BIN;
if (!bin) {
  console.error('usage: node client_test.mjs <morvane-backend binary> (or set MORVANE_BIN)');
  process.exit(2);
}
const binary = path.resolve(bin);
if (!fs.existsSync(binary)) {
  console.error(`mcp-client: no binary at ${binary}`);
  process.exit(2);
}

// Only a bound so that a hang fails instead of blocking the suite.
const overall = setTimeout(() => {
  fail(new Error('gave up after 60 s'));
}, 60_000);
overall.unref();

const storeRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-mcp-client-'));
const sessions = [];
const grandchildren = [];
let step = 'start';

// The transport passes on only a few variables; a sanitized build should
// still run under the settings the suite chose.
const sanitizerEnv = Object.fromEntries(
  ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']
    .filter((name) => process.env[name] !== undefined)
    .map((name) => [name, process.env[name]]));

// One server process with its own environment, plus what went over the wire,
// so that a failure can show what the server actually sent.
async function startServer(provider) {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp', '--store-root', storeRoot],
    env: { ...sanitizerEnv, MORVANE_CLAUDE_BIN: path.join(providers, provider) },
    stderr: 'pipe',
  });
  const session = { provider, transport, sent: [], received: [], errors: [], stderr: '', exit: null };
  transport.stderr.on('data', (chunk) => { session.stderr += chunk; });
  const send = transport.send.bind(transport);
  transport.send = (message, options) => { session.sent.push(message); return send(message, options); };
  // The client keeps a handler set before connect and calls it first.
  transport.onmessage = (message) => { session.received.push(message); };

  const client = new Client({ name: 'morvane-mcp-client-test', version: '0.0.0' });
  client.onerror = (error) => { session.errors.push(error); };
  session.client = client;
  sessions.push(session);
  await client.connect(transport);

  // The transport keeps the child private; its exit status is the only way
  // to tell an exit on end of input from the client's fallback SIGTERM.
  const child = transport._process;
  assert.ok(child, 'transport exposes no child process');
  session.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => { session.exit = { code, signal }; resolve(session.exit); });
  });
  return session;
}

// Every tool answers with one text item holding a JSON document.
function payload(result) {
  assert.equal(result.isError, undefined, `tool reported an error: ${JSON.stringify(result)}`);
  assert.equal(result.content.length, 1, `expected one content item: ${JSON.stringify(result)}`);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

async function call(session, name, args) {
  return payload(await session.client.callTool({ name, arguments: args }));
}

function expectMcpError(code, message) {
  return (error) => {
    assert.ok(error instanceof McpError, `expected McpError, got ${error}`);
    assert.equal(error.code, code);
    assert.equal(error.message, `MCP error ${code}: ${message}`);
    return true;
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, predicate, limitMs = 20_000) {
  const deadline = Date.now() + limitMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Here pid 1 may never reap orphans, so a zombie has finished all the same.
function gone(pid) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    if (error.code === 'ESRCH') return true;
    throw error;
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

async function cleanup() {
  for (const session of sessions) {
    await session.client.close().catch(() => {});
  }
  for (const pid of grandchildren) {
    if (!gone(pid)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
  fs.rmSync(storeRoot, { recursive: true, force: true });
}

async function fail(error) {
  console.error(`mcp-client: FAILED at step "${step}"`);
  console.error(error && error.stack ? error.stack : String(error));
  for (const session of sessions) {
    console.error(`--- server with ${session.provider}: last messages received`);
    for (const message of session.received.slice(-5)) console.error(JSON.stringify(message).slice(0, 2000));
    for (const error of session.errors) console.error(`client error: ${error}`);
    if (session.stderr) console.error(`--- its stderr:\n${session.stderr}`);
  }
  await cleanup().catch(() => {});
  process.exit(1);
}

async function main() {
  step = 'initialize';
  const server = await startServer('claude_stream.sh');
  const init = server.sent.find((m) => m.method === 'initialize');
  assert.equal(init.params.protocolVersion, LATEST_PROTOCOL_VERSION);
  assert.notEqual(LATEST_PROTOCOL_VERSION, '2024-11-05', 'the client should ask for a newer version');
  const initReply = server.received.find((m) => m.id === init.id);
  assert.equal(initReply.result.protocolVersion, '2024-11-05');
  assert.deepEqual(server.client.getServerVersion(), { name: 'morvane-backend', version: '0.1.0' });
  assert.equal(typeof server.client.getServerCapabilities().tools, 'object');
  assert.ok(server.sent.some((m) => m.method === 'notifications/initialized'));

  step = 'tools/list';
  const { tools } = await server.client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'morvane_submit', 'morvane_run', 'morvane_run_normalized', 'morvane_status',
    'morvane_wait', 'morvane_wait_normalized', 'morvane_logs', 'morvane_cancel', 'morvane_list',
    'morvane_usage',
    'morvane_queue',
    'morvane_retry',
  ]);
  const submitSchema = tools[0].inputSchema;
  assert.equal(submitSchema.type, 'object');
  // 42 request members, follow_up, after, labels, launcher and slurm_args.
  assert.equal(Object.keys(submitSchema.properties).length, 47);
  assert.deepEqual(submitSchema.required, ['provider', 'task']);

  step = 'queue';
  const limited = await call(server, 'morvane_queue', { max_running: 2, provider: 'gemini' });
  assert.deepEqual(limited.limits, { total: null, claude: null, codex: null, gemini: 2 });
  const unlimited = await call(server, 'morvane_queue', { max_running: 0, provider: 'gemini' });
  assert.equal(unlimited.limits.gemini, null);

  step = 'submit, wait, logs';
  const submitted = await call(server, 'morvane_submit', { provider: 'claude', task: 'hello' });
  assert.equal(submitted.status, 'running');
  assert.match(submitted.task_id, /^\d+$/);
  const waited = await call(server, 'morvane_wait', { task_id: submitted.task_id, timeout_seconds: 30 });
  assert.equal(waited.task_id, submitted.task_id);
  assert.equal(waited.status, 'succeeded');
  assert.equal(waited.result, 'finished: hello');
  const logs = await call(server, 'morvane_logs', { task_id: submitted.task_id });
  assert.match(logs.stdout, /finished: hello/);

  step = 'several waits, a tail, retry';
  const second = await call(server, 'morvane_submit', { provider: 'claude', task: 'two', labels: ['b'] });
  const both = await call(server, 'morvane_wait', {
    task_id: second.task_id, task_ids: [submitted.task_id], timeout_seconds: 30,
  });
  assert.deepEqual(both.map((r) => r.task_id), [second.task_id, submitted.task_id]);
  assert.deepEqual(both[0].labels, ['b']);
  const first = await call(server, 'morvane_wait', { task_ids: [second.task_id], any: true });
  assert.equal(first.task_id, second.task_id);
  const tail = await call(server, 'morvane_logs', { task_id: 'last', tail: 1 });
  assert.equal(tail.task_id, second.task_id);
  assert.equal(tail.stdout_truncated, true);
  assert.equal(tail.stdout.split('\n').filter((l) => l).length, 1);
  const retried = await call(server, 'morvane_retry', { task_id: second.task_id });
  assert.notEqual(retried.task_id, second.task_id);
  const again = await call(server, 'morvane_wait', { task_id: retried.task_id, timeout_seconds: 30 });
  assert.equal(again.result, 'finished: two');

  step = 'run, run_normalized';
  const ran = await call(server, 'morvane_run', { provider: 'claude', task: 'again' });
  assert.equal(ran.status, 'succeeded');
  assert.equal(ran.result, 'finished: again');
  const normalized = await call(server, 'morvane_run_normalized', { provider: 'claude', task: 'again' });
  assert.deepEqual(Object.keys(normalized).sort(), [
    'error', 'exit_code', 'normalized_result', 'normalized_result_path', 'provider', 'session_id',
    'status', 'task_id', 'usage',
  ]);
  assert.equal(normalized.status, 'succeeded');
  assert.equal(normalized.provider, 'claude');
  assert.equal(normalized.exit_code, 0);
  assert.equal(normalized.normalized_result.final_text, 'finished: again');
  assert.ok(fs.existsSync(normalized.normalized_result_path));

  step = 'list';
  const listed = await call(server, 'morvane_list', { status: ['succeeded'], limit: 2 });
  assert.deepEqual(listed.tasks.map((t) => t.task_id), [normalized.task_id, ran.task_id]);
  assert.equal(listed.tasks[1].task, 'again');

  step = 'cancel';
  // The worker takes the provider from the server's environment, hence a
  // second server for the hanging stand-in.
  const hanging = await startServer('sleeper.sh');
  const marker = path.join(storeRoot, 'grandchild.pid');
  const long = await call(hanging, 'morvane_submit', { provider: 'claude', task: marker });
  assert.equal(long.status, 'running');
  await until('the stand-in to start', () => fs.existsSync(marker));
  const grandchild = Number(fs.readFileSync(marker, 'utf8').trim());
  assert.ok(grandchild > 0, 'marker holds no pid');
  grandchildren.push(grandchild);
  assert.ok(!gone(grandchild), 'grandchild already gone before cancel');
  const cancelled = await call(hanging, 'morvane_cancel', { task_id: long.task_id });
  assert.equal(cancelled.task_id, long.task_id);
  assert.equal(cancelled.status, 'cancelled');
  await until(`grandchild ${grandchild} to end`, () => gone(grandchild), 10_000);
  const after = await call(hanging, 'morvane_status', { task_id: long.task_id });
  assert.equal(after.status, 'cancelled');

  step = 'progress';
  // A run of about 8 s under a client time-out of 3 s that progress renews.
  const ticking = await startServer('ticker.sh');
  const progress = [];
  const ticked = payload(await ticking.client.callTool(
    { name: 'morvane_run', arguments: { provider: 'claude', task: '27' } }, undefined,
    { timeout: 3000, resetTimeoutOnProgress: true, onprogress: (p) => progress.push(p) }));
  assert.equal(ticked.status, 'succeeded');
  assert.match(ticked.result, /tick 27$/);
  assert.ok(progress.length >= 3, `only ${progress.length} progress notifications`);
  for (let i = 1; i < progress.length; i++) assert.ok(progress[i].progress > progress[i - 1].progress);
  assert.match(progress.at(-1).message, /^running, \d+ s elapsed, \d+ bytes of output$/);

  step = 'client time-out';
  // The client gives up on a wait and cancels it; the next call is answered at once.
  const slow = await call(ticking, 'morvane_submit', { provider: 'claude', task: '27' });
  await assert.rejects(
    ticking.client.callTool({ name: 'morvane_wait', arguments: { task_id: slow.task_id } }, undefined, { timeout: 1000 }),
    (error) => error instanceof McpError && error.code === ErrorCode.RequestTimeout);
  const waitRequest = ticking.sent.findLast((m) => m.method === 'tools/call' && m.params.name === 'morvane_wait');
  const cancelNote = ticking.sent.findLast((m) => m.method === 'notifications/cancelled');
  assert.equal(cancelNote.params.requestId, waitRequest.id);
  const asked = Date.now();
  assert.equal((await call(ticking, 'morvane_status', { task_id: slow.task_id })).status, 'running');
  assert.ok(Date.now() - asked < 2000, `status took ${Date.now() - asked} ms behind a cancelled wait`);
  await sleep(600);
  assert.ok(!ticking.received.some((m) => m.id === waitRequest.id), 'the cancelled wait was answered');

  step = 'SIGTERM';
  // The server ends at once with a wait in flight; the task goes on under its worker.
  const pending = ticking.client.callTool({ name: 'morvane_wait', arguments: { task_id: slow.task_id } }).catch(() => {});
  await until('the wait to be sent', () => ticking.sent.filter((m) => m.params?.name === 'morvane_wait').length === 2);
  const signalled = Date.now();
  ticking.transport._process.kill('SIGTERM');
  assert.deepEqual(await ticking.exited, { code: null, signal: 'SIGTERM' });
  assert.ok(Date.now() - signalled < 2000, 'the server took long to end on SIGTERM');
  await pending;
  sessions.splice(sessions.indexOf(ticking), 1);
  const going = await call(server, 'morvane_status', { task_id: slow.task_id });
  assert.ok(['running', 'succeeded'].includes(going.status), `task ${going.status} after the server ended`);

  step = 'errors';
  await assert.rejects(
    server.client.callTool({ name: 'morvane_submit', arguments: {} }),
    expectMcpError(ErrorCode.InvalidParams, 'provider is required'));
  await assert.rejects(
    server.client.callTool({ name: 'morvane_status', arguments: { task_id: '123' } }),
    expectMcpError(ErrorCode.InternalError, 'task 123 not found'));
  // A failed call leaves the session usable.
  assert.equal((await call(server, 'morvane_status', { task_id: submitted.task_id })).status, 'succeeded');

  step = 'close';
  for (const session of sessions) {
    await session.client.close();
    const exit = await session.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, `server with ${session.provider} did not exit by itself on end of input`);
    assert.deepEqual(session.errors.map(String), [], 'the client reported protocol errors');
  }
  sessions.length = 0;

  await cleanup();
  clearTimeout(overall);
  console.log(`mcp-client: ok (initialize, 9 tools, submit/wait/logs, run/run_normalized, list, cancel, progress, client time-out, SIGTERM, 2 errors, close) against ${binary}`);
}

main().catch(fail);
