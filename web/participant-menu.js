// The menu of a call participant: volume, mute for me, moderation.
import { rank, roleNames } from './util.js';
import { $, accountKey, api, el, writeStore } from './page.js';
import { state } from './state.js';
import { refreshRoom } from './rooms.js';
import { applySoundAll } from './call.js';
import { showMemberProfile } from './sidebar.js';
import { actionButton, labelled, reportError } from './preferences.js';
import { listenerMuted, listenerVolumeOf, renderVoiceChannels, voiceDirectory } from './voice-list.js';

let participantTarget = '';
let participantRoom = '';

// ---- participant menu ----

function closeParticipantMenu() {
  const menu = $('listenerVolume');
  if (menu && menu.matches(':popover-open')) menu.hidePopover();
  participantTarget = '';
}

function storeListenerVolumes() {
  if (state.identity) writeStore(accountKey('listenerVolume'), state.listenerVolumes);
}

function storeListenerMutes() {
  if (state.identity) writeStore(accountKey('listenerMutes'), state.listenerMutes);
}

function moderationAction(text, action, values, confirmText, danger) {
  return actionButton(text, async () => {
    if (confirmText && !window.confirm(confirmText)) return;
    await runParticipantAction(action, values);
  }, danger ? 'danger' : '');
}

async function runParticipantAction(action, values) {
  const target = participantTarget;
  const where = participantRoom;
  closeParticipantMenu();
  await api(action, Object.assign({ target }, values || {}), where);
  if (state.room === where) await refreshRoom();
}

function moderationSelect(title, items, handler) {
  const select = el('select');
  const first = el('option', { text: 'Selecionar…' });
  first.value = '';
  select.append(first);
  for (const [value, text] of items) {
    const option = el('option', { text });
    option.value = value;
    select.append(option);
  }
  select.addEventListener('change', async () => {
    if (!select.value) return;
    try {
      await handler(select.value);
    } catch (error) {
      reportError(error);
    }
  });
  return labelled(title, select, 'participant-select');
}

// Other calls the person may be moved into.
function moveTargets(call, personRole) {
  const calls = Array.isArray(state.roomCalls) ? state.roomCalls : [];
  const privateCalls = state.roomPrivate || {};
  return calls.filter((other) => other !== call && rank(privateCalls[other] || 'member') <= rank(personRole));
}

export function openParticipantMenu(account, call, event) {
  const menu = $('listenerVolume');
  if (!menu || typeof menu.showPopover !== 'function') return;
  const directory = voiceDirectory();
  const user = directory[account];
  if (!user) return;
  closeParticipantMenu();
  participantTarget = account;
  participantRoom = state.room;
  const name = user.name || 'Participante';
  const personRole = user.role || 'member';
  const self = state.identity && account === state.identity.id;
  $('listenerName').textContent = name;
  const slider = $('listenerSlider');
  slider.value = String(listenerVolumeOf(account));
  $('listenerValue').textContent = slider.value + '%';
  $('listenerMute').textContent = listenerMuted(account) ? 'Reativar para mim' : 'Silenciar para mim';
  $('listenerControls').hidden = Boolean(self);

  const actions = $('listenerActions');
  actions.replaceChildren();
  actions.append(actionButton('Ver perfil', () => {
    closeParticipantMenu();
    return showMemberProfile(account);
  }));
  const viewer = rank(state.roomRole);
  const person = rank(personRole);
  if (!self && viewer >= 3 && viewer > person) {
    const roles = Object.entries(roleNames).filter(([role]) => rank(role) < viewer && role !== personRole);
    actions.append(moderationSelect('Cargo', roles, (role) => runParticipantAction('setRole', { role })));
    if (state.roomRole === 'owner') {
      actions.append(moderationAction('Transferir propriedade', 'transfer', {}, 'Transferir a propriedade para ' + name + '?'));
    }
  }
  if (!self && viewer >= 2 && viewer > person) {
    if (call) {
      const held = state.moderation ? state.moderation[account] : null;
      const locked = Boolean(held && held.call === call && held.muted);
      actions.append(locked
        ? moderationAction('Liberar microfone na call', 'unmuteCall', { call })
        : moderationAction('Silenciar microfone na call', 'muteCall', { call }));
      actions.append(moderationAction('Desconectar da call', 'disconnectCall', { call }, '', true));
      const targets = moveTargets(call, personRole);
      if (targets.length) {
        actions.append(moderationSelect('Mover para', targets.map((item) => [item, item]),
          (destination) => runParticipantAction('moveCall', { call, destination })));
      }
    }
    const until = state.roomTimeouts ? Number(state.roomTimeouts[account]) : 0;
    if (until * 1000 > Date.now()) {
      actions.append(moderationAction('Remover pausa', 'clearTimeoutMember', {}));
    } else {
      actions.append(moderationSelect('Pausar chat e voz', [['5', '5 minutos'], ['15', '15 minutos'], ['60', '1 hora']],
        (minutes) => runParticipantAction('timeoutMember', { minutes: Number(minutes) })));
    }
    actions.append(moderationAction('Expulsar do servidor', 'kickMember', {}, 'Expulsar ' + name + ' do servidor?', true));
    if (viewer >= 3) {
      actions.append(moderationAction('Banir do servidor', 'banMember', {}, 'Banir ' + name + ' do servidor?', true));
    }
  }

  menu.style.left = '0px';
  menu.style.top = '0px';
  menu.showPopover();
  let x;
  let y;
  if (event && event.clientX !== undefined && !(event.type === 'keydown')) {
    x = event.clientX;
    y = event.clientY;
  } else {
    const box = event && event.currentTarget && event.currentTarget.getBoundingClientRect
      ? event.currentTarget.getBoundingClientRect() : { right: 8, top: 8 };
    x = box.right;
    y = box.top;
  }
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  x = Math.max(8, Math.min(x, window.innerWidth - width - 8));
  y = Math.max(8, Math.min(y, window.innerHeight - height - 8));
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
}

export function setupParticipantMenu() {
  const menu = $('listenerVolume');
  const slider = $('listenerSlider');
  slider.addEventListener('input', () => {
    const account = participantTarget;
    if (!account) return;
    state.listenerVolumes[account] = Number(slider.value);
    $('listenerValue').textContent = slider.value + '%';
    storeListenerVolumes();
    applySoundAll();
  });
  $('listenerReset').addEventListener('click', () => {
    const account = participantTarget;
    if (!account) return;
    state.listenerVolumes[account] = 100;
    slider.value = '100';
    $('listenerValue').textContent = '100%';
    storeListenerVolumes();
    applySoundAll();
  });
  $('listenerMute').addEventListener('click', () => {
    const account = participantTarget;
    if (!account) return;
    if (state.listenerMutes[account]) delete state.listenerMutes[account];
    else state.listenerMutes[account] = true;
    $('listenerMute').textContent = state.listenerMutes[account] ? 'Reativar para mim' : 'Silenciar para mim';
    storeListenerMutes();
    applySoundAll();
    renderVoiceChannels();
  });
  if (menu) {
    menu.addEventListener('toggle', (event) => {
      if (event.newState === 'closed') participantTarget = '';
    });
  }
}
