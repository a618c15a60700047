'use strict';
// Shell: accounts, rooms, chat, presence, polling, and calls.
