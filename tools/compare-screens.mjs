#!/usr/bin/env node
// Screenshot comparison of the web client's main screens between two server binaries.
//
//   node tools/compare-screens.mjs [--out=DIR] [--tolerance=N] BEFORE_BINARY AFTER_BINARY
//
// Each binary gets a server with empty data and the same story, driven only through the
// page (clicks dispatched to its elements and typing, no page internals, so any two versions
// of the client compare):
// the account screen, a new account, a room with messages, the dialogs, the preferences
// and server settings pages, the friends panel, and the phone's three views; on a desktop
// (1280×800) and a phone (390×844) viewport. Texts that differ between two servers by
// nature (invite links, message times) are masked. Prints, per screen, the number of
// pixels that differ by more than N levels in a colour channel (default 2: chromium's
// software rasterizer shades the edges of rounded borders a level or two differently from
// one run to the next, also when a binary is compared with itself), and exits 1 when any
// screen differs; with --out, the differing
// screenshots are written there as <screen>.before.png and <screen>.after.png.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const args = process.argv.slice(2);
const outDir = (args.find((a) => a.startsWith('--out=')) || '').slice(6);
const tolerance = Number((args.find((a) => a.startsWith('--tolerance=')) || '--tolerance=2').slice(12));
const binaries = args.filter((a) => !a.startsWith('--'));
if (binaries.length !== 2) {
  console.error('usage: node tools/compare-screens.mjs [--out=DIR] [--tolerance=N] BEFORE_BINARY AFTER_BINARY');
  process.exit(2);
}
const chromiumPath = process.env.TARVELO_CHROMIUM || '/usr/bin/chromium';
const viewports = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
};
const masks = ['#inviteLink', '.message-time', '#preferencesPage input[readonly]'];

