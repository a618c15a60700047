// Drawing of the room rail, the text channel list and the member sidebar; member profiles
// and the members dialog.
import { artPath, errorText, initials, presenceNames, rank, roleNames, validColor } from './util.js';
import { $, api, click, el, getJSON, notify, presenceDot, renderAvatar } from './page.js';
import { state } from './state.js';
import { openRoom, refreshRoom } from './rooms.js';
import { openChannel, openChannelActions, openTextEditor } from './chat.js';
import { openParticipantMenu } from './participant-menu.js';

export function renderRail() {
  const list = $('servers');
  list.replaceChildren();
  for (const [key, summary] of Object.entries(state.servers)) {
    const name = (summary && summary.name) || 'Servidor';
    const button = el('button', {
      type: 'button', className: 'server-button', title: name,
      attrs: { 'aria-pressed': String(key === state.room) },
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

export function renderTextChannels() {
  const list = $('textChannels');
  list.replaceChildren();
  const all = [{ id: '', name: 'geral' }].concat(state.textChannels);
  for (const channel of all) {
    const row = el('div', { className: 'channel-row' });
    const button = el('button', {
      type: 'button', className: 'channel-button', text: '# ' + channel.name,
      attrs: { 'aria-current': String(channel.id === state.textChannel) }, dataset: { channel: channel.id },
    });
    click(button, () => openChannel(channel.id));
    withContextMenu(button, (event) => openChannelActions(event, { kind: 'text', channel }));
    row.append(button);
    if (channel.id && rank(state.roomRole) >= 3) {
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
  for (const [call, people] of Object.entries(state.callRoster || {})) {
    if (Array.isArray(people) && people.includes(accountId)) return call;
  }
  return '';
}

// Colour of a person as their live tab last reported it.
function memberColor(accountId) {
  const member = state.roster.find((m) => m.accountId === accountId && m.profile);
  return member ? member.profile.color : undefined;
}

export function renderMembers() {
  const users = Object.entries(state.roomUsers || {}).map(([id, user]) => ({
    id, name: (user && user.name) || 'Visitante', state: state.roomPresence[id] || 'offline',
  }));
  users.sort((a, b) => a.name.localeCompare(b.name, 'pt-BR'));
  const key = JSON.stringify([state.room, users, state.roomAvatars, state.callRoster, users.map((u) => memberColor(u.id))]);
  if (key === state.workspaceMembersKey) return;
  state.workspaceMembersKey = key;
  const list = $('workspaceMembers');
  list.replaceChildren();
  const available = users.filter((u) => u.state === 'online' || u.state === 'away' || u.state === 'dnd');
  const offline = users.filter((u) => !available.includes(u));
  for (const [title, group] of [['Disponíveis', available], ['Offline', offline]]) {
    if (!group.length) continue;
    list.append(el('h3', { className: 'member-group', text: title + ' · ' + group.length }));
    for (const user of group) {
      const color = user.id === (state.identity && state.identity.id) ? state.profile.color : memberColor(user.id);
      // Named by its text (the avatar and dot are decoration) so the spoken name holds what shows.
      const dot = presenceDot(user.state);
      dot.setAttribute('aria-hidden', 'true');
      const row = el('button', {
        type: 'button', className: 'member-row' + (user.state === 'offline' ? ' offline' : ''),
        dataset: { account: user.id },
      },
      renderAvatar(el('span', { dataset: { account: user.id } }), { name: user.name, avatar: state.roomAvatars[user.id], color }),
      dot,
      el('span', { className: 'member-name', text: user.name }),
      el('span', { className: 'visually-hidden', text: ', ' + presenceNames[user.state] }));
      click(row, () => showMemberProfile(user.id));
      withContextMenu(row, (event) => {
        openParticipantMenu(user.id, callOf(user.id), event);
      });
      list.append(row);
    }
  }
}

// ---- member profiles and the members dialog ----
export async function showMemberProfile(accountId) {
  const user = state.roomUsers[accountId] || {};
  const dialog = $('memberProfile');
  const fill = (data) => {
    renderAvatar($('memberProfileAvatar'), { name: data.name || user.name, avatar: data.avatar || state.roomAvatars[accountId], color: data.color });
    const banner = $('memberProfileBanner');
    banner.replaceChildren();
    const picture = artPath(data.banner);
    if (picture) banner.append(el('img', { src: picture, alt: '' }));
    banner.style.backgroundColor = validColor(data.color, '');
    $('memberProfileName').textContent = data.name || user.name || 'Visitante';
    $('memberProfilePronouns').textContent = data.pronouns || '';
    $('memberProfileBio').textContent = data.bio || '';
  };
  fill({});
  if (!dialog.open) dialog.showModal();
  try {
    const data = await getJSON('/profile/' + encodeURIComponent(accountId) + '?room=' + encodeURIComponent(state.room), 5000, 'Perfil indisponível.');
    if (dialog.open) fill(data || {});
  } catch (error) {
    notify(errorText(error, 'Perfil indisponível.'));
  }
}

function moderationNote(text) { $('moderationFeedback').textContent = text; }

export function openMembersDialog() {
  state.lastMemberList = '';
  renderMemberList();
  const dialog = $('membersDialog');
  if (!dialog.open) dialog.showModal();
}

export function renderMemberList() {
  const viewer = rank(state.roomRole);
  const key = JSON.stringify([state.room, state.roomUsers, state.roomRole, state.moderation, state.roomBans, state.roomPresence, state.roomAvatars]);
  if (key === state.lastMemberList) return;
  state.lastMemberList = key;
  const list = $('memberList');
  list.replaceChildren();
  const users = Object.entries(state.roomUsers).sort((a, b) => (a[1].name || '').localeCompare(b[1].name || '', 'pt-BR'));
  const me = state.identity && state.identity.id;
  const targetRoom = state.room;
  for (const [id, user] of users) {
    const name = user.name || 'Visitante';
    const row = el('div', { className: 'manage-row', dataset: { account: id } },
      renderAvatar(null, { name, avatar: state.roomAvatars[id], color: memberColor(id) }),
      presenceDot(state.roomPresence[id] || 'offline'),
      el('span', { className: 'member-name', text: name + (id === me ? ' (você)' : '') }));
    if (id !== me && viewer >= 3 && viewer > rank(user.role)) {
      const select = el('select', { attrs: { 'aria-label': 'Cargo de ' + name } });
      for (const role of ['admin', 'moderator', 'member']) {
        if (rank(role) < viewer) select.append(el('option', { value: role, text: roleNames[role] }));
      }
      select.value = user.role;
      select.addEventListener('change', async () => {
        try {
          await api('setRole', { target: id, role: select.value }, targetRoom);
          moderationNote('');
          if (state.room === targetRoom) await refreshRoom();
        } catch (error) {
          select.value = user.role;
          moderationNote(errorText(error));
        }
      });
      row.append(select);
      if (state.roomRole === 'owner') {
        const transfer = el('button', { type: 'button', text: 'Transferir propriedade' });
        transfer.addEventListener('click', async () => {
          if (!confirm('Transferir a propriedade do servidor para ' + name + '?')) return;
          try {
            await api('transfer', { target: id }, targetRoom);
            moderationNote('');
            if (state.room === targetRoom) await refreshRoom();
          } catch (error) { moderationNote(errorText(error)); }
        });
        row.append(transfer);
      }
    } else {
      row.append(el('span', { className: 'muted', text: roleNames[user.role] || user.role || '' }));
    }
    const note = state.moderation[id];
    if (note && note.call) {
      row.append(el('span', { className: 'call-note', text: note.call }));
      const moderate = (label, action, done) => {
        const button = el('button', { type: 'button', text: label, className: action === 'disconnectCall' ? 'danger' : '' });
        button.addEventListener('click', async () => {
          try {
            await api(action, { target: id, call: note.call }, targetRoom);
            moderationNote(done);
            if (state.room === targetRoom) await refreshRoom();
          } catch (error) { moderationNote(errorText(error)); }
        });
        row.append(button);
      };
      if (note.muted) moderate('Liberar microfone', 'unmuteCall', 'Microfone liberado.');
      else moderate('Silenciar microfone', 'muteCall', 'Microfone silenciado.');
      moderate('Desconectar', 'disconnectCall', 'Pessoa desconectada da chamada.');
    }
    list.append(row);
  }
  const banned = $('bannedList');
  banned.replaceChildren();
  const bans = Object.entries(state.roomBans || {});
  $('bannedSection').hidden = viewer < 3;
  if (viewer >= 3) {
    if (!bans.length) banned.append(el('p', { className: 'muted', text: 'Ninguém banido.' }));
    for (const [id, ban] of bans) {
      const row = el('div', { className: 'manage-row' }, el('span', { className: 'member-name', text: (ban && ban.name) || 'Visitante' }));
      if (viewer > rank(ban && ban.role)) {
        const lift = el('button', { type: 'button', text: 'Remover banimento' });
        lift.addEventListener('click', async () => {
          try {
            await api('unbanMember', { target: id }, targetRoom);
            moderationNote('');
            if (state.room === targetRoom) await refreshRoom();
          } catch (error) { moderationNote(errorText(error)); }
        });
        row.append(lift);
      }
      banned.append(row);
    }
  }
}
