// Account screen in a real browser against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, signIn, createRoom, uniqueEmail, shot } from './helpers.mjs';

let server;
let browser;
before(async () => { server = await startServer(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await server?.stop(); });

test('account screen: tabs, password visibility, register, sign out, sign in, wrong password', async () => {
  const page = await openPage(browser, server.url);
  await page.waitForSelector('body.locked');
  await shot(page, 'account-1280');
  assert.equal(await page.textContent('#accountSubmit'), 'Entrar');
  assert.equal(await page.isHidden('#accountNameField'), true);
  assert.equal(await page.getAttribute('#accountPassword', 'autocomplete'), 'current-password');

  await page.click('#registerTab');
  assert.equal(await page.textContent('#accountSubmit'), 'Criar conta');
  assert.equal(await page.isVisible('#accountName'), true);
  assert.equal(await page.getAttribute('#accountPassword', 'autocomplete'), 'new-password');
  assert.equal(await page.getAttribute('#accountPassword', 'minlength'), '10');

  await page.fill('#accountPassword', 'segredo-longo-1');
  await page.click('#passwordVisibility');
  assert.equal(await page.getAttribute('#accountPassword', 'type'), 'text');
  assert.equal(await page.textContent('#passwordVisibility'), 'Ocultar');
  assert.equal(await page.getAttribute('#passwordVisibility', 'aria-label'), 'Ocultar senha');
  await page.click('#signInTab');
  assert.equal(await page.getAttribute('#accountPassword', 'type'), 'password', 'switching tabs hides the password');
  assert.equal(await page.textContent('#passwordVisibility'), 'Mostrar');

  const email = uniqueEmail('ana');
  const person = await register(page, { name: 'Ana Lima', email });
  assert.equal(await page.textContent('#profileName'), 'Ana Lima');
  assert.equal(await page.textContent('#serverName'), 'Seu espaço');
  assert.equal(await page.textContent('#stageTitle'), 'Junte a galera');

  // Signing out while a room is open, then in again, reopens the room (from this browser's record).
  const key = await createRoom(page, 'Sala da Ana');
  await page.evaluate(() => logoutAccount());
  await page.waitForSelector('body.locked');
  assert.ok(!page.url().includes('join='), 'the address hands nothing to the next person on this tab');
  assert.equal(await page.inputValue('#accountPassword'), '');

  await signIn(page, { email: email.toUpperCase(), password: 'senha-errada-000' });
  await page.waitForFunction(() => document.getElementById('accountError').textContent !== '');
  assert.equal(await page.textContent('#accountError'), 'E-mail ou senha incorretos.');
  assert.equal(await page.isVisible('#accountScreen'), true);

  await signIn(page, { email: '  ' + email.toUpperCase() + ' ', password: person.password });
  await page.waitForSelector('body:not(.locked)');
  await page.waitForFunction((k) => room === k, key);
  assert.equal(await page.textContent('#serverName'), 'Sala da Ana');
  assert.ok(!page.url().includes('join='));

  // A reload keeps the session and reopens the same room.
  await page.reload();
  await page.waitForSelector('body:not(.locked)');
  await page.waitForFunction((k) => room === k, key);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('registration errors come from the server', async () => {
  const page = await openPage(browser, server.url);
  const email = uniqueEmail('dup');
  await register(page, { name: 'Primeira', email, tag: '4321' });
  await page.evaluate(() => logoutAccount());
  await page.waitForSelector('body.locked');
  await page.click('#registerTab');
  await page.fill('#accountName', 'Segunda');
  await page.fill('#accountTag', '1234');
  await page.fill('#accountEmail', email);
  await page.fill('#accountPassword', 'outra-senha-boa');
  await page.click('#accountSubmit');
  await page.waitForFunction(() => document.getElementById('accountError').textContent !== '');
  assert.equal(await page.textContent('#accountError'), 'Esse e-mail já tem conta. Use Entrar.');
  assert.equal(await page.isEnabled('#accountSubmit'), true);
  await page.context().close();
});

test('account screen on a phone', async () => {
  const page = await openPage(browser, server.url, { width: 390, height: 844, mobile: true });
  await page.click('#registerTab');
  await shot(page, 'account-390');
  const box = await page.locator('.account-card').boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390, 'the card fits the screen');
  await page.context().close();
});
