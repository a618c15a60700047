'use strict';
// Drawing of the room rail, the text channel list and the member sidebar.

function renderRail() {
  const list = $('servers');
  list.replaceChildren();
  for (const [key, summary] of Object.entries(servers)) {
    const name = (summary && summary.name) || 'Servidor';
    const button = el('button', {
      type: 'button', className: 'server-button', title: name,
      attrs: { 'aria-pressed': String(key === room) },
      dataset: { room: key },
    });
    // The picture or initials are what the eye sees; the name is what is read out.
    const spoken = el('span', { className: 'visually-hidden', text: name });
    const letters = () => { button.replaceChildren(el('span', { text: initials(name, 2), attrs: { 'aria-hidden': 'true' } }), spoken); };
    const icon = artPath(summary && summary.icon);
    if (icon) button.append(el('img', { src: icon, alt: '', onerror: letters }), spoken);
    else letters();
    click(button, () => openRoom('poll', key));
    list.append(button);
  }
}

function withContextMenu(node, open) {
  node.addEventListener('contextmenu', (event) => { event.preventDefault(); open(event); });
  node.addEventListener('keydown', (event) => {
    if (event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10')) { event.preventDefault(); open(event); }
  });
}

function renderTextChannels() {
  const list = $('textChannels');
  list.replaceChildren();
  const all = [{ id: '', name: 'geral' }].concat(textChannels);
  for (const channel of all) {
    const row = el('div', { className: 'channel-row' });
    const button = el('button', {
      type: 'button', className: 'channel-button', text: '# ' + channel.name,
      attrs: { 'aria-current': String(channel.id === textChannel) }, dataset: { channel: channel.id },
    });
    click(button, () => openChannel(channel.id));
    withContextMenu(button, (event) => openChannelActions(event, { kind: 'text', channel }));
    row.append(button);
    if (channel.id && rank(roomRole) >= 3) {
      const gear = el('button', {
        type: 'button', className: 'icon-button', text: '⚙', title: 'Configurar canal ' + channel.name,
        attrs: { 'aria-label': 'Configurar canal ' + channel.name },
      });
      click(gear, () => openTextEditor(channel));
      row.append(gear);
    }
    list.append(row);
  }
}

function callOf(accountId) {
  for (const [call, people] of Object.entries(callRoster || {})) {
    if (Array.isArray(people) && people.includes(accountId)) return call;
  }
  return '';
}

// Colour of a person as their live tab last reported it.
function memberColor(accountId) {
  const member = roster.find((m) => m.accountId === accountId && m.profile);
  return member ? member.profile.color : undefined;
}

function renderMembers() {
  const users = Object.entries(roomUsers || {}).map(([id, user]) => ({
    id, name: (user && user.name) || 'Visitante', state: roomPresence[id] || 'offline',
  }));
  users.sort((a, b) => a.name.localeCompare(b.name, 'pt-BR'));
  const key = JSON.stringify([room, users, roomAvatars, callRoster, users.map((u) => memberColor(u.id))]);
  if (key === workspaceMembersKey) return;
  workspaceMembersKey = key;
  const list = $('workspaceMembers');
  list.replaceChildren();
  const available = users.filter((u) => u.state === 'online' || u.state === 'away' || u.state === 'dnd');
  const offline = users.filter((u) => !available.includes(u));
  for (const [title, group] of [['Disponíveis', available], ['Offline', offline]]) {
    if (!group.length) continue;
    list.append(el('h3', { className: 'member-group', text: title + ' · ' + group.length }));
    for (const user of group) {
      const color = user.id === (identity && identity.id) ? profile.color : memberColor(user.id);
      // Named by its text (the avatar and dot are decoration) so the spoken name holds what shows.
      const dot = presenceDot(user.state);
      dot.setAttribute('aria-hidden', 'true');
      const row = el('button', {
        type: 'button', className: 'member-row' + (user.state === 'offline' ? ' offline' : ''),
        dataset: { account: user.id },
      },
      renderAvatar(el('span', { dataset: { account: user.id } }), { name: user.name, avatar: roomAvatars[user.id], color }),
      dot,
      el('span', { className: 'member-name', text: user.name }),
      el('span', { className: 'visually-hidden', text: ', ' + presenceNames[user.state] }));
      click(row, () => showMemberProfile(user.id));
      withContextMenu(row, (event) => {
        if (typeof openParticipantMenu === 'function') openParticipantMenu(user.id, callOf(user.id), event);
      });
      list.append(row);
    }
  }
}

// ---- preferences and voice list ----

// Calls into the shell that may be missing while the page is still starting.
function shellCall(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

function reportError(error) {
  notify(errorText(error));
}

// ---- element helpers ----

function actionButton(text, handler, className) {
  const button = el('button', { className, text });
  button.type = 'button';
  click(button, handler);
  return button;
}

function labelled(text, control, className) {
  const label = el('label', { className: className || 'pref-field' });
  const caption = el('span', { className: 'pref-label', text });
  label.append(caption, control);
  return label;
}

function textInput(value, max, required) {
  const input = el('input');
  input.value = value || '';
  if (max) input.maxLength = max;
  if (required) input.required = true;
  return input;
}

function numberInput(value, min, max, required) {
  const input = el('input');
  input.type = 'number';
  input.min = String(min);
  input.max = String(max);
  input.step = '1';
  input.value = String(value);
  if (required) input.required = true;
  return input;
}

function checkbox(text, checked) {
  const input = el('input');
  input.type = 'checkbox';
  input.checked = Boolean(checked);
  const label = el('label', { className: 'pref-check' });
  label.append(input, el('span', { text }));
  return { label, input };
}

function selectInput(items, value) {
  const select = el('select');
  for (const [key, text] of items) {
    const option = el('option', { text });
    option.value = key;
    select.append(option);
  }
  select.value = value;
  return select;
}

function rangeWithValue(value, min, max, suffix) {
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

function section(title) {
  const box = el('section', { className: 'pref-section' });
  if (title) box.append(el('h3', { text: title }));
  return box;
}

// A form with "Salvar alterações" and a note; `save` returns an optional note.
function saveForm(save) {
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

function pictureField(title, current, kind) {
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

const PREFERENCE_PAGES = {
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
let preferencesPageKey = '';
let preferencesExit = null;

// Pages of a scope that match a search, in order.
function matchingPages(scope, search) {
  const wanted = normalizeSearch(search);
  return PREFERENCE_PAGES[scope].filter((page) => normalizeSearch(page.title + ' ' + page.words).includes(wanted));
}

function roomName() {
  const summary = typeof servers !== 'undefined' && servers && servers[room];
  return (summary && summary.name) || (typeof roomDetails !== 'undefined' && roomDetails && roomDetails.name) ||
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

function openPreferences(scope, page) {
  if (scope === 'server' && !room) return;
  if (!identity) return;
  preferencesScope = scope;
  $('preferencesSearch').value = '';
  const dialog = $('preferences');
  dialog.dataset.scope = scope;
  if (!dialog.open) dialog.showModal();
  // On touch screens a focused search field would pop the keyboard over the page.
  if (matchMedia('(pointer: coarse), (max-width: 690px)').matches) $('preferencesClose').focus();
  showPreferencesPage(page);
}

function closePreferences() {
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

// ---- personal pages ----

async function ownProfile() {
  try {
    const response = await fetch('/profile', { credentials: 'same-origin', signal: AbortSignal.timeout(4000) });
    if (response.ok) {
      const body = await response.json();
      if (body && body.name) return body;
    }
  } catch (_) {
    // the local copy is used
  }
  return Object.assign({ pronouns: '', avatar: '', banner: '' }, profile || {});
}

async function buildProfilePage(area) {
  accountSection(area);
  const current = await ownProfile();
  if (preferencesPageKey !== 'profile' || !area.isConnected) return;
  const form = saveForm(async () => {
    const icon = iconField.value();
    const cover = coverField.value();
    const body = {
      name: name.value, bio: bio.value, color: color.value, adult: adult.input.checked, pronouns: pronouns.value,
    };
    if (icon !== undefined) body.icon = icon;
    if (cover !== undefined) body.cover = cover;
    let response;
    try {
      response = await fetch('/profile', {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body), signal: AbortSignal.timeout(10000),
      });
    } catch (_) {
      throw new Error('Não foi possível salvar o perfil.');
    }
    let answer = null;
    try { answer = await response.json(); } catch (_) { answer = null; }
    if (!response.ok) throw new Error((answer && answer.error) || 'Não foi possível salvar o perfil.');
    const wasAdult = Boolean(profile && profile.adult);
    profile = answer;
    if (identity) writeStore(accountKey('profile'), profile);
    if (!profile.adult && webcam) {
      setVisual('camera', null);
      await broadcastTracks();
    }
    if (sharedMedia && currentCall && wasAdult !== Boolean(profile.adult)) {
      const call = currentCall;
      await joinCall('');
      await joinCall(call);
    }
    drawOwnStatus();
    updateControls();
    if (room) await shellCall('refreshRoom');
    return '';
  });
  const name = textInput(current.name, 32, true);
  const pronouns = textInput(current.pronouns, 30);
  const bio = el('textarea');
  bio.rows = 3;
  bio.maxLength = 120;
  bio.value = current.bio || '';
  const color = el('input');
  color.type = 'color';
  color.value = /^#[0-9a-fA-F]{6}$/.test(current.color || '') ? current.color.toLowerCase() : '#ffc928';
  const iconField = pictureField('Foto do perfil', current.avatar, 'icon');
  const coverField = pictureField('Capa do perfil', current.banner, 'cover');
  const adult = checkbox('Declaro ter 18 anos ou mais para usar a câmera', current.adult);
  form.form.append(
    labelled('Nome de exibição', name), labelled('Pronomes', pronouns), labelled('Bio', bio),
    labelled('Cor do perfil', color), iconField.element, coverField.element, adult.label,
  );
  form.finish();
  area.append(form.form);
}

// "Sair da conta" heads the profile page, so nobody scrolls past the whole form for it.
function accountSection(area) {
  const leave = actionButton('Sair da conta', () => {
    closePreferences();
    return shellCall('logoutAccount');
  }, 'danger');
  leave.id = 'signOut';
  const account = section('Conta');
  const who = identity ? identity.name + (identity.tag ? '#' + identity.tag : '') : '';
  const row = el('div', { className: 'pref-row pref-account' });
  row.append(el('span', { className: 'pref-account-name', text: who }), leave);
  account.append(row);
  area.append(account);
}

const VOICE_PRESETS = {
  clear: { echo: true, noiseMode: 'rnnoise', gain: true, clarity: true, compressor: true, sensitivity: -58, autoSensitivity: true, advancedVoice: true },
  studio: { echo: false, noiseMode: 'off', gain: false, clarity: false, compressor: false, sensitivity: -70, autoSensitivity: false, advancedVoice: false },
};
const MIC_RESTART_KEYS = ['input', 'echo', 'noiseMode', 'gain', 'inputGain', 'clarity', 'compressor',
  'sensitivity', 'autoSensitivity', 'advancedVoice', 'pushToTalk', 'voicePriority'];


function outputSelectable() {
  return typeof HTMLMediaElement !== 'undefined' && 'setSinkId' in HTMLMediaElement.prototype;
}

// Options of a device list: [value, label] pairs.
function deviceOptions(devices, kind, saved, unlabelled, missing) {
  const items = [['', 'Padrão do sistema']];
  let position = 0;
  for (const device of devices) {
    if (device.kind !== kind) continue;
    if (!device.deviceId || device.deviceId === 'default' || device.deviceId === 'communications') continue;
    position += 1;
    items.push([device.deviceId, device.label || unlabelled + ' ' + position]);
  }
  if (saved && !items.some(([id]) => id === saved)) items.push([saved, missing]);
  return items;
}

function fillSelect(select, items) {
  const value = select.value;
  select.replaceChildren();
  for (const [key, text] of items) {
    const option = el('option', { text });
    option.value = key;
    select.append(option);
  }
  select.value = items.some(([key]) => key === value) ? value : '';
}

function storedCameraModes() {
  const value = readStore('cameraModes', {});
  return value && typeof value === 'object' ? value : {};
}

function buildVoicePage(area) {
  const options = audioSettings();
  const form = saveForm(() => saveVoice());
  const input = el('select');
  const output = el('select');
  const hint = el('p', { className: 'pref-note' });
  fillSelect(input, [['', 'Padrão do sistema']]);
  fillSelect(output, [['', 'Padrão do sistema']]);
  output.disabled = !outputSelectable();
  const inputGain = numberInput(Number(options.inputGain) || 0, -12, 24, true);
  const volume = rangeWithValue(Number.isFinite(Number(options.volume)) ? Number(options.volume) : 100, 0, 100);
  const preset = selectInput([['custom', 'Personalizado'], ['clear', 'Isolamento de voz'], ['studio', 'Estúdio']],
    ['clear', 'studio'].includes(options.voicePreset) ? options.voicePreset : 'custom');
  const noise = selectInput([['rnnoise', 'RNNoise · isolamento de voz'], ['standard', 'Padrão'], ['off', 'Desligada']], options.noiseMode);
  const echo = checkbox('Cancelamento de eco', options.echo !== false);
  const auto = checkbox('Sensibilidade automática', options.autoSensitivity !== false);
  const ptt = checkbox('Apertar para falar com F8 enquanto o app está em foco', Boolean(options.pushToTalk));
  const gain = checkbox('Controle automático do microfone', options.gain !== false);
  const advanced = checkbox('Detecção de voz avançada', options.advancedVoice !== false);
  const clarity = checkbox('Equalização de voz', options.clarity !== false);
  const compressor = checkbox('Nivelar o volume da voz', options.compressor !== false);
  const sensitivity = numberInput(Number.isFinite(Number(options.sensitivity)) ? Number(options.sensitivity) : -70, -70, -25, true);
  const confirmSwitch = checkbox('Confirmar troca de canal de voz', Boolean(options.confirmVoiceSwitch));
  const priority = checkbox('Solicitar prioridade para a voz', Boolean(options.voicePriority));
  // Field names are the setting keys (the microphone test updates "inputGain").
  Object.entries({ input, output, inputGain, volume: volume.input, voicePreset: preset, noiseMode: noise, echo: echo.input,
    autoSensitivity: auto.input, pushToTalk: ptt.input, gain: gain.input, advancedVoice: advanced.input,
    clarity: clarity.input, compressor: compressor.input, sensitivity, confirmVoiceSwitch: confirmSwitch.input,
    voicePriority: priority.input }).forEach(([key, element]) => { element.name = key; });
  const syncSensitivity = () => { sensitivity.disabled = auto.input.checked; };
  syncSensitivity();

  const presetFields = { echo: echo.input, noiseMode: noise, gain: gain.input, clarity: clarity.input,
    compressor: compressor.input, sensitivity, autoSensitivity: auto.input, advancedVoice: advanced.input };
  preset.addEventListener('change', () => {
    const values = VOICE_PRESETS[preset.value];
    if (!values) return;
    for (const [key, element] of Object.entries(presetFields)) {
      if (element.type === 'checkbox') element.checked = values[key];
      else element.value = String(values[key]);
    }
    syncSensitivity();
  });
  for (const element of Object.values(presetFields)) {
    element.addEventListener('change', () => {
      preset.value = 'custom';
      syncSensitivity();
    });
  }

  // devices
  let labelsVisible = false;
  const refreshDevices = async () => {
    if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) {
      hint.textContent = 'A lista de dispositivos precisa de HTTPS.';
      return;
    }
    let devices;
    try {
      devices = await navigator.mediaDevices.enumerateDevices();
    } catch (_) {
      hint.textContent = 'A lista de dispositivos precisa de HTTPS.';
      return;
    }
    if (!area.isConnected) return;
    const inputValue = input.value || options.input || '';
    const outputValue = output.value || options.output || '';
    const cameraValue = camera.value || options.cameraDevice || '';
    fillSelect(input, deviceOptions(devices, 'audioinput', options.input, 'Microfone', 'Dispositivo salvo (indisponível)'));
    fillSelect(output, deviceOptions(devices, 'audiooutput', options.output, 'Saída de áudio', 'Dispositivo salvo (indisponível)'));
    fillSelect(camera, deviceOptions(devices, 'videoinput', options.cameraDevice, 'Câmera', 'Câmera salva (indisponível)'));
    input.value = inputValue;
    output.value = outputValue;
    camera.value = cameraValue;
    if (!input.value) input.value = '';
    if (!output.value) output.value = '';
    if (!camera.value) camera.value = '';
    labelsVisible = devices.some((device) => device.label);
    if (!outputSelectable()) hint.textContent = 'Este navegador usa a saída padrão.';
    else if (!labelsVisible) hint.textContent = 'Permita o microfone para listar entradas e saídas.';
    else hint.textContent = '';
    drawModes();
  };
  const reveal = actionButton('Mostrar dispositivos de áudio', async () => {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      hint.textContent = 'A lista de dispositivos precisa de HTTPS.';
      return;
    }
    if (!mic) {
      try {
        const probe = await navigator.mediaDevices.getUserMedia({ audio: true });
        probe.getTracks().forEach((track) => track.stop());
      } catch (error) {
        hint.textContent = error && (error.name === 'NotAllowedError' || error.name === 'SecurityError')
          ? 'Permita o acesso ao microfone no app e na privacidade do Windows.'
          : 'Confira se o microfone está conectado e ativo.';
        return;
      }
    }
    await refreshDevices();
  });
  const test = actionButton('Testar microfone', () => {
    if (typeof openLab === 'function') return openLab();
    $('voiceTest').click();
    return undefined;
  });

  // webcam
  const camera = el('select');
  fillSelect(camera, [['', 'Padrão do sistema']]);
  camera.value = options.cameraDevice || '';
  const mode = el('select');
  const cameraNote = el('p', { className: 'pref-note' });
  let chosenMode = parseCameraMode(options.cameraMode) ? options.cameraMode : '';
  let detection = null;
  const drawModes = () => {
    const known = storedCameraModes()[camera.value];
    const modes = known && Array.isArray(known.modes) ? known.modes.filter((item) => parseCameraMode(item)) : [];
    const items = [['', 'Automática (leve)']];
    for (const item of modes) items.push([item, cameraModeLabel(item)]);
    if (chosenMode && !modes.includes(chosenMode)) items.push([chosenMode, cameraModeLabel(chosenMode) + ' · salva']);
    mode.replaceChildren();
    for (const [key, text] of items) {
      const option = el('option', { text });
      option.value = key;
      mode.append(option);
    }
    mode.value = chosenMode;
    if (!detection) {
      cameraNote.textContent = modes.length
        ? 'Maior resolução detectada: ' + cameraModeLabel(modes[0]) + '.'
        : 'Clique em Detectar resoluções para consultar a câmera selecionada.';
    }
  };
  camera.addEventListener('change', () => {
    chosenMode = '';
    drawModes();
  });
  mode.addEventListener('change', () => { chosenMode = mode.value; });
  const detect = actionButton('Detectar resoluções', async () => {
    if (!(profile && profile.adult) || !navigator.mediaDevices) {
      cameraNote.textContent = 'A detecção da webcam exige a declaração de 18 anos ou mais em Perfil e conta.';
      return;
    }
    if (webcam || visualBusy('camera')) {
      cameraNote.textContent = 'Desligue a webcam da chamada antes de detectar as resoluções.';
      return;
    }
    if (detection) return;
    const controller = new AbortController();
    detection = controller;
    cameraNote.textContent = 'Verificando as resoluções da webcam…';
    const selected = camera.value;
    try {
      const result = await detectCameraModes(selected, controller.signal);
      if (detection !== controller) return;
      const stored = storedCameraModes();
      const entry = { modes: result.modes, native: result.native };
      stored[result.device || selected] = entry;
      stored[selected] = entry;
      writeStore('cameraModes', stored);
      detection = null;
      drawModes();
      if (!result.modes.length) {
        cameraNote.textContent = 'A câmera não informou as resoluções. Você ainda pode usar a opção automática.';
      }
    } catch (error) {
      if (detection !== controller) return;
      detection = null;
      drawModes();
      cameraNote.textContent = error && (error.name === 'NotAllowedError' || error.name === 'SecurityError')
        ? 'Permita o acesso à câmera no app e nas configurações de privacidade do Windows.'
        : 'Não foi possível testar esta câmera. Confira a conexão ou selecione outra.';
    }
  });
  drawModes();

  const saveVoice = async () => {
    const before = audioSettings();
    const device = camera.value;
    const detected = storedCameraModes()[device];
    const nativeSize = Boolean((detected && detected.native) || (device === (before.cameraDevice || '') && before.cameraNativeSize));
    const after = saveAudioSettings({
      input: input.value,
      output: output.disabled ? (before.output || '') : output.value,
      inputGain: Math.max(-12, Math.min(24, Number(inputGain.value) || 0)),
      volume: Number(volume.input.value),
      voicePreset: preset.value,
      noiseMode: noise.value,
      echo: echo.input.checked,
      autoSensitivity: auto.input.checked,
      pushToTalk: ptt.input.checked,
      gain: gain.input.checked,
      advancedVoice: advanced.input.checked,
      clarity: clarity.input.checked,
      compressor: compressor.input.checked,
      sensitivity: Math.max(-70, Math.min(-25, Number(sensitivity.value) || -70)),
      confirmVoiceSwitch: confirmSwitch.input.checked,
      voicePriority: priority.input.checked,
      cameraDevice: device,
      cameraMode: mode.value,
      cameraNativeSize: nativeSize,
    });
    applySoundAll();
    talkHeld = false;
    applyMicMute();
    const restart = MIC_RESTART_KEYS.some((key) => before[key] !== after[key]);
    if (restart && mic) await startMic();
    const cameraChanged = before.cameraDevice !== after.cameraDevice || before.cameraMode !== after.cameraMode;
    if (cameraChanged && webcam) return 'A nova qualidade será usada na próxima vez que você ligar a câmera.';
    return '';
  };

  const devices = section('Dispositivos');
  const buttons = el('div', { className: 'pref-row' });
  buttons.append(reveal, test);
  devices.append(labelled('Microfone', input), labelled('Fone ou alto-falante', output), hint, buttons,
    labelled('Ganho do microfone (dB)', inputGain), labelled('Volume de saída (%)', volume.box));
  const voice = section('Voz');
  voice.append(labelled('Perfil de voz', preset), labelled('Supressão de ruído', noise), echo.label, auto.label, ptt.label);
  const processing = section('Processamento de voz');
  processing.append(gain.label, advanced.label, clarity.label, compressor.label,
    labelled('Sensibilidade (dBFS; −70 deixa aberto)', sensitivity), confirmSwitch.label, priority.label);
  const webcamSection = section('Webcam');
  webcamSection.append(labelled('Câmera', camera), labelled('Resolução da webcam', mode), cameraNote, detect);
  form.form.append(devices, voice, processing, webcamSection);
  form.finish();
  area.append(form.form);

  refreshDevices();
  const onChange = () => refreshDevices();
  if (navigator.mediaDevices && navigator.mediaDevices.addEventListener) {
    navigator.mediaDevices.addEventListener('devicechange', onChange);
  }
  preferencesExit = () => {
    if (navigator.mediaDevices && navigator.mediaDevices.removeEventListener) {
      navigator.mediaDevices.removeEventListener('devicechange', onChange);
    }
    if (detection) detection.abort();
    detection = null;
  };
}

function buildStreamPage(area) {
  const options = audioSettings();
  const form = saveForm(() => {
    saveAudioSettings({
      height: Number(height.value) === 1080 ? 1080 : 720,
      fps: Number(fps.value),
      screenAudio: audio.input.checked,
      streamVolumeLimit: Math.max(0, Math.min(100, Number(limit.value))),
    });
    applySoundAll();
    return display ? 'Controles salvos. A qualidade muda na próxima transmissão.' : 'Alterações salvas.';
  });
  const height = selectInput([['720', '720p'], ['1080', '1080p']], String(Number(options.height) === 1080 ? 1080 : 720));
  const fps = selectInput([['15', '15 fps'], ['30', '30 fps'], ['60', '60 fps']],
    String([15, 30, 60].includes(Number(options.fps)) ? Number(options.fps) : 30));
  const audio = checkbox('Pedir o áudio da tela ao compartilhar', Boolean(options.screenAudio));
  const limit = numberInput(Number.isFinite(Number(options.streamVolumeLimit)) ? Number(options.streamVolumeLimit) : 100, 0, 100, true);
  form.form.append(labelled('Resolução', height), labelled('Quadros por segundo', fps), audio.label,
    labelled('Volume geral das transmissões que você assiste (%)', limit));
  form.finish();
  area.append(form.form);
}

const CUE_LABELS = [
  ['direct-message', 'Nova mensagem particular'], ['channel-message', 'Nova mensagem no canal aberto'],
  ['camera-on', 'Ligar câmera'], ['camera-off', 'Desligar câmera'], ['join', 'Entrar na chamada'],
  ['peer-join', 'Outra pessoa entrou na chamada'], ['incoming-call', 'Ligação particular recebida'],
  ['leave', 'Sair da chamada'], ['mic-off', 'Silenciar microfone'], ['mic-on', 'Reativar microfone'],
  ['deafen', 'Desativar áudio'], ['undeafen', 'Reativar áudio'], ['screen-start', 'Iniciar transmissão'],
  ['screen-stop', 'Parar transmissão'],
];

function buildSoundsPage(area) {
  const options = audioSettings();
  const cues = options.cues && typeof options.cues === 'object' ? options.cues : {};
  const muteAll = checkbox('Silenciar todos os avisos', Boolean(options.muteCues));
  const volume = rangeWithValue(Number.isFinite(Number(options.cueVolume)) ? Number(options.cueVolume) : 100, 0, 100);
  const boxes = new Map();
  const form = saveForm(() => {
    const chosen = {};
    for (const [name, box] of boxes) chosen[name] = box.checked;
    saveAudioSettings({ muteCues: muteAll.input.checked, cueVolume: Number(volume.input.value), cues: chosen });
    return '';
  });
  form.form.append(muteAll.label, labelled('Volume dos avisos (%)', volume.box));
  const list = el('div', { className: 'pref-cues' });
  for (const [name, text] of CUE_LABELS) {
    const ticked = name === 'channel-message' ? cues[name] === true : cues[name] !== false;
    const row = el('div', { className: 'pref-cue' });
    const box = checkbox(text, ticked);
    box.input.dataset.cue = name;
    boxes.set(name, box.input);
    row.append(box.label, actionButton('Ouvir', () => playCue(name, Number(volume.input.value))));
    list.append(row);
  }
  form.form.append(list);
  form.finish();
  area.append(form.form);
}

const THEMES = [['graphite', 'Grafite'], ['ocean', 'Azul petróleo'], ['violet', 'Violeta'], ['forest', 'Verde floresta']];

function buildAppearancePage(area) {
  const id = identity.id;
  const storedTheme = readStore(accountKey('appearance'), 'graphite');
  const theme = selectInput(THEMES, THEMES.some(([key]) => key === storedTheme) ? storedTheme : 'graphite');
  const storedDensity = readStore(accountKey('messageDensity'), 'comfortable');
  const density = selectInput([['comfortable', 'Confortável'], ['compact', 'Compacto']],
    storedDensity === 'compact' ? 'compact' : 'comfortable');
  const motion = checkbox('Reduzir movimento', readStore(accountKey('reduceMotion'), false) === true);
  theme.addEventListener('change', () => {
    document.body.dataset.theme = theme.value;
    writeStore(accountKey('appearance'), theme.value);
  });
  density.addEventListener('change', () => {
    document.body.dataset.messageDensity = density.value;
    writeStore(accountKey('messageDensity'), density.value);
  });
  motion.input.addEventListener('change', () => {
    document.body.classList.toggle('reduce-motion', motion.input.checked);
    writeStore(accountKey('reduceMotion'), motion.input.checked);
  });
  const box = section();
  box.append(labelled('Cor de fundo', theme), labelled('Espaçamento das mensagens', density), motion.label);
  area.append(box);
}

const PRIVACY_KINDS = [
  ['acesso', 'Acessar meus dados'], ['correcao', 'Corrigir dados'], ['exclusao', 'Pedir exclusão de dados'],
  ['informacoes', 'Informações sobre o tratamento dos meus dados'], ['outro', 'Outro direito de privacidade'],
];

async function privacyRequest(method, body) {
  let response;
  try {
    response = await fetch('/privacy/requests', {
      method, credentials: 'same-origin',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(7000),
    });
  } catch (_) {
    throw new Error('Conexão indisponível.');
  }
  let answer = null;
  try { answer = await response.json(); } catch (_) { answer = null; }
  if (!response.ok) throw new Error((answer && answer.error) || 'Conexão indisponível.');
  return answer;
}

function brazilianDate(value) {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value || '');
  return date.toLocaleString('pt-BR');
}

function buildPrivacyPage(area) {
  const data = section('Seus dados');
  data.append(el('p', { text: 'O arquivo inclui seu nome, e-mail, tag e configurações de perfil.' }));
  const download = el('a', { className: 'button-like', text: 'Baixar meus dados de perfil' });
  download.href = '/privacy/profile';
  download.download = 'tarvelo-meu-perfil.json';
  const sessionsNote = el('p', { className: 'pref-note' });
  const others = actionButton('Encerrar minhas outras sessões', async () => {
    if (!window.confirm('Você continuará nesta sessão. Encerrar as demais?')) return;
    try {
      await accountRequest('logoutOthers', {});
      sessionsNote.textContent = 'Outras sessões encerradas.';
    } catch (error) {
      sessionsNote.textContent = error.message;
    }
  });
  const notice = actionButton('Ler aviso de privacidade', () => openPrivacyNotice());
  const row = el('div', { className: 'pref-row' });
  row.append(download, others, notice);
  data.append(row, sessionsNote);

  const requests = section('Solicitações de privacidade');
  const list = el('ul', { className: 'pref-protocols' });
  const kind = selectInput(PRIVACY_KINDS, 'acesso');
  const details = el('textarea');
  details.rows = 3;
  details.maxLength = 500;
  const note = el('p', { className: 'pref-note' });
  note.setAttribute('role', 'status');
  const form = el('form', { className: 'pref-form' });
  const submit = el('button', { className: 'primary', text: 'Enviar solicitação' });
  submit.type = 'submit';
  const labels = new Map(PRIVACY_KINDS);
  const reload = async () => {
    const items = await privacyRequest('GET');
    list.replaceChildren();
    const ordered = Array.isArray(items) ? items.slice().reverse() : [];
    for (const item of ordered) {
      list.append(el('li', { text: (labels.get(item.tipo) || item.tipo) + ' · ' + brazilianDate(item.recebidoEm) +
        ' · ' + item.protocolo }));
    }
  };
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      const answer = await privacyRequest('POST', { kind: kind.value, details: details.value });
      note.textContent = 'Solicitação recebida. Protocolo ' + answer.protocolo;
      details.value = '';
      await reload();
    } catch (error) {
      note.textContent = error.message;
    } finally {
      submit.disabled = false;
    }
  });
  form.append(labelled('Tipo de solicitação', kind), labelled('Detalhes opcionais. Evite incluir senha ou documentos.', details), submit, note);
  requests.append(form, el('h3', { text: 'Meus protocolos' }), list);
  area.append(data, requests);
  reload().catch((error) => { note.textContent = error.message; });
}

async function openPrivacyNotice() {
  const dialog = $('privacyNoticeDialog');
  const operator = $('privacyOperator');
  operator.textContent = '';
  if (!dialog.open) dialog.showModal();
  try {
    const response = await fetch('/privacy/notice', { signal: AbortSignal.timeout(5000) });
    if (!response.ok) throw new Error('notice');
    const notice = await response.json();
    operator.textContent = notice && notice.responsavel && notice.contato
      ? 'Responsável: ' + notice.responsavel + ' · Contato: ' + notice.contato
      : 'Contato do responsável ainda não configurado. Contas ativas podem protocolar pedidos nas configurações.';
  } catch (_) {
    operator.textContent = 'Não foi possível carregar os dados de contato.';
  }
}

// ---- server pages ----

function roomSummary() {
  const summary = (typeof servers !== 'undefined' && servers && servers[room]) || {};
  const details = (typeof roomDetails !== 'undefined' && roomDetails) || {};
  return Object.assign({}, summary, details);
}

function buildOverviewPage(area) {
  const summary = roomSummary();
  if (rank(roomRole) < 3) {
    const box = section();
    if (summary.cover && String(summary.cover).startsWith('/art/')) {
      const cover = el('img', { className: 'pref-cover' });
      cover.alt = '';
      cover.src = summary.cover;
      box.append(cover);
    }
    box.append(el('p', { text: summary.description || summary.name || roomName() }));
    area.append(box);
    return;
  }
  const form = saveForm(async () => {
    const values = { name: name.value, text: text.value, color: color.value };
    const icon = iconField.value();
    const cover = coverField.value();
    if (icon !== undefined) values.icon = icon;
    if (cover !== undefined) values.cover = cover;
    await api('serverSettings', values);
    await shellCall('refreshRoom');
    const page = PREFERENCE_PAGES.server.find((item) => item.key === 'overview');
    $('preferencesTitle').textContent = name.value.trim() + ' · ' + page.title;
    return '';
  });
  const name = textInput(summary.name || roomName(), 45, true);
  const text = el('textarea');
  text.rows = 3;
  text.maxLength = 220;
  text.value = summary.description || '';
  const color = el('input');
  color.type = 'color';
  color.value = /^#[0-9a-fA-F]{6}$/.test(summary.color || '') ? summary.color.toLowerCase() : '#ffc928';
  const iconField = pictureField('Ícone do servidor', summary.icon, 'icon');
  const coverField = pictureField('Foto de capa', summary.cover, 'cover');
  form.form.append(labelled('Nome do servidor', name), labelled('Descrição', text), labelled('Cor do servidor', color),
    iconField.element, coverField.element);
  form.finish();
  area.append(form.form);
}

function openCallEditorFor(name) {
  if (typeof openCallEditor === 'function') return openCallEditor(name);
  const gear = Array.from(document.querySelectorAll('#calls button')).find((button) =>
    button.getAttribute('aria-label') === 'Configurar ' + name);
  if (gear) gear.click();
  return undefined;
}

function openTextEditorFor(channel) {
  if (typeof openTextEditor === 'function') return openTextEditor(channel);
  const gear = Array.from(document.querySelectorAll('#textChannels button')).find((button) =>
    button.getAttribute('aria-label') === 'Configurar canal ' + channel.name);
  if (gear) gear.click();
  return undefined;
}

function buildChannelsPage(area) {
  const admin = rank(roomRole) >= 3;
  const texts = section('Canais de texto');
  if (admin) texts.append(actionButton('Criar canal', () => { closePreferences(); $('newText').click(); }));
  const channels = typeof textChannels !== 'undefined' && Array.isArray(textChannels) ? textChannels : [];
  for (const channel of channels) {
    const row = el('div', { className: 'pref-channel' });
    row.append(el('span', { text: '# ' + channel.name }));
    if (admin) row.append(actionButton('Editar', () => { closePreferences(); return openTextEditorFor(channel); }));
    texts.append(row);
  }
  texts.append(el('p', { className: 'pref-note', text: '# geral · Canal padrão' }));
  const voices = section('Canais de voz');
  if (admin) voices.append(actionButton('Criar canal', () => { closePreferences(); $('newCall').click(); }));
  const calls = typeof roomCalls !== 'undefined' && Array.isArray(roomCalls) ? roomCalls : [];
  const privateCalls = (typeof roomPrivate !== 'undefined' && roomPrivate) || {};
  for (const call of calls) {
    const row = el('div', { className: 'pref-channel' });
    row.append(el('span', { text: call }), el('span', { className: 'pref-note', text: privateCalls[call] ? 'Canal privado' : 'Aberto aos membros' }));
    if (admin) row.append(actionButton('Editar', () => { closePreferences(); return openCallEditorFor(call); }));
    voices.append(row);
  }
  area.append(texts, voices);
}

function buildMembersPage(area) {
  area.append(el('p', { className: 'pref-note', text: 'Dono, Administrador, Moderador e Membro' }));
  const manager = $('memberManager');
  const home = manager.parentNode;
  const next = manager.nextSibling;
  area.append(manager);
  lastMemberList = '';
  renderMemberList();
  preferencesExit = () => {
    if (home) home.insertBefore(manager, next && next.parentNode === home ? next : null);
  };
}

function buildInvitePage(area) {
  const box = section();
  const field = el('input');
  field.readOnly = true;
  field.value = inviteAddress();
  const note = el('p', { className: 'pref-note' });
  note.setAttribute('role', 'status');
  const copy = actionButton('Copiar link', async () => {
    try {
      await navigator.clipboard.writeText(field.value);
      note.textContent = 'Convite copiado.';
    } catch (_) {
      field.select();
      note.textContent = 'Copie o link selecionado.';
    }
  }, 'primary');
  box.append(labelled('Link de convite', field), copy, note);
  area.append(box);
}

function buildBotsPage(area) {
  if (roomRole !== 'owner') {
    area.append(el('p', { className: 'pref-note', text: 'Só o dono do servidor pode gerenciar bots.' }));
    return;
  }
  const botRoom = room;
  const channels = typeof textChannels !== 'undefined' && Array.isArray(textChannels) ? textChannels : [];
  const names = new Map(channels.map((channel) => [channel.id, channel.name]));
  const name = textInput('', 32, true);
  const channel = selectInput([['', '# geral']].concat(channels.map((item) => [item.id, '# ' + item.name])), '');
  const read = checkbox('Permitir que o bot leia mensagens desse canal', false);
  const tokenBox = el('div', { className: 'pref-token' });
  tokenBox.hidden = true;
  const token = el('input');
  token.readOnly = true;
  const tokenNote = el('p', { className: 'pref-note', text: 'Copie a chave agora. Ela não será mostrada novamente.' });
  tokenNote.setAttribute('role', 'status');
  const copyToken = actionButton('Copiar chave', async () => {
    try {
      await navigator.clipboard.writeText(token.value);
      tokenNote.textContent = 'Chave copiada. Ela não será mostrada novamente.';
    } catch (_) {
      token.focus();
      token.select();
      tokenNote.textContent = 'Copie a chave selecionada. Ela não será mostrada novamente.';
    }
  }, 'primary');
  copyToken.id = 'copyBotToken';
  tokenBox.append(labelled('Chave do bot', token), copyToken, tokenNote);
  const list = el('div', { className: 'pref-bots' });
  const reload = async () => {
    const bots = await api('listBots', {}, botRoom);
    list.replaceChildren();
    for (const bot of Array.isArray(bots) ? bots : []) {
      const row = el('div', { className: 'pref-channel' });
      const where = !bot.channel ? 'geral' : names.has(bot.channel) ? names.get(bot.channel) : 'Canal removido';
      row.append(el('span', { text: bot.name + ' · # ' + where }));
      row.append(actionButton('Revogar bot', async () => {
        if (!window.confirm('Revogar a chave de ' + bot.name + '?')) return;
        await api('removeBot', { target: bot.id }, botRoom);
        tokenBox.hidden = true;
        token.value = '';
        await reload();
      }, 'danger'));
      list.append(row);
    }
  };
  const form = saveForm(async () => {
    const answer = await api('createBot', { name: name.value, channel: channel.value, type: read.input.checked ? 'read' : '' }, botRoom);
    token.value = answer.token;
    tokenNote.textContent = 'Copie a chave agora. Ela não será mostrada novamente.';
    tokenBox.hidden = false;
    name.value = '';
    await reload();
    return '';
  });
  form.form.append(labelled('Nome do bot', name), labelled('Canal de texto', channel), read.label);
  form.finish();
  area.append(form.form, tokenBox, list);
  reload().catch(reportError);
}

const PAGE_BUILDERS = {
  profile: buildProfilePage,
  voice: buildVoicePage,
  stream: buildStreamPage,
  sounds: buildSoundsPage,
  appearance: buildAppearancePage,
  privacy: buildPrivacyPage,
  overview: buildOverviewPage,
  channels: buildChannelsPage,
  members: buildMembersPage,
  invite: buildInvitePage,
  bots: buildBotsPage,
};

// ---- voice channel list ----

let rosterUsers = {};
let speakingAccounts = new Set();
let voiceListKey = '';
let voiceLastCall = '';
let voiceLastMembers = new Set();
let participantTarget = '';
let participantRoom = '';

function voiceDirectory() {
  return Object.assign({}, rosterUsers, (typeof roomUsers !== 'undefined' && roomUsers) || {});
}

async function refreshCallRoster() {
  const asked = room;
  if (!asked) return;
  let answer;
  try {
    const response = await fetch('/call-roster?room=' + encodeURIComponent(asked), {
      credentials: 'same-origin', signal: AbortSignal.timeout(5000),
    });
    if (!response.ok) return;
    answer = await response.json();
  } catch (_) {
    return;
  }
  if (room !== asked || !answer) return;
  callRoster = answer.people && typeof answer.people === 'object' ? answer.people : {};
  rosterUsers = Object.assign({}, rosterUsers, answer.users || {});
  if (typeof roomAvatars !== 'undefined' && roomAvatars && answer.avatars) Object.assign(roomAvatars, answer.avatars);
  renderVoiceChannels();
}

function listenerMuted(account) {
  return Boolean(typeof listenerMutes !== 'undefined' && listenerMutes && listenerMutes[account]);
}

function listenerVolumeOf(account) {
  const stored = typeof listenerVolumes !== 'undefined' && listenerVolumes ? Number(listenerVolumes[account]) : NaN;
  if (!Number.isFinite(stored)) return 100;
  return Math.max(0, Math.min(100, stored));
}

function voiceAvatar(account, name, speaking) {
  const avatar = renderAvatar(el('span', { className: 'avatar small' }), { name, avatar: roomAvatars[account] });
  if (speaking) {
    avatar.dataset.speaker = account;
    avatar.classList.toggle('is-speaking', speakingAccounts.has(account));
  }
  return avatar;
}

function callPaused() {
  return typeof selfTimeout !== 'undefined' && Number(selfTimeout) * 1000 > Date.now();
}

function participantMenuKey(event) {
  return event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey);
}

