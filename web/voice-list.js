// The voice channel list with its participants, speaking marks and the call roster.
import { rank } from './util.js';
import { $, audioSettings, el, renderAvatar } from './page.js';
import { state } from './state.js';
import { openScreenViewer, screenEntries, screenIsShared } from './screen-viewer.js';
import { openChannelActions } from './chat.js';
import { joinCall, playCue } from './call.js';
import { showMemberProfile } from './sidebar.js';
import { actionButton, reportError } from './preferences.js';
import { openCallEditorFor } from './server-settings.js';
import { openParticipantMenu } from './participant-menu.js';

// ---- voice channel list ----

let rosterUsers = {};
let speakingAccounts = new Set();
let voiceListKey = '';
let voiceLastCall = '';
let voiceLastMembers = new Set();

export function voiceDirectory() {
  return Object.assign({}, rosterUsers, state.roomUsers || {});
}

export async function refreshCallRoster() {
  const asked = state.room;
  if (!asked) return;
  let answer;
  try {
    const response = await fetch('/call-roster?room=' + encodeURIComponent(asked), {
      credentials: 'same-origin', signal: AbortSignal.timeout(5000),
    });
    if (!response.ok) return;
    answer = await response.json();
  } catch (_) {
    return;
  }
  if (state.room !== asked || !answer) return;
  state.callRoster = answer.people && typeof answer.people === 'object' ? answer.people : {};
  rosterUsers = Object.assign({}, rosterUsers, answer.users || {});
  if (state.roomAvatars && answer.avatars) Object.assign(state.roomAvatars, answer.avatars);
  renderVoiceChannels();
}

export function listenerMuted(account) {
  return Boolean(state.listenerMutes && state.listenerMutes[account]);
}

export function listenerVolumeOf(account) {
  const stored = state.listenerVolumes ? Number(state.listenerVolumes[account]) : NaN;
  if (!Number.isFinite(stored)) return 100;
  return Math.max(0, Math.min(100, stored));
}

function voiceAvatar(account, name, speaking) {
  const avatar = renderAvatar(el('span', { className: 'avatar small' }), { name, avatar: state.roomAvatars[account] });
  if (speaking) {
    avatar.dataset.speaker = account;
    avatar.classList.toggle('is-speaking', speakingAccounts.has(account));
  }
  return avatar;
}

function callPaused() {
  return Number(state.selfTimeout) * 1000 > Date.now();
}

// Peer-to-peer calls hold four tabs, not four people: tabs per call and per person in it.
const callTabLimit = 4;
export function callTabs() {
  const tabs = {};
  if (state.sharedMedia) return tabs;
  for (const member of Array.isArray(state.roster) ? state.roster : []) {
    if (!member.call) continue;
    const call = tabs[member.call] || (tabs[member.call] = { total: 0, people: {} });
    call.total++;
    call.people[member.accountId] = (call.people[member.accountId] || 0) + 1;
  }
  return tabs;
}

function participantMenuKey(event) {
  return event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey);
}

