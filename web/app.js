'use strict';
// Shell: account screen, rooms, chat, members, presence, the poll loop, and room calls
// (controls, the peer-to-peer mesh, sound output and cues).

// ==== account screen ====
let accountMode = 'login';
let messageLength = null;     // redraws the message field's character count

function setPasswordVisible(visible) {
  const input = $('accountPassword');
  const toggle = $('passwordVisibility');
  input.type = visible ? 'text' : 'password';
  toggle.textContent = visible ? 'Ocultar' : 'Mostrar';
  toggle.setAttribute('aria-label', visible ? 'Ocultar senha' : 'Mostrar senha');
}

function setAccountMode(mode) {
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

async function submitAccount(event) {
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
  $('accountError').textContent = '';
  try {
    const account = await accountRequest(accountMode === 'register' ? 'register' : 'login', values);
    form.reset();
    await enterAccount(account);
  } catch (error) {
    $('accountError').textContent = errorText(error, 'Não foi possível acessar sua conta.');
    submit.disabled = false;
    // The disabled button lost the focus: put it where the person retries.
    const password = $('accountPassword');
    password.focus();
    password.select();
  } finally {
    submit.disabled = false;
  }
}

// Arrow keys, Home and End move between the account tabs and select them.
function accountTabKey(event) {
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
  document.body.classList.toggle('locked', !shown);
  $('workspace').hidden = !shown;
  $('accountScreen').hidden = shown;
}

// ==== entering and leaving ====
function applyAppearance() {
  if (!identity) return;
  const theme = readStore(accountKey('appearance'), 'graphite');
  document.body.dataset.theme = ['graphite', 'ocean', 'violet', 'forest'].includes(theme) ? theme : 'graphite';
  document.body.classList.toggle('reduce-motion', readStore(accountKey('reduceMotion'), false) === true);
  const density = readStore(accountKey('messageDensity'), 'comfortable');
  document.body.dataset.messageDensity = density === 'compact' ? 'compact' : 'comfortable';
}

function profilePayload() {
  return { name: profile.name || '', bio: profile.bio || '', color: profile.color || '', adult: !!profile.adult };
}

function storeServers() { if (identity) writeStore(accountKey('servers'), servers); }

function emptyRoomView() {
  roomDetails = {}; textChannels = []; roomCalls = []; roomRole = 'member'; roomUsers = {};
  roomAvatars = {}; roomPrivate = {}; roomPresence = {}; moderation = {}; roomBans = {};
  roomTimeouts = {}; selfTimeout = 0; callRoster = {}; roster = []; callNames = []; activeCount = {};
  roomOnline = 0; self = ''; textChannel = '';
  lastLists = ''; lastMemberList = ''; workspaceMembersKey = '';
  $('serverName').textContent = 'Seu espaço';
  $('serverDescription').textContent = 'Nenhum servidor aberto';
  drawCover('');
  $('chatTitle').textContent = '# geral';
  $('online').textContent = '0 online';
  $('textChannels').replaceChildren();
  $('calls').replaceChildren(el('p', { className: 'voice-empty', text: 'Seu espaço de voz' }));
  $('workspaceMembers').replaceChildren();
  for (const id of ['copy', 'newCall', 'newText', 'message', 'send', 'manageUsers', 'serverSettings', 'channelJump']) $(id).disabled = true;
  resetChat();
  drawChat();
  drawStage();
}

// TURN credentials in /rtc.json come with a session and last a few hours: read the ICE
// servers again after signing in, and before a call when the last read is an hour old.
let iceReadAt = 0;
async function refreshIceServers() {
  try {
    const rtc = await getJSON('/rtc.json', 4000);
    if (Array.isArray(rtc && rtc.iceServers)) iceServers = rtc.iceServers;
    iceReadAt = Date.now();
  } catch { /* keep the servers read before */ }
}

async function enterAccount(account) {
  identity = { id: account.id, name: account.name, tag: account.tag || '' };
  refreshIceServers();
  setMobileView('chat');
  applyAppearance();
  listenerVolumes = readStore(accountKey('listenerVolume'), {}) || {};
  listenerMutes = readStore(accountKey('listenerMutes'), {}) || {};
  const mode = readStore(accountKey('presence'), 'auto');
  presenceMode = presenceModes[mode] ? mode : 'auto';
  lastActivity = Date.now();
  lastPresencePing = 0;
  const stored = readStore(accountKey('profile'), null);
  profile = stored && typeof stored === 'object' && stored.name
    ? Object.assign({ name: identity.name, bio: '', color: '#ffc928', adult: false }, stored)
    : { name: identity.name, bio: '', color: '#ffc928', adult: false };
  try {
    const list = await api('servers', {}, '');
    servers = list && typeof list === 'object' ? list : {};
    storeServers();
  } catch {
    const fallback = readStore(accountKey('servers'), {}) || {};
    servers = {};
    for (const [key, value] of Object.entries(fallback)) servers[key] = typeof value === 'string' ? { name: value } : value;
  }
  try {
    const own = await getJSON('/profile', 4000);
    if (own && own.name) { profile = Object.assign({}, profile, own); writeStore(accountKey('profile'), profile); }
  } catch { /* keep the local profile */ }
  emptyRoomView();
  room = '';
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
      const keys = Object.keys(servers);
      const last = readStore(accountKey('room'), '');
      const target = last && servers[last] ? last : keys[keys.length - 1];
      if (target) await openRoom('poll', target);
    }
  } catch (error) {
    notify(errorText(error));
  }
  renderRail();
  updateControls();
}

async function logoutAccount() {
  // The room reopens from this account's stored entry when it signs in again; the address
  // carries nothing over to the next person on this tab.
  const open = room;
  if (location.search) history.replaceState(null, '', location.pathname);
  if (typeof endDirectCall === 'function') { try { await endDirectCall(); } catch { /* ignore */ } }
  try { await api('offline', {}, open); } catch { /* ignore */ }
  try { await accountRequest('logout', {}); } catch { /* ignore */ }
  lockAccount('');
}

function lockAccount(message) {
  roomEpoch++;
  clearCall(false);
  identity = undefined;
  tabKey = randomHex(16);
  profile = guestProfile();
  if (typeof resetSocial === 'function') { try { resetSocial(); } catch { /* ignore */ } }
  room = '';
  closeChatStream();
  emptyRoomView();
  servers = {};
  renderRail();
  for (const id of ['editor', 'membersDialog', 'preferences', 'channelJumpDialog', 'inviteDialog', 'channelActions', 'memberProfile', 'listenerVolume']) closeDialog(id);
  closeLab();
  $('accountPassword').value = '';
  setAccountMode('login');
  $('accountError').textContent = message || '';
  showWorkspace(false);
  notify('');
}

// ==== rooms ====
async function openRoom(action, target, name) {
  if (changing || (target && target === room)) return;
  changing = true;
  const epoch = ++roomEpoch;
  try {
    const answer = await api(action, { profile: profilePayload(), name: name || '', liveChat: true }, target);
    if (epoch !== roomEpoch) return;
    const previous = room;
    clearCall(true);
    room = answer.room || target;
    self = answer.self || '';
    roster = Array.isArray(answer.members) ? answer.members : [];
    writeStore(accountKey('room'), room);
    textChannel = '';
    if (previous && previous !== room) api('leave', {}, previous).catch(() => {});
    if (location.search) history.replaceState(null, '', location.pathname);
    resetChat();
    lastLists = '';
    render(answer);
    closeChatStream();
    watchChat();
    refreshChat().catch(() => {});
    notify('');
  } finally {
    changing = false;
  }
}

