// Camera and screen sources, their encodings, and calls through the media
// server (publications, subscriptions on request, room events).
import { deviceError, errorText, mediaKinds } from './util.js';
import { $, api, audioSettings, notify } from './page.js';
import { state } from './state.js';
import { chooseNativeCapture, nativeCaptureAvailable, nativeStreams, startNativeCapture } from './capture.js';
import { startPing, stopPing } from './ping.js';
import {
  attachScreenSound, closeScreenViewer, detachScreenSound, focusedScreen, registerScreen,
  screenEntries, setScreenReady, setScreenWatching, withdrawScreen
} from './screen-viewer.js';
import { profilePayload } from './account.js';
import { refreshRoom } from './rooms.js';
import { applySound, broadcastTracks, joinCall, playCue, trackOf, updateControls } from './call.js';
import { refreshCallRoster, showActiveSpeakers } from './voice-list.js';

const CAMERA_PRESETS = [
  [640, 360, '360p'], [640, 480, '480p'], [1280, 720, '720p'],
  [1920, 1080, '1080p'], [2560, 1440, '1440p'], [3840, 2160, '4K'],
];
// Media kinds in transceiver order, with their names on the media server.
const MEDIA_SOURCES = ['microphone', 'camera', 'screen_share', 'screen_share_audio'];

export function parseCameraMode(mode) {
  const match = /^(\d{2,5})x(\d{2,5})$/.exec(String(mode || ''));
  if (!match) return null;
  const width = Number(match[1]);
  const height = Number(match[2]);
  if (width > 16384 || height > 16384 || width < 1 || height < 1) return null;
  return { width, height };
}

export function cameraModeLabel(mode) {
  const size = parseCameraMode(mode);
  if (!size) return '';
  const text = size.width + ' × ' + size.height;
  const preset = CAMERA_PRESETS.find(([w, h]) => w === size.width && h === size.height);
  return preset ? preset[2] + ' (' + text + ')' : text;
}

// Camera encoding from the track's actual settings.
function cameraEncoding(settings) {
  const width = Number(settings && settings.width) || 640;
  const height = Number(settings && settings.height) || 360;
  const frameRate = Number(settings && settings.frameRate) || 24;
  const raw = 500000 * (width * height) / (640 * 360) * Math.max(1, frameRate / 30);
  const maxBitrate = Math.min(14000000, Math.round(raw / 100000) * 100000);
  return { maxBitrate, maxFramerate: frameRate };
}

// Screen encoding from the track's settings and the preferred frame rate.
function screenEncoding(settings, preferredFps) {
  const frameRate = Number(settings && settings.frameRate) || Number(preferredFps) || 30;
  const pixels = (Number(settings && settings.width) || 0) * (Number(settings && settings.height) || 0);
  const fast = frameRate >= 50;
  const maxBitrate = pixels >= 1650000 ? (fast ? 11000000 : 7000000) : (fast ? 7000000 : 4500000);
  return { maxBitrate, maxFramerate: frameRate };
}

function stopStream(stream) {
  if (!stream) return;
  const native = nativeStreams.get(stream);
  if (native) native.stop();
  stream.getTracks().forEach((track) => track.stop());
}

// ---- camera ----

async function openConfiguredCamera() {
  const settings = audioSettings();
  const mode = parseCameraMode(settings.cameraMode);
  const video = {};
  if (settings.cameraDevice) video.deviceId = { exact: settings.cameraDevice };
  if (mode) {
    video.width = { exact: mode.width };
    video.height = { exact: mode.height };
    video.frameRate = { ideal: 30, max: 30 };
    if (settings.cameraNativeSize) video.resizeMode = 'none';
  } else {
    const hd = Number(settings.cameraHeight) === 720;
    video.width = { ideal: hd ? 1280 : 640 };
    video.height = { ideal: hd ? 720 : 360 };
    video.frameRate = { ideal: 24, max: 30 };
  }
  try {
    return await navigator.mediaDevices.getUserMedia({ video, audio: false });
  } catch (error) {
    if (mode && error && error.name !== 'NotAllowedError' && error.name !== 'SecurityError') {
      throw new Error('A webcam selecionada não entregou ' + cameraModeLabel(settings.cameraMode) +
        '. Confira a câmera em Configurações → Voz e vídeo.');
    }
    throw deviceError(error, 'camera');
  }
}

