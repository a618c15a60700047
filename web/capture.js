// Native screen capture inside the desktop window: the picker, the command
// channel to the window and the canvas that turns shared-buffer frames into a
// video track. Everywhere else the browser's own picker is used.
import { errorText } from './util.js';
import { $, audioSettings, notify } from './page.js';
import { state } from './state.js';

// Produced stream -> { stop, fps }; read by the call code.
export const nativeStreams = new WeakMap();
// Aborts the capture being started, when there is one.
let cancelNativeStart;
// Closes an open picker (used when the call is cleared).
let closeNativePicker;

// Closes the picker, aborts a capture being started and ends a running one.
export function cancelNativeCapture() {
  if (closeNativePicker) closeNativePicker();
  if (cancelNativeStart) cancelNativeStart();
  const running = state.display ? nativeStreams.get(state.display) : null;
  if (running) running.stop();
}

export function nativeCaptureAvailable() {
  return Boolean(window.tarveloNativeCapture && window.chrome && window.chrome.webview);
}

function commandCapture(action, id, params) {
  const command = Object.assign({ token: window.tarveloNativeCapture, action, id }, params || {});
  window.chrome.webview.postMessage(JSON.stringify(command));
}

function nativeMessage(event) {
  const data = event && event.data;
  return data && typeof data === 'object' && data.nativeCapture ? data : null;
}

export function chooseNativeCapture() {
  return new Promise((resolve) => {
    const dialog = $('capturePicker');
    const list = $('captureTarget');
    const start = $('startCapture');
    const system = $('systemCapture');
    const hint = $('captureHint');
    const options = audioSettings();
    const requestId = crypto.randomUUID();
    list.replaceChildren();
    $('captureHeight').value = String(options.height === 1080 ? 1080 : 720);
    $('captureFPS').value = String([15, 30, 60].includes(Number(options.fps)) ? Number(options.fps) : 30);
    start.disabled = true;
    hint.textContent = 'Buscando monitores e janelas abertas…';
    system.textContent = options.screenAudio ? 'Seletor do sistema com áudio' : 'Usar seletor do sistema';

    let timer = setTimeout(() => {
      timer = undefined;
      hint.textContent = 'O app demorou para encontrar as fontes. Feche e tente novamente.';
    }, 5000);

    const onMessage = (event) => {
      const data = nativeMessage(event);
      if (!data || data.type !== 'targets' || data.id !== requestId) return;
      if (timer) clearTimeout(timer);
      timer = undefined;
      const targets = Array.isArray(data.targets) ? data.targets : [];
      let count = 0;
      for (const [kind, title] of [['monitor', 'Monitores'], ['window', 'Janelas abertas']]) {
        const group = document.createElement('optgroup');
        group.label = title;
        targets.forEach((target, index) => {
          if (!target || target.kind !== kind) return;
          const option = document.createElement('option');
          option.value = String(index);
          option.textContent = String(target.label || '');
          group.append(option);
        });
        if (group.children.length) {
          list.append(group);
          count += group.children.length;
        }
      }
      if (count) list.selectedIndex = 0;
      start.disabled = count === 0;
      hint.textContent = count === 0
        ? 'Nenhuma tela ou janela foi encontrada.'
        : 'A captura integrada envia a imagem. Para incluir o som da tela, use o seletor do sistema.';
    };

    const onClose = () => {
      if (timer) clearTimeout(timer);
      timer = undefined;
      window.chrome.webview.removeEventListener('message', onMessage);
      dialog.removeEventListener('close', onClose);
      if (closeNativePicker === closePicker) closeNativePicker = undefined;
      const value = dialog.returnValue;
      if (value === 'native') resolve(Number(list.value));
      else resolve(value);
    };
    const closePicker = () => { if (dialog.open) dialog.close('cancel'); };

    window.chrome.webview.addEventListener('message', onMessage);
    dialog.addEventListener('close', onClose);
    closeNativePicker = closePicker;
    dialog.returnValue = '';
    dialog.showModal();
    commandCapture('list', requestId);
  });
}

