// Layout and input details: touch targets on a phone (390×844) without touching the desktop
// layout (1280×800), the multi-line message box, the chat's focus ring, and texts of the
// chat header, the camera tile and the channel list shown whole on a desktop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, shot, phone } from './helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

// Visible controls smaller than 44 × 44 px, as "id-or-class text w×h". Links inside
// message text are part of a sentence and are left out.
function smallTargets(page, scope) {
  return page.evaluate((selector) => {
    const small = [];
    for (const node of document.querySelectorAll(`${selector} :is(button, input, select, textarea, a[href])`)) {
      if (node.closest('.message-text, .visually-hidden')) continue;
      const rect = node.getBoundingClientRect();
      const style = getComputedStyle(node);
      if (!rect.width || !rect.height || style.visibility === 'hidden') continue;
      if (rect.width < 43.5 || rect.height < 43.5) {
        small.push(`${node.id ? '#' + node.id : node.className || node.tagName} "${(node.textContent || node.value || '').trim().slice(0, 20)}" ${Math.round(rect.width)}×${Math.round(rect.height)}`);
      }
    }
    return small;
  }, scope);
}

test('phone: every control of the main views is at least 44 × 44 px; the desktop keeps its compact controls', async () => {
  const page = await openPage(browser, server.url, phone);
  await page.waitForSelector('body.locked');
  const found = [];
  const check = async (screen, scope = 'body') => { for (const s of await smallTargets(page, scope)) found.push(`${screen}: ${s}`); };
  await check('sign-in');
  await page.click('#registerTab');
  await check('registration');
  await register(page, { name: 'Dedo Grande' });
  await page.click('#mobileViews [data-view="channels"]');
  await createRoom(page, 'Toque');
  await page.click('#calls .voice-channel-button');
  await page.waitForFunction(() => tarvelo.state.currentCall === 'Geral');
  await page.waitForSelector('#calls .voice-person-button');
  await check('channels in a call');
  await shot(page, 'touch-channels-390');
  await page.click('#mobileViews [data-view="chat"]');
  await page.evaluate(() => tarvelo.api('message', { text: 'Olá', channel: '', draft: tarvelo.randomHex(16) }).then(() => tarvelo.refreshChat()));
  await page.waitForSelector('#messages .message-menu');
  await check('chat');
  await shot(page, 'touch-chat-390');
  await page.click('#mobileViews [data-view="members"]');
  await check('members');
  await page.click('#mobileViews [data-view="channels"]');
  await page.click('#settings');
  await page.waitForSelector('#preferences[open] .pref-nav-item');
  await check('preferences', '#preferences .dialog-head, #preferences .preferences-nav');
  assert.deepEqual(found, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();

  // 1280 px with a mouse: the same controls keep their desktop height.
  const desk = await openPage(browser, server.url);
  const measure = (selector) => desk.$$eval(selector, (nodes) => nodes.map((n) => [n.id, n.getBoundingClientRect().height]));
  await desk.waitForSelector('body.locked');
  const heights = await measure('#signInTab, #registerTab');
  await register(desk, { name: 'Mesa' });
  await createRoom(desk, 'Mesa');
  heights.push(...await measure('#serverSettings, #newText, #mute, #hangup, #manageUsers'));
  assert.equal(heights.length, 7);
  for (const [id, height] of heights) assert.ok(height > 0 && height < 40, `desktop #${id} is ${height} px tall`);
  await desk.context().close();
});

test('message box: Shift+Enter breaks the line and the box grows, Enter sends; the limit and counter stay', async () => {
  for (const size of [{}, phone]) {
    const page = await openPage(browser, server.url, size);
    await register(page, { name: 'Várias Linhas' });
    if (size.mobile) await page.click('#mobileViews [data-view="channels"]');
    await createRoom(page, 'Linhas');
    if (size.mobile) await page.click('#mobileViews [data-view="chat"]');
    const height = () => page.$eval('#message', (n) => n.getBoundingClientRect().height);
    const oneLine = await height();
    // Keys typed, the message sent, and whether the box is taller than one line before sending.
    const cases = [
      [['primeira linha', 'Shift+Enter', 'segunda linha'], 'primeira linha\nsegunda linha', true],
      [['a', 'Shift+Enter', 'Shift+Enter', 'b', 'Shift+Enter', 'c'], 'a\n\nb\nc', true],
      [['uma linha só'], 'uma linha só', false],
    ];
    for (const [keys, sent, taller] of cases) {
      await page.focus('#message');
      for (const key of keys) {
        if (key === 'Shift+Enter') await page.keyboard.press(key);
        else await page.keyboard.type(key);
      }
      assert.equal(await page.inputValue('#message'), sent, 'nothing sent before Enter');
      assert.equal((await height()) > oneLine + 5, taller, `${JSON.stringify(sent)}: box height ${await height()} vs ${oneLine}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction((t) => Array.from(document.querySelectorAll('#messages .message:not(.pending) .message-text')).some((n) => n.textContent === t), sent);
      assert.equal(await page.inputValue('#message'), '');
      assert.equal(await height(), oneLine, 'back to one line after sending');
    }
    // Many lines stop growing at a few and scroll inside the box.
    await page.focus('#message');
    for (let i = 0; i < 12; i++) await page.keyboard.press(i ? 'Shift+Enter' : 'x');
    const tall = await page.$eval('#message', (n) => ({ height: n.getBoundingClientRect().height, scrolls: n.scrollHeight > n.clientHeight }));
    assert.ok(tall.height < oneLine * 5 && tall.scrolls, `12 lines: ${JSON.stringify(tall)}`);
    await shot(page, `message-lines-${size.width || 1280}`);
    await page.fill('#message', '');
    await page.keyboard.insertText('linha\n'.repeat(250));
    assert.equal((await page.inputValue('#message')).length, 1000);
    assert.equal(await page.textContent('#messageCount'), '1000/1000 · O texto colado foi cortado no limite de 1.000 caracteres.');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('desktop: the chat shows a focus ring, the mode badge and the camera caption are whole', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Bernardo Albuquerque Cavalcanti' });
  await createRoom(page, 'Sala de vídeo');
  await page.focus('#message');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chatScroll');
  const ring = await page.$eval('#chatScroll', (n) => { const s = getComputedStyle(n); return [s.outlineStyle, parseFloat(s.outlineWidth), s.boxShadow]; });
  assert.ok((ring[0] !== 'none' && ring[1] >= 2) || ring[2] !== 'none', `no focus ring on the chat: ${ring}`);

  await page.evaluate(() => { tarvelo.state.profile.adult = true; });
  await page.click('#calls .voice-channel-button');
  await page.waitForFunction(() => tarvelo.state.currentCall === 'Geral');
  await page.click('#camera');
  await page.waitForSelector('#streams .local-tile figcaption');
  await page.waitForFunction(() => /fps/.test(document.querySelector('#streams .local-tile figcaption').textContent));
  const whole = await page.evaluate(() => {
    const cut = [];
    for (const node of [document.getElementById('modeLabel'), document.getElementById('chatTitle'), document.querySelector('#streams .local-tile figcaption')]) {
      const rect = node.getBoundingClientRect();
      const tile = node.closest('.tile');
      const inside = !tile || rect.right <= tile.getBoundingClientRect().right + 0.5;
      if (node.scrollWidth > node.clientWidth || !inside || !rect.width) cut.push(`${node.id || node.tagName} "${node.textContent}" ${node.scrollWidth}>${node.clientWidth}`);
    }
    return cut;
  });
  assert.deepEqual(whole, []);
  const lists = await page.$eval('.channel-lists', (n) => [n.scrollWidth, n.clientWidth]);
  assert.ok(lists[0] <= lists[1], `a long name widens the channel list: ${lists}`);
  await shot(page, 'call-camera-1280');
  await page.setViewportSize({ width: 390, height: 844 });
  await shot(page, 'call-camera-390');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