function abortError() {
  return new DOMException('Detecção cancelada.', 'AbortError');
}

// Finds the sizes a camera really delivers. `signal` (an AbortSignal) may stop it.
export async function detectCameraModes(deviceId, signal) {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    throw new Error('A detecção da webcam precisa de HTTPS.');
  }
  const stream = await navigator.mediaDevices.getUserMedia({
    video: deviceId ? { deviceId: { exact: deviceId } } : true,
    audio: false,
  });
  try {
    if (signal && signal.aborted) throw abortError();
    const track = stream.getVideoTracks()[0];
    const caps = typeof track.getCapabilities === 'function' ? track.getCapabilities() : {};
    const current = track.getSettings();
    const native = Array.isArray(caps.resizeMode) && caps.resizeMode.includes('none');
    const range = (value) => (value && Number.isFinite(value.max) ? value : null);
    const widths = range(caps.width);
    const heights = range(caps.height);
    const candidates = CAMERA_PRESETS.map(([w, h]) => [w, h]);
    if (widths && heights) {
      candidates.push([widths.max, heights.max]);
      for (const [a, b] of [[16, 9], [4, 3]]) {
        candidates.push([widths.max, Math.round(widths.max * b / a)]);
        candidates.push([Math.round(heights.max * a / b), heights.max]);
      }
    }
    const fits = ([w, h]) => (!widths || (w >= (widths.min || 1) && w <= widths.max)) &&
      (!heights || (h >= (heights.min || 1) && h <= heights.max));
    const found = new Set();
    if (current.width && current.height) found.add(current.width + 'x' + current.height);
    const tried = new Set(found);
    for (const [w, h] of candidates) {
      const key = w + 'x' + h;
      if (tried.has(key) || !fits([w, h]) || !parseCameraMode(key)) continue;
      tried.add(key);
      if (signal && signal.aborted) throw abortError();
      const constraints = { width: { exact: w }, height: { exact: h } };
      if (native) constraints.resizeMode = 'none';
      try {
        await track.applyConstraints(constraints);
      } catch (error) {
        if (error && (error.name === 'OverconstrainedError' || error.name === 'NotReadableError')) continue;
        throw error;
      }
      const actual = track.getSettings();
      if (actual.width === w && actual.height === h) found.add(key);
    }
    if (signal && signal.aborted) throw abortError();
    const modes = Array.from(found).sort((a, b) => {
      const x = parseCameraMode(a);
      const y = parseCameraMode(b);
      return y.width * y.height - x.width * x.height;
    });
    const devices = (await navigator.mediaDevices.enumerateDevices())
      .filter((device) => device.kind === 'videoinput');
    return { device: current.deviceId || deviceId || '', modes, native, devices };
  } finally {
    stream.getTracks().forEach((track) => track.stop());
  }
}

// ---- local camera and screen ----

const visualStarting = { camera: false, screen: false };
const visualTiles = { camera: null, screen: null };

function visualTrack(kind) {
  const stream = kind === 'camera' ? state.webcam : state.display;
  return stream ? stream.getVideoTracks()[0] : undefined;
}

export function visualBusy(kind) {
  return Boolean(visualStarting[kind]);
}

function sayStatus(text) {
  notify(text);
}

function redrawVisualControls() {
  updateControls();
  if ($('camera') && visualStarting.camera) $('camera').disabled = true;
  if ($('screen') && visualStarting.screen) $('screen').disabled = true;
}

function ownAccount() {
  return (state.identity && state.identity.id) || '';
}

function makeVideoTile(caption, mirrored) {
  const tile = document.createElement('figure');
  tile.className = 'tile video-tile';
  const video = document.createElement('video');
  video.autoplay = true;
  video.playsInline = true;
  video.muted = true;
  if (mirrored) video.classList.add('mirrored');
  const label = document.createElement('figcaption');
  label.textContent = caption;
  tile.append(video, label);
  return { tile, video, label };
}

