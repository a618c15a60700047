// Preferences and server settings against the real server: search, profile
// picture compression, theme, privacy requests and bots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, joinRoom, uniqueTag } from './helpers.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const navTitles = (page) => page.$$eval('#preferencesNav .pref-nav-item', (nodes) => nodes.map((n) => n.textContent));

async function openPage_(page, scope, key) {
  await page.evaluate(([s, k]) => tarvelo.openPreferences(s, k), [scope, key]);
  await page.waitForFunction((k) => document.getElementById('preferencesPage').dataset.page === k &&
    document.getElementById('preferencesPage').children.length > 0, key);
}

test('search ignores accents and case; an unknown word lists nothing', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Busca Teste', tag: uniqueTag() });
  await page.click('#settings');
  await page.waitForFunction(() => document.getElementById('preferences').open);
  assert.equal(await page.textContent('#preferencesTitle'), 'Voz e vídeo');
  const groups = await page.$$eval('#preferencesNav .pref-group', (nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(groups, ['Conta e privacidade', 'Experiência']);
  for (const query of ['ruido', 'ruído', 'RUÍDO']) {
    await page.fill('#preferencesSearch', query);
    assert.deepEqual(await navTitles(page), ['Voz e vídeo'], query);
  }
  await page.fill('#preferencesSearch', 'zzz');
  assert.equal(await page.textContent('#preferencesNav'), 'Nenhuma seção encontrada.');
  await page.fill('#preferencesSearch', 'lgpd');
  await page.press('#preferencesSearch', 'Enter');
  await page.waitForFunction(() => document.getElementById('preferencesTitle').textContent === 'Privacidade e segurança');
  assert.deepEqual(page.errors, []);
});

test('a profile picture is compressed, saved and seen by a room mate', async () => {
  const owner = await openPage(browser, server.url);
  const mate = await openPage(browser, server.url);
  await register(owner, { name: 'Olga Foto', tag: uniqueTag() });
  await register(mate, { name: 'Mauro Vê', tag: uniqueTag() });
  const key = await createRoom(owner, 'Galeria');
  await joinRoom(mate, key);
  await mate.waitForFunction(() => document.getElementById('serverName').textContent === 'Galeria');
  const ownerId = await owner.evaluate(() => tarvelo.state.identity.id);

  // A large noisy photograph: far beyond the limit before compression.
  const png = await owner.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 1600;
    canvas.height = 1200;
    const context = canvas.getContext('2d');
    const image = context.createImageData(1600, 1200);
    for (let i = 0; i < image.data.length; i += 4) {
      image.data[i] = Math.random() * 255;
      image.data[i + 1] = (i / 4) % 1600 / 7;
      image.data[i + 2] = Math.random() * 255;
      image.data[i + 3] = 255;
    }
    context.putImageData(image, 0, 0);
    return canvas.toDataURL('image/png').split(',')[1];
  });
  assert.ok(png.length > 16000 * 50);

  await owner.click('#profile');
  await owner.waitForSelector('#preferencesPage .pref-picture-icon input[type="file"]', { state: 'attached' });
  await owner.setInputFiles('#preferencesPage .pref-picture-icon input[type="file"]',
    { name: 'foto.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
  await owner.waitForSelector('#preferencesPage .pref-picture-icon img[src^="data:image/jpeg;base64,"]');
  await owner.fill('#preferencesPage input[maxlength="30"]', 'ela/dela');
  const posted = owner.waitForRequest((request) => request.url().endsWith('/profile') && request.method() === 'POST');
  await owner.click('#preferencesPage button[type="submit"]');
  const body = JSON.parse((await posted).postData());
  assert.ok(body.icon.length <= 16000, `icon has ${body.icon.length} Base64 characters`);
  assert.ok(body.icon.startsWith('/9j/'), 'JPEG data');
  assert.equal('cover' in body, false, 'an untouched picture is left out');
  assert.equal(body.pronouns, 'ela/dela');
  await owner.waitForFunction(() => document.querySelector('#preferencesPage .pref-actions .pref-note')?.textContent === 'Alterações salvas.');

  const saved = await owner.evaluate(() => fetch('/profile').then((r) => r.json()));
  assert.match(saved.avatar, new RegExp(`^/art/profile/${ownerId}/[0-9a-f]{32}/icon$`));
  await mate.waitForSelector(`#workspaceMembers [data-account="${ownerId}"] img[src="${saved.avatar}"]`, { timeout: 15000 });
  const loaded = await mate.$eval(`#workspaceMembers [data-account="${ownerId}"] img`, (img) => img.complete && img.naturalWidth);
  assert.equal(loaded, 144);

  // Saving again without touching the pictures keeps them; "Remover imagem" removes the picture.
  await owner.evaluate(() => tarvelo.openPreferences('personal', 'profile'));
  await owner.waitForSelector('#preferencesPage textarea');
  await owner.fill('#preferencesPage textarea', 'Fotos e café.');
  const second = owner.waitForRequest((request) => request.url().endsWith('/profile') && request.method() === 'POST');
  await owner.click('#preferencesPage button[type="submit"]');
  const kept = JSON.parse((await second).postData());
  assert.equal('icon' in kept, false);
  await owner.waitForFunction(() => document.querySelector('#preferencesPage .pref-actions .pref-note')?.textContent === 'Alterações salvas.');
  assert.equal((await owner.evaluate(() => fetch('/profile').then((r) => r.json()))).avatar, saved.avatar);
  await owner.click('#preferencesPage .pref-picture-icon button:has-text("Remover imagem")');
  const third = owner.waitForRequest((request) => request.url().endsWith('/profile') && request.method() === 'POST');
  await owner.click('#preferencesPage button[type="submit"]');
  assert.equal(JSON.parse((await third).postData()).icon, '');
  await owner.waitForFunction(() => document.querySelector('#preferencesPage .pref-actions .pref-note')?.textContent === 'Alterações salvas.');
  assert.equal((await owner.evaluate(() => fetch('/profile').then((r) => r.json()))).avatar, '');

  // A file over 12 MB is refused before decoding.
  await owner.setInputFiles('#preferencesPage .pref-picture-cover input[type="file"]',
    { name: 'enorme.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(12 * 1024 * 1024 + 1) });
  await owner.waitForFunction(() => document.querySelector('#preferencesPage .pref-picture-cover .pref-note').textContent === 'Escolha uma imagem de até 12 MB.');
});

test('the theme applies at once and survives a reload', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Tema Teste', tag: uniqueTag() });
  await openPage_(page, 'personal', 'appearance');
  const selects = await page.$$('#preferencesPage select');
  await selects[0].selectOption('ocean');
  assert.equal(await page.evaluate(() => document.body.dataset.theme), 'ocean');
  await selects[1].selectOption('compact');
  assert.equal(await page.evaluate(() => document.body.dataset.messageDensity), 'compact');
  await page.check('#preferencesPage input[type="checkbox"]');
  assert.equal(await page.evaluate(() => document.body.classList.contains('reduce-motion')), true);
  await page.reload();
  await page.waitForSelector('body:not(.locked)');
  assert.equal(await page.evaluate(() => document.body.dataset.theme), 'ocean');
  assert.equal(await page.evaluate(() => document.body.dataset.messageDensity), 'compact');
  assert.equal(await page.evaluate(() => document.body.classList.contains('reduce-motion')), true);
});

test('a privacy request shows its protocol and is listed', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Pri Vacidade', tag: uniqueTag() });
  await openPage_(page, 'personal', 'privacy');
  assert.equal(await page.getAttribute('#preferencesPage a[href="/privacy/profile"]', 'download'), 'tarvelo-meu-perfil.json');
  await page.selectOption('#preferencesPage select', 'exclusao');
  await page.fill('#preferencesPage textarea', 'Apaguem minhas mensagens antigas.');
  await page.click('#preferencesPage button:has-text("Enviar solicitação")');
  await page.waitForFunction(() => /^Solicitação recebida\. Protocolo [0-9a-f]{32}$/.test(
    document.querySelector('#preferencesPage form .pref-note').textContent));
  const note = await page.textContent('#preferencesPage form .pref-note');
  const protocol = note.split(' ').pop();
  assert.equal(await page.inputValue('#preferencesPage textarea'), '');
  await page.waitForFunction((p) => document.querySelector('#preferencesPage .pref-protocols').textContent.includes(p), protocol);
  const line = await page.textContent('#preferencesPage .pref-protocols li');
  assert.match(line, new RegExp(`^Pedir exclusão de dados · \\d{2}/\\d{2}/\\d{4}.* · ${protocol}$`));

  await page.click('#preferencesPage button:has-text("Ler aviso de privacidade")');
  await page.waitForFunction(() => document.getElementById('privacyOperator').textContent !== '');
  assert.equal(await page.textContent('#privacyOperator'),
    'Contato do responsável ainda não configurado. Contas ativas podem protocolar pedidos nas configurações.');
});

test('a bot token is shown once and lets the bot post into the channel', async () => {
  const owner = await openPage(browser, server.url);
  const member = await openPage(browser, server.url);
  await register(owner, { name: 'Dona Bot', tag: uniqueTag() });
  await register(member, { name: 'Membro Bot', tag: uniqueTag() });
  const key = await createRoom(owner, 'Robôs');
  await joinRoom(member, key);
  await member.waitForFunction(() => document.getElementById('serverName').textContent === 'Robôs');

  await openPage_(member, 'server', 'bots');
  assert.equal(await member.textContent('#preferencesPage'), 'Só o dono do servidor pode gerenciar bots.');

  await openPage_(owner, 'server', 'bots');
  assert.equal(await owner.textContent('#preferencesTitle'), 'Robôs · Bots e integrações');
  await owner.fill('#preferencesPage input[maxlength="32"]', 'Anunciante');
  await owner.check('#preferencesPage input[type="checkbox"]');
  await owner.click('#preferencesPage button[type="submit"]');
  await owner.waitForSelector('#preferencesPage .pref-token:not([hidden])');
  const token = await owner.inputValue('#preferencesPage .pref-token input');
  assert.match(token, new RegExp(`^${key}\\.[0-9a-f]{32}\\.[0-9a-f]{64}$`));
  await owner.waitForFunction(() => document.querySelector('#preferencesPage .pref-bots').textContent.includes('Anunciante · # geral'));

  const response = await fetch(server.url + '/bots/messages', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
    body: JSON.stringify({ text: 'Olá do robô!' }),
  });
  assert.equal(response.status, 201);
  for (const page of [owner, member]) {
    await page.waitForFunction(() => document.getElementById('messages').textContent.includes('Olá do robô!'), null, { timeout: 15000 });
  }
  assert.match(await member.textContent('#messages'), /Anunciante/);

  // Reopening the page shows only the list; revoking stops the token.
  await openPage_(owner, 'server', 'invite');
  await openPage_(owner, 'server', 'bots');
  await owner.waitForFunction(() => document.querySelector('#preferencesPage .pref-bots').textContent.includes('Anunciante'));
  assert.equal(await owner.isVisible('#preferencesPage .pref-token'), false);
  owner.once('dialog', (dialog) => dialog.accept());
  await owner.click('#preferencesPage button:has-text("Revogar bot")');
  await owner.waitForFunction(() => !document.querySelector('#preferencesPage .pref-bots').textContent.includes('Anunciante'));
  const refused = await fetch(server.url + '/bots/messages', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
    body: JSON.stringify({ text: 'de novo' }),
  });
  assert.equal(refused.status, 401);
});

