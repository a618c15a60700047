// Calls: the voice channel editor, joining and leaving, the microphone and controls, the
// peer-to-peer mesh, speaking marks, sound output, cues and push to talk.
import { cueAllowed, cueVolume, errorText, mediaKinds, playbackVolume } from './util.js';
import { $, api, audioSettings, closeDialog, el, getJSON, notify, openEditor, setAvailable } from './page.js';
import { peers, state } from './state.js';
import { micTestRunning, openVoice } from './voice.js';
import { closeShared, connectShared, syncShared } from './camera.js';
import { cancelNativeCapture } from './capture.js';
import { startPing, stopPing } from './ping.js';
import { registerScreen, withdrawScreen } from './screen-viewer.js';
import { refreshRoom } from './rooms.js';
import { callTabs, refreshCallRoster, renderVoiceChannels, showActiveSpeakers } from './voice-list.js';
import { directCallAnswered, endDirectCall, updateDirectMicrophone } from './social.js';

// ==== voice channel dialogs ====
function accessOptions() {
  const options = [['', 'Aberta aos membros'], ['moderator', 'Moderador ou acima'], ['admin', 'Administrador ou acima']];
  if (state.roomRole === 'owner') options.push(['owner', 'Só o dono']);
  return options;
}

export function openCallEditor(call) {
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
    { name: 'role', label: 'Quem pode ver e entrar', type: 'select', options: accessOptions(), value: state.roomPrivate[call] || '' },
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

// ==== calls ====
let speakingTimer = 0;
let speakingNow = new Set();
let reconcileChain = Promise.resolve();
export let signalQueue = [];          // signals received and not yet handled, in arrival order
const offerPatience = 10000;   // an offer left unanswered this long is withdrawn and made again
export let cuePlayer = null;
let cueToken = 0;

export function trackOf(kind) {
  if (kind === 'microphone') return state.mic && state.mic.stream ? state.mic.stream.getAudioTracks()[0] || null : null;
  if (kind === 'camera') return state.webcam ? state.webcam.getVideoTracks()[0] || null : null;
  if (kind === 'screen') return state.display ? state.display.getVideoTracks()[0] || null : null;
  if (kind === 'screenAudio') return state.display ? state.display.getAudioTracks()[0] || null : null;
  return null;
}

// TURN credentials in /rtc.json come with a session and last a few hours: read the ICE
// servers again after signing in, and before a call when the last read is an hour old.
export async function refreshIceServers() {
  try {
    const rtc = await getJSON('/rtc.json', 4000);
    if (Array.isArray(rtc && rtc.iceServers)) state.iceServers = rtc.iceServers;
    state.iceReadAt = Date.now();
  } catch { /* keep the servers read before */ }
}

export async function joinCall(name) {
  name = name || '';
  if (state.changing || name === state.currentCall) return;
  state.changing = true;
  state.roomEpoch++;
  let entered = false;
  try {
    if (name && directCallAnswered()) {
      await endDirectCall();
    }
    signalQueue = [];
    if (name && !state.sharedMedia && Date.now() - state.iceReadAt > 3600 * 1000) await refreshIceServers();
    let answer;
    try {
      answer = await api('call', { call: name });
    } catch (error) {
      if (error.status === 409 && error.message === fullCallText) error.message += ' ' + fullCallHint(name);
      throw error;
    }
    clearCall(true);
    state.micLocked = !!(answer && answer.micLocked);
    state.currentCall = name;
    if (name && state.sharedMedia) {
      try {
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
      try { startPing(); } catch { /* ignore */ }
      if (!state.sharedMedia) startSpeaking();
      playCue('join');
      notify('Você entrou em ' + name + '.');
    } else {
      notify('Você saiu da chamada.');
    }
  } finally {
    state.changing = false;
  }
  try { refreshCallRoster(); } catch { /* ignore */ }
  if (entered && !state.micLocked && name === state.currentCall) {
    try { await startMic(); } catch (error) {
      notify('Você pode ouvir a chamada. Microfone: ' + errorText(error, 'indisponível.'));
    }
  }
}

// A peer-to-peer call counts tabs, not people: the refusal says so beside its own text.
const fullCallText = 'Esta chamada comporta até quatro pessoas.';
function fullCallHint(call) {
  const tabs = callTabs()[call];
  const people = tabs ? Object.keys(tabs.people).length : 0;
  if (!tabs || people >= tabs.total) return 'Cada aba aberta na chamada ocupa uma vaga.';
  return 'Cada aba aberta na chamada ocupa uma vaga: ' + people + (people === 1 ? ' pessoa ocupa' : ' pessoas ocupam') +
    ' as ' + tabs.total + ' vagas.';
}

export function clearCall(cue) {
  try { stopPing(); } catch { /* ignore */ }
  stopSpeaking();
  if (state.currentCall && cue) playCue('leave');
  state.micLocked = false;
  state.callVersion = '';
  state.captureEpoch++;
  try { cancelNativeCapture(); } catch { /* ignore */ }
  closeDialog('capturePicker');
  closeDialog('listenerVolume');
  try { closeShared(); } catch { /* ignore */ }
  if (state.identity) { try { withdrawScreen(state.identity.id); } catch { /* ignore */ } }
  for (const peer of Array.from(peers.values())) closePeer(peer);
  for (const tile of document.querySelectorAll('#streams .local-tile')) tile.remove();
  if (state.mic) { state.mic.close(); state.mic = null; }
  if (state.webcam) { state.webcam.getTracks().forEach((t) => t.stop()); state.webcam = null; }
  if (state.display) { state.display.getTracks().forEach((t) => t.stop()); state.display = null; }
  state.muted = false;
  state.talkHeld = false;
  state.currentCall = '';
  updateControls();
}

// Call part of every room poll answer.
export function handleCallAnswer(answer) {
  const moved = answer.movedCall || '';
  if (moved && moved !== state.currentCall) {
    joinCall(moved).catch((error) => notify(errorText(error)));
    return;
  }
  const calls = Array.isArray(answer.calls) ? answer.calls : [];
  if (state.currentCall && answer.removedCall === state.currentCall) {
    clearCall(true);
    notify('Você foi desconectado da chamada pela moderação.');
  } else if (state.currentCall && !calls.includes(state.currentCall)) {
    clearCall(true);
    notify('Você não tem mais acesso a essa chamada.');
  } else if (state.currentCall && ((answer.call || '') !== state.currentCall || (state.callVersion && (answer.callVersion || '') !== state.callVersion))) {
    const name = state.currentCall;
    clearCall(true);
    joinCall(name).catch((error) => notify(errorText(error)));
    return;
  }
  const locked = !!answer.micLocked;
  if (locked !== state.micLocked) {
    state.micLocked = locked;
    if (locked && state.mic) {
      state.mic.close();
      state.mic = null;
      broadcastTracks().catch(() => {});
    }
    if (state.currentCall) {
      notify(locked ? 'Seu microfone foi silenciado pela moderação.'
        : 'A moderação liberou o microfone. Você pode ligá-lo quando quiser.');
    }
    updateControls();
  }
  state.callVersion = state.currentCall ? answer.callVersion || '' : '';
  if (!state.sharedMedia) reconcileChain = reconcileChain.then(reconcile).catch(() => {});
}

export async function startMic() {
  if (state.micLocked) throw new Error('A moderação silenciou seu microfone nesta chamada.');
  if (!state.currentCall || !navigator.mediaDevices) throw new Error('Use localhost ou HTTPS para liberar o microfone.');
  const epoch = state.captureEpoch;
  const chain = await openVoice();
  if (epoch !== state.captureEpoch || state.micLocked || !state.currentCall) { chain.close(); return; }
  const previous = state.mic;
  state.mic = chain;
  applyMicMute();
  try { await broadcastTracks(); } finally { if (previous) previous.close(); }
}

function microphoneEnabled() {
  const settings = audioSettings();
  return !micTestRunning() && !state.muted && !state.deafened && !state.micLocked && (!settings.pushToTalk || state.talkHeld);
}

export function applyMicMute() {
  const enabled = microphoneEnabled();
  const track = trackOf('microphone');
  if (track) track.enabled = enabled;
  if (!enabled && state.identity && speakingNow.has(state.identity.id)) {
    speakingNow.delete(state.identity.id);
    markSpeakers(Array.from(speakingNow));
  }
  try { updateDirectMicrophone(); } catch { /* ignore */ }
}

export async function broadcastTracks() {
  updateControls();
  if (state.sharedMedia) {
    await syncShared();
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

export async function toggleMute() {
  if (state.micLocked || state.deafened || !state.currentCall) return;
  if (!state.mic) {
    await startMic();
    if (state.mic && !state.muted) playCue('mic-on');
  } else {
    state.muted = !state.muted;
    applyMicMute();
    playCue(state.muted ? 'mic-off' : 'mic-on');
  }
  updateControls();
}

export function toggleDeafen() {
  state.deafened = !state.deafened;
  applyMicMute();
  applySoundAll();
  playCue(state.deafened ? 'deafen' : 'undeafen');
  updateControls();
}

export function updateControls() {
  const inCall = !!state.currentCall;
  const mute = $('mute');
  mute.disabled = !inCall || state.micLocked || state.deafened;
  mute.textContent = state.micLocked ? 'Silenciado pela moderação' : state.deafened ? 'Microfone silenciado'
    : !state.mic ? 'Ligar microfone' : state.muted ? 'Reativar microfone' : 'Silenciar microfone';
  mute.classList.toggle('active', inCall && !!state.mic && !state.muted && !state.deafened && !state.micLocked);
  const deafen = $('deafen');
  deafen.textContent = state.deafened ? 'Reativar áudio' : 'Desativar áudio';
  deafen.classList.toggle('active', state.deafened);
  const camera = $('camera');
  setAvailable(camera, inCall && !!state.profile.adult, state.profile.adult ? '' : 'Disponível após declarar 18 anos ou mais no perfil.');
  camera.textContent = state.webcam ? 'Desligar câmera' : 'Câmera';
  const screen = $('screen');
  screen.disabled = !inCall;
  screen.textContent = state.display ? 'Parar transmissão' : 'Transmitir';
  $('hangup').disabled = !inCall;
  $('callState').textContent = state.currentCall || 'Fora de chamada';
  $('indicator').classList.toggle('live', inCall);
  $('modeLabel').textContent = state.sharedMedia ? 'MÍDIA COMPARTILHADA' : 'TESTE LOCAL · ATÉ 4 POR CHAMADA';
  drawStage();
  renderVoiceChannels();
}

export function drawStage() {
  // Without a room, the empty state offers what its text asks for.
  $('welcomeActions').hidden = !!(state.currentCall || state.room);
  if (state.currentCall) {
    $('stageTitle').textContent = state.currentCall;
    let names;
    if (state.sharedMedia) {
      names = state.callNames.join(' · ');
      const count = Number(state.activeCount[state.currentCall]) || 0;
      if (count > state.callNames.length && names) names += ' · +' + (count - state.callNames.length);
    } else {
      names = state.roster.filter((m) => m.call === state.currentCall).map((m) => (m.profile && m.profile.name) || 'Visitante').join(' · ');
    }
    $('stageHint').textContent = names || state.profile.name || 'Visitante';
  } else if (state.room) {
    $('stageTitle').textContent = 'Escolha uma chamada';
    $('stageHint').textContent = 'Entre numa chamada de voz ou crie uma nova.';
  } else if (state.removedFrom) {
    $('stageTitle').textContent = 'Sem acesso a “' + state.removedFrom + '”';
    $('stageHint').textContent = 'A moderação tirou você deste servidor. Depois de uma expulsão, um novo convite traz você de volta; depois de um banimento, não.';
  } else {
    $('stageTitle').textContent = 'Junte a galera';
    $('stageHint').textContent = 'Crie um servidor ou abra um convite para conversar.';
  }
}

// ---- peer-to-peer mesh ----
function mediaState() { return { camera: !!state.webcam, screen: !!state.display }; }

function sendSignal(peer, type, data) {
  return api('signal', { to: peer.id, type, data }, peer.room);
}

function createPeer(member) {
  const pc = new RTCPeerConnection({ iceServers: Array.isArray(state.iceServers) ? state.iceServers : [] });
  const peer = {
    id: member.id, account: member.accountId || '', name: (member.profile && member.profile.name) || 'Participante',
    room: state.room, pc, queue: [], elements: new Map(), media: { camera: false, screen: false }, locked: !!member.micLocked, closed: false,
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
  if (peer.account) { try { withdrawScreen(peer.account); } catch { /* ignore */ } }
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
  if (kind === 'camera') $('streams').append(tile);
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
  const epoch = state.roomEpoch;
  const stale = () => epoch !== state.roomEpoch || state.changing;
  if (stale()) return;
  if (!state.currentCall) {
    signalQueue = [];
    for (const peer of Array.from(peers.values())) closePeer(peer);
    return;
  }
  const wanted = new Map();
  for (const member of state.roster) {
    if (member.call === state.currentCall && member.id !== state.self) wanted.set(member.id, member);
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
    if (!(state.self < member.id)) continue;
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
  showActiveSpeakers(accounts);
}

function startSpeaking() {
  stopSpeaking();
  speakingTimer = setInterval(() => {
    const now = performance.timeOrigin + performance.now();
    const speaking = new Set();
    const track = trackOf('microphone');
    if (state.identity && track && track.enabled && state.mic && state.mic.level() > -48) speaking.add(state.identity.id);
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
export function applySound(audio) {
  const settings = audioSettings();
  const kind = audio.dataset.kind;
  const account = audio.dataset.account || '';
  audio.muted = micTestRunning() || state.deafened || audio.dataset.channelMuted === 'true' ||
    (kind === 'screenAudio' && audio.dataset.watching !== 'true') || (!!account && state.listenerMutes[account] === true);
  audio.volume = playbackVolume(settings, kind, account ? state.listenerVolumes[account] : 100, Number(audio.dataset.slider || 100));
  const sink = settings.output || '';
  if (typeof audio.setSinkId === 'function' && audio.sinkId !== sink) {
    audio.setSinkId(sink).catch(() => { if (audio.sinkId) audio.setSinkId('').catch(() => {}); });
  }
}

export function applySoundAll() {
  for (const audio of document.querySelectorAll('audio.call-audio')) applySound(audio);
}

export function pauseCues() {
  cueToken++;
  if (cuePlayer) cuePlayer.pause();
}

export function playCue(name, preview) {
  const settings = audioSettings();
  if (!cueAllowed(name, settings, { testing: micTestRunning(), deafened: state.deafened }, preview)) return;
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
export function setupPushToTalk() {
  window.addEventListener('keydown', (event) => {
    if (event.code !== 'F8' || event.repeat || !state.currentCall || !audioSettings().pushToTalk) return;
    event.preventDefault();
    state.talkHeld = true;
    applyMicMute();
  });
  window.addEventListener('keyup', (event) => {
    if (event.code !== 'F8' || !state.talkHeld) return;
    state.talkHeld = false;
    applyMicMute();
  });
  window.addEventListener('blur', () => {
    if (!state.talkHeld) return;
    state.talkHeld = false;
    applyMicMute();
  });
}
