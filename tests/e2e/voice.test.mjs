// Microphone processing chain and the microphone test dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register } from './helpers.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  page = await openPage(browser, server.url);
  await register(page, { name: 'Vera Voz' });
});
after(async () => { await browser?.close(); await server?.stop(); });

test('the chain runs RNNoise at 48 kHz and falls back to the standard suppression', async () => {
  const chain = await page.evaluate(async () => {
    const voice = await openVoice();
    await new Promise((r) => setTimeout(r, 600));
    const result = { mode: voice.mode, rate: voice.sampleRate, level: voice.level(), tracks: voice.stream.getAudioTracks().length };
    voice.close();
    return result;
  });
  assert.deepEqual({ mode: chain.mode, rate: chain.rate, tracks: chain.tracks }, { mode: 'rnnoise', rate: 48000, tracks: 1 });
  assert.ok(chain.level > -70, `the fake microphone gives a level (${chain.level})`);

  const plain = await page.evaluate(async () => {
    saveAudioSettings({ noiseMode: 'off' });
    const voice = await openVoice();
    const result = { mode: voice.mode };
    voice.close();
    saveAudioSettings({ noiseMode: 'rnnoise' });
    return result;
  });
  assert.equal(plain.mode, 'off');
});

test('microphone test: opens, shows a level, saves the gain and closes', async () => {
  await page.click('#voiceTest');
  await page.waitForSelector('#micLab[open]');
  await page.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.equal(await page.textContent('#micHint'), 'Você está ouvindo sua voz ao vivo. Use fones para evitar microfonia.');
  assert.equal(await page.evaluate(() => micTestRunning()), true);
  await page.waitForFunction(() => Number(document.getElementById('micMeter').value) > -70, null, { timeout: 10000 });
  assert.equal(await page.isEnabled('#micLabSave'), true);

  await page.locator('#micLabGain').fill('6');
  assert.equal(await page.textContent('#micLabValue'), '+6 dB');
  await page.locator('#micLabGain').fill('-3');
  assert.equal(await page.textContent('#micLabValue'), '-3 dB');
  await page.click('#micLabSave');
  await page.waitForSelector('#micLab:not([open])', { state: 'attached' });
  assert.equal(await page.evaluate(() => audioSettings().inputGain), -3);
  assert.equal(await page.evaluate(() => micTestRunning()), false);
  assert.equal(await page.evaluate(() => Number(document.getElementById('micMeter').value)), -70);

  await page.click('#voiceTest');
  await page.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.equal(await page.inputValue('#micLabGain'), '-3');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#micLab:not([open])', { state: 'attached' });
  assert.equal(await page.evaluate(() => micTestRunning()), false);
  assert.deepEqual(page.errors, []);
});

test('without the RNNoise files the chain and the test use the standard suppression', async () => {
  const other = await openPage(browser, server.url);
  await other.route('**/voice-dsp/*.wasm', (route) => route.fulfill({ status: 404, body: '' }));
  await other.waitForSelector('body.locked');
  await register(other, { name: 'Sem Modelo' });
  const mode = await other.evaluate(async () => {
    const voice = await openVoice();
    const result = { mode: voice.mode, error: voice.rnnoiseError };
    voice.close();
    return result;
  });
  assert.deepEqual(mode, { mode: 'standard', error: 'Modelo de redução de ruído indisponível.' });
  await other.click('#voiceTest');
  await other.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.equal(await other.textContent('#micHint'), 'Você está ouvindo sua voz ao vivo. A supressão padrão está ativa.');
  await other.click('#micLabClose');
  assert.equal(await other.evaluate(() => micTestRunning()), false);
  await other.context().close();
});