function roomRemoved() {
  roomEpoch++;
  const key = room;
  delete servers[key];
  storeServers();
  writeStore(accountKey('room'), '');
  room = '';
  clearCall(false);
  closeChatStream();
  emptyRoomView();
  renderRail();
  for (const id of ['preferences', 'channelJumpDialog', 'inviteDialog', 'channelActions', 'editor', 'membersDialog']) closeDialog(id);
  updateControls();
}

function inviteAddress() { return inviteLink(location.origin, room); }

function openCreateRoom() {
  openEditor('Criar servidor', [{ name: 'name', label: 'Nome', required: true, maxLength: 45 }], async (values) => {
    await openRoom('create', '', values.name);
  }, 'Criar');
}

function openJoinRoom() {
  openEditor('Abrir convite', [{ name: 'link', label: 'Link ou código do servidor', required: true }], async (values) => {
    const invite = parseInvite(values.link, location.origin);
    if (invite.error) throw new Error(invite.error);
    if (invite.navigate) { location.assign(invite.navigate); return; }
    await openRoom('join', invite.code);
  }, 'Entrar');
}

function openInviteDialog() {
  if (!room) return;
  $('inviteTitle').textContent = 'Convidar para ' + (roomDetails.name || servers[room]?.name || '');
  $('inviteLink').value = inviteAddress();
  $('inviteHint').textContent = sharedMedia ? '' : 'Em modo local, este endereço funciona neste computador.';
  const dialog = $('inviteDialog');
  if (!dialog.open) dialog.showModal();
}

