// The personal preference pages: profile, account, voice, stream, sounds, appearance,
// privacy.
import {
  $, accountKey, accountRequest, audioSettings, el, readStore, saveAudioSettings, writeStore
} from './page.js';
import { state } from './state.js';
import { openLab } from './voice.js';
import { cameraModeLabel, detectCameraModes, parseCameraMode, setVisual, visualBusy } from './camera.js';
import { logoutAccount } from './account.js';
import { refreshRoom } from './rooms.js';
import {
  applyMicMute, applySoundAll, broadcastTracks, joinCall, playCue, startMic, updateControls
} from './call.js';
import {
  actionButton, checkbox, closePreferences, labelled, numberInput, onPreferencesExit, pictureField,
  preferencesPageKey, rangeWithValue, saveForm, section, selectInput, textInput
} from './preferences.js';
import { drawOwnStatus } from './presence.js';

// ---- personal pages ----

async function ownProfile() {
  try {
    const response = await fetch('/profile', { credentials: 'same-origin', signal: AbortSignal.timeout(4000) });
    if (response.ok) {
      const body = await response.json();
      if (body && body.name) return body;
    }
  } catch (_) {
    // the local copy is used
  }
  return Object.assign({ pronouns: '', avatar: '', banner: '' }, state.profile || {});
}

export async function buildProfilePage(area) {
  accountSection(area);
  const current = await ownProfile();
  if (preferencesPageKey !== 'profile' || !area.isConnected) return;
  const form = saveForm(async () => {
    const icon = iconField.value();
    const cover = coverField.value();
    const body = {
      name: name.value, bio: bio.value, color: color.value, adult: adult.input.checked, pronouns: pronouns.value,
    };
    if (icon !== undefined) body.icon = icon;
    if (cover !== undefined) body.cover = cover;
    let response;
    try {
      response = await fetch('/profile', {
        method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body), signal: AbortSignal.timeout(10000),
      });
    } catch (_) {
      throw new Error('Não foi possível salvar o perfil.');
    }
    let answer = null;
    try { answer = await response.json(); } catch (_) { answer = null; }
    if (!response.ok) throw new Error((answer && answer.error) || 'Não foi possível salvar o perfil.');
    const wasAdult = Boolean(state.profile && state.profile.adult);
    state.profile = answer;
    if (state.identity) writeStore(accountKey('profile'), state.profile);
    if (!state.profile.adult && state.webcam) {
      setVisual('camera', null);
      await broadcastTracks();
    }
    if (state.sharedMedia && state.currentCall && wasAdult !== Boolean(state.profile.adult)) {
      const call = state.currentCall;
      await joinCall('');
      await joinCall(call);
    }
    drawOwnStatus();
    updateControls();
    if (state.room) await refreshRoom();
    return '';
  });
  const name = textInput(current.name, 32, true);
  const pronouns = textInput(current.pronouns, 30);
  const bio = el('textarea');
  bio.rows = 3;
  bio.maxLength = 120;
  bio.value = current.bio || '';
  const color = el('input');
  color.type = 'color';
  color.value = /^#[0-9a-fA-F]{6}$/.test(current.color || '') ? current.color.toLowerCase() : '#ffc928';
  const iconField = pictureField('Foto do perfil', current.avatar, 'icon');
  const coverField = pictureField('Capa do perfil', current.banner, 'cover');
  const adult = checkbox('Declaro ter 18 anos ou mais para usar a câmera', current.adult);
  form.form.append(
    labelled('Nome de exibição', name), labelled('Pronomes', pronouns), labelled('Bio', bio),
    labelled('Cor do perfil', color), iconField.element, coverField.element, adult.label,
  );
  form.finish();
  area.append(form.form);
}

// "Sair da conta" heads the profile page, so nobody scrolls past the whole form for it.
function accountSection(area) {
  const leave = actionButton('Sair da conta', () => {
    closePreferences();
    return logoutAccount();
  }, 'danger');
  leave.id = 'signOut';
  const account = section('Conta');
  const who = state.identity ? state.identity.name + (state.identity.tag ? '#' + state.identity.tag : '') : '';
  const row = el('div', { className: 'pref-row pref-account' });
  row.append(el('span', { className: 'pref-account-name', text: who }), leave);
  account.append(row);
  area.append(account);
}

