'use strict';
// Drawing of the room rail, the text channel list and the member sidebar.

function renderRail() {
  const list = $('servers');
  list.replaceChildren();
  for (const [key, summary] of Object.entries(servers)) {
    const name = (summary && summary.name) || 'Servidor';
    const button = el('button', {
      type: 'button', className: 'server-button', title: name,
      attrs: { 'aria-label': name, 'aria-pressed': String(key === room) },
      dataset: { room: key },
    });
    const letters = () => { button.replaceChildren(el('span', { text: initials(name, 2) })); };
    const icon = artPath(summary && summary.icon);
    if (icon) button.append(el('img', { src: icon, alt: '', onerror: letters }));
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
      const row = el('button', {
        type: 'button', className: 'member-row' + (user.state === 'offline' ? ' offline' : ''),
        dataset: { account: user.id }, attrs: { 'aria-label': user.name + ', ' + presenceNames[user.state] },
      },
      renderAvatar(el('span', { dataset: { account: user.id } }), { name: user.name, avatar: roomAvatars[user.id], color }),
      presenceDot(user.state),
      el('span', { className: 'member-name', text: user.name }));
      click(row, () => showMemberProfile(user.id));
      withContextMenu(row, (event) => {
        if (typeof openParticipantMenu === 'function') openParticipantMenu(user.id, callOf(user.id), event);
      });
      list.append(row);
    }
  }
}

// ---- preferences and voice list ----
