// Presence against the real server: away after five idle minutes (on an injected clock),
// the 9 s presence ping without a room, and offline when the page goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, joinRoom } from './helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

// Records the page's own clock at every presence call it sends.
function recordPresenceCalls() {
  window.presenceCalls = [];
  const send = window.fetch.bind(window);
  window.fetch = (url, options) => {
    try {
      const body = options && typeof options.body === 'string' ? JSON.parse(options.body) : null;
      if (body && body.action === 'presence') window.presenceCalls.push(Date.now());
    } catch { /* not JSON */ }
    return send(url, options);
  };
}

async function pageWithClock() {
  const page = await openPage(browser, 'about:blank');
  await page.clock.install();
  await page.addInitScript(recordPresenceCalls);
  await page.goto(server.url);
  return page;
}

// How one person shows in another's member sidebar.
function shownPresence(page, account) {
  return page.evaluate((id) => {
    const row = document.querySelector(`#workspaceMembers .member-row[data-account="${id}"]`);
    return row ? row.querySelector('.status-dot').title : '';
  }, account);
}

async function waitPresence(page, account, title) {
  await page.waitForFunction(([id, t]) => {
    const row = document.querySelector(`#workspaceMembers .member-row[data-account="${id}"]`);
    return row && row.querySelector('.status-dot').title === t;
  }, [account, title], { timeout: 10000, polling: 100 })
    .catch(async () => assert.fail(`expected "${title}", shown "${await shownPresence(page, account)}"`));
}

test('without a room the presence ping goes every 9 s, not on every poll; five idle minutes turn the own dot away', async () => {
  const page = await pageWithClock();
  await register(page, { name: 'Paula Ping' });
  assert.equal(await page.getAttribute('#ownStatusDot', 'title'), 'Online');
  // Thirty seconds of the page's time, a second at a time; each step lets the poll's request finish.
  for (let i = 0; i < 30; i++) {
    await page.clock.fastForward(1000);
    await page.waitForTimeout(40);
  }
  const calls = await page.evaluate(() => window.presenceCalls);
  assert.ok(calls.length >= 2 && calls.length <= 4, `presence calls in 30 s: ${calls.length}`);
  for (let i = 1; i < calls.length; i++) assert.ok(calls[i] - calls[i - 1] > 9000, `gap ${calls[i] - calls[i - 1]} ms`);

  await page.clock.fastForward('05:01');
  await page.waitForFunction(() => document.getElementById('ownStatusDot').title === 'Ausente', null, { timeout: 10000, polling: 100 });
  await page.mouse.move(20, 20);
  await page.clock.fastForward(10000);
  await page.waitForFunction(() => document.getElementById('ownStatusDot').title === 'Online', null, { timeout: 10000, polling: 100 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('in a room, others see the idle person away, active again, and offline once the page is gone', async () => {
  const idle = await pageWithClock();
  await register(idle, { name: 'Igor Inativo' });
  const key = await createRoom(idle, 'Sala Presença');
  const idleId = await idle.evaluate(() => tarvelo.state.identity.id);
  const watcher = await openPage(browser, server.url);
  await register(watcher, { name: 'Wagner Vê' });
  await joinRoom(watcher, key);
  await watcher.waitForFunction((k) => tarvelo.state.room === k, key);
  await waitPresence(watcher, idleId, 'Online');

  await idle.clock.fastForward('05:01');
  await waitPresence(watcher, idleId, 'Ausente');
  await idle.mouse.move(30, 30);
  await waitPresence(watcher, idleId, 'Online');

  // The server forgets a silent tab after 25 s and its presence after 35 s: offline within
  // the 10 s wait comes from the page saying so as it goes.
  await idle.close();
  await waitPresence(watcher, idleId, 'Offline');
  assert.equal(await watcher.evaluate((id) => {
    let node = document.querySelector(`#workspaceMembers .member-row[data-account="${id}"]`);
    while (node && node.tagName !== 'H3') node = node.previousElementSibling;
    return node && node.textContent;
  }, idleId), 'Offline · 1', 'listed under its group heading');
  assert.deepEqual(watcher.errors, []);
  await watcher.context().close();
});