test('below admin the room identity is read-only; the invite page copies the address', async () => {
  const owner = await openPage(browser, server.url);
  const member = await openPage(browser, server.url);
  await register(owner, { name: 'Dona Sala', tag: uniqueTag() });
  await register(member, { name: 'Mod Sala', tag: uniqueTag() });
  const key = await createRoom(owner, 'Identidade');
  await joinRoom(member, key);
  await member.waitForFunction(() => document.getElementById('serverName').textContent === 'Identidade');

  await openPage_(owner, 'server', 'overview');
  await owner.fill('#preferencesPage textarea', 'Um lugar calmo.');
  await owner.click('#preferencesPage button[type="submit"]');
  await owner.waitForFunction(() => document.getElementById('serverDescription').textContent === 'Um lugar calmo.', null, { timeout: 10000 });

  await openPage_(member, 'server', 'overview');
  await member.waitForFunction(() => document.getElementById('serverDescription').textContent === 'Um lugar calmo.', null, { timeout: 10000 });
  await openPage_(member, 'server', 'overview');
  assert.equal(await member.$('#preferencesPage input'), null, 'no form below admin');
  assert.match(await member.textContent('#preferencesPage'), /Um lugar calmo\./);

  await openPage_(owner, 'server', 'invite');
  assert.equal(await owner.inputValue('#preferencesPage input'), `${server.url}/?join=${key}`);
  await owner.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await owner.click('#preferencesPage button:has-text("Copiar link")');
  await owner.waitForFunction(() => ['Convite copiado.', 'Copie o link selecionado.'].includes(document.querySelector('#preferencesPage .pref-note').textContent));
});

