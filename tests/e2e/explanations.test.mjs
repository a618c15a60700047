// What the client tells a person the server's short answers mean: a peer-to-peer call full
// of tabs, a moderation pause and its end, a kick or ban, an invitation opened before
// signing in. Each exact answer text stays; the explanation goes beside it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, openPage, register, createRoom, joinRoom, expectStatus, shot, phone, axeViolations,
} from './helpers.mjs';

let server;
let browser;
let owner;
let key;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await openPage(browser, server.url);
  await register(owner, { name: 'Olga Dona' });
  key = await createRoom(owner, 'Sede');
  // A profile colour too dark for the chat, on a message every screen below shows.
  await owner.evaluate(() => { tarvelo.state.profile.color = '#3a7bd5'; });
  await owner.evaluate(() => tarvelo.api('message', { text: 'Bem-vindos à Sede', channel: '', draft: tarvelo.randomHex(16) }));
});
after(async () => { await browser?.close(); await server?.stop(); });

// A person in the shared room, on a page of its own context.
async function member(name, size = {}) {
  const page = await openPage(browser, `${server.url}/?join=${key}`, size);
  await register(page, { name });
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  return page;
}

async function enterCall(page, call = 'Geral') {
  await page.click(`#calls .voice-channel-button[data-call="${call}"]`);
  await page.waitForFunction((c) => tarvelo.state.currentCall === c, call, { timeout: 10000 });
}

// Serious and critical axe findings on the page as it is.
async function axeFindings(page, screen) {
  return (await axeViolations(page)).filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${screen}: ${v.id} ${v.targets.slice(0, 3).join(' | ')}`);
}

// Screenshots of the screen at 1280×800 and, in the given phone view, at 390×844; axe on both.
async function capture(page, name, view = 'chat') {
  const findings = await axeFindings(page, name + ' 1280');
  await shot(page, name + '-1280');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click(`#mobileViews [data-view="${view}"]`);
  findings.push(...await axeFindings(page, name + ' 390'));
  await shot(page, name + '-390');
  await page.click('#mobileViews [data-view="chat"]');
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(findings, []);
}

// "HH:MM" of a pause end, as minutes from now (negative across midnight is corrected).
function minutesAhead(clock) {
  const [h, m] = clock.split(':').map(Number);
  const now = new Date();
  let diff = h * 60 + m - (now.getHours() * 60 + now.getMinutes());
  if (diff < -720) diff += 1440;
  return diff;
}

test('a peer-to-peer call full of tabs shows as full, names the tabs, and the refusal says what counts', async () => {
  // Two people with two tabs each fill the four places.
  const ana = await member('Ana Duas Abas');
  const anaTab = await ana.context().newPage();
  await anaTab.goto(server.url);
  const beto = await member('Beto Duas Abas');
  const betoTab = await beto.context().newPage();
  await betoTab.goto(server.url);
  const tabs = [ana, anaTab, beto, betoTab];
  for (const page of tabs) await page.waitForFunction((k) => tarvelo.state.room === k, key, { timeout: 10000 });
  const ids = { ana: await ana.evaluate(() => tarvelo.state.identity.id), beto: await beto.evaluate(() => tarvelo.state.identity.id) };

  const call = '#calls .voice-channel-button[data-call="Geral"]';
  for (const [index, page] of tabs.entries()) {
    await enterCall(page);
    const full = index === tabs.length - 1;
    await owner.waitForFunction(([selector, n]) => {
      const people = document.querySelectorAll('#calls .voice-person-button[data-call="Geral"]').length;
      return tarvelo.state.roster.filter((m) => m.call === 'Geral').length === n && people >= 1 &&
        !!document.querySelector(selector + ' .voice-full') === (n >= 4);
    }, [call, index + 1], { timeout: 10000 });
    assert.equal(await owner.locator(`${call} .voice-full`).count(), full ? 1 : 0, `${index + 1} tabs`);
  }
  // What the list shows: two people, each with two tabs, and the call full.
  assert.equal(await owner.textContent(`${call} .voice-count`), '2');
  assert.equal(await owner.textContent(`${call} .voice-full`), 'cheia');
  for (const id of [ids.ana, ids.beto]) {
    assert.equal(await owner.textContent(`#calls .voice-person-button[data-account="${id}"] .voice-tabs`), '2 abas');
  }
  await capture(owner, 'call-full', 'channels');

  // The third person is refused with the server's text and why.
  await owner.click(call);
  await expectStatus(owner, 'Esta chamada comporta até quatro pessoas. Cada aba aberta na chamada ocupa uma vaga: 2 pessoas ocupam as 4 vagas.');
  assert.equal(await owner.evaluate(() => tarvelo.state.currentCall), '');

  // One tab leaving frees a place: the mark goes.
  await betoTab.click('#hangup');
  await owner.waitForSelector(`${call}:not(:has(.voice-full))`, { timeout: 10000 });
  await owner.waitForSelector(`#calls .voice-person-button[data-account="${ids.beto}"]:not(:has(.voice-tabs))`, { timeout: 10000 });
  assert.deepEqual([...owner.errors, ...ana.errors, ...beto.errors], []);
  await ana.context().close();
  await beto.context().close();
});

