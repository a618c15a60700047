// Friends panel: contacts and requests, own tag, direct conversations, and the
// call bar with the direct call's media connection.
import {
  $, accountKey, accountRequest, fillLinkedText, readStore, setAvailable, watchLength, writeStore
} from './page.js';
import { state } from './state.js';
import { micTestRunning, openVoice } from './voice.js';
import { loadMediaSDK } from './camera.js';
import { applySound, joinCall, playCue } from './call.js';

let socialContact = null;
let socialCall = null;
let directVoice = null;
let directVoicePending = '';
let socialPolling = false;
let socialFilter = 'all';
let socialContacts = [];
let socialContactKey = '';
let socialHistoryKey = null;
let nextRing = 0;
let sendingDirectMessage = false;
let directCueMarkers = null;
let directRead = null;         // per friend, the newest incoming message ID seen in its conversation
let directLength = null;       // redraws the direct message field's character count

const SOCIAL_PRESENCE = { online: 'Online', away: 'Ausente', dnd: 'Não perturbe', offline: 'Offline' };

async function socialRequest(action, fields) {
  let response;
  try {
    response = await fetch('/social', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(Object.assign({ action }, fields || {})),
      credentials: 'same-origin',
      signal: AbortSignal.timeout(7000),
    });
  } catch (_) {
    throw new Error('Esta ação está indisponível.');
  }
  let body = null;
  try {
    body = await response.json();
  } catch (_) {
    body = null;
  }
  if (!response.ok) {
    throw new Error((body && typeof body.error === 'string' && body.error) || 'Esta ação está indisponível.');
  }
  return body;
}

function ownPresenceMode() {
  return state.presenceMode || 'auto';
}

function microphoneTestOpen() {
  return micTestRunning();
}

// Whether a direct call is answered (joining a room call ends it first).
export function directCallAnswered() {
  return Boolean(socialCall && socialCall.Accepted);
}

function socialNotice(text) {
  $('socialNotice').textContent = text || '';
}

function socialFailure(error) {
  if ($('socialDialog').open) socialNotice(error && error.message ? error.message : String(error));
}

function contactAvatar(contact) {
  const avatar = document.createElement('span');
  avatar.className = 'avatar';
  const name = String(contact.Name || '');
  const url = String(contact.Avatar || '');
  if (url.startsWith('/art/')) {
    const image = document.createElement('img');
    image.alt = '';
    image.src = url;
    image.addEventListener('error', () => {
      image.remove();
      avatar.textContent = name.slice(0, 1).toUpperCase();
    });
    avatar.append(image);
  } else {
    avatar.textContent = name.slice(0, 1).toUpperCase();
  }
  return avatar;
}

function socialButton(text, handler, className) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = text;
  if (className) button.className = className;
  button.addEventListener('click', async () => {
    try {
      await handler();
    } catch (error) {
      socialNotice(error.message || String(error));
    }
  });
  return button;
}

function contactAction(action, contact) {
  return async () => {
    await socialRequest(action, { target: contact.ID });
    socialNotice('');
    refreshSocial();
  };
}

// Read markers live per account in this browser. The first inbox seen here counts what
// was already there as read, so a new device does not flag old conversations.
function loadDirectRead(contacts) {
  if (directRead) return;
  const stored = readStore(accountKey('directRead'), null);
  if (stored && typeof stored === 'object') {
    directRead = stored;
    return;
  }
  directRead = {};
  for (const contact of contacts) {
    if (contact.State === 'friend' && contact.LastIncoming) directRead[contact.ID] = contact.LastIncoming;
  }
  writeStore(accountKey('directRead'), directRead);
}

function unreadFrom(contact) {
  return contact.State === 'friend' && !!contact.LastIncoming && !!directRead && directRead[contact.ID] !== contact.LastIncoming;
}

function markConversationRead() {
  if (!socialContact || !$('socialDialog').open || !directRead) return;
  const contact = socialContacts.find((c) => c.ID === socialContact.ID);
  if (!contact || !contact.LastIncoming || directRead[contact.ID] === contact.LastIncoming) return;
  directRead[contact.ID] = contact.LastIncoming;
  writeStore(accountKey('directRead'), directRead);
}

function plural(count, one, many) { return count + ' ' + (count === 1 ? one : many); }

