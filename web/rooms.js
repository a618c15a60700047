// Rooms: opening, creating, joining, invites, the room's state from the server (`render`)
// and the poll loop.
import { artPath, errorText, inviteLink, parseInvite, rank } from './util.js';
import { $, accountKey, api, closeDialog, el, notify, openEditor, writeStore } from './page.js';
import { state } from './state.js';
import { emptyRoomView, profilePayload, storeServers } from './account.js';
import { closeChatStream, drawChat, refreshChat, resetChat, watchChat } from './chat.js';
import { clearCall, handleCallAnswer, signalQueue, updateControls } from './call.js';
import { renderMemberList, renderMembers, renderRail, renderTextChannels } from './sidebar.js';
import { refreshSocial } from './social.js';
import { drawOwnStatus } from './presence.js';

// ==== rooms ====
export async function openRoom(action, target, name) {
  if (state.changing || (target && target === state.room)) return;
  state.changing = true;
  const epoch = ++state.roomEpoch;
  try {
    const answer = await api(action, { profile: profilePayload(), name: name || '', liveChat: true }, target);
    if (epoch !== state.roomEpoch) return;
    const previous = state.room;
    clearCall(true);
    state.room = answer.room || target;
    state.self = answer.self || '';
    state.roster = Array.isArray(answer.members) ? answer.members : [];
    writeStore(accountKey('room'), state.room);
    state.textChannel = '';
    if (previous && previous !== state.room) api('leave', {}, previous).catch(() => {});
    if (location.search) history.replaceState(null, '', location.pathname);
    resetChat();
    state.lastLists = '';
    state.removedFrom = '';
    render(answer);
    closeChatStream();
    watchChat();
    refreshChat().catch(() => {});
    notify('');
  } finally {
    state.changing = false;
  }
}

export function roomRemoved() {
  state.roomEpoch++;
  const key = state.room;
  // The empty view says which room was lost and why (drawStage).
  state.removedFrom = (state.servers[key] && state.servers[key].name) || state.roomDetails.name || '';
  delete state.servers[key];
  storeServers();
  writeStore(accountKey('room'), '');
  state.room = '';
  clearCall(false);
  closeChatStream();
  emptyRoomView();
  renderRail();
  for (const id of ['preferences', 'channelJumpDialog', 'inviteDialog', 'channelActions', 'editor', 'membersDialog']) closeDialog(id);
  updateControls();
}

export function inviteAddress() { return inviteLink(location.origin, state.room); }

export function openCreateRoom() {
  openEditor('Criar servidor', [{ name: 'name', label: 'Nome', required: true, maxLength: 45 }], async (values) => {
    await openRoom('create', '', values.name);
    focusRoomButton();
  }, 'Criar');
}

// Puts the focus on the open room's button in the rail.
export function focusRoomButton() {
  const button = Array.from(document.querySelectorAll('#servers .server-button')).find((b) => b.dataset.room === state.room);
  if (button) button.focus();
  return !!button;
}

export function openJoinRoom() {
  openEditor('Abrir convite', [{ name: 'link', label: 'Link ou código do servidor', required: true }], async (values) => {
    const invite = parseInvite(values.link, location.origin);
    if (invite.error) throw new Error(invite.error);
    if (invite.navigate) { location.assign(invite.navigate); return; }
    await openRoom('join', invite.code);
  }, 'Entrar');
}

export function openInviteDialog() {
  if (!state.room) return;
  $('inviteTitle').textContent = 'Convidar para ' + (state.roomDetails.name || state.servers[state.room]?.name || '');
  $('inviteLink').value = inviteAddress();
  $('inviteHint').textContent = state.sharedMedia ? '' : 'Em modo local, este endereço funciona neste computador.';
  const dialog = $('inviteDialog');
  if (!dialog.open) dialog.showModal();
}

export async function copyInvite() {
  const input = $('inviteLink');
  try {
    await navigator.clipboard.writeText(input.value);
    $('inviteHint').textContent = 'Link copiado.';
  } catch {
    input.focus();
    input.select();
    $('inviteHint').textContent = 'Copie o link selecionado.';
  }
}

export function drawCover(path) {
  const cover = $('serverCover');
  const picture = artPath(path);
  cover.replaceChildren();
  cover.classList.toggle('has-cover', !!picture);
  if (picture) {
    cover.append(el('img', { src: picture, alt: '', onerror: () => { cover.replaceChildren(); cover.classList.remove('has-cover'); } }));
  }
}

export function channelName(id) {
  if (!id) return 'geral';
  const channel = state.textChannels.find((c) => c.id === id);
  return channel ? channel.name : 'geral';
}

