// Microphone processing chain (noise suppression, equalisation, gate, level control,
// gain, leveller, limiter, soft clipper, meter) and the microphone test dialog.
import { clampPercent, deviceError, errorText } from './util.js';
import { $, audioSettings, click, notify, saveAudioSettings } from './page.js';
import { state } from './state.js';
import { applyMicMute, applySoundAll, pauseCues, trackOf } from './call.js';

const rnnoiseProcessor = '@sapphi-red/web-noise-suppressor/rnnoise';
const simdProbe = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);
let rnnoiseBytes = null;      // module bytes, kept for the page's life once fetched

// ---- pure pieces ----

function rmsDb(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  const rms = Math.sqrt(sum / (samples.length || 1));
  const db = rms > 0 ? 20 * Math.log10(rms) : -Infinity;
  return Math.max(-70, db);
}

// Soft clipper curve: linear up to 0.64, then 0.64 + 0.26·tanh((|x| − 0.64)/0.26).
function softClipCurve(points) {
  const curve = new Float32Array(points || 1025);
  for (let i = 0; i < curve.length; i++) {
    const x = (i / (curve.length - 1)) * 2 - 1;
    const m = Math.abs(x);
    curve[i] = m <= 0.64 ? x : Math.sign(x) * (0.64 + 0.26 * Math.tanh((m - 0.64) / 0.26));
  }
  return curve;
}

function newDetector() { return { floor: -65, lastVoice: -Infinity, open: false }; }

// One 30 ms step of the detector. Gives the gate state, the threshold, and the level
// control's wanted change in dB (null when it keeps its gain).
function detectorStep(state, level, now, settings) {
  if (level < state.floor + 9) {
    const rate = level < state.floor ? 0.14 : 0.015;
    state.floor += (level - state.floor) * rate;
  }
  let threshold;
  if (settings.autoSensitivity) {
    threshold = state.floor + (settings.advancedVoice ? 14 : 9);
    threshold = Math.min(-33, Math.max(-57, threshold));
  } else {
    threshold = Number(settings.sensitivity);
  }
  if (level >= threshold) state.lastVoice = now;
  const hold = settings.advancedVoice ? 290 : 200;
  state.open = now - state.lastVoice < hold;
  let change = null;
  if (level > -49 && level > threshold) change = Math.min(7, Math.max(-13, -23 - level));
  return { open: state.open, threshold, change };
}

function gateWanted(settings) {
  return !settings.pushToTalk && (!!settings.autoSensitivity || Number(settings.sensitivity) > -70);
}

function gainValue(db) { return Math.pow(10, db / 20); }

// ---- RNNoise module ----

async function loadRnnoiseModule() {
  if (rnnoiseBytes) return rnnoiseBytes;
  const simd = WebAssembly.validate(simdProbe);
  const url = simd ? '/voice-dsp/rnnoise_simd.wasm' : '/voice-dsp/rnnoise.wasm';
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 6000);
  let bytes;
  try {
    const response = await fetch(url, { signal: controller.signal });
    if (!response.ok) throw new Error('fetch');
    bytes = await response.arrayBuffer();
  } catch {
    throw new Error('Modelo de redução de ruído indisponível.');
  } finally {
    clearTimeout(timer);
  }
  if (!WebAssembly.validate(bytes)) throw new Error('Modelo de redução de ruído incompatível.');
  rnnoiseBytes = bytes;
  return bytes;
}

async function openMicrophone(settings, mode, rnnoise) {
  const audio = {
    echoCancellation: !!settings.echo,
    noiseSuppression: mode === 'standard',
    autoGainControl: !!settings.gain && !rnnoise,
    channelCount: { ideal: 1 },
  };
  if (settings.input) {
    try {
      return await navigator.mediaDevices.getUserMedia({ audio: Object.assign({ deviceId: { exact: settings.input } }, audio) });
    } catch (error) {
      if (!['NotFoundError', 'OverconstrainedError', 'NotReadableError'].includes(error && error.name)) throw deviceError(error, 'microphone');
    }
  }
  try {
    return await navigator.mediaDevices.getUserMedia({ audio });
  } catch (error) {
    throw deviceError(error, 'microphone');
  }
}