const VOICE_PRESETS = {
  clear: { echo: true, noiseMode: 'rnnoise', gain: true, clarity: true, compressor: true, sensitivity: -58, autoSensitivity: true, advancedVoice: true },
  studio: { echo: false, noiseMode: 'off', gain: false, clarity: false, compressor: false, sensitivity: -70, autoSensitivity: false, advancedVoice: false },
};
const MIC_RESTART_KEYS = ['input', 'echo', 'noiseMode', 'gain', 'inputGain', 'clarity', 'compressor',
  'sensitivity', 'autoSensitivity', 'advancedVoice', 'pushToTalk', 'voicePriority'];


function outputSelectable() {
  return typeof HTMLMediaElement !== 'undefined' && 'setSinkId' in HTMLMediaElement.prototype;
}

// Options of a device list: [value, label] pairs.
function deviceOptions(devices, kind, saved, unlabelled, missing) {
  const items = [['', 'Padrão do sistema']];
  let position = 0;
  for (const device of devices) {
    if (device.kind !== kind) continue;
    if (!device.deviceId || device.deviceId === 'default' || device.deviceId === 'communications') continue;
    position += 1;
    items.push([device.deviceId, device.label || unlabelled + ' ' + position]);
  }
  if (saved && !items.some(([id]) => id === saved)) items.push([saved, missing]);
  return items;
}

function fillSelect(select, items) {
  const value = select.value;
  select.replaceChildren();
  for (const [key, text] of items) {
    const option = el('option', { text });
    option.value = key;
    select.append(option);
  }
  select.value = items.some(([key]) => key === value) ? value : '';
}

function storedCameraModes() {
  const value = readStore('cameraModes', {});
  return value && typeof value === 'object' ? value : {};
}