function renderVoiceChannels() {
  const list = $('calls');
  if (!list) return;
  const calls = typeof roomCalls !== 'undefined' && Array.isArray(roomCalls) ? roomCalls : [];
  const roster = (typeof callRoster !== 'undefined' && callRoster) || {};
  const own = (typeof currentCall !== 'undefined' && currentCall) || '';
  const me = identity ? identity.id : '';

  const members = new Set(own ? roster[own] || [] : []);
  if (own && own === voiceLastCall && voiceLastMembers.has(me)) {
    for (const account of members) {
      if (account !== me && !voiceLastMembers.has(account)) {
        playCue('peer-join');
        break;
      }
    }
  }
  voiceLastCall = own;
  voiceLastMembers = members;

  const directory = voiceDirectory();
  const screens = typeof screenEntries !== 'undefined' ? Array.from(screenEntries.keys()).sort() : [];
  const key = JSON.stringify([room, own, calls, roomRole, (typeof roomPrivate !== 'undefined' && roomPrivate) || {},
    roster, directory, (typeof roomAvatars !== 'undefined' && roomAvatars) || {},
    (typeof listenerMutes !== 'undefined' && listenerMutes) || {}, screens, callPaused()]);
  if (key === voiceListKey) return;
  voiceListKey = key;

  const privateCalls = (typeof roomPrivate !== 'undefined' && roomPrivate) || {};
  const paused = callPaused();
  if (!room) return; // the empty view keeps its own text
  const admin = rank(roomRole) >= 3;
  list.replaceChildren();
  for (const call of calls) {
    const block = el('div', { className: 'voice-channel' });
    const head = el('div', { className: 'voice-channel-head' });
    const people = Array.isArray(roster[call]) ? roster[call] : [];
    const button = el('button', { className: 'voice-channel-button' });
    button.type = 'button';
    if (privateCalls[call]) button.append(el('span', { className: 'voice-lock', text: '🔒 ' }));
    button.append(el('span', { className: 'voice-channel-name', text: call }));
    if (people.length) button.append(el('span', { className: 'voice-count', text: String(people.length) }));
    button.setAttribute('aria-pressed', String(call === own));
    button.disabled = paused && call !== own;
    button.addEventListener('click', async () => {
      try {
        if (call === own) return;
        if (audioSettings().confirmVoiceSwitch && own && !window.confirm('Trocar para a chamada “' + call + '”?')) return;
        await joinCall(call);
      } catch (error) {
        reportError(error);
      }
    });
    const channelMenu = (event) => {
      event.preventDefault();
      openChannelActions(event, { kind: 'call', call });
    };
    button.addEventListener('contextmenu', channelMenu);
    button.addEventListener('keydown', (event) => { if (participantMenuKey(event)) channelMenu(event); });
    head.append(button);
    if (admin) {
      const gear = actionButton('⚙', () => openCallEditorFor(call), 'icon-button');
      gear.setAttribute('aria-label', 'Configurar ' + call);
      gear.title = 'Configurar ' + call;
      head.append(gear);
    }
    block.append(head);
    const rows = el('div', { className: 'voice-people' });
    for (const account of people) {
      const user = directory[account];
      if (!user) continue;
      const name = user.name || user.Name || 'Participante';
      const row = el('div', { className: 'voice-person' });
      const person = el('button', { className: 'voice-person-button' });
      person.type = 'button';
      person.dataset.account = account;
      person.dataset.call = call;
      person.append(voiceAvatar(account, name, call === own), el('span', { className: 'voice-person-name', text: name }),
        el('span', { className: 'visually-hidden', text: ', na chamada ' + call }));
      if (listenerMuted(account)) person.append(el('span', { className: 'voice-muted', text: 'Silenciado' }));
      person.addEventListener('click', () => shellCall('showMemberProfile', account));
      person.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        openParticipantMenu(account, call, event);
      });
      person.addEventListener('keydown', (event) => {
        if (!participantMenuKey(event)) return;
        event.preventDefault();
        openParticipantMenu(account, call, event);
      });
      row.append(person);
      if (call === own && typeof screenIsShared === 'function' && screenIsShared(account)) {
        row.append(actionButton(account === me ? 'Ver minha tela' : 'Assistir tela', () => openScreenViewer(account), 'watch-screen'));
      }
      rows.append(row);
    }
    block.append(rows);
    list.append(block);
  }
}

