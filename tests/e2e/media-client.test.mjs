// Media-server mode, camera and screen encodings, the screen viewer and the
// latency readout, run against a stand-in for the LiveKit SDK global.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { createDocument } from './fake-dom.mjs';
import { declaredNames, loadModules, moduleNames, webRoot } from './web-modules.mjs';

class FakeTrack {
  constructor(kind, settings) {
    this.kind = kind;
    this.settings = settings || {};
    this.readyState = 'live';
    this.enabled = true;
    this.listeners = {};
    this.id = Math.random().toString(16).slice(2);
  }
  getSettings() { return this.settings; }
  stop() { this.readyState = 'ended'; }
  addEventListener(type, handler) { (this.listeners[type] ||= []).push(handler); }
  removeEventListener() {}
  dispatchEvent(event) { (this.listeners[event.type] || []).forEach((h) => h(event)); }
  applyConstraints() { return Promise.resolve(); }
}

class FakeStream {
  constructor(tracks) { this.tracks = tracks || []; }
  getTracks() { return this.tracks; }
  getAudioTracks() { return this.tracks.filter((t) => t.kind === 'audio'); }
  getVideoTracks() { return this.tracks.filter((t) => t.kind === 'video'); }
}

// Stand-in for the SDK: records what the client asks of it.
function fakeSDK(log) {
  const RoomEvent = {};
  for (const name of ['ParticipantConnected', 'ParticipantDisconnected', 'ActiveSpeakersChanged', 'TrackPublished',
    'TrackUnpublished', 'TrackSubscribed', 'TrackUnsubscribed', 'TrackSubscriptionFailed', 'Reconnecting',
    'Reconnected', 'Disconnected']) RoomEvent[name] = name[0].toLowerCase() + name.slice(1);
  class Room {
    constructor(options) {
      this.options = options;
      this.handlers = {};
      this.remoteParticipants = new Map();
      this.published = [];
      this.active = 0;
      this.maxActive = 0;
      const room = this;
      this.localParticipant = {
        identity: 'me',
        async publishTrack(track, options) {
          room.active += 1;
          room.maxActive = Math.max(room.maxActive, room.active);
          await new Promise((resolve) => setTimeout(resolve, 5));
          room.active -= 1;
          log.push(['publish', track, options]);
          room.published.push(track);
        },
        async unpublishTrack(track, stop) {
          log.push(['unpublish', track, stop]);
          room.published = room.published.filter((t) => t !== track);
        },
      };
      log.push(['room', options]);
    }
    on(event, handler) { (this.handlers[event] ||= []).push(handler); return this; }
    emit(event, ...args) { (this.handlers[event] || []).forEach((h) => h(...args)); }
    async connect(url, token, options) { log.push(['connect', url, token, options]); }
    disconnect() { log.push(['disconnect']); return Promise.resolve(); }
  }
  return { Room, RoomEvent, VideoQuality: { HIGH: 2 }, Track: { Source: {} } };
}

function publication(source, sid, kind) {
  return {
    source, trackSid: sid, kind: kind || (source.includes('audio') || source === 'microphone' ? 'audio' : 'video'),
    subscribed: [], qualities: [],
    setSubscribed(on) { this.subscribed.push(on); },
    setVideoQuality(q) { this.qualities.push(q); },
  };
}

function remoteTrack(kind, sid) {
  return { kind, sid, attached: [], attach(element) { this.attached.push(element); return element || { tagName: 'AUDIO' }; }, detach() {} };
}

