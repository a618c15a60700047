// Media-server mode in a real browser when the media server fails: the SDK script that does
// not load (and loads on a later try), and a media room that refuses the connection. The
// server announces a media server on a loopback port where nothing listens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
import { startServer, launchBrowser, openPage, register, createRoom, expectStatus } from './helpers.mjs';

let server;
let browser;
let page;
let call;

// A loopback port that was free a moment ago and has nobody listening.
async function closedPort() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

before(async () => {
  server = await startServer({
    env: {
      TARVELO_SFU_URL: `ws://127.0.0.1:${await closedPort()}`, TARVELO_SFU_KEY: 'APIfalha',
      TARVELO_SFU_SECRET: randomBytes(24).toString('hex'),
    },
  });
  browser = await launchBrowser();
  page = await openPage(browser, server.url);
  await register(page, { name: 'Sílvia Servidor' });
  await createRoom(page, 'Sala Compartilhada');
  assert.equal(await page.textContent('#modeLabel'), 'MÍDIA COMPARTILHADA');
  call = await page.evaluate(() => tarvelo.state.roomCalls[0]);
});
after(async () => { await browser?.close(); await server?.stop(); });

// Nothing of the failed attempt is left: not in the call here nor on the server, no media state.
async function expectCleanedUp() {
  assert.deepEqual(await page.evaluate(() => [tarvelo.state.currentCall, tarvelo.shared, tarvelo.state.mic, document.querySelectorAll('audio.call-audio, #streams > *').length]),
    ['', null, null, 0]);
  assert.equal(await page.textContent('#callState'), 'Fora de chamada');
  const me = await page.evaluate(() => tarvelo.state.identity.id);
  await page.waitForFunction(([c, id]) => !(tarvelo.state.callRoster[c] || []).includes(id), [call, me], { timeout: 10000 });
}

test('the SDK that fails to load: the call is left, and a later try loads it', async () => {
  await page.route('**/livekit.js', (route) => route.abort());
  await page.locator('#calls .voice-channel-button').first().click();
  await expectStatus(page, 'Não foi possível carregar a mídia compartilhada.');
  await expectCleanedUp();
  assert.equal(await page.evaluate(() => document.querySelectorAll('script[src="/livekit.js"]').length), 0, 'the failed script is removed');

  await page.unroute('**/livekit.js');
  await page.locator('#calls .voice-channel-button').first().click();
  await page.waitForFunction(() => typeof window.LivekitClient === 'object', null, { timeout: 15000 });
  // That try goes on to the media room, which refuses it (the next test's subject).
  await page.waitForFunction(() => tarvelo.state.currentCall === '' && !tarvelo.state.changing, null, { timeout: 30000 });
  assert.deepEqual(page.errors, []);
});

test('a media room that refuses the connection: the call is cleaned up and the reason is in Portuguese', async () => {
  await page.evaluate(() => tarvelo.notify(''));
  await page.locator('#calls .voice-channel-button').first().click();
  await expectStatus(page, 'Não foi possível conectar ao servidor de mídia.', 30000);
  await expectCleanedUp();
  assert.deepEqual(page.errors, []);
});