// Waiting requests and unread conversations on the "Amigos" button and the "Pedidos" tab.
function drawSocialBadges() {
  const requests = socialContacts.filter((c) => c.State === 'incoming').length;
  const unread = socialContacts.filter(unreadFrom).length;
  const total = requests + unread;
  const badge = $('socialBadge');
  badge.hidden = total === 0;
  badge.textContent = total > 99 ? '99+' : String(total);
  const parts = [];
  if (requests) parts.push(plural(requests, 'pedido de amizade', 'pedidos de amizade'));
  if (unread) parts.push(plural(unread, 'conversa não lida', 'conversas não lidas'));
  $('socialBadgeText').textContent = parts.length ? ', ' + parts.join(' e ') : '';
  $('socialOpen').title = parts.length ? 'Amigos: ' + parts.join(' e ') : 'Amigos';
  const tab = $('socialSections').querySelector('[data-filter="pending"]');
  if (!tab) return;
  let count = tab.querySelector('.count');
  if (!requests) {
    if (count) count.remove();
  } else {
    if (!count) { count = document.createElement('span'); count.className = 'count'; tab.append(count); }
    count.textContent = String(requests);
  }
}

function visibleContacts() {
  if (socialFilter === 'available') {
    return socialContacts.filter((c) => c.State === 'friend' && ['online', 'away', 'dnd'].includes(c.Presence));
  }
  if (socialFilter === 'pending') return socialContacts.filter((c) => c.State === 'incoming' || c.State === 'outgoing');
  return socialContacts.filter((c) => c.State === 'friend');
}

function drawContacts() {
  const key = JSON.stringify([socialFilter, socialContacts.map((c) => [c.ID, c.Name, c.Avatar, c.State, c.Presence, unreadFrom(c)])]);
  if (key === socialContactKey) return;
  socialContactKey = key;
  const list = $('socialContacts');
  list.replaceChildren();
  $('socialAdd').hidden = socialFilter !== 'add';
  list.hidden = socialFilter === 'add';
  if (socialFilter === 'add') return;
  const shown = visibleContacts();
  if (!shown.length) {
    const empty = document.createElement('div');
    empty.className = 'social-empty';
    const waiting = socialContacts.filter((c) => c.State === 'incoming').length;
    const text = document.createElement('p');
    if (socialFilter === 'all' && waiting) {
      // Nobody to list yet, but someone is waiting for an answer.
      text.textContent = waiting === 1 ? 'Você tem 1 pedido de amizade esperando resposta.'
        : 'Você tem ' + waiting + ' pedidos de amizade esperando resposta.';
      empty.append(text, socialButton('Ver pedidos', () => setSocialFilter('pending'), 'primary'));
    } else {
      text.textContent = socialFilter === 'available' ? 'Nenhum amigo online agora.'
        : socialFilter === 'pending' ? 'Nenhum pedido pendente.' : 'Você ainda não adicionou ninguém.';
      empty.append(text);
    }
    list.append(empty);
    return;
  }
  for (const contact of shown) {
    const row = document.createElement('div');
    row.className = 'social-contact';
    row.dataset.state = contact.State;
    const info = document.createElement('div');
    info.className = 'social-contact-info';
    const name = document.createElement('strong');
    name.textContent = contact.Name;
    info.append(name);
    const actions = document.createElement('div');
    actions.className = 'social-contact-actions';
    if (contact.State === 'friend') {
      const presence = document.createElement('span');
      presence.className = 'social-presence';
      presence.dataset.presence = contact.Presence || 'offline';
      presence.textContent = SOCIAL_PRESENCE[contact.Presence] || 'Offline';
      info.append(presence);
      if (unreadFrom(contact)) {
        const mark = document.createElement('span');
        mark.className = 'social-unread';
        mark.textContent = 'Nova mensagem';
        info.append(mark);
      }
      actions.append(socialButton('Conversar', () => openConversation(contact)));
    } else if (contact.State === 'incoming') {
      actions.append(socialButton('Aceitar', contactAction('acceptFriend', contact), 'primary'),
        socialButton('Recusar', contactAction('declineFriend', contact)));
    } else {
      const label = document.createElement('span');
      label.className = 'social-presence';
      label.textContent = 'Pedido enviado';
      info.append(label);
      actions.append(socialButton('Cancelar', contactAction('cancelFriend', contact)));
    }
    row.append(contactAvatar(contact), info, actions);
    list.append(row);
  }
}