// A fresh instance of every module over a fake document. `run` evaluates test code in which
// the page's names (its state and every module's top-level names) read and assign as they
// did when the scripts shared one global scope; `context` is the global object seen the same way.
async function loadPage(respond) {
  const { document, Event } = createDocument();
  const log = [];
  const requests = [];
  const storage = new Map();
  const globals = {
    document, Event,
    HTMLMediaElement: function HTMLMediaElement() {},
    MediaStream: FakeStream,
    localStorage: {
      getItem: (key) => (storage.has(key) ? storage.get(key) : null),
      setItem: (key, value) => storage.set(key, String(value)),
      removeItem: (key) => storage.delete(key),
    },
    location: { origin: 'http://127.0.0.1:9', search: '', pathname: '/' },
    history: { replaceState() {} },
    navigator: { mediaDevices: {} },
    innerWidth: 1280,
    innerHeight: 800,
    addEventListener() {},
    confirm: () => true,
    async fetch(url, options) {
      const body = options && options.body ? JSON.parse(options.body) : null;
      requests.push({ url, headers: (options && options.headers) || {}, body });
      let answer = body && body.action === 'mediaToken' ? { url: 'ws://127.0.0.1:7880', token: 'tok.en' } : {};
      if (respond) answer = respond(url, body) ?? answer;
      return { ok: true, status: 200, json: async () => answer };
    },
  };
  for (const [name, value] of Object.entries(globals)) {
    Object.defineProperty(globalThis, name, { value, writable: true, configurable: true, enumerable: true });
  }
  globalThis.window = globalThis;
  delete globalThis.LivekitClient;
  const modules = await loadModules();
  globalThis.LivekitClient = fakeSDK(log);
  const owner = new Map();
  for (const name of moduleNames) for (const declared of declaredNames(name)) owner.set(declared, name);
  const { state } = modules['state.js'];
  const isPageName = (key) => typeof key === 'string' && (key in state || owner.has(key));
  const read = (key) => (key in state ? state[key] : modules[owner.get(key)].__get(key));
  const write = (key, value) => {
    if (key in state) state[key] = value;
    else modules[owner.get(key)].__set(key, value);
    return true;
  };
  const scope = new Proxy({}, {
    has: (_, key) => isPageName(key),
    get: (_, key) => (key === Symbol.unscopables ? undefined : read(key)),
    set: (_, key, value) => write(key, value),
  });
  // eslint-disable-next-line no-new-func
  const evaluate = new Function('scope', 'code', 'with (scope) { return eval(code); }');
  const run = (code) => evaluate(scope, code);
  const context = new Proxy(globalThis, {
    get: (target, key) => (isPageName(key) ? read(key) : target[key]),
    set: (target, key, value) => (isPageName(key) ? write(key, value) : (target[key] = value, true)),
  });
  run(`identity = { id: 'me', name: 'Eu', tag: '0001' }; room = 'r'.repeat(32); sharedMedia = true;
    currentCall = 'Sala'; profile = { name: 'Eu', bio: '', color: '#ffc928', adult: true };`);
  return { context, run, log, requests, storage, document };
}

test('the modules load together and give what the page calls across them', async () => {
  const { run } = await loadPage();
  for (const name of ['connectShared', 'closeShared', 'syncShared', 'toggleVisual', 'setVisual', 'registerScreen',
    'withdrawScreen', 'openScreenViewer', 'closeScreenViewer', 'toggleScreenFullscreen', 'startPing', 'stopPing',
    'chooseNativeCapture', 'startNativeCapture', 'cancelNativeCapture', 'openPreferences', 'renderVoiceChannels',
    'showActiveSpeakers', 'refreshCallRoster', 'openParticipantMenu', 'refreshSocial', 'resetSocial',
    'endDirectCall', 'updateDirectMicrophone', 'directCallAnswered', 'loadMediaSDK']) {
    assert.equal(run(`typeof ${name}`), 'function', name);
  }
});

// One copy of each helper: a name declared by two modules is a copy (or a clash waiting to
// happen when one imports both). Nothing is shared through the global scope: the page
// loads one module script, no module declares a global or looks a function up on window,
// and no file grows past 700 lines.
test('the client is modules with one copy of each helper and no shared globals', async () => {
  const owners = new Map();
  const copies = [];
  const files = readdirSync(webRoot).filter((name) => name.endsWith('.js'));
  for (const name of files) {
    for (const id of declaredNames(name)) {
      if (owners.has(id)) copies.push(`${id}: ${owners.get(id)} and ${name}`);
      owners.set(id, name);
    }
  }
  assert.deepEqual(copies, []);
  const page = readFileSync(new URL('index.html', webRoot), 'utf8');
  assert.deepEqual([...page.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]), ['<script type="module" src="/main.js">']);
  for (const name of files) {
    const text = readFileSync(new URL(name, webRoot), 'utf8');
    assert.ok(text.split('\n').length <= 700, `${name} has ${text.split('\n').length} lines`);
    assert.doesNotMatch(text, /^\s*var\s/m, name);
    // A module's functions are not properties of window: a lookup by name finds nothing.
    assert.doesNotMatch(text, /\b(?:window|globalThis|self)\[/, name);
    const globals = [...text.matchAll(/\b(?:window|globalThis|self)\.([A-Za-z_$][\w$]*)\s*=[^=]/g)].map((m) => m[1]);
    assert.deepEqual(globals, name === 'main.js' ? ['tarvelo'] : [], name);
  }
});

test('camera encodings grow with pixels and frame rate, capped at 14 Mbit/s', async () => {
  const { context } = await loadPage();
  const cases = [
    [{ width: 1280, height: 720, frameRate: 30 }, 2000000, 30],
    [{ width: 1920, height: 1080, frameRate: 60 }, 9000000, 60],
    [{ width: 3840, height: 2160, frameRate: 30 }, 14000000, 30],
    [{ width: 640, height: 480, frameRate: 15 }, 700000, 15],
    [{}, 500000, 24],
  ];
  for (const [settings, bitrate, fps] of cases) {
    assert.deepEqual({ ...context.cameraEncoding(settings) }, { maxBitrate: bitrate, maxFramerate: fps }, JSON.stringify(settings));
  }
});

