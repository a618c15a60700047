// Drawing of the room rail, the text channel list and the member sidebar.
import { artPath, initials, presenceNames, rank } from './util.js';
import { $, click, el, presenceDot, renderAvatar } from './page.js';
import { state } from './state.js';
import { openRoom } from './rooms.js';
import { openChannel, openChannelActions, openTextEditor } from './chat.js';
import { showMemberProfile } from './members.js';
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
export function memberColor(accountId) {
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