function setSocialFilter(filter) {
  socialFilter = filter;
  for (const button of $('socialSections').querySelectorAll('[data-filter]')) {
    button.setAttribute('aria-pressed', String(button.dataset.filter === filter));
  }
  socialContactKey = '';
  drawContacts();
}

function openConversation(contact) {
  socialContact = { ID: contact.ID, Name: contact.Name };
  socialHistoryKey = null;
  $('directHistory').replaceChildren();
  $('directMessage').value = '';
  if (directLength) directLength();
  $('directTitle').textContent = contact.Name;
  $('directConversation').hidden = false;
  $('socialDialog').scrollTop = 0;
  refreshSocial();
}

async function refreshHistory() {
  const contact = socialContact;
  if (!contact || !$('socialDialog').open) return;
  const messages = await socialRequest('history', { target: contact.ID });
  if (socialContact !== contact) return;
  const list = Array.isArray(messages) ? messages : [];
  const last = list.length ? String(list[list.length - 1].ID) : '';
  if (last === socialHistoryKey) return;
  socialHistoryKey = last;
  const pane = $('directHistory');
  pane.replaceChildren();
  for (const message of list) {
    const entry = document.createElement('div');
    entry.className = 'direct-entry';
    const mine = state.identity && message.From === state.identity.id;
    if (mine) entry.classList.add('mine');
    const sender = document.createElement('strong');
    sender.textContent = mine ? 'Você' : contact.Name;
    const text = document.createElement('p');
    fillLinkedText(text, String(message.Text || ''));
    entry.append(sender, text);
    pane.append(entry);
  }
  pane.scrollTop = pane.scrollHeight;
}

function callOther(call) {
  return state.identity && call.From === state.identity.id ? call.To : call.From;
}

function contactName(id) {
  const contact = socialContacts.find((c) => c.ID === id);
  return contact ? contact.Name : '';
}

function drawCallBar() {
  const bar = $('directCallAlert');
  const call = socialCall;
  if (!call) {
    bar.hidden = true;
    return;
  }
  const incoming = state.identity && call.To === state.identity.id;
  const name = contactName(callOther(call));
  let title;
  if (call.Accepted) title = 'Ligação com ' + name;
  else if (incoming) title = name + ' está ligando';
  else title = 'Chamando ' + name + '…';
  if (call.Accepted && directVoice && directVoice.callId === call.ID && directVoice.micFailed) {
    title += ' · microfone indisponível';
  }
  $('directCallTitle').textContent = title;
  $('directAccept').hidden = !(incoming && !call.Accepted);
  $('directMute').hidden = !call.Accepted;
  $('directEnd').textContent = call.Accepted ? 'Desligar' : incoming ? 'Recusar' : 'Cancelar';
  bar.hidden = false;
}

export async function refreshSocial() {
  if (!state.identity || socialPolling) return;
  const account = state.identity.id;
  socialPolling = true;
  try {
    const inbox = await socialRequest('inbox');
    if (!state.identity || state.identity.id !== account) return;
    const call = inbox && inbox.call && inbox.call.ID ? inbox.call : null;
    if ((call ? call.ID : '') !== (socialCall ? socialCall.ID : '')) nextRing = 0;
    const voice = Boolean(inbox && inbox.voiceAvailable);
    // The title is the short reason; a tap also says what to do instead.
    setAvailable($('directRing'), voice && !call, voice ? '' : 'Ligações particulares precisam do servidor de voz. ' +
      'Quem administra esta instância pode configurar um; até lá, conversem numa chamada de voz de um servidor em comum.');
    if (!voice) $('directRing').title = 'Ligações particulares precisam do servidor de voz.';

    const contacts = inbox && Array.isArray(inbox.contacts) ? inbox.contacts : [];
    const markers = new Map();
    for (const contact of contacts) {
      if (contact.State === 'friend') markers.set(contact.ID, contact.LastIncoming || '');
    }
    let fresh = false;
    if (directCueMarkers) {
      for (const [id, last] of markers) {
        if (directCueMarkers.has(id) && directCueMarkers.get(id) !== last) fresh = true;
      }
    }
    if (fresh && ownPresenceMode() !== 'dnd') playCue('direct-message');
    directCueMarkers = markers;
    socialContacts = contacts;
    loadDirectRead(contacts);
    markConversationRead();
    drawSocialBadges();
    drawContacts();

    socialCall = call;
    if (!call) {
      closeDirectVoice();
      nextRing = 0;
      drawCallBar();
    } else {
      drawCallBar();
      const incoming = call.To === state.identity.id;
      const target = callOther(call);
      if (incoming && !call.Accepted && Date.now() >= nextRing) {
        if (ownPresenceMode() !== 'dnd') playCue('incoming-call');
        nextRing = Date.now() + 3000;
      }
      if (!incoming || call.Accepted) {
        socialRequest('keepCall', { target, call: call.ID }).catch(() => {});
      }
      if (call.Accepted && !(directVoice && directVoice.callId === call.ID) && directVoicePending !== call.ID) {
        startDirectVoice(call, target);
      }
    }
    await refreshHistory();
  } catch (error) {
    socialFailure(error);
  } finally {
    socialPolling = false;
  }
}