export function buildVoicePage(area) {
  const options = audioSettings();
  const form = saveForm(() => saveVoice());
  const input = el('select');
  const output = el('select');
  const hint = el('p', { className: 'pref-note' });
  fillSelect(input, [['', 'Padrão do sistema']]);
  fillSelect(output, [['', 'Padrão do sistema']]);
  output.disabled = !outputSelectable();
  const inputGain = numberInput(Number(options.inputGain) || 0, -12, 24, true);
  const volume = rangeWithValue(Number.isFinite(Number(options.volume)) ? Number(options.volume) : 100, 0, 100);
  const preset = selectInput([['custom', 'Personalizado'], ['clear', 'Isolamento de voz'], ['studio', 'Estúdio']],
    ['clear', 'studio'].includes(options.voicePreset) ? options.voicePreset : 'custom');
  const noise = selectInput([['rnnoise', 'RNNoise · isolamento de voz'], ['standard', 'Padrão'], ['off', 'Desligada']], options.noiseMode);
  const echo = checkbox('Cancelamento de eco', options.echo !== false);
  const auto = checkbox('Sensibilidade automática', options.autoSensitivity !== false);
  const ptt = checkbox('Apertar para falar com F8 enquanto o app está em foco', Boolean(options.pushToTalk));
  const gain = checkbox('Controle automático do microfone', options.gain !== false);
  const advanced = checkbox('Detecção de voz avançada', options.advancedVoice !== false);
  const clarity = checkbox('Equalização de voz', options.clarity !== false);
  const compressor = checkbox('Nivelar o volume da voz', options.compressor !== false);
  const sensitivity = numberInput(Number.isFinite(Number(options.sensitivity)) ? Number(options.sensitivity) : -70, -70, -25, true);
  const confirmSwitch = checkbox('Confirmar troca de canal de voz', Boolean(options.confirmVoiceSwitch));
  const priority = checkbox('Solicitar prioridade para a voz', Boolean(options.voicePriority));
  // Field names are the setting keys (the microphone test updates "inputGain").
  Object.entries({ input, output, inputGain, volume: volume.input, voicePreset: preset, noiseMode: noise, echo: echo.input,
    autoSensitivity: auto.input, pushToTalk: ptt.input, gain: gain.input, advancedVoice: advanced.input,
    clarity: clarity.input, compressor: compressor.input, sensitivity, confirmVoiceSwitch: confirmSwitch.input,
    voicePriority: priority.input }).forEach(([key, element]) => { element.name = key; });
  const syncSensitivity = () => { sensitivity.disabled = auto.input.checked; };
  syncSensitivity();

  const presetFields = { echo: echo.input, noiseMode: noise, gain: gain.input, clarity: clarity.input,
    compressor: compressor.input, sensitivity, autoSensitivity: auto.input, advancedVoice: advanced.input };
  preset.addEventListener('change', () => {
    const values = VOICE_PRESETS[preset.value];
    if (!values) return;
    for (const [key, element] of Object.entries(presetFields)) {
      if (element.type === 'checkbox') element.checked = values[key];
      else element.value = String(values[key]);
    }
    syncSensitivity();
  });
  for (const element of Object.values(presetFields)) {
    element.addEventListener('change', () => {
      preset.value = 'custom';
      syncSensitivity();
    });
  }

  // devices
  let labelsVisible = false;
  const refreshDevices = async () => {
    if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) {
      hint.textContent = 'A lista de dispositivos precisa de HTTPS.';
      return;
    }
    let devices;
    try {
      devices = await navigator.mediaDevices.enumerateDevices();
    } catch (_) {
      hint.textContent = 'A lista de dispositivos precisa de HTTPS.';
      return;
    }
    if (!area.isConnected) return;
    const inputValue = input.value || options.input || '';
    const outputValue = output.value || options.output || '';
    const cameraValue = camera.value || options.cameraDevice || '';
    fillSelect(input, deviceOptions(devices, 'audioinput', options.input, 'Microfone', 'Dispositivo salvo (indisponível)'));
    fillSelect(output, deviceOptions(devices, 'audiooutput', options.output, 'Saída de áudio', 'Dispositivo salvo (indisponível)'));
    fillSelect(camera, deviceOptions(devices, 'videoinput', options.cameraDevice, 'Câmera', 'Câmera salva (indisponível)'));
    input.value = inputValue;
    output.value = outputValue;
    camera.value = cameraValue;
    if (!input.value) input.value = '';
    if (!output.value) output.value = '';
    if (!camera.value) camera.value = '';
    labelsVisible = devices.some((device) => device.label);
    if (!outputSelectable()) hint.textContent = 'Este navegador usa a saída padrão.';
    else if (!labelsVisible) hint.textContent = 'Permita o microfone para listar entradas e saídas.';
    else hint.textContent = '';
    drawModes();
  };
  const reveal = actionButton('Mostrar dispositivos de áudio', async () => {
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      hint.textContent = 'A lista de dispositivos precisa de HTTPS.';
      return;
    }
    if (!state.mic) {
      try {
        const probe = await navigator.mediaDevices.getUserMedia({ audio: true });
        probe.getTracks().forEach((track) => track.stop());
      } catch (error) {
        hint.textContent = error && (error.name === 'NotAllowedError' || error.name === 'SecurityError')
          ? 'Permita o acesso ao microfone no app e na privacidade do Windows.'
          : 'Confira se o microfone está conectado e ativo.';
        return;
      }
    }
    await refreshDevices();
  });
  const test = actionButton('Testar microfone', () => {
    return openLab();
    $('voiceTest').click();
    return undefined;
  });

  // webcam
  const camera = el('select');
  fillSelect(camera, [['', 'Padrão do sistema']]);
  camera.value = options.cameraDevice || '';
  const mode = el('select');
  const cameraNote = el('p', { className: 'pref-note' });
  let chosenMode = parseCameraMode(options.cameraMode) ? options.cameraMode : '';
  let detection = null;
  const drawModes = () => {
    const known = storedCameraModes()[camera.value];
    const modes = known && Array.isArray(known.modes) ? known.modes.filter((item) => parseCameraMode(item)) : [];
    const items = [['', 'Automática (leve)']];
    for (const item of modes) items.push([item, cameraModeLabel(item)]);
    if (chosenMode && !modes.includes(chosenMode)) items.push([chosenMode, cameraModeLabel(chosenMode) + ' · salva']);
    mode.replaceChildren();
    for (const [key, text] of items) {
      const option = el('option', { text });
      option.value = key;
      mode.append(option);
    }
    mode.value = chosenMode;
    if (!detection) {
      cameraNote.textContent = modes.length
        ? 'Maior resolução detectada: ' + cameraModeLabel(modes[0]) + '.'
        : 'Clique em Detectar resoluções para consultar a câmera selecionada.';
    }
  };
  camera.addEventListener('change', () => {
    chosenMode = '';
    drawModes();
  });
  mode.addEventListener('change', () => { chosenMode = mode.value; });
  const detect = actionButton('Detectar resoluções', async () => {
    if (!(state.profile && state.profile.adult) || !navigator.mediaDevices) {
      cameraNote.textContent = 'A detecção da webcam exige a declaração de 18 anos ou mais em Perfil e conta.';
      return;
    }
    if (state.webcam || visualBusy('camera')) {
      cameraNote.textContent = 'Desligue a webcam da chamada antes de detectar as resoluções.';
      return;
    }
    if (detection) return;
    const controller = new AbortController();
    detection = controller;
    cameraNote.textContent = 'Verificando as resoluções da webcam…';
    const selected = camera.value;
    try {
      const result = await detectCameraModes(selected, controller.signal);
      if (detection !== controller) return;
      const stored = storedCameraModes();
      const entry = { modes: result.modes, native: result.native };
      stored[result.device || selected] = entry;
      stored[selected] = entry;
      writeStore('cameraModes', stored);
      detection = null;
      drawModes();
      if (!result.modes.length) {
        cameraNote.textContent = 'A câmera não informou as resoluções. Você ainda pode usar a opção automática.';
      }
    } catch (error) {
      if (detection !== controller) return;
      detection = null;
      drawModes();
      cameraNote.textContent = error && (error.name === 'NotAllowedError' || error.name === 'SecurityError')
        ? 'Permita o acesso à câmera no app e nas configurações de privacidade do Windows.'
        : 'Não foi possível testar esta câmera. Confira a conexão ou selecione outra.';
    }
  });
  drawModes();

  const saveVoice = async () => {
    const before = audioSettings();
    const device = camera.value;
    const detected = storedCameraModes()[device];
    const nativeSize = Boolean((detected && detected.native) || (device === (before.cameraDevice || '') && before.cameraNativeSize));
    const after = saveAudioSettings({
      input: input.value,
      output: output.disabled ? (before.output || '') : output.value,
      inputGain: Math.max(-12, Math.min(24, Number(inputGain.value) || 0)),
      volume: Number(volume.input.value),
      voicePreset: preset.value,
      noiseMode: noise.value,
      echo: echo.input.checked,
      autoSensitivity: auto.input.checked,
      pushToTalk: ptt.input.checked,
      gain: gain.input.checked,
      advancedVoice: advanced.input.checked,
      clarity: clarity.input.checked,
      compressor: compressor.input.checked,
      sensitivity: Math.max(-70, Math.min(-25, Number(sensitivity.value) || -70)),
      confirmVoiceSwitch: confirmSwitch.input.checked,
      voicePriority: priority.input.checked,
      cameraDevice: device,
      cameraMode: mode.value,
      cameraNativeSize: nativeSize,
    });
    applySoundAll();
    state.talkHeld = false;
    applyMicMute();
    const restart = MIC_RESTART_KEYS.some((key) => before[key] !== after[key]);
    if (restart && state.mic) await startMic();
    const cameraChanged = before.cameraDevice !== after.cameraDevice || before.cameraMode !== after.cameraMode;
    if (cameraChanged && state.webcam) return 'A nova qualidade será usada na próxima vez que você ligar a câmera.';
    return '';
  };

  const devices = section('Dispositivos');
  const buttons = el('div', { className: 'pref-row' });
  buttons.append(reveal, test);
  devices.append(labelled('Microfone', input), labelled('Fone ou alto-falante', output), hint, buttons,
    labelled('Ganho do microfone (dB)', inputGain), labelled('Volume de saída (%)', volume.box));
  const voice = section('Voz');
  voice.append(labelled('Perfil de voz', preset), labelled('Supressão de ruído', noise), echo.label, auto.label, ptt.label);
  const processing = section('Processamento de voz');
  processing.append(gain.label, advanced.label, clarity.label, compressor.label,
    labelled('Sensibilidade (dBFS; −70 deixa aberto)', sensitivity), confirmSwitch.label, priority.label);
  const webcamSection = section('Webcam');
  webcamSection.append(labelled('Câmera', camera), labelled('Resolução da webcam', mode), cameraNote, detect);
  form.form.append(devices, voice, processing, webcamSection);
  form.finish();
  area.append(form.form);

  refreshDevices();
  const onChange = () => refreshDevices();
  if (navigator.mediaDevices && navigator.mediaDevices.addEventListener) {
    navigator.mediaDevices.addEventListener('devicechange', onChange);
  }
  onPreferencesExit(() => {
    if (navigator.mediaDevices && navigator.mediaDevices.removeEventListener) {
      navigator.mediaDevices.removeEventListener('devicechange', onChange);
    }
    if (detection) detection.abort();
    detection = null;
  });
}