test('screen encodings: full HD and 50 fps thresholds, preferred rate as fallback', async () => {
  const { context } = await loadPage();
  const cases = [
    [{ width: 1920, height: 1080, frameRate: 60 }, undefined, 11000000, 60],
    [{ width: 1920, height: 1080, frameRate: 30 }, undefined, 7000000, 30],
    [{ width: 1280, height: 720, frameRate: 30 }, undefined, 4500000, 30],
    [{ width: 1280, height: 720, frameRate: 60 }, undefined, 7000000, 60],
    [{ width: 1920, height: 1080 }, 60, 11000000, 60],
    [{ width: 1280, height: 720 }, undefined, 4500000, 30],
  ];
  for (const [settings, preferred, bitrate, fps] of cases) {
    assert.deepEqual({ ...context.screenEncoding(settings, preferred) }, { maxBitrate: bitrate, maxFramerate: fps });
  }
});

test('camera modes: parsing limits and labels', async () => {
  const { context } = await loadPage();
  assert.equal(context.cameraModeLabel('1280x720'), '720p (1280 × 720)');
  assert.equal(context.cameraModeLabel('3840x2160'), '4K (3840 × 2160)');
  assert.equal(context.cameraModeLabel('1024x768'), '1024 × 768');
  for (const bad of ['20000x100', '1x1', '1280*720', '123456x10', '']) assert.equal(context.parseCameraMode(bad), null, bad);
});

test('connecting asks for a token with the profile and connects without automatic subscription', async () => {
  const { run, log, requests } = await loadPage();
  await run('connectShared()');
  const token = requests.find((r) => r.url === '/api' && r.body.action === 'mediaToken');
  assert.ok(token, 'mediaToken was requested');
  assert.equal(token.body.profile.adult, true);
  assert.equal(token.body.room, 'r'.repeat(32));
  assert.match(token.headers['X-Tarvelo-Session'], /^[0-9a-f]{32}$/);
  assert.deepEqual({ ...log.find((e) => e[0] === 'room')[1] },
    { adaptiveStream: true, stopLocalTrackOnUnpublish: false, singlePeerConnection: false });
  const connect = log.find((e) => e[0] === 'connect');
  assert.deepEqual(connect.slice(1, 3), ['ws://127.0.0.1:7880', 'tok.en']);
  assert.deepEqual({ ...connect[3] }, { autoSubscribe: false });
});

test('publications carry the options and bitrates of each kind, one update at a time', async () => {
  const { run, context, log, storage } = await loadPage();
  storage.set('audio', JSON.stringify({ voicePriority: true, fps: 60 }));
  await run('connectShared()');
  const micTrack = new FakeTrack('audio');
  const camTrack = new FakeTrack('video', { width: 1920, height: 1080, frameRate: 60 });
  const screenTrack = new FakeTrack('video', { width: 1280, height: 720 });
  const screenSound = new FakeTrack('audio');
  context.__streams = { mic: { stream: new FakeStream([micTrack]), close() {} }, cam: new FakeStream([camTrack]), screen: new FakeStream([screenTrack, screenSound]) };
  run('mic = __streams.mic; webcam = __streams.cam; display = __streams.screen;');
  await Promise.all([run('syncShared()'), run('syncShared()')]);
  const shared = run('shared');
  assert.equal(shared.room.maxActive, 1, 'updates never overlap');
  const published = log.filter((e) => e[0] === 'publish');
  assert.deepEqual(published.map((e) => e[2].source), ['microphone', 'camera', 'screen_share', 'screen_share_audio'], 'each track is published once');
  const options = new Map(published.map(([, track, o]) => [track, JSON.parse(JSON.stringify(o))]));
  assert.deepEqual(options.get(micTrack), { source: 'microphone', audioPreset: { maxBitrate: 64000, priority: 'high' }, dtx: true, red: true });
  assert.deepEqual(options.get(camTrack), { source: 'camera', videoCodec: 'vp8', simulcast: false, videoEncoding: { maxBitrate: 9000000, maxFramerate: 60 } });
  const screen = { maxBitrate: 7000000, maxFramerate: 60 };
  assert.deepEqual(options.get(screenTrack), {
    source: 'screen_share', videoCodec: 'vp8', simulcast: false, videoEncoding: screen, screenShareEncoding: screen,
    degradationPreference: 'maintain-resolution',
  });
  assert.deepEqual(options.get(screenSound), { source: 'screen_share_audio', audioPreset: { maxBitrate: 96000 } });
  assert.deepEqual(published.map(([, track]) => track), [micTrack, camTrack, screenTrack, screenSound], 'kind order');

  // Turning the camera off unpublishes it without stopping it; an ended track is not published.
  run('webcam = null;');
  const replacement = new FakeTrack('audio');
  replacement.readyState = 'ended';
  context.__streams.mic = { stream: new FakeStream([replacement]), close() {} };
  run('mic = __streams.mic;');
  await run('syncShared()');
  const unpublished = log.filter((e) => e[0] === 'unpublish');
  assert.deepEqual(unpublished.map((e) => [e[1], e[2]]), [[micTrack, false], [camTrack, false]]);
  assert.equal(camTrack.readyState, 'live');
  assert.equal(log.filter((e) => e[0] === 'publish').length, 4);
});