// Opens a processing chain with the current settings.
// Gives {stream, mode, sampleRate, level(), setGain(db), close(), onended}.
export async function openVoice() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    throw new Error('Use localhost ou HTTPS para liberar o microfone.');
  }
  const settings = audioSettings();
  const wanted = settings.noiseMode;
  const options = { latencyHint: 'interactive' };
  if (wanted === 'rnnoise') options.sampleRate = 48000;
  let context;
  try { context = new AudioContext(options); } catch { context = new AudioContext({ latencyHint: 'interactive' }); }
  const resuming = context.resume();
  resuming.catch(() => {});
  let source = null;
  let mode = wanted;
  let denoise = null;
  let timer = 0;
  const chain = { mode, sampleRate: context.sampleRate, onended: null, stream: null, microphone: null };

  const close = () => {
    clearInterval(timer);
    if (denoise) { try { denoise.port.postMessage('destroy'); } catch { /* gone */ } }
    if (chain.microphone) chain.microphone.getTracks().forEach((t) => t.stop());
    if (chain.stream) chain.stream.getTracks().forEach((t) => t.stop());
    context.close().catch(() => {});
  };
  chain.close = close;

  try {
    if (wanted === 'rnnoise') {
      try {
        if (!context.audioWorklet || context.sampleRate !== 48000) {
          throw new Error('A supressão avançada exige suporte a áudio de 48 kHz.');
        }
        const bytes = await loadRnnoiseModule();
        await context.audioWorklet.addModule('/voice-dsp/rnnoise-worklet.js');
        denoise = new AudioWorkletNode(context, rnnoiseProcessor, {
          numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
          channelCount: 1, channelCountMode: 'explicit',
          processorOptions: { maxChannels: 1, wasmBinary: bytes },
        });
      } catch (error) {
        chain.rnnoiseError = error && error.message;
        denoise = null;
        mode = 'standard';
      }
    }
    chain.mode = mode;
    chain.microphone = await openMicrophone(settings, mode, !!denoise);
    await resuming.catch(() => {});
    const micTrack = chain.microphone.getAudioTracks()[0];
    source = context.createMediaStreamSource(chain.microphone);
    let node = source;
    const connect = (next) => { node.connect(next); node = next; return next; };

    if (denoise) {
      const dry = context.createGain();
      dry.gain.value = 0;
      const mix = context.createGain();
      source.connect(denoise).connect(mix);
      source.connect(dry).connect(mix);
      node = mix;
      denoise.onprocessorerror = () => {
        try { denoise.disconnect(); } catch { /* already */ }
        dry.gain.value = 1;
        chain.mode = 'standard';
        if (micTrack) micTrack.applyConstraints({ noiseSuppression: true, autoGainControl: !!settings.gain }).catch(() => {});
        notify('RNNoise indisponível. Usando supressão padrão.');
      };
    }
    if (settings.clarity) {
      const highpass = context.createBiquadFilter();
      highpass.type = 'highpass'; highpass.frequency.value = 90; highpass.Q.value = 0.707;
      const presence = context.createBiquadFilter();
      presence.type = 'peaking'; presence.frequency.value = 2500; presence.Q.value = 0.9; presence.gain.value = 3;
      connect(highpass); connect(presence);
    }
    const useGate = gateWanted(settings);
    const useLevel = !!settings.gain && !!denoise;
    if (useGate || useLevel) {
      const detector = context.createAnalyser();
      detector.fftSize = 1024;
      connect(detector);
      const gate = useGate ? connect(context.createGain()) : null;
      if (gate) gate.gain.value = 0;
      const leveller = useLevel ? connect(context.createGain()) : null;
      const frame = new Float32Array(1024);
      const state = newDetector();
      let levelDb = 0;
      timer = setInterval(() => {
        detector.getFloatTimeDomainData(frame);
        const level = rmsDb(frame);
        const step = detectorStep(state, level, performance.now(), settings);
        const t = context.currentTime;
        if (gate && gate.open !== step.open) {
          gate.open = step.open;
          gate.gain.setTargetAtTime(step.open ? 1 : 0, t, step.open ? 0.008 : 0.055);
        }
        if (leveller && step.change !== null && step.change !== levelDb) {
          const lowering = step.change < levelDb;
          levelDb = step.change;
          leveller.gain.setTargetAtTime(gainValue(levelDb), t, lowering ? 0.055 : 0.23);
        }
      }, 30);
    }
    const input = connect(context.createGain());
    input.gain.value = gainValue(Number(settings.inputGain) || 0);
    if (settings.compressor) {
      const leveller = context.createDynamicsCompressor();
      leveller.threshold.value = -22; leveller.knee.value = 12; leveller.ratio.value = 4;
      leveller.attack.value = 0.004; leveller.release.value = 0.16;
      connect(leveller);
    }
    const limiter = context.createDynamicsCompressor();
    limiter.threshold.value = -4; limiter.knee.value = 0; limiter.ratio.value = 18;
    limiter.attack.value = 0.002; limiter.release.value = 0.09;
    connect(limiter);
    const clipper = context.createWaveShaper();
    clipper.curve = softClipCurve(1025);
    connect(clipper);
    const meter = context.createAnalyser();
    meter.fftSize = 1024;
    connect(meter);
    const destination = context.createMediaStreamDestination();
    destination.channelCount = 1;
    connect(destination);
    chain.stream = destination.stream;
    const meterFrame = new Float32Array(1024);
    chain.level = () => { meter.getFloatTimeDomainData(meterFrame); return rmsDb(meterFrame); };
    chain.setGain = (db) => { input.gain.setTargetAtTime(gainValue(Number(db) || 0), context.currentTime, 0.012); };
    if (micTrack) {
      micTrack.addEventListener('ended', () => {
        chain.stream.getTracks().forEach((t) => t.stop());
        if (typeof chain.onended === 'function') chain.onended();
      });
    }
    return chain;
  } catch (error) {
    close();
    throw error;
  }
}