export function buildStreamPage(area) {
  const options = audioSettings();
  const form = saveForm(() => {
    saveAudioSettings({
      height: Number(height.value) === 1080 ? 1080 : 720,
      fps: Number(fps.value),
      screenAudio: audio.input.checked,
      streamVolumeLimit: Math.max(0, Math.min(100, Number(limit.value))),
    });
    applySoundAll();
    return state.display ? 'Controles salvos. A qualidade muda na próxima transmissão.' : 'Alterações salvas.';
  });
  const height = selectInput([['720', '720p'], ['1080', '1080p']], String(Number(options.height) === 1080 ? 1080 : 720));
  const fps = selectInput([['15', '15 fps'], ['30', '30 fps'], ['60', '60 fps']],
    String([15, 30, 60].includes(Number(options.fps)) ? Number(options.fps) : 30));
  const audio = checkbox('Pedir o áudio da tela ao compartilhar', Boolean(options.screenAudio));
  const limit = numberInput(Number.isFinite(Number(options.streamVolumeLimit)) ? Number(options.streamVolumeLimit) : 100, 0, 100, true);
  form.form.append(labelled('Resolução', height), labelled('Quadros por segundo', fps), audio.label,
    labelled('Volume geral das transmissões que você assiste (%)', limit));
  form.finish();
  area.append(form.form);
}

