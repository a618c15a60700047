// Friends panel against the real server: requests by name and tag, filters,
// acceptance and direct messages between two people.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, register, uniqueTag } from './helpers.mjs';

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

const contactNames = (page) => page.$$eval('#socialContacts .social-contact strong', (nodes) => nodes.map((n) => n.textContent));
const listText = (page) => page.textContent('#socialContacts');

async function filter(page, name) {
  await page.click(`#socialSections [data-filter="${name}"]`);
}

test('two people befriend each other by name and tag and exchange direct messages', async () => {
  const ana = await openPage(browser, server.url);
  const bruno = await openPage(browser, server.url);
  const anaAccount = await register(ana, { name: 'Ana Paiva', tag: uniqueTag() });
  const brunoAccount = await register(bruno, { name: 'Bruno Reis', tag: uniqueTag() });

  await ana.click('#socialOpen');
  await ana.waitForFunction(() => document.getElementById('socialDialog').open);
  assert.equal(await ana.inputValue('#myFriendName'), 'Ana Paiva');
  assert.equal(await ana.inputValue('#myFriendTag'), anaAccount.tag);
  await ana.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Você ainda não adicionou ninguém.'));

  // A wrong tag is refused with the server's message.
  await filter(ana, 'add');
  assert.equal(await ana.isVisible('#socialRequestForm'), true);
  await ana.fill('#friendName', 'Bruno Reis');
  await ana.fill('#friendTag', brunoAccount.tag === '9999' ? '9998' : String(Number(brunoAccount.tag) + 1).padStart(4, '0'));
  await ana.click('#socialRequestForm button[type="submit"]');
  await ana.waitForFunction(() => document.getElementById('socialNotice').textContent === 'Confira o nome e a tag do seu amigo.');

  // Name in another letter case and with spaces still finds him.
  await ana.fill('#friendName', '  bRUNO reis ');
  await ana.fill('#friendTag', brunoAccount.tag);
  await ana.click('#socialRequestForm button[type="submit"]');
  await ana.waitForFunction(() => document.getElementById('socialNotice').textContent === '');
  await filter(ana, 'pending');
  await ana.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Pedido enviado'));
  assert.deepEqual(await contactNames(ana), ['Bruno Reis']);
  assert.equal(await ana.isVisible('#socialContacts button:has-text("Cancelar")'), true);
  await filter(ana, 'all');
  assert.match(await listText(ana), /Você ainda não adicionou ninguém\./);

  await bruno.click('#socialOpen');
  await filter(bruno, 'pending');
  await bruno.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Ana Paiva'));
  assert.equal(await bruno.isVisible('#socialContacts button:has-text("Aceitar")'), true);
  assert.equal(await bruno.isVisible('#socialContacts button:has-text("Recusar")'), true);
  await bruno.click('#socialContacts button:has-text("Aceitar")');
  await bruno.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Nenhum pedido pendente.'));
  await filter(bruno, 'all');
  await bruno.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Ana Paiva'));

  // Both are signed in and polling, so each sees the other under "Online".
  await filter(ana, 'available');
  await ana.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Bruno Reis'), null, { timeout: 15000 });
  assert.match(await listText(ana), /Online/);

  // Messages: the sender sees "Você", the receiver the sender's name.
  await filter(ana, 'all');
  await ana.click('#socialContacts .social-contact:has-text("Bruno Reis") button:has-text("Conversar")');
  assert.equal(await ana.textContent('#directTitle'), 'Bruno Reis');
  await ana.fill('#directMessage', '  Oi, Bruno!  ');
  await ana.press('#directMessage', 'Enter');
  await ana.waitForFunction(() => document.getElementById('directHistory').textContent.includes('VocêOi, Bruno!'));
  assert.equal(await ana.inputValue('#directMessage'), '');

  await bruno.click('#socialContacts .social-contact:has-text("Ana Paiva") button:has-text("Conversar")');
  await bruno.waitForFunction(() => document.getElementById('directHistory').textContent.includes('Ana PaivaOi, Bruno!'));
  await bruno.fill('#directMessage', 'Olá, Ana.\nTudo bem?');
  await bruno.click('#directForm button[type="submit"]');
  await bruno.waitForFunction(() => document.getElementById('directHistory').textContent.includes('VocêOlá, Ana.'));
  await ana.waitForFunction(() => document.getElementById('directHistory').textContent.includes('Bruno ReisOlá, Ana.'), null, { timeout: 10000 });
  const entries = await ana.$$eval('#directHistory .direct-entry', (nodes) => nodes.map((n) => n.querySelector('strong').textContent));
  assert.deepEqual(entries, ['Você', 'Bruno Reis']);

  // Without a media server the call button stays off with its explanation.
  assert.equal(await ana.isDisabled('#directRing'), true);
  assert.equal(await ana.getAttribute('#directRing', 'title'), 'Ligações particulares precisam do servidor de voz.');
  assert.deepEqual([...ana.errors, ...bruno.errors], []);
});

test('declining and cancelling requests empty the pending list', async () => {
  const carla = await openPage(browser, server.url);
  const davi = await openPage(browser, server.url);
  await register(carla, { name: 'Carla Dias', tag: uniqueTag() });
  const daviAccount = await register(davi, { name: 'Davi Melo', tag: uniqueTag() });
  await carla.click('#socialOpen');
  await filter(carla, 'add');
  await carla.fill('#friendName', 'DAVI MELO');
  await carla.fill('#friendTag', daviAccount.tag);
  await carla.click('#socialRequestForm button[type="submit"]');
  await filter(carla, 'pending');
  await carla.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Pedido enviado'));
  await carla.click('#socialContacts button:has-text("Cancelar")');
  await carla.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Nenhum pedido pendente.'));

  await carla.click('#socialSections [data-filter="add"]');
  await carla.fill('#friendName', 'Davi Melo');
  await carla.fill('#friendTag', daviAccount.tag);
  await carla.click('#socialRequestForm button[type="submit"]');
  await davi.click('#socialOpen');
  await filter(davi, 'pending');
  await davi.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Carla Dias'));
  await davi.click('#socialContacts button:has-text("Recusar")');
  await davi.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Nenhum pedido pendente.'));
  await filter(carla, 'pending');
  await carla.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('Nenhum pedido pendente.'), null, { timeout: 10000 });
});
