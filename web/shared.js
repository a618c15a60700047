'use strict';
// Shared state and helpers of the page. Every script of the page runs in one global
// scope; later scripts use these names directly. Nothing here touches the document
// while loading, so the pure helpers can also be evaluated outside a browser.
//
// Cross-script functions (defined in the script named, called by name elsewhere;
// a caller checks `typeof name === 'function'` for scripts that may be absent):
//   shared.js   $, el, click, notify, api, accountRequest, getJSON, readStore, writeStore,
//               audioSettings, saveAudioSettings, renderAvatar, presenceDot, rank, roleNames,
//               presenceNames, normalizeSearch, artPath, openEditor, accountKey, errorText,
//               deviceError, guestProfile
//   voice.js    openVoice, openLab, closeLab, saveLabGain, micTestRunning
//   app.js      joinCall, clearCall, startMic, broadcastTracks, applyMicMute, playCue,
//               applySound, applySoundAll, trackOf, updateControls, refreshRoom, refreshChat,
//               openRoom, logoutAccount, lockAccount, renderMemberList, openCallEditor,
//               openTextEditor, openChannelActions, showMemberProfile, inviteAddress, render
//   settings.js renderRail, renderTextChannels, renderMembers (top of the file; the rest:
//               openPreferences, renderVoiceChannels, showActiveSpeakers, refreshCallRoster,
//               openParticipantMenu)
//   camera.js / ping.js / screen-viewer.js / capture.js / social.js: media server mode,
//               camera and screen, latency, viewer, native capture, friends panel.

// ---- shell state ----
// Renewed by every lock: the server keeps a tab key bound to the session that used it.
let tabKey = randomHex(16);
let identity;                 // {id, name, tag} while an account is entered
let profile = guestProfile();
let servers = {};             // room key -> {name, description, color, icon, cover}
let room = '';
let roomDetails = {};
let textChannel = '';
let textChannels = [];
let roomCalls = [];
let roomRole = 'member';
let roomUsers = {};
let roomAvatars = {};
let roomPrivate = {};
let roomPresence = {};
let moderation = {};
let roomBans = {};
let roomTimeouts = {};
let selfTimeout = 0;
let callRoster = {};
let self = '';
let roster = [];
let callNames = [];
let activeCount = {};
let roomOnline = 0;

let chatMessages = [];
let pendingMessage = null;
let chatEvents = null;
let chatEventReady = false;
let lastChatRead = 0;
let chatRequest = 0;
let chatReadOnce = false;

let changing = false;
let roomEpoch = 0;
let lastLists = '';
let lastMessages = '';
let lastMemberList = '';
let workspaceMembersKey = '';

let sharedMedia = false;
let iceServers = [];

let presenceMode = 'auto';
let lastActivity = Date.now();
let lastPresencePing = 0;
let listenerVolumes = {};
let listenerMutes = {};

// ---- call state ----
let currentCall = '';
let callVersion = '';
let micLocked = false;
let mic = null;               // the running voice chain (voice.js)
let webcam = null;
let display = null;
let muted = false;
let deafened = false;
let talkHeld = false;
const peers = new Map();
let captureEpoch = 0;

// ---- constants ----
const roleNames = { owner: 'Dono', admin: 'Administrador', moderator: 'Moderador', member: 'Membro' };
const roleRanks = { member: 1, moderator: 2, admin: 3, owner: 4 };
const presenceModes = { auto: 'Automático', online: 'Online', away: 'Ausente', dnd: 'Não perturbe', invisible: 'Invisível' };
const presenceNames = { online: 'Online', away: 'Ausente', dnd: 'Não perturbe', offline: 'Offline' };
const mediaKinds = ['microphone', 'camera', 'screen', 'screenAudio'];
const cueNames = ['direct-message', 'channel-message', 'camera-on', 'camera-off', 'join', 'peer-join',
  'incoming-call', 'leave', 'mic-off', 'mic-on', 'deafen', 'undeafen', 'screen-start', 'screen-stop'];
const awayAfter = 300000;

function rank(role) { return roleRanks[role] || 0; }

function randomHex(bytes) {
  const data = new Uint8Array(bytes);
  crypto.getRandomValues(data);
  return Array.from(data, (b) => b.toString(16).padStart(2, '0')).join('');
}

function defaultProfile() { return { name: 'Visitante', bio: '', color: '#c8fa78', adult: false }; }