function showActiveSpeakers(accounts) {
  const next = new Set(accounts || []);
  if (next.size === speakingAccounts.size && Array.from(next).every((id) => speakingAccounts.has(id))) return;
  speakingAccounts = next;
  for (const avatar of document.querySelectorAll('[data-speaker]')) {
    avatar.classList.toggle('is-speaking', speakingAccounts.has(avatar.dataset.speaker));
  }
}

// ---- participant menu ----

function closeParticipantMenu() {
  const menu = $('listenerVolume');
  if (menu && menu.matches(':popover-open')) menu.hidePopover();
  participantTarget = '';
}

function storeListenerVolumes() {
  if (identity) writeStore(accountKey('listenerVolume'), listenerVolumes);
}

function storeListenerMutes() {
  if (identity) writeStore(accountKey('listenerMutes'), listenerMutes);
}

function moderationAction(text, action, values, confirmText, danger) {
  return actionButton(text, async () => {
    if (confirmText && !window.confirm(confirmText)) return;
    await runParticipantAction(action, values);
  }, danger ? 'danger' : '');
}

async function runParticipantAction(action, values) {
  const target = participantTarget;
  const where = participantRoom;
  closeParticipantMenu();
  await api(action, Object.assign({ target }, values || {}), where);
  if (room === where) await shellCall('refreshRoom');
}

