// Network namespaces for the NAT tests: a "public" network (198.51.100.0/24, RFC 5737) with
// the server side, and two homes, each a LAN behind its own NAT router. No namespace has a
// route out of these networks: the routers' default route leads to the public side, whose own
// leads into a sink namespace that forwards nothing, as the internet drops packets for private
// addresses. (With no default route at all a send to the other home's LAN address fails at
// once with "network unreachable", which coturn takes for a broken allocation.) Made by
// `makeNetwork`, removed by its `remove()`.
//
//   pub   198.51.100.1 on bridge wan ── natA 198.51.100.2 ── lan 192.0.2.1   ── homeA 192.0.2.10
//                                    └─ natB 198.51.100.3 ── lan 203.0.113.1 ── homeB 203.0.113.10
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';

export const PUBLIC_IP = '198.51.100.1';

function run(cmd, args, input) {
  try {
    return execFileSync(cmd, args, { input, stdio: ['pipe', 'pipe', 'pipe'], timeout: 20000 }).toString();
  } catch (error) {
    const stderr = error.stderr ? error.stderr.toString().trim() : '';
    throw new Error(`${cmd} ${args.join(' ')} failed: ${stderr || error.message}`);
  }
}

// What the machine must allow; gives an explanation, or '' when all is there.
export function missingPrivileges() {
  if (process.getuid && process.getuid() !== 0) return 'the NAT tests need root (network namespaces and nftables)';
  for (const tool of ['ip', 'nft', 'turnserver']) {
    try { execFileSync('sh', ['-c', `command -v ${tool}`]); } catch { return `${tool} is missing (tools/setup.sh installs it)`; }
  }
  return '';
}

const natRules = {
  // Endpoint-independent mapping: the source port is kept for every destination.
  cone: 'masquerade',
  // A fresh random port for every new destination: a symmetric NAT.
  symmetric: 'masquerade fully-random',
};

export function makeNetwork() {
  const tag = randomBytes(3).toString('hex');
  const ns = {
    sink: `tvsink-${tag}`, pub: `tvpub-${tag}`, natA: `tvnata-${tag}`, natB: `tvnatb-${tag}`, homeA: `tvhomea-${tag}`, homeB: `tvhomeb-${tag}`,
  };
  const made = [];
  const inNs = (name, ...args) => run('ip', ['netns', 'exec', name, ...args]);
  const ip = (name, ...args) => inNs(name, 'ip', ...args);
  let veths = 0;
  // A veth pair with one end in each namespace, named `aName` and `bName` there.
  const link = (a, aName, b, bName) => {
    const x = `tv${tag}${veths++}a`;
    const y = `tv${tag}${veths - 1}b`;
    run('ip', ['link', 'add', x, 'type', 'veth', 'peer', 'name', y]);
    run('ip', ['link', 'set', x, 'netns', a]);
    run('ip', ['link', 'set', y, 'netns', b]);
    ip(a, 'link', 'set', x, 'name', aName);
    ip(b, 'link', 'set', y, 'name', bName);
    ip(a, 'link', 'set', aName, 'up');
    ip(b, 'link', 'set', bName, 'up');
  };
  const network = {
    ns,
    remove() {
      for (const name of made.reverse()) {
        try { run('ip', ['netns', 'del', name]); } catch { /* already gone */ }
      }
    },
    // Sets the NAT of a home router: 'cone' or 'symmetric'.
    setNat(router, kind) {
      run('ip', ['netns', 'exec', router, 'nft', '-f', '-'], [
        'flush ruleset',
        'table ip nat {',
        '  chain post { type nat hook postrouting priority srcnat; policy accept;',
        `    oifname "wan" ${natRules[kind]}`,
        '  }',
        '}',
        // Nothing from the public side enters a home unless it answers what went out. An
        // unsolicited packet is dropped before its connection entry is kept: a kept entry would
        // hold the port that an outgoing packet to the same peer needs, and the NAT would pick
        // another, as a home router that drops unsolicited traffic does not.
        'table ip filter {',
        '  chain inbound { type filter hook prerouting priority -150; policy accept;',
        '    iifname "wan" ct state new drop',
        '  }',
        '  chain forward { type filter hook forward priority filter; policy drop;',
        '    iifname "lan" oifname "wan" accept',
        '    ct state established,related accept',
        '  }',
        '}',
      ].join('\n') + '\n');
      return run('ip', ['netns', 'exec', router, 'nft', 'list', 'chain', 'ip', 'nat', 'post']);
    },
  };
  try {
    for (const name of Object.values(ns)) {
      run('ip', ['netns', 'add', name]);
      made.push(name);
      ip(name, 'link', 'set', 'lo', 'up');
    }
    ip(ns.pub, 'link', 'add', 'wan', 'type', 'bridge');
    ip(ns.pub, 'addr', 'add', `${PUBLIC_IP}/24`, 'dev', 'wan');
    ip(ns.pub, 'link', 'set', 'wan', 'up');
    link(ns.pub, 'void', ns.sink, 'in');
    ip(ns.pub, 'addr', 'add', '169.254.0.1/30', 'dev', 'void');
    ip(ns.sink, 'addr', 'add', '169.254.0.2/30', 'dev', 'in');
    ip(ns.pub, 'route', 'add', 'default', 'via', '169.254.0.2');
    const homes = [
      { router: ns.natA, home: ns.homeA, wan: '198.51.100.2', lan: '192.0.2', port: 'pa' },
      { router: ns.natB, home: ns.homeB, wan: '198.51.100.3', lan: '203.0.113', port: 'pb' },
    ];
    for (const h of homes) {
      link(ns.pub, h.port, h.router, 'wan');
      ip(ns.pub, 'link', 'set', h.port, 'master', 'wan');
      ip(h.router, 'addr', 'add', `${h.wan}/24`, 'dev', 'wan');
      link(h.router, 'lan', h.home, 'eth0');
      ip(h.router, 'addr', 'add', `${h.lan}.1/24`, 'dev', 'lan');
      ip(h.home, 'addr', 'add', `${h.lan}.10/24`, 'dev', 'eth0');
      ip(h.home, 'route', 'add', 'default', 'via', `${h.lan}.1`);
      ip(h.router, 'route', 'add', 'default', 'via', PUBLIC_IP);
      inNs(h.router, 'sysctl', '-q', '-w', 'net.ipv4.ip_forward=1');
    }
    network.setNat(ns.natA, 'cone');
    network.setNat(ns.natB, 'cone');
  } catch (error) {
    network.remove();
    throw error;
  }
  return network;
}
