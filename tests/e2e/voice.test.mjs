// Microphone processing chain and the microphone test dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, expectStatus } from './helpers.mjs';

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
    const voice = await tarvelo.openVoice();
    // The fake microphone beeps with silence between: the loudest of many readings over a
    // few seconds, not one reading that may fall between two beeps.
    let level = -Infinity;
    for (const end = performance.now() + 5000; performance.now() < end && level <= -70;) {
      level = Math.max(level, voice.level());
      await new Promise((r) => setTimeout(r, 20));
    }
    const result = { mode: voice.mode, rate: voice.sampleRate, level, tracks: voice.stream.getAudioTracks().length };
    voice.close();
    return result;
  });
  assert.deepEqual({ mode: chain.mode, rate: chain.rate, tracks: chain.tracks }, { mode: 'rnnoise', rate: 48000, tracks: 1 });
  assert.ok(chain.level > -70, `the fake microphone gives a level (${chain.level})`);

  const plain = await page.evaluate(async () => {
    tarvelo.saveAudioSettings({ noiseMode: 'off' });
    const voice = await tarvelo.openVoice();
    const result = { mode: voice.mode };
    voice.close();
    tarvelo.saveAudioSettings({ noiseMode: 'rnnoise' });
    return result;
  });
  assert.equal(plain.mode, 'off');
});

test('microphone test: opens, shows a level, saves the gain and closes', async () => {
  await page.click('#voiceTest');
  await page.waitForSelector('#micLab[open]');
  await page.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.equal(await page.textContent('#micHint'), 'Você está ouvindo sua voz ao vivo. Use fones para evitar microfonia.');
  assert.equal(await page.evaluate(() => tarvelo.micTestRunning()), true);
  await page.waitForFunction(() => Number(document.getElementById('micMeter').value) > -70, null, { timeout: 10000 });
  assert.equal(await page.isEnabled('#micLabSave'), true);

  await page.locator('#micLabGain').fill('6');
  assert.equal(await page.textContent('#micLabValue'), '+6 dB');
  await page.locator('#micLabGain').fill('-3');
  assert.equal(await page.textContent('#micLabValue'), '-3 dB');
  await page.click('#micLabSave');
  await page.waitForSelector('#micLab:not([open])', { state: 'attached' });
  assert.equal(await page.evaluate(() => tarvelo.audioSettings().inputGain), -3);
  assert.equal(await page.evaluate(() => tarvelo.micTestRunning()), false);
  assert.equal(await page.evaluate(() => Number(document.getElementById('micMeter').value)), -70);

  await page.click('#voiceTest');
  await page.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.equal(await page.inputValue('#micLabGain'), '-3');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#micLab:not([open])', { state: 'attached' });
  assert.equal(await page.evaluate(() => tarvelo.micTestRunning()), false);
  assert.deepEqual(page.errors, []);
});

test('without the RNNoise files the chain and the test use the standard suppression', async () => {
  const other = await openPage(browser, server.url);
  await other.route('**/voice-dsp/*.wasm', (route) => route.fulfill({ status: 404, body: '' }));
  await other.waitForSelector('body.locked');
  await register(other, { name: 'Sem Modelo' });
  const mode = await other.evaluate(async () => {
    const voice = await tarvelo.openVoice();
    const result = { mode: voice.mode, error: voice.rnnoiseError };
    voice.close();
    return result;
  });
  assert.deepEqual(mode, { mode: 'standard', error: 'Modelo de redução de ruído indisponível.' });
  await other.click('#voiceTest');
  await other.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  assert.equal(await other.textContent('#micHint'), 'Você está ouvindo sua voz ao vivo. A supressão padrão está ativa.');
  await other.click('#micLabClose');
  assert.equal(await other.evaluate(() => tarvelo.micTestRunning()), false);
  await other.context().close();
});

// Stands in for a microphone or camera the browser refuses, lacks or cannot open (the fake
// devices always work): failCapture(name) makes getUserMedia fail with that error and the
// browser's own English text; 'insecure' removes getUserMedia as on plain HTTP.
function fakeCaptureFailures() {
  const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  const texts = {
    NotAllowedError: 'Permission denied', NotFoundError: 'Requested device not found',
    NotReadableError: 'Could not start audio source',
  };
  window.failCapture = (name) => {
    navigator.mediaDevices.getUserMedia = name === 'insecure' ? undefined
      : name ? () => Promise.reject(new DOMException(texts[name], name)) : real;
  };
}