function moderationSelect(title, items, handler) {
  const select = el('select');
  const first = el('option', { text: 'Selecionar…' });
  first.value = '';
  select.append(first);
  for (const [value, text] of items) {
    const option = el('option', { text });
    option.value = value;
    select.append(option);
  }
  select.addEventListener('change', async () => {
    if (!select.value) return;
    try {
      await handler(select.value);
    } catch (error) {
      reportError(error);
    }
  });
  return labelled(title, select, 'participant-select');
}

// Other calls the person may be moved into.
function moveTargets(call, personRole) {
  const calls = typeof roomCalls !== 'undefined' && Array.isArray(roomCalls) ? roomCalls : [];
  const privateCalls = (typeof roomPrivate !== 'undefined' && roomPrivate) || {};
  return calls.filter((other) => other !== call && rank(privateCalls[other] || 'member') <= rank(personRole));
}

function openParticipantMenu(account, call, event) {
  const menu = $('listenerVolume');
  if (!menu || typeof menu.showPopover !== 'function') return;
  const directory = voiceDirectory();
  const user = directory[account];
  if (!user) return;
  closeParticipantMenu();
  participantTarget = account;
  participantRoom = room;
  const name = user.name || 'Participante';
  const personRole = user.role || 'member';
  const self = identity && account === identity.id;
  $('listenerName').textContent = name;
  const slider = $('listenerSlider');
  slider.value = String(listenerVolumeOf(account));
  $('listenerValue').textContent = slider.value + '%';
  $('listenerMute').textContent = listenerMuted(account) ? 'Reativar para mim' : 'Silenciar para mim';
  $('listenerControls').hidden = Boolean(self);

  const actions = $('listenerActions');
  actions.replaceChildren();
  actions.append(actionButton('Ver perfil', () => {
    closeParticipantMenu();
    return shellCall('showMemberProfile', account);
  }));
  const viewer = rank(roomRole);
  const person = rank(personRole);
  if (!self && viewer >= 3 && viewer > person) {
    const roles = Object.entries(roleNames).filter(([role]) => rank(role) < viewer && role !== personRole);
    actions.append(moderationSelect('Cargo', roles, (role) => runParticipantAction('setRole', { role })));
    if (roomRole === 'owner') {
      actions.append(moderationAction('Transferir propriedade', 'transfer', {}, 'Transferir a propriedade para ' + name + '?'));
    }
  }
  if (!self && viewer >= 2 && viewer > person) {
    if (call) {
      const state = typeof moderation !== 'undefined' && moderation ? moderation[account] : null;
      const locked = Boolean(state && state.call === call && state.muted);
      actions.append(locked
        ? moderationAction('Liberar microfone na call', 'unmuteCall', { call })
        : moderationAction('Silenciar microfone na call', 'muteCall', { call }));
      actions.append(moderationAction('Desconectar da call', 'disconnectCall', { call }, '', true));
      const targets = moveTargets(call, personRole);
      if (targets.length) {
        actions.append(moderationSelect('Mover para', targets.map((item) => [item, item]),
          (destination) => runParticipantAction('moveCall', { call, destination })));
      }
    }
    const until = typeof roomTimeouts !== 'undefined' && roomTimeouts ? Number(roomTimeouts[account]) : 0;
    if (until * 1000 > Date.now()) {
      actions.append(moderationAction('Remover pausa', 'clearTimeoutMember', {}));
    } else {
      actions.append(moderationSelect('Pausar chat e voz', [['5', '5 minutos'], ['15', '15 minutos'], ['60', '1 hora']],
        (minutes) => runParticipantAction('timeoutMember', { minutes: Number(minutes) })));
    }
    actions.append(moderationAction('Expulsar do servidor', 'kickMember', {}, 'Expulsar ' + name + ' do servidor?', true));
    if (viewer >= 3) {
      actions.append(moderationAction('Banir do servidor', 'banMember', {}, 'Banir ' + name + ' do servidor?', true));
    }
  }

  menu.style.left = '0px';
  menu.style.top = '0px';
  menu.showPopover();
  let x;
  let y;
  if (event && event.clientX !== undefined && !(event.type === 'keydown')) {
    x = event.clientX;
    y = event.clientY;
  } else {
    const box = event && event.currentTarget && event.currentTarget.getBoundingClientRect
      ? event.currentTarget.getBoundingClientRect() : { right: 8, top: 8 };
    x = box.right;
    y = box.top;
  }
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  x = Math.max(8, Math.min(x, window.innerWidth - width - 8));
  y = Math.max(8, Math.min(y, window.innerHeight - height - 8));
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
}

