// Chat of a text channel, the text channel editor and menus, and the channel jump.
import {
  channelMessageArrived, errorText, normalizeSearch, pendingMessageId, randomHex, rank, sha256Hex,
  readableColor, validColor
} from './util.js';
import {
  $, api, click, closeDialog, el, fillLinkedText, getJSON, notify, openEditor, watchLength
} from './page.js';
import { state } from './state.js';
import { channelName, openInviteDialog, refreshRoom } from './rooms.js';
import { joinCall, openCallEditor, playCue } from './call.js';
import { renderTextChannels } from './sidebar.js';
import { setMobileView } from './presence.js';

let messageLength = null;     // redraws the message field's character count

// ==== chat ====
export function resetChat() {
  state.chatRequest++;
  state.chatMessages = [];
  state.chatReadOnce = false;
  state.lastMessages = '';
}

export async function refreshChat() {
  if (!state.room || !state.identity) return;
  const id = ++state.chatRequest;
  const key = state.room;
  const channel = state.textChannel;
  state.lastChatRead = Date.now();
  const stale = () => id !== state.chatRequest || key !== state.room || channel !== state.textChannel;
  let list;
  try {
    list = await getJSON('/chat?room=' + encodeURIComponent(key) + '&channel=' + encodeURIComponent(channel), 5000);
  } catch (error) {
    // A read of a room or channel left meanwhile (a kick or ban among them) says nothing.
    if (stale()) return;
    throw error;
  }
  if (stale()) return;
  const messages = Array.isArray(list) ? list : [];
  if (state.chatReadOnce && state.presenceMode !== 'dnd' && channelMessageArrived(state.chatMessages, messages, state.identity && state.identity.id)) {
    playCue('channel-message');
  }
  state.chatMessages = messages;
  state.chatReadOnce = true;
  drawChat();
}

function messageTime(time) {
  return new Date(Number(time) || 0).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

export function drawChat() {
  const visible = state.chatMessages.slice();
  const pending = state.pendingMessage && state.pendingMessage.room === state.room && state.pendingMessage.channel === state.textChannel &&
    !visible.some((m) => m.id === state.pendingMessage.id) ? state.pendingMessage : null;
  if (pending) visible.push(pending);
  const behind = nameBackgrounds();
  const key = JSON.stringify([state.room, state.textChannel, state.roomRole, behind, visible.map((m) => [m.id, m.time, m.text, m.profile, m.bot, !!m.pending])]);
  if (key === state.lastMessages) return;
  state.lastMessages = key;
  const list = $('messages');
  const scroller = list.parentElement;
  const nearEnd = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= 65;
  const moderator = rank(state.roomRole) >= 2;
  list.replaceChildren();
  for (const message of visible) {
    const author = message.profile || {};
    const name = el('span', { className: 'message-author', text: author.name || 'Visitante', title: author.bio || '' });
    // The chosen hue, lightened or darkened until the name reads on the chat.
    name.style.color = readableColor(validColor(author.color, '#eef2ed'), behind, 4.6);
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
  $('chatWelcome').hidden = visible.length > 0 || !state.room;
  if (pending || nearEnd) scroller.scrollTop = scroller.scrollHeight;
}

// Actions of one message; removing asks first, since it cannot be undone.
function openMessageActions(event, message) {
  const channel = state.textChannel;
  const key = state.room;
  const author = (message.profile && message.profile.name) || 'Visitante';
  openMenu(event, [{
    label: 'Remover mensagem', danger: true,
    action: async () => {
      if (!confirm('Remover a mensagem de ' + author + '? Isso não pode ser desfeito.')) return;
      await api('removeMessage', { target: message.id, channel }, key);
      if (key === state.room) await refreshChat();
    },
  }]);
}

// The message box: counts its characters as they are typed, grows with its lines (up to
// its maximum height), sends on Enter and breaks the line on Shift+Enter.
export function watchMessageLength() {
  const input = $('message');
  messageLength = watchLength(input, $('messageCount'));
  input.addEventListener('input', fitMessageBox);
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    $('chatForm').requestSubmit();
  });
}

function fitMessageBox() {
  const input = $('message');
  input.style.height = '';
  if (input.scrollHeight > input.clientHeight) input.style.height = (input.scrollHeight + input.offsetHeight - input.clientHeight) + 'px';
}

