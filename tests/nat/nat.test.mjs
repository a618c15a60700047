// Calls across NAT with a real TURN server. Network namespaces stand for the internet and two
// homes (tests/nat/network.mjs); Debian's coturn runs beside the server in the public one with
// a generated configuration (use-auth-secret), and a headless Chromium in each home joins the
// same call. Needs root; in CI (tools/test.sh, stage "nat") it must run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { binary, browserArgs, chromiumPath, register, createRoom, joinRoom } from '../e2e/helpers.mjs';
import { makeNetwork, missingPrivileges, PUBLIC_IP } from './network.mjs';

const problem = missingPrivileges();
if (problem && process.env.CI === 'true') throw new Error('NAT tests cannot run: ' + problem);
const skip = problem || false;

const TURN_PORT = 3478;
const secret = randomBytes(24).toString('base64');
const failedText = 'A mídia perdeu a conexão. Saia e entre novamente na chamada.';

let work;
let net;
const children = [];
let withTurn;     // server whose /rtc.json gives TURN credentials to signed-in browsers
let withoutTurn;  // the same without the TURN settings (STUN only)
const browsers = {};
let coturn;       // {child, output()}

// Starts a process (in a namespace when `ns`) and resolves once `ready` matches its output.
function startChild(label, args, { ns, env = {}, ready, seconds = 30 }) {
  const argv = ns ? ['netns', 'exec', ns, ...args] : args.slice(1);
  const child = spawn(ns ? 'ip' : args[0], argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${label} not ready after ${seconds} s:\n${out.slice(-2000)}`)), seconds * 1000);
    const look = (chunk) => {
      out += chunk;
      const m = ready.exec(out);
      if (m) { clearTimeout(timer); resolve({ child, match: m, output: () => out }); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${label} exited (${code}):\n${out.slice(-2000)}`)); });
  }).then((r) => { r.child.removeAllListeners('exit'); return r; });
}

async function startServer(label, env, rtc) {
  const data = join(work, label);
  const r = await startChild(label, [binary, '--no-open', `--listen=${PUBLIC_IP}:0`, `--data=${data}.json`, `--rtc=${rtc}`],
    { ns: net.ns.pub, env: { HOME: work, ...env }, ready: /Tarvelo: (http:\/\/\S+)/ });
  return r.match[1];
}

// A Chromium whose network is the home namespace `ns`: the launcher runs it through `ip netns exec`.
async function homeBrowser(ns) {
  const launcher = join(work, `chromium-${ns}`);
  writeFileSync(launcher, `#!/bin/sh\nexec ip netns exec ${ns} ${chromiumPath} "$@"\n`);
  chmodSync(launcher, 0o755);
  // Plain http on a documentation address: let the page use the microphone and WebRTC.
  const origins = [withTurn, withoutTurn].join(',');
  return chromium.launch({ executablePath: launcher, headless: true,
    args: [...browserArgs, `--unsafely-treat-insecure-origin-as-secure=${origins}`] });
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'tarvelo-nat-'));
  net = makeNetwork();
  writeFileSync(join(work, 'turnserver.conf'), [
    `listening-ip=${PUBLIC_IP}`, `relay-ip=${PUBLIC_IP}`, `listening-port=${TURN_PORT}`,
    'min-port=49160', 'max-port=49400', 'use-auth-secret', `static-auth-secret=${secret}`, 'realm=tarvelo.test',
    'fingerprint', 'no-tls', 'no-dtls', 'no-cli', 'no-multicast-peers', 'no-software-attribute',
    `pidfile=${join(work, 'turnserver.pid')}`, `userdb=${join(work, 'turndb')}`, 'log-file=stdout', 'simple-log', 'verbose',
  ].join('\n') + '\n');
  coturn = await startChild('coturn', ['turnserver', '-c', join(work, 'turnserver.conf')],
    { ns: net.ns.pub, ready: /UDP listener opened on: 198\.51\.100\.1:3478/ });
  const rtc = join(work, 'rtc.json');
  writeFileSync(rtc, JSON.stringify({ iceServers: [{ urls: `stun:${PUBLIC_IP}:${TURN_PORT}` }] }));
  withTurn = await startServer('with-turn', {
    TARVELO_TURN_SECRET: secret, TARVELO_TURN_URLS: `turn:${PUBLIC_IP}:${TURN_PORT}?transport=udp`,
  }, rtc);
  withoutTurn = await startServer('without-turn', {}, rtc);
  browsers.A = await homeBrowser(net.ns.homeA);
  browsers.B = await homeBrowser(net.ns.homeB);
});

