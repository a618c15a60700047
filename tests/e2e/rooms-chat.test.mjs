// Rooms, invitations, presence, chat and text channels between two people.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, joinRoom, sendChat, shot, expectStatus } from './helpers.mjs';

let server;
let browser;
let owner;
let member;
let key;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await openPage(browser, server.url);
  await register(owner, { name: 'Olívia Dona' });
  key = await createRoom(owner, 'Clube do Livro');
  member = await openPage(browser, server.url);
  await register(member, { name: 'Mateus Membro' });
});
after(async () => { await browser?.close(); await server?.stop(); });

const messageTexts = (page) => page.$$eval('#messages .message:not(.pending) .message-text', (nodes) => nodes.map((n) => n.textContent));

test('invite: the dialog shows the link, a code joins, both people see each other online', async () => {
  await owner.click('#copy');
  assert.equal(await owner.textContent('#inviteTitle'), 'Convidar para Clube do Livro');
  const link = await owner.inputValue('#inviteLink');
  assert.equal(link, `${server.url}/?join=${key}`);
  assert.equal(await owner.textContent('#inviteHint'), 'Em modo local, este endereço funciona neste computador.');
  await owner.keyboard.press('Escape');

  await joinRoom(member, key.toUpperCase());
  await expectStatus(member, 'Link de convite inválido.');

  await joinRoom(member, key);
  await member.waitForFunction(() => document.getElementById('serverName').textContent === 'Clube do Livro');
  for (const page of [owner, member]) {
    await page.waitForFunction(() => document.querySelectorAll('#workspaceMembers .member-row:not(.offline)').length === 2, null, { timeout: 10000 });
    const names = await page.$$eval('#workspaceMembers .member-row .member-name', (n) => n.map((x) => x.textContent));
    assert.deepEqual(names, ['Mateus Membro', 'Olívia Dona']);
    assert.equal(await page.textContent('#workspaceMembers .member-group'), 'Disponíveis · 2');
    assert.equal(await page.textContent('#online'), '2 online');
  }
  assert.equal(await member.$$eval('#servers .server-button', (n) => n.length), 1);
});

test('a second tab joins by pasting the link', async () => {
  const tab = await member.context().newPage();
  await tab.goto(server.url);
  await tab.waitForSelector('body:not(.locked)');
  await joinRoom(tab, `${server.url}/?join=${key}`);
  await tab.waitForFunction((k) => tarvelo.state.room === k, key);
  assert.equal(await tab.textContent('#serverName'), 'Clube do Livro');
  await tab.close();
});

test('chat both ways: each message once, and still there after a reload', async () => {
  await sendChat(owner, 'Bem-vindos ao clube!');
  await owner.waitForFunction(() => document.querySelectorAll('#messages .message:not(.pending)').length === 1);
  await member.waitForFunction(() => document.querySelectorAll('#messages .message').length === 1);
  await sendChat(member, 'Obrigado, Olívia.');
  for (const page of [owner, member]) {
    await page.waitForFunction(() => document.querySelectorAll('#messages .message:not(.pending)').length === 2);
  }
  // A few more polls must not bring a duplicate of the pending copy.
  await owner.waitForTimeout(2500);
  for (const page of [owner, member]) {
    assert.deepEqual(await messageTexts(page), ['Bem-vindos ao clube!', 'Obrigado, Olívia.']);
  }
  const authors = await owner.$$eval('#messages .message-author', (n) => n.map((x) => x.textContent));
  assert.deepEqual(authors, ['Olívia Dona', 'Mateus Membro']);
  assert.equal(await owner.inputValue('#message'), '');
  await shot(owner, 'room-1280');

  await member.reload();
  await member.waitForFunction(() => document.querySelectorAll('#messages .message').length === 2);
  assert.deepEqual(await messageTexts(member), ['Bem-vindos ao clube!', 'Obrigado, Olívia.']);
  assert.deepEqual(member.errors, []);
  assert.deepEqual(owner.errors, []);
});

