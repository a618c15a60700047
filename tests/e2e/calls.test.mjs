// Peer-to-peer calls between browser contexts, call limits and moderation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, joinRoom, shot, expectStatus } from './helpers.mjs';

let server;
let browser;
let owner;
let guest;
let key;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await openPage(browser, server.url);
  await register(owner, { name: 'Carla Dona' });
  key = await createRoom(owner, 'Estúdio');
  guest = await openPage(browser, server.url);
  await register(guest, { name: 'Davi Convidado' });
  await joinRoom(guest, key);
  await guest.waitForFunction((k) => tarvelo.state.room === k, key);
});
after(async () => { await browser?.close(); await server?.stop(); });

async function enterCall(page, name = 'Geral') {
  await page.locator('#calls button', { hasText: name }).first().click();
  await page.waitForFunction((n) => tarvelo.state.currentCall === n, name);
}

function peerStates(page) {
  return page.evaluate(() => Array.from(tarvelo.peers.values()).map((p) => p.pc.connectionState));
}

async function inboundAudioBytes(page) {
  return page.evaluate(async () => {
    let total = 0;
    for (const peer of tarvelo.peers.values()) {
      const stats = await peer.pc.getStats();
      stats.forEach((report) => {
        if (report.type === 'inbound-rtp' && report.kind === 'audio') total += report.bytesReceived || 0;
      });
    }
    return total;
  });
}

test('two people connect peer to peer and hear each other', async () => {
  await enterCall(owner);
  await expectStatus(owner, 'Você entrou em Geral.');
  assert.equal(await owner.textContent('#callState'), 'Geral');
  await enterCall(guest);
  for (const page of [owner, guest]) {
    await page.waitForFunction(() => Array.from(tarvelo.peers.values()).some((p) => p.pc.connectionState === 'connected'), null, { timeout: 20000 });
  }
  assert.deepEqual(await peerStates(owner), ['connected']);
  assert.deepEqual(await peerStates(guest), ['connected']);
  // Exactly one side offered: the tab with the smaller public id.
  const [ownerSelf, guestSelf] = [await owner.evaluate(() => tarvelo.state.self), await guest.evaluate(() => tarvelo.state.self)];
  const offerer = ownerSelf < guestSelf ? owner : guest;
  const answerer = offerer === owner ? guest : owner;
  assert.equal(await offerer.evaluate(() => Array.from(tarvelo.peers.values())[0].pc.localDescription.type), 'offer');
  assert.equal(await answerer.evaluate(() => Array.from(tarvelo.peers.values())[0].pc.localDescription.type), 'answer');

  let received = 0;
  for (let i = 0; i < 40 && received <= 1000; i++) {
    received = await inboundAudioBytes(guest);
    if (received <= 1000) await guest.waitForTimeout(500);
  }
  assert.ok(received > 1000, `the callee receives audio (${received} bytes)`);
  assert.ok(await inboundAudioBytes(owner) > 0);
  assert.equal(await owner.textContent('#stageTitle'), 'Geral');
  assert.match(await owner.textContent('#stageHint'), /Carla Dona/);
  assert.match(await owner.textContent('#stageHint'), /Davi Convidado/);
  const audio = await guest.$$eval('audio.call-audio', (nodes) => nodes.map((n) => ({ kind: n.dataset.kind, account: n.dataset.account, muted: n.muted })));
  const ownerId = await owner.evaluate(() => tarvelo.state.identity.id);
  assert.ok(audio.some((a) => a.kind === 'microphone' && a.account === ownerId && !a.muted));
  await shot(owner, 'call-1280');
  await owner.setViewportSize({ width: 390, height: 844 });
  await owner.click('#mobileViews [data-view="channels"]');
  await shot(owner, 'call-channels-390');
  await owner.click('#mobileViews [data-view="chat"]');
  await shot(owner, 'call-chat-390');
  await owner.setViewportSize({ width: 1280, height: 800 });
});

