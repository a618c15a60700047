// axe-core over the main screens of the client on a desktop (1280×800) and a phone
// (390×844): no critical or serious finding, and none of the landmark, heading, name
// and keyboard-reach rules that once failed here, whatever their impact.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, axeViolations, phone } from './helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

const alwaysChecked = new Set(['label-content-name-mismatch', 'scrollable-region-focusable', 'landmark-one-main',
  'page-has-heading-one', 'region']);

// Hue in degrees of a computed "rgb(r, g, b)".
function hue(text) {
  const [r, g, b] = text.match(/\d+/g).map(Number);
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  if (!d) return 0;
  const h = max === r ? (g - b) / d : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return ((h * 60) + 360) % 360;
}

for (const [label, size] of [['desktop', {}], ['phone', phone]]) {
  test(`axe on every main screen: ${label}`, async () => {
    const page = await openPage(browser, server.url, size);
    const view = (name) => (size.mobile ? page.click(`#mobileViews [data-view="${name}"]`) : Promise.resolve());
    const findings = [];
    const check = async (screen, on = page) => {
      for (const v of await axeViolations(on)) {
        if (v.impact === 'critical' || v.impact === 'serious' || alwaysChecked.has(v.id)) {
          findings.push(`${screen}: ${v.id} (${v.impact}) ${v.targets.slice(0, 3).join(' | ')}`);
        }
      }
    };

    await page.waitForSelector('body.locked');
    await check('account screen');
    await register(page, { name: 'Beatriz Acessível' });
    await check('no room yet');
    // A profile colour too dark for the dark chat: names keep its hue, not its lightness.
    await page.evaluate(() => { tarvelo.state.profile.color = '#3a7bd5'; });
    await view('channels');
    await createRoom(page, 'Turma do Café ☕');
    // Enough messages to make the chat scroll, one with a link.
    await page.evaluate(async () => {
      for (let i = 1; i <= 24; i++) {
        await tarvelo.api('message', { text: i === 24 ? 'Agenda em https://exemplo.com/agenda' : 'Mensagem ' + i, channel: '', draft: tarvelo.randomHex(16) });
      }
      await tarvelo.refreshChat();
    });
    await view('chat');
    await page.waitForFunction(() => document.querySelectorAll('#messages .message').length === 24);
    assert.ok(await page.$eval('#messages', (n) => n.parentElement.scrollHeight > n.parentElement.clientHeight), 'the chat scrolls');
    await check('room chat');
    const names = await page.$$eval('#messages .message-author', (n) => Array.from(new Set(n.map((x) => getComputedStyle(x).color))));
    assert.equal(names.length, 1);
    assert.notEqual(names[0], 'rgb(58, 123, 213)', 'the name is drawn in the chosen colour as it is');
    assert.ok(Math.abs(hue(names[0]) - hue('rgb(58, 123, 213)')) < 2, `${names[0]} keeps the hue of #3a7bd5`);
    assert.equal(await page.evaluate(() => tarvelo.state.profile.color), '#3a7bd5', 'the stored colour stays');

    // A member has no message menus: the chat itself must still be reachable by keyboard.
    const key = await page.evaluate(() => tarvelo.state.room);
    const member = await openPage(browser, `${server.url}/?join=${key}`, size);
    await register(member, { name: 'Caio Membro' });
    await member.waitForFunction(() => document.querySelectorAll('#messages .message').length === 24);
    assert.equal(await member.$$eval('#messages button', (n) => n.length), 0);
    await check("a member's room chat", member);
    await member.context().close();

    await view('channels');
    await page.click('#calls .voice-channel-button');
    await page.waitForSelector('#calls .voice-person-button');
    await check(size.mobile ? 'channels in a call' : 'room in a call');
    if (size.mobile) {
      await view('members');
      await check('members');
      await view('chat');
      await page.click('#toggleMembers');
      await check('chat with the compact people column');
      await page.click('#toggleMembers');
      await view('members');
    }
    await page.click('#workspaceMembers .member-row', { button: 'right' });
    await page.waitForSelector('#listenerVolume:popover-open');
    await check('participant menu');
    await page.keyboard.press('Escape');
    await view('channels');
    await page.click('#hangup');

    await page.click('#socialOpen');
    await page.waitForSelector('#socialDialog[open]');
    await check('friends panel');
    await page.keyboard.press('Escape');

    await page.click('#profile');
    await page.waitForSelector('#preferencesPage input[type="checkbox"]');
    await check('profile preferences');
    await page.keyboard.press('Escape');

    assert.deepEqual(findings, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}