test('voice presets, sound cues and screen options are stored in the audio settings', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Voz Teste', tag: uniqueTag() });
  await openPage_(page, 'personal', 'voice');
  await page.selectOption('#preferencesPage [name="voicePreset"]', 'studio');
  assert.equal(await page.isChecked('#preferencesPage [name="echo"]'), false);
  assert.equal(await page.inputValue('#preferencesPage [name="noiseMode"]'), 'off');
  assert.equal(await page.inputValue('#preferencesPage [name="sensitivity"]'), '-70');
  await page.selectOption('#preferencesPage [name="voicePreset"]', 'clear');
  assert.equal(await page.inputValue('#preferencesPage [name="sensitivity"]'), '-58');
  assert.equal(await page.isDisabled('#preferencesPage [name="sensitivity"]'), true, 'automatic sensitivity on');
  await page.uncheck('#preferencesPage [name="echo"]');
  assert.equal(await page.inputValue('#preferencesPage [name="voicePreset"]'), 'custom');
  await page.fill('#preferencesPage [name="inputGain"]', '6');
  await page.click('#preferencesPage button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#preferencesPage .pref-actions .pref-note').textContent === 'Alterações salvas.');
  const audio = await page.evaluate(() => JSON.parse(localStorage.getItem('audio')));
  assert.equal(audio.voicePreset, 'custom');
  assert.equal(audio.echo, false);
  assert.equal(audio.noiseMode, 'rnnoise');
  assert.equal(audio.inputGain, 6);
  assert.equal(audio.sensitivity, -58);

  await openPage_(page, 'personal', 'sounds');
  const boxes = await page.$$eval('#preferencesPage input[data-cue]', (nodes) => Object.fromEntries(nodes.map((n) => [n.dataset.cue, n.checked])));
  assert.equal(Object.keys(boxes).length, 14);
  assert.equal(boxes['channel-message'], false, 'off until enabled explicitly');
  assert.equal(boxes.join, true);
  await page.check('#preferencesPage .pref-check:has-text("Silenciar todos os avisos") input');
  await page.click('#preferencesPage button[type="submit"]');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('audio')).muteCues === true);
  await page.click('#preferencesPage .pref-cue:has-text("Entrar na chamada") button:has-text("Ouvir")');
  await page.waitForFunction(() => tarvelo.cuePlayer && tarvelo.cuePlayer.src.endsWith('/sounds/join.wav'));

  await openPage_(page, 'personal', 'stream');
  await page.selectOption('#preferencesPage select >> nth=0', '1080');
  await page.selectOption('#preferencesPage select >> nth=1', '60');
  await page.click('#preferencesPage button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('#preferencesPage .pref-actions .pref-note').textContent === 'Alterações salvas.');
  const stream = await page.evaluate(() => JSON.parse(localStorage.getItem('audio')));
  assert.equal(stream.height, 1080);
  assert.equal(stream.fps, 60);
  assert.equal(stream.voicePreset, 'custom', 'other settings are kept');
  assert.deepEqual(page.errors, []);
});