// The profile before an account is entered: the stored "profile" entry, else the
// default, which is then stored.
function guestProfile() {
  const stored = readStore('profile', null);
  if (stored && typeof stored === 'object' && stored.name) return Object.assign(defaultProfile(), stored);
  const value = defaultProfile();
  writeStore('profile', value);
  return value;
}

// ---- pure helpers ----

// Folds case and diacritics the way searches compare text.
function normalizeSearch(text) {
  return String(text || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').trim().toLocaleLowerCase('pt-BR');
}

// Reads what the invite field holds. Gives {code} to join here, {navigate} to go to
// another instance, or {error}.
function parseInvite(value, origin) {
  const text = String(value || '').trim();
  if (/^[0-9a-f]{32}$/.test(text)) return { code: text };
  let url;
  try { url = new URL(text); } catch { return { error: 'Link de convite inválido.' }; }
  const code = url.searchParams.get('join') || '';
  if (!/^[0-9a-f]{32}$/.test(code)) return { error: 'Link de convite inválido.' };
  if (url.origin === origin) return { code };
  if (url.protocol !== 'https:' || url.username || url.password) {
    return { error: 'Um convite de outro computador precisa usar HTTPS.' };
  }
  return { code, navigate: url.origin + '/?join=' + code };
}

function inviteLink(origin, key) { return origin + '/?join=' + encodeURIComponent(key); }

// The id the server gives a message sent with this draft: publicID(tabKey + draft).
async function pendingMessageId(key, draft) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(key + draft));
  return Array.from(new Uint8Array(digest).slice(0, 16), (b) => b.toString(16).padStart(2, '0')).join('');
}

// SHA-256 of a text as hex, for pages where crypto.subtle is missing (plain HTTP on a network).
function sha256Hex(text) {
  const k = [];
  const h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
  let n = 2;
  while (k.length < 64) {
    let prime = true;
    for (let d = 2; d * d <= n; d++) if (n % d === 0) { prime = false; break; }
    if (prime) k.push((Math.cbrt(n) % 1) * 4294967296 | 0);
    n++;
  }
  const bytes = Array.from(new TextEncoder().encode(text));
  const bits = bytes.length * 8;
  bytes.push(0x80);
  while (bytes.length % 64 !== 56) bytes.push(0);
  for (let i = 7; i >= 0; i--) bytes.push(i > 3 ? 0 : (bits >>> (i * 8)) & 0xff);
  const rotr = (x, r) => (x >>> r) | (x << (32 - r));
  const w = new Array(64);
  for (let off = 0; off < bytes.length; off += 64) {
    for (let i = 0; i < 16; i++) {
      w[i] = (bytes[off + i * 4] << 24) | (bytes[off + i * 4 + 1] << 16) | (bytes[off + i * 4 + 2] << 8) | bytes[off + i * 4 + 3];
    }
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let [a, b, c, d, e, f, g, hh] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i]) | 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
    h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + hh) | 0;
  }
  return h.map((x) => (x >>> 0).toString(16).padStart(8, '0')).join('');
}

function clampPercent(value, fallback) {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(100, Math.max(0, n));
}

// Playback volume of one call sound, 0..1.
// kind: 'microphone' | 'screenAudio'; listener: stored per-account volume; slider: the screen's own slider.
function playbackVolume(settings, kind, listener, slider) {
  let volume = clampPercent(settings.volume, 100) / 100;
  if (kind === 'microphone') volume *= clampPercent(listener, 100) / 100;
  if (kind === 'screenAudio') {
    volume *= clampPercent(slider, 100) / 100;
    volume *= clampPercent(settings.streamVolumeLimit, 100) / 100;
  }
  return volume;
}

// Whether a cue plays. state: {testing, deafened}; preview: a preview volume or undefined.
function cueAllowed(name, settings, state, preview) {
  if (state.testing) return false;
  if (state.deafened && name !== 'deafen') return false;
  if (preview !== undefined && preview !== null) return true;
  if (settings.muteCues) return false;
  const cues = settings.cues && typeof settings.cues === 'object' ? settings.cues : {};
  if (name === 'channel-message') return cues[name] === true;
  return cues[name] !== false;
}

// Whether a chat read brings a message that earns the channel-message cue: one not shown
// before, not older than the last shown one, from a bot or from another account.
function channelMessageArrived(shown, fresh, ownId) {
  const seen = new Set(shown.map((m) => m.id));
  const lastTime = shown.reduce((max, m) => Math.max(max, Number(m.time) || 0), 0);
  return fresh.some((m) => !seen.has(m.id) && (Number(m.time) || 0) >= lastTime && (m.bot || m.authorId !== ownId));
}

