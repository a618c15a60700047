// Pure pieces of the web client, evaluated outside the browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { loadModules, pageReader } from './web-modules.mjs';

const c = pageReader(await loadModules(['util.js', 'voice.js', 'state.js']));
const origin = 'http://127.0.0.1:8744';
const code = '0123456789abcdef0123456789abcdef';

test('invite field: codes, links on this page, links to other computers', () => {
  const cases = [
    [code, { code }],
    ['  ' + code + '  ', { code }],
    [code.toUpperCase(), { error: 'Link de convite inválido.' }],
    [`${origin}/?join=${code}`, { code }],
    [`${origin}/?join=${code.toUpperCase()}`, { error: 'Link de convite inválido.' }],
    [`${origin}/?join=abc`, { error: 'Link de convite inválido.' }],
    ['not a link', { error: 'Link de convite inválido.' }],
    [`http://192.168.0.9:8744/?join=${code}`, { error: 'Um convite de outro computador precisa usar HTTPS.' }],
    [`https://ana:segredo@tarvelo.example/?join=${code}`, { error: 'Um convite de outro computador precisa usar HTTPS.' }],
    [`https://tarvelo.example/sala?x=1&join=${code}`, { code, navigate: `https://tarvelo.example/?join=${code}` }],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual({ ...c.parseInvite(input, origin) }, expected, input);
  }
  assert.equal(c.inviteLink(origin, code), `${origin}/?join=${code}`);
});

test('channel search ignores case and diacritics', () => {
  assert.equal(c.normalizeSearch('  Ruído ÁUDIO Ç '), 'ruido audio c');
  const names = ['geral', 'Notícias', 'ÁUDIO-técnico', 'jogos'];
  const find = (q) => names.filter((n) => c.normalizeSearch(n).includes(c.normalizeSearch(q)));
  assert.deepEqual(find('noticias'), ['Notícias']);
  assert.deepEqual(find('NOTÍ'), ['Notícias']);
  assert.deepEqual(find('audio tec'), []);
  assert.deepEqual(find('audio-tec'), ['ÁUDIO-técnico']);
  assert.deepEqual(find(''), names);
});

test('pending message id equals publicID(tab key + draft) of the server', async () => {
  const publicID = (text) => createHash('sha256').update(text, 'utf8').digest('hex').slice(0, 32);
  assert.equal(await c.pendingMessageId('ab', 'c'), 'ba7816bf8f01cfea414140de5dae2223');
  for (let i = 0; i < 20; i++) {
    const key = c.randomHex(16);
    const draft = c.randomHex(16);
    const expected = publicID(key + draft);
    assert.equal(await c.pendingMessageId(key, draft), expected);
    assert.equal(c.sha256Hex(key + draft).slice(0, 32), expected);
  }
  for (const text of ['', 'ação 🎧', 'x'.repeat(55), 'y'.repeat(56), 'z'.repeat(64), 'w'.repeat(200)]) {
    assert.equal(c.sha256Hex(text), createHash('sha256').update(text, 'utf8').digest('hex'), `length ${text.length}`);
  }
  assert.match(c.state.tabKey, /^[0-9a-f]{32}$/);
});

test('playback volume multiplies output, listener, slider and stream limit', () => {
  const cases = [
    [{ volume: 50 }, 'microphone', 50, undefined, 0.25],
    [{ volume: 100 }, 'microphone', undefined, undefined, 1],
    [{ volume: 100 }, 'microphone', 'x', undefined, 1],
    [{ volume: 100 }, 'microphone', 150, undefined, 1],
    [{ volume: 100 }, 'microphone', -20, undefined, 0],
    [{}, 'microphone', 80, undefined, 0.8],
    [{ volume: 50, streamVolumeLimit: 50 }, 'screenAudio', 10, 50, 0.125],
    [{ volume: 100 }, 'screenAudio', 10, 100, 1],
  ];
  for (const [settings, kind, listener, slider, expected] of cases) {
    assert.ok(Math.abs(c.playbackVolume(settings, kind, listener, slider) - expected) < 1e-9,
      JSON.stringify([settings, kind, listener, slider]));
  }
});