// Draws one snapshot of the open room (answers of join, create and poll).
function render(answer) {
  const summary = answer.server || { name: answer.name || '' };
  state.roomDetails = summary;
  state.textChannels = Array.isArray(answer.channels) ? answer.channels : [];
  state.roomCalls = Array.isArray(answer.calls) ? answer.calls : [];
  state.roomRole = answer.role || 'member';
  state.roomUsers = answer.users || {};
  state.roomAvatars = answer.avatars || {};
  state.roomPrivate = answer.privateCalls || {};
  state.roomPresence = answer.presence || {};
  state.moderation = answer.moderation || {};
  state.roomBans = answer.bans || {};
  state.roomTimeouts = answer.timeouts || {};
  state.selfTimeout = Number(answer.selfTimeout) || 0;
  state.callRoster = answer.callPeople || {};
  state.callNames = Array.isArray(answer.names) ? answer.names : [];
  state.activeCount = answer.counts || {};
  state.roomOnline = typeof answer.online === 'number' ? answer.online : state.roster.length;
  if (state.room) {
    const before = JSON.stringify(state.servers[state.room] || null);
    state.servers[state.room] = summary;
    if (JSON.stringify(summary) !== before) storeServers();
  }
  $('serverName').textContent = summary.name || 'Seu espaço';
  $('serverDescription').textContent = summary.description || '';
  drawCover(summary.cover);
  $('chatTitle').textContent = '# ' + channelName(state.textChannel);
  $('online').textContent = state.roomOnline + ' online';
  const admin = rank(state.roomRole) >= 3;
  for (const id of ['copy', 'serverSettings', 'manageUsers', 'channelJump']) $(id).disabled = !state.room;
  $('newText').disabled = !admin;
  $('newCall').disabled = !admin;
  const listKey = JSON.stringify([state.room, state.currentCall, Object.keys(state.servers), state.servers, state.roomRole, state.textChannel, state.textChannels]);
  if (listKey !== state.lastLists) {
    state.lastLists = listKey;
    renderRail();
    renderTextChannels();
  }
  const paused = state.selfTimeout * 1000 > Date.now();
  document.body.classList.toggle('no-room', !state.room);
  drawPause(paused);
  $('message').disabled = !state.room || paused;
  $('send').disabled = !state.room || paused || !!state.pendingMessage;
  if ($('membersDialog').open || $('memberManager').closest('#preferences')) renderMemberList();
  renderMembers();
  drawChat();
  updateControls();
}

// A moderation pause: its end in the message box and in a line above it.
export function drawPause(paused) {
  const until = paused ? new Date(state.selfTimeout * 1000).toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' }) : '';
  $('message').placeholder = paused ? 'Chat pausado até ' + until : 'Escreva uma mensagem';
  const notice = $('pauseNotice');
  notice.textContent = paused ? 'A moderação pausou seu chat e suas chamadas neste servidor até ' + until + '.' : '';
  notice.hidden = !paused;
}

// ==== poll loop ====
let roomRefresh = null;

export async function poll() {
  try {
    if (state.identity) Promise.resolve().then(refreshSocial).catch(() => {});
    if (state.identity && state.room) {
      if (!state.chatEventReady || Date.now() - state.lastChatRead > 12000) refreshChat().catch((error) => notify(errorText(error)));
      await refreshRoom();
    } else if (state.identity && Date.now() - state.lastPresencePing > 9000) {
      state.lastPresencePing = Date.now();
      await api('presence', {}, '');
      drawOwnStatus();
    }
  } catch (error) {
    if (state.identity) notify(errorText(error));
  }
  setTimeout(poll, state.sharedMedia ? 2400 : 1100);
}

export function refreshRoom() {
  if (state.sharedMedia && roomRefresh) return roomRefresh;
  const run = (async () => {
    const epoch = state.roomEpoch;
    const channel = state.textChannel;
    const key = state.room;
    if (!key) return;
    const answer = await api('poll', { profile: profilePayload(), channel, liveChat: true }, key);
    if (!answer || typeof answer !== 'object') return;
    // The server hands each signal out once: keep them even when the rest of the answer is stale.
    if (key === state.room && !state.sharedMedia && Array.isArray(answer.signals)) signalQueue.push(...answer.signals);
    if (epoch !== state.roomEpoch || channel !== state.textChannel || state.changing || key !== state.room) return;
    if ((answer.channel || '') !== state.textChannel) {
      state.textChannel = answer.channel || '';
      resetChat();
      refreshChat().catch(() => {});
    }
    if (answer.self) state.self = answer.self;
    state.roster = Array.isArray(answer.members) ? answer.members : [];
    handleCallAnswer(answer);
    if (epoch !== state.roomEpoch) return;
    render(answer);
  })();
  roomRefresh = run;
  run.finally(() => { if (roomRefresh === run) roomRefresh = null; }).catch(() => {});
  return run;
}