// Sets or clears a local source ('camera' or 'screen'); `stream` null clears it.
export function setVisual(kind, stream, details) {
  const old = kind === 'camera' ? state.webcam : state.display;
  if (old && old !== stream) stopStream(old);
  if (visualTiles[kind]) {
    visualTiles[kind].remove();
    visualTiles[kind] = null;
  }
  if (kind === 'screen' && old && ownAccount()) withdrawScreen(ownAccount());
  if (kind === 'camera') state.webcam = stream || null;
  else state.display = stream || null;
  if (!stream) return;

  const track = stream.getVideoTracks()[0];
  const settings = track ? track.getSettings() : {};
  let caption;
  if (kind === 'camera') {
    caption = 'Sua câmera';
    const label = settings.width && settings.height ? cameraModeLabel(settings.width + 'x' + settings.height) : '';
    if (label) caption += ' · ' + label;
    if (settings.frameRate) caption += ' · ' + Math.round(settings.frameRate) + ' fps';
  } else {
    caption = 'Sua tela';
  }
  const { tile, video } = makeVideoTile(caption, kind === 'camera');
  tile.classList.add('local-tile');
  video.srcObject = new MediaStream([track]);
  video.play().catch(() => {});
  visualTiles[kind] = tile;
  if (kind === 'camera') {
    $('streams').append(tile);
  } else if (ownAccount()) {
    registerScreen(ownAccount(), (state.profile && state.profile.name) || 'Você', tile, { ready: true });
  }
  const ended = () => {
    if ((kind === 'camera' ? state.webcam : state.display) !== stream) return;
    setVisual(kind, null);
    playCue(kind === 'camera' ? 'camera-off' : 'screen-stop');
    Promise.resolve(broadcastTracks()).catch((error) => notify(errorText(error)));
  };
  if (track) track.addEventListener('ended', ended, { once: true });
  void details;
}

async function captureScreen() {
  const options = audioSettings();
  let height = Number(options.height) === 1080 ? 1080 : 720;
  let fps = [15, 30, 60].includes(Number(options.fps)) ? Number(options.fps) : 30;
  if (nativeCaptureAvailable()) {
    const choice = await chooseNativeCapture();
    if (choice !== 'system' && typeof choice !== 'number') return null;
    height = Number($('captureHeight').value) === 1080 ? 1080 : 720;
    fps = Number($('captureFPS').value) || 30;
    if (typeof choice === 'number') {
      const stream = await startNativeCapture(choice, height, fps);
      return { stream, native: true, fps };
    }
  }
  const width = height === 1080 ? 1920 : 1280;
  const stream = await navigator.mediaDevices.getDisplayMedia({
    video: { width: { ideal: width }, height: { ideal: height }, frameRate: { ideal: fps } },
    audio: Boolean(options.screenAudio),
  });
  const track = stream.getVideoTracks()[0];
  if (track) {
    try {
      await track.applyConstraints({ width: { max: width }, height: { max: height }, frameRate: { max: fps } });
    } catch (_) {
      // the browser keeps its own size
    }
  }
  return { stream, native: false, fps };
}

// Turns the camera ('camera') or the screen ('screen') on or off.
export async function toggleVisual(kind) {
  if (!state.currentCall || visualStarting[kind]) return;
  if (kind === 'camera' && !(state.profile && state.profile.adult)) {
    throw new Error('A câmera é exclusiva para perfis que declaram 18 anos ou mais.');
  }
  if (kind === 'camera' ? state.webcam : state.display) {
    setVisual(kind, null);
    playCue(kind === 'camera' ? 'camera-off' : 'screen-stop');
    await broadcastTracks();
    return;
  }
  if (!navigator.mediaDevices) throw new Error('Captura de mídia exige localhost ou HTTPS.');
  visualStarting[kind] = true;
  redrawVisualControls();
  const call = state.currentCall;
  const epoch = state.captureEpoch;
  let stream;
  try {
    let native = false;
    let fps;
    if (kind === 'camera') {
      stream = await openConfiguredCamera();
    } else {
      let captured;
      try {
        captured = await captureScreen();
      } catch (error) {
        // Closing the browser's picker is a choice, not a failure.
        if (error && (error.name === 'NotAllowedError' || error.name === 'AbortError')) return;
        throw error;
      }
      if (!captured) return;
      stream = captured.stream;
      native = captured.native;
      fps = captured.fps;
      const track = stream.getVideoTracks()[0];
      if (track) track.contentHint = 'detail';
    }
    const track = stream.getVideoTracks()[0];
    if (call !== state.currentCall || epoch !== state.captureEpoch || !track || track.readyState !== 'live' ||
        (kind === 'camera' && !(state.profile && state.profile.adult))) {
      stopStream(stream);
      return;
    }
    setVisual(kind, stream, { native });
    try {
      await broadcastTracks();
    } catch (error) {
      if ((kind === 'camera' ? state.webcam : state.display) === stream) setVisual(kind, null);
      throw error;
    }
    if (kind === 'camera') {
      playCue('camera-on');
    } else {
      playCue('screen-start');
      const settings = track.getSettings();
      const rate = Math.round(settings.frameRate || fps || 0);
      sayStatus('Captura ' + (native ? 'do KV, sem áudio da tela' : 'local') + ': ' +
        (settings.width || 0) + ' × ' + (settings.height || 0) + ' · ' + rate + ' fps.');
    }
  } finally {
    visualStarting[kind] = false;
    redrawVisualControls();
  }
}