test('cue rules: defaults, channel-message opt-in, mute all, preview, test and deafen', () => {
  const quiet = { testing: false, deafened: false };
  const cases = [
    ['join', {}, quiet, undefined, true],
    ['join', { cues: { join: false } }, quiet, undefined, false],
    ['channel-message', {}, quiet, undefined, false],
    ['channel-message', { cues: { 'channel-message': true } }, quiet, undefined, true],
    ['leave', { muteCues: true }, quiet, undefined, false],
    ['leave', { muteCues: true, cues: { leave: false } }, quiet, 60, true],
    ['channel-message', { muteCues: true }, quiet, 60, true],
    ['join', {}, { testing: true, deafened: false }, undefined, false],
    ['join', {}, { testing: true, deafened: false }, 60, false],
    ['mic-on', {}, { testing: false, deafened: true }, undefined, false],
    ['deafen', {}, { testing: false, deafened: true }, undefined, true],
  ];
  for (const [name, settings, state, preview, expected] of cases) {
    assert.equal(c.cueAllowed(name, settings, state, preview), expected, JSON.stringify([name, settings, state, preview]));
  }
  assert.equal(c.cueVolume({ cueVolume: 50, volume: 50 }), 0.25);
  assert.equal(c.cueVolume({ cueVolume: 50, volume: 100 }, 80), 0.8);
  assert.equal(c.cueVolume({}), 1);
});

test('channel-message cue: only new messages of others or bots, not older than the last shown', () => {
  const shown = [{ id: 'a', time: 100, authorId: 'me' }, { id: 'b', time: 200, authorId: 'ana' }];
  const cases = [
    [[...shown], false, 'nothing new'],
    [[...shown, { id: 'c', time: 300, authorId: 'me' }], false, 'own message'],
    [[...shown, { id: 'c', time: 300, authorId: 'ana' }], true, 'another account'],
    [[...shown, { id: 'c', time: 200, authorId: 'ana' }], true, 'same time as the last shown'],
    [[...shown, { id: 'c', time: 300, bot: true }], true, 'a bot'],
    [[{ id: 'z', time: 50, authorId: 'ana' }, ...shown], false, 'an older message appearing'],
    [[shown[1]], false, 'a removal'],
  ];
  for (const [fresh, expected, label] of cases) assert.equal(c.channelMessageArrived(shown, fresh, 'me'), expected, label);
  assert.equal(c.channelMessageArrived([], [{ id: 'x', time: 1, authorId: 'ana' }], 'me'), true);
});

test('voice settings defaults and the derived noise mode', () => {
  const plain = c.mergeAudioSettings({});
  assert.equal(plain.noiseMode, 'rnnoise');
  assert.equal(plain.volume, 100);
  assert.equal(plain.sensitivity, -70);
  assert.equal(plain.autoSensitivity, true);
  assert.equal(c.mergeAudioSettings({ noise: false }).noiseMode, 'off');
  assert.equal(c.mergeAudioSettings({ noise: false, noiseMode: 'standard' }).noiseMode, 'standard');
  assert.equal(c.mergeAudioSettings({ noiseMode: 'bogus' }).noiseMode, 'rnnoise');
  assert.equal(c.mergeAudioSettings(null).input, '');
});

test('gate: automatic threshold stays within -57..-33 dBFS', () => {
  const settings = { autoSensitivity: true, advancedVoice: true };
  const quiet = c.newDetector();
  let step;
  for (let i = 0; i < 2000; i++) step = c.detectorStep(quiet, -70, i * 30, settings);
  assert.ok(Math.abs(step.threshold - -56) < 1e-6, 'floor -70 plus 14 dB');
  assert.ok(quiet.floor < -69.99);
  for (let i = 0; i < 10; i++) step = c.detectorStep(quiet, -70, i * 30, { autoSensitivity: true, advancedVoice: false });
  assert.equal(step.threshold, -57);
  const loud = c.newDetector();
  for (let level = -60; level <= -30; level += 1) {
    for (let i = 0; i < 300; i++) step = c.detectorStep(loud, level, i * 30, settings);
  }
  assert.ok(loud.floor > -32, 'the floor follows a noise that rises slowly');
  assert.equal(step.threshold, -33);
  const burst = c.newDetector();
  step = c.detectorStep(burst, -20, 0, settings);
  assert.equal(burst.floor, -65, 'a level 9 dB above the floor is voice, not noise');
  const plain = c.newDetector();
  step = c.detectorStep(plain, -65, 0, { autoSensitivity: true, advancedVoice: false });
  assert.equal(step.threshold, -56);
  plain.floor = -40;
  step = c.detectorStep(plain, -90, 0, { autoSensitivity: true, advancedVoice: false });
  assert.ok(Math.abs(plain.floor - (-40 + (-90 + 40) * 0.14)) < 1e-9);
});

