// The page side of native capture (capture.js) in chromium, against a stand-in
// for the desktop window's web view bridge. The page is served as static files:
// this protocol needs no server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';
import { fakeCaptureHost as fakeHost } from './helpers.mjs';

const web = new URL('../../web/', import.meta.url);
const types = { js: 'text/javascript', css: 'text/css', html: 'text/html', png: 'image/png' };
let server;
let base;
let browser;

before(async () => {
  server = http.createServer(async (request, response) => {
    const path = new URL(request.url, 'http://x').pathname;
    const name = path === '/' ? 'index.html' : path.slice(1);
    try {
      const body = await readFile(new URL(name, web));
      response.writeHead(200, { 'Content-Type': types[name.split('.').pop()] || 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404, { 'Content-Type': 'application/json' });
      response.end('{"error":"x"}');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({
    executablePath: process.env.TARVELO_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

async function newPage() {
  const page = await browser.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  await page.addInitScript(fakeHost);
  await page.goto(base);
  await page.waitForFunction(() => typeof tarvelo.startNativeCapture === 'function' && document.readyState === 'complete');
  return page;
}

test('the picker lists monitors and windows by group and resolves with the choice', async () => {
  const page = await newPage();
  assert.equal(await page.evaluate(() => tarvelo.nativeCaptureAvailable()), true);
  await page.evaluate(() => { window.choice = tarvelo.chooseNativeCapture(); });
  const list = await page.evaluate(() => window.__sent[0]);
  assert.equal(list.action, 'list');
  assert.equal(list.token, 'CAPTURETOKEN234567ABCDEFGH');
  assert.match(list.id, /^[0-9a-f-]{36}$/);
  assert.equal(await page.textContent('#captureHint'), 'Buscando monitores e janelas abertas…');
  assert.equal(await page.isDisabled('#startCapture'), true);
  assert.equal(await page.textContent('#systemCapture'), 'Usar seletor do sistema');

  // An answer for another request is ignored.
  await page.evaluate(() => window.__host.message({ nativeCapture: true, type: 'targets', id: 'outro', targets: [{ label: 'X', kind: 'monitor' }] }));
  assert.equal(await page.$$eval('#captureTarget option', (o) => o.length), 0);
  await page.evaluate((id) => window.__host.message({ nativeCapture: true, type: 'targets', id, targets: [
    { label: 'Tela 1', kind: 'monitor' }, { label: 'Editor de texto', kind: 'window' }, { label: 'Tela 2', kind: 'monitor' },
  ] }), list.id);
  const groups = await page.$$eval('#captureTarget optgroup', (nodes) => nodes.map((g) => [g.label,
    Array.from(g.children).map((o) => [o.value, o.textContent])]));
  assert.deepEqual(groups, [
    ['Monitores', [['0', 'Tela 1'], ['2', 'Tela 2']]],
    ['Janelas abertas', [['1', 'Editor de texto']]],
  ]);
  assert.equal(await page.textContent('#captureHint'), 'A captura integrada envia a imagem. Para incluir o som da tela, use o seletor do sistema.');
  await page.selectOption('#captureTarget', '1');
  await page.click('#startCapture');
  assert.equal(await page.evaluate(() => window.choice), 1);
  assert.deepEqual(await page.evaluate(() => window.__host.listeners()), {}, 'no listener left behind');

  // No targets: the start button stays off; Escape resolves with empty text.
  await page.evaluate(() => {
    localStorage.setItem('audio', JSON.stringify({ screenAudio: true, height: 1080, fps: 60 }));
    window.choice = tarvelo.chooseNativeCapture();
  });
  const second = await page.evaluate(() => window.__sent[1]);
  assert.equal(await page.textContent('#systemCapture'), 'Seletor do sistema com áudio');
  assert.equal(await page.inputValue('#captureHeight'), '1080');
  assert.equal(await page.inputValue('#captureFPS'), '60');
  await page.evaluate((id) => window.__host.message({ nativeCapture: true, type: 'targets', id, targets: [] }), second.id);
  assert.equal(await page.textContent('#captureHint'), 'Nenhuma tela ou janela foi encontrada.');
  assert.equal(await page.isDisabled('#startCapture'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.choice), '');

  await page.evaluate(() => { window.choice = tarvelo.chooseNativeCapture(); });
  await page.click('#systemCapture');
  assert.equal(await page.evaluate(() => window.choice), 'system');
  assert.deepEqual(page.errors, []);
});

test('frames become a video track; the buffer may arrive after the first frame', async () => {
  const page = await newPage();
  await page.evaluate(() => {
    window.capture = tarvelo.startNativeCapture(0, 720, 30).then((stream) => { window.stream = stream; return 'ok'; }, (e) => 'rejected ' + e.message);
  });
  const start = await page.evaluate(() => window.__sent.find((m) => m.action === 'start'));
  assert.deepEqual({ ...start, id: 'x' }, { token: 'CAPTURETOKEN234567ABCDEFGH', action: 'start', id: 'x', target: 0, height: 720, fps: 30 });
  // 4 × 2 pixels, blue-green-red-alpha: pure blue.
  await page.evaluate((id) => window.__host.message({ nativeCapture: true, type: 'frame', id, width: 4, height: 2 }), start.id);
  assert.equal(await page.evaluate(() => window.__sent.filter((m) => m.action === 'ack').length), 0, 'nothing drawn without the buffer');
  const pixels = [];
  for (let i = 0; i < 3686400 / 4 && i < 64; i++) pixels.push(255, 0, 0, 255);
  await page.evaluate(([id, bytes]) => window.__host.buffer(id, bytes), [start.id, pixels]);
  assert.equal(await page.evaluate(() => window.capture), 'ok');
  const acks = await page.evaluate((id) => window.__sent.filter((m) => m.action === 'ack' && m.id === id).length, start.id);
  assert.equal(acks, 1);
  assert.equal(await page.evaluate(() => window.stream.getVideoTracks()[0].readyState), 'live');
  assert.equal(await page.evaluate(() => tarvelo.nativeStreams.get(window.stream).fps), 30);

  // The picture is blue after the channel swap.
  await page.evaluate((id) => window.__host.message({ nativeCapture: true, type: 'frame', id, width: 4, height: 2 }), start.id);
  const color = await page.evaluate(async () => {
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = window.stream;
    await video.play();
    for (let i = 0; i < 50 && !video.videoWidth; i++) await new Promise((r) => setTimeout(r, 50));
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0);
    return [video.videoWidth, video.videoHeight, ...context.getImageData(1, 1, 1, 1).data.slice(0, 3)];
  });
  assert.equal(color[0], 4);
  assert.equal(color[1], 2);
  assert.ok(color[2] < 40 && color[3] < 40 && color[4] > 200, `rgb ${color.slice(2)}`);

  // The window ends the capture with an error: the track ends and the status shows it.
  await page.evaluate((id) => window.__host.message({ nativeCapture: true, type: 'ended', id, error: 'Falha ao capturar (0x80070005)' }), start.id);
  assert.equal(await page.evaluate(() => window.stream.getVideoTracks()[0].readyState), 'ended');
  assert.equal(await page.textContent('#status'), 'Falha ao capturar (0x80070005)');
  assert.equal(await page.evaluate(() => window.__released), 1);
  assert.equal(await page.evaluate((id) => window.__sent.filter((m) => m.action === 'stop' && m.id === id).length, start.id), 1);
  assert.deepEqual(page.errors, []);
});

test('a frame outside the buffer, a refused start and a cancel all end the capture', async () => {
  const page = await newPage();
  const outcome = async (trigger) => {
    await page.evaluate(() => {
      window.capture = tarvelo.startNativeCapture(1, 1080, 60).then(() => 'ok', (e) => e.name + ': ' + e.message);
    });
    const id = await page.evaluate(() => window.__sent.filter((m) => m.action === 'start').pop().id);
    await page.evaluate(trigger, id);
    const result = await page.evaluate(() => window.capture);
    const stopped = await page.evaluate((i) => window.__sent.some((m) => m.action === 'stop' && m.id === i), id);
    return [result, stopped];
  };
  assert.deepEqual(await outcome((id) => {
    window.__host.buffer(id, new Array(32).fill(0));
    window.__host.message({ nativeCapture: true, type: 'frame', id, width: 100, height: 100 });
  }), ['Error: O Windows entregou uma imagem fora dos limites.', true]);
  assert.deepEqual(await outcome((id) => window.__host.message({ nativeCapture: true, type: 'ended', id, error: 'Ainda há uma captura sendo encerrada' })),
    ['Error: Ainda há uma captura sendo encerrada', true]);
  assert.deepEqual(await outcome((id) => window.__host.message({ nativeCapture: true, type: 'ended', id })),
    ['Error: Captura encerrada.', true]);
  assert.deepEqual(await outcome(() => tarvelo.cancelNativeCapture()), ['AbortError: Captura cancelada.', true]);
  // An "ended" for an unknown id is ignored by a running start.
  await page.evaluate(() => { window.capture = tarvelo.startNativeCapture(0, 720, 15).then(() => 'ok', (e) => e.message); window.settled = false; window.capture.then(() => { window.settled = true; }); });
  await page.evaluate(() => window.__host.message({ nativeCapture: true, type: 'ended', id: 'outra' }));
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.settled), false);
  await page.evaluate(() => tarvelo.cancelNativeCapture());
  assert.deepEqual(page.errors, []);
});