// ---- media server ----

export let shared = null;
let mediaSDK = null;

export function loadMediaSDK() {
  if (window.LivekitClient) return Promise.resolve(window.LivekitClient);
  if (!mediaSDK) {
    mediaSDK = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = '/livekit.js';
      const fail = () => {
        script.remove();
        mediaSDK = null;
        reject(new Error('Não foi possível carregar a mídia compartilhada.'));
      };
      script.onload = () => (window.LivekitClient ? resolve(window.LivekitClient) : fail());
      script.onerror = fail;
      document.head.append(script);
    });
  }
  return mediaSDK;
}

// The local track that goes out for a media source.
function sharedLocalTrack(source) {
  return trackOf(mediaKinds[MEDIA_SOURCES.indexOf(source)]) || undefined;
}

function publishOptions(source, track) {
  const options = audioSettings();
  if (source === 'microphone') {
    const preset = { maxBitrate: 64000 };
    if (options.voicePriority) preset.priority = 'high';
    return { source, audioPreset: preset, dtx: true, red: true };
  }
  if (source === 'screen_share_audio') return { source, audioPreset: { maxBitrate: 96000 } };
  const settings = typeof track.getSettings === 'function' ? track.getSettings() : {};
  if (source === 'camera') {
    return { source, videoCodec: 'vp8', simulcast: false, videoEncoding: cameraEncoding(settings) };
  }
  const native = state.display && nativeStreams.get(state.display);
  const preferred = native ? native.fps : options.fps;
  const encoding = screenEncoding(settings, preferred);
  return {
    source, videoCodec: 'vp8', simulcast: false, videoEncoding: encoding,
    screenShareEncoding: encoding, degradationPreference: 'maintain-resolution',
  };
}

async function publishShared(state) {
  const local = state.room.localParticipant;
  for (const source of MEDIA_SOURCES) {
    if (shared !== state) return;
    const track = sharedLocalTrack(source);
    const current = state.published.get(source);
    if (current === track) continue;
    if (current) {
      state.published.delete(source);
      await local.unpublishTrack(current, false);
    }
    if (track && track.readyState === 'live') {
      await local.publishTrack(track, publishOptions(source, track));
      state.published.set(source, track);
    }
  }
}

// Publishes the current local tracks; updates run one after another.
export function syncShared() {
  const state = shared;
  if (!state) return Promise.resolve();
  const run = state.queue.then(() => publishShared(state));
  state.queue = run.catch(() => {});
  return run;
}

function participantName(participant) {
  return (participant && participant.name) || 'Participante';
}

function screenAudioPublication(participant) {
  if (!participant || !participant.trackPublications) return null;
  for (const publication of participant.trackPublications.values()) {
    if (publication.source === 'screen_share_audio') return publication;
  }
  return null;
}

function watchShared(state, sub, on) {
  if (shared !== state) return;
  sub.wanted = on;
  sub.publication.setSubscribed(on);
  if (sub.source === 'screen_share') {
    const sound = screenAudioPublication(sub.participant);
    if (sound) sound.setSubscribed(on);
  }
  if (sub.toggle && !on) sub.toggle.textContent = 'Assistir';
}