test('microphones subscribe at once; cameras and screens only on request', async () => {
  const { run, context, document } = await loadPage();
  await run('connectShared()');
  const room = run('shared.room');
  const ana = { identity: 'ana', name: 'Ana', trackPublications: new Map(), isMicrophoneEnabled: true };
  const mic = publication('microphone', 'TR_mic');
  const cam = publication('camera', 'TR_cam');
  const screen = publication('screen_share', 'TR_screen');
  const sound = publication('screen_share_audio', 'TR_sound');
  for (const p of [mic, cam, screen, sound]) ana.trackPublications.set(p.trackSid, p);
  for (const p of [mic, cam, screen, sound]) room.emit('trackPublished', p, ana);

  assert.deepEqual(mic.subscribed, [true]);
  assert.deepEqual(cam.subscribed, [], 'camera not downloaded before "Assistir"');
  assert.deepEqual(screen.subscribed, []);
  assert.deepEqual(sound.subscribed, [false], 'screen sound waits for its screen');

  const toggle = document.querySelectorAll('.watch-toggle')[0];
  assert.equal(toggle.textContent, 'Assistir');
  toggle.click();
  assert.deepEqual(cam.subscribed, [true]);
  room.emit('trackSubscribed', remoteTrack('video', 'TR_cam'), cam, ana);
  assert.equal(toggle.textContent, 'Parar de assistir');
  toggle.click();
  assert.deepEqual(cam.subscribed, [true, false], 'pressing again stops it');

  // The screen is an entry of the viewer; opening it subscribes video and sound.
  assert.equal(run('screenEntries.has("ana")'), true);
  assert.equal(run('screenEntries.get("ana").ready'), false);
  run('openScreenViewer("ana")');
  assert.deepEqual(screen.subscribed, [true]);
  assert.deepEqual(sound.subscribed, [false, true]);
  assert.equal(document.getElementById('screenViewerNote').hidden, false, 'loading note while not ready');
  room.emit('trackSubscribed', remoteTrack('video', 'TR_screen'), screen, ana);
  assert.equal(run('screenEntries.get("ana").ready'), true);
  assert.deepEqual(screen.qualities, [2], 'highest quality requested');
  assert.equal(document.getElementById('screenViewerTitle').textContent, 'Tela de Ana');
  run('closeScreenViewer()');
  assert.deepEqual(screen.subscribed, [true, false]);
  assert.deepEqual(sound.subscribed, [false, true, false], 'closing the viewer unsubscribes the sound too');

  // A failed subscription resets the camera toggle.
  toggle.click();
  room.emit('trackSubscriptionFailed', 'TR_cam', ana);
  assert.equal(toggle.textContent, 'Assistir');
  assert.equal(run('shared.subs.get("TR_cam").wanted'), false);
  assert.equal(document.getElementById('status').textContent, 'Não foi possível receber essa mídia.');

  // Unpublishing the screen withdraws its entry.
  room.emit('trackUnpublished', screen, ana);
  assert.equal(run('screenEntries.has("ana")'), false);
  void context;
});

test('a failed subscription is no longer asked for: the camera toggle and the screen viewer let go', async () => {
  const { run, document } = await loadPage();
  await run('connectShared()');
  const room = run('shared.room');
  const bia = { identity: 'bia', name: 'Bia', trackPublications: new Map(), isMicrophoneEnabled: true };
  const cam = publication('camera', 'TR_cam');
  const screen = publication('screen_share', 'TR_screen');
  const sound = publication('screen_share_audio', 'TR_sound');
  for (const p of [cam, screen, sound]) bia.trackPublications.set(p.trackSid, p);
  for (const p of [cam, screen, sound]) room.emit('trackPublished', p, bia);

  const toggle = document.querySelectorAll('.watch-toggle')[0];
  toggle.click();
  room.emit('trackSubscriptionFailed', 'TR_cam', bia);
  assert.deepEqual(cam.subscribed, [true, false], 'the camera is unsubscribed');
  assert.equal(toggle.textContent, 'Assistir');
  toggle.click();
  assert.deepEqual(cam.subscribed, [true, false, true], 'the next press asks again');

  run('openScreenViewer("bia")');
  assert.equal(document.getElementById('screenViewerNote').hidden, false);
  room.emit('trackSubscriptionFailed', 'TR_screen', bia);
  assert.deepEqual(screen.subscribed, [true, false], 'the screen is unsubscribed');
  assert.deepEqual(sound.subscribed, [false, true, false], 'and its sound');
  assert.equal(run('screenEntries.get("bia").watching'), false);
  assert.equal(document.getElementById('screenViewer').open, false, 'the viewer does not wait on "Carregando transmissão…"');
  assert.equal(document.getElementById('status').textContent, 'Não foi possível receber essa mídia.');
  run('openScreenViewer("bia")');
  assert.deepEqual(screen.subscribed, [true, false, true], 'watching again asks again');
});