function chainTrack(chain) {
  if (!chain) return undefined;
  const stream = chain.stream || chain;
  return stream && typeof stream.getAudioTracks === 'function' ? stream.getAudioTracks()[0] : undefined;
}

function toggleDirectMute() {
  if (!directVoice) return;
  directVoice.muted = !directVoice.muted;
  $('directMute').textContent = directVoice.muted ? 'Reativar microfone' : 'Silenciar';
  updateDirectMicrophone();
}

export function updateDirectMicrophone() {
  const voice = directVoice;
  if (!voice) return;
  const track = chainTrack(voice.chain);
  if (track) {
    track.enabled = !voice.muted && !state.deafened && !microphoneTestOpen();
  }
}

async function startDirectVoice(call, target) {
  directVoicePending = call.ID;
  let voice = null;
  try {
    if (state.currentCall) await joinCall('');
    const SDK = await loadMediaSDK();
    const answer = await socialRequest('callToken', { target, call: call.ID });
    if (!socialCall || socialCall.ID !== call.ID) return;
    const room = new SDK.Room();
    voice = { room, callId: call.ID, audios: new Set(), muted: false, chain: null, micFailed: false };
    closeDirectVoice();
    directVoice = voice;
    room.on(SDK.RoomEvent.TrackSubscribed, (track) => {
      if (directVoice !== voice || track.kind !== 'audio') return;
      const element = track.attach();
      element.hidden = true;
      element.className = 'call-audio direct-audio';
      element.dataset.kind = 'direct';
      voice.audios.add(element);
      document.body.append(element);
      applySound(element);
      const started = element.play();
      if (started && typeof started.catch === 'function') {
        started.catch(() => {
          element.hidden = false;
          element.controls = true;
        });
      }
    });
    room.on(SDK.RoomEvent.Disconnected, () => {
      if (directVoice === voice) endDirectCall();
    });
    await room.connect(answer.url, answer.token);
    if (directVoice !== voice) {
      room.disconnect();
      return;
    }
    try {
      const chain = await openVoice();
      if (directVoice !== voice) {
        if (chain && typeof chain.close === 'function') chain.close();
        return;
      }
      voice.chain = chain;
      updateDirectMicrophone();
      await room.localParticipant.publishTrack(chainTrack(chain), { source: 'microphone' });
    } catch (_) {
      voice.micFailed = true;
      drawCallBar();
    }
  } catch (error) {
    if (socialCall && socialCall.ID === call.ID) {
      await endDirectCall();
      socialNotice(error.message || String(error));
    } else if (voice && directVoice === voice) {
      closeDirectVoice();
    }
  } finally {
    if (directVoicePending === call.ID) directVoicePending = '';
  }
}

function closeDirectVoice() {
  const voice = directVoice;
  directVoice = null;
  $('directMute').textContent = 'Silenciar';
  if (!voice) return;
  if (voice.chain && typeof voice.chain.close === 'function') {
    try { voice.chain.close(); } catch (_) { /* closed */ }
  }
  for (const element of voice.audios) element.remove();
  voice.audios.clear();
  try {
    const done = voice.room.disconnect();
    if (done && typeof done.catch === 'function') done.catch(() => {});
  } catch (_) {
    // already gone
  }
}

export async function endDirectCall() {
  const call = socialCall;
  socialCall = null;
  if (call && state.identity) {
    try {
      await socialRequest('endCall', { target: callOther(call), call: call.ID });
    } catch (_) {
      // the call ends on its own when nobody keeps it
    }
  }
  $('directCallAlert').hidden = true;
  closeDirectVoice();
  refreshSocial();
}

