// Own presence (mode, away after five idle minutes), page life (the Windows download
// link, leaving the page) and the mobile views.
import { awayAfter, ownPresence, presenceModes } from './util.js';
import {
  $, accountKey, api, getJSON, openEditor, presenceDot, presencePayload, readStore, renderAvatar,
  writeStore
} from './page.js';
import { state } from './state.js';
import { closeLab, micTestRunning } from './voice.js';
import { stopPing } from './ping.js';
import { closeChatStream } from './chat.js';

// ==== presence ====
export function drawOwnStatus() {
  const away = Date.now() - state.lastActivity > awayAfter;
  presenceDot(ownPresence(state.presenceMode, away), $('ownStatusDot'));
  $('profileName').textContent = state.profile.name || 'Visitante';
  renderAvatar($('avatar'), { name: state.profile.name, avatar: state.profile.avatar, color: state.profile.color });
}

export function openPresenceEditor() {
  if (!state.identity) return;
  openEditor('Meu status', [{
    name: 'mode', label: 'Disponibilidade', type: 'select', value: state.presenceMode,
    options: Object.entries(presenceModes),
  }], async (values) => {
    state.presenceMode = presenceModes[values.mode] ? values.mode : 'auto';
    writeStore(accountKey('presence'), state.presenceMode);
    drawOwnStatus();
    await api('presence', {}, state.room || '');
    state.lastPresencePing = Date.now();
  });
}

export function trackActivity() {
  const mark = () => { state.lastActivity = Date.now(); };
  for (const name of ['pointerdown', 'pointermove', 'keydown', 'wheel', 'focus']) window.addEventListener(name, mark, { passive: true });
  window.addEventListener('storage', (event) => {
    if (state.identity && event.key === accountKey('presence')) {
      const mode = readStore(event.key, 'auto');
      state.presenceMode = presenceModes[mode] ? mode : 'auto';
      drawOwnStatus();
    }
  });
}

// ==== download link, page hide, mobile ====
export async function checkWindowsDownload() {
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

export function pageHidden() {
  try { stopPing(); } catch { /* ignore */ }
  if (micTestRunning()) closeLab();
  closeChatStream();
  if (!state.identity) return;
  try {
    fetch('/api', {
      method: 'POST', keepalive: true, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Tarvelo-Session': state.tabKey },
      body: JSON.stringify({ action: 'offline', room: state.room, presence: presencePayload() }),
    }).catch(() => {});
  } catch { /* ignore */ }
}

export function setMobileView(view) {
  document.body.dataset.mobileView = view;
  for (const button of document.querySelectorAll('#mobileViews [data-view]')) {
    button.setAttribute('aria-pressed', String(button.dataset.view === view));
  }
}

export function toggleMembersView() {
  if (matchMedia('(max-width: 690px)').matches) document.body.classList.toggle('show-compact-members');
  else document.body.classList.toggle('hide-members');
}
