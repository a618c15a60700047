// A scripted session against the executable in stdio mode: registration, profiles,
// rooms, channels, chat, calls, moderation, friends and direct messages, privacy
// requests, then every data file the server wrote. The random source is replaced by a fixed stream (a preloaded RAND_bytes),
// so keys and password hashes repeat from run to run; the transcript holds every answer
// byte for byte except times, which are replaced by placeholders. POSIX only.
//
//   node tests/golden/session.mjs BINARY            compares with session.txt
//   node tests/golden/session.mjs BINARY --write    rewrites session.txt
//   node tests/golden/session.mjs OLD NEW           compares two executables
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { createInterface } from 'node:readline';

const here = new URL('.', import.meta.url).pathname;
const goldenPath = join(here, 'session.txt');

// A fixed stream of "random" bytes in place of the library's.
const fixedRandom = `
#include <pthread.h>
#include <stdint.h>
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static uint64_t state = 0x2545F4914F6CDD1DULL;
static uint64_t next(void) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
int RAND_bytes(unsigned char* out, int n) {
  pthread_mutex_lock(&mu);
  for (int i = 0; i < n; i++) out[i] = (unsigned char)next();
  pthread_mutex_unlock(&mu);
  return 1;
}
int RAND_priv_bytes(unsigned char* out, int n) { return RAND_bytes(out, n); }
`;

function buildFixedRandom(dir) {
  writeFileSync(join(dir, 'fixed_random.c'), fixedRandom);
  execFileSync(process.env.CC || 'cc', ['-shared', '-fPIC', '-O1', '-o', join(dir, 'fixed_random.so'),
                                        join(dir, 'fixed_random.c'), '-lpthread']);
  return join(dir, 'fixed_random.so');
}

// One executable in stdio mode with a fresh data folder; request() answers in order.
// A second start() on the same folder reads what the first one wrote.
function start(binary, dir, tools) {
  const env = { PATH: '/usr/bin:/bin', HOME: join(dir, 'home'), XDG_CONFIG_HOME: join(dir, 'config'),
                LANG: 'C.UTF-8', LD_PRELOAD: join(tools, 'fixed_random.so') };
  const child = spawn(binary, ['--stdio', '--no-open', `--data=${join(dir, 'data', 'servidores.json')}`],
                      { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (c) => { errors += c; });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.resolve(line));
  child.on('exit', (code) => { for (const w of waiting.splice(0)) w.reject(new Error(`exited ${code}: ${errors}`)); });
  let id = 0;
  return {
    request(method, path, { headers = {}, body } = {}) {
      const line = JSON.stringify({
        ID: ++id, Method: method, Path: path,
        Header: Object.fromEntries(Object.entries(headers).map(([k, v]) => [k, [v]])),
        Body: body === undefined ? null : Buffer.from(body).toString('base64'),
      });
      return new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        child.stdin.write(line + '\n');
      });
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((r) => child.once('exit', r));
    },
  };
}