function cueVolume(settings, preview) {
  const base = preview !== undefined && preview !== null ? clampPercent(preview, 100) : clampPercent(settings.cueVolume, 100);
  return (base / 100) * (clampPercent(settings.volume, 100) / 100);
}

// Presence shown by the own dot for a mode and the away flag.
function ownPresence(mode, away) {
  if (mode === 'invisible') return 'offline';
  if (mode === 'auto') return away ? 'away' : 'online';
  return mode;
}

function initials(name, words) {
  const parts = String(name || '').trim().split(/\s+/).filter(Boolean).slice(0, words || 2);
  return parts.map((p) => Array.from(p)[0] || '').join('').toLocaleUpperCase('pt-BR') || '?';
}

function artPath(path) { return typeof path === 'string' && path.startsWith('/art/') ? path : ''; }

function validColor(color, fallback) { return /^#[0-9a-fA-F]{6}$/.test(color || '') ? color : fallback; }

// ---- local storage ----
function readStore(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return fallback;
    const value = JSON.parse(raw);
    return value === null || value === undefined ? fallback : value;
  } catch { return fallback; }
}

function writeStore(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch { /* storage full or blocked */ }
}

function accountKey(name) { return name + ':' + (identity ? identity.id : ''); }

const voiceDefaults = {
  input: '', echo: true, gain: true, inputGain: 0, clarity: true, compressor: true,
  sensitivity: -70, autoSensitivity: true, advancedVoice: true, pushToTalk: false,
};
const audioDefaults = {
  input: '', output: '', volume: 100, echo: true, noise: true, gain: true, fps: 30, height: 720,
  screenAudio: false,
};

// The "audio" settings merged over every default; noiseMode derived when absent.
function mergeAudioSettings(stored) {
  const value = Object.assign({}, voiceDefaults, audioDefaults, stored && typeof stored === 'object' ? stored : {});
  if (!['rnnoise', 'standard', 'off'].includes(value.noiseMode)) value.noiseMode = value.noise === false ? 'off' : 'rnnoise';
  return value;
}

function audioSettings() { return mergeAudioSettings(readStore('audio', {})); }

function saveAudioSettings(changes) {
  const value = Object.assign(readStore('audio', {}) || {}, changes);
  writeStore('audio', value);
  return mergeAudioSettings(value);
}

// ---- page helpers ----
function $(id) { return document.getElementById(id); }

// el('button', {className: 'x', type: 'button', onclick: fn, dataset: {id: 1}}, 'text', child)
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'attrs') for (const [name, v] of Object.entries(value)) node.setAttribute(name, v);
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else node[key] = value;
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

let statusTimer = 0;
function notify(text) {
  const status = $('status');
  if (!status) return;
  status.textContent = text || '';
  // Phones float a fresh status over views other than the chat for a few seconds.
  status.classList.toggle('fresh', !!text);
  clearTimeout(statusTimer);
  if (text) statusTimer = setTimeout(() => status.classList.remove('fresh'), 6000);
}

// A button that cannot act now. With a reason it stays tappable and says why
// (aria-disabled); without one it is plainly disabled.
function setAvailable(button, available, reason) {
  if (!button) return;
  const explained = !available && !!reason;
  button.disabled = !available && !reason;
  if (explained) {
    button.setAttribute('aria-disabled', 'true');
    button.dataset.reason = reason;
  } else {
    button.removeAttribute('aria-disabled');
    delete button.dataset.reason;
  }
  button.title = explained ? reason : '';
}

// Taps on a button that cannot act show its reason instead of running it.
function guardUnavailable() {
  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('button[aria-disabled="true"]') : null;
    if (!button) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const reason = button.dataset.reason || '';
    const notice = button.closest('#socialDialog') ? $('socialNotice') : null;
    if (notice) notice.textContent = reason;
    else notify(reason);
  }, true);
}

