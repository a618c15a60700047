#!/usr/bin/env node
// Load → usable time of the web client, as a person meets it, for one or more server binaries.
//
//   node tools/load-time.mjs [--runs=N] BINARY [BINARY...]
//
// For each binary, each viewport (desktop 1280×800, phone 390×844) and each case, N page
// loads (the binaries' loads interleaved, so a busy machine weighs on them alike); prints
// the median and the quartiles in milliseconds from navigation start:
//   signed out, first visit: a fresh browser profile (empty cache) opens the page; usable
//     when the answer to the page's account check has been read, i.e. the account form is
//     wired and shown;
//   signed in, returning: a profile that already used the page (cache and session cookie)
//     opens it again; usable when the last room is drawn in the workspace.
// Only the page's own elements and requests are watched, so any version of the client can
// be measured. Needs the same chromium and playwright-core as the browser tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const runs = Number((args.find((a) => a.startsWith('--runs=')) || '--runs=15').slice(7));
const binaries = args.filter((a) => !a.startsWith('--'));
if (!binaries.length || !(runs > 0)) {
  console.error('usage: node tools/load-time.mjs [--runs=N] BINARY [BINARY...]');
  process.exit(2);
}
const chromiumPath = process.env.TARVELO_CHROMIUM || '/usr/bin/chromium';
const viewports = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
};
const roomName = 'Sala de Medida';

async function startServer(binary) {
  const data = mkdtempSync(join(tmpdir(), 'tarvelo-load-'));
  const child = spawn(binary, ['--no-open', '--listen=127.0.0.1:0', `--data=${join(data, 'servidores.json')}`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${binary} did not start`)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Tarvelo: (http:\/\/\S+)/.exec(out);
      if (match) { clearTimeout(timer); resolve(match[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${binary} exited ${code}`)); });
  });
  child.removeAllListeners('exit');
  return {
    url,
    async stop() {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
      rmSync(data, { recursive: true, force: true });
    },
  };
}

// Records in the page when the account check was answered and when the room was drawn.
function watchUsable(name) {
  window.__usable = {};
  const original = window.fetch;
  window.fetch = async (...call) => {
    const response = await original(...call);
    const [url, options] = call;
    if (String(url).endsWith('/account') && options && String(options.body).includes('"action":"me"')) {
      const read = response.json.bind(response);
      response.json = async () => {
        try { return await read(); } finally { window.__usable.account ??= performance.now(); }
      };
    }
    return response;
  };
  new MutationObserver(() => {
    const title = document.getElementById('serverName');
    if (!document.body.classList.contains('locked') && title && title.textContent === name) window.__usable.room ??= performance.now();
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

async function newContext(browser, viewport) {
  const context = await browser.newContext({ ...viewports[viewport], locale: 'pt-BR' });
  await context.addInitScript(watchUsable, roomName);
  return context;
}

async function waitFor(page, key) {
  await page.waitForFunction((k) => window.__usable && window.__usable[k] !== undefined, key, { timeout: 20000 });
  return page.evaluate((k) => window.__usable[k], key);
}

async function signedOut(browser, server, viewport) {
  const context = await newContext(browser, viewport);
  const page = await context.newPage();
  await page.goto(server.url);
  const ms = await waitFor(page, 'account');
  await context.close();
  return ms;
}

// A profile with an account, a room, and the page loaded once before.
async function returningProfile(browser, server, viewport) {
  const context = await newContext(browser, viewport);
  const page = await context.newPage();
  await page.goto(server.url);
  await page.click('#registerTab');
  await page.fill('#accountName', 'Medida');
  await page.fill('#accountTag', String(1000 + Math.floor(Math.random() * 9000)));
  await page.fill('#accountEmail', `medida-${Math.random().toString(16).slice(2)}@exemplo.com`);
  await page.fill('#accountPassword', 'senha-segura-123');
  await page.click('#accountSubmit');
  await page.waitForSelector('body:not(.locked)');
  if (viewport === 'phone') {
    const channels = page.locator('#mobileViews [data-view="channels"]');
    if (await channels.isVisible()) await channels.click();
  }
  await page.click('#create');
  await page.fill('#editorFields input[name="name"]', roomName);
  await page.click('#editorSubmit');
  await waitFor(page, 'room');
  await page.reload();
  await waitFor(page, 'room');
  return { context, page };
}

async function signedIn(profile) {
  await profile.page.reload();
  return waitFor(profile.page, 'room');
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1) + 0.5))];
  return `median ${at(0.5).toFixed(0)} ms (quartiles ${at(0.25).toFixed(0)}–${at(0.75).toFixed(0)}, n=${values.length})`;
}

const browser = await chromium.launch({
  executablePath: chromiumPath, headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const servers = [];
try {
  for (const binary of binaries) servers.push(await startServer(binary));
  const results = {};
  for (const viewport of Object.keys(viewports)) {
    const profiles = [];
    for (const server of servers) profiles.push(await returningProfile(browser, server, viewport));
    for (let run = 0; run < runs; run++) {
      for (const [i, server] of servers.entries()) {
        (results[`${i} ${viewport} signed out`] ||= []).push(await signedOut(browser, server, viewport));
        (results[`${i} ${viewport} signed in`] ||= []).push(await signedIn(profiles[i]));
      }
    }
    for (const profile of profiles) await profile.context.close();
  }
  for (const [i, binary] of binaries.entries()) {
    console.log(binary);
    for (const [key, values] of Object.entries(results)) {
      if (key.startsWith(i + ' ')) console.log(`  ${key.slice(2).padEnd(22)} ${summary(values)}`);
    }
  }
} finally {
  await browser.close();
  for (const server of servers) await server.stop();
}
