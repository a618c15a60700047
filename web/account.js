// The account screen, and entering and leaving an account.
import { errorText, presenceModes, randomHex } from './util.js';
import {
  $, accountKey, accountRequest, api, closeDialog, el, focusMessage, getJSON, guestProfile, notify,
  readStore, writeStore
} from './page.js';
import { state } from './state.js';
import { closeLab } from './voice.js';
import { drawCover, drawPause, focusRoomButton, openRoom } from './rooms.js';
import { closeChatStream, drawChat, resetChat } from './chat.js';
import { clearCall, drawStage, refreshIceServers, updateControls } from './call.js';
import { renderRail } from './sidebar.js';
import { endDirectCall, resetSocial } from './social.js';
import { drawOwnStatus, setMobileView } from './presence.js';

// ==== account screen ====
let accountMode = 'login';

export function setPasswordVisible(visible) {
  const input = $('accountPassword');
  const toggle = $('passwordVisibility');
  input.type = visible ? 'text' : 'password';
  toggle.textContent = visible ? 'Ocultar' : 'Mostrar';
  toggle.setAttribute('aria-label', visible ? 'Ocultar senha' : 'Mostrar senha');
}

export function setAccountMode(mode) {
  accountMode = mode;
  const register = mode === 'register';
  $('signInTab').setAttribute('aria-selected', String(!register));
  $('registerTab').setAttribute('aria-selected', String(register));
  $('signInTab').tabIndex = register ? -1 : 0;
  $('registerTab').tabIndex = register ? 0 : -1;
  $('accountNameField').hidden = !register;
  $('accountName').required = register;
  $('accountTag').required = register;
  const password = $('accountPassword');
  password.autocomplete = register ? 'new-password' : 'current-password';
  if (register) password.minLength = 10; else password.removeAttribute('minlength');
  $('accountSubmit').textContent = register ? 'Criar conta' : 'Entrar';
  $('accountError').textContent = '';
  setPasswordVisible(false);
}

export async function submitAccount(event) {
  event.preventDefault();
  const form = $('accountForm');
  setPasswordVisible(false);
  if (!form.reportValidity()) return;
  const data = new FormData(form);
  const values = { email: String(data.get('email') || ''), password: String(data.get('password') || '') };
  if (accountMode === 'register') {
    values.name = String(data.get('name') || '');
    values.tag = String(data.get('tag') || '');
  }
  const submit = $('accountSubmit');
  submit.disabled = true;
  submit.textContent = accountMode === 'register' ? 'Criando conta…' : 'Entrando…';
  $('accountError').textContent = '';
  try {
    const account = await accountRequest(accountMode === 'register' ? 'register' : 'login', values);
    form.reset();
    await enterAccount(account);
    focusWorkspace();
  } catch (error) {
    $('accountError').textContent = errorText(error, 'Não foi possível acessar sua conta.');
    submit.disabled = false;
    // The disabled button lost the focus: put it where the person retries.
    const password = $('accountPassword');
    password.focus();
    password.select();
  } finally {
    submit.disabled = false;
    submit.textContent = accountMode === 'register' ? 'Criar conta' : 'Entrar';
  }
}

// After signing in: the message field of the reopened room (its rail button on touch
// screens, where a field would pop up the keyboard), or "Criar servidor" without a room.
function focusWorkspace() {
  if (!state.identity) return;
  if (state.room) {
    if (matchMedia('(pointer: coarse)').matches && focusRoomButton()) return;
    focusMessage();
    return;
  }
  const create = $('welcomeCreate');
  if (create && create.offsetParent) create.focus();
  else $('create').focus();
}

// An invitation opened before signing in names the room it leads to.
export async function describeInvite() {
  const code = new URLSearchParams(location.search).get('join') || '';
  const notice = $('inviteNotice');
  if (!/^[0-9a-f]{32}$/.test(code)) return;
  let text;
  try {
    const room = await getJSON('/api/invite?room=' + code, 4000);
    text = 'Convite para “' + ((room && room.name) || 'um servidor') + '”. Entre ou crie uma conta para abrir o servidor.';
  } catch (error) {
    text = errorText(error, 'Servidor ou convite inválido.');
  }
  if (state.identity) return;
  notice.textContent = text;
  notice.hidden = false;
}

// Arrow keys, Home and End move between the account tabs and select them.
export function accountTabKey(event) {
  const tabs = [$('signInTab'), $('registerTab')];
  const index = tabs.indexOf(event.currentTarget);
  let next = -1;
  if (event.key === 'ArrowRight' || event.key === 'ArrowDown') next = (index + 1) % tabs.length;
  else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') next = (index + tabs.length - 1) % tabs.length;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = tabs.length - 1;
  if (next < 0) return;
  event.preventDefault();
  setAccountMode(next === 1 ? 'register' : 'login');
  tabs[next].focus();
}

// The workspace and the account screen are never shown together.
function showWorkspace(shown) {
  if (shown) $('inviteNotice').hidden = true;
  document.body.classList.toggle('locked', !shown);
  $('workspace').hidden = !shown;
  $('accountScreen').hidden = shown;
}