// Splits text into plain parts and http/https links: [{text}] and [{text, href}].
function linkParts(text) {
  const source = String(text || '');
  const parts = [];
  const pattern = /\bhttps?:\/\/[^\s<>"]+/gi;
  let last = 0;
  let match;
  while ((match = pattern.exec(source))) {
    let candidate = match[0];
    // Closing punctuation belongs to the sentence, not to the address.
    while (/[.,;:!?'")\]}]$/.test(candidate)) {
      const tail = candidate.slice(-1);
      if ((tail === ')' && (candidate.match(/\(/g) || []).length >= (candidate.match(/\)/g) || []).length)) break;
      candidate = candidate.slice(0, -1);
    }
    let url;
    try { url = new URL(candidate); } catch { url = null; }
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) continue;
    if (match.index > last) parts.push({ text: source.slice(last, match.index) });
    parts.push({ text: candidate, href: url.href });
    last = match.index + candidate.length;
    pattern.lastIndex = last;
  }
  if (last < source.length) parts.push({ text: source.slice(last) });
  return parts;
}

// Fills a node with text whose web addresses open in a new tab.
function fillLinkedText(node, text) {
  node.replaceChildren();
  for (const part of linkParts(text)) {
    if (!part.href) { node.append(document.createTextNode(part.text)); continue; }
    node.append(el('a', { href: part.href, text: part.text, target: '_blank', rel: 'noopener noreferrer' }));
  }
  return node;
}

// Counts characters of a limited field while typing and says when the limit cut the text.
function watchLength(input, counter) {
  const limit = input.maxLength;
  const near = Math.floor(limit * 0.9);
  let cut = false;
  const draw = () => {
    const length = input.value.length;
    const full = length >= limit;
    counter.hidden = length < near && !cut;
    counter.classList.toggle('at-limit', full || cut);
    const total = limit.toLocaleString('pt-BR');
    let text = length + '/' + limit;
    if (cut) text += ' · O texto colado foi cortado no limite de ' + total + ' caracteres.';
    else if (full) text += ' · Limite de ' + total + ' caracteres.';
    counter.textContent = text;
  };
  input.addEventListener('beforeinput', (event) => {
    const added = typeof event.data === 'string' ? event.data
      : event.dataTransfer ? event.dataTransfer.getData('text/plain') : '';
    const selected = Math.max(0, (input.selectionEnd || 0) - (input.selectionStart || 0));
    cut = !!added && input.value.length - selected + added.length > limit;
  });
  input.addEventListener('input', () => { if (!input.value) cut = false; draw(); });
  return () => { cut = false; draw(); };
}

function errorText(error, fallback) {
  return (error && error.message) || fallback || 'Conexão indisponível.';
}

// The browser's own texts for a refused, missing or busy device are English: these
// say in Portuguese what happened and what to do. kind: 'microphone' or 'camera'.
const deviceErrorTexts = {
  microphone: {
    NotAllowedError: 'O navegador bloqueou o microfone. Permita o microfone no ícone da barra de endereço e tente de novo.',
    NotFoundError: 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.',
    NotReadableError: 'O microfone está em uso por outro programa. Feche o outro programa e tente de novo.',
  },
  camera: {
    NotAllowedError: 'O navegador bloqueou a câmera. Permita a câmera no ícone da barra de endereço e tente de novo.',
    NotFoundError: 'Nenhuma câmera encontrada. Conecte uma câmera e tente de novo.',
    NotReadableError: 'A câmera está em uso por outro programa. Feche o outro programa e tente de novo.',
  },
};

// A device error with a Portuguese message (the name is kept); other errors pass through.
function deviceError(error, kind) {
  const texts = deviceErrorTexts[kind] || {};
  const text = error && Object.prototype.hasOwnProperty.call(texts, error.name) ? texts[error.name] : '';
  if (!text) return error;
  const translated = new Error(text);
  translated.name = error.name;
  return translated;
}

// Runs a button's handler; its failures go to the status line.
function click(node, handler) {
  if (!node) return;
  node.addEventListener('click', async (event) => {
    try { await handler(event); } catch (error) { notify(errorText(error)); }
  });
}

async function fetchJSON(url, options, timeout, fallback) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  let response;
  try {
    response = await fetch(url, Object.assign({ signal: controller.signal, credentials: 'same-origin' }, options));
  } catch {
    clearTimeout(timer);
    const error = new Error(fallback);
    error.status = 0;
    throw error;
  }
  let body = null;
  let unread = false;
  try { body = await response.json(); } catch { body = null; unread = controller.signal.aborted; } finally { clearTimeout(timer); }
  // An answer cut off by the time limit is a failure, not an empty success.
  if (unread) {
    const error = new Error(fallback);
    error.status = 0;
    throw error;
  }
  if (!response.ok) {
    const error = new Error(body && typeof body.error === 'string' && body.error ? body.error : fallback);
    error.status = response.status;
    error.code = body && body.code;
    throw error;
  }
  return body;
}