async function copyInvite() {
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

function drawCover(path) {
  const cover = $('serverCover');
  const picture = artPath(path);
  cover.replaceChildren();
  cover.classList.toggle('has-cover', !!picture);
  if (picture) {
    cover.append(el('img', { src: picture, alt: '', onerror: () => { cover.replaceChildren(); cover.classList.remove('has-cover'); } }));
  }
}

function channelName(id) {
  if (!id) return 'geral';
  const channel = textChannels.find((c) => c.id === id);
  return channel ? channel.name : 'geral';
}

// Draws one snapshot of the open room (answers of join, create and poll).
function render(answer) {
  const summary = answer.server || { name: answer.name || '' };
  roomDetails = summary;
  textChannels = Array.isArray(answer.channels) ? answer.channels : [];
  roomCalls = Array.isArray(answer.calls) ? answer.calls : [];
  roomRole = answer.role || 'member';
  roomUsers = answer.users || {};
  roomAvatars = answer.avatars || {};
  roomPrivate = answer.privateCalls || {};
  roomPresence = answer.presence || {};
  moderation = answer.moderation || {};
  roomBans = answer.bans || {};
  roomTimeouts = answer.timeouts || {};
  selfTimeout = Number(answer.selfTimeout) || 0;
  callRoster = answer.callPeople || {};
  callNames = Array.isArray(answer.names) ? answer.names : [];
  activeCount = answer.counts || {};
  roomOnline = typeof answer.online === 'number' ? answer.online : roster.length;
  if (room) {
    const before = JSON.stringify(servers[room] || null);
    servers[room] = summary;
    if (JSON.stringify(summary) !== before) storeServers();
  }
  $('serverName').textContent = summary.name || 'Seu espaço';
  $('serverDescription').textContent = summary.description || '';
  drawCover(summary.cover);
  $('chatTitle').textContent = '# ' + channelName(textChannel);
  $('online').textContent = roomOnline + ' online';
  const admin = rank(roomRole) >= 3;
  for (const id of ['copy', 'serverSettings', 'manageUsers', 'channelJump']) $(id).disabled = !room;
  $('newText').disabled = !admin;
  $('newCall').disabled = !admin;
  const listKey = JSON.stringify([room, currentCall, Object.keys(servers), servers, roomRole, textChannel, textChannels]);
  if (listKey !== lastLists) {
    lastLists = listKey;
    renderRail();
    renderTextChannels();
  }
  const paused = selfTimeout * 1000 > Date.now();
  $('message').disabled = !room || paused;
  $('send').disabled = !room || paused || !!pendingMessage;
  if ($('membersDialog').open || $('memberManager').closest('#preferences')) renderMemberList();
  renderMembers();
  drawChat();
  updateControls();
}

// ==== poll loop ====
let roomRefresh = null;

async function poll() {
  try {
    if (identity && typeof refreshSocial === 'function') Promise.resolve().then(refreshSocial).catch(() => {});
    if (identity && room) {
      if (!chatEventReady || Date.now() - lastChatRead > 12000) refreshChat().catch((error) => notify(errorText(error)));
      await refreshRoom();
    } else if (identity && Date.now() - lastPresencePing > 9000) {
      lastPresencePing = Date.now();
      await api('presence', {}, '');
      drawOwnStatus();
    }
  } catch (error) {
    if (identity) notify(errorText(error));
  }
  setTimeout(poll, sharedMedia ? 2400 : 1100);
}

function refreshRoom() {
  if (sharedMedia && roomRefresh) return roomRefresh;
  const run = (async () => {
    const epoch = roomEpoch;
    const channel = textChannel;
    const key = room;
    if (!key) return;
    const answer = await api('poll', { profile: profilePayload(), channel, liveChat: true }, key);
    if (!answer || typeof answer !== 'object') return;
    // The server hands each signal out once: keep them even when the rest of the answer is stale.
    if (key === room && !sharedMedia && Array.isArray(answer.signals)) signalQueue.push(...answer.signals);
    if (epoch !== roomEpoch || channel !== textChannel || changing || key !== room) return;
    if ((answer.channel || '') !== textChannel) {
      textChannel = answer.channel || '';
      resetChat();
      refreshChat().catch(() => {});
    }
    if (answer.self) self = answer.self;
    roster = Array.isArray(answer.members) ? answer.members : [];
    handleCallAnswer(answer);
    if (epoch !== roomEpoch) return;
    render(answer);
  })();
  roomRefresh = run;
  run.finally(() => { if (roomRefresh === run) roomRefresh = null; }).catch(() => {});
  return run;
}

// ==== chat ====
function resetChat() {
  chatRequest++;
  chatMessages = [];
  chatReadOnce = false;
  lastMessages = '';
}

async function refreshChat() {
  if (!room || !identity) return;
  const id = ++chatRequest;
  const key = room;
  const channel = textChannel;
  lastChatRead = Date.now();
  const list = await getJSON('/chat?room=' + encodeURIComponent(key) + '&channel=' + encodeURIComponent(channel), 5000);
  if (id !== chatRequest || key !== room || channel !== textChannel) return;
  const messages = Array.isArray(list) ? list : [];
  if (chatReadOnce && presenceMode !== 'dnd' && channelMessageArrived(chatMessages, messages, identity && identity.id)) {
    playCue('channel-message');
  }
  chatMessages = messages;
  chatReadOnce = true;
  drawChat();
}

function messageTime(time) {
  return new Date(Number(time) || 0).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function drawChat() {
  const visible = chatMessages.slice();
  const pending = pendingMessage && pendingMessage.room === room && pendingMessage.channel === textChannel &&
    !visible.some((m) => m.id === pendingMessage.id) ? pendingMessage : null;
  if (pending) visible.push(pending);
  const key = JSON.stringify([room, textChannel, roomRole, visible.map((m) => [m.id, m.time, m.text, m.profile, m.bot, !!m.pending])]);
  if (key === lastMessages) return;
  lastMessages = key;
  const list = $('messages');
  const scroller = list.parentElement;
  const nearEnd = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 65;
  const moderator = rank(roomRole) >= 2;
  list.replaceChildren();
  for (const message of visible) {
    const author = message.profile || {};
    const name = el('span', { className: 'message-author', text: author.name || 'Visitante', title: author.bio || '' });
    name.style.color = validColor(author.color, '#eef2ed');
    const head = el('div', { className: 'message-head' }, name,
      message.bot ? el('span', { className: 'bot-badge', text: 'Bot' }) : null,
      el('time', { className: 'message-time', text: message.pending ? 'Enviando…' : messageTime(message.time) }));
    const article = el('article', { className: 'message' + (message.pending ? ' pending' : ''), dataset: { id: message.id } },
      head, fillLinkedText(el('div', { className: 'message-text' }), message.text));
    if (moderator && !message.pending) {
      const menu = el('button', {
        type: 'button', className: 'message-menu', text: '⋯', title: 'Ações da mensagem',
        attrs: { 'aria-label': 'Ações da mensagem de ' + (author.name || 'Visitante'), 'aria-haspopup': 'menu' },
      });
      const open = (event) => openMessageActions(event, message);
      click(menu, open);
      article.append(menu);
    }
    list.append(article);
  }
  $('chatWelcome').hidden = visible.length > 0 || !room;
  if (pending || nearEnd) scroller.scrollTop = scroller.scrollHeight;
}

// Actions of one message; removing asks first, since it cannot be undone.
function openMessageActions(event, message) {
  const channel = textChannel;
  const key = room;
  const author = (message.profile && message.profile.name) || 'Visitante';
  openMenu(event, [{
    label: 'Remover mensagem', danger: true,
    action: async () => {
      if (!confirm('Remover a mensagem de ' + author + '? Isso não pode ser desfeito.')) return;
      await api('removeMessage', { target: message.id, channel }, key);
      if (key === room) await refreshChat();
    },
  }]);
}

async function sendMessage(event) {
  event.preventDefault();
  const input = $('message');
  const text = input.value.trim();
  if (!text || !room || pendingMessage) return;
  const draft = typeof crypto.randomUUID === 'function' ? crypto.randomUUID().replace(/-/g, '') : randomHex(16);
  const key = room;
  const channel = textChannel;
  pendingMessage = {
    id: await messageIdFor(tabKey, draft), room: key, channel, text, time: Date.now(), pending: true,
    profile: { name: profile.name, bio: profile.bio, color: profile.color, adult: false },
    authorId: identity && identity.id,
  };
  input.value = '';
  if (messageLength) messageLength();
  $('send').disabled = true;
  drawChat();
  try {
    const message = await api('message', { text, channel, draft }, key);
    if (key === room && channel === textChannel && message && !chatMessages.some((m) => m.id === message.id)) {
      chatMessages = chatMessages.concat([message]).sort((a, b) => (a.time || 0) - (b.time || 0)).slice(-100);
    }
  } catch (error) {
    if (!input.value) { input.value = text; if (messageLength) messageLength(); }
    notify(errorText(error));
  } finally {
    pendingMessage = null;
    $('send').disabled = !room || selfTimeout * 1000 > Date.now();
    drawChat();
    refreshChat().catch(() => {});
  }
}

function messageIdFor(key, draft) {
  if (crypto.subtle) return pendingMessageId(key, draft);
  return Promise.resolve(sha256Hex(key + draft).slice(0, 32));
}

function watchChat() {
  if (!sharedMedia || typeof EventSource !== 'function' || !room) return;
  const key = room;
  const source = new EventSource('/chat-events?room=' + encodeURIComponent(key));
  chatEvents = source;
  source.addEventListener('ready', () => { if (chatEvents === source) { chatEventReady = true; refreshChat().catch(() => {}); } });
  source.addEventListener('voice', () => { if (chatEvents === source) refreshRoom().catch(() => {}); });
  source.addEventListener('update', (event) => {
    let channel;
    try { channel = JSON.parse(event.data); } catch { return; }
    if (chatEvents === source && channel === textChannel) refreshChat().catch(() => {});
  });
  source.addEventListener('error', () => { if (chatEvents === source) chatEventReady = false; });
}

function closeChatStream() {
  if (chatEvents) chatEvents.close();
  chatEvents = null;
  chatEventReady = false;
}

// ==== text channels ====
async function openChannel(id) {
  setMobileView('chat');
  if (id === textChannel && chatReadOnce) return;
  textChannel = id;
  resetChat();
  drawChat();
  $('chatTitle').textContent = '# ' + channelName(id);
  lastLists = '';
  renderTextChannels();
  await Promise.all([refreshRoom(), refreshChat()]);
}

function openTextEditor(channel) {
  const editing = !!(channel && channel.id);
  const rows = [{ name: 'name', label: 'Nome', required: true, maxLength: 32, value: editing ? channel.name : '' }];
  if (editing) {
    rows.push({
      type: 'button', label: 'Excluir canal e suas mensagens', className: 'danger',
      onclick: async () => {
        if (!confirm('Excluir o canal “' + channel.name + '” e suas mensagens?')) return;
        closeDialog('editor');
        try {
          await api('deleteText', { channel: channel.id });
          if (textChannel === channel.id) await openChannel('');
          else await refreshRoom();
        } catch (error) { notify(errorText(error)); }
      },
    });
  }
  openEditor(editing ? 'Editar canal de texto' : 'Criar canal de texto', rows, async (values) => {
    await api(editing ? 'editText' : 'newText', { channel: editing ? channel.id : '', name: values.name });
    await refreshRoom();
  });
}

// The actions popover at the pointer or beside the element: entries of {label, action, danger}.
function openMenu(event, entries) {
  const menu = $('channelActions');
  if (typeof menu.showPopover !== 'function') return;
  closeDialog(menu);
  menu.replaceChildren();
  for (const entry of entries) {
    const button = el('button', { type: 'button', text: entry.label, className: entry.danger ? 'danger' : '' });
    click(button, async () => { closeDialog(menu); await entry.action(); });
    menu.append(button);
  }
  menu.showPopover();
  placePopover(menu, event);
  const first = menu.querySelector('button');
  if (first && event && event.type !== 'contextmenu' && event.detail === 0) first.focus();
}

// Channel actions popover, for a text channel ({kind:'text', channel}) or a call ({kind:'call', call}).
function openChannelActions(event, item) {
  const name = item.kind === 'text' ? item.channel.name : item.call;
  const entries = [
    { label: 'Abrir ' + name, action: () => (item.kind === 'text' ? openChannel(item.channel.id) : joinCall(item.call)) },
    { label: 'Convidar para o servidor', action: openInviteDialog },
  ];
  if (rank(roomRole) >= 3 && (item.kind === 'call' || item.channel.id)) {
    entries.push({ label: 'Configurar canal', action: () => (item.kind === 'text' ? openTextEditor(item.channel) : openCallEditor(item.call)) });
  }
  openMenu(event, entries);
}

// Escape in a search field closes its dialog at once instead of first clearing the text.
function closeOnEscape(input, dialog) {
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.isComposing) return;
    event.preventDefault();
    event.stopPropagation();
    closeDialog(dialog);
  });
}

