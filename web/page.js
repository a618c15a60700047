// Page helpers: local storage, elements, the status line, dialogs, and the requests to
// /api and /account.
import {
  artPath, awayAfter, errorText, initials, linkParts, mergeAudioSettings, presenceNames, validColor
} from './util.js';
import { state } from './state.js';
import { lockAccount } from './account.js';
import { roomRemoved } from './rooms.js';

function defaultProfile() { return { name: 'Visitante', bio: '', color: '#c8fa78', adult: false }; }

// The profile before an account is entered: the stored "profile" entry, else the
// default, which is then stored.
export function guestProfile() {
  const stored = readStore('profile', null);
  if (stored && typeof stored === 'object' && stored.name) return Object.assign(defaultProfile(), stored);
  const value = defaultProfile();
  writeStore('profile', value);
  return value;
}

// ---- local storage ----
export function readStore(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return fallback;
    const value = JSON.parse(raw);
    return value === null || value === undefined ? fallback : value;
  } catch { return fallback; }
}

export function writeStore(key, value) {
  try { localStorage.setItem(key, JSON.stringify(value)); } catch { /* storage full or blocked */ }
}

export function accountKey(name) { return name + ':' + (state.identity ? state.identity.id : ''); }

export function audioSettings() { return mergeAudioSettings(readStore('audio', {})); }

export function saveAudioSettings(changes) {
  const value = Object.assign(readStore('audio', {}) || {}, changes);
  writeStore('audio', value);
  return mergeAudioSettings(value);
}

// ---- page helpers ----
export function $(id) { return document.getElementById(id); }

// el('button', {className: 'x', type: 'button', onclick: fn, dataset: {id: 1}}, 'text', child)
export function el(tag, props, ...children) {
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
export function notify(text) {
  const status = $('status');
  if (!status) return;
  status.textContent = text || '';
  // Phones float a fresh status over views other than the chat for a few seconds.
  status.classList.toggle('fresh', !!text);
  clearTimeout(statusTimer);
  if (text) statusTimer = setTimeout(() => status.classList.remove('fresh'), 6000);
}

// Focus for writing in the open room: the message field, or the chat when it is closed.
export function focusMessage() {
  const message = $('message');
  if (message && !message.disabled) message.focus();
  else if ($('chatScroll')) $('chatScroll').focus();
}

// A button that cannot act now. With a reason it stays tappable and says why
// (aria-disabled); without one it is plainly disabled.
export function setAvailable(button, available, reason) {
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
export function guardUnavailable() {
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

// Fills a node with text whose web addresses open in a new tab.
export function fillLinkedText(node, text) {
  node.replaceChildren();
  for (const part of linkParts(text)) {
    if (!part.href) { node.append(document.createTextNode(part.text)); continue; }
    node.append(el('a', { href: part.href, text: part.text, target: '_blank', rel: 'noopener noreferrer' }));
  }
  return node;
}

// Counts characters of a limited field while typing and says when the limit cut the text.
export function watchLength(input, counter) {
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

// Runs a button's handler; its failures go to the status line.
export function click(node, handler) {
  if (!node) return;
  node.addEventListener('click', async (event) => {
    try { await handler(event); } catch (error) { notify(errorText(error)); }
  });
}

// Status texts shown for requests that never got an answer; the next answered request
// takes them off the status line.
const connectionTexts = new Set();

function connectionFailure(fallback) {
  connectionTexts.add(fallback);
  const error = new Error(fallback);
  error.status = 0;
  return error;
}

function connectionBack() {
  if (!connectionTexts.size) return;
  const status = $('status');
  if (status && connectionTexts.has(status.textContent)) notify('');
  connectionTexts.clear();
}

async function fetchJSON(url, options, timeout, fallback) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  let response;
  try {
    response = await fetch(url, Object.assign({ signal: controller.signal, credentials: 'same-origin' }, options));
  } catch {
    clearTimeout(timer);
    throw connectionFailure(fallback);
  }
  let body = null;
  let unread = false;
  try { body = await response.json(); } catch { body = null; unread = controller.signal.aborted; } finally { clearTimeout(timer); }
  // An answer cut off by the time limit is a failure, not an empty success.
  if (unread) throw connectionFailure(fallback);
  if (response.ok) connectionBack();
  if (!response.ok) {
    const error = new Error(body && typeof body.error === 'string' && body.error ? body.error : fallback);
    error.status = response.status;
    error.code = body && body.code;
    throw error;
  }
  return body;
}

export function getJSON(url, timeout, fallback) {
  return fetchJSON(url, { cache: 'no-store' }, timeout, fallback || 'Conexão indisponível.');
}

export function presencePayload() {
  return { mode: state.presenceMode, away: Date.now() - state.lastActivity > awayAfter };
}

export async function api(action, values, target) {
  const roomKey = target === undefined ? state.room : target;
  const body = Object.assign({}, values || {}, { action, room: roomKey, presence: presencePayload() });
  try {
    return await fetchJSON('/api', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarvelo-Session': state.tabKey },
      body: JSON.stringify(body),
    }, 7000, 'Conexão indisponível.');
  } catch (error) {
    if (error.status === 401 && state.identity) lockAccount('Entre de novo para continuar.');
    else if (error.code === 'removed' && roomKey && roomKey === state.room) roomRemoved();
    throw error;
  }
}

export function accountRequest(action, values) {
  return fetchJSON('/account', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(Object.assign({}, values || {}, { action })),
  }, 12000, 'Não foi possível acessar sua conta.');
}

// Avatar: the picture (only /art/ paths) or the first letter on the colour.
export function renderAvatar(node, person) {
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

export function presenceDot(state, node) {
  const dot = node || el('span');
  const value = presenceNames[state] ? state : 'offline';
  dot.className = 'status-dot ' + value;
  dot.title = presenceNames[value];
  return dot;
}

// Generic editor: rows of {name, label, type: 'text'|'checkbox'|'select', value, options:[[value,label]], ...settings}.
export let editorSave = null;
export function openEditor(title, rows, onSave, submitText) {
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

export function editorValues() {
  const values = {};
  for (const input of $('editorFields').querySelectorAll('input, select')) {
    values[input.name] = input.type === 'checkbox' ? input.checked : input.value;
  }
  return values;
}

export function closeDialog(id) {
  const node = typeof id === 'string' ? $(id) : id;
  if (!node) return;
  if (node.matches && node.matches('[popover]')) {
    try { node.hidePopover(); } catch { /* not shown */ }
  } else if (node.open) {
    node.close();
  }
}