const microphoneFailures = [
  ['NotAllowedError', 'O navegador bloqueou o microfone. Permita o microfone no ícone da barra de endereço e tente de novo.'],
  ['NotFoundError', 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.'],
  ['NotReadableError', 'O microfone está em uso por outro programa. Feche o outro programa e tente de novo.'],
  ['insecure', 'Use localhost ou HTTPS para liberar o microfone.'],
];

test('a microphone that fails: the test keeps its dialog and says why in Portuguese; the call says it too', async () => {
  const failing = await openPage(browser, 'about:blank');
  await failing.addInitScript(fakeCaptureFailures);
  await failing.goto(server.url);
  await register(failing, { name: 'Microfone Bloqueado' });

  for (const [name, text] of microphoneFailures) {
    await failing.evaluate((n) => failCapture(n), name);
    await failing.click('#voiceTest');
    await failing.waitForFunction((t) => document.getElementById('micHint').textContent === t, text, { timeout: 10000 })
      .catch(async () => assert.fail(`${name}: hint "${await failing.textContent('#micHint')}", dialog open: ${await failing.evaluate(() => document.getElementById('micLab').open)}`));
    assert.equal(await failing.evaluate(() => document.getElementById('micLab').open), true, `${name}: the dialog stays open to show the reason`);
    assert.equal(await failing.evaluate(() => tarvelo.micTestRunning()), false, name);
    assert.equal(await failing.isDisabled('#micLabSave'), true, name);
    await failing.click('#micLabClose');
    await failing.waitForSelector('#micLab:not([open])', { state: 'attached' });
  }

  // A microphone unplugged during the test ends it with the dialog still showing why.
  await failing.evaluate(() => failCapture(''));
  await failing.click('#voiceTest');
  await failing.waitForFunction(() => document.getElementById('micHint').textContent.startsWith('Você está ouvindo'), null, { timeout: 15000 });
  await failing.evaluate(() => tarvelo.labChain.microphone.getAudioTracks()[0].dispatchEvent(new Event('ended')));
  await failing.waitForFunction(() => document.getElementById('micHint').textContent === 'O microfone foi desconectado.');
  assert.equal(await failing.evaluate(() => document.getElementById('micLab').open), true);
  assert.deepEqual(await failing.evaluate(() => [tarvelo.micTestRunning(), document.getElementById('micMonitor').srcObject]), [false, null]);
  await failing.keyboard.press('Escape');
  await failing.waitForSelector('#micLab:not([open])', { state: 'attached' });

  // In a call the person still hears the others and reads what to do.
  await createRoom(failing, 'Sala Muda');
  for (const [name, text] of microphoneFailures) {
    await failing.evaluate((n) => failCapture(n), name);
    await failing.locator('#calls .voice-channel-button').first().click();
    await expectStatus(failing, 'Você pode ouvir a chamada. Microfone: ' + text);
    assert.equal(await failing.evaluate(() => tarvelo.state.mic), null, name);
    await failing.click('#hangup');
    await failing.waitForFunction(() => tarvelo.state.currentCall === '');
  }
  assert.deepEqual(failing.errors, []);
  await failing.context().close();
});

test('a camera that fails says why in Portuguese and leaves the camera off', async () => {
  const failing = await openPage(browser, 'about:blank');
  await failing.addInitScript(fakeCaptureFailures);
  await failing.goto(server.url);
  await register(failing, { name: 'Câmera Bloqueada' });
  await failing.click('#profile');
  await failing.waitForSelector('#preferencesPage input[type="checkbox"]');
  await failing.check('#preferencesPage input[type="checkbox"]');
  await failing.click('#preferencesPage button[type="submit"]');
  await failing.waitForFunction(() => tarvelo.state.profile.adult === true);
  await failing.click('#preferencesClose');
  await createRoom(failing, 'Sala Sem Câmera');
  await failing.locator('#calls .voice-channel-button').first().click();
  await failing.waitForFunction(() => tarvelo.state.mic !== null, null, { timeout: 15000 });

  const cases = [
    ['NotAllowedError', 'O navegador bloqueou a câmera. Permita a câmera no ícone da barra de endereço e tente de novo.'],
    ['NotFoundError', 'Nenhuma câmera encontrada. Conecte uma câmera e tente de novo.'],
    ['NotReadableError', 'A câmera está em uso por outro programa. Feche o outro programa e tente de novo.'],
  ];
  for (const [name, text] of cases) {
    await failing.evaluate((n) => failCapture(n), name);
    await failing.click('#camera');
    await expectStatus(failing, text);
    assert.deepEqual(await failing.evaluate(() => [tarvelo.state.webcam, document.getElementById('camera').textContent]), [null, 'Câmera'], name);
    await failing.evaluate(() => tarvelo.notify(''));
  }
  assert.deepEqual(failing.errors, []);
  await failing.context().close();
});
