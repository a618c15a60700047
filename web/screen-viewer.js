// The screen viewer: one entry per account sharing a screen in the caller's
// call (the caller included). Peer-to-peer screens are always received and
// watching only unmutes their sound; media-server screens are subscribed
// while watched.
import { errorText } from './util.js';
import { $, notify } from './page.js';
import { peers } from './state.js';
import { applySound } from './call.js';
import { renderVoiceChannels } from './voice-list.js';

// account id -> entry { account, name, tile, slider, muteButton, watch, watching,
//                       ready, volume (0..100), muted, sounds (Set of audio elements) }
export const screenEntries = new Map();
export let focusedScreen = '';
let viewerExpanded = false;

function screenViewerElement() {
  return $('screenViewer');
}

function screenFullscreenChanged() {
  document.dispatchEvent(new Event('kvscreenfullscreenchange'));
}

// Playback state of one account's screen sound, for the sound output rules.
function screenSoundFor(account) {
  const entry = screenEntries.get(account);
  if (!entry) return { watched: false, muted: false, volume: 1 };
  return { watched: entry.watching, muted: entry.muted, volume: entry.volume / 100 };
}

// The screen sound elements of an account: attached here (media server) or
// received by a peer connection.
function screenSounds(entry) {
  const found = new Set(entry.sounds);
  if (peers) {
    for (const peer of peers.values()) {
      const element = peer.account === entry.account && peer.elements && peer.elements.get('screenAudio');
      if (element) found.add(element);
    }
  }
  return found;
}

function applyScreenSound(entry) {
  for (const element of screenSounds(entry)) {
    element.dataset.kind = 'screenAudio';
    element.dataset.watching = String(entry.watching);
    element.dataset.slider = String(entry.volume);
    element.dataset.channelMuted = String(entry.muted);
    applySound(element);
  }
}

export function attachScreenSound(account, element) {
  const entry = screenEntries.get(account);
  if (!entry) return;
  element.dataset.screenAccount = account;
  entry.sounds.add(element);
  applyScreenSound(entry);
}

export function detachScreenSound(account, element) {
  const entry = screenEntries.get(account);
  if (entry) entry.sounds.delete(element);
}

// registerScreen(account, name, tile, {ready, watch}) or registerScreen({account, name, tile, ready, watch}).
export function registerScreen(account, name, tile, settings) {
  let config = settings || {};
  if (account && typeof account === 'object') {
    config = account;
    ({ account, name, tile } = account);
  }
  const earlier = screenEntries.get(account);
  if (earlier && earlier.tile !== tile) earlier.tile.remove();
  const entry = {
    account,
    name: name || 'Participante',
    tile,
    watch: typeof config.watch === 'function' ? config.watch : () => {},
    watching: false,
    ready: Boolean(config.ready),
    volume: 100,
    muted: false,
    sounds: earlier ? earlier.sounds : new Set(),
  };
  tile.classList.add('screen-tile');
  tile.dataset.account = account;
  tile.querySelectorAll('.screen-controls').forEach((node) => node.remove());
  const controls = document.createElement('div');
  controls.className = 'screen-controls';
  const label = document.createElement('label');
  label.textContent = 'Volume da transmissão';
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.min = '0';
  slider.max = '100';
  slider.step = '1';
  slider.value = '100';
  const value = document.createElement('output');
  value.textContent = '100%';
  slider.addEventListener('input', () => {
    entry.volume = Number(slider.value);
    value.textContent = slider.value + '%';
    applyScreenSound(entry);
  });
  label.append(slider);
  const muteButton = document.createElement('button');
  muteButton.type = 'button';
  muteButton.textContent = 'Silenciar';
  muteButton.addEventListener('click', () => {
    entry.muted = !entry.muted;
    muteButton.textContent = entry.muted ? 'Ativar som' : 'Silenciar';
    muteButton.setAttribute('aria-pressed', String(entry.muted));
    applyScreenSound(entry);
  });
  controls.append(label, value, muteButton);
  tile.append(controls);
  entry.slider = slider;
  entry.muteButton = muteButton;
  if (!tile.dataset.viewerBound) {
    tile.dataset.viewerBound = '1';
    tile.addEventListener('dblclick', (event) => {
      if (event.target && event.target.tagName === 'VIDEO') toggleScreenFullscreen();
    });
  }
  tile.hidden = true;
  $('screenViewerStage').append(tile);
  screenEntries.set(account, entry);
  if (earlier && earlier.watching) setScreenWatching(entry, true);
  applyScreenSound(entry);
  drawScreenViewer();
  renderVoiceChannels();
  return entry;
}