test('a paused person sees until when; a kicked or banned one sees why and an empty view', async () => {
  const bia = await member('Bia Pausada');
  const biaId = await bia.evaluate(() => tarvelo.state.identity.id);
  const act = (action, values = {}) => owner.evaluate(([a, v]) => tarvelo.api(a, v), [action, { target: biaId, ...values }]);

  // A time-out during a call: the server's text, and the end above the message box.
  await enterCall(bia);
  await act('timeoutMember', { minutes: 5 });
  await expectStatus(bia, 'Você foi desconectado da chamada pela moderação.');
  await bia.waitForSelector('#pauseNotice:not([hidden])', { timeout: 10000 });
  const notice = await bia.textContent('#pauseNotice');
  const match = /^A moderação pausou seu chat e suas chamadas neste servidor até (\d\d:\d\d)\.$/.exec(notice);
  assert.ok(match, notice);
  const ahead = minutesAhead(match[1]);
  assert.ok(ahead >= 4 && ahead <= 6, `${match[1]} is ${ahead} minutes ahead, not 5`);
  assert.equal(await bia.getAttribute('#message', 'placeholder'), `Chat pausado até ${match[1]}`);
  assert.equal(await bia.isDisabled('#message'), true);
  await capture(bia, 'paused');

  // Lifted early: the notice and the placeholder go with it.
  await act('clearTimeoutMember');
  await bia.waitForSelector('#pauseNotice[hidden]', { state: 'attached', timeout: 10000 });
  assert.equal(await bia.getAttribute('#message', 'placeholder'), 'Escreva uma mensagem');
  assert.equal(await bia.isEnabled('#message'), true);

  for (const [action, comesBack] of [['kickMember', true], ['banMember', false]]) {
    await bia.evaluate(() => {
      window.__statuses = [];
      new MutationObserver(() => window.__statuses.push(document.getElementById('status').textContent))
        .observe(document.getElementById('status'), { childList: true, characterData: true, subtree: true });
    });
    await act(action);
    await bia.waitForFunction(() => tarvelo.state.room === '', null, { timeout: 10000 });
    await expectStatus(bia, 'Você não tem acesso a esse servidor.');
    assert.equal(await bia.textContent('#stageTitle'), 'Sem acesso a “Sede”', action);
    assert.equal(await bia.textContent('#stageHint'),
      'A moderação tirou você deste servidor. Depois de uma expulsão, um novo convite traz você de volta; depois de um banimento, não.');
    for (const id of ['#chatTitle', '#copy', '#toggleMembers', '#channelJump', '#online']) {
      assert.equal(await bia.isVisible(id), false, `${action}: ${id} still shows`);
    }
    assert.equal(await bia.isVisible('#welcomeJoin'), true, `${action}: "Abrir convite" is offered`);
    if (action === 'kickMember') await capture(bia, 'removed');
    // A chat read still in flight when access ended says nothing after the answer's text.
    await bia.waitForTimeout(1500);
    const after = await bia.evaluate(() => window.__statuses.slice(window.__statuses.indexOf('Você não tem acesso a esse servidor.')));
    assert.deepEqual(after.filter((t) => t && t !== 'Você não tem acesso a esse servidor.'), [], action);

    await joinRoom(bia, key);
    if (comesBack) {
      await bia.waitForFunction((k) => tarvelo.state.room === k, key, { timeout: 10000 });
      assert.equal(await bia.isVisible('#chatTitle'), true);
      assert.equal(await bia.textContent('#stageTitle'), 'Escolha uma chamada');
    } else {
      await expectStatus(bia, 'Você não tem acesso a esse servidor.');
      assert.equal(await bia.evaluate(() => tarvelo.state.room), '');
    }
  }
  assert.deepEqual([...owner.errors, ...bia.errors], []);
  await bia.context().close();
});

test('an invitation opened before signing in names its room, or says it leads nowhere', async () => {
  const cases = [
    ['the room', key, 'Convite para “Sede”. Entre ou crie uma conta para abrir o servidor.'],
    ['an unknown room', '0'.repeat(32), 'Servidor ou convite inválido.'],
  ];
  for (const [label, code, text] of cases) {
    for (const size of [{}, phone]) {
      const page = await openPage(browser, `${server.url}/?join=${code}`, size);
      await page.waitForSelector('#inviteNotice:not([hidden])');
      assert.equal(await page.textContent('#inviteNotice'), text, label);
      if (code === key) {
        await shot(page, `account-invite-${size.width || 1280}`);
        assert.deepEqual(await axeFindings(page, 'invitation'), []);
      }
      if (code === key && !size.mobile) {
        await register(page, { name: 'Convidada' });
        await page.waitForFunction((k) => tarvelo.state.room === k, key);
        assert.equal(await page.isVisible('#inviteNotice'), false, 'gone once signed in');
      }
      await page.context().close();
    }
  }
  const plain = await openPage(browser, server.url);
  await plain.waitForSelector('body.locked');
  assert.equal(await plain.isVisible('#inviteNotice'), false, 'no invitation, no notice');
  await plain.context().close();
});