function getJSON(url, timeout, fallback) {
  return fetchJSON(url, { cache: 'no-store' }, timeout, fallback || 'Conexão indisponível.');
}

function presencePayload() {
  return { mode: presenceMode, away: Date.now() - lastActivity > awayAfter };
}

async function api(action, values, target) {
  const roomKey = target === undefined ? room : target;
  const body = Object.assign({}, values || {}, { action, room: roomKey, presence: presencePayload() });
  try {
    return await fetchJSON('/api', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarvelo-Session': tabKey },
      body: JSON.stringify(body),
    }, 7000, 'Conexão indisponível.');
  } catch (error) {
    if (error.status === 401 && identity && typeof lockAccount === 'function') lockAccount('Entre de novo para continuar.');
    else if (error.code === 'removed' && roomKey && roomKey === room && typeof roomRemoved === 'function') roomRemoved();
    throw error;
  }
}

function accountRequest(action, values) {
  return fetchJSON('/account', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(Object.assign({}, values || {}, { action })),
  }, 12000, 'Não foi possível acessar sua conta.');
}

// Avatar: the picture (only /art/ paths) or the first letter on the colour.
function renderAvatar(node, person) {
  const target = node || el('span', { className: 'avatar' });
  target.replaceChildren();
  target.classList.add('avatar');
  // The name always shows beside it: the letter or picture is decoration.
  target.setAttribute('aria-hidden', 'true');
  const name = (person && person.name) || 'Visitante';
  target.style.backgroundColor = validColor(person && person.color, '#2b3336');
  const picture = artPath(person && person.avatar);
  const letter = () => { target.replaceChildren(el('span', { text: initials(name, 1) })); };
  if (picture) {
    const img = el('img', { src: picture, alt: '', onerror: letter });
    target.append(img);
  } else {
    letter();
  }
  return target;
}

function presenceDot(state, node) {
  const dot = node || el('span');
  const value = presenceNames[state] ? state : 'offline';
  dot.className = 'status-dot ' + value;
  dot.title = presenceNames[value];
  return dot;
}

// Generic editor: rows of {name, label, type: 'text'|'checkbox'|'select', value, options:[[value,label]], ...settings}.
let editorSave = null;
function openEditor(title, rows, onSave, submitText) {
  const dialog = $('editor');
  $('editorTitle').textContent = title;
  $('editorSubmit').textContent = submitText || 'Salvar';
  const fields = $('editorFields');
  fields.replaceChildren();
  for (const row of rows) {
    if (row.type === 'button') {
      fields.append(el('button', { type: 'button', className: row.className || '', text: row.label, onclick: row.onclick }));
      continue;
    }
    let input;
    if (row.type === 'select') {
      input = el('select', { name: row.name });
      for (const [value, label] of row.options) input.append(el('option', { value, text: label }));
      input.value = row.value === undefined ? '' : row.value;
    } else if (row.type === 'checkbox') {
      input = el('input', { type: 'checkbox', name: row.name, checked: !!row.value });
    } else {
      input = el('input', { type: row.type || 'text', name: row.name, value: row.value === undefined ? '' : row.value });
    }
    for (const key of ['maxLength', 'required', 'min', 'max', 'step', 'placeholder', 'pattern', 'autocomplete']) {
      if (row[key] !== undefined) input[key] = row[key];
    }
    const label = el('label', { className: row.type === 'checkbox' ? 'check' : '' });
    if (row.type === 'checkbox') label.append(input, ' ', row.label);
    else label.append(row.label, input);
    fields.append(label);
  }
  editorSave = onSave;
  if (!dialog.open) dialog.showModal();
  const first = fields.querySelector('input, select');
  if (first) first.focus();
}

function editorValues() {
  const values = {};
  for (const input of $('editorFields').querySelectorAll('input, select')) {
    values[input.name] = input.type === 'checkbox' ? input.checked : input.value;
  }
  return values;
}

function closeDialog(id) {
  const node = typeof id === 'string' ? $(id) : id;
  if (!node) return;
  if (node.matches && node.matches('[popover]')) {
    try { node.hidePopover(); } catch { /* not shown */ }
  } else if (node.open) {
    node.close();
  }
}
