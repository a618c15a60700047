'use strict';
// Shared screen viewer.
