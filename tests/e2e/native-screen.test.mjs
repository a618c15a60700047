// Native screen sharing inside the desktop window, against the real server: the window's
// bridge is a stand-in (helpers.mjs), everything from the picker to the peer is real.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, joinRoom, fakeCaptureHost, expectStatus } from './helpers.mjs';

let server;
let browser;
let nara;
let otto;
let naraId;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  nara = await openPage(browser, 'about:blank');
  await nara.addInitScript(fakeCaptureHost);
  await nara.goto(server.url);
  await register(nara, { name: 'Nara Nativa' });
  const key = await createRoom(nara, 'Sala da Tela');
  otto = await openPage(browser, server.url);
  await register(otto, { name: 'Otto Olhar' });
  await joinRoom(otto, key);
  await otto.waitForFunction((k) => tarvelo.state.room === k, key);
  naraId = await nara.evaluate(() => tarvelo.state.identity.id);
  for (const page of [nara, otto]) {
    await page.locator('#calls .voice-channel-button').first().click();
    await page.waitForFunction(() => tarvelo.state.currentCall !== '', null, { timeout: 10000 });
  }
  for (const page of [nara, otto]) {
    await page.waitForFunction(() => Array.from(tarvelo.peers.values()).some((p) => p.pc.connectionState === 'connected'), null, { timeout: 20000 });
  }
});
after(async () => { await browser?.close(); await server?.stop(); });

test('native capture: from the picker to the published track, the status line and the other person\'s viewer', async () => {
  await nara.click('#screen');
  await nara.waitForSelector('#capturePicker[open]');
  const list = await nara.evaluate(() => window.__sent.find((m) => m.action === 'list'));
  await nara.evaluate((id) => window.__host.message({ nativeCapture: true, type: 'targets', id, targets: [
    { label: 'Tela 1', kind: 'monitor' }, { label: 'Planilha', kind: 'window' },
  ] }), list.id);
  await nara.selectOption('#captureTarget', '1');
  await nara.click('#startCapture');

  // The window starts the capture of target 1 and sends frames into a shared buffer.
  await nara.waitForFunction(() => window.__sent.some((m) => m.action === 'start'));
  const start = await nara.evaluate(() => window.__sent.find((m) => m.action === 'start'));
  assert.deepEqual([start.target, start.height, start.fps], [1, 720, 30]);
  const pixels = [];
  for (let i = 0; i < 64 * 36; i++) pixels.push(0, 0, 255, 255);
  await nara.evaluate(([id, bytes]) => {
    window.__host.message({ nativeCapture: true, type: 'frame', id, width: 64, height: 36 });
    window.__host.buffer(id, bytes);
    window.frameTimer = setInterval(() => window.__host.message({ nativeCapture: true, type: 'frame', id, width: 64, height: 36 }), 100);
  }, [start.id, pixels]);

  await nara.waitForFunction(() => /^Captura do KV, sem áudio da tela: 64 × 36 · \d+ fps\.$/.test(document.getElementById('status').textContent),
    null, { timeout: 15000 }).catch(async () => assert.fail(`status "${await nara.textContent('#status')}"`));
  assert.equal(await nara.textContent('#screen'), 'Parar transmissão');
  // The track that went out to the peer is the capture's own.
  assert.equal(await nara.evaluate(() => {
    const peer = Array.from(tarvelo.peers.values())[0];
    return peer.pc.getTransceivers()[2].sender.track === tarvelo.state.display.getVideoTracks()[0];
  }), true);

  await otto.waitForSelector('#calls .watch-screen:text-is("Assistir tela")', { timeout: 20000 });
  await otto.click('#calls .watch-screen:text-is("Assistir tela")');
  await otto.waitForFunction(() => {
    const tile = Array.from(document.querySelectorAll('#screenViewerStage .tile')).find((t) => !t.hidden);
    return tile && tile.querySelector('video').videoWidth === 64;
  }, null, { timeout: 20000 });
  assert.equal(await otto.textContent('#screenViewerTitle'), 'Tela de Nara Nativa');

  // The window ends the capture with an error: the share stops on both sides and the reason shows.
  await nara.evaluate((id) => {
    clearInterval(window.frameTimer);
    window.__host.message({ nativeCapture: true, type: 'ended', id, error: 'A janela foi fechada.' });
  }, start.id);
  await expectStatus(nara, 'A janela foi fechada.');
  await nara.waitForFunction(() => tarvelo.state.display === null && document.getElementById('screen').textContent === 'Transmitir', null, { timeout: 10000 });
  await otto.waitForFunction((id) => !tarvelo.screenIsShared(id), naraId, { timeout: 15000 });
  assert.deepEqual([...nara.errors, ...otto.errors], []);
});