function placePopover(node, event) {
  let x;
  let y;
  if (event && typeof event.clientX === 'number' && (event.clientX || event.clientY)) {
    x = event.clientX; y = event.clientY;
  } else {
    const rect = (event && event.currentTarget && event.currentTarget.getBoundingClientRect)
      ? event.currentTarget.getBoundingClientRect() : { right: 8, top: 8 };
    x = rect.right; y = rect.top;
  }
  const width = node.offsetWidth;
  const height = node.offsetHeight;
  node.style.left = Math.max(8, Math.min(x, innerWidth - width - 8)) + 'px';
  node.style.top = Math.max(8, Math.min(y, innerHeight - height - 8)) + 'px';
}

// ==== channel jump ====
function openChannelJump() {
  if (!identity || !room || document.querySelector('dialog[open]')) return;
  const search = $('channelJumpSearch');
  search.value = '';
  drawJumpResults();
  $('channelJumpDialog').showModal();
  search.focus();
}

function jumpMatches() {
  const query = normalizeSearch($('channelJumpSearch').value);
  return [{ id: '', name: 'geral' }].concat(textChannels).filter((c) => normalizeSearch(c.name).includes(query));
}

function drawJumpResults() {
  const results = $('channelJumpResults');
  results.replaceChildren();
  const matches = jumpMatches();
  if (!matches.length) { results.append(el('p', { className: 'muted', text: 'Nenhum canal encontrado.' })); return; }
  for (const channel of matches) {
    const button = el('button', { type: 'button', text: '# ' + channel.name });
    click(button, async () => { closeDialog('channelJumpDialog'); await openChannel(channel.id); });
    results.append(button);
  }
}

// ==== members ====
async function showMemberProfile(accountId) {
  const user = roomUsers[accountId] || {};
  const dialog = $('memberProfile');
  const fill = (data) => {
    renderAvatar($('memberProfileAvatar'), { name: data.name || user.name, avatar: data.avatar || roomAvatars[accountId], color: data.color });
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
    const data = await getJSON('/profile/' + encodeURIComponent(accountId) + '?room=' + encodeURIComponent(room), 5000, 'Perfil indisponível.');
    if (dialog.open) fill(data || {});
  } catch (error) {
    notify(errorText(error, 'Perfil indisponível.'));
  }
}

function moderationNote(text) { $('moderationFeedback').textContent = text; }

function openMembersDialog() {
  lastMemberList = '';
  renderMemberList();
  const dialog = $('membersDialog');
  if (!dialog.open) dialog.showModal();
}

function renderMemberList() {
  const viewer = rank(roomRole);
  const key = JSON.stringify([room, roomUsers, roomRole, moderation, roomBans, roomPresence, roomAvatars]);
  if (key === lastMemberList) return;
  lastMemberList = key;
  const list = $('memberList');
  list.replaceChildren();
  const users = Object.entries(roomUsers).sort((a, b) => (a[1].name || '').localeCompare(b[1].name || '', 'pt-BR'));
  const me = identity && identity.id;
  const targetRoom = room;
  for (const [id, user] of users) {
    const name = user.name || 'Visitante';
    const row = el('div', { className: 'manage-row', dataset: { account: id } },
      renderAvatar(null, { name, avatar: roomAvatars[id], color: memberColor(id) }),
      presenceDot(roomPresence[id] || 'offline'),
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
          if (room === targetRoom) await refreshRoom();
        } catch (error) {
          select.value = user.role;
          moderationNote(errorText(error));
        }
      });
      row.append(select);
      if (roomRole === 'owner') {
        const transfer = el('button', { type: 'button', text: 'Transferir propriedade' });
        transfer.addEventListener('click', async () => {
          if (!confirm('Transferir a propriedade do servidor para ' + name + '?')) return;
          try {
            await api('transfer', { target: id }, targetRoom);
            moderationNote('');
            if (room === targetRoom) await refreshRoom();
          } catch (error) { moderationNote(errorText(error)); }
        });
        row.append(transfer);
      }
    } else {
      row.append(el('span', { className: 'muted', text: roleNames[user.role] || user.role || '' }));
    }
    const state = moderation[id];
    if (state && state.call) {
      row.append(el('span', { className: 'call-note', text: state.call }));
      const moderate = (label, action, done) => {
        const button = el('button', { type: 'button', text: label, className: action === 'disconnectCall' ? 'danger' : '' });
        button.addEventListener('click', async () => {
          try {
            await api(action, { target: id, call: state.call }, targetRoom);
            moderationNote(done);
            if (room === targetRoom) await refreshRoom();
          } catch (error) { moderationNote(errorText(error)); }
        });
        row.append(button);
      };
      if (state.muted) moderate('Liberar microfone', 'unmuteCall', 'Microfone liberado.');
      else moderate('Silenciar microfone', 'muteCall', 'Microfone silenciado.');
      moderate('Desconectar', 'disconnectCall', 'Pessoa desconectada da chamada.');
    }
    list.append(row);
  }
  const banned = $('bannedList');
  banned.replaceChildren();
  const bans = Object.entries(roomBans || {});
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
            if (room === targetRoom) await refreshRoom();
          } catch (error) { moderationNote(errorText(error)); }
        });
        row.append(lift);
      }
      banned.append(row);
    }
  }
}

// ==== voice channel dialogs ====
function accessOptions() {
  const options = [['', 'Aberta aos membros'], ['moderator', 'Moderador ou acima'], ['admin', 'Administrador ou acima']];
  if (roomRole === 'owner') options.push(['owner', 'Só o dono']);
  return options;
}

function openCallEditor(call) {
  if (!call) {
    openEditor('Criar chamada', [
      { name: 'name', label: 'Nome', required: true, maxLength: 40 },
      { name: 'role', label: 'Quem pode ver e entrar', type: 'select', options: accessOptions(), value: '' },
    ], async (values) => {
      await api('newCall', { name: values.name, role: values.role });
      await refreshRoom();
    });
    return;
  }
  openEditor('Configurar ' + call, [
    { name: 'role', label: 'Quem pode ver e entrar', type: 'select', options: accessOptions(), value: roomPrivate[call] || '' },
    {
      type: 'button', label: 'Excluir esta chamada', className: 'danger',
      onclick: async () => {
        if (!confirm('Excluir a chamada “' + call + '”?')) return;
        closeDialog('editor');
        try {
          await api('deleteCall', { call, role: '' });
          await refreshRoom();
        } catch (error) { notify(errorText(error)); }
      },
    },
  ], async (values) => {
    await api('editCall', { call, role: values.role });
    await refreshRoom();
  });
}