// ==== entering and leaving ====
function applyAppearance() {
  if (!state.identity) return;
  const theme = readStore(accountKey('appearance'), 'graphite');
  document.body.dataset.theme = ['graphite', 'ocean', 'violet', 'forest'].includes(theme) ? theme : 'graphite';
  document.body.classList.toggle('reduce-motion', readStore(accountKey('reduceMotion'), false) === true);
  const density = readStore(accountKey('messageDensity'), 'comfortable');
  document.body.dataset.messageDensity = density === 'compact' ? 'compact' : 'comfortable';
}

export function profilePayload() {
  return { name: state.profile.name || '', bio: state.profile.bio || '', color: state.profile.color || '', adult: !!state.profile.adult };
}

export function storeServers() { if (state.identity) writeStore(accountKey('servers'), state.servers); }

export function emptyRoomView() {
  state.roomDetails = {}; state.textChannels = []; state.roomCalls = []; state.roomRole = 'member'; state.roomUsers = {};
  state.roomAvatars = {}; state.roomPrivate = {}; state.roomPresence = {}; state.moderation = {}; state.roomBans = {};
  state.roomTimeouts = {}; state.selfTimeout = 0; state.callRoster = {}; state.roster = []; state.callNames = []; state.activeCount = {};
  state.roomOnline = 0; state.self = ''; state.textChannel = '';
  state.lastLists = ''; state.lastMemberList = ''; state.workspaceMembersKey = '';
  $('serverName').textContent = 'Seu espaço';
  $('serverDescription').textContent = 'Nenhum servidor aberto';
  drawCover('');
  $('chatTitle').textContent = '# geral';
  $('online').textContent = '0 online';
  $('textChannels').replaceChildren();
  $('calls').replaceChildren(el('p', { className: 'voice-empty', text: 'Seu espaço de voz' }));
  $('workspaceMembers').replaceChildren();
  for (const id of ['copy', 'newCall', 'newText', 'message', 'send', 'manageUsers', 'serverSettings', 'channelJump']) $(id).disabled = true;
  document.body.classList.add('no-room');
  drawPause(false);
  resetChat();
  drawChat();
  drawStage();
}

export async function enterAccount(account) {
  state.identity = { id: account.id, name: account.name, tag: account.tag || '' };
  refreshIceServers();
  setMobileView('chat');
  applyAppearance();
  state.listenerVolumes = readStore(accountKey('listenerVolume'), {}) || {};
  state.listenerMutes = readStore(accountKey('listenerMutes'), {}) || {};
  const mode = readStore(accountKey('presence'), 'auto');
  state.presenceMode = presenceModes[mode] ? mode : 'auto';
  state.lastActivity = Date.now();
  state.lastPresencePing = 0;
  const stored = readStore(accountKey('profile'), null);
  state.profile = stored && typeof stored === 'object' && stored.name
    ? Object.assign({ name: state.identity.name, bio: '', color: '#ffc928', adult: false }, stored)
    : { name: state.identity.name, bio: '', color: '#ffc928', adult: false };
  try {
    const list = await api('servers', {}, '');
    state.servers = list && typeof list === 'object' ? list : {};
    storeServers();
  } catch {
    const fallback = readStore(accountKey('servers'), {}) || {};
    state.servers = {};
    for (const [key, value] of Object.entries(fallback)) state.servers[key] = typeof value === 'string' ? { name: value } : value;
  }
  try {
    const own = await getJSON('/profile', 4000);
    if (own && own.name) { state.profile = Object.assign({}, state.profile, own); writeStore(accountKey('profile'), state.profile); }
  } catch { /* keep the local profile */ }
  emptyRoomView();
  state.room = '';
  showWorkspace(true);
  $('accountError').textContent = '';
  drawOwnStatus();
  // An invitation in the address serves the session that opened it, once.
  const join = new URLSearchParams(location.search).get('join') || '';
  if (location.search) history.replaceState(null, '', location.pathname);
  try {
    if (join) {
      await openRoom('join', join);
    } else {
      const keys = Object.keys(state.servers);
      const last = readStore(accountKey('room'), '');
      const target = last && state.servers[last] ? last : keys[keys.length - 1];
      if (target) await openRoom('poll', target);
    }
  } catch (error) {
    notify(errorText(error));
  }
  renderRail();
  updateControls();
}

export async function logoutAccount() {
  // The room reopens from this account's stored entry when it signs in again; the address
  // carries nothing over to the next person on this tab.
  const open = state.room;
  if (location.search) history.replaceState(null, '', location.pathname);
  try { await endDirectCall(); } catch { /* ignore */ }
  try { await api('offline', {}, open); } catch { /* ignore */ }
  try { await accountRequest('logout', {}); } catch { /* ignore */ }
  lockAccount('');
}

export function lockAccount(message) {
  state.roomEpoch++;
  clearCall(false);
  state.identity = undefined;
  state.tabKey = randomHex(16);
  state.profile = guestProfile();
  try { resetSocial(); } catch { /* ignore */ }
  state.room = '';
  state.removedFrom = '';
  closeChatStream();
  emptyRoomView();
  state.servers = {};
  renderRail();
  for (const id of ['editor', 'membersDialog', 'preferences', 'channelJumpDialog', 'inviteDialog', 'channelActions', 'memberProfile', 'listenerVolume']) closeDialog(id);
  closeLab();
  $('accountPassword').value = '';
  setAccountMode('login');
  $('accountError').textContent = message || '';
  showWorkspace(false);
  notify('');
}
