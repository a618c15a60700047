// The preferences dialog: its pages, navigation and search, and the form pieces and
// picture fields its pages are built from.
import { errorText, normalizeSearch } from './util.js';
import { $, click, el, notify } from './page.js';
import { state } from './state.js';
import { closeOnEscape } from './chat.js';
import { openPrivacyNotice } from './preference-pages.js';
import { PAGE_BUILDERS } from './server-settings.js';

// ---- preferences and voice list ----

export function reportError(error) {
  notify(errorText(error));
}

// ---- element helpers ----

export function actionButton(text, handler, className) {
  const button = el('button', { className, text });
  button.type = 'button';
  click(button, handler);
  return button;
}

export function labelled(text, control, className) {
  const label = el('label', { className: className || 'pref-field' });
  const caption = el('span', { className: 'pref-label', text });
  label.append(caption, control);
  return label;
}

export function textInput(value, max, required) {
  const input = el('input');
  input.value = value || '';
  if (max) input.maxLength = max;
  if (required) input.required = true;
  return input;
}

export function numberInput(value, min, max, required) {
  const input = el('input');
  input.type = 'number';
  input.min = String(min);
  input.max = String(max);
  input.step = '1';
  input.value = String(value);
  if (required) input.required = true;
  return input;
}

export function checkbox(text, checked) {
  const input = el('input');
  input.type = 'checkbox';
  input.checked = Boolean(checked);
  const label = el('label', { className: 'pref-check' });
  label.append(input, el('span', { text }));
  return { label, input };
}

export function selectInput(items, value) {
  const select = el('select');
  for (const [key, text] of items) {
    const option = el('option', { text });
    option.value = key;
    select.append(option);
  }
  select.value = value;
  return select;
}

export function rangeWithValue(value, min, max, suffix) {
  const input = el('input');
  input.type = 'range';
  input.min = String(min);
  input.max = String(max);
  input.step = '1';
  input.value = String(value);
  const shown = el('output', { className: 'pref-range-value', text: input.value + (suffix || '') });
  input.addEventListener('input', () => { shown.textContent = input.value + (suffix || ''); });
  const box = el('span', { className: 'pref-range' });
  box.append(input, shown);
  return { box, input };
}

export function section(title) {
  const box = el('section', { className: 'pref-section' });
  if (title) box.append(el('h3', { text: title }));
  return box;
}

// A form with "Salvar alterações" and a note; `save` returns an optional note.
export function saveForm(save) {
  const form = el('form', { className: 'pref-form' });
  form.noValidate = false;
  const footer = el('div', { className: 'pref-actions' });
  const button = el('button', { className: 'primary', text: 'Salvar alterações' });
  button.type = 'submit';
  const note = el('p', { className: 'pref-note' });
  note.setAttribute('role', 'status');
  footer.append(button, note);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (button.disabled) return;
    button.disabled = true;
    note.textContent = '';
    try {
      const text = await save();
      note.textContent = text || 'Alterações salvas.';
    } catch (error) {
      note.textContent = error && error.message ? error.message : String(error);
    } finally {
      button.disabled = false;
    }
  });
  return { form, footer, note, finish() { form.append(footer); } };
}

// ---- pictures ----

const PICTURE_SIZES = { icon: [144, 144, 16000], cover: [780, 300, 40000] };

function loadImage(file) {
  if (typeof createImageBitmap === 'function') return createImageBitmap(file);
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const image = new Image();
    image.onload = () => { URL.revokeObjectURL(url); resolve(image); };
    image.onerror = () => { URL.revokeObjectURL(url); reject(new Error('Não foi possível compactar a imagem. Escolha outra.')); };
    image.src = url;
  });
}