test('the camera needs the adult declaration, also while it starts', async () => {
  const { run, context } = await loadPage();
  run('profile.adult = false;');
  await assert.rejects(run('toggleVisual("camera")'), /A câmera é exclusiva para perfis que declaram 18 anos ou mais\./);
  run('profile.adult = true;');
  const track = new FakeTrack('video', { width: 640, height: 360, frameRate: 24 });
  context.navigator.mediaDevices.getUserMedia = async () => {
    run('profile.adult = false;');
    return new FakeStream([track]);
  };
  await run('toggleVisual("camera")');
  assert.equal(run('webcam'), null);
  assert.equal(track.readyState, 'ended', 'the stream is stopped');
});

test('latency: levels, and the round trip of the selected candidate pair', async () => {
  const { context } = await loadPage();
  assert.equal(context.latencyLevel(180), 'high');
  assert.equal(context.latencyLevel(179), 'medium');
  assert.equal(context.latencyLevel(90), 'medium');
  assert.equal(context.latencyLevel(89), 'low');
  assert.equal(context.latencyLevel(NaN), 'waiting');
  const report = (items) => new Map(items.map((item) => [item.id, item]));
  assert.equal(context.selectedRoundTrip(report([
    { id: 'T', type: 'transport', selectedCandidatePairId: 'B' },
    { id: 'A', type: 'candidate-pair', currentRoundTripTime: 0.5, nominated: true, state: 'succeeded' },
    { id: 'B', type: 'candidate-pair', currentRoundTripTime: 0.0424 },
  ])), 42);
  assert.equal(context.selectedRoundTrip(report([
    { id: 'A', type: 'candidate-pair', currentRoundTripTime: 0.2, nominated: true, state: 'succeeded', timestamp: 5 },
    { id: 'B', type: 'candidate-pair', currentRoundTripTime: 0.1, selected: true, timestamp: 1 },
  ])), 100, 'a selected pair wins over a nominated one');
  assert.equal(context.selectedRoundTrip(report([
    { id: 'A', type: 'candidate-pair', currentRoundTripTime: 0.2, nominated: true, state: 'succeeded', timestamp: 5 },
    { id: 'C', type: 'candidate-pair', currentRoundTripTime: 0.3, nominated: true, state: 'succeeded', timestamp: 9 },
  ])), 300, 'otherwise the newest');
  assert.equal(context.selectedRoundTrip(report([{ id: 'A', type: 'candidate-pair', state: 'waiting' }])), null);
  context.sharedMedia = true;
  context.showLatency(180);
  const ping = context.document.getElementById('callPing');
  assert.equal(ping.textContent, '180 ms');
  assert.equal(ping.dataset.level, 'high');
  assert.equal(ping.title, 'Latência até o servidor de voz: 180 ms');
  context.showLatency(null);
  assert.equal(ping.textContent, '— ms');
  assert.equal(ping.title, 'Latência até o servidor de voz · aguardando medição');
});

test('preferences search ignores accents and groups the personal pages', async () => {
  const { context } = await loadPage();
  const titles = (scope, q) => [...context.matchingPages(scope, q)].map((p) => p.title);
  assert.deepEqual(titles('personal', 'ruido'), ['Voz e vídeo']);
  assert.deepEqual(titles('personal', 'RUÍDO'), ['Voz e vídeo']);
  assert.deepEqual(titles('personal', 'xyz'), []);
  assert.deepEqual(titles('server', 'codigo'), ['Convite']);
  assert.deepEqual(titles('server', 'bots'), ['Bots e integrações']);
  assert.equal(titles('personal', '').length, 6);
});