const CUE_LABELS = [
  ['direct-message', 'Nova mensagem particular'], ['channel-message', 'Nova mensagem no canal aberto'],
  ['camera-on', 'Ligar câmera'], ['camera-off', 'Desligar câmera'], ['join', 'Entrar na chamada'],
  ['peer-join', 'Outra pessoa entrou na chamada'], ['incoming-call', 'Ligação particular recebida'],
  ['leave', 'Sair da chamada'], ['mic-off', 'Silenciar microfone'], ['mic-on', 'Reativar microfone'],
  ['deafen', 'Desativar áudio'], ['undeafen', 'Reativar áudio'], ['screen-start', 'Iniciar transmissão'],
  ['screen-stop', 'Parar transmissão'],
];

export function buildSoundsPage(area) {
  const options = audioSettings();
  const cues = options.cues && typeof options.cues === 'object' ? options.cues : {};
  const muteAll = checkbox('Silenciar todos os avisos', Boolean(options.muteCues));
  const volume = rangeWithValue(Number.isFinite(Number(options.cueVolume)) ? Number(options.cueVolume) : 100, 0, 100);
  const boxes = new Map();
  const form = saveForm(() => {
    const chosen = {};
    for (const [name, box] of boxes) chosen[name] = box.checked;
    saveAudioSettings({ muteCues: muteAll.input.checked, cueVolume: Number(volume.input.value), cues: chosen });
    return '';
  });
  form.form.append(muteAll.label, labelled('Volume dos avisos (%)', volume.box));
  const list = el('div', { className: 'pref-cues' });
  for (const [name, text] of CUE_LABELS) {
    const ticked = name === 'channel-message' ? cues[name] === true : cues[name] !== false;
    const row = el('div', { className: 'pref-cue' });
    const box = checkbox(text, ticked);
    box.input.dataset.cue = name;
    boxes.set(name, box.input);
    row.append(box.label, actionButton('Ouvir', () => playCue(name, Number(volume.input.value))));
    list.append(row);
  }
  form.form.append(list);
  form.finish();
  area.append(form.form);
}

const THEMES = [['graphite', 'Grafite'], ['ocean', 'Azul petróleo'], ['violet', 'Violeta'], ['forest', 'Verde floresta']];

export function buildAppearancePage(area) {
  const id = state.identity.id;
  const storedTheme = readStore(accountKey('appearance'), 'graphite');
  const theme = selectInput(THEMES, THEMES.some(([key]) => key === storedTheme) ? storedTheme : 'graphite');
  const storedDensity = readStore(accountKey('messageDensity'), 'comfortable');
  const density = selectInput([['comfortable', 'Confortável'], ['compact', 'Compacto']],
    storedDensity === 'compact' ? 'compact' : 'comfortable');
  const motion = checkbox('Reduzir movimento', readStore(accountKey('reduceMotion'), false) === true);
  theme.addEventListener('change', () => {
    document.body.dataset.theme = theme.value;
    writeStore(accountKey('appearance'), theme.value);
  });
  density.addEventListener('change', () => {
    document.body.dataset.messageDensity = density.value;
    writeStore(accountKey('messageDensity'), density.value);
  });
  motion.input.addEventListener('change', () => {
    document.body.classList.toggle('reduce-motion', motion.input.checked);
    writeStore(accountKey('reduceMotion'), motion.input.checked);
  });
  const box = section();
  box.append(labelled('Cor de fundo', theme), labelled('Espaçamento das mensagens', density), motion.label);
  area.append(box);
}

