// What new people stumble on in the room view, the friends panel, the account screen
// and the preferences, on a desktop (1280×800) and a phone (390×844).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, launchBrowser, openPage, register, signIn, createRoom, joinRoom, sendChat, uniqueEmail,
  uniqueTag, expectStatus, phone,
} from './helpers.mjs';

let server;
let browser;
let owner;        // desktop page that owns the shared room
let key;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  owner = await openPage(browser, server.url);
  await register(owner, { name: 'Olívia Dona' });
  key = await createRoom(owner, 'Turma do Café ☕');
});
after(async () => { await browser?.close(); await server?.stop(); });

async function onPhone(name) {
  const page = await openPage(browser, server.url, phone);
  await register(page, { name });
  return page;
}

async function view(page, name) {
  await page.click(`#mobileViews [data-view="${name}"]`);
}

const messageCount = (page) => page.$$eval('#messages .message:not(.pending)', (n) => n.length);

test('removing a message takes a visible menu and a confirmation, on a desktop and a phone', async () => {
  for (const size of [{}, phone]) {
    const page = await openPage(browser, server.url, size);
    await register(page, { name: 'Moderadora' });
    if (size.mobile) await view(page, 'channels');
    await createRoom(page, 'Sala de teste');
    if (size.mobile) await view(page, 'chat');
    for (const text of ['primeira', 'segunda']) {
      await sendChat(page, text);
      await page.waitForFunction((t) => Array.from(document.querySelectorAll('#messages .message:not(.pending) .message-text')).some((n) => n.textContent === t), text);
    }
    // A tap at the right end of the name and time line, where an invisible button once sat, removes nothing.
    const box = await page.locator('#messages .message').last().boundingBox();
    await page.mouse.click(box.x + box.width - 28, box.y + box.height / 2);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(1500);
    assert.equal(await messageCount(page), 2, `${size.width || 1280}: a stray tap removed a message`);

    const menu = page.locator('#messages .message').last().locator('.message-menu');
    assert.equal(await menu.isVisible(), true);
    assert.equal(await menu.evaluate((n) => getComputedStyle(n).opacity), '1', 'the menu shows without hovering');
    assert.equal(await menu.getAttribute('aria-label'), 'Ações da mensagem de Moderadora');

    let asked = '';
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.dismiss(); });
    await menu.click();
    await page.click('#channelActions button:has-text("Remover mensagem")');
    assert.equal(asked, 'Remover a mensagem de Moderadora? Isso não pode ser desfeito.');
    await page.waitForTimeout(1500);
    assert.equal(await messageCount(page), 2, 'refusing the question keeps the message');

    page.once('dialog', (dialog) => dialog.accept());
    await menu.click();
    await page.click('#channelActions button:has-text("Remover mensagem")');
    await page.waitForFunction(() => document.querySelectorAll('#messages .message').length === 1);
    assert.equal(await page.textContent('#messages .message-text'), 'primeira');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('an invitation in the address serves only the session that opened it', async () => {
  const page = await openPage(browser, `${server.url}/?join=${key}`);
  const first = await register(page, { name: 'Primeira Pessoa' });
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  assert.ok(!page.url().includes('join='), 'the join query is gone once used');

  await page.evaluate(() => tarvelo.logoutAccount());
  await page.waitForSelector('body.locked');
  assert.ok(!page.url().includes('join='), 'signing out leaves no join query behind');

  // The next person on this tab is not made a member of the previous person's room.
  await register(page, { name: 'Segunda Pessoa' });
  await page.waitForTimeout(1500);
  assert.equal(await page.evaluate(() => tarvelo.state.room), '');
  assert.deepEqual(await page.evaluate(() => Object.keys(tarvelo.state.servers)), []);
  assert.equal(await page.evaluate(() => tarvelo.state.servers[tarvelo.state.room]), undefined);

  // The first person, signing in again, gets the room back from this browser's own record.
  await page.evaluate(() => tarvelo.logoutAccount());
  await page.waitForSelector('body.locked');
  await signIn(page, first);
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  await page.context().close();
});

test('phone: errors show in the view the person is in, and the empty chat offers its actions', async () => {
  const page = await onPhone('Nova no Celular');
  assert.equal(await page.evaluate(() => document.body.dataset.mobileView), 'chat');
  assert.equal(await page.textContent('#stageHint'), 'Crie um servidor ou abra um convite para conversar.');
  for (const id of ['#welcomeCreate', '#welcomeJoin']) assert.equal(await page.isVisible(id), true, id);
  await page.click('#welcomeJoin');
  assert.equal(await page.textContent('#editorTitle'), 'Abrir convite');
  await page.click('#editorCancel');

  await view(page, 'channels');
  await joinRoom(page, 'https://exemplo.com/sem-convite');
  await expectStatus(page, 'Link de convite inválido.');
  assert.equal(await page.isVisible('#status'), true, 'the error shows in the channels view');
  const box = await page.locator('#status').boundingBox();
  const nav = await page.locator('#mobileViews').boundingBox();
  assert.ok(box.y + box.height <= nav.y, 'above the view switcher');

  await joinRoom(page, key);
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  await view(page, 'chat');
  assert.equal(await page.isVisible('#welcomeActions'), false, 'a room open: no empty-state actions');
  await page.context().close();
});

test('phone: no view is wider than the screen, with the compact people column too', async () => {
  const page = await onPhone('Bartolomeu de Albuquerque Cavalcanti');
  await view(page, 'channels');
  await joinRoom(page, key);
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  const steps = [
    ['channels', () => view(page, 'channels')],
    ['chat', () => view(page, 'chat')],
    ['members', () => view(page, 'members')],
    ['chat + Pessoas', async () => { await view(page, 'chat'); await page.click('#toggleMembers'); }],
    ['chat after Pessoas again', () => page.click('#toggleMembers')],
  ];
  for (const [name, step] of steps) {
    await step();
    await page.waitForTimeout(200);
    const size = await page.evaluate(() => {
      const wide = [];
      for (const node of document.querySelectorAll('body *')) {
        const rect = node.getBoundingClientRect();
        if (rect.width && rect.height && rect.right > innerWidth + 0.5 && !node.closest('dialog, [popover]')) wide.push(node.id || node.className);
      }
      return { width: innerWidth, scroll: document.documentElement.scrollWidth, wide: wide.slice(0, 5), nav: document.getElementById('mobileViews').getBoundingClientRect().bottom, height: innerHeight };
    });
    assert.equal(size.width, 390, name);
    assert.ok(size.scroll <= 390, `${name}: page ${size.scroll} px wide`);
    assert.deepEqual(size.wide, [], `${name}: elements past the right edge`);
    assert.ok(size.nav <= size.height, `${name}: the view switcher stays on screen`);
  }
  await page.context().close();
});

test('friends: the button counts waiting requests and unread conversations; "Todos" points to requests', async () => {
  const ana = await openPage(browser, server.url);
  const bruno = await openPage(browser, server.url);
  const anaAccount = await register(ana, { name: 'Ana Paiva', tag: uniqueTag() });
  await register(bruno, { name: 'Bruno Reis', tag: uniqueTag() });
  assert.equal(await ana.isHidden('#socialBadge'), true);

  await bruno.click('#socialOpen');
  await bruno.click('#socialSections [data-filter="add"]');
  await bruno.fill('#friendName', 'Ana Paiva');
  await bruno.fill('#friendTag', anaAccount.tag);
  await bruno.click('#socialRequestForm button[type="submit"]');
  await bruno.keyboard.press('Escape');

  await ana.waitForFunction(() => document.getElementById('socialBadge').textContent === '1' && !document.getElementById('socialBadge').hidden, null, { timeout: 10000 });
  assert.equal(await ana.evaluate(() => document.getElementById('socialOpen').textContent), 'Amigos1, 1 pedido de amizade');
  await ana.click('#socialOpen');
  await ana.waitForFunction(() => document.getElementById('socialContacts').textContent.includes('esperando'));
  assert.equal(await ana.textContent('#socialContacts .social-empty p'), 'Você tem 1 pedido de amizade esperando resposta.');
  assert.equal(await ana.textContent('#socialSections [data-filter="pending"] .count'), '1');
  await ana.click('#socialContacts button:has-text("Ver pedidos")');
  assert.equal(await ana.getAttribute('#socialSections [data-filter="pending"]', 'aria-pressed'), 'true');
  await ana.click('#socialContacts button:has-text("Aceitar")');
  await ana.waitForFunction(() => document.getElementById('socialBadge').hidden);
  await ana.keyboard.press('Escape');

  // A message while the conversation is closed is counted until Ana reads it.
  await bruno.click('#socialOpen');
  await bruno.click('#socialSections [data-filter="all"]');
  await bruno.click('#socialContacts .social-contact:has-text("Ana Paiva") button:has-text("Conversar")');
  await bruno.fill('#directMessage', 'Olha isto: https://exemplo.com/foto?id=7.');
  await bruno.press('#directMessage', 'Enter');
  await ana.waitForFunction(() => document.getElementById('socialBadge').textContent === '1' && !document.getElementById('socialBadge').hidden, null, { timeout: 10000 });
  assert.equal(await ana.textContent('#socialBadgeText'), ', 1 conversa não lida');
  await ana.click('#socialOpen');
  await ana.click('#socialSections [data-filter="all"]');
  await ana.waitForSelector('#socialContacts .social-unread');
  assert.equal(await ana.textContent('#socialContacts .social-unread'), 'Nova mensagem');
  await ana.click('#socialContacts .social-contact:has-text("Bruno Reis") button:has-text("Conversar")');
  await ana.waitForFunction(() => document.getElementById('socialBadge').hidden);
  await ana.waitForSelector('#directHistory a');
  // Links in direct messages open in a new tab and leave the sentence's full stop out.
  assert.deepEqual(await ana.$eval('#directHistory a', (a) => [a.getAttribute('href'), a.textContent, a.rel, a.target]),
    ['https://exemplo.com/foto?id=7', 'https://exemplo.com/foto?id=7', 'noopener noreferrer', '_blank']);

  // Without a media server "Ligar" says why, and what to do instead, on a tap, where no tooltip shows.
  await ana.locator('#directRing').click({ force: true });
  assert.equal(await ana.textContent('#socialNotice'), 'Ligações particulares precisam do servidor de voz. ' +
    'Quem administra esta instância pode configurar um; até lá, conversem numa chamada de voz de um servidor em comum.');
  assert.equal(await ana.getAttribute('#directRing', 'title'), 'Ligações particulares precisam do servidor de voz.');
  assert.deepEqual([...ana.errors, ...bruno.errors], []);
  await ana.context().close();
  await bruno.context().close();
});

test('desktop: the chat header gives the channel name its room before the mode badge', async () => {
  await owner.click('#newText');
  await owner.fill('#editorFields input[name="name"]', 'anúncios da turma');
  await owner.click('#editorSubmit');
  await owner.waitForSelector('#textChannels .channel-button >> text="# anúncios da turma"');
  for (const name of ['geral', 'anúncios da turma']) {
    await owner.click(`#textChannels .channel-button >> text="# ${name}"`);
    await owner.waitForFunction((n) => document.getElementById('chatTitle').textContent === '# ' + n, name);
    const title = await owner.$eval('#chatTitle', (n) => ({ full: n.scrollWidth, shown: n.clientWidth }));
    assert.ok(title.full <= title.shown, `"# ${name}" is cut: ${title.full} > ${title.shown}`);
  }
  await owner.click('#textChannels .channel-button >> text="# geral"');
});

test('phone: a button that cannot act says why when tapped', async () => {
  const page = await onPhone('Sem Câmera');
  await view(page, 'channels');
  await joinRoom(page, key);
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  await page.locator('#camera').tap({ force: true });
  await expectStatus(page, 'Disponível após declarar 18 anos ou mais no perfil.');
  assert.equal(await page.isVisible('#status'), true);
  assert.equal(await page.isDisabled('#camera'), true, 'still marked unavailable');
  assert.equal(await page.evaluate(() => !!tarvelo.state.webcam), false, 'the tap started nothing');
  await page.context().close();
});

test('Escape closes the topmost layer in one press; the preferences search is cleared first', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Tecla Escape' });
  await joinRoom(page, key);
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  const layers = [
    ['friends panel', '#socialDialog', () => page.click('#socialOpen')],
    ['channel jump', '#channelJumpDialog', async () => { await page.keyboard.press('Control+k'); await page.keyboard.type('ger'); }],
    ['preferences', '#preferences', async () => { await page.click('#settings'); await page.focus('#preferencesSearch'); }],
  ];
  for (const [name, selector, open] of layers) {
    await open();
    await page.waitForSelector(`${selector}[open]`);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(100);
    assert.equal(await page.$eval(selector, (d) => d.open), false, `${name} stays open after one Escape`);
  }
  // Text in the preferences search goes first, and the whole list of pages comes back.
  await page.click('#settings');
  await page.waitForSelector('#preferences[open]');
  const pages = () => page.$$eval('#preferencesNav button', (n) => n.length);
  const all = await pages();
  await page.fill('#preferencesSearch', 'voz');
  await page.waitForFunction((n) => document.querySelectorAll('#preferencesNav button').length < n, all);
  await page.focus('#preferencesSearch');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#preferences', (d) => d.open), true, 'the first Escape closed the preferences');
  assert.equal(await page.inputValue('#preferencesSearch'), '');
  assert.equal(await pages(), all);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('preferences').open);

  // A popover above the friends panel closes first; the panel on the next press.
  await page.click('#socialOpen');
  await page.click('#textChannels .channel-button', { button: 'right' });
  await page.waitForSelector('#channelActions:popover-open');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#socialDialog', (d) => d.open), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#socialDialog', (d) => d.open), false);
  await page.context().close();
});