test('participant menu: moderation offered by rank, move targets filtered by access', async () => {
  const { run, document } = await loadPage();
  run(`roomUsers = { me: { name: 'Eu', role: 'moderator' }, adm: { name: 'Adm', role: 'admin' },
    mod: { name: 'Mod', role: 'moderator' }, ana: { name: 'Ana', role: 'member' } };
    roomCalls = ['Sala', 'Mods', 'Dono', 'Livre']; roomPrivate = { Mods: 'moderator', Dono: 'owner' };`);
  const labels = () => document.getElementById('listenerActions').children
    .map((n) => (n.tagName === 'LABEL' ? n.children[0].textContent : n.textContent));
  run('roomRole = "moderator"; openParticipantMenu("adm", "Sala", null)');
  assert.deepEqual(labels(), ['Ver perfil'], 'a moderator has no actions on an admin');
  run('openParticipantMenu("ana", "Sala", null)');
  assert.deepEqual(labels(), ['Ver perfil', 'Silenciar microfone na call', 'Desconectar da call', 'Mover para',
    'Pausar chat e voz', 'Expulsar do servidor']);
  const move = document.getElementById('listenerActions').children.find((n) => n.tagName === 'LABEL' && n.children[0].textContent === 'Mover para');
  const options = move.children[1].children.map((o) => o.value);
  assert.deepEqual(options, ['', 'Livre'], 'not the current call, not calls above the person\'s role');
  run('roomRole = "admin"; openParticipantMenu("mod", "Mods", null)');
  const role = document.getElementById('listenerActions').children.find((n) => n.tagName === 'LABEL' && n.children[0].textContent === 'Cargo');
  assert.deepEqual(role.children[1].children.map((o) => o.value), ['', 'member'], 'only roles below the admin, not the current one');
  assert.ok(labels().includes('Banir do servidor'));
  assert.ok(!labels().includes('Transferir propriedade'));
  run('moderation = { mod: { call: "Mods", muted: true } }; roomTimeouts = { mod: Math.floor(Date.now() / 1000) + 60 }; openParticipantMenu("mod", "Mods", null)');
  assert.ok(labels().includes('Liberar microfone na call'));
  assert.ok(labels().includes('Remover pausa'));
  run('openParticipantMenu("me", "Sala", null)');
  assert.equal(document.getElementById('listenerControls').hidden, true, 'no volume for oneself');
});

test('voice list: marks, counts, local mutes, screen buttons and the peer-join cue', async () => {
  const { run, context, document } = await loadPage();
  run(`sharedMedia = false; currentCall = ''; roomRole = 'member';
    roomUsers = { me: { name: 'Eu', role: 'member' }, ana: { name: 'Ana', role: 'member' }, bia: { name: 'Bia', role: 'member' } };
    roomCalls = ['Sala', 'Privada']; roomPrivate = { Privada: 'moderator' }; callRoster = {};
    window.cues = []; playCue = (name) => window.cues.push(name);`);
  const buttons = () => document.getElementById('calls').querySelectorAll('.voice-channel-button');
  run('renderVoiceChannels()');
  assert.deepEqual(buttons().map((b) => b.textContent), ['Sala', '🔒 Privada']);

  // Entering a call with someone already there: no cue for one's own arrival.
  run(`currentCall = 'Sala'; callRoster = { Sala: ['ana', 'me'] }; renderVoiceChannels();`);
  run(`callRoster = { Sala: ['ana', 'me'] }; renderVoiceChannels();`);
  assert.deepEqual([...run('window.cues')], []);
  assert.deepEqual(buttons().map((b) => [b.textContent, b.getAttribute('aria-pressed')]), [['Sala2', 'true'], ['🔒 Privada', 'false']]);
  run(`callRoster = { Sala: ['ana', 'bia', 'me'] }; renderVoiceChannels(); renderVoiceChannels();`);
  assert.deepEqual([...run('window.cues')], ['peer-join'], 'a third person sounds once');

  // Local mute and the speaking mark only in one's own call.
  run(`listenerMutes = { ana: true }; renderVoiceChannels(); showActiveSpeakers(['bia']);`);
  const people = document.getElementById('calls').querySelectorAll('.voice-person-button');
  assert.deepEqual(people.map((p) => p.querySelector('.voice-person-name').textContent + p.querySelector('.visually-hidden').textContent),
    ['Ana, na chamada Sala', 'Bia, na chamada Sala', 'Eu, na chamada Sala']);
  assert.match(people[0].textContent, /Silenciado$/);
  assert.equal(people[1].querySelector('.avatar').classList.contains('is-speaking'), true);
  assert.equal(people[0].querySelector('.avatar').classList.contains('is-speaking'), false);

  // Shared screens offer the viewer; the caller's own reads differently.
  const tile = (name) => { const t = document.createElement('figure'); t.append(document.createElement('video')); return t; };
  context.__tiles = [tile(), tile()];
  run(`registerScreen('ana', 'Ana', __tiles[0], { ready: true }); registerScreen({ account: 'me', name: 'Eu', tile: __tiles[1], ready: true });`);
  const watch = document.getElementById('calls').querySelectorAll('.watch-screen').map((b) => b.textContent);
  assert.deepEqual(watch, ['Assistir tela', 'Ver minha tela']);

  // Paused by moderation: other calls are disabled, the own one is not.
  run(`selfTimeout = Math.floor(Date.now() / 1000) + 300; renderVoiceChannels();`);
  assert.deepEqual(buttons().map((b) => b.disabled), [false, true]);
});