export function setScreenReady(account, ready) {
  const entry = screenEntries.get(account);
  if (!entry) return;
  entry.ready = Boolean(ready);
  drawScreenViewer();
}

export function setScreenWatching(entry, watching) {
  if (entry.watching === watching) return;
  entry.watching = watching;
  try {
    entry.watch(watching);
  } catch (error) {
    notify(errorText(error));
  }
  applyScreenSound(entry);
}

export function withdrawScreen(account) {
  const entry = screenEntries.get(account);
  if (!entry) return;
  setScreenWatching(entry, false);
  screenEntries.delete(account);
  entry.tile.remove();
  if (focusedScreen === account) {
    focusedScreen = '';
    const next = Array.from(screenEntries.values()).find((other) => other.watching);
    if (next) focusedScreen = next.account;
    else closeScreenViewer();
  }
  drawScreenViewer();
  renderVoiceChannels();
}

export function openScreenViewer(account) {
  const entry = screenEntries.get(account);
  if (!entry) return;
  const dialog = screenViewerElement();
  focusedScreen = account;
  if (!dialog.open) dialog.showModal();
  setScreenWatching(entry, true);
  drawScreenViewer();
}

function drawScreenViewer() {
  const entry = screenEntries.get(focusedScreen);
  $('screenViewerTitle').textContent = entry ? 'Tela de ' + entry.name : 'Transmissões';
  $('screenViewerNote').hidden = !entry || entry.ready;
  for (const other of screenEntries.values()) other.tile.hidden = other !== entry;
  const switcher = $('screenViewerSwitch');
  switcher.replaceChildren();
  for (const other of screenEntries.values()) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = other.name;
    button.setAttribute('aria-pressed', String(other === entry));
    button.addEventListener('click', () => openScreenViewer(other.account));
    switcher.append(button);
  }
  switcher.hidden = screenEntries.size < 2;
  const full = Boolean(document.fullscreenElement === screenViewerElement() || viewerExpanded);
  $('screenViewerFullscreen').textContent = full ? 'Sair da tela cheia' : 'Tela cheia';
}

function setViewerExpanded(expanded) {
  if (viewerExpanded === expanded) return;
  viewerExpanded = expanded;
  screenViewerElement().classList.toggle('viewer-expanded', expanded);
  drawScreenViewer();
  screenFullscreenChanged();
}

async function toggleScreenFullscreen() {
  const dialog = screenViewerElement();
  if (document.fullscreenElement === dialog) {
    try { await document.exitFullscreen(); } catch (_) { /* already left */ }
    return;
  }
  if (viewerExpanded) {
    setViewerExpanded(false);
    return;
  }
  if (document.fullscreenEnabled && typeof dialog.requestFullscreen === 'function') {
    try {
      await dialog.requestFullscreen();
      return;
    } catch (_) {
      // fall back to filling the page
    }
  }
  setViewerExpanded(true);
}

export function closeScreenViewer() {
  const dialog = screenViewerElement();
  if (document.fullscreenElement === dialog) document.exitFullscreen().catch(() => {});
  setViewerExpanded(false);
  if (dialog.open) dialog.close();
  focusedScreen = '';
  for (const entry of screenEntries.values()) setScreenWatching(entry, false);
  drawScreenViewer();
}

export function screenIsShared(account) {
  return screenEntries.has(account);
}

export function setupScreenViewer() {
  const dialog = screenViewerElement();
  if (!dialog) return;
  $('screenViewerClose').addEventListener('click', closeScreenViewer);
  $('screenViewerFullscreen').addEventListener('click', toggleScreenFullscreen);
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    if (viewerExpanded) setViewerExpanded(false);
    else closeScreenViewer();
  });
  dialog.addEventListener('close', () => {
    if (focusedScreen || viewerExpanded) closeScreenViewer();
  });
  document.addEventListener('fullscreenchange', () => {
    drawScreenViewer();
    screenFullscreenChanged();
  });
}
