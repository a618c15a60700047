// The web client's modules in Node, for the tests that run its pure and DOM-light parts
// outside a browser. web/ has no package.json of its own, so a resolve hook says its files
// are ES modules; a query on the URL ("?load=3") carries over to every module it imports,
// which gives each load its own instance of the whole graph, as a page load would. Each
// module gets __get/__set here (never in the served files) so a test can read or stand in
// for any top-level name.
import { register } from 'node:module';
import { readdirSync, readFileSync } from 'node:fs';

export const webRoot = new URL('../../web/', import.meta.url);

const hooks = `
let root = '';
export function initialize(data) { root = data.root; }
export async function resolve(specifier, context, next) {
  const result = await next(specifier, context);
  if (!result.url.startsWith(root) || !/\\.js(\\?|$)/.test(result.url)) return result;
  const url = new URL(result.url);
  const parent = context.parentURL ? new URL(context.parentURL) : null;
  if (!url.search && parent && parent.href.startsWith(root)) url.search = parent.search;
  return { ...result, url: url.href, format: 'module' };
}
// A test seam on every module: read or replace any of its top-level names, as the tests
// could when the scripts shared the page's global scope.
export async function load(url, context, next) {
  const result = await next(url, context);
  if (!url.startsWith(root)) return result;
  const source = String(result.source) +
    '\\nexport function __get(name) { return eval(name); }' +
    '\\nexport function __set(name, value) { eval(name + " = value"); }\\n';
  return { ...result, format: 'module', source };
}
`;
register('data:text/javascript,' + encodeURIComponent(hooks), import.meta.url, { data: { root: webRoot.href } });

// Every module of the client but the entry (main.js wires a real page).
export const moduleNames = readdirSync(webRoot).filter((name) => name.endsWith('.js') && name !== 'main.js').sort();

// The top-level names each module declares.
export function declaredNames(name) {
  const text = readFileSync(new URL(name, webRoot), 'utf8');
  return [...text.matchAll(/^(?:export\s+)?(?:async\s+)?(?:function\*?\s*|let\s+|const\s+|var\s+|class\s+)([A-Za-z_$][\w$]*)/gm)].map((m) => m[1]);
}

let loads = 0;
// Imports a fresh instance of the named modules: {name: namespace}.
export async function loadModules(names = moduleNames) {
  const query = '?load=' + (++loads);
  const out = {};
  for (const name of names) out[name] = await import(new URL(name + query, webRoot).href);
  return out;
}

// Every top-level name of the loaded modules, read from the module that declares it.
export function pageReader(modules) {
  const owner = new Map();
  for (const name of Object.keys(modules)) for (const declared of declaredNames(name)) owner.set(declared, name);
  return new Proxy({}, {
    get: (_, key) => {
      if (!owner.has(key)) throw new Error(`no module declares ${String(key)}`);
      return modules[owner.get(key)].__get(key);
    },
  });
}