after(async () => {
  for (const b of Object.values(browsers)) await b.close().catch(() => {});
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  net?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function newPage(browser, url) {
  const context = await browser.newContext({ locale: 'pt-BR', permissions: ['microphone', 'camera'] });
  const page = await context.newPage();
  await page.goto(url);
  return page;
}

// Two people, one in each home, in the call "Geral" of a new room on `url`.
async function twoInACall(url) {
  const a = await newPage(browsers.A, url);
  await register(a, { name: 'Ana Casa A' });
  const key = await createRoom(a, 'Travessia');
  const b = await newPage(browsers.B, url);
  await register(b, { name: 'Beto Casa B' });
  await joinRoom(b, key);
  await b.waitForFunction((k) => tarvelo.state.room === k, key);
  for (const page of [a, b]) {
    await page.locator('#calls button', { hasText: 'Geral' }).first().click();
    await page.waitForFunction(() => tarvelo.state.currentCall === 'Geral');
  }
  return [a, b];
}

async function closePages(pages) {
  for (const p of pages) await p.context().close().catch(() => {});
}

// Waits until the page's one peer connection is connected (or failed: then the error says so).
async function waitConnected(page, label) {
  try {
    await page.waitForFunction(() => Array.from(tarvelo.peers.values()).some((p) => p.pc.connectionState === 'connected'),
      null, { timeout: 45000 });
  } catch {
    const states = await page.evaluate(() => Array.from(tarvelo.peers.values()).map((p) => `${p.pc.connectionState}/${p.pc.iceConnectionState}`));
    throw new Error(`${label}: no connected peer within 45 s (states: ${states.join(', ') || 'no peer'})\n${await candidates(page)}`);
  }
}

// Every candidate and pair the page's peer connections know, for a failure's message.
function candidates(page) {
  return page.evaluate(async () => {
    const lines = [];
    for (const peer of tarvelo.peers.values()) {
      const stats = await peer.pc.getStats();
      stats.forEach((r) => {
        if (r.type === 'local-candidate' || r.type === 'remote-candidate') {
          lines.push(`${r.type} ${r.candidateType} ${r.address}:${r.port} ${r.protocol}`);
        } else if (r.type === 'candidate-pair') {
          const l = stats.get(r.localCandidateId);
          const x = stats.get(r.remoteCandidateId);
          lines.push(`pair ${r.state} ${l && l.candidateType}->${x && x.candidateType} sent ${r.requestsSent} got ${r.responsesReceived}`);
        }
      });
    }
    return lines.join('\n');
  });
}

// The selected candidate pair of the page's peer connection: candidate types and addresses.
function selectedPair(page) {
  return page.evaluate(async () => {
    const peer = Array.from(tarvelo.peers.values())[0];
    const stats = await peer.pc.getStats();
    let pair = null;
    stats.forEach((r) => { if (r.type === 'transport' && r.selectedCandidatePairId) pair = stats.get(r.selectedCandidatePairId); });
    if (!pair) return null;
    const l = stats.get(pair.localCandidateId);
    const r = stats.get(pair.remoteCandidateId);
    return { local: l.candidateType, localAddress: `${l.address}:${l.port}`, remote: r.candidateType, remoteAddress: `${r.address}:${r.port}` };
  });
}

function audioBytes(page) {
  return page.evaluate(async () => {
    let sent = 0;
    let received = 0;
    for (const peer of tarvelo.peers.values()) {
      (await peer.pc.getStats()).forEach((r) => {
        if (r.kind !== 'audio') return;
        if (r.type === 'inbound-rtp') received += r.bytesReceived || 0;
        if (r.type === 'outbound-rtp') sent += r.bytesSent || 0;
      });
    }
    return { sent, received };
  });
}

// Audio goes both ways: each side receives more than 2 KB (polled, at most 30 s).
async function audioBothWays(pages) {
  for (const [i, page] of pages.entries()) {
    let bytes = await audioBytes(page);
    for (let tries = 0; bytes.received <= 2000 && tries < 60; tries++) {
      await page.waitForTimeout(500);
      bytes = await audioBytes(page);
    }
    assert.ok(bytes.received > 2000, `home ${'AB'[i]} receives audio (${JSON.stringify(bytes)})`);
    console.log(`  home ${'AB'[i]} audio: sent ${bytes.sent} B, received ${bytes.received} B`);
  }
}

const describe = (pair) => `${pair.local} ${pair.localAddress} -> ${pair.remote} ${pair.remoteAddress}`;

// On the server without TURN: only STUN can make this call work.
test('cone ↔ cone: the call connects through STUN (server-reflexive pair, no relay)', { skip }, async () => {
  console.log('  home B NAT:', net.setNat(net.ns.natB, 'cone').match(/oifname.*/)[0]);
  const pages = await twoInACall(withoutTurn);
  try {
    for (const [i, page] of pages.entries()) await waitConnected(page, `home ${'AB'[i]}`);
    const pairs = await Promise.all(pages.map(selectedPair));
    pairs.forEach((p, i) => console.log(`  home ${'AB'[i]} selected pair: ${describe(p)}`));
    for (const p of pairs) {
      assert.ok(p.local !== 'relay' && p.remote !== 'relay', `no relay: ${describe(p)}`);
      assert.ok(['srflx', 'prflx'].includes(p.remote), `the other home is reached at its NAT's address: ${describe(p)}`);
      assert.match(p.remoteAddress, /^198\.51\.100\.[23]:/);
    }
    await audioBothWays(pages);
  } finally {
    await closePages(pages);
  }
});

for (const homeA of ['cone', 'symmetric']) {
  test(`symmetric ↔ ${homeA}: the call connects through the TURN relay`, { skip }, async () => {
    console.log('  home A NAT:', net.setNat(net.ns.natA, homeA).match(/oifname.*/)[0]);
    console.log('  home B NAT:', net.setNat(net.ns.natB, 'symmetric').match(/oifname.*/)[0]);
    const pages = await twoInACall(withTurn);
    try {
      for (const [i, page] of pages.entries()) await waitConnected(page, `home ${'AB'[i]}`);
      const pairs = await Promise.all(pages.map(selectedPair));
      pairs.forEach((p, i) => console.log(`  home ${'AB'[i]} selected pair: ${describe(p)}`));
      for (const p of pairs) assert.ok(p.local === 'relay' || p.remote === 'relay', `a relay candidate: ${describe(p)}`);
      await audioBothWays(pages);
    } finally {
      net.setNat(net.ns.natA, 'cone');
      await closePages(pages);
    }
  });
}

test('symmetric ↔ cone without TURN: the call fails with the client\'s message, not a hang', { skip }, async () => {
  net.setNat(net.ns.natB, 'symmetric');
  const pages = await twoInACall(withoutTurn);
  try {
    const started = Date.now();
    // Every text the status line shows from now on, so a later notice cannot hide the failure's.
    for (const page of pages) {
      await page.evaluate(() => {
        const status = document.getElementById('status');
        window.statusTexts = [status.textContent];
        new MutationObserver(() => window.statusTexts.push(status.textContent))
          .observe(status, { childList: true, characterData: true, subtree: true });
      });
    }
    for (const [i, page] of pages.entries()) {
      try {
        await page.waitForFunction((t) => window.statusTexts.includes(t), failedText, { timeout: 90000 });
      } catch {
        const state = await page.evaluate(() => Array.from(tarvelo.peers.values()).map((p) => p.pc.connectionState).join(','));
        throw new Error(`home ${'AB'[i]}: no failure message within 90 s (connection: ${state}, status: ${await page.textContent('#status')})`);
      }
      assert.equal(await page.evaluate(() => Array.from(tarvelo.peers.values())[0].pc.connectionState), 'failed');
    }
    console.log(`  both homes show "${failedText}" after ${((Date.now() - started) / 1000).toFixed(1)} s`);
  } finally {
    await closePages(pages);
  }
});

test('coturn relays only with a valid, unexpired credential', { skip }, async () => {
  net.setNat(net.ns.natB, 'cone');
  const page = await newPage(browsers.A, withTurn);
  try {
    await register(page, { name: 'Caio Credencial' });
    const rtc = await page.evaluate(async () => (await fetch('/rtc.json')).json());
    const turn = rtc.iceServers.find((s) => s.username);
    assert.ok(turn, 'a signed-in browser gets a TURN entry: ' + JSON.stringify(rtc));
    const expiry = Number(turn.username.split(':')[0]);
    const now = Date.now() / 1000;
    assert.ok(expiry > now + 3 * 3600 && expiry < now + 5 * 3600, `expires in about four hours (${turn.username})`);
    const sign = (key, username) => createHmac('sha1', key).update(username).digest('base64');
    const expired = `${Math.floor(now) - 60}:${randomBytes(8).toString('hex')}`;
    // Gathers with the relay only: relay candidates and the TURN error codes seen.
    const gather = (server) => page.evaluate(async (s) => {
      const pc = new RTCPeerConnection({ iceServers: [s], iceTransportPolicy: 'relay' });
      const relays = [];
      const errors = [];
      pc.addEventListener('icecandidateerror', (e) => errors.push(e.errorCode));
      pc.addEventListener('icecandidate', (e) => { if (e.candidate && e.candidate.type === 'relay') relays.push(e.candidate.address); });
      const done = new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      }));
      pc.createDataChannel('x');
      await pc.setLocalDescription(await pc.createOffer());
      await Promise.race([done, new Promise((r) => setTimeout(r, 20000))]);
      pc.close();
      return { relays, errors, complete: pc.iceGatheringState };
    }, server);
    const cases = [
      ['the credential from /rtc.json', turn, true],
      ['an expired credential', { urls: turn.urls, username: expired, credential: sign(secret, expired) }, false],
      ['a credential signed with another secret', { urls: turn.urls, username: turn.username, credential: sign('outro', turn.username) }, false],
    ];
    for (const [label, server, works] of cases) {
      const got = await gather(server);
      console.log(`  ${label}: relay candidates ${JSON.stringify(got.relays)}, TURN errors ${JSON.stringify(got.errors)}`);
      if (works) {
        assert.deepEqual([...new Set(got.relays)], [PUBLIC_IP], label);
      } else {
        assert.deepEqual(got.relays, [], label);
        assert.ok(got.errors.includes(401), `${label}: coturn answers 401 (${JSON.stringify(got.errors)})`);
      }
    }
  } finally {
    await closePages([page]);
  }
});