test('text channels: the owner creates, renames and deletes; a member sees no admin controls', async () => {
  assert.equal(await owner.isEnabled('#newText'), true);
  assert.equal(await member.isEnabled('#newText'), false);
  assert.equal(await member.isEnabled('#newCall'), false);

  await owner.click('#newText');
  assert.equal(await owner.textContent('#editorTitle'), 'Criar canal de texto');
  await owner.fill('#editorFields input[name="name"]', 'Notícias');
  await owner.click('#editorSubmit');
  await owner.waitForSelector('#textChannels .channel-button >> text="# Notícias"');
  await member.waitForSelector('#textChannels .channel-button >> text="# Notícias"');
  assert.equal(await member.$$eval('#textChannels .icon-button', (n) => n.length), 0, 'no channel gear for a member');
  assert.equal(await owner.getAttribute('#textChannels .icon-button', 'aria-label'), 'Configurar canal Notícias');

  // The context menu of a channel offers to open it.
  await member.click('#textChannels .channel-button >> text="# Notícias"', { button: 'right' });
  await member.waitForSelector('#channelActions:popover-open');
  assert.deepEqual(await member.$$eval('#channelActions button', (n) => n.map((x) => x.textContent)),
    ['Abrir Notícias', 'Convidar para o servidor']);
  await member.keyboard.press('Escape');

  // Ctrl+K finds the channel without accents.
  await member.keyboard.press('Control+k');
  await member.waitForSelector('#channelJumpDialog[open]');
  await member.fill('#channelJumpSearch', 'NOTICIAS');
  assert.deepEqual(await member.$$eval('#channelJumpResults button', (n) => n.map((x) => x.textContent)), ['# Notícias']);
  await member.fill('#channelJumpSearch', 'xyz');
  assert.equal(await member.textContent('#channelJumpResults'), 'Nenhum canal encontrado.');
  await member.fill('#channelJumpSearch', 'notí');
  await member.press('#channelJumpSearch', 'Enter');
  await member.waitForFunction(() => document.getElementById('chatTitle').textContent === '# Notícias');
  assert.equal(await member.$$eval('#messages .message', (n) => n.length), 0);
  await sendChat(member, 'Primeira notícia');
  await member.waitForFunction(() => document.querySelectorAll('#messages .message:not(.pending)').length === 1);

  await owner.click('#textChannels .icon-button');
  assert.equal(await owner.textContent('#editorTitle'), 'Editar canal de texto');
  await owner.fill('#editorFields input[name="name"]', 'Avisos');
  await owner.click('#editorSubmit');
  await member.waitForFunction(() => document.getElementById('chatTitle').textContent === '# Avisos', null, { timeout: 10000 });
  assert.deepEqual(await messageTexts(member), ['Primeira notícia']);

  owner.once('dialog', (dialog) => {
    assert.equal(dialog.message(), 'Excluir o canal “Avisos” e suas mensagens?');
    dialog.accept();
  });
  await owner.click('#textChannels .icon-button');
  await owner.click('#editorFields button.danger');
  await owner.waitForFunction(() => document.querySelectorAll('#textChannels .channel-button').length === 1);
  // The member, who had the deleted channel open, falls back to the default channel.
  await member.waitForFunction(() => document.getElementById('chatTitle').textContent === '# geral', null, { timeout: 10000 });
  await member.waitForFunction(() => document.querySelectorAll('#messages .message').length === 2);
  assert.deepEqual(await messageTexts(member), ['Bem-vindos ao clube!', 'Obrigado, Olívia.']);

  // Moderator controls: the owner may remove messages, the member may not.
  assert.equal(await member.$$eval('#messages .message-menu', (n) => n.length), 0);
  assert.equal(await owner.$$eval('#messages .message-menu', (n) => n.length), 2);
  owner.once('dialog', (dialog) => dialog.accept());
  await owner.click('#messages .message:last-child .message-menu');
  await owner.click('#channelActions button:has-text("Remover mensagem")');
  await member.waitForFunction(() => document.querySelectorAll('#messages .message').length === 1, null, { timeout: 10000 });

  // The members dialog shows no role selector to a member.
  await member.evaluate(() => tarvelo.openMembersDialog());
  await member.waitForSelector('#memberList .manage-row');
  assert.equal(await member.$$eval('#memberList select', (n) => n.length), 0);
  assert.equal(await member.isHidden('#bannedSection'), true);
  await member.keyboard.press('Escape');
  await owner.evaluate(() => tarvelo.openMembersDialog());
  await owner.waitForSelector('#memberList select');
  const roles = await owner.$$eval('#memberList select option', (n) => n.map((x) => x.textContent));
  assert.deepEqual(roles, ['Administrador', 'Moderador', 'Membro']);
  await owner.keyboard.press('Escape');
});

