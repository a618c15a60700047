// Shared launch helpers for the browser tests: the real server binary on a free
// loopback port, Debian's chromium driven by playwright-core, and page shortcuts.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';

export const repoRoot = resolve(new URL('../..', import.meta.url).pathname);
export const binary = process.env.TARVELO_BINARY || join(repoRoot, 'build', 'tarvelo');
export const chromiumPath = process.env.TARVELO_CHROMIUM || '/usr/bin/chromium';
export const screenshotDir = process.env.TARVELO_SCREENSHOTS || '';

// Starts the server with a fresh data folder. Gives {url, data, process, stop()}.
export async function startServer({ args = [], env = {} } = {}) {
  const data = mkdtempSync(join(tmpdir(), 'tarvelo-e2e-'));
  const child = spawn(binary, [
    '--no-open', '--listen=127.0.0.1:0', `--data=${join(data, 'servidores.json')}`, ...args,
  ], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const url = await new Promise((resolvePromise, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('server did not start: ' + errors)), 15000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Tarvelo: (http:\/\/\S+)/.exec(out);
      if (match) { clearTimeout(timer); resolvePromise(match[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited ${code}: ${errors}`)); });
  });
  child.removeAllListeners('exit');
  return {
    url, data, process: child,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      rmSync(data, { recursive: true, force: true });
    },
  };
}

export const browserArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];

// Launches chromium; every context gets a fresh profile.
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: [...browserArgs, ...extraArgs] });
}

// A new browser context (separate cookies and storage: another person) with one page.
export async function openPage(browser, url, { width = 1280, height = 800, mobile = false } = {}) {
  const context = await browser.newContext({
    viewport: { width, height }, isMobile: mobile, hasTouch: mobile, locale: 'pt-BR',
    permissions: ['microphone', 'camera'],
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await page.goto(url);
  return page;
}

export function uniqueEmail(prefix = 'pessoa') {
  return `${prefix}-${randomBytes(4).toString('hex')}@exemplo.com`;
}

let tagCounter = 1000 + Math.floor(Math.random() * 8000);
export function uniqueTag() { tagCounter = tagCounter >= 9999 ? 1000 : tagCounter + 1; return String(tagCounter); }

// Registers a new account through the account screen and waits for the workspace.
export async function register(page, { name, email = uniqueEmail(), password = 'senha-segura-123', tag = uniqueTag() } = {}) {
  await page.click('#registerTab');
  await page.fill('#accountName', name);
  await page.fill('#accountTag', tag);
  await page.fill('#accountEmail', email);
  await page.fill('#accountPassword', password);
  await page.click('#accountSubmit');
  await page.waitForSelector('body:not(.locked)');
  return { name, email, password, tag };
}

export async function signIn(page, { email, password }) {
  await page.click('#signInTab');
  await page.fill('#accountEmail', email);
  await page.fill('#accountPassword', password);
  await page.click('#accountSubmit');
}

// Creates a room through the "+" editor; gives its key.
export async function createRoom(page, name) {
  await page.click('#create');
  await page.fill('#editorFields input[name="name"]', name);
  await page.click('#editorSubmit');
  await page.waitForFunction((n) => document.getElementById('serverName').textContent === n, name);
  return page.evaluate(() => tarvelo.state.room);
}

// Joins through the "↗" editor with a code or a link.
export async function joinRoom(page, codeOrLink) {
  await page.click('#invite');
  await page.fill('#editorFields input[name="link"]', codeOrLink);
  await page.click('#editorSubmit');
}

export async function sendChat(page, text) {
  await page.fill('#message', text);
  await page.press('#message', 'Enter');
}

export async function shot(page, name) {
  if (!screenshotDir) return;
  if (!existsSync(screenshotDir)) mkdirSync(screenshotDir, { recursive: true });
  await page.waitForTimeout(250); // let hover and press transitions settle
  await page.screenshot({ path: join(screenshotDir, name + '.png') });
}

export function statusText(page) { return page.textContent('#status'); }

// Waits until the status line shows the text; fails with what it shows instead.
export async function expectStatus(page, text, timeout = 10000) {
  try {
    await page.waitForFunction((t) => document.getElementById('status').textContent === t, text, { timeout });
  } catch {
    throw new Error(`status line: expected "${text}", got "${await statusText(page)}"`);
  }
}

export const phone = { width: 390, height: 844, mobile: true };

// Runs axe-core (from node_modules) on the page once its animations have settled. The
// page's security policy refuses script tags, so the engine goes in through evaluate.
let axeSource = '';
export async function axeViolations(page) {
  if (!axeSource) axeSource = readFileSync(join(repoRoot, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
  });
}

// Stand-in for window.chrome.webview: records what the page posts and lets the
// test answer as the window would.
export const fakeCaptureHost = () => {
  window.tarveloNativeCapture = 'CAPTURETOKEN234567ABCDEFGH';
  const listeners = {};
  window.__sent = [];
  window.__released = 0;
  window.chrome = {
    webview: {
      addEventListener(type, handler) { (listeners[type] ||= []).push(handler); },
      removeEventListener(type, handler) { listeners[type] = (listeners[type] || []).filter((h) => h !== handler); },
      postMessage(text) { window.__sent.push(JSON.parse(text)); },
      releaseBuffer() { window.__released += 1; },
    },
  };
  window.__host = {
    message(data) { (listeners.message || []).slice().forEach((h) => h({ data })); },
    buffer(id, bytes) {
      const buffer = new Uint8Array(bytes).buffer;
      (listeners.sharedbufferreceived || []).slice().forEach((h) => h({ additionalData: { tarveloCapture: id }, getBuffer: () => buffer }));
    },
    listeners: () => Object.fromEntries(Object.entries(listeners).filter(([, v]) => v.length).map(([k, v]) => [k, v.length])),
  };
};