// Plain call list, used until the full voice list script provides renderVoiceChannels.
function drawCallList() {
  const list = $('calls');
  list.replaceChildren();
  for (const call of roomCalls) {
    const people = (callRoster[call] || []).length;
    const row = el('div', { className: 'channel-row' });
    const button = el('button', {
      type: 'button', className: 'channel-button', dataset: { call },
      text: (roomPrivate[call] ? '🔒 ' : '') + call + (people ? ' · ' + people : ''),
      attrs: { 'aria-pressed': String(call === currentCall) },
    });
    click(button, () => joinCall(call));
    withContextMenu(button, (event) => openChannelActions(event, { kind: 'call', call }));
    row.append(button);
    if (rank(roomRole) >= 3) {
      const gear = el('button', { type: 'button', className: 'icon-button', text: '⚙', title: 'Configurar ' + call, attrs: { 'aria-label': 'Configurar ' + call } });
      click(gear, () => openCallEditor(call));
      row.append(gear);
    }
    list.append(row);
    const names = (callRoster[call] || []).map((id) => (roomUsers[id] && roomUsers[id].name) || '').filter(Boolean);
    if (names.length) {
      const box = el('div', { className: 'call-people' });
      for (const id of callRoster[call]) {
        if (!roomUsers[id]) continue;
        box.append(el('div', { className: 'call-person' },
          renderAvatar(el('span', { dataset: { account: id } }), { name: roomUsers[id].name, avatar: roomAvatars[id], color: memberColor(id) }),
          el('span', { text: roomUsers[id].name })));
      }
      list.append(box);
    }
  }
}

// ==== presence ====
function drawOwnStatus() {
  const away = Date.now() - lastActivity > awayAfter;
  presenceDot(ownPresence(presenceMode, away), $('ownStatusDot'));
  $('profileName').textContent = profile.name || 'Visitante';
  renderAvatar($('avatar'), { name: profile.name, avatar: profile.avatar, color: profile.color });
}

function openPresenceEditor() {
  if (!identity) return;
  openEditor('Meu status', [{
    name: 'mode', label: 'Disponibilidade', type: 'select', value: presenceMode,
    options: Object.entries(presenceModes),
  }], async (values) => {
    presenceMode = presenceModes[values.mode] ? values.mode : 'auto';
    writeStore(accountKey('presence'), presenceMode);
    drawOwnStatus();
    await api('presence', {}, room || '');
    lastPresencePing = Date.now();
  });
}

function trackActivity() {
  const mark = () => { lastActivity = Date.now(); };
  for (const name of ['pointerdown', 'pointermove', 'keydown', 'wheel', 'focus']) window.addEventListener(name, mark, { passive: true });
  window.addEventListener('storage', (event) => {
    if (identity && event.key === accountKey('presence')) {
      const mode = readStore(event.key, 'auto');
      presenceMode = presenceModes[mode] ? mode : 'auto';
      drawOwnStatus();
    }
  });
}

// ==== download link, page hide, mobile ====
async function checkWindowsDownload() {
  if (window.chrome && window.chrome.webview) return;
  if (matchMedia('(pointer: coarse)').matches && innerWidth <= 690) return;
  try {
    const release = await getJSON('/release.json', 5000);
    if (release && release.windows === '/download/windows' && /^\d+\.\d+\.\d+$/.test(String(release.version))) {
      for (const link of document.querySelectorAll('.download-windows')) {
        link.hidden = false;
        link.title = 'Tarvelo ' + release.version;
      }
    }
  } catch { /* not offered here */ }
}

function pageHidden() {
  if (typeof stopPing === 'function') { try { stopPing(); } catch { /* ignore */ } }
  if (micTestRunning()) closeLab();
  closeChatStream();
  if (!identity) return;
  try {
    fetch('/api', {
      method: 'POST', keepalive: true, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Tarvelo-Session': tabKey },
      body: JSON.stringify({ action: 'offline', room, presence: presencePayload() }),
    }).catch(() => {});
  } catch { /* ignore */ }
}

function setMobileView(view) {
  document.body.dataset.mobileView = view;
  for (const button of document.querySelectorAll('#mobileViews [data-view]')) {
    button.setAttribute('aria-pressed', String(button.dataset.view === view));
  }
}

function toggleMembersView() {
  if (matchMedia('(max-width: 690px)').matches) document.body.classList.toggle('show-compact-members');
  else document.body.classList.toggle('hide-members');
}

// ==== calls ====
let speakingTimer = 0;
let speakingNow = new Set();
let reconcileChain = Promise.resolve();
let signalQueue = [];          // signals received and not yet handled, in arrival order
const offerPatience = 10000;   // an offer left unanswered this long is withdrawn and made again
let cuePlayer = null;
let cueToken = 0;

function trackOf(kind) {
  if (kind === 'microphone') return mic && mic.stream ? mic.stream.getAudioTracks()[0] || null : null;
  if (kind === 'camera') return webcam ? webcam.getVideoTracks()[0] || null : null;
  if (kind === 'screen') return display ? display.getVideoTracks()[0] || null : null;
  if (kind === 'screenAudio') return display ? display.getAudioTracks()[0] || null : null;
  return null;
}

async function joinCall(name) {
  name = name || '';
  if (changing || name === currentCall) return;
  changing = true;
  roomEpoch++;
  let entered = false;
  try {
    if (name && typeof directCallAnswered === 'function' && directCallAnswered() && typeof endDirectCall === 'function') {
      await endDirectCall();
    }
    signalQueue = [];
    if (name && !sharedMedia && Date.now() - iceReadAt > 3600 * 1000) await refreshIceServers();
    const answer = await api('call', { call: name });
    clearCall(true);
    micLocked = !!(answer && answer.micLocked);
    currentCall = name;
    if (name && sharedMedia) {
      try {
        if (typeof connectShared !== 'function') throw new Error('Não foi possível carregar a mídia compartilhada.');
        await connectShared();
      } catch (error) {
        clearCall(false);
        api('call', { call: '' }).catch(() => {});
        throw error;
      }
    }
    entered = !!name;
    updateControls();
    if (entered) {
      if (typeof startPing === 'function') { try { startPing(); } catch { /* ignore */ } }
      if (!sharedMedia) startSpeaking();
      playCue('join');
      notify('Você entrou em ' + name + '.');
    } else {
      notify('Você saiu da chamada.');
    }
  } finally {
    changing = false;
  }
  if (typeof refreshCallRoster === 'function') { try { refreshCallRoster(); } catch { /* ignore */ } }
  if (entered && !micLocked && name === currentCall) {
    try { await startMic(); } catch (error) {
      notify('Você pode ouvir a chamada. Microfone: ' + errorText(error, 'indisponível.'));
    }
  }
}

function clearCall(cue) {
  if (typeof stopPing === 'function') { try { stopPing(); } catch { /* ignore */ } }
  stopSpeaking();
  if (currentCall && cue) playCue('leave');
  micLocked = false;
  callVersion = '';
  captureEpoch++;
  if (typeof cancelNativeCapture === 'function') { try { cancelNativeCapture(); } catch { /* ignore */ } }
  closeDialog('capturePicker');
  closeDialog('listenerVolume');
  if (typeof closeShared === 'function') { try { closeShared(); } catch { /* ignore */ } }
  if (typeof withdrawScreen === 'function' && identity) { try { withdrawScreen(identity.id); } catch { /* ignore */ } }
  for (const peer of Array.from(peers.values())) closePeer(peer);
  for (const tile of document.querySelectorAll('#streams .local-tile')) tile.remove();
  if (mic) { mic.close(); mic = null; }
  if (webcam) { webcam.getTracks().forEach((t) => t.stop()); webcam = null; }
  if (display) { display.getTracks().forEach((t) => t.stop()); display = null; }
  muted = false;
  talkHeld = false;
  currentCall = '';
  updateControls();
}