async function startServer(binary) {
  const data = mkdtempSync(join(tmpdir(), 'tarvelo-screens-'));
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

// A click without moving the mouse: a pointer left over some element would give it a hover
// style whose timing differs from run to run.
function press(page, selector) {
  return page.locator(selector).first().dispatchEvent('click');
}

async function settle(page) {
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  await page.waitForTimeout(300);
}

// A screenshot once the screen holds still: two in a row alike (smooth scrolling, for one,
// is no animation the page can wait for).
async function capture(page) {
  await settle(page);
  const take = () => page.screenshot({ animations: 'disabled', caret: 'hide', mask: masks.map((m) => page.locator(m)) });
  let shot = await take();
  for (let tries = 0; tries < 20; tries++) {
    await page.waitForTimeout(150);
    const again = await take();
    if (again.equals(shot)) return shot;
    shot = again;
  }
  throw new Error('the screen did not hold still');
}

// A phone shows one of channels, chat and people at a time.
async function showView(page, viewport, view) {
  if (viewport !== 'phone') return;
  await press(page, `#mobileViews [data-view="${view}"]`);
}

async function openFresh(page, viewport, view = 'chat') {
  await page.reload();
  await page.waitForFunction(() => !document.body.classList.contains('locked') &&
    document.getElementById('serverName').textContent === 'Sala Comparada');
  await showView(page, viewport, view);
}

// Every screen: [name, action on a page signed in with the room open].
const screens = [
  ['room', async () => {}],
  ['channels', async (page, viewport) => { await showView(page, viewport, 'channels'); }],
  ['people', async (page, viewport) => { await showView(page, viewport, 'members'); }],
  ['invite', async (page) => { await press(page, '#copy'); await page.waitForSelector('#inviteDialog[open]'); }],
  ['new-text-channel', async (page, viewport) => { await showView(page, viewport, 'channels'); await press(page, '#newText'); await page.waitForSelector('#editor[open]'); }],
  ['new-call', async (page, viewport) => { await showView(page, viewport, 'channels'); await press(page, '#newCall'); await page.waitForSelector('#editor[open]'); }],
  ['channel-jump', async (page) => { await press(page, '#channelJump'); }],
  ['presence', async (page, viewport) => { await showView(page, viewport, 'channels'); await press(page, '#presenceControl'); await page.waitForSelector('#editor[open]'); }],
  ['friends', async (page, viewport) => { await showView(page, viewport, 'channels'); await press(page, '#socialOpen'); await page.waitForSelector('#socialDialog[open]'); }],
  ['preferences-voice', async (page, viewport) => { await showView(page, viewport, 'channels'); await press(page, '#settings'); }],
  ['preferences-profile', async (page, viewport) => { await showView(page, viewport, 'channels'); await press(page, '#profile'); }],
  ...['Transmissão', 'Sons', 'Aparência', 'Privacidade'].map((title) => [`preferences-${title}`, async (page, viewport) => {
    await showView(page, viewport, 'channels');
    await press(page, '#settings');
    await press(page, `#preferencesNav .pref-nav-item:has-text("${title}")`);
  }]),
  ['server-overview', async (page, viewport) => { await showView(page, viewport, 'channels'); await press(page, '#serverSettings'); }],
  ...['Canais', 'Membros', 'Convite', 'Bots'].map((title) => [`server-${title}`, async (page, viewport) => {
    await showView(page, viewport, 'channels');
    await press(page, '#serverSettings');
    await press(page, `#preferencesNav .pref-nav-item:has-text("${title}")`);
  }]),
];

async function story(browser, binary, viewport) {
  const server = await startServer(binary);
  const shots = new Map();
  const context = await browser.newContext({ ...viewports[viewport], locale: 'pt-BR', permissions: ['microphone', 'camera'] });
  try {
    const page = await context.newPage();
    await page.goto(server.url);
    await page.waitForSelector('body.locked');
    await page.waitForLoadState('networkidle');
    shots.set('sign-in', await capture(page));
    await press(page, '#registerTab');
    await page.fill('#accountName', 'Clara Comparação');
    await page.fill('#accountTag', '4321');
    await page.fill('#accountEmail', 'clara@exemplo.com');
    await page.fill('#accountPassword', 'senha-segura-123');
    shots.set('register', await capture(page));
    await press(page, '#accountSubmit');
    await page.waitForSelector('body:not(.locked)');
    shots.set('no-room', await capture(page));
    await showView(page, viewport, 'channels');
    await press(page, '#create');
    await page.fill('#editorFields input[name="name"]', 'Sala Comparada');
    shots.set('create-room', await capture(page));
    await press(page, '#editorSubmit');
    await page.waitForFunction(() => document.getElementById('serverName').textContent === 'Sala Comparada');
    await showView(page, viewport, 'chat');
    for (const text of ['Bom dia, pessoal!', 'O link é https://exemplo.com/pauta, vejam antes da reunião.']) {
      await page.fill('#message', text);
      await page.press('#message', 'Enter');
      await page.waitForFunction((t) => document.getElementById('messages').textContent.includes(t) &&
        !document.getElementById('messages').textContent.includes('Enviando…'), text);
    }
    for (const [name, action] of screens) {
      await openFresh(page, viewport);
      await action(page, viewport);
      shots.set(name, await capture(page));
    }
  } finally {
    await context.close();
    await server.stop();
  }
  return shots;
}

// Pixels that differ by more than `tolerance` in a channel between two PNGs, counted by the
// browser; -1 when the sizes differ.
async function differingPixels(page, a, b) {
  return page.evaluate(async ([first, second, tolerance]) => {
    const load = async (data) => {
      const image = new Image();
      image.src = 'data:image/png;base64,' + data;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return context.getImageData(0, 0, image.width, image.height);
    };
    const [x, y] = await Promise.all([load(first), load(second)]);
    if (x.width !== y.width || x.height !== y.height) return -1;
    let count = 0;
    for (let i = 0; i < x.data.length; i += 4) {
      for (let c = 0; c < 4; c++) {
        if (Math.abs(x.data[i + c] - y.data[i + c]) > tolerance) { count++; break; }
      }
    }
    return count;
  }, [a.toString('base64'), b.toString('base64'), tolerance]);
}

const browser = await chromium.launch({
  executablePath: chromiumPath, headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream', '--font-render-hinting=none'],
});
let differing = 0;
let total = 0;
try {
  const scratch = await (await browser.newContext()).newPage();
  if (outDir) mkdirSync(outDir, { recursive: true });
  for (const viewport of Object.keys(viewports)) {
    const before = await story(browser, binaries[0], viewport);
    const after = await story(browser, binaries[1], viewport);
    for (const [name, shot] of before) {
      total++;
      const other = after.get(name);
      const pixels = other ? await differingPixels(scratch, shot, other) : -1;
      console.log(`${viewport.padEnd(8)} ${name.padEnd(24)} ${pixels === 0 ? 'same' : pixels < 0 ? 'different size' : pixels + ' pixels differ'}`);
      if (pixels !== 0) {
        differing++;
        if (outDir) {
          writeFileSync(join(outDir, `${viewport}-${name}.before.png`), shot);
          if (other) writeFileSync(join(outDir, `${viewport}-${name}.after.png`), other);
        }
      }
    }
  }
} finally {
  await browser.close();
}
console.log(`${differing} of ${total} screens differ`);
process.exit(differing ? 1 : 0);
