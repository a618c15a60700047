// Media-server mode of the real server, checked against an independent token
// implementation: the LiveKit server SDK must accept the access tokens that the server
// signs and read back identity, name and grants.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { TokenVerifier } from 'livekit-server-sdk';
import { startServer, uniqueEmail, uniqueTag } from './helpers.mjs';

const mediaURL = 'ws://127.0.0.1:7880/sfu';
const apiKey = 'APItarvelo';
const apiSecret = randomBytes(24).toString('hex');  // 48 characters
const verifier = new TokenVerifier(apiKey, apiSecret);

let server;

function mediaRoomName(scope, key) {
  return createHash('sha256').update(`${scope}/${key}`).digest('hex').slice(0, 32);
}

// A person with their own cookie jar and tab key, talking to the server over HTTP.
class Person {
  constructor(name) {
    this.name = name;
    this.cookie = '';
    this.tab = randomBytes(16).toString('hex');
  }

  async post(path, body) {
    const response = await fetch(server.url.replace(/\/$/, '') + path, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'Sec-Fetch-Site': 'same-origin',
        'X-Tarvelo-Session': this.tab,
        ...(this.cookie ? { Cookie: this.cookie } : {}),
      },
      body: JSON.stringify(body),
    });
    const setCookie = response.headers.get('set-cookie');
    if (setCookie) this.cookie = setCookie.split(';')[0];
    const text = await response.text();
    return { status: response.status, headers: response.headers, json: text ? JSON.parse(text) : null };
  }

  async register() {
    this.tag = uniqueTag();
    const r = await this.post('/account', {
      action: 'register', email: uniqueEmail('midia'), password: 'senha-segura-123', name: this.name, tag: this.tag,
    });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    this.id = r.json.id;
  }

  api(body) { return this.post('/api', body); }
  social(body) { return this.post('/social', body); }
}

before(async () => {
  server = await startServer({
    env: { TARVELO_SFU_URL: mediaURL, TARVELO_SFU_KEY: apiKey, TARVELO_SFU_SECRET: apiSecret },
  });
});

after(async () => {
  if (server) await server.stop();
});

test('rtc.json and the page announce the media server', async () => {
  const rtc = await (await fetch(server.url.replace(/\/$/, '') + '/rtc.json')).json();
  assert.equal(rtc.sharedMedia, true);
  const page = await fetch(server.url);
  const csp = page.headers.get('content-security-policy') || '';
  const connect = (/connect-src ([^;]*)/.exec(csp) || [])[1] || '';
  assert.ok(connect.split(' ').includes('ws://127.0.0.1:7880'), csp);
  assert.ok(connect.split(' ').includes('http://127.0.0.1:7880'), csp);
});

test('room call tokens verify with the LiveKit SDK and carry the grants', async () => {
  const ana = new Person('Ana Mídia');
  await ana.register();
  const created = await ana.api({ action: 'create', name: 'Estúdio', profile: { name: 'Ana Mídia' } });
  assert.equal(created.status, 200, JSON.stringify(created.json));
  const room = created.json.room;

  // Outside a call there is no token.
  let token = await ana.api({ action: 'mediaToken', room, profile: { adult: true } });
  assert.equal(token.status, 409);
  assert.deepEqual(token.json, { error: 'Entre numa chamada compartilhada primeiro.' });

  const call = await ana.api({ action: 'call', room, call: 'Geral' });
  assert.equal(call.status, 200, JSON.stringify(call.json));

  const poll = await ana.api({ action: 'poll', room, profile: { name: 'Ana Mídia' } });
  assert.equal(poll.status, 200);
  assert.ok('counts' in poll.json && 'names' in poll.json, Object.keys(poll.json).join());
  for (const key of ['members', 'signals', 'self']) assert.ok(!(key in poll.json), key);
  assert.equal(poll.json.counts.Geral, 1);
  assert.deepEqual(poll.json.names, ['Ana Mídia']);
  const version = poll.json.callVersion;

  token = await ana.api({ action: 'mediaToken', room, profile: { adult: true } });
  assert.equal(token.status, 200, JSON.stringify(token.json));
  assert.deepEqual(Object.keys(token.json).sort(), ['token', 'url']);
  assert.equal(token.json.url, mediaURL);
  const claims = await verifier.verify(token.json.token);
  assert.equal(claims.iss, apiKey);
  assert.equal(claims.sub, ana.id);
  assert.equal(claims.name, 'Ana Mídia');
  assert.equal(claims.exp - claims.nbf, 125);
  assert.deepEqual(claims.video, {
    room: mediaRoomName(room, `Geral\u0000${version}`),
    roomJoin: true,
    canPublish: true,
    canSubscribe: true,
    canPublishData: false,
    canPublishSources: ['screen_share', 'screen_share_audio', 'microphone', 'camera'],
  });

  // A later request without the adult flag loses the camera.
  token = await ana.api({ action: 'mediaToken', room, profile: { adult: false } });
  const again = await verifier.verify(token.json.token);
  assert.deepEqual(again.video.canPublishSources, ['screen_share', 'screen_share_audio', 'microphone']);

  // Another secret must not verify.
  await assert.rejects(new TokenVerifier(apiKey, 'x'.repeat(48)).verify(token.json.token));
});

test('direct call tokens verify and name the same private room for both sides', async () => {
  const ana = new Person('Ana Ligação');
  const bruno = new Person('Bruno Ligação');
  await ana.register();
  await bruno.register();
  let r = await ana.social({ action: 'request', name: ` ${bruno.name.toUpperCase()} `, tag: bruno.tag });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  r = await bruno.social({ action: 'acceptFriend', target: ana.id });
  assert.equal(r.status, 200, JSON.stringify(r.json));

  r = await ana.social({ action: 'inbox' });
  assert.equal(r.json.voiceAvailable, true);
  r = await ana.social({ action: 'ring', target: bruno.id });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const inbox = await bruno.social({ action: 'inbox' });
  const callID = inbox.json.call.ID;
  assert.match(callID, /^[0-9a-f]{32}$/);
  r = await ana.social({ action: 'callToken', target: bruno.id, call: callID });
  assert.equal(r.status, 409);
  r = await bruno.social({ action: 'acceptCall', target: ana.id, call: callID });
  assert.equal(r.status, 200);

  const tokens = [];
  for (const [me, other] of [[ana, bruno], [bruno, ana]]) {
    const t = await me.social({ action: 'callToken', target: other.id, call: callID });
    assert.equal(t.status, 200, JSON.stringify(t.json));
    assert.equal(t.json.url, mediaURL);
    const claims = await verifier.verify(t.json.token);
    assert.equal(claims.sub, me.id);
    assert.equal(claims.name, me.name);
    tokens.push(claims);
  }
  assert.equal(tokens[0].video.room, mediaRoomName('private', callID));
  assert.equal(tokens[1].video.room, tokens[0].video.room);
  assert.deepEqual(tokens[0].video.canPublishSources, ['microphone']);
  assert.equal(tokens[0].video.canPublishData, false);
});