export function renderVoiceChannels() {
  const list = $('calls');
  if (!list) return;
  const calls = Array.isArray(state.roomCalls) ? state.roomCalls : [];
  const roster = state.callRoster || {};
  const own = (state.currentCall) || '';
  const me = state.identity ? state.identity.id : '';

  const members = new Set(own ? roster[own] || [] : []);
  if (own && own === voiceLastCall && voiceLastMembers.has(me)) {
    for (const account of members) {
      if (account !== me && !voiceLastMembers.has(account)) {
        playCue('peer-join');
        break;
      }
    }
  }
  voiceLastCall = own;
  voiceLastMembers = members;

  const directory = voiceDirectory();
  const screens = Array.from(screenEntries.keys()).sort();
  const tabs = callTabs();
  const key = JSON.stringify([state.room, own, calls, state.roomRole, state.roomPrivate || {},
    roster, directory, state.roomAvatars || {},
    state.listenerMutes || {}, screens, callPaused(), tabs]);
  if (key === voiceListKey) return;
  voiceListKey = key;

  const privateCalls = state.roomPrivate || {};
  const paused = callPaused();
  if (!state.room) return; // the empty view keeps its own text
  const admin = rank(state.roomRole) >= 3;
  // A redraw keeps the keyboard focus on the same call or person.
  const focused = list.contains(document.activeElement) ? document.activeElement : null;
  const focusKey = focused ? [focused.className, focused.dataset.call || '', focused.dataset.account || ''].join('|') : '';
  list.replaceChildren();
  for (const call of calls) {
    const block = el('div', { className: 'voice-channel' });
    const head = el('div', { className: 'voice-channel-head' });
    const people = Array.isArray(roster[call]) ? roster[call] : [];
    const button = el('button', { className: 'voice-channel-button' });
    button.type = 'button';
    button.dataset.call = call;
    if (privateCalls[call]) button.append(el('span', { className: 'voice-lock', text: '🔒 ' }));
    button.append(el('span', { className: 'voice-channel-name', text: call }));
    if (people.length) button.append(el('span', { className: 'voice-count', text: String(people.length) }));
    const full = tabs[call] && tabs[call].total >= callTabLimit;
    if (full) {
      button.append(el('span', { className: 'voice-full', text: 'cheia', title: 'As ' + callTabLimit + ' vagas estão ocupadas: cada aba aberta ocupa uma.' }),
        el('span', { className: 'visually-hidden', text: ', as ' + callTabLimit + ' vagas ocupadas' }));
    }
    button.setAttribute('aria-pressed', String(call === own));
    button.disabled = paused && call !== own;
    button.addEventListener('click', async () => {
      try {
        if (call === own) return;
        if (audioSettings().confirmVoiceSwitch && own && !window.confirm('Trocar para a chamada “' + call + '”?')) return;
        await joinCall(call);
      } catch (error) {
        reportError(error);
      }
    });
    const channelMenu = (event) => {
      event.preventDefault();
      openChannelActions(event, { kind: 'call', call });
    };
    button.addEventListener('contextmenu', channelMenu);
    button.addEventListener('keydown', (event) => { if (participantMenuKey(event)) channelMenu(event); });
    head.append(button);
    if (admin) {
      const gear = actionButton('⚙', () => openCallEditorFor(call), 'icon-button');
      gear.setAttribute('aria-label', 'Configurar ' + call);
      gear.title = 'Configurar ' + call;
      head.append(gear);
    }
    block.append(head);
    const rows = el('div', { className: 'voice-people' });
    for (const account of people) {
      const user = directory[account];
      if (!user) continue;
      const name = user.name || user.Name || 'Participante';
      const row = el('div', { className: 'voice-person' });
      const person = el('button', { className: 'voice-person-button' });
      person.type = 'button';
      person.dataset.account = account;
      person.dataset.call = call;
      person.append(voiceAvatar(account, name, call === own), el('span', { className: 'voice-person-name', text: name }),
        el('span', { className: 'visually-hidden', text: ', na chamada ' + call }));
      const open = tabs[call] ? tabs[call].people[account] || 0 : 0;
      if (open > 1) person.append(el('span', { className: 'voice-tabs', text: open + ' abas' }));
      if (listenerMuted(account)) person.append(el('span', { className: 'voice-muted', text: 'Silenciado' }));
      person.addEventListener('click', () => showMemberProfile(account));
      person.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        openParticipantMenu(account, call, event);
      });
      person.addEventListener('keydown', (event) => {
        if (!participantMenuKey(event)) return;
        event.preventDefault();
        openParticipantMenu(account, call, event);
      });
      row.append(person);
      if (call === own && screenIsShared(account)) {
        row.append(actionButton(account === me ? 'Ver minha tela' : 'Assistir tela', () => openScreenViewer(account), 'watch-screen'));
      }
      rows.append(row);
    }
    block.append(rows);
    list.append(block);
  }
  if (!focusKey) return;
  for (const node of list.querySelectorAll('button')) {
    if ([node.className, node.dataset.call || '', node.dataset.account || ''].join('|') === focusKey) { node.focus(); break; }
  }
}

export function showActiveSpeakers(accounts) {
  const next = new Set(accounts || []);
  if (next.size === speakingAccounts.size && Array.from(next).every((id) => speakingAccounts.has(id))) return;
  speakingAccounts = next;
  for (const avatar of document.querySelectorAll('[data-speaker]')) {
    avatar.classList.toggle('is-speaking', speakingAccounts.has(avatar.dataset.speaker));
  }
}