test('account screen: back on "Entrar" after signing out, focus after a wrong password, arrow keys on the tabs', async () => {
  const page = await openPage(browser, server.url);
  await page.waitForSelector('body.locked');
  await page.focus('#signInTab');
  for (const [key, tab, submit] of [['ArrowRight', '#registerTab', 'Criar conta'], ['ArrowLeft', '#signInTab', 'Entrar'],
    ['End', '#registerTab', 'Criar conta'], ['Home', '#signInTab', 'Entrar'], ['ArrowLeft', '#registerTab', 'Criar conta']]) {
    await page.keyboard.press(key);
    assert.equal(await page.evaluate(() => '#' + document.activeElement.id), tab, key);
    assert.equal(await page.getAttribute(tab, 'aria-selected'), 'true', key);
    assert.equal(await page.getAttribute(tab, 'tabindex'), '0', key);
    assert.equal(await page.textContent('#accountSubmit'), submit, key);
  }

  const person = await register(page, { name: 'Registro Novo', email: uniqueEmail('novo') });
  await page.evaluate(() => tarvelo.logoutAccount());
  await page.waitForSelector('body.locked');
  assert.equal(await page.textContent('#accountSubmit'), 'Entrar');
  assert.equal(await page.getAttribute('#signInTab', 'aria-selected'), 'true');
  assert.equal(await page.isHidden('#accountNameField'), true);

  await signIn(page, { email: person.email, password: 'senha-errada-000' });
  await page.waitForFunction(() => document.getElementById('accountError').textContent !== '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'accountPassword');
  await page.context().close();
});

test('keyboard focus: e-mail on load, then the next place to act after entering, creating, calls and the channel jump', async () => {
  const page = await openPage(browser, server.url);
  const focused = () => page.evaluate(() => {
    const node = document.activeElement;
    if (!node || node === document.body) return 'body';
    return node.id ? '#' + node.id : node.className + (node.dataset.call ? ':' + node.dataset.call : '') + (node.dataset.room ? ':room' : '');
  });
  // Waits until the focus is where expected; fails with where it is instead.
  const expectFocus = async (expected, step) => {
    try {
      await page.waitForFunction((want) => {
        const node = document.activeElement;
        return !!node && node !== document.body && node.matches(want);
      }, expected, { timeout: 10000 });
    } catch {
      assert.fail(`${step}: focus on ${await focused()}, expected ${expected}`);
    }
  };
  await page.waitForSelector('body.locked');
  await expectFocus('#accountEmail', 'page load');
  const person = await register(page, { name: 'Só Teclado' });
  await expectFocus('#welcomeCreate', 'registration without a room');

  const room = await createRoom(page, 'Sala do Teclado');
  await expectFocus(`#servers .server-button[data-room="${room}"]`, 'room created');

  const call = page.locator('#calls .voice-channel-button').first();
  const callName = await call.evaluate((n) => n.querySelector('.voice-channel-name').textContent);
  await call.focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction((c) => tarvelo.state.currentCall === c, callName);
  // The list is redrawn with the count once the next answer lists the caller.
  await page.waitForSelector('#calls .voice-channel-button .voice-count');
  await expectFocus('#calls .voice-channel-button[aria-pressed="true"]', 'call joined with Enter');

  await page.focus('#hangup');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => tarvelo.state.currentCall === '');
  await page.waitForSelector('#calls .voice-channel-button:not(:has(.voice-count))');
  await expectFocus(`#calls .voice-channel-button[data-call="${callName}"]`, 'call left with #hangup');

  await page.focus('#copy');
  await page.keyboard.press('Control+k');
  await page.waitForSelector('#channelJumpDialog[open]');
  await page.keyboard.type('ger');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('channelJumpDialog').open);
  await expectFocus('#message', 'channel jump');

  await page.evaluate(() => tarvelo.logoutAccount());
  await page.waitForSelector('body.locked');
  await signIn(page, person);
  await page.waitForSelector('body:not(.locked)');
  await expectFocus('#message', 'signed in with a room to reopen');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('preferences: "Sair da conta" on top of the profile page; no keyboard popping up on a phone', async () => {
  for (const size of [{}, phone]) {
    const page = await openPage(browser, server.url, size);
    await register(page, { name: 'Preferências' });
    if (size.mobile) await view(page, 'channels');
    await page.click('#settings');
    await page.waitForSelector('#preferences[open]');
    const focused = await page.evaluate(() => document.activeElement.id);
    if (size.mobile) assert.notEqual(focused, 'preferencesSearch', 'phone: the search field is not focused');
    else assert.equal(focused, 'preferencesSearch', 'desktop: typing searches at once');
    await page.keyboard.press('Escape');
    await page.click('#profile');
    await page.waitForSelector('#preferencesPage input[type="checkbox"]');
    const button = await page.locator('#signOut').boundingBox();
    const area = await page.locator('#preferencesPage').boundingBox();
    assert.ok(button && button.y >= area.y && button.y + button.height <= Math.min(area.y + area.height, size.height || 800),
      `${size.width || 1280}: "Sair da conta" shows without scrolling`);
    await page.click('#signOut');
    await page.waitForSelector('body.locked');
    await page.context().close();
  }
});

test('chat: "Ir para canal" waits for a room, the length limit is said while typing, web links are links', async () => {
  const page = await openPage(browser, server.url);
  await register(page, { name: 'Escritora' });
  assert.equal(await page.isDisabled('#channelJump'), true);
  await page.keyboard.press('Control+k');
  assert.equal(await page.$eval('#channelJumpDialog', (d) => d.open), false);
  await joinRoom(page, key);
  await page.waitForFunction((k) => tarvelo.state.room === k, key);
  assert.equal(await page.isEnabled('#channelJump'), true);

  await page.fill('#message', 'a'.repeat(800));
  assert.equal(await page.isHidden('#messageCount'), true, 'far from the limit: no counter');
  await page.fill('#message', 'b'.repeat(950));
  assert.equal(await page.textContent('#messageCount'), '950/1000');
  await page.fill('#message', '');
  await page.focus('#message');
  await page.keyboard.insertText('c'.repeat(1200));
  assert.equal((await page.inputValue('#message')).length, 1000);
  assert.equal(await page.textContent('#messageCount'), '1000/1000 · O texto colado foi cortado no limite de 1.000 caracteres.');
  await page.fill('#message', '');
  assert.equal(await page.isHidden('#messageCount'), true);

  const cases = [
    ['Veja https://exemplo.com/a?b=1&c=2.', [['https://exemplo.com/a?b=1&c=2', 'https://exemplo.com/a?b=1&c=2']]],
    ['(mapa em http://mapa.exemplo.org/rua_(centro))', [['http://mapa.exemplo.org/rua_(centro)', 'http://mapa.exemplo.org/rua_(centro)']]],
    ['nada aqui: javascript:alert(1) data:text/html,oi ftp://exemplo.com www.exemplo.com', []],
    ['HTTPS://EXEMPLO.COM e https://outro.exemplo.net', [['https://exemplo.com/', 'HTTPS://EXEMPLO.COM'], ['https://outro.exemplo.net/', 'https://outro.exemplo.net']]],
  ];
  for (const [text, links] of cases) {
    await sendChat(page, text);
    await page.waitForFunction((t) => Array.from(document.querySelectorAll('#messages .message:not(.pending) .message-text')).some((n) => n.textContent === t), text);
    const found = await page.evaluate((t) => {
      const node = Array.from(document.querySelectorAll('#messages .message:not(.pending) .message-text')).find((n) => n.textContent === t);
      return Array.from(node.querySelectorAll('a')).map((a) => ({ href: a.getAttribute('href'), text: a.textContent, rel: a.rel, target: a.target }));
    }, text);
    assert.deepEqual(found, links.map(([href, shown]) => ({ href, text: shown, rel: 'noopener noreferrer', target: '_blank' })), text);
  }
  assert.equal(await page.$$eval('#messages .message-text *:not(a)', (n) => n.length), 0, 'no markup but links');
  await page.context().close();
});

test('bots: the new key has a copy button', async () => {
  await owner.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await owner.evaluate(() => tarvelo.openPreferences('server', 'bots'));
  await owner.fill('#preferencesPage input:not([type])', 'Robô');
  await owner.click('#preferencesPage button[type="submit"]');
  await owner.waitForSelector('#copyBotToken', { state: 'visible' });
  const token = await owner.inputValue('#preferencesPage .pref-token input');
  assert.ok(token.length > 20);
  await owner.click('#copyBotToken');
  await owner.waitForFunction(() => document.querySelector('.pref-token .pref-note').textContent.startsWith('Chave copiada.'));
  assert.equal(await owner.evaluate(() => navigator.clipboard.readText()), token);
  await owner.keyboard.press('Escape');
});