test('friends panel: message cue rules, ringing every 3 s, keep-alive by side, direct media connection', async () => {
  let inbox = { contacts: [{ ID: 'ana', Name: 'Ana', Avatar: '', State: 'friend', Presence: 'online', LastIncoming: 'm1' }], call: null, voiceAvailable: true };
  const { run, context, requests, log, document } = await loadPage((url, body) => {
    if (url !== '/social') return undefined;
    if (body.action === 'inbox') return inbox;
    if (body.action === 'callToken') return { url: 'ws://127.0.0.1:7880', token: 'direct.token' };
    if (body.action === 'history') return null;
    return {};
  });
  run(`window.cues = []; playCue = (name) => window.cues.push(name); presenceMode = 'auto';
    openVoice = async () => ({ stream: new MediaStream([__micTrack]), close() { window.micClosed = true; } });`);
  context.__micTrack = new FakeTrack('audio');
  const social = (action) => requests.filter((r) => r.url === '/social' && r.body.action === action);
  const cues = () => [...run('window.cues')];

  await run('refreshSocial()');
  assert.deepEqual(cues(), [], 'the first inbox never sounds');
  await run('refreshSocial()');
  assert.deepEqual(cues(), []);
  inbox = { ...inbox, contacts: [{ ...inbox.contacts[0], LastIncoming: 'm2' }, { ID: 'bia', Name: 'Bia', State: 'friend', Presence: 'offline', LastIncoming: 'x' }] };
  await run('refreshSocial()');
  await run('refreshSocial()');
  assert.deepEqual(cues(), ['direct-message'], 'a new message sounds once; a new friend does not');

  // Incoming ringing call: rings, no keep-alive from the callee, answer button shown.
  inbox = { ...inbox, call: { ID: 'c1', From: 'ana', To: 'me', Accepted: false } };
  await run('refreshSocial()');
  await run('refreshSocial()');
  assert.deepEqual(cues().filter((c) => c === 'incoming-call'), ['incoming-call'], 'once per 3 seconds');
  assert.equal(social('keepCall').length, 0);
  assert.equal(document.getElementById('directCallTitle').textContent, 'Ana está ligando');
  assert.equal(document.getElementById('directAccept').hidden, false);
  assert.equal(document.getElementById('directEnd').textContent, 'Recusar');
  assert.equal(document.getElementById('directRing').disabled, true);
  run('nextRing = Date.now() - 1; presenceMode = "dnd";');
  await run('refreshSocial()');
  assert.deepEqual(cues().filter((c) => c === 'incoming-call'), ['incoming-call'], 'do not disturb: shown without sound');

  // Answered: keep-alive, token, connection and a microphone publication.
  inbox = { ...inbox, call: { ID: 'c1', From: 'ana', To: 'me', Accepted: true } };
  await run('refreshSocial()');
  for (let i = 0; i < 20 && !log.some((e) => e[0] === 'publish'); i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(social('keepCall').length, 1);
  assert.deepEqual({ ...social('callToken')[0].body }, { action: 'callToken', target: 'ana', call: 'c1' });
  assert.deepEqual(log.find((e) => e[0] === 'connect').slice(1, 3), ['ws://127.0.0.1:7880', 'direct.token']);
  const published = log.find((e) => e[0] === 'publish');
  assert.equal(published[1], context.__micTrack);
  assert.equal(published[2].source, 'microphone');
  assert.equal(run('directCallAnswered()'), true);
  assert.equal(document.getElementById('directCallTitle').textContent, 'Ligação com Ana');
  run('toggleDirectMute()');
  assert.equal(context.__micTrack.enabled, false);
  assert.equal(document.getElementById('directMute').textContent, 'Reativar microfone');

  // Ending sends endCall to the other side and closes everything.
  await run('endDirectCall()');
  assert.deepEqual({ ...social('endCall')[0].body }, { action: 'endCall', target: 'ana', call: 'c1' });
  assert.equal(run('window.micClosed'), true);
  assert.ok(log.some((e) => e[0] === 'disconnect'));
  assert.equal(document.getElementById('directCallAlert').hidden, true);
  assert.equal(document.getElementById('directMute').textContent, 'Silenciar');
});

test('camera detection keeps only the sizes the device really delivers, largest first', async () => {
  const { run, context } = await loadPage();
  const delivers = new Set(['640x360', '1280x720', '1920x1080', '640x480', '1440x1080']);
  const asked = [];
  const track = new FakeTrack('video', { width: 640, height: 480, deviceId: 'cam1', frameRate: 30 });
  track.getCapabilities = () => ({ width: { min: 160, max: 1920 }, height: { min: 120, max: 1080 }, resizeMode: ['none', 'crop-and-scale'] });
  track.applyConstraints = async (c) => {
    asked.push(c);
    const key = c.width.exact + 'x' + c.height.exact;
    if (key === '800x600') throw Object.assign(new Error('no'), { name: 'OverconstrainedError' });
    // A camera that silently gives another size does not count.
    track.settings = delivers.has(key) ? { ...track.settings, width: c.width.exact, height: c.height.exact } : { ...track.settings, width: 320, height: 240 };
  };
  context.navigator.mediaDevices.getUserMedia = async (c) => { asked.push(c); return new FakeStream([track]); };
  context.navigator.mediaDevices.enumerateDevices = async () => [{ kind: 'videoinput', deviceId: 'cam1', label: 'Webcam' }, { kind: 'audioinput', deviceId: 'm' }];
  const result = await run('detectCameraModes("cam1")');
  assert.deepEqual({ ...asked[0].video.deviceId }, { exact: 'cam1' });
  assert.deepEqual([...result.modes], ['1920x1080', '1440x1080', '1280x720', '640x480', '640x360']);
  assert.equal(result.native, true);
  assert.equal(result.device, 'cam1');
  assert.equal(result.devices.length, 1);
  assert.ok(asked.slice(1).every((c) => c.resizeMode === 'none'), 'no resizing when the device supports its native size');
  assert.ok(!asked.slice(1).some((c) => c.width.exact > 1920 || c.height.exact > 1080), 'candidates stay within the device range');
  assert.equal(track.readyState, 'ended', 'the probe is stopped');

  const controller = new AbortController();
  controller.abort();
  track.readyState = 'live';
  context.__signal = controller.signal;
  await assert.rejects(run('detectCameraModes("cam1", __signal)'), (error) => error.name === 'AbortError');
  assert.equal(track.readyState, 'ended');
  context.navigator.mediaDevices = undefined;
  await assert.rejects(run('detectCameraModes("")'), /A detecção da webcam precisa de HTTPS\./);
});

test('room events: speakers, reconnection and a disconnection that leaves the call', async () => {
  const { run, context, document } = await loadPage();
  await run('connectShared()');
  const room = run('shared.room');
  run(`window.calls = []; window.marks = [];
    joinCall = async (name) => { window.calls.push(name); };
    refreshRoom = async () => { window.calls.push('refresh'); };
    showActiveSpeakers = (ids) => window.marks.push([...ids]);
    startPing = () => window.calls.push('ping');`);
  const micTrack = new FakeTrack('audio');
  context.__mic = { stream: new FakeStream([micTrack]), close() {} };
  run('mic = __mic;');
  room.localParticipant.identity = 'me';
  const ana = { identity: 'ana', isMicrophoneEnabled: true };
  const off = { identity: 'off', isMicrophoneEnabled: false };
  room.emit('activeSpeakersChanged', [room.localParticipant, ana, off]);
  micTrack.enabled = false;
  room.emit('activeSpeakersChanged', [room.localParticipant, ana]);
  assert.deepEqual(JSON.parse(JSON.stringify(run('window.marks'))), [['me', 'ana'], ['ana']]);

  room.emit('reconnecting');
  assert.equal(document.getElementById('status').textContent, 'Reconectando à chamada…');
  assert.equal(document.getElementById('callPing').dataset.level, 'waiting');
  room.emit('reconnected');
  assert.equal(document.getElementById('status').textContent, 'Chamada reconectada.');

  room.emit('disconnected');
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(document.getElementById('status').textContent, 'Conexão de mídia encerrada.');
  assert.deepEqual([...run('window.calls')], ['ping', 'refresh', '']);

  // A connection that was already replaced does not leave the new call.
  await run('connectShared()');
  room.emit('disconnected');
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.deepEqual([...run('window.calls')], ['ping', 'refresh', '']);
});

test('friends panel: a person without a tag lands on "Adicionar" with the tag field focused', async () => {
  const { run, document } = await loadPage(() => ({ contacts: [], call: null, voiceAvailable: false }));
  run(`identity = { id: 'me', name: 'Sem Tag', tag: '' }; openSocial();`);
  assert.equal(document.getElementById('socialDialog').open, true);
  assert.equal(document.getElementById('myFriendName').value, 'Sem Tag');
  assert.equal(document.getElementById('socialAdd').hidden, false);
  assert.equal(document.getElementById('socialContacts').hidden, true);
  assert.equal(document.activeElement, document.getElementById('myFriendTag'));
  run('resetSocial()');
  assert.equal(document.getElementById('socialDialog').open, false);
  assert.equal(document.getElementById('socialAdd').hidden, true);
});