document.addEventListener('DOMContentLoaded', () => {
  $('settings').addEventListener('click', () => openPreferences('personal', 'voice'));
  $('profile').addEventListener('click', () => openPreferences('personal', 'profile'));
  $('serverSettings').addEventListener('click', () => openPreferences('server', 'overview'));
  $('preferencesClose').addEventListener('click', closePreferences);
  $('preferences').addEventListener('close', preferencesClosed);
  $('preferencesSearch').addEventListener('input', drawPreferencesNav);
  closeOnEscape($('preferencesSearch'), 'preferences');
  $('preferencesSearch').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const first = matchingPages(preferencesScope, $('preferencesSearch').value)[0];
    if (first) showPreferencesPage(first.key);
  });
  $('publicPrivacyNotice').addEventListener('click', () => openPrivacyNotice());

  const menu = $('listenerVolume');
  const slider = $('listenerSlider');
  slider.addEventListener('input', () => {
    const account = participantTarget;
    if (!account || typeof listenerVolumes === 'undefined') return;
    listenerVolumes[account] = Number(slider.value);
    $('listenerValue').textContent = slider.value + '%';
    storeListenerVolumes();
    applySoundAll();
  });
  $('listenerReset').addEventListener('click', () => {
    const account = participantTarget;
    if (!account || typeof listenerVolumes === 'undefined') return;
    listenerVolumes[account] = 100;
    slider.value = '100';
    $('listenerValue').textContent = '100%';
    storeListenerVolumes();
    applySoundAll();
  });
  $('listenerMute').addEventListener('click', () => {
    const account = participantTarget;
    if (!account || typeof listenerMutes === 'undefined') return;
    if (listenerMutes[account]) delete listenerMutes[account];
    else listenerMutes[account] = true;
    $('listenerMute').textContent = listenerMutes[account] ? 'Reativar para mim' : 'Silenciar para mim';
    storeListenerMutes();
    applySoundAll();
    renderVoiceChannels();
  });
  if (menu) {
    menu.addEventListener('toggle', (event) => {
      if (event.newState === 'closed') participantTarget = '';
    });
  }
});