test('mute and deafen change their labels and the outgoing track', async () => {
  await owner.waitForFunction(() => document.getElementById('mute').textContent === 'Silenciar microfone');
  await owner.click('#mute');
  assert.equal(await owner.textContent('#mute'), 'Reativar microfone');
  assert.equal(await owner.evaluate(() => tarvelo.trackOf('microphone').enabled), false);
  await owner.click('#mute');
  assert.equal(await owner.textContent('#mute'), 'Silenciar microfone');
  assert.equal(await owner.evaluate(() => tarvelo.trackOf('microphone').enabled), true);

  await owner.click('#deafen');
  assert.equal(await owner.textContent('#deafen'), 'Reativar áudio');
  assert.equal(await owner.textContent('#mute'), 'Microfone silenciado');
  assert.equal(await owner.isDisabled('#mute'), true);
  assert.equal(await owner.evaluate(() => tarvelo.trackOf('microphone').enabled), false);
  assert.deepEqual(await owner.$$eval('audio.call-audio[data-kind="microphone"]', (n) => n.map((x) => x.muted)), [true]);
  await owner.click('#deafen');
  assert.equal(await owner.textContent('#deafen'), 'Desativar áudio');
  assert.equal(await owner.textContent('#mute'), 'Silenciar microfone');
  assert.deepEqual(await owner.$$eval('audio.call-audio[data-kind="microphone"]', (n) => n.map((x) => x.muted)), [false]);
  assert.deepEqual(await owner.$$eval('audio.call-audio[data-kind="screenAudio"]', (n) => n.map((x) => x.muted)), [true],
    'screen sound stays muted while nobody watches it');
});

test('push-to-talk sends the microphone only while F8 is held and the window has focus', async () => {
  await guest.evaluate(() => { tarvelo.saveAudioSettings({ pushToTalk: true }); tarvelo.applyMicMute(); });
  await guest.waitForFunction(() => tarvelo.trackOf('microphone') !== null);
  assert.equal(await guest.evaluate(() => tarvelo.trackOf('microphone').enabled), false);
  await guest.keyboard.down('F8');
  assert.equal(await guest.evaluate(() => tarvelo.trackOf('microphone').enabled), true);
  await guest.keyboard.up('F8');
  assert.equal(await guest.evaluate(() => tarvelo.trackOf('microphone').enabled), false);
  await guest.keyboard.down('F8');
  await guest.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await guest.evaluate(() => tarvelo.trackOf('microphone').enabled), false);
  await guest.keyboard.up('F8');
  await guest.evaluate(() => { tarvelo.saveAudioSettings({ pushToTalk: false }); tarvelo.applyMicMute(); });
  assert.equal(await guest.evaluate(() => tarvelo.trackOf('microphone').enabled), true);
});

test('a call takes four tabs; the fifth gets the server message', async () => {
  const extra = [];
  try {
    for (const context of [owner.context(), guest.context(), owner.context()]) {
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e)));
      extra.push(page);
      await page.goto(server.url);
      await page.waitForFunction((k) => tarvelo.state.room === k, key);
    }
    await enterCall(extra[0]);
    await enterCall(extra[1]);
    // Three meshes set up at once on a loaded machine: a generous limit, not a speed check.
    await extra[1].waitForFunction(() => Array.from(tarvelo.peers.values()).filter((p) => p.pc.connectionState === 'connected').length === 3, null, { timeout: 60000 });
    await extra[2].locator('#calls button', { hasText: 'Geral' }).first().click();
    // The server's text, and beside it what fills the places.
    await expectStatus(extra[2], 'Esta chamada comporta até quatro pessoas. Cada aba aberta na chamada ocupa uma vaga: 2 pessoas ocupam as 4 vagas.');
    assert.equal(await extra[2].evaluate(() => tarvelo.state.currentCall), '');
    for (const page of extra) assert.deepEqual(page.errors, []);
  } finally {
    // Even after a failure, so the extra tabs leave the call the next tests use.
    for (const page of extra) await page.close();
  }
  // The closed tabs leave the others' mesh once they are gone from the roster.
});

