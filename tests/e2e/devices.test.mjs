// Device choice in the preferences against the real server. The browser here has no real
// devices to list or route to, so the page gets a stand-in: enumerateDevices answers from
// window.fakeDevices, setDevices() changes it and fires devicechange, and setSinkId accepts
// only the ids of listed outputs (recording every call, as a browser would route them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom } from './helpers.mjs';

let server;
let browser;
let page;

function fakeDevices() {
  window.fakeDevices = [];
  window.sinkCalls = [];
  navigator.mediaDevices.enumerateDevices = async () => window.fakeDevices.map((d) => ({ ...d, groupId: 'g' }));
  window.setDevices = (list) => {
    window.fakeDevices = list;
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  };
  const sinks = new WeakMap();
  Object.defineProperty(HTMLMediaElement.prototype, 'sinkId', { configurable: true, get() { return sinks.get(this) || ''; } });
  HTMLMediaElement.prototype.setSinkId = function setSinkId(id) {
    window.sinkCalls.push([this.id || this.className || 'cue', id]);
    if (id && !window.fakeDevices.some((d) => d.kind === 'audiooutput' && d.deviceId === id)) {
      return Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
    }
    sinks.set(this, id);
    return Promise.resolve();
  };
}

const listed = [
  { kind: 'audioinput', deviceId: 'default', label: 'Padrão' },
  { kind: 'audioinput', deviceId: 'mic-usb', label: 'Microfone USB' },
  { kind: 'audioinput', deviceId: 'mic-headset', label: 'Headset' },
  { kind: 'audiooutput', deviceId: 'out-speakers', label: 'Caixas de som' },
  { kind: 'videoinput', deviceId: 'cam-1', label: 'Webcam HD' },
];

function optionsOf(name) {
  return page.$$eval(`#preferences select[name="${name}"] option`, (nodes) => nodes.map((n) => [n.value, n.textContent]));
}

async function openVoicePage() {
  if (await page.evaluate(() => document.getElementById('preferences').open)) await page.keyboard.press('Escape');
  await page.click('#settings');
  await page.click('.pref-nav-item:has-text("Voz e vídeo")');
  await page.waitForFunction(() => document.querySelectorAll('#preferences select[name="input"] option').length > 1);
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  page = await openPage(browser, 'about:blank');
  await page.addInitScript(fakeDevices);
  await page.goto(server.url);
  await register(page, { name: 'Dora Dispositivo' });
  await page.evaluate((list) => { window.fakeDevices = list; }, listed);
});
after(async () => { await browser?.close(); await server?.stop(); });

test('device lists: saved devices that are gone stay selectable as unavailable; the lists follow device changes', async () => {
  await page.evaluate(() => tarvelo.saveAudioSettings({ input: 'mic-old', output: 'out-old', cameraDevice: 'cam-old' }));
  await openVoicePage();
  assert.deepEqual(await optionsOf('input'), [
    ['', 'Padrão do sistema'], ['mic-usb', 'Microfone USB'], ['mic-headset', 'Headset'],
    ['mic-old', 'Dispositivo salvo (indisponível)'],
  ]);
  assert.deepEqual(await optionsOf('output'), [
    ['', 'Padrão do sistema'], ['out-speakers', 'Caixas de som'], ['out-old', 'Dispositivo salvo (indisponível)'],
  ]);
  assert.equal(await page.inputValue('#preferences select[name="input"]'), 'mic-old');
  assert.equal(await page.inputValue('#preferences select[name="output"]'), 'out-old');

  // A microphone plugged in while the page is open appears without reopening; the choice stays.
  await page.selectOption('#preferences select[name="input"]', 'mic-headset');
  await page.evaluate((list) => setDevices([...list, { kind: 'audioinput', deviceId: 'mic-new', label: 'Microfone novo' }]), listed);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#preferences select[name="input"] option')).some((o) => o.value === 'mic-new'));
  assert.equal(await page.inputValue('#preferences select[name="input"]'), 'mic-headset');

  // Before permission a browser gives no labels: numbered names and a hint to allow the microphone.
  await page.evaluate(() => setDevices([
    { kind: 'audioinput', deviceId: 'a1', label: '' }, { kind: 'audioinput', deviceId: 'a2', label: '' },
    { kind: 'audiooutput', deviceId: 'o1', label: '' },
  ]));
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#preferences select[name="input"] option')).some((o) => o.value === 'a2'));
  assert.deepEqual((await optionsOf('input')).slice(1, 3), [['a1', 'Microfone 1'], ['a2', 'Microfone 2']]);
  assert.deepEqual((await optionsOf('output'))[1], ['o1', 'Saída de áudio 1']);
  assert.equal(await page.locator('#preferences .pref-note', { hasText: 'Permita o microfone para listar entradas e saídas.' }).count(), 1);
  await page.evaluate((list) => setDevices(list), listed);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
});

test('output choice: saved, routed to the microphone test and the cues, and back to the default when it fails', async () => {
  await openVoicePage();
  await page.selectOption('#preferences select[name="input"]', '');
  await page.selectOption('#preferences select[name="output"]', 'out-speakers');
  await page.click('#preferences button:text-is("Salvar alterações")');
  await page.waitForSelector('#preferences .pref-note:text-is("Alterações salvas.")');
  assert.deepEqual(await page.evaluate(() => [tarvelo.audioSettings().input, tarvelo.audioSettings().output]), ['', 'out-speakers']);
  await page.keyboard.press('Escape');

  await page.evaluate(() => { window.sinkCalls = []; });
  await page.click('#voiceTest');
  await page.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.equal(await page.evaluate(() => document.getElementById('micMonitor').sinkId), 'out-speakers');
  await page.click('#micLabClose');

  // The saved output disappears: the test falls back to the default output instead of failing.
  await page.evaluate(() => setDevices(window.fakeDevices.filter((d) => d.kind !== 'audiooutput')));
  await page.evaluate(() => { window.sinkCalls = []; });
  await page.click('#voiceTest');
  await page.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.deepEqual(await page.evaluate(() => window.sinkCalls), [['micMonitor', 'out-speakers'], ['micMonitor', '']]);
  assert.equal(await page.evaluate(() => document.getElementById('micMonitor').sinkId), '');
  await page.click('#micLabClose');
  await page.evaluate((list) => setDevices(list), listed);

  // Entering a call plays the join cue on the chosen output.
  await createRoom(page, 'Sala dos Sons');
  await page.evaluate(() => { window.sinkCalls = []; });
  await page.locator('#calls .voice-channel-button').first().click();
  await page.waitForFunction(() => window.sinkCalls.some(([, id]) => id === 'out-speakers'), null, { timeout: 10000 });
  await page.click('#hangup');
  assert.deepEqual(page.errors, []);
});