// JPEG within the limit for a picture kind, as Base64 without a data prefix.
async function compressPicture(file, kind) {
  if (file.size > 12 * 1024 * 1024) throw new Error('Escolha uma imagem de até 12 MB.');
  const [width, height, limit] = PICTURE_SIZES[kind];
  let image;
  try {
    image = await loadImage(file);
  } catch (_) {
    throw new Error('Não foi possível compactar a imagem. Escolha outra.');
  }
  const canvas = el('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  context.fillStyle = '#191e20';
  context.fillRect(0, 0, width, height);
  const scale = Math.max(width / image.width, height / image.height);
  const w = image.width * scale;
  const h = image.height * scale;
  context.drawImage(image, (width - w) / 2, (height - h) / 2, w, h);
  if (typeof image.close === 'function') image.close();
  for (const quality of [0.82, 0.66, 0.48, 0.3, 0.16]) {
    const url = canvas.toDataURL('image/jpeg', quality);
    const text = url.slice(url.indexOf(',') + 1);
    if (text.length <= limit) return text;
  }
  throw new Error('Não foi possível compactar a imagem. Escolha outra.');
}

export function pictureField(title, current, kind) {
  const box = el('div', { className: 'pref-picture pref-picture-' + kind });
  box.append(el('span', { className: 'pref-label', text: title }));
  const preview = el('div', { className: 'pref-picture-preview' });
  const note = el('p', { className: 'pref-note' });
  let value;
  let pending = null;
  const show = (src) => {
    preview.replaceChildren();
    if (src) {
      const image = el('img');
      image.alt = '';
      image.src = src;
      preview.append(image);
    }
  };
  show(current && String(current).startsWith('/art/') ? current : '');
  const file = el('input');
  file.type = 'file';
  file.accept = 'image/jpeg,image/png,image/webp';
  file.className = 'pref-file';
  const pick = el('label', { className: 'button-like' });
  pick.append(el('span', { text: 'Enviar imagem' }), file);
  const remove = actionButton('Remover imagem', () => {
    value = '';
    pending = null;
    note.textContent = '';
    show('');
  });
  file.addEventListener('change', () => {
    const chosen = file.files && file.files[0];
    file.value = '';
    if (!chosen) return;
    note.textContent = 'Preparando imagem…';
    const job = compressPicture(chosen, kind);
    pending = job;
    job.then((text) => {
      if (pending !== job) return;
      pending = null;
      value = text;
      note.textContent = '';
      show('data:image/jpeg;base64,' + text);
    }, (error) => {
      if (pending !== job) return;
      pending = null;
      note.textContent = error.message;
    });
  });
  const buttons = el('div', { className: 'pref-picture-buttons' });
  buttons.append(pick, remove);
  box.append(preview, buttons, note);
  return {
    element: box,
    // undefined: untouched (left out of the request); '' removes the picture.
    value() {
      if (pending) throw new Error('Aguarde a imagem terminar de carregar.');
      return value;
    },
  };
}

// ---- dialog, pages, search ----

export const PREFERENCE_PAGES = {
  personal: [
    { key: 'profile', title: 'Perfil e conta', words: 'nome avatar conta senha email pronomes bio foto status' },
    { key: 'voice', title: 'Voz e vídeo', words: 'microfone fone volume entrada saida camera eco ruido teste' },
    { key: 'stream', title: 'Transmissão', words: 'tela compartilhar resolucao fps video' },
    { key: 'sounds', title: 'Sons', words: 'toque notificacao chamada aviso' },
    { key: 'appearance', title: 'Aparência', words: 'tema fundo cores movimento animacao acessibilidade' },
    { key: 'privacy', title: 'Privacidade e segurança', words: 'dados lgpd sessao exportar seguranca' },
  ],
  server: [
    { key: 'overview', title: 'Identidade', words: 'servidor nome foto capa descricao' },
    { key: 'channels', title: 'Canais', words: 'criar texto voz permissao' },
    { key: 'members', title: 'Membros e cargos', words: 'cargo administrar moderacao permissao' },
    { key: 'invite', title: 'Convite', words: 'link compartilhar codigo adicionar' },
    { key: 'bots', title: 'Bots e integrações', words: '' },
  ],
};

let preferencesScope = 'personal';
export let preferencesPageKey = '';
let preferencesExit = null;

// Pages of a scope that match a search, in order.
function matchingPages(scope, search) {
  const wanted = normalizeSearch(search);
  return PREFERENCE_PAGES[scope].filter((page) => normalizeSearch(page.title + ' ' + page.words).includes(wanted));
}

export function roomName() {
  const summary = state.servers && state.servers[state.room];
  return (summary && summary.name) || (state.roomDetails && state.roomDetails.name) ||
    $('serverName').textContent;
}

function preferencesTitle(page) {
  return preferencesScope === 'server' ? roomName() + ' · ' + page.title : page.title;
}

function drawPreferencesNav() {
  const nav = $('preferencesNav');
  nav.replaceChildren();
  const search = $('preferencesSearch').value;
  const pages = matchingPages(preferencesScope, search);
  if (!pages.length) {
    nav.append(el('p', { className: 'pref-empty', text: 'Nenhuma seção encontrada.' }));
    return;
  }
  const entry = (page) => {
    const button = el('button', { className: 'pref-nav-item', text: page.title });
    button.type = 'button';
    button.dataset.page = page.key;
    button.setAttribute('aria-current', String(page.key === preferencesPageKey));
    button.addEventListener('click', () => showPreferencesPage(page.key));
    return button;
  };
  if (normalizeSearch(search) || preferencesScope === 'server') {
    pages.forEach((page) => nav.append(entry(page)));
    return;
  }
  const all = PREFERENCE_PAGES.personal;
  const groups = [['Conta e privacidade', [all[0], all[all.length - 1]]], ['Experiência', all.slice(1, -1)]];
  for (const [title, list] of groups) {
    nav.append(el('h3', { className: 'pref-group', text: title }));
    list.forEach((page) => nav.append(entry(page)));
  }
}

// What the shown page undoes when another page opens or the dialog closes.
export function onPreferencesExit(run) { preferencesExit = run; }

function runPreferencesExit() {
  const exit = preferencesExit;
  preferencesExit = null;
  if (exit) {
    try {
      exit();
    } catch (_) {
      // an exit hook never blocks leaving a page
    }
  }
}

function showPreferencesPage(key) {
  const page = PREFERENCE_PAGES[preferencesScope].find((item) => item.key === key);
  if (!page) return;
  runPreferencesExit();
  preferencesPageKey = key;
  const area = $('preferencesPage');
  area.replaceChildren();
  area.scrollTop = 0;
  area.dataset.page = key;
  $('preferencesTitle').textContent = preferencesTitle(page);
  drawPreferencesNav();
  const build = PAGE_BUILDERS[key];
  try {
    const result = build(area);
    if (result && typeof result.catch === 'function') result.catch(reportError);
  } catch (error) {
    reportError(error);
  }
}

export function openPreferences(scope, page) {
  if (scope === 'server' && !state.room) return;
  if (!state.identity) return;
  preferencesScope = scope;
  $('preferencesSearch').value = '';
  const dialog = $('preferences');
  dialog.dataset.scope = scope;
  if (!dialog.open) dialog.showModal();
  // On touch screens a focused search field would pop the keyboard over the page.
  if (matchMedia('(pointer: coarse), (max-width: 690px)').matches) $('preferencesClose').focus();
  showPreferencesPage(page);
}

export function closePreferences() {
  const dialog = $('preferences');
  if (dialog.open) dialog.close();
  else preferencesClosed();
}

// Runs however the dialog closes (button, Escape, the shell locking the page).
function preferencesClosed() {
  // The close event arrives after a task; the dialog may have been reopened meanwhile.
  if ($('preferences').open) return;
  runPreferencesExit();
  $('preferencesPage').replaceChildren();
  preferencesPageKey = '';
}

export function setupPreferences() {
  $('settings').addEventListener('click', () => openPreferences('personal', 'voice'));
  $('profile').addEventListener('click', () => openPreferences('personal', 'profile'));
  $('serverSettings').addEventListener('click', () => openPreferences('server', 'overview'));
  $('preferencesClose').addEventListener('click', closePreferences);
  $('preferences').addEventListener('close', preferencesClosed);
  $('preferencesSearch').addEventListener('input', drawPreferencesNav);
  closeOnEscape($('preferencesSearch'), 'preferences', true);
  $('preferencesSearch').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const first = matchingPages(preferencesScope, $('preferencesSearch').value)[0];
    if (first) showPreferencesPage(first.key);
  });
  $('publicPrivacyNotice').addEventListener('click', () => openPrivacyNotice());
}