// Call part of every room poll answer.
function handleCallAnswer(answer) {
  const moved = answer.movedCall || '';
  if (moved && moved !== currentCall) {
    joinCall(moved).catch((error) => notify(errorText(error)));
    return;
  }
  const calls = Array.isArray(answer.calls) ? answer.calls : [];
  if (currentCall && answer.removedCall === currentCall) {
    clearCall(true);
    notify('Você foi desconectado da chamada pela moderação.');
  } else if (currentCall && !calls.includes(currentCall)) {
    clearCall(true);
    notify('Você não tem mais acesso a essa chamada.');
  } else if (currentCall && ((answer.call || '') !== currentCall || (callVersion && (answer.callVersion || '') !== callVersion))) {
    const name = currentCall;
    clearCall(true);
    joinCall(name).catch((error) => notify(errorText(error)));
    return;
  }
  const locked = !!answer.micLocked;
  if (locked !== micLocked) {
    micLocked = locked;
    if (locked && mic) {
      mic.close();
      mic = null;
      broadcastTracks().catch(() => {});
    }
    if (currentCall) {
      notify(locked ? 'Seu microfone foi silenciado pela moderação.'
        : 'A moderação liberou o microfone. Você pode ligá-lo quando quiser.');
    }
    updateControls();
  }
  callVersion = currentCall ? answer.callVersion || '' : '';
  if (!sharedMedia) reconcileChain = reconcileChain.then(reconcile).catch(() => {});
}

async function startMic() {
  if (micLocked) throw new Error('A moderação silenciou seu microfone nesta chamada.');
  if (!currentCall || !navigator.mediaDevices) throw new Error('Use localhost ou HTTPS para liberar o microfone.');
  const epoch = captureEpoch;
  const chain = await openVoice();
  if (epoch !== captureEpoch || micLocked || !currentCall) { chain.close(); return; }
  const previous = mic;
  mic = chain;
  applyMicMute();
  try { await broadcastTracks(); } finally { if (previous) previous.close(); }
}

function microphoneEnabled() {
  const settings = audioSettings();
  return !micTestRunning() && !muted && !deafened && !micLocked && (!settings.pushToTalk || talkHeld);
}

function applyMicMute() {
  const enabled = microphoneEnabled();
  const track = trackOf('microphone');
  if (track) track.enabled = enabled;
  if (!enabled && identity && speakingNow.has(identity.id)) {
    speakingNow.delete(identity.id);
    markSpeakers(Array.from(speakingNow));
  }
  if (typeof updateDirectMicrophone === 'function') { try { updateDirectMicrophone(); } catch { /* ignore */ } }
}

async function broadcastTracks() {
  updateControls();
  if (sharedMedia) {
    if (typeof syncShared === 'function') await syncShared();
    return;
  }
  let failure = null;
  for (const peer of Array.from(peers.values())) {
    if (peer.closed) continue;
    try {
      await attachTracks(peer);
      await sendSignal(peer, 'media', mediaState());
    } catch (error) { failure = failure || error; }
  }
  if (failure) throw failure;
}

async function toggleMute() {
  if (micLocked || deafened || !currentCall) return;
  if (!mic) {
    await startMic();
    if (mic && !muted) playCue('mic-on');
  } else {
    muted = !muted;
    applyMicMute();
    playCue(muted ? 'mic-off' : 'mic-on');
  }
  updateControls();
}

function toggleDeafen() {
  deafened = !deafened;
  applyMicMute();
  applySoundAll();
  playCue(deafened ? 'deafen' : 'undeafen');
  updateControls();
}

function updateControls() {
  const inCall = !!currentCall;
  const mute = $('mute');
  mute.disabled = !inCall || micLocked || deafened;
  mute.textContent = micLocked ? 'Silenciado pela moderação' : deafened ? 'Microfone silenciado'
    : !mic ? 'Ligar microfone' : muted ? 'Reativar microfone' : 'Silenciar microfone';
  mute.classList.toggle('active', inCall && !!mic && !muted && !deafened && !micLocked);
  const deafen = $('deafen');
  deafen.textContent = deafened ? 'Reativar áudio' : 'Desativar áudio';
  deafen.classList.toggle('active', deafened);
  const camera = $('camera');
  setAvailable(camera, inCall && !!profile.adult, profile.adult ? '' : 'Disponível após declarar 18 anos ou mais no perfil.');
  camera.textContent = webcam ? 'Desligar câmera' : 'Câmera';
  const screen = $('screen');
  screen.disabled = !inCall;
  screen.textContent = display ? 'Parar transmissão' : 'Transmitir';
  $('hangup').disabled = !inCall;
  $('callState').textContent = currentCall || 'Fora de chamada';
  $('indicator').classList.toggle('live', inCall);
  $('modeLabel').textContent = sharedMedia ? 'MÍDIA COMPARTILHADA' : 'TESTE LOCAL · ATÉ 4 POR CHAMADA';
  drawStage();
  if (typeof renderVoiceChannels === 'function') renderVoiceChannels();
  else if (room) drawCallList();
}

function drawStage() {
  // Without a room, the empty state offers what its text asks for.
  $('welcomeActions').hidden = !!(currentCall || room);
  if (currentCall) {
    $('stageTitle').textContent = currentCall;
    let names;
    if (sharedMedia) {
      names = callNames.join(' · ');
      const count = Number(activeCount[currentCall]) || 0;
      if (count > callNames.length && names) names += ' · +' + (count - callNames.length);
    } else {
      names = roster.filter((m) => m.call === currentCall).map((m) => (m.profile && m.profile.name) || 'Visitante').join(' · ');
    }
    $('stageHint').textContent = names || profile.name || 'Visitante';
  } else if (room) {
    $('stageTitle').textContent = 'Escolha uma chamada';
    $('stageHint').textContent = 'Entre numa chamada de voz ou crie uma nova.';
  } else {
    $('stageTitle').textContent = 'Junte a galera';
    $('stageHint').textContent = 'Crie um servidor ou abra um convite para conversar.';
  }
}

// ---- peer-to-peer mesh ----
function mediaState() { return { camera: !!webcam, screen: !!display }; }

function sendSignal(peer, type, data) {
  return api('signal', { to: peer.id, type, data }, peer.room);
}

function createPeer(member) {
  const pc = new RTCPeerConnection({ iceServers: Array.isArray(iceServers) ? iceServers : [] });
  const peer = {
    id: member.id, account: member.accountId || '', name: (member.profile && member.profile.name) || 'Participante',
    room, pc, queue: [], elements: new Map(), media: { camera: false, screen: false }, locked: !!member.micLocked, closed: false,
  };
  pc.addEventListener('icecandidate', (event) => {
    if (event.candidate && !peer.closed) sendSignal(peer, 'ice', event.candidate.toJSON()).catch(() => {});
  });
  pc.addEventListener('connectionstatechange', () => {
    if (!peer.closed && pc.connectionState === 'failed') notify('A mídia perdeu a conexão. Saia e entre novamente na chamada.');
  });
  pc.addEventListener('track', (event) => receiveTrack(peer, event));
  peers.set(peer.id, peer);
  return peer;
}