export function resetSocial() {
  socialCall = null;
  socialContact = null;
  $('directCallAlert').hidden = true;
  $('directConversation').hidden = true;
  const dialog = $('socialDialog');
  if (dialog.open) dialog.close();
  $('directHistory').replaceChildren();
  $('socialContacts').replaceChildren();
  socialContactKey = '';
  socialHistoryKey = null;
  socialContacts = [];
  directCueMarkers = null;
  directRead = null;
  drawSocialBadges();
  nextRing = 0;
  setSocialFilter('all');
  closeDirectVoice();
}

function openSocial() {
  if (!state.identity) return;
  $('myFriendName').value = state.identity.name || '';
  $('myFriendTag').value = state.identity.tag || '';
  const dialog = $('socialDialog');
  if (!dialog.open) dialog.show();
  if (!state.identity.tag) {
    setSocialFilter('add');
    $('myFriendTag').focus();
  }
  refreshSocial();
}

// Escape closes the panel when it is the topmost layer (it is not modal, so the
// browser leaves that to the page).
function socialEscape(event) {
  if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
  const dialog = $('socialDialog');
  if (!dialog.open || document.querySelector('dialog:modal, [popover]:popover-open')) return;
  event.preventDefault();
  dialog.close();
}

export function setupSocial() {
  $('socialOpen').addEventListener('click', openSocial);
  document.addEventListener('keydown', socialEscape);
  directLength = watchLength($('directMessage'), $('directCount'));
  $('socialClose').addEventListener('click', () => $('socialDialog').close());
  for (const button of $('socialSections').querySelectorAll('[data-filter]')) {
    button.addEventListener('click', () => setSocialFilter(button.dataset.filter));
  }
  $('socialRequestForm').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await socialRequest('request', { name: $('friendName').value.trim(), tag: $('friendTag').value });
      socialNotice('');
      $('socialRequestForm').reset();
      refreshSocial();
    } catch (error) {
      socialNotice(error.message);
    }
  });
  $('socialCopy').addEventListener('click', async () => {
    if (!state.identity || !state.identity.tag) {
      socialNotice('Escolha e salve sua tag primeiro.');
      $('myFriendTag').focus();
      return;
    }
    try {
      await navigator.clipboard.writeText(state.identity.name + '#' + state.identity.tag);
      socialNotice('Nome e tag copiados.');
    } catch (error) {
      socialNotice(error.message || String(error));
    }
  });
  $('myTagForm').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      const account = await accountRequest('setTag', { tag: $('myFriendTag').value });
      if (state.identity && account && typeof account.tag === 'string') state.identity.tag = account.tag;
      socialNotice('Seu endereço de amizade é ' + state.identity.name + '#' + state.identity.tag + '.');
    } catch (error) {
      socialNotice(error.message);
    }
  });
  $('directForm').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('directMessage');
    const text = input.value.trim();
    const contact = socialContact;
    if (!text || !contact || sendingDirectMessage) return;
    sendingDirectMessage = true;
    try {
      await socialRequest('message', { target: contact.ID, text });
      if (input.value.trim() === text) { input.value = ''; if (directLength) directLength(); }
      await refreshHistory();
    } catch (error) {
      socialNotice(error.message);
    } finally {
      sendingDirectMessage = false;
    }
  });
  $('directRing').addEventListener('click', async () => {
    if (!socialContact) return;
    try {
      await socialRequest('ring', { target: socialContact.ID });
      refreshSocial();
    } catch (error) {
      socialNotice(error.message);
    }
  });
  $('directAccept').addEventListener('click', async () => {
    const call = socialCall;
    if (!call) return;
    const dialog = $('socialDialog');
    if (!dialog.open) dialog.show();
    const caller = call.From;
    const name = $('directCallTitle').textContent.replace(/ está ligando$/, '');
    openConversation({ ID: caller, Name: name });
    try {
      await socialRequest('acceptCall', { target: caller, call: call.ID });
      refreshSocial();
    } catch (error) {
      socialNotice(error.message);
    }
  });
  $('directMute').addEventListener('click', toggleDirectMute);
  $('directEnd').addEventListener('click', () => endDirectCall());
}
