// Start-up: wires the page, reads the ICE settings, enters a signed-in account and starts
// the poll loop. Nothing imports this module.
import { errorText, randomHex } from './util.js';
import {
  $, accountRequest, api, audioSettings, click, closeDialog, editorSave, editorValues, focusMessage, getJSON,
  guardUnavailable, notify, saveAudioSettings
} from './page.js';
import { peers, state } from './state.js';
import { labChain, micTestRunning, openLab, openVoice, setupLab } from './voice.js';
import { shared, toggleVisual } from './camera.js';
import {
  cancelNativeCapture, chooseNativeCapture, nativeCaptureAvailable, nativeStreams, startNativeCapture
} from './capture.js';
import { screenEntries, screenIsShared, setupScreenViewer } from './screen-viewer.js';
import {
  accountTabKey, describeInvite, enterAccount, logoutAccount, setAccountMode, setPasswordVisible, submitAccount
} from './account.js';
import {
  copyInvite, openCreateRoom, openInviteDialog, openJoinRoom, openRoom, poll, refreshRoom
} from './rooms.js';
import {
  closeOnEscape, drawJumpResults, jumpMatches, openChannel, openChannelJump, openTextEditor,
  refreshChat, sendMessage, watchChat, watchMessageLength
} from './chat.js';
import {
  applyMicMute, cuePlayer, joinCall, openCallEditor, setupPushToTalk, toggleDeafen, toggleMute,
  trackOf, updateControls
} from './call.js';
import { openMembersDialog } from './sidebar.js';
import { openPreferences, setupPreferences } from './preferences.js';
import { openParticipantMenu, setupParticipantMenu } from './participant-menu.js';
import { setupSocial } from './social.js';
import {
  checkWindowsDownload, openPresenceEditor, pageHidden, setMobileView, toggleMembersView,
  trackActivity
} from './presence.js';

function wire() {
  click($('signInTab'), () => setAccountMode('login'));
  click($('registerTab'), () => setAccountMode('register'));
  $('signInTab').addEventListener('keydown', accountTabKey);
  $('registerTab').addEventListener('keydown', accountTabKey);
  guardUnavailable();
  watchMessageLength();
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
  click($('manageUsers'), () => openPreferences('server', 'members'));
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
    if (first) openChannel(first.id).then(focusMessage, (error) => notify(errorText(error)));
  });
  window.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'k') {
      event.preventDefault();
      openChannelJump();
    }
  });
  click($('mute'), toggleMute);
  click($('deafen'), toggleDeafen);
  click($('hangup'), async () => {
    const left = state.currentCall;
    await joinCall('');
    // The disabled button would drop the focus to the page: move it to the call just left.
    if (document.activeElement === $('hangup') || document.activeElement === document.body) {
      const button = Array.from(document.querySelectorAll('#calls .voice-channel-button')).find((b) => b.dataset.call === left);
      if (button) button.focus();
    }
  });
  click($('camera'), () => toggleVisual('camera'));
  click($('screen'), () => toggleVisual('screen'));
  click($('voiceTest'), openLab);
  setupLab();
  setupPushToTalk();
  trackActivity();
  window.addEventListener('pagehide', pageHidden);
  window.addEventListener('pageshow', (event) => { if (event.persisted && state.identity && state.room) watchChat(); });
}

async function init() {
  wire();
  setAccountMode('login');
  checkWindowsDownload();
  // Both questions go out at once; the answers are used in this order.
  const me = accountRequest('me', {}).then((account) => ({ account }), (error) => ({ error }));
  try {
    const rtc = await getJSON('/rtc.json', 4000);
    state.iceServers = Array.isArray(rtc && rtc.iceServers) ? rtc.iceServers : [];
    state.sharedMedia = !!(rtc && rtc.sharedMedia);
    state.iceReadAt = Date.now();
  } catch { /* peer-to-peer without ICE servers */ }
  updateControls();
  try {
    const { account, error } = await me;
    if (error) throw error;
    if (account && account.id) await enterAccount(account);
  } catch (error) {
    $('accountError').textContent = errorText(error, 'Não foi possível acessar sua conta.');
  }
  if (!state.identity) describeInvite();
  // The account screen starts in the e-mail field, unless a touch keyboard would pop up.
  if (!state.identity && document.activeElement === document.body && !matchMedia('(pointer: coarse)').matches) {
    $('accountEmail').focus();
  }
  poll();
}

// Once the page is parsed: the screen viewer, the shell, then the parts that only wire their controls.
document.addEventListener('DOMContentLoaded', () => {
  setupScreenViewer();
  init();
  setupPreferences();
  setupParticipantMenu();
  setupSocial();
});

// The browser tests' one way into the page: they read the state and call these.
window.tarvelo = {
  state, peers, api, notify, randomHex, audioSettings, saveAudioSettings,
  logoutAccount, openRoom, refreshRoom, refreshChat, openMembersDialog, openPreferences, openParticipantMenu,
  trackOf, applyMicMute, openVoice, micTestRunning, screenEntries, screenIsShared,
  nativeCaptureAvailable, chooseNativeCapture, startNativeCapture, cancelNativeCapture, nativeStreams,
  get shared() { return shared; },
  get cuePlayer() { return cuePlayer; },
  get labChain() { return labChain; },
};