function closePeer(peer) {
  if (peer.closed) return;
  peer.closed = true;
  if (typeof withdrawScreen === 'function' && peer.account) { try { withdrawScreen(peer.account); } catch { /* ignore */ } }
  try { peer.pc.close(); } catch { /* ignore */ }
  for (const node of peer.elements.values()) node.remove();
  peer.elements.clear();
  if (peers.get(peer.id) === peer) peers.delete(peer.id);
}

async function attachTracks(peer) {
  const transceivers = peer.pc.getTransceivers();
  for (let i = 0; i < mediaKinds.length && i < transceivers.length; i++) {
    await transceivers[i].sender.replaceTrack(trackOf(mediaKinds[i]));
  }
}

function showPeerMedia(peer) {
  const camera = peer.elements.get('camera');
  if (camera) camera.hidden = !peer.media.camera;
  const screen = peer.elements.get('screen');
  if (screen) {
    if (typeof registerScreen === 'function') {
      if (peer.media.screen && !peer.screenShown) {
        peer.screenShown = true;
        const watch = (on) => {
          peer.watching = !!on;
          const sound = peer.elements.get('screenAudio');
          if (sound) { sound.dataset.watching = String(peer.watching); applySound(sound); }
        };
        try { registerScreen({ account: peer.account, name: peer.name, tile: screen, ready: true, watch }); } catch { /* ignore */ }
      } else if (!peer.media.screen && peer.screenShown) {
        peer.screenShown = false;
        try { withdrawScreen(peer.account); } catch { /* ignore */ }
      }
    } else {
      screen.hidden = !peer.media.screen;
    }
  }
}

function receiveTrack(peer, event) {
  if (peer.closed) return;
  const index = peer.pc.getTransceivers().indexOf(event.transceiver);
  const kind = mediaKinds[index];
  if (!kind) return;
  const old = peer.elements.get(kind);
  if (old) old.remove();
  const stream = new MediaStream([event.track]);
  if (kind === 'microphone' || kind === 'screenAudio') {
    const audio = el('audio', { className: 'call-audio', controls: true, autoplay: true, hidden: true, dataset: { kind } });
    if (kind === 'microphone' && peer.account) audio.dataset.account = peer.account;
    if (kind === 'microphone') audio.dataset.channelMuted = String(peer.locked);
    if (kind === 'screenAudio') audio.dataset.watching = String(!!peer.watching);
    audio.dataset.peer = peer.id;
    audio.srcObject = stream;
    peer.elements.set(kind, audio);
    $('streams').append(audio);
    applySound(audio);
    audio.play().catch(() => {
      audio.hidden = false;
      notify('Clique em reproduzir no controle de áudio para ouvir a chamada.');
    });
    return;
  }
  const video = el('video', { autoplay: true, playsInline: true, muted: true });
  video.srcObject = stream;
  const tile = el('figure', { className: 'tile', hidden: true, dataset: { peer: peer.id, kind } },
    video, el('figcaption', { text: peer.name + (kind === 'camera' ? ' · Câmera' : ' · Tela') }));
  peer.elements.set(kind, tile);
  if (kind === 'camera' || typeof registerScreen !== 'function') $('streams').append(tile);
  video.play().catch(() => {});
  showPeerMedia(peer);
}

async function flushCandidates(peer) {
  const queued = peer.queue.splice(0);
  for (const candidate of queued) {
    try { await peer.pc.addIceCandidate(candidate); } catch { /* ignore */ }
  }
}

async function handleSignal(member, signal) {
  let peer = peers.get(member.id);
  if (signal.type === 'reset') { if (peer) closePeer(peer); return; }
  if (signal.type === 'offer' && peer && peer.pc.remoteDescription) { closePeer(peer); peer = null; }
  if (!peer) peer = createPeer(member);
  const pc = peer.pc;
  switch (signal.type) {
    case 'media':
      peer.media = { camera: !!(signal.data && signal.data.camera), screen: !!(signal.data && signal.data.screen) };
      showPeerMedia(peer);
      break;
    case 'ice':
      if (!signal.data) break;
      if (pc.remoteDescription) { try { await pc.addIceCandidate(signal.data); } catch { /* ignore */ } }
      else peer.queue.push(signal.data);
      break;
    case 'offer':
      await pc.setRemoteDescription(signal.data);
      await flushCandidates(peer);
      for (const transceiver of pc.getTransceivers()) transceiver.direction = 'sendrecv';
      await attachTracks(peer);
      await pc.setLocalDescription(await pc.createAnswer());
      await sendSignal(peer, 'answer', pc.localDescription.toJSON());
      await sendSignal(peer, 'media', mediaState());
      break;
    case 'answer':
      if (pc.signalingState !== 'have-local-offer') break;
      await pc.setRemoteDescription(signal.data);
      await flushCandidates(peer);
      break;
    default:
      break;
  }
}

async function negotiate(member) {
  const peer = peers.get(member.id) || createPeer(member);
  const pc = peer.pc;
  if (pc.localDescription || pc.remoteDescription || peer.offering) return;
  peer.offering = true;
  for (const kind of ['audio', 'video', 'video', 'audio']) pc.addTransceiver(kind, { direction: 'sendrecv' });
  await attachTracks(peer);
  await pc.setLocalDescription(await pc.createOffer());
  peer.offeredAt = Date.now();
  await sendSignal(peer, 'offer', pc.localDescription.toJSON());
  await sendSignal(peer, 'media', mediaState());
}

async function reconcile() {
  const epoch = roomEpoch;
  const stale = () => epoch !== roomEpoch || changing;
  if (stale()) return;
  if (!currentCall) {
    signalQueue = [];
    for (const peer of Array.from(peers.values())) closePeer(peer);
    return;
  }
  const wanted = new Map();
  for (const member of roster) {
    if (member.call === currentCall && member.id !== self) wanted.set(member.id, member);
  }
  for (const peer of Array.from(peers.values())) {
    const member = wanted.get(peer.id);
    if (!member) { closePeer(peer); continue; }
    peer.locked = !!member.micLocked;
    if (member.profile && member.profile.name) peer.name = member.profile.name;
    const audio = peer.elements.get('microphone');
    if (audio) { audio.dataset.channelMuted = String(peer.locked); applySound(audio); }
  }
  while (signalQueue.length) {
    if (stale()) return;
    const signal = signalQueue.shift();
    const member = wanted.get(signal.from);
    if (!member) continue;
    try { await handleSignal(member, signal); } catch {
      const peer = peers.get(member.id);
      if (peer) closePeer(peer);
    }
  }
  for (const member of wanted.values()) {
    if (stale()) return;
    if (!(self < member.id)) continue;
    const waiting = peers.get(member.id);
    if (waiting && waiting.pc.signalingState === 'have-local-offer' && Date.now() - waiting.offeredAt > offerPatience) {
      sendSignal(waiting, 'reset', null).catch(() => {});
      closePeer(waiting);
    }
    try { await negotiate(member); } catch {
      const peer = peers.get(member.id);
      if (peer) closePeer(peer);
    }
  }
}

