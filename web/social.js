'use strict';
// Friends panel, direct messages and direct calls.
