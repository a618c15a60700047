// Constants and pure helpers: nothing here touches the document, storage or the network,
// so they also run outside a browser.

// ---- constants ----
export const roleNames = { owner: 'Dono', admin: 'Administrador', moderator: 'Moderador', member: 'Membro' };
const roleRanks = { member: 1, moderator: 2, admin: 3, owner: 4 };
export const presenceModes = { auto: 'Automático', online: 'Online', away: 'Ausente', dnd: 'Não perturbe', invisible: 'Invisível' };
export const presenceNames = { online: 'Online', away: 'Ausente', dnd: 'Não perturbe', offline: 'Offline' };
export const mediaKinds = ['microphone', 'camera', 'screen', 'screenAudio'];
const cueNames = ['direct-message', 'channel-message', 'camera-on', 'camera-off', 'join', 'peer-join',
  'incoming-call', 'leave', 'mic-off', 'mic-on', 'deafen', 'undeafen', 'screen-start', 'screen-stop'];
export const awayAfter = 300000;

export function rank(role) { return roleRanks[role] || 0; }

export function randomHex(bytes) {
  const data = new Uint8Array(bytes);
  crypto.getRandomValues(data);
  return Array.from(data, (b) => b.toString(16).padStart(2, '0')).join('');
}

// ---- pure helpers ----

// Folds case and diacritics the way searches compare text.
export function normalizeSearch(text) {
  return String(text || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').trim().toLocaleLowerCase('pt-BR');
}

// Reads what the invite field holds. Gives {code} to join here, {navigate} to go to
// another instance, or {error}.
export function parseInvite(value, origin) {
  const text = String(value || '').trim();
  if (/^[0-9a-f]{32}$/.test(text)) return { code: text };
  let url;
  try { url = new URL(text); } catch { return { error: 'Link de convite inválido.' }; }
  const code = url.searchParams.get('join') || '';
  if (!/^[0-9a-f]{32}$/.test(code)) return { error: 'Link de convite inválido.' };
  if (url.origin === origin) return { code };
  if (url.protocol !== 'https:' || url.username || url.password) {
    return { error: 'Um convite de outro computador precisa usar HTTPS.' };
  }
  return { code, navigate: url.origin + '/?join=' + code };
}

export function inviteLink(origin, key) { return origin + '/?join=' + encodeURIComponent(key); }

// The id the server gives a message sent with this draft: publicID(tabKey + draft).
export async function pendingMessageId(key, draft) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(key + draft));
  return Array.from(new Uint8Array(digest).slice(0, 16), (b) => b.toString(16).padStart(2, '0')).join('');
}

// SHA-256 of a text as hex, for pages where crypto.subtle is missing (plain HTTP on a network).
export function sha256Hex(text) {
  const k = [];
  const h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
  let n = 2;
  while (k.length < 64) {
    let prime = true;
    for (let d = 2; d * d <= n; d++) if (n % d === 0) { prime = false; break; }
    if (prime) k.push((Math.cbrt(n) % 1) * 4294967296 | 0);
    n++;
  }
  const bytes = Array.from(new TextEncoder().encode(text));
  const bits = bytes.length * 8;
  bytes.push(0x80);
  while (bytes.length % 64 !== 56) bytes.push(0);
  for (let i = 7; i >= 0; i--) bytes.push(i > 3 ? 0 : (bits >>> (i * 8)) & 0xff);
  const rotr = (x, r) => (x >>> r) | (x << (32 - r));
  const w = new Array(64);
  for (let off = 0; off < bytes.length; off += 64) {
    for (let i = 0; i < 16; i++) {
      w[i] = (bytes[off + i * 4] << 24) | (bytes[off + i * 4 + 1] << 16) | (bytes[off + i * 4 + 2] << 8) | bytes[off + i * 4 + 3];
    }
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let [a, b, c, d, e, f, g, hh] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i]) | 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
    h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + hh) | 0;
  }
  return h.map((x) => (x >>> 0).toString(16).padStart(8, '0')).join('');
}

export function clampPercent(value, fallback) {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(100, Math.max(0, n));
}

