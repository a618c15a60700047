// Destructive administration against the real server: roles, ban and unban, transfer of
// ownership from the members page and from the participant menu, and calls re-permissioned
// and deleted under the people in them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, createRoom, joinRoom, expectStatus } from './helpers.mjs';

let server;
let browser;
let owner;
let beto;
let caio;
let key;
const ids = {};

// Accepts the next confirmation and gives its text.
function confirmNext(page) {
  return new Promise((resolve) => page.once('dialog', (dialog) => { resolve(dialog.message()); dialog.accept(); }));
}

async function roleOf(page, account) {
  return page.evaluate((id) => (tarvelo.state.roomUsers[id] || {}).role, account);
}

async function openMembersPage(page) {
  if (await page.evaluate(() => document.getElementById('preferences').open)) await page.keyboard.press('Escape');
  await page.click('#manageUsers');
  await page.waitForSelector('#preferences[open] #memberList .manage-row');
}

async function sidebarMenu(page, account) {
  if (await page.evaluate(() => document.getElementById('listenerVolume').matches(':popover-open'))) await page.keyboard.press('Escape');
  await page.click(`#workspaceMembers .member-row[data-account="${account}"]`, { button: 'right' });
  await page.waitForFunction(() => document.getElementById('listenerVolume').matches(':popover-open'));
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await openPage(browser, server.url);
  await register(owner, { name: 'Olga Dona' });
  key = await createRoom(owner, 'Sede');
  beto = await openPage(browser, server.url);
  await register(beto, { name: 'Beto Braço' });
  caio = await openPage(browser, server.url);
  await register(caio, { name: 'Caio Calmo' });
  for (const page of [beto, caio]) {
    await joinRoom(page, key);
    await page.waitForFunction((k) => tarvelo.state.room === k, key);
  }
  for (const [name, page] of [['owner', owner], ['beto', beto], ['caio', caio]]) ids[name] = await page.evaluate(() => tarvelo.state.identity.id);
  await owner.waitForFunction((n) => Object.keys(tarvelo.state.roomUsers).length === n, 3, { timeout: 10000 });
});
after(async () => { await browser?.close(); await server?.stop(); });

test('members page: a role change, a ban lifted with "Remover banimento", and the banned person back in', async () => {
  await openMembersPage(owner);
  const betoRow = `#memberList .manage-row[data-account="${ids.beto}"]`;
  await owner.selectOption(`${betoRow} select`, 'admin');
  await beto.waitForFunction(() => tarvelo.state.roomRole === 'admin', null, { timeout: 10000 });
  assert.equal(await beto.isEnabled('#newCall'), true, 'an admin may create calls');

  // A ban from the participant menu of the member list, lifted on the members page.
  await owner.keyboard.press('Escape');
  await sidebarMenu(owner, ids.caio);
  const asked = confirmNext(owner);
  await owner.click('#listenerActions button:text-is("Banir do servidor")');
  assert.equal(await asked, 'Banir Caio Calmo do servidor?');
  await caio.waitForFunction(() => tarvelo.state.room === '', null, { timeout: 10000 });
  assert.equal(await caio.textContent('#serverName'), 'Seu espaço');

  await openMembersPage(owner);
  await owner.waitForSelector('#bannedList button:text-is("Remover banimento")');
  assert.equal(await owner.textContent('#bannedList .member-name'), 'Caio Calmo');
  await owner.click('#bannedList button:text-is("Remover banimento")');
  await owner.waitForFunction(() => document.getElementById('bannedList').textContent === 'Ninguém banido.', null, { timeout: 10000 });
  await joinRoom(caio, key);
  await caio.waitForFunction((k) => tarvelo.state.room === k, key, { timeout: 10000 });
  await owner.keyboard.press('Escape');
  assert.deepEqual([...owner.errors, ...beto.errors, ...caio.errors], []);
});