// Runs the session; gives the raw transcript (answers, then data files).
async function session(binary) {
  const dir = mkdtempSync(join(tmpdir(), 'tarvelo-golden-'));
  mkdirSync(join(dir, 'data'));
  const tools = mkdtempSync(join(tmpdir(), 'tarvelo-golden-tools-'));
  buildFixedRandom(tools);
  let s = start(binary, dir, tools);
  const out = [];
  const tabs = { ana: 'a'.repeat(32), bia: 'b'.repeat(32), caio: 'c'.repeat(32) };
  const cookies = {};
  async function call(who, method, path, body) {
    const headers = {};
    if (cookies[who]) headers.Cookie = `tarvelo_session=${cookies[who]}`;
    if (tabs[who]) headers['X-Tarvelo-Session'] = tabs[who];
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const text = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const answer = JSON.parse(await s.request(method, path, { headers, body: text }));
    const decoded = answer.Body === null ? '' : shown(Buffer.from(answer.Body, 'base64'));
    const header = Object.entries(answer.Header || {}).filter(([k]) => k !== 'Date')
      .map(([k, v]) => `${k}: ${v.join(', ')}`).join('\n');
    out.push(`> ${who} ${method} ${path}${text === undefined ? '' : ' ' + text}\n< ${answer.Status}\n${header}\n${decoded}`);
    const cookie = (answer.Header?.['Set-Cookie'] || [])[0];
    if (cookie) cookies[who] = /tarvelo_session=([^;]*)/.exec(cookie)?.[1] || '';
    try { return JSON.parse(decoded); } catch { return null; }
  }
  const api = (who, body) => call(who, 'POST', '/api', body);
  const social = (who, body) => call(who, 'POST', '/social', body);

  // Accounts and profiles.
  const people = [['ana', 'Ana <Paula> & "Cia"', '4201'], ['bia', 'Bia\u2028Lima', '4202'], ['caio', 'Caio', '4203']];
  const ids = {};
  for (const [who, name, tag] of people) {
    const me = await call(who, 'POST', '/account',
                          { action: 'register', email: `${who}@exemplo.com`, password: 'senha-segura-123', name, tag });
    ids[who] = me?.id;
  }
  await call('ana', 'POST', '/account', { action: 'me' });
  await call('ana', 'POST', '/profile', { name: 'Ana', bio: 'oi\n\t"tudo" \\ bem? \u00e9 \ud83d\ude00', color: '#ffc928', adult: true, pronouns: 'ela' });
  await call('ana', 'GET', '/profile');
  await call('bia', 'POST', '/account', { action: 'setTag', tag: '4299' });

  // Rooms, channels, calls.
  const created = await api('ana', { action: 'create', name: 'Sala <1> & "aspas"', profile: { name: 'Ana' } });
  const room = created?.room || '';
  await api('ana', { action: 'servers' });
  await api('bia', { action: 'join', room, profile: { name: 'Bia', bio: 'b', color: '#000000' } });
  await api('caio', { action: 'join', room, profile: { name: 'Caio' } });
  await api('ana', { action: 'newText', room, name: 'avisos' });
  const polled = await api('ana', { action: 'poll', room, profile: { name: 'Ana' } });
  const channel = (polled?.channels || polled?.Channels || []).map((c) => c.id).find(Boolean) || '';
  await api('ana', { action: 'editText', room, channel, name: 'Avisos \u00e1' });
  await api('ana', { action: 'newCall', room, name: 'Palco' });
  await api('ana', { action: 'newCall', room, name: 'Staff', role: 'moderator' });
  await api('ana', { action: 'serverSettings', room, name: 'Sala 2', color: '#123456' });

  // Chat.
  await api('ana', { action: 'message', room, text: 'olá <b>todos</b> & \u2029 \u0001', profile: { name: 'Ana' } });
  await api('bia', { action: 'message', room, text: 'oi ana', profile: { name: 'Bia' } });
  await api('bia', { action: 'message', room, channel, text: 'no canal', profile: { name: 'Bia' } });
  await api('ana', { action: 'poll', room, channel, profile: { name: 'Ana' } });
  const chat = await call('ana', 'GET', `/chat?room=${room}`);
  const firstMessage = (chat?.messages || chat || []).map?.((m) => m.id)?.[0] || '';
  await call('ana', 'GET', `/chat?room=${room}&channel=${channel}`);

  // Calls.
  await api('ana', { action: 'call', room, call: 'Geral', profile: { name: 'Ana' } });
  await api('bia', { action: 'call', room, call: 'Geral', profile: { name: 'Bia' } });
  const inCall = await api('ana', { action: 'poll', room, call: 'Geral', profile: { name: 'Ana' } });
  const biaMember = (inCall?.members || []).find((m) => m.accountId === ids.bia)?.id || '';
  await api('ana', { action: 'signal', room, to: biaMember, type: 'offer', data: { sdp: 'v=0\r\n<x>', n: [1, 2.5, null, true] } });
  await api('bia', { action: 'poll', room, profile: { name: 'Bia' } });
  await api('ana', { action: 'mediaToken', room, profile: { adult: true } });
  await call('ana', 'GET', `/call-roster?room=${room}`);
  await api('ana', { action: 'poll', room, call: 'Geral', profile: { name: 'Ana' } });

  // Moderation.
  await api('ana', { action: 'setRole', room, target: ids.bia, role: 'moderator' });
  await api('ana', { action: 'muteCall', room, target: ids.bia, call: 'Geral' });
  await api('ana', { action: 'unmuteCall', room, target: ids.bia, call: 'Geral' });
  await api('ana', { action: 'timeoutMember', room, target: ids.caio, minutes: 5 });
  await api('caio', { action: 'poll', room, profile: { name: 'Caio' } });
  await api('ana', { action: 'removeMessage', room, target: firstMessage });
  await api('ana', { action: 'kickMember', room, target: ids.caio });
  await api('caio', { action: 'poll', room, profile: { name: 'Caio' } });
  await api('caio', { action: 'join', room, profile: { name: 'Caio' } });
  await api('ana', { action: 'banMember', room, target: ids.caio });
  await api('caio', { action: 'poll', room, profile: { name: 'Caio' } });
  await api('ana', { action: 'poll', room, profile: { name: 'Ana' } });
  await api('ana', { action: 'unbanMember', room, target: ids.caio });
  await api('ana', { action: 'listBots', room });
  await api('ana', { action: 'createBot', room, name: 'robô', channel });
  await api('ana', { action: 'listBots', room });
  await api('caio', { action: 'join', room, profile: { name: 'Caio' } });
  await api('ana', { action: 'banMember', room, target: ids.caio });
  await api('ana', { action: 'timeoutMember', room, target: ids.bia, minutes: 15 });
  await call('ana', 'GET', `/profile/${ids.bia}?room=${room}`);
  await api('ana', { action: 'servers' });

  // Friends and direct messages.
  await social('ana', { action: 'request', name: 'bia\u2028lima', tag: '4299' });
  await social('bia', { action: 'inbox' });
  await social('bia', { action: 'acceptFriend', target: ids.ana });
  await social('ana', { action: 'message', target: ids.bia, text: 'oi <3 & "tchau"' });
  await social('bia', { action: 'message', target: ids.ana, text: 'oi\nana' });
  await social('bia', { action: 'history', target: ids.ana });
  await social('ana', { action: 'inbox' });
  await social('ana', { action: 'ring', target: ids.bia });
  await social('caio', { action: 'request', name: people[0][1], tag: '4201' });
  await social('ana', { action: 'declineFriend', target: ids.caio });

  // Privacy.
  await call('ana', 'POST', '/privacy/requests', { kind: 'acesso', details: '  quero <meus> dados  ' });
  await call('ana', 'POST', '/privacy/requests', { kind: 'exclusao' });
  await call('ana', 'GET', '/privacy/requests');
  await call('ana', 'GET', '/privacy/profile');
  await call('ana', 'GET', '/privacy/notice');

  // Leaving.
  await api('bia', { action: 'leave', room });
  await api('ana', { action: 'offline' });
  await call('ana', 'POST', '/account', { action: 'logout' });
  // The data files as the server leaves them (journals folded). While it runs, what stands
  // in a journal depends on when its background fold ran.
  await s.stop();
  dataFiles(dir, out);

  // Again from the files: what was read must answer and be written the same.
  s = start(binary, dir, tools);
  await call('bia', 'POST', '/account', { action: 'me' });
  await api('bia', { action: 'servers' });
  await api('bia', { action: 'join', room, profile: { name: 'Bia' } });
  await call('bia', 'GET', `/chat?room=${room}&channel=${channel}`);
  await social('bia', { action: 'history', target: ids.ana });
  await api('bia', { action: 'message', room, text: 'de volta', profile: { name: 'Bia' } });
  await api('bia', { action: 'poll', room, profile: { name: 'Bia' } });
  await s.stop();
  dataFiles(dir, out);
  rmSync(dir, { recursive: true, force: true });
  rmSync(tools, { recursive: true, force: true });
  return out.join('\n\n') + '\n';
}