function captureCanvas() {
  const canvas = document.createElement('canvas');
  const gl = canvas.getContext('webgl', { alpha: false, antialias: false, depth: false, stencil: false });
  if (!gl) throw new Error('A placa de vídeo não abriu o modo de captura integrada.');
  const failed = 'Não foi possível preparar a imagem capturada.';
  const compile = (type, source) => {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(failed);
    return shader;
  };
  const vertex = compile(gl.VERTEX_SHADER,
    'attribute vec2 point; varying vec2 uv;' +
    'void main() { uv = vec2(point.x * 0.5 + 0.5, 0.5 - point.y * 0.5); gl_Position = vec4(point, 0.0, 1.0); }');
  const fragment = compile(gl.FRAGMENT_SHADER,
    'precision mediump float; varying vec2 uv; uniform sampler2D frame;' +
    'void main() { vec4 c = texture2D(frame, uv); gl_FragColor = vec4(c.b, c.g, c.r, 1.0); }');
  const program = gl.createProgram();
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.linkProgram(program);
  gl.deleteShader(vertex);
  gl.deleteShader(fragment);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(failed);
  gl.useProgram(program);

  const quad = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const point = gl.getAttribLocation(program, 'point');
  gl.enableVertexAttribArray(point);
  gl.vertexAttribPointer(point, 2, gl.FLOAT, false, 0, 0);

  const texture = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);

  let width = 0;
  let height = 0;
  return {
    canvas,
    draw(w, h, pixels) {
      if (gl.isContextLost()) throw new Error('A conexão com a placa de vídeo foi interrompida.');
      if (w !== width || h !== height) {
        width = w;
        height = h;
        canvas.width = w;
        canvas.height = h;
        gl.viewport(0, 0, w, h);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      }
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    },
    close() {
      gl.deleteTexture(texture);
      gl.deleteBuffer(quad);
      gl.deleteProgram(program);
    },
  };
}

export function startNativeCapture(target, height, fps) {
  return new Promise((resolve, reject) => {
    const webview = window.chrome.webview;
    let surface;
    try {
      surface = captureCanvas();
    } catch (error) {
      reject(error);
      return;
    }
    const id = crypto.randomUUID();
    let buffer = null;
    let waiting = null;
    let track = null;
    let finished = false;
    let timer;

    const finish = (error, ended) => {
      if (finished) return;
      finished = true;
      if (cancelNativeStart === cancel) cancelNativeStart = undefined;
      clearTimeout(timer);
      webview.removeEventListener('message', onMessage);
      webview.removeEventListener('sharedbufferreceived', onBuffer);
      if (buffer && typeof webview.releaseBuffer === 'function') {
        try { webview.releaseBuffer(buffer); } catch (_) { /* already released */ }
      }
      buffer = null;
      try { commandCapture('stop', id); } catch (_) { /* window gone */ }
      surface.close();
      if (!track) {
        reject(error || new Error('Captura encerrada.'));
        return;
      }
      if (error || ended) {
        track.stop();
        track.dispatchEvent(new Event('ended'));
        if (error) notify(errorText(error));
      }
    };
    const cancel = () => finish(new DOMException('Captura cancelada.', 'AbortError'));
    cancelNativeStart = cancel;
    timer = setTimeout(() => finish(new Error('O Windows demorou para entregar a imagem.')), 12000);

    const draw = (frame) => {
      if (!buffer) {
        waiting = frame;
        return;
      }
      waiting = null;
      try {
        const w = Number(frame.width);
        const h = Number(frame.height);
        const length = w * h * 4;
        if (!Number.isSafeInteger(length) || !Number.isInteger(w) || !Number.isInteger(h) ||
            w <= 0 || h <= 0 || length > buffer.byteLength) {
          throw new Error('O Windows entregou uma imagem fora dos limites.');
        }
        surface.draw(w, h, new Uint8Array(buffer, 0, length));
        if (!track) {
          const stream = surface.canvas.captureStream(0);
          track = stream.getVideoTracks()[0];
          nativeStreams.set(stream, { stop: () => finish(), fps });
          if (cancelNativeStart === cancel) cancelNativeStart = undefined;
          clearTimeout(timer);
          resolve(stream);
        }
        if (typeof track.requestFrame === 'function') track.requestFrame();
        commandCapture('ack', id);
      } catch (error) {
        finish(error);
      }
    };
    const onMessage = (event) => {
      const data = nativeMessage(event);
      if (!data || data.id !== id) return;
      if (data.type === 'frame') draw(data);
      else if (data.type === 'ended') finish(data.error ? new Error(String(data.error)) : undefined, true);
    };
    const onBuffer = (event) => {
      const extra = event && event.additionalData;
      if (!extra || extra.tarveloCapture !== id) return;
      buffer = event.getBuffer();
      if (waiting) draw(waiting);
    };
    webview.addEventListener('message', onMessage);
    webview.addEventListener('sharedbufferreceived', onBuffer);
    commandCapture('start', id, { target, height, fps });
  });
}