test('a new call version makes both tabs rejoin; a move takes the other into another call', async () => {
  // The room's first call has no version until its access is edited once.
  await owner.evaluate(() => tarvelo.api('editCall', { call: 'Geral', role: '' }));
  await guest.waitForFunction(() => /^[0-9a-f]{32}$/.test(tarvelo.state.callVersion), null, { timeout: 10000 });
  await owner.waitForFunction(() => /^[0-9a-f]{32}$/.test(tarvelo.state.callVersion), null, { timeout: 10000 });
  const before = await guest.evaluate(() => tarvelo.state.callVersion);
  assert.equal(await owner.evaluate(() => tarvelo.state.callVersion), before);
  await owner.evaluate(() => tarvelo.api('editCall', { call: 'Geral', role: '' }));
  for (const page of [owner, guest]) {
    await page.waitForFunction((v) => tarvelo.state.currentCall === 'Geral' && tarvelo.state.callVersion !== '' && tarvelo.state.callVersion !== v, before, { timeout: 15000 });
  }
  for (const page of [owner, guest]) {
    await page.waitForFunction(() => Array.from(tarvelo.peers.values()).some((p) => p.pc.connectionState === 'connected'), null, { timeout: 20000 });
  }

  await owner.evaluate(() => tarvelo.api('newCall', { name: 'Sala 2', role: '' }));
  await guest.waitForSelector('#calls button:has-text("Sala 2")', { timeout: 10000 });
  const guestId = await guest.evaluate(() => tarvelo.state.identity.id);
  await owner.evaluate((id) => tarvelo.api('moveCall', { target: id, call: 'Geral', destination: 'Sala 2' }), guestId);
  await guest.waitForFunction(() => tarvelo.state.currentCall === 'Sala 2', null, { timeout: 10000 });
  await expectStatus(guest, 'Você entrou em Sala 2.');
  await owner.waitForFunction(() => tarvelo.peers.size === 0, null, { timeout: 10000 });
  await guest.locator('#calls button', { hasText: 'Geral' }).first().click();
  await guest.waitForFunction(() => tarvelo.state.currentCall === 'Geral');
  await guest.waitForFunction(() => Array.from(tarvelo.peers.values()).some((p) => p.pc.connectionState === 'connected'), null, { timeout: 20000 });
});

test('moderation: disconnect moves the other out of the call; a kick empties their view', async () => {
  await guest.waitForFunction(() => tarvelo.state.currentCall === 'Geral');
  const guestId = await guest.evaluate(() => tarvelo.state.identity.id);
  await owner.evaluate(() => tarvelo.openMembersDialog());
  const row = owner.locator(`#memberList .manage-row[data-account="${guestId}"]`);
  await row.locator('button', { hasText: 'Silenciar microfone' }).click({ timeout: 10000 });
  await owner.waitForFunction(() => document.getElementById('moderationFeedback').textContent === 'Microfone silenciado.');
  await guest.waitForFunction(() => tarvelo.state.micLocked === true, null, { timeout: 10000 });
  await expectStatus(guest, 'Seu microfone foi silenciado pela moderação.');
  assert.equal(await guest.textContent('#mute'), 'Silenciado pela moderação');
  assert.equal(await guest.evaluate(() => tarvelo.trackOf('microphone')), null, 'the locked microphone stops');
  await row.locator('button', { hasText: 'Liberar microfone' }).click({ timeout: 10000 });
  await guest.waitForFunction(() => tarvelo.state.micLocked === false, null, { timeout: 10000 });
  await expectStatus(guest, 'A moderação liberou o microfone. Você pode ligá-lo quando quiser.');
  assert.equal(await guest.textContent('#mute'), 'Ligar microfone', 'an unlock does not restart the microphone');

  await row.locator('button', { hasText: 'Desconectar' }).click({ timeout: 10000 });
  await owner.waitForFunction(() => document.getElementById('moderationFeedback').textContent === 'Pessoa desconectada da chamada.');
  await guest.waitForFunction(() => tarvelo.state.currentCall === '', null, { timeout: 10000 });
  await expectStatus(guest, 'Você foi desconectado da chamada pela moderação.');
  assert.equal(await guest.textContent('#callState'), 'Fora de chamada');
  assert.equal(await guest.evaluate(() => tarvelo.peers.size), 0);
  await owner.keyboard.press('Escape');

  await owner.evaluate((id) => tarvelo.api('kickMember', { target: id }), guestId);
  await guest.waitForFunction(() => tarvelo.state.room === '', null, { timeout: 10000 });
  assert.equal(await guest.textContent('#serverName'), 'Seu espaço');
  assert.equal(await guest.textContent('#calls'), 'Seu espaço de voz');
  assert.equal(await guest.textContent('#serverDescription'), 'Nenhum servidor aberto');
  assert.equal(await guest.$$eval('#servers .server-button', (n) => n.length), 0);
  assert.equal(await guest.$$eval('#messages .message', (n) => n.length), 0);
  assert.equal(await guest.evaluate(() => document.querySelectorAll('dialog[open]').length), 0);
  assert.equal(await guest.isDisabled('#message'), true);
  assert.deepEqual(guest.errors, []);
});

test('hang-up leaves the call', async () => {
  await owner.click('#hangup');
  await owner.waitForFunction(() => tarvelo.state.currentCall === '');
  await expectStatus(owner, 'Você saiu da chamada.');
  assert.equal(await owner.isDisabled('#hangup'), true);
  assert.equal(await owner.textContent('#mute'), 'Ligar microfone');
  assert.equal(await owner.textContent('#stageTitle'), 'Escolha uma chamada');
  assert.deepEqual(owner.errors, []);
});