export async function sendMessage(event) {
  event.preventDefault();
  const input = $('message');
  const text = input.value.trim();
  if (!text || !state.room || state.pendingMessage) return;
  const draft = typeof crypto.randomUUID === 'function' ? crypto.randomUUID().replace(/-/g, '') : randomHex(16);
  const key = state.room;
  const channel = state.textChannel;
  state.pendingMessage = {
    id: await messageIdFor(state.tabKey, draft), room: key, channel, text, time: Date.now(), pending: true,
    profile: { name: state.profile.name, bio: state.profile.bio, color: state.profile.color, adult: false },
    authorId: state.identity && state.identity.id,
  };
  input.value = '';
  if (messageLength) messageLength();
  fitMessageBox();
  $('send').disabled = true;
  drawChat();
  try {
    const message = await api('message', { text, channel, draft }, key);
    if (key === state.room && channel === state.textChannel && message && !state.chatMessages.some((m) => m.id === message.id)) {
      state.chatMessages = state.chatMessages.concat([message]).sort((a, b) => (a.time || 0) - (b.time || 0)).slice(-100);
    }
  } catch (error) {
    if (!input.value) { input.value = text; if (messageLength) messageLength(); fitMessageBox(); }
    notify(errorText(error));
  } finally {
    state.pendingMessage = null;
    $('send').disabled = !state.room || state.selfTimeout * 1000 > Date.now();
    drawChat();
    refreshChat().catch(() => {});
  }
}

function messageIdFor(key, draft) {
  if (crypto.subtle) return pendingMessageId(key, draft);
  return Promise.resolve(sha256Hex(key + draft).slice(0, 32));
}

export function watchChat() {
  if (!state.sharedMedia || typeof EventSource !== 'function' || !state.room) return;
  const key = state.room;
  const source = new EventSource('/chat-events?room=' + encodeURIComponent(key));
  state.chatEvents = source;
  source.addEventListener('ready', () => { if (state.chatEvents === source) { state.chatEventReady = true; refreshChat().catch(() => {}); } });
  source.addEventListener('voice', () => { if (state.chatEvents === source) refreshRoom().catch(() => {}); });
  source.addEventListener('update', (event) => {
    let channel;
    try { channel = JSON.parse(event.data); } catch { return; }
    if (state.chatEvents === source && channel === state.textChannel) refreshChat().catch(() => {});
  });
  source.addEventListener('error', () => { if (state.chatEvents === source) state.chatEventReady = false; });
}

export function closeChatStream() {
  if (state.chatEvents) state.chatEvents.close();
  state.chatEvents = null;
  state.chatEventReady = false;
}

// ==== text channels ====
export async function openChannel(id) {
  setMobileView('chat');
  if (id === state.textChannel && state.chatReadOnce) return;
  state.textChannel = id;
  resetChat();
  drawChat();
  $('chatTitle').textContent = '# ' + channelName(id);
  state.lastLists = '';
  renderTextChannels();
  await Promise.all([refreshRoom(), refreshChat()]);
}

export function openTextEditor(channel) {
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
          if (state.textChannel === channel.id) await openChannel('');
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
export function openChannelActions(event, item) {
  const name = item.kind === 'text' ? item.channel.name : item.call;
  const entries = [
    { label: 'Abrir ' + name, action: () => (item.kind === 'text' ? openChannel(item.channel.id) : joinCall(item.call)) },
    { label: 'Convidar para o servidor', action: openInviteDialog },
  ];
  if (rank(state.roomRole) >= 3 && (item.kind === 'call' || item.channel.id)) {
    entries.push({ label: 'Configurar canal', action: () => (item.kind === 'text' ? openTextEditor(item.channel) : openCallEditor(item.call)) });
  }
  openMenu(event, entries);
}

// Escape in a search field closes its dialog at once; with clearFirst, a field with text
// is emptied first.
export function closeOnEscape(input, dialog, clearFirst) {
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.isComposing) return;
    event.preventDefault();
    event.stopPropagation();
    if (clearFirst && input.value) {
      input.value = '';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return;
    }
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

// What the author names are drawn on: the chat's own background and the hovered row's.
function nameBackgrounds() {
  const colors = [];
  for (let node = $('messages'); node; node = node.parentElement) {
    const color = getComputedStyle(node).backgroundColor;
    if (color && color !== 'transparent' && !/^rgba\(.*,\s*0\)$/.test(color)) { colors.push(color); break; }
  }
  const panel = getComputedStyle(document.body).getPropertyValue('--panel').trim();
  if (panel) colors.push(panel);
  return colors;
}

// ==== channel jump ====
export function openChannelJump() {
  if (!state.identity || !state.room || document.querySelector('dialog[open]')) return;
  const search = $('channelJumpSearch');
  search.value = '';
  drawJumpResults();
  $('channelJumpDialog').showModal();
  search.focus();
}

export function jumpMatches() {
  const query = normalizeSearch($('channelJumpSearch').value);
  return [{ id: '', name: 'geral' }].concat(state.textChannels).filter((c) => normalizeSearch(c.name).includes(query));
}

export function drawJumpResults() {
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
