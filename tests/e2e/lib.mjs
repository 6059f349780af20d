// Shared helpers of the whole-program tests: start `kiv --serve --port 0 DIR` with its own
// temporary state folder and HOME, read its "KIV ready" line, speak HTTP to it, stop it.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const KIV_BIN = process.env.KIV_BIN || path.join(repo, 'build/kiv');

// A fresh temporary folder, removed when the process exits.
export function tempDir(prefix = 'kiv-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes files below `root` from an object { 'rel/path': contents }.
export function writeTree(root, files) {
  for (const [rel, body] of Object.entries(files)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, body);
  }
  return root;
}

// The environment kiv runs with: temporary state folder and HOME unless given.
function kivEnv(extra) {
  const env = { ...process.env };
  delete env.KIV_LOG;
  delete env.KIV_TRACE;
  delete env.XDG_STATE_HOME;
  delete env.XDG_CACHE_HOME;  // streams go under HOME/.cache, the temporary HOME below
  env.KIV_STATE_DIR = tempDir('kiv-state-');
  env.HOME = tempDir('kiv-home-');
  for (const [k, v] of Object.entries(extra || {})) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// Runs kiv to its end (command-line cases): { status, stdout, stderr }.
export function runKiv(args, { env, timeout = 10000 } = {}) {
  const r = spawnSync(KIV_BIN, args, { env: kivEnv(env), encoding: 'utf8', timeout });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// Starts `kiv --serve --port 0 DIR` (or the given args; behind the command `via` when given, such
// as ['nohup']) and waits for its ready line.
// Returns the server handle: { url, port, token, stateDir, home, proc, stderr(), stop(), ... }.
export async function startKiv(dir, { args, env, via = [] } = {}) {
  const fullEnv = kivEnv(env);
  const argv = [...via, KIV_BIN, ...(args || ['--serve', '--port', '0', dir])];
  const proc = spawn(argv[0], argv.slice(1), {
    env: fullEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no ready line; stderr: ${err}`)), 15000);
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^KIV ready (\S+)\n/m);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kiv exited with ${code}: ${err}`));
    });
  });
  const u = new URL(url);
  const server = {
    url,
    port: Number(u.port),
    token: u.searchParams.get('t'),
    host: `127.0.0.1:${u.port}`,
    stateDir: fullEnv.KIV_STATE_DIR,
    home: fullEnv.HOME,
    proc,
    stderr: () => err,
    // GET (or another method) of a path with a correct Host header unless headers say otherwise.
    request: (target, opts = {}) => request(server.port, target, { host: server.host, ...opts }),
    // /api/<route> with the token and the given parameters.
    api: (route, params = {}, opts = {}) => server.request(apiTarget(server.token, route, params), opts),
    apiTarget: (route, params = {}) => apiTarget(server.token, route, params),
    // The usage-log events written so far, parsed.
    events: () => readEvents(path.join(fullEnv.KIV_STATE_DIR, 'traces')),
    stop: () => stop(proc),
  };
  return server;
}

function apiTarget(token, route, params) {
  const q = new URLSearchParams({ t: token, ...params });
  return `/api/${route}?${q.toString()}`;
}

async function stop(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const done = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill('SIGTERM');
  await done;
}

// One HTTP request over a fresh connection; headers are sent exactly as given (no automatic
// Host). Resolves to { status, headers, body (Buffer), text }.
export function request(port, target, { method = 'GET', host, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (host !== undefined && !Object.keys(h).some((k) => k.toLowerCase() === 'host')) h.Host = host;
    const req = http.request({
      host: '127.0.0.1', port, path: target, method, headers: h, setHost: false, agent: false,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body, text: body.toString('utf8') });
      });
      // A body cut off midway ends the request with an error instead of leaving it unsettled.
      res.on('error', reject);
      res.on('close', () => { if (!res.complete) reject(new Error(`response to ${target} cut off`)); });
    });
    req.on('error', reject);
    req.end();
  });
}

// Writes raw bytes on a new connection and collects everything until the server closes it or
// `idleMs` pass without data. Resolves to the received text.
export function rawExchange(port, bytes, { idleMs = 500 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let out = '';
    let timer;
    const finish = () => { clearTimeout(timer); sock.destroy(); resolve(out); };
    const arm = () => { clearTimeout(timer); timer = setTimeout(finish, idleMs); };
    sock.on('connect', () => { sock.write(bytes); arm(); });
    sock.on('data', (d) => { out += d.toString('latin1'); arm(); });
    sock.on('end', finish);
    sock.on('error', (e) => { clearTimeout(timer); if (out) resolve(out); else reject(e); });
  });
}

export function readEvents(traces) {
  let names = [];
  try { names = fs.readdirSync(traces).filter((n) => n.endsWith('.jsonl')).sort(); } catch { return []; }
  const events = [];
  for (const n of names) {
    for (const line of fs.readFileSync(path.join(traces, n), 'utf8').split('\n')) {
      if (line) events.push(JSON.parse(line));
    }
  }
  return events;
}

// FNV-1a 64 >> 16 as 12 hex digits: how the usage log writes paths.
export function pathHash(text) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(text, 'utf8')) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return (h >> 16n).toString(16).padStart(12, '0');
}

// Resolves with `promise`, or fails the test after `ms` with `what`.
export function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Waits until `check()` is true (looking every 20 ms), at most `bound` ms.
export async function until(check, what, bound = 60000) {
  const end = Date.now() + bound;
  while (!check()) {
    if (Date.now() > end) throw new Error(`gave up waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Whether process `pid` runs: a killed child of a gone parent may linger as a zombie until init
// reaps it, and that counts as ended.
export function alive(pid) {
  try { process.kill(pid, 0); } catch { return false; }
  try { return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
}

// Calls back with the exit status once process `p` has ended and its output pipes are drained:
// 'exit' can come before the last bytes of stderr have been read, and a launch's words would be
// lost. A child left holding the pipes (a viewer it started) does not hold this up for long.
export function onEnded(p, done) {
  p.on('exit', (status) => {
    const late = setTimeout(() => done(status), 5000);
    p.on('close', () => { clearTimeout(late); done(status); });
  });
}
