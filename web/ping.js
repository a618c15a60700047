// Call latency display: one reading every 2 s while in a call.
import { $ } from './page.js';
import { peers, state } from './state.js';
import { shared } from './camera.js';

let pingTimer;
let pingEpoch = 0;

function latencyLevel(ms) {
  if (!Number.isFinite(ms)) return 'waiting';
  if (ms < 90) return 'low';
  if (ms < 180) return 'medium';
  return 'high';
}

// Round-trip time in whole milliseconds of the selected candidate pair of one
// statistics report, or null.
function selectedRoundTrip(stats) {
  const reports = [];
  stats.forEach((report) => reports.push(report));
  const byId = new Map(reports.map((report) => [report.id, report]));
  const rtt = (pair) => (pair && Number.isFinite(pair.currentRoundTripTime)
    ? Math.round(pair.currentRoundTripTime * 1000) : null);
  const transports = reports.filter((report) => report.type === 'transport');
  if (transports.length) {
    for (const transport of transports) {
      const value = rtt(byId.get(transport.selectedCandidatePairId));
      if (value !== null) return value;
    }
    return null;
  }
  const pairs = reports.filter((report) => report.type === 'candidate-pair' &&
    (report.selected || (report.nominated && report.state === 'succeeded')));
  if (!pairs.length) return null;
  const selected = pairs.filter((pair) => pair.selected);
  const pool = selected.length ? selected : pairs;
  pool.sort((a, b) => (b.timestamp || 0) - (a.timestamp || 0));
  return rtt(pool[0]);
}

async function connectionRoundTrip(connection) {
  if (!connection || typeof connection.getStats !== 'function') return null;
  try {
    const stats = await connection.getStats();
    return stats ? selectedRoundTrip(stats) : null;
  } catch (_) {
    return null;
  }
}

async function readLatency() {
  if (state.sharedMedia) {
    const manager = shared && shared.room && shared.room.engine && shared.room.engine.pcManager;
    if (!manager) return null;
    const subscriber = await connectionRoundTrip(manager.subscriber);
    if (subscriber !== null) return subscriber;
    return connectionRoundTrip(manager.publisher);
  }
  let highest = null;
  const list = peers ? Array.from(peers.values ? peers.values() : Object.values(peers)) : [];
  for (const peer of list) {
    const connection = peer && (peer.pc || peer.connection);
    if (!connection || peer.closed || connection.connectionState !== 'connected') continue;
    const value = await connectionRoundTrip(connection);
    if (value !== null && (highest === null || value > highest)) highest = value;
  }
  return highest;
}

function showLatency(ms) {
  const element = $('callPing');
  if (!element) return;
  const known = Number.isFinite(ms);
  const title = state.sharedMedia ? 'Latência até o servidor de voz' : 'Maior latência entre seus pares de voz';
  element.textContent = known ? ms + ' ms' : '— ms';
  element.title = known ? title + ': ' + ms + ' ms' : title + ' · aguardando medição';
  element.dataset.level = latencyLevel(known ? ms : NaN);
}

export function startPing() {
  stopPing();
  const epoch = pingEpoch;
  showLatency(null);
  const run = async () => {
    const value = await readLatency();
    if (epoch !== pingEpoch) return;
    showLatency(value);
    pingTimer = setTimeout(run, 2000);
  };
  pingTimer = setTimeout(run, 0);
}

export function stopPing() {
  pingEpoch += 1;
  clearTimeout(pingTimer);
  pingTimer = undefined;
  showLatency(null);
}
