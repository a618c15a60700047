// A small document stand-in, enough for the client scripts to build and move
// elements outside a browser: tree, ids, classes, dataset, events, dialogs, popovers.

class FakeEvent {
  constructor(type, init) {
    this.type = type;
    Object.assign(this, init || {});
    this.defaultPrevented = false;
  }
  preventDefault() { this.defaultPrevented = true; }
}

class ClassList {
  constructor(node) { this.node = node; this.set = new Set(); }
  add(...names) { names.forEach((n) => this.set.add(n)); }
  remove(...names) { names.forEach((n) => this.set.delete(n)); }
  contains(name) { return this.set.has(name); }
  toggle(name, force) {
    const on = force === undefined ? !this.set.has(name) : Boolean(force);
    if (on) this.set.add(name); else this.set.delete(name);
    return on;
  }
}

class FakeNode {
  constructor(tag, document) {
    this.tagName = String(tag).toUpperCase();
    this.ownerDocument = document;
    this.children = [];
    this.parentNode = null;
    this.attributes = {};
    this.dataset = {};
    this.style = {};
    this.classList = new ClassList(this);
    this.listeners = {};
    this.hidden = false;
    this._text = '';
    this.value = '';
    this.open = false;
  }
  get className() { return Array.from(this.classList.set).join(' '); }
  set className(value) { this.classList.set = new Set(String(value).split(/\s+/).filter(Boolean)); }
  get id() { return this.attributes.id || ''; }
  set id(value) { this.attributes.id = value; }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set textContent(value) { this.children.forEach((c) => { c.parentNode = null; }); this.children = []; this._text = String(value); }
  get isConnected() {
    let node = this;
    while (node.parentNode) node = node.parentNode;
    return node === this.ownerDocument.documentElement;
  }
  setAttribute(name, value) { this.attributes[name] = String(value); }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
  removeAttribute(name) { delete this.attributes[name]; }
  hasAttribute(name) { return name in this.attributes; }
  append(...nodes) {
    for (const node of nodes) {
      const child = typeof node === 'string' ? this.ownerDocument.createTextNode(node) : node;
      if (child.parentNode) child.remove();
      child.parentNode = this;
      this.children.push(child);
    }
  }
  prepend(...nodes) {
    for (const node of nodes.reverse()) {
      if (node.parentNode) node.remove();
      node.parentNode = this;
      this.children.unshift(node);
    }
  }
  insertBefore(node, before) {
    if (node.parentNode) node.remove();
    const index = before ? this.children.indexOf(before) : -1;
    node.parentNode = this;
    if (index < 0) this.children.push(node); else this.children.splice(index, 0, node);
    return node;
  }
  get nextSibling() {
    if (!this.parentNode) return null;
    const list = this.parentNode.children;
    return list[list.indexOf(this) + 1] || null;
  }
  remove() {
    if (!this.parentNode) return;
    const list = this.parentNode.children;
    list.splice(list.indexOf(this), 1);
    this.parentNode = null;
  }
  replaceChildren(...nodes) { this.textContent = ''; this.append(...nodes); }
  contains(node) {
    for (let n = node; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  closest(selector) {
    for (let n = this; n; n = n.parentNode) if (n.matches && n.matches(selector)) return n;
    return null;
  }
  matches(selector) {
    if (selector === ':popover-open') return Boolean(this.popoverOpen);
    if (selector.startsWith('#')) return this.id === selector.slice(1);
    if (selector.startsWith('.')) return this.classList.contains(selector.slice(1));
    const data = /^\[data-([a-z-]+)\]$/.exec(selector);
    if (data) {
      const key = data[1].replace(/-([a-z])/g, (_, c) => c.toUpperCase());
      return key in this.dataset;
    }
    if (selector === '[popover]') return 'popover' in this.attributes;
    return this.tagName === selector.toUpperCase();
  }
  querySelectorAll(selector) {
    const found = [];
    const walk = (node) => {
      for (const child of node.children) {
        if (child.matches && child.matches(selector)) found.push(child);
        walk(child);
      }
    };
    walk(this);
    return found;
  }
  querySelector(selector) { return this.querySelectorAll(selector)[0] || null; }
  addEventListener(type, handler) { (this.listeners[type] ||= []).push(handler); }
  removeEventListener(type, handler) {
    this.listeners[type] = (this.listeners[type] || []).filter((h) => h !== handler);
  }
  dispatchEvent(event) {
    event.target ||= this;
    event.currentTarget = this;
    for (const handler of (this.listeners[event.type] || []).slice()) handler(event);
    return !event.defaultPrevented;
  }
  click() { this.dispatchEvent(new FakeEvent('click')); }
  focus() { this.ownerDocument.activeElement = this; }
  select() {}
  showModal() { this.open = true; }
  show() { this.open = true; }
  close(value) {
    if (!this.open) return;
    this.open = false;
    if (value !== undefined) this.returnValue = value;
    this.dispatchEvent(new FakeEvent('close'));
  }
  showPopover() { this.popoverOpen = true; }
  hidePopover() { this.popoverOpen = false; this.dispatchEvent(new FakeEvent('toggle', { newState: 'closed' })); }
  play() { return Promise.resolve(); }
  getBoundingClientRect() { return { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 }; }
  get offsetWidth() { return 100; }
  get offsetHeight() { return 100; }
}

export function createDocument() {
  const document = {
    listeners: {},
    activeElement: null,
    fullscreenElement: null,
    fullscreenEnabled: false,
    createElement: (tag) => new FakeNode(tag, document),
    createTextNode: (text) => { const node = new FakeNode('#text', document); node._text = String(text); return node; },
    getElementById(id) {
      let node = document.documentElement.querySelector('#' + id);
      if (!node) {
        // Every region of the page exists; unknown ids are made on first use.
        node = new FakeNode('div', document);
        node.id = id;
        document.body.append(node);
      }
      return node;
    },
    querySelectorAll: (selector) => document.documentElement.querySelectorAll(selector),
    querySelector: (selector) => document.documentElement.querySelector(selector),
    addEventListener(type, handler) { (document.listeners[type] ||= []).push(handler); },
    removeEventListener() {},
    dispatchEvent(event) {
      for (const handler of (document.listeners[event.type] || []).slice()) handler(event);
      return true;
    },
  };
  document.documentElement = new FakeNode('html', document);
  document.head = new FakeNode('head', document);
  document.body = new FakeNode('body', document);
  document.documentElement.append(document.head, document.body);
  return { document, Event: FakeEvent };
}