function announcePublication(state, publication, participant) {
  const source = publication.source;
  if (source === 'microphone') {
    publication.setSubscribed(true);
    return;
  }
  if (source === 'screen_share_audio') {
    const entry = screenEntries.get(participant.identity);
    publication.setSubscribed(Boolean(entry && entry.watching));
    return;
  }
  if (publication.kind !== 'video' && source !== 'camera' && source !== 'screen_share') return;
  if (state.subs.has(publication.trackSid)) return;
  const name = participantName(participant);
  const sub = { publication, participant, source, wanted: false, identity: participant.identity };
  state.subs.set(publication.trackSid, sub);
  if (source === 'screen_share') {
    const { tile } = makeVideoTile(name + ' · Tela', false);
    tile.dataset.remote = '1';
    sub.tile = tile;
    registerScreen(participant.identity, name, tile, { ready: false, watch: (on) => watchShared(state, sub, on) });
    return;
  }
  const { tile } = makeVideoTile(name + ' · Câmera', false);
  tile.classList.add('camera-tile', 'remote-tile');
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'watch-toggle';
  toggle.textContent = 'Assistir';
  toggle.addEventListener('click', () => watchShared(state, sub, !sub.wanted));
  tile.append(toggle);
  sub.tile = tile;
  sub.toggle = toggle;
  $('streams').append(tile);
}

function forgetPublication(state, publication, participant) {
  const sub = state.subs.get(publication.trackSid);
  if (!sub) return;
  state.subs.delete(publication.trackSid);
  if (sub.source === 'screen_share') {
    const entry = screenEntries.get(participant.identity);
    if (entry && entry.tile === sub.tile) withdrawScreen(participant.identity);
  }
  if (sub.tile) sub.tile.remove();
}

function playElement(element) {
  const started = element.play();
  if (started && typeof started.catch === 'function') {
    started.catch(() => {
      element.hidden = false;
      element.controls = true;
      sayStatus('Clique em reproduzir no controle de áudio para ouvir a chamada.');
    });
  }
}

function attachSharedTrack(state, track, publication, participant) {
  if (shared !== state) return;
  const source = publication.source;
  if (track.kind === 'audio') {
    const element = document.createElement('audio');
    element.autoplay = true;
    element.controls = true;
    element.hidden = true;
    element.className = 'call-audio';
    track.attach(element);
    if (source === 'screen_share_audio') {
      element.dataset.kind = 'screenAudio';
      element.dataset.screenAccount = participant.identity;
    } else {
      element.dataset.kind = 'microphone';
      element.dataset.account = participant.identity;
    }
    document.body.append(element);
    state.elements.set(track.sid || publication.trackSid, { element, track });
    if (source === 'screen_share_audio') attachScreenSound(participant.identity, element);
    else applySound(element);
    playElement(element);
    return;
  }
  const sub = state.subs.get(publication.trackSid);
  if (!sub) return;
  const video = sub.tile.querySelector('video');
  track.attach(video);
  sub.tile.prepend(video);
  state.elements.set(track.sid || publication.trackSid, { element: video, track });
  if (source === 'screen_share') {
    setScreenReady(participant.identity, true);
    if (typeof publication.setVideoQuality === 'function' && window.LivekitClient && LivekitClient.VideoQuality) {
      publication.setVideoQuality(LivekitClient.VideoQuality.HIGH);
    }
  } else if (sub.toggle) {
    sub.toggle.textContent = 'Parar de assistir';
    sub.tile.classList.add('watching');
  }
}

function detachSharedTrack(state, track, publication, participant) {
  const key = track.sid || publication.trackSid;
  const played = state.elements.get(key);
  if (played) {
    state.elements.delete(key);
    try { track.detach(played.element); } catch (_) { /* gone */ }
    if (played.element.tagName === 'AUDIO') {
      if (publication.source === 'screen_share_audio') detachScreenSound(participant.identity, played.element);
      played.element.remove();
    }
  }
  const sub = state.subs.get(publication.trackSid);
  if (!sub) return;
  if (sub.source === 'screen_share') setScreenReady(participant.identity, false);
  else if (sub.toggle) {
    sub.toggle.textContent = 'Assistir';
    sub.tile.classList.remove('watching');
  }
}

function localMicrophoneOpen() {
  const track = sharedLocalTrack('microphone');
  return Boolean(track && track.enabled && track.readyState === 'live');
}

