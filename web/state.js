// What the page knows of the account, the open room and the call. `render()` and the
// call code assign it; everything else reads it.
import { randomHex } from './util.js';
import { guestProfile } from './page.js';

export const state = {
  // Renewed by every lock: the server keeps a tab key bound to the session that used it.
  tabKey: randomHex(16),
  identity: undefined,  // {id, name, tag} while an account is entered
  profile: guestProfile(),
  servers: {},  // room key -> {name, description, color, icon, cover}
  room: '',
  removedFrom: '',  // name of the room the server just refused (kick or ban), for the empty view
  roomDetails: {},
  textChannel: '',
  textChannels: [],
  roomCalls: [],
  roomRole: 'member',
  roomUsers: {},
  roomAvatars: {},
  roomPrivate: {},
  roomPresence: {},
  moderation: {},
  roomBans: {},
  roomTimeouts: {},
  selfTimeout: 0,
  callRoster: {},
  self: '',
  roster: [],
  callNames: [],
  activeCount: {},
  roomOnline: 0,

  chatMessages: [],
  pendingMessage: null,
  chatEvents: null,
  chatEventReady: false,
  lastChatRead: 0,
  chatRequest: 0,
  chatReadOnce: false,

  changing: false,
  roomEpoch: 0,
  lastLists: '',
  lastMessages: '',
  lastMemberList: '',
  workspaceMembersKey: '',

  sharedMedia: false,
  iceServers: [],
  iceReadAt: 0,

  presenceMode: 'auto',
  lastActivity: Date.now(),
  lastPresencePing: 0,
  listenerVolumes: {},
  listenerMutes: {},

  // ---- call state ----
  currentCall: '',
  callVersion: '',
  micLocked: false,
  mic: null,  // the running voice chain (voice.js)
  webcam: null,
  display: null,
  muted: false,
  deafened: false,
  talkHeld: false,
  captureEpoch: 0
};

// account -> {pc, …}: the peer connections of the running call.
export const peers = new Map();