// Playback volume of one call sound, 0..1.
// kind: 'microphone' | 'screenAudio'; listener: stored per-account volume; slider: the screen's own slider.
export function playbackVolume(settings, kind, listener, slider) {
  let volume = clampPercent(settings.volume, 100) / 100;
  if (kind === 'microphone') volume *= clampPercent(listener, 100) / 100;
  if (kind === 'screenAudio') {
    volume *= clampPercent(slider, 100) / 100;
    volume *= clampPercent(settings.streamVolumeLimit, 100) / 100;
  }
  return volume;
}

// Whether a cue plays. state: {testing, deafened}; preview: a preview volume or undefined.
export function cueAllowed(name, settings, state, preview) {
  if (state.testing) return false;
  if (state.deafened && name !== 'deafen') return false;
  if (preview !== undefined && preview !== null) return true;
  if (settings.muteCues) return false;
  const cues = settings.cues && typeof settings.cues === 'object' ? settings.cues : {};
  if (name === 'channel-message') return cues[name] === true;
  return cues[name] !== false;
}

// Whether a chat read brings a message that earns the channel-message cue: one not shown
// before, not older than the last shown one, from a bot or from another account.
export function channelMessageArrived(shown, fresh, ownId) {
  const seen = new Set(shown.map((m) => m.id));
  const lastTime = shown.reduce((max, m) => Math.max(max, Number(m.time) || 0), 0);
  return fresh.some((m) => !seen.has(m.id) && (Number(m.time) || 0) >= lastTime && (m.bot || m.authorId !== ownId));
}

export function cueVolume(settings, preview) {
  const base = preview !== undefined && preview !== null ? clampPercent(preview, 100) : clampPercent(settings.cueVolume, 100);
  return (base / 100) * (clampPercent(settings.volume, 100) / 100);
}

// Presence shown by the own dot for a mode and the away flag.
export function ownPresence(mode, away) {
  if (mode === 'invisible') return 'offline';
  if (mode === 'auto') return away ? 'away' : 'online';
  return mode;
}

export function initials(name, words) {
  const parts = String(name || '').trim().split(/\s+/).filter(Boolean).slice(0, words || 2);
  return parts.map((p) => Array.from(p)[0] || '').join('').toLocaleUpperCase('pt-BR') || '?';
}

export function artPath(path) { return typeof path === 'string' && path.startsWith('/art/') ? path : ''; }

