// The server settings pages: overview, channels, members, invite, bots.
import { rank } from './util.js';
import { $, api, el } from './page.js';
import { state } from './state.js';
import { inviteAddress, refreshRoom } from './rooms.js';
import { openTextEditor } from './chat.js';
import { openCallEditor } from './call.js';
import { renderMemberList } from './sidebar.js';
import {
  actionButton, checkbox, closePreferences, labelled, onPreferencesExit, pictureField,
  PREFERENCE_PAGES, reportError, roomName, saveForm, section, selectInput, textInput
} from './preferences.js';
import {
  buildAppearancePage, buildPrivacyPage, buildProfilePage, buildSoundsPage, buildStreamPage,
  buildVoicePage
} from './preference-pages.js';

// ---- server pages ----

function roomSummary() {
  const summary = (state.servers && state.servers[state.room]) || {};
  const details = state.roomDetails || {};
  return Object.assign({}, summary, details);
}

function buildOverviewPage(area) {
  const summary = roomSummary();
  if (rank(state.roomRole) < 3) {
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
    await refreshRoom();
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

export function openCallEditorFor(name) {
  return openCallEditor(name);
  const gear = Array.from(document.querySelectorAll('#calls button')).find((button) =>
    button.getAttribute('aria-label') === 'Configurar ' + name);
  if (gear) gear.click();
  return undefined;
}

function openTextEditorFor(channel) {
  return openTextEditor(channel);
  const gear = Array.from(document.querySelectorAll('#textChannels button')).find((button) =>
    button.getAttribute('aria-label') === 'Configurar canal ' + channel.name);
  if (gear) gear.click();
  return undefined;
}

function buildChannelsPage(area) {
  const admin = rank(state.roomRole) >= 3;
  const texts = section('Canais de texto');
  if (admin) texts.append(actionButton('Criar canal', () => { closePreferences(); $('newText').click(); }));
  const channels = Array.isArray(state.textChannels) ? state.textChannels : [];
  for (const channel of channels) {
    const row = el('div', { className: 'pref-channel' });
    row.append(el('span', { text: '# ' + channel.name }));
    if (admin) row.append(actionButton('Editar', () => { closePreferences(); return openTextEditorFor(channel); }));
    texts.append(row);
  }
  texts.append(el('p', { className: 'pref-note', text: '# geral · Canal padrão' }));
  const voices = section('Canais de voz');
  if (admin) voices.append(actionButton('Criar canal', () => { closePreferences(); $('newCall').click(); }));
  const calls = Array.isArray(state.roomCalls) ? state.roomCalls : [];
  const privateCalls = state.roomPrivate || {};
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
  state.lastMemberList = '';
  renderMemberList();
  onPreferencesExit(() => {
    if (home) home.insertBefore(manager, next && next.parentNode === home ? next : null);
  });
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
  if (state.roomRole !== 'owner') {
    area.append(el('p', { className: 'pref-note', text: 'Só o dono do servidor pode gerenciar bots.' }));
    return;
  }
  const botRoom = state.room;
  const channels = Array.isArray(state.textChannels) ? state.textChannels : [];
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

export const PAGE_BUILDERS = {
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