test('gate: fixed sensitivity, hold times, level control and when it is built', () => {
  const fixed = { autoSensitivity: false, sensitivity: -40, advancedVoice: false };
  const d = c.newDetector();
  assert.equal(c.detectorStep(d, -41, 0, fixed).open, false);
  assert.equal(c.detectorStep(d, -40, 30, fixed).open, true);
  assert.equal(c.detectorStep(d, -60, 200, fixed).open, true);
  assert.equal(c.detectorStep(d, -60, 230, fixed).open, false);
  const advanced = c.newDetector();
  c.detectorStep(advanced, -20, 0, { autoSensitivity: false, sensitivity: -40, advancedVoice: true });
  assert.equal(c.detectorStep(advanced, -60, 280, { autoSensitivity: false, sensitivity: -40, advancedVoice: true }).open, true);
  assert.equal(c.detectorStep(advanced, -60, 290, { autoSensitivity: false, sensitivity: -40, advancedVoice: true }).open, false);
  assert.equal(c.detectorStep(c.newDetector(), -10, 0, fixed).change, -13);
  assert.equal(c.detectorStep(c.newDetector(), -25, 0, fixed).change, 2);
  assert.equal(c.detectorStep(c.newDetector(), -30, 0, { ...fixed, sensitivity: -45 }).change, 7);
  assert.equal(c.detectorStep(c.newDetector(), -50, 0, { ...fixed, sensitivity: -60 }).change, null);
  assert.equal(c.gateWanted({ pushToTalk: true, autoSensitivity: true, sensitivity: -30 }), false);
  assert.equal(c.gateWanted({ pushToTalk: false, autoSensitivity: false, sensitivity: -70 }), false);
  assert.equal(c.gateWanted({ pushToTalk: false, autoSensitivity: false, sensitivity: -40 }), true);
  assert.equal(c.gateWanted({ pushToTalk: false, autoSensitivity: true, sensitivity: -70 }), true);
});

test('soft clipper curve and level reading', () => {
  const curve = c.softClipCurve(1025);
  assert.equal(curve.length, 1025);
  assert.equal(curve[512], 0);
  const edge = 0.64 + 0.26 * Math.tanh(0.36 / 0.26);
  assert.ok(Math.abs(curve[1024] - edge) < 1e-6);
  assert.ok(Math.abs(curve[0] + edge) < 1e-6);
  const at = (x) => curve[Math.round((x + 1) / 2 * 1024)];
  assert.ok(Math.abs(at(0.5) - 0.5) < 1e-6);
  assert.ok(at(0.9) < 0.9 && at(0.9) > 0.64);
  assert.equal(c.rmsDb(new Float32Array(1024)), -70);
  assert.ok(Math.abs(c.rmsDb(new Float32Array(1024).fill(0.5)) - 20 * Math.log10(0.5)) < 1e-6);
});

test('presence dot, initials and picture paths', () => {
  assert.equal(c.ownPresence('invisible', false), 'offline');
  assert.equal(c.ownPresence('auto', true), 'away');
  assert.equal(c.ownPresence('auto', false), 'online');
  assert.equal(c.ownPresence('dnd', true), 'dnd');
  assert.equal(c.initials('café com leite'), 'CC');
  assert.equal(c.initials('  ana  '), 'A');
  assert.equal(c.initials(''), '?');
  assert.equal(c.artPath('/art/server/x/y/icon'), '/art/server/x/y/icon');
  assert.equal(c.artPath('https://evil.example/a.png'), '');
  assert.equal(c.artPath('javascript:alert(1)'), '');
});

test('author colours: lightness moves until 4.5:1 against every background, hue stays, readable ones unchanged', () => {
  const dark = ['#121617', 'rgb(26, 31, 33)'];
  const light = ['#ffffff', 'rgba(240, 240, 240, 1)'];
  const hue = (hex) => {
    const [r, g, b] = c.parseColor(hex);
    const max = Math.max(r, g, b);
    const d = max - Math.min(r, g, b);
    if (!d) return 0;
    return ((max === r ? (g - b) / d : max === g ? (b - r) / d + 2 : (r - g) / d + 4) * 60 + 360) % 360;
  };
  const cases = [
    // colour, backgrounds, kept as it is
    ['#3a7bd5', dark, false],
    ['#ff0000', dark, false],
    ['#000000', dark, false],
    ['#6a1b9a', dark, false],
    ['#c8fa78', dark, true],
    ['#ffff00', light, false],
    ['#1a237e', light, true],
  ];
  for (const [color, behind, kept] of cases) {
    const shown = c.readableColor(color, behind);
    for (const background of behind) {
      assert.ok(c.contrastRatio(c.parseColor(shown), c.parseColor(background)) >= 4.5, `${color} → ${shown} on ${background}`);
    }
    assert.equal(shown === color, kept, `${color} → ${shown}`);
    if (!kept && hue(color)) assert.ok(Math.abs(hue(shown) - hue(color)) < 2, `${color} → ${shown} keeps its hue`);
  }
  assert.equal(c.readableColor('#3a7bd5', []), '#3a7bd5');
  assert.equal(c.readableColor('not a colour', dark), 'not a colour');
});
