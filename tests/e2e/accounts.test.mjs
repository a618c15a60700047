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
  await page.evaluate(() => tarvelo.logoutAccount());
  await page.waitForSelector('body.locked');
  assert.ok(!page.url().includes('join='), 'the address hands nothing to the next person on this tab');
  assert.equal(await page.inputValue('#accountPassword'), '');

  await signIn(page, { email: email.toUpperCase(), password: 'senha-errada-000' });
  await page.waitForFunction(() => document.getElementById('accountError').textContent !== '');
  assert.equal(await page.textContent('#accountError'), 'E-mail ou senha incorretos.');
  assert.equal(await page.isVisible('#accountScreen'), true);

  await signIn(page, { email: '  ' + email.toUpperCase() + ' ', password: person.password });
  await page.waitForSelector('body:not(.locked)');
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  assert.equal(await page.textContent('#serverName'), 'Sala da Ana');
  assert.ok(!page.url().includes('join='));

  // A reload keeps the session and reopens the same room.
  await page.reload();
  await page.waitForSelector('body:not(.locked)');
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('registration errors come from the server', async () => {
  const page = await openPage(browser, server.url);
  const email = uniqueEmail('dup');
  await register(page, { name: 'Primeira', email, tag: '4321' });
  await page.evaluate(() => tarvelo.logoutAccount());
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

test('on a slow network the submit button says it is working, then shows its label again', async () => {
  const page = await openPage(browser, server.url);
  const person = { name: 'Rede Lenta', email: uniqueEmail('lenta'), password: 'senha-segura-123', tag: '2468' };
  // Each /account request waits until the test lets it through.
  let release = () => {};
  await page.route('**/account', async (route) => {
    const body = route.request().postDataJSON() || {};
    if (body.action !== 'register' && body.action !== 'login') { await route.continue(); return; }
    await new Promise((resolve) => { release = resolve; });
    await route.continue();
  });
  await page.waitForSelector('body.locked');
  const cases = [
    ['#registerTab', 'Criar conta', 'Criando conta…', async () => {
      await page.fill('#accountName', person.name);
      await page.fill('#accountTag', person.tag);
    }],
    ['#signInTab', 'Entrar', 'Entrando…', async () => {}],
  ];
  for (const [tab, label, working, fill] of cases) {
    await page.click(tab);
    await fill();
    await page.fill('#accountEmail', person.email);
    await page.fill('#accountPassword', person.password);
    await page.click('#accountSubmit');
    await page.waitForFunction((t) => document.getElementById('accountSubmit').textContent === t, working, { timeout: 5000 })
      .catch(() => assert.fail(`${label}: the waiting button reads "${label}" instead of "${working}"`));
    assert.equal(await page.isDisabled('#accountSubmit'), true, label);
    release();
    await page.waitForSelector('body:not(.locked)');
    assert.equal(await page.textContent('#accountSubmit'), label, label);
    await page.evaluate(() => tarvelo.logoutAccount());
    await page.waitForSelector('body.locked');
  }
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

test('without a room the voice list reads "Seu espaço de voz", after entering and after leaving a room', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Lia Vazia' });
  assert.equal(await page.textContent('#calls'), 'Seu espaço de voz');
  const key = await createRoom(page, 'Sala da Lia');
  await page.waitForSelector('#calls .voice-channel-button');
  assert.equal(await page.locator('#calls', { hasText: 'Seu espaço de voz' }).count(), 0);

  // Signing out and in with another account that has no room: the empty view again.
  await page.evaluate(() => tarvelo.logoutAccount());
  await page.waitForSelector('body.locked');
  await register(page, { name: 'Outra Pessoa' });
  assert.equal(await page.textContent('#calls'), 'Seu espaço de voz');
  // Joining the first account's room draws its calls in place of the text.
  await page.evaluate((k) => tarvelo.openRoom('join', k), key);
  await page.waitForSelector('#calls .voice-channel-button');
  assert.equal(await page.locator('#calls', { hasText: 'Seu espaço de voz' }).count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the "profile" entry holds the profile used before an account is entered', async () => {
  const guestDefault = { name: 'Visitante', bio: '', color: '#c8fa78', adult: false };
  const fresh = await openPage(browser, server.url);
  await fresh.waitForSelector('body.locked');
  assert.deepEqual(await fresh.evaluate(() => JSON.parse(localStorage.getItem('profile'))), guestDefault,
    'the default is stored, not only kept in memory');
  await fresh.context().close();

  const page = await openPage(browser, 'about:blank');
  await page.addInitScript(() => {
    if (location.protocol === 'http:' && !localStorage.getItem('profile')) {
      localStorage.setItem('profile', JSON.stringify({ name: 'Convidada', color: '#336699' }));
    }
  });
  await page.goto(server.url);
  await page.waitForSelector('body.locked');
  assert.deepEqual(await page.evaluate(() => tarvelo.state.profile), { ...guestDefault, name: 'Convidada', color: '#336699' });
  await register(page, { name: 'Rita Conta' });
  assert.equal(await page.evaluate(() => tarvelo.state.profile.name), 'Rita Conta');
  await page.evaluate(() => tarvelo.logoutAccount());
  await page.waitForSelector('body.locked');
  assert.equal(await page.evaluate(() => tarvelo.state.profile.name), 'Convidada', 'signing out leaves no one else\'s profile behind');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the session ends under an open page: the next request locks it with "Entre de novo para continuar."', async () => {
  const page = await openPage(browser, server.url);
  const person = await register(page, { name: 'Nina Sessão' });
  const key = await createRoom(page, 'Sala da Nina');
  await page.locator('#calls .voice-channel-button').first().click();
  await page.waitForFunction(() => tarvelo.state.currentCall !== '' && tarvelo.state.mic !== null, null, { timeout: 15000 });
  await page.click('#settings');
  await page.waitForSelector('#preferences[open]');

  // Another browser signs in to the same account and ends every other session.
  const other = await openPage(browser, server.url);
  await signIn(other, person);
  await other.waitForSelector('body:not(.locked)');
  await other.click('#settings');
  await other.click('.pref-nav-item:has-text("Privacidade e segurança")');
  other.once('dialog', (dialog) => dialog.accept());
  await other.getByRole('button', { name: 'Encerrar minhas outras sessões' }).click();
  await other.waitForFunction(() => document.body.textContent.includes('Outras sessões encerradas.'));

  await page.waitForSelector('body.locked', { timeout: 10000 });
  assert.equal(await page.textContent('#accountError'), 'Entre de novo para continuar.');
  assert.deepEqual(await page.evaluate(() => [tarvelo.state.identity, tarvelo.state.room, tarvelo.state.currentCall, tarvelo.state.mic, document.querySelectorAll('dialog[open]').length]),
    [undefined, '', '', null, 0], 'the call ended and every dialog closed');
  assert.equal(await page.isVisible('#accountScreen'), true);
  // The lock happens once: later polls do not rewrite the message or throw.
  await page.waitForTimeout(2500);
  assert.equal(await page.textContent('#accountError'), 'Entre de novo para continuar.');

  // Signing in again on the same tab reopens the room (the old session's tab key is not reused).
  await signIn(page, person);
  await page.waitForSelector('body:not(.locked)');
  await page.waitForFunction((k) => tarvelo.state.room === k, key, { timeout: 10000 })
    .catch(async () => assert.fail(`room not reopened; status "${await page.textContent('#status')}"`));
  assert.equal(await page.textContent('#accountError'), '');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(other.errors, []);
  await other.context().close();
  await page.context().close();
});