function bindRoomEvents(media, SDK) {
  const room = media.room;
  const E = SDK.RoomEvent;
  const mine = (handler) => (...args) => { if (shared === media) handler(...args); };
  const roster = mine(() => refreshCallRoster());
  room.on(E.ParticipantConnected, roster);
  room.on(E.ParticipantDisconnected, roster);
  room.on(E.ActiveSpeakersChanged, mine((speakers) => {
    const ids = [];
    for (const speaker of speakers || []) {
      if (speaker === room.localParticipant) {
        if (localMicrophoneOpen()) ids.push(speaker.identity);
      } else if (speaker.isMicrophoneEnabled !== false) {
        ids.push(speaker.identity);
      }
    }
    showActiveSpeakers(ids);
  }));
  room.on(E.TrackPublished, mine((publication, participant) => announcePublication(media, publication, participant)));
  room.on(E.TrackUnpublished, mine((publication, participant) => forgetPublication(media, publication, participant)));
  room.on(E.TrackSubscribed, mine((track, publication, participant) => attachSharedTrack(media, track, publication, participant)));
  room.on(E.TrackUnsubscribed, mine((track, publication, participant) => detachSharedTrack(media, track, publication, participant)));
  room.on(E.TrackSubscriptionFailed, mine((trackSid) => {
    const sub = media.subs.get(trackSid);
    if (sub) {
      const entry = sub.source === 'screen_share' ? screenEntries.get(sub.identity) : null;
      if (entry && entry.tile === sub.tile && entry.watching) {
        // the viewer would wait for it forever: stop watching, which unsubscribes
        if (focusedScreen === sub.identity) closeScreenViewer();
        else setScreenWatching(entry, false);
      } else {
        watchShared(media, sub, false);
      }
    }
    sayStatus('Não foi possível receber essa mídia.');
  }));
  room.on(E.Reconnecting, mine(() => {
    stopPing();
    showActiveSpeakers([]);
    sayStatus('Reconectando à chamada…');
  }));
  room.on(E.Reconnected, mine(() => {
    startPing();
    sayStatus('Chamada reconectada.');
  }));
  room.on(E.Disconnected, mine(async () => {
    showActiveSpeakers([]);
    sayStatus('Conexão de mídia encerrada.');
    try {
      await refreshRoom();
    } catch (_) {
      // the poll loop reports its own errors
    }
    if (shared === media && !state.changing) {
      try {
        await joinCall('');
      } catch (error) {
        notify(errorText(error));
      }
    }
  }));
}

function discardShared(state) {
  for (const { element, track } of state.elements.values()) {
    try { track.detach(element); } catch (_) { /* gone */ }
    if (element.tagName === 'AUDIO') element.remove();
  }
  state.elements.clear();
  for (const sub of state.subs.values()) {
    if (sub.source === 'screen_share') {
      const entry = screenEntries.get(sub.identity);
      if (entry && entry.tile === sub.tile) withdrawScreen(sub.identity);
    }
    if (sub.tile) sub.tile.remove();
  }
  state.subs.clear();
  state.published.clear();
}

// Connects the current call to its media room.
export async function connectShared() {
  const SDK = await loadMediaSDK();
  const answer = await api('mediaToken', { profile: profilePayload() });
  const room = new SDK.Room({ adaptiveStream: true, stopLocalTrackOnUnpublish: false, singlePeerConnection: false });
  const state = { room, elements: new Map(), subs: new Map(), published: new Map(), queue: Promise.resolve() };
  const previous = shared;
  shared = state;
  if (previous && previous !== state) closeSharedState(previous);
  bindRoomEvents(state, SDK);
  try {
    await room.connect(answer.url, answer.token, { autoSubscribe: false });
  } catch {
    if (shared === state) shared = null;
    closeSharedState(state);
    // the SDK's own text is English and technical
    throw new Error('Não foi possível conectar ao servidor de mídia.');
  }
  if (shared !== state) {
    closeSharedState(state);
    return null;
  }
  for (const participant of room.remoteParticipants.values()) {
    for (const publication of participant.trackPublications.values()) {
      announcePublication(state, publication, participant);
    }
  }
  return state;
}

function closeSharedState(state) {
  discardShared(state);
  try {
    const done = state.room.disconnect();
    if (done && typeof done.catch === 'function') done.catch(() => {});
  } catch (_) {
    // already closed
  }
}

export function closeShared() {
  const state = shared;
  shared = null;
  if (state) closeSharedState(state);
}
