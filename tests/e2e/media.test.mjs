// Camera, screen sharing, the voice list's participant menu and moderation in a
// real peer-to-peer call between two browser contexts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, joinRoom, uniqueTag } from './helpers.mjs';

let server;
let browser;
let ana;
let bruno;
let anaId;
let brunoId;

const callButton = (name) => `#calls .voice-channel-button:has(.voice-channel-name:text-is("${name}"))`;

async function newCall(page, name, role = '') {
  await page.click('#newCall');
  await page.fill('#editorFields input[name="name"]', name);
  await page.selectOption('#editorFields select[name="role"]', role);
  await page.click('#editorSubmit');
  await page.waitForSelector(callButton(name));
}

async function participantMenu(page, account, call) {
  if (await page.evaluate(() => document.getElementById('listenerVolume').matches(':popover-open'))) {
    await page.keyboard.press('Escape');
  }
  const person = `#calls .voice-person-button[data-call="${call}"][data-account="${account}"]`;
  await page.waitForSelector(person);
  assert.equal(await page.textContent(`${person} .visually-hidden`), `, na chamada ${call}`);
  await page.click(person, { button: 'right' });
  await page.waitForFunction(() => document.getElementById('listenerVolume').matches(':popover-open'));
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  ana = await openPage(browser, server.url);
  bruno = await openPage(browser, server.url);
  await register(ana, { name: 'Ana Costa', tag: uniqueTag() });
  await register(bruno, { name: 'Bruno Costa', tag: uniqueTag() });
  const key = await createRoom(ana, 'Chamadas');
  await joinRoom(bruno, key);
  await bruno.waitForFunction(() => document.getElementById('serverName').textContent === 'Chamadas');
  anaId = await ana.evaluate(() => tarvelo.state.identity.id);
  brunoId = await bruno.evaluate(() => tarvelo.state.identity.id);
  await newCall(ana, 'Sala');
  await newCall(ana, 'Outra');
  await newCall(ana, 'Mods', 'moderator');
  await bruno.waitForSelector(callButton('Outra'), { timeout: 10000 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('both people enter the call through the voice list', async () => {
  await ana.click(callButton('Sala'));
  await ana.waitForFunction(() => tarvelo.state.currentCall === 'Sala');
  await bruno.click(callButton('Sala'));
  await bruno.waitForFunction(() => tarvelo.state.currentCall === 'Sala');
  for (const page of [ana, bruno]) {
    await page.waitForFunction(() => Array.from(tarvelo.peers.values()).some((p) => p.pc.connectionState === 'connected'), null, { timeout: 20000 });
    await page.waitForFunction(() => document.querySelector('#calls .voice-channel-button[aria-pressed="true"] .voice-count')?.textContent === '2', null, { timeout: 10000 });
  }
  assert.equal(await ana.getAttribute(callButton('Sala'), 'aria-pressed'), 'true');
});

test('the camera needs the adult declaration and then shows a tile to the other person', async () => {
  assert.equal(await bruno.isDisabled('#camera'), true);
  assert.equal(await bruno.getAttribute('#camera', 'title'), 'Disponível após declarar 18 anos ou mais no perfil.');
  await bruno.click('#profile');
  await bruno.waitForSelector('#preferencesPage input[type="checkbox"]');
  await bruno.check('#preferencesPage input[type="checkbox"]');
  await bruno.click('#preferencesPage button[type="submit"]');
  await bruno.waitForFunction(() => tarvelo.state.profile.adult === true);
  await bruno.click('#preferencesClose');
  await bruno.waitForFunction(() => !document.getElementById('camera').disabled);
  await bruno.click('#camera');
  await bruno.waitForFunction(() => document.getElementById('camera').textContent === 'Desligar câmera');
  assert.match(await bruno.textContent('#streams .local-tile figcaption'), /^Sua câmera/);

  await ana.waitForFunction(() => {
    const tile = document.querySelector('#streams figure[data-kind="camera"]');
    return tile && !tile.hidden && tile.querySelector('video').videoWidth > 0;
  }, null, { timeout: 20000 });
  assert.equal(await ana.textContent('#streams figure[data-kind="camera"] figcaption'), 'Bruno Costa · Câmera');

  await bruno.click('#camera');
  await ana.waitForFunction(() => document.querySelector('#streams figure[data-kind="camera"]').hidden, null, { timeout: 15000 });
});

test('a screen shared with the browser picker reaches the other person\'s viewer', async () => {
  await ana.click('#screen');
  await ana.waitForFunction(() => document.getElementById('screen').textContent === 'Parar transmissão', null, { timeout: 15000 });
  // The status follows once the tracks went out to the peers.
  await ana.waitForFunction(() => /^Captura local: \d+ × \d+ · \d+ fps\.$/.test(document.getElementById('status').textContent), null, { timeout: 15000 });
  await ana.waitForSelector('#calls .watch-screen:text-is("Ver minha tela")');

  await bruno.waitForSelector('#calls .watch-screen:text-is("Assistir tela")', { timeout: 20000 });
  await bruno.click('#calls .watch-screen:text-is("Assistir tela")');
  await bruno.waitForFunction(() => document.getElementById('screenViewer').open);
  assert.equal(await bruno.textContent('#screenViewerTitle'), 'Tela de Ana Costa');
  await bruno.waitForFunction(() => {
    const tile = Array.from(document.querySelectorAll('#screenViewerStage .tile')).find((t) => !t.hidden);
    return tile && tile.querySelector('video').videoWidth > 0;
  }, null, { timeout: 20000 });

  // Expansion dispatches the desktop event; Escape leaves it first, then closes.
  await bruno.evaluate(() => {
    window.kvEvents = 0;
    document.addEventListener('kvscreenfullscreenchange', () => { window.kvEvents += 1; });
  });
  await bruno.click('#screenViewerFullscreen');
  await bruno.waitForFunction(() => document.getElementById('screenViewerFullscreen').textContent === 'Sair da tela cheia');
  assert.ok(await bruno.evaluate(() => document.fullscreenElement === document.getElementById('screenViewer') ||
    document.getElementById('screenViewer').classList.contains('viewer-expanded')));
  await bruno.click('#screenViewerFullscreen');
  await bruno.waitForFunction(() => document.getElementById('screenViewerFullscreen').textContent === 'Tela cheia');
  assert.ok(await bruno.evaluate(() => window.kvEvents) >= 2);
  await bruno.click('#screenViewerClose');
  assert.equal(await bruno.evaluate(() => document.getElementById('screenViewer').open), false);
  assert.equal(await bruno.evaluate((id) => tarvelo.screenEntries.get(id).watching, anaId), false);

  await ana.click('#screen');
  await bruno.waitForFunction(() => !document.querySelector('#calls .watch-screen'), null, { timeout: 15000 });
});

test('the participant menu sets the volume of that person only', async () => {
  await participantMenu(ana, brunoId, 'Sala');
  assert.equal(await ana.textContent('#listenerName'), 'Bruno Costa');
  await ana.evaluate(() => {
    const slider = document.getElementById('listenerSlider');
    slider.value = '40';
    slider.dispatchEvent(new Event('input'));
  });
  assert.equal(await ana.textContent('#listenerValue'), '40%');
  const volume = await ana.$eval(`audio.call-audio[data-kind="microphone"][data-account="${brunoId}"]`, (audio) => audio.volume);
  assert.ok(Math.abs(volume - 0.4) < 1e-6, `volume ${volume}`);
  const stored = await ana.evaluate(() => JSON.parse(localStorage.getItem('listenerVolume:' + tarvelo.state.identity.id)));
  assert.equal(stored[brunoId], 40);

  await ana.click('#listenerMute');
  await ana.waitForSelector('#calls .voice-muted:text-is("Silenciado")');
  assert.equal(await ana.$eval(`audio.call-audio[data-kind="microphone"][data-account="${brunoId}"]`, (audio) => audio.muted), true);
  await participantMenu(ana, brunoId, 'Sala');
  assert.equal(await ana.textContent('#listenerMute'), 'Reativar para mim');
  await ana.click('#listenerMute');
  await ana.waitForFunction(() => !document.querySelector('#calls .voice-muted'));
});

// Whether the speaking mark of `id` shows within `ms`. The mark lasts only while the
// peer is heard: the fake microphone beeps twice a second, and a poll every 500 ms can
// stay out of phase with it for many seconds. A mutation observer in the page sees it.
function markShows(page, id, ms) {
  return page.evaluate(({ id, ms }) => new Promise((resolve) => {
    const selector = `#calls [data-speaker="${id}"].is-speaking`;
    if (document.querySelector(selector)) return resolve(true);
    const observer = new MutationObserver(() => {
      if (!document.querySelector(selector)) return;
      observer.disconnect();
      clearTimeout(timer);
      resolve(true);
    });
    observer.observe(document.getElementById('calls'), { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    const timer = setTimeout(() => { observer.disconnect(); resolve(false); }, ms);
  }), { id, ms });
}

test('call feedback: the speaking mark, and a peer locked by moderation is muted for listeners', async () => {
  const brunoAudio = `audio.call-audio[data-kind="microphone"][data-account="${brunoId}"]`;
  // The fake microphone beeps: Bruno's avatar gets the mark on Ana's side, and Ana's on his.
  assert.equal(await markShows(ana, brunoId, 15000), true, 'Bruno speaking, seen by Ana');
  assert.equal(await markShows(bruno, anaId, 15000), true, 'Ana speaking, seen by Bruno');

  await ana.evaluate((id) => tarvelo.api('muteCall', { target: id, call: 'Sala' }), brunoId);
  await ana.waitForFunction((selector) => {
    const audio = document.querySelector(selector);
    return audio && audio.muted && audio.dataset.channelMuted === 'true';
  }, brunoAudio, { timeout: 10000 });
  // While locked the mark stays off, beeps or not (four beeps in two seconds).
  await ana.waitForSelector(`#calls [data-speaker="${brunoId}"].is-speaking`, { state: 'detached', timeout: 5000 });
  assert.equal(await markShows(ana, brunoId, 2000), false, 'no speaking mark for a locked peer');

  await ana.evaluate((id) => tarvelo.api('unmuteCall', { target: id, call: 'Sala' }), brunoId);
  await ana.waitForFunction((selector) => {
    const audio = document.querySelector(selector);
    return audio && !audio.muted && audio.dataset.channelMuted === 'false';
  }, brunoAudio, { timeout: 10000 });
  // The lock closed Bruno's microphone; released, he turns it on again himself.
  await bruno.waitForFunction(() => !tarvelo.state.micLocked && tarvelo.state.mic === null, null, { timeout: 15000 });
  await bruno.click('#mute');
  await bruno.waitForFunction(() => tarvelo.state.mic !== null, null, { timeout: 15000 });
  assert.equal(await markShows(ana, brunoId, 15000), true, 'Bruno speaking again, seen by Ana');
  await ana.waitForFunction((id) => tarvelo.state.moderation[id] && !tarvelo.state.moderation[id].muted, brunoId, { timeout: 10000 });
  assert.deepEqual([...ana.errors, ...bruno.errors], []);
});

test('moderation from the participant menu: lock, move and pause reach the other person', async () => {
  await participantMenu(ana, brunoId, 'Sala');
  await ana.click('#listenerActions button:text-is("Silenciar microfone na call")');
  await bruno.waitForFunction(() => document.getElementById('mute').textContent === 'Silenciado pela moderação', null, { timeout: 15000 });
  await bruno.waitForFunction(() => document.getElementById('status').textContent === 'Seu microfone foi silenciado pela moderação.');

  await ana.waitForFunction((id) => tarvelo.state.moderation[id] && tarvelo.state.moderation[id].muted === true, brunoId, { timeout: 10000 });
  await participantMenu(ana, brunoId, 'Sala');
  assert.equal(await ana.isVisible('#listenerActions button:text-is("Liberar microfone na call")'), true);
  const move = ana.locator('#listenerActions label:has-text("Mover para") select');
  // Not the current call, and not a call above the person's role ("Mods").
  const targets = await move.locator('option').allTextContents();
  assert.equal(targets[0], 'Selecionar…');
  assert.deepEqual(targets.slice(1).sort(), (await ana.evaluate(() => tarvelo.state.roomCalls)).filter((c) => c !== 'Sala' && c !== 'Mods').sort());
  assert.ok(targets.includes('Outra'));
  await move.selectOption('Outra');
  await bruno.waitForFunction(() => tarvelo.state.currentCall === 'Outra', null, { timeout: 15000 });
  assert.equal(await bruno.textContent('#callState'), 'Outra');

  await participantMenu(ana, brunoId, 'Outra');
  await ana.locator('#listenerActions label:has-text("Pausar chat e voz") select').selectOption('5');
  await bruno.waitForFunction(() => tarvelo.state.currentCall === '' && document.getElementById('message').disabled, null, { timeout: 15000 });
  assert.equal(await bruno.textContent('#callState'), 'Fora de chamada');
  await bruno.waitForFunction(() => document.querySelector('#calls .voice-channel-button:not([aria-pressed="true"])')?.disabled === true);

  await ana.evaluate(() => tarvelo.refreshRoom());
  await ana.evaluate((id) => tarvelo.openParticipantMenu(id, '', null), brunoId);
  await ana.waitForSelector('#listenerActions button:text-is("Remover pausa")');
  assert.deepEqual([...ana.errors, ...bruno.errors], []);
});