test('presence: a member who chooses do-not-disturb shows so to the other', async () => {
  await member.click('#presenceControl');
  assert.equal(await member.textContent('#editorTitle'), 'Meu status');
  await member.selectOption('#editorFields select', 'dnd');
  await member.click('#editorSubmit');
  assert.equal(await member.getAttribute('#ownStatusDot', 'class'), 'status-dot dnd');
  const id = await member.evaluate(() => tarvelo.state.identity.id);
  await owner.waitForSelector(`#workspaceMembers .member-row[data-account="${id}"] .status-dot.dnd`, { timeout: 10000 });
});

test('member profile dialog and a chat pause set by moderation', async () => {
  const memberId = await member.evaluate(() => tarvelo.state.identity.id);
  await owner.click(`#workspaceMembers .member-row[data-account="${memberId}"]`);
  await owner.waitForSelector('#memberProfile[open]');
  await owner.waitForFunction(() => document.getElementById('memberProfileName').textContent === 'Mateus Membro');
  await owner.keyboard.press('Escape');

  await owner.evaluate((id) => tarvelo.api('timeoutMember', { target: id, minutes: 5 }), memberId);
  await member.waitForFunction(() => document.getElementById('message').disabled, null, { timeout: 10000 });
  assert.equal(await member.isDisabled('#send'), true);
  await owner.evaluate((id) => tarvelo.api('clearTimeoutMember', { target: id }), memberId);
  await member.waitForFunction(() => !document.getElementById('message').disabled, null, { timeout: 10000 });
  assert.equal(await member.isEnabled('#send'), true);
});

test('room view on a phone: one view at a time with the switcher', async () => {
  const phone = await openPage(browser, server.url, { width: 390, height: 844, mobile: true });
  await register(phone, { name: 'Pedro Celular' });
  assert.equal(await phone.isVisible('#invite'), false, 'the rail belongs to the channels view');
  await phone.click('#mobileViews [data-view="channels"]');
  await joinRoom(phone, key);
  await phone.click('#mobileViews [data-view="chat"]');
  await phone.waitForFunction(() => document.getElementById('serverName').textContent === 'Clube do Livro');
  await phone.waitForFunction(() => document.querySelectorAll('#messages .message').length >= 1);
  assert.equal(await phone.isVisible('#messages'), true);
  assert.equal(await phone.isVisible('#textChannels'), false);
  await shot(phone, 'room-chat-390');
  await phone.click('#mobileViews [data-view="channels"]');
  assert.equal(await phone.isVisible('#textChannels'), true);
  assert.equal(await phone.isVisible('#messages'), false);
  await shot(phone, 'room-channels-390');
  await phone.click('#mobileViews [data-view="members"]');
  assert.equal(await phone.isVisible('#workspaceMembers'), true);
  await shot(phone, 'room-members-390');
  await phone.click('#mobileViews [data-view="channels"]');
  await phone.click('#textChannels .channel-button');
  assert.equal(await phone.evaluate(() => document.body.dataset.mobileView), 'chat');
  await phone.context().close();
});

test('a connection error leaves the status line once requests are answered again', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Rede Instável' });
  await joinRoom(page, key);
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  await page.context().setOffline(true);
  await expectStatus(page, 'Conexão indisponível.');
  await page.context().setOffline(false);
  try {
    await page.waitForFunction(() => document.getElementById('status').textContent !== 'Conexão indisponível.', null, { timeout: 10000 });
  } catch {
    assert.fail('"Conexão indisponível." still shows after the connection came back');
  }
  await sendChat(page, 'de volta');
  await owner.waitForFunction(() => Array.from(document.querySelectorAll('#messages .message-text')).some((n) => n.textContent === 'de volta'));
  assert.equal(await page.textContent('#status'), '');
  await page.context().close();
});