// ---- speaking detection ----
function markSpeakers(accounts) {
  if (typeof showActiveSpeakers === 'function') { showActiveSpeakers(accounts); return; }
  const set = new Set(accounts);
  for (const node of document.querySelectorAll('.avatar[data-account]')) {
    node.classList.toggle('is-speaking', set.has(node.dataset.account));
  }
}

function startSpeaking() {
  stopSpeaking();
  speakingTimer = setInterval(() => {
    const now = performance.timeOrigin + performance.now();
    const speaking = new Set();
    const track = trackOf('microphone');
    if (identity && track && track.enabled && mic && mic.level() > -48) speaking.add(identity.id);
    for (const peer of peers.values()) {
      if (peer.closed || !peer.account || peer.locked || peer.pc.connectionState !== 'connected') continue;
      const transceiver = peer.pc.getTransceivers()[0];
      if (!transceiver || transceiver.receiver.track.muted) continue;
      const heard = transceiver.receiver.getSynchronizationSources()
        .some((source) => now - source.timestamp < 230 && (source.audioLevel || 0) > 0.008);
      if (heard) speaking.add(peer.account);
    }
    const changed = speaking.size !== speakingNow.size || Array.from(speaking).some((id) => !speakingNow.has(id));
    if (changed) { speakingNow = speaking; markSpeakers(Array.from(speaking)); }
  }, 140);
}

function stopSpeaking() {
  clearInterval(speakingTimer);
  speakingTimer = 0;
  if (speakingNow.size) { speakingNow = new Set(); markSpeakers([]); }
}

// ---- sound output ----
function applySound(audio) {
  const settings = audioSettings();
  const kind = audio.dataset.kind;
  const account = audio.dataset.account || '';
  audio.muted = micTestRunning() || deafened || audio.dataset.channelMuted === 'true' ||
    (kind === 'screenAudio' && audio.dataset.watching !== 'true') || (!!account && listenerMutes[account] === true);
  audio.volume = playbackVolume(settings, kind, account ? listenerVolumes[account] : 100, Number(audio.dataset.slider || 100));
  const sink = settings.output || '';
  if (typeof audio.setSinkId === 'function' && audio.sinkId !== sink) {
    audio.setSinkId(sink).catch(() => { if (audio.sinkId) audio.setSinkId('').catch(() => {}); });
  }
}

function applySoundAll() {
  for (const audio of document.querySelectorAll('audio.call-audio')) applySound(audio);
}

function pauseCues() {
  cueToken++;
  if (cuePlayer) cuePlayer.pause();
}

function playCue(name, preview) {
  const settings = audioSettings();
  if (!cueAllowed(name, settings, { testing: micTestRunning(), deafened }, preview)) return;
  const token = ++cueToken;
  if (!cuePlayer) cuePlayer = new Audio();
  const player = cuePlayer;
  player.pause();
  player.src = '/sounds/' + name + '.wav';
  player.volume = cueVolume(settings, preview);
  const sink = settings.output || '';
  const routed = typeof player.setSinkId === 'function' && player.sinkId !== sink
    ? player.setSinkId(sink).catch(() => {}) : Promise.resolve();
  routed.then(() => { if (token === cueToken) player.play().catch(() => {}); });
}

// ---- push to talk ----
function setupPushToTalk() {
  window.addEventListener('keydown', (event) => {
    if (event.code !== 'F8' || event.repeat || !currentCall || !audioSettings().pushToTalk) return;
    event.preventDefault();
    talkHeld = true;
    applyMicMute();
  });
  window.addEventListener('keyup', (event) => {
    if (event.code !== 'F8' || !talkHeld) return;
    talkHeld = false;
    applyMicMute();
  });
  window.addEventListener('blur', () => {
    if (!talkHeld) return;
    talkHeld = false;
    applyMicMute();
  });
}

// ==== start-up ====
function wire() {
  click($('signInTab'), () => setAccountMode('login'));
  click($('registerTab'), () => setAccountMode('register'));
  $('signInTab').addEventListener('keydown', accountTabKey);
  $('registerTab').addEventListener('keydown', accountTabKey);
  guardUnavailable();
  messageLength = watchLength($('message'), $('messageCount'));
  click($('passwordVisibility'), () => setPasswordVisible($('accountPassword').type === 'password'));
  $('accountForm').addEventListener('submit', submitAccount);
  $('editorForm').addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = $('editorForm');
    if (!form.reportValidity()) return;
    const values = editorValues();
    const save = editorSave;
    closeDialog('editor');
    if (!save) return;
    try { await save(values); } catch (error) { notify(errorText(error)); }
  });
  click($('editorCancel'), () => closeDialog('editor'));
  click($('create'), openCreateRoom);
  click($('invite'), openJoinRoom);
  click($('welcomeCreate'), openCreateRoom);
  click($('welcomeJoin'), openJoinRoom);
  click($('copy'), openInviteDialog);
  click($('inviteCopy'), copyInvite);
  click($('newText'), () => openTextEditor(null));
  click($('newCall'), () => openCallEditor(''));
  click($('manageUsers'), () => {
    if (typeof openPreferences === 'function') openPreferences('server', 'members');
    else openMembersDialog();
  });
  click($('presenceControl'), openPresenceEditor);
  click($('channelJump'), openChannelJump);
  click($('toggleMembers'), toggleMembersView);
  for (const button of document.querySelectorAll('#mobileViews [data-view]')) {
    click(button, () => setMobileView(button.dataset.view));
  }
  $('chatForm').addEventListener('submit', (event) => { sendMessage(event).catch((error) => notify(errorText(error))); });
  $('channelJumpSearch').addEventListener('input', drawJumpResults);
  closeOnEscape($('channelJumpSearch'), 'channelJumpDialog');
  $('channelJumpSearch').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const first = jumpMatches()[0];
    closeDialog('channelJumpDialog');
    if (first) openChannel(first.id).catch((error) => notify(errorText(error)));
  });
  window.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'k') {
      event.preventDefault();
      openChannelJump();
    }
  });
  click($('mute'), toggleMute);
  click($('deafen'), toggleDeafen);
  click($('hangup'), () => joinCall(''));
  click($('camera'), () => (typeof toggleVisual === 'function' ? toggleVisual('camera') : undefined));
  click($('screen'), () => (typeof toggleVisual === 'function' ? toggleVisual('screen') : undefined));
  click($('voiceTest'), openLab);
  setupLab();
  setupPushToTalk();
  trackActivity();
  window.addEventListener('pagehide', pageHidden);
  window.addEventListener('pageshow', (event) => { if (event.persisted && identity && room) watchChat(); });
}

async function init() {
  wire();
  setAccountMode('login');
  checkWindowsDownload();
  try {
    const rtc = await getJSON('/rtc.json', 4000);
    iceServers = Array.isArray(rtc && rtc.iceServers) ? rtc.iceServers : [];
    sharedMedia = !!(rtc && rtc.sharedMedia);
    iceReadAt = Date.now();
  } catch { /* peer-to-peer without ICE servers */ }
  updateControls();
  try {
    const account = await accountRequest('me', {});
    if (account && account.id) await enterAccount(account);
  } catch (error) {
    $('accountError').textContent = errorText(error, 'Não foi possível acessar sua conta.');
  }
  poll();
}

document.addEventListener('DOMContentLoaded', () => { init(); });