// ---- microphone test ----
let labRunning = false;
export let labChain = null;
let labToken = 0;
let labMeter = 0;

export function micTestRunning() { return labRunning; }

function gainLabel(value) {
  const n = Number(value) || 0;
  return (n > 0 ? '+' : '') + n + ' dB';
}

function applyTestMutes() {
  applyMicMute();
  const screenSound = trackOf('screenAudio');
  if (screenSound) screenSound.enabled = !labRunning;
  applySoundAll();
  if (labRunning) pauseCues();
}

export async function openLab() {
  if (labRunning) return;
  labRunning = true;
  const token = ++labToken;
  const settings = audioSettings();
  const slider = $('micLabGain');
  slider.value = String(Number(settings.inputGain) || 0);
  $('micLabValue').textContent = gainLabel(slider.value);
  $('micHint').textContent = 'Preparando o retorno ao vivo…';
  $('micLabSave').disabled = true;
  const dialog = $('micLab');
  if (!dialog.open) dialog.showModal();
  applyTestMutes();
  try {
    const chain = await openVoice();
    if (token !== labToken || !labRunning) { chain.close(); return; }
    labChain = chain;
    chain.onended = () => {
      if (token !== labToken) return;
      stopLab();
      $('micHint').textContent = 'O microfone foi desconectado.';
    };
    chain.setGain(Number(slider.value));
    const monitor = $('micMonitor');
    monitor.volume = clampPercent(settings.volume, 100) / 100;
    if (typeof monitor.setSinkId === 'function') {
      try { await monitor.setSinkId(settings.output || ''); } catch { try { await monitor.setSinkId(''); } catch { /* default */ } }
    }
    monitor.srcObject = chain.stream;
    monitor.play().catch(() => {});
    labMeter = setInterval(() => { if (labChain) $('micMeter').value = labChain.level(); }, 85);
    $('micLabSave').disabled = false;
    $('micHint').textContent = 'Você está ouvindo sua voz ao vivo. ' +
      (settings.noiseMode === 'rnnoise' && chain.mode !== 'rnnoise' ? 'A supressão padrão está ativa.' : 'Use fones para evitar microfonia.');
  } catch (error) {
    if (token !== labToken) return;
    stopLab();
    $('micHint').textContent = errorText(error, 'Microfone indisponível.');
  }
}

// Ends the test; the dialog stays open (closeLab closes it too).
function stopLab() {
  labToken++;
  clearInterval(labMeter);
  labMeter = 0;
  const monitor = $('micMonitor');
  if (monitor) { monitor.pause(); monitor.srcObject = null; }
  if (labChain) { labChain.close(); labChain = null; }
  const meter = $('micMeter');
  if (meter) meter.value = -70;
  const save = $('micLabSave');
  if (save) save.disabled = true;
  const wasRunning = labRunning;
  labRunning = false;
  if (wasRunning) applyTestMutes();
}

export function closeLab() {
  stopLab();
  const dialog = $('micLab');
  if (dialog && dialog.open) dialog.close();
}

function saveLabGain() {
  const value = Number($('micLabGain').value) || 0;
  saveAudioSettings({ inputGain: value });
  if (state.mic && typeof state.mic.setGain === 'function') state.mic.setGain(value);
  const field = document.querySelector('#preferencesPage [name="inputGain"]');
  if (field) field.value = String(value);
  closeLab();
}

export function setupLab() {
  const slider = $('micLabGain');
  slider.addEventListener('input', () => {
    $('micLabValue').textContent = gainLabel(slider.value);
    if (labChain) labChain.setGain(Number(slider.value));
  });
  click($('micLabSave'), saveLabGain);
  click($('micLabClose'), closeLab);
  $('micLab').addEventListener('close', () => { if (labRunning) closeLab(); });
  $('micLab').addEventListener('cancel', () => { if (labRunning) closeLab(); });
}