export function validColor(color, fallback) { return /^#[0-9a-fA-F]{6}$/.test(color || '') ? color : fallback; }

// "#rrggbb" or a computed "rgb(r, g, b)" / "rgba(…)" as [r, g, b]; null otherwise.
export function parseColor(text) {
  const value = String(text || '').trim();
  if (/^#[0-9a-fA-F]{6}$/.test(value)) return [1, 3, 5].map((i) => parseInt(value.slice(i, i + 2), 16));
  const match = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/.exec(value);
  return match ? [match[1], match[2], match[3]].map((n) => Math.min(255, Math.round(Number(n)))) : null;
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

function toHsl([r, g, b]) {
  const [rn, gn, bn] = [r / 255, g / 255, b / 255];
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  const h = max === rn ? (gn - bn) / d + (gn < bn ? 6 : 0) : max === gn ? (bn - rn) / d + 2 : (rn - gn) / d + 4;
  return [h / 6, s, l];
}

function fromHsl([h, s, l]) {
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t) => {
    t = (t + 1) % 1;
    const v = t < 1 / 6 ? p + (q - p) * 6 * t : t < 1 / 2 ? q : t < 2 / 3 ? p + (q - p) * (2 / 3 - t) * 6 : p;
    return Math.round(v * 255);
  };
  return [channel(h + 1 / 3), channel(h), channel(h - 1 / 3)];
}

const hexOf = (rgb) => '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

// The colour with its hue and saturation kept and the lightness moved as little as needed
// to reach the contrast ratio against every background (lighter on dark ones).
export function readableColor(color, backgrounds, ratio = 4.5) {
  const rgb = parseColor(color);
  const behind = (backgrounds || []).map(parseColor).filter(Boolean);
  if (!rgb || !behind.length) return color;
  const enough = (c) => behind.every((b) => contrastRatio(c, b) >= ratio);
  if (enough(rgb)) return color;
  const [h, s, l] = toHsl(rgb);
  const dark = behind.reduce((sum, b) => sum + luminance(b), 0) / behind.length < 0.18;
  let low = l;
  let high = dark ? 1 : 0;
  if (!enough(fromHsl([h, s, high]))) return hexOf(fromHsl([h, s, high]));
  for (let i = 0; i < 24; i++) {
    const middle = (low + high) / 2;
    if (enough(fromHsl([h, s, middle]))) high = middle; else low = middle;
  }
  return hexOf(fromHsl([h, s, high]));
}

const voiceDefaults = {
  input: '', echo: true, gain: true, inputGain: 0, clarity: true, compressor: true,
  sensitivity: -70, autoSensitivity: true, advancedVoice: true, pushToTalk: false,
};
const audioDefaults = {
  input: '', output: '', volume: 100, echo: true, noise: true, gain: true, fps: 30, height: 720,
  screenAudio: false,
};

// The "audio" settings merged over every default; noiseMode derived when absent.
export function mergeAudioSettings(stored) {
  const value = Object.assign({}, voiceDefaults, audioDefaults, stored && typeof stored === 'object' ? stored : {});
  if (!['rnnoise', 'standard', 'off'].includes(value.noiseMode)) value.noiseMode = value.noise === false ? 'off' : 'rnnoise';
  return value;
}

// Splits text into plain parts and http/https links: [{text}] and [{text, href}].
export function linkParts(text) {
  const source = String(text || '');
  const parts = [];
  const pattern = /\bhttps?:\/\/[^\s<>"]+/gi;
  let last = 0;
  let match;
  while ((match = pattern.exec(source))) {
    let candidate = match[0];
    // Closing punctuation belongs to the sentence, not to the address.
    while (/[.,;:!?'")\]}]$/.test(candidate)) {
      const tail = candidate.slice(-1);
      if ((tail === ')' && (candidate.match(/\(/g) || []).length >= (candidate.match(/\)/g) || []).length)) break;
      candidate = candidate.slice(0, -1);
    }
    let url;
    try { url = new URL(candidate); } catch { url = null; }
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) continue;
    if (match.index > last) parts.push({ text: source.slice(last, match.index) });
    parts.push({ text: candidate, href: url.href });
    last = match.index + candidate.length;
    pattern.lastIndex = last;
  }
  if (last < source.length) parts.push({ text: source.slice(last) });
  return parts;
}

export function errorText(error, fallback) {
  return (error && error.message) || fallback || 'Conexão indisponível.';
}

// The browser's own texts for a refused, missing or busy device are English: these
// say in Portuguese what happened and what to do. kind: 'microphone' or 'camera'.
const deviceErrorTexts = {
  microphone: {
    NotAllowedError: 'O navegador bloqueou o microfone. Permita o microfone no ícone da barra de endereço e tente de novo.',
    NotFoundError: 'Nenhum microfone encontrado. Conecte um microfone e tente de novo.',
    NotReadableError: 'O microfone está em uso por outro programa. Feche o outro programa e tente de novo.',
  },
  camera: {
    NotAllowedError: 'O navegador bloqueou a câmera. Permita a câmera no ícone da barra de endereço e tente de novo.',
    NotFoundError: 'Nenhuma câmera encontrada. Conecte uma câmera e tente de novo.',
    NotReadableError: 'A câmera está em uso por outro programa. Feche o outro programa e tente de novo.',
  },
};

// A device error with a Portuguese message (the name is kept); other errors pass through.
export function deviceError(error, kind) {
  const texts = deviceErrorTexts[kind] || {};
  const text = error && Object.prototype.hasOwnProperty.call(texts, error.name) ? texts[error.name] : '';
  if (!text) return error;
  const translated = new Error(text);
  translated.name = error.name;
  return translated;
}