const PRIVACY_KINDS = [
  ['acesso', 'Acessar meus dados'], ['correcao', 'Corrigir dados'], ['exclusao', 'Pedir exclusão de dados'],
  ['informacoes', 'Informações sobre o tratamento dos meus dados'], ['outro', 'Outro direito de privacidade'],
];

async function privacyRequest(method, body) {
  let response;
  try {
    response = await fetch('/privacy/requests', {
      method, credentials: 'same-origin',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(7000),
    });
  } catch (_) {
    throw new Error('Conexão indisponível.');
  }
  let answer = null;
  try { answer = await response.json(); } catch (_) { answer = null; }
  if (!response.ok) throw new Error((answer && answer.error) || 'Conexão indisponível.');
  return answer;
}

function brazilianDate(value) {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value || '');
  return date.toLocaleString('pt-BR');
}

export function buildPrivacyPage(area) {
  const data = section('Seus dados');
  data.append(el('p', { text: 'O arquivo inclui seu nome, e-mail, tag e configurações de perfil.' }));
  const download = el('a', { className: 'button-like', text: 'Baixar meus dados de perfil' });
  download.href = '/privacy/profile';
  download.download = 'tarvelo-meu-perfil.json';
  const sessionsNote = el('p', { className: 'pref-note' });
  const others = actionButton('Encerrar minhas outras sessões', async () => {
    if (!window.confirm('Você continuará nesta sessão. Encerrar as demais?')) return;
    try {
      await accountRequest('logoutOthers', {});
      sessionsNote.textContent = 'Outras sessões encerradas.';
    } catch (error) {
      sessionsNote.textContent = error.message;
    }
  });
  const notice = actionButton('Ler aviso de privacidade', () => openPrivacyNotice());
  const row = el('div', { className: 'pref-row' });
  row.append(download, others, notice);
  data.append(row, sessionsNote);

  const requests = section('Solicitações de privacidade');
  const list = el('ul', { className: 'pref-protocols' });
  const kind = selectInput(PRIVACY_KINDS, 'acesso');
  const details = el('textarea');
  details.rows = 3;
  details.maxLength = 500;
  const note = el('p', { className: 'pref-note' });
  note.setAttribute('role', 'status');
  const form = el('form', { className: 'pref-form' });
  const submit = el('button', { className: 'primary', text: 'Enviar solicitação' });
  submit.type = 'submit';
  const labels = new Map(PRIVACY_KINDS);
  const reload = async () => {
    const items = await privacyRequest('GET');
    list.replaceChildren();
    const ordered = Array.isArray(items) ? items.slice().reverse() : [];
    for (const item of ordered) {
      list.append(el('li', { text: (labels.get(item.tipo) || item.tipo) + ' · ' + brazilianDate(item.recebidoEm) +
        ' · ' + item.protocolo }));
    }
  };
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    try {
      const answer = await privacyRequest('POST', { kind: kind.value, details: details.value });
      note.textContent = 'Solicitação recebida. Protocolo ' + answer.protocolo;
      details.value = '';
      await reload();
    } catch (error) {
      note.textContent = error.message;
    } finally {
      submit.disabled = false;
    }
  });
  form.append(labelled('Tipo de solicitação', kind), labelled('Detalhes opcionais. Evite incluir senha ou documentos.', details), submit, note);
  requests.append(form, el('h3', { text: 'Meus protocolos' }), list);
  area.append(data, requests);
  reload().catch((error) => { note.textContent = error.message; });
}

export async function openPrivacyNotice() {
  const dialog = $('privacyNoticeDialog');
  const operator = $('privacyOperator');
  operator.textContent = '';
  if (!dialog.open) dialog.showModal();
  try {
    const response = await fetch('/privacy/notice', { signal: AbortSignal.timeout(5000) });
    if (!response.ok) throw new Error('notice');
    const notice = await response.json();
    operator.textContent = notice && notice.responsavel && notice.contato
      ? 'Responsável: ' + notice.responsavel + ' · Contato: ' + notice.contato
      : 'Contato do responsável ainda não configurado. Contas ativas podem protocolar pedidos nas configurações.';
  } catch (_) {
    operator.textContent = 'Não foi possível carregar os dados de contato.';
  }
}