test('transfer of ownership: from the members page and back from the participant menu', async () => {
  await openMembersPage(owner);
  const asked = confirmNext(owner);
  await owner.click(`#memberList .manage-row[data-account="${ids.beto}"] button:text-is("Transferir propriedade")`);
  assert.equal(await asked, 'Transferir a propriedade do servidor para Beto Braço?');
  await beto.waitForFunction(() => tarvelo.state.roomRole === 'owner', null, { timeout: 10000 });
  await owner.waitForFunction(() => tarvelo.state.roomRole === 'admin', null, { timeout: 10000 });
  // The former owner no longer outranks the new one: no selector, no transfer on that row.
  await owner.waitForFunction((id) => {
    const row = document.querySelector(`#memberList .manage-row[data-account="${id}"]`);
    return row && !row.querySelector('select') && row.textContent.includes('Dono');
  }, ids.beto, { timeout: 10000 });
  await owner.keyboard.press('Escape');

  await sidebarMenu(beto, ids.owner);
  const back = confirmNext(beto);
  await beto.click('#listenerActions button:text-is("Transferir propriedade")');
  assert.equal(await back, 'Transferir a propriedade para Olga Dona?');
  await owner.waitForFunction(() => tarvelo.state.roomRole === 'owner', null, { timeout: 10000 });
  await beto.waitForFunction(() => tarvelo.state.roomRole === 'admin', null, { timeout: 10000 });
  // A third person's view follows on its next poll.
  await caio.waitForFunction((id) => (tarvelo.state.roomUsers[id] || {}).role === 'owner', ids.owner, { timeout: 10000 })
    .catch(async () => assert.fail(`Caio sees the owner as ${await roleOf(caio, ids.owner)}`));
  assert.deepEqual([...owner.errors, ...beto.errors], []);
});

test('a call re-permissioned above a member takes it away from them; deleting it ends it for everyone', async () => {
  await owner.click('#newCall');
  await owner.fill('#editorFields input[name="name"]', 'Reunião');
  await owner.click('#editorSubmit');
  for (const page of [caio, beto]) {
    await page.waitForSelector('#calls .voice-channel-button:has-text("Reunião")', { timeout: 10000 });
    await page.click('#calls .voice-channel-button:has-text("Reunião")');
    await page.waitForFunction(() => tarvelo.state.currentCall === 'Reunião', null, { timeout: 10000 });
  }

  // The channels page lists it open, and its "Editar" opens the call editor.
  await owner.click('#serverSettings');
  await owner.click('.pref-nav-item:has-text("Canais")');
  const row = owner.locator('#preferences .pref-channel', { hasText: 'Reunião' });
  assert.equal(await row.locator('.pref-note').textContent(), 'Aberto aos membros');
  await row.getByRole('button', { name: 'Editar' }).click();
  await owner.waitForSelector('#editor[open]');
  assert.equal(await owner.textContent('#editorTitle'), 'Configurar Reunião');
  await owner.selectOption('#editorFields select[name="role"]', 'admin');
  await owner.click('#editorSubmit');

  await expectStatus(caio, 'Você não tem mais acesso a essa chamada.');
  assert.equal(await caio.evaluate(() => tarvelo.state.currentCall), '');
  await caio.waitForFunction(() => !tarvelo.state.roomCalls.includes('Reunião'), null, { timeout: 10000 });
  assert.equal(await caio.locator('#calls .voice-channel-name', { hasText: 'Reunião' }).count(), 0, 'hidden from a member');
  await beto.waitForSelector('#calls .voice-channel-button:has-text("🔒 Reunião")');
  assert.equal(await beto.evaluate(() => tarvelo.state.currentCall), 'Reunião', 'an admin keeps the call');

  await owner.click('#serverSettings');
  await owner.click('.pref-nav-item:has-text("Canais")');
  assert.equal(await owner.locator('#preferences .pref-channel', { hasText: 'Reunião' }).locator('.pref-note').textContent(), 'Canal privado');
  await owner.keyboard.press('Escape');

  await owner.click('#calls button[aria-label="Configurar Reunião"]');
  const asked = confirmNext(owner);
  await owner.click('#editorFields button:text-is("Excluir esta chamada")');
  assert.equal(await asked, 'Excluir a chamada “Reunião”?');
  await expectStatus(beto, 'Você não tem mais acesso a essa chamada.');
  for (const page of [owner, beto, caio]) {
    await page.waitForFunction(() => !tarvelo.state.roomCalls.includes('Reunião'), null, { timeout: 10000 });
    assert.equal(await page.locator('#calls .voice-channel-name', { hasText: 'Reunião' }).count(), 0);
  }
  assert.deepEqual([...owner.errors, ...beto.errors, ...caio.errors], []);
});
