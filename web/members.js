// Member profiles and the members dialog.
import { artPath, errorText, rank, roleNames, validColor } from './util.js';
import { $, api, el, getJSON, notify, presenceDot, renderAvatar } from './page.js';
import { state } from './state.js';
import { refreshRoom } from './rooms.js';
import { memberColor } from './sidebar.js';

// ==== members ====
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