// Bytes as text: UTF-8 when they are valid UTF-8, else one character per byte; control
// characters other than line feed and tab shown as \xNN.
function shown(bytes) {
  const utf8 = bytes.toString('utf8');
  const t = Buffer.from(utf8, 'utf8').equals(bytes) ? utf8 : bytes.toString('latin1');
  return t.replace(/[\x00-\x08\x0b-\x1f\x7f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);
}

// A journal's records, one a line: the payload length, then the payload. The CRC is left
// out (it covers random keys); bytes that are not a whole record are shown as they are.
function records(bytes) {
  const lines = [];
  let at = 0;
  while (at + 12 <= bytes.length && bytes.toString('latin1', at, at + 4) === 'TVGR') {
    const length = bytes.readUInt32LE(at + 4);
    if (at + 12 + length > bytes.length) break;
    lines.push(`[${length}] ${shown(bytes.subarray(at + 12, at + 12 + length))}`);
    at += 12 + length;
  }
  if (at < bytes.length) lines.push(`[rest] ${shown(bytes.subarray(at))}`);
  return lines.join('\n');
}

// Every file under `dir`, in name order.
function dataFiles(dir, out) {
  const files = [];
  (function walk(d) {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else files.push(p);
    }
  })(dir);
  for (const p of files) {
    const bytes = readFileSync(p);
    out.push(`== ${relative(dir, p)}\n${p.endsWith('.diario') ? records(bytes) : shown(bytes)}`);
  }
}

// Replaces the times, which differ between runs.
function normalize(text) {
  return text
    .replace(/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)/g, '<time>')
    .replace(/(?<!\d)1[6-9]\d{11}(?!\d)/g, '<ms>')
    .replace(/(?<!\d)1[6-9]\d{8}(?!\d)/g, '<s>');
}

async function main() {
  const args = process.argv.slice(2);
  const write = args.includes('--write');
  const binaries = args.filter((a) => a !== '--write');
  if (binaries.length < 1 || binaries.length > 2) {
    console.error('usage: session.mjs BINARY [--write] | session.mjs OLD NEW');
    process.exit(2);
  }
  const got = normalize(await session(binaries[binaries.length - 1]));
  if (write) {
    writeFileSync(goldenPath, got);
    return;
  }
  const want = binaries.length === 2 ? normalize(await session(binaries[0])) : readFileSync(goldenPath, 'utf8');
  if (got === want) {
    console.log(`session: ${got.length} bytes, identical`);
    return;
  }
  const a = want.split('\n');
  const b = got.split('\n');
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  console.error(`session differs at line ${i + 1}:\n- ${a[i]}\n+ ${b[i]}`);
  process.exit(1);
}

await main();
